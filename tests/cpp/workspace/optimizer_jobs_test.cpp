/*
 * Checks the SQLite job queue: claiming a job under a lease, renewing it, retrying, recovering
 * expired leases, and reading payloads whole or in part. Jobs are usually added as pending, moved
 * by a claim to leased or running, and then written by a holder that must present the current
 * lease id. Moves that do not apply come back as an empty or false answer and leave the row as it
 * was; errors are kept for rows that cannot be read or stored. Other tests cover payload parts
 * stored once elsewhere and referred to, namely candidate objects and evaluation cache rows, which
 * reads must put back exactly. Many tests edit rows with SQL to reach states or times that the
 * calls would not give directly.
 */
#include "tavro_optimizer_platform/workspace/optimizer_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/invariant_report.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_health.hpp"
#include "workspace_fixtures.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using jobs::OptimizerJob;
using jobs::OptimizerJobKind;
using jobs::OptimizerJobStatus;
using jobs::RetryPolicy;
using namespace testing;  // NOLINT

// Run "run-1" is inserted before anything else because a job row has a foreign key to its run. The
// database is a real file, so that the concurrency test can open further connections to it through
// db().
class OptimizerJobQueueTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_.emplace(open_store(db()));
    insert_run(store(), "run-1");
  }
  std::filesystem::path db() const { return dir_ / "workspace.sqlite"; }
  WorkspaceStore& store() { return *store_; }

  // Returns the job as built in memory, not as read back. Storing an id that exists already
  // overwrites its row, and the table-driven tests use this to begin each case with a fresh
  // pending job. The payload names the job, so that mixed-up rows would be noticed.
  OptimizerJob add_job(std::string id, RetryPolicy policy = {}) {
    auto job = OptimizerJob::make(id, "run-1", OptimizerJobKind::Rollout);
    job.retry_policy = std::move(policy);
    job.payload = {{"effect", id}};
    auto done = store().record_optimizer_job(job);
    EXPECT_TRUE(done) << done.error().to_string();
    return job;
  }
  // The checks are not fatal, because the function has to return a job: when the claim fails, the
  // failure is recorded and an empty job is returned. The default lease of an hour keeps it from
  // running out during a test.
  OptimizerJob claim(std::string_view id, std::string_view lease, std::uint64_t seconds = 3600) {
    auto claimed = store().claim_optimizer_job("run-1", id, lease, "worker-1", seconds);
    EXPECT_TRUE(claimed) << claimed.error().to_string();
    EXPECT_TRUE(claimed && *claimed) << "not claimed: " << id;
    return claimed && *claimed ? **claimed : OptimizerJob{};
  }
  void sql(std::string_view text) { exec(store().connection(), text); }
  // Takes each column of the row, times included, so comparing two snapshots shows whether a
  // refused call touched anything at all.
  Rows job_row(std::string_view id) {
    return rows(store().connection(),
                "SELECT * FROM optimizer_jobs WHERE job_id = '" + std::string(id) + "'");
  }
  FailurePayload failure() {
    return FailurePayload::make(OptimizerFailureType::Http, "tavro_optimizer_http_error", "down",
                                true);
  }
  std::optional<WorkspaceStore> store_;
};

TEST_F(OptimizerJobQueueTest, ClaimLeasesAPendingJobOnce) {
  add_job("job-1");
  EXPECT_TRUE(*store().optimizer_job_claimable("run-1", "job-1"));
  // The attempt is counted when the job is claimed and not when it finishes, so the first claim
  // already reads back as attempt 1.
  const OptimizerJob leased = claim("job-1", "lease-a");
  EXPECT_EQ(leased.status, OptimizerJobStatus::Leased);
  EXPECT_EQ(leased.attempt, 1u);
  EXPECT_EQ(leased.lease_id, "lease-a");
  EXPECT_EQ(leased.worker_id, "worker-1");
  EXPECT_FALSE(leased.next_retry_at);
  ASSERT_TRUE(leased.leased_at && leased.heartbeat_at && leased.lease_expires_at);
  EXPECT_EQ(leased.leased_at->size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  EXPECT_GT(*leased.lease_expires_at, *leased.leased_at);
  EXPECT_EQ(leased.payload, (JsonObject{{"effect", "job-1"}}));

  const Rows before = job_row("job-1");
  // Losing a claim is an ordinary outcome: the result is a success holding no job. The row
  // comparison after it shows that the loser did not disturb the holder's lease or its times.
  auto again = store().claim_optimizer_job("run-1", "job-1", "lease-b", std::nullopt, 60);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(job_row("job-1"), before);
  EXPECT_FALSE(*store().optimizer_job_claimable("run-1", "job-1"));
}

TEST_F(OptimizerJobQueueTest, RetryTimeDecidesWhetherARescheduledJobIsClaimable) {
  add_job("future");
  add_job("unset");
  add_job("past");
  // The first statement reschedules all three jobs and the next two set a retry time for one each,
  // so "unset" keeps a null time. A null counts as due, a past time is due, and a time one hour
  // ahead is not.
  sql("UPDATE optimizer_jobs SET status = 'retry_scheduled';"
      "UPDATE optimizer_jobs SET next_retry_at = datetime('now', '+1 hour') WHERE job_id = "
      "'future';"
      "UPDATE optimizer_jobs SET next_retry_at = datetime('now', '-1 second') WHERE job_id = "
      "'past';");
  EXPECT_FALSE(*store().optimizer_job_claimable("run-1", "future"));
  EXPECT_FALSE(*store().claim_optimizer_job("run-1", "future", "l", std::nullopt, 60));
  EXPECT_EQ(claim("unset", "l1").status, OptimizerJobStatus::Leased);
  // The claim clears the retry time it has used up, so a leased job does not carry an old one.
  EXPECT_EQ(claim("past", "l2").next_retry_at, std::nullopt);
}

TEST_F(OptimizerJobQueueTest, ZeroLeaseExpiresAtOnceAndRecoveryFollowsThePolicy) {
  add_job("single");  // max_attempts 1
  add_job("retried", RetryPolicy{3, 60, {}});
  // A lease of zero seconds ends at the moment it starts, so a recovery right afterwards finds it
  // expired, and the test needs no waiting. At attempt 1 of 1 there is no retry left, and the job
  // ends as expired.
  const OptimizerJob single = claim("single", "lease-s", 0);
  EXPECT_EQ(single.lease_expires_at, single.leased_at);
  auto first = store().recover_expired_optimizer_jobs("run-1");
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->size(), 1u);
  const OptimizerJob expired = first->front();
  EXPECT_EQ(expired.job_id, "single");
  EXPECT_EQ(expired.status, OptimizerJobStatus::Expired);  // attempt 1 of 1
  EXPECT_FALSE(expired.next_retry_at);

  // This job is claimed only now, so the first recovery had nothing but "single" to take. With
  // three attempts allowed, attempt 1 leads to a scheduled retry, and the count stays at 1 until
  // the next claim.
  claim("retried", "lease-r", 0);
  auto second = store().recover_expired_optimizer_jobs("run-1");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  const OptimizerJob retry = second->front();
  EXPECT_EQ(retry.status, OptimizerJobStatus::RetryScheduled);  // attempt 1 of 3
  EXPECT_EQ(retry.attempt, 1u);
  EXPECT_FALSE(retry.lease_id || retry.worker_id || retry.lease_expires_at || retry.heartbeat_at);
  EXPECT_TRUE(retry.leased_at);  // kept
  // The policy's backoff is 60 seconds and this was the first attempt, so the retry is due 60
  // seconds after the recovery. The lower bound of 50 leaves ten seconds for a slow run; the upper
  // bound holds because the clock has only moved forward since.
  EXPECT_EQ(column(store().connection(),
                   "SELECT next_retry_at > datetime('now', '+50 seconds') AND "
                   "next_retry_at <= datetime('now', '+60 seconds') FROM optimizer_jobs "
                   "WHERE job_id = 'retried'"),
            (std::vector<std::string>{"1"}));
  EXPECT_TRUE(store().recover_expired_optimizer_jobs("run-1")->empty());
}

TEST_F(OptimizerJobQueueTest, RecoveryTakesOldestExpiryFirstTiesByJobId) {
  // The insertion order c, a, b, d matches neither the expiry order nor the id order, so neither
  // rowids nor luck can produce the expected list.
  for (const char* id : {"c", "a", "b", "d"}) add_job(id, RetryPolicy{2, 0, {}});
  // Job d expires at second 1 and comes first; a and c share second 2 and are ordered by id; b has
  // an hour left and stays running. That gives d, a, c.
  sql("UPDATE optimizer_jobs SET status = 'running', lease_id = 'l', attempt = 1;"
      "UPDATE optimizer_jobs SET lease_expires_at = '2020-01-01 00:00:02' WHERE job_id IN ('a', "
      "'c');"
      "UPDATE optimizer_jobs SET lease_expires_at = '2020-01-01 00:00:01' WHERE job_id = 'd';"
      "UPDATE optimizer_jobs SET lease_expires_at = datetime('now', '+1 hour') WHERE job_id = "
      "'b';");
  auto recovered = store().recover_expired_optimizer_jobs("run-1");
  ASSERT_TRUE(recovered);
  std::vector<std::string> order;
  for (const auto& job : *recovered) order.push_back(job.job_id);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "c"}));
  EXPECT_EQ(store().optimizer_job("run-1", "b")->status, OptimizerJobStatus::Running);

  // A claim takes expired leases back first: "a" is claimable again with backoff 0.
  sql("UPDATE optimizer_jobs SET status = 'running', lease_id = 'l', "
      "lease_expires_at = '2020-01-01 00:00:00' WHERE job_id = 'a'");
  // Recovery leaves the attempt at 1 and the new claim adds one, which makes 2, the most this
  // policy allows.
  EXPECT_EQ(claim("a", "lease-new").attempt, 2u);
}

TEST_F(OptimizerJobQueueTest, HolderMovesNeedTheCurrentLease) {
  add_job("job-1");
  // The claim is short, 60 seconds, so that the renewal for 3600 below gives a strictly later
  // expiry even when both happen within the same second.
  const OptimizerJob first = claim("job-1", "lease-a", 60);
  const Rows leased = job_row("job-1");
  EXPECT_FALSE(*store().mark_optimizer_job_running("run-1", "job-1", "lease-x", 60));
  EXPECT_EQ(job_row("job-1"), leased);

  auto running = store().mark_optimizer_job_running("run-1", "job-1", "lease-a", 3600);
  ASSERT_TRUE(running && *running);
  EXPECT_EQ((*running)->status, OptimizerJobStatus::Running);
  EXPECT_EQ((*running)->attempt, 1u);
  // The times are compared as texts. That works because they share one fixed layout from year down
  // to second, in which the order of texts is the order of times.
  EXPECT_GT(*(*running)->lease_expires_at, *first.lease_expires_at);  // extended
  EXPECT_TRUE(*store().mark_optimizer_job_running("run-1", "job-1", "lease-a", 3600));
  // The renewal that reads nothing back makes the same move under the same guard.
  EXPECT_FALSE(*store().renew_optimizer_job_lease("run-1", "job-1", "lease-x", 60));
  const Rows before_renewal = job_row("job-1");
  EXPECT_TRUE(*store().renew_optimizer_job_lease("run-1", "job-1", "lease-a", 7200));
  EXPECT_NE(job_row("job-1"), before_renewal);  // extended again

  // The delay of 4 seconds is given by the caller and not worked out from the policy. Giving the
  // job back this way also clears leased_at, whereas recovery of an expired lease keeps it.
  auto retried = store().schedule_optimizer_job_retry("run-1", "job-1", "lease-a", 4, failure());
  ASSERT_TRUE(retried && *retried);
  EXPECT_EQ((*retried)->status, OptimizerJobStatus::RetryScheduled);
  EXPECT_EQ((*retried)->failure, failure());
  EXPECT_FALSE((*retried)->lease_id || (*retried)->leased_at || (*retried)->heartbeat_at);
  EXPECT_TRUE((*retried)->next_retry_at);

  // The lease id matches here and the status is what stands in the way: a holder may hand back a
  // leased or running job, but not one in "annotating".
  sql("UPDATE optimizer_jobs SET status = 'annotating', lease_id = 'lease-b'");
  EXPECT_FALSE(*store().schedule_optimizer_job_retry("run-1", "job-1", "lease-b", 4, failure()));
}

// A renewal that would store the row as it stands writes nothing, not even its indexes; one
// that moves anything (the status, a longer lease) is written. The times are whole seconds, so
// a pass that crosses a second is made again.
TEST_F(OptimizerJobQueueTest, ARenewalThatChangesNothingWritesNothing) {
  // SQLite's total_changes() counts the rows changed on this connection, and an UPDATE counts even
  // when it stores the values already there. It therefore reveals a needless write that comparing
  // the row cannot show.
  const auto total_changes = [&] {
    return rows(store().connection(), "SELECT total_changes()").at(0).at(0);
  };
  struct Case {
    const char* name;
    bool running_first;  // renewed once before, so the status is already "running"
    std::uint64_t seconds;
    bool written;
  };
  // The claim is made for 600 seconds. Renewing again for 600 within the same second changes
  // nothing; 7200 moves the expiry; and a first renewal moves the status from leased to running,
  // so it is written even though the length is the same.
  const Case cases[] = {{"the same renewal again", true, 600, false},
                        {"a longer lease", true, 7200, true},
                        {"the first renewal of a claim", false, 600, true}};
  for (const Case& c : cases) {
    bool decided = false;
    // Each pass starts from an empty table and a new claim, so a pass spoiled by the clock leaves
    // nothing behind for the next. Five passes are the limit, after which the check behind the
    // loop fails the case by name.
    for (int pass = 0; pass < 5 && !decided; ++pass) {
      sql("DELETE FROM optimizer_jobs");
      add_job("job-1");
      claim("job-1", "lease-a", 600);
      if (c.running_first) {
        ASSERT_TRUE(*store().renew_optimizer_job_lease("run-1", "job-1", "lease-a", 600));
      }
      const Rows before = job_row("job-1");
      const std::string changes = total_changes();
      ASSERT_TRUE(*store().renew_optimizer_job_lease("run-1", "job-1", "lease-a", c.seconds))
          << c.name;
      const Rows after = job_row("job-1");
      // Only the case that expects no write can be spoiled by a tick, because the later time then
      // makes the row differ. The other two expect a change, and a tick does not harm them.
      if (!c.written && after != before) continue;  // a second passed between the two
      decided = true;
      EXPECT_EQ(total_changes() != changes, c.written) << c.name;
      EXPECT_EQ(after != before, c.written) << c.name;
    }
    EXPECT_TRUE(decided) << c.name;
  }
  // Unwritten, the renewal still answers whether the lease is held.
  sql("UPDATE optimizer_jobs SET lease_id = 'lease-b'");
  // The renewal has two things to answer, whether the caller holds the lease and whether anything
  // needs storing. Skipping the write must not turn the first answer into yes for a holder that
  // has been replaced, or into no for the real one.
  EXPECT_FALSE(*store().renew_optimizer_job_lease("run-1", "job-1", "lease-a", 600));
  EXPECT_TRUE(*store().renew_optimizer_job_lease("run-1", "job-1", "lease-b", 7200));
  // The lease id is still in the row, but a completed job is no longer held, so the matching id is
  // not enough.
  sql("UPDATE optimizer_jobs SET status = 'completed'");
  EXPECT_FALSE(*store().renew_optimizer_job_lease("run-1", "job-1", "lease-b", 7200));
}

TEST_F(OptimizerJobQueueTest, TerminalRetryOnlyFromFailedOrExpired) {
  add_job("job-1");
  // The job is pending, which is neither failed nor expired. This call takes no lease id, so the
  // status is its whole guard.
  EXPECT_FALSE(*store().schedule_terminal_optimizer_job_retry("run-1", "job-1", 1, failure()));
  sql("UPDATE optimizer_jobs SET status = 'failed', attempt = 2");
  auto retried = store().schedule_terminal_optimizer_job_retry("run-1", "job-1", 1, failure());
  ASSERT_TRUE(retried && *retried);
  EXPECT_EQ((*retried)->status, OptimizerJobStatus::RetryScheduled);
  // The retry does not start the count again: the 2 attempts already made stay on record, and the
  // next claim would be the third.
  EXPECT_EQ((*retried)->attempt, 2u);
}

TEST_F(OptimizerJobQueueTest, AHolderWhoseLeaseWasTakenBackChangesNothing) {
  add_job("job-1", RetryPolicy{3, 0, {}});
  OptimizerJob mine = claim("job-1", "lease-a", 0);       // runs out at once
  // One call does two steps: it takes back the lease that ran out at once, then leases the job
  // anew. That needs the policy above, since with a single attempt the first step would have ended
  // the job, and with a longer backoff it would not be due yet.
  const OptimizerJob theirs = claim("job-1", "lease-b");  // recovery, then a new lease
  EXPECT_EQ(theirs.attempt, 2u);
  const Rows held = job_row("job-1");

  // The first holder's late result is a plausible one, a completed job with an outcome. Each of
  // the five calls below offers the old lease id and must be turned down with false, not with an
  // error.
  mine.status = OptimizerJobStatus::Completed;
  mine.payload["runtime_outcome"] = "done";
  auto outcome = store().record_leased_optimizer_job(mine, "lease-a");
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(*outcome);
  EXPECT_FALSE(
      *store().store_leased_optimizer_job_payload("run-1", "job-1", "lease-a", mine.payload));
  EXPECT_FALSE(*store().mark_optimizer_job_running("run-1", "job-1", "lease-a", 60));
  EXPECT_FALSE(*store().renew_optimizer_job_lease("run-1", "job-1", "lease-a", 60));
  EXPECT_FALSE(*store().schedule_optimizer_job_retry("run-1", "job-1", "lease-a", 1, failure()));
  EXPECT_EQ(job_row("job-1"), held);

  // The current holder's own writes go through; the one that reads nothing back first.
  OptimizerJob progressed = theirs;
  // Only the payload is changed, and the comparison after the write covers the whole job. It would
  // also catch a payload write that moved the status, the attempt or a lease time.
  progressed.payload["progress"] = 1;
  auto stored =
      store().store_leased_optimizer_job_payload("run-1", "job-1", "lease-b", progressed.payload);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(*store().optimizer_job("run-1", "job-1"), progressed);
  OptimizerJob done = theirs;
  done.status = OptimizerJobStatus::Completed;
  done.payload["runtime_outcome"] = "done";
  auto written = store().record_leased_optimizer_job(done, "lease-b");
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(**written, done);
  // Completed, the job is no longer held: a further write is refused.
  EXPECT_FALSE(
      *store().store_leased_optimizer_job_payload("run-1", "job-1", "lease-b", done.payload));
  // Completing a job leaves its lease id in the row, so it can still be asked who completed it.
  // Both the lease and the status must match; each of the two lines below changes one of them and
  // gets false.
  EXPECT_TRUE(*store().optimizer_job_held_in("run-1", "job-1", "lease-b",
                                             OptimizerJobStatus::Completed));
  EXPECT_FALSE(*store().optimizer_job_held_in("run-1", "job-1", "lease-a",
                                              OptimizerJobStatus::Completed));
  EXPECT_FALSE(*store().optimizer_job_held_in("run-1", "job-1", "lease-b",
                                              OptimizerJobStatus::Running));
}

TEST_F(OptimizerJobQueueTest, KeepingTheLeaseRewritesWhatACopyFromAFreshReadWould) {
  add_job("job-1", RetryPolicy{3, 0, {}});
  // This copy is taken before the renewal, so its lease times and status are out of date by the
  // time it is used for the rewrite.
  const OptimizerJob claimed = claim("job-1", "lease-a");
  ASSERT_TRUE(*store().renew_optimizer_job_lease("run-1", "job-1", "lease-a", 600));
  const OptimizerJob renewed = *store().optimizer_job("run-1", "job-1");

  // The holder's copy has the claim's lease times; the stored ones are the renewal's.
  OptimizerJob done = claimed;
  done.status = OptimizerJobStatus::Completed;
  done.failure = failure();
  done.payload = JsonObject{{"summary", true}};
  // No clock could write this text, so if the rewrite took the lease fields from the caller's copy
  // it would end up in the row and be seen.
  done.lease_expires_at = "stale";
  ASSERT_TRUE(*store().rewrite_optimizer_job_keeping_lease(done));
  // The expected job is put together from two sources: the status, failure and payload come from
  // the caller, and the lease id, worker, times and retry time from the row as the renewal left
  // it.
  OptimizerJob expected = done;
  expected.lease_id = renewed.lease_id;
  expected.worker_id = renewed.worker_id;
  expected.leased_at = renewed.leased_at;
  expected.lease_expires_at = renewed.lease_expires_at;
  expected.heartbeat_at = renewed.heartbeat_at;
  expected.next_retry_at = renewed.next_retry_at;
  EXPECT_EQ(*store().optimizer_job("run-1", "job-1"), expected);

  // A rewrite updates an existing row and does not insert one, so an unknown job gives false, and
  // the read after it confirms that no row appeared.
  OptimizerJob missing = done;
  missing.job_id = "job-2";
  EXPECT_FALSE(*store().rewrite_optimizer_job_keeping_lease(missing));
  EXPECT_FALSE(*store().maybe_optimizer_job("run-1", "job-2"));
}

TEST_F(OptimizerJobQueueTest, APayloadMemberIsReadAsItsStoredText) {
  add_job("job-1");
  OptimizerJob job = *store().optimizer_job("run-1", "job-1");
  job.payload["runtime_outcome"] = Json{{"b", Json::array({1.5, "\u00e9\n"})}, {"a", nullptr}};
  // The dot is part of the key. Read as an unquoted JSON path it would mean a member "key" inside
  // a member "dotted", so this fails if the name is not quoted for SQLite or compared as it
  // stands.
  job.payload["dotted.key"] = 3;
  job.payload["text"] = "x";
  ASSERT_TRUE(store().record_optimizer_job(job));
  struct Case {
    std::string_view key;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"runtime_outcome", write_canonical(job.payload["runtime_outcome"])},
      {"dotted.key", "3"},
      {"text", "\"x\""},
      {"absent", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(*store().optimizer_job_payload_member_text("run-1", "job-1", c.key), c.text)
        << c.key;
  EXPECT_EQ(*store().optimizer_job_payload_member_text("run-1", "job-9", "text"), std::nullopt);
  // A payload that does not parse gives no text here, the same answer as for an absent member or
  // an absent job. A caller that needs to tell these apart has to read the whole job, which
  // reports the damage.
  sql("UPDATE optimizer_jobs SET payload_json = '{not json'");
  EXPECT_EQ(*store().optimizer_job_payload_member_text("run-1", "job-1", "text"), std::nullopt);
}

TEST_F(OptimizerJobQueueTest, AJobReadWithoutAMemberIsTheWholeJobLessThatMember) {
  // Stored texts with the member first, between others, last, alone, absent, escaped inside,
  // and in a layout the writers never store (read whole, the member dropped all the same).
  struct Case {
    std::string_view name;
    std::string payload;
    bool had;
  };
  // The string inside holds a comma, a closing brace and an escaped quote. A scan that counted
  // brackets without following strings would end the member too early.
  const std::string request = R"({"candidates":[{"id":"c,}\"1"}],"x":[1,{"y":2}]})";
  // In "between", a second "request" sits inside z and has to survive, since only the top-level
  // member is cut. "absent" has the longer key "requests", which must not match by its beginning,
  // and the last case has the key's text inside a string value.
  const Case cases[] = {
      {"first", R"({"request":)" + request + R"(,"z":"last"})", true},
      {"between", R"({"a":1,"request":)" + request + R"(,"z":{"request":3}})", true},
      {"last", R"({"a":[1,2],"request":)" + request + "}", true},
      {"alone", R"({"request":)" + request + "}", true},
      {"absent", R"({"a":1,"requests":2})", false},
      {"spaced", R"({ "a" : 1 , "request" : )" + request + " }", true},
      {"key in a string", R"({"a":"\"request\":1","request":null})", true},
  };
  for (const Case& c : cases) {
    add_job("job-1");
    // The text goes in by SQL because a writer could store it in its own layout, and the spaced
    // case would then no longer be spaced.
    sql("UPDATE optimizer_jobs SET payload_json = '" + c.payload + "'");
    OptimizerJob whole = *store().optimizer_job("run-1", "job-1");
    auto lean = store().optimizer_job_without_member("run-1", "job-1", "request");
    ASSERT_TRUE(lean) << c.name << ": " << lean.error().to_string();
    EXPECT_EQ(lean->second, c.had) << c.name;
    // erase() returns the number of members removed, so this line both shapes the expected job and
    // checks that the case's own flag is right. The lean read is then compared with the result.
    EXPECT_EQ(whole.payload.erase("request") > 0, c.had) << c.name;
    EXPECT_EQ(lean->first, whole) << c.name;
  }
  auto missing = store().optimizer_job_without_member("run-1", "job-9", "request");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            store().optimizer_job("run-1", "job-9").error().to_string());
  // What does not read fails as the whole read does, naming the job.
  sql(R"(UPDATE optimizer_jobs SET payload_json = '{"a":tru,"request":1}')");
  // The damaged value belongs to "a", a member the caller keeps, so it has to be parsed and its
  // failure has to surface.
  auto damaged = store().optimizer_job_without_member("run-1", "job-1", "request");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().to_string().find("job-1"), std::string::npos)
      << damaged.error().to_string();
}

// A completed rollout job read for its outcome alone is the whole read with every other member
// of the payload dropped; any other row, or a member the scan cannot hand over plainly, is left
// to the whole read (none), so that what it holds and how it fails stay the whole read's.
TEST_F(OptimizerJobQueueTest, AJobReadForOneMemberIsTheWholeJobWithThatMemberOnly) {
  const std::string outcome = R"({"kind":"batch","outcomes":[{"reward":0.5,"s":"}\",x"}]})";
  struct Case {
    std::string_view name;
    OptimizerJobKind kind;
    OptimizerJobStatus status;
    std::string payload;
    bool read;
  };
  // Three cases are read directly. The others differ in the status, in the kind, or in the member
  // itself: absent, given twice, or holding what looks like a reference to a candidate object. For
  // those the result is a success with no job.
  const Case cases[] = {
      {"between", OptimizerJobKind::Rollout, OptimizerJobStatus::Completed,
       R"({"a":1,"runtime_outcome":)" + outcome + R"(,"rollouts":[{"runtime_outcome":2}]})", true},
      {"alone", OptimizerJobKind::Rollout, OptimizerJobStatus::Completed,
       R"({"runtime_outcome":)" + outcome + "}", true},
      {"spaced", OptimizerJobKind::Rollout, OptimizerJobStatus::Completed,
       R"({ "a" : 1 , "runtime_outcome" : )" + outcome + " }", true},
      {"pending", OptimizerJobKind::Rollout, OptimizerJobStatus::Pending,
       R"({"runtime_outcome":)" + outcome + "}", false},
      {"failed", OptimizerJobKind::Rollout, OptimizerJobStatus::Failed,
       R"({"runtime_outcome":)" + outcome + "}", false},
      {"proposer", OptimizerJobKind::Proposer, OptimizerJobStatus::Completed,
       R"({"runtime_outcome":)" + outcome + "}", false},
      {"absent", OptimizerJobKind::Rollout, OptimizerJobStatus::Completed, R"({"a":1})", false},
      {"repeated", OptimizerJobKind::Rollout, OptimizerJobStatus::Completed,
       R"({"runtime_outcome":1,"runtime_outcome":2})", false},
      {"refers to an object", OptimizerJobKind::Rollout, OptimizerJobStatus::Completed,
       R"({"runtime_outcome":[{"candidate_object":"ab"}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptimizerJob job = add_job("job-1");
    job.kind = c.kind;
    job.status = c.status;
    job.attempt = 2;
    // A failed job is stored with its failure, so that the row differs from a completed one in the
    // way a real one would.
    if (c.status == OptimizerJobStatus::Failed) job.failure = failure();
    // The payload is passed as text beside the job, so the spaced and repeated cases reach the
    // writer in just that form. Parsing them into a value first would lose the spaces and one of
    // the two repeated members.
    ASSERT_TRUE(store().record_optimizer_job(job, c.payload));
    auto read = store().optimizer_job_with_only_member(
        "run-1", "job-1", OptimizerJobKind::Rollout, OptimizerJobStatus::Completed,
        "runtime_outcome");
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->has_value(), c.read);
    if (!c.read) continue;
    OptimizerJob whole = *store().optimizer_job("run-1", "job-1");
    // The member is copied out before the payload is replaced, because the assignment on the next
    // line discards the payload that holds it.
    const Json member = whole.payload.at("runtime_outcome");
    whole.payload = {{"runtime_outcome", member}};
    EXPECT_EQ(**read, whole);
  }
  // Asked of another status, the same row is left to the whole read.
  sql(R"(UPDATE optimizer_jobs SET payload_json = '{"runtime_outcome":1}')");
  auto other = store().optimizer_job_with_only_member(
      "run-1", "job-1", OptimizerJobKind::Rollout, OptimizerJobStatus::Pending, "runtime_outcome");
  // The row left by the last case is a completed rollout job with a plain member now, so the
  // status asked for is the sole reason to get nothing.
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto missing = store().optimizer_job_with_only_member(
      "run-1", "job-9", OptimizerJobKind::Rollout, OptimizerJobStatus::Completed, "runtime_outcome");
  // A job that does not exist is no error here; it gives nothing, like a row that does not fit.
  // The whole read that the caller falls back to is the one that reports it.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // A member that does not read fails as the whole read does, naming the job.
  sql(R"(UPDATE optimizer_jobs SET kind = 'rollout', status = 'completed', )"
      R"(payload_json = '{"runtime_outcome":{"a":tru}}')");
  auto damaged = store().optimizer_job_with_only_member(
      "run-1", "job-1", OptimizerJobKind::Rollout, OptimizerJobStatus::Completed, "runtime_outcome");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().to_string().find("job-1"), std::string::npos)
      << damaged.error().to_string();
}

// The columns-only read gives the job as the whole read does but for its payload, which it
// leaves unread (a payload that does not parse does not matter), and only for a row of the
// kind and status asked under the claim (lease and attempt) asked.
TEST_F(OptimizerJobQueueTest, TheColumnsOnlyReadFindsOnlyARowUnderTheClaimAsked) {
  using K = OptimizerJobKind;
  using S = OptimizerJobStatus;
  struct Case {
    std::string_view name;
    std::string_view job_id;
    K kind;
    S status;
    std::string_view lease;
    std::uint64_t attempt;
    bool found;
  };
  // Each case after the first changes one of the values asked for and leaves the others right. If
  // any single condition were dropped from the query, one of these cases would find the row.
  const Case cases[] = {
      {"as stored", "job-1", K::Rollout, S::Completed, "lease-a", 2, true},
      {"another lease", "job-1", K::Rollout, S::Completed, "lease-b", 2, false},
      {"another attempt", "job-1", K::Rollout, S::Completed, "lease-a", 3, false},
      {"another status", "job-1", K::Rollout, S::Leased, "lease-a", 2, false},
      {"another kind", "job-1", K::Proposer, S::Completed, "lease-a", 2, false},
      {"another job", "job-2", K::Rollout, S::Completed, "lease-a", 2, false},
  };
  OptimizerJob job = add_job("job-1");
  job.status = OptimizerJobStatus::Completed;
  job.attempt = 2;
  job.lease_id = "lease-a";
  job.worker_id = "worker-1";
  ASSERT_TRUE(store().record_optimizer_job(job));
  // The whole job is read before its payload is damaged on the next line but one, since afterwards
  // the whole read would fail. The payload is then emptied because the columns-only read leaves it
  // out.
  OptimizerJob whole = *store().optimizer_job("run-1", "job-1");
  whole.payload = {};
  // The text is no longer valid JSON, so the matching case can succeed only if the read does not
  // parse the payload.
  sql(R"(UPDATE optimizer_jobs SET payload_json = '{"runtime_outcome":tru}')");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = store().optimizer_job_columns_under_claim("run-1", c.job_id, c.kind, c.status,
                                                          c.lease, c.attempt);
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(**read, whole);
    }
  }
}

// The claim that hands a member back as text leases the job as the plain claim does; its
// payload holds null where the member was, and the text is the member's stored text exactly.
TEST_F(OptimizerJobQueueTest, AClaimHoldingAMemberHandsBackItsStoredTextInPlaceOfItsValue) {
  struct Case {
    std::string_view name;
    std::string payload;
    std::optional<std::string> text;
  };
  // The number is written 1.50, which parsing and writing again would turn into 1.5. Getting the
  // very same text back therefore shows that it was cut from the stored payload and not produced
  // from a value.
  const std::string request = R"({"candidates":[{"id":"c,}\"1","n":1.50}],"x":[1,{"y":2}]})";
  // "null" and "absent" must stay apart: a member whose value is null gives the text null, while a
  // missing one gives no text at all. When the key is given twice the job is read whole, so no
  // text is handed out and the payload stays as parsed.
  const Case cases[] = {
      {"first", R"({"request":)" + request + R"(,"z":"last"})", request},
      {"between", R"({"a":1,"request":)" + request + R"(,"z":{"request":3}})", request},
      {"spaced", R"({ "a" : 1 , "request" : )" + request + " }", request},
      {"null", R"({"a":"\"request\":1","request":null})", "null"},
      {"absent", R"({"a":1,"requests":2})", std::nullopt},
      {"repeated: read whole", R"({"request":1,"request":2})", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string plain_id = "plain-" + std::to_string(++n);
    const std::string held_id = "held-" + std::to_string(n);
    add_job(plain_id);
    add_job(held_id);
    // Both jobs of the pair get the same text, so the plain claim serves as the reference for the
    // claim that holds a member back.
    sql("UPDATE optimizer_jobs SET payload_json = '" + c.payload + "' WHERE job_id IN ('" +
        plain_id + "', '" + held_id + "')");
    OptimizerJob plain = claim(plain_id, "lease-" + plain_id);
    auto held = store().claim_optimizer_job_holding_member("run-1", held_id, "lease-" + held_id,
                                                           "worker-1", 3600, "request");
    ASSERT_TRUE(held) << c.name << ": " << held.error().to_string();
    ASSERT_TRUE(*held) << c.name;
    EXPECT_EQ((*held)->member_text, c.text) << c.name;
    OptimizerJob& job = (*held)->job;
    EXPECT_EQ(job.status, OptimizerJobStatus::Leased) << c.name;
    EXPECT_EQ(job.attempt, plain.attempt) << c.name;
    EXPECT_EQ(job.lease_id, "lease-" + held_id) << c.name;
    // Where a text was handed out, its member has to be present as null, which keeps its place in
    // the payload. Parsing the text back into that place must give the payload that the plain
    // claim returned.
    if (c.text) {
      ASSERT_TRUE(job.payload.contains("request")) << c.name;
      EXPECT_TRUE(job.payload.at("request").is_null()) << c.name;
      job.payload["request"] = test_support::parse(*c.text);
    }
    EXPECT_EQ(job.payload, plain.payload) << c.name;
    // Claimed once only.
    auto again = store().claim_optimizer_job_holding_member("run-1", held_id, "lease-x",
                                                            "worker-1", 3600, "request");
    ASSERT_TRUE(again) << c.name;
    EXPECT_FALSE(*again) << c.name;
  }
  // What does not read fails as the plain claim does, naming the job, and claims nothing.
  add_job("damaged");
  sql(R"(UPDATE optimizer_jobs SET payload_json = '{"a":tru,"request":1}')"
      " WHERE job_id = 'damaged'");
  // The damage is in a member other than the one held back, so the claim has to look at the rest
  // of the payload too. The job must still be claimable afterwards: a lease left behind by a
  // failed claim would block it until the lease ran out.
  auto damaged = store().claim_optimizer_job_holding_member("run-1", "damaged", "lease-d",
                                                            "worker-1", 3600, "request");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().to_string().find("damaged"), std::string::npos)
      << damaged.error().to_string();
  EXPECT_TRUE(*store().optimizer_job_claimable("run-1", "damaged"));
}

// A claim that is also the first keep-alive leaves the row as a claim and a renewal leave it:
// the same status, lease, attempt, retry time and payload, the times aside (one clock reading
// instead of two). Pinned for a pending job and for a retry that fell due, by both claims that
// take `running`: the one handing back a member's text and the plain one.
TEST_F(OptimizerJobQueueTest, AClaimIntoRunningLeavesTheRowAClaimAndARenewalLeave) {
  // The pattern picks the three jobs whose names end in "-due" and gives them attempt 2 and a
  // retry time one second in the past. The three "-pending" jobs are left as they were added.
  const char* kRetryDue =
      "UPDATE optimizer_jobs SET status = 'retry_scheduled', attempt = 2, "
      "next_retry_at = datetime('now', '-1 seconds') WHERE job_id LIKE '%-due'";
  for (const char* id : {"twice-pending", "once-pending", "plain-pending", "twice-due",
                         "once-due", "plain-due"})
    add_job(id);
  sql(kRetryDue);
  sql(R"(UPDATE optimizer_jobs SET payload_json = '{"a":1,"request":{"b":[2]}}')");
  for (std::string_view kind : {"pending", "due"}) {
    const std::string twice = "twice-" + std::string(kind), once = "once-" + std::string(kind);
    const std::string plain = "plain-" + std::string(kind);
    // The "twice" job goes the long way, a claim to leased and then a renewal to running, and its
    // row is the reference for the other two jobs.
    auto claimed = store().claim_optimizer_job_holding_member("run-1", twice, "lease", "worker-1",
                                                              3600, "request");
    ASSERT_TRUE(claimed && *claimed) << kind;
    EXPECT_EQ((*claimed)->job.status, OptimizerJobStatus::Leased) << kind;
    ASSERT_TRUE(*store().renew_optimizer_job_lease("run-1", twice, "lease", 3600)) << kind;
    // The last argument asks for running straight away. The job returned has to say running as
    // well, so that the holder's copy agrees with the row.
    auto running = store().claim_optimizer_job_holding_member("run-1", once, "lease", "worker-1",
                                                              3600, "request", true);
    ASSERT_TRUE(running && *running) << kind;
    EXPECT_EQ((*running)->job.status, OptimizerJobStatus::Running) << kind;
    EXPECT_EQ((*running)->member_text, (*claimed)->member_text) << kind;
    auto plain_running =
        store().claim_optimizer_job("run-1", plain, "lease", "worker-1", 3600, true);
    ASSERT_TRUE(plain_running && *plain_running) << kind;
    EXPECT_EQ((*plain_running)->status, OptimizerJobStatus::Running) << kind;
    EXPECT_EQ(Json((*plain_running)->payload),
              test_support::parse(R"({"a":1,"request":{"b":[2]}})"))
        << kind;
    // The job id is left out because it differs by design, and the times are reduced to whether
    // they are set and in order, since two calls may read the clock in different seconds. The
    // remaining columns are compared exactly.
    auto row = [&](const std::string& id) {
      return rows(store().connection(),
                  "SELECT kind, status, candidate_id, sensor_frame_id, attempt, lease_id, "
                  "worker_id, leased_at IS NOT NULL, lease_expires_at > heartbeat_at, "
                  "heartbeat_at IS NOT NULL, next_retry_at, retry_policy_json, failure_json, "
                  "payload_json FROM optimizer_jobs WHERE job_id = '" + id + "'");
    };
    EXPECT_EQ(row(once), row(twice)) << kind;
    EXPECT_EQ(row(plain), row(twice)) << kind;
  }
}

// A completed proposer job's payload: its summary of candidates 0..n (candidate 0 in every one).
std::string completed_proposer_payload(int n) {
  std::string candidates;
  for (int i = 0; i <= n; ++i)
    candidates += (i ? "," : "") + std::string(R"({"candidate_id":"c)") + std::to_string(i) +
                  R"(","sensor_frames":[{"reward":0.5}]})";
  return R"({"effect":"p)" + std::to_string(n) + R"(","request_summary":{"candidates":[)" +
         candidates + R"(,"plain"],"schema":"s"},"runtime_outcome":{"ok":true}})";
}

TEST_F(OptimizerJobQueueTest, AProposerJobsCandidateSummariesAreStoredOnceAndReadBackWhole) {
  // Every write road of a payload: a whole record, the holder's payload write, a rewrite.
  for (int n = 0; n < 3; ++n) {
    // The payload is the same kind in each round, but n chooses the way it is written. The checks
    // below do not distinguish between them, so a writer that stored a summary whole would be
    // found out.
    OptimizerJob job = add_job("p" + std::to_string(n));
    job.kind = OptimizerJobKind::Proposer;
    const std::string payload = completed_proposer_payload(n);
    if (n == 0) {
      ASSERT_TRUE(store().record_optimizer_job(job, payload));
    } else if (n == 1) {
      claim(job.job_id, "lease");
      ASSERT_TRUE(*store().store_leased_optimizer_job_payload("run-1", job.job_id, "lease",
                                                              payload));
    } else {
      ASSERT_TRUE(*store().rewrite_optimizer_job_keeping_lease(job, payload));
    }
  }
  // Three distinct summaries in six uses; no stored payload holds one whole.
  EXPECT_EQ(rows(store().connection(), "SELECT COUNT(*) FROM candidate_objects"),
            (Rows{{"3"}}));
  // "sensor_frames" occurs only inside a candidate's summary, so finding it in a stored payload
  // would mean that a summary had been left there in full.
  EXPECT_EQ(rows(store().connection(), "SELECT COUNT(*) FROM optimizer_jobs WHERE payload_json "
                                       "LIKE '%sensor_frames%'"),
            (Rows{{"0"}}));
  for (int n = 0; n < 3; ++n) {
    const std::string id = "p" + std::to_string(n);
    const std::string whole = completed_proposer_payload(n);
    SCOPED_TRACE(id);
    std::string read;
    // The text is copied inside the callback because it is passed as a view, and nothing says that
    // the view outlives the call.
    ASSERT_TRUE(*store().read_optimizer_job_payload_text("run-1", id, [&](std::string_view text) {
      read = std::string(text);
    }));
    // The comparison is of texts and not of values: the summaries have to go back in the same
    // places with the same bytes, so a change in key order or number layout would fail here.
    EXPECT_EQ(read, whole) << "byte for byte";
    EXPECT_EQ(JsonObject(store().optimizer_job("run-1", id)->payload),
              parse_json(whole)->get<JsonObject>());
    auto summary = store().optimizer_job_payload_member_text("run-1", id, "request_summary");
    ASSERT_TRUE(summary && *summary) << summary.error().to_string();
    EXPECT_EQ(**summary, write_canonical((*parse_json(whole))["request_summary"]));
  }
  // The run's end keeps what the jobs refer to.
  EXPECT_EQ(*store().release_unused_candidate_objects("run-1"), 0u);
  EXPECT_EQ(rows(store().connection(), "SELECT COUNT(*) FROM candidate_objects"),
            (Rows{{"3"}}));
}

// An object that only a completed job's row refers to is read by no step again: the run's end
// and the invariant report are what find it altered or gone.
TEST_F(OptimizerJobQueueTest, AnObjectOnlyACompletedJobRefersToIsCheckedByTheRunsEndAndTheReport) {
  for (int n = 0; n < 3; ++n) {
    OptimizerJob job = add_job("p" + std::to_string(n));
    job.kind = OptimizerJobKind::Proposer;
    job.status = OptimizerJobStatus::Completed;
    ASSERT_TRUE(store().record_optimizer_job(job, completed_proposer_payload(n)));
  }
  // The check is run on the intact store first. Without this, a report that found faults
  // everywhere would also pass the cases below.
  auto faults = store().candidate_object_faults("run-1");
  ASSERT_TRUE(faults) << faults.error().to_string();
  EXPECT_TRUE(faults->empty());
  // Candidate c2's summary is p2's alone.
  const std::string digest =
      rows(store().connection(),
           "SELECT digest FROM candidate_objects WHERE object_json LIKE '%\"c2\"%'")
          .at(0)
          .at(0);
  struct Case {
    std::string change;
    CandidateObjectFault::Kind kind;
    const char* fault;
    std::string message;
  } cases[] = {
      {"UPDATE candidate_objects SET object_json = '{\"candidate_id\":\"c9\"}' WHERE digest = '" +
           digest + "'",
       CandidateObjectFault::Kind::Unreadable, "unreadable",
       "candidate object of run_id=\"run-1\" in optimizer job \"p2\" does not read: sha256 " +
           digest + " is not the digest of its stored text"},
      {"DELETE FROM candidate_objects WHERE digest = '" + digest + "'",
       CandidateObjectFault::Kind::Missing, "missing",
       "candidate object of run_id=\"run-1\" in optimizer job \"p2\" is missing: sha256 " +
           digest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    sql(c.change);
    const Rows objects = rows(store().connection(), "SELECT * FROM candidate_objects");
    // The run's end refuses to tidy the run and deletes nothing.
    auto released = store().release_unused_candidate_objects("run-1");
    ASSERT_FALSE(released);
    EXPECT_NE(released.error().to_string().find(c.message), std::string::npos)
        << released.error().to_string();
    EXPECT_EQ(rows(store().connection(), "SELECT * FROM candidate_objects"), objects);
    // The report names the job, the digest and what is wrong.
    faults = store().candidate_object_faults("run-1");
    ASSERT_TRUE(faults) << faults.error().to_string();
    ASSERT_EQ(faults->size(), 1u);
    EXPECT_EQ(faults->front().row, "optimizer job \"p2\"");
    EXPECT_EQ(faults->front().digest, digest);
    EXPECT_EQ(faults->front().kind, c.kind);
    // The counts say that the run has its one resolved configuration and its one set of limits, so
    // those checks find nothing to report. The single violation left has to be the candidate
    // object's.
    const InvariantReport report = build_run_invariant_report(
        "run-1", "rollout_running", std::nullopt, RunInvariantCounts{.resolved_run_configs = 1,
                                                                     .run_limits = 1},
        "t", *faults);
    EXPECT_EQ(report.status, "fail");
    ASSERT_EQ(report.violations.size(), 1u);
    const InvariantViolation& violation = report.violations.front();
    EXPECT_EQ(violation.invariant_id, "candidate_object_references_resolve");
    EXPECT_EQ(violation.subject_type, "candidate_objects");
    EXPECT_EQ(violation.subject_id, digest);
    EXPECT_NE(violation.message.find(c.message), std::string::npos) << violation.message;
    EXPECT_EQ(violation.details,
              (Json{{"digest", digest}, {"fault", c.fault}, {"row", "optimizer job \"p2\""}}));
    // So does the stored report the health refresh builds.
    ASSERT_TRUE(refresh_workspace_health(store()));
    // The refresh builds its report from what the database holds for the run, so other violations
    // may appear beside this one. The test therefore looks for the id among them and does not
    // count them.
    auto stored = invariant_report_for_run(store(), "run-1");
    ASSERT_TRUE(stored && *stored) << (stored ? "none" : stored.error().to_string());
    std::set<std::string> ids;
    for (const InvariantViolation& v : (*stored)->violations) ids.insert(v.invariant_id);
    EXPECT_TRUE(ids.contains("candidate_object_references_resolve"));
  }
}

TEST_F(OptimizerJobQueueTest, AMissingOrAlteredCandidateSummaryFailsTheReadNamingRunJobAndDigest) {
  OptimizerJob job = add_job("p");
  job.kind = OptimizerJobKind::Proposer;
  ASSERT_TRUE(store().record_optimizer_job(job, completed_proposer_payload(0)));
  const std::string digest =
      rows(store().connection(), "SELECT digest FROM candidate_objects").at(0).at(0);
  // The job's row is remembered to show that a failed read does not try to mend or mark the job.
  // The fault lies in the other table, and the row must stay as it is.
  const Rows before = job_row("p");
  // The changes run in this order on the one stored object: first its text no longer fits its
  // digest, then it is gone. Both must fail the read with the same facts in the message.
  for (const char* change : {"UPDATE candidate_objects SET object_json = '{}'",
                             "DELETE FROM candidate_objects"}) {
    SCOPED_TRACE(change);
    sql(change);
    // The first road parses the payload into a job and the second hands back its text. Both have
    // to fill in the reference, so both have to notice when that is impossible.
    for (int road = 0; road < 2; ++road) {
      std::string error;
      if (road == 0) {
        auto read = store().optimizer_job("run-1", "p");
        ASSERT_FALSE(read) << "never a payload short of a candidate";
        error = read.error().to_string();
      } else {
        auto read = store().read_optimizer_job_payload_text("run-1", "p", [](std::string_view) {});
        ASSERT_FALSE(read);
        error = read.error().to_string();
      }
      EXPECT_NE(error.find("run-1"), std::string::npos) << error;
      EXPECT_NE(error.find("optimizer job"), std::string::npos) << error;
      EXPECT_NE(error.find("\"p\""), std::string::npos) << error;
      EXPECT_NE(error.find("sha256 " + digest), std::string::npos) << error;
    }
    EXPECT_EQ(job_row("p"), before) << "the job's row is not changed";
  }
}

// A rollout's answer as a completed rollout job's stored outcome holds it, and the rollout's
// evaluation cache row holding the same answer (or another, when `payload` is given).
std::string rollout_answer(int n) {
  return R"({"reward":)" + std::to_string(n) + R"(,"trace":[{"result":")" +
         std::string(200, static_cast<char>('a' + n)) + R"(","tool":"search"}]})";
}
// The item's cache_key is "request-" and the number, which is what links it to an evaluation cache
// row. The outer reward is 0.5 whichever answer is inside.
std::string outcome_item(int n) {
  return R"({"cache_hit":false,"cache_key":"request-)" + std::to_string(n) +
         R"(","candidate_id":"c","response":)" + rollout_answer(n) + R"(,"reward":0.5})";
}
// The numbers choose which answers go in and in what order; {0, 1} gives two outcomes with the
// keys request-0 and request-1.
std::string completed_batch_payload(std::initializer_list<int> items) {
  std::string outcomes;
  for (int n : items) outcomes += (outcomes.empty() ? "" : ",") + outcome_item(n);
  return R"({"lane":"rollout","runtime_outcome":{"failures":[],"kind":"rollout_batch","outcomes":[)" +
         outcomes + R"(]},"storage_compacted":true})";
}
// Here the response sits directly in the outcome and not in a list of outcomes, which is the
// second shape that the code under test has to search.
std::string completed_single_payload(int n) {
  return R"({"lane":"rollout","runtime_outcome":{"cache_hit":false,"cache_key":"request-)" +
         std::to_string(n) + R"(","kind":"rollout","response":)" + rollout_answer(n) +
         R"(,"reward":0.5}})";
}

class RolloutAnswersKeptOnceTest : public OptimizerJobQueueTest {
 protected:
  // The payload is stored with its answers whole. They become references only when the test later
  // calls refer_outcome_responses_to_evaluation_cache.
  void add_completed(std::string_view id, const std::string& payload) {
    OptimizerJob job = OptimizerJob::make(std::string(id), "run-1", OptimizerJobKind::Rollout);
    job.status = OptimizerJobStatus::Completed;
    auto done = store().record_optimizer_job(job, payload);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // The row has two names: "entry-n" is its own key, which a reference in a job uses, and
  // "request-n" is the key by which a job's outcome finds it. They differ so that using one for
  // the other would fail. The payload can be replaced to give a row that holds another answer.
  void cache(int n, std::optional<std::string> payload = std::nullopt) {
    EvaluationCacheRecord r;
    r.schema_version = "evaluation_cache.v1";
    r.cache_key = "entry-" + std::to_string(n);
    r.status = "completed";
    r.platform_cache_key = "request-" + std::to_string(n);
    auto done = record_evaluation_cache(store(), "run-1", r,
                                        *parse_json(payload.value_or(rollout_answer(n))));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // Reads the column itself, with its references, unlike the store's readers, which fill them in.
  // The calls to at() throw if the job has no row.
  std::string stored(std::string_view id) {
    return rows(store().connection(), "SELECT payload_json FROM optimizer_jobs WHERE job_id = '" +
                                          std::string(id) + "'")
        .at(0)
        .at(0);
  }
  // Every road a reader takes to a job's payload gives `whole`, byte for byte or as its value.
  void expect_read_whole(std::string_view id, const std::string& whole) {
    SCOPED_TRACE(std::string(id));
    std::string read;
    auto text = store().read_optimizer_job_payload_text("run-1", id, [&](std::string_view t) {
      read = std::string(t);
    });
    ASSERT_TRUE(text && *text) << (text ? "none" : text.error().to_string());
    EXPECT_EQ(read, whole);
    auto job = store().optimizer_job("run-1", id);
    ASSERT_TRUE(job) << job.error().to_string();
    EXPECT_EQ(JsonObject(job->payload), parse_json(whole)->get<JsonObject>());
    auto member = store().optimizer_job_payload_member_text("run-1", id, "runtime_outcome");
    ASSERT_TRUE(member && *member) << (member ? "none" : member.error().to_string());
    EXPECT_EQ(**member, write_canonical((*parse_json(whole))["runtime_outcome"]));
    auto only = store().optimizer_job_with_only_member(
        "run-1", id, OptimizerJobKind::Rollout, OptimizerJobStatus::Completed, "runtime_outcome");
    ASSERT_TRUE(only) << only.error().to_string();
    if (*only) {
      EXPECT_EQ((*only)->payload.at("runtime_outcome"), (*parse_json(whole))["runtime_outcome"]);
    }
    // "lane" is cut because it holds no answer. The outcome stays in, so its references have to be
    // filled in on this road too.
    auto without = store().optimizer_job_without_member("run-1", id, "lane");
    ASSERT_TRUE(without) << without.error().to_string();
    JsonObject less = parse_json(whole)->get<JsonObject>();
    less.erase("lane");
    EXPECT_EQ(JsonObject(without->first.payload), less);
  }
};

// A response is referred to only where an evaluation cache row written since the last call
// for its request holds its very text; the rest of the outcome, and every reader's view of the
// job, stays as it was.
TEST_F(RolloutAnswersKeptOnceTest, AConsumedOutcomesAnswersReferToTheEvaluationCacheAndReadBackWhole) {
  const std::string batch = completed_batch_payload({0, 1, 2, 3});
  const std::string single = completed_single_payload(4);
  add_completed("batch", batch);
  add_completed("single", single);
  // This row is written before the first call, and that call is for the other job. It uses up the
  // news of request-3, so the batch's fourth answer stays whole later although a matching row
  // exists.
  cache(3);
  // Nothing of the single job's request was written: its call refers nothing, and the row of
  // request-3 is not looked at again.
  EXPECT_EQ(*store().refer_outcome_responses_to_evaluation_cache("run-1", "single"), 0u);
  EXPECT_EQ(stored("single"), single);
  // Each case first writes cache rows and then refers. In the batch only request-0 has a new row
  // with the same answer. Request-1 has a row with another answer, request-2 has none, and
  // request-3's is old, so those three keep their text and the count is 1.
  struct Case {
    const char* job;
    const std::string& whole;
    std::function<void()> consume;
    int referred;
    std::vector<int> kept_whole;
  } cases[] = {
      {"batch", batch,
       [&] {
         cache(0);
         cache(1, rollout_answer(7));  // another answer for the same request
       },  // request-2 has no row at all, request-3's is older
       0, {1, 2, 3}},
      {"single", single, [&] { cache(4); }, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    c.consume();
    auto referred = store().refer_outcome_responses_to_evaluation_cache("run-1", c.job);
    ASSERT_TRUE(referred) << referred.error().to_string();
    EXPECT_EQ(*referred, 1u);
    const std::string text = stored(c.job);
    EXPECT_LT(text.size(), c.whole.size());
    for (int n : c.kept_whole) EXPECT_NE(text.find(rollout_answer(n)), std::string::npos) << n;
    // The reference takes the answer's place: the long text must be gone and the row's own key
    // must stand there instead. The readers must still give the original payload, which is checked
    // next.
    EXPECT_EQ(text.find(rollout_answer(c.referred)), std::string::npos);
    EXPECT_NE(text.find("{\"evaluation_cache_payload\":\"entry-" + std::to_string(c.referred) +
                        "\"}"),
              std::string::npos);
    expect_read_whole(c.job, c.whole);
    // Referring again finds nothing left to refer to.
    EXPECT_EQ(*store().refer_outcome_responses_to_evaluation_cache("run-1", c.job), 0u);
    EXPECT_EQ(stored(c.job), text);
  }
  // A job that is not a completed rollout job is never rewritten.
  add_job("pending");
  // The payload is the full batch and cache(0) writes a fitting row, so the job's status is what
  // keeps it from being rewritten. The stored text has to stay the same to the byte.
  sql("UPDATE optimizer_jobs SET payload_json = '" + batch + "' WHERE job_id = 'pending'");
  cache(0);
  EXPECT_EQ(*store().refer_outcome_responses_to_evaluation_cache("run-1", "pending"), 0u);
  EXPECT_EQ(stored("pending"), batch);
}

TEST_F(RolloutAnswersKeptOnceTest, AChangedOrMissingEvaluationCacheRowNeverShortensAJob) {
  const std::string batch = completed_batch_payload({0, 1});
  add_completed("batch", batch);
  cache(0);
  cache(1);
  ASSERT_EQ(*store().refer_outcome_responses_to_evaluation_cache("run-1", "batch"), 2u);
  // The same answer written again changes nothing; another puts the first back in the job.
  const std::string referred = stored("batch");
  // Writing the same answer again leaves the reference valid, so the job must not be touched.
  cache(0);
  EXPECT_EQ(stored("batch"), referred);
  // The row that the job points to is about to hold another answer. The writer has to put the old
  // one back into the job, or the job would silently read back with a result it did not have.
  cache(0, rollout_answer(8));
  EXPECT_NE(stored("batch").find(rollout_answer(0)), std::string::npos);
  expect_read_whole("batch", batch);
  // A row gone is the store's corruption, named, never a job short of an answer.
  add_completed("other", completed_batch_payload({5}));
  cache(5);
  ASSERT_EQ(*store().refer_outcome_responses_to_evaluation_cache("run-1", "other"), 1u);
  // The row is removed with plain SQL, which goes round the writer and its habit of putting
  // answers back. The reference is left pointing at nothing, and both reads must say so by name.
  sql("DELETE FROM evaluation_cache WHERE cache_key = 'entry-5'");
  for (int road = 0; road < 2; ++road) {
    std::string error;
    if (road == 0) {
      auto read = store().optimizer_job("run-1", "other");
      ASSERT_FALSE(read);
      error = read.error().to_string();
    } else {
      auto read = store().read_optimizer_job_payload_text("run-1", "other", [](std::string_view) {});
      ASSERT_FALSE(read);
      error = read.error().to_string();
    }
    EXPECT_NE(error.find("optimizer job \"other\" of run_id=\"run-1\" refers to the evaluation "
                         "cache row \"entry-5\", which is missing"),
              std::string::npos)
        << error;
  }
}

// A holder that kept the payload it stored claims the job as one that reads it back does: the
// same row, the same job, its kept texts in place of the stored ones.
TEST_F(OptimizerJobQueueTest, AClaimWithTheKeptPayloadGivesWhatAClaimReadingItGives) {
  for (const char* id : {"read", "kept"}) add_job(id);
  // Both jobs get the same payload, so the claim that reads it from the row and the claim that is
  // handed it can be compared field by field.
  sql(R"(UPDATE optimizer_jobs SET payload_json = '{"a":1,"request":{"b":[2]},"z":"c"}')");
  auto read = store().claim_optimizer_job_holding_member("run-1", "read", "lease", "worker-1",
                                                         3600, "request", true);
  // The caller supplies the two texts that the reading claim would have produced: the payload with
  // null in place of "request", and that member's own text. The row still holds the full payload,
  // and the comparison below shows that the claim does not overwrite it.
  auto kept = store().claim_optimizer_job_with_payload(
      "run-1", "kept", "lease", "worker-1", 3600, R"({"a":1,"request":null,"z":"c"})",
      R"({"b":[2]})", true);
  ASSERT_TRUE(read && *read && kept && *kept);
  EXPECT_EQ((*kept)->member_text, (*read)->member_text);
  const OptimizerJob& job = (*kept)->job;
  const OptimizerJob& other = (*read)->job;
  EXPECT_EQ(job.job_id, "kept");
  EXPECT_EQ(job.kind, other.kind);
  EXPECT_EQ(job.status, OptimizerJobStatus::Running);
  EXPECT_EQ(job.attempt, other.attempt);
  EXPECT_EQ(job.lease_id, other.lease_id);
  EXPECT_EQ(job.worker_id, other.worker_id);
  EXPECT_TRUE(job.leased_at && job.lease_expires_at && job.heartbeat_at);
  EXPECT_EQ(job.payload, other.payload);
  auto row = [&](std::string_view id) {
    return rows(store().connection(),
                "SELECT status, attempt, lease_id, worker_id, payload_json FROM optimizer_jobs "
                "WHERE job_id = '" + std::string(id) + "'");
  };
  EXPECT_EQ(row("kept"), row("read"));
  // Claimed once only.
  auto again = store().claim_optimizer_job_with_payload("run-1", "kept", "lease-x", "worker-1",
                                                        3600, "{}", "", true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// A pending proposer job's request of one generation: its candidates, each with its frames,
// and its parent (an id naming one of them, or none).
struct RequestGeneration {
  std::vector<std::string> candidates;  // "id:reward"
  std::optional<std::string> parent;
};

// The text after the colon goes in as it stands, so "c0:0.5" gives a reward written 0.5. The
// frame's text holds a comma, a brace and an escaped quote, to mislead a scan that does not follow
// strings.
std::string request_candidate_text(std::string_view spec) {
  const std::size_t colon = spec.find(':');
  return R"({"candidate_id":")" + std::string(spec.substr(0, colon)) +
         R"(","frames":[{"reward":)" + std::string(spec.substr(colon + 1)) +
         R"(,"text":"a,}\"b"}]})";
}

std::string pending_request_text(const RequestGeneration& generation) {
  std::string candidates;
  std::string parent = "null";
  for (const std::string& spec : generation.candidates) {
    const std::string text = request_candidate_text(spec);
    candidates += (candidates.empty() ? "" : ",") + text;
    // The colon is part of the comparison, so that the id c1 would not also match a candidate c10.
    // The parent's text is the same as the candidate's, which lets the two share one stored
    // object.
    if (generation.parent && spec.starts_with(*generation.parent + ":")) parent = text;
  }
  // The candidates end with a string and a number, which are no objects and have to keep their
  // places in the list when the others are replaced by references.
  return R"({"candidates":[)" + candidates + R"(,"plain",7],"parent":)" + parent +
         R"(,"schema":"s"})";
}

std::string pending_proposer_payload_text(const RequestGeneration& generation) {
  return R"({"dispatch_kind":"proposer","request":)" + pending_request_text(generation) +
         R"(,"runtime_effect_id":"e"})";
}

// Generations that add, change and drop candidates, each stored through every write road of a
// pending or held job's payload, read back byte for byte through every read road; the rows
// refer to what an earlier generation stored, and the objects of a finished request go at the
// run's end.
TEST_F(OptimizerJobQueueTest, APendingProposerJobsRequestIsStoredOnceByObjectAndReadBackWhole) {
  // c1 changes its reward from 0.25 to 0.75 between the first two generations, which makes a new
  // text and a new object. c0 and c2 are stored once and then used again.
  const RequestGeneration generations[] = {
      {{"c0:0.5", "c1:0.25"}, "c0"},
      {{"c0:0.5", "c1:0.75", "c2:1"}, "c2"},  // c1 changed, c2 added
      {{"c1:0.75", "c2:1"}, std::nullopt},    // c0 dropped, no parent
  };
  // The three roads are a write of the whole record, a payload write by the lease holder, and a
  // rewrite that keeps the lease. Each stores all three generations, nine jobs in total, named
  // like "p1-2".
  for (int road = 0; road < 3; ++road) {
    for (int g = 0; g < 3; ++g) {
      const std::string id = "p" + std::to_string(road) + "-" + std::to_string(g);
      SCOPED_TRACE(id);
      OptimizerJob job = add_job(id);
      job.kind = OptimizerJobKind::Proposer;
      const std::string whole = pending_proposer_payload_text(generations[g]);
      if (road == 0) {
        ASSERT_TRUE(store().record_optimizer_job(job, whole));
      } else if (road == 1) {
        claim(id, "lease");
        ASSERT_TRUE(*store().store_leased_optimizer_job_payload("run-1", id, "lease", whole));
      } else {
        ASSERT_TRUE(*store().rewrite_optimizer_job_keeping_lease(job, whole));
      }
    }
  }
  // c0, c1, c1 changed, c2: four objects for 27 uses; no row holds a frame.
  EXPECT_EQ(rows(store().connection(), "SELECT COUNT(*) FROM candidate_objects"),
            (Rows{{"4"}}));
  EXPECT_EQ(rows(store().connection(),
                 "SELECT COUNT(*) FROM optimizer_jobs WHERE payload_json LIKE '%frames%'"),
            (Rows{{"0"}}));
  for (int road = 0; road < 3; ++road) {
    for (int g = 0; g < 3; ++g) {
      const std::string id = "p" + std::to_string(road) + "-" + std::to_string(g);
      SCOPED_TRACE(id);
      const std::string whole = pending_proposer_payload_text(generations[g]);
      std::string read;
      ASSERT_TRUE(*store().read_optimizer_job_payload_text(
          "run-1", id, [&](std::string_view text) { read = std::string(text); }));
      EXPECT_EQ(read, whole) << "byte for byte";
      const Json payload = *parse_json(whole);
      EXPECT_EQ(Json(store().optimizer_job("run-1", id)->payload), payload);
      auto request = store().optimizer_job_payload_member_text("run-1", id, "request");
      ASSERT_TRUE(request && *request) << request.error().to_string();
      EXPECT_EQ(**request, write_canonical(payload["request"]));
      // Dropping the request leaves a payload without references, and the other members must come
      // back unchanged.
      auto without = store().optimizer_job_without_member("run-1", id, "request");
      ASSERT_TRUE(without) << without.error().to_string();
      Json less = payload;
      less.erase("request");
      EXPECT_EQ(Json(without->first.payload), less);
      // Only the jobs written by the first road are claimed here. Those of the second road are
      // held already, and one claim for each generation is enough to check the text handed over.
      if (road == 0) {
        auto held = store().claim_optimizer_job_holding_member("run-1", id, "lease-" + id,
                                                               "worker-1", 3600, "request");
        ASSERT_TRUE(held && *held) << (held ? "not claimed" : held.error().to_string());
        EXPECT_EQ((*held)->member_text, pending_request_text(generations[g])) << "byte for byte";
      }
    }
  }
  EXPECT_EQ(*store().release_unused_candidate_objects("run-1"), 0u);
  // The jobs complete: their payloads refer to no request object any more.
  for (int road = 0; road < 3; ++road)
    for (int g = 0; g < 3; ++g) {
      OptimizerJob job = *store().optimizer_job("run-1", "p" + std::to_string(road) + "-" +
                                                             std::to_string(g));
      // The request is taken out and an outcome put in, then the whole job is written again. With
      // that, the last references from this job to the request's objects are gone.
      job.payload.erase("request");
      job.payload["runtime_outcome"] = Json::object();
      ASSERT_TRUE(store().record_optimizer_job(job));
    }
  // All four objects have lost their last user, so the release that returned 0 a moment ago now
  // removes every one of them.
  EXPECT_EQ(*store().release_unused_candidate_objects("run-1"), 4u);
}

TEST_F(OptimizerJobQueueTest, AMissingOrAlteredRequestCandidateFailsEveryReadNamingRunJobAndDigest) {
  OptimizerJob job = add_job("p");
  job.kind = OptimizerJobKind::Proposer;
  // The request has one candidate and no parent, so a single object is stored, and its digest can
  // be read without choosing among rows.
  ASSERT_TRUE(store().record_optimizer_job(
      job, pending_proposer_payload_text({{"c0:0.5"}, std::nullopt})));
  const std::string digest =
      rows(store().connection(), "SELECT digest FROM candidate_objects").at(0).at(0);
  const Rows before = job_row("p");
  for (const char* change : {"UPDATE candidate_objects SET object_json = '{}'",
                             "DELETE FROM candidate_objects"}) {
    SCOPED_TRACE(change);
    sql(change);
    // Four calls are tried and their errors collected, so the same three facts are asked of each:
    // the run, the job and the digest. The claim belongs in the list because it hands out the
    // request's text.
    std::vector<std::string> errors;
    auto read = store().optimizer_job("run-1", "p");
    ASSERT_FALSE(read) << "never a payload short of a candidate";
    errors.push_back(read.error().to_string());
    auto text = store().read_optimizer_job_payload_text("run-1", "p", [](std::string_view) {});
    ASSERT_FALSE(text);
    errors.push_back(text.error().to_string());
    auto member = store().optimizer_job_payload_member_text("run-1", "p", "request");
    ASSERT_FALSE(member);
    errors.push_back(member.error().to_string());
    // The claim must fail before it leases the job. The row comparison at the end of the loop
    // would show a lease, an attempt or a status left behind.
    auto held = store().claim_optimizer_job_holding_member("run-1", "p", "lease", "worker-1",
                                                           3600, "request");
    ASSERT_FALSE(held) << "never a request short of a candidate";
    errors.push_back(held.error().to_string());
    for (const std::string& error : errors) {
      EXPECT_NE(error.find("run-1"), std::string::npos) << error;
      EXPECT_NE(error.find("optimizer job \"p\""), std::string::npos) << error;
      EXPECT_NE(error.find("sha256 " + digest), std::string::npos) << error;
    }
    EXPECT_EQ(job_row("p"), before) << "the job's row is not changed, nor claimed";
  }
}

// A proposer job in each state its reader meets, read without its request and its request
// summary: the whole job less those members, each member said to be there when it was; the
// candidate objects of the members cut are not needed, those of a member kept still are.
TEST_F(OptimizerJobQueueTest, AJobReadWithoutItsCandidateMembersIsTheWholeJobLessThem) {
  const RequestGeneration generation{{"c0:0.5", "c1:0.25"}, "c1"};
  struct Case {
    std::string_view id;
    std::string payload;
    OptimizerJobStatus status;
    bool request;
    bool summary;
  };
  // The two flags say which of the cut members each payload has. Pending and running jobs carry
  // the request, a completed one the summary. One case has a summary without any object in it, and
  // one has neither member.
  const Case cases[] = {
      {"pending", pending_proposer_payload_text(generation), OptimizerJobStatus::Pending, true,
       false},
      {"running", pending_proposer_payload_text(generation), OptimizerJobStatus::Running, true,
       false},
      {"completed", completed_proposer_payload(2), OptimizerJobStatus::Completed, false, true},
      {"completed, no objects", R"({"effect":"q","request_summary":{"candidates":["plain"]},)"
                                R"("runtime_outcome":{"ok":true}})",
       OptimizerJobStatus::Completed, false, true},
      {"completed, no summary", R"({"effect":"q","runtime_outcome":{"ok":true}})",
       OptimizerJobStatus::Completed, false, false},
  };
  constexpr std::string_view kCut[] = {"request", "request_summary"};
  std::vector<OptimizerJob> lean;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    OptimizerJob job = add_job(std::string(c.id));
    job.kind = OptimizerJobKind::Proposer;
    // A running job needs a real lease, so it is stored as pending first and then claimed and
    // marked below. The other statuses can be written directly.
    job.status = c.status == OptimizerJobStatus::Running ? OptimizerJobStatus::Pending : c.status;
    ASSERT_TRUE(store().record_optimizer_job(job, c.payload));
    if (c.status == OptimizerJobStatus::Running) {
      claim(job.job_id, "lease");
      ASSERT_TRUE(*store().mark_optimizer_job_running("run-1", job.job_id, "lease", 3600));
    }
    OptimizerJob whole = *store().optimizer_job("run-1", job.job_id);
    ASSERT_EQ(whole.status, c.status);
    auto read = store().optimizer_job_without_members("run-1", job.job_id, kCut);
    ASSERT_TRUE(read) << read.error().to_string();
    // The flags come back in the order of the keys asked for, the request first and then the
    // summary.
    EXPECT_EQ(read->second, (std::vector<bool>{c.request, c.summary}));
    for (std::string_view key : kCut) whole.payload.erase(std::string(key));
    EXPECT_EQ(read->first, whole);
    lean.push_back(std::move(read->first));
  }
  // The request gives two objects, c0 and c1, shared by the pending and running jobs. The
  // completed job's summary gives three more, for although the ids overlap the texts differ. That
  // makes five.
  ASSERT_EQ(rows(store().connection(), "SELECT COUNT(*) FROM candidate_objects"),
            (Rows{{"5"}}));
  // From here on any read that tries to fill in a reference has to fail. The lean reads were kept
  // from the first loop, so the second one can show that they still give the same jobs.
  sql("DELETE FROM candidate_objects");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    const std::string id(c.id);
    auto read = store().optimizer_job_without_members("run-1", id, kCut);
    ASSERT_TRUE(read) << "what is not read needs no object: " << read.error().to_string();
    EXPECT_EQ(read->first, lean[i]);
    // Each member that refers to an object fails the read that keeps it, naming the object.
    for (std::string_view kept : kCut) {
      // Cutting one of the two members keeps the other, so each job is read twice, once with each
      // member left in.
      const std::string_view other = kept == kCut[0] ? kCut[1] : kCut[0];
      auto keeping = store().optimizer_job_without_member("run-1", id, other);
      // For the completed job the summary is what refers to objects; for the pending and running
      // ones it is the request. The remaining two cases refer to none, so both of their reads
      // succeed even with the objects gone.
      const bool refers = c.id == "completed" ? kept == "request_summary"
                                              : c.request && kept == "request";
      ASSERT_EQ(keeping.has_value(), !refers) << kept;
      if (refers) {
        EXPECT_NE(keeping.error().to_string().find("optimizer job \"" + id + "\""),
                  std::string::npos)
            << keeping.error().to_string();
      }
    }
  }
}

TEST(RetryDelay, DoublesPerEarlierAttemptUpToTwoHundredFiftySixTimes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t backoff;
    std::uint32_t attempt;
    std::uint64_t delay;
  };
  // The delay is the backoff times 2 to the power of attempt - 1, with the power held at 8: for a
  // backoff of 2, attempt 3 gives 8, and attempts 9 and beyond give 512. Attempt 0 counts as 1.
  // Half the maximum at attempt 3 would be multiplied by 4, so it stops at the maximum. The last
  // case is the largest backoff whose product with 256 still fits.
  const Case cases[] = {
      {2, 0, 2},
      {2, 1, 2},
      {2, 2, 4},
      {2, 3, 8},
      {2, 9, 512},
      {2, 10, 512},
      {2, 4294967295u, 512},
      {0, 1, 1},
      {0, 5, 1},  // never below a second
      {kMax, 1, kMax},
      {kMax / 2, 3, kMax},
      {kMax / 256, 9, kMax / 256 * 256},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_delay_seconds(RetryPolicy{3, c.backoff, {}}, c.attempt), c.delay)
        << "backoff " << c.backoff << " attempt " << c.attempt;
}

TEST_F(OptimizerJobQueueTest, WholeRowWritesAndTheRegistrySideWriter) {
  OptimizerJobRowView view;
  view.job_id = "annotation:frame-1";
  view.candidate_id = "cand-1";
  view.sensor_frame_id = "frame-1";
  view.kind = OptimizerJobKind::Annotation;
  view.status = OptimizerJobStatus::Completed;
  view.payload = Json{{"n", 1}};
  // The attempt, lease and retry policy are not part of this view, so a new row gets the values
  // seen in the query below: attempt 1, no lease, and a policy of a single attempt without
  // backoff.
  ASSERT_TRUE(upsert_optimizer_job_tx(store().connection(), "run-1", view));
  EXPECT_EQ(rows(store().connection(),
                 "SELECT kind, status, sensor_frame_id, attempt, lease_id, retry_policy_json, "
                 "failure_json, payload_json FROM optimizer_jobs"),
            (Rows{{"annotation", "completed", "frame-1", "1", "NULL",
                   R"({"backoff_seconds":0,"max_attempts":1,"retryable_failure_types":[]})", "NULL",
                   R"({"n":1})"}}));

  // A whole-row upsert keeps the frame id; the registry writer resets attempt and lease id but
  // keeps the worker and its times.
  auto job = *store().optimizer_job("run-1", "annotation:frame-1");
  job.attempt = 4;
  job.lease_id = "l";
  job.worker_id = "w";
  job.leased_at = "2026-01-01 00:00:00";
  ASSERT_TRUE(store().record_optimizer_job(job));
  // The job read back has no member for the sensor frame, so this comparison cannot show that the
  // frame was kept; the query after the next write does.
  EXPECT_EQ(*store().optimizer_job("run-1", job.job_id), job);
  // Writing the view again puts the attempt back from 4 to 1 and clears the lease id, yet worker
  // "w" and its time stay, as the writer does not touch those columns.
  ASSERT_TRUE(upsert_optimizer_job_tx(store().connection(), "run-1", view));
  EXPECT_EQ(
      rows(store().connection(),
           "SELECT sensor_frame_id, attempt, lease_id, worker_id, leased_at FROM optimizer_jobs"),
      (Rows{{"frame-1", "1", "NULL", "w", "2026-01-01 00:00:00"}}));

  // A payload must be a JSON object, so an array is refused. The view keeps this bad value on
  // purpose for the next step.
  view.payload = Json::array();
  EXPECT_FALSE(upsert_optimizer_job_tx(store().connection(), "run-1", view));

  // A payload given as its text is stored as given, in place of the value, and read back; a
  // text that is not an object's is refused like such a value.
  view.payload_text = R"({"a":[1,2],"b":"x"})";
  // view.payload is still the array that was just refused. The write succeeds because the text
  // takes its place, so the value is not looked at when a text is given.
  ASSERT_TRUE(upsert_optimizer_job_tx(store().connection(), "run-1", view));
  EXPECT_EQ(rows(store().connection(), "SELECT payload_json FROM optimizer_jobs"),
            (Rows{{R"({"a":[1,2],"b":"x"})"}}));
  EXPECT_EQ(store().optimizer_job("run-1", view.job_id)->payload,
            (JsonObject{{"a", Json::array({1, 2})}, {"b", "x"}}));
  view.payload_text = "[1]";
  EXPECT_FALSE(upsert_optimizer_job_tx(store().connection(), "run-1", view));
}

// Jobs written several a statement store what one statement a job stores, rowids included,
// for every count around the statement's four rows, with a job stored before among them.
TEST_F(OptimizerJobQueueTest, RegistryJobsWrittenTogetherStoreTheRowsOfOneWriteAJob) {
  // A deque keeps its elements where they are when more are added at the end, so the views can go
  // on pointing at earlier texts. A vector could move its strings as it grows.
  std::deque<std::string> texts;  // the payload texts the views refer to
  const auto views = [&](std::size_t count) {
    std::vector<OptimizerJobRowView> out;
    constexpr OptimizerJobKind kKinds[] = {OptimizerJobKind::Annotation,
                                           OptimizerJobKind::Verification,
                                           OptimizerJobKind::Subagent};
    // The remainders by 2, 3, 4 and 5 are mixed so that missing candidates, missing frames,
    // failures and the two forms of payload fall on different rows. A value bound to the wrong row
    // or column of a statement with several rows would then show.
    for (std::size_t i = 0; i < count; ++i) {
      OptimizerJobRowView view;
      view.job_id = "job-" + std::to_string(count) + "-" + std::to_string(i);
      if (i % 3 != 2) view.candidate_id = "cand-" + std::to_string(i);
      if (i % 4 != 1) view.sensor_frame_id = "frame-" + std::to_string(i / 3);
      view.kind = kKinds[i % 3];
      view.status = i % 5 == 3 ? OptimizerJobStatus::Failed : OptimizerJobStatus::Completed;
      if (i % 5 == 3) view.failure = failure();
      if (i % 2 == 0)
        view.payload_text = texts.emplace_back(R"({"i":")" + std::to_string(i) + R"("})");
      else
        view.payload = Json{{"n", i}, {"text", "caf\xc3\xa9 \"q\""}};
      out.push_back(std::move(view));
    }
    return out;
  };
  const std::string columns =
      "SELECT rowid, job_id, kind, status, candidate_id, sensor_frame_id, attempt, lease_id, "
      "worker_id, retry_policy_json, failure_json, payload_json FROM optimizer_jobs "
      "ORDER BY rowid";
  // With four rows a statement, 1 to 3 stay below one, 4 and 8 fill whole ones, and 5, 9 and 13
  // leave one row over. 7 is one short of two full statements.
  for (std::size_t count : {1, 2, 3, 4, 5, 7, 8, 9, 13}) {
    SCOPED_TRACE("count " + std::to_string(count));
    const auto jobs = views(count);
    // The second job was stored before, leased: both writes make it a registry job again in
    // its place.
    auto stored = OptimizerJob::make(jobs[std::min<std::size_t>(1, count - 1)].job_id, "run-1",
                                     OptimizerJobKind::Rollout);
    stored.attempt = 3;
    stored.lease_id = "lease";
    stored.worker_id = "worker";
    const auto reset = [&] {
      sql("DELETE FROM optimizer_jobs");
      ASSERT_TRUE(store().record_optimizer_job(stored));
    };
    // Both ways of writing have to start from the same table. Since the comparison includes
    // rowids, the job stored beforehand must again be the first row before the second way is
    // tried.
    reset();
    for (const OptimizerJobRowView& job : jobs)
      ASSERT_TRUE(upsert_optimizer_job_tx(store().connection(), "run-1", job));
    // The rows written one by one are the reference. They are read before the table is cleared
    // again for the grouped write.
    const Rows one_a_statement = rows(store().connection(), columns);
    reset();
    auto written = upsert_optimizer_jobs_tx(store().connection(), "run-1", jobs);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(rows(store().connection(), columns), one_a_statement);
    EXPECT_EQ(one_a_statement.size(), count);
  }

  // A payload that is not an object's anywhere among them writes none of them.
  sql("DELETE FROM optimizer_jobs");
  auto jobs = views(6);
  // The bad payload is the sixth of six, which puts it after the first group of four. The count of
  // 0 shows that the valid jobs before it are not stored either.
  jobs[5].payload_text = "[1]";
  EXPECT_FALSE(upsert_optimizer_jobs_tx(store().connection(), "run-1", jobs));
  EXPECT_EQ(rows(store().connection(), "SELECT count(*) FROM optimizer_jobs"), (Rows{{"0"}}));
}

TEST_F(OptimizerJobQueueTest, StoredRowsReadBackOrFailNamingTheRow) {
  add_job("job-1");
  // Two stored forms are read leniently: the spelling "canceled" gives the status Cancelled, and a
  // negative attempt gives 0, since the job's count has no sign.
  sql("UPDATE optimizer_jobs SET status = 'canceled', attempt = -3");
  auto job = store().optimizer_job("run-1", "job-1");
  ASSERT_TRUE(job) << job.error().to_string();
  EXPECT_EQ(job->status, OptimizerJobStatus::Cancelled);
  EXPECT_EQ(job->attempt, 0u);

  struct Case {
    std::string_view update;
    std::string_view message;
  };
  // Each case damages one column and expects the message to name it, together with the reason. The
  // names are matched exactly: "Rollout" with a capital is not a known kind.
  const Case cases[] = {
      {"kind = 'Rollout'",
       "conversion failure of column 2 (kind): optimizer invariant violated: unknown optimizer "
       "job kind \"Rollout\""},
      {"status = 'done'", "unknown optimizer job status \"done\""},
      {"retry_policy_json = '{\"max_attempts\":1}'",
       "column 12 (retry_policy_json): json error: missing field `backoff_seconds`"},
      {"failure_json = '{}'", "column 13 (failure_json): json error: missing field"},
      {"payload_json = '[1]'", "column 14 (payload_json)"},
      {"payload_json = '{'", "column 14 (payload_json): json error: EOF while parsing"},
  };
  for (const auto& c : cases) {
    // Each round begins with a sound row and deletes it at the end, so the damage of one case
    // cannot be the reason that the next one fails.
    add_job("bad");
    sql("UPDATE optimizer_jobs SET " + std::string(c.update) + " WHERE job_id = 'bad'");
    auto read = store().maybe_optimizer_job("run-1", "bad");
    ASSERT_FALSE(read) << c.update;
    // A value that does not convert is reported as an SQLite error that names the column. The same
    // policy text read during recovery, further down, is reported as a JSON error.
    EXPECT_TRUE(read.error().is<OptimizerError::Sqlite>());
    const std::string text = read.error().to_string();
    EXPECT_NE(text.find("stored optimizer job run_id=\"run-1\" job_id=\"bad\""), std::string::npos)
        << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    sql("DELETE FROM optimizer_jobs WHERE job_id = 'bad'");
  }

  // Recovery reads the policy of every expired job and names the one that does not read.
  add_job("bad");
  // The lease is long expired, so recovery takes the job up and needs its policy to choose between
  // a retry and the end. The text null is valid JSON but no policy, and recovery must fail and not
  // pick a default.
  sql("UPDATE optimizer_jobs SET status = 'running', lease_expires_at = '2020-01-01 00:00:00', "
      "retry_policy_json = 'null' WHERE job_id = 'bad'");
  auto recovered = store().recover_expired_optimizer_jobs("run-1");
  ASSERT_FALSE(recovered);
  EXPECT_TRUE(recovered.error().is<OptimizerError::Json>());
  EXPECT_NE(recovered.error().to_string().find("job_id=\"bad\": retry_policy_json"),
            std::string::npos)
      << recovered.error().to_string();
}

TEST_F(OptimizerJobQueueTest, UnknownJobsAndRuns) {
  auto missing = store().optimizer_job("run-1", "nope");
  // optimizer_job is for callers that expect the job to exist, so a missing one is an error.
  // maybe_optimizer_job and the moves below treat it as an ordinary answer and give nothing or
  // false.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "configuration error: optimizer job does not exist run_id=run-1 job_id=nope");
  EXPECT_FALSE(*store().maybe_optimizer_job("run-1", "nope"));
  EXPECT_FALSE(*store().optimizer_job_claimable("run-1", "nope"));
  EXPECT_FALSE(*store().claim_optimizer_job("run-1", "nope", "l", std::nullopt, 60));
  EXPECT_FALSE(*store().mark_optimizer_job_running("run-1", "nope", "l", 60));
  EXPECT_FALSE(*store().schedule_optimizer_job_retry("run-1", "nope", "l", 1, failure()));
  EXPECT_FALSE(*store().schedule_terminal_optimizer_job_retry("run-1", "nope", 1, failure()));

  auto orphan =
      store().record_optimizer_job(OptimizerJob::make("j", "no-run", OptimizerJobKind::Proposer));
  // A job whose run does not exist is refused by the foreign key, which is why the fixture inserts
  // a run before it adds any job.
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().to_string().find("FOREIGN KEY"), std::string::npos);
}

TEST_F(OptimizerJobQueueTest, EightClaimersLeaseEachJobExactlyOnce) {
  constexpr int kJobs = 40;
  constexpr int kThreads = 8;
  for (int i = 0; i < kJobs; ++i) add_job("job-" + std::to_string(i));

  // One counter per job, raised by whichever thread wins it. A total could hide one job leased
  // twice and another not at all; separate counters cannot.
  std::vector<std::atomic<int>> leases(kJobs);
  std::mutex errors_mutex;
  std::vector<std::string> errors;
  {
    // The threads live in a block of their own because a jthread joins when it is destroyed. Past
    // the closing brace all of them have finished, so the errors can be read without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread opens its own store on the same file. The claims then compete through
        // separate connections, and it is the database that has to keep them apart.
        auto store = WorkspaceStore::open_existing(db());
        if (!store) {
          std::lock_guard lock(errors_mutex);
          errors.push_back(store.error().to_string());
          return;
        }
        for (int k = 0; k < kJobs; ++k) {
          // 7 and 40 have no common divisor, so k * 7 passes through all 40 jobs once, and t * 5
          // shifts the start: thread 0 goes 0, 7, 14 and thread 1 goes 5, 12, 19. The threads
          // therefore meet on different jobs at different moments.
          const int i = (k * 7 + t * 5) % kJobs;  // each thread in its own order
          const std::string lease = "lease-" + std::to_string(t) + "-" + std::to_string(i);
          auto claimed = store->claim_optimizer_job("run-1", "job-" + std::to_string(i), lease,
                                                    "worker-" + std::to_string(t), 3600);
          if (!claimed) {
            std::lock_guard lock(errors_mutex);
            errors.push_back(claimed.error().to_string());
          } else if (*claimed) {
            leases[i].fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Exactly one lease per job rules out both a job handed to two threads and a job that nobody
  // got. The query after it confirms the same from the rows: each is leased, at attempt 1.
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(leases[i].load(), 1) << "job-" << i;
  EXPECT_EQ(column(store().connection(),
                   "SELECT COUNT(*) FROM optimizer_jobs WHERE status = 'leased' AND attempt = 1"),
            (std::vector<std::string>{std::to_string(kJobs)}));
}

}  // namespace
}  // namespace tavro_optimizer_platform::workspace
