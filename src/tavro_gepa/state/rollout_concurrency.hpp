// The adaptive rollout concurrency controller's records: how many rollout-lane jobs may run at
// once, raised after a run of successes and halved on a provider overload.
//
// Design note
//
// Invariants:
//  1. While the controller is enabled and initialized, `current_limit` lies within the
//     configured [min, max]; while it is disabled it mirrors `workers.rollout` (at least 1) and
//     `initialized` stays false.
//  2. Every recorded adjustment changes the limit (`new_limit` != `old_limit`), becomes
//     `last_adjustment` and is appended to `adjustments`; an append to a list of 32 or more
//     drops its oldest entry, so a list never grows past 32 (nor past its read length).
//  3. Counters saturate at the largest 64-bit value instead of wrapping.
//  4. The state changes before the adjustment's event is written; a failing event writer
//     leaves the change in place.
// Transitions: `ensure_adaptive_rollout_concurrency_state`, `record_adaptive_rollout_success`,
// `record_adaptive_rollout_overload`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/run_state/run_transition.hpp"
#include "tavro_gepa/state/provider_signal.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"

namespace tavro_gepa {

// Adjustment lists keep at most this many entries after an append.
inline constexpr std::size_t kAdaptiveAdjustmentHistory = 32;

struct GepaAdaptiveRolloutConcurrencyAdjustment {
  std::string direction;  // "up" or "down"
  std::uint64_t old_limit = 0;
  std::uint64_t new_limit = 0;
  std::string reason;
  std::uint64_t completed_rollouts = 0;

  bool operator==(const GepaAdaptiveRolloutConcurrencyAdjustment&) const = default;
  TAVRO_RECORD(GepaAdaptiveRolloutConcurrencyAdjustment, direction, old_limit, new_limit, reason,
               completed_rollouts)
};

struct GepaAdaptiveRolloutConcurrencyState {
  bool initialized = false;
  std::uint64_t current_limit = 0;
  std::uint64_t successes_since_adjustment = 0;
  std::uint64_t completed_rollouts = 0;
  std::uint64_t overload_count = 0;
  std::optional<GepaAdaptiveRolloutConcurrencyAdjustment> last_adjustment;
  std::vector<GepaAdaptiveRolloutConcurrencyAdjustment> adjustments;

  bool operator==(const GepaAdaptiveRolloutConcurrencyState&) const = default;
  TAVRO_RECORD(GepaAdaptiveRolloutConcurrencyState, initialized, current_limit,
               successes_since_adjustment, completed_rollouts, overload_count, last_adjustment,
               TAVRO_FIELD(adjustments).null_as_default())
};

// At the start of an async step: an enabled controller takes `initial` clamped to [min, max]
// once; a disabled one mirrors `workers.rollout` (1 for 0).
void ensure_adaptive_rollout_concurrency_state(GepaAdaptiveRolloutConcurrencyState& state,
                                               const GepaAsyncPipelinePlan& plan);

// Counts `completed` successful rollouts (nothing for 0 or a disabled controller); at the
// configured threshold the limit rises to max(⌈1.1 × limit⌉, limit + 1), clamped. Emits
// "rollout.concurrency.adjusted" for a change; returns the event writer's error.
Result<void> record_adaptive_rollout_success(tavro_optimizer_platform::RunEventEmitter& events,
                                             GepaAdaptiveRolloutConcurrencyState& state,
                                             const GepaAsyncPipelinePlan& plan,
                                             std::uint64_t completed);

// On an overload signal of an enabled controller: counts it, resets the success counter and
// halves the limit (clamped). Emits the adjustment's event with the provider's status and code.
Result<void> record_adaptive_rollout_overload(tavro_optimizer_platform::RunEventEmitter& events,
                                              GepaAdaptiveRolloutConcurrencyState& state,
                                              const GepaAsyncPipelinePlan& plan,
                                              const ProviderSignal& signal);

// The controller as the async driver reports it: settings, counters, the effective limit
// (clamped while enabled, else the rollout workers; at least 1) and the last adjustment.
Json adaptive_rollout_snapshot(const GepaAdaptiveRolloutConcurrencyState& state,
                               const GepaAsyncPipelinePlan& plan);

// The number of rollout-lane jobs that may be leased at once: the smaller of this controller's
// limit and the rollout lane's stage worker limit, each at least 1.
std::uint64_t adaptive_rollout_lane_limit(std::uint64_t concurrency_limit,
                                          std::uint64_t stage_rollout_limit,
                                          const GepaAsyncPipelinePlan& plan);

// `value` within [low, high]; `high` wins when the two are crossed.
constexpr std::uint64_t clamp_limit(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return std::min(std::max(value, low), high);
}

// Appends `adjustment` to `history`, dropping the oldest entry when the list already held
// `kAdaptiveAdjustmentHistory` or more.
template <typename A>
void append_adjustment(std::vector<A>& history, A adjustment) {
  const bool full = history.size() >= kAdaptiveAdjustmentHistory;
  history.push_back(std::move(adjustment));
  if (full) history.erase(history.begin());
}

}  // namespace tavro_gepa
