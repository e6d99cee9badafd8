/*
 * Checks how one process takes and keeps ownership of a service slot, and what happens to work
 * whose leases ran out. The identity tests come first, because ownership rests on them: a
 * heartbeat names a peer, and that peer counts as live only if its pid, start time and executable
 * still match. The ownership tests then acquire a guard under a temporary home, often after
 * planting a heartbeat, a link or a held lock there. The recovery tests build on the same fixture,
 * adding a request queue and a run workspace with expired leases, and compare periodic recovery
 * with recovery after a crash.
 */
#include "tavro_gepa_service/ownership/service_ownership.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tavro_gepa_service/ownership/service_identity.hpp"
#include "tavro_gepa_service/runs/service_recovery.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using platform::Json;
using platform::workspace::RunRequestQueue;
using platform::workspace::WorkspaceStore;

std::string ago(int seconds) {
  // A negative argument gives a time in the future, which the freshness table uses with ago(-60).
  return platform::format_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
}

// The pid of a child that has exited and been reaped: no process has it (short of reuse).
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  // The child leaves through _exit so that it runs no exit handlers and flushes no output buffers
  // copied from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // Until waitpid reaps it, an exited child is a zombie that still holds its pid, so the number is
  // free only from here on.
  return static_cast<std::uint32_t>(child);
}

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// drops the file type and leaves the nine permission bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(ProcessIdentityTest, HeartbeatPidsAndFreshness) {
  // Only a positive integer counts as a pid. One too large for 32 bits is clamped, so 99999999999
  // becomes 4294967295 instead of wrapping round to some other process's pid; everything else
  // falls back to 0.
  for (const auto& [heartbeat, pid] : std::vector<std::pair<std::string, std::uint32_t>>{
           {R"({"pid": 42})", 42},
           {R"({})", 0},
           {R"({"pid": 0})", 0},
           {R"({"pid": -5})", 0},
           {R"({"pid": 4.5})", 0},
           {R"({"pid": "42"})", 0},
           {R"({"pid": 99999999999})", 4294967295u},
           {R"([42])", 0},
       })
    EXPECT_EQ(ProcessIdentity::from_heartbeat(*platform::parse_json(heartbeat)).pid, pid)
        << heartbeat;
  // The same pids in a value built in memory, where an integer is held signed.
  for (const auto& [value, pid] : std::vector<std::pair<Json, std::uint32_t>>{
           {Json(42), 42},
           {Json(std::int64_t{99999999999}), 4294967295u},
           {Json(-5), 0},
           {Json(4.0), 0},
       })
    EXPECT_EQ(ProcessIdentity::from_heartbeat(Json{{"pid", value}}).pid, pid) << value;
  // Pid 0 stands for "no process", so an identity read from an unusable heartbeat cannot be judged
  // live.
  EXPECT_FALSE(ProcessIdentity::from_heartbeat(Json{{"pid", 0}}).matches_live_process());

  // The limit lies between 9 and 11 seconds, and the cases keep a second's distance or more from
  // it on either side. A time in the future counts as fresh, while a number, unparsable text or
  // null counts as stale.
  for (const auto& [last_seen, fresh] : std::vector<std::pair<Json, bool>>{
           {ago(1), true}, {ago(9), true}, {ago(11), false}, {ago(-60), true},
           {Json(12), false}, {Json("yesterday"), false}, {Json(), false}})
    EXPECT_EQ(heartbeat_is_fresh(Json{{"last_seen", last_seen}}), fresh) << last_seen;
  EXPECT_FALSE(heartbeat_is_fresh(Json::object()));
}

TEST(ProcessIdentityTest, OnlyTheSameStartTimeAndExecutableIsLive) {
  const ProcessIdentity own = ProcessIdentity::current();
  // The start time is read through ps, so without it there is nothing to compare and the remaining
  // checks would fail for the wrong reason.
  if (!own.start_identity) GTEST_SKIP() << "no ps on this machine";
  ASSERT_TRUE(own.exe_digest);
  EXPECT_TRUE(own.exe_digest->starts_with("sha256:"));
  // The prefix "sha256:" is 7 characters, followed by 64 hex digits for the 32-byte digest.
  EXPECT_EQ(own.exe_digest->size(), 7u + 64u);
  EXPECT_TRUE(own.matches_live_process());
  // Each entry spoils one field of an identity that otherwise matches, which shows that every one
  // of them is needed for a match.
  const std::vector<std::pair<const char*, std::function<void(ProcessIdentity&)>>> changes = {
      {"recycled pid", [](ProcessIdentity& p) { p.start_identity = "Thu Jan  1 00:00:00 1970"; }},
      {"other program", [](ProcessIdentity& p) { p.exe_digest = "sha256:" + std::string(64, '0'); }},
      {"no start time", [](ProcessIdentity& p) { p.start_identity.reset(); }},
      {"gone", [](ProcessIdentity& p) { p.pid = dead_pid(); }},
  };
  for (const auto& [name, change] : changes) {
    // A new copy for each case keeps one change from leaking into the next.
    ProcessIdentity other = own;
    change(other);
    EXPECT_FALSE(other.matches_live_process()) << name;
  }
  // Without `ps` no start time can be read, so no peer is judged live.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  // These two checks are EXPECT and not ASSERT, because a return here would skip restoring PATH
  // and leave later tests without ps.
  EXPECT_EQ(process_start_identity(own.pid), std::nullopt);
  EXPECT_FALSE(own.matches_live_process());
  ::setenv("PATH", path.c_str(), 1);
}

TEST(ProcessIdentityTest, QuarantineNamesCountPastTakenOnes) {
  platform::test_support::TempDir dir;
  const fs::path file = dir.write("s.json", "{}");
  dir.write("s.json.stale-7", "taken");
  dir.write("s.json.stale-7-1", "taken");
  // The call moves the file as well as choosing its name. With pid 7 the plain suffix and "-1" are
  // both taken, so the count goes on to "-2" and neither older file is overwritten.
  EXPECT_EQ(quarantine_path(file, 7), dir.path() / "s.json.stale-7-2");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(quarantine_path(file, 7), std::nullopt);  // nothing left to move
}

// Keeps the service's home inside the test's own directory, and works out the lock and heartbeat
// paths from config_ so that tests can plant or inspect the files that acquire() uses.
class OwnershipTest : public platform::test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    config_ = GepaServiceConfig::make((dir_ / "service.sqlite").string(), "127.0.0.1:8879",
                                      platform::Env::process());
    // The config is built from the process environment; clearing the instance id keeps whatever
    // was set there out of the service id that names the files.
    config_.instance_id.reset();
  }
  fs::path services() const { return dir_ / "home" / "services"; }
  fs::path heartbeat() const { return services() / (service_id_for(config_) + ".json"); }
  fs::path lock() const { return services() / (service_id_for(config_) + ".lock"); }
  // Creates the directory first, since a test may plant a heartbeat before any acquisition has
  // made it.
  void plant(std::string_view text) {
    fs::create_directories(services());
    ASSERT_TRUE(platform::write_file_atomic(heartbeat(), text, 0600));
  }
  platform::Result<ServiceOwnershipGuard> acquire() {
    return acquire_service_ownership_in(dir_ / "home", config_);
  }
  // Both results are dereferenced unchecked, so call this only while a heartbeat file with valid
  // JSON is in place.
  Json read_heartbeat_file() { return *platform::parse_json(*platform::read_file(heartbeat())); }

  GepaServiceConfig config_;
};

TEST_F(OwnershipTest, AcquireWritesPrivateFilesAndReleaseRemovesTheHeartbeat) {
  {
    // The guard lives until the end of this block, and the checks after the block depend on its
    // destruction there.
    auto guard = acquire();
    ASSERT_TRUE(guard) << guard.error().to_string();
    EXPECT_FALSE(guard->crash_record());
    EXPECT_EQ(mode_of(services()), 0700u);
    EXPECT_EQ(mode_of(lock()), 0600u);
    EXPECT_EQ(mode_of(heartbeat()), 0600u);
    const Json document = read_heartbeat_file();
    EXPECT_EQ(document["service_url"], "http://127.0.0.1:8879");
    EXPECT_EQ(document["pid"], static_cast<std::uint64_t>(::getpid()));
    EXPECT_EQ(document["ownership_protocol"], 2);
    EXPECT_TRUE(document.contains("last_seen"));
    EXPECT_EQ(document["exe_digest"], *ProcessIdentity::current().exe_digest);

    // This process already owns it: a second acquisition meets a live, fresh owner.
    auto second = acquire();
    ASSERT_FALSE(second);
    const auto* running = second.error().get_if<platform::OptimizerError::AlreadyRunning>();
    ASSERT_NE(running, nullptr) << second.error().to_string();
    EXPECT_EQ(running->peer["code"], "already_running");
    EXPECT_EQ(running->peer["service_url"], "http://127.0.0.1:8879");
    EXPECT_EQ(running->peer["last_seen"], document["last_seen"]);
    EXPECT_EQ(second.error().to_string(),
              "already running pid=" + std::to_string(::getpid()) +
                  " service_url=http://127.0.0.1:8879");

    // An explicit refresh writes the URL and start time it is given straight away, so the file can
    // be read back without waiting for the thread.
    ASSERT_TRUE(refresh_owned_heartbeat(*guard, config_, "http://127.0.0.1:5", "then"));
    const Json refreshed = read_heartbeat_file();
    EXPECT_EQ(refreshed["service_url"], "http://127.0.0.1:5");
    EXPECT_EQ(refreshed["started_at"], "then");
    // The thread's next beat keeps the published URL and goes back to the acquisition's start;
    // that beat is waited for, however late a loaded machine lets the thread run.
    Json beat = refreshed;
    // Polls every 20 ms and stops once the start time is no longer "then". The steady clock keeps
    // the 60 second limit unaffected by wall clock changes, and if it runs out the checks below
    // fail instead of the test hanging.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         beat["started_at"] == "then" && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      beat = read_heartbeat_file();
    }
    EXPECT_EQ(beat["service_url"], "http://127.0.0.1:5");
    EXPECT_EQ(beat["started_at"], document["started_at"]);
    EXPECT_NE(beat["last_seen"], document["last_seen"]);
  }
  // Release removes the heartbeat but leaves the lock file. The acquisition below shows that a
  // leftover lock file blocks nobody, since what counts is the lock held on it.
  EXPECT_FALSE(fs::exists(heartbeat()));
  EXPECT_TRUE(fs::exists(lock()));
  EXPECT_TRUE(acquire());
}

TEST_F(OwnershipTest, ADeadPeersHeartbeatIsQuarantinedIntoACrashRecord) {
  const std::uint32_t pid = dead_pid();
  // The "extra" key means nothing to the service; it is there to show that the peer's document is
  // carried whole into the crash record.
  const Json peer = {{"pid", pid}, {"start_identity", "x"}, {"exe_digest", "y"},
                     {"service_url", "http://old"}, {"extra", {1, 2}}};
  plant(platform::write_canonical(peer));
  auto guard = acquire();
  ASSERT_TRUE(guard) << guard.error().to_string();
  ASSERT_TRUE(guard->crash_record());
  const Json& crash = *guard->crash_record();
  const fs::path moved = services() / (heartbeat().filename().string() + ".stale-" +
                                       std::to_string(pid));
  // At this point leased_run_ids is still empty, as acquisition only looks at the service files.
  // Recovery at start-up fills it in when it fails the orphaned requests.
  EXPECT_EQ(crash, (Json{{"schema_version", "tavro.gepa_service.crash.v1"},
                         {"cause", "service_crash"}, {"reason", "stale_heartbeat"},
                         {"pid", pid}, {"errno", nullptr}, {"exit_status", nullptr},
                         {"signal", nullptr}, {"stderr_tail", ""},
                         {"leased_run_ids", Json::array()},
                         {"quarantined", {{"heartbeat", moved.string()}, {"lock", nullptr}}},
                         {"peer", peer}}));
  // The old heartbeat is moved and not rewritten, so its text is unchanged, while the original
  // path now holds this process's own heartbeat.
  EXPECT_EQ(*platform::read_file(moved), platform::write_canonical(peer));
  EXPECT_EQ(read_heartbeat_file()["pid"], static_cast<std::uint64_t>(::getpid()));
}

TEST_F(OwnershipTest, UnreadableHeartbeatsAndLinkedFiles) {
  // Text that is not JSON is no heartbeat: overwritten, no crash record.
  for (const std::string text : {"", "{\"pid\": 12", "not json"}) {
    // The guard from the previous pass has been destroyed by now and its heartbeat removed, so
    // each text meets an unowned service.
    plant(text);
    auto guard = acquire();
    ASSERT_TRUE(guard) << text << ": " << guard.error().to_string();
    EXPECT_FALSE(guard->crash_record()) << text;
  }
  // JSON of another shape names pid 0: moved aside under that pid.
  plant("[1, 2]");
  {
    auto guard = acquire();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->crash_record());
    EXPECT_TRUE(fs::exists(services() / (heartbeat().filename().string() + ".stale-0")));
  }
  // Files of ours are never reached through a symbolic link: the Io error names the path and
  // the link's target is left as it was.
  const fs::path target = dir_ / "target";
  ASSERT_TRUE(platform::write_file_atomic(target, "keep"));
  for (const fs::path& link : {lock(), heartbeat()}) {
    // Both paths are cleared so that just one of them is a link in each pass; create_symlink would
    // also fail on a lock file left by an earlier acquisition.
    fs::remove(lock());
    fs::remove(heartbeat());
    fs::create_symlink(target, link);
    auto guard = acquire();
    ASSERT_FALSE(guard) << link;
    EXPECT_NE(guard.error().to_string().find(link.string()), std::string::npos)
        << guard.error().to_string();
    EXPECT_EQ(*platform::read_file(target, platform::FinalLink::Follow), "keep");
    // Removes the link itself, not the target, which the next pass needs again.
    fs::remove(link);
  }
}

TEST_F(OwnershipTest, AHeldLockIsWaitedForAndItsFilesStayInPlace) {
  fs::create_directories(services());
  // Another open file description of the lock file conflicts with us as another process would.
  auto holder = platform::open_file(lock(), platform::OpenMode::ReadWrite, 0600);
  ASSERT_TRUE(holder);
  // LOCK_NB makes a conflict fail at once instead of blocking. The lock then lasts as long as
  // holder stays open, which covers both passes below.
  ASSERT_EQ(::flock(holder->get(), LOCK_EX | LOCK_NB), 0);
  const std::string dead = platform::write_canonical(Json{{"pid", dead_pid()}});
  // The case without a heartbeat has to come first, because the planted one stays in place after
  // the failed acquisition.
  for (const auto& [planted, message] : std::vector<std::pair<std::optional<std::string>,
                                                               std::string>>{
           {std::nullopt, "GEPA service lock held without heartbeat: "},
           {dead, "timed out breaking stale GEPA service lock "},
       }) {
    if (planted) plant(*planted);
    auto guard = acquire();
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().to_string(), "optimizer invariant violated: " + message + lock().string());
    EXPECT_TRUE(fs::exists(lock()));
    EXPECT_EQ(fs::exists(heartbeat()), planted.has_value());
    // Two entries are the lock and the planted heartbeat, one is the lock alone. Any quarantined
    // copy or leftover temporary file would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(services()), fs::directory_iterator()),
              planted ? 2 : 1);
  }
}

// Sets up state as a crashed service would leave it. Leases are taken through the normal calls and
// then backdated by SQL, so no test has to sleep until one runs out.
class RecoveryTest : public OwnershipTest {
 protected:
  // A request for `run_id`, claimed under a lease that ran out a minute ago.
  std::string expired_request(const std::string& run_id) {
    auto store = WorkspaceStore::open(config_.db_path);
    RunRequestQueue queue(*store);
    auto config = platform::TavroOptimizerConfig::defaults();
    config.run.run_id = run_id;
    config.run.output_dir = dir_ / "runs";
    auto done = queue.submit_run_config_with_identity(config, "test", 0, false, std::nullopt,
                                                      std::nullopt, std::nullopt);
    EXPECT_TRUE(done) << done.error().to_string();
    // The claim takes the next queued request and names no run, so no other request may be waiting
    // when this helper is called.
    EXPECT_TRUE(*queue.claim_next_run_request("lease-" + run_id, "w", 60));
    sql(*store, "UPDATE run_requests SET lease_expires_at = datetime('now', '-1 minute') "
                "WHERE run_id = '" + run_id + "'");
    return done->request.request_id;
  }
  // A run workspace at the request's run directory with two leased jobs whose leases ran out:
  // one with attempts left, one without.
  fs::path workspace_with_expired_jobs(const std::string& run_id) {
    // The path has to follow the output directory and run id used in expired_request, since
    // recovery looks for the workspace there.
    const fs::path path = dir_ / "runs" / run_id / "workspace.sqlite";
    auto store = WorkspaceStore::open(path);
    EXPECT_TRUE(store) << store.error().to_string();
    sql(*store, "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, "
                "cache_namespace, output_dir, run_dir, manifest_path, started_at, updated_at) "
                "VALUES ('" + run_id + "', 'running', '{}', 'off', 'ns', '/o', '/o/r', "
                "'/o/r/m.json', '2026-01-01T00:00:00Z', datetime('now'))");
    // The claim below uses up one attempt. "retry" then has two of its three left, while "last"
    // had only one and has none.
    for (const auto& [id, attempts] : {std::pair{"retry", 3u}, std::pair{"last", 1u}}) {
      auto job = platform::jobs::OptimizerJob::make(id, run_id,
                                                    platform::jobs::OptimizerJobKind::Rollout);
      job.retry_policy.max_attempts = attempts;
      job.retry_policy.backoff_seconds = 30;
      EXPECT_TRUE(store->record_optimizer_job(job));
      EXPECT_TRUE(*store->claim_optimizer_job(run_id, id, std::string("lease-") + id, "w", 60));
    }
    // There is no WHERE clause, so both jobs expire together.
    sql(*store, "UPDATE optimizer_jobs SET lease_expires_at = datetime('now', '-1 minute')");
    return path;
  }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but
  // carries on.
  static void sql(WorkspaceStore& store, const std::string& text) {
    auto done = store.connection().execute(text);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // Opens the store anew on each call, so the row shows what recovery wrote to the database and
  // not something kept in an earlier handle.
  Json request_row(const std::string& request_id) {
    auto store = WorkspaceStore::open(config_.db_path);
    RunRequestQueue queue(*store);
    auto row = queue.run_request(request_id);
    EXPECT_TRUE(row);
    return Json{{"status", row->status}, {"error", row->error}};
  }
};

TEST_F(RecoveryTest, ExpiredLeasesGoBackAndRunWorkspaceJobsAreRescheduledOrExpired) {
  // This request is claimed before the other one is submitted, so that each claim gets the
  // intended run. Its lease of an hour is still running when recovery starts, and the lambda
  // closes the store before then.
  const std::string live = [&] {
    auto store = WorkspaceStore::open(config_.db_path);
    RunRequestQueue queue(*store);
    auto config = platform::TavroOptimizerConfig::defaults();
    config.run.run_id = "run-b";
    config.run.output_dir = dir_ / "runs";
    auto done = queue.submit_run_config_with_identity(config, "test", 0, false, std::nullopt,
                                                      std::nullopt, std::nullopt);
    EXPECT_TRUE(*queue.claim_next_run_request("lease-b", "w", 3600));
    return done->request.request_id;
  }();
  const std::string expired = expired_request("run-a");
  workspace_with_expired_jobs("run-a");
  {
    // A recorded workspace path that is gone falls back to the run directory's workspace.
    auto store = WorkspaceStore::open(config_.db_path);
    // Applies to both requests, so run-a's workspace can be found only through its run directory.
    sql(*store, "UPDATE run_requests SET run_workspace_db_path = '/nonexistent/w.sqlite'");
  }

  auto outcome = recover_service_state(config_.db_path);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // Only run-a's lease has expired; run-b must keep its lease and its status.
  ASSERT_EQ(outcome->recovered_run_requests.size(), 1u);
  EXPECT_EQ(request_row(expired), (Json{{"status", "queued"},
                                        {"error", {{"reason_code", "lease_expired"},
                                                   {"recovered_from_status", "leased"}}}}));
  EXPECT_EQ(request_row(live)["status"], "leased");
  ASSERT_EQ(outcome->run_workspaces.size(), 1u);
  const auto& jobs = outcome->run_workspaces[0].recovered_jobs;
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& job : jobs) {
    // The job with attempts left gets a time for its next try, while the one without ends as
    // expired. Both lose their lease id.
    EXPECT_EQ(job.status, job.job_id == "retry" ? "retry_scheduled" : "expired") << job.job_id;
    EXPECT_EQ(job.next_retry_at.has_value(), job.job_id == "retry") << job.job_id;
    EXPECT_FALSE(job.lease_id);
  }
  // Nothing is left to recover.
  auto again = recover_service_state(config_.db_path);
  // A second pass finds nothing, so recovery can be repeated without requeuing a request or using
  // up further attempts.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->recovered_run_requests.empty() && again->run_workspaces.empty());
  EXPECT_TRUE(run_periodic_recovery(config_.db_path));
}

TEST_F(RecoveryTest, StartUpAfterACrashFailsOrphansAndRecoversTheirJobs) {
  const std::string orphan = expired_request("run-a");
  workspace_with_expired_jobs("run-a");
  // The dead peer's heartbeat is what gives the guard a crash record, and so makes start-up treat
  // the leased request as an orphan.
  plant(platform::write_canonical(Json{{"pid", dead_pid()}}));
  auto guard = acquire();
  ASSERT_TRUE(guard) << guard.error().to_string();
  ASSERT_TRUE(guard->crash_record());
  // Has to follow acquire(), because it takes the guard and draws on its crash record.
  ASSERT_TRUE(recover_service_at_startup(*guard, config_));

  Json expected = *guard->crash_record();
  expected["leased_run_ids"] = Json::array({"run-a"});
  // The same expired lease went back to "queued" in the test above; after a crash the request
  // fails instead, with the crash record as its error and its run id added to the list.
  EXPECT_EQ(request_row(orphan), (Json{{"status", "failed"}, {"error", expected}}));
  auto workspace = WorkspaceStore::open_existing(dir_ / "runs" / "run-a" / "workspace.sqlite");
  auto left = workspace->recover_expired_optimizer_jobs("run-a");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());  // already taken back at start-up
}

}  // namespace
}  // namespace tavro_gepa_service
