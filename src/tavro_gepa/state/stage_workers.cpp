/*
 * Moves the worker limits of the pipeline's lanes up or down in response to queue length, stale
 * evaluate work and an idle rollout lane. The limits are first seeded from the plan's worker
 * counts; after that a read-only check of the pipeline picks at most one decision, which is
 * applied to the stored state and announced as an event. Seeding, adjustment and snapshot share
 * one state record, which the adjustment step finds inside the pipeline cursor. The snapshot works
 * its limits out again from state and plan, so it reports usable numbers even for a state that was
 * never seeded.
 */
#include "tavro_gepa/state/stage_workers.hpp"

#include <algorithm>
#include <limits>

#include "tavro_gepa/state/pipeline_state.hpp"

namespace tavro_gepa {
namespace {

std::uint64_t at_least_one(std::uint64_t value) { return std::max<std::uint64_t>(value, 1); }

// Returns a reference so that the caller can read and overwrite the lane's limit in place.
// Evaluate leaves the switch and shares the final return, which gives the function a result on
// every path.
std::uint64_t& lane_limit(GepaAdaptiveStageWorkersState& state, GepaPipelineLane lane) {
  switch (lane) {
    case GepaPipelineLane::Propose:
      return state.propose_limit;
    case GepaPipelineLane::Rollout:
      return state.rollout_limit;
    case GepaPipelineLane::Evaluate:
      break;
  }
  return state.evaluate_limit;
}

// Setting the flag is what makes seeding a one-time act: later calls see it and keep the limits
// that adjustments have moved, instead of resetting them to the plan's counts.
void initialize(GepaAdaptiveStageWorkersState& state, const GepaAsyncPipelinePlan& plan) {
  const auto& config = plan.adaptive_stage_workers;
  state.initialized = true;
  state.propose_limit = clamp_limit(plan.workers.propose, config.min, config.max);
  state.rollout_limit = clamp_limit(plan.workers.rollout, config.min, config.max);
  state.evaluate_limit = clamp_limit(plan.workers.evaluate, config.min, config.max);
}

bool is_rollout_lease(const GepaAsyncLaneLease& lease) { return lease.lane == "rollout"; }

// The limit a lane runs with: the stored one within the bounds while enabled, else its workers.
std::uint64_t effective_limit(std::uint64_t stored, std::uint64_t workers,
                              const tavro_optimizer_platform::GepaAdaptiveStageWorkersConfig& config) {
  // With bounds 2 to 8, a stored limit of 12 is reported as 8 while enabled; when disabled the
  // stored value is ignored and a worker count of 0 is reported as 1.
  return at_least_one(config.enabled ? clamp_limit(stored, config.min, config.max) : workers);
}

}  // namespace

Json adaptive_stage_workers_snapshot(const GepaAdaptiveStageWorkersState& state,
                                     const GepaAsyncPipelinePlan& plan) {
  const auto& config = plan.adaptive_stage_workers;
  return Json{
      {"enabled", config.enabled},
      {"propose_limit", effective_limit(state.propose_limit, plan.workers.propose, config)},
      {"rollout_limit", effective_limit(state.rollout_limit, plan.workers.rollout, config)},
      {"evaluate_limit", effective_limit(state.evaluate_limit, plan.workers.evaluate, config)},
      {"min", config.min},
      {"max", config.max},
      {"backlog_threshold", config.backlog_threshold},
      {"stale_gap_threshold", config.stale_gap_threshold},
      {"last_adjustment", state.last_adjustment
                              ? tavro_optimizer_platform::record::to_json(*state.last_adjustment)
                              : Json()}};
}

void ensure_adaptive_stage_workers_state(GepaAdaptiveStageWorkersState& state,
                                         const GepaAsyncPipelinePlan& plan) {
  // The mirror is rewritten on each call, so changed worker counts show up at once. `initialized`
  // is not touched here, so a state that was never seeded is still seeded from the plan once the
  // controller is enabled.
  if (!plan.adaptive_stage_workers.enabled) {
    state.propose_limit = at_least_one(plan.workers.propose);
    state.rollout_limit = at_least_one(plan.workers.rollout);
    state.evaluate_limit = at_least_one(plan.workers.evaluate);
    return;
  }
  if (!state.initialized) initialize(state, plan);
}

std::optional<GepaStageWorkerDecision> adaptive_stage_worker_decision(
    const GepaAsyncPipelineCursorState& pipeline,
    const tavro_optimizer_platform::GepaAdaptiveStageWorkersConfig& config) {
  // Reaching the threshold is enough: with a threshold of 4, the fourth queued item triggers the
  // increase. A threshold of 0 makes this first test hold even for an empty queue, and no later
  // test is then reached.
  if (pipeline.rollout_queue.size() >= config.backlog_threshold)
    return GepaStageWorkerDecision{GepaPipelineLane::Rollout, true, "rollout_queue_backlog"};
  if (pipeline.evaluate_queue.size() >= config.backlog_threshold)
    return GepaStageWorkerDecision{GepaPipelineLane::Evaluate, true, "evaluate_queue_backlog"};
  std::uint64_t largest_gap = 0;
  for (const GepaAsyncLaneWorkItem& item : pipeline.evaluate_queue) {
    const std::uint64_t parent = item.parent_pool_version;
    // The versions are unsigned, so the subtraction is made only when the pool is ahead of the
    // item's parent; otherwise it would wrap to a huge gap. With pool version 9 and parents 7 and
    // 4, the largest gap is 5.
    if (pipeline.pool_version > parent)
      largest_gap = std::max(largest_gap, pipeline.pool_version - parent);
  }
  // Unlike the backlog tests this one is strict: a gap equal to the threshold changes nothing.
  // Fewer proposals are the response, since the waiting items were built on older pool versions.
  if (largest_gap > config.stale_gap_threshold)
    return GepaStageWorkerDecision{GepaPipelineLane::Propose, false, "stale_gap_pressure"};
  const bool rollout_leased =
      std::any_of(pipeline.lane_leases.begin(), pipeline.lane_leases.end(),
                  [](const auto& entry) { return is_rollout_lease(entry.second); });
  // An empty queue alone does not mean idle, because leased rollouts may still be in progress;
  // both must be absent before the limit is lowered.
  if (pipeline.rollout_queue.empty() && !rollout_leased)
    return GepaStageWorkerDecision{GepaPipelineLane::Rollout, false, "rollout_lane_idle"};
  return std::nullopt;
}

Result<void> adjust_adaptive_stage_workers(tavro_optimizer_platform::RunEventEmitter& events,
                                           GepaAsyncPipelineCursorState& pipeline,
                                           const GepaAsyncPipelinePlan& plan) {
  if (!plan.adaptive_stage_workers.enabled) return {};
  auto& state = pipeline.adaptive_stage_workers;
  // Seeds here too, so the step also works when the ensure call did not run first.
  if (!state.initialized) initialize(state, plan);
  const auto decision = adaptive_stage_worker_decision(pipeline, plan.adaptive_stage_workers);
  if (!decision) return {};
  return adjust_adaptive_stage_worker_limit(events, state, plan, *decision);
}

Result<void> adjust_adaptive_stage_worker_limit(tavro_optimizer_platform::RunEventEmitter& events,
                                                GepaAdaptiveStageWorkersState& state,
                                                const GepaAsyncPipelinePlan& plan,
                                                const GepaStageWorkerDecision& decision) {
  const auto& config = plan.adaptive_stage_workers;
  std::uint64_t& limit = lane_limit(state, decision.lane);
  // The move starts from the bounded value and not from the raw stored one. Being at least 1, it
  // can be lowered by one without wrapping below zero; the largest 64-bit value is likewise kept
  // from wrapping when raised.
  const std::uint64_t old_limit = at_least_one(clamp_limit(limit, config.min, config.max));
  const std::uint64_t moved =
      decision.up ? (old_limit == std::numeric_limits<std::uint64_t>::max() ? old_limit
                                                                             : old_limit + 1)
                  : old_limit - 1;
  const std::uint64_t new_limit = clamp_limit(moved, config.min, config.max);
  // At a bound the clamp undoes the move: with max 8, going up from 8 gives 9, then 8 again.
  // Nothing is stored, recorded or emitted in that case.
  if (new_limit == old_limit) return {};
  limit = new_limit;
  GepaAdaptiveStageWorkersAdjustment adjustment{
      .lane = std::string(lane_name(decision.lane)),
      .direction = decision.up ? "up" : "down",
      .old_limit = old_limit,
      .new_limit = new_limit,
      .reason = std::string(decision.reason),
  };
  state.last_adjustment = adjustment;
  append_adjustment(state.adjustments, adjustment);
  Json fields = {{"lane", adjustment.lane},
                 {"direction", adjustment.direction},
                 {"old_limit", adjustment.old_limit},
                 {"new_limit", adjustment.new_limit},
                 {"reason", adjustment.reason}};
  // An emit error reaches the caller after the limit and the history have changed, so an error
  // here does not mean that the limit stayed as it was.
  return events.emit("pipeline.stage_workers.adjusted", "Adaptive stage worker limit adjusted",
                     std::move(fields));
}

}  // namespace tavro_gepa
