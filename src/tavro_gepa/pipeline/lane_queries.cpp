/*
 * Gathers what the lane schedulers need to know before they lease or queue work: limits, lease
 * counts, stop conditions and whether anything is left to do. Most answers are read straight from
 * the cursor's pipeline state or handed to helpers that take that state without the run context.
 * The refresh is the one function here that writes: it reduces the run to plain inputs and lets
 * its two-argument overload update the derived fields. Schedulers read the in-flight count from
 * those fields, so the refresh has to run before a changed state is persisted.
 */
#include "tavro_gepa/pipeline/lane_queries.hpp"

#include <algorithm>
#include <cmath>

#include "tavro_gepa/generation/generation_start.hpp"
#include "tavro_gepa/state/async_records.hpp"
#include "tavro_gepa/state/rollout_concurrency.hpp"
#include "tavro_gepa/state/stage_workers.hpp"

namespace tavro_gepa {

std::string mode_name(const GepaAsyncPipelinePlan& plan) {
  return std::string(tavro_optimizer_platform::pipeline_mode_name(plan.mode));
}

GepaAdvanceOutcome prefixed(GepaAdvanceOutcome outcome, std::string_view prefix) {
  outcome.message.insert(0, prefix);
  return outcome;
}

void refresh_async_pipeline_cursor_state(const GepaRunContext& context, GepaRunState& state,
                                         const GepaAsyncPipelinePlan& plan) {
  AsyncRefreshInputs inputs;
  inputs.candidates.reserve(state.candidates.size());
  for (const CandidateRecord& candidate : state.candidates) {
    inputs.candidates.push_back({.has_train_reward = candidate.train_reward.has_value(),
                                 .has_train_scores = !candidate.train_scores.empty(),
                                 .source = candidate.source,
                                 .status = candidate.status});
  }
  inputs.phase = std::string(as_str(state.cursor.phase));
  inputs.stopper_satisfied = async_pipeline_stopper_satisfied(context, state);
  inputs.proposal_queue_empty = state.proposal_queue.empty();
  inputs.active_evaluation_empty = !state.active_evaluation.has_value();
  inputs.max_in_flight_candidates = plan.max_in_flight_candidates;
  auto& pipeline = state.cursor.pipeline_state;
  inputs.adaptive_rollout_snapshot =
      adaptive_rollout_snapshot(pipeline.adaptive_rollout_concurrency, plan);
  inputs.adaptive_stage_workers_snapshot =
      adaptive_stage_workers_snapshot(pipeline.adaptive_stage_workers, plan);
  refresh_async_pipeline_cursor_state(pipeline, inputs);
}

bool async_pipeline_stopper_satisfied(const GepaRunContext& context, const GepaRunState& state) {
  return generation_stop_condition(context, state).has_value();
}

// Candidate partials are not consulted: a partial counts as work only through its queue item or
// its lease.
bool async_pipeline_idle(const GepaRunState& state) {
  const auto& pipeline = state.cursor.pipeline_state;
  return pipeline.lane_leases.empty() && pipeline.propose_queue.empty() &&
         pipeline.rollout_queue.empty() && pipeline.evaluate_queue.empty() &&
         state.proposal_queue.empty() && !state.active_evaluation;
}

std::size_t async_lane_lease_count(const GepaRunState& state) {
  return rollout_lease_count(state.cursor.pipeline_state);
}

bool async_job_has_lane_lease(const GepaRunState& state, std::string_view job_id) {
  return job_has_lane_lease(state.cursor.pipeline_state, job_id);
}

bool async_stage_work_pending(const GepaRunState& state, std::vector<std::string> stages) {
  return tavro_gepa::async_stage_work_pending(state.cursor.pipeline_state, stages);
}

std::uint64_t async_rollout_lane_limit(const GepaRunState& state,
                                       const GepaAsyncPipelinePlan& plan) {
  const auto& pipeline = state.cursor.pipeline_state;
  return adaptive_rollout_lane_limit(pipeline.adaptive_rollout_concurrency.current_limit,
                                     pipeline.adaptive_stage_workers.rollout_limit, plan);
}

std::uint64_t async_propose_lane_limit(const GepaRunState& state,
                                       const GepaAsyncPipelinePlan& plan) {
  const auto& config = plan.adaptive_stage_workers;
  std::uint64_t limit = plan.workers.propose;
  // With adaptive workers on, the stored limit replaces the planned worker count and is held
  // between the configured bounds.
  if (config.enabled) {
    limit = clamp_limit(state.cursor.pipeline_state.adaptive_stage_workers.propose_limit,
                        config.min, config.max);
  }
  // A limit of 0 would block the lane for good, since the proposer check refuses to start when
  // leases >= limit, and 0 >= 0 holds with no lease out.
  return std::max<std::uint64_t>(limit, 1);
}

// A lease counts whatever its status, so a finished job keeps its slot until the lease is dropped.
std::size_t async_propose_lease_count(const GepaRunState& state) {
  const auto& leases = state.cursor.pipeline_state.lane_leases;
  return static_cast<std::size_t>(std::count_if(
      leases.begin(), leases.end(), [](const auto& entry) { return entry.second.lane == "propose"; }));
}

bool async_cost_limit_reached(const GepaRunContext& context, const GepaRunState& state) {
  const double limit = context.config.gepa.max_cost_usd;
  // Written as a negation so that a NaN limit, like zero or a negative one, means no limit.
  if (!(limit > 0.0)) return false;
  if (state.cost_usd >= limit) return true;
  // One record with a missing, non-finite or negative cost is enough to report the limit as
  // reached, because the total can then no longer show that spending is below it. A recorded cost
  // of 0 is usable: with a limit of 5, a total of 3 and costs 3 and 0, the answer is false.
  return std::any_of(state.usage_ledger.begin(), state.usage_ledger.end(), [](const auto& record) {
    return !record.cost_usd || !std::isfinite(*record.cost_usd) || *record.cost_usd < 0.0;
  });
}

}  // namespace tavro_gepa
