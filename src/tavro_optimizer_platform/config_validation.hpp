// Validation of a run configuration: the shared vocabulary of every check (blank, normalised,
// positive, the quoted form of values in messages), the ordered whole-configuration rules and
// the section validators. Every failure is `OptimizerError::Config` with one message; nothing
// here changes a configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/config.hpp"
#include "tavro_optimizer_platform/error.hpp"
#include "tavro_optimizer_platform/gepa_config.hpp"
#include "tavro_optimizer_platform/gepa_pipeline_config.hpp"
#include "tavro_optimizer_platform/json.hpp"
#include "tavro_optimizer_platform/proposer_config.hpp"
#include "tavro_optimizer_platform/record.hpp"

namespace tavro_optimizer_platform {

// ---------------------------------------------------------------------------------------------
// Vocabulary

// The text with Unicode white space removed from both ends.
std::string_view trim_white_space(std::string_view text);
// Empty after trimming. An absent optional text is blank too.
bool is_blank(std::string_view text);
bool is_blank_or_absent(const std::optional<std::string>& text);
// ASCII A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Trimmed, then lower-cased ('-' kept).
std::string trim_lower(std::string_view text);
// Trimmed, lower-cased, every '-' replaced by '_': the form in which enumerated text settings
// are compared. Empty for a blank input.
std::string normalize_enum_value(std::string_view text);

// Integers are positive when not 0; floats when finite and above 0.
constexpr bool is_positive(std::uint64_t value) { return value != 0; }
bool is_positive(double value);
// Neither NaN, an infinity nor below zero (-0.0 passes).
bool is_finite_non_negative(double value);

// The quoted form of a value in a message: double quotes around it, '"' and '\' escaped with a
// backslash, \t \r \n \0 for those characters, \u{hex} for other characters that do not print
// and for combining marks, everything else unchanged.
std::string quoted_value(std::string_view text);
std::string quoted_path(const std::filesystem::path& path);
// "[" quoted items joined by ", " "]".
std::string quoted_value_list(std::span<const std::string> items);
// "{" quoted members in ascending order joined by ", " "}".
std::string quoted_value_set(const std::set<std::string>& members);

// ---------------------------------------------------------------------------------------------
// Section validators, called in order by `TavroOptimizerConfig::validate`. Each returns
// nothing or the `Config` error of its first failing check.

// The run id names the run's directory: it must be one safe path segment.
Result<void> validate_run_id(std::string_view run_id);

// Search section.
Result<void> validate_gepa_objective_direction(std::string_view direction);
// Serves `gepa.acceptance_criterion` and `gepa.minibatch_acceptance_criterion` alike.
Result<void> validate_gepa_acceptance_criterion(std::string_view criterion);
Result<void> validate_gepa_objective_acceptance_config(const GepaObjectiveAcceptanceConfig& config);
Result<void> validate_gepa_candidate_selector_config(const GepaCandidateSelectorConfig& config);
Result<void> validate_gepa_batch_sampler_config(const GepaBatchSamplerConfig& config);
Result<void> validate_gepa_task_pools_config(const GepaTaskPoolsConfig& pools);
Result<void> validate_task_pools_against_taskset(const GepaTaskPoolsConfig& pools,
                                                 std::span<const std::string> train_ids,
                                                 std::span<const std::string> heldout_ids);
Result<void> validate_gepa_pipeline_config(const GepaPipelineConfig& pipeline);
// Several proposals per generation need an explicitly chosen pipeline mode.
Result<void> validate_gepa_search_pipeline_contract(std::uint64_t proposals_per_generation,
                                                    const GepaPipelineConfig& pipeline);
Result<void> validate_gepa_deployment_rule(std::string_view rule);
Result<void> validate_gepa_leakage_config(const GepaLeakageConfig& leakage);
// Every hard limit in force needs the per-call estimates the budget ledger reserves against it.
Result<void> validate_gepa_limit_config(const GepaConfig& gepa);

// Policy, proposer and workflow sections.
Result<void> validate_policy_config(const TavroOptimizerConfig& config);
// "stdio"/"local_process" or "websocket"/"ws", trimmed and lower-cased.
Result<void> validate_execution_mode_compat(std::string_view execution_mode);
Result<void> validate_proposer_runtime_substrate_config(const ProposerConfig& proposer);
Result<void> validate_chat_completions_proposer_config(const ProposerConfig& proposer);
Result<void> validate_openrouter_proposer_config(const ProposerConfig& proposer);
Result<void> validate_proposer_reasoning_effort(const ProposerConfig& proposer);
Result<void> validate_proposer_service_tier(const ProposerConfig& proposer);
// Reads the file system for ChatGPT sign-in (the configured Codex home).
Result<void> validate_proposer_auth_config(const ProposerConfig& proposer);
Result<void> validate_proposer_prompt_config(const ProposerPromptConfig& prompt);
Result<void> validate_nano_codex_config(const ProposerConfig& proposer);
Result<void> validate_vorlanix_workflow_config(const VorlanixWorkflowConfig& workflow);

// Floats that must be finite whatever their section's switches say, since the JSON form writes
// a non-finite number as null and a stored configuration would then not read back.
Result<void> validate_finite_settings(const TavroOptimizerConfig& config);

// ---------------------------------------------------------------------------------------------
// Per-call budget estimates

// The estimated use of one runtime effect; absent values stay absent (null in JSON).
struct RuntimeEffectBudgetEstimate {
  std::optional<double> max_cost_usd;
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<std::uint64_t> max_rollouts;
  std::optional<std::uint64_t> max_wall_seconds;

  bool operator==(const RuntimeEffectBudgetEstimate&) const = default;

  static constexpr std::string_view kRecordName = "RuntimeEffectBudgetEstimate";
  static auto record_fields() {
    using R = RuntimeEffectBudgetEstimate;
    using record::field;
    return record::fields(field("max_cost_usd", &R::max_cost_usd),
                          field("max_prompt_tokens", &R::max_prompt_tokens),
                          field("max_completion_tokens", &R::max_completion_tokens),
                          field("max_total_tokens", &R::max_total_tokens),
                          field("max_rollouts", &R::max_rollouts),
                          field("max_wall_seconds", &R::max_wall_seconds));
  }
};

// The estimated cost of one proposer call and of one rollout, from the configuration.
struct GepaRuntimeEffectBudgetEstimates {
  RuntimeEffectBudgetEstimate proposer;
  RuntimeEffectBudgetEstimate rollout;

  bool operator==(const GepaRuntimeEffectBudgetEstimates&) const = default;

  static GepaRuntimeEffectBudgetEstimates from_config(const TavroOptimizerConfig& config);
  // {"proposer": {...}, "rollout": {...}}, all six keys of each written.
  Json to_json() const;
};

}  // namespace tavro_optimizer_platform
