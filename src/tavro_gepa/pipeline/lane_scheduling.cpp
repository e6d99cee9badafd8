#include "tavro_gepa/pipeline/lane_scheduling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "tavro_gepa/executor/rollout_job_pool.hpp"
#include "tavro_gepa/pipeline/candidate_partials.hpp"
#include "tavro_gepa/pipeline/lane_queries.hpp"
#include "tavro_gepa/generation/generation_start.hpp"
#include "tavro_gepa/generation/proposal_intake.hpp"
#include "tavro_gepa/generation/proposer_request.hpp"
#include "tavro_gepa/generation/proposer_waiting.hpp"
#include "tavro_gepa/generation/rollout_stages.hpp"
#include "tavro_gepa/run/container_inputs.hpp"
#include "tavro_gepa/state/async_records.hpp"
#include "tavro_gepa/runtime/rollout_budget.hpp"
#include "tavro_gepa/runtime/rollout_rows.hpp"
#include "tavro_gepa/scoring/parent_selection.hpp"
#include "tavro_gepa/state/rollout_concurrency.hpp"
#include "tavro_gepa/state/stage_workers.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::GepaPipelineMode;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::jobs::OptimizerJobStatus;

Result<void> persist(GepaRunContext& context, GepaRunState& state,
                     const GepaStepResources& resources, const GepaAsyncPipelinePlan& plan,
                     GepaCursorPhase phase, std::string_view status, std::string message) {
  refresh_async_pipeline_cursor_state(context, state, plan);
  return persist_gepa_run_state(context, state, resources, phase, status, std::move(message),
                                JsonObject{});
}

void clear_pending_job(GepaRunState& state) {
  state.cursor.pending_job_id.reset();
  state.cursor.pending_effect_id.reset();
  state.cursor.pending_reservation_ids.clear();
}


std::optional<GepaCursorPhase> phase_for_stage(std::string_view stage) {
  if (stage == kStageSeedFullTrain) return GepaCursorPhase::SeedFullTrain;
  if (stage == kStageParentMinibatchReference || stage == kStageCandidateMinibatch)
    return GepaCursorPhase::CandidateMinibatch;
  if (stage == kStageCandidateFullTrain) return GepaCursorPhase::CandidateFullTrain;
  if (stage == kStageHeldout) return GepaCursorPhase::Heldout;
  return std::nullopt;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::uint64_t planned_rows(const GepaActiveEvaluation& evaluation) {
  if (evaluation.candidate_evaluations.empty()) return evaluation.row_ids.size();
  std::uint64_t total = 0;
  for (const auto& member : evaluation.candidate_evaluations) total += member.row_ids.size();
  return total;
}

bool quorvane(const GepaAsyncPipelinePlan& plan) { return plan.mode == GepaPipelineMode::Quorvane; }

GepaRuntimeExecutor step_executor(GepaRunContext& context, const GepaStepResources& resources) {
  return GepaRuntimeExecutor{.store = context.workspace,
                             .request_cache = context.request_cache,
                             .context = context,
                             .container_client = resources.container_client};
}

// Hands a leased lane job to the pool; the lease shows it running.
Result<void> start_off_step(GepaRunContext& context, const GepaRunState& state,
                            const GepaStepResources& resources, RolloutJobPool& pool,
                            GepaAsyncLaneLease& lease) {
  // The worker may send the job's request before this step ends: nothing of the run before it
  // stays uncommitted.
  TAVRO_TRY_VOID(commit_carried_steps(context));
  GepaRuntimeExecutor executor = step_executor(context, resources);
  executor.run_candidates = &state.candidates;
  auto started = pool.start(executor, context.run_id(), *lease.job_id);
  if (!started) {
    // A payload that does not decode has failed the job, for the lane consumer to settle.
    const OptimizerJob job =
        TAVRO_TRY(context.workspace.optimizer_job(context.run_id(), *lease.job_id));
    if (job.status != OptimizerJobStatus::Failed) return fail(std::move(started.error()));
    lease.status = std::string(tavro_optimizer_platform::jobs::as_str(job.status));
    return {};
  }
  lease.status = "running";
  return {};
}

std::uint64_t json_row_count(const Json& evaluation) {
  const auto rows = evaluation.find("row_ids");
  return rows != evaluation.end() && rows->is_array() ? rows->size() : 0;
}

// The rollouts the evaluations under way will still add to the run's count, which takes an
// evaluation's rollouts in when it ends: each one's rows count whole.
std::uint64_t committed_rollouts(const GepaRunState& state) {
  std::uint64_t total = 0;
  for (const auto& [id, partial] : state.cursor.pipeline_state.candidate_partials) {
    if (const auto kept = state.kept_partial_evaluations.find(id);
        kept != state.kept_partial_evaluations.end()) {
      total += planned_rows(kept->second.evaluation);
      continue;
    }
    if (!partial.active_evaluation || !partial.active_evaluation->is_object()) continue;
    const Json& evaluation = *partial.active_evaluation;
    const auto members = evaluation.find("candidate_evaluations");
    if (members == evaluation.end() || !members->is_array() || members->empty()) {
      total += json_row_count(evaluation);
      continue;
    }
    for (const Json& member : *members)
      if (member.is_object()) total += json_row_count(member);
  }
  return total;
}

// Whether candidate work of a generation before the previous one is still under way.
bool older_candidate_work_pending(const GepaRunState& state) {
  const auto& pipeline = state.cursor.pipeline_state;
  const std::uint64_t now = state.cursor.generation;
  const auto older = [&](std::uint64_t generation, std::string_view stage) {
    return stage != "proposer" && generation + 1 < now;
  };
  for (const auto& [id, partial] : pipeline.candidate_partials)
    if (older(partial.generation, partial.stage)) return true;
  for (const auto* queue : {&pipeline.rollout_queue, &pipeline.evaluate_queue})
    for (const GepaAsyncLaneWorkItem& item : *queue)
      if (older(item.generation, item.stage)) return true;
  for (const auto& [key, lease] : pipeline.lane_leases)
    if (older(lease.generation, lease.stage)) return true;
  return false;
}

bool job_runnable_status(OptimizerJobStatus status) {
  return status == OptimizerJobStatus::Pending || status == OptimizerJobStatus::RetryScheduled;
}
}  // namespace

RolloutJobPool* async_rollout_job_pool(const GepaRunContext& context) {
  return dynamic_cast<RolloutJobPool*>(context.off_step_work);
}

Result<void> start_stored_proposer_rounds(GepaRunContext& context, GepaRunState& state,
                                          const GepaStepResources& resources) {
  RolloutJobPool* pool = async_rollout_job_pool(context);
  if (!pool) return {};
  for (auto& [key, lease] : state.cursor.pipeline_state.lane_leases) {
    if (lease.lane != "propose" || !lease.job_id || pool->holds(*lease.job_id) ||
        state.proposer_jobs_not_stored.contains(*lease.job_id))
      continue;
    // Its status alone: the payload (a proposer request carries every candidate) is read by
    // the round that runs it.
    const OptimizerJob job =
        TAVRO_TRY(context.workspace.optimizer_job_columns(context.run_id(), *lease.job_id));
    if (job.status != OptimizerJobStatus::Pending) continue;
    TAVRO_TRY_VOID(start_off_step(context, state, resources, *pool, lease));
  }
  return {};
}

Result<bool> end_ready_off_step_rollout_jobs(GepaRunContext& context, GepaRunState& state,
                                             const GepaStepResources& resources,
                                             const AsyncPipelineServices& services) {
  RolloutJobPool* pool = async_rollout_job_pool(context);
  if (!pool) return false;
  GepaRuntimeExecutor executor = step_executor(context, resources);
  std::vector<RolloutJobPool::Ended> ended = pool->end_ready(executor);
  // The answers of jobs a worker ran are held only in memory until this step commits them: it
  // is not carried into the next step.
  if (!ended.empty()) context.step_reached_peer = true;
  TAVRO_TRY_VOID(pool->renew_leases(executor));
  auto& leases = state.cursor.pipeline_state.lane_leases;
  for (RolloutJobPool::Ended& end : ended) {
    auto lease = leases.find(end.job_id);
    if (end.outcome) {
      // The event reads the evaluation the job belongs to, as in the step that runs it inline;
      // a kept evaluation is lent to it, not copied.
      const std::optional<std::string> partial_id =
          lease != leases.end() ? lease->second.partial_id : std::nullopt;
      auto kept = partial_id ? state.kept_partial_evaluations.find(*partial_id)
                             : state.kept_partial_evaluations.end();
      const bool lent = kept != state.kept_partial_evaluations.end() &&
                        state.cursor.pipeline_state.candidate_partials.contains(*partial_id);
      if (lent)
        state.active_evaluation = std::move(kept->second.evaluation);
      else
        TAVRO_TRY_VOID(restore_async_partial_as_active(state, partial_id));
      auto emitted = services.pending_job->emit_job_completed(context, state, end.job_id,
                                                              end.payload, *end.outcome,
                                                              end.wall_seconds);
      if (lent) kept->second.evaluation = std::move(*state.active_evaluation);
      state.active_evaluation.reset();
      TAVRO_TRY_VOID(std::move(emitted));
    }
    const OptimizerJob job = TAVRO_TRY(context.workspace.optimizer_job(context.run_id(), end.job_id));
    // A dispatch that failed has retried or failed the job, for the lane consumer to settle;
    // any other error leaves the job held and ends the step.
    if (!end.outcome && job.status != OptimizerJobStatus::Failed &&
        job.status != OptimizerJobStatus::RetryScheduled)
      return fail(std::move(end.outcome.error()));
    if (lease != leases.end())
      lease->second.status = std::string(tavro_optimizer_platform::jobs::as_str(job.status));
  }
  return !ended.empty();
}

PendingJobServices lane_pending_job_services(const PendingJobServices& base) {
  PendingJobServices services = base;
  services.degrade_failed_rollout_job = [](GepaRunContext&, GepaRunState&, const OptimizerJob&) {
    return Result<bool>(false);
  };
  services.consume_failed_job = [](GepaRunContext&, GepaRunState&, const GepaStepResources&,
                                   const OptimizerJob& job) -> Result<GepaAdvanceOutcome> {
    return GepaAdvanceOutcome::wait("runtime job " + job.job_id + " failed; its lane settles it");
  };
  return services;
}

AsyncStep execute_leased_runtime_job(GepaRunContext& context, GepaRunState& state,
                                     const GepaStepResources& resources,
                                     const GepaAsyncPipelinePlan& plan,
                                     const AsyncPipelineServices& services) {
  auto& pipeline = state.cursor.pipeline_state;
  // With a pool, every runnable rollout and proposer job goes to it at once.
  if (RolloutJobPool* pool = async_rollout_job_pool(context)) {
    std::optional<std::string> first;
    std::size_t started = 0;
    for (auto& [key, lease] : pipeline.lane_leases) {
      if ((lease.lane != "rollout" && lease.lane != "propose") || !lease.job_id ||
          pool->holds(*lease.job_id) || state.proposer_jobs_not_stored.contains(*lease.job_id))
        continue;
      const OptimizerJob job =
          TAVRO_TRY(context.workspace.optimizer_job(context.run_id(), *lease.job_id));
      if (!job_runnable_status(job.status)) continue;
      if (job.status == OptimizerJobStatus::RetryScheduled &&
          !TAVRO_TRY(context.workspace.optimizer_job_claimable(context.run_id(), job.job_id)))
        continue;
      TAVRO_TRY_VOID(start_off_step(context, state, resources, *pool, lease));
      if (!first) first = *lease.job_id;
      ++started;
    }
    if (first) {
      TAVRO_TRY_VOID(persist(context, state, resources, plan, state.cursor.phase, "running",
                             "started async lane runtime jobs"));
      GepaAdvanceOutcome outcome;
      outcome.action = GepaTickAction::runtime_job_executed(context.run_id(), *first);
      outcome.message =
          fmt::format("{} lanes: started {} leased lane jobs", mode_name(plan), started);
      return outcome;
    }
  }
  std::optional<GepaAsyncLaneLease> chosen;
  const RolloutJobPool* pool = async_rollout_job_pool(context);
  for (const auto& [key, lease] : pipeline.lane_leases) {
    if (!lease.job_id || (pool && pool->holds(*lease.job_id)) ||
        state.proposer_jobs_not_stored.contains(*lease.job_id))
      continue;
    const OptimizerJob job = TAVRO_TRY(context.workspace.optimizer_job(context.run_id(), *lease.job_id));
    bool runnable = job.status == OptimizerJobStatus::Pending;
    if (job.status == OptimizerJobStatus::RetryScheduled)
      runnable = TAVRO_TRY(context.workspace.optimizer_job_claimable(context.run_id(), job.job_id));
    if (runnable) {
      chosen = lease;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  TAVRO_TRY_VOID(restore_async_partial_as_active(state, chosen->partial_id));
  state.cursor.pending_job_id = chosen->job_id;
  state.cursor.pending_effect_id = chosen->effect_id;
  state.cursor.pending_reservation_ids = chosen->reservation_ids;
  const PendingJobServices lane_services = lane_pending_job_services(*services.pending_job);
  GepaAdvanceOutcome outcome = TAVRO_TRY(
      advance_pending_runtime_job(context, state, resources, *chosen->job_id, lane_services));
  if (outcome.terminal) return outcome;
  if (state.active_evaluation) {
    const std::string partial_id =
        chosen->partial_id ? *chosen->partial_id : async_partial_key(*state.active_evaluation);
    TAVRO_TRY_VOID(upsert_async_partial_from_active(state, partial_id, chosen->lane,
                                                    chosen->parent_pool_version));
  }
  clear_pending_job(state);
  state.active_evaluation.reset();
  if (auto it = pipeline.lane_leases.find(*chosen->job_id); it != pipeline.lane_leases.end()) {
    const OptimizerJob job =
        TAVRO_TRY(context.workspace.optimizer_job(context.run_id(), *chosen->job_id));
    it->second.status = std::string(tavro_optimizer_platform::jobs::as_str(job.status));
  }
  TAVRO_TRY_VOID(persist(context, state, resources, plan, state.cursor.phase, "running",
                         "executed async lane runtime job"));
  return prefixed(std::move(outcome), fmt::format("{} {}: ", mode_name(plan), chosen->lane));
}

AsyncStep schedule_async_rollout_job(GepaRunContext& context, GepaRunState& state,
                                     const GepaStepResources& resources,
                                     const GepaAsyncPipelinePlan& plan,
                                     const AsyncPipelineServices& services) {
  auto& pipeline = state.cursor.pipeline_state;
  if (async_lane_lease_count(state) >= async_rollout_lane_limit(state, plan) ||
      pipeline.rollout_queue.empty())
    return std::nullopt;
  GepaAsyncLaneWorkItem item;
  RolloutRowsInFlight in_flight;
  std::optional<GepaAdvanceOutcome> planned;
  std::uint64_t proposal_index = 0;
  for (;;) {
    if (pipeline.rollout_queue.empty()) return std::nullopt;
    item = std::move(pipeline.rollout_queue.front());
    pipeline.rollout_queue.erase(pipeline.rollout_queue.begin());
    // With chunks of the evaluation out, planning leases the next chunk or finds every row out;
    // either way the evaluation goes back to its partial in this step, so the kept one is lent
    // rather than copied (and its old copy freed at the park). Without chunks out planning may
    // finish or defer the evaluation, and the kept copy stays as it was.
    in_flight = item.partial_id ? async_rows_in_flight(pipeline, *item.partial_id)
                                : RolloutRowsInFlight{};
    bool lent = false;
    if (!in_flight.empty())
      lent = TAVRO_TRY(borrow_async_partial_as_active(state, item.partial_id));
    else
      TAVRO_TRY_VOID(restore_async_partial_as_active(state, item.partial_id));
    const auto give_back = [&] {
      if (!lent || !state.active_evaluation) return;
      state.kept_partial_evaluations[*item.partial_id].evaluation =
          std::move(*state.active_evaluation);
      state.active_evaluation.reset();
    };
    if (!state.active_evaluation) {
      if (item.partial_id) pipeline.candidate_partials.erase(*item.partial_id);
      TAVRO_TRY_VOID(context.events.emit(
          "rollout.stale_skipped", "Stale rollout work skipped",
          Json{{"item_id", item.item_id}, {"partial_id", optional_text(item.partial_id)},
               {"stage", item.stage}, {"generation", item.generation}}));
      continue;
    }
    const std::string stage = state.active_evaluation->stage;
    const auto phase = phase_for_stage(stage);
    if (!phase) {
      give_back();
      return fail(OptimizerError::Invariant{"async rollout stage " + stage + " is not supported"});
    }
    state.cursor.phase = *phase;
    proposal_index = state.cursor.proposal_index;
    // Rows that chunks of this evaluation already hold out are planned around, so one
    // evaluation fills the lane with several chunks at once.
    if (!item.partial_id)
      in_flight = async_rows_in_flight(pipeline, async_partial_key(*state.active_evaluation));
    state.rollout_rows_in_flight = std::move(in_flight);
    auto planning = services.generation->plan_next_rollout_batch(context, state, resources);
    in_flight = std::exchange(state.rollout_rows_in_flight, {});
    if (!planning || planning->terminal) give_back();
    planned = TAVRO_TRY(std::move(planning));
    if (planned->terminal) return std::move(*planned);
    if (state.cursor.pending_job_id || in_flight.empty()) break;
    // Every row left is out already: the fold of the last of those chunks queues the
    // evaluation again.
    state.cursor.proposal_index = proposal_index;
    give_back();
    state.active_evaluation.reset();
  }
  if (!state.cursor.pending_job_id) {
    // Planning finished or deferred the evaluation; as in the evaluate lane, the finishers do
    // not move the intake over proposals still waiting.
    state.cursor.proposal_index = proposal_index;
    TAVRO_TRY(queue_async_active_rollout_continuation(state, item.parent_pool_version,
                                                      item.partial_id));
    TAVRO_TRY_VOID(persist(context, state, resources, plan, state.cursor.phase, "completed",
                           "folded async rollout work without new runtime job"));
    return prefixed(std::move(*planned), fmt::format("{} rollout: ", mode_name(plan)));
  }
  if (!state.active_evaluation) {
    return fail(OptimizerError::Invariant{"async rollout planning lost active partial"});
  }
  const GepaActiveEvaluation& evaluation = *state.active_evaluation;
  const std::string partial_id = item.partial_id ? *item.partial_id : async_partial_key(evaluation);
  // The chunk is recorded in the partial; the evaluation is parked there once the lease is made.
  if (!pipeline.candidate_partials.contains(partial_id))
    TAVRO_TRY_VOID(upsert_async_partial_from_active(state, partial_id, "rollout",
                                                    item.parent_pool_version));
  std::vector<std::string> row_candidates;
  const std::vector<Json> rows = TAVRO_TRY(
      rows_for_active_rollout_chunk(context, resources, evaluation, in_flight, &row_candidates));
  const std::string job_id = *state.cursor.pending_job_id;
  const std::string chunk_id = TAVRO_TRY(record_async_rollout_chunk(
      pipeline.candidate_partials, partial_id, evaluation, rows, job_id,
      state.cursor.pending_effect_id, state.cursor.pending_reservation_ids, row_candidates));
  const std::vector<std::string> candidate_ids = async_evaluation_candidate_ids(evaluation);
  GepaAsyncLaneLease lease;
  lease.lease_id = async_lease_id("rollout", job_id);
  lease.lane = "rollout";
  lease.stage = evaluation.stage;
  lease.generation = evaluation.generation;
  lease.parent_pool_version = item.parent_pool_version;
  lease.partial_id = partial_id;
  lease.job_id = job_id;
  lease.effect_id = state.cursor.pending_effect_id;
  lease.reservation_ids = state.cursor.pending_reservation_ids;
  lease.status = "pending";
  lease.metadata = Json{{"candidate_ids", candidate_ids}, {"chunk_id", chunk_id},
                        {"chunk_rows", rows.size()},
                        {"proposal_index", evaluation.proposal_index}};
  if (RolloutJobPool* pool = async_rollout_job_pool(context))
    TAVRO_TRY_VOID(start_off_step(context, state, resources, *pool, lease));
  pipeline.lane_leases[job_id] = std::move(lease);
  const Json details{
      {"chunk_id", chunk_id},
      {"job_id", job_id},
      {"stage", evaluation.stage},
      {"rows", rows.size()},
      {"completed_rows", active_rollout_completed_rows(evaluation)},
      {"total_rows", planned_rows(evaluation)},
      {"active_rollout_workers", async_lane_lease_count(state)},
      {"configured_rollout_workers", async_rollout_lane_limit(state, plan)},
      {"static_rollout_workers", plan.workers.rollout},
      {"adaptive_rollout_concurrency",
       adaptive_rollout_snapshot(pipeline.adaptive_rollout_concurrency, plan)},
      {"adaptive_stage_workers", adaptive_stage_workers_snapshot(pipeline.adaptive_stage_workers, plan)}};
  // Rows the chunk does not take stay on the rollout lane, first in line, for the next lease.
  for (std::size_t i = 0; i < rows.size(); ++i)
    in_flight[row_candidates[i]].insert(TAVRO_TRY(row_example_id(rows[i])));
  if (!TAVRO_TRY(rows_for_active_rollout_chunk(context, resources, evaluation, in_flight)).empty())
    pipeline.rollout_queue.insert(
        pipeline.rollout_queue.begin(),
        async_work_item_from_active(evaluation, "rollout", item.parent_pool_version, partial_id));
  clear_pending_job(state);
  TAVRO_TRY_VOID(park_active_in_async_partial(state, partial_id, "rollout", item.parent_pool_version));
  // A job is leased once; a step killed before its commit may have reported the lease already,
  // with the worker counts of that first attempt.
  TAVRO_TRY_VOID(context.events.emit_once_per_job("rollout.chunk.started", "Rollout chunk started",
                                                  details));
  TAVRO_TRY_VOID(persist(context, state, resources, plan, state.cursor.phase, "planned",
                         "leased async rollout job"));
  return prefixed(std::move(*planned), fmt::format("{} rollout: ", mode_name(plan)));
}

bool async_proposer_job_may_start(const GepaRunContext& context, const GepaRunState& state,
                                  const GepaAsyncPipelinePlan& plan) {
  const auto& pipeline = state.cursor.pipeline_state;
  if (async_propose_lease_count(state) >= async_propose_lane_limit(state, plan)) return false;
  if (!pipeline.propose_queue.empty() || !state.proposal_queue.empty()) return false;
  if (pipeline.in_flight_candidate_count >= plan.max_in_flight_candidates) return false;
  // Every stop of the loop is asked here, not only once the pipeline is idle: a round started
  // past a stop is a paid call whose proposals the intake then drops.
  if (generation_stop_condition(context, state)) return false;
  // A score or improvement stop is decided by the outcome of candidate work: quorvane then
  // runs a round beside the work of the generation before it only, so the round after next is
  // not paid before the stop that work may bring is known.
  const auto& gepa = context.config.gepa;
  if (quorvane(plan) &&
      (gepa.score_threshold_value || gepa.no_improvement_generations.value_or(0) > 0) &&
      older_candidate_work_pending(state))
    return false;
  return quorvane(plan) ||
         !async_stage_work_pending(state, {std::string(kStageParentMinibatchReference),
                                           std::string(kStageCandidateMinibatch),
                                           std::string(kStageCandidateFullTrain)});
}

bool async_candidate_minibatches_may_start(const GepaRunState& state,
                                           const GepaAsyncPipelinePlan& plan) {
  if (state.proposal_queue.empty()) return false;
  if (state.cursor.pipeline_state.in_flight_candidate_count >= plan.max_in_flight_candidates)
    return false;
  // The parent's reference evaluation of a minibatch is shared by the proposals of a
  // generation; taking them up while it runs would start it a second time.
  if (async_stage_work_pending(state, {std::string(kStageParentMinibatchReference)})) return false;
  return quorvane(plan) || !async_stage_work_pending(state, {std::string(kStageCandidateMinibatch)});
}

AsyncStep schedule_async_proposer_job(GepaRunContext& context, GepaRunState& state,
                                      const GepaStepResources& resources,
                                      const GepaAsyncPipelinePlan& plan,
                                      const AsyncPipelineServices& services) {
  auto& pipeline = state.cursor.pipeline_state;
  const auto& config = context.config;
  if (!async_proposer_job_may_start(context, state, plan)) return std::nullopt;
  if (TAVRO_TRY(proposer_round_stop(context, state, resources, *services.generation,
                                    committed_rollouts(state))))
    return std::nullopt;

  const std::uint64_t generation = state.cursor.generation;
  if (auto best = TAVRO_TRY(select_best_train_candidate(state.candidates, resources.objective_set,
                                                        config.taskset.train_split,
                                                        resources.train_rows)))
    state.best_candidate_index = *best;
  // A remembered index from a cursor that does not match its registry is reported, not used.
  if (state.best_candidate_index && *state.best_candidate_index >= state.candidates.size()) {
    return fail(OptimizerError::Invariant{"best candidate index " +
                                          std::to_string(*state.best_candidate_index) +
                                          " is outside candidate registry"});
  }
  auto selection = TAVRO_TRY(select_proposer_parent_candidate(
      state.candidates, resources.train_rows, resources.objective_set,
      config.gepa.candidate_selector, generation, context.run_id(), state.best_candidate_index));
  const std::size_t parent_index = selection.candidate_index;
  if (parent_index >= state.candidates.size()) {
    return fail(OptimizerError::Invariant{"parent index " + std::to_string(parent_index) +
                                          " is outside candidate registry"});
  }
  const std::string parent_id = state.candidates[parent_index].candidate_id;
  Json details = proposer_started_details(context, state.candidates, generation, parent_id,
                                          selection.metadata, context.artifact_paths.run_dir);
  if (context.state_machine.state() == OptimizerRunState::Ready) {
    TAVRO_TRY_VOID(transition_run(context, OptimizerRunState::Proposing,
                                  OptimizerTransitionTrigger::ProposerStarted,
                                  "Async proposer started", std::move(details)));
  } else {
    TAVRO_TRY_VOID(context.events.emit("proposer.started", "Async proposer started", std::move(details)));
  }
  const PlannedProposerJob job =
      TAVRO_TRY(services.generation->plan_proposer_runtime_job(context, state, resources, parent_index));
  TAVRO_TRY_VOID(services.generation->record_proposer_round_started(
      context, job.job_id, generation, parent_id,
      proposer_round_details(config, job, parent_id, generation)));
  pipeline.parent_pool_version = pipeline.pool_version;
  pipeline.parent_candidate_id = parent_id;

  state.active_evaluation = proposer_round_evaluation(job, parent_index, parent_id, generation);
  const std::string partial_id = async_partial_id("proposer", generation);
  TAVRO_TRY_VOID(upsert_async_partial_from_active(state, partial_id, "propose", pipeline.pool_version));

  GepaAsyncLaneLease lease;
  lease.lease_id = async_lease_id("propose", job.job_id);
  lease.lane = "propose";
  lease.stage = "proposer";
  lease.generation = generation;
  lease.parent_pool_version = pipeline.pool_version;
  lease.partial_id = partial_id;
  lease.job_id = job.job_id;
  lease.effect_id = job.runtime_effect_id;
  lease.reservation_ids = {job.reservation_id};
  lease.status = "pending";
  lease.metadata = Json{{"parent_candidate_id", parent_id}, {"parent_selection", selection.metadata}};

  GepaAsyncLaneWorkItem item;
  item.item_id = partial_id;
  item.lane = "propose";
  item.stage = "proposer";
  item.status = "leased";
  item.generation = generation;
  item.proposal_index = 0;
  item.parent_candidate_id = parent_id;
  item.partial_id = partial_id;
  item.job_id = job.job_id;
  item.effect_id = job.runtime_effect_id;
  item.reservation_ids = lease.reservation_ids;
  item.parent_pool_version = pipeline.pool_version;
  item.current_pool_version = pipeline.pool_version;
  item.stale_gap = 0;
  item.metadata = Json{{"parent_candidate_id", parent_id}};
  // The round is asked for once this step's cursor, which holds the lease, is stored (see
  // `start_stored_proposer_rounds`); off the step it then runs beside the rollouts the lane
  // still holds, the step that finds it answered ends the job, and the lane consumer takes its
  // proposals.
  state.proposer_jobs_not_stored.insert(job.job_id);
  pipeline.lane_leases[job.job_id] = std::move(lease);
  pipeline.propose_queue.push_back(std::move(item));
  state.active_evaluation.reset();
  TAVRO_TRY_VOID(persist(context, state, resources, plan, GepaCursorPhase::ProposerWaiting,
                         "planned", "leased async proposer job"));
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::runtime_job_planned(context.run_id(), job.job_id);
  outcome.message = fmt::format("{} propose: planned proposer job", mode_name(plan));
  return outcome;
}

namespace {
// Whether `frames` hold a reference score of the row `id` on `split`.
bool reference_scored(std::span<const SensorFrame> frames, std::string_view split,
                      std::string_view id) {
  return std::ranges::any_of(frames, [&](const SensorFrame& frame) {
    return frame.evaluation_stage == kStageParentMinibatchReference && frame.split == split &&
           frame.example_id == id;
  });
}

// The intake starts a parent's reference for the first proposal whose minibatch the parent has
// no scores on, and the next one only once that reference is back, so a generation whose
// proposals draw several minibatches waits for one reference after another. In quorvane the
// candidate scheduler may run beside a pending reference: the references the later proposals of
// the generation will ask for (same parent, rows neither scored nor already asked for, in
// proposal order, within the rollout budget) are queued beside the first, each as the intake
// would start it, and the intake finds their scores when it takes the proposals up.
Result<void> queue_later_parent_references(GepaRunContext& context, GepaRunState& state,
                                           const GepaStepResources& resources,
                                           const AsyncPipelineServices& services,
                                           const GepaActiveEvaluation& first,
                                           std::uint64_t version) {
  const auto& config = context.config;
  if (!first.candidate_index || *first.candidate_index >= state.candidates.size()) return {};
  const std::size_t parent_index = *first.candidate_index;
  const std::string split = config.taskset.train_split;
  std::set<std::string> asked(first.row_ids.begin(), first.row_ids.end());
  const std::uint64_t limit = training_rollout_limit(config);
  std::uint64_t available = limit > state.rollout_count ? limit - state.rollout_count : 0;
  if (const auto ledger = TAVRO_TRY(services.generation->ledger_remaining_rollouts(context)))
    available = std::min(available, *ledger);
  std::uint64_t reserved = first.row_ids.size();
  if (TAVRO_TRY(services.generation->next_rollout_budget_breach(context))) return {};
  const std::size_t default_parent = TAVRO_TRY(proposal_default_parent(state));
  // The proposals the intake passes over as duplicates ask for no reference: one it took in
  // already in this walk, or a registered candidate it would not take in again.
  std::set<std::string> seen;
  const auto taken_in = [&](const std::string& id) {
    if (!seen.insert(id).second) return false;
    const auto record = std::ranges::find(state.candidates, id, &CandidateRecord::candidate_id);
    if (record == state.candidates.end()) return true;
    return resumable_candidate(*record) && !parked_in_pipeline(state, id);
  };
  for (std::uint64_t j = state.cursor.proposal_index; j < state.proposal_queue.size(); ++j) {
    auto checked = TAVRO_TRY(normalize_proposal_for_intake(
        state.proposal_queue[j], state.candidates, default_parent, resources.prompt_program,
        config.candidate.target_modules, first.generation, j));
    const auto* normalized = std::get_if<NormalizedProposal>(&checked);
    if (!normalized || !taken_in(normalized->candidate_id) || j <= first.proposal_index ||
        normalized->parent_index != parent_index)
      continue;
    const std::vector<Json> rows =
        minibatch_rows(resources.minibatch_rows, config.gepa.batch_sampler,
                       config.gepa.minibatch_size, first.generation, j,
                       config.gepa.proposals_per_generation);
    std::vector<std::string> ids;
    for (const Json& row : rows) ids.push_back(TAVRO_TRY(tavro_optimizer_platform::task_identity(row)));
    const auto& frames = state.candidates[parent_index].sensor_frames;
    if (std::ranges::all_of(ids, [&](const std::string& id) {
          return asked.contains(id) || reference_scored(frames, split, id);
        }))
      continue;
    if (reserved + rows.size() > available) return {};
    reserved += rows.size();
    asked.insert(ids.begin(), ids.end());
    GepaActiveEvaluation evaluation = TAVRO_TRY(new_rollout_evaluation(
        kStageParentMinibatchReference, parent_index, rows, first.generation, j));
    evaluation.candidate_id = state.candidates[parent_index].candidate_id;
    state.active_evaluation = std::move(evaluation);
    auto& pipeline = state.cursor.pipeline_state;
    const std::string partial_id = async_partial_key_in(pipeline, *state.active_evaluation);
    TAVRO_TRY_VOID(upsert_async_partial_from_active(state, partial_id, "rollout", version));
    pipeline.rollout_queue.push_back(
        async_work_item_from_active(*state.active_evaluation, "rollout", version, partial_id));
    state.active_evaluation.reset();
  }
  return {};
}
}  // namespace

AsyncStep schedule_async_candidate_minibatches(GepaRunContext& context, GepaRunState& state,
                                               const GepaStepResources& resources,
                                               const GepaAsyncPipelinePlan& plan,
                                               const AsyncPipelineServices& services) {
  auto& pipeline = state.cursor.pipeline_state;
  if (!async_candidate_minibatches_may_start(state, plan)) return std::nullopt;
  const std::uint64_t generation = state.cursor.generation;
  state.cursor.phase = GepaCursorPhase::ProposerWaiting;
  GepaAdvanceOutcome step = TAVRO_TRY(services.generation->advance_proposer_waiting(context, state, resources));
  if (!state.active_evaluation) {
    return prefixed(std::move(step), fmt::format("{} candidate queue: ", mode_name(plan)));
  }
  const std::string partial_id = async_partial_key_in(pipeline, *state.active_evaluation);
  const std::uint64_t version = pipeline.parent_pool_version.value_or(pipeline.pool_version);
  TAVRO_TRY_VOID(upsert_async_partial_from_active(state, partial_id, "rollout", version));
  pipeline.rollout_queue.push_back(
      async_work_item_from_active(*state.active_evaluation, "rollout", version, partial_id));
  GepaActiveEvaluation started = std::move(*state.active_evaluation);
  state.active_evaluation.reset();
  if (quorvane(plan) && started.stage == kStageParentMinibatchReference)
    TAVRO_TRY_VOID(queue_later_parent_references(context, state, resources, services, started,
                                                 version));
  if (quorvane(plan) && state.cursor.proposal_index >= state.proposal_queue.size()) {
    state.proposal_queue.clear();
    state.cursor.proposal_index = 0;
    state.cursor.generation = generation + 1;
    pipeline.parent_candidate_id.reset();
    pipeline.parent_pool_version.reset();
  }
  TAVRO_TRY_VOID(persist(context, state, resources, plan, state.cursor.phase, "planned",
                         "queued async candidate minibatch work"));
  return prefixed(std::move(step), fmt::format("{} candidate queue: ", mode_name(plan)));
}

Result<GepaAdvanceOutcome> plan_async_seed_full_train(GepaRunContext& context, GepaRunState& state,
                                                      const GepaStepResources& resources,
                                                      const GepaAsyncPipelinePlan& plan,
                                                      const AsyncPipelineServices& services) {
  if (state.candidates.empty()) {
    return fail(OptimizerError::Invariant{"async seed plan found no seed candidate record"});
  }
  if (state.candidates.front().train_reward) {
    GepaAdvanceOutcome moved = TAVRO_TRY(
        services.stage->move_to_generation_start(context, state, resources, "seed already evaluated"));
    return prefixed(std::move(moved), fmt::format("{} seed: ", mode_name(plan)));
  }
  const auto& config = context.config;
  const std::uint64_t limit = training_rollout_limit(config);
  std::uint64_t available = limit > state.rollout_count ? limit - state.rollout_count : 0;
  const auto ledger = TAVRO_TRY(services.generation->ledger_remaining_rollouts(context));
  if (ledger) available = std::min(available, *ledger);
  const std::uint64_t needed = resources.train_rows.size();
  if (available < needed) {
    const bool capped = config.gepa.max_train_rollouts.has_value() ||
                        config.gepa.max_heldout_rollouts.has_value();
    return fail(rollout_budget_exceeded_error(
        context.run_id(), capped ? "max_train_rollouts" : "max_total_rollouts", needed, available));
  }
  if (auto breach = TAVRO_TRY(services.generation->next_rollout_budget_breach(context)))
    return fail(tavro_optimizer_platform::budget_exceeded_error(context.run_id(), *breach));
  const CandidateRecord& seed = state.candidates.front();
  TAVRO_TRY_VOID(transition_to_rollout_running(
      context, "Seed candidate rollouts started",
      Json{{"candidate_id", seed.candidate_id}, {"stage", kStageSeedFullTrain},
           {"row_count", needed}, {"rollout_count", needed}}));
  state.active_evaluation = TAVRO_TRY(new_rollout_evaluation(
      kStageSeedFullTrain, 0, resources.train_rows, state.cursor.generation,
      state.cursor.proposal_index));
  const std::string partial_id = async_partial_id(kStageSeedFullTrain, state.cursor.generation);
  TAVRO_TRY_VOID(upsert_async_partial_from_active(state, partial_id, "rollout", 0));
  if (!state.active_evaluation) {
    return fail(OptimizerError::Invariant{"seed active evaluation disappeared"});
  }
  state.cursor.pipeline_state.rollout_queue.push_back(
      async_work_item_from_active(*state.active_evaluation, "rollout", 0, partial_id));
  state.active_evaluation.reset();
  TAVRO_TRY_VOID(persist(context, state, resources, plan, GepaCursorPhase::SeedFullTrain, "planned",
                         "queued async seed full-train rollout work"));
  return GepaAdvanceOutcome::phase_moved(
      context.run_id(), "seed_full_train",
      fmt::format("{} seed: queued seed full-train rollout work", mode_name(plan)));
}

AsyncStep schedule_async_lane_transition(GepaRunContext& context, GepaRunState& state,
                                         const GepaStepResources& resources,
                                         const GepaAsyncPipelinePlan& plan,
                                         const AsyncPipelineServices& services) {
  if (auto executed = TAVRO_TRY(execute_leased_runtime_job(context, state, resources, plan, services)))
    return executed;
  using Scheduler = AsyncStep (*)(GepaRunContext&, GepaRunState&, const GepaStepResources&,
                                  const GepaAsyncPipelinePlan&, const AsyncPipelineServices&);
  auto run = [&](Scheduler scheduler) { return scheduler(context, state, resources, plan, services); };
  // Asked after the rollout job: a stale seed item it dropped no longer holds the lanes back.
  const auto seed_pending = [&] {
    return async_stage_work_pending(state, {std::string(kStageSeedFullTrain)});
  };
  // The run's end: a stop condition may have ended the generations early, and no proposer or
  // candidate may start beside the heldout rollouts.
  if (async_stage_work_pending(state, {std::string(kStageHeldout)}))
    return run(schedule_async_rollout_job);
  if (!quorvane(plan)) {
    if (auto out = TAVRO_TRY(run(schedule_async_rollout_job))) return out;
    if (seed_pending()) return std::nullopt;
    if (auto out = TAVRO_TRY(run(schedule_async_candidate_minibatches))) return out;
    return run(schedule_async_proposer_job);
  }
  if (seed_pending()) return run(schedule_async_rollout_job);
  if (auto out = TAVRO_TRY(run(schedule_async_candidate_minibatches))) return out;
  if (async_stage_work_pending(state, {std::string(kStageCandidateFullTrain)})) {
    if (auto out = TAVRO_TRY(run(schedule_async_proposer_job))) return out;
  }
  if (auto out = TAVRO_TRY(run(schedule_async_rollout_job))) return out;
  return run(schedule_async_proposer_job);
}

}  // namespace tavro_gepa
