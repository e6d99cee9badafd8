/*
 * Reads and writes prompt programs and candidate payloads, and decides whether a program can be
 * optimised under given run settings. The checks are built around one set, the candidate fields of
 * the mutable modules: it is collected once, and then targets, run targets, seed fields and
 * overlay fields are each tested for membership. Checks run in a fixed order and stop at the first
 * failure, so a caller sees one error at a time. Nothing here changes the program.
 */
#include "tavro_optimizer_platform/records/prompt_program.hpp"

#include <set>

#include <fmt/format.h>

namespace tavro_optimizer_platform {

Json PromptCandidatePayload::to_value() const {
  // Starts as an object so that an empty payload is written as {} and not as null.
  Json out = Json::object();
  for (const auto& [field, text] : fields) out[field] = text;
  return out;
}

}  // namespace tavro_optimizer_platform

namespace tavro_optimizer_platform::record {

Decoded<void> Codec<PromptCandidatePayload>::read(Source& s, PromptCandidatePayload& out,
                                                  std::string_view) {
  // The kind is peeked before anything is consumed, so that a value of the wrong type is reported
  // as a payload mismatch rather than in the wording of the map reader.
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::Object) return std::unexpected(invalid_type_here(s, kExpecting));
  return Codec<std::map<std::string, std::string>>::read(s, out.fields);
}

}  // namespace tavro_optimizer_platform::record

namespace tavro_optimizer_platform {

Result<PromptProgram> PromptProgram::deserialize(const Json& value) {
  return record::from_json<PromptProgram>(value);
}

Json PromptProgram::serialize() const { return record::to_json(*this); }

std::vector<std::string> PromptProgram::mutable_field_ids() const {
  std::vector<std::string> out;
  for (const PromptModule& module : modules) {
    // Skips a blank field quietly, whereas collect_mutable_fields treats the same module as an
    // error.
    if (!module.is_mutable || is_blank(module.candidate_field)) continue;
    out.push_back(module.candidate_field);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// GEPA checks

namespace {

using FieldSet = std::set<std::string, std::less<>>;

std::string quote(std::string_view text) { return quoted_value(text); }

constexpr std::string_view kProgramVersion = "prompt_program.v1";

Result<void> check_header(const PromptProgram& p) {
  // Surrounding white space in the version is tolerated, so "prompt_program.v1 " passes. The error
  // quotes the value untrimmed, as it was received.
  if (trim_white_space(p.version) != kProgramVersion) {
    return fail(OptimizerError::container(fmt::format(
        "/program.version must be {}, got {}", quote(kProgramVersion), quote(p.version))));
  }
  if (is_blank(p.program_id)) {
    return fail(OptimizerError::container("/program.program_id is required"));
  }
  if (p.modules.empty()) {
    return fail(OptimizerError::container("/program.modules must contain at least one module"));
  }
  if (p.target_modules.empty()) {
    return fail(
        OptimizerError::container("/program.target_modules must contain at least one target"));
  }
  return {};
}

// Checks the modules while gathering the set the later checks rely on. The module id is required
// even for fixed modules, the candidate field only for mutable ones. Two mutable modules sharing
// one field leave a single entry and are not an error.
Result<FieldSet> collect_mutable_fields(const PromptProgram& p) {
  FieldSet mutable_fields;
  for (const PromptModule& module : p.modules) {
    if (is_blank(module.module_id)) {
      return fail(OptimizerError::container("/program.modules[].module_id is required"));
    }
    if (!module.is_mutable) continue;
    if (is_blank(module.candidate_field)) {
      return fail(OptimizerError::container(fmt::format(
          "/program module {} is mutable but has no candidate_field", quote(module.module_id))));
    }
    mutable_fields.insert(module.candidate_field);
  }
  // Reached when all modules are fixed, which would leave a run nothing to change.
  if (mutable_fields.empty()) {
    return fail(OptimizerError::container(
        "/program must declare at least one mutable module with candidate_field"));
  }
  return mutable_fields;
}

Result<void> check_targets(const PromptProgram& p, const FieldSet& mutable_fields) {
  for (const TargetModule& target : p.target_modules) {
    if (is_blank(target.module_id)) {
      return fail(OptimizerError::container("/program.target_modules[].module_id is required"));
    }
    if (is_blank(target.candidate_field)) {
      return fail(OptimizerError::container(fmt::format(
          "/program target module {} has no candidate_field", quote(target.module_id))));
    }
    // Names are compared exactly, without trimming or case folding, so a target field "System"
    // does not match a module field "system".
    if (!mutable_fields.contains(target.candidate_field)) {
      return fail(OptimizerError::container(fmt::format(
          "/program target field {} is not declared as a mutable module candidate_field",
          quote(target.candidate_field))));
    }
  }
  return {};
}

// An empty list passes, so a run need not name targets of its own. A miss is a configuration
// error, because the name comes from the run settings and not from the program.
Result<void> check_run_targets(const std::vector<std::string>& run_targets,
                               const FieldSet& mutable_fields) {
  for (const std::string& name : run_targets) {
    if (!mutable_fields.contains(name)) {
      return fail(OptimizerError::config(fmt::format(
          "candidate.target_modules contains {}, but /program does not declare it as mutable",
          quote(name))));
    }
  }
  return {};
}

// Every seed field must be mutable and have text, but the seed need not cover every mutable field.
// Failures are configuration errors even when the seed came from the program.
Result<void> check_seed(const PromptCandidatePayload& seed, const FieldSet& mutable_fields) {
  for (const auto& [field, text] : seed.fields) {
    if (!mutable_fields.contains(field)) {
      return fail(OptimizerError::config(fmt::format(
          "seed candidate field {} is not declared as mutable by /program", quote(field))));
    }
    if (is_blank(text)) {
      return fail(OptimizerError::config(
          fmt::format("seed candidate field {} must be non-empty", quote(field))));
    }
  }
  return {};
}

Result<void> check_overlay_schema(const PromptProgram& p, const FieldSet& mutable_fields) {
  auto it = p.rollout_overlay_schema.find("candidate_fields");
  // The entry is optional: when it is absent or not an array there is nothing to check, and an
  // empty array passes as well.
  if (it == p.rollout_overlay_schema.end() || !it->second.is_array()) return {};
  for (const Json& element : it->second) {
    if (!element.is_string()) {
      return fail(OptimizerError::container(
          "/program.rollout_overlay_schema.candidate_fields must be strings"));
    }
    // Taking a string reference relies on the type test above, since the JSON library throws on a
    // mismatch.
    const auto& name = element.get_ref<const std::string&>();
    if (!mutable_fields.contains(name)) {
      return fail(OptimizerError::container(fmt::format(
          "/program.rollout_overlay_schema candidate field {} is not mutable", quote(name))));
    }
  }
  return {};
}

}  // namespace

Result<PromptCandidatePayload> PromptProgram::seed_payload(
    const std::map<std::string, std::string>& run_seed) const {
  // One source is taken whole. With a run seed of only "a" and a program seed of "a" and "b", the
  // result holds only "a".
  if (!run_seed.empty()) return PromptCandidatePayload{run_seed};
  if (!seed_candidate.fields.empty()) return seed_candidate;
  return fail(OptimizerError::config(
      "seed candidate must be provided by [seed_candidate] or /program.seed_candidate"));
}

Result<void> PromptProgram::validate_for_gepa(
    const std::vector<std::string>& run_target_modules,
    const std::map<std::string, std::string>& run_seed) const {
  TAVRO_TRY_VOID(check_header(*this));
  // Must come before the remaining checks, which all take this set. The header check runs earlier
  // still, so an unsupported version is reported before any complaint about modules.
  const FieldSet mutable_fields = TAVRO_TRY(collect_mutable_fields(*this));
  TAVRO_TRY_VOID(check_targets(*this, mutable_fields));
  TAVRO_TRY_VOID(check_run_targets(run_target_modules, mutable_fields));
  // Uses the same choice as seed_payload, so the seed checked here is the one a caller gets for
  // the same run settings. It fails when neither the run nor the program has a seed.
  const PromptCandidatePayload seed = TAVRO_TRY(seed_payload(run_seed));
  TAVRO_TRY_VOID(check_seed(seed, mutable_fields));
  return check_overlay_schema(*this, mutable_fields);
}

TAVRO_RECORD_TABLE(PromptModule)
TAVRO_RECORD_TABLE(TargetModule)
TAVRO_RECORD_TABLE(CandidateOverlay)
TAVRO_RECORD_TABLE(PromptProgram)

}  // namespace tavro_optimizer_platform
