// The `gepa` section of the run configuration: search shape, acceptance, rollout submission,
// frontier and parent selection, run limits and per-call estimates. Read from TOML and JSON by
// the record codec; nothing here judges values (the configuration validation does).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/config/gepa_pipeline_config.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

// ---------------------------------------------------------------------------------------------
// Task pools and objective acceptance

// Explicit task ids by role. Kept as written (repeats and blank ids included); the validation
// requires every pool to be non-empty and drawn from the right split.
struct GepaTaskPoolsConfig {
  std::vector<std::string> pareto;
  std::vector<std::string> minibatch;
  std::vector<std::string> reflection;
  std::vector<std::string> heldout;

  bool operator==(const GepaTaskPoolsConfig&) const = default;

  TAVRO_RECORD(GepaTaskPoolsConfig, pareto, minibatch, reflection, heldout)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// Absent deltas stand for the acceptance rule's own values (0.05 and 0.1); 0 is used as 0.
struct GepaObjectiveAcceptanceConfig {
  std::optional<double> min_objective_delta;
  std::optional<double> objective_regression_tolerance;
  std::vector<std::string> protected_objectives;

  bool operator==(const GepaObjectiveAcceptanceConfig&) const = default;

  TAVRO_RECORD(GepaObjectiveAcceptanceConfig, min_objective_delta, objective_regression_tolerance,
               protected_objectives)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// ---------------------------------------------------------------------------------------------
// Candidate selector, batch sampler and leakage. Names and policies are stored as written; the
// engine normalises them each time it uses them.

std::string default_candidate_selector_name();
std::string default_batch_sampler_name();
std::string default_leakage_policy();

struct GepaCandidateSelectorConfig {
  std::string name = default_candidate_selector_name();
  std::optional<double> epsilon;
  std::optional<std::uint64_t> k;

  bool operator==(const GepaCandidateSelectorConfig&) const = default;

  TAVRO_RECORD(GepaCandidateSelectorConfig, name, epsilon,
               TAVRO_FIELD(k).expecting(gepa_number::kCount))
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

struct GepaBatchSamplerConfig {
  std::string name = default_batch_sampler_name();
  std::optional<std::uint64_t> epoch_width;
  std::optional<std::string> field;

  bool operator==(const GepaBatchSamplerConfig&) const = default;

  TAVRO_RECORD(GepaBatchSamplerConfig, name,
               TAVRO_FIELD(epoch_width).expecting(gepa_number::kCount), field)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// Example texts shorter than this many bytes are never reported as leaked.
inline constexpr std::uint64_t kDefaultLeakageMinSpanChars = 32;

struct GepaLeakageConfig {
  std::string policy = default_leakage_policy();
  std::uint64_t min_span_chars = kDefaultLeakageMinSpanChars;

  bool operator==(const GepaLeakageConfig&) const = default;

  TAVRO_RECORD(GepaLeakageConfig, policy,
               TAVRO_FIELD(min_span_chars).expecting(gepa_number::kCount))
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

GepaCandidateSelectorConfig default_candidate_selector_config();
GepaBatchSamplerConfig default_batch_sampler_config();
GepaLeakageConfig default_gepa_leakage_config();

// ---------------------------------------------------------------------------------------------
// The section

std::string default_acceptance_criterion();
std::string default_rollout_submission_mode();
std::string default_frontier_type();
std::string default_deployment_rule();

struct GepaConfig {
  std::uint64_t max_generations = 2;
  std::uint64_t proposals_per_generation = 1;
  std::uint64_t minibatch_size = 8;
  double minibatch_accept_margin = 0.0;
  std::string minibatch_acceptance_criterion = default_acceptance_criterion();
  std::uint64_t max_total_rollouts = 256;
  std::optional<std::uint64_t> max_train_rollouts;
  std::optional<std::uint64_t> max_heldout_rollouts;
  std::string rollout_submission_mode = default_rollout_submission_mode();
  std::uint64_t rollout_poll_interval_ms = 250;
  std::uint64_t rollout_async_timeout_seconds = 600;
  std::optional<std::uint64_t> rollout_chunk_size;
  double rollout_failure_rate_tolerance = 0.25;
  std::string frontier_type = default_frontier_type();
  std::optional<std::string> selection_objective;
  std::vector<std::string> objective_keys;
  std::map<std::string, std::string> objective_directions;
  std::string acceptance_criterion = default_acceptance_criterion();
  GepaObjectiveAcceptanceConfig objective_acceptance;
  GepaCandidateSelectorConfig candidate_selector;
  GepaBatchSamplerConfig batch_sampler;
  GepaTaskPoolsConfig task_pools;
  GepaPipelineConfig pipeline;
  std::string deployment_rule = default_deployment_rule();
  GepaLeakageConfig leakage;
  double max_cost_usd = 0.0;
  std::optional<std::uint64_t> max_time_seconds;
  std::optional<std::uint64_t> no_improvement_generations;
  std::optional<std::string> no_improvement_metric;
  std::optional<double> score_threshold_value;
  std::optional<std::string> score_threshold_metric;
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<double> proposer_estimated_cost_usd;
  std::optional<std::uint64_t> proposer_estimated_prompt_tokens;
  std::optional<std::uint64_t> proposer_estimated_completion_tokens;
  std::optional<std::uint64_t> proposer_estimated_total_tokens;
  std::optional<double> rollout_estimated_cost_usd;
  std::optional<std::uint64_t> rollout_estimated_prompt_tokens;
  std::optional<std::uint64_t> rollout_estimated_completion_tokens;
  std::optional<std::uint64_t> rollout_estimated_total_tokens;
  std::optional<std::uint64_t> rollout_estimated_wall_seconds;

  bool operator==(const GepaConfig&) const = default;

  TAVRO_RECORD(GepaConfig, TAVRO_FIELD(max_generations).expecting(gepa_number::kCount),
               TAVRO_FIELD(proposals_per_generation).expecting(gepa_number::kCount),
               TAVRO_FIELD(minibatch_size).expecting(gepa_number::kCount), minibatch_accept_margin,
               minibatch_acceptance_criterion,
               TAVRO_FIELD(max_total_rollouts).expecting(gepa_number::kCount),
               TAVRO_FIELD(max_train_rollouts).expecting(gepa_number::kCount),
               TAVRO_FIELD(max_heldout_rollouts).expecting(gepa_number::kCount),
               rollout_submission_mode, rollout_poll_interval_ms, rollout_async_timeout_seconds,
               TAVRO_FIELD(rollout_chunk_size).expecting(gepa_number::kCount),
               rollout_failure_rate_tolerance, frontier_type, selection_objective, objective_keys,
               objective_directions, acceptance_criterion, objective_acceptance, candidate_selector,
               batch_sampler, task_pools, pipeline, deployment_rule, leakage, max_cost_usd,
               max_time_seconds,
               TAVRO_FIELD(no_improvement_generations).expecting(gepa_number::kCount),
               no_improvement_metric, score_threshold_value, score_threshold_metric,
               max_prompt_tokens, max_completion_tokens, max_total_tokens,
               proposer_estimated_cost_usd, proposer_estimated_prompt_tokens,
               proposer_estimated_completion_tokens, proposer_estimated_total_tokens,
               rollout_estimated_cost_usd, rollout_estimated_prompt_tokens,
               rollout_estimated_completion_tokens, rollout_estimated_total_tokens,
               rollout_estimated_wall_seconds)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// The run's recorded rollout limit: `max_total_rollouts` when neither the train nor the
// heldout cap is set, otherwise the sum of the two caps with `max_total_rollouts` standing in
// for a missing one, saturating at the largest u64.
std::uint64_t recorded_rollout_limit(const GepaConfig& config);

}  // namespace tavro_optimizer_platform
