/*
 * Moves a GEPA run through its serial phases, one step per call. advance_serial_phase looks up the
 * handler for the cursor's phase and runs it, either a function of the generation layer or a
 * callback from GenerationServices. The move_to_ functions end a phase by adjusting the shared
 * GepaRunState and then persisting it with the next cursor phase. Run-machine moves are separate
 * from cursor moves: they go through transition_run, which also feeds the workspace state history.
 * Where a step needs both, the run machine moves first and the cursor is persisted last.
 */
#include "tavro_gepa/generation/phase_machine.hpp"

#include <limits>

#include "tavro_gepa/generation/entity_machines.hpp"
#include "tavro_gepa/generation/generation_start.hpp"
#include "tavro_gepa/generation/initialization.hpp"
#include "tavro_gepa/generation/rollout_stages.hpp"
#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_optimizer_platform/run_state/run_transition.hpp"
#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"

namespace tavro_gepa {

Json proposer_round_details(const tavro_optimizer_platform::TavroOptimizerConfig& config,
                            const PlannedProposerJob& job, const std::string& parent_id,
                            std::uint64_t generation) {
  Json round = Json::object();
  round["job_id"] = job.job_id;
  round["runtime_effect_id"] = job.runtime_effect_id;
  round["parent_candidate_id"] = parent_id;
  round["generation"] = generation;
  // The key is written even when no model is configured, as null, so readers find the same set of
  // keys in each round.
  round["model"] = config.proposer.model ? Json(*config.proposer.model) : Json(nullptr);
  round["provider"] = config.proposer.provider;
  return round;
}

GepaActiveEvaluation proposer_round_evaluation(const PlannedProposerJob& job,
                                               std::size_t parent_index,
                                               const std::string& parent_id,
                                               std::uint64_t generation) {
  // The candidate recorded here is the parent being improved, since the proposer has not produced
  // a new candidate yet. The job, effect and reservation ids tie the evaluation to the planned
  // work.
  GepaActiveEvaluation evaluation;
  evaluation.stage = "proposer";
  evaluation.candidate_index = parent_index;
  evaluation.candidate_id = parent_id;
  evaluation.generation = generation;
  evaluation.planned_job_id = job.job_id;
  evaluation.effect_id = job.runtime_effect_id;
  evaluation.reservation_id = job.reservation_id;
  return evaluation;
}

namespace {

namespace sm = tavro_optimizer_platform::state_machine;
namespace ws = tavro_optimizer_platform::workspace;
using tavro_optimizer_platform::OptimizerError;

// Hands accepted run transitions to the workspace state history.
class StateHistoryWriter final : public tavro_optimizer_platform::RunTransitionStore {
 public:
  // Keeps references only, so the store and the environment must outlive the writer.
  // transition_run builds one on the stack for a single call, which satisfies this.
  StateHistoryWriter(ws::WorkspaceStore& store, const tavro_optimizer_platform::Env& env)
      : store_(store), env_(env) {}
  Result<void> record_optimizer_transition(const sm::OptimizerTransition& transition,
                                           std::uint64_t sequence_number) override {
    return ws::record_state_transition(store_, sequence_number, transition, env_);
  }

 private:
  ws::WorkspaceStore& store_;
  const tavro_optimizer_platform::Env& env_;
};

// Reads a non-negative integer whichever way the JSON value stores it. A signed 3 gives 3, while
// -1, 3.0, "3", a missing key or a non-object gives nothing. Without the sign check, -1 would turn
// into the largest 64-bit value.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// The object check comes first so that details of another JSON type count as having no such
// member.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Candidate transitions take a signed generation. Values above the signed maximum,
// 9223372036854775807, are held at that maximum, because a plain cast would make them negative.
std::int64_t clamp_generation(std::uint64_t generation) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(generation > kMax ? kMax : generation);
}

Result<GepaAdvanceOutcome> run_step(const GepaStepFn& fn, std::string_view name,
                                    GepaRunContext& context, GepaRunState& state,
                                    const GepaStepResources& resources) {
  // Calling an empty std::function throws, so an unset service is turned into an error result that
  // carries its name.
  if (!fn) return fail(missing_generation_service(name));
  return fn(context, state, resources);
}

}  // namespace

tavro_optimizer_platform::OptimizerError missing_generation_service(std::string_view name) {
  return OptimizerError::Invariant{"generation loop service " + std::string(name) +
                                   " is not wired"};
}

Result<std::optional<GepaActiveEvaluation>> read_active_evaluation(const GepaRunState& state) {
  return state.active_evaluation;
}

void store_active_evaluation(GepaRunState& state,
                             const std::optional<GepaActiveEvaluation>& value) {
  state.active_evaluation = value;
}

Result<void> transition_run(ws::WorkspaceStore& store, tavro_optimizer_platform::EventWriter& events,
                            sm::OptimizerStateMachine& machine,
                            const tavro_optimizer_platform::fsm::TransitionSink& sink,
                            OptimizerRunState to, OptimizerTransitionTrigger trigger,
                            std::string_view message, Json details,
                            const tavro_optimizer_platform::Env& env) {
  // The writer lives just for this call. It adapts the workspace store to the interface through
  // which the platform's transition_run hands over the accepted transition.
  StateHistoryWriter history(store, env);
  TAVRO_TRY(tavro_optimizer_platform::transition_run(events, history, machine, sink, to, trigger,
                                                     message, std::move(details), env));
  return {};
}

Result<void> transition_run(GepaRunContext& context, OptimizerRunState to,
                            OptimizerTransitionTrigger trigger, std::string_view message,
                            Json details) {
  // No environment is passed, so this overload uses the process environment, the default of the
  // longer one.
  return transition_run(context.workspace, context.events, context.state_machine,
                        context.transition_log.sink(), to, trigger, message, std::move(details));
}

Result<void> transition_to_rollout_running(GepaRunContext& context, std::string_view message,
                                           Json details) {
  // The candidate is handled before the run, so an error in the candidate move returns while the
  // run state is still unchanged. If either text is absent, just the run part is carried out.
  const auto stage = text_member(details, "stage");
  const auto candidate_id = text_member(details, "candidate_id");
  if (stage && candidate_id) {
    // A stage for which no candidate move is defined gives nothing here, and the candidate is then
    // left where it is.
    if (auto move = machines::rollout_start_candidate_move(*stage)) {
      const auto sink = context.transition_log.sink();
      // The state comes from the transition log rather than from the run state in memory, so it
      // also reflects moves logged by an earlier attempt at this step.
      const auto latest = TAVRO_TRY(machines::latest_candidate_state(sink, *candidate_id));
      if (latest != machines::CandidateEntity::state_name(move->first)) {
        const std::uint64_t generation = unsigned_member(details, "generation").value_or(0);
        TAVRO_TRY(machines::transition_candidate(sink, *candidate_id, move->first, move->second,
                                                 clamp_generation(generation), std::nullopt,
                                                 details));
      }
    }
  }
  const auto state = context.state_machine.state();
  // The two checks form a ladder. From Ready or Evaluating both transitions run, from
  // RolloutQueueing only the second does, and from RolloutRunning neither does, so calling again
  // while rollouts run does not move the run.
  if (state == OptimizerRunState::Ready || state == OptimizerRunState::Evaluating) {
    TAVRO_TRY_VOID(transition_run(context, OptimizerRunState::RolloutQueueing,
                                  OptimizerTransitionTrigger::RolloutsQueued, message, details));
  }
  // The state is read again because the transition above may just have changed it; the copy in
  // `state` would still say Ready or Evaluating. `details` was copied for the first transition and
  // can be moved away in this last use.
  if (context.state_machine.state() == OptimizerRunState::RolloutQueueing) {
    TAVRO_TRY_VOID(transition_run(context, OptimizerRunState::RolloutRunning,
                                  OptimizerTransitionTrigger::RolloutsStarted, message,
                                  std::move(details)));
  }
  return {};
}

Result<GepaAdvanceOutcome> move_to_generation_start(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    std::string_view message) {
  // Everything that refers to the finished work is cleared before persisting, so the state handed
  // over with the GenerationStart phase no longer points to an old job, effect or reservation.
  state.active_evaluation.reset();
  state.cursor.pending_job_id.reset();
  state.cursor.pending_effect_id.reset();
  state.cursor.pending_reservation_ids.clear();
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, GepaCursorPhase::GenerationStart,
                                        "completed", std::string(message), {}));
  return GepaAdvanceOutcome::phase_moved(context.run_id(), "generation_start",
                                         std::string(message));
}

Result<GepaAdvanceOutcome> move_to_proposer_waiting(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    std::string_view message) {
  // Other run states are left alone, so a caller that has already left Evaluating can use this
  // move too. The transition precedes the persist: if the persist fails, the run is already in
  // RolloutQueueing and a repeated call skips this block.
  if (context.state_machine.state() == OptimizerRunState::Evaluating) {
    TAVRO_TRY_VOID(transition_run(context, OptimizerRunState::RolloutQueueing,
                                  OptimizerTransitionTrigger::EvaluationFinished,
                                  "Candidate evaluation finished",
                                  Json{{"generation", state.cursor.generation}}));
  }
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, GepaCursorPhase::ProposerWaiting,
                                        "completed", std::string(message), {}));
  return GepaAdvanceOutcome::phase_moved(context.run_id(), "proposer_waiting",
                                         std::string(message));
}

Result<GepaAdvanceOutcome> move_to_pre_heldout(GepaRunContext& context, GepaRunState& state,
                                               const GepaStepResources& resources) {
  static constexpr std::string_view kMessage = "optimization loop completed before heldout";
  // A selection made earlier is kept. Otherwise the current best is copied, and if there is no
  // best either, the selection stays empty.
  if (!state.optimization_selected_candidate_index) {
    state.optimization_selected_candidate_index = state.best_candidate_index;
  }
  // The checkpoint refers to the best candidate, or to the first one when no best is known. With
  // no candidates at all it carries neither an index nor an id.
  std::optional<std::size_t> reference = state.best_candidate_index;
  if (!reference && !state.candidates.empty()) reference = 0;
  std::optional<std::string> reference_id;
  // The range check guards the vector access. An index past the end still goes to the checkpoint,
  // but without a candidate id.
  if (reference && *reference < state.candidates.size()) {
    reference_id = state.candidates[*reference].candidate_id;
  }
  JsonObject metadata;
  metadata["stage"] = "pre_heldout";
  metadata["heldout_rows"] = resources.heldout_rows.size();
  // The checkpoint is recorded before the heldout position and the active evaluation are reset, so
  // it receives the state as the loop left it. An error here returns before the cursor is
  // persisted as Heldout.
  TAVRO_TRY_VOID(record_run_state_checkpoint(context, state, reference,
                                             {.generation = std::nullopt,
                                              .checkpoint_kind = "pre_heldout",
                                              .status = "completed",
                                              .reason = std::string(kMessage),
                                              .candidate_id = reference_id,
                                              .evaluation_stage = "pre_heldout",
                                              .metadata = std::move(metadata)}));
  state.heldout_candidate_index = 0;
  state.active_evaluation.reset();
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, GepaCursorPhase::Heldout,
                                        "completed", std::string(kMessage), {}));
  return GepaAdvanceOutcome::phase_moved(context.run_id(), "pre_heldout", std::string(kMessage));
}

std::optional<SerialPhaseHandler> serial_phase_handler(GepaCursorPhase phase) {
  using P = GepaCursorPhase;
  using H = SerialPhaseHandler;
  // The switch has no default, so a compiler can warn when a new phase is not listed. The return
  // after it covers values outside the enumeration.
  switch (phase) {
    case P::Initializing: return H::Initializing;
    // These three phases share one handler, which tells them apart by the phase name that
    // advance_serial_phase passes as the stage.
    case P::SeedFullTrain:
    case P::CandidateMinibatch:
    case P::CandidateFullTrain: return H::RolloutStage;
    case P::GenerationStart: return H::GenerationStart;
    case P::ProposerWaiting: return H::ProposerWaiting;
    case P::Heldout: return H::Heldout;
    case P::Finalizing: return H::Finalizing;
    case P::Paused:
    case P::Completed:
    case P::Failed:
    case P::Cancelled: return std::nullopt;
  }
  return std::nullopt;
}

Result<GepaAdvanceOutcome> advance_serial_phase(GepaRunContext& context, GepaRunState& state,
                                                const GepaStepResources& resources,
                                                const GenerationServices& services) {
  // The phase is copied first because handlers receive the state by mutable reference; the stage
  // name and the error text stay tied to the phase the step began in.
  const GepaCursorPhase phase = state.cursor.phase;
  const auto handler = serial_phase_handler(phase);
  if (!handler) {
    return fail(OptimizerError::Invariant{"GEPA cursor phase " + std::string(as_str(phase)) +
                                          " has no serial phase handler"});
  }
  switch (*handler) {
    case SerialPhaseHandler::Initializing:
      return advance_initializing(context, state, resources, services);
    case SerialPhaseHandler::RolloutStage:
      return advance_rollout_stage(context, state, resources, as_str(phase), services);
    case SerialPhaseHandler::GenerationStart:
      return advance_generation_start(context, state, resources, services);
    case SerialPhaseHandler::ProposerWaiting:
      return run_step(services.advance_proposer_waiting, "advance_proposer_waiting", context,
                      state, resources);
    case SerialPhaseHandler::Heldout:
      // Called on every step in Heldout and again in Finalizing, before the service runs, so it
      // also happens when that service is unset or fails.
      release_proposer_round_keep(context);
      return run_step(services.advance_heldout, "advance_heldout", context, state, resources);
    case SerialPhaseHandler::Finalizing:
      release_proposer_round_keep(context);
      return run_step(services.finalize_completed_run, "finalize_completed_gepa_run", context,
                      state, resources);
  }
  // Reached only if the handler value lies outside the enumeration, as each named case returns.
  return fail(OptimizerError::Invariant{"GEPA cursor phase has no serial phase handler"});
}

}  // namespace tavro_gepa
