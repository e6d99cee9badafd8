// The lane transition's choice among the schedulers when the seed's full-train work is, or was
// until the rollout scheduler dropped it, still pending.
#include <gtest/gtest.h>

#include "tavro_gepa/pipeline/lane_scheduling.hpp"
#include "tavro_gepa/pipeline/pipeline_services.hpp"
#include "gepa_test_support.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;

class LaneTransitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    auto run = testing_support::open_run(TavroOptimizerConfig::defaults(), "lanes", dir_.path(), env_);
    ASSERT_TRUE(run) << run.error().to_string();
    context_.emplace(std::move(run->context));
    state_ = std::move(run->state);
    resources_.emplace(testing_support::offline_step_resources(env_));

    generation_.advance_proposer_waiting = [this](GepaRunContext&, GepaRunState&,
                                                  const GepaStepResources&) {
      calls.push_back("proposer_waiting");
      return Result<GepaAdvanceOutcome>(GepaAdvanceOutcome::wait("took up the next proposal"));
    };
    services_.generation = &generation_;
    services_.stage = &stage_;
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

  std::size_t events_of(std::string_view type) const {
    std::size_t count = 0;
    for (const auto& record : context_->events.records()) count += record.event_type == type;
    return count;
  }

  test_support::TempDir dir_;
  FakeEnv env_;
  std::optional<GepaRunContext> context_;
  GepaRunState state_;
  std::optional<GepaStepResources> resources_;
  StageServices stage_;
  GenerationServices generation_;
  PendingJobServices pending_job_;
  AsyncPipelineServices services_;
  std::vector<std::string> calls;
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
