/*
 * Follows the opening of a run, from the records built out of its configuration to the databases,
 * feeds and indexes on disk and the disk budget that watches them. The first tests build and store
 * single records; the fixture's tests open whole contexts in a temporary directory. Many steps are
 * done twice, because opening a run again must find the earlier state and not record it a second
 * time. The budget tests compare the running figure with a fresh walk of the output directory, so
 * a write that goes uncounted shows up as a difference.
 */
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_index.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <vector>

#include "test_support.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;
using tavro_optimizer_platform::artifacts::ArtifactPaths;
using tavro_optimizer_platform::workspace::WorkspaceStore;

// Carries one header that must be masked and one that must stay readable. The tests search stored
// text for a fragment of the masked value, so that fragment must not occur anywhere else in the
// configuration.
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
  // Searches the whole serialized record, so a copy of the header value in some other field would
  // be caught as well.
  EXPECT_EQ(write_canonical(record->serialize()).find("s3cret"), std::string::npos);
  EXPECT_EQ(record->metadata.at("source"), "gepa_toml_resolved");
  EXPECT_EQ(record->metadata.at("deployment_rule"), config.gepa.deployment_rule);
  EXPECT_TRUE(record->metadata.contains("resolved_pipeline"));
  // Masking must work on a copy: the caller's configuration still holds the real header after the
  // record is built.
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
  // With only the train cap set, the total stands in for the heldout cap: 100 + 500 = 600. With
  // neither set the total counts once, 500, and with both set it plays no part: 10 + 20 = 30. The
  // last sum would wrap round to 4 in 64 bits, so it must stop at the maximum instead. A cost of
  // zero or below means no cost limit and leaves the field empty.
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

// Reads the first column of the first row as text. It uses EXPECT checks with early returns
// because ASSERT macros only work in functions returning void. A missing row therefore marks the
// test as failed and the caller goes on with an empty string, while a column without text gives an
// empty string and no failure.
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
  // The second round writes the same run into the same store, so each insert meets the row left by
  // the first.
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
  // The configuration is stored in three columns, and each is searched by itself. Finding the mask
  // shows that the header was stored in masked form, and not that the configuration was simply
  // left out.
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

// Counts lines, not occurrences, so a line that names the text twice adds one. A file that cannot
// be opened gives zero, which makes a check for exactly one line also prove that the file exists.
std::size_t count_lines_with(const std::filesystem::path& file, std::string_view needle) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// Each test gets its own temporary directory for the output directories and the home directory
// with the global index, so no run or index entry is carried from one test to the next.
class OpenRunContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends the global index to home/index.jsonl inside the temporary directory; the tests read it
    // back from there.
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    env_.set_current_dir(dir_.path());
  }
  TavroOptimizerConfig config(const std::string& run_id, const std::string& out) {
    auto config = secret_config();
    config.run.run_id = run_id;
    config.run.output_dir = dir_.path() / out;
    return config;
  }
  test_support::TempDir dir_;
  FakeEnv env_;
};

TEST_F(OpenRunContextTest, OpenedTwiceRecordsTheRunOnce) {
  for (int round = 0; round < 2; ++round) {
    // The context is destroyed at the end of each round, so the second opening works from what the
    // first left on disk.
    auto context = open_gepa_run_context(config("run-o", "runs"), {}, env_);
    ASSERT_TRUE(context) << context.error().to_string();
    EXPECT_EQ(context->cache_namespace, "gepa:run-o");
    EXPECT_EQ(context->events.run_id(), "run-o");
    // The reopened run must still be in its first state, so the second opening may not add another
    // transition; the counts below confirm this in the feed and in the history table.
    EXPECT_EQ(context->state_machine.state(), state_machine::OptimizerRunState::Initializing)
        << round;
  }
  auto run_dir = dir_.path() / "runs" / "run-o";
  for (const char* name : {"workspace.sqlite", "transitions.sqlite", "request_cache.sqlite"}) {
    EXPECT_TRUE(std::filesystem::exists(run_dir / name)) << name;
  }
  // The quotes in the search text match the id only as a whole JSON string, not as the last part
  // of a path that ends in run-o.
  EXPECT_EQ(count_lines_with(dir_.path() / "home" / "index.jsonl", "\"run-o\""), 1u);
  EXPECT_EQ(count_lines_with(run_dir / "events.jsonl", "gepa.run.started"), 1u);
  EXPECT_EQ(count_lines_with(run_dir / "events.jsonl", "optimizer.state.transitioned"), 1u);
  EXPECT_EQ(count_lines_with(dir_.path() / "runs" / "run_registry.jsonl", "\"run-o\""), 1u);
  auto store = WorkspaceStore::open(run_dir / "workspace.sqlite");
  ASSERT_TRUE(store);
  EXPECT_EQ(scalar_text(*store, "SELECT CAST(count(*) AS TEXT) FROM optimizer_state_history"),
            "1");
  EXPECT_EQ(scalar_text(*store, "SELECT to_state FROM optimizer_state_history"), "initializing");
  EXPECT_EQ(scalar_text(*store, "SELECT config_json FROM resolved_run_configs").find("s3cret"),
            std::string::npos);
}

TEST_F(OpenRunContextTest, ReusedRunIdInAnotherOutputDirIsIndexedAgain) {
  // The returned context is a temporary and is gone before the same id is opened elsewhere.
  ASSERT_TRUE(open_gepa_run_context(config("run-o", "first"), {}, env_));
  GepaContextOpenOptions service;
  service.owning_service_url = "http://127.0.0.1:1/";
  ASSERT_TRUE(open_gepa_run_context(config("run-o", "second"), service, env_));
  auto latest = find_global_gepa_run_index_entry(dir_.path() / "home", "run-o");
  ASSERT_TRUE(latest && latest->has_value());
  // An entry belongs to a run id together with its directory, so the second directory adds a line,
  // and the lookup must return that later one with the URL given at its opening.
  EXPECT_EQ((*latest)->run_dir, (dir_.path() / "second" / "run-o").string());
  EXPECT_EQ((*latest)->owning_service_url, "http://127.0.0.1:1/");
}

TEST_F(OpenRunContextTest, SoftDiskLimitRefusesANewRunButNotAReopening) {
  auto open_config = config("run-d", "runs");
  // This first opening creates the run directory before any limit is switched on, which makes the
  // next call a reopening.
  ASSERT_TRUE(open_gepa_run_context(open_config, {}, env_));
  open_config.disk_budget.enabled = true;
  // This is about one byte, so whatever is on disk already exceeds it, while the hard limit stays
  // far away. Only the soft limit can decide the two openings that follow.
  open_config.disk_budget.soft_limit_gb = 1e-9;
  open_config.disk_budget.hard_limit_gb = 10.0;
  auto reopened = open_gepa_run_context(open_config, {}, env_);
  EXPECT_TRUE(reopened) << reopened.error().to_string();
  auto fresh = config("run-n", "runs");
  fresh.disk_budget = open_config.disk_budget;
  auto refused = open_gepa_run_context(fresh, {}, env_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().name(), "DiskBudgetExceeded");
  // The refused run must leave no directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "runs" / "run-n"));
}

// The budget walks the output directory once, when the run opens, and then follows what the run
// writes: the feeds, its whole files and its databases, so that its figure stays what a walk
// would find; a reopening counts what is on disk by then. At the hard limit the run stops with
// the error a walk would have given.
TEST_F(OpenRunContextTest, DiskBudgetFollowsTheRunsWritesWithoutWalkingAgain) {
  auto run_config = config("run-b", "runs");
  const auto root = dir_.path() / "runs";
  const auto run_dir = root / "run-b";
  {
    auto context = open_gepa_run_context(run_config, {}, env_);
    ASSERT_TRUE(context) << context.error().to_string();
    // The reference belongs to the context and must not be used after the enclosing block ends.
    const DiskBudget& budget = *context->events.disk_budget();
    ASSERT_TRUE(write_file_atomic(run_dir / "traces" / "r1.json", std::string(5000, 't')));
    // Replaces the 5000-byte file with 1200 bytes. The figure has to follow the net size, 1200,
    // and not the sum of both writes, 6200.
    ASSERT_TRUE(write_file_atomic(run_dir / "traces" / "r1.json", std::string(1200, 't')));
    ASSERT_TRUE(context->events.emit("test.written", "wrote a trace", Json::object()));
    // The database grows through SQLite and not through the file helpers, so its new size has to
    // reach the budget by another way than the trace files do.
    ASSERT_TRUE(context->workspace.connection().execute(
        "CREATE TABLE filler(x); INSERT INTO filler VALUES (randomblob(300000))"));
    ASSERT_TRUE(context->events.emit("test.grown", "grew the workspace", Json::object()));
    EXPECT_EQ(budget.evaluate()->used_bytes, *directory_size_bytes(root));
    // One walk in total shows that the matching figure came from counting and not from measuring
    // the directory again.
    EXPECT_EQ(budget.walks(), 1u);
  }
  // Bytes written while no run had the directory open, then a hard limit a little above them.
  std::ofstream(run_dir / "left_by_another.bin", std::ios::binary) << std::string(7000, 'o');
  // The unnamed stream above closes at the end of its statement, so its 7000 bytes are already on
  // disk when the directory is measured.
  const std::uint64_t at_rest = *directory_size_bytes(root);
  // The 60,000 spare bytes leave room for what the reopening itself writes, but not for the
  // 80,000-byte trace that follows.
  run_config.disk_budget.hard_limit_gb = static_cast<double>(at_rest + 60'000) / kBytesPerGb;
  run_config.disk_budget.soft_limit_gb = run_config.disk_budget.hard_limit_gb;
  auto context = open_gepa_run_context(run_config, {}, env_);
  ASSERT_TRUE(context) << context.error().to_string();
  const DiskBudget& budget = *context->events.disk_budget();
  EXPECT_EQ(budget.evaluate()->used_bytes, *directory_size_bytes(root));
  // The file write itself succeeds even though it passes the limit; it is the next event that gets
  // refused.
  ASSERT_TRUE(write_file_atomic(run_dir / "traces" / "r2.json", std::string(80'000, 't')));
  auto refused = context->events.emit("test.over", "past the limit", Json::object());
  ASSERT_FALSE(refused);
  const auto* exceeded = refused.error().get_if<OptimizerError::DiskBudgetExceeded>();
  ASSERT_NE(exceeded, nullptr) << refused.error().to_string();
  // The figure in the error must equal a walk made after the refusal, so the refused event may not
  // leave uncounted bytes behind.
  EXPECT_EQ(exceeded->used_bytes, *directory_size_bytes(root));
  EXPECT_EQ(refused.error().to_string(),
            "disk budget hard limit exceeded path=" + display_path(root) +
                " used_bytes=" + std::to_string(exceeded->used_bytes) +
                " limit_bytes=" + std::to_string(budget.hard_bytes()));
  EXPECT_EQ(budget.walks(), 1u);
}


// Two runs of one process under one output directory share its figure: what either writes
// counts for both, so they reach the hard limit together, and neither walks the directory
// again once both are open.
TEST_F(OpenRunContextTest, RunsUnderOneRootReachTheHardLimitTogether) {
  const auto root = dir_.path() / "runs";
  auto configs = std::vector{config("run-1", "runs"), config("run-2", "runs")};
  // Both runs are opened and closed once first, so their databases and feeds are already part of
  // the size from which the limit is worked out.
  for (const auto& run_config : configs) ASSERT_TRUE(open_gepa_run_context(run_config, {}, env_));
  // Each run's next write alone stays below the hard limit; together they pass it.
  const std::uint64_t share = 2'000'000;
  // The limit leaves room for one and a half shares: 3,000,000 bytes above the present size. One
  // write of 2,000,000 fits with a million to spare, and two pass the limit by a million.
  const std::uint64_t limit = *directory_size_bytes(root) + share + share / 2;
  for (auto& run_config : configs) {
    run_config.disk_budget.soft_limit_gb = static_cast<double>(limit) / kBytesPerGb;
    run_config.disk_budget.hard_limit_gb = run_config.disk_budget.soft_limit_gb;
  }
  // Both contexts stay open to the end of the test, since the shared figure is only of interest
  // while two runs use it at once.
  auto first = open_gepa_run_context(configs[0], {}, env_);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = open_gepa_run_context(configs[1], {}, env_);
  ASSERT_TRUE(second) << second.error().to_string();
  // The reopenings may have added bytes of their own, so this confirms that one share still fits
  // before the test relies on it.
  ASSERT_LT(*directory_size_bytes(root) + share, limit);
  ASSERT_TRUE(write_file_atomic(root / "run-1" / "traces" / "a.json", std::string(share, 'a')));
  ASSERT_TRUE(first->events.emit("test.one", "one run wrote", Json::object()));
  ASSERT_TRUE(second->events.emit("test.one", "one run wrote", Json::object()));
  // The count is taken once both runs are open and compared at the end. Its exact value is left
  // open; what matters is that it does not grow after this point.
  const std::uint64_t walks = first->events.disk_budget()->walks();
  EXPECT_GE(walks, 1u);
  // The second share goes into the other run's database, so the total that passes the limit comes
  // from two runs and two kinds of write.
  ASSERT_TRUE(second->workspace.connection().execute(
      "CREATE TABLE filler(x); INSERT INTO filler VALUES (randomblob(2000000))"));
  // The first run has written nothing since its last accepted event, yet it must be refused too,
  // because the second run's growth counts against it.
  for (EventWriter* events : {&first->events, &second->events}) {
    auto refused = events->emit("test.both", "both runs wrote", Json::object());
    ASSERT_FALSE(refused);
    const auto* exceeded = refused.error().get_if<OptimizerError::DiskBudgetExceeded>();
    ASSERT_NE(exceeded, nullptr) << refused.error().to_string();
    EXPECT_EQ(exceeded->limit_kind, "hard");
    EXPECT_EQ(exceeded->used_bytes, *directory_size_bytes(root));
    EXPECT_EQ(exceeded->path, root);
  }
  EXPECT_EQ(second->events.disk_budget()->walks(), walks);
}

}  // namespace
}  // namespace tavro_gepa
