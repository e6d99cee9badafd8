/*
 * Moves the rollout limit up and down from two inputs, finished rollouts and provider overload
 * signals, and turns the limit into the number of jobs that may be leased. Both recorders work out
 * a candidate limit, clamp it to the configured range and pass it to `record_adjustment` only when
 * it differs, so a limit already at its bound yields no entry and no event. The state is set up on
 * first use, which lets a recorder run before the ensure call. The snapshot and the lane limit
 * change nothing and clamp again for themselves.
 */
#include "tavro_gepa/state/rollout_concurrency.hpp"

#include <cmath>
#include <limits>

namespace tavro_gepa {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The test comes before the addition because an unsigned sum would wrap: with `a` one below the
// maximum and `b` 3, `kMax64 - b` is smaller than `a`, so the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax64 - b ? kMax64 : a + b;
}

// max(⌈1.1 × limit⌉, limit + 1), computed in double as the controller always has.
std::uint64_t raised_limit(std::uint64_t limit) {
  // Rounding up gives small limits a whole step: 4 becomes 4.4 and then 5, 25 becomes 27.5 and
  // then 28.
  const double product = std::ceil(static_cast<double>(limit) * 1.1);
  // 2^64 and above do not convert back.
  const std::uint64_t scaled =
      product >= 18446744073709551616.0 ? kMax64 : static_cast<std::uint64_t>(product);
  // The second operand matters for a limit of 0, whose product stays 0; it moves on to 1.
  return std::max(scaled, saturating_add(limit, 1));
}

// Leaves `completed_rollouts` and `overload_count` alone, so only the limit and the progress
// towards the next raise start afresh.
void initialize(GepaAdaptiveRolloutConcurrencyState& state,
                const tavro_optimizer_platform::GepaAdaptiveRolloutConcurrencyConfig& config) {
  state.initialized = true;
  state.current_limit = clamp_limit(config.initial, config.min, config.max);
  state.successes_since_adjustment = 0;
}

// An absent value becomes JSON null, so its key still appears in the event.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(); }

// Records the change and announces it; `extra` adds fields to the event.
Result<void> record_adjustment(tavro_optimizer_platform::RunEventEmitter& events,
                               GepaAdaptiveRolloutConcurrencyState& state, std::string direction,
                               std::uint64_t new_limit, std::string reason, Json extra) {
  // Must be built before `current_limit` is overwritten below, since `old_limit` is read from it.
  GepaAdaptiveRolloutConcurrencyAdjustment adjustment{
      .direction = std::move(direction),
      .old_limit = state.current_limit,
      .new_limit = new_limit,
      .reason = std::move(reason),
      .completed_rollouts = state.completed_rollouts,
  };
  state.current_limit = new_limit;
  state.last_adjustment = adjustment;
  append_adjustment(state.adjustments, adjustment);
  Json fields = {{"direction", adjustment.direction},
                 {"old_limit", adjustment.old_limit},
                 {"new_limit", adjustment.new_limit},
                 {"reason", adjustment.reason},
                 {"adjustment_mode", "multiplicative"},
                 {"completed_rollouts", adjustment.completed_rollouts}};
  // Merged last, so a key in `extra` would replace a field of the same name.
  fields.update(extra);
  return events.emit("rollout.concurrency.adjusted", "Adaptive rollout concurrency adjusted",
                     std::move(fields));
}

}  // namespace

void ensure_adaptive_rollout_concurrency_state(GepaAdaptiveRolloutConcurrencyState& state,
                                               const GepaAsyncPipelinePlan& plan) {
  const auto& config = plan.adaptive_rollout_concurrency;
  if (!config.enabled) {
    // Returns without setting `initialized`, so a controller enabled later still begins from
    // `initial` and not from this mirrored worker count.
    state.current_limit = std::max<std::uint64_t>(plan.workers.rollout, 1);
    return;
  }
  if (!state.initialized) initialize(state, config);
}

Result<void> record_adaptive_rollout_success(tavro_optimizer_platform::RunEventEmitter& events,
                                             GepaAdaptiveRolloutConcurrencyState& state,
                                             const GepaAsyncPipelinePlan& plan,
                                             std::uint64_t completed) {
  const auto& config = plan.adaptive_rollout_concurrency;
  if (completed == 0 || !config.enabled) return {};
  if (!state.initialized) initialize(state, config);
  state.successes_since_adjustment = saturating_add(state.successes_since_adjustment, completed);
  state.completed_rollouts = saturating_add(state.completed_rollouts, completed);
  // With a threshold of 0 this never returns, and each call with a nonzero `completed` tries a
  // raise.
  if (state.successes_since_adjustment < config.increase_after_successes) return {};
  // The surplus is dropped, not carried over: at a threshold of 10, a count of 8 plus 5 completed
  // gives 13, one raise and a restart from 0. The reset also happens when the limit is already at
  // `max`.
  state.successes_since_adjustment = 0;
  const std::uint64_t next = clamp_limit(raised_limit(state.current_limit), config.min, config.max);
  if (next == state.current_limit) return {};
  std::string reason = "multiplicative_healthy_after_";
  reason.append(std::to_string(config.increase_after_successes)).append("_rollout_successes");
  return record_adjustment(events, state, "up", next, std::move(reason), Json::object());
}

Result<void> record_adaptive_rollout_overload(tavro_optimizer_platform::RunEventEmitter& events,
                                              GepaAdaptiveRolloutConcurrencyState& state,
                                              const GepaAsyncPipelinePlan& plan,
                                              const ProviderSignal& signal) {
  const auto& config = plan.adaptive_rollout_concurrency;
  if (!config.enabled || !signal.overload) return {};
  if (!state.initialized) initialize(state, config);
  state.overload_count = saturating_add(state.overload_count, 1);
  state.successes_since_adjustment = 0;
  // Integer division rounds down, so 9 becomes 4 and 1 becomes 0, which `min` then lifts. With
  // `min` 2, a limit of 3 goes to 1 and back to 2; a further overload is still counted but changes
  // no limit.
  const std::uint64_t next = clamp_limit(state.current_limit / 2, config.min, config.max);
  if (next == state.current_limit) return {};
  Json provider = {{"provider_status_code", optional_json(signal.status_code)},
                   {"provider_error_code", optional_json(signal.provider_error_code)}};
  return record_adjustment(events, state, "down", next, "provider_overload", std::move(provider));
}

Json adaptive_rollout_snapshot(const GepaAdaptiveRolloutConcurrencyState& state,
                               const GepaAsyncPipelinePlan& plan) {
  const auto& config = plan.adaptive_rollout_concurrency;
  // Clamped here as well because the state may not be initialized yet: its limit of 0 is then
  // reported as `min`, or as 1 if that is 0 too.
  const std::uint64_t limit = config.enabled
                                  ? clamp_limit(state.current_limit, config.min, config.max)
                                  : plan.workers.rollout;
  return Json{{"enabled", config.enabled},
              {"current_limit", std::max<std::uint64_t>(limit, 1)},
              {"initial", config.initial},
              {"min", config.min},
              {"max", config.max},
              {"increase_step", config.increase_step},
              {"decrease_step", config.decrease_step},
              {"increase_after_successes", config.increase_after_successes},
              {"successes_since_adjustment", state.successes_since_adjustment},
              {"completed_rollouts", state.completed_rollouts},
              {"overload_count", state.overload_count},
              {"last_adjustment", state.last_adjustment
                                      ? tavro_optimizer_platform::record::to_json(*state.last_adjustment)
                                      : Json()}};
}

std::uint64_t adaptive_rollout_lane_limit(std::uint64_t concurrency_limit,
                                          std::uint64_t stage_rollout_limit,
                                          const GepaAsyncPipelinePlan& plan) {
  const auto& concurrency = plan.adaptive_rollout_concurrency;
  const auto& stages = plan.adaptive_stage_workers;
  // Each controller falls back to the plain worker count on its own. With limits 12 and 5 inside
  // their ranges the result is 5; if only the stage controller is off and there are 8 workers, it
  // is 8.
  const std::uint64_t by_concurrency =
      concurrency.enabled ? clamp_limit(concurrency_limit, concurrency.min, concurrency.max)
                          : plan.workers.rollout;
  const std::uint64_t by_stage = stages.enabled
                                     ? clamp_limit(stage_rollout_limit, stages.min, stages.max)
                                     : plan.workers.rollout;
  // The floor of 1 is applied after clamping, since a `max` or worker count of 0 would otherwise
  // leave the lane with no jobs at all.
  return std::min(std::max<std::uint64_t>(by_concurrency, 1), std::max<std::uint64_t>(by_stage, 1));
}

}  // namespace tavro_gepa
