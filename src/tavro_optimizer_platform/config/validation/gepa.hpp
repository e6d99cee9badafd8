// Validation of the search section (`[gepa]` and its tables): the accepted names of its
// enumerated settings and the section validators, called in order by
// `TavroOptimizerConfig::validate`. Each returns nothing or the `Config` error of its first
// failing rule.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/gepa_config.hpp"
#include "tavro_optimizer_platform/config/gepa_pipeline_config.hpp"

namespace tavro_optimizer_platform {

// Compared trimmed and lower-cased.
inline constexpr std::string_view kGepaObjectiveDirections[] = {
    "maximize", "max", "higher", "higher_is_better", "up",
    "minimize", "min", "lower", "lower_is_better", "down"};
inline constexpr std::string_view kGepaRolloutSubmissionModes[] = {"sync", "async"};
inline constexpr std::string_view kGepaLeakagePolicies[] = {"forbid", "warn", "allow"};
// Compared in the normalised form of enumerated settings.
inline constexpr std::string_view kGepaAcceptanceCriteria[] = {
    "primary_improvement", "improvement_or_equal", "primary_or_objective",
    "any_objective_improved", "protected_objective_guard"};
inline constexpr std::string_view kGepaCandidateSelectors[] = {
    "pareto_weighted", "pareto",       "uniform_pareto", "random",
    "current_best",    "top_k_pareto", "epsilon_greedy"};
inline constexpr std::string_view kGepaBatchSamplers[] = {
    "seeded_shuffle",   "epoch_shuffled", "ordered_epoch", "stratified",
    "sequential_epoch", "stratified_by_field"};
inline constexpr std::string_view kGepaFrontierTypes[] = {"per_example", "per_objective",
                                                          "per_example_objective"};
inline constexpr std::string_view kGepaDeploymentRules[] = {"optimization_selected",
                                                            "heldout_best"};

// Batch sizes, rollout caps, submission, polling, failure tolerance and frontier type.
Result<void> validate_gepa_search_shape(const GepaConfig& gepa);
// The selection objective, objective keys and directions, accept margin and both acceptance
// criteria.
Result<void> validate_gepa_objectives(const GepaConfig& gepa);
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
// The cost cap, the hard limits, the per-call estimates and the rollout chunk size, then
// `validate_gepa_limit_config`.
Result<void> validate_gepa_limits(const GepaConfig& gepa);
// Every hard limit in force needs the per-call estimates the budget ledger reserves against it.
Result<void> validate_gepa_limit_config(const GepaConfig& gepa);

}  // namespace tavro_optimizer_platform
