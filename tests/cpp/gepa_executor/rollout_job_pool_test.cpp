#include "tavro_gepa/executor/rollout_job_pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "executor_fixture.hpp"
#include "gepa_kill_support.hpp"
#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"

namespace tavro_gepa::executor_test {
namespace {

using jobs::OptimizerJob;
using jobs::OptimizerJobKind;
using jobs::OptimizerJobStatus;
using runtime_records::RuntimeEffectRecord;

CandidateRecord seed_candidate() {
  CandidateRecord c;
  c.candidate_id = "cand-0";
  c.payload.fields = {{"system_prompt", "be brief"}};
  c.lever_bundle.schema_version = "lever_bundle.v1";
  c.lever_bundle.bundle_id = "cand-0";
  c.source = "seed";
  c.status = "accepted";
  return c;
}

// The payload of a proposer job whose round is asked for the seed alone.
Json seed_round_payload() {
  const Json request = {{"program", record::to_json(PromptProgram{})},
                        {"parent", record::to_json(seed_candidate())},
                        {"candidates", Json::array({record::to_json(seed_candidate())})},
                        {"generation", 1}};
  return RuntimeEffectDispatchPayload::proposer("gepa:run-x:proposer.codex", "gepa_proposer",
                                                {{"generation", 1}}, request, 1, "cand-0",
                                                "/tmp/proposer/round-1")
      .to_json();
}

// A proposer job of the pool: its round waits until the test lets it answer, so the test sees
// what holds while the call is out.
class ProposerOffStepTest : public ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    proposer_ = tavro_gepa::ScriptedProposer::make([this](const codex_app_server::CodexProposerInput&) {
      answer_.wait();
      return Json::array({Json{{"proposal_type", "parent_variation"},
                               {"rationale", "test"},
                               {"proposed_payload", {{"system_prompt", "be exact"}}}}});
    });
    answer_ = release_.get_future().share();
    backends_.emplace(proposer_->backends());
  }

  void plan() {
    plan_job(seed_round_payload(), OptimizerJobKind::Proposer, "proposer_call", "propose",
             "proposer", "cand-0", 0);
  }

  // Whether the answer of the round reaches the cache's file, as another process sees it (a
  // fail-safe bounds the wait for an answer that is never stored).
  bool stored_answer() {
    const auto cache = context_->request_cache.path();
    for (int polls = 0; polls < 30'000; ++polls) {
      if (testing_support::count_rows(cache, "SELECT COUNT(*) FROM request_response_cache") > 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  OptimizerJob job() { return *context_->workspace.optimizer_job("run-x", "job-1"); }

  std::shared_ptr<tavro_gepa::ScriptedProposer> proposer_;
  std::promise<void> release_;
  std::shared_future<void> answer_;
  std::optional<ScopedProposerBackends> backends_;
};

TEST_F(ProposerOffStepTest, TheRoundRunsBesideTheStepAndTheStepThatEndsItTakesItsCacheAccesses) {
  auto config = base_config();
  config.proposer.backend = "chat_completions";
  ASSERT_TRUE(open(config, nullptr));
  plan();
  RolloutJobPool pool(1, rollout_dispatch_settings_for_run(*context_), env_);
  auto executor = this->executor();
  ASSERT_TRUE(pool.start(executor, "run-x", "job-1"));
  // The step is back while the round is still out, and the job shows it held.
  EXPECT_TRUE(pool.holds("job-1"));
  EXPECT_EQ(job().status, OptimizerJobStatus::Running);
  EXPECT_TRUE(pool.end_ready(executor).empty());
  release_.set_value();
  std::vector<RolloutJobPool::Ended> ended;
  while (ended.empty()) {
    pool.wait_until_ready();
    ended = pool.end_ready(executor);
  }
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_TRUE(ended[0].outcome) << ended[0].outcome.error().to_string();
  const auto& outcome = std::get<RuntimeProposerOutcome>(*ended[0].outcome);
  ASSERT_EQ(outcome.proposals.size(), 1u);
  EXPECT_FALSE(outcome.cache_hit);
  EXPECT_EQ(job().status, OptimizerJobStatus::Completed);
  EXPECT_FALSE(pool.holds("job-1"));
  // The lookup and the store made through the call's own opening are the run's accesses.
  std::vector<std::string> actions;
  for (const auto& access : context_->request_cache.access_log()) actions.push_back(access.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"miss", "write"}));
  EXPECT_EQ(proposer_->calls().size(), 1u);
}

TEST_F(ProposerOffStepTest, AnAnswerBackButNotEndedIsNotPaidForAgainByTheNextProcess) {
  auto config = base_config();
  config.proposer.backend = "chat_completions";
  ASSERT_TRUE(open(config, nullptr));
  plan();
  {
    RolloutJobPool pool(1, rollout_dispatch_settings_for_run(*context_), env_);
    auto executor = this->executor();
    ASSERT_TRUE(pool.start(executor, "run-x", "job-1"));
    release_.set_value();
    ASSERT_TRUE(stored_answer()) << "the answer is kept only in memory until the job ends";
    // The process dies here: nothing of the job is ended.
    pool.stop();
  }
  EXPECT_EQ(job().status, OptimizerJobStatus::Running);
  context_.reset();
  ASSERT_TRUE(open(config, nullptr));
  ASSERT_TRUE(context_->workspace.release_abandoned_optimizer_job("run-x", "job-1",
                                                                  kGepaInlineExecutorWorkerId));
  auto executor = this->executor();
  auto again = executor.execute_one_pending_optimizer_job("run-x", "job-1");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(std::get<RuntimeProposerOutcome>(*again).cache_hit);
  EXPECT_EQ(job().status, OptimizerJobStatus::Completed);
  EXPECT_EQ(proposer_->calls().size(), 1u);
}

// The payload of a rollout batch job of two rollouts.
Json rollout_pair_payload() {
  Json rollouts = Json::array();
  for (const char* example : {"e0", "e1"}) rollouts.push_back(record::to_json(batch_item(example)));
  return {{"schema_version", "gepa_runtime_job.v1"},
          {"dispatch_kind", "rollout_batch"},
          {"cache_namespace", "gepa:run-x:container.rollout"},
          {"cache_profile", "rollout_request"},
          {"rollouts", rollouts}};
}

std::size_t cache_writes(const GepaRunContext& context) {
  std::size_t writes = 0;
  for (const auto& access : context.request_cache.access_log()) writes += access.action == "write";
  return writes;
}

using RolloutOffStepTest = ExecutorTest;

TEST_F(RolloutOffStepTest, AnAnswerBackIsInTheRequestCacheBeforeItsJobEnds) {
  // One of the two rollouts is answered late: the steps that come meanwhile store the other's
  // answer, so a kill before the job ends would not lose it.
  auto fake = start_fake(
      fault({{"route", "/rollout"}, {"kind", "delay"}, {"seconds", 5}, {"count", 1}}));
  ASSERT_TRUE(fake);
  auto config = base_config();
  config.gepa.pipeline.workers.rollout = 2;
  ASSERT_TRUE(open(config, fake.get()));
  plan_job(rollout_pair_payload(), OptimizerJobKind::Rollout, "container_rollout", "rollout",
           "evaluation", "cand-1", 10);
  RolloutJobPool pool(2, rollout_dispatch_settings_for_run(*context_), env_);
  auto executor = this->executor();
  ASSERT_TRUE(pool.start(executor, "run-x", "job-1"));
  for (int steps = 0; cache_writes(*context_) == 0 && steps < 30'000; ++steps) {
    EXPECT_TRUE(pool.end_ready(executor).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(cache_writes(*context_), 1u);
  EXPECT_TRUE(pool.holds("job-1"));
  EXPECT_EQ(testing_support::count_rows(context_->request_cache.path(),
                                        "SELECT COUNT(*) FROM request_response_cache"),
            1);
  std::vector<RolloutJobPool::Ended> ended;
  while (ended.empty()) {
    pool.wait_until_ready();
    ended = pool.end_ready(executor);
  }
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_TRUE(ended[0].outcome) << ended[0].outcome.error().to_string();
  EXPECT_EQ(std::get<RuntimeRolloutBatchOutcome>(*ended[0].outcome).outcomes.size(), 2u);
  // Each answer is stored once.
  EXPECT_EQ(cache_writes(*context_), 2u);
}

}  // namespace
}  // namespace tavro_gepa::executor_test
