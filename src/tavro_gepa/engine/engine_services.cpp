/*
 * Fills the tables of callbacks through which the engine's stages, planners, job handling and
 * drivers call one another. Each table is built by its accessor on first use and then shared as a
 * constant for the life of the process; run data arrives as arguments, so the tables hold none.
 * Some tables copy entries from others and so build those first. Where two tables need each other,
 * or one needs itself, the accessor is called inside a callback, when the step runs, because
 * entering a static's initialiser again while it is running is undefined behaviour.
 */
#include "tavro_gepa/engine/engine_services.hpp"

#include <thread>

#include "tavro_gepa/pipeline/pipeline_tick.hpp"
#include "tavro_gepa/executor/rollout_job_pool.hpp"
#include "tavro_gepa/executor/runtime_executor.hpp"
#include "tavro_gepa/finalize/completion.hpp"
#include "tavro_gepa/finalize/terminalization.hpp"
#include "tavro_gepa/generation/entity_machines.hpp"
#include "tavro_gepa/generation/generation_boundary.hpp"
#include "tavro_gepa/generation/heldout_budget.hpp"
#include "tavro_gepa/generation/heldout_phase.hpp"
#include "tavro_gepa/generation/initialization.hpp"
#include "tavro_gepa/generation/proposer_dispatch.hpp"
#include "tavro_gepa/generation/proposer_outcome.hpp"
#include "tavro_gepa/generation/proposer_request.hpp"
#include "tavro_gepa/generation/proposer_waiting.hpp"
#include "tavro_gepa/generation/rollout_stages.hpp"
#include "tavro_gepa/state/async_records.hpp"
#include "tavro_gepa/proposer/app_server_run.hpp"
#include "tavro_gepa/proposer/chat_completions.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer/staleness_reviewer.hpp"
#include "tavro_gepa/run/container_inputs.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/runtime/job_failures.hpp"
#include "tavro_gepa/runtime/rollout_consumption.hpp"
#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/stages/evaluation_bookkeeping.hpp"
#include "tavro_gepa/stages/stage_finishers.hpp"
#include "tavro_gepa/state/rollout_resilience.hpp"
#include "tavro_gepa/telemetry/job_completion.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
using platform::fail;
using platform::OptimizerError;

namespace {

// Ends the run with the error's own text as the message. The terminalize_aborted entries below
// reach the same function but let the caller choose the message.
Result<GepaAdvanceOutcome> end_run_failed(GepaRunContext& context, GepaRunState& state,
                                          const OptimizerError& error) {
  return terminalize_aborted_gepa_run(context, state, error, error.to_string());
}

// The candidate's move into the evaluating state a rollout stage starts, unless logged there.
Result<void> move_candidate_to_evaluating(GepaRunContext& context, std::string_view candidate_id,
                                          const std::optional<std::string>& parent_id,
                                          std::uint64_t generation, std::string_view target_state,
                                          Json details) {
  // Turns the target state into the stage name the move table is looked up by:
  // "full_train_evaluating" becomes "candidate_full_train", for example. Another target leaves the
  // stage empty, and a lookup that finds no move ends in the Invariant error below.
  std::string_view stage;
  if (target_state == "minibatch_evaluating") stage = "candidate_minibatch";
  else if (target_state == "full_train_evaluating") stage = "candidate_full_train";
  else if (target_state == "heldout_evaluating") stage = "heldout";
  // The first half of the move is the state to enter, used both for the comparison and for the
  // transition; the second half goes along with it into the log call.
  const auto move = machines::rollout_start_candidate_move(stage);
  if (!move)
    return fail(OptimizerError::Invariant{"no candidate move into " + std::string(target_state)});
  const auto sink = context.transition_log.sink();
  // The state is read back from the transition log, so a repeated call for a candidate already
  // there succeeds without a second entry. Only the latest state counts: a candidate that was
  // there earlier and has since moved on is logged again.
  const auto latest = TAVRO_TRY(machines::latest_candidate_state(sink, candidate_id));
  if (latest == machines::CandidateEntity::state_name(move->first)) return {};
  // The log takes a signed generation. The value is capped before the cast, so 3 stays 3 and 2^63
  // becomes INT64_MAX instead of a negative number.
  const std::int64_t logged_generation =
      static_cast<std::int64_t>(std::min<std::uint64_t>(generation, INT64_MAX));
  // The view borrows from parent_id, which lives through the call; without a parent it stays
  // empty.
  std::optional<std::string_view> parent;
  if (parent_id) parent = *parent_id;
  TAVRO_TRY(machines::transition_candidate(sink, candidate_id, move->first, move->second,
                                           logged_generation, parent, std::move(details)));
  return {};
}

// Writes a checkpoint whose kind and status are fixed, with the remaining details from the caller.
// The best candidate index is read from the state at this moment, so a caller that changes the
// best candidate must do so before calling.
Result<void> record_evaluation_checkpoint(GepaRunContext& context, GepaRunState& state,
                                          EvaluationCheckpoint checkpoint) {
  return record_run_state_checkpoint(context, state, state.best_candidate_index,
                                     {.generation = checkpoint.generation,
                                      .checkpoint_kind = "evaluation_boundary",
                                      .status = "completed",
                                      .reason = std::move(checkpoint.reason),
                                      .candidate_id = std::move(checkpoint.candidate_id),
                                      .evaluation_stage = std::move(checkpoint.evaluation_stage),
                                      .metadata = std::move(checkpoint.metadata)});
}

// This maker calls no other accessor, not even inside its callbacks, so other makers can copy from
// the stage table while they are being built.
StageServices make_stage_services() {
  StageServices s;
  s.transition_run = [](GepaRunContext& context, OptimizerRunState to,
                        OptimizerTransitionTrigger trigger, std::string_view message,
                        Json details) {
    return transition_run(context, to, trigger, message, std::move(details));
  };
  s.move_to_generation_start = move_to_generation_start;
  s.move_to_proposer_waiting = move_to_proposer_waiting;
  // Only the stopper list and its sequence counter are handed on, both by way of the run state, so
  // the numbering belongs to the run and not to this shared table.
  s.push_stopper_snapshot = [](GepaRunState& state, const GepaRunContext& context,
                               StopCheck check) {
    return push_stopper_snapshot(state.stopper_states, state.stopper_sequence, context,
                                 std::move(check));
  };
  s.record_evaluation_checkpoint = record_evaluation_checkpoint;
  // The status is returned as a string of its own, so the caller can keep it without depending on
  // the configuration it was computed from.
  s.budget_status = [](const GepaRunContext& context, std::uint64_t rollout_count, double cost) {
    return std::string(budget_status(context.config, rollout_count, cost));
  };
  s.remaining_train_rollout_capacity = [](GepaRunContext& context, std::uint64_t rollout_count) {
    return remaining_train_rollout_capacity(context.workspace, context, rollout_count);
  };
  s.next_rollout_budget_breach = [](GepaRunContext& context) {
    return next_rollout_budget_breach(context.workspace, context);
  };
  // The step resources are accepted to fit the entry's signature and ignored; ending the run needs
  // just the context, the state and the error.
  s.fail_run = [](GepaRunContext& context, GepaRunState& state, const GepaStepResources&,
                  const OptimizerError& error) { return end_run_failed(context, state, error); };
  s.new_rollout_evaluation = new_rollout_evaluation;
  s.new_active_candidate_evaluation =
      [](std::string_view candidate_id, std::uint64_t candidate_index, std::span<const Json> rows,
         std::uint64_t generation, std::uint64_t proposal_index,
         std::optional<std::uint64_t> heldout_candidate_index) {
        return new_active_candidate_evaluation(std::string(candidate_id), candidate_index, rows,
                                               generation, proposal_index,
                                               heldout_candidate_index);
      };
  s.new_rollout_group_evaluation = new_rollout_group_evaluation;
  return s;
}

// No other table is touched while this one is built. The deferral table, which copies an entry
// from here, is fetched only when the deferral callback runs.
RolloutPlanningServices make_rollout_planning_services() {
  RolloutPlanningServices s;
  s.transition_to_rollout_running = transition_to_rollout_running;
  s.move_candidate_to_evaluating = move_candidate_to_evaluating;
  s.finalize_active_rollout_evaluation = [](GepaRunContext& context, GepaRunState& state,
                                            const GepaStepResources& resources) {
    return finalize_active_rollout_evaluation(context, state, resources);
  };
  // The accessor call has to stay inside the callback. Building the deferral table reads this
  // table's finalize entry, so fetching it during construction could lead back into this table's
  // unfinished initialiser.
  s.defer_active_rollout_evaluation_for_budget =
      [](GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
         std::uint64_t requested, std::uint64_t available) {
        return defer_active_rollout_evaluation_for_budget(context, state, resources, requested,
                                                          available,
                                                          engine_budget_deferral_services());
      };
  s.heldout_capacity = [](platform::workspace::WorkspaceStore& store,
                          const GepaRunContext& context,
                          std::span<const CandidateRecord> candidates) {
    return remaining_heldout_rollout_capacity(store, context, candidates);
  };
  // Names a chunk by its place in the evaluation and by its contents; no clock or random value is
  // passed in. next_row_index is read as it stands, so the id must be taken before the evaluation
  // moves on to the next rows.
  s.async_rollout_chunk_id = [](const GepaActiveEvaluation& evaluation,
                                std::span<const Json> chunk) -> Result<std::string> {
    // The evaluation's own candidate comes first, then the group members in their stored order. A
    // single evaluation of c1 gives [c1]; a group without an own candidate and with members c2 and
    // c3 gives [c2, c3].
    std::vector<std::string> candidate_ids;
    if (evaluation.candidate_id) candidate_ids.push_back(*evaluation.candidate_id);
    for (const auto& member : evaluation.candidate_evaluations)
      candidate_ids.push_back(member.candidate_id);
    std::vector<std::string> row_ids;
    // A row whose identity cannot be read fails the whole call, so no id is made from a chunk with
    // some of its rows left out.
    for (const Json& row : chunk) row_ids.push_back(TAVRO_TRY(platform::task_identity(row)));
    return rollout_chunk_id(evaluation.stage, evaluation.generation, evaluation.proposal_index,
                            evaluation.next_row_index, candidate_ids, row_ids);
  };
  return s;
}

// Copies entries from the stage and planning tables, which builds both if they do not exist yet.
// That is sound because neither of them asks for this table during its own construction.
BudgetDeferralServices make_budget_deferral_services() {
  BudgetDeferralServices s;
  s.transition_run = engine_stage_services().transition_run;
  s.persist_candidate_snapshot = persist_candidate_snapshot;
  // Taking the planner's own entry means that an evaluation closed after a deferral goes through
  // the same finalizer as one that ran out of rows to plan.
  s.finalize_active_rollout_evaluation = engine_rollout_planning_services().finalize_active_rollout_evaluation;
  // The group to close is passed by the caller as an argument of its own; this adapter does not
  // look it up in the state.
  s.finalize_active_rollout_group = [](GepaRunContext& context, GepaRunState& state,
                                       const GepaStepResources& resources,
                                       const GepaActiveEvaluation& evaluation) {
    return finalize_active_rollout_group(context, state, resources, evaluation);
  };
  s.move_to_proposer_waiting = move_to_proposer_waiting;
  return s;
}

// False when no evaluation is active, and false for an active one with an empty member list. The
// first test must stay first, as it guards the dereference in the second.
bool is_grouped(const GepaRunState& state) {
  return state.active_evaluation && !state.active_evaluation->candidate_evaluations.empty();
}

// The planning and stage tables are built here, since entries are copied out of them. This table's
// own accessor appears only inside callbacks.
GenerationServices make_generation_services() {
  GenerationServices s;
  // The choice is made anew on every call from the active evaluation, so a run can go from a
  // single candidate to a group and back through this one entry. With no active evaluation, the
  // single-candidate planner gets the call.
  s.plan_next_rollout_batch = [](GepaRunContext& context, GepaRunState& state,
                                 const GepaStepResources& resources) {
    return is_grouped(state)
               ? plan_next_rollout_group_batch(context, state, resources,
                                               engine_rollout_planning_services())
               : plan_next_rollout_batch(context, state, resources,
                                         engine_rollout_planning_services());
  };
  s.finalize_active_rollout_evaluation =
      engine_rollout_planning_services().finalize_active_rollout_evaluation;
  // The step receives the very table being filled here, so it is fetched when the callback runs;
  // asking for it in the maker's body would enter its own initialiser again. The held-out entry
  // below depends on the same delay.
  s.advance_proposer_waiting = [](GepaRunContext& context, GepaRunState& state,
                                  const GepaStepResources& resources) {
    return advance_proposer_waiting(context, state, resources, engine_generation_services(),
                                    engine_stage_services());
  };
  s.advance_heldout = [](GepaRunContext& context, GepaRunState& state,
                         const GepaStepResources& resources) {
    return advance_heldout(context, state, resources, engine_generation_services(),
                           engine_stage_services());
  };
  s.finalize_completed_run = [](GepaRunContext& context, GepaRunState& state,
                                const GepaStepResources& resources) {
    return finalize_completed_gepa_run(context, state, resources);
  };
  s.persist_candidate_snapshot = persist_candidate_snapshot;
  // The optional is passed on as the ledger gives it, so a missing value stays distinct from zero
  // remaining rollouts, and a ledger that cannot be read comes back as an error rather than as
  // either.
  s.ledger_remaining_rollouts =
      [](GepaRunContext& context) -> Result<std::optional<std::uint64_t>> {
    const auto snapshot = TAVRO_TRY(
        platform::workspace::budget_ledger_snapshot(context.workspace, context.run_id()));
    return snapshot.remaining_rollouts;
  };
  s.next_rollout_budget_breach = engine_stage_services().next_rollout_budget_breach;
  // Planning yields a job, a runtime effect and a budget reservation; the caller gets just their
  // three ids. Note that the state, second here, is the last argument of the function called.
  s.plan_proposer_runtime_job = [](GepaRunContext& context, const GepaRunState& state,
                                   const GepaStepResources& resources,
                                   std::size_t parent_index) -> Result<PlannedProposerJob> {
    const QueuedRuntimeEffect queued =
        TAVRO_TRY(plan_proposer_runtime_job(context, resources, parent_index, state));
    return PlannedProposerJob{.job_id = queued.job.job_id,
                              .runtime_effect_id = queued.effect.runtime_effect_id,
                              .reservation_id = queued.reservation.budget_reservation_id};
  };
  s.record_proposer_round_started = record_proposer_round_started;
  return s;
}

// Covers a stored job from its execution to the use of its result: success, retry, degradation,
// final failure and abort each have an entry. No other table is needed, so this one can be built
// at any point.
PendingJobServices make_pending_job_services() {
  PendingJobServices s;
  s.execute_job = [](GepaRunContext& context, const GepaRunState& state,
                     const GepaStepResources& resources, std::string_view job_id) {
    // The executor is made for this one call and holds a pointer to the state's candidate list. It
    // must not outlive the call, and it sees the candidates as they are at this moment.
    GepaRuntimeExecutor executor{.store = context.workspace,
                                 .request_cache = context.request_cache,
                                 .context = context,
                                 .container_client = resources.container_client,
                                 .run_candidates = &state.candidates};
    return executor.execute_one_pending_optimizer_job(context.run_id(), job_id);
  };
  s.emit_job_completed = [](GepaRunContext& context, GepaRunState& state, std::string_view job_id,
                            const JsonObject& payload, const RuntimeEffectOutcome& outcome,
                            double wall_seconds) {
    return emit_runtime_job_completed_event(context, state, job_id, payload, outcome,
                                            wall_seconds);
  };
  s.schedule_failed_retry = [](GepaRunContext& context, GepaRunState& state,
                               const GepaStepResources& resources, const OptimizerJob& job) {
    return schedule_failed_runtime_retry_if_allowed(context, state, resources, job);
  };
  s.degrade_failed_rollout_job = [](GepaRunContext& context, GepaRunState& state,
                                    const OptimizerJob& job) {
    return consume_failed_rollout_job_as_degraded(context, state, job);
  };
  // The failure handler gets the means to end the run as a callback, and itself supplies the
  // phase, status, message and failure details. The inner lambda captures nothing and works on the
  // context and state it is handed.
  s.consume_failed_job = [](GepaRunContext& context, GepaRunState& state,
                            const GepaStepResources&, const OptimizerJob& job) {
    return consume_failed_runtime_job(
        context, state, job,
        [](GepaRunContext& c, GepaRunState& st, GepaCursorPhase phase, std::string_view status,
           std::string_view message, Json failure) {
          return terminalize_gepa_run_state(c, st, phase, status, message, std::move(failure));
        });
  };
  // The job argument is unused: candidate, stage, example, reward and cost are all taken from the
  // stored outcome, so that record must be complete by itself.
  s.consume_rollout_outcome = [](GepaRunContext& context, GepaRunState& state,
                                 const GepaStepResources& resources, const OptimizerJob&,
                                 const StoredRolloutOutcome& stored) {
    return consume_rollout_outcome(context, state, resources,
                                   {.candidate_id = stored.candidate_id,
                                    .response = stored.response,
                                    .usage = stored.usage,
                                    .cache_key = stored.cache_key,
                                    .reward = stored.reward,
                                    .cost_usd = stored.cost_usd,
                                    .cache_hit = stored.cache_hit,
                                    .stage = stored.stage,
                                    .example_id = stored.example_id});
  };
  // Candidate, stage and example come from the stored failure; the job is passed along whole
  // beside them, together with the provider signal.
  s.consume_failed_rollout_attempt = [](GepaRunContext& context, GepaRunState& state,
                                        const OptimizerJob& job, const StoredRolloutFailure& failed,
                                        const ProviderSignal& signal) {
    return consume_failed_rollout_attempt(context, state, failed.candidate_id, failed.stage,
                                          failed.example_id, job, failed.failure, signal);
  };
  // Reports one rollout to the failure-rate tracking. A null `failure` stands for a rollout that
  // succeeded, and a null `signal` leaves the provider status code unset.
  s.record_resilience_sample = [](GepaRunContext& context, GepaRunState& state,
                                  std::string_view stage, std::string_view example_id,
                                  const FailurePayload* failure, const ProviderSignal* signal) {
    GepaRolloutSampleInput sample;
    sample.stage = std::string(stage);
    sample.example_id = std::string(example_id);
    if (signal) sample.provider_status_code = signal->status_code;
    // The sample borrows the caller's failure payload rather than owning one, so it is valid only
    // as long as that payload is.
    sample.failure = failure;
    // The presence of a failure payload alone decides this flag, whatever the payload says: a
    // sample with one is counted as an infrastructure failure, a sample without one is not.
    sample.infra_failed = failure != nullptr;
    sample.container_url = context.config.container.url.value_or("");
    // The tracking data lives in the run's cursor and is updated in place, so successive samples
    // of a run build on each other; the tolerated failure rate comes from the configuration.
    return record_rollout_resilience_sample(context.events,
                                            state.cursor.pipeline_state.rollout_resilience, sample,
                                            context.config.gepa.rollout_failure_rate_tolerance);
  };
  s.consume_proposer_outcome = [](GepaRunContext& context, GepaRunState& state,
                                  std::string_view job_id, const StoredProposerOutcome& stored) {
    return consume_proposer_outcome(context, state,
                                    {.job_id = std::string(job_id),
                                     .response = stored.response,
                                     .proposals = stored.proposals,
                                     .usage = stored.usage,
                                     .cost_usd = stored.cost_usd,
                                     .backend = stored.backend,
                                     .workspace = stored.workspace});
  };
  s.terminalize_aborted = [](GepaRunContext& context, GepaRunState& state,
                             const OptimizerError& error, std::string_view message) {
    return terminalize_aborted_gepa_run(context, state, error, message);
  };
  return s;
}

// Every table this one relies on is fetched inside a callback, so building the driver table builds
// no other, and the async table can refer back to it.
GepaDriverServices make_driver_services() {
  GepaDriverServices s;
  s.ensure_step_resources = [](GepaRunContext& context, const GepaRunState& state) {
    return ensure_step_resources(context, state);
  };
  // The phase argument is ignored; the serial step is given the state and works from that.
  s.advance_phase = [](GepaRunContext& context, GepaRunState& state,
                       const GepaStepResources& resources, GepaCursorPhase) {
    return advance_serial_phase(context, state, resources, engine_generation_services());
  };
  s.advance_pending_job = [](GepaRunContext& context, GepaRunState& state,
                             const GepaStepResources& resources, std::string_view job_id) {
    return advance_pending_runtime_job(context, state, resources, job_id,
                                       engine_pending_job_services());
  };
  // The plan must be an async one, since its async_plan() is dereferenced here without a test.
  s.advance_async = [](GepaRunContext& context, GepaRunState& state, bool from_service_tick,
                       const GepaExecutionOptions& options,
                       const GepaPipelineRuntimePlan& plan) -> Result<GepaAdvanceOutcome> {
    return advance_gepa_async_pipeline_once(context, state, from_service_tick, options,
                                            *plan.async_plan(), engine_async_pipeline_services());
  };
  s.terminalize_aborted = [](GepaRunContext& context, GepaRunState& state,
                             const OptimizerError& error, std::string_view message) {
    return terminalize_aborted_gepa_run(context, state, error, message);
  };
  s.terminalize_failed = end_run_failed;
  // Returns null when the run has no work outside its steps: the configuration asks for a serial
  // pipeline, or gives no plan at all. In the latter case the plan's error is not reported from
  // here. Otherwise the caller owns a new pool sized by the configured number of rollout workers.
  s.open_off_step_work = [](const GepaRunContext& context,
                            const tavro_optimizer_platform::Env& env)
      -> std::unique_ptr<GepaOffStepWork> {
    auto plan = GepaPipelineRuntimePlan::from_config(context.config);
    if (!plan || !plan->is_async()) return nullptr;
    return std::make_unique<RolloutJobPool>(context.config.gepa.pipeline.workers.rollout,
                                            rollout_dispatch_settings_for_run(context), env);
  };
  // Blocks the calling thread. Because the wait goes through the table, a driver handed different
  // services can wait in another way.
  s.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  // Checks run in a fixed order and the first refusal is returned: the held-out cap, then the chat
  // proposer's key, then whether the proposer can start. A configuration with several problems
  // therefore reports one at a time.
  s.check_run_start = [](const tavro_optimizer_platform::TavroOptimizerConfig& config,
                         const tavro_optimizer_platform::Env& env)
      -> tavro_optimizer_platform::Result<void> {
    // As the service refuses it at admission: such a cap fails the run after its training.
    if (auto refusal = heldout_cap_refusal(config, "gepa.max_heldout_rollouts"))
      return tavro_optimizer_platform::fail(
          tavro_optimizer_platform::OptimizerError::config(std::move(*refusal)));
    TAVRO_TRY_VOID(codex_app_server::check_chat_proposer_key(config.proposer, env));
    return check_proposer_can_start(config, env);
  };
  // Proposer sessions are held under the run's id, so the end of the run is the point to release
  // them; a later call for the same id would be asking for sessions already let go.
  s.run_ended = [](std::string_view run_id) {
    codex_app_server::release_nano_codex_run_sessions(run_id);
  };
  return s;
}

}  // namespace

// A function-local static is initialised once, on the first call, even when several threads arrive
// together. The returned reference stays the same from then on, so callers may hold on to it.
const StageServices& engine_stage_services() {
  static const StageServices services = make_stage_services();
  return services;
}
const RolloutPlanningServices& engine_rollout_planning_services() {
  static const RolloutPlanningServices services = make_rollout_planning_services();
  return services;
}
// The first call may also build the stage and planning tables, from which this one copies.
const BudgetDeferralServices& engine_budget_deferral_services() {
  static const BudgetDeferralServices services = make_budget_deferral_services();
  return services;
}
const GenerationServices& engine_generation_services() {
  static const GenerationServices services = make_generation_services();
  return services;
}
const PendingJobServices& engine_pending_job_services() {
  static const PendingJobServices services = make_pending_job_services();
  return services;
}
// The driver loop's entry into the engine: from this table its callbacks reach the generation,
// pending job and async tables as steps need them.
const GepaDriverServices& engine_driver_services() {
  static const GepaDriverServices services = make_driver_services();
  return services;
}
// Built in place rather than by a maker above. The generation, stage and pending job tables are
// completed first, and none of them asks for this one while being built.
const AsyncPipelineServices& engine_async_pipeline_services() {
  static const AsyncPipelineServices services = [] {
    AsyncPipelineServices s;
    // These are pointers and not copies; they stay valid because each points at a static that its
    // accessor never replaces.
    s.generation = &engine_generation_services();
    s.stage = &engine_stage_services();
    s.pending_job = &engine_pending_job_services();
    s.ensure_step_resources = [](GepaRunContext& context, const GepaRunState& state) {
      return ensure_step_resources(context, state);
    };
    // Lets the async pipeline run an ordinary serial step. The driver table is fetched at that
    // time, as its own advance_async entry leads back to this table.
    s.serial_step = [](GepaRunContext& context, GepaRunState& state,
                       const GepaExecutionOptions& options) {
      return advance_gepa_sync_serial_once(context, state, options, engine_driver_services());
    };
    s.terminalize_aborted = [](GepaRunContext& context, GepaRunState& state,
                               const OptimizerError& error, std::string_view message) {
      return terminalize_aborted_gepa_run(context, state, error, message);
    };
    // Runs the reviewer on one stale item. The request's program pointer must be set, as it is
    // dereferenced directly, while current_best may be null and then becomes an empty optional;
    // otherwise the record is copied into the input.
    s.review_stale_item = [](GepaRunContext& context, const StalenessReviewRequest& request) {
      codex_app_server::CodexStalenessReviewerInput input{
          .config = context.config,
          .program = *request.program,
          .current_best = request.current_best ? std::optional<CandidateRecord>(*request.current_best)
                                               : std::nullopt,
          .stale_candidates = request.stale_candidates,
          .item = request.item,
          .pool_summary = request.pool_summary,
          .workspace_dir = request.workspace_dir};
      return codex_app_server::run_codex_staleness_reviewer(input);
    };
    return s;
  }();
  return services;
}

// Declared with the driver (run/run_driver.hpp); defined here, beside the services it binds.
tavro_optimizer_platform::Result<tavro_optimizer_platform::artifacts::GepaRunResult> execute_gepa(
    tavro_optimizer_platform::TavroOptimizerConfig config) {
  // Runs with default-constructed options; a caller that needs others has to use
  // execute_gepa_with_options directly.
  return execute_gepa_with_options(std::move(config), GepaExecutionOptions{});
}

}  // namespace tavro_gepa
