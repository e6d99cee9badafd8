/*
 * Drives the heldout phase of a run with a single heldout row: candidates are listed, the list is
 * cut to the rollout budget, a group evaluation runs, and the final candidate is selected before
 * the move to finalizing. The tests open a run, walk its state machine to a fitting state and fill
 * state_ by hand, so each can enter the phase at a chosen point. A budget too small for the
 * required evaluations ends the run as failed through a terminal outcome, not through an error.
 */
#include "tavro_gepa/generation/heldout_phase.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../gepa_scoring/scoring_fixtures.hpp"
#include "phase_machine_test_support.hpp"
#include "tavro_gepa/generation/initialization.hpp"
#include "tavro_gepa/generation/rollout_stages.hpp"

namespace tavro_gepa {
namespace {

using namespace testing_support;
using RS = sm::OptimizerRunState;
using P = GepaCursorPhase;
using scoring_test::frame;

// Builds a candidate whose scores, sensor frames and rewards agree with each other. Any prompt but
// "seed" gets a parent, so the seed is the only root. A heldout reward comes with its frame, as if
// that evaluation had already run.
CandidateRecord trained(const std::string& prompt, double train, std::string status,
                        std::optional<double> heldout = std::nullopt) {
  CandidateRecord c = candidate_with(prompt, prompt == "seed" ? std::nullopt
                                                              : std::optional<std::string>("p"));
  c.status = std::move(status);
  c.train_reward = train;
  c.train_scores = {{"t1", "task_t1", train}};
  c.sensor_frames = {frame("t1", "candidate_full_train", {{"quality", train}}, train, "train")};
  if (heldout) {
    c.heldout_reward = heldout;
    c.sensor_frames.push_back(frame("h1", "heldout", {{"quality", *heldout}}, *heldout, "test"));
  }
  return c;
}

class HeldoutPhaseTest : public GenerationTest {
 protected:
  // Seed, the best candidate and two rejected candidates tied with it: all four listed.
  void open_with_candidates() {
    open();
    move_run(RS::Ready);
    // The order matters, as the tests refer to candidates by position: 0 is the seed, 1 the best,
    // 2 and 3 the ties.
    state_->candidates = {trained("seed", 0.5, "full_train_evaluated"),
                          trained("best", 0.8, "accepted"),
                          trained("tie a", 0.8, "rejected_full_train"),
                          trained("tie b", 0.8, "rejected_full_train")};
    state_->best_candidate_index = 1;
    state_->cursor.phase = P::Heldout;
  }

  GepaStepResources step_resources() {
    auto r = resources({Json{{"id", "t1"}}});
    // "quality" is the metric that the frames from trained() carry, so the objective has values to
    // compare.
    r.objective_set = scoring_test::objective_set({{"quality"}});
    return r;
  }

  Result<GepaAdvanceOutcome> advance(const GepaStepResources& r) {
    return advance_heldout(*context_, *state_, r, services_, stage_);
  }

  std::size_t count_events(std::string_view type) const {
    const auto types = event_types();
    return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
  }

  StageServices stage_ = loop_stage_services();
};

TEST_F(HeldoutPhaseTest, TheBudgetDecidesWhatIsEvaluatedOrFailsTheRun) {
  struct Case {
    // With one heldout row a candidate costs one rollout, so the limit equals the number of
    // candidates that fit.
    std::optional<std::uint64_t> heldout_limit;
    bool breach;
    std::vector<std::uint64_t> members;  // empty: the run fails
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, {0, 1, 2, 3}},
      {2, false, {1, 0}},  // fit 2: the preferred best, then position 0
      {1, false, {}},      // fit 1 is below the minimum of 2
      {10, true, {}},      // a ledger breach fails even when the capacity would do
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.heldout_limit.value_or(0) << " breach "
                                      << c.breach);
    // Dropping the state and context makes open() start each case as a new run under its own id.
    state_.reset();
    context_.reset();
    config_.run.run_id = "run-h" + std::to_string(run++);
    config_.gepa.max_heldout_rollouts = c.heldout_limit;
    // Set again for every case, so a breach stub cannot carry over from an earlier one.
    services_.next_rollout_budget_breach =
        [](GepaRunContext&) -> Result<std::optional<BudgetLimitBreach>> { return std::nullopt; };
    if (c.breach) {
      services_.next_rollout_budget_breach =
          [](GepaRunContext&) -> Result<std::optional<BudgetLimitBreach>> {
        // The limit of 10 would fit all four candidates, so the failure in this case comes from
        // the breach alone.
        return BudgetLimitBreach{.limit = "max_rollouts", .requested = "1", .available = "0"};
      };
    }
    open_with_candidates();
    auto outcome = advance(step_resources());
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    if (c.members.empty()) {
      // The step itself succeeds; the failure is carried by the terminal flag, the action, the
      // recorded stop and the run's state.
      EXPECT_TRUE(outcome->terminal);
      EXPECT_EQ(outcome->action, GepaTickAction::terminal(config_.run.run_id, "failed"));
      EXPECT_EQ(outcome->message, "heldout required but skipped due to limits");
      EXPECT_EQ(count_events("heldout.skipped"), 1u);
      ASSERT_FALSE(state_->stopper_states.empty());
      EXPECT_EQ(state_->stopper_states.back().status, "heldout_skipped_limit_reached");
      EXPECT_EQ(context_->state_machine.state(), RS::Failed);
      continue;
    }
    EXPECT_EQ(outcome->action, GepaTickAction::phase_moved(config_.run.run_id, "heldout"));
    EXPECT_EQ(outcome->message, "heldout candidate evaluation started");
    // The partial event appears only when the list was cut: once for two of four candidates, not
    // at all for the full list.
    EXPECT_EQ(count_events("heldout.partial"), c.members.size() < 4 ? 1u : 0u);
    EXPECT_EQ(context_->state_machine.state(), RS::RolloutRunning);
    auto stored = restore_gepa_run_state(*context_);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->cursor.phase, P::Heldout);
    ASSERT_TRUE(stored->active_evaluation);
    EXPECT_EQ(stored->active_evaluation->stage, "heldout");
    std::vector<std::uint64_t> members;
    std::uint64_t position = 0;
    for (const auto& member : stored->active_evaluation->candidate_evaluations) {
      members.push_back(member.candidate_index);
      // Two indexes are kept apart: this one counts places in the evaluation list, while
      // candidate_index points into the run's candidates. For {1, 0}, place 0 holds candidate 1.
      EXPECT_EQ(member.heldout_candidate_index, position++);
      EXPECT_EQ(member.row_ids, std::vector<std::string>{"h1"});
    }
    EXPECT_EQ(members, c.members);
  }
}

TEST_F(HeldoutPhaseTest, TheBudgetFailureWritesTheTerminalRecord) {
  // One rollout is available, while the stage needs at least two candidates on one row, which
  // gives the figures 2 and 1 in the message.
  config_.gepa.max_heldout_rollouts = 1;
  open_with_candidates();
  auto outcome = advance(step_resources());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(outcome->terminal);
  auto stored = restore_gepa_run_state(*context_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cursor.phase, P::Failed);
  const auto& stop = state_->stopper_states.back();
  EXPECT_EQ(stop.reason, "insufficient rollout budget for heldout evaluation");
  // The run's error names the key to raise and the figures.
  ASSERT_TRUE(stored->cursor.error_summary);
  const std::string failure = (*stored->cursor.error_summary)["failure"]["message"];
  EXPECT_NE(failure.find("needed 2 heldout rollouts, 1 available; raise "
                         "gepa.max_heldout_rollouts to at least 2"),
            std::string::npos)
      << failure;
  // The terminal details reach the run's failure records.
  bool found = false;
  // Searches the whole run directory, so the test does not depend on which file holds the record.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(context_->artifact_paths.run_dir)) {
    if (!entry.is_regular_file()) continue;
    auto text = read_file(entry.path());
    // Both texts must be in the same file. The second is matched as compact JSON, without a blank
    // after the colon.
    if (text && text->find("gepa_terminal_heldout_not_evaluated") != std::string::npos &&
        text->find("\"required_rollouts\":2") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(HeldoutPhaseTest, ARunningEvaluationIsOnlyDriven) {
  open_with_candidates();
  auto member = new_active_candidate_evaluation(state_->candidates[1].candidate_id, 1,
                                                step_resources().heldout_rows, 0, 0, 0);
  ASSERT_TRUE(member);
  // With an evaluation already active, the phase skips listing candidates and checking the budget
  // and just moves this group forward.
  state_->active_evaluation = new_rollout_group_evaluation("heldout", {*member}, 0);
  ASSERT_TRUE(advance(step_resources()));
  EXPECT_EQ(planner_calls_, 1);
  // One score and a next row index of 1, equal to the row count, mark the member as finished. The
  // second step then calls the finalizer once and plans nothing more.
  auto& done = state_->active_evaluation->candidate_evaluations.mutable_at(0);
  done.scores.push_back({"h1", "task_h1", 0.7});
  done.next_row_index = 1;
  ASSERT_TRUE(advance(step_resources()));
  EXPECT_EQ(finalizer_calls_, 1);
  EXPECT_EQ(planner_calls_, 1);
}

TEST_F(HeldoutPhaseTest, FinalSelectionBreaksHeldoutTiesByTrainAndMovesToFinalizing) {
  open();
  // The machine is walked through queueing to running, since "rollouts_finished" is expected to
  // fire from there.
  move_run(RS::Ready);
  move_run(RS::RolloutQueueing);
  move_run(RS::RolloutRunning);
  // Seed and best tie at 0.6 on heldout, so the train reward decides: 0.9 beats 0.5 and position 1
  // wins, even against the incumbent at 0. The third has the same train reward but only 0.4 on
  // heldout, so it never enters the tie.
  state_->candidates = {trained("seed", 0.5, "full_train_evaluated", 0.6),
                        trained("best", 0.9, "accepted", 0.6),
                        trained("tie", 0.9, "rejected_full_train", 0.4)};
  state_->best_candidate_index = 1;
  state_->optimization_selected_candidate_index = 0;  // the incumbent, tied on heldout
  // Equal to the number of candidates, so none is left to evaluate and the step goes straight to
  // the final selection.
  state_->heldout_candidate_index = 3;
  state_->cursor.phase = P::Heldout;
  auto outcome = advance(step_resources());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action, GepaTickAction::phase_moved("run-g", "finalizing"));
  EXPECT_EQ(outcome->message, "heldout evaluation completed");
  EXPECT_EQ(state_->heldout_best_candidate_index, std::optional<std::size_t>(1));
  EXPECT_EQ(context_->state_machine.state(), RS::Evaluating);
  EXPECT_EQ(log_rows("run").back().trigger, "rollouts_finished");
  auto stored = restore_gepa_run_state(*context_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cursor.phase, P::Finalizing);
  // The finished phase must not leave an active evaluation in storage, or a restored run would
  // carry it into finalizing.
  EXPECT_FALSE(stored->active_evaluation);
}

TEST_F(HeldoutPhaseTest, NoHeldoutRowsSkipsThePhase) {
  open_with_candidates();
  auto r = step_resources();
  // Without rows there is nothing to measure, so the phase completes without failing the run and
  // no heldout winner is set.
  r.heldout_rows.clear();
  auto outcome = advance(r);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "heldout evaluation skipped");
  EXPECT_FALSE(state_->heldout_best_candidate_index);
  EXPECT_EQ(context_->state_machine.state(), RS::Ready);  // no run move outside rollout_running
}

}  // namespace
}  // namespace tavro_gepa
