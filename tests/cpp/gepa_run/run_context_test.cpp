#include "tavro_gepa/run/run_context.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;
using tavro_optimizer_platform::artifacts::ArtifactPaths;

TavroOptimizerConfig secret_config() {
  auto config = TavroOptimizerConfig::defaults();
  config.run.run_id = "run-s";
  config.run.output_dir = "/tmp/runs";
  config.container.headers["Authorization"] = "Bearer s3cret-token";
  config.container.headers["X-Trace"] = "visible";
  return config;
}

TEST(InitialSnapshots, StoredConfigurationIsMaskedAndTheRunsOwnIsNot) {
  FakeEnv env;
  auto config = secret_config();
  auto record = initial_resolved_config_record(config, "readwrite", "gepa:run-s", env);
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->algorithm_id, "tavro_gepa.v1");
  EXPECT_EQ(record->cache_namespace, "gepa:run-s");
  EXPECT_EQ(record->output_dir, "/tmp/runs");
  EXPECT_EQ(record->config["container"]["headers"]["Authorization"], "<redacted>");
  EXPECT_EQ(record->config["container"]["headers"]["X-Trace"], "visible");
  EXPECT_EQ(write_canonical(record->serialize()).find("s3cret"), std::string::npos);
  EXPECT_EQ(record->metadata.at("source"), "gepa_toml_resolved");
  EXPECT_EQ(record->metadata.at("deployment_rule"), config.gepa.deployment_rule);
  EXPECT_TRUE(record->metadata.contains("resolved_pipeline"));
  EXPECT_EQ(config.container.headers["Authorization"], "Bearer s3cret-token");
}

TEST(InitialSnapshots, RunLimitsFromTheGepaCaps) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::uint64_t> train, heldout;
    std::uint64_t total;
    double cost;
    std::uint64_t want_rollouts;
    std::optional<double> want_cost;
  };
  const Case cases[] = {
      {100, std::nullopt, 500, 0.0, 600, std::nullopt},
      {std::nullopt, std::nullopt, 500, 2.5, 500, 2.5},
      {10, 20, 500, -1.0, 30, std::nullopt},
      {kMax, 5, 500, 0.0, kMax, std::nullopt},
  };
  FakeEnv env;
  for (const Case& c : cases) {
    auto config = secret_config();
    config.gepa.max_train_rollouts = c.train;
    config.gepa.max_heldout_rollouts = c.heldout;
    config.gepa.max_total_rollouts = c.total;
    config.gepa.max_cost_usd = c.cost;
    config.gepa.max_total_tokens = 77;
    auto paths = ArtifactPaths::make(config.run.output_dir, config.run.run_id);
    auto limits = initial_run_limits_record(config, paths, env);
    EXPECT_EQ(limits.max_total_rollouts, c.want_rollouts) << c.total;
    EXPECT_EQ(limits.max_cost_usd, c.want_cost);
    EXPECT_EQ(limits.max_total_tokens, 77u);
    EXPECT_TRUE(limits.hard_limit);
    EXPECT_EQ(limits.stop_policy, "graceful_finish_generation");
    EXPECT_EQ(limits.schema_version, "run_limits.v1");
    EXPECT_EQ(limits.metadata.at("run_dir"), "/tmp/runs/run-s");
  }
}

}  // namespace
}  // namespace tavro_gepa
