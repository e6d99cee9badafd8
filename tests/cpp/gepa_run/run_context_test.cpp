#include "tavro_gepa/run/run_context.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_support.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;
using tavro_optimizer_platform::artifacts::ArtifactPaths;
using tavro_optimizer_platform::workspace::WorkspaceStore;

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
    EXPECT_EQ(limits.metadata.at("budget_estimates")["rollout"]["max_rollouts"], 1);
    EXPECT_TRUE(limits.metadata.at("budget_estimates")["proposer"]["max_rollouts"].is_null());
  }
}

std::string scalar_text(WorkspaceStore& store, std::string_view sql) {
  auto statement = store.connection().prepare(sql);
  EXPECT_TRUE(statement);
  if (!statement) return {};
  auto row = statement->step();
  EXPECT_TRUE(row && *row) << sql;
  if (!row || !*row) return {};
  auto text = statement->column_text(0);
  return text ? std::string(*text) : std::string();
}

TEST(InitialSnapshots, StoredTwiceKeepsOneMaskedRowEachAndTheRunState) {
  test_support::TempDir dir;
  FakeEnv env;
  auto config = secret_config();
  config.run.output_dir = dir.path() / "runs";
  auto paths = ArtifactPaths::make(config.run.output_dir, config.run.run_id);
  ASSERT_TRUE(paths.create());
  auto store = WorkspaceStore::open(paths.workspace_db_path);
  ASSERT_TRUE(store) << store.error().to_string();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(write_gepa_run_row(*store, paths, config, "readwrite", "gepa:run-s", env));
    auto stored = record_initial_platform_snapshots(*store, config, "readwrite", "gepa:run-s",
                                                    paths, env);
    ASSERT_TRUE(stored) << stored.error().to_string();
    // A later state survives the next opening's upsert.
    ASSERT_TRUE(store->connection().execute(
        "UPDATE optimization_runs SET state = 'running' WHERE run_id = 'run-s'"));
  }
  EXPECT_EQ(scalar_text(*store, "SELECT CAST(count(*) AS TEXT) FROM resolved_run_configs"), "1");
  EXPECT_EQ(scalar_text(*store, "SELECT CAST(count(*) AS TEXT) FROM run_limits"), "1");
  EXPECT_EQ(scalar_text(*store, "SELECT state FROM optimization_runs"), "running");
  for (const char* sql : {"SELECT config_json FROM resolved_run_configs",
                          "SELECT record_json FROM resolved_run_configs",
                          "SELECT config_json FROM optimization_runs"}) {
    std::string text = scalar_text(*store, sql);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << sql;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << sql;
  }
  EXPECT_EQ(scalar_text(*store, "SELECT stop_policy FROM run_limits"),
            "graceful_finish_generation");
}

}  // namespace
}  // namespace tavro_gepa
