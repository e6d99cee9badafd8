/*
 * Checks the step that advances a rollout phase of an optimizer run, along with the constructors
 * and the completeness check of the active evaluation that step works on. The fixture tests call
 * open(), put candidates or an active evaluation into the shared run state, then call
 * advance_rollout_stage with services_, whose callbacks stand in for the planner and the
 * finalizer. Results are read back from the outcome, the call counters, the run state machine and
 * the transition log. The seed stage can start its own evaluation from the rows in the resources,
 * while candidate_minibatch needs one already stored.
 */
#include "tavro_gepa/generation/rollout_stages.hpp"

#include <gtest/gtest.h>

#include "phase_machine_test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace testing_support;
using RS = sm::OptimizerRunState;

// Rows that differ only in their id, in the order given; the order matters because the tests
// compare row_ids as ordered lists.
std::vector<Json> rows(std::initializer_list<const char*> ids) {
  std::vector<Json> out;
  for (const char* id : ids) out.push_back(Json{{"id", id}, {"text", "q"}});
  return out;
}

class RolloutStagesTest : public GenerationTest {
 protected:
  // The seed as initialization leaves it: first in the registry, "registered" in the log.
  void register_seed() {
    state_->candidates = {candidate_with("s")};
    // The log needs its own entry, since setting the candidate alone records nothing; the seed
    // start then adds the second candidate row. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    ASSERT_TRUE(context_->transition_log.sink().record(
        {.entity_type = "candidate", .entity_id = state_->candidates[0].candidate_id,
         .to_state = "registered", .trigger = "registered"}));
  }
};

TEST(EvaluationConstructorsTest, RowIdsAndEmptyRest) {
  auto train = rows({"r1", "r2"});
  // The last two arguments are the generation (3) and then the proposal index (2); being both
  // plain numbers, they are easy to swap, so both are checked below.
  auto single = new_rollout_evaluation("seed_full_train", 0, train, 3, 2);
  ASSERT_TRUE(single) << single.error().to_string();
  EXPECT_EQ(single->row_ids, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(single->stage, "seed_full_train");
  EXPECT_EQ(single->candidate_index, 0u);
  EXPECT_EQ(single->generation, 3u);
  EXPECT_EQ(single->proposal_index, 2u);
  EXPECT_FALSE(single->candidate_id.has_value());
  EXPECT_TRUE(single->scores.empty());

  auto a = new_active_candidate_evaluation("a", 1, train, 1, 0, std::nullopt);
  // The last argument is the heldout candidate index, here 4, which is separate from the candidate
  // index 2.
  auto b = new_active_candidate_evaluation("b", 2, rows({"r1"}), 1, 0, 4);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->heldout_candidate_index, 4u);
  auto group = new_rollout_group_evaluation("heldout", {*a, *b}, 7);
  // Each member's row ids get the candidate id in front, so r1 of "a" and r1 of "b" stay two
  // different rows: 2 + 1 rows give 3 ids, members in the order passed.
  EXPECT_EQ(group.row_ids, (std::vector<std::string>{"a:r1", "a:r2", "b:r1"}));
  EXPECT_FALSE(group.candidate_index.has_value());
  EXPECT_EQ(group.proposal_index, 0u);
  EXPECT_EQ(group.generation, 7u);
  EXPECT_EQ(group.candidate_evaluations.size(), 2u);

  // One good row does not rescue the list: the second has no id, so both constructors return an
  // error instead of an evaluation with fewer rows.
  std::vector<Json> broken = {Json{{"id", "r1"}}, Json{{"text", "no id"}}};
  EXPECT_FALSE(new_rollout_evaluation("seed_full_train", 0, broken, 0, 0));
  EXPECT_FALSE(new_active_candidate_evaluation("a", 0, broken, 0, 0, std::nullopt));
}

TEST(EvaluationCompleteTest, EveryRowScoredOrFailedAndNoEmptyMember) {
  // Builds a group member whose rows are `ids` and whose scored rows are `done`, so a test can
  // leave rows unscored or leave the member without rows.
  auto scored = [](std::vector<std::string> ids, std::vector<std::string> done) {
    GepaActiveCandidateEvaluation m;
    m.candidate_id = "c";
    m.row_ids = std::move(ids);
    for (auto& id : done) m.scores.push_back({id, id, 1.0});
    return m;
  };
  // No rows means not complete, although no row is left open; otherwise an evaluation that never
  // ran could be finalized.
  GepaActiveEvaluation empty;
  EXPECT_FALSE(rollout_evaluation_complete(empty));
  GepaActiveEvaluation single;
  single.row_ids = {"r1", "r2"};
  single.scores = {{"r1", "r1", 1.0}};
  EXPECT_FALSE(rollout_evaluation_complete(single));
  // A failed attempt settles its row just as a score does: r1 is scored, r2 failed, so both of the
  // 2 rows are accounted for.
  FailedRolloutAttempt failed;
  failed.example_id = "r2";
  single.failed_attempts = {failed};
  EXPECT_TRUE(rollout_evaluation_complete(single));
  GepaActiveEvaluation group;
  // A member without rows holds back the whole group, even beside a finished one. The group's own
  // row_ids stay empty in both group checks, so the members decide the answer.
  group.candidate_evaluations = {scored({"r1"}, {"r1"}), scored({}, {})};
  EXPECT_FALSE(rollout_evaluation_complete(group));
  group.candidate_evaluations = {scored({"r1"}, {"r1"}), scored({"r1", "r2"}, {"r1", "r2"})};
  EXPECT_TRUE(rollout_evaluation_complete(group));
}

TEST_F(RolloutStagesTest, ActiveEvaluationGoesToPlannerOrFinalizer) {
  open();
  GepaActiveEvaluation evaluation;
  evaluation.stage = "candidate_minibatch";
  store_active_evaluation(*state_, evaluation);  // no rows: never finalized
  ASSERT_TRUE(advance_rollout_stage(*context_, *state_, resources(), "candidate_minibatch", services_));
  EXPECT_EQ(planner_calls_, 1);
  // One row with one score makes the evaluation complete, so the same call now goes to the
  // finalizer and not to the planner.
  evaluation.row_ids = {"r1"};
  evaluation.scores = {{"r1", "r1", 0.5}};
  store_active_evaluation(*state_, evaluation);
  auto finalized =
      advance_rollout_stage(*context_, *state_, resources(), "candidate_minibatch", services_);
  ASSERT_TRUE(finalized);
  EXPECT_EQ(finalized->message, "finalized");
  EXPECT_EQ(finalizer_calls_, 1);
  // A reference evaluation started by the intake while the phase is candidate_minibatch.
  evaluation.stage = "parent_minibatch_reference";
  // The evaluation is still complete, but its stage differs from the phase being advanced, so it
  // goes to the planner and the finalizer count stays at 1.
  store_active_evaluation(*state_, evaluation);
  ASSERT_TRUE(advance_rollout_stage(*context_, *state_, resources(), "candidate_minibatch", services_));
  EXPECT_EQ(planner_calls_, 2);
  EXPECT_EQ(finalizer_calls_, 1);

  auto unknown = advance_rollout_stage(*context_, *state_, resources(), "heldout", services_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            "optimizer invariant violated: unsupported rollout stage heldout");
  // Without a stored evaluation candidate_minibatch has nothing to continue and returns an error.
  state_->active_evaluation.reset();
  auto missing = advance_rollout_stage(*context_, *state_, resources(), "candidate_minibatch", services_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "optimizer invariant violated: phase candidate_minibatch has no active candidate "
            "evaluation");
}

TEST_F(RolloutStagesTest, SeedAlreadyEvaluatedMovesToGenerationStart) {
  open();
  state_->candidates = {candidate_with("s")};
  // The train reward is what marks the seed as evaluated. The step then picks index 0 as best
  // candidate and moves on without planning, so the resources need no rows here.
  state_->candidates.mutable_at(0).train_reward = 0.4;
  auto outcome = advance_rollout_stage(*context_, *state_, resources(), "seed_full_train", services_);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action, GepaTickAction::phase_moved("run-g", "generation_start"));
  EXPECT_EQ(outcome->message, "seed already evaluated");
  EXPECT_EQ(state_->best_candidate_index, 0u);
  EXPECT_EQ(planner_calls_, 0);
}

TEST_F(RolloutStagesTest, SeedStartChecksTheBudgetBeforeAnyMove) {
  struct Case {
    // Each case requests 7 rollouts, one per row. What is left is the limit minus the rollouts
    // already counted: 10 - 4 = 6 refuses, and 20 - 15 = 5 refuses on the train limit. With 12
    // counted against 10 the rest is 0 and does not wrap around, as an unsigned subtraction would.
    std::uint64_t total;
    // An unset limit is nullopt. A ledger value can be the tighter bound: 3 refuses although 100 -
    // 0 are left by count, while 7 is accepted, since a request equal to what is left still fits.
    std::optional<std::uint64_t> train, heldout, ledger;
    std::uint64_t count;
    std::string error;  // empty: accepted
  } cases[] = {
      {10, std::nullopt, std::nullopt, std::nullopt, 4,
       "budget exceeded for run run-g: limit max_total_rollouts requested 7 available 6"},
      {100, std::nullopt, std::nullopt, 3, 0,
       "budget exceeded for run run-g: limit max_total_rollouts requested 7 available 3"},
      {100, 20, std::nullopt, std::nullopt, 15,
       "budget exceeded for run run-g: limit max_train_rollouts requested 7 available 5"},
      {100, std::nullopt, 5, std::nullopt, 99,
       "budget exceeded for run run-g: limit max_train_rollouts requested 7 available 1"},
      {10, std::nullopt, std::nullopt, std::nullopt, 12,
       "budget exceeded for run run-g: limit max_total_rollouts requested 7 available 0"},
      {100, std::nullopt, std::nullopt, 7, 0, ""},
  };
  for (const auto& c : cases) {
    config_.gepa.max_total_rollouts = c.total;
    config_.gepa.max_train_rollouts = c.train;
    config_.gepa.max_heldout_rollouts = c.heldout;
    ledger_ = c.ledger;
    open();
    register_seed();
    state_->rollout_count = c.count;
    auto outcome = advance_rollout_stage(*context_, *state_,
                                         resources(rows({"1", "2", "3", "4", "5", "6", "7"})),
                                         "seed_full_train", services_);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is<OptimizerError::BudgetExceeded>());
    // The text is put together from the members of the error, so each case pins the run id, the
    // limit, the requested and the available amount one by one.
    const auto* e = outcome.error().get_if<OptimizerError::BudgetExceeded>();
    EXPECT_EQ("budget exceeded for run " + e->run_id + ": limit " + e->limit + " requested " +
                  e->requested + " available " + e->available,
              c.error);
    // A refused start leaves the run where it was and stores no evaluation, so the budget check
    // has to stay ahead of the state moves.
    EXPECT_EQ(context_->state_machine.state(), RS::Initializing);
    EXPECT_FALSE(state_->active_evaluation.has_value());
  }
}

TEST_F(RolloutStagesTest, LedgerBreachIsTheBudgetError) {
  open();
  state_->candidates = {candidate_with("s")};
  // The breach comes from the service and not from the rollout counts; its three texts must arrive
  // unchanged as the limit, requested and available members of the error.
  services_.next_rollout_budget_breach =
      [](GepaRunContext&) -> Result<std::optional<BudgetLimitBreach>> {
    return BudgetLimitBreach{"max_cost_usd", "0.2", "0.1"};
  };
  auto outcome = advance_rollout_stage(*context_, *state_, resources(rows({"1"})),
                                       "seed_full_train", services_);
  ASSERT_FALSE(outcome);
  const auto* e = outcome.error().get_if<OptimizerError::BudgetExceeded>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->limit, "max_cost_usd");
  EXPECT_EQ(e->requested, "0.2");
  EXPECT_EQ(e->available, "0.1");
}

TEST_F(RolloutStagesTest, SeedStartMovesSeedAndRunAndHandsOverToThePlannerWithoutPersisting) {
  open();
  move_run(RS::Ready);
  register_seed();
  // An evaluation left over from another stage must not be continued; the seed start replaces it,
  // which the planner below sees as stage seed_full_train.
  state_->active_evaluation = evaluation_at("proposer");
  std::optional<GepaActiveEvaluation> seen;
  // The planner callback copies the evaluation at the moment it is called, which shows that the
  // new one was stored before the handover. It captures `seen` by reference, so `seen` is declared
  // ahead of it.
  services_.plan_next_rollout_batch = [&](GepaRunContext& c, GepaRunState& s,
                                          const GepaStepResources&) -> Result<GepaAdvanceOutcome> {
    seen = *read_active_evaluation(s);
    return GepaAdvanceOutcome::phase_moved(c.run_id(), "planner", "planned rollout batch job");
  };
  auto outcome = advance_rollout_stage(*context_, *state_, resources(rows({"1", "2"})),
                                       "seed_full_train", services_);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->message, "planned rollout batch job");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->stage, "seed_full_train");
  EXPECT_EQ(seen->row_ids, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen->candidate_index, 0u);
  EXPECT_EQ(context_->state_machine.state(), RS::RolloutRunning);
  auto candidate = log_rows("candidate");
  // One row from register_seed() and one from the seed start, so the move is logged exactly once.
  ASSERT_EQ(candidate.size(), 2u);
  EXPECT_EQ(candidate[1].to_state, "full_train_evaluating");
  EXPECT_EQ(candidate[1].trigger, "evaluation_started");
  EXPECT_TRUE(checkpoints().empty());
  auto run = log_rows("run");
  EXPECT_EQ(run.back().metadata["message"], "Seed candidate rollouts started");
  EXPECT_EQ(run.back().metadata["row_count"], 2);
}

TEST_F(RolloutStagesTest, RowWithoutIdFailsAfterTheRunMoves) {
  open();
  move_run(RS::Ready);
  register_seed();
  // The budget check and both moves come before the row ids are read, so a bad row is noticed
  // late: the run and the seed have already moved when the error returns, and the planner is not
  // reached.
  std::vector<Json> broken = {Json{{"text", "no id"}}};
  auto outcome = advance_rollout_stage(*context_, *state_, resources(broken), "seed_full_train", services_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(context_->state_machine.state(), RS::RolloutRunning);
  EXPECT_EQ(log_rows("candidate").back().to_state, "full_train_evaluating");
  EXPECT_EQ(planner_calls_, 0);
}

}  // namespace
}  // namespace tavro_gepa
