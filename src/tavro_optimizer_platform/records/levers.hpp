// The lever view of a prompt program: what the optimizer may change (one lever per module),
// and the lever values of one candidate (its bundle).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

// The declaration order is significant: the first three are the prompt kinds, and a program
// with a lever of a later kind (`kind > LeverKind::UserPrompt`) is materialised as a bundle.
enum class LeverKind {
  TextPrompt,
  SystemPrompt,
  UserPrompt,
  AgentsMd,
  SkillMd,
  WorkspaceFile,
  ToolPolicy,
  ConfigAppend,
  VerifierRubric,
  ActionPolicy,
  Other,
};

constexpr auto enum_table(LeverKind) {
  using K = LeverKind;
  return record::EnumTable<K, 11>{"LeverKind",
                                  {{{K::TextPrompt, "text_prompt"},
                                    {K::SystemPrompt, "system_prompt"},
                                    {K::UserPrompt, "user_prompt"},
                                    {K::AgentsMd, "agents_md"},
                                    {K::SkillMd, "skill_md"},
                                    {K::WorkspaceFile, "workspace_file"},
                                    {K::ToolPolicy, "tool_policy"},
                                    {K::ConfigAppend, "config_append"},
                                    {K::VerifierRubric, "verifier_rubric"},
                                    {K::ActionPolicy, "action_policy"},
                                    {K::Other, "other"}}}};
}

// A kind from its name or short alias, trimmed and ASCII case-folded; none for anything else.
std::optional<LeverKind> parse_lever_kind(std::string_view text);
// "user" and "system" (trimmed, ASCII case-folded) give their prompt kinds; any other role
// gives text_prompt.
LeverKind prompt_role_to_lever_kind(std::string_view role);

// The lever values of one candidate.
struct LeverBundle {
  std::string schema_version;
  std::string bundle_id;
  std::vector<std::string> parent_ids;
  JsonObject values;
  std::vector<std::string> mutated_lever_ids;
  JsonObject metadata;

  bool operator==(const LeverBundle&) const = default;

  TAVRO_RECORD(LeverBundle, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(bundle_id).required(), parent_ids, values, mutated_lever_ids, metadata)

  // A "lever_bundle.v1" bundle whose values are the payload's texts and whose mutated levers
  // are the payload's keys in order.
  static LeverBundle from_prompt_payload(std::string_view bundle_id,
                                         std::optional<std::string_view> parent_id,
                                         const PromptCandidatePayload& payload);
  // The string values as a payload; values of other JSON types are dropped.
  PromptCandidatePayload to_prompt_payload() const;
};
TAVRO_RECORD_TABLE_IN_SOURCE(LeverBundle);

}  // namespace tavro_optimizer_platform

namespace tavro_optimizer_platform::record {

template <>
struct Codec<LeverBundle> : prompt_program_detail::BoundedRecordCodec<LeverBundle> {};

}  // namespace tavro_optimizer_platform::record

namespace tavro_optimizer_platform {

// One lever of a manifest: one module of the program. Only ever written.
struct LeverSpec {
  std::string lever_id;
  LeverKind kind = LeverKind::TextPrompt;
  bool is_mutable = false;
  bool required = false;
  std::optional<std::string> candidate_field;
  std::optional<std::string> module_id;
  std::vector<std::string> template_variables;
  JsonObject constraints;
  JsonObject metadata;

  bool operator==(const LeverSpec&) const = default;

  TAVRO_RECORD(LeverSpec, lever_id, kind, TAVRO_FIELD(is_mutable).key("mutable"), required,
               candidate_field, module_id, template_variables, constraints, metadata)
};
TAVRO_RECORD_TABLE_IN_SOURCE(LeverSpec);

// The lever view of a whole program. Only ever written.
struct LeverManifest {
  std::string version;
  std::string program_id;
  std::vector<LeverSpec> levers;
  std::vector<std::string> target_levers;
  std::optional<LeverBundle> seed_bundle;
  JsonObject metadata;

  bool operator==(const LeverManifest&) const = default;

  TAVRO_RECORD(LeverManifest, version, program_id, levers, target_levers, seed_bundle, metadata)

  static LeverManifest from_prompt_program(const PromptProgram& program);
};
TAVRO_RECORD_TABLE_IN_SOURCE(LeverManifest);

}  // namespace tavro_optimizer_platform
