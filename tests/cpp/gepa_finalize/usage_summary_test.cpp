/*
 * Checks how finished runtime jobs are added up into usage totals for the proposer, the policy and
 * the individual candidates. Each test builds event records, passes them to
 * runtime_usage_summary_from_events and inspects the summary or its JSON form. The events are
 * folded in order, and this matters: the first model name is kept, and one missing cost makes a
 * bucket's cost unknown for good.
 */
#include "tavro_gepa/finalize/usage_summary.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using tavro_optimizer_platform::EventStreamRecord;
using tavro_optimizer_platform::test_support::parse;

EventStreamRecord job(const char* fields, std::string type = "runtime.job.completed") {
  EventStreamRecord record;
  record.event_type = std::move(type);
  record.fields = parse(fields);
  return record;
}

TEST(RuntimeUsageSummary, EmptyRunHasZeroBuckets) {
  // With no jobs the cost is null, not zero, because nothing has been reported, while the counts
  // and the wall time start at zero.
  const Json summary = runtime_usage_summary_from_events({}).to_json();
  EXPECT_EQ(summary, parse(R"({"candidates":{},
      "policy":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"calls":0,"jobs":0,
                "cost_usd":null,"wall_seconds":0.0},
      "proposer":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"calls":0,"jobs":0,
                  "cost_usd":null,"wall_seconds":0.0}})"));
}

TEST(RuntimeUsageSummary, BucketsByKind) {
  // The kind picks the bucket: proposer jobs go to the proposer, and rollout and rollout_batch
  // jobs go to the policy. The last three events must change nothing: one has a different kind,
  // one was only started, and one has no kind. Their cost of 5 would stand out in the totals.
  const std::vector<EventStreamRecord> events = {
      job(R"({"runtime_kind":"proposer","model":"p1","cost_usd":0.01,"wall_seconds":2,
              "usage":{"prompt_tokens":10,"completion_tokens":5}})"),
      job(R"({"runtime_kind":"proposer","model":"p2","cost_usd":0.02,
              "usage":{"input_tokens":100,"output_tokens":20,"total_tokens":100}})"),
      job(R"({"runtime_kind":"rollout_batch","rollout_count":8,"cost_usd":0.5,"total_tokens":900,
              "candidate_usage":{"c2":{"prompt_tokens":1,"cost_usd":0.25},
                                 "c1":{"model":"m","prompt_tokens":2,"completion_tokens":3,
                                       "totalTokens":9,"calls":4,"cost_usd":0.5,
                                       "wall_seconds":1.5}}})"),
      job(R"({"runtime_kind":"rollout","usage":{}})"),
      job(R"({"runtime_kind":"rollout","cost_usd":1.0,
              "candidate_usage":{"c1":{"cost_usd":0.25}}})"),
      job(R"({"runtime_kind":"evaluate","cost_usd":5})"),
      job(R"({"runtime_kind":"proposer","cost_usd":5})", "runtime.job.started"),
      job(R"({"cost_usd":5})"),
  };
  const RuntimeUsageSummary summary = runtime_usage_summary_from_events(events);
  EXPECT_EQ(summary.proposer.jobs, 2u);
  EXPECT_EQ(summary.proposer.calls, 2u);
  EXPECT_NEAR(summary.proposer.cost_usd.value(), 0.03, 1e-12);
  EXPECT_EQ(summary.proposer.model, "p1");
  EXPECT_EQ(summary.proposer.total_tokens, 135u);  // 15 + max(120, 100)
  EXPECT_EQ(summary.proposer.wall_seconds, 2.0);

  EXPECT_EQ(summary.policy.calls, 10u);  // 8 + 1 + 1
  EXPECT_EQ(summary.policy.jobs, 3u);
  EXPECT_EQ(summary.policy.total_tokens, 900u);
  // The second rollout reported no cost: unknown from then on.
  EXPECT_FALSE(summary.policy.cost_usd.has_value());

  const RuntimeUsageBucket& c1 = summary.candidates.at("c1");
  EXPECT_EQ(c1.model, "m");
  // The reported total 9 wins over 2 + 3 = 5, and it is read from the totalTokens spelling too.
  EXPECT_EQ(c1.total_tokens, 9u);
  EXPECT_EQ(c1.calls, 4u);
  EXPECT_EQ(c1.jobs, 0u);
  // Entries without "jobs" add their costs rather than replace them.
  EXPECT_NEAR(c1.cost_usd.value(), 0.75, 1e-12);
  EXPECT_EQ(c1.wall_seconds, 1.5);
  // The event lists c2 before c1, but the output is ordered by candidate id.
  EXPECT_EQ(summary.to_json()["candidates"].begin().key(), "c1");
}

}  // namespace
}  // namespace tavro_gepa
