#include "tavro_gepa/pipeline/pipeline_tick.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "tavro_gepa/executor/rollout_job_pool.hpp"
#include "tavro_gepa/generation/generation_start.hpp"
#include "tavro_gepa/pipeline/candidate_partials.hpp"
#include "tavro_gepa/pipeline/lane_consumption.hpp"
#include "tavro_gepa/pipeline/lane_queries.hpp"
#include "tavro_gepa/pipeline/lane_scheduling.hpp"
#include "tavro_gepa/executor/runtime_executor.hpp"
#include "tavro_gepa/state/rollout_concurrency.hpp"
#include "tavro_gepa/state/stage_workers.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::jobs::OptimizerJobStatus;

void drop_all_lane_work(GepaAsyncPipelineCursorState& pipeline) {
  pipeline.lane_leases.clear();
  pipeline.propose_queue.clear();
  pipeline.rollout_queue.clear();
  pipeline.evaluate_queue.clear();
  pipeline.candidate_partials.clear();
}

bool is_held(OptimizerJobStatus status) {
  return status == OptimizerJobStatus::Leased || status == OptimizerJobStatus::Running ||
         status == OptimizerJobStatus::Annotating || status == OptimizerJobStatus::Verifying;
}

std::string debug_text(const std::optional<std::string>& text) {
  return text ? "Some(\"" + *text + "\")" : std::string("None");
}

bool lane_phase(GepaCursorPhase phase) {
  return phase == GepaCursorPhase::SeedFullTrain || phase == GepaCursorPhase::GenerationStart ||
         phase == GepaCursorPhase::ProposerWaiting ||
         phase == GepaCursorPhase::CandidateMinibatch ||
         phase == GepaCursorPhase::CandidateFullTrain;
}

// The first lease whose job a previous process left held and that could not be taken back.
Result<std::optional<std::pair<GepaAsyncLaneLease, OptimizerJob>>> held_restored_lease(
    GepaRunContext& context, const GepaRunState& state) {
  const RolloutJobPool* pool = async_rollout_job_pool(context);
  for (const GepaAsyncLaneLease* lease : leases_in_lease_id_order(state.cursor.pipeline_state)) {
    if (!lease->job_id) continue;
    // Held by this process's own pool, between the steps that start and end it.
    if (pool && pool->holds(*lease->job_id)) continue;
    // Its status and its hold alone, not its payload: each tick looks.
    OptimizerJob job =
        TAVRO_TRY(context.workspace.optimizer_job_columns(context.run_id(), *lease->job_id));
    if (!is_held(job.status)) continue;
    // The in-step executor finishes its job inside the step that claimed it, so its hold seen
    // now was left by a process that died; another worker's hold is taken back once expired.
    if (job.worker_id == kGepaInlineExecutorWorkerId) {
      TAVRO_TRY(context.workspace.release_abandoned_optimizer_job(context.run_id(), job.job_id,
                                                                  kGepaInlineExecutorWorkerId));
    } else {
      TAVRO_TRY(context.workspace.recover_expired_optimizer_jobs(context.run_id()));
    }
    job = TAVRO_TRY(context.workspace.optimizer_job_columns(context.run_id(), *lease->job_id));
    if (is_held(job.status)) return std::make_pair(*lease, std::move(job));
  }
  return std::nullopt;
}

// The partial ids that a lease or a queued item names.
std::set<std::string> referenced_partials(const GepaAsyncPipelineCursorState& pipeline) {
  std::set<std::string> ids;
  for (const auto& [key, lease] : pipeline.lane_leases)
    if (lease.partial_id) ids.insert(*lease.partial_id);
  for (const auto* queue : {&pipeline.propose_queue, &pipeline.rollout_queue, &pipeline.evaluate_queue})
    for (const auto& item : *queue)
      if (item.partial_id) ids.insert(*item.partial_id);
  return ids;
}

// Whether a referenced partial already holds an evaluation of the same candidates on the same
// stage, generation and proposal.
bool evaluation_carried(const GepaRunState& state, const GepaActiveEvaluation& evaluation) {
  const auto& pipeline = state.cursor.pipeline_state;
  const std::vector<std::string> ids = async_evaluation_candidate_ids(evaluation);
  const std::set<std::string> referenced = referenced_partials(pipeline);
  for (const auto& [id, partial] : pipeline.candidate_partials) {
    if (partial.stage != evaluation.stage || partial.generation != evaluation.generation ||
        partial.candidate_ids != ids || !referenced.contains(id))
      continue;
    if (async_partial_proposal_index(state, id) == evaluation.proposal_index) return true;
  }
  return false;
}

// See the design note: an evaluation found in the run state is parked again or dropped, and
// partials no lease or item references are dropped. Returns whether anything changed.
Result<bool> recover_lane_state(GepaRunState& state) {
  auto& pipeline = state.cursor.pipeline_state;
  bool changed = false;
  if (state.active_evaluation && lane_phase(state.cursor.phase)) {
    const GepaActiveEvaluation& evaluation = *state.active_evaluation;
    const std::uint64_t version = pipeline.parent_pool_version.value_or(pipeline.pool_version);
    if (GepaActiveEvaluation::is_rollout_stage(evaluation.stage) &&
        evaluation.stage != "heldout" && !evaluation_carried(state, evaluation)) {
      const std::string key = async_partial_key_in(pipeline, evaluation);
      if (async_evaluation_complete(evaluation)) {
        TAVRO_TRY_VOID(upsert_async_partial_from_active(state, key, "evaluate", version));
        pipeline.evaluate_queue.push_back(
            async_work_item_from_active(evaluation, "evaluate", version, key));
        state.active_evaluation.reset();
      } else {
        TAVRO_TRY(queue_async_active_rollout_continuation(state, version));
      }
    }
    state.active_evaluation.reset();
    changed = true;
  }
  const std::set<std::string> referenced = referenced_partials(pipeline);
  for (auto it = pipeline.candidate_partials.begin(); it != pipeline.candidate_partials.end();) {
    if (referenced.contains(it->first)) {
      ++it;
    } else {
      it = pipeline.candidate_partials.erase(it);
      changed = true;
    }
  }
  return changed;
}

Result<GepaAdvanceOutcome> serial(GepaRunContext& context, GepaRunState& state,
                                  const GepaExecutionOptions& options,
                                  const GepaAsyncPipelinePlan& plan,
                                  const AsyncPipelineServices& services, std::string_view word) {
  GepaAdvanceOutcome outcome = TAVRO_TRY(services.serial_step(context, state, options));
  return prefixed(std::move(outcome), fmt::format("{} {}: ", mode_name(plan), word));
}

bool heldout_rollouts_left(const GepaRunState& state) {
  return state.active_evaluation && state.active_evaluation->stage == kStageHeldout &&
         !async_evaluation_complete(*state.active_evaluation);
}

// The heldout group the serial driver started goes out on the rollout lane, as many chunks at
// once as the lane holds, instead of one batch per serial step; the evaluate lane hands the
// finished group back to the heldout finisher and the serial driver ends the run.
Result<GepaAdvanceOutcome> queue_heldout_rollouts(GepaRunContext& context, GepaRunState& state,
                                                  const GepaStepResources& resources,
                                                  const GepaAsyncPipelinePlan& plan) {
  TAVRO_TRY(queue_async_active_rollout_continuation(state, state.cursor.pipeline_state.pool_version));
  refresh_async_pipeline_cursor_state(context, state, plan);
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, GepaCursorPhase::Heldout,
                                        "planned", std::string("queued async heldout rollout work"),
                                        JsonObject{}));
  return GepaAdvanceOutcome::phase_moved(
      context.run_id(), std::string(kStageHeldout),
      fmt::format("{} heldout: queued heldout rollout work", mode_name(plan)));
}

// The legacy lane's job was consumed (or degraded) and a lane lease holds it: settle that lease
// as the lane consumer would have.
Result<void> settle_legacy_lane_job(GepaRunContext& context, GepaRunState& state,
                                    const GepaStepResources& resources,
                                    const GepaAsyncPipelinePlan& plan, const std::string& job_id) {
  if (state.cursor.pending_job_id) return {};
  auto& leases = state.cursor.pipeline_state.lane_leases;
  auto it = leases.find(job_id);
  if (it == leases.end()) return {};
  const OptimizerJob job = TAVRO_TRY(context.workspace.optimizer_job(context.run_id(), job_id));
  const GepaAsyncLaneLease lease = it->second;
  TAVRO_TRY_VOID(settle_consumed_lane_lease(context, state, resources, plan, lease,
                                            job.status != OptimizerJobStatus::Completed));
  state.active_evaluation.reset();
  refresh_async_pipeline_cursor_state(context, state, plan);
  return persist_gepa_run_state(context, state, resources, state.cursor.phase, "completed",
                                std::string("settled async lane job consumed outside its lane"),
                                JsonObject{});
}
// Whether the lane transition would ask the rollout scheduler before any other that could do
// something now. In quorvane the candidate scheduler is asked first (and, while full-train work
// is pending, the proposer one); each is passed over here only when its own guard would turn
// it away.
bool rollouts_scheduled_first(const GepaRunContext& context, const GepaRunState& state,
                              const GepaAsyncPipelinePlan& plan) {
  if (plan.mode != tavro_optimizer_platform::GepaPipelineMode::Quorvane ||
      async_stage_work_pending(state, {std::string(kStageHeldout)}) ||
      async_stage_work_pending(state, {std::string(kStageSeedFullTrain)}))
    return true;
  if (async_candidate_minibatches_may_start(state, plan)) return false;
  return !async_stage_work_pending(state, {std::string(kStageCandidateFullTrain)}) ||
         !async_proposer_job_may_start(context, state, plan);
}

// One lane transition and, when it planned a runtime job, the rollout lane filled up to its
// limit behind it.
AsyncStep transition_and_fill(GepaRunContext& context, GepaRunState& state,
                              const GepaStepResources& resources, const GepaAsyncPipelinePlan& plan,
                              const AsyncPipelineServices& services) {
  auto transition =
      TAVRO_TRY(schedule_async_lane_transition(context, state, resources, plan, services));
  if (!transition || transition->action.kind != GepaTickAction::Kind::RuntimeJobPlanned)
    return transition;
  std::uint64_t planned = 1;
  while (async_lane_lease_count(state) < async_rollout_lane_limit(state, plan)) {
    auto more = TAVRO_TRY(schedule_async_rollout_job(context, state, resources, plan, services));
    if (!more || more->action.kind != GepaTickAction::Kind::RuntimeJobPlanned) break;
    ++planned;
  }
  if (planned >= 2)
    transition->message =
        fmt::format("{}: planned {} rollout jobs to fill lane capacity", mode_name(plan), planned);
  return transition;
}

// A step whose work leaves nothing to fold goes on with the lane transitions the next steps
// would make, until none has anything to do: each of those steps would be a commit with its
// syncs while the lane waits (a fold that freed slots, a finished reference before its
// candidates' minibatch, a group evaluated before the next group's chunks, a proposer round
// the mode lets start once the rollouts ahead of it in the transition order are leased). It
// stops where a later step has something else first: work to fold or evaluate, a job to drive,
// the run's end. Returns the outcome of a transition that ended the run.
constexpr int kTransitionsAfterWork = 3;

// Whether a lane transition's outcome leaves the next transition to the same step.
bool followed_in_step(const GepaAdvanceOutcome& outcome) {
  return outcome.action.kind == GepaTickAction::Kind::PhaseMoved ||
         outcome.action.kind == GepaTickAction::Kind::RuntimeJobPlanned;
}

Result<std::optional<GepaAdvanceOutcome>> follow_with_transitions(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan, const AsyncPipelineServices& services) {
  const auto settled = [&] {
    return !is_terminal(state.cursor.phase) && !state.cursor.pending_job_id &&
           state.cursor.pipeline_state.evaluate_queue.empty();
  };
  for (int i = 0; i < kTransitionsAfterWork && settled(); ++i) {
    auto next = TAVRO_TRY(transition_and_fill(context, state, resources, plan, services));
    if (!next) break;
    if (next->terminal) return next;
    // A phase moved (a candidate group queued, a reference started, the seed found evaluated)
    // leaves the next transition to lease its work, and rollouts leased leave it to start what
    // comes after them (a proposer round beside them); anything else is for a later step.
    if (!followed_in_step(*next)) break;
  }
  return std::nullopt;
}

// The slots a fold freed are leased again in the same step: otherwise they stay empty until a
// step finds no chunk to fold, and while chunks keep coming back every step is a fold. Returns
// the outcome of a planning that ended the run.
Result<std::optional<GepaAdvanceOutcome>> refill_rollout_lane(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan, const AsyncPipelineServices& services) {
  if (is_terminal(state.cursor.phase) || state.cursor.pending_job_id ||
      !rollouts_scheduled_first(context, state, plan))
    return std::nullopt;
  while (async_lane_lease_count(state) < async_rollout_lane_limit(state, plan)) {
    auto more = TAVRO_TRY(schedule_async_rollout_job(context, state, resources, plan, services));
    if (more && more->terminal) return more;
    if (!more || more->action.kind != GepaTickAction::Kind::RuntimeJobPlanned) break;
  }
  return std::nullopt;
}

Result<GepaAdvanceOutcome> tick(GepaRunContext& context, GepaRunState& state,
                                bool from_service_tick, const GepaExecutionOptions& options,
                                const GepaAsyncPipelinePlan& plan,
                                const AsyncPipelineServices& services) {
  context.persist_hooks.refresh_async_pipeline_state = [plan](GepaRunContext& c, GepaRunState& s) {
    refresh_async_pipeline_cursor_state(c, s, plan);
    return Result<void>();
  };
  const std::string mode = mode_name(plan);
  auto& pipeline = state.cursor.pipeline_state;
  refresh_async_pipeline_cursor_state(context, state, plan);

  const GepaCursorPhase phase = state.cursor.phase;
  if (phase == GepaCursorPhase::Completed) {
    TAVRO_TRY_VOID(refresh_terminal_run_projection(context, state));
    GepaAdvanceOutcome outcome;
    outcome.result = TAVRO_TRY(terminal_result_from_cursor(context, state));
    outcome.action = GepaTickAction::terminal(context.run_id(), "completed");
    outcome.message = mode + ": GEPA run already completed";
    outcome.terminal = true;
    return outcome;
  }
  if (phase == GepaCursorPhase::Failed || phase == GepaCursorPhase::Cancelled) {
    TAVRO_TRY_VOID(refresh_terminal_run_projection(context, state));
    GepaAdvanceOutcome outcome;
    outcome.action = GepaTickAction::terminal(context.run_id(), std::string(as_str(phase)));
    outcome.message = mode + ": GEPA run already " + std::string(as_str(phase));
    outcome.terminal = true;
    return outcome;
  }
  if (auto cause = TAVRO_TRY(check_cancelled(options.cancellation))) {
    drop_all_lane_work(pipeline);
    return services.terminalize_aborted(context, state, *cause, aborted_run_message(*cause));
  }
  if (phase == GepaCursorPhase::Paused) return paused_gepa_outcome(context);

  if (!from_service_tick) {
    if (auto held = TAVRO_TRY(held_restored_lease(context, state))) {
      const auto& [lease, job] = *held;
      drop_all_lane_work(pipeline);
      const OptimizerError error = OptimizerError::Invariant{fmt::format(
          "restored async lane job {} is already {}; direct GEPA run-loop cannot complete a "
          "runtime job left running by a previous process (worker={}, lease_expires_at={})",
          job.job_id, tavro_optimizer_platform::jobs::as_str(job.status),
          debug_text(job.worker_id), debug_text(job.lease_expires_at))};
      return services.terminalize_aborted(
          context, state, error, "GEPA async runtime job was left running by a previous process");
    }
  }

  const GepaStepResources resources = TAVRO_TRY(services.ensure_step_resources(context, state));
  ensure_adaptive_rollout_concurrency_state(pipeline.adaptive_rollout_concurrency, plan);
  ensure_adaptive_stage_workers_state(pipeline.adaptive_stage_workers, plan);

  if (state.cursor.pending_job_id) {
    const std::string job_id = *state.cursor.pending_job_id;
    GepaAdvanceOutcome outcome = TAVRO_TRY(advance_pending_runtime_job(
        context, state, resources, job_id, *services.pending_job));
    if (!outcome.terminal) TAVRO_TRY_VOID(settle_legacy_lane_job(context, state, resources, plan, job_id));
    return prefixed(std::move(outcome), mode + " legacy lane: ");
  }
  if (phase == GepaCursorPhase::Initializing)
    return serial(context, state, options, plan, services, "seed");

  if (TAVRO_TRY(recover_lane_state(state))) {
    refresh_async_pipeline_cursor_state(context, state, plan);
    TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, state.cursor.phase, "completed",
                                          std::string("recovered async lane state"), JsonObject{}));
  }

  const std::string seed_partial = async_partial_id("seed_full_train", 0);
  if (state.cursor.phase == GepaCursorPhase::SeedFullTrain && !state.active_evaluation &&
      !pipeline.candidate_partials.contains(seed_partial))
    return plan_async_seed_full_train(context, state, resources, plan, services);

  // The proposer round the last step planned, now that its cursor is stored.
  TAVRO_TRY_VOID(start_stored_proposer_rounds(context, state, resources));
  // Ending the pool's jobs, folding them or making one lane transition with its fill is one
  // save of the cursor, whichever of them the step does.
  std::optional<OnePersistForStretch> once(std::in_place, state);
  const bool ended = TAVRO_TRY(end_ready_off_step_rollout_jobs(context, state, resources, services));
  const std::size_t leased = async_lane_lease_count(state);
  if (auto consumed = TAVRO_TRY(consume_async_lane_work(context, state, resources, plan, services))) {
    std::optional<GepaAdvanceOutcome> stopped;
    const bool folded = async_lane_lease_count(state) < leased;
    if (!consumed->terminal && folded)
      stopped = TAVRO_TRY(refill_rollout_lane(context, state, resources, plan, services));
    // A fold that completed an evaluation hands it to the evaluate lane at once: the next step
    // would find no chunk back yet and take the same item, a commit later.
    if (!consumed->terminal && !stopped && folded && !pipeline.evaluate_queue.empty() &&
        !is_terminal(state.cursor.phase) && !state.cursor.pending_job_id) {
      if (auto evaluated =
              TAVRO_TRY(consume_async_lane_work(context, state, resources, plan, services)))
        consumed = std::move(evaluated);
    }
    if (!consumed->terminal && !stopped)
      stopped = TAVRO_TRY(follow_with_transitions(context, state, resources, plan, services));
    TAVRO_TRY_VOID(once->store(context, resources));
    return std::move(stopped ? *stopped : *consumed);
  }
  if (ended) {
    refresh_async_pipeline_cursor_state(context, state, plan);
    TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, state.cursor.phase, "running",
                                          std::string("ended async lane runtime jobs"),
                                          JsonObject{}));
  }

  if (auto transition = TAVRO_TRY(transition_and_fill(context, state, resources, plan, services))) {
    if (!transition->terminal && followed_in_step(*transition)) {
      if (auto ended = TAVRO_TRY(follow_with_transitions(context, state, resources, plan, services)))
        transition = std::move(ended);
    }
    TAVRO_TRY_VOID(once->store(context, resources));
    return std::move(*transition);
  }
  TAVRO_TRY_VOID(once->store(context, resources));
  once.reset();

  const bool lanes_busy = !pipeline.lane_leases.empty() || !pipeline.propose_queue.empty() ||
                          !pipeline.rollout_queue.empty() || !pipeline.evaluate_queue.empty();
  const GepaCursorPhase now = state.cursor.phase;
  if (lanes_busy || (now != GepaCursorPhase::Heldout && now != GepaCursorPhase::Finalizing)) {
    // Idle, the loop's stop also holds when the budget left cannot take the first stage of
    // the candidate another round would bring: the proposer scheduler refused that round.
    if (async_pipeline_idle(state) &&
        (async_pipeline_stopper_satisfied(context, state) ||
         TAVRO_TRY(proposer_round_stop(context, state, resources, *services.generation)))) {
      // The serial loop ends the optimization from generation start; a lane phase left behind
      // by the last evaluation has no serial handler without its evaluation.
      if (now != GepaCursorPhase::GenerationStart) {
        GepaAdvanceOutcome moved = TAVRO_TRY(services.stage->move_to_generation_start(
            context, state, resources, "async pipeline idle with a stop condition"));
        return prefixed(std::move(moved), mode + " terminal: ");
      }
      return serial(context, state, options, plan, services, "terminal");
    }
    TAVRO_TRY_VOID(adjust_adaptive_stage_workers(context.events, pipeline, plan));
    refresh_async_pipeline_cursor_state(context, state, plan);
    return GepaAdvanceOutcome::wait(mode + ": waiting for lane capacity or completions");
  }
  if (now == GepaCursorPhase::Heldout && heldout_rollouts_left(state))
    return queue_heldout_rollouts(context, state, resources, plan);
  return serial(context, state, options, plan, services, "terminal");
}

}  // namespace

Result<GepaAdvanceOutcome> advance_gepa_async_pipeline_once(
    GepaRunContext& context, GepaRunState& state, bool from_service_tick,
    const GepaExecutionOptions& options, const GepaAsyncPipelinePlan& plan,
    const AsyncPipelineServices& services) {
  auto outcome = tick(context, state, from_service_tick, options, plan, services);
  // A run-failed error (a tripped circuit breaker, incomplete evidence) ends the run failed, as
  // in the serial mode, so a resumed run does not meet it again and no lane work stays open.
  // So does a broken invariant of the lane state: the resume would restore the same cursor and
  // break it again, with its jobs, effects and reservations left open for good.
  if (!outcome &&
      (outcome.error().is<OptimizerError::Failed>() ||
       outcome.error().is<OptimizerError::Invariant>()) &&
      !is_terminal(state.cursor.phase)) {
    drop_all_lane_work(state.cursor.pipeline_state);
    const OptimizerError error = outcome.error();
    return services.terminalize_aborted(context, state, error, error.to_string());
  }
  return outcome;
}

}  // namespace tavro_gepa
