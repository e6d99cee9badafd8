// Read-only questions about the async pipeline state and the refresh of its derived fields.
#pragma once

#include <string_view>
#include <vector>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"

namespace tavro_gepa {

// "async_pipelined" or "quorvane": the first word of every message the pipeline writes.
std::string mode_name(const GepaAsyncPipelinePlan& plan);

// The outcome with `prefix` before its own message.
GepaAdvanceOutcome prefixed(GepaAdvanceOutcome outcome, std::string_view prefix);

// Recomputes the pool version, the in-flight count, the pending id lists and
// `terminal_readiness`; nothing else changes.
void refresh_async_pipeline_cursor_state(const GepaRunContext& context, GepaRunState& state,
                                         const GepaAsyncPipelinePlan& plan);

// A stop condition of the optimization loop holds (generations, rollouts, cost, score
// threshold, no improvement).
bool async_pipeline_stopper_satisfied(const GepaRunContext& context, const GepaRunState& state);

// No lease, no queued work, no waiting proposal and no evaluation in progress.
bool async_pipeline_idle(const GepaRunState& state);

// Leases of the rollout lane only.
std::size_t async_lane_lease_count(const GepaRunState& state);

bool async_job_has_lane_lease(const GepaRunState& state, std::string_view job_id);

// A partial, a rollout or evaluate item, or a lease of one of `stages`.
bool async_stage_work_pending(const GepaRunState& state, std::vector<std::string> stages);

// How many rollout-lane leases may be held at once (at least 1).
std::uint64_t async_rollout_lane_limit(const GepaRunState& state,
                                       const GepaAsyncPipelinePlan& plan);

// How many propose-lane leases may be held at once (at least 1).
std::uint64_t async_propose_lane_limit(const GepaRunState& state,
                                       const GepaAsyncPipelinePlan& plan);

// Leases of the propose lane.
std::size_t async_propose_lease_count(const GepaRunState& state);

// The persists of a stretch of one step stored once, when `store` is called: the step that
// folds or leases several lane jobs commits them together, so the cursors between are never
// read. Dropped without `store` (an error), nothing of the stretch is stored. A stretch inside
// another is part of it: only the outer one stores.
class OnePersistForStretch {
 public:
  explicit OnePersistForStretch(GepaRunState& state)
      : state_(state), inner_(state.defer_persist) {
    state_.defer_persist = true;
  }
  ~OnePersistForStretch() {
    if (inner_) return;
    state_.defer_persist = false;
    state_.deferred_persist.reset();
  }
  OnePersistForStretch(const OnePersistForStretch&) = delete;
  OnePersistForStretch& operator=(const OnePersistForStretch&) = delete;
  Result<void> store(GepaRunContext& context, const GepaStepResources& resources) {
    if (inner_) return {};
    return store_deferred_persist(context, state_, resources);
  }

 private:
  GepaRunState& state_;
  bool inner_;
};

// The proposer may not start: the cost limit is reached or some usage record has no usable
// cost (only with a cost limit above 0).
bool async_cost_limit_reached(const GepaRunContext& context, const GepaRunState& state);

}  // namespace tavro_gepa
