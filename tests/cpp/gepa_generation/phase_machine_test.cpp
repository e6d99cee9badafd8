/*
 * Exercises the serial phase dispatcher, the logged run transitions and the cursor moves on a run
 * context kept in a temporary directory, then reads the results back from the transition log,
 * event feed, history table and checkpoints. The fixture tests call open() first, because context_
 * and state_ are empty until then. Neighbouring services are small lambdas in services_, so
 * dispatch can be seen without the work behind it. Progress is held in two places that are checked
 * separately: the run state in context_->state_machine and the phase in state_->cursor. A cursor
 * move can store a new phase while the run state stays where it was.
 */
#include "tavro_gepa/generation/phase_machine.hpp"

#include <gtest/gtest.h>

#include "phase_machine_test_support.hpp"
#include "tavro_gepa/generation/entity_machines.hpp"

namespace tavro_gepa {
namespace {

using namespace testing_support;
using RS = sm::OptimizerRunState;
using RT = sm::OptimizerTransitionTrigger;
using P = GepaCursorPhase;

class PhaseMachineTest : public GenerationTest {};

TEST(SerialPhaseTableTest, EveryPhaseHasItsHandlerOrNone) {
  using H = SerialPhaseHandler;
  // The seed, minibatch and full-train phases share the RolloutStage handler, while the paused and
  // ended phases map to nullopt. The table is written by hand, so a phase added to the enum is
  // covered only once it gets a row here.
  const std::pair<P, std::optional<H>> table[] = {
      {P::Initializing, H::Initializing},     {P::SeedFullTrain, H::RolloutStage},
      {P::GenerationStart, H::GenerationStart}, {P::ProposerWaiting, H::ProposerWaiting},
      {P::CandidateMinibatch, H::RolloutStage}, {P::CandidateFullTrain, H::RolloutStage},
      {P::Heldout, H::Heldout},               {P::Finalizing, H::Finalizing},
      {P::Paused, std::nullopt},              {P::Completed, std::nullopt},
      {P::Failed, std::nullopt},              {P::Cancelled, std::nullopt},
  };
  for (auto [phase, handler] : table) EXPECT_EQ(serial_phase_handler(phase), handler) << as_str(phase);
}

TEST_F(PhaseMachineTest, DispatchRunsThePhaseHandlerAndRefusesPhasesWithout) {
  open();
  std::vector<std::string> called;
  // The name is captured by value because the returned lambda outlives this call's parameter. The
  // called list is captured by reference so that all three scripts append to one ordered record.
  auto script = [&called](std::string name) {
    return [&called, name](GepaRunContext& c, GepaRunState&, const GepaStepResources&)
               -> Result<GepaAdvanceOutcome> {
      called.push_back(name);
      return GepaAdvanceOutcome::phase_moved(c.run_id(), name, name);
    };
  };
  services_.advance_proposer_waiting = script("proposer_waiting");
  services_.advance_heldout = script("heldout");
  services_.finalize_completed_run = script("finalizing");
  // The phase is set directly on the cursor, so no move function takes part and only the choice of
  // service is tested. The exact list compared below also shows that each service ran once per
  // dispatch.
  for (P phase : {P::ProposerWaiting, P::Heldout, P::Finalizing}) {
    state_->cursor.phase = phase;
    auto outcome = advance_serial_phase(*context_, *state_, resources(), services_);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
  }
  EXPECT_EQ(called, (std::vector<std::string>{"proposer_waiting", "heldout", "finalizing"}));
  // A candidate phase without its evaluation reaches the rollout stage handler.
  state_->cursor.phase = P::CandidateFullTrain;
  auto missing = advance_serial_phase(*context_, *state_, resources(), services_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "optimizer invariant violated: phase candidate_full_train has no active candidate "
            "evaluation");

  for (P phase : {P::Paused, P::Completed, P::Failed, P::Cancelled}) {
    state_->cursor.phase = phase;
    auto refused = advance_serial_phase(*context_, *state_, resources(), services_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "optimizer invariant violated: GEPA cursor phase " +
                                               std::string(as_str(phase)) +
                                               " has no serial phase handler");
  }
  // With no services set, dispatch still finds the heldout handler but gets an invariant error
  // naming the missing service. This differs from the refusals above, where the phase has no
  // handler at all.
  GenerationServices none;
  state_->cursor.phase = P::Heldout;
  auto unwired = advance_serial_phase(*context_, *state_, resources(), none);
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().to_string(),
            "optimizer invariant violated: generation loop service advance_heldout is not wired");
  // None of the dispatches above, whether scripted, refused or unwired, stored a checkpoint.
  // Saving the cursor belongs to the move functions, not to dispatch.
  EXPECT_TRUE(checkpoints().empty());
}

// No proposer round comes once the run is in heldout, so its handlers let go of what only the
// rounds read; the phases before keep it for the next round.
TEST_F(PhaseMachineTest, HeldoutAndFinalizingLetGoOfTheProposerRoundsKeep) {
  open();
  auto moved = [](GepaRunContext& c, GepaRunState&,
                  const GepaStepResources&) -> Result<GepaAdvanceOutcome> {
    return GepaAdvanceOutcome::phase_moved(c.run_id(), "x", "x");
  };
  services_.advance_proposer_waiting = moved;
  services_.advance_heldout = moved;
  services_.finalize_completed_run = moved;
  const std::pair<P, bool> cases[] = {
      {P::ProposerWaiting, true}, {P::Heldout, false}, {P::Finalizing, false}};
  for (auto [phase, kept] : cases) {
    // The kept data is filled in again for each phase. Without that, the heldout case would leave
    // nothing behind and the finalizing case would pass without releasing anything.
    GepaRunContext& c = *context_;
    c.proposer_candidate_texts.assign(1, ProposerCandidateText{});
    c.proposer_candidate_texts[0].stamp = 1;
    c.proposer_candidate_records = {CandidateRecord{}};
    c.kept_proposer_request = KeptProposerRequest{};
    c.kept_proposer_request->job_id = "job";
    state_->cursor.phase = phase;
    auto outcome = advance_serial_phase(c, *state_, resources(), services_);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(c.proposer_candidate_texts.size(), kept ? 1u : 0u) << as_str(phase);
    EXPECT_EQ(c.proposer_candidate_records.size(), kept ? 1u : 0u) << as_str(phase);
    EXPECT_EQ(c.kept_proposer_request.has_value(), kept) << as_str(phase);
    EXPECT_FALSE(c.proposer_evidence) << as_str(phase);
    // When kept is true this condition is false whatever the chains hold, so the line only
    // constrains the heldout and finalizing cases.
    EXPECT_FALSE(c.proposer_digest_chains && !kept) << as_str(phase);
  }
}

TEST_F(PhaseMachineTest, TransitionRunLogsEmitsAndStoresWithDetailsAndGeneration) {
  open();
  const auto events_before = event_types().size();
  const auto history_before = history_rows();
  // Details that are not an object are dropped: the row's metadata ends up with just "message" and
  // "at", which is the size of 2 checked below.
  ASSERT_TRUE(transition_run(*context_, RS::Ready, RT::ContainerReady, "inputs", Json("text")));
  // An integer "generation" in the details becomes the row's generation, here 3, and "stage" is
  // carried over. The "message" key loses to the argument, so "queued" is logged and "replaced" is
  // not.
  ASSERT_TRUE(transition_run(*context_, RS::RolloutQueueing, RT::RolloutsQueued, "queued",
                             Json{{"generation", 3}, {"stage", "x"}, {"message", "replaced"}}));
  // A generation given as the string "3" is not converted, so the row has no generation.
  ASSERT_TRUE(transition_run(*context_, RS::RolloutRunning, RT::RolloutsStarted, "running",
                             Json{{"generation", "3"}}));
  auto rows = log_rows("run");
  ASSERT_EQ(rows.size(), 4u);  // the opening move and these three
  EXPECT_EQ(rows[1].from_state, "initializing");
  EXPECT_EQ(rows[1].to_state, "ready");
  EXPECT_FALSE(rows[1].generation.has_value());
  EXPECT_EQ(rows[1].metadata.size(), 2u);
  EXPECT_EQ(rows[1].metadata["message"], "inputs");
  EXPECT_TRUE(rows[1].metadata["at"].is_string());
  EXPECT_EQ(rows[2].generation, 3);
  EXPECT_EQ(rows[2].metadata["message"], "queued");
  EXPECT_EQ(rows[2].metadata["stage"], "x");
  EXPECT_FALSE(rows[3].generation.has_value());
  // Stored history and events are compared with counts taken after open(), which leaves out what
  // opening wrote. The in-memory history is checked as a total instead: one opening move plus
  // three gives 4.
  EXPECT_EQ(history_rows(), history_before + 3);
  auto types = event_types();
  ASSERT_EQ(types.size(), events_before + 3);
  EXPECT_EQ(types.back(), "optimizer.state.transitioned");
  EXPECT_EQ(context_->state_machine.history().size(), 4u);
}

// A move that the state machine does not allow must be refused before anything is written.
// Otherwise the event feed, the history table and the log would describe a state the run never
// entered, so all three are counted on both sides of the call.
TEST_F(PhaseMachineTest, RefusedRunMoveWritesNothingAndMovesNothing) {
  open();
  const auto events_before = event_types().size();
  const auto history_before = history_rows();
  const auto rows_before = log_rows("run").size();
  auto refused = transition_run(*context_, RS::Proposing, RT::ProposerStarted, "nope", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OptimizerError::StateTransition>());
  EXPECT_EQ(event_types().size(), events_before);
  EXPECT_EQ(history_rows(), history_before);
  EXPECT_EQ(log_rows("run").size(), rows_before);
  EXPECT_EQ(context_->state_machine.state(), RS::Initializing);

  EXPECT_TRUE(checkpoints().empty());
}

TEST_F(PhaseMachineTest, RolloutRunningMovesCandidateAndRunOnlyWhereNeeded) {
  open();
  move_run(RS::Ready);
  auto sink = context_->transition_log.sink();
  // Registers the candidate first, as its move to minibatch evaluation starts from that state.
  // This row is the first of the two candidate rows expected below.
  ASSERT_TRUE(machines::transition_candidate(sink, "cand", machines::CandidateState::Registered,
                                             machines::CandidateTrigger::Registered, 0,
                                             std::nullopt, Json::object()));
  const Json details{{"stage", "candidate_minibatch"}, {"candidate_id", "cand"}, {"generation", 2}};
  // From Ready the run reaches RolloutRunning in two logged steps, first rollout_queueing and then
  // rollout_running, which is why the last two run rows are checked. The stage in the details
  // picks the candidate's target state, and both entities take generation 2 from the same details.
  ASSERT_TRUE(transition_to_rollout_running(*context_, "Minibatch started", details));
  EXPECT_EQ(context_->state_machine.state(), RS::RolloutRunning);
  auto candidate_rows = log_rows("candidate");
  ASSERT_EQ(candidate_rows.size(), 2u);
  EXPECT_EQ(candidate_rows[1].to_state, "minibatch_evaluating");
  EXPECT_EQ(candidate_rows[1].generation, 2);
  EXPECT_EQ(candidate_rows[1].metadata, details);
  auto run_rows = log_rows("run");
  EXPECT_EQ(run_rows[run_rows.size() - 2].to_state, "rollout_queueing");
  EXPECT_EQ(run_rows.back().to_state, "rollout_running");
  EXPECT_EQ(run_rows.back().generation, 2);

  // Again: the candidate is already logged there and the run is already running.
  const auto history = context_->state_machine.history().size();
  ASSERT_TRUE(transition_to_rollout_running(*context_, "retried", details));
  EXPECT_EQ(log_rows("candidate").size(), 2u);
  EXPECT_EQ(context_->state_machine.history().size(), history);

  // From "evaluating" a proposer stage only moves the run.
  ASSERT_TRUE(context_->state_machine.transition(RS::Evaluating, RT::RolloutsFinished, "", Json::object()));
  ASSERT_TRUE(transition_to_rollout_running(*context_, "proposer",
                                            Json{{"stage", "proposer"}, {"candidate_id", "cand"}}));
  EXPECT_EQ(log_rows("candidate").size(), 2u);
  EXPECT_EQ(context_->state_machine.state(), RS::RolloutRunning);

  // A candidate move the machine refuses ends the call before any run move.
  ASSERT_TRUE(context_->state_machine.transition(RS::Evaluating, RT::RolloutsFinished, "", Json::object()));
  // The candidate's last logged state is still minibatch_evaluating, and the move for the heldout
  // stage is not allowed from there. Because the candidate moves first, the run is left in
  // Evaluating instead of running ahead of its candidate.
  auto refused = transition_to_rollout_running(
      *context_, "heldout", Json{{"stage", "heldout"}, {"candidate_id", "cand"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OptimizerError::StateTransition>());
  EXPECT_EQ(context_->state_machine.state(), RS::Evaluating);
}

// The evaluation and all three pending cursor fields are filled beforehand, so finding them empty
// afterwards proves they were cleared. A leftover would tie the new generation to finished work.
TEST_F(PhaseMachineTest, MoveToGenerationStartClearsTheEvaluationAndPendingJob) {
  open();
  state_->active_evaluation = evaluation_at("seed_full_train");
  state_->cursor.pending_job_id = "job";
  state_->cursor.pending_effect_id = "effect";
  state_->cursor.pending_reservation_ids = {"r1"};
  const auto history = context_->state_machine.history().size();
  auto outcome = move_to_generation_start(*context_, *state_, resources(), "seed evaluated");
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action, GepaTickAction::phase_moved("run-g", "generation_start"));
  EXPECT_EQ(outcome->message, "seed evaluated");
  EXPECT_FALSE(outcome->terminal);
  // Only the cursor moves here; the run's own state machine gains no entry.
  EXPECT_EQ(context_->state_machine.history().size(), history);
  // Restoring from the context reads the saved state, so the checks below cover what a resumed run
  // would see and not just the object in memory.
  auto stored = restore_gepa_run_state(*context_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cursor.phase, P::GenerationStart);
  EXPECT_FALSE(stored->active_evaluation.has_value());
  EXPECT_FALSE(stored->cursor.pending_job_id.has_value());
  EXPECT_FALSE(stored->cursor.pending_effect_id.has_value());
  EXPECT_TRUE(stored->cursor.pending_reservation_ids.empty());
  // One call stores one cursor checkpoint. Its candidate is NULL, while its generation is a stored
  // 0, which the row type keeps apart from NULL.
  EXPECT_EQ(checkpoints(), (std::vector<CheckpointRow>{{1, "gepa_cursor", "completed", {}, 0}}));
}

TEST_F(PhaseMachineTest, MoveToProposerWaitingLeavesEvaluatingOnlyFromEvaluating) {
  open();
  move_run(RS::Ready);
  state_->active_evaluation = evaluation_at("candidate_minibatch");
  // From Ready the run state has nothing to leave, so only the cursor moves. Unlike the move to
  // generation start, this one keeps the active evaluation.
  auto outcome = move_to_proposer_waiting(*context_, *state_, resources(), "rejected");
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(context_->state_machine.state(), RS::Ready);
  EXPECT_EQ(outcome->action, GepaTickAction::phase_moved("run-g", "proposer_waiting"));
  EXPECT_TRUE(state_->active_evaluation.has_value());

  move_run(RS::Evaluating);
  state_->cursor.generation = 4;
  ASSERT_TRUE(move_to_proposer_waiting(*context_, *state_, resources(), "finished"));
  // From Evaluating the run goes back to RolloutQueueing, with generation 4 taken from the cursor.
  // The logged message is a fixed text, not the "finished" argument.
  EXPECT_EQ(context_->state_machine.state(), RS::RolloutQueueing);
  auto last = log_rows("run").back();
  EXPECT_EQ(last.trigger, "evaluation_finished");
  EXPECT_EQ(last.generation, 4);
  EXPECT_EQ(last.metadata["message"], "Candidate evaluation finished");
  auto stored = restore_gepa_run_state(*context_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cursor.phase, P::ProposerWaiting);
  // Both calls stored a cursor checkpoint, including the first, which did not move the run.
  EXPECT_EQ(checkpoints().size(), 2u);
}

TEST_F(PhaseMachineTest, PreHeldoutWithoutBestUsesTheFirstCandidate) {
  open();
  state_->candidates = {candidate_with("a"), candidate_with("b", candidate_with("a").candidate_id)};
  // Index 5 lies outside the two candidates, so reading 0 afterwards shows that the move replaced
  // it and did not merely keep a default.
  state_->heldout_candidate_index = 5;
  state_->active_evaluation = evaluation_at("proposer");
  auto outcome = move_to_pre_heldout(*context_, *state_, resources());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // The action reports "pre_heldout", but the phase stored in the cursor is Heldout, as the
  // restored state below shows. Code that reads the action must not expect the two names to match.
  EXPECT_EQ(outcome->action, GepaTickAction::phase_moved("run-g", "pre_heldout"));
  EXPECT_EQ(outcome->message, "optimization loop completed before heldout");
  EXPECT_FALSE(state_->optimization_selected_candidate_index.has_value());
  EXPECT_EQ(state_->heldout_candidate_index, 0u);
  EXPECT_FALSE(state_->active_evaluation.has_value());
  const std::string first = state_->candidates[0].candidate_id;
  // The pre_heldout checkpoint comes before the cursor checkpoint. The first row carries a
  // candidate and no generation, the second a generation and no candidate.
  EXPECT_EQ(checkpoints(), (std::vector<CheckpointRow>{{1, "pre_heldout", "completed", first, {}},
                                                       {2, "gepa_cursor", "completed", {}, 0}}));
  auto pre = context_->workspace.latest_checkpoint("run-g", "pre_heldout");
  // The lookup can fail or can succeed with no checkpoint, so both layers are tested before the
  // double dereference.
  ASSERT_TRUE(pre && pre->has_value());
  EXPECT_EQ((*pre)->best_candidate_id, first);
  EXPECT_EQ((*pre)->snapshot["best_idx"], 0);
  // The count of 1 comes from the single heldout row that resources() supplies.
  EXPECT_EQ((*pre)->metadata["heldout_rows"], 1);
  EXPECT_EQ((*pre)->evaluation_stage, "pre_heldout");
  auto stored = restore_gepa_run_state(*context_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cursor.phase, P::Heldout);

  // With a best candidate it becomes the optimization-selected one.
  state_->best_candidate_index = 1;
  ASSERT_TRUE(move_to_pre_heldout(*context_, *state_, resources()));
  EXPECT_EQ(state_->optimization_selected_candidate_index, 1u);
}

}  // namespace
}  // namespace tavro_gepa
