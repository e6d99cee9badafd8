// The evaluate pass of the lane consumer on a speculative tail: discarded when nothing is left
// to decide, charged only for what was not released, finalized otherwise.
#include <gtest/gtest.h>

#include "lane_fixture.hpp"
#include "tavro_gepa/pipeline/candidate_partials.hpp"
#include "tavro_gepa/pipeline/lane_consumption.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;

// This has to agree with the stage and generation set in queue_tail, since the work item's id is
// derived from those and is compared with this constant.
constexpr const char* kTail = "async:candidate_minibatch:generation_004";

// Builds a fully scored member where each row earns 0.5 and costs 0.25. For b with 3 rows that
// gives 3 rollouts, a reward sum of 1.5 and a cost of 0.75.
GepaActiveCandidateEvaluation tail_member(const std::string& id, std::size_t index, int rows) {
  GepaActiveCandidateEvaluation m;
  m.candidate_id = id;
  m.candidate_index = index;
  m.parent_id = "seed";
  m.generation = 4;
  for (int i = 0; i < rows; ++i) {
    m.row_ids.push_back("row-" + std::to_string(i));
    RolloutScore score;
    score.example_id = "row-" + std::to_string(i);
    score.reward = 0.5;
    m.scores.push_back(score);
  }
  m.rollout_count = static_cast<std::uint64_t>(rows);
  m.reward_sum = 0.5 * rows;
  m.cost_usd = 0.25 * rows;
  return m;
}

CandidateRecord record(const std::string& id, const std::string& status) {
  CandidateRecord r;
  r.candidate_id = id;
  r.status = status;
  // Only the id "seed" gets the seed source; other ids are recorded as proposed variations.
  r.source = id == "seed" ? "seed" : "reflector:parent_variation";
  return r;
}

class SpeculativeTailTest : public testing_support::LaneTest {
 protected:
  SpeculativeTailTest() : LaneTest("tail") {}

  void SetUp() override {
    LaneTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // code below would go on to read a context that may not have been built.
    if (HasFatalFailure()) return;
    auto plan = GepaAsyncPipelinePlan::from_config(GepaPipelineMode::Quorvane,
                                                   context_->config.gepa.pipeline, "http", 2);
    ASSERT_TRUE(plan) << plan.error().to_string();
    plan_ = *plan;

    // The two hooks stand in for the real stages and log their calls, so `calls` shows which path
    // the consumer took: back to waiting for the proposer, or on to finalizing.
    stage_.move_to_proposer_waiting = [this](GepaRunContext&, GepaRunState&,
                                             const GepaStepResources&, std::string_view why) {
      calls.push_back("proposer_waiting:" + std::string(why));
      return Result<GepaAdvanceOutcome>(GepaAdvanceOutcome::wait(std::string(why)));
    };
    generation_.finalize_active_rollout_evaluation =
        [this](GepaRunContext&, GepaRunState& state,
               const GepaStepResources&) -> Result<GepaAdvanceOutcome> {
      std::string members;
      // Ids are joined without a separator, so "finalize:b" proves a was removed beforehand;
      // otherwise the entry would read "finalize:ab".
      for (const auto& m : state.active_evaluation->candidate_evaluations) members += m.candidate_id;
      calls.push_back("finalize:" + members);
      // The hook consumes the evaluation, which the test later relies on when it expects the
      // active slot to be empty.
      state.active_evaluation.reset();
      return GepaAdvanceOutcome::wait("finished group");
    };
  }

  // A minibatch group of `a` (2 rows, released early) and `b` (3 rows), parked in a partial
  // marked as the tail of that release and queued for evaluation.
  void queue_tail(const std::string& status_a, const std::string& status_b) {
    // Assigning the whole list drops the candidates of the previous case. The seed stays accepted
    // throughout, so only the statuses of a and b vary.
    state_.candidates = {record("seed", "accepted"), record("a", status_a), record("b", status_b)};
    GepaActiveEvaluation evaluation;
    evaluation.stage = "candidate_minibatch";
    evaluation.generation = 4;
    evaluation.candidate_evaluations = {tail_member("a", 1, 2), tail_member("b", 2, 3)};
    for (const auto& m : evaluation.candidate_evaluations)
      for (const auto& row : m.row_ids) evaluation.row_ids.push_back(m.candidate_id + ":" + row);
    // The upsert reads the active slot, so it must be filled first. It gets a copy because the
    // local evaluation is needed again for the work item.
    state_.active_evaluation = evaluation;
    ASSERT_TRUE(upsert_async_partial_from_active(state_, kTail, "evaluate", 1));
    auto& pipeline = state_.cursor.pipeline_state;
    // The mark can only be set after the upsert, since at() throws when the partial does not
    // exist.
    pipeline.candidate_partials.at(kTail).metadata["speculative_tail"] = true;
    // The record is tied to the tail by source_partial_id and lists the members already released.
    // Here a's 2 rows out of 5 give an alpha of 0.4.
    pipeline.speculative_releases.push_back({.release_id = "gepa_spec_1",
                                             .source_partial_id = kTail,
                                             .evaluate_partial_id = std::string(kTail) + ":speculative:gepa_spec_1",
                                             .stage = "candidate_minibatch",
                                             .generation = 4,
                                             .candidate_ids = {"a"},
                                             .completed_rows = 2,
                                             .total_rows = 5,
                                             .alpha = 0.4});
    pipeline.evaluate_queue.push_back(async_work_item_from_active(evaluation, "evaluate", 1, kTail));
    // Emptying the slot means the consumer has to bring the evaluation back from the partial named
    // by the queue item.
    state_.active_evaluation.reset();
    // The pool version matches the one the partial and the item were queued with.
    pipeline.pool_version = 1;
  }

  GepaAsyncPipelinePlan plan_;
};

TEST_F(SpeculativeTailTest, DiscardsADecidedTailAndChargesOnlyWhatWasNotReleased) {
  struct Case {
    const char* name;
    const char* status_a;
    const char* status_b;
    bool discarded;
    std::uint64_t charged_rollouts;  // rollouts of the members that were not released
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"every candidate decided", "accepted", "rejected_minibatch", true, 3,
       {"proposer_waiting:discarded obsolete speculative tail work"}},
      {"a stale discard is final too", "discarded_stale", "deferred_budget", true, 3,
       {"proposer_waiting:discarded obsolete speculative tail work"}},
      // b is still undecided: the tail is finished without the member released before it.
      {"one candidate still open", "accepted", "evaluating", false, 0, {"finalize:b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // Both totals are reset for each case, so the expected values always start from 10 rollouts
    // and a cost of 1.0.
    state_.rollout_count = 10;
    state_.cost_usd = 1.0;
    // Events pile up over the loop, because the context is shared by the cases. Only the
    // difference shows what this case emitted.
    const std::size_t discards_before = events_of("pipeline.speculative_tail.discarded");
    queue_tail(c.status_a, c.status_b);
    auto outcome = consume_async_lane_work(*context_, state_, *resources_, plan_, services_);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // Success alone is not enough: an empty optional would also pass the check above, with no
    // outcome to inspect.
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(calls, c.calls);
    const auto& pipeline = state_.cursor.pipeline_state;
    // The queue item and the partial must be gone on both paths, or a later pass could pick up the
    // same tail again.
    EXPECT_TRUE(pipeline.evaluate_queue.empty());
    EXPECT_FALSE(pipeline.candidate_partials.contains(kTail));
    EXPECT_FALSE(state_.active_evaluation);
    EXPECT_EQ(events_of("pipeline.speculative_tail.discarded") - discards_before, c.discarded ? 1u : 0u);
    if (c.discarded) {
      EXPECT_EQ((*outcome)->message,
                std::string("quorvane evaluate: discarded obsolete speculative tail ") + kTail);
      // Only b's 3 rollouts are added, which gives 13 rollouts and a cost of 1.75. The 2 rollouts
      // of a are left out, as they belong to its release.
      EXPECT_EQ(state_.rollout_count, 10 + c.charged_rollouts);
      EXPECT_DOUBLE_EQ(state_.cost_usd, 1.0 + 0.25 * static_cast<double>(c.charged_rollouts));
      // This reads the last record, so the discard event has to be the final one emitted during
      // the pass.
      const Json fields = context_->events.records().back().fields;
      EXPECT_EQ(fields.at("item_id"), kTail);
      EXPECT_EQ(fields.at("partial_id"), kTail);
      // The event names the whole group, including a, even though only b was charged.
      EXPECT_EQ(fields.at("candidate_ids"), (Json{"a", "b"}));
    } else {
      EXPECT_EQ((*outcome)->message, "quorvane evaluate: finished group");
    }
  }
}

TEST_F(SpeculativeTailTest, ATailWhoseEveryMemberWasReleasedIsDiscardedUncharged) {
  // Both candidates are still undecided, so their statuses give no reason to discard the tail.
  queue_tail("evaluating", "evaluating");
  // With both members listed as released, none remains to finalize once they are removed. That
  // alone leads to the discard.
  state_.cursor.pipeline_state.speculative_releases.front().candidate_ids = {"a", "b"};
  state_.rollout_count = 10;
  auto outcome = consume_async_lane_work(*context_, state_, *resources_, plan_, services_);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "proposer_waiting:discarded obsolete speculative tail work"}));
  // Nothing is charged, since the 2 rollouts of a and the 3 of b all belong to the release.
  EXPECT_EQ(state_.rollout_count, 10u);
  EXPECT_EQ(events_of("pipeline.speculative_tail.discarded"), 1u);
}

}  // namespace
}  // namespace tavro_gepa
