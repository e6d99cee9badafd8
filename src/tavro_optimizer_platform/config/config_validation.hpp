// Validation of a run configuration: the ordered whole-configuration rules and the section
// validators. Every failure is `OptimizerError::Config` with one message; nothing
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

#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/gepa_config.hpp"
#include "tavro_optimizer_platform/config/gepa_pipeline_config.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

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

  TAVRO_RECORD(RuntimeEffectBudgetEstimate, max_cost_usd, max_prompt_tokens, max_completion_tokens,
               max_total_tokens, max_rollouts, max_wall_seconds)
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
