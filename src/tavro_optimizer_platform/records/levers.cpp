/*
 * Builds the lever view of a prompt program and converts between candidate payloads and lever
 * bundles. A manifest is made in one pass: each module becomes a lever spec, each target becomes a
 * lever name, and a seed candidate, if there is one, becomes a bundle. Levers and targets are
 * named by the same rule, candidate field first and module id second, so that the two lists can be
 * matched. Inputs are copied and not checked here.
 */
#include "tavro_optimizer_platform/records/levers.hpp"

#include <array>
#include <utility>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

namespace {

constexpr std::string_view kLeverBundleVersion = "lever_bundle.v1";
constexpr std::string_view kLeverManifestVersion = "lever_manifest.v1";

// The module's kind from its metadata: "lever_kind" when present (even when unusable), else
// "kind"; an unusable value falls back to the role.
LeverKind module_lever_kind(const PromptModule& module) {
  auto entry = module.metadata.find("lever_kind");
  // "kind" is consulted only when "lever_kind" is absent. With a "lever_kind" of 7, a "kind" of
  // "tools" and the role "user", the result is UserPrompt, not ToolPolicy.
  if (entry == module.metadata.end()) entry = module.metadata.find("kind");
  if (entry != module.metadata.end() && entry->second.is_string()) {
    if (auto kind = parse_lever_kind(entry->second.get_ref<const std::string&>())) return *kind;
  }
  return prompt_role_to_lever_kind(module.role);
}

// The candidate field when it is not blank, else the id, copied as stored.
const std::string& lever_name(const std::string& candidate_field, const std::string& module_id) {
  return is_blank(candidate_field) ? module_id : candidate_field;
}

LeverSpec lever_spec(const PromptModule& module) {
  // Refers to a string inside the module, so it is valid only while the module lives. A module
  // "intro" with a blank field gets "intro" both as lever id and as candidate field.
  const std::string& id = lever_name(module.candidate_field, module.module_id);
  LeverSpec spec;
  spec.lever_id = id;
  spec.kind = module_lever_kind(module);
  spec.is_mutable = module.is_mutable;
  // A lever is required exactly when it is mutable; the module has no separate setting for it.
  spec.required = module.is_mutable;
  spec.candidate_field = id;
  spec.module_id = module.module_id;
  spec.template_variables = module.template_variables;
  // Constraints are lifted out only when they are an object; otherwise the spec keeps an empty
  // one. The entry also stays in the metadata copied below.
  auto constraints = module.metadata.find("constraints");
  if (constraints != module.metadata.end() && constraints->second.is_object()) {
    spec.constraints = constraints->second.get_ref<const JsonObject&>();
  }
  spec.metadata = module.metadata;
  return spec;
}

}  // namespace

std::optional<LeverKind> parse_lever_kind(std::string_view text) {
  using K = LeverKind;
  // Aliases must be written in lower case, because they are compared with the trimmed and lowered
  // input: " Tools " becomes "tools" and gives ToolPolicy.
  static constexpr std::array<std::pair<std::string_view, LeverKind>, 25> kNames = {{
      {"text", K::TextPrompt},        {"text_prompt", K::TextPrompt},
      {"system", K::SystemPrompt},    {"system_prompt", K::SystemPrompt},
      {"user", K::UserPrompt},        {"user_prompt", K::UserPrompt},
      {"agents", K::AgentsMd},        {"agents_md", K::AgentsMd},
      {"agents.md", K::AgentsMd},     {"skill", K::SkillMd},
      {"skill_md", K::SkillMd},       {"skill.md", K::SkillMd},
      {"file", K::WorkspaceFile},     {"workspace_file", K::WorkspaceFile},
      {"tools", K::ToolPolicy},       {"tool_policy", K::ToolPolicy},
      {"config", K::ConfigAppend},    {"config_append", K::ConfigAppend},
      {"rubric", K::VerifierRubric},  {"verifier_rubric", K::VerifierRubric},
      {"policy", K::ActionPolicy},    {"action_policy", K::ActionPolicy},
      {"other", K::Other},
  }};
  const std::string name = trim_lower(text);
  // The array has 25 slots for 23 listed names, and the spare ones hold an empty name with
  // TextPrompt. Without this exit an empty input would match a spare slot and come back as
  // TextPrompt.
  if (name.empty()) return std::nullopt;
  for (const auto& [alias, kind] : kNames) {
    if (alias == name) return kind;
  }
  return std::nullopt;
}

// Roles do not go through the alias table, so a role of "system_prompt" or "agents" gives
// TextPrompt.
LeverKind prompt_role_to_lever_kind(std::string_view role) {
  const std::string name = trim_lower(role);
  if (name == "user") return LeverKind::UserPrompt;
  if (name == "system") return LeverKind::SystemPrompt;
  return LeverKind::TextPrompt;
}

LeverBundle LeverBundle::from_prompt_payload(std::string_view bundle_id,
                                             std::optional<std::string_view> parent_id,
                                             const PromptCandidatePayload& payload) {
  LeverBundle bundle;
  bundle.schema_version = kLeverBundleVersion;
  bundle.bundle_id = bundle_id;
  if (parent_id) bundle.parent_ids.emplace_back(*parent_id);
  // The map yields its keys once each in ascending order, so the emplace does not meet a duplicate
  // and the mutated ids come out sorted. Every field counts as mutated, for a seed bundle too.
  for (const auto& [field, text] : payload.fields) {
    bundle.values.emplace(field, text);
    bundle.mutated_lever_ids.push_back(field);
  }
  return bundle;
}

PromptCandidatePayload LeverBundle::to_prompt_payload() const {
  PromptCandidatePayload payload;
  for (const auto& [lever, value] : values) {
    if (value.is_string()) payload.fields.emplace(lever, value.get_ref<const std::string&>());
  }
  return payload;
}

LeverManifest LeverManifest::from_prompt_program(const PromptProgram& program) {
  LeverManifest manifest;
  manifest.version = kLeverManifestVersion;
  manifest.program_id = program.program_id;
  for (const PromptModule& module : program.modules) manifest.levers.push_back(lever_spec(module));
  for (const TargetModule& target : program.target_modules) {
    // The name is not looked up among the levers; PromptProgram::validate_for_gepa is what ties
    // targets to mutable modules.
    manifest.target_levers.push_back(lever_name(target.candidate_field, target.module_id));
  }
  // Without seed texts the optional stays empty, which keeps "no seed" distinct from a bundle with
  // no values.
  if (!program.seed_candidate.fields.empty()) {
    manifest.seed_bundle =
        LeverBundle::from_prompt_payload("seed", std::nullopt, program.seed_candidate);
  }
  manifest.metadata = program.metadata;
  return manifest;
}

TAVRO_RECORD_TABLE(LeverBundle)
TAVRO_RECORD_TABLE(LeverSpec)
TAVRO_RECORD_TABLE(LeverManifest)

}  // namespace tavro_optimizer_platform
