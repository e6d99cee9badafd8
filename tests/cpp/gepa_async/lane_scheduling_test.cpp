// The lane transition's choice among the schedulers when the seed's full-train work is, or was
// until the rollout scheduler dropped it, still pending.
#include <gtest/gtest.h>

#include "lane_fixture.hpp"
#include "tavro_gepa/pipeline/lane_scheduling.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;

class LaneTransitionTest : public testing_support::LaneTest {
 protected:
  LaneTransitionTest() : LaneTest("lanes") {}

  void SetUp() override {
    LaneTest::SetUp();
    if (HasFatalFailure()) return;
    generation_.advance_proposer_waiting = [this](GepaRunContext&, GepaRunState&,
                                                  const GepaStepResources&) {
      calls.push_back("proposer_waiting");
      return Result<GepaAdvanceOutcome>(GepaAdvanceOutcome::wait("took up the next proposal"));
    };
    services_.pending_job = &pending_job_;
  }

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
  EXPECT_EQ((*outcome)->message, "async_pipelined candidate queue: took up the next proposal");
  EXPECT_EQ(calls, std::vector<std::string>{"proposer_waiting"});
}

TEST_F(LaneTransitionTest, SeedWorkStillPendingStopsTheTransitionInBothModes) {
  for (const GepaPipelineMode mode : {GepaPipelineMode::AsyncPipelined, GepaPipelineMode::Quorvane}) {
    SCOPED_TRACE(std::string(pipeline_mode_name(mode)));
    calls.clear();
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
    EXPECT_FALSE(outcome->has_value());
    EXPECT_TRUE(calls.empty());
  }
}

}  // namespace
}  // namespace tavro_gepa
