/*
 * Checks the JSON documents built for a run's timings and limits. Two SQLite databases take part:
 * service.sqlite, where add_run submits run r1, and workspace.sqlite in the run's own directory,
 * where add_timings writes the phase records. The functions under test get just the service
 * database path and a run id, so they have to find the run's directory through the submitted
 * request. add_run comes first in each test, since it also creates the directory in which
 * add_timings opens its database.
 */
#include "tavro_gepa_service/read_api/timing_routes.hpp"

#include <gtest/gtest.h>

#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace fs = std::filesystem;
namespace tp = tavro_optimizer_platform;
namespace rr = tp::runtime_records;
using tp::workspace::RunRequestQueue;
using tp::workspace::WorkspaceStore;

struct Timing {
  std::string_view lane;
  std::string_view started_at;
  std::optional<std::string> finished_at;
  std::optional<double> wall_seconds;
  std::optional<std::uint64_t> item_count;
};

class TimingRoutesTest : public tp::test_support::TempDirTest {
 protected:
  fs::path db() const { return dir_ / "service.sqlite"; }
  // Has to agree with add_run, which submits run id r1 with output directory dir_ / "runs"; the
  // documents look for the run's workspace there.
  fs::path run_dir() const { return dir_ / "runs" / "r1"; }

  void add_run() {
    auto store = WorkspaceStore::open(db());
    ASSERT_TRUE(store);
    RunRequestQueue queue(*store);
    tp::TavroOptimizerConfig config = tp::TavroOptimizerConfig::defaults();
    config.run.run_id = "r1";
    config.run.output_dir = dir_ / "runs";
    ASSERT_TRUE(queue.submit_run_config_with_identity(config, "c.toml", 0, false, std::nullopt,
                                                      std::nullopt, std::nullopt));
    fs::create_directories(run_dir());
  }

  // Stores one phase record per entry and returns the records in the order given, so a test can
  // compare them with the projected output. It uses EXPECT and not ASSERT because the ASSERT
  // macros need a function that returns void.
  std::vector<rr::RunPhaseTimingRecord> add_timings(std::span<const Timing> timings) {
    auto store = WorkspaceStore::open(run_dir() / "workspace.sqlite");
    EXPECT_TRUE(store);
    auto insert = store->connection().prepare(
        "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
        "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES ('r1', 'running', "
        "'{}', 'off', 'ns', '/o', '/o/r', '/o/r/m.json', '2026-01-01', 'now')");
    EXPECT_TRUE(insert && insert->run());
    std::vector<rr::RunPhaseTimingRecord> records;
    int effect = 0;
    for (const Timing& t : timings) {
      // Numbers the entries effect_1, effect_2 and so on, so that each record has its own subject
      // and source effect.
      const std::string source = "effect_" + std::to_string(++effect);
      rr::RunPhaseTimingInput input;
      input.run_id = "r1";
      input.lane = t.lane;
      input.kind = "k";
      input.subject_type = "s";
      input.subject_id = source;
      input.status = "completed";
      input.started_at = t.started_at;
      input.source_effect_id = source;
      input.finished_at = t.finished_at;
      input.wall_seconds = t.wall_seconds;
      input.item_count = t.item_count;
      records.push_back(rr::RunPhaseTimingRecord::from_input(input));
      auto recorded = tp::workspace::record_run_phase_timing(*store, records.back());
      EXPECT_TRUE(recorded) << recorded.error().to_string();
    }
    return records;
  }
};

TEST_F(TimingRoutesTest, SummaryAndRecordsInOrder) {
  add_run();
  const Timing timings[] = {
      // Same finish as the next rollout: the one listed first stays the latest.
      {"rollout", "2026-01-01T00:00:01Z", "2026-01-01T00:00:09Z", 2.0, 3},
      {"rollout", "2026-01-01T00:00:02Z", "2026-01-01T00:00:09Z", 5.0, std::nullopt},
      {"proposer", "2026-01-01T00:00:03Z", std::nullopt, 4.0, std::nullopt},
      {"proposer", "2026-01-01T00:00:04Z", "2026-01-01T00:00:05Z", std::nullopt, 7},
      {"other", "2026-01-01T00:00:00Z", "2026-01-01T00:00:59Z", 100.0, 100},
  };
  auto records = add_timings(timings);
  auto body = run_timings_document(db(), "r1");
  ASSERT_TRUE(body) << body.error().to_string();
  // The rollout lane sums to 2.0 + 5.0 = 7.0 seconds over two batches, and its count is 3 because
  // a missing item_count adds nothing. In the proposer lane the record without a finish time still
  // counts as a round and adds its 4.0 seconds, but it can't be the latest; the latest one has no
  // wall_seconds, hence the null. The "other" lane with its 100 seconds stays out of the summary.
  const tp::Json summary = {{"latest_proposer_finished_at", "2026-01-01T00:00:05Z"},
                            {"latest_proposer_seconds", nullptr},
                            {"latest_rollout_finished_at", "2026-01-01T00:00:09Z"},
                            {"latest_rollout_seconds", 2.0},
                            {"proposer_round_count", 2},
                            {"proposer_total_seconds", 4.0},
                            {"rollout_batch_count", 2},
                            {"rollout_count", 3},
                            {"rollout_total_seconds", 7.0}};
  EXPECT_EQ((*body)["summary"], summary);
  EXPECT_EQ((*body)["run_id"], "r1");
  // Ordered by start time: the "other" record first.
  ASSERT_EQ((*body)["timings"].size(), 5u);
  EXPECT_EQ((*body)["timings"][0], project_timing_record(records[4]));
  EXPECT_EQ((*body)["timings"][1], project_timing_record(records[0]));
  EXPECT_EQ((*body)["timings"][0]["schema_version"], "run_phase_timing.v1");
}

// The run is known but has no workspace database: timings then give an empty document with zero
// totals, while limits answer 404.
TEST_F(TimingRoutesTest, RunWithoutWorkspace) {
  add_run();
  auto body = run_timings_document(db(), "r1");
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ((*body)["timings"], tp::Json::array());
  EXPECT_EQ((*body)["summary"]["rollout_total_seconds"], 0.0);
  EXPECT_EQ((*body)["summary"]["latest_rollout_seconds"], nullptr);
  EXPECT_EQ((*body)["summary"]["proposer_round_count"], 0);
  auto limits = run_limits_document(db(), "r1");
  ASSERT_FALSE(limits);
  EXPECT_EQ(result_response(limits).status, 404);
  // Opening a SQLite database can create the file, so this makes sure that reading left none
  // behind.
  EXPECT_FALSE(fs::exists(run_dir() / "workspace.sqlite"));
}

TEST_F(TimingRoutesTest, UnknownRun) {
  add_run();
  for (auto result : {run_timings_document(db(), "nobody"), run_limits_document(db(), "nobody")}) {
    const HttpResponse response = result_response(result);
    EXPECT_EQ(response.status, 404);
    // In the raw string the backslashes are literal characters: the message is matched as it
    // stands in the JSON body, with its quotes escaped.
    EXPECT_NE(response.body.find(R"(no Run with id \"nobody\")"), std::string::npos)
        << response.body;
  }
}

}  // namespace
}  // namespace tavro_gepa_service
