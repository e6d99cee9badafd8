/*
 * Checks the pipeline settings of a GEPA run, with the execution mode as the value that links
 * them. validate_gepa_pipeline_config settles the mode once and passes it to the staleness and
 * speculative-completion rules, which depend on it; the worker counts and the two adaptive ranges
 * are checked the same way in every mode. The first failing rule gives the error.
 */
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/validation/gepa.hpp"
#include "tavro_optimizer_platform/config/validation/rules.hpp"

namespace tavro_optimizer_platform {

using namespace config_rules;

namespace {

// `Full` suits every mode. Another policy is refused under async_pipelined and sync_serial, each
// with its own message, and passes under the remaining mode.
Result<void> validate_staleness_policy(const GepaPipelineConfig& pipeline, GepaPipelineMode mode) {
  if (pipeline.staleness_policy == GepaStalenessPolicy::Full) return {};
  const auto policy = staleness_policy_display_name(pipeline.staleness_policy);
  if (mode == GepaPipelineMode::AsyncPipelined) {
    return refuse(
        "gepa.pipeline.staleness_policy = {} is reserved for quorvane; use full with "
        "async_pipelined",
        policy);
  }
  if (mode == GepaPipelineMode::SyncSerial) {
    return refuse("gepa.pipeline.staleness_policy = {} is incompatible with sync_serial; use full",
                  policy);
  }
  return {};
}

Result<void> validate_speculative_completion(const GepaSpeculativeCompletionConfig& speculative,
                                             GepaPipelineMode mode) {
  // When the feature is off, neither the mode nor alpha is looked at, so a leftover alpha of 5
  // does no harm.
  if (!speculative.enabled) return {};
  if (mode != GepaPipelineMode::Quorvane) {
    return refuse("gepa.pipeline.speculative_completion requires mode = \"quorvane\"");
  }
  // Written as a negated conjunction so that NaN is refused too: `NaN <= 1.0` is false. 1.0
  // passes; 0 and 1.5 do not.
  if (!(is_positive(speculative.alpha) && speculative.alpha <= 1.0)) {
    return refuse("gepa.pipeline.speculative_completion.alpha must be in (0, 1]");
  }
  return {};
}

Result<void> validate_stage_workers(const GepaAdaptiveStageWorkersConfig& stage) {
  TAVRO_TRY_VOID(positive("gepa.pipeline.adaptive_stage_workers.min", stage.min));
  // Since min is at least 1 by now, this also rules out a max of 0.
  if (stage.max < stage.min) {
    return refuse("gepa.pipeline.adaptive_stage_workers.max must be >= min");
  }
  return positive("gepa.pipeline.adaptive_stage_workers.backlog_threshold",
                  stage.backlog_threshold);
}

Result<void> validate_rollout_concurrency(const GepaAdaptiveRolloutConcurrencyConfig& rollout) {
  TAVRO_TRY_VOID(positive("gepa.pipeline.adaptive_rollout_concurrency.min", rollout.min));
  // The range must be known to be ordered before `initial` is tested; with min 8 and max 4 no
  // `initial` could fit, and the message would blame the wrong key. With min 2 and max 8, an
  // `initial` of 2 or 8 passes and 1 or 9 is refused.
  if (rollout.max < rollout.min) {
    return refuse("gepa.pipeline.adaptive_rollout_concurrency.max must be >= min");
  }
  if (rollout.initial < rollout.min || rollout.initial > rollout.max) {
    return refuse("gepa.pipeline.adaptive_rollout_concurrency.initial must be between min and max");
  }
  TAVRO_TRY_VOID(positive("gepa.pipeline.adaptive_rollout_concurrency.increase_step",
                          rollout.increase_step));
  TAVRO_TRY_VOID(positive("gepa.pipeline.adaptive_rollout_concurrency.decrease_step",
                          rollout.decrease_step));
  return positive("gepa.pipeline.adaptive_rollout_concurrency.increase_after_successes",
                  rollout.increase_after_successes);
}

}  // namespace

Result<void> validate_gepa_pipeline_config(const GepaPipelineConfig& pipeline) {
  // An unset mode is judged as sync_serial, so a staleness policy other than full needs an
  // explicit mode.
  const GepaPipelineMode mode = pipeline.mode.value_or(GepaPipelineMode::SyncSerial);
  TAVRO_TRY_VOID(validate_staleness_policy(pipeline, mode));
  TAVRO_TRY_VOID(
      positive("gepa.pipeline.max_in_flight_candidates", pipeline.max_in_flight_candidates));
  TAVRO_TRY_VOID(positive("gepa.pipeline.workers.propose", pipeline.workers.propose));
  TAVRO_TRY_VOID(positive("gepa.pipeline.workers.rollout", pipeline.workers.rollout));
  TAVRO_TRY_VOID(positive("gepa.pipeline.workers.evaluate", pipeline.workers.evaluate));
  TAVRO_TRY_VOID(validate_speculative_completion(pipeline.speculative_completion, mode));
  TAVRO_TRY_VOID(validate_stage_workers(pipeline.adaptive_stage_workers));
  return validate_rollout_concurrency(pipeline.adaptive_rollout_concurrency);
}

}  // namespace tavro_optimizer_platform
