/*
 * Checks the rollout budget from the limits themselves to what happens to running work once they
 * are hit. The first tests compare counts and cost with the configuration, then combine the
 * configured limits with those recorded in the run's ledger. The deferral tests start from an
 * active evaluation that no longer fits the budget: complete work is handed to a finalizing
 * service, while incomplete work is booked, its candidates are deferred, and the run moves on to
 * wait for proposals. The services are stubs that record their calls, so the state left behind
 * shows what the deferral code did by itself.
 */
#include "tavro_gepa/runtime/rollout_budget.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "gepa_test_support.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
namespace record = tavro_optimizer_platform::record;
using platform::TavroOptimizerConfig;
using platform::state_machine::OptimizerRunState;
using platform::state_machine::OptimizerTransitionTrigger;

// An empty train or heldout limit means that it is not set, while the total is required. A cost of
// zero or less switches the cost limit off.
TavroOptimizerConfig config_with(std::optional<std::uint64_t> train,
                                 std::optional<std::uint64_t> heldout, std::uint64_t total,
                                 double cost) {
  auto config = TavroOptimizerConfig::defaults();
  config.gepa.max_train_rollouts = train;
  config.gepa.max_heldout_rollouts = heldout;
  config.gepa.max_total_rollouts = total;
  config.gepa.max_cost_usd = cost;
  return config;
}

TEST(BudgetStatus, RolloutLimitWinsOverCost) {
  struct Case {
    std::optional<std::uint64_t> train, heldout;
    std::uint64_t total;
    double max_cost;
    std::uint64_t count;
    double cost;
    std::string_view status;
  };
  // Limits are reached at equality: 40 of 40 rollouts or 2.0 of 2.0 dollars is enough, and 1.99 is
  // not. In the third row the cost of 9.0 is also over its limit, yet the rollout status is
  // reported. The second row sets only a heldout limit, and that alone changes the reported status
  // from the general one to the training one.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 100, 0.0, 120, 0.0, "rollout_budget_reached"},
      {std::nullopt, 5, 100, 0.0, 100, 0.0, "train_rollout_budget_reached"},
      {40, std::nullopt, 100, 2.0, 40, 9.0, "train_rollout_budget_reached"},
      {std::nullopt, std::nullopt, 100, 2.0, 10, 2.0, "cost_budget_reached"},
      {std::nullopt, std::nullopt, 100, 2.0, 10, 1.99, "within_budget"},
      {std::nullopt, std::nullopt, 100, 0.0, 10, 1e9, "within_budget"},
      {std::nullopt, std::nullopt, 100, -1.0, 10, 1e9, "within_budget"},
  };
  for (const Case& c : cases) {
    const auto config = config_with(c.train, c.heldout, c.total, c.max_cost);
    EXPECT_EQ(budget_status(config, c.count, c.cost), c.status) << c.count << " " << c.cost;
  }
  // The limit's name follows the same rule as the status: a heldout limit by itself makes the
  // training limit the one that is named.
  EXPECT_EQ(training_rollout_limit_name(config_with(std::nullopt, 5, 100, 0.0)),
            "max_train_rollouts");
  EXPECT_EQ(training_rollout_limit_name(config_with(std::nullopt, std::nullopt, 100, 0.0)),
            "max_total_rollouts");
}

TEST(RolloutBudgetError, NamesTheLimitAndBothCounts) {
  // The last two arguments are the requested and then the available count; swapping them would
  // still compile, so the text below pins their order.
  const OptimizerError error = rollout_budget_exceeded_error("run-b", "max_train_rollouts", 4, 1);
  EXPECT_EQ(error.to_string(),
            "budget exceeded run_id=run-b limit=max_train_rollouts requested=4 available=1");
  EXPECT_EQ(error.error_code(), "tavro_optimizer_budget_exceeded");
}

class RolloutBudgetTest : public ::testing::Test {
 protected:
  // Opens no run, because each test first chooses its own configuration. The home directory is
  // placed in the temporary directory before any run is opened.
  void SetUp() override { env_.set_env("GEPA_HOME", (dir_.path() / "home").string()); }

  // Must succeed before the context or state is used. A failed assertion returns from this helper
  // only, and both optionals then stay empty.
  void open(TavroOptimizerConfig config) {
    auto run = testing_support::open_run(std::move(config), "run-b", dir_.path(), env_);
    ASSERT_TRUE(run) << run.error().to_string();
    context_.emplace(std::move(run->context));
    state_.emplace(std::move(run->state));
  }

  // Replaces the run's ledger limits.
  void ledger_limits(std::optional<std::uint64_t> rollouts,
                     std::optional<std::uint64_t> total_tokens = std::nullopt) {
    const JsonObject metadata;
    // Moves the fake clock on before each record, so that two calls within one test do not share
    // the same moment.
    env_.advance(std::chrono::seconds(1));
    auto limits = platform::RunLimitsRecord::from_input({.max_total_rollouts = rollouts,
                                                         .max_total_tokens = total_tokens,
                                                         .run_id = "run-b",
                                                         .stop_policy = "graceful",
                                                         .metadata = metadata},
                                                        env_);
    // An empty limit is recorded too; it lifts an earlier one instead of leaving it in force,
    // which the capacity test relies on.
    ASSERT_TRUE(platform::workspace::record_run_limits(context_->workspace, limits));
  }

  platform::test_support::TempDir dir_;
  platform::FakeEnv env_;
  std::optional<GepaRunContext> context_;
  std::optional<GepaRunState> state_;
};

TEST_F(RolloutBudgetTest, TrainingCapacityIsTheSmallerOfLimitAndLedger) {
  // With 10 rollouts used, the configured limit of 40 leaves 30. The ledger limit of 25 is smaller
  // and wins; once it is lifted, 30 comes back.
  open(config_with(40, std::nullopt, 100, 0.0));
  ledger_limits(25);
  EXPECT_EQ(remaining_train_rollout_capacity(context_->workspace, *context_, 10, env_), 25u);
  ledger_limits(std::nullopt);
  EXPECT_EQ(remaining_train_rollout_capacity(context_->workspace, *context_, 10, env_), 30u);
  // One rollout over the limit gives zero, where a plain unsigned 40 - 41 would wrap to a huge
  // capacity.
  EXPECT_EQ(remaining_train_rollout_capacity(context_->workspace, *context_, 41, env_), 0u);

  // The odd base of 7 makes it visible that the result came from this callback, and adding the
  // candidate count would expose a wrong span. Both calls below pass no candidates, so heldout
  // gives 7 and the minibatch stage falls back to the training capacity of 30.
  HeldoutRolloutCapacity heldout = [](WorkspaceStore&, const GepaRunContext&,
                                      std::span<const CandidateRecord> candidates) {
    return Result<std::uint64_t>(7 + candidates.size());
  };
  EXPECT_EQ(remaining_rollout_capacity_for_stage(context_->workspace, *context_, {}, 10,
                                                 "heldout", heldout, env_),
            7u);
  EXPECT_EQ(remaining_rollout_capacity_for_stage(context_->workspace, *context_, {}, 10,
                                                 "candidate_minibatch", heldout, env_),
            30u);
}

TEST_F(RolloutBudgetTest, OneMoreRolloutAgainstTheLedger) {
  auto config = config_with(std::nullopt, std::nullopt, 100, 0.0);
  open(config);
  ledger_limits(0);
  // The result has two layers: the outer one says whether the check could be made, the inner one
  // holds a breach or is empty when one more rollout fits.
  auto breach = next_rollout_budget_breach(context_->workspace, *context_, env_);
  ASSERT_TRUE(breach);
  // Requested and available are kept as text: one rollout is wanted and the ledger allows none.
  EXPECT_EQ(*breach, (BudgetLimitBreach{"max_total_rollouts", "1", "0"}));

  ledger_limits(std::nullopt, 350);
  // The estimates are changed in the open context and take effect on the next check. One rollout
  // is estimated at 300 + 100 = 400 tokens, more than the 350 allowed.
  context_->config.gepa.rollout_estimated_prompt_tokens = 300;
  context_->config.gepa.rollout_estimated_completion_tokens = 100;
  breach = next_rollout_budget_breach(context_->workspace, *context_, env_);
  ASSERT_TRUE(breach);
  EXPECT_EQ(*breach, (BudgetLimitBreach{"max_total_tokens", "400", "350"}));

  // Now 300 + 50 = 350 meets the limit exactly, which is not a breach.
  context_->config.gepa.rollout_estimated_completion_tokens = 50;
  breach = next_rollout_budget_breach(context_->workspace, *context_, env_);
  ASSERT_TRUE(breach);
  EXPECT_EQ(*breach, std::nullopt);
}

// --- Budget deferral ------------------------------------------------------------------------

struct Calls {
  // Calls in the order they were made, with the details that the tests compare built into the
  // text.
  std::vector<std::string> names;
  // Copies taken at the time of each call, so later changes to the run state do not alter them.
  std::vector<CandidateRecord> persisted;
  // Stays empty unless the group finalizer is called.
  std::optional<GepaActiveEvaluation> group;
  std::string message;
};

// The lambdas keep a reference to the given record, so it must outlive the returned services.
BudgetDeferralServices recording_services(Calls& calls) {
  BudgetDeferralServices s;
  s.transition_run = [&calls](GepaRunContext& context, OptimizerRunState to,
                              OptimizerTransitionTrigger trigger, std::string_view message,
                              Json details) -> Result<void> {
    calls.names.push_back("transition " + details.at("stage").get<std::string>() + " " +
                          std::to_string(details.at("available_rollouts").get<int>()));
    calls.message = std::string(message);
    // The real state machine is moved as well, so a test can check the state that the run ends up
    // in.
    TAVRO_TRY(context.state_machine.transition(to, trigger, message, {}));
    return {};
  };
  s.persist_candidate_snapshot = [&calls](WorkspaceStore&, std::string_view,
                                          const CandidateRecord& candidate) -> Result<void> {
    calls.persisted.push_back(candidate);
    return {};
  };
  s.finalize_active_rollout_evaluation = [&calls](GepaRunContext&, GepaRunState&,
                                                  const GepaStepResources&) {
    calls.names.push_back("finalize");
    // Does no finalizing work, so counters and statuses are left as the deferral code set them
    // before this call.
    return Result<GepaAdvanceOutcome>(GepaAdvanceOutcome::wait("finalized"));
  };
  s.finalize_active_rollout_group = [&calls](GepaRunContext&, GepaRunState&,
                                             const GepaStepResources&,
                                             const GepaActiveEvaluation& group) {
    calls.names.push_back("finalize_group");
    calls.group = group;
    return Result<GepaAdvanceOutcome>(GepaAdvanceOutcome::wait("group finalized"));
  };
  s.move_to_proposer_waiting = [&calls](GepaRunContext&, GepaRunState&, const GepaStepResources&,
                                        std::string_view message) {
    calls.names.push_back("proposer_waiting: " + std::string(message));
    return Result<GepaAdvanceOutcome>(GepaAdvanceOutcome::wait(std::string(message)));
  };
  return s;
}

SensorFrame frame(std::string id) {
  SensorFrame f;
  f.sensor_frame_id = std::move(id);
  return f;
}

class BudgetDeferralTest : public RolloutBudgetTest {
 protected:
  void SetUp() override {
    RolloutBudgetTest::SetUp();
    // The run is already open when a test body starts, so deferral tests do not open one
    // themselves.
    open(config_with(std::nullopt, std::nullopt, 100, 0.0));
    // Positions matter: tests refer to the second and third entry by index 1 and 2 together with
    // their ids.
    for (const char* id : {"gepa_000000000000", "gepa_aaaaaaaaaaaa", "gepa_bbbbbbbbbbbb"}) {
      CandidateRecord candidate;
      candidate.candidate_id = id;
      candidate.status = "minibatch_evaluating";
      state_->candidates.push_back(candidate);
    }
    // Three proposals with the cursor on the second one: a cursor of 3 after a deferral means that
    // the rest of the queue was skipped.
    state_->proposal_queue.resize(3);
    state_->cursor.proposal_index = 1;
    // Starting above zero shows that usage is added to the totals and does not replace them.
    state_->rollout_count = 10;
    state_->cost_usd = 1.0;
  }

  GepaStepResources resources() { return testing_support::offline_step_resources(env_); }

  // Walks the legal path one step at a time. Tests that leave this out stay outside the running
  // state, and deferral then makes no transition.
  void enter_rollout_running() {
    auto& machine = context_->state_machine;
    ASSERT_TRUE(machine.transition(OptimizerRunState::Ready, OptimizerTransitionTrigger::ContainerReady, "", {}));
    ASSERT_TRUE(machine.transition(OptimizerRunState::RolloutQueueing, OptimizerTransitionTrigger::RolloutsQueued, "", {}));
    ASSERT_TRUE(machine.transition(OptimizerRunState::RolloutRunning, OptimizerTransitionTrigger::RolloutsStarted, "", {}));
  }

  // One member (or single evaluation part) with two rows, `done` of them scored.
  template <typename Unit>
  static void fill(Unit& unit, std::size_t done) {
    // There are only two rows, so `done` must not exceed 2, or the loop below would read past the
    // end.
    unit.row_ids = {"r1", "r2"};
    unit.usage = UsageTotals{.prompt_tokens = 10, .completion_tokens = 5, .total_tokens = 15,
                             .rollout_calls = done, .proposer_calls = 0};
    // Cost and tokens are the same however many rows are done, so even a unit with no scored row
    // carries usage to book.
    unit.cost_usd = 0.25;
    unit.rollout_count = done;
    for (std::size_t i = 0; i < done; ++i) {
      unit.scores.push_back(RolloutScore{unit.row_ids[i], "task", 1.0});
      unit.sensor_frames.push_back(frame("frame-" + unit.row_ids[i]));
    }
  }

  // The id and index must name the same entry of the candidate list set up above.
  GepaActiveCandidateEvaluation member(std::string id, std::uint64_t index, std::size_t done) {
    GepaActiveCandidateEvaluation m;
    m.candidate_id = std::move(id);
    m.candidate_index = index;
    m.generation = 3;
    fill(m, done);
    return m;
  }

  Result<GepaAdvanceOutcome> defer(const GepaActiveEvaluation& evaluation, Calls& calls) {
    // Replaces whatever evaluation was active. The numbers 4 and 1 are the requested and available
    // rollouts; the 1 reappears in the recorded transition.
    state_->active_evaluation = evaluation;
    return defer_active_rollout_evaluation_for_budget(*context_, *state_, resources(), 4, 1,
                                                      recording_services(calls));
  }

  int deferred_events() {
    // Reads the feed file from disk, so an event counts only once it has been written there. Each
    // matching line counts once, and a file that cannot be opened gives zero.
    std::ifstream feed(context_->artifact_paths.event_feed_path);
    int count = 0;
    for (std::string line; std::getline(feed, line);)
      if (line.find("\"candidate.deferred\"") != std::string::npos) ++count;
    return count;
  }
};

TEST_F(BudgetDeferralTest, NoActiveEvaluationIsAnInvariantError) {
  Calls calls;
  // Calls the function directly because the helper `defer` would first set an active evaluation.
  auto outcome = defer_active_rollout_evaluation_for_budget(*context_, *state_, resources(), 4, 1,
                                                            recording_services(calls));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(),
            "optimizer invariant violated: cannot defer without active evaluation");
}

TEST_F(BudgetDeferralTest, CompleteSingleEvaluationIsFinalizedInstead) {
  // The transition is expected only when the run is in the running state, so the test has to bring
  // it there first.
  enter_rollout_running();
  GepaActiveEvaluation evaluation;
  evaluation.stage = "candidate_minibatch";
  evaluation.candidate_index = 1;
  // Both rows are scored, so nothing is left to defer although the budget is used up.
  fill(evaluation, 2);
  Calls calls;
  auto outcome = defer(evaluation, calls);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(calls.names, (std::vector<std::string>{"transition candidate_minibatch 1", "finalize"}));
  EXPECT_EQ(calls.message, "Rollouts stopped by budget");
  EXPECT_EQ(context_->state_machine.state(), OptimizerRunState::Evaluating);
  EXPECT_EQ(deferred_events(), 0);
  // The two finished rollouts are not booked here; doing so as well as in the finalizer would
  // count them twice.
  EXPECT_EQ(state_->rollout_count, 10u);
}

TEST_F(BudgetDeferralTest, SingleEvaluationIsDeferredAndTheRunWaitsForProposals) {
  GepaActiveEvaluation evaluation;
  evaluation.stage = "candidate_minibatch";
  evaluation.candidate_index = 1;
  evaluation.generation = 3;
  // One of two rows is scored, which makes the evaluation incomplete.
  fill(evaluation, 1);
  Calls calls;
  auto outcome = defer(evaluation, calls);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // Not in rollout_running: no transition.
  EXPECT_EQ(calls.names, (std::vector<std::string>{
                             "proposer_waiting: active rollout evaluation deferred by budget"}));
  // The cursor goes from 1 to the queue's size, so no queued proposal is taken up after the budget
  // has run out.
  EXPECT_EQ(state_->cursor.proposal_index, 3u);
  EXPECT_FALSE(state_->active_evaluation);
  // The partial work is still paid for: 10 + 1 rollouts, and below it 1.0 + 0.25 dollars.
  EXPECT_EQ(state_->rollout_count, 11u);
  EXPECT_EQ(state_->cost_usd, 1.25);
  EXPECT_EQ(state_->usage.total_tokens, 15u);
  EXPECT_EQ(state_->usage_ledger.size(), 1u);
  EXPECT_EQ(state_->candidates[1].status, "deferred_budget");
  // The frame of the scored row is kept with the candidate, so what was observed survives the
  // deferral.
  ASSERT_EQ(state_->candidates[1].sensor_frames.size(), 1u);
  ASSERT_EQ(calls.persisted.size(), 1u);
  EXPECT_EQ(calls.persisted[0].candidate_id, "gepa_aaaaaaaaaaaa");
  EXPECT_EQ(deferred_events(), 1);
}

TEST_F(BudgetDeferralTest, SingleEvaluationWithoutCandidateOnlyBooksItsUsage) {
  GepaActiveEvaluation evaluation;
  // No candidate index is set, so there is no candidate to mark, persist or announce, but the
  // usage is booked all the same.
  evaluation.stage = "seed_full_train";
  fill(evaluation, 1);
  Calls calls;
  ASSERT_TRUE(defer(evaluation, calls));
  EXPECT_EQ(state_->rollout_count, 11u);
  EXPECT_TRUE(calls.persisted.empty());
  EXPECT_EQ(deferred_events(), 0);
  EXPECT_EQ(calls.names.back(), "proposer_waiting: active rollout evaluation deferred by budget");
}

TEST_F(BudgetDeferralTest, GroupIsFinalizedWithItsCompleteMembers) {
  enter_rollout_running();
  GepaActiveEvaluation group;
  group.stage = "candidate_full_train";
  // The first member has both of its rows scored, the second only one, so the group has to be
  // split.
  group.candidate_evaluations = {member("gepa_aaaaaaaaaaaa", 1, 2), member("gepa_bbbbbbbbbbbb", 2, 1)};
  // Group row ids carry the candidate id as a prefix, which lets the rows of a removed member be
  // told apart.
  group.row_ids = {"gepa_aaaaaaaaaaaa:r1", "gepa_aaaaaaaaaaaa:r2", "gepa_bbbbbbbbbbbb:r1",
                   "gepa_bbbbbbbbbbbb:r2"};
  Calls calls;
  auto outcome = defer(group, calls);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(calls.names.back(), "finalize_group");
  ASSERT_TRUE(calls.group);
  ASSERT_EQ(calls.group->candidate_evaluations.size(), 1u);
  EXPECT_EQ(calls.group->candidate_evaluations[0].candidate_id, "gepa_aaaaaaaaaaaa");
  EXPECT_EQ(calls.group->row_ids,
            (std::vector<std::string>{"gepa_aaaaaaaaaaaa:r1", "gepa_aaaaaaaaaaaa:r2"}));
  // Both remaining rows are done, so the index stands at the end of the shortened row list.
  EXPECT_EQ(calls.group->next_row_index, 2u);
  // The finalizer and the run state must see the same reduced group; otherwise the deferred member
  // could be handled again.
  EXPECT_EQ(state_->active_evaluation, *calls.group);
  EXPECT_EQ(state_->candidates[2].status, "deferred_budget");
  EXPECT_EQ(state_->candidates[1].status, "minibatch_evaluating");
  EXPECT_EQ(state_->rollout_count, 11u);  // only B's rollout is booked here
  EXPECT_EQ(deferred_events(), 1);
  // The cursor stays where it was, because a group with a complete member goes to the finalizer
  // and not to the proposer.
  EXPECT_EQ(state_->cursor.proposal_index, 1u);
}

TEST_F(BudgetDeferralTest, GroupWithoutCompleteMemberDefersEveryMember) {
  GepaActiveEvaluation group;
  group.stage = "heldout";
  // Zero and one of two rows are scored, so no member can be finalized and both are deferred.
  group.candidate_evaluations = {member("gepa_aaaaaaaaaaaa", 1, 0), member("gepa_bbbbbbbbbbbb", 2, 1)};
  Calls calls;
  ASSERT_TRUE(defer(group, calls));
  EXPECT_EQ(calls.names.back(), "proposer_waiting: active rollout evaluation deferred by budget");
  // Each member is persisted, including the one without a scored row.
  EXPECT_EQ(calls.persisted.size(), 2u);
  // Heldout keeps the statuses but still appends frames and announces.
  EXPECT_EQ(state_->candidates[2].status, "minibatch_evaluating");
  EXPECT_EQ(state_->candidates[2].sensor_frames.size(), 1u);
  EXPECT_EQ(deferred_events(), 2);
  EXPECT_EQ(state_->cursor.proposal_index, 3u);
  EXPECT_FALSE(state_->active_evaluation);
}

TEST_F(BudgetDeferralTest, CandidateIndexOutsideTheRegistryIsAnInvariantError) {
  GepaActiveEvaluation evaluation;
  evaluation.stage = "candidate_minibatch";
  // The registry holds three candidates, so index 9 has to be refused instead of being read out of
  // range.
  evaluation.candidate_index = 9;
  fill(evaluation, 0);
  Calls calls;
  auto outcome = defer(evaluation, calls);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(),
            "optimizer invariant violated: budget-deferred candidate index 9 is outside "
            "candidate registry");
}

}  // namespace
}  // namespace tavro_gepa
