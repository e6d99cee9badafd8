/*
 * Checks the projections behind the workspace summary: the state of a worker's lease, why a queued
 * request waits, the scheduler and run status summaries, and the whole document read from a
 * service database. Most tests build RunRequestRow values by hand through request_row, active and
 * queued and pass them with a fake clock, so no request has to be submitted. Times are fixed
 * around kNoon, which makes ages and lease states exact. The last test submits real requests,
 * rewrites their times and states with SQL and reads the document back. The expected output of the
 * two large summaries is kept in fixture files.
 */
#include "tavro_gepa_service/read_api/workspace_summary.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tavro_gepa_service/read_api/config_projection.hpp"
#include "tavro_gepa_service/read_api/event_routes.hpp"
#include "tavro_gepa_service/read_api/scheduler_projection.hpp"
#include "tavro_gepa_service/read_api/sqlite_time.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"
#include "tavro_optimizer_platform/workspace/batch_writers.hpp"
#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace tp = tavro_optimizer_platform;
using tp::Json;
using tp::test_support::fixture_text;
using tp::test_support::parse;
using tp::workspace::WorkspaceStore;

// 2026-01-01 12:00:00 UTC, the fixtures' "now".
constexpr std::int64_t kNoon = 1767268800;

// Gives an environment whose wall clock stands at the given second. Where a test writes
// *clock_at(...) inside a call, the clock lives until that statement ends; tests that use it
// longer keep the pointer.
std::unique_ptr<tp::FakeEnv> clock_at(std::int64_t unix_seconds) {
  auto env = std::make_unique<tp::FakeEnv>();
  env->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
  return env;
}

RunRequestRow request_row(std::string run_id, std::string status) {
  RunRequestRow r;
  // Comes before the move of run_id below, which would leave the string unusable for building the
  // request id.
  r.request_id = "req-" + run_id;
  r.run_id = std::move(run_id);
  r.status = std::move(status);
  r.submitted_at = "2026-01-01 11:00:00";
  r.updated_at = "2026-01-01 11:00:00";
  return r;
}

// Builds a request held by a worker, with a lease. expires stays optional and is plain text, so a
// test can leave it out or give it in a form that doesn't parse.
RunRequestRow active(std::string run_id, std::string status, std::string worker,
                     std::optional<std::string> expires, std::string updated) {
  RunRequestRow r = request_row(std::move(run_id), std::move(status));
  r.worker_id = std::move(worker);
  // Reads the id back from the row, because the parameter has been moved from.
  r.lease_id = "lease-" + r.run_id;
  r.leased_at = "2026-01-01 11:59:00";
  r.lease_expires_at = std::move(expires);
  r.updated_at = std::move(updated);
  return r;
}

// Builds a waiting request. An empty cache_namespace means it shares none, so it can't conflict
// with a running one.
RunRequestRow queued(std::string run_id, std::string submitted, std::string cache_namespace,
                     bool manual_step = false) {
  RunRequestRow r = request_row(std::move(run_id), "queued");
  r.submitted_at = std::move(submitted);
  r.cache_namespace = std::move(cache_namespace);
  r.manual_step = manual_step;
  return r;
}

TEST(SchedulerProjectionTest, HeartbeatStatesFollowTheClock) {
  struct Case {
    std::string status;
    std::optional<std::string> expires;
    std::int64_t now;
    std::optional<std::int64_t> seconds;
    std::string state;
    bool stale;
    std::optional<std::string> reason;
  };
  // The lease ends 30 seconds after noon. At that very second 0 seconds are left and the lease is
  // already stale; ten seconds later the count is -10. No expiry, an expiry in the "T...Z" form or
  // a clock before 1970 gives "unknown", which also counts as stale. Queued and paused requests
  // hold no lease, so they are "inactive" even where an expiry is set.
  const std::vector<Case> cases = {
      {"leased", "2026-01-01 12:00:30", kNoon, 30, "heartbeating", false, std::nullopt},
      {"running", "2026-01-01 12:00:30", kNoon + 30, 0, "stale", true, "lease_expired"},
      {"running", "2026-01-01 12:00:30", kNoon + 40, -10, "stale", true, "lease_expired"},
      {"running", std::nullopt, kNoon, std::nullopt, "unknown", true, "missing_lease_expiry"},
      {"running", "2026-01-01T12:00:30Z", kNoon, std::nullopt, "unknown", true,
       "invalid_lease_expiry"},
      {"leased", "2026-01-01 12:00:30", -1, std::nullopt, "unknown", true, "invalid_lease_expiry"},
      {"queued", "2026-01-01 12:00:30", kNoon, std::nullopt, "inactive", false, std::nullopt},
      {"paused", std::nullopt, kNoon, std::nullopt, "inactive", false, std::nullopt},
  };
  for (const Case& c : cases) {
    RunRequestRow request = request_row("r", c.status);
    // Set apart from request_row, which fills in no lease.
    request.lease_expires_at = c.expires;
    const HeartbeatProjection heartbeat = heartbeat_projection(request, *clock_at(c.now));
    const std::string label =
        c.status + " " + c.expires.value_or("-") + " @" + std::to_string(c.now);
    EXPECT_EQ(heartbeat.seconds_until_lease_expiry, c.seconds) << label;
    EXPECT_EQ(heartbeat.state, c.state) << label;
    EXPECT_EQ(heartbeat.stale, c.stale) << label;
    EXPECT_EQ(
        heartbeat.stale_reason ? std::optional<std::string>(*heartbeat.stale_reason) : std::nullopt,
        c.reason)
        << label;
  }
  // A clock a fraction of a second before the expiry still counts the lease as alive.
  RunRequestRow request = request_row("r", "running");
  request.lease_expires_at = "2026-01-01 12:00:30";
  const auto env = clock_at(kNoon + 29);
  // The clock now reads 12:00:29.999. Rounding it up to a full second would leave 0 seconds and
  // make the lease stale, so fractions have to be cut off.
  env->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(heartbeat_projection(request, *env).state, "heartbeating");
}

TEST(SchedulerProjectionTest, SqliteTimestamps) {
  // Only the form "YYYY-MM-DD HH:MM:SS" is read: a date alone, missing seconds, fractions and the
  // "T...Z" form are refused. A day beyond the month's end rolls over, so February 31 in the leap
  // year 2024 is March 2, but month 13 is refused.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1970-01-01 00:00:00", 0},
      {"2024-02-29 12:30:05", 1709209805},
      {"2026-01-01 12:00:00", kNoon},
      {"2024-02-31 00:00:00", sqlite_timestamp_seconds("2024-03-02 00:00:00")},
      {"2024-13-01 00:00:00", std::nullopt},
      {"2024-01-05", std::nullopt},
      {"2024-01-05 10:00", std::nullopt},
      {"2024-01-05T10:00:00Z", std::nullopt},
      {"2024-01-05 10:00:05.250", std::nullopt},
  };
  for (const auto& [text, seconds] : cases)
    EXPECT_EQ(sqlite_timestamp_seconds(text), seconds) << text;
}

TEST(SchedulerProjectionTest, BlockReasonsInTheirOrder) {
  const RunRequestRow holder = active("holder", "running", "w-slot-00", std::nullopt, "x");
  RunRequestRow second = active("second", "leased", "w-slot-01", std::nullopt, "x");
  RunRequestRow holder_ns = holder;
  holder_ns.cache_namespace = "ns";
  second.cache_namespace = "ns";
  // Holds pointers to the local rows, so holder_ns and second must stay alive and in place while
  // the cases run. Both use namespace "ns", and the first in the list is the one reported as the
  // blocker.
  const std::vector<const RunRequestRow*> active_rows = {&holder_ns, &second};
  struct Case {
    RunRequestRow queued;
    std::size_t active_workers;
    std::optional<std::string> code;
    std::optional<std::string> blocker;
  };
  // The pool has 3 workers. The first case meets both the manual step and the namespace conflict,
  // and the manual step is reported. With an empty namespace and 2 of 3 workers busy nothing
  // blocks; with 3 busy the capacity does. Just the conflict names another run.
  const std::vector<Case> cases = {
      {queued("q", "t", "ns", true), 2, "manual_step", std::nullopt},
      {queued("q", "t", "ns"), 2, "cache_namespace_conflict", "holder"},
      {queued("q", "t", ""), 2, std::nullopt, std::nullopt},
      {queued("q", "t", ""), 3, "worker_capacity", std::nullopt},
      {queued("q", "t", "other"), 3, "worker_capacity", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto reason = scheduler_block_reason(c.queued, active_rows, c.active_workers, 3);
    EXPECT_EQ(reason ? std::optional<std::string>(reason->code) : std::nullopt, c.code);
    EXPECT_EQ(reason ? reason->run_id : std::nullopt, c.blocker);
    if (c.blocker) {
      EXPECT_EQ(reason->request_id, "req-" + *c.blocker);
    }
  }
}

TEST(SchedulerProjectionTest, CredentialsShowTheVariableNameOnly) {
  // The projection shows where the credential comes from, not its value. Without a configured name
  // it falls back to a default variable.
  EXPECT_EQ(credential_projection("MY_KEY"), parse(R"({"env_var": "MY_KEY", "resolver": "env"})"));
  EXPECT_EQ(credential_projection(std::nullopt),
            parse(R"({"env_var": "OPENAI_API_KEY", "resolver": "env"})"));
}

class WorkspaceSummaryTest : public tp::test_support::TempDirTest {
 protected:
  // A run workspace holding the events (sequence, timestamp), written in the given order.
  void write_events(const RunRequestRow& request,
                    const std::vector<std::pair<std::uint64_t, std::string>>& events) {
    std::filesystem::create_directories(request.run_dir);
    auto store = WorkspaceStore::open(std::filesystem::path(request.run_dir) / "workspace.sqlite");
    ASSERT_TRUE(store) << store.error().to_string();
    // Creates the run's own row in its workspace before the events are added under the same run
    // id.
    ASSERT_TRUE(tp::workspace::record_optimization_run_started(
        *store, request.run_id, "running", Json::object(), "off", "gepa:x", dir_, request.run_dir,
        std::filesystem::path(request.run_dir) / "result_manifest.json"));
    std::vector<tp::EventStreamRecord> records;
    for (const auto& [sequence, timestamp] : events)
      records.push_back(tp::EventStreamRecord::make(sequence, "candidate.scored", "m", timestamp,
                                                    Json::object()));
    ASSERT_TRUE(tp::workspace::record_event_stream(*store, request.run_id, records));
  }

  // Ten requests covering every heartbeat state, block reason and status group.
  std::vector<RunRequestRow> fixture_rows() {
    // At noon r-alive has 30 seconds of its lease left, r-stale ran out 10 seconds ago, and
    // r-unknown has an expiry that doesn't parse. The status "exploded" stands for a value the
    // projection doesn't know. Tests refer to these rows by position and the fixture files
    // describe their content, so a change in order or times has to be made there too.
    std::vector<RunRequestRow> rows = {
        active("r-alive", "running", "svc-slot-00", "2026-01-01 12:00:30", "2026-01-01 11:59:50"),
        active("r-stale", "leased", "svc-slot-07", "2026-01-01 11:59:50", "2026-01-01 11:50:00"),
        active("r-unknown", "running", "svc-slot-01", "2026-01-01T12:10:00Z",
               "2026-01-01 11:58:00"),
        queued("q-manual", "2026-01-01 11:10:00", "ns-shared", true),
        queued("q-conflict", "2026-01-01 11:20:00", "ns-shared"),
        queued("q-runnable", "2026-01-01 11:30:00", ""),
        request_row("done", "completed"),
        request_row("weird", "exploded"),
        request_row("held", "paused"),
        request_row("stopped", "cancelled"),
    };
    // Makes r-alive the holder of the namespace that q-manual and q-conflict ask for; active() has
    // no parameter for it.
    rows[0].cache_namespace = "ns-shared";
    // Gives each row a directory of its own under the test's directory but doesn't create it, so a
    // run has no workspace unless a test writes one.
    for (RunRequestRow& r : rows) r.run_dir = (dir_ / "runs" / r.run_id).string();
    return rows;
  }

  GepaServiceConfig config(std::size_t workers) {
    GepaServiceConfig c;
    c.db_path = dir_ / "service.sqlite";
    // Matches the "svc-slot-NN" worker ids in fixture_rows; the slots of the pool are found by
    // that name.
    c.worker_id = "svc";
    c.workers = workers;
    return c;
  }
};

TEST_F(WorkspaceSummaryTest, SchedulerSummaryGolden) {
  const auto rows = fixture_rows();
  const auto clock = clock_at(kNoon);
  const tp::Env& env = *clock;
  EXPECT_EQ(project_scheduler_summary(rows, config(4), env),
            parse(fixture_text("gepa_service/scheduler_summary.expected.json")));

  // A full pool blocks the runnable request; slot 07 is no slot of a pool of two, so its lease
  // counts as active without showing in any slot.
  const Json small = project_scheduler_summary(rows, config(2), env);
  EXPECT_EQ(small["active_workers"], 2);
  EXPECT_EQ(small["idle_workers"], 0);
  // Index 2 is q-runnable, submitted after q-manual and q-conflict. With four workers it was free
  // to run.
  EXPECT_EQ(small["queued"][2]["reason"], "worker_capacity");
  EXPECT_EQ(small["workers"].size(), 2u);
  // Slot 1 shows r-unknown because that row's worker is svc-slot-01, whatever the state of its
  // lease.
  EXPECT_EQ(small["workers"][1]["run_id"], "r-unknown");
}

TEST_F(WorkspaceSummaryTest, RunStatusSummaryGolden) {
  const auto rows = fixture_rows();
  // The last event is the one with the highest sequence, whatever the order of writing.
  write_events(
      rows[0],
      {{3, "2026-01-01T11:59:45Z"}, {1, "2026-01-01T11:59:01Z"}, {2, "2026-01-01T11:59:30Z"}});
  // Just r-alive has a workspace on disk; the summary has to succeed although the other runs'
  // directories don't exist.
  const auto summary = project_run_status_summary(rows, config(4), *clock_at(kNoon));
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(*summary, parse(fixture_text("gepa_service/run_status_summary.expected.json")));
}

TEST_F(WorkspaceSummaryTest, NoRequestsAndClampedPools) {
  // Pairs of configured workers and resulting slots: 0 and 1 are raised to 2, and 32 is cut to 10.
  for (const auto& [workers, slots] :
       {std::pair<std::size_t, std::size_t>{0, 2}, {1, 2}, {32, 10}}) {
    const auto summary = project_run_status_summary({}, config(workers), *clock_at(kNoon));
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["raw_status_counts"], Json::object());
    EXPECT_EQ((*summary)["projected_status_counts"], Json::object());
    EXPECT_EQ((*summary)["counts"]["worker_count"], slots);
    EXPECT_EQ((*summary)["counts"]["idle_workers"], slots);
    EXPECT_EQ((*summary)["counts"]["total"], 0);
    ASSERT_EQ((*summary)["worker_slots"].size(), slots);
    // Slots count from 0, so the last one of ten is slot 9. An idle slot carries no run or lease
    // fields.
    EXPECT_EQ((*summary)["worker_slots"].back(),
              (Json{{"heartbeat_state", "idle"},
                    {"slot", slots - 1},
                    {"stale", false},
                    {"state", "idle"},
                    {"worker_id", worker_slot_id("svc", slots - 1)}}));
  }
}

TEST_F(WorkspaceSummaryTest, AnUnreadableRunWorkspaceFailsTheSummaryWithoutItsPath) {
  auto rows = fixture_rows();
  std::filesystem::create_directories(rows[0].run_dir);
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // summary opens the file.
    std::ofstream(std::filesystem::path(rows[0].run_dir) / "workspace.sqlite")
        << "not a database, only text long enough to be looked at by SQLite as a header....";
  }
  const auto summary = project_run_status_summary(rows, config(4), *clock_at(kNoon));
  ASSERT_FALSE(summary);
  // Turns the error into the response a client would get. The body may name the file,
  // workspace.sqlite, but not the directory it lies in.
  const HttpResponse response = client_result_response(tp::fail(summary.error()));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body.find(dir_.string()), std::string::npos) << response.body;
  EXPECT_NE(response.body.find("sqlite error: workspace.sqlite: file is not a database"),
            std::string::npos)
      << response.body;
}

// The whole document from a service database: the read recovers an expired lease first.
TEST_F(WorkspaceSummaryTest, DocumentFromTheServiceDatabase) {
  {
    // The block around this setup ends the store's life before workspace_summary opens the same
    // database.
    auto store = WorkspaceStore::open(dir_ / "service.sqlite");
    ASSERT_TRUE(store);
    tp::workspace::RunRequestQueue queue(*store);
    int order = 0;
    for (const char* run_id : {"first", "second", "third"}) {
      tp::TavroOptimizerConfig c = tp::TavroOptimizerConfig::defaults();
      c.run.run_id = run_id;
      c.run.output_dir = dir_ / "runs";
      auto submitted = queue.submit_run_config_with_identity(c, "c.toml", 0, false, std::nullopt,
                                                             std::nullopt, std::nullopt);
      ASSERT_TRUE(submitted) << submitted.error().to_string();
      // Replaces the times set at submission with 11:00, 11:01 and 11:02, so that ages measured
      // against the fake clock are exact. The parameter ?2 is used for both columns and bound
      // once.
      auto update = store->connection().prepare(
          "UPDATE run_requests SET submitted_at = ?2, updated_at = ?2 WHERE request_id = ?1");
      ASSERT_TRUE(update);
      ASSERT_TRUE(update->bind(1, submitted->request.request_id));
      ASSERT_TRUE(update->bind(2, "2026-01-01 11:0" + std::to_string(order++) + ":00"));
      ASSERT_TRUE(update->run());
    }
    // "second" finished; "third" holds a lease that expired long ago.
    ASSERT_TRUE(store->connection().execute(
        "UPDATE run_requests SET status = 'completed', updated_at = '2026-01-01 11:30:00' "
        "WHERE run_id = 'second';"
        "UPDATE run_requests SET status = 'running', worker_id = 'svc-slot-00', lease_id = 'l', "
        "lease_expires_at = '2000-01-01 00:00:00' WHERE run_id = 'third'"));
  }
  const auto document = workspace_summary(config(2), *clock_at(kNoon));
  ASSERT_TRUE(document) << document.error().to_string();
  EXPECT_EQ((*document)["schema_version"], "tavro_optimizers.workspace.v1");
  // "first" was queued from the start and "third" went back to the queue when its expired lease
  // was recovered, which makes two. "second" is stored as completed and shown as succeeded.
  EXPECT_EQ((*document)["runs"],
            parse(R"({"by_status": {"queued": 2, "succeeded": 1}, "total": 3})"));
  // The oldest queued request was submitted at 11:00:00, an hour before "now".
  EXPECT_EQ((*document)["liveness"]["oldest_queued_age_seconds"], 3600);
  EXPECT_EQ((*document)["liveness"]["running_count"], 0);
  // Neither queued request has a manual step and the recovered lease holds no worker any more, so
  // nothing blocks them.
  EXPECT_EQ((*document)["scheduler"]["queued_runnable"], 2);
  EXPECT_EQ((*document)["run_status"]["counts"]["queued"], 2);
  EXPECT_EQ((*document)["run_status"]["active_leases"], Json::array());
  // The time of "second" is the lower bound, as recovery may stamp "third" with a later one.
  // Comparing text works because this time form sorts in the order of time.
  EXPECT_GE((*document)["liveness"]["last_progress_at"].get<std::string>(), "2026-01-01 11:30:00");
  std::vector<std::string> keys;
  for (const auto& [key, _] : document->items()) keys.push_back(key);
  // Compares the full list of top-level keys, so a key added to or lost from the document fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"liveness", "run_status", "runs", "scheduler",
                                            "schema_version"}));

  // A clock before 1970 ages nothing.
  const auto early = workspace_summary(config(2), *clock_at(-5));
  ASSERT_TRUE(early);
  // With "now" before 1970 the age is null, not a negative number, and the document is still
  // built.
  EXPECT_EQ((*early)["liveness"]["oldest_queued_age_seconds"], nullptr);
}

}  // namespace
}  // namespace tavro_gepa_service
