/*
 * Checks how a GEPA configuration turns into a pipeline runtime plan, which takes a sync serial or
 * an async form, or is refused with a configuration error. Configurations built with gepa_with or
 * left at their defaults go through from_config, and the tests then look at the form, the metadata
 * or the error text. resolved_pipeline_value is checked beside it because it must also describe a
 * configuration that from_config refuses. The stale item rule is exercised on async plans built
 * directly from the pipeline settings.
 */
#include "tavro_gepa/state/pipeline_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::GepaConfig;
using platform::OptimizerError;
using platform::test_support::parse;
namespace record = platform::record;

// Fields other than the mode and the policy keep their defaults, and later tests rely on that, for
// instance on a delta_max of 2 in the stale item cases.
GepaConfig gepa_with(std::optional<GepaPipelineMode> mode,
                     GepaStalenessPolicy policy = GepaStalenessPolicy::Full) {
  GepaConfig gepa;
  gepa.pipeline.mode = mode;
  gepa.pipeline.staleness_policy = policy;
  return gepa;
}

TEST(GepaPipelinePlan, FormsAndChunkSizes) {
  struct Case {
    const char* name;
    std::optional<GepaPipelineMode> mode;
    bool concurrency_enabled;
    std::uint64_t initial;
    std::uint64_t rollout_workers;
    std::optional<std::uint64_t> configured_chunk;
    std::optional<std::uint64_t> chunk;  // none: the sync serial form
  };
  // An async plan takes a configured chunk size as it is; otherwise it holds a base between 1 and
  // 128. The base is the adaptive initial value when concurrency is enabled and the rollout worker
  // count when it is not. With initial 50 and 10 workers that gives 50 or 10. A base of 0 is
  // raised to 1 and a base of 500 is cut to 128, while a configured 500 stays 500.
  const Case cases[] = {
      {"unset mode", std::nullopt, true, 50, 10, std::nullopt, std::nullopt},
      {"sync serial ignores a chunk size", GepaPipelineMode::SyncSerial, true, 50, 10, 0,
       std::nullopt},
      {"default concurrency", GepaPipelineMode::AsyncPipelined, true, 50, 10, std::nullopt, 50},
      {"concurrency off", GepaPipelineMode::AsyncPipelined, false, 50, 10, std::nullopt, 10},
      {"base 0", GepaPipelineMode::AsyncPipelined, false, 50, 0, std::nullopt, 1},
      {"base 500", GepaPipelineMode::Quorvane, true, 500, 10, std::nullopt, 128},
      {"base 128", GepaPipelineMode::Quorvane, false, 50, 128, std::nullopt, 128},
      {"configured 500", GepaPipelineMode::AsyncPipelined, true, 50, 10, 500, 500},
      {"configured 1", GepaPipelineMode::Quorvane, true, 50, 10, 1, 1},
  };
  for (const Case& c : cases) {
    GepaConfig gepa = gepa_with(c.mode);
    gepa.pipeline.adaptive_rollout_concurrency.enabled = c.concurrency_enabled;
    gepa.pipeline.adaptive_rollout_concurrency.initial = c.initial;
    gepa.pipeline.workers.rollout = c.rollout_workers;
    gepa.rollout_chunk_size = c.configured_chunk;
    auto plan = GepaPipelineRuntimePlan::from_config(gepa);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().to_string();
    // A sync plan has no chunk to compare. The second case also shows that a configured 0 is
    // ignored in this form, although the async modes refuse it.
    if (!c.chunk) {
      ASSERT_FALSE(plan->is_async()) << c.name;
      EXPECT_EQ(std::get<GepaSyncSerialPlan>(plan->form()).rollout_transport, "async");
      continue;
    }
    // This has to be a fatal assertion, because the next lines dereference async_plan(), which has
    // nothing to offer for a sync plan.
    ASSERT_TRUE(plan->is_async()) << c.name;
    EXPECT_EQ(plan->async_plan()->rollout_chunk_size, *c.chunk) << c.name;
    EXPECT_EQ(plan->async_plan()->mode, *c.mode) << c.name;
  }
}

TEST(GepaPipelinePlan, Refusals) {
  struct Case {
    GepaPipelineMode mode;
    GepaStalenessPolicy policy;
    std::optional<std::uint64_t> chunk;
    const char* message;  // empty: accepted
  };
  // Guarded and Reflective are refused for async_pipelined but accepted for quorvane, and sync
  // serial accepts a policy it has no use for. A chunk size of 0 is refused in both async modes,
  // whatever the policy.
  const Case cases[] = {
      {GepaPipelineMode::AsyncPipelined, GepaStalenessPolicy::Guarded, std::nullopt,
       "configuration error: gepa.pipeline.staleness_policy = Guarded is reserved for quorvane; "
       "use full with async_pipelined"},
      {GepaPipelineMode::AsyncPipelined, GepaStalenessPolicy::Reflective, std::nullopt,
       "configuration error: gepa.pipeline.staleness_policy = Reflective is reserved for "
       "quorvane; use full with async_pipelined"},
      {GepaPipelineMode::Quorvane, GepaStalenessPolicy::Guarded, std::nullopt, ""},
      {GepaPipelineMode::SyncSerial, GepaStalenessPolicy::Reflective, std::nullopt, ""},
      {GepaPipelineMode::AsyncPipelined, GepaStalenessPolicy::Full, 0,
       "configuration error: gepa.rollout_chunk_size must be positive"},
      {GepaPipelineMode::Quorvane, GepaStalenessPolicy::Reflective, 0,
       "configuration error: gepa.rollout_chunk_size must be positive"},
  };
  for (const Case& c : cases) {
    GepaConfig gepa = gepa_with(c.mode, c.policy);
    gepa.rollout_chunk_size = c.chunk;
    auto plan = GepaPipelineRuntimePlan::from_config(gepa);
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(plan) << plan.error().to_string();
      continue;
    }
    ASSERT_FALSE(plan) << c.message;
    EXPECT_TRUE(plan.error().is<OptimizerError::Config>());
    // The whole text is compared, including the prefix that to_string adds for a Config error, so
    // rewording a message means editing the table.
    EXPECT_EQ(plan.error().to_string(), c.message);
  }
}

TEST(GepaPipelinePlan, DefaultsGiveTheFixedSyncSerialMetadata) {
  const GepaConfig gepa;
  auto plan = GepaPipelineRuntimePlan::from_config(gepa);
  ASSERT_TRUE(plan);
  // The sync form reports one worker per lane and one candidate in flight, whereas an async plan
  // from default worker settings reports 10 rollout workers.
  const Json expected = parse(R"({"mode": "sync_serial", "rollout_transport": "async",
      "max_in_flight_candidates": 1, "workers": {"propose": 1, "rollout": 1, "evaluate": 1},
      "adaptive_rollout_concurrency": {"enabled": false}})");
  EXPECT_EQ(plan->metadata(), expected);
  // For a plan that is accepted, the resolved value is the plan metadata plus these two keys.
  Json resolved = expected;
  resolved["proposals_per_generation"] = 1;
  resolved["mode_specified"] = false;
  EXPECT_EQ(resolved_pipeline_value(gepa), resolved);
  // Naming sync serial explicitly selects the same mode as leaving it unset, so mode_specified is
  // what tells the two apart.
  EXPECT_EQ(resolved_pipeline_value(gepa_with(GepaPipelineMode::SyncSerial)).at("mode_specified"),
            true);
}

TEST(GepaPipelinePlan, AsyncMetadataNamesEverySetting) {
  GepaConfig gepa = gepa_with(GepaPipelineMode::Quorvane, GepaStalenessPolicy::Guarded);
  gepa.pipeline.delta_max = 3;
  auto plan = GepaPipelineRuntimePlan::from_config(gepa);
  ASSERT_TRUE(plan) << plan.error().to_string();
  const Json metadata = plan->metadata();
  EXPECT_EQ(metadata.at("mode"), "quorvane");
  EXPECT_EQ(metadata.at("staleness_policy"), "guarded");
  EXPECT_EQ(metadata.at("delta_max"), 3);
  EXPECT_EQ(metadata.at("workers"), parse(R"({"propose": 1, "rollout": 10, "evaluate": 1})"));
  EXPECT_EQ(metadata.at("max_in_flight_candidates"), 10);
  // The chunk differs from the 10 rollout workers above, so it is not taken from the worker count
  // here.
  EXPECT_EQ(metadata.at("rollout_chunk_size"), 50);
  EXPECT_EQ(metadata.at("lanes"), parse(R"(["propose", "rollout", "evaluate"])"));
  EXPECT_EQ(metadata.at("adaptive_rollout_concurrency"),
            record::to_json(gepa.pipeline.adaptive_rollout_concurrency));
  EXPECT_EQ(metadata.at("adaptive_stage_workers"),
            record::to_json(gepa.pipeline.adaptive_stage_workers));
  EXPECT_EQ(metadata.at("speculative_completion"), parse(R"({"enabled": false, "alpha": 0.25})"));
  // Pins the size of the key set, so a setting added to the metadata or dropped from it fails here
  // even if the checks above still hold.
  EXPECT_EQ(metadata.size(), 11u);
}

// Guarded with async_pipelined is a pair that from_config refuses, yet resolved_pipeline_value
// still returns an object. It is built from the configured values and carries no staleness policy,
// chunk size or lanes.
TEST(GepaPipelinePlan, ResolvedValueOfARefusedConfiguration) {
  GepaConfig gepa = gepa_with(GepaPipelineMode::AsyncPipelined, GepaStalenessPolicy::Guarded);
  gepa.pipeline.max_in_flight_candidates = 4;
  gepa.proposals_per_generation = 3;
  Json expected = {{"mode", "async_pipelined"},
                   {"max_in_flight_candidates", 4},
                   {"workers", parse(R"({"propose": 1, "rollout": 10, "evaluate": 1})")},
                   {"adaptive_rollout_concurrency",
                    record::to_json(gepa.pipeline.adaptive_rollout_concurrency)},
                   {"proposals_per_generation", 3},
                   {"mode_specified", true}};
  EXPECT_EQ(resolved_pipeline_value(gepa), expected);
}

TEST(GepaPipelinePlan, StaleItemRule) {
  struct Case {
    GepaPipelineMode mode;
    GepaStalenessPolicy policy;
    std::uint64_t parent;
    std::uint64_t current;
    GepaStaleItemDisposition disposition;
    const char* reason;
    std::uint64_t gap;
  };
  using D = GepaStaleItemDisposition;
  const auto Q = GepaPipelineMode::Quorvane;
  const auto A = GepaPipelineMode::AsyncPipelined;
  // The gap is current minus parent, held at 0 when the parent is ahead, so 7 -> 3 counts as
  // current instead of wrapping around in unsigned arithmetic. Guarded discards only above
  // delta_max: 3 -> 7 has gap 4 and is discarded, 5 -> 7 has gap 2 and is accepted. Reflective
  // sends a gap of 1 to review, and Full accepts even a gap of 9.
  const Case cases[] = {
      {Q, GepaStalenessPolicy::Guarded, 3, 7, D::Discard,
       "stale gap 4 exceeds guarded delta_max 2", 4},
      {Q, GepaStalenessPolicy::Guarded, 5, 7, D::Accept, "staleness policy accepts stale item", 2},
      {Q, GepaStalenessPolicy::Guarded, 7, 3, D::Accept, "item is current", 0},
      {Q, GepaStalenessPolicy::Reflective, 3, 4, D::Review,
       "stale item requires reflective review", 1},
      {Q, GepaStalenessPolicy::Reflective, 4, 4, D::Accept, "item is current", 0},
      {Q, GepaStalenessPolicy::Full, 0, 9, D::Accept, "staleness policy accepts stale item", 9},
      {A, GepaStalenessPolicy::Full, 0, 9, D::Accept, "staleness policy accepts stale item", 9},
  };
  for (const Case& c : cases) {
    auto plan = GepaAsyncPipelinePlan::from_config(c.mode, gepa_with(c.mode, c.policy).pipeline,
                                                   "async", std::nullopt);
    ASSERT_TRUE(plan);
    const auto decision = plan->stale_item_disposition(c.parent, c.current);
    // The parentheses around the braced value are needed, since the preprocessor would otherwise
    // split the macro arguments at its commas.
    EXPECT_EQ(decision, (GepaStaleItemDecision{c.disposition, c.reason, c.current, c.gap}))
        << c.parent << " -> " << c.current << ": " << decision.reason;
  }
}

TEST(GepaPipelinePlan, LaneTexts) {
  EXPECT_EQ(write_lane(GepaPipelineLane::Rollout), "rollout");
  // The lanes are given out of pipeline order to show that the caller's order is kept and not
  // sorted.
  EXPECT_EQ(write_lanes({GepaPipelineLane::Evaluate, GepaPipelineLane::Propose}),
            parse(R"(["evaluate", "propose"])"));
  // An empty list must become an empty array, not null.
  EXPECT_EQ(write_lanes({}), Json::array());
}

}  // namespace
}  // namespace tavro_gepa
