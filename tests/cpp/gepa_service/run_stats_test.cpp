/*
 * Checks the statistics drawn from a run's transition log. Some tests go through
 * project_run_transition_stats, which finds the log under the request's run_dir, so they lay out a
 * real database file in a temporary directory first. The others hand rows built in memory to
 * transition_stats_document or max_concurrent_rollouts, where single rules are easier to isolate.
 * A missing log and an unreadable one are kept apart: the first gives empty statistics, the second
 * an error.
 */
#include "tavro_gepa_service/read_api/run_stats.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace fs = std::filesystem;
namespace tp = tavro_optimizer_platform;
namespace fsm = tp::fsm;

class RunStatsTest : public tp::test_support::TempDirTest {
 protected:
  // The run_dir here is the directory write_log fills, so a test that skips write_log gets a
  // request whose log does not exist.
  tp::workspace::WorkspaceRunRequestStatus request() const {
    tp::workspace::WorkspaceRunRequestStatus r;
    r.run_id = "r1";
    r.status = "completed";
    r.run_dir = (dir_ / "run").string();
    r.started_at = "2026-01-01 00:00:01";
    return r;
  }

  // TransitionLog::open runs first so that the SQL meets a log the library itself has set up. A
  // failed ASSERT leaves this helper but not the calling test.
  void write_log(std::string_view sql) {
    auto log = fsm::TransitionLog::open(dir_ / "run");
    ASSERT_TRUE(log) << log.error().to_string();
    auto db = tp::SqliteConnection::open(dir_ / "run" / "transitions.sqlite");
    ASSERT_TRUE(db);
    auto done = db->execute(sql);
    ASSERT_TRUE(done) << done.error().to_string();
  }
};

// Builds a row with the fields the rules look at; the timestamp is in milliseconds, while the
// statistics are in seconds.
fsm::TransitionRow row(std::string type, std::string id, std::string state, std::int64_t ts,
                       tp::Json metadata = tp::Json::object()) {
  fsm::TransitionRow r;
  r.ts_unix_ms = ts;
  r.entity_type = std::move(type);
  r.entity_id = std::move(id);
  r.to_state = std::move(state);
  r.trigger = "t";
  r.metadata = std::move(metadata);
  return r;
}

TEST_F(RunStatsTest, GoldenFromATransitionsDatabase) {
  write_log(tp::test_support::fixture_text("gepa_service/transitions.sql"));
  auto stats = project_run_transition_stats(request());
  ASSERT_TRUE(stats) << stats.error().to_string();
  tp::Json expected =
      tp::parse_json(tp::test_support::fixture_text("gepa_service/transition_stats.expected.json"))
          .value();
  // Put in by the same division instead of read from the JSON text, so that the exact comparison
  // below meets the same double.
  expected["rollout"]["upstream_429_rate"] = 2.0 / 3.0;
  EXPECT_EQ(*stats, expected) << stats->dump(2);
}

TEST_F(RunStatsTest, MissingLogGivesTheEmptyStatistics) {
  auto stats = project_run_transition_stats(request());
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ((*stats)["source"]["exists"], false);
  EXPECT_EQ((*stats)["transition_count"], 0);
  EXPECT_EQ((*stats)["entity_counts"], tp::Json::object());
  EXPECT_EQ((*stats)["run"]["duration_seconds"], nullptr);
  EXPECT_EQ((*stats)["run"]["wall_seconds"], nullptr);
  const tp::Json& empty = (*stats)["rollout"]["duration_seconds"];
  EXPECT_EQ(empty["count"], 0);
  // The total of no durations is negative zero. A plain comparison with 0 would not notice the
  // sign, hence signbit.
  EXPECT_TRUE(std::signbit(empty["total"].get<double>()));
  EXPECT_EQ(empty["p95"], nullptr);
  EXPECT_EQ((*stats)["throughput"]["rollouts_per_wall_minute"], nullptr);
  EXPECT_EQ((*stats)["usage"], (tp::Json{{"cost_usd", nullptr}, {"total_tokens", 0}}));
  // Asking for statistics must not create the log as a side effect.
  EXPECT_FALSE(fs::exists(dir_ / "run" / "transitions.sqlite"));
}

TEST_F(RunStatsTest, UnreadableLogIsAnErrorWithoutHostPaths) {
  fs::create_directories(dir_ / "run");
  // The file exists but is no SQLite database, so this takes the error path and not the empty
  // statistics of a missing log.
  std::ofstream(dir_ / "run" / "transitions.sqlite") << "garbage, not a database at all......";
  auto stats = project_run_transition_stats(request());
  ASSERT_FALSE(stats);
  const HttpResponse response = result_response(stats);
  EXPECT_EQ(response.status, 500);
  // The error text reaches the HTTP client, so the directory of the run must not appear in it.
  EXPECT_EQ(response.body.find(dir_.string()), std::string::npos) << response.body;
}

TEST(RunStatsRows, Upstream429AndUsageRules) {
  struct Case {
    tp::Json metadata;
    bool counts_429;
    // Null means that no usable cost was found, which differs from a cost of 0.0.
    tp::Json cost;  // of a run made of this one usage row
    std::uint64_t tokens;
  };
  // A status counts as the integer 429 or the exact string "429", at the top level or inside a
  // "failure" object; 429.0 and " 429" do not. Costs may be numeric strings, but negative ones are
  // dropped. Token counts take "+12" as 12; "-12" is rejected and totalTokens supplies 4 instead,
  // while 12.5 counts as nothing.
  const Case cases[] = {
      {{{"status_code", 429}}, true, nullptr, 0},
      {{{"http_status", "429"}}, true, nullptr, 0},
      {{{"status_code", 429.0}}, false, nullptr, 0},
      {{{"status_code", " 429"}}, false, nullptr, 0},
      {{{"failure", {{"status_code", 429}}}}, true, nullptr, 0},
      {{{"failure", "429"}}, false, nullptr, 0},
      {{{"cost_usd", "0.25"}}, false, 0.25, 0},
      {{{"cost_usd", -1.0}}, false, nullptr, 0},
      {{{"cost_usd", "abc"}}, false, nullptr, 0},
      {{{"cost_usd", 0}, {"usage", {{"total_tokens", "+12"}}}}, false, 0.0, 12},
      {{{"cost_usd", 0}, {"usage", {{"total_tokens", "-12"}, {"totalTokens", 4}}}}, false, 0.0, 4},
      {{{"cost_usd", 0}, {"usage", {{"total_tokens", 12.5}}}}, false, 0.0, 0},
      {tp::Json::array(), false, nullptr, 0},
  };
  tp::workspace::WorkspaceRunRequestStatus request;
  request.status = "running";
  for (const Case& c : cases) {
    // The first row has empty metadata, so whatever the statistics show comes from the case's own
    // row.
    const fsm::TransitionRow rows[] = {row("rollout", "a", "running", 0),
                                       row("rollout", "a", "completed", 10, c.metadata)};
    const tp::Json stats = transition_stats_document(request, rows, true);
    EXPECT_EQ(stats["rollout"]["upstream_429_count"], c.counts_429 ? 1 : 0) << c.metadata;
    EXPECT_EQ(stats["usage"]["cost_usd"], c.cost) << c.metadata;
    EXPECT_EQ(stats["usage"]["total_tokens"], c.tokens) << c.metadata;
  }
}

TEST(RunStatsRows, ConcurrencyStartsBeforeEndsAtOneTime) {
  const fsm::TransitionRow rows[] = {
      row("rollout", "a", "running", 0),    row("rollout", "a", "completed", 5000),
      row("rollout", "b", "running", 5000), row("rollout", "b", "cached", 6000),
      row("rollout", "c", "running", 6000),
  };
  // Rollout "a" ends at 5000, just when "b" starts. The start is counted before the end, so both
  // are running at that instant and the peak is 2.
  EXPECT_EQ(max_concurrent_rollouts(rows), 2u);
  // The cached rollout never ended a running stay: three at 6000.
  EXPECT_EQ(max_concurrent_rollouts(std::span(rows).subspan(2)), 2u);
  // A single row makes the first and last timestamps equal: the spans are 0.0 and not null, and
  // the rate per minute is null because there is no time to divide by.
  const fsm::TransitionRow one[] = {row("run", "r", "running", 7)};
  tp::workspace::WorkspaceRunRequestStatus request;
  const tp::Json stats = transition_stats_document(request, one, true);
  EXPECT_EQ(stats["run"]["wall_seconds"], 0.0);
  EXPECT_EQ(stats["run"]["duration_seconds"], 0.0);
  EXPECT_EQ(stats["throughput"]["rollouts_per_wall_minute"], nullptr);
}

}  // namespace
}  // namespace tavro_gepa_service
