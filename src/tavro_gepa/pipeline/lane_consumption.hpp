// The consuming half of an async tick: at most one unit of finished lane work per call, taken
// from the jobs of the lane leases (in job-id order) and then from the front of the evaluate
// queue, folded into the run and persisted.
#pragma once

#include "tavro_gepa/pipeline/lane_scheduling.hpp"

namespace tavro_gepa {

AsyncStep consume_async_lane_work(GepaRunContext& context, GepaRunState& state,
                                  const GepaStepResources& resources,
                                  const GepaAsyncPipelinePlan& plan,
                                  const AsyncPipelineServices& services);

// After the lease's job outcome was folded into the active evaluation: drops the lease and its
// propose items, clears the pending job and parks the evaluation (rollout lane) or drops the
// proposer partial. `degraded` marks a failed job turned into failed samples.
Result<void> settle_consumed_lane_lease(GepaRunContext& context, GepaRunState& state,
                                        const GepaStepResources& resources,
                                        const GepaAsyncPipelinePlan& plan,
                                        const GepaAsyncLaneLease& lease, bool degraded);

}  // namespace tavro_gepa
