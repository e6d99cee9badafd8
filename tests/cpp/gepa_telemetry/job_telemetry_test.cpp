/*
 * These tests pin the numbers and texts that job telemetry derives from rollout outcomes, without
 * a run context or files. The first group calls the building blocks directly: latency percentiles,
 * token throughput, the low-throughput warning with its diagnostic, span lengths and entity ids.
 * The second group feeds whole outcomes to the completion functions, where the same latency and
 * throughput fields appear together with costs and per-candidate usage. A recurring rule is that a
 * value which cannot be computed is left out or written as null.
 */
#include "tavro_gepa/telemetry/job_telemetry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tavro_gepa {
namespace {

// The expected values fit the index round((n - 1) * p) in the sorted list. For twenty values p50
// gives 19 * 0.5 = 9.5, so index 10 and value 11; p95 gives 18.05, so index 18 and value 19. With
// two values p50 is already the larger one.
TEST(JobTelemetry, LatencyPercentilesPickRoundedIndices) {
  struct Case {
    std::vector<double> latencies;
    double p50, p95, max;
  };
  std::vector<double> twenty;
  // Filled in descending order, so the percentiles come out right only if the function sorts.
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  const std::vector<Case> cases = {
      {{2.5}, 2.5, 2.5, 2.5},
      {{3.0, 1.0}, 3.0, 3.0, 3.0},
      {{4.0, 1.0, 3.0, 2.0}, 3.0, 4.0, 4.0},
      {twenty, 11.0, 19.0, 20.0},
  };
  for (const auto& c : cases) {
    Json f = Json::object();
    insert_uncached_latency_fields(f, c.latencies, 2.0, 4, std::nullopt);
    EXPECT_EQ(f["uncached_latency_p50_seconds"], c.p50);
    EXPECT_EQ(f["uncached_latency_p95_seconds"], c.p95);
    EXPECT_EQ(f["uncached_latency_max_seconds"], c.max);
    EXPECT_FALSE(f.contains("dispatch_chunk_count"));
  }
}

// The NaN latency is skipped: the serial estimate is 1 + 3 = 4 seconds, and over a wall time of 2
// seconds that is a concurrency of 2. The last argument is a highest chunk index counted from
// zero, so 3 means 4 chunks.
TEST(JobTelemetry, LatencySumsConcurrencyAndChunks) {
  Json f = Json::object();
  const std::vector<double> l = {1.0, std::numeric_limits<double>::quiet_NaN(), 3.0};
  insert_uncached_latency_fields(f, l, 2.0, 5, 3);
  EXPECT_EQ(f["estimated_serial_wall_seconds"], 4.0);
  EXPECT_EQ(f["estimated_effective_concurrency"], 2.0);
  EXPECT_EQ(f["max_dispatch_chunk_size"], 5);
  EXPECT_EQ(f["dispatch_chunk_count"], 4);

  // A wall time of zero gives concurrency 0 and no division by zero.
  Json zero_wall = Json::object();
  insert_uncached_latency_fields(zero_wall, l, 0.0, 0, std::nullopt);
  EXPECT_EQ(zero_wall["estimated_effective_concurrency"], 0.0);

  // Without latencies nothing is inserted, not even the chunk fields whose values were given.
  Json empty = Json::object();
  insert_uncached_latency_fields(empty, {}, 2.0, 5, 3);
  EXPECT_TRUE(empty.empty());
}

TEST(JobTelemetry, TokenThroughputOnlyForPositiveFiniteInputs) {
  Json f = Json::object();
  insert_token_throughput_fields(f, 120, 2.0);
  EXPECT_EQ(f["tokens_per_second"], 60.0);
  EXPECT_EQ(f["tokens_per_minute"], 3600.0);
  // Zero tokens, zero wall time and infinite wall time each leave the object untouched, so a
  // reader sees no rate and not a false zero.
  for (auto [tokens, wall] : std::vector<std::pair<std::uint64_t, double>>{
           {0, 2.0}, {10, 0.0}, {10, std::numeric_limits<double>::infinity()}}) {
    Json g = Json::object();
    insert_token_throughput_fields(g, tokens, wall);
    EXPECT_TRUE(g.empty());
  }
}

// The keys the warning reads, plus "unlisted", which shows that unknown keys are not copied into
// the warning.
Json fields(double wall, std::uint64_t workers, std::uint64_t misses) {
  return Json{{"runtime_kind", "rollout_batch"}, {"wall_seconds", wall},
              {"configured_rollout_workers", workers}, {"cache_misses", misses},
              {"job_id", "job_1"}, {"unlisted", true}};
}

TEST(JobTelemetry, ThroughputWarningThreshold) {
  struct Case {
    double wall;
    std::uint64_t workers, misses;
    bool warns;
  };
  // Only the fourth row warns: 200 misses in 1000 seconds are 0.2 per second against an expected
  // minimum of 10. Eight misses in 10.5 seconds, about 0.76 per second, do not warn, and neither
  // does a row with zero workers.
  for (const Case& c : std::vector<Case>{{10.0, 1, 1, false},
                                         {10.5, 8, 4, false},
                                         {10.5, 8, 8, false},
                                         {1000.0, 200, 200, true},
                                         {20.0, 0, 1, false}}) {
    EXPECT_EQ(rollout_throughput_warning(fields(c.wall, c.workers, c.misses)).has_value(),
              c.warns)
        << c.wall << " " << c.workers << " " << c.misses;
  }
  // The same numbers that warn for a rollout batch must stay silent for another runtime kind.
  Json proposer = fields(1000.0, 200, 200);
  proposer["runtime_kind"] = "proposer";
  EXPECT_FALSE(rollout_throughput_warning(proposer));
  // Wrong types count as absent: no misses, no warning.
  Json typed = fields(1000.0, 200, 200);
  typed["cache_misses"] = "200";
  EXPECT_FALSE(rollout_throughput_warning(typed));

  auto w = rollout_throughput_warning(fields(1000.0, 200, 200));
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)["observed_uncached_rollouts_per_second"], 0.2);
  EXPECT_EQ((*w)["expected_min_uncached_rollouts_per_second"], 10.0);
  EXPECT_EQ((*w)["job_id"], "job_1");
  EXPECT_FALSE(w->contains("unlisted"));
  // Latency fields the input lacks stay absent, and the diagnostic below is the one for an unknown
  // concurrency.
  EXPECT_FALSE(w->contains("uncached_latency_p50_seconds"));
  EXPECT_EQ((*w)["diagnostic"], rollout_throughput_diagnostic(std::nullopt, 200.0));
}

// The concurrency estimate picks the text: 2.47 blames slow or throttled providers, 1.0 points at
// bottlenecks in dispatching. Concurrency is printed with one decimal, so 2.47 reads 2.5, and
// workers without decimals.
TEST(JobTelemetry, DiagnosticTexts) {
  EXPECT_EQ(rollout_throughput_diagnostic(2.47, 8.0),
            "rollout throughput is low despite estimated effective concurrency 2.5 vs "
            "configured workers 8; likely high per-rollout provider latency or provider "
            "throttling");
  EXPECT_EQ(rollout_throughput_diagnostic(1.0, 8.0),
            "rollout throughput is low and estimated effective concurrency is 1.0 vs "
            "configured workers 8; check container semaphore, provider throttling, "
            "synchronous container bottlenecks, or rollout chunking");
}

TEST(JobTelemetry, SpanLengthAndEntityId) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A span lasts at least 1 millisecond: 0.4 ms, NaN, infinity and negative times all become 1,
  // while 1.5 ms becomes 2.
  for (auto [seconds, ms] : std::vector<std::pair<double, std::int64_t>>{
           {0.0004, 1}, {0.0015, 2}, {nan, 1}, {inf, 1}, {-3.0, 1}, {2.5, 2500}}) {
    EXPECT_EQ(rollout_span_millis(seconds), ms) << seconds;
  }
  EXPECT_EQ(rollout_entity_id("job", 0), "job:rollout:0000");
  EXPECT_EQ(rollout_entity_id("job", 7), "job:rollout:0007");
  // Four digits are a minimum width; a longer index is kept whole.
  EXPECT_EQ(rollout_entity_id("job", 12345), "job:rollout:12345");
}

}  // namespace
}  // namespace tavro_gepa

namespace tavro_gepa {
namespace {

// Each outcome has 10 tokens and sits in chunk index 1, so a batch of three has 30 tokens and
// reports 2 chunks.
RuntimeRolloutOutcome rollout(std::string candidate, std::string stage, bool cache_hit,
                              std::optional<double> cost, std::optional<double> latency) {
  RuntimeRolloutOutcome o;
  o.candidate_id = std::move(candidate);
  o.stage = std::move(stage);
  o.cache_hit = cache_hit;
  o.provider_cost_usd = cost;
  o.dispatch_wall_seconds = latency;
  o.usage.total_tokens = 10;
  o.dispatch_chunk_index = 1;
  o.dispatch_chunk_size = 2;
  return o;
}

// The failed rollout is listed by example id but adds nothing to the count, candidates or stages.
// Candidate a has no known cost, which makes the batch total null, while b still sums to 0.5 +
// 0.25 = 0.75. The cache hit counts as a call of b but not as a job. Latencies come from the two
// misses: (1 + 3) / 2.0 gives concurrency 2.
TEST(JobTelemetry, BatchAggregationAndCosts) {
  RuntimeRolloutBatchOutcome batch;
  batch.outcomes = {rollout("b", "train", false, 0.5, 1.0),
                    rollout("a", "train", false, std::nullopt, 3.0),
                    rollout("b", "heldout", true, 0.25, std::nullopt)};
  batch.failures = {RuntimeRolloutFailure{"c", "train", "ex9", {}}};
  Json f = rollout_batch_completion_fields(batch, "policy", 2.0);
  EXPECT_EQ(f["rollout_count"], 3);
  EXPECT_EQ(f["failed_example_ids"], Json::array({"ex9"}));
  EXPECT_EQ(f["candidate_ids"], Json::array({"a", "b"}));
  EXPECT_FALSE(f.contains("stage"));
  EXPECT_EQ(f["stages"], (Json{{"heldout", 1}, {"train", 2}}));
  EXPECT_EQ(f["cache_misses"], 2);
  EXPECT_TRUE(f["cost_usd"].is_null());
  EXPECT_TRUE(f["candidate_usage"]["a"]["cost_usd"].is_null());
  EXPECT_EQ(f["candidate_usage"]["b"]["cost_usd"], 0.75);
  EXPECT_EQ(f["candidate_usage"]["b"]["calls"], 2);
  EXPECT_EQ(f["candidate_usage"]["b"]["jobs"], 1);
  EXPECT_EQ(f["uncached_latency_p50_seconds"], 3.0);
  EXPECT_EQ(f["estimated_effective_concurrency"], 2.0);
  EXPECT_EQ(f["dispatch_chunk_count"], 2);
  EXPECT_EQ(f["tokens_per_second"], 15.0);

  // With failures alone the cost is null and not 0, and the average per rollout is left out
  // because there is nothing to divide by.
  RuntimeRolloutBatchOutcome failed_only;
  failed_only.failures = {RuntimeRolloutFailure{"c", "train", "ex1", {}}};
  Json g = rollout_batch_completion_fields(failed_only, "policy", 2.0);
  EXPECT_EQ(g["rollout_count"], 0);
  EXPECT_TRUE(g["cost_usd"].is_null());
  EXPECT_FALSE(g.contains("avg_wall_seconds_per_rollout"));
  EXPECT_EQ(g["stages"], Json::object());
  EXPECT_FALSE(g.contains("uncached_latency_p50_seconds"));
}

TEST(JobTelemetry, SingleRolloutFields) {
  Json hit = rollout_completion_fields(rollout("a", "train", true, std::nullopt, std::nullopt),
                                       "policy", 4.0);
  EXPECT_EQ(hit["cache_hits"], 1);
  EXPECT_EQ(hit["cache_misses"], 0);
  EXPECT_TRUE(hit["cost_usd"].is_null());
  EXPECT_EQ(hit["candidate_usage"]["a"]["wall_seconds"], 4.0);
  EXPECT_FALSE(hit.contains("uncached_latency_max_seconds"));

  // The NaN wall time is replaced by the dispatch time 1.5 in the candidate's usage, but the
  // average is written as null and the token rate is left out.
  Json miss = rollout_completion_fields(rollout("a", "train", false, 0.1, 1.5), "policy",
                                        std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(miss["uncached_latency_max_seconds"], 1.5);
  EXPECT_EQ(miss["candidate_usage"]["a"]["wall_seconds"], 1.5);
  EXPECT_EQ(miss["estimated_effective_concurrency"], 1.0);
  EXPECT_TRUE(miss["avg_wall_seconds_per_rollout"].is_null());
  EXPECT_FALSE(miss.contains("tokens_per_second"));
}

}  // namespace
}  // namespace tavro_gepa
