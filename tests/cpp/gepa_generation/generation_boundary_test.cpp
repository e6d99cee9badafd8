/*
 * Checks the step that closes a generation, and how it fits between its neighbours in a serial
 * run. The first three tests call complete_generation_boundary directly and look at the run's
 * state, its checkpoints and the restored cursor. The last one drives advance_serial_phase from a
 * new run to the heldout phase, with scripted services in place of the rollout and proposer work.
 * State passes from step to step only through what is persisted, because the context is reopened
 * each time, so a step that forgets to save shows up as a wrong message or phase.
 */
#include "tavro_gepa/generation/generation_boundary.hpp"

#include <gtest/gtest.h>

#include "phase_machine_test_support.hpp"
#include "tavro_gepa/generation/initialization.hpp"

namespace tavro_gepa {
namespace {

using namespace testing_support;
using RS = sm::OptimizerRunState;
using RT = sm::OptimizerTransitionTrigger;
using P = GepaCursorPhase;

class GenerationBoundaryTest : public GenerationTest {};

TEST_F(GenerationBoundaryTest, ClosesTheGenerationAndAdvancesTheCounter) {
  open();
  move_run(RS::Ready);
  move_run(RS::RolloutQueueing);
  CandidateRecord seed = candidate_with("s");
  state_->candidates = {seed, candidate_with("c", seed.candidate_id)};
  state_->best_candidate_index = 0;
  // A nonzero generation, a proposal index, a queued proposal and an active evaluation are set up
  // so that the checks can tell a reset value from one that was empty all along.
  state_->cursor.generation = 2;
  state_->cursor.proposal_index = 3;
  state_->proposal_queue = {ProposedCandidate{}};
  state_->cursor.pending_job_id = "kept";
  state_->active_evaluation = evaluation_at("candidate_minibatch");
  auto outcome = complete_generation_boundary(*context_, *state_, resources());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action, GepaTickAction::phase_moved("run-g", "generation_boundary"));
  EXPECT_EQ(outcome->message, "generation evaluation completed");
  EXPECT_EQ(context_->state_machine.state(), RS::Ready);
  auto run = log_rows("run").back();
  EXPECT_EQ(run.trigger, "evaluation_finished");
  EXPECT_EQ(run.generation, 2);
  auto types = event_types();
  EXPECT_NE(std::find(types.begin(), types.end(), "frontier.snapshot"), types.end());
  // The boundary checkpoint is written first and still carries generation 2, the one being closed.
  // The cursor checkpoint follows with generation 3, so restoring from it continues with the next
  // generation.
  EXPECT_EQ(checkpoints(),
            (std::vector<CheckpointRow>{{1, "generation_boundary", "completed", seed.candidate_id, 2},
                                        {2, "gepa_cursor", "completed", seed.candidate_id, 3}}));
  // Reading the state back from storage, and not from memory, proves that the reset was persisted.
  auto stored = restore_gepa_run_state(*context_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cursor.phase, P::GenerationStart);
  EXPECT_EQ(stored->cursor.generation, 3u);
  EXPECT_EQ(stored->cursor.proposal_index, 0u);
  EXPECT_TRUE(stored->proposal_queue.empty());
  EXPECT_FALSE(stored->active_evaluation.has_value());
  // Closing a generation clears the proposals and the evaluation but does not touch a pending job.
  EXPECT_EQ(stored->cursor.pending_job_id, "kept");
}

TEST_F(GenerationBoundaryTest, InReadyWithoutBestMakesNoRunMoveAndNamesNoCandidate) {
  open();
  move_run(RS::Ready);
  state_->candidates = {candidate_with("s")};
  // The run is already in Ready, so closing the generation must add no row to its history. The
  // count is taken after the setup move to leave that one out.
  const auto history = context_->state_machine.history().size();
  ASSERT_TRUE(complete_generation_boundary(*context_, *state_, resources()));
  EXPECT_EQ(context_->state_machine.history().size(), history);
  auto boundary = context_->workspace.latest_checkpoint("run-g", "generation_boundary");
  // Two layers are checked: whether the lookup succeeded, and whether it found a checkpoint.
  ASSERT_TRUE(boundary && boundary->has_value());
  EXPECT_FALSE((*boundary)->candidate_id.has_value());
  EXPECT_FALSE((*boundary)->best_candidate_id.has_value());
  EXPECT_EQ((*boundary)->snapshot["best_idx"], nullptr);
  EXPECT_EQ((*boundary)->snapshot["best_candidate_id"], nullptr);
  // The metadata names generation 0, the one that was closed, although the cursor moves on in the
  // same call.
  EXPECT_EQ((*boundary)->metadata, (JsonObject{{"generation", 0}, {"stage", "generation_complete"}}));
}

TEST_F(GenerationBoundaryTest, AClosedRunIsNotMovedBackToReady) {
  open();
  move_run(RS::Ready);
  move_run(RS::RolloutQueueing);
  // From RolloutQueueing alone the boundary would move the run to Ready, as in the first test.
  // Failed has to block that move, while the cursor still advances from 0 to 1.
  ASSERT_TRUE(context_->state_machine.transition(RS::Failed, RT::FailureRaised, "", Json::object()));
  state_->candidates = {candidate_with("s")};
  const auto history = context_->state_machine.history().size();
  ASSERT_TRUE(complete_generation_boundary(*context_, *state_, resources()));
  EXPECT_EQ(context_->state_machine.history().size(), history);
  EXPECT_EQ(state_->cursor.generation, 1u);
}

// One run from initialization to the heldout phase, step by step as the serial driver runs it,
// each step on a freshly opened context and restored run state. The neighbours are scripted:
// the rollout planner scores every row at once, the seed finisher accepts the seed, the
// proposer job's outcome is consumed with no proposals, and the proposer-waiting phase finds
// the generation used up.
TEST_F(GenerationBoundaryTest, ScriptedRunThroughSeedGenerationAndBoundary) {
  config_.seed_candidate = {{"prompt", "seed text"}};
  // With a limit of one, the generation start phase plans a proposer job at generation 0 and goes
  // on to heldout once the counter reaches 1.
  config_.gepa.max_generations = 1;
  const std::vector<Json> train = {Json{{"id", "e1"}}, Json{{"id", "e2"}}};
  services_.plan_next_rollout_batch = [](GepaRunContext& c, GepaRunState& s,
                                         const GepaStepResources& r) -> Result<GepaAdvanceOutcome> {
    // The evaluation is a local copy, so the new scores count only after store_active_evaluation
    // puts it back. Persisting has to come after that, or the reopened context in the next step
    // would restore an evaluation without scores.
    auto evaluation = *TAVRO_TRY(read_active_evaluation(s));
    for (const auto& id : evaluation.row_ids) evaluation.scores.push_back({id, id, 0.75});
    s.rollout_count += evaluation.row_ids.size();
    store_active_evaluation(s, evaluation);
    TAVRO_TRY_VOID(persist_gepa_run_state(c, s, r, s.cursor.phase, "completed",
                                          std::string("rollout batch scored"), {}));
    return GepaAdvanceOutcome::phase_moved(c.run_id(), "seed_full_train", "rollout batch scored");
  };
  services_.finalize_active_rollout_evaluation =
      [](GepaRunContext& c, GepaRunState& s, const GepaStepResources& r) -> Result<GepaAdvanceOutcome> {
    auto evaluation = *TAVRO_TRY(read_active_evaluation(s));
    CandidateRecord& seed = s.candidates.mutable_at(0);
    seed.train_scores = evaluation.scores;
    seed.train_reward = 0.75;
    // The run is in rollout_running at this point and passes through Evaluating before it returns
    // to Ready. The candidate itself gets its scores but no transition, which shows in the seed
    // states at the end.
    TAVRO_TRY_VOID(transition_run(c, RS::Evaluating, RT::RolloutsFinished, "finished", Json::object()));
    TAVRO_TRY_VOID(transition_run(c, RS::Ready, RT::EvaluationFinished, "seed", Json::object()));
    CheckpointSnapshotInput boundary;
    boundary.checkpoint_kind = "evaluation_boundary";
    boundary.status = "completed";
    boundary.reason = "seed evaluated";
    // The sequence counter in the run state is handed over here, so this checkpoint and the cursor
    // checkpoints share one numbering.
    TAVRO_TRY_VOID(record_checkpoint_snapshot(c.workspace, c.run_id(), s.checkpoint_sequence,
                                              c.state_machine.state(), boundary));
    return move_to_generation_start(c, s, r, "seed full-train evaluation completed");
  };
  services_.plan_proposer_runtime_job = [](GepaRunContext&, const GepaRunState&,
                                           const GepaStepResources&, std::size_t)
      -> Result<PlannedProposerJob> { return PlannedProposerJob{"effect:p", "p", "res"}; };
  services_.record_proposer_round_started = [](GepaRunContext&, std::string_view, std::uint64_t,
                                               std::string_view, const Json&) -> Result<void> {
    return {};
  };
  // The proposer brings no proposals, so there is nothing to evaluate and the waiting phase goes
  // directly to the code under test.
  services_.advance_proposer_waiting = [](GepaRunContext& c, GepaRunState& s,
                                          const GepaStepResources& r) {
    return complete_generation_boundary(c, s, r);
  };
  // What the pending-job path does with the finished proposer job.
  auto consume_proposer_job = [&]() {
    state_->cursor.pending_job_id.reset();
    state_->cursor.pending_effect_id.reset();
    state_->cursor.pending_reservation_ids.clear();
    ASSERT_TRUE(transition_run(*context_, RS::RolloutQueueing, RT::ProposerFinished,
                               "Proposer finished", Json::object()));
    ASSERT_TRUE(persist_gepa_run_state(*context_, *state_, resources(train), P::ProposerWaiting,
                                       "completed", std::string("consumed GEPA runtime outcome"),
                                       {}));
  };

  open();
  ASSERT_TRUE(transition_run(*context_, RS::Ready, RT::ContainerReady, "inputs loaded",
                             Json::object()));
  std::vector<std::string> messages;
  // The run needs seven steps and leaves the loop at the start of the eighth, when the restored
  // phase is Heldout. The bound of ten ends the test if a phase repeats forever. A pending job is
  // handled before the phase, since it has to be consumed before the serial driver can go on.
  for (int step = 0; step < 10; ++step) {
    open();
    if (state_->cursor.phase == P::Heldout) break;
    if (state_->cursor.pending_job_id) {
      consume_proposer_job();
      messages.push_back("consumed");
      continue;
    }
    auto outcome = advance_serial_phase(*context_, *state_, resources(train), services_);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    messages.push_back(outcome->message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"seed candidate registered",
                                                "rollout batch scored",
                                                "seed full-train evaluation completed",
                                                "planned proposer job", "consumed",
                                                "generation evaluation completed",
                                                "optimization loop completed before heldout"}));
  EXPECT_EQ(state_->cursor.phase, P::Heldout);
  EXPECT_EQ(state_->cursor.generation, 1u);
  // The training set has two rows, e1 and e2, and each was scored once.
  EXPECT_EQ(state_->rollout_count, 2u);
  EXPECT_EQ(state_->optimization_selected_candidate_index, 0u);
  std::vector<std::string> kinds;
  std::uint64_t sequence = 0;
  // Every checkpoint must follow the one before it by exactly one, cursor checkpoints included.
  // Those are then left out of the list of kinds because nearly every step writes one and they
  // would hide the order of the others.
  for (const auto& row : checkpoints()) {
    EXPECT_EQ(row.sequence, ++sequence);
    if (row.kind != "gepa_cursor") kinds.push_back(row.kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"candidate_registry", "evaluation_boundary",
                                             "generation_boundary", "pre_heldout"}));
  std::vector<std::string> run_states;
  for (const auto& row : log_rows("run")) run_states.push_back(row.to_state);
  // The final ready comes from the boundary, which moves the run out of rollout_queueing. The step
  // into the heldout phase adds no row of its own.
  EXPECT_EQ(run_states,
            (std::vector<std::string>{"initializing", "ready", "rollout_queueing",
                                      "rollout_running", "evaluating", "ready", "proposing",
                                      "rollout_queueing", "ready"}));
  std::vector<std::string> seed_states;
  for (const auto& row : log_rows("candidate")) seed_states.push_back(row.to_state);
  // The seed stays in full_train_evaluating because the scripted finisher above records scores
  // without moving the candidate on.
  EXPECT_EQ(seed_states, (std::vector<std::string>{"registered", "full_train_evaluating"}));
}

}  // namespace
}  // namespace tavro_gepa
