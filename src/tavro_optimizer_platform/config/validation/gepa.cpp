/*
 * Checks the search settings for shape, vocabulary and consistency, and hands back the first
 * broken rule as an error. The validators share no state and change nothing: spellings are folded
 * into temporaries for comparison, so the configuration keeps its text as written. Simple ranges
 * and name lists go through the shared rule helpers, while rules that span several settings are
 * worked out here with sets. The task pools are judged in two stages, first against each other and
 * then against the ids of the taskset; the second stage does not repeat the tests for empty pools
 * or overlaps.
 */
#include "tavro_optimizer_platform/config/validation/gepa.hpp"

#include <set>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/validation/rules.hpp"

namespace tavro_optimizer_platform {

using namespace config_rules;

namespace {

// A set iterates in ascending order without repeats, so the same bad ids give the same message
// whatever their order in the configuration.
std::vector<std::string> sorted_ids(const std::set<std::string>& ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

// Adds to `out` the ids of `pool` that `known` lacks.
void add_missing(const std::vector<std::string>& pool, const std::set<std::string>& known,
                 std::set<std::string>& out) {
  // `out` is not cleared, which lets a caller gather the misses of several pools in one set. An id
  // repeated in `pool` is stored once.
  for (const auto& id : pool) {
    if (!known.contains(id)) out.insert(id);
  }
}

}  // namespace

Result<void> validate_gepa_search_shape(const GepaConfig& gepa) {
  TAVRO_TRY_VOID(positive("gepa.minibatch_size", gepa.minibatch_size));
  TAVRO_TRY_VOID(positive("gepa.max_total_rollouts", gepa.max_total_rollouts));
  TAVRO_TRY_VOID(positive("gepa.max_train_rollouts", gepa.max_train_rollouts, kPositiveWhenSet));
  TAVRO_TRY_VOID(
      positive("gepa.max_heldout_rollouts", gepa.max_heldout_rollouts, kPositiveWhenSet));
  // The comparison uses the folded text but the message quotes the setting as written, so " Async
  // " passes and a misspelling is shown as the user typed it.
  if (!is_one_of(trim_lower(gepa.rollout_submission_mode), kGepaRolloutSubmissionModes)) {
    return refuse("gepa.rollout_submission_mode must be sync or async, got {}",
                  quoted_value(gepa.rollout_submission_mode));
  }
  TAVRO_TRY_VOID(positive("gepa.rollout_poll_interval_ms", gepa.rollout_poll_interval_ms));
  TAVRO_TRY_VOID(
      positive("gepa.rollout_async_timeout_seconds", gepa.rollout_async_timeout_seconds));
  // The range is stated positively and then negated so that NaN is refused: both comparisons are
  // false for NaN, whereas a test for below 0.0 or above 1.0 would let it through. Both ends are
  // allowed.
  if (!(gepa.rollout_failure_rate_tolerance >= 0.0 && gepa.rollout_failure_rate_tolerance <= 1.0)) {
    return refuse("gepa.rollout_failure_rate_tolerance must be between 0.0 and 1.0");
  }
  if (!is_one_of(normalize_enum_value(gepa.frontier_type), kGepaFrontierTypes)) {
    return refuse(
        "gepa.frontier_type must be per_example, per_objective, or per_example_objective, got {}",
        quoted_value(gepa.frontier_type));
  }
  return {};
}

Result<void> validate_gepa_objectives(const GepaConfig& gepa) {
  TAVRO_TRY_VOID(non_empty("gepa.selection_objective", gepa.selection_objective));
  TAVRO_TRY_VOID(entries_non_empty("gepa.objective_keys", gepa.objective_keys));
  // An empty map passes. Otherwise each key is tested before its direction, and the first bad
  // entry ends the check.
  for (const auto& [key, direction] : gepa.objective_directions) {
    if (is_blank(key)) return refuse("gepa.objective_directions keys must be non-empty");
    TAVRO_TRY_VOID(validate_gepa_objective_direction(direction));
  }
  TAVRO_TRY_VOID(finite_non_negative("gepa.minibatch_accept_margin", gepa.minibatch_accept_margin));
  TAVRO_TRY_VOID(validate_gepa_acceptance_criterion(gepa.acceptance_criterion));
  return validate_gepa_acceptance_criterion(gepa.minibatch_acceptance_criterion);
}

Result<void> validate_gepa_objective_direction(std::string_view direction) {
  // Matching ignores letter case and surrounding blanks, so " UP " is accepted as "up".
  if (is_one_of(trim_lower(direction), kGepaObjectiveDirections)) return {};
  return refuse(
      "gepa.objective_directions values must be maximize/higher_is_better or "
      "minimize/lower_is_better; got {}",
      quoted_value(direction));
}

Result<void> validate_gepa_acceptance_criterion(std::string_view criterion) {
  const std::string normalized = normalize_enum_value(criterion);
  return accepted("gepa.acceptance_criterion", normalized, kGepaAcceptanceCriteria, normalized);
}

Result<void> validate_gepa_objective_acceptance_config(
    const GepaObjectiveAcceptanceConfig& config) {
  // Both thresholds may be zero. Negative and non-finite values are refused, since a NaN threshold
  // would make each later comparison with it false.
  TAVRO_TRY_VOID(finite_non_negative("gepa.objective_acceptance.min_objective_delta",
                                     config.min_objective_delta));
  TAVRO_TRY_VOID(finite_non_negative("gepa.objective_acceptance.objective_regression_tolerance",
                                     config.objective_regression_tolerance));
  return entries_non_empty("gepa.objective_acceptance.protected_objectives",
                           config.protected_objectives);
}

Result<void> validate_gepa_candidate_selector_config(const GepaCandidateSelectorConfig& config) {
  TAVRO_TRY_VOID(accepted("gepa.candidate_selector.name", normalize_enum_value(config.name),
                          kGepaCandidateSelectors, config.name));
  // An absent epsilon passes. When set, 0.0 and 1.0 are both accepted and 1.5 is refused; the
  // finite test comes first and takes care of NaN.
  if (config.epsilon && !(is_finite_non_negative(*config.epsilon) && *config.epsilon <= 1.0)) {
    return refuse("gepa.candidate_selector.epsilon must be finite and between 0.0 and 1.0");
  }
  return positive("gepa.candidate_selector.k", config.k, kPositiveWhenSet);
}

Result<void> validate_gepa_batch_sampler_config(const GepaBatchSamplerConfig& config) {
  if (!is_one_of(normalize_enum_value(config.name), kGepaBatchSamplers)) {
    return refuse(
        "gepa.batch_sampler.name must be seeded_shuffle, epoch_shuffled, ordered_epoch, or "
        "stratified; got {}",
        quoted_value(config.name));
  }
  TAVRO_TRY_VOID(positive("gepa.batch_sampler.epoch_width", config.epoch_width, kPositiveWhenSet));
  // The field name is required whichever sampler was chosen above, not just for the stratified
  // ones.
  return non_empty("gepa.batch_sampler.field", config.field);
}

Result<void> validate_gepa_task_pools_config(const GepaTaskPoolsConfig& pools) {
  // Pairing each key with a pointer to its pool lets one loop apply the same tests and name the
  // right key. The row order decides which pool is reported first when several are bad.
  const std::pair<std::string_view, const std::vector<std::string>*> named[] = {
      {"gepa.task_pools.pareto", &pools.pareto},
      {"gepa.task_pools.minibatch", &pools.minibatch},
      {"gepa.task_pools.reflection", &pools.reflection},
      {"gepa.task_pools.heldout", &pools.heldout},
  };
  for (const auto& [key, ids] : named) {
    if (ids->empty()) return refuse("{} must contain at least one task id", key);
    TAVRO_TRY_VOID(entries_non_empty(key, *ids));
  }
  // Copying into a set drops repeats, so an id listed twice in a pool is not an error here.
  const std::set<std::string> reflection(pools.reflection.begin(), pools.reflection.end());
  std::set<std::string> missing;
  // With minibatch a, b, d and reflection a, b, c, the missing set is d and the section is
  // refused. The reverse is fine: reflection may hold ids that minibatch lacks.
  add_missing(pools.minibatch, reflection, missing);
  if (!missing.empty()) {
    return refuse(
        "gepa.task_pools.minibatch must be a subset of gepa.task_pools.reflection; missing "
        "from reflection: {}",
        quoted_value_list(sorted_ids(missing)));
  }
  // The union of the three pools the search draws on. Pareto may share ids with the other two,
  // since no rule here compares them; the held-out pool alone must stay apart.
  std::set<std::string> searched(pools.pareto.begin(), pools.pareto.end());
  searched.insert(pools.minibatch.begin(), pools.minibatch.end());
  searched.insert(reflection.begin(), reflection.end());
  std::set<std::string> overlaps;
  // All shared ids are collected before refusing, so one message lists them together. With
  // searched ids a, b, c and heldout c, d, the overlap is c.
  for (const auto& id : pools.heldout) {
    if (searched.contains(id)) overlaps.insert(id);
  }
  if (!overlaps.empty()) {
    return refuse(
        "gepa.task_pools.heldout must be disjoint from pareto, minibatch, and reflection pools; "
        "overlaps: {}",
        quoted_value_set(overlaps));
  }
  return {};
}

Result<void> validate_task_pools_against_taskset(const GepaTaskPoolsConfig& pools,
                                                 std::span<const std::string> train_ids,
                                                 std::span<const std::string> heldout_ids) {
  const std::set<std::string> train(train_ids.begin(), train_ids.end());
  std::set<std::string> unknown;
  // The three pools add to one set, so a single message covers them all, and an id unknown in two
  // pools is listed once.
  for (const auto* pool : {&pools.pareto, &pools.minibatch, &pools.reflection}) {
    add_missing(*pool, train, unknown);
  }
  if (!unknown.empty()) {
    return refuse(
        "gepa.task_pools pareto/minibatch/reflection ids must come from taskset.train_ids; "
        "unknown: {}",
        quoted_value_list(sorted_ids(unknown)));
  }
  const std::set<std::string> heldout(heldout_ids.begin(), heldout_ids.end());
  // `unknown` can be reused because the return above guarantees it is empty here. Without that
  // return, misses from the training pools would show up in the held-out message.
  add_missing(pools.heldout, heldout, unknown);
  if (!unknown.empty()) {
    return refuse("gepa.task_pools.heldout ids must come from taskset.heldout_ids; unknown: {}",
                  quoted_value_list(sorted_ids(unknown)));
  }
  return {};
}

Result<void> validate_gepa_search_pipeline_contract(std::uint64_t proposals_per_generation,
                                                    const GepaPipelineConfig& pipeline) {
  // The test asks whether a mode is set, not which one. Zero or one proposal passes without a
  // mode; four proposals are refused without one and pass with either mode set explicitly.
  if (proposals_per_generation >= 2 && !pipeline.mode) {
    return refuse(
        "gepa.proposals_per_generation > 1 with implicit SyncSerial is invalid; set "
        "[gepa.pipeline] mode = \"async_pipelined\" (recommended) or mode = \"sync_serial\" "
        "explicitly");
  }
  return {};
}

Result<void> validate_gepa_deployment_rule(std::string_view rule) {
  const std::string normalized = normalize_enum_value(rule);
  return accepted("gepa.deployment_rule", normalized, kGepaDeploymentRules, normalized);
}

Result<void> validate_gepa_leakage_config(const GepaLeakageConfig& leakage) {
  const std::string policy = trim_lower(leakage.policy);
  TAVRO_TRY_VOID(accepted("gepa.leakage.policy", policy, kGepaLeakagePolicies, policy));
  // The minimum span must be positive under each policy, "allow" included.
  return positive("gepa.leakage.min_span_chars", leakage.min_span_chars);
}

}  // namespace tavro_optimizer_platform
