/*
 * Runs rollout batches through the executor against a fake container process, then checks how
 * finished batches are summed up into terminal metadata. The fixture tests share one order: start
 * the fake, settle the configuration, open the workspace with it, take an executor, set its
 * callback or lease, and run. Cache and fake outlive a single run, so a second run in the same
 * test shows what the first one stored and how many requests it still needed. The metadata tests
 * need no process: they feed hand-built outcomes to terminal_metadata and compare the numbers.
 */
#include <gtest/gtest.h>

#include "executor_fixture.hpp"
#include "tavro_gepa/executor/terminal_metadata.hpp"

namespace tavro_gepa::executor_test {
namespace {

using Counters = RuntimeRolloutCounters;

// Both vectors grow by one entry per report, so the same index in each describes the same report.
struct Recorded {
  std::vector<std::string> kinds;
  std::vector<Counters> counters;
};

// The callback holds a reference to `out`, so the record must outlive every run made with it.
// Returning an empty result lets the batch go on.
RuntimeProgressCallback recorder(Recorded& out) {
  return [&out](const RuntimeRolloutProgress& progress) -> Result<void> {
    // Indexed by the position of the alternative in the progress variant, so the names must stay
    // in that variant's order, and a further alternative needs a further name.
    static constexpr const char* kNames[] = {"queue", "completed", "failed"};
    out.kinds.push_back(kNames[progress.value.index()]);
    out.counters.push_back(progress.counters());
    return {};
  };
}

// The same count and prompt give the same items again, so a repeated run can hit the cache;
// another prompt makes them new to it.
std::vector<RuntimeRolloutDispatchItem> items(int n, const std::string& prompt = "sentiment") {
  std::vector<RuntimeRolloutDispatchItem> out;
  for (int i = 0; i < n; ++i) out.push_back(batch_item("e" + std::to_string(i), prompt));
  return out;
}

class RolloutBatchTest : public ExecutorTest {
 protected:
  // The two strings are the cache namespace and profile. The test with the unusable cached
  // response builds its key from the same pair, so they must change together.
  Result<RuntimeEffectOutcome> run(GepaRuntimeExecutor& executor,
                                   std::vector<RuntimeRolloutDispatchItem> rollouts) {
    return executor.execute_rollout_batch_dispatch("gepa:run-x:container.rollout",
                                                   "rollout_request", std::move(rollouts));
  }
  // Needs a successful result, so callers assert that first. The reference points into `r`, which
  // must therefore be a named result and not a temporary.
  static const RuntimeRolloutBatchOutcome& batch(const Result<RuntimeEffectOutcome>& r) {
    return std::get<RuntimeRolloutBatchOutcome>(*r);
  }
};

TEST_F(RolloutBatchTest, TenMissesOnFourWorkersKeepInputOrderAndReportProgress) {
  auto fake = start_fake({"--latency-ms", "20"});
  ASSERT_TRUE(fake);
  auto config = base_config();
  config.gepa.pipeline.workers.rollout = 4;
  ASSERT_TRUE(open(config, fake.get()));
  auto executor = this->executor();
  Recorded recorded;
  executor.progress = recorder(recorded);
  auto result = run(executor, items(10));
  ASSERT_TRUE(result) << result.error().to_string();
  const auto& outcomes = batch(result).outcomes;
  ASSERT_EQ(outcomes.size(), 10u);
  std::set<std::uint64_t> chunks;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].example_id, "e" + std::to_string(i));
    EXPECT_FALSE(outcomes[i].cache_hit);
    // The chunk size is the worker count, while the chunk index below differs for each of the ten
    // rollouts.
    EXPECT_EQ(outcomes[i].dispatch_chunk_size, 4u);
    ASSERT_TRUE(outcomes[i].dispatch_wall_seconds);
    chunks.insert(*outcomes[i].dispatch_chunk_index);
  }
  EXPECT_EQ(chunks.size(), 10u);
  // One queue report and then one report per rollout: 1 + 10.
  ASSERT_EQ(recorded.counters.size(), 11u);
  EXPECT_EQ(recorded.kinds[0], "queue");
  // The numbers read as in flight, workers, waiting. Ten items on four workers start as 4 and 6;
  // the first result lets a waiting item move up, leaving 4 and 5. After the seventh result only
  // three are left, all in flight, and after the tenth none.
  EXPECT_EQ(recorded.counters[0], (Counters{4, 4, 6}));
  EXPECT_EQ(recorded.counters[1], (Counters{4, 4, 5}));
  EXPECT_EQ(recorded.counters[7], (Counters{3, 4, 0}));
  EXPECT_EQ(recorded.counters[10], (Counters{0, 4, 0}));
  EXPECT_EQ(fake->requests_of("/rollout").size(), 10u);

  // Run again: every item is a hit, no thread and no container call.
  Recorded again;
  executor.progress = recorder(again);
  auto cached = run(executor, items(10));
  ASSERT_TRUE(cached) << cached.error().to_string();
  ASSERT_EQ(batch(cached).outcomes.size(), 10u);
  for (const auto& outcome : batch(cached).outcomes) {
    EXPECT_TRUE(outcome.cache_hit);
    EXPECT_FALSE(outcome.dispatch_chunk_index);
    EXPECT_FALSE(outcome.dispatch_wall_seconds);
  }
  // Hits give no completion reports. Only the queue report comes, and its worker count is zero
  // too.
  EXPECT_EQ(again.counters, (std::vector<Counters>{{0, 0, 0}}));
  EXPECT_EQ(fake->requests_of("/rollout").size(), 10u);
}

TEST_F(RolloutBatchTest, FailuresAreRecordsAndTheBatchGoesOn) {
  // The fault hits only the first two requests. With a single worker those are e0 and e1, so it is
  // certain which items fail.
  auto fake = start_fake(fault({{"route", "/rollout"}, {"kind", "status"}, {"status", 404}, {"count", 2}}));
  ASSERT_TRUE(fake);
  auto config = base_config();
  config.gepa.pipeline.workers.rollout = 0;  // counts as one worker: input order
  ASSERT_TRUE(open(config, fake.get()));
  auto executor = this->executor();
  Recorded recorded;
  executor.progress = recorder(recorded);
  auto result = run(executor, items(3));
  ASSERT_TRUE(result) << result.error().to_string();
  const auto& b = batch(result);
  ASSERT_EQ(b.failures.size(), 2u);
  EXPECT_EQ(b.failures[0].example_id, "e0");
  EXPECT_EQ(b.failures[1].example_id, "e1");
  ASSERT_EQ(b.outcomes.size(), 1u);
  EXPECT_EQ(b.outcomes[0].example_id, "e2");
  EXPECT_EQ(recorded.kinds, (std::vector<std::string>{"queue", "failed", "failed", "completed"}));
  EXPECT_EQ(recorded.counters[0], (Counters{1, 1, 2}));
  // Failed rollouts were not cached: the next run dispatches them again.
  auto again = run(executor, items(3));
  ASSERT_TRUE(again);
  EXPECT_EQ(batch(again).outcomes.size(), 3u);
  // Three requests from the first run and two from the second, as e2 now comes from the cache.
  EXPECT_EQ(fake->requests_of("/rollout").size(), 5u);
}

// Between results the held lease is renewed only once a third of it has passed since the last
// renewal, and after the last result in any case: a lease lost meanwhile is found by the first
// renewal made, and the results after it are not collected.
TEST_F(RolloutBatchTest, TheHeldLeaseIsRenewedWhenDueAndAfterTheLastResult) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  auto config = base_config();
  config.gepa.pipeline.workers.rollout = 1;
  ASSERT_TRUE(open(config, fake.get()));
  auto& store = context_->workspace;
  ASSERT_TRUE(store.record_optimizer_job(
      jobs::OptimizerJob::make("job-1", "run-x", jobs::OptimizerJobKind::Rollout)));
  auto claimed = store.claim_optimizer_job("run-x", "job-1", "lease-1", "worker", 3600);
  // Two checks: the store call succeeded, and it did grant the claim.
  ASSERT_TRUE(claimed && *claimed);
  struct Case {
    const char* name;
    const char* lease_id;       // the lease the batch holds; "lease-1" is the job's
    std::chrono::seconds step;  // the clock's move at each of the 3 results; the lease: 30 s
    bool lost;                  // whether the batch ends with the lease-loss error
    std::size_t collected;      // the results reported before it ends
  };
  // A third of the 30 s lease is 10 s. Steps of 4 s reach 4, 8 and 12, so a renewal is due at the
  // third result. Steps of 5 s reach 10 at the second, which already counts as due, so the lost
  // lease shows there and the third result is not collected. With no steps, only the renewal after
  // the last result can find the loss.
  const Case cases[] = {
      {"held, none due", "lease-1", std::chrono::seconds(0), false, 3},
      {"held, due at the third result", "lease-1", std::chrono::seconds(4), false, 3},
      {"lost, none due: found after the last", "lease-other", std::chrono::seconds(0), true, 3},
      {"lost, due at the second result", "lease-other", std::chrono::seconds(5), true, 2},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto executor = this->executor();
    executor.lease_seconds = 30;
    // The time given is that of the last renewal. Taking the present reading starts each case's
    // wait afresh, though the clock keeps the moves of earlier cases.
    executor.held_lease = GepaRuntimeExecutor::HeldLease{"run-x", "job-1", c.lease_id,
                                                         env_.monotonic_now()};
    std::size_t collected = 0;
    executor.progress = [&](const RuntimeRolloutProgress& progress) -> Result<void> {
      if (progress.value.index() == 0) return {};  // the queue's report, not a result
      ++collected;
      // The clock moves inside the callback, so the renewal check that follows the report sees the
      // new time.
      env_.advance(c.step);
      return {};
    };
    // Each case's rollouts are its own: none is a hit of an earlier case's.
    auto result = run(executor, items(3, "case" + std::to_string(round++)));
    EXPECT_EQ(collected, c.collected);
    if (c.lost) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().to_string().find("lost optimizer job lease during rollout batch"),
                std::string::npos)
          << result.error().to_string();
      EXPECT_TRUE(executor.lease_lost);
    } else {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(batch(result).outcomes.size(), 3u);
      EXPECT_FALSE(executor.lease_lost);
    }
  }
}

TEST_F(RolloutBatchTest, UnusableCachedResponseIsAFailureAndNotRunAgain) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(open(base_config(), fake.get()));
  auto item = batch_item("e0");
  const std::string ns = "gepa:run-x:container.rollout";
  // The key has to be built as the executor builds it: same namespace, same profile, and the
  // request as rollout_cache_request leaves it. If one differed, the lookup would miss and the
  // container would be called.
  const Json cache_request = rollout_cache_request(item.request);
  const std::string key = RequestCache::cache_key_with_profile(ns, cache_request, "rollout_request");
  // The stored response has a reward but no rollout_id, so it is found but cannot become an
  // outcome.
  ASSERT_TRUE(context_->request_cache.put_with_metadata(ns, key, cache_request, Json{{"reward", 1}},
                                                        "rollout_request", {}));
  auto executor = this->executor();
  auto result = run(executor, {item});
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_EQ(batch(result).failures.size(), 1u);
  EXPECT_EQ(batch(result).failures[0].failure.message, "/rollout response must include rollout_id");
  EXPECT_TRUE(fake->requests_of("/rollout").empty());
}

TEST_F(RolloutBatchTest, CallbackFailureStopsTheBatchAfterCachingTheResponse) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  auto config = base_config();
  config.gepa.pipeline.workers.rollout = 2;
  ASSERT_TRUE(open(config, fake.get()));
  auto executor = this->executor();
  executor.progress = [](const RuntimeRolloutProgress& progress) -> Result<void> {
    // Only completions fail. The queue report must pass, or the batch would end before any rollout
    // had a response to cache.
    if (std::holds_alternative<RuntimeRolloutProgress::RolloutCompleted>(progress.value))
      return fail(OptimizerError::Failed{"event feed full"});
    return {};
  };
  auto result = run(executor, items(6));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "optimizer run failed: event feed full");
  // The workers were stopped and joined; the first response is in the cache.
  executor.progress = nullptr;
  // The second worker may or may not have sent requests before the stop, so the count is only
  // bounded, and the checks below are relative to it.
  const auto before = fake->requests_of("/rollout").size();
  EXPECT_LE(before, 6u);
  auto again = run(executor, items(6));
  ASSERT_TRUE(again);
  std::size_t hits = 0;
  for (const auto& outcome : batch(again).outcomes) hits += outcome.cache_hit;
  // At least one hit, because the response is cached before the callback gets to refuse it.
  EXPECT_GE(hits, 1u);
  // Each item that is not a hit is sent once more. With 2 requests before and 1 hit, the total
  // becomes 2 + 5 = 7.
  EXPECT_EQ(fake->requests_of("/rollout").size(), before + (6 - hits));
}

TEST_F(RolloutBatchTest, ReadOnlyCacheMissFailsBeforeAnyRollout) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  auto config = base_config();
  config.cache.mode = CacheConfigMode::Readonly;
  ASSERT_TRUE(open(config, fake.get()));
  auto executor = this->executor();
  auto result = run(executor, items(2));
  ASSERT_FALSE(result);
  // Unlike a failed rollout, a miss in this mode is an error of the whole batch and not a failure
  // record in it.
  EXPECT_TRUE(result.error().is<OptimizerError::CacheMiss>()) << result.error().to_string();
  EXPECT_TRUE(fake->requests_of("/rollout").empty());
}

// An outcome that was really dispatched, as its wall time is set. Without a cost, `cost_usd` is 0
// while `provider_cost_usd` stays empty, which keeps unknown apart from free.
RuntimeRolloutOutcome live(double seconds, std::optional<double> cost = std::nullopt) {
  RuntimeRolloutOutcome outcome;
  outcome.stage = "minibatch";
  outcome.dispatch_wall_seconds = seconds;
  outcome.provider_cost_usd = cost;
  outcome.cost_usd = cost.value_or(0.0);
  outcome.usage = {10, 5, 15, 1, 0};
  return outcome;
}

TEST(TerminalMetadata, BatchWorkedExample) {
  RuntimeRolloutBatchOutcome batch;
  for (double s : {3.0, 1.0, 2.0, 10.0}) batch.outcomes.push_back(live(s));
  batch.failures.push_back(RuntimeRolloutFailure{"c", "minibatch", "e9", {}});
  auto meta = terminal_metadata(RuntimeEffectOutcome{batch});
  const auto& m = meta.metadata;
  // Sorted, the times are 1, 2, 3, 10. With an even count the upper middle value, 3, is taken and
  // not the mean of 2.5.
  EXPECT_EQ(m.at("uncached_latency_p50_seconds"), 3.0);
  EXPECT_EQ(m.at("uncached_latency_p95_seconds"), 10.0);
  EXPECT_EQ(m.at("uncached_latency_max_seconds"), 10.0);
  EXPECT_EQ(m.at("estimated_serial_wall_seconds"), 16.0);
  // Failures are counted apart: four outcomes, and one failure that adds nothing to the stages,
  // the usage or the latencies.
  EXPECT_EQ(m.at("rollout_count"), 4);
  EXPECT_EQ(m.at("failed_rollout_count"), 1);
  EXPECT_EQ(m.at("failed_example_ids"), Json::array({"e9"}));
  EXPECT_EQ(m.at("cache_hits"), 0);
  EXPECT_EQ(m.at("cache_misses"), 4);
  EXPECT_EQ(m.at("stages"), Json({{"minibatch", 4}}));
  EXPECT_FALSE(meta.provider_cost_usd);
  EXPECT_EQ(meta.rollout_count, 4u);
  // Four times the usage of `live`: 4 x 10, 4 x 5, 4 x 15 and 4 x 1.
  EXPECT_EQ(meta.usage, (UsageTotals{40, 20, 60, 4, 0}));
}

TEST(TerminalMetadata, PercentilesAndProviderCost) {
  RuntimeRolloutBatchOutcome two;
  two.outcomes = {live(1.0, 0.25), live(5.0, 0.5)};
  auto meta = terminal_metadata(RuntimeEffectOutcome{two});
  EXPECT_EQ(meta.metadata.at("uncached_latency_p50_seconds"), 5.0);
  EXPECT_EQ(meta.metadata.at("uncached_latency_p95_seconds"), 5.0);
  EXPECT_EQ(meta.provider_cost_usd, 0.75);

  // One outcome without a known cost empties the whole total; a partial sum of 0.25 would look
  // complete.
  two.outcomes[1].provider_cost_usd.reset();
  EXPECT_FALSE(terminal_metadata(RuntimeEffectOutcome{two}).provider_cost_usd);

  // A failure counts at the reservation's share per rollout, keeping the reported costs.
  RuntimeRolloutBatchOutcome with_failure;
  with_failure.outcomes = {live(1.0, 0.25)};
  with_failure.failures.push_back(RuntimeRolloutFailure{"c", "minibatch", "e1", {}});
  EXPECT_FALSE(terminal_metadata(RuntimeEffectOutcome{with_failure}).provider_cost_usd);
  // The reported 0.25 plus one failure at a share of 0.5.
  EXPECT_EQ(terminal_metadata(RuntimeEffectOutcome{with_failure}, 0.5).provider_cost_usd, 0.75);

  RuntimeRolloutBatchOutcome failures_only;
  failures_only.failures.resize(2);
  auto empty = terminal_metadata(RuntimeEffectOutcome{failures_only});
  EXPECT_EQ(empty.metadata.at("stages"), Json::object());
  EXPECT_EQ(empty.rollout_count, 0u);
  EXPECT_FALSE(empty.provider_cost_usd);
  // With no timed outcome the percentile keys are left out, not set to zero.
  EXPECT_FALSE(empty.metadata.contains("uncached_latency_p50_seconds"));
}

TEST(TerminalMetadata, SingleRolloutAndProposer) {
  RuntimeRolloutOutcome hit = live(2.5);
  hit.cache_hit = true;
  hit.dispatch_wall_seconds.reset();
  // JSON has no NaN, so the reward has to come out as null.
  hit.reward = std::nan("");
  auto meta = terminal_metadata(RuntimeEffectOutcome{hit});
  EXPECT_TRUE(meta.metadata.at("reward").is_null());
  EXPECT_FALSE(meta.metadata.contains("estimated_serial_wall_seconds"));
  EXPECT_EQ(meta.rollout_count, 1u);
  auto timed = terminal_metadata(RuntimeEffectOutcome{live(2.5)});
  EXPECT_EQ(timed.metadata.at("uncached_dispatch_wall_seconds"), 2.5);

  RuntimeProposerOutcome proposer;
  proposer.backend = "codex_app_server";
  proposer.cache_key = "k";
  proposer.proposals.resize(2);
  auto pm = terminal_metadata(RuntimeEffectOutcome{proposer});
  EXPECT_EQ(pm.rollout_count, 0u);
  // The whole object is compared, so a key added to the proposer's metadata has to be added here
  // too.
  EXPECT_EQ(Json(pm.metadata), Json({{"backend", "codex_app_server"}, {"cache_hit", false},
                                     {"cache_key", "k"}, {"proposal_count", 2}}));
}

}  // namespace
}  // namespace tavro_gepa::executor_test
