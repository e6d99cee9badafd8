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

  static constexpr std::string_view kRecordName = "GepaTaskPoolsConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = GepaTaskPoolsConfig;
    using record::field;
    return record::fields(field("pareto", &R::pareto), field("minibatch", &R::minibatch),
                          field("reflection", &R::reflection), field("heldout", &R::heldout));
  }
};

// Absent deltas stand for the acceptance rule's own values (0.05 and 0.1); 0 is used as 0.
struct GepaObjectiveAcceptanceConfig {
  std::optional<double> min_objective_delta;
  std::optional<double> objective_regression_tolerance;
  std::vector<std::string> protected_objectives;

  bool operator==(const GepaObjectiveAcceptanceConfig&) const = default;

  static constexpr std::string_view kRecordName = "GepaObjectiveAcceptanceConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = GepaObjectiveAcceptanceConfig;
    using record::field;
    return record::fields(
        field("min_objective_delta", &R::min_objective_delta),
        field("objective_regression_tolerance", &R::objective_regression_tolerance),
        field("protected_objectives", &R::protected_objectives));
  }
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

  static constexpr std::string_view kRecordName = "GepaCandidateSelectorConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = GepaCandidateSelectorConfig;
    using record::field;
    return record::fields(field("name", &R::name), field("epsilon", &R::epsilon),
                          field("k", &R::k).expecting(gepa_number::kCount));
  }
};

struct GepaBatchSamplerConfig {
  std::string name = default_batch_sampler_name();
  std::optional<std::uint64_t> epoch_width;
  std::optional<std::string> field;

  bool operator==(const GepaBatchSamplerConfig&) const = default;

  static constexpr std::string_view kRecordName = "GepaBatchSamplerConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = GepaBatchSamplerConfig;
    return record::fields(
        record::field("name", &R::name),
        record::field("epoch_width", &R::epoch_width).expecting(gepa_number::kCount),
        record::field("field", &R::field));
  }
};

// Example texts shorter than this many bytes are never reported as leaked.
inline constexpr std::uint64_t kDefaultLeakageMinSpanChars = 32;

struct GepaLeakageConfig {
  std::string policy = default_leakage_policy();
  std::uint64_t min_span_chars = kDefaultLeakageMinSpanChars;

  bool operator==(const GepaLeakageConfig&) const = default;

  static constexpr std::string_view kRecordName = "GepaLeakageConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = GepaLeakageConfig;
    using record::field;
    return record::fields(field("policy", &R::policy),
                          field("min_span_chars", &R::min_span_chars)
                              .expecting(gepa_number::kCount));
  }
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

  static constexpr std::string_view kRecordName = "GepaConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = GepaConfig;
    using record::field;
    return record::fields(
        field("max_generations", &R::max_generations).expecting(gepa_number::kCount),
        field("proposals_per_generation", &R::proposals_per_generation).expecting(gepa_number::kCount),
        field("minibatch_size", &R::minibatch_size).expecting(gepa_number::kCount),
        field("minibatch_accept_margin", &R::minibatch_accept_margin),
        field("minibatch_acceptance_criterion", &R::minibatch_acceptance_criterion),
        field("max_total_rollouts", &R::max_total_rollouts).expecting(gepa_number::kCount),
        field("max_train_rollouts", &R::max_train_rollouts).expecting(gepa_number::kCount),
        field("max_heldout_rollouts", &R::max_heldout_rollouts).expecting(gepa_number::kCount),
        field("rollout_submission_mode", &R::rollout_submission_mode),
        field("rollout_poll_interval_ms", &R::rollout_poll_interval_ms),
        field("rollout_async_timeout_seconds", &R::rollout_async_timeout_seconds),
        field("rollout_chunk_size", &R::rollout_chunk_size).expecting(gepa_number::kCount),
        field("rollout_failure_rate_tolerance", &R::rollout_failure_rate_tolerance),
        field("frontier_type", &R::frontier_type),
        field("selection_objective", &R::selection_objective),
        field("objective_keys", &R::objective_keys),
        field("objective_directions", &R::objective_directions),
        field("acceptance_criterion", &R::acceptance_criterion),
        field("objective_acceptance", &R::objective_acceptance),
        field("candidate_selector", &R::candidate_selector),
        field("batch_sampler", &R::batch_sampler),
        field("task_pools", &R::task_pools),
        field("pipeline", &R::pipeline),
        field("deployment_rule", &R::deployment_rule),
        field("leakage", &R::leakage),
        field("max_cost_usd", &R::max_cost_usd),
        field("max_time_seconds", &R::max_time_seconds),
        field("no_improvement_generations", &R::no_improvement_generations)
            .expecting(gepa_number::kCount),
        field("no_improvement_metric", &R::no_improvement_metric),
        field("score_threshold_value", &R::score_threshold_value),
        field("score_threshold_metric", &R::score_threshold_metric),
        field("max_prompt_tokens", &R::max_prompt_tokens),
        field("max_completion_tokens", &R::max_completion_tokens),
        field("max_total_tokens", &R::max_total_tokens),
        field("proposer_estimated_cost_usd", &R::proposer_estimated_cost_usd),
        field("proposer_estimated_prompt_tokens", &R::proposer_estimated_prompt_tokens),
        field("proposer_estimated_completion_tokens", &R::proposer_estimated_completion_tokens),
        field("proposer_estimated_total_tokens", &R::proposer_estimated_total_tokens),
        field("rollout_estimated_cost_usd", &R::rollout_estimated_cost_usd),
        field("rollout_estimated_prompt_tokens", &R::rollout_estimated_prompt_tokens),
        field("rollout_estimated_completion_tokens", &R::rollout_estimated_completion_tokens),
        field("rollout_estimated_total_tokens", &R::rollout_estimated_total_tokens),
        field("rollout_estimated_wall_seconds", &R::rollout_estimated_wall_seconds));
  }
};

// The run's recorded rollout limit: `max_total_rollouts` when neither the train nor the
// heldout cap is set, otherwise the sum of the two caps with `max_total_rollouts` standing in
// for a missing one, saturating at the largest u64.
std::uint64_t recorded_rollout_limit(const GepaConfig& config);

}  // namespace tavro_optimizer_platform
