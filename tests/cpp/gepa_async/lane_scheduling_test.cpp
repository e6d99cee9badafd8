// The lane transition's choice among the schedulers when the seed's full-train work is, or was
// until the rollout scheduler dropped it, still pending.
#include <gtest/gtest.h>

#include "lane_fixture.hpp"
#include "tavro_gepa/pipeline/candidate_partials.hpp"
#include "tavro_gepa/pipeline/lane_scheduling.hpp"
#include "tavro_gepa/pipeline/pipeline_tick.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;

// Drives the lane transition and the pipeline step around it in-process, with stub services in
// place of real proposer work. The first two tests put lane items or leases straight into the
// cursor's pipeline state, call the transition once, and tell which scheduler ran from the
// returned outcome and from `calls`. The last goes through the full step instead, to see how an
// error raised by lane work becomes a terminal outcome. SetUp must come first, since it fills the
// context, state and resources that the tests dereference.
class LaneTransitionTest : public testing_support::LaneTest {
 protected:
  LaneTransitionTest() : LaneTest("lanes") {}

  void SetUp() override {
    LaneTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // setup would go on with an empty context.
    if (HasFatalFailure()) return;
    generation_.advance_proposer_waiting = [this](GepaRunContext&, GepaRunState&,
                                                  const GepaStepResources&) {
      calls.push_back("proposer_waiting");
      return Result<GepaAdvanceOutcome>(GepaAdvanceOutcome::wait("took up the next proposal"));
    };
    services_.pending_job = &pending_job_;
  }

  // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
  GepaAsyncPipelinePlan plan(GepaPipelineMode mode) {
    auto made = GepaAsyncPipelinePlan::from_config(mode, context_->config.gepa.pipeline, "http", 2);
    EXPECT_TRUE(made) << made.error().to_string();
    return *made;
  }

  // A seed full-train item whose partial is gone, and a proposal waiting for its minibatch.
  void queue_stale_seed_item_and_a_proposal() {
    GepaAsyncLaneWorkItem item;
    item.item_id = "async:seed_full_train:generation_000";
    item.lane = "rollout";
    item.stage = "seed_full_train";
    // The tests using this helper add no entry to `candidate_partials` under this id, which is
    // what makes the item stale.
    item.partial_id = item.item_id;
    item.status = "queued";
    state_.cursor.pipeline_state.rollout_queue.push_back(item);
    state_.proposal_queue.push_back(ProposedCandidate{});
  }

  PendingJobServices pending_job_;
};

TEST_F(LaneTransitionTest, AStaleSeedItemDroppedByTheRolloutSchedulerNoLongerHoldsTheLanes) {
  queue_stale_seed_item_and_a_proposal();
  const GepaAsyncPipelinePlan lanes = plan(GepaPipelineMode::AsyncPipelined);
  auto outcome = schedule_async_lane_transition(*context_, state_, *resources_, lanes, services_);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(events_of("rollout.stale_skipped"), 1u);
  EXPECT_TRUE(state_.cursor.pipeline_state.rollout_queue.empty());
  ASSERT_TRUE(outcome->has_value()) << "the candidate minibatch scheduler was not tried";
  // The stub supplies only "took up the next proposal"; the prefix comes from the transition, so
  // the text shows which queue the outcome passed through.
  EXPECT_EQ((*outcome)->message, "async_pipelined candidate queue: took up the next proposal");
  EXPECT_EQ(calls, std::vector<std::string>{"proposer_waiting"});
}

TEST_F(LaneTransitionTest, SeedWorkStillPendingStopsTheTransitionInBothModes) {
  for (const GepaPipelineMode mode : {GepaPipelineMode::AsyncPipelined, GepaPipelineMode::Quorvane}) {
    SCOPED_TRACE(std::string(pipeline_mode_name(mode)));
    calls.clear();
    // Both modes share one fixture, so the first pass's lease and queues must not reach the
    // second.
    state_.cursor.pipeline_state = {};
    state_.proposal_queue = {ProposedCandidate{}};
    // The seed's chunk is out on a lease: the lane is busy, nothing else may start.
    GepaAsyncLaneLease lease;
    lease.lease_id = "async:rollout:job_seed";
    lease.lane = "rollout";
    lease.stage = "seed_full_train";
    lease.status = "pending";
    state_.cursor.pipeline_state.lane_leases["job_seed"] = lease;
    const GepaAsyncPipelinePlan lanes = plan(mode);
    auto outcome = schedule_async_lane_transition(*context_, state_, *resources_, lanes, services_);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // Success holding an empty optional: the transition did not fail, it started nothing, though a
    // proposal was waiting.
    EXPECT_FALSE(outcome->has_value());
    EXPECT_TRUE(calls.empty());
  }
}

// A lane state the step cannot work on ends the run failed with its lane work dropped: kept, it
// would break every resume the same way and leave its jobs and reservations open.
TEST_F(LaneTransitionTest, ABrokenLaneStateEndsTheRunFailedWithItsLaneWorkDropped) {
  services_.ensure_step_resources = [this](GepaRunContext&, const GepaRunState&) {
    return Result<GepaStepResources>(*resources_);
  };
  std::optional<OptimizerError> ended;
  services_.terminalize_aborted = [&](GepaRunContext& context, GepaRunState& state,
                                      const OptimizerError& error, std::string_view message) {
    // Recorded so the test can tell that this stub ran; the expectations below check that the lane
    // work is gone before the run is ended, not after.
    ended = error;
    EXPECT_TRUE(state.cursor.pipeline_state.rollout_queue.empty());
    EXPECT_TRUE(state.cursor.pipeline_state.candidate_partials.empty());
    GepaAdvanceOutcome outcome;
    outcome.action = GepaTickAction::terminal(context.run_id(), "failed");
    outcome.message = std::string(message);
    outcome.terminal = true;
    return Result<GepaAdvanceOutcome>(std::move(outcome));
  };
  state_.cursor.phase = GepaCursorPhase::CandidateMinibatch;
  GepaActiveEvaluation evaluation;
  evaluation.stage = "no_such_stage";
  evaluation.row_ids = {"train-01"};
  state_.active_evaluation = evaluation;
  const std::string id = "async:no_such_stage:generation_000";
  // The partial is built from `active_evaluation`, so that must be set before this call and is
  // cleared only afterwards.
  ASSERT_TRUE(upsert_async_partial_from_active(state_, id, "rollout", 0));
  state_.active_evaluation.reset();
  // Sharing the partial's id keeps this item from being stale, so the step gets as far as its
  // unsupported stage.
  state_.cursor.pipeline_state.rollout_queue.push_back(
      async_work_item_from_active(evaluation, "rollout", 0, id));

  auto outcome = advance_gepa_async_pipeline_once(*context_, state_, false, GepaExecutionOptions{},
                                                  plan(GepaPipelineMode::AsyncPipelined), services_);
  // The broken lane is reported as a successful step with a terminal outcome; the error itself
  // reaches only the terminalizing service.
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->terminal);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->to_string(),
            "optimizer invariant violated: async rollout stage no_such_stage is not supported");
}

}  // namespace
}  // namespace tavro_gepa
