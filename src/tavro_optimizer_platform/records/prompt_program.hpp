// The prompt program a task container serves: ordered prompt modules, the candidate fields the
// optimisation targets, and candidate payloads (texts for those fields).
//
// Readers are lenient about keys (missing keys take empty defaults, unknown keys are dropped)
// but strict about types: a present key must hold its field's JSON type, null included. A
// program, module or target may also be given as an array of its fields by position.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {


namespace prompt_program_detail {

// Reads a record as the codec does, except that an array value longer than the field list
// fails with "invalid length N, expected fewer elements in array" once its fields are read,
// the message readers of parsed values give (text sources report trailing characters).
template <record::Record R>
record::Decoded<void> read_record_bounded(record::Source& s, R& out) {
  const std::size_t count = record::field_count<R>();
  if (s.syntax() != record::Syntax::JsonValue) return record::read_record(s, out);
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != record::Kind::Array) return record::read_record(s, out);
  auto value = s.take();
  if (!value) return std::unexpected(std::move(value.error()));
  auto& items = value->get_ref<Json::array_t&>();
  const std::size_t length = items.size();
  if (length > count) items.resize(count);
  auto inner = record::json_value_source(*value);
  if (auto r = record::read_record(*inner, out); !r) return r;
  if (length > count) {
    out = R{};
    return std::unexpected(s.error(record::invalid_length(length, "fewer elements in array")));
  }
  return {};
}

template <record::Record R>
struct BoundedRecordCodec {
  static inline const std::string kExpectingText = "struct " + std::string(R::kRecordName);
  static constexpr std::string_view kExpecting = R::kRecordName;
  static constexpr bool kDirectText = true;  // written as the record's fields
  static record::Decoded<void> read(record::Source& s, R& out, std::string_view = {}) {
    return read_record_bounded(s, out);
  }
  static Json write(const R& v) { return record::to_json(v); }
};

}  // namespace prompt_program_detail

struct PromptModule {
  std::string module_id;
  std::string role;
  std::string content;
  bool is_mutable = false;
  std::string candidate_field;
  std::vector<std::string> template_variables;
  JsonObject metadata;

  bool operator==(const PromptModule&) const = default;

  TAVRO_RECORD(PromptModule, TAVRO_FIELD(module_id).required(), role, content,
               TAVRO_FIELD(is_mutable).key("mutable"), candidate_field, template_variables,
               metadata)
};
TAVRO_RECORD_TABLE_IN_SOURCE(PromptModule);

struct TargetModule {
  std::string module_id;
  std::string candidate_field;
  std::string objective;
  JsonObject metadata;

  bool operator==(const TargetModule&) const = default;

  TAVRO_RECORD(TargetModule, TAVRO_FIELD(module_id).required(), candidate_field, objective,
               metadata)
};
TAVRO_RECORD_TABLE_IN_SOURCE(TargetModule);

// Candidate field name to text, in ascending byte order of the names. Its JSON form is the
// flat object of its entries; it is read from an object only.
struct PromptCandidatePayload {
  std::map<std::string, std::string> fields;

  bool operator==(const PromptCandidatePayload&) const = default;

  // The entries as a JSON object of strings (the same value as the written form).
  Json to_value() const;
};

}  // namespace tavro_optimizer_platform

namespace tavro_optimizer_platform::record {

template <>
struct Codec<PromptModule> : prompt_program_detail::BoundedRecordCodec<PromptModule> {};
template <>
struct Codec<TargetModule> : prompt_program_detail::BoundedRecordCodec<TargetModule> {};

template <>
struct Codec<PromptCandidatePayload> {
  static constexpr std::string_view kExpecting = "struct PromptCandidatePayload";
  static Decoded<void> read(Source& s, PromptCandidatePayload& out,
                            std::string_view = kExpecting);
  static Json write(const PromptCandidatePayload& v) { return v.to_value(); }
};

}  // namespace tavro_optimizer_platform::record

namespace tavro_optimizer_platform {

// What a rollout request carries under "candidate_overlay". Only ever written.
struct CandidateOverlay {
  PromptCandidatePayload candidate;
  JsonObject metadata;

  bool operator==(const CandidateOverlay&) const = default;

  TAVRO_RECORD(CandidateOverlay, candidate, metadata)
};
TAVRO_RECORD_TABLE_IN_SOURCE(CandidateOverlay);

struct PromptProgram {
  std::string version;
  std::string program_id;
  std::vector<PromptModule> modules;
  std::vector<TargetModule> target_modules;
  PromptCandidatePayload seed_candidate;
  JsonObject rollout_overlay_schema;
  JsonObject metadata;

  bool operator==(const PromptProgram&) const = default;

  TAVRO_RECORD(PromptProgram, version, program_id, modules, target_modules, seed_candidate,
               rollout_overlay_schema, metadata)

  // Reads a program in object or array form; a failed read is the JSON kind of error.
  static Result<PromptProgram> deserialize(const Json& value);
  // The object form, every key written.
  Json serialize() const;

  // The candidate fields of mutable modules whose field is not blank, in module order,
  // neither sorted nor de-duplicated.
  std::vector<std::string> mutable_field_ids() const;

  // Whether a GEPA run with these run settings (the configuration's `candidate.target_modules`
  // and `seed_candidate`) can optimise the program. Rules about the program alone fail with a
  // container error, rules involving the run settings with a configuration error.
  Result<void> validate_for_gepa(const std::vector<std::string>& run_target_modules,
                                 const std::map<std::string, std::string>& run_seed) const;

  // The run's seed candidate: the run's own seed when it has an entry, else the program's
  // (never merged). Fails with a configuration error when the chosen payload is empty.
  Result<PromptCandidatePayload> seed_payload(
      const std::map<std::string, std::string>& run_seed) const;
};
TAVRO_RECORD_TABLE_IN_SOURCE(PromptProgram);

}  // namespace tavro_optimizer_platform

namespace tavro_optimizer_platform::record {

template <>
struct Codec<PromptProgram> : prompt_program_detail::BoundedRecordCodec<PromptProgram> {};

}  // namespace tavro_optimizer_platform::record
