// The adaptive stage worker controller's records: one worker limit per lane of the async
// pipeline, moved by one at most once per engine step.
//
// Design note
//
// Invariants:
//  1. While the controller is enabled and initialized, every limit it wrote lies within the
//     configured [min, max]; while it is disabled each limit mirrors its worker count (1 for 0)
//     and `initialized` stays false.
//  2. One call of `adjust_adaptive_stage_workers` takes the first decision that applies, in
//     the fixed order rollout backlog, evaluate backlog, stale gap pressure, idle rollout lane,
//     even when that lane already sits at its bound (then nothing is recorded).
//  3. A recorded adjustment changes its lane's limit by one, becomes `last_adjustment` and is
//     appended to a history of at most 32 (see `append_adjustment`).
//  4. The state changes before the adjustment's event is written.
// Transitions: `ensure_adaptive_stage_workers_state`, `adjust_adaptive_stage_workers`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/run_state/run_transition.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"

namespace tavro_gepa {

struct GepaAsyncPipelineCursorState;

struct GepaAdaptiveStageWorkersAdjustment {
  std::string lane;
  std::string direction;
  std::uint64_t old_limit = 0;
  std::uint64_t new_limit = 0;
  std::string reason;

  bool operator==(const GepaAdaptiveStageWorkersAdjustment&) const = default;
  TAVRO_RECORD(GepaAdaptiveStageWorkersAdjustment, lane, direction, old_limit, new_limit, reason)
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kRecordLengthOptions;
};

struct GepaAdaptiveStageWorkersState {
  bool initialized = false;
  std::uint64_t propose_limit = 0;
  std::uint64_t rollout_limit = 0;
  std::uint64_t evaluate_limit = 0;
  std::optional<GepaAdaptiveStageWorkersAdjustment> last_adjustment;
  std::vector<GepaAdaptiveStageWorkersAdjustment> adjustments;

  bool operator==(const GepaAdaptiveStageWorkersState&) const = default;
  TAVRO_RECORD(GepaAdaptiveStageWorkersState, initialized, propose_limit, rollout_limit,
               evaluate_limit, last_adjustment, TAVRO_FIELD(adjustments).null_as_default())
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kRecordLengthOptions;
};

// The controller's choice for one step, before bounds are applied.
struct GepaStageWorkerDecision {
  GepaPipelineLane lane = GepaPipelineLane::Rollout;
  bool up = false;
  std::string_view reason;

  bool operator==(const GepaStageWorkerDecision&) const = default;
};

// At the start of an async step: an enabled controller takes the worker counts clamped to
// [min, max] once; a disabled one mirrors the worker counts (1 for 0).
void ensure_adaptive_stage_workers_state(GepaAdaptiveStageWorkersState& state,
                                         const GepaAsyncPipelinePlan& plan);

// The first decision of the table that applies to the pipeline state's queues, leases and pool
// version, or none. Reads only.
std::optional<GepaStageWorkerDecision> adaptive_stage_worker_decision(
    const GepaAsyncPipelineCursorState& pipeline,
    const tavro_optimizer_platform::GepaAdaptiveStageWorkersConfig& config);

// Once per async step, for an enabled controller: takes the decision and applies it through
// `adjust_adaptive_stage_worker_limit`. Returns the event writer's error.
Result<void> adjust_adaptive_stage_workers(tavro_optimizer_platform::RunEventEmitter& events,
                                           GepaAsyncPipelineCursorState& pipeline,
                                           const GepaAsyncPipelinePlan& plan);

// Moves `lane`'s limit by one within [min, max] (the stored limit first clamped and at least
// 1); records and announces ("pipeline.stage_workers.adjusted") a change, else does nothing.
Result<void> adjust_adaptive_stage_worker_limit(tavro_optimizer_platform::RunEventEmitter& events,
                                                GepaAdaptiveStageWorkersState& state,
                                                const GepaAsyncPipelinePlan& plan,
                                                const GepaStageWorkerDecision& decision);

// The controller as the async driver reports it: each lane's effective limit (clamped to
// [min, max] while enabled, else its workers; at least 1), the settings and the last adjustment.
Json adaptive_stage_workers_snapshot(const GepaAdaptiveStageWorkersState& state,
                                     const GepaAsyncPipelinePlan& plan);

}  // namespace tavro_gepa
