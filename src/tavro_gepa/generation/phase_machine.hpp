// Engine layer `generation`, above `finalize`: the generation loop; uses the layers below it
// up to `finalize`. The async pipeline (`pipeline`) goes above it.
//
// The serial phase machine of a GEPA run: which handler runs in which cursor phase, the run
// state step shared by the whole engine (`transition_run`) and the moves that end an
// evaluation or the optimization loop.
//
// Design note
//  1. A step moves the cursor at most once: every handler and move below ends with exactly one
//     `persist_gepa_run_state` or returns an error, and an error leaves the stored cursor as it
//     was (the step's run state is discarded with the step).
//  2. A run-state move is checked by the run machine before anything is written; a refused move
//     writes no event, no transition-log row and no state-history row. A move that was
//     accepted stays accepted when a later write fails (the error is returned).
//  3. The candidate part of `transition_to_rollout_running` is skipped when the candidate is
//     already logged in the target state, so a step retried after a crash does not refuse it.
// Transitions: `transition_run` (run machine), `transition_to_rollout_running` (candidate and
// run machine), `move_to_generation_start`, `move_to_proposer_waiting`, `move_to_pre_heldout`
// (cursor phase).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/run/step_resources.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/run_state/state_machine.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::state_machine::OptimizerRunState;
using tavro_optimizer_platform::state_machine::OptimizerTransitionTrigger;

// One engine-step function of the generation loop.
using GepaStepFn = std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&,
                                                            const GepaStepResources&)>;

// The proposer job planned for one generation: what the run state records as pending.
struct PlannedProposerJob {
  std::string job_id;
  std::string runtime_effect_id;
  std::string reservation_id;
};

// The details of the proposer round that `job` starts, as its round record stores them.
Json proposer_round_details(const tavro_optimizer_platform::TavroOptimizerConfig& config,
                            const PlannedProposerJob& job, const std::string& parent_id,
                            std::uint64_t generation);
// The evaluation in progress while the proposer job of a round runs.
GepaActiveEvaluation proposer_round_evaluation(const PlannedProposerJob& job,
                                               std::size_t parent_index,
                                               const std::string& parent_id,
                                               std::uint64_t generation);

// What the generation loop calls of its neighbours (rollout planning, evaluation finishers,
// budget, candidate registry, proposer jobs, later phases). Handlers take it as a parameter so
// tests can script each neighbour; an unset member fails the step that needs it with an
// invariant error naming it.
struct GenerationServices {
  GepaStepFn plan_next_rollout_batch;
  GepaStepFn finalize_active_rollout_evaluation;
  GepaStepFn advance_proposer_waiting;
  GepaStepFn advance_heldout;
  GepaStepFn finalize_completed_run;
  std::function<Result<void>(tavro_optimizer_platform::workspace::WorkspaceStore&,
                             std::string_view run_id, const CandidateRecord&)>
      persist_candidate_snapshot;
  // The run's budget ledger: remaining rollouts (none: the ledger sets no bound).
  std::function<Result<std::optional<std::uint64_t>>(GepaRunContext&)> ledger_remaining_rollouts;
  std::function<Result<std::optional<tavro_optimizer_platform::BudgetLimitBreach>>(
      GepaRunContext&)>
      next_rollout_budget_breach;
  std::function<Result<PlannedProposerJob>(GepaRunContext&, const GepaRunState&,
                                           const GepaStepResources&, std::size_t parent_index)>
      plan_proposer_runtime_job;
  std::function<Result<void>(GepaRunContext&, std::string_view job_id, std::uint64_t generation,
                             std::string_view parent_candidate_id, const Json& details)>
      record_proposer_round_started;
};

// --- Run state step ------------------------------------------------------------------------

// Moves the run machine to `to` under `trigger`, emits "optimizer.state.transitioned", logs the
// "run" row (generation: the details' integer "generation") and stores the transition in the
// workspace state history with the machine's transition count as sequence number. Details that
// are not an object count as empty. The machine's refusal is returned before any write.
Result<void> transition_run(tavro_optimizer_platform::workspace::WorkspaceStore& store,
                            tavro_optimizer_platform::EventWriter& events,
                            tavro_optimizer_platform::state_machine::OptimizerStateMachine& machine,
                            const tavro_optimizer_platform::fsm::TransitionSink& sink,
                            OptimizerRunState to, OptimizerTransitionTrigger trigger,
                            std::string_view message, Json details,
                            const tavro_optimizer_platform::Env& env =
                                tavro_optimizer_platform::Env::process());

// The same with the run context's store, events, machine and transition log.
Result<void> transition_run(GepaRunContext& context, OptimizerRunState to,
                            OptimizerTransitionTrigger trigger, std::string_view message,
                            Json details);

// Marks rollouts of a stage starting. With a text "stage" and "candidate_id" in `details`, moves
// that candidate to the stage's evaluating state unless it is logged there already (generation:
// the details' unsigned "generation", else 0); then moves the run from "ready" or "evaluating"
// to "rollout_queueing" and from "rollout_queueing" to "rollout_running". In other run states
// the run is not moved.
Result<void> transition_to_rollout_running(GepaRunContext& context, std::string_view message,
                                           Json details);

// --- Phase moves ------------------------------------------------------------------------------

// Clears the evaluation and the pending job, persists "generation_start" ("completed") and
// reports the phase move with `message`. No run-state move.
Result<GepaAdvanceOutcome> move_to_generation_start(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    std::string_view message);

// From "evaluating" the run returns to "rollout_queueing"; then persists "proposer_waiting"
// ("completed") and reports the phase move with `message`. The evaluation is left as it is.
Result<GepaAdvanceOutcome> move_to_proposer_waiting(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    std::string_view message);

// Ends the optimization loop: fixes the optimization-selected candidate, writes the
// "pre_heldout" checkpoint, resets the heldout position and persists "heldout".
Result<GepaAdvanceOutcome> move_to_pre_heldout(GepaRunContext& context, GepaRunState& state,
                                               const GepaStepResources& resources);

// --- Phase table ----------------------------------------------------------------------------

// Which handler owns a cursor phase in the serial mode.
enum class SerialPhaseHandler {
  Initializing,
  RolloutStage,  // with the phase name as stage
  GenerationStart,
  ProposerWaiting,
  Heldout,
  Finalizing,
};

// The handler of `phase`; none for "paused" and the terminal phases, which the engine step
// answers itself.
std::optional<SerialPhaseHandler> serial_phase_handler(GepaCursorPhase phase);

// Runs the handler of the cursor phase once. A phase without a handler is the invariant error
// "GEPA cursor phase {phase} has no serial phase handler"; nothing is moved.
Result<GepaAdvanceOutcome> advance_serial_phase(GepaRunContext& context, GepaRunState& state,
                                                const GepaStepResources& resources,
                                                const GenerationServices& services);

// --- Shared helpers -------------------------------------------------------------------------

// The run state's evaluation in progress (read and replaced as a whole).
Result<std::optional<GepaActiveEvaluation>> read_active_evaluation(const GepaRunState& state);
void store_active_evaluation(GepaRunState& state, const std::optional<GepaActiveEvaluation>& value);

// The invariant error of a service the caller did not wire.
tavro_optimizer_platform::OptimizerError missing_generation_service(std::string_view name);

}  // namespace tavro_gepa
