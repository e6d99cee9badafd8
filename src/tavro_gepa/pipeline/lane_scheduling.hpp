// Turning the pipeline's queues and leases into work: one lane transition per tick (run a
// leased job inline, lease a rollout chunk, queue a candidate's minibatch, lease a proposer
// job), and the plan of the seed's full-train evaluation. In the in-process run loop the
// leased rollout and proposer jobs go to the run's pool of workers instead (executor/
// rollout_job_pool.hpp), as they are leased; a later step ends them. A proposer round then runs
// beside the rollouts the lane still holds, where the mode's scheduling lets them run at all.
//
// Each scheduler does nothing (none) or exactly one thing and returns that step's outcome,
// after refreshing and persisting the run state. An error leaves the stored run as its last
// persist wrote it.
#pragma once

#include <optional>

#include "tavro_gepa/pipeline/pipeline_services.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"

namespace tavro_gepa {

class RolloutJobPool;

using AsyncStep = Result<std::optional<GepaAdvanceOutcome>>;

AsyncStep schedule_async_lane_transition(GepaRunContext& context, GepaRunState& state,
                                         const GepaStepResources& resources,
                                         const GepaAsyncPipelinePlan& plan,
                                         const AsyncPipelineServices& services);

// Runs the first runnable leased job (pending, or a retry that is due) inline; with the pool,
// hands every runnable rollout and proposer job to it instead. A proposer job planned since the
// cursor was last stored waits for that save.
AsyncStep execute_leased_runtime_job(GepaRunContext& context, GepaRunState& state,
                                     const GepaStepResources& resources,
                                     const GepaAsyncPipelinePlan& plan,
                                     const AsyncPipelineServices& services);

// Leases the next rollout chunk of the first queued rollout item while the lane has room.
AsyncStep schedule_async_rollout_job(GepaRunContext& context, GepaRunState& state,
                                     const GepaStepResources& resources,
                                     const GepaAsyncPipelinePlan& plan,
                                     const AsyncPipelineServices& services);

// Whether the proposer scheduler would lease a job now, before its budget check: the lane has
// room, no proposal waits, fewer candidates than the plan allows are in flight, no stop
// condition of the loop holds and, in async_pipelined, no candidate work of the generation is
// pending; in quorvane with a score threshold or a no-improvement stop, no candidate work of a
// generation before the previous one is pending. The scheduler then also asks `proposer_round_stop`, with the rollouts the work under
// way will take counted as spent.
bool async_proposer_job_may_start(const GepaRunContext& context, const GepaRunState& state,
                                  const GepaAsyncPipelinePlan& plan);

// Whether the candidate scheduler would take up waiting proposals now.
bool async_candidate_minibatches_may_start(const GepaRunState& state,
                                           const GepaAsyncPipelinePlan& plan);

AsyncStep schedule_async_proposer_job(GepaRunContext& context, GepaRunState& state,
                                      const GepaStepResources& resources,
                                      const GepaAsyncPipelinePlan& plan,
                                      const AsyncPipelineServices& services);

AsyncStep schedule_async_candidate_minibatches(GepaRunContext& context, GepaRunState& state,
                                               const GepaStepResources& resources,
                                               const GepaAsyncPipelinePlan& plan,
                                               const AsyncPipelineServices& services);

Result<GepaAdvanceOutcome> plan_async_seed_full_train(GepaRunContext& context, GepaRunState& state,
                                                      const GepaStepResources& resources,
                                                      const GepaAsyncPipelinePlan& plan,
                                                      const AsyncPipelineServices& services);

// The run's pool of rollout jobs off the step (the in-process run loop of an async run), or null.
RolloutJobPool* async_rollout_job_pool(const GepaRunContext& context);

// Hands the pool each pending proposer job whose lease a stored cursor holds (none planned
// since the last save): a round is paid for only once a resume would find its job.
Result<void> start_stored_proposer_rounds(GepaRunContext& context, GepaRunState& state,
                                          const GepaStepResources& resources);

// Ends the pool's jobs whose rollouts (or proposer round) have all answered, as the in-step
// execution of each would have (its "runtime.job.completed" event, its lease's status), for
// the lane consumer to fold. Whether any ended.
Result<bool> end_ready_off_step_rollout_jobs(GepaRunContext& context, GepaRunState& state,
                                             const GepaStepResources& resources,
                                             const AsyncPipelineServices& services);

// The services of inline execution for a lane job: a failed job is left failed for the lane
// consumer to retry, degrade or end the run with.
PendingJobServices lane_pending_job_services(const PendingJobServices& base);

}  // namespace tavro_gepa
