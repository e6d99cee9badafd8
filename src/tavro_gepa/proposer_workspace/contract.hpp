// What every proposer round is told to produce: the literal-training-target policy, the task
// policy paragraph, the proposal schema text and the proposal request. Built from the
// configuration, the program and the parent only; nothing here reads evidence or fails.
#pragma once

#include <cstddef>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"
#include "tavro_gepa/proposer_workspace/proposer_input.hpp"

namespace tavro_gepa {

using MetadataPath = std::vector<std::string_view>;

// The first non-blank text (trimmed) along the paths, followed from the program's metadata.
std::optional<std::string> metadata_string_at(const tavro_optimizer_platform::PromptProgram& program,
                                              const std::vector<MetadataPath>& paths);
// "forbid", "allow" or "infer".
std::string literal_training_target_policy(const tavro_optimizer_platform::PromptProgram& program);
// {"literal_training_targets", "policy", "source", "task_output_space_kind"}.
tavro_optimizer_platform::Json proposer_literal_policy_json(
    const tavro_optimizer_platform::PromptProgram& program);

// The task policy paragraph embedded in the README, the schema, the request and the prompts.
std::string proposer_policy_text(const tavro_optimizer_platform::PromptProgram& program);
// The "PROPOSAL_SCHEMA.md" text.
std::string proposal_schema(std::size_t target_module_count,
                            const tavro_optimizer_platform::PromptProgram& program);
// The "state/proposal_request.json" object.
tavro_optimizer_platform::Json proposal_request(const codex_app_server::CodexProposerInput& input,
                                                std::string_view best_practices);

// The text between double quotes with the debug escapes (\" \\ \n \r \t \0, \u{..} for other
// non-printable characters).
std::string debug_quoted(std::string_view text);

}  // namespace tavro_gepa
