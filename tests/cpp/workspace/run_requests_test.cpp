/*
 * Exercises the run request queue against a SQLite file in a temporary directory, from submission
 * through claim, start, heartbeat and result to a final status, along with pause, recovery and
 * crash clean-up. The fixture builds a store, a queue on top of it and a hand-moved clock, so
 * expected timestamps can be written out as literals counted from the start time. Tests drive the
 * queue through its public calls, then check both the returned request and the raw rows in
 * run_requests, operations and resource_leases. Some tests also edit rows with plain SQL to reach
 * states that the calls do not produce. The two threaded tests open a separate store per thread on
 * the same file.
 */
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "workspace_fixtures.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using namespace testing;  // NOLINT
using std::chrono::seconds;

// Also the tail of the submission's audit key: run "r1" with this path gives
// "submit:r1:http:gepa-service-v1".
constexpr std::string_view kConfigPath = "http:gepa-service-v1";

// 2026-01-01 00:00:00 UTC.
constexpr Env::WallTime kStart{seconds(1'767'225'600)};

// Whatever is left out stays unset in the configuration. The queue then derives the namespace from
// the run id ("gepa:r1" for "r1") and stores an empty container URL.
TavroOptimizerConfig make_config(std::string run_id,
                                 std::optional<std::string> cache_namespace = std::nullopt,
                                 std::optional<std::string> container_url = std::nullopt) {
  TavroOptimizerConfig config = TavroOptimizerConfig::defaults();
  config.run.run_id = std::move(run_id);
  config.cache.namespace_ = std::move(cache_namespace);
  config.container.url = std::move(container_url);
  return config;
}

// Unwraps a result that the test cannot go on without. On an error there is no value to return, so
// it records the message as a test failure and then aborts the whole test process, not just the
// current test.
template <typename T>
T must(Result<T> result, std::string_view what = "call") {
  if (!result) {
    ADD_FAILURE() << what << ": " << result.error().to_string();
    std::abort();
  }
  return std::move(*result);
}

// Overload for calls that succeed without a value, where the template above would have nothing to
// dereference and move out.
inline void must(Result<void> result, std::string_view what = "call") {
  if (!result) {
    ADD_FAILURE() << what << ": " << result.error().to_string();
    std::abort();
  }
}

std::string error_string(const OptimizerError& error) { return error.to_string(); }

// The fake clock with real random bytes: the fake's bytes repeat after sixteen request ids.
class ClockEnv final : public Env {
 public:
  WallTime wall_now() const override { return clock.wall_now(); }
  MonotonicTime monotonic_now() const override { return clock.monotonic_now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { clock.sleep_for(d); }
  std::optional<std::string> get_env(std::string_view name) const override {
    return clock.get_env(name);
  }
  Result<std::filesystem::path> current_dir() const override { return clock.current_dir(); }
  // Request ids need real randomness because tests here create far more than sixteen requests;
  // repeated bytes would make ids collide. Tests must therefore not predict an id or the order of
  // two ids.
  void random_bytes(std::span<std::uint8_t> out) const override {
    Env::process().random_bytes(out);
  }

  // Public so that the fixture can set and advance the time directly.
  FakeEnv clock;
};

// The shared base of the tests below. Time stands still unless a test calls advance, so several
// calls in a row carry the same timestamp.
class RunRequestQueueTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    // The base class goes first: db() builds its path from the temporary directory.
    TempDirTest::SetUp();
    // Set before anything is submitted, because the expected timestamps are offsets from this
    // instant.
    env_.clock.set_wall(kStart);
    store_.emplace(open_store(db()));
    // The callback stands in for the spend accounting of a failed request. It only notes the
    // request id, which lets tests assert which moves trigger it: failures do, cancellations and
    // completions do not.
    queue_.emplace(*store_, env_, [this](WorkspaceStore&, const WorkspaceRunRequestStatus& r) {
      spend_calls_.push_back(r.request_id);
      return Result<void>();
    });
  }
  std::filesystem::path db() const { return dir_ / "service.sqlite"; }
  RunRequestQueue& queue() { return *queue_; }
  SqliteConnection& connection() { return store_->connection(); }
  void sql(std::string_view text) { exec(connection(), text); }
  void advance(int s) { env_.clock.advance(seconds(s)); }

  // Submits without an idempotency key, so repeated calls, even with one run id, each queue a new
  // request. The outcome check would flag a submission that was answered with an existing request.
  WorkspaceRunRequestStatus submit(std::string run_id,
                                   std::optional<std::string> cache_namespace = std::nullopt,
                                   std::int64_t priority = 0, bool manual = false,
                                   std::optional<std::string> container_url = std::nullopt) {
    auto done = queue().submit_run_config_with_identity(
        make_config(std::move(run_id), std::move(cache_namespace), std::move(container_url)),
        kConfigPath, priority, manual, std::nullopt, std::nullopt, std::nullopt);
    auto submitted = must(std::move(done), "submit");
    EXPECT_EQ(submitted.outcome, SubmissionOutcome::Queued);
    return submitted.request;
  }
  // Claims whichever request is next, not a chosen one, so tests steer it through priorities. If
  // nothing is claimable it records a failure and returns a blank request, and the test carries
  // on.
  WorkspaceRunRequestStatus claim(std::string_view lease, std::uint64_t lease_seconds = 60) {
    auto claimed = must(queue().claim_next_run_request(lease, "worker-1", lease_seconds), "claim");
    if (!claimed) {
      ADD_FAILURE() << "nothing claimed under " << lease;
      return {};
    }
    return *claimed;
  }
  // For tests in which an empty queue is an expected answer: it gives nullopt where claim() would
  // record a failure. The lease is fixed at 60 seconds and names no worker.
  std::optional<std::string> claimed_id(std::string_view lease, bool include_manual = true) {
    auto claimed = must(
        queue().claim_next_run_request_matching(lease, std::nullopt, 60, include_manual), "claim");
    if (!claimed) return std::nullopt;
    return claimed->request_id;
  }
  WorkspaceRunRequestStatus get(std::string_view id) { return must(queue().run_request(id)); }
  // Each row is key, metadata, update time, so at(0).at(1) is the metadata of the first match. An
  // SQL NULL comes back as the text "NULL", which is how tests recognise a move made without a
  // lease.
  Rows operation(std::string_view type, std::string_view request_id) {
    return rows(connection(),
                "SELECT idempotency_key, metadata_json, updated_at FROM operations "
                "WHERE operation_type = '" +
                    std::string(type) + "' AND subject_id = '" + std::string(request_id) + "'");
  }
  // Index 2 of a row is the status and index 3 the deadline. Ordering by rowid gives insertion
  // order, in which a container URL comes before the cache namespace of the same claim.
  Rows leases(std::string_view request_id) {
    return rows(connection(),
                "SELECT resource_kind, resource_id, status, lease_expires_at "
                "FROM resource_leases WHERE subject_id = '" +
                    std::string(request_id) + "' ORDER BY rowid");
  }

  // Declaration order matters: members are destroyed in reverse, so the queue goes before the
  // store and the environment it was built on.
  ClockEnv env_;
  // Optional because the store can only be opened in SetUp, once the directory exists.
  std::optional<WorkspaceStore> store_;
  std::optional<RunRequestQueue> queue_;
  std::vector<std::string> spend_calls_;
};

// --- Submission and lookup ---------------------------------------------------------------------

TEST_F(RunRequestQueueTest, SubmissionQueuesTheConfigurationWithItsDerivedColumns) {
  auto config = make_config("r1");
  auto submitted = must(queue().submit_run_config_with_identity(
      config, kConfigPath, 3, true, test_support::parse(R"({"campaign_id":"c1"})"), "key-1",
      "digest-1"));
  const WorkspaceRunRequestStatus& r = submitted.request;
  EXPECT_TRUE(test_support::is_prefixed_uuid4_hex(r.request_id, "runreq_"))
      << r.request_id;
  EXPECT_EQ(r.run_id, "r1");
  EXPECT_EQ(r.status, "queued");
  EXPECT_EQ(r.config_path, kConfigPath);
  EXPECT_EQ(r.container_url, "");
  EXPECT_EQ(r.cache_mode, "readwrite");
  // No namespace was configured, so it is derived as "gepa:" plus the run id.
  EXPECT_EQ(r.cache_namespace, "gepa:r1");
  EXPECT_EQ(r.output_dir, "runs");
  // The output directory joined with the run id: "runs" and "r1" give "runs/r1".
  EXPECT_EQ(r.run_dir, "runs/r1");
  EXPECT_EQ(r.priority, 3);
  EXPECT_TRUE(r.manual_step);
  EXPECT_EQ(r.submitted_at, "2026-01-01 00:00:00");
  EXPECT_EQ(r.updated_at, "2026-01-01 00:00:00");
  EXPECT_EQ(r.campaign_id, "c1");
  // The lease fields and the runtime pin are filled in by the first claim, not by submission.
  EXPECT_FALSE(r.lease_id || r.leased_at || r.runtime_version);
  EXPECT_TRUE(r.usage.is_null() && r.result.is_null() && r.error.is_null());
  EXPECT_EQ(submitted.request_body_sha256, "digest-1");

  // The stored configuration must read back equal to the submitted one, including the defaults
  // that make_config leaves alone.
  EXPECT_EQ(must(queue().run_request_config(r.request_id)), config);
  EXPECT_EQ(
      operation("submit_run_request", r.request_id),
      (Rows{{"submit:r1:http:gepa-service-v1", R"({"campaign_id":"c1"})", "2026-01-01 00:00:00"}}));
  const auto operation_json = column(connection(), "SELECT operation_json FROM operations");
  ASSERT_EQ(operation_json.size(), 1u);
  const Json op = test_support::parse(operation_json[0]);
  EXPECT_EQ(op["schema_version"], "operation_record.v1");
  EXPECT_EQ(op["status"], "completed");
  EXPECT_EQ(op["attempt"], 1);
  // The operation id is computed from the operation type and the request id rather than drawn at
  // random, so it can be recomputed here.
  EXPECT_EQ(op["operation_id"], stable_id("operation", {"submit_run_request", r.request_id}));
  // Queueing reserves nothing; resource rows appear only once a request is claimed.
  EXPECT_TRUE(leases(r.request_id).empty());
}

TEST_F(RunRequestQueueTest, SubmissionMetadataYieldsOnlyStringMembers) {
  struct Case {
    const char* metadata;
    std::optional<std::string> campaign;
    std::optional<std::string> supersedes;
    const char* operation_metadata;
  };
  // A member of the wrong type is ignored as a column yet kept in the audit metadata, as with the
  // number 7. Metadata that is not an object, such as an array or null, is recorded as an empty
  // object.
  const Case cases[] = {
      {R"({"campaign_id":"c1","supersedes_request_id":7})", "c1", std::nullopt,
       R"({"campaign_id":"c1","supersedes_request_id":7})"},
      {R"({"supersedes_request_id":"runreq_x"})", std::nullopt, "runreq_x",
       R"({"supersedes_request_id":"runreq_x"})"},
      {R"(["campaign_id","c1"])", std::nullopt, std::nullopt, "{}"},
      {"null", std::nullopt, std::nullopt, "{}"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    const std::string run_id = "m" + std::to_string(n++);
    auto r = must(queue().submit_run_config_with_identity(
                      make_config(run_id, "ns", "http://c"), kConfigPath, 0, false,
                      test_support::parse(c.metadata), std::nullopt, std::nullopt))
                 .request;
    EXPECT_EQ(r.campaign_id, c.campaign);
    EXPECT_EQ(r.supersedes_request_id, c.supersedes);
    EXPECT_EQ(r.container_url, "http://c");
    EXPECT_EQ(r.cache_namespace, "ns");
    EXPECT_EQ(operation("submit_run_request", r.request_id).at(0).at(1), c.operation_metadata);
  }
}

// The idempotency key decides whether a submission is new; the digest decides whether a repeated
// key is a harmless repeat or a conflict.
TEST_F(RunRequestQueueTest, IdempotentSubmissionTable) {
  struct Case {
    const char* name;
    std::optional<std::string> first_key, first_digest, second_key, second_digest;
    SubmissionOutcome second;
    int rows;
  };
  // A repeated key counts as the same request only when both digests are present and equal. A
  // digest missing on either side, or on both, is a conflict, since nothing then shows that the
  // two bodies match.
  const Case cases[] = {
      {"no keys", std::nullopt, "d", std::nullopt, "d", SubmissionOutcome::Queued, 2},
      {"other key", "k1", "d", "k2", "d", SubmissionOutcome::Queued, 2},
      {"same key and digest", "k", "d", "k", "d", SubmissionOutcome::Existing, 1},
      {"same key, other digest", "k", "d1", "k", "d2", SubmissionOutcome::Conflict, 1},
      {"same key, no stored digest", "k", std::nullopt, "k", "d", SubmissionOutcome::Conflict, 1},
      {"same key, no digests", "k", std::nullopt, "k", std::nullopt, SubmissionOutcome::Conflict,
       1},
      {"same key, no new digest", "k", "d", "k", std::nullopt, SubmissionOutcome::Conflict, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty tables; otherwise keys such as "k" from an earlier case would
    // match and the row counts would add up.
    sql("DELETE FROM run_requests; DELETE FROM operations;");
    auto first = must(queue().submit_run_config_with_identity(
        make_config("r1"), kConfigPath, 0, false, std::nullopt, c.first_key, c.first_digest));
    ASSERT_EQ(first.outcome, SubmissionOutcome::Queued);
    // The run id differs on purpose. The "same key and digest" case still yields the existing
    // request, which shows that the comparison rests on the digest passed in and not on the
    // configuration.
    auto second = must(queue().submit_run_config_with_identity(
        make_config("r2"), kConfigPath, 0, false, std::nullopt, c.second_key, c.second_digest));
    EXPECT_EQ(second.outcome, c.second);
    EXPECT_EQ(column(connection(), "SELECT COUNT(*) FROM run_requests").at(0),
              std::to_string(c.rows));
    if (c.second != SubmissionOutcome::Queued) {
      // Both a repeat and a conflict hand back the first request unchanged, together with its own
      // stored digest, so the caller can see what it collided with.
      EXPECT_EQ(second.request, first.request);
      EXPECT_EQ(second.request_body_sha256, c.first_digest);
      // The refused or repeated submission leaves no audit row of its own.
      EXPECT_EQ(column(connection(), "SELECT COUNT(*) FROM operations").at(0), "1");
    }
  }
}

// Looking up the key and inserting the request must act as one step. If two connections could both
// find the key absent, more than one of the eight would report Queued.
TEST_F(RunRequestQueueTest, RacingSubmissionsWithOneNewKeyQueueOneRequest) {
  constexpr int kThreads = 8;
  std::atomic<int> queued{0}, existing{0}, failures{0};
  {
    // The threads join when this vector leaves the inner block, so the counters are final before
    // they are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread opens its own store, so the race is settled by the database and not by a
        // shared connection.
        auto store = WorkspaceStore::open(db());
        if (!store) return void(++failures);
        RunRequestQueue queue(*store, env_);
        auto done =
            queue.submit_run_config_with_identity(make_config("r" + std::to_string(t)), kConfigPath,
                                                  0, false, std::nullopt, "shared-key", "digest");
        // A busy or failed call counts as a failure here; unlike the stress test at the end,
        // nothing is retried.
        if (!done) return void(++failures);
        if (done->outcome == SubmissionOutcome::Queued) ++queued;
        if (done->outcome == SubmissionOutcome::Existing) ++existing;
      });
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(existing, kThreads - 1);
  EXPECT_EQ(column(connection(), "SELECT COUNT(*) FROM run_requests").at(0), "1");
}

// The request row and its audit row must be written together or not at all. The trigger makes the
// second insert fail, and the first must then be undone, or a worker could claim a request whose
// submission was reported as failed.
TEST_F(RunRequestQueueTest, FailedSubmissionLeavesNoClaimableRow) {
  sql("CREATE TRIGGER refuse_operations BEFORE INSERT ON operations "
      "BEGIN SELECT RAISE(ABORT, 'operations refused'); END");
  auto done = queue().submit_run_config_with_identity(make_config("r1"), kConfigPath, 0, false,
                                                      std::nullopt, "key", "digest");
  ASSERT_FALSE(done);
  EXPECT_NE(error_string(done.error()).find("operations refused"), std::string::npos);
  // Removed before the claim below, so that a leftover request would be claimed and noticed
  // instead of being stopped by the trigger.
  sql("DROP TRIGGER refuse_operations");
  EXPECT_EQ(column(connection(), "SELECT COUNT(*) FROM run_requests").at(0), "0");
  EXPECT_FALSE(must(queue().claim_next_run_request("lease", std::nullopt, 60)));
}

// Covers what each lookup does on a miss, which row wins when several match, and how damaged JSON
// columns read back.
TEST_F(RunRequestQueueTest, LookupsAndTheirMisses) {
  const auto a = submit("r1");
  advance(1);
  const auto b = submit("r1");
  const auto c = submit("r2");

  // The lookups treat a miss differently: run_request gives a configuration error, the status
  // lookup gives nullopt and the configuration lookup passes on an SQLite error. Callers depend on
  // which one they get.
  auto missing = queue().run_request("runreq_missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_string(missing.error()),
            "configuration error: run request does not exist: runreq_missing");
  EXPECT_EQ(must(queue().run_request_status("runreq_missing")), std::nullopt);
  auto config = queue().run_request_config("runreq_missing");
  ASSERT_FALSE(config);
  EXPECT_TRUE(as_sqlite_error(config.error()));

  // Two requests share run id "r1"; the one submitted a second later is returned.
  EXPECT_EQ(must(queue().run_request_by_run_id("r1"))->request_id, b.request_id);
  EXPECT_EQ(must(queue().run_request_by_run_id("r9")), std::nullopt);
  std::vector<std::string> listed;
  for (const auto& r : must(queue().run_requests())) listed.push_back(r.request_id);
  // b and c were submitted in the same second and their ids are random, so only comparing the ids
  // tells which sorts first.
  const std::string later = std::max(b.request_id, c.request_id);
  const std::string earlier = std::min(b.request_id, c.request_id);
  // The listing runs from oldest to newest, with the smaller id first within one second.
  EXPECT_EQ(listed, (std::vector<std::string>{a.request_id, earlier, later}));

  // Keys are not unique in the table: the newest, then the greater id in one second.
  sql("UPDATE run_requests SET idempotency_key = 'k', request_body_sha256 = request_id");
  auto by_key = must(queue().run_request_by_idempotency_key("k"));
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->request.request_id, later);
  // The update above stored each row's own id as its digest, so this shows that the digest comes
  // from the same row as the request.
  EXPECT_EQ(by_key->request_body_sha256, later);
  EXPECT_EQ(must(queue().run_request_by_idempotency_key("other")), std::nullopt);

  // Puts three kinds of content in the JSON columns: cut-off text, a blob and valid text. The
  // first two read as null without failing the lookup, so damage there does not hide the rest of
  // the request.
  sql("UPDATE run_requests SET result_json = '{', usage_json = X'7B7D', error_json = '[1]'");
  const auto damaged = get(a.request_id);
  EXPECT_TRUE(damaged.result.is_null());
  EXPECT_TRUE(damaged.usage.is_null());
  EXPECT_EQ(damaged.error, test_support::parse("[1]"));
}

TEST_F(RunRequestQueueTest, ActiveCountAndDeletion) {
  // Priority 9 makes this the request that the single claim below picks.
  const auto leased = submit("r1", "n1", 9);
  submit("r2", "n2");  // stays queued
  const auto paused = submit("r3", "n3");
  const auto done = submit("r4", "n4");
  EXPECT_EQ(claim("lease-1").request_id, leased.request_id);
  must(queue().mark_run_request_paused(paused.request_id, "hold", 600));
  must(queue().mark_run_request_completed(done.request_id));
  // Counts the leased and the queued request. The paused and the completed one are left out.
  EXPECT_EQ(must(queue().active_run_request_count()), 2);

  // Deletion works even while the request is leased, and takes its audit and resource rows with
  // it.
  EXPECT_TRUE(must(queue().delete_run_request_by_run_id("r1")));
  EXPECT_EQ(column(connection(), "SELECT COUNT(*) FROM operations WHERE run_id = 'r1'").at(0), "0");
  EXPECT_EQ(column(connection(), "SELECT COUNT(*) FROM resource_leases WHERE run_id = 'r1'").at(0),
            "0");
  EXPECT_EQ(must(queue().run_request_status(leased.request_id)), std::nullopt);
  // Stray audit rows of a run without requests still go.
  sql("INSERT INTO operations SELECT 'op_x', operation_type, subject_type, subject_id, 'r9', "
      "idempotency_key, status, attempt, metadata_json, operation_json, updated_at "
      "FROM operations LIMIT 1");
  // The result tells whether a request was deleted, not whether anything was. Here it is false
  // although the stray audit row goes.
  EXPECT_FALSE(must(queue().delete_run_request_by_run_id("r9")));
  EXPECT_EQ(column(connection(), "SELECT COUNT(*) FROM operations WHERE run_id = 'r9'").at(0), "0");
}

// --- Claims ------------------------------------------------------------------------------------

TEST_F(RunRequestQueueTest, ClaimsByPriorityThenSubmissionTime) {
  const auto t1 = submit("r1", "n1", 0);
  advance(1);
  const auto t2 = submit("r2", "n2", 5);
  advance(1);
  const auto t3 = submit("r3", "n3", 5);
  // Priority 5 beats the older request at priority 0, and between the two at 5 the earlier
  // submission wins. The result is t2, t3, t1.
  EXPECT_EQ(claimed_id("l1"), t2.request_id);
  EXPECT_EQ(claimed_id("l2"), t3.request_id);
  EXPECT_EQ(claimed_id("l3"), t1.request_id);
  EXPECT_EQ(claimed_id("l4"), std::nullopt);
}

TEST_F(RunRequestQueueTest, ClaimSetsTheLeaseThePinAndTheAudit) {
  const auto submitted = submit("r1", std::nullopt, 0, false, "http://container");
  // Moves the clock between submission and claim so that the two timestamps cannot be mistaken for
  // each other.
  advance(5);
  const auto leased = claim("lease-1", 60);
  EXPECT_EQ(leased.request_id, submitted.request_id);
  EXPECT_EQ(leased.status, "leased");
  EXPECT_EQ(leased.lease_id, "lease-1");
  EXPECT_EQ(leased.worker_id, "worker-1");
  EXPECT_EQ(leased.leased_at, "2026-01-01 00:00:05");
  // Claimed at 5 seconds for 60, so the deadline is second 65, written 00:01:05. The resource rows
  // below carry the same deadline.
  EXPECT_EQ(leased.lease_expires_at, "2026-01-01 00:01:05");
  const auto [version, digest] = optimizer_runtime_pin();
  EXPECT_EQ(leased.runtime_version, version);
  EXPECT_EQ(leased.runtime_digest, digest);
  EXPECT_EQ(operation("claim_run_request", leased.request_id),
            (Rows{{"lease-1", R"({"worker_id":"worker-1"})", "2026-01-01 00:00:05"}}));
  // A claim takes one row for each resource the request uses: first the container URL, then the
  // cache namespace.
  EXPECT_EQ(leases(leased.request_id),
            (Rows{{"container_url", "http://container", "active", "2026-01-01 00:01:05"},
                  {"cache_namespace", "gepa:r1", "active", "2026-01-01 00:01:05"}}));
  const Json lease = test_support::parse(
      column(connection(), "SELECT lease_json FROM resource_leases ORDER BY rowid").at(0));
  // The resource lease id is derived from the lease id, the kind and the resource, so the same
  // resource under another lease gets another id.
  EXPECT_EQ(lease["resource_lease_id"],
            stable_id("reslease", {"lease-1", "container_url", "http://container"}));
  EXPECT_EQ(lease["metadata"], test_support::parse(R"({"worker_id":"worker-1"})"));

  // The first claim's pin stays through recovery and a second claim.
  sql("UPDATE run_requests SET runtime_version = 'old', runtime_digest = 'old-digest'");
  // The clock now stands at 66 seconds, one past the deadline of 65, so the next claim finds the
  // request expired and takes it again.
  advance(61);
  const auto again = claim("lease-2");
  EXPECT_EQ(again.request_id, submitted.request_id);
  EXPECT_EQ(again.runtime_version, "old");
  EXPECT_EQ(again.runtime_digest, "old-digest");
  EXPECT_EQ(leases(leased.request_id).size(), 4u);  // new lease, new rows
}

TEST_F(RunRequestQueueTest, CacheNamespaceHeldUnderALiveLeaseIsSkipped) {
  const auto holder = submit("r1", "shared", 0);
  const auto blocked = submit("r2", "shared", 5);
  // The higher-priority request is taken first; the holder must wait for it.
  EXPECT_EQ(claimed_id("l1"), blocked.request_id);
  // A request whose namespace is in use is passed over: the claim reports that nothing is
  // available, and does not fail.
  EXPECT_EQ(claimed_id("l2"), std::nullopt);
  // Completing under the lease releases the namespace, which makes the other request claimable at
  // once.
  must(queue().mark_run_request_completed_for_lease(blocked.request_id, "l1"));
  EXPECT_EQ(claimed_id("l3"), holder.request_id);

  // Once the holder's lease has run out, a waiting request of its namespace is claimable.
  const auto waiting = submit("r3", "shared", 9);
  EXPECT_EQ(claimed_id("l4"), std::nullopt);
  advance(61);
  // The expired lease of l3 is recovered within this claim, so both requests for the namespace
  // compete and priority 9 beats 0.
  EXPECT_EQ(claimed_id("l5"), waiting.request_id);

  // An empty namespace never blocks.
  const auto e1 = submit("r4", "", 1);
  const auto e2 = submit("r5", "", 0);
  EXPECT_EQ(claimed_id("l6"), e1.request_id);
  // The recovered request of "shared" is older and has the same priority 0, but l5 holds its
  // namespace, so this claim skips it and takes the one with the empty namespace.
  EXPECT_EQ(claimed_id("l7"), e2.request_id);
}

TEST_F(RunRequestQueueTest, AutoClaimsNeverTakeManualStepRequests) {
  const auto manual = submit("r1", "n1", 0, true);
  // Two ways to leave manual requests out are checked: the flag here and the dedicated call below.
  // Neither finds anything although a request is queued.
  EXPECT_EQ(claimed_id("l1", /*include_manual=*/false), std::nullopt);
  EXPECT_EQ(must(queue().claim_next_auto_run_request("l2", std::nullopt, 60)), std::nullopt);
  // Shows that the request was claimable throughout and was held back only by being manual.
  EXPECT_EQ(claimed_id("l3", /*include_manual=*/true), manual.request_id);
}

// --- Leases ------------------------------------------------------------------------------------

TEST_F(RunRequestQueueTest, StartAndHeartbeatRenewOnlyTheirOwnLiveLease) {
  const auto r = submit("r1");
  claim("lease-1", 60);
  const std::string id = r.request_id;

  // A lease id that does not match gives nullopt and no error, so a worker can tell a lost lease
  // from a failed call.
  EXPECT_EQ(must(queue().mark_run_request_started_for_lease(id, "other", 60)), std::nullopt);
  EXPECT_EQ(get(id).status, "leased");
  advance(10);
  auto started = must(queue().mark_run_request_started_for_lease(id, "lease-1", 120));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, "running");
  EXPECT_EQ(started->started_at, "2026-01-01 00:00:10");
  // Starting renews the lease from the present moment: 10 seconds plus 120 is 130, written
  // 00:02:10. The time left of the first 60 seconds is not added.
  EXPECT_EQ(started->lease_expires_at, "2026-01-01 00:02:10");
  // The resource rows are extended along with the request. If they kept the old deadline, the two
  // would disagree on how long the namespace is held.
  EXPECT_EQ(leases(id).at(0).at(3), "2026-01-01 00:02:10");
  // Starting twice is refused.
  EXPECT_EQ(must(queue().mark_run_request_started_for_lease(id, "lease-1", 120)), std::nullopt);

  for (int i = 0; i < 5; ++i) {
    advance(1);
    ASSERT_TRUE(must(queue().heartbeat_run_request(id, "lease-1", 120)));
  }
  // Five heartbeats leave a single audit row that carries the time of the last, so a long run does
  // not grow the table with each beat.
  EXPECT_EQ(operation("heartbeat_run_request", id),
            (Rows{{"lease-1", "{}", "2026-01-01 00:00:15"}}));
  EXPECT_EQ(get(id).lease_expires_at, "2026-01-01 00:02:15");
  EXPECT_EQ(must(queue().heartbeat_run_request(id, "other", 120)), std::nullopt);

  // A zero-second heartbeat ends the lease at once; it cannot be revived.
  auto zero = must(queue().heartbeat_run_request(id, "lease-1", 0));
  ASSERT_TRUE(zero);
  // The new deadline equals the current time, and a deadline that has been reached counts as
  // expired.
  EXPECT_EQ(zero->lease_expires_at, "2026-01-01 00:00:15");
  EXPECT_EQ(must(queue().heartbeat_run_request(id, "lease-1", 60)), std::nullopt);
  EXPECT_EQ(get(id).status, "running");  // until recovery runs
}

TEST_F(RunRequestQueueTest, LeaseLostToRecoveryAndAnotherClaim) {
  const auto r = submit("r1");
  claim("lease-1", 30);
  // Started before it expires, so recovery has a "running" status to report and a start time to
  // clear.
  must(queue().mark_run_request_started_for_lease(r.request_id, "lease-1", 30));
  advance(31);  // the lease has run out one second ago
  // The claim recovers expired leases first, which is why one call can take a request that still
  // stood as running under lease-1.
  const auto reclaimed = claim("lease-2", 60);
  EXPECT_EQ(reclaimed.request_id, r.request_id);
  EXPECT_EQ(reclaimed.status, "leased");
  // Recovery clears the start time, because the new holder has not started yet, while the error
  // document stays as a trace of the lost lease.
  EXPECT_EQ(reclaimed.started_at, std::nullopt);
  EXPECT_EQ(
      reclaimed.error,
      test_support::parse(R"({"reason_code":"lease_expired","recovered_from_status":"running"})"));

  // The old holder learns it lost the lease at its next move; nothing changes.
  EXPECT_EQ(must(queue().heartbeat_run_request(r.request_id, "lease-1", 60)), std::nullopt);
  // This call and the three below are refused because the request now belongs to lease-2. Without
  // that check a slow worker could overwrite the result or end the run of its successor.
  EXPECT_FALSE(
      must(queue().record_run_request_result_for_lease(r.request_id, "lease-1", Json::object())));
  EXPECT_EQ(must(queue().mark_run_request_completed_for_lease(r.request_id, "lease-1")),
            std::nullopt);
  EXPECT_EQ(must(queue().mark_run_request_failed_for_lease(r.request_id, "lease-1", "boom")),
            std::nullopt);
  EXPECT_EQ(must(queue().mark_run_request_cancelled_for_lease(r.request_id, "lease-1", "stop")),
            std::nullopt);
  // Compares the whole record, so even a changed update time would show.
  EXPECT_EQ(get(r.request_id), reclaimed);
  // The refused failure must not reach the spend callback either.
  EXPECT_TRUE(spend_calls_.empty());
}

// Completing, failing and cancelling share one path: check the lease, set the final status, clear
// the lease fields, release the resources and write an audit row keyed by the lease id. The table
// lists what differs between them.
TEST_F(RunRequestQueueTest, FinishingUnderTheLeaseReleasesResourcesAndClearsTheLease) {
  struct Case {
    const char* name;
    std::function<Result<std::optional<WorkspaceRunRequestStatus>>(RunRequestQueue&,
                                                                   const std::string&)>
        move;
    const char* status;
    const char* operation;
    const char* metadata;
    const char* error_json;
  };
  // The metadata of a failure wraps its error in an object, while the error column holds the bare
  // value. Completion must end with SQL NULL there, wiping what an earlier recovery left behind.
  const Case cases[] = {
      {"complete",
       [](RunRequestQueue& q, const std::string& id) {
         return q.mark_run_request_completed_for_lease(id, "lease-1");
       },
       "completed", "complete_run_request", "{}", "NULL"},
      {"fail",
       [](RunRequestQueue& q, const std::string& id) {
         return q.mark_run_request_failed_for_lease(id, "lease-1",
                                                    test_support::parse(R"({"m":1})"));
       },
       "failed", "fail_run_request", R"({"error":{"m":1}})", R"({"m":1})"},
      {"cancel",
       [](RunRequestQueue& q, const std::string& id) {
         return q.mark_run_request_cancelled_for_lease(id, "lease-1", "user");
       },
       "cancelled", "cancel_run_request", R"({"reason":"user"})", R"({"reason":"user"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = submit("r" + std::to_string(n++), std::nullopt, 0, false, "http://c");
    // An error document left by an earlier recovery.
    sql("UPDATE run_requests SET error_json = '{\"reason_code\":\"lease_expired\"}'");
    // Earlier cases have reached final statuses, so the request just submitted is the only one
    // that can be claimed.
    claim("lease-1");
    advance(3);
    auto moved = must(c.move(queue(), r.request_id));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, c.status);
    EXPECT_FALSE(moved->lease_id || moved->worker_id || moved->lease_expires_at);
    // The lease id, worker and deadline are cleared, but the time of the claim is kept as history.
    EXPECT_TRUE(moved->leased_at);
    EXPECT_EQ(moved->finished_at, sqlite_datetime(env_.wall_now()));
    // Read from the raw column because a stored JSON null and an SQL NULL could both look like
    // null in the returned request.
    EXPECT_EQ(column(connection(),
                     "SELECT COALESCE(error_json, 'NULL') FROM run_requests "
                     "WHERE request_id = '" +
                         r.request_id + "'")
                  .at(0),
              c.error_json);
    for (const auto& lease : leases(r.request_id)) EXPECT_EQ(lease.at(2), "released");
    // Guards the loop above, which would pass without checking anything if no rows came back.
    EXPECT_EQ(leases(r.request_id).size(), 2u);
    const auto op = operation(c.operation, r.request_id);
    ASSERT_EQ(op.size(), 1u);
    EXPECT_EQ(op[0][0], "lease-1");
    EXPECT_EQ(op[0][1], c.metadata);
  }
  EXPECT_EQ(spend_calls_.size(), 1u);  // the failure only
}

// --- Run control -------------------------------------------------------------------------------

TEST_F(RunRequestQueueTest, PauseResumeAndPauseTimeout) {
  const auto r = submit("r1");
  claim("lease-1");
  const std::string id = r.request_id;
  // Pausing needs no lease id and takes the request away from its worker. The deadline is 600
  // seconds from now, written 00:10:00.
  auto paused = must(queue().mark_run_request_paused(id, "operator", 600));
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.pause_expires_at, "2026-01-01 00:10:00");
  EXPECT_FALSE(paused.lease_id || paused.worker_id || paused.lease_expires_at);
  // Resources are given up during a pause, so other requests may use them.
  EXPECT_EQ(leases(id).at(0).at(2), "released");
  EXPECT_EQ(operation("pause_run_request", id).at(0).at(1), R"({"reason":"operator"})");
  EXPECT_EQ(must(queue().active_run_request_count()), 0);

  auto resumed = must(queue().mark_run_request_resumed(id));
  EXPECT_EQ(resumed.status, "queued");
  EXPECT_EQ(resumed.pause_expires_at, std::nullopt);
  // Only a paused request can be resumed. This one is queued, and the refusal uses the same
  // message as an unknown id.
  auto resume_again = queue().mark_run_request_resumed(id);
  ASSERT_FALSE(resume_again);
  EXPECT_EQ(error_string(resume_again.error()),
            "configuration error: run request does not exist: " + id);

  must(queue().mark_run_request_paused(id, "again", 60));
  advance(59);
  EXPECT_TRUE(must(queue().recover_expired_run_requests()).empty());
  // The pause of 60 seconds is left alone at 59 and ended at exactly 60, so the deadline itself
  // already counts as passed.
  advance(1);
  auto recovered = must(queue().recover_expired_run_requests());
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].status, "cancelled");
  EXPECT_EQ(recovered[0].finished_at, "2026-01-01 00:01:00");
  EXPECT_EQ(recovered[0].pause_expires_at, std::nullopt);
  EXPECT_EQ(recovered[0].error, test_support::parse(R"({"reason":"pause_timeout"})"));
  // The queue ended this request itself, with no lease involved, so the audit key is NULL.
  EXPECT_EQ(operation("cancel_run_request", id),
            (Rows{{"NULL", R"({"reason":"pause_timeout"})", "2026-01-01 00:01:00"}}));

  // A pause without a deadline is never timed out.
  const auto open_pause = submit("r2");
  must(queue().mark_run_request_paused(open_pause.request_id, "hold", 1));
  sql("UPDATE run_requests SET pause_expires_at = NULL WHERE run_id = 'r2'");
  advance(3600);
  EXPECT_TRUE(must(queue().recover_expired_run_requests()).empty());
  EXPECT_EQ(get(open_pause.request_id).status, "paused");
}

// Three final statuses times five controls gives fifteen pairs. In each one the control must fail
// and leave both the request and the audit table as they were.
TEST_F(RunRequestQueueTest, FinalStatusesAreNeverLeft) {
  using Control =
      std::function<Result<WorkspaceRunRequestStatus>(RunRequestQueue&, const std::string&)>;
  const std::pair<const char*, Control> controls[] = {
      {"pause", [](RunRequestQueue& q,
                   const std::string& id) { return q.mark_run_request_paused(id, "r", 60); }},
      {"resume",
       [](RunRequestQueue& q, const std::string& id) { return q.mark_run_request_resumed(id); }},
      {"cancel", [](RunRequestQueue& q,
                    const std::string& id) { return q.mark_run_request_cancelled(id, "r"); }},
      {"complete",
       [](RunRequestQueue& q, const std::string& id) { return q.mark_run_request_completed(id); }},
      {"fail", [](RunRequestQueue& q,
                  const std::string& id) { return q.mark_run_request_failed(id, "e"); }},
  };
  const char* finals[] = {"completed", "failed", "cancelled"};
  int n = 0;
  for (const char* final_status : finals) {
    for (const auto& [name, control] : controls) {
      SCOPED_TRACE(std::string(final_status) + " then " + name);
      const auto r = submit("r" + std::to_string(n++));
      // The counter has already moved on, so request "r0" is claimed under "lease-1". The calls
      // below build the same lease name from the same counter.
      claim("lease-" + std::to_string(n));
      // The request reaches its final status under its lease, as a worker would.
      if (std::string_view(final_status) == "completed")
        ASSERT_TRUE(must(queue().mark_run_request_completed_for_lease(
            r.request_id, "lease-" + std::to_string(n))));
      else if (std::string_view(final_status) == "failed")
        ASSERT_TRUE(must(queue().mark_run_request_failed_for_lease(
            r.request_id, "lease-" + std::to_string(n), "x")));
      else
        ASSERT_TRUE(must(queue().mark_run_request_cancelled_for_lease(
            r.request_id, "lease-" + std::to_string(n), "x")));
      const auto before = get(r.request_id);
      const auto operations_before = rows(connection(), "SELECT * FROM operations ORDER BY 1");
      // With the clock moved, a write that only touched the update time would differ from the
      // snapshot.
      advance(1);
      auto refused = control(queue(), r.request_id);
      ASSERT_FALSE(refused);
      // A finished request is refused with the same message as a missing one, so callers cannot
      // tell the two apart by the text.
      EXPECT_EQ(error_string(refused.error()),
                "configuration error: run request does not exist: " + r.request_id);
      EXPECT_EQ(get(r.request_id), before);
      EXPECT_EQ(rows(connection(), "SELECT * FROM operations ORDER BY 1"), operations_before);
    }
  }
}

// The calls without a lease id act on a queued request as well as on one a worker is running, and
// release whatever that worker held.
TEST_F(RunRequestQueueTest, ControlWithoutALeaseMovesEveryLiveStatus) {
  const auto queued = submit("r1", "n1");
  auto cancelled = must(queue().mark_run_request_cancelled(queued.request_id, "user"));
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.error, test_support::parse(R"({"reason":"user"})"));
  EXPECT_EQ(operation("cancel_run_request", queued.request_id).at(0).at(0), "NULL");

  const auto running = submit("r2", "n2");
  claim("lease-2");
  must(queue().mark_run_request_started_for_lease(running.request_id, "lease-2", 60));
  auto failed =
      must(queue().mark_run_request_failed(running.request_id, test_support::parse("[1,2]")));
  // The error may be any JSON value; this array is stored as given, without being wrapped in an
  // object.
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, test_support::parse("[1,2]"));
  // The start time survives a failure, in contrast to recovery, which clears it because the
  // request will run again.
  EXPECT_EQ(failed.started_at, "2026-01-01 00:00:00");
  EXPECT_EQ(leases(running.request_id).at(0).at(2), "released");
  // Only the failed request reached the callback; the cancelled one did not.
  EXPECT_EQ(spend_calls_, std::vector<std::string>{running.request_id});

  auto unknown = queue().mark_run_request_completed("runreq_nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(error_string(unknown.error()),
            "configuration error: run request does not exist: runreq_nope");
}

TEST_F(RunRequestQueueTest, FailureReturnsTheStoredSpend) {
  // Replaces the recording callback with one that writes cost and usage to the request's row. Its
  // errors are returned, not dropped, so a failed write would be passed to the queue.
  queue_.emplace(*store_, env_, [](WorkspaceStore& store, const WorkspaceRunRequestStatus& r) {
    auto statement = store.connection().prepare(
        "UPDATE run_requests SET cost_usd = 1.5, usage_json = '{\"total_tokens\":7}' "
        "WHERE request_id = ?1");
    if (!statement) return Result<void>(fail(std::move(statement.error())));
    if (auto bound = statement->bind(1, r.request_id); !bound) return bound;
    return statement->run();
  });
  const auto r = submit("r1");
  claim("lease-1");
  auto failed = must(queue().mark_run_request_failed_for_lease(r.request_id, "lease-1", "boom"));
  ASSERT_TRUE(failed);
  // The callback changes the row in the course of the failure, so these values can only appear if
  // the returned request was read after it ran.
  EXPECT_EQ(failed->cost_usd, 1.5);
  EXPECT_EQ(failed->usage, test_support::parse(R"({"total_tokens":7})"));
}

// --- Results -----------------------------------------------------------------------------------

TEST_F(RunRequestQueueTest, ResultDocumentsFillTheResultColumns) {
  const auto r = submit("r1");
  claim("lease-1");
  const std::string id = r.request_id;
  // Recording copies selected members of the document into columns of their own, for example the
  // id nested inside "best_candidate".
  ASSERT_TRUE(must(queue().record_run_request_result_for_lease(
      id, "lease-1",
      test_support::parse(R"({"workspace_db_path":"/w.sqlite","manifest_path":"/m.json",
        "best_candidate":{"candidate_id":"cand-1"},"cost_usd":0.25,
        "usage":{"total_tokens":3},"optimizer_terminal_cursor":12})"))));
  auto stored = get(id);
  EXPECT_EQ(stored.run_workspace_db_path, "/w.sqlite");
  EXPECT_EQ(stored.result_manifest_path, "/m.json");
  EXPECT_EQ(stored.best_candidate_id, "cand-1");
  EXPECT_EQ(stored.cost_usd, 0.25);
  EXPECT_EQ(stored.usage, test_support::parse(R"({"total_tokens":3})"));
  // Recording a result does not finish the request; the worker still has to complete it.
  EXPECT_EQ(stored.status, "leased");
  EXPECT_FALSE(must(queue().record_run_request_result_for_lease(id, "other", Json::object())));

  // Each document replaces the stored result, but the cursor of 12 must survive all of them: it is
  // absent, negative, written as 1.0, or the document is no object at all. Only a whole number
  // that is not negative may replace it.
  const char* later[] = {R"({"cost_usd":3,"usage":null})", R"({"optimizer_terminal_cursor":-1})",
                         R"({"optimizer_terminal_cursor":1.0,"best_candidate":"c"})", "[]"};
  for (const char* document : later) {
    SCOPED_TRACE(document);
    must(queue().record_run_request_result(id, test_support::parse(document)));
    EXPECT_EQ(column(connection(), "SELECT optimizer_terminal_cursor FROM run_requests").at(0),
              "12");
    EXPECT_EQ(column(connection(), "SELECT result_json FROM run_requests").at(0),
              write_canonical(test_support::parse(document)));
    // Lower-case "null" is stored JSON text, unlike the "NULL" that these helpers give for an
    // empty column. It appears whether usage is null or absent.
    EXPECT_EQ(column(connection(), "SELECT usage_json FROM run_requests").at(0), "null");
    // The candidate id is cleared when the new document has none, and also when "best_candidate"
    // is a plain string and so has no id inside it.
    EXPECT_EQ(get(id).best_candidate_id, std::nullopt);
  }
  must(
      queue().record_run_request_result(id, test_support::parse(R"({"cost_usd":3,"usage":null})")));
  // The whole number 3 is stored as a floating-point value, so the column keeps one type.
  EXPECT_EQ(rows(connection(), "SELECT cost_usd, typeof(cost_usd) FROM run_requests"),
            (Rows{{"3.0", "real"}}));
  // Without a lease, an unknown id is no error: the call succeeds and changes no request.
  must(queue().record_run_request_result("runreq_nope", Json::object()), "unknown id");
}

TEST_F(RunRequestQueueTest, BlankContainerUrlHoldsOnlyTheCacheNamespace) {
  const auto r = submit("r1", std::nullopt, 0, false, "   ");
  // A URL made only of spaces names no container, so the claim must not reserve it as if it were
  // one.
  claim("lease-1");
  EXPECT_EQ(leases(r.request_id),
            (Rows{{"cache_namespace", "gepa:r1", "active", "2026-01-01 00:01:00"}}));
}

// --- Recovery ----------------------------------------------------------------------------------

TEST_F(RunRequestQueueTest, RecoveryRequeuesExpiredLeasesInDeadlineOrder) {
  // Falling priorities make each claim below take the request it is meant for: "la" gets a, "lb"
  // gets b, and so on.
  const auto a = submit("ra", "na", 3);
  const auto b = submit("rb", "nb", 2);
  const auto c = submit("rc", "nc", 1);
  const auto live = submit("rd", "nd", 0);
  claim("la", 30);
  claim("lb", 20);
  claim("lc", 20);
  claim("ld", 3600);
  must(queue().mark_run_request_started_for_lease(a.request_id, "la", 30));
  must(queue().mark_run_request_paused(live.request_id, "p", 10));  // expires before all
  // At 31 seconds the leases ending at 20 and 30 and the pause ending at 10 are all overdue.
  advance(31);
  auto recovered = must(queue().recover_expired_run_requests());
  std::vector<std::string> order;
  for (const auto& r : recovered) order.push_back(r.request_id + ":" + r.status);
  // b and c share a deadline (id order), a comes later; the pause timeout after them all.
  const std::string first = std::min(b.request_id, c.request_id);
  const std::string second = std::max(b.request_id, c.request_id);
  // Leases are handled before pauses, so the request whose pause ran out first still comes last.
  EXPECT_EQ(order,
            (std::vector<std::string>{first + ":queued", second + ":queued",
                                      a.request_id + ":queued", live.request_id + ":cancelled"}));
  const auto requeued = get(a.request_id);
  EXPECT_FALSE(requeued.lease_id || requeued.worker_id || requeued.lease_expires_at ||
               requeued.started_at);
  // The start time is cleared but the time of the last claim stays, as it does after a normal
  // finish.
  EXPECT_EQ(requeued.leased_at, "2026-01-01 00:00:00");
  // Marked "expired", not "released", so the table shows that the holder did not give the resource
  // up itself.
  EXPECT_EQ(leases(a.request_id).at(0).at(2), "expired");
  EXPECT_EQ(operation("recover_run_request", a.request_id).at(0).at(1),
            R"({"recovered_from_status":"running"})");
  EXPECT_EQ(
      get(b.request_id).error,
      test_support::parse(R"({"reason_code":"lease_expired","recovered_from_status":"leased"})"));
  // Requeued requests carry no deadline any more, so a second pass finds nothing.
  EXPECT_TRUE(must(queue().recover_expired_run_requests()).empty());
}

TEST_F(RunRequestQueueTest, RecoveryLeavesLiveAndDeadlineFreeLeases) {
  const auto live = submit("r1", "n1", 1);
  const auto no_deadline = submit("r2", "n2");
  claim("l1", 3600);
  claim("l2", 1);
  // A lease without a deadline cannot be judged expired. The other one still has most of its 3600
  // seconds left at 600.
  sql("UPDATE run_requests SET lease_expires_at = NULL WHERE run_id = 'r2'");
  advance(600);
  EXPECT_TRUE(must(queue().recover_expired_run_requests()).empty());
  EXPECT_EQ(get(live.request_id).status, "leased");
  EXPECT_EQ(get(no_deadline.request_id).status, "leased");
}

TEST_F(RunRequestQueueTest, LookupsRecoverFirst) {
  const auto r = submit("r1");
  claim("l1", 10);
  advance(11);
  // The status lookup reports the row as stored, a second after the lease ran out. The lookup by
  // run id below recovers first, so swapping these two lines would change the first answer.
  EXPECT_EQ(must(queue().run_request_status(r.request_id)), "leased");
  EXPECT_EQ(must(queue().run_request_by_run_id("r1"))->status, "queued");
}

// At start no worker of the previous process can still be alive, so leased and running requests
// are failed at once, without waiting for their deadlines. Queued and paused ones are left alone.
TEST_F(RunRequestQueueTest, OrphansOfACrashedServiceAreFailedAtStart) {
  const auto r1 = submit("r1", "n1", 2);
  const auto r2 = submit("r2", "n2", 1);
  const auto queued = submit("r3", "n3");
  const auto paused = submit("r4", "n4");
  claim("l1");
  claim("l2");
  must(queue().mark_run_request_started_for_lease(r2.request_id, "l2", 60));
  must(queue().mark_run_request_paused(paused.request_id, "p", 600));

  auto orphans = must(queue().fail_orphaned_run_requests(test_support::parse(R"({"pid":42})")));
  EXPECT_TRUE(orphans.warnings.empty());
  ASSERT_EQ(orphans.failed.size(), 2u);
  const std::vector<std::string> ids = {orphans.failed[0].request_id, orphans.failed[1].request_id};
  // Requests are handled in id order. As ids are random, the test works out which run came first
  // before it builds the expected document.
  EXPECT_TRUE(ids[0] < ids[1]);
  const std::string first_run = ids[0] == r1.request_id ? "r1" : "r2";
  const std::string second_run = first_run == "r1" ? "r2" : "r1";
  // The caller's object is extended with the cause and the run ids of all held requests, and each
  // of them stores this same document.
  const Json document = {{"pid", 42},
                         {"cause", "service_crash"},
                         {"leased_run_ids", Json::array({first_run, second_run})}};
  for (const auto& failed : orphans.failed) {
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.error, document);
    EXPECT_FALSE(failed.lease_id);
    EXPECT_EQ(leases(failed.request_id).at(0).at(2), "released");
    // These requests had leases, but the failure is not made by a lease holder, so the audit key
    // is NULL.
    EXPECT_EQ(operation("fail_run_request", failed.request_id).at(0),
              (Rows::value_type{"NULL", write_canonical(Json{{"error", document}}),
                                "2026-01-01 00:00:00"}));
  }
  EXPECT_EQ(spend_calls_.size(), 2u);
  EXPECT_EQ(get(queued.request_id).status, "queued");
  EXPECT_EQ(get(paused.request_id).status, "paused");

  // Nothing held: nothing written, whatever the error value.
  CommitWatcher watcher(db());
  EXPECT_TRUE(must(queue().fail_orphaned_run_requests(Json())).failed.empty());
  // A start with nothing to clean up must not commit at all, not even an empty change.
  EXPECT_FALSE(watcher.saw_commit());
}

TEST_F(RunRequestQueueTest, OrphanErrorThatIsNotAnObjectIsStoredAlone) {
  const auto r = submit("r1");
  claim("l1");
  // A plain string has no members to extend, so the cause and the run ids are left out and the
  // value is stored as it is.
  auto orphans = must(queue().fail_orphaned_run_requests("crashed"));
  ASSERT_EQ(orphans.failed.size(), 1u);
  EXPECT_EQ(orphans.failed[0].error, Json("crashed"));
  (void)r;
}

TEST_F(RunRequestQueueTest, FailingOrphansGoesOnPastAnUnreadableRequest) {
  const auto bad = submit("r1", "n1");
  const auto good = submit("r2", "n2");
  claim("l1");
  claim("l2");
  // Text in a numeric column makes the row impossible to read as a request, while its id and
  // status remain usable.
  sql("UPDATE run_requests SET priority = 'not a number' WHERE run_id = 'r1'");
  auto orphans = must(queue().fail_orphaned_run_requests(Json::object()));
  ASSERT_EQ(orphans.failed.size(), 1u);
  EXPECT_EQ(orphans.failed[0].request_id, good.request_id);
  // The damaged request cannot be returned in the failed list, so it is reported as a warning
  // naming the request and the column.
  ASSERT_EQ(orphans.warnings.size(), 1u);
  EXPECT_NE(orphans.warnings[0].find(bad.request_id), std::string::npos) << orphans.warnings[0];
  EXPECT_NE(orphans.warnings[0].find("priority"), std::string::npos) << orphans.warnings[0];
  // It is failed all the same, so it never holds its namespace again.
  EXPECT_EQ(must(queue().run_request_status(bad.request_id)), "failed");
  EXPECT_EQ(leases(bad.request_id).at(0).at(2), "released");
}

// --- Bad input ---------------------------------------------------------------------------------

TEST_F(RunRequestQueueTest, MalformedStoredRowsFailWithoutMoving) {
  const auto r = submit("r1");
  // A blob in a text column. Unlike the damaged JSON columns of the lookup test, this is not read
  // as null.
  sql("UPDATE run_requests SET campaign_id = X'00'");
  auto read = queue().run_request(r.request_id);
  ASSERT_FALSE(read);
  EXPECT_TRUE(is_unreadable_row_error(read.error()));
  EXPECT_NE(error_string(read.error()).find(r.request_id), std::string::npos);
  EXPECT_NE(error_string(read.error()).find("campaign_id"), std::string::npos);

  auto cancel = queue().mark_run_request_cancelled(r.request_id, "user");
  ASSERT_FALSE(cancel);
  EXPECT_TRUE(is_unreadable_row_error(cancel.error()));
  EXPECT_EQ(must(queue().run_request_status(r.request_id)), "queued");
  EXPECT_TRUE(operation("cancel_run_request", r.request_id).empty());

  // The claim fails as a whole and the request stays queued; it is not left leased to a worker
  // that never received it.
  auto claimed = queue().claim_next_run_request("l1", std::nullopt, 60);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(must(queue().run_request_status(r.request_id)), "queued");

  // Mends the first fault and adds another: the configuration is valid JSON, but "run" is a number
  // where an object is expected.
  sql("UPDATE run_requests SET campaign_id = NULL, config_json = '{\"run\": 5}'");
  auto config = queue().run_request_config(r.request_id);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().get_if<OptimizerError::Json>() != nullptr, true)
      << error_string(config.error());
}

TEST_F(RunRequestQueueTest, ErrorValuesTooDeepToReadBackAreRefused) {
  const auto r = submit("r1");
  claim("l1");
  Json deep = Json::array();
  // Starts from one array and wraps it kJsonMaxDepth times, which makes the nesting one level
  // deeper than that constant.
  for (int i = 0; i < kJsonMaxDepth; ++i) deep = Json::array({deep});
  auto failed = queue().mark_run_request_failed_for_lease(r.request_id, "l1", deep);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().get_if<OptimizerError::Json>());
  // The refusal comes before any change, so the worker still holds the lease and can fail the
  // request with a smaller error.
  EXPECT_EQ(get(r.request_id).status, "leased");
}

TEST_F(RunRequestQueueTest, HugeLeaseLengthsStillExpire) {
  const auto r = submit("r1");
  const auto leased = claim("l1", std::numeric_limits<std::uint64_t>::max());
  // Adding this many seconds to the clock would overflow, so the deadline stops at the last second
  // of the year 9999 and remains a comparable date.
  EXPECT_EQ(leased.lease_expires_at, "9999-12-31 23:59:59");
  (void)r;
}

// --- Concurrency -------------------------------------------------------------------------------

// Eight workers, each on its own connection, claim and finish every request of a queue that
// shares a few cache namespaces. No request is leased twice, no namespace is held twice at
// once, and no call fails but for a database still busy past its time-out, which a worker
// calls again (as the service's worker loop does): on a slow disk eight writers can keep one
// waiting that long, and how long is the scheduler's business, not the queue's.
TEST_F(RunRequestQueueTest, EightThreadClaimStress) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 96;
  const char* namespaces[] = {"n0", "n1", "n2", "n3", "n4", ""};
  // Sixteen requests fall to each namespace, and since 6 is a multiple of 3, all requests of one
  // namespace share a priority: "n0" and "n3" get 0, "n1" and "n4" get 1, the others 2.
  for (int i = 0; i < kRequests; ++i)
    submit("r" + std::to_string(i), std::string(namespaces[i % 6]), i % 3);

  // Guards the three containers below, which all workers write to.
  std::mutex mutex;
  std::map<std::string, std::string> held;  // namespace -> request holding it
  std::set<std::string> claimed;
  std::vector<std::string> problems;
  std::atomic<int> finished{0};
  // Uses real time because the fake clock stands still here. That also means no lease can expire
  // during the test, so a request seen twice is a true double claim.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        auto note = [&](std::string text) {
          std::lock_guard lock(mutex);
          problems.push_back(std::move(text));
        };
        auto store = WorkspaceStore::open(db());
        if (!store) return note(store.error().to_string());
        RunRequestQueue queue(*store, env_);
        // The call again while it fails on a busy database, until the test's deadline.
        auto again_while_busy = [&](auto call) {
          for (;;) {
            auto result = call();
            if (result || std::chrono::steady_clock::now() >= deadline) return result;
            const auto* sqlite = result.error().template get_if<OptimizerError::Sqlite>();
            // Keeps only the primary result code, so extended forms count as busy too:
            // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, which is SQLITE_BUSY.
            if (sqlite == nullptr || (sqlite->source.code & 0xff) != SQLITE_BUSY) return result;
          }
        };
        // k also grows when nothing was claimed, so no lease id is used for two attempts.
        for (int k = 0; finished < kRequests && std::chrono::steady_clock::now() < deadline; ++k) {
          const std::string lease = "lease_" + std::to_string(t) + "_" + std::to_string(k);
          auto got = again_while_busy(
              [&] { return queue.claim_next_auto_run_request(lease, "w" + std::to_string(t), 3600); });
          if (!got) return note("claim: " + got.error().to_string());
          if (!*got) {
            std::this_thread::yield();  // idle claimers hammer: they must not starve writers
            continue;
          }
          const WorkspaceRunRequestStatus& r = **got;
          {
            std::lock_guard lock(mutex);
            if (!claimed.insert(r.request_id).second) problems.push_back("twice: " + r.request_id);
            // Empty namespaces are not tracked, since several requests may hold one at the same
            // time.
            if (!r.cache_namespace.empty() && !held.emplace(r.cache_namespace, r.request_id).second)
              problems.push_back("namespace " + r.cache_namespace + " held by " +
                                 held[r.cache_namespace] + " and " + r.request_id);
          }
          auto started = again_while_busy(
              [&] { return queue.mark_run_request_started_for_lease(r.request_id, lease, 3600); });
          if (!started || !*started) return note("start lost: " + r.request_id);
          // Keeps the namespace in use for a moment, which gives other workers a chance to claim
          // it wrongly.
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          {
            std::lock_guard lock(mutex);
            // Erased before completion, not after. Once the request is completed another worker
            // may claim the namespace at once, and an entry still present would be reported as a
            // double hold.
            if (!r.cache_namespace.empty()) held.erase(r.cache_namespace);
          }
          auto done = again_while_busy(
              [&] { return queue.mark_run_request_completed_for_lease(r.request_id, lease); });
          if (!done || !*done) return note("complete lost: " + r.request_id);
          ++finished;
        }
      });
  }
  // The message is only evaluated when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(finished, kRequests);
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(
      column(connection(), "SELECT COUNT(*) FROM run_requests WHERE status = 'completed'").at(0),
      std::to_string(kRequests));
  // Each completion must have released its resource rows; a leftover one would go on blocking its
  // namespace.
  EXPECT_EQ(
      column(connection(), "SELECT COUNT(*) FROM resource_leases WHERE status = 'active'").at(0),
      "0");
}

}  // namespace
}  // namespace tavro_optimizer_platform::workspace
