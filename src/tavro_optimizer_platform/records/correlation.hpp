// The correlation envelope: ties one run to one trial of an outside experiment. The system
// carries it unchanged and checks it only where a caller asks (`validate`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

inline constexpr std::string_view kCorrelationSchemaVersion = "tavro.correlation.v1";

// "tavro.correlation.v1", the value of a left-out `schema_version`.
std::string default_schema_version();

// The subject under test.
struct SubjectRef {
  std::string subject_kind;
  std::string subject_id;
  std::string subject_content_digest;
  std::optional<std::string> parent_subject_id;

  bool operator==(const SubjectRef&) const = default;

  TAVRO_RECORD(SubjectRef, TAVRO_FIELD(subject_kind).required(), TAVRO_FIELD(subject_id).required(),
               TAVRO_FIELD(subject_content_digest).required(),
               TAVRO_FIELD(parent_subject_id).omit_if_empty())
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};
TAVRO_RECORD_TABLE_IN_SOURCE(SubjectRef);

// Read with the record codec (keyed or positional; unknown keys refused; JSON null for an
// optional text means absent). Written as a JSON value (`record::to_json`, keys sorted) or as
// compact text in declaration order (`to_compact_text`); both leave out absent optionals.
struct CorrelationEnvelope {
  std::string schema_version = default_schema_version();
  std::string experiment_id;
  std::string arm_id;
  std::string block_id;
  std::uint32_t replicate = 0;
  std::string trial_id;
  std::string plan_digest;
  SubjectRef subject;
  std::optional<std::string> candidate_id;

  // The first broken rule as a `Config` error: the schema version, the ids not blank, then the
  // two digests in "sha256:" + 64 hex form. Reading never calls it.
  Result<void> validate() const;

  // The JSON value (keys sorted when printed) and the compact text (declaration order).
  Json to_json() const;
  std::string to_compact_text() const;

  bool operator==(const CorrelationEnvelope&) const = default;

  TAVRO_RECORD(CorrelationEnvelope,
               TAVRO_FIELD(schema_version).defaults_to(&default_schema_version),
               TAVRO_FIELD(experiment_id).required(), TAVRO_FIELD(arm_id).required(),
               TAVRO_FIELD(block_id).required(), TAVRO_FIELD(replicate).required(),
               TAVRO_FIELD(trial_id).required(), TAVRO_FIELD(plan_digest).required(),
               TAVRO_FIELD(subject).required(), TAVRO_FIELD(candidate_id).omit_if_empty())
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};
TAVRO_RECORD_TABLE_IN_SOURCE(CorrelationEnvelope);

// True for "sha256:" followed by exactly 64 hex digits of either case, nothing trimmed.
bool is_sha256_digest(std::string_view text);

}  // namespace tavro_optimizer_platform
