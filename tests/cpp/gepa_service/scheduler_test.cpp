// The scheduler against a real service database, with a scripted engine step: the request
// lifecycle, claims, leases, the primary slot's work, run control, the manual step and the
// worker loop's retry bound.
#include "tavro_gepa_service/runs/service_recovery.hpp"
#include "tavro_gepa_service/scheduling/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "tavro_gepa/state/cursor.hpp"
#include "tavro_gepa_service/runs/service_cursors.hpp"
#include "tavro_gepa_service/scheduling/cancelled_runs.hpp"
#include "tavro_gepa_service/scheduling/manual_step.hpp"
#include "tavro_gepa_service/scheduling/run_control.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;
using platform::TavroOptimizerConfig;
using platform::workspace::RunRequestQueue;
using tavro_gepa::GepaAdvanceOutcome;
using tavro_gepa::GepaCursor;
using tavro_gepa::GepaCursorPhase;
using tavro_gepa::GepaExecutionOptions;
using tavro_gepa::GepaTickAction;
using Kind = GepaTickAction::Kind;
using namespace std::chrono_literals;

// An engine step that answers from a script and records what it was given. An empty script
// answers "not terminal".
class ScriptedStep {
 public:
  using Answer = std::function<platform::Result<GepaAdvanceOutcome>(const TavroOptimizerConfig&)>;

  // Answers are used up in the order they were pushed, one for each engine call, whichever worker
  // makes it. The lock is needed because a step may run on another thread.
  void push(Answer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }
  // The outcome is captured by value, so the caller's copy may change or go away before the step
  // is called.
  void push(GepaAdvanceOutcome outcome) {
    push([outcome](const TavroOptimizerConfig&) -> platform::Result<GepaAdvanceOutcome> {
      return outcome;
    });
  }
  void push_error(OptimizerError error) {
    push([error](const TavroOptimizerConfig&) -> platform::Result<GepaAdvanceOutcome> {
      return platform::fail(error);
    });
  }
  // The returned function holds a bare pointer to this object, which must therefore outlive it. In
  // the fixture script_ is declared before settings_, so the settings that keep the function are
  // destroyed first.
  EngineStep step() {
    return [this](TavroOptimizerConfig config, GepaExecutionOptions options) {
      Answer answer;
      {
        // The lock covers recording the call and taking the answer, and is released before the
        // answer runs. An answer may block for long, as in the pause test, and holding the lock
        // would stall push and call_count meanwhile.
        std::lock_guard lock(mutex_);
        calls.push_back({config, options});
        if (!script_.empty()) {
          answer = std::move(script_.front());
          script_.pop_front();
        }
      }
      // An empty std::function means that the script had run out.
      if (!answer)
        return platform::Result<GepaAdvanceOutcome>(
            GepaAdvanceOutcome::phase_moved(config.run.run_id, "generation_start", "moved"));
      return answer(config);
    };
  }
  std::size_t call_count() {
    std::lock_guard lock(mutex_);
    return calls.size();
  }

  // Tests read this directly without the lock, which is fine once the tick that filled it has
  // returned on the same thread. Use call_count when a step may still be running.
  std::vector<std::pair<TavroOptimizerConfig, GepaExecutionOptions>> calls;

 private:
  std::mutex mutex_;
  std::deque<Answer> script_;
};

// Leaves result empty, which the scheduler must cope with: a terminal outcome need not carry one.
GepaAdvanceOutcome terminal(std::string run_id, std::string status, std::string message) {
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::terminal(std::move(run_id), std::move(status));
  outcome.message = std::move(message);
  outcome.terminal = true;
  return outcome;
}

// Adds to a terminal outcome the result from which the request row takes its best candidate and
// manifest path.
GepaAdvanceOutcome completed(std::string run_id, std::string best) {
  GepaAdvanceOutcome outcome = terminal(run_id, "completed", "GEPA run completed");
  outcome.result.emplace();
  outcome.result->best_candidate = Json{{"candidate_id", best}};
  // Just text to be carried to the row; the helper writes no file there.
  outcome.result->manifest_path = "/runs/" + run_id + "/result_manifest.json";
  outcome.result->cost_usd = 0.25;
  return outcome;
}

// Gives each test its own service database and output directory, with the scripted step in place
// of the engine. Workers are nothing but the id strings passed to tick, so one thread can play
// several slots. The helpers open a fresh connection for each call and so see what has been
// committed, not what a tick holds in memory.
class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GEPA_HOME", (dir_.path() / "home").c_str(), 1);
    db_ = dir_.path() / "service.sqlite";
    // Opening creates the database. It has to happen here because store() uses open_existing.
    ASSERT_TRUE(platform::workspace::WorkspaceStore::open(db_));
    settings_.db_path = db_;
    settings_.step = script_.step();
  }

  WorkspaceStore store() { return std::move(*WorkspaceStore::open_existing(db_)); }

  // Queues a run and returns its request id, which is not the run id: row and cursor take the
  // former, control_run and step_run the latter.
  std::string submit(std::string run_id, std::int64_t priority = 0,
                     std::string cache_namespace = "", bool manual = false) {
    auto config = TavroOptimizerConfig::defaults();
    config.run.run_id = run_id;
    config.run.output_dir = dir_.path() / "runs";
    // Any number above zero would do; the stop test relies on it to show that the 0 seen by the
    // engine comes from the stop.
    config.gepa.max_generations = 4;
    // An empty argument leaves the default namespace, under which runs do not block one another.
    if (!cache_namespace.empty()) config.cache.namespace_ = cache_namespace;
    auto db = store();
    RunRequestQueue queue(db);
    auto submitted = queue.submit_run_config_with_identity(
        config, "test", priority, manual, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(submitted) << submitted.error().to_string();
    return submitted->request.request_id;
  }

  // Reads the row anew each time, so a value kept in a variable is a snapshot. The request must
  // exist, since the result is dereferenced unchecked.
  WorkspaceRunRequestStatus row(const std::string& request_id) {
    auto db = store();
    return *RunRequestQueue(db).run_request(request_id);
  }

  void sql(const std::string& statement) {
    auto db = store();
    ASSERT_TRUE(db.connection().execute(statement)) << statement;
  }

  // Does one unit of work as the given worker. No KeptRun is passed, so consecutive ticks share
  // nothing but the databases; a worker finds its run again through the lease in the row.
  platform::Result<GepaTickOutcome> tick(const std::string& worker, bool manual = false,
                                         bool primary = false) {
    TickRequest request;
    request.worker_id = worker;
    request.include_manual_step = manual;
    request.primary = primary;
    return tick_next_unit_inner(settings_, request);
  }

  // Gives nullopt both when the run's workspace is absent or cannot be opened and when it holds no
  // cursor yet.
  std::optional<GepaCursor> cursor(const std::string& request_id) {
    auto run_store = run_workspace_store(row(request_id));
    if (!run_store || !*run_store) return std::nullopt;
    return *load_gepa_cursor(**run_store, row(request_id).run_id);
  }

  // Run control and manual steps take a configuration instead of TickSettings; it names the same
  // database, so both sides act on the same rows.
  GepaServiceRuntime runtime() {
    GepaServiceRuntime runtime;
    runtime.config = GepaServiceConfig::make(db_.string(), "127.0.0.1:0");
    return runtime;
  }

  // Declared first and so destroyed last, after the members that refer to files below it.
  platform::test_support::TempDir dir_;
  std::filesystem::path db_;
  ScriptedStep script_;
  TickSettings settings_;
};

constexpr const char* kSlot1 = "w-slot-01";

// Follows one request through its ticks: claim, start, an engine step that moves on, and an engine
// step that completes. Most tests below repeat the first two ticks merely to reach "running".
TEST_F(Scheduler, QueuedLeasedRunningCompleted) {
  const auto id = submit("life");
  auto idle = tick("w-slot-02");
  ASSERT_TRUE(idle);
  // The first tick claims and does nothing else.
  ASSERT_TRUE(idle->run_request);
  EXPECT_EQ(idle->action.kind, Kind::RunRequestClaimed);
  EXPECT_EQ(idle->message, "run request claimed");
  EXPECT_EQ(row(id).status, "leased");
  // Compares the beginning only, since the rest of the lease id varies with the time.
  EXPECT_EQ(row(id).lease_id->rfind("lease_w-slot-02_", 0), 0u);

  auto started = tick("w-slot-02");
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(started->action.kind, Kind::RunRequestStarted);
  EXPECT_EQ(started->message, "run request started");
  EXPECT_EQ(row(id).status, "running");
  // Starting makes the workspace and the first cursor without calling the engine, so scripted
  // answers are not used up by the first two ticks.
  EXPECT_EQ(script_.call_count(), 0u);
  const auto first = cursor(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->phase, GepaCursorPhase::Initializing);
  // The cursor's metadata points from the run's own workspace back to the service database and the
  // request.
  EXPECT_EQ(first->metadata,
            (Json{{"service_db_path", platform::display_path(db_)}, {"service_request_id", id}}));

  auto moved = tick("w-slot-02");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->terminal);
  EXPECT_EQ(moved->message, "moved");
  ASSERT_EQ(script_.call_count(), 1u);
  // The engine's check reads only the cancelled status: the tick holds and renews the lease.
  const auto& source = *script_.calls[0].second.cancellation;
  EXPECT_EQ(source.run_request_id, id);
  EXPECT_EQ(source.lease_id, std::nullopt);

  // The earlier engine step found an empty script and got the default answer; from here the
  // outcome is chosen.
  script_.push(completed("life", "cand-7"));
  auto done = tick("w-slot-02");
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(done->terminal);
  ASSERT_TRUE(done->result);
  const auto finished = row(id);
  EXPECT_EQ(finished.status, "completed");
  EXPECT_EQ(finished.best_candidate_id, "cand-7");
  EXPECT_EQ(finished.result_manifest_path, "/runs/life/result_manifest.json");
  // The terminal write also gives up the lease, which is what frees the slot for other work.
  EXPECT_EQ(finished.lease_id, std::nullopt);
  // Nothing held any more: the next tick waits.
  auto after = tick("w-slot-02");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->run_request);
  EXPECT_EQ(after->message, "no queued run requests");
}

// A worker keeps its service connection from one tick to the next, idle or not: what other
// connections wrote meanwhile is seen, a tick for another database opens that one, and a tick
// that fails keeps none.
TEST_F(Scheduler, AWorkerKeepsItsServiceConnectionBetweenTicksUntilOneFails) {
  // Belongs to the caller and is passed by pointer, so it must live across the ticks that share
  // it.
  KeptRun kept;
  auto tick_with = [&](const TickSettings& settings, bool primary) {
    TickRequest request;
    request.worker_id = kSlot1;
    request.primary = primary;
    request.kept_run = &kept;
    return tick_next_unit_inner(settings, request);
  };
  auto idle = tick_with(settings_, false);
  ASSERT_TRUE(idle) << idle.error().to_string();
  EXPECT_EQ(idle->message, "no queued run requests");
  // An idle tick has no run to keep, yet the service connection stays open.
  ASSERT_TRUE(kept.service_store);
  EXPECT_EQ(kept.service_store->path(), db_);

  // Queued on another connection after the idle tick; the primary's housekeeping goes over
  // the kept connection too.
  const auto id = submit("seen");
  auto claimed = tick_with(settings_, true);
  ASSERT_TRUE(claimed) << claimed.error().to_string();
  ASSERT_TRUE(claimed->run_request);
  EXPECT_EQ(claimed->run_request->request_id, id);
  auto started = tick_with(settings_, false);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(row(id).status, "running");
  ASSERT_TRUE(kept.service_store);
  EXPECT_EQ(kept.service_store->path(), db_);

  // Same worker and same KeptRun with another path: the kept connection must be replaced, or the
  // tick would look for work in the wrong database.
  TickSettings other = settings_;
  other.db_path = dir_.path() / "other.sqlite";
  ASSERT_TRUE(WorkspaceStore::open(other.db_path));
  auto elsewhere = tick_with(other, false);
  ASSERT_TRUE(elsewhere) << elsewhere.error().to_string();
  EXPECT_EQ(elsewhere->message, "no queued run requests");
  ASSERT_TRUE(kept.service_store);
  EXPECT_EQ(kept.service_store->path(), other.db_path);

  // The open fails, the kept connection is dropped, and the failed tick must not leave an empty
  // database behind at that path.
  TickSettings missing = settings_;
  missing.db_path = dir_.path() / "missing.sqlite";
  EXPECT_FALSE(tick_with(missing, false));
  EXPECT_FALSE(kept.service_store);
  EXPECT_FALSE(std::filesystem::exists(missing.db_path));
}

// Each case takes a new request through claim and start, then lets one scripted step end it. The
// slot is free again afterwards, so the next case can claim its own request.
TEST_F(Scheduler, HowAnEngineStepEndsTheRequest) {
  struct Case {
    std::string name;
    std::function<void(ScriptedStep&)> script;
    std::string status;
    Json error;
  };
  // The scripted outcomes carry the run id "r" although the run is named after the case. The
  // request that ends is the one the worker holds, not one looked up from the outcome.
  const std::vector<Case> cases = {
      {"cancelled_error", [](ScriptedStep& s) { s.push_error(OptimizerError::Cancelled{"x"}); },
       "cancelled", Json{{"reason", "cancelled during GEPA tick"}}},
      {"container_error", [](ScriptedStep& s) { s.push_error(OptimizerError::container("down")); },
       "failed",
       Json{{"error_code", "tavro_optimizer_container_error"},
            {"message", "container error: down"}}},
      {"terminal_cancelled",
       [](ScriptedStep& s) { s.push(terminal("r", "cancelled", "GEPA run cancelled")); },
       "cancelled", Json{{"reason", "cancelled during GEPA tick"}}},
      {"terminal_without_result",
       [](ScriptedStep& s) { s.push(terminal("r", "failed", "GEPA run already failed")); },
       "failed",
       Json{{"error_code", "tavro_optimizer_failed"}, {"message", "GEPA run already failed"}}},
      // The engine's message is fixed; the failure it recorded in the run's cursor says why.
      {"terminal_with_a_recorded_failure",
       [](ScriptedStep& s) {
         // This answer writes to the run's workspace before returning, as the scheduler takes the
         // "details" of the error from the cursor stored there.
         s.push([](const TavroOptimizerConfig& config) -> platform::Result<GepaAdvanceOutcome> {
           auto run_store = TAVRO_TRY(WorkspaceStore::open_existing(
               config.run.output_dir / config.run.run_id / "workspace.sqlite"));
           GepaCursor cursor = GepaCursor::create(config.run.run_id);
           cursor.phase = GepaCursorPhase::Failed;
           // The new checkpoint needs the next sequence number to become the latest one; otherwise
           // the cursor from the start tick would be read back.
           cursor.checkpoint_sequence =
               TAVRO_TRY(next_cursor_sequence(run_store, config.run.run_id));
           cursor.error_summary =
               Json{{"failure", {{"error_code", "tavro_optimizer_proposer_error"},
                                 {"message", "proposer error: the agent is gone"}}}};
           TAVRO_TRY_VOID(persist_cursor_checkpoint(run_store, cursor, "failed", "failed"));
           return terminal(config.run.run_id, "failed", "GEPA runtime job failed: effect:1");
         });
       },
       "failed",
       Json{{"error_code", "tavro_optimizer_failed"},
            {"message", "GEPA runtime job failed: effect:1"},
            {"details",
             {{"error_code", "tavro_optimizer_proposer_error"},
              {"message", "proposer error: the agent is gone"}}}}},
  };
  for (const auto& c : cases) {
    const auto id = submit(c.name);
    // Two ticks, claim and start, come before the scripted answer is pushed.
    ASSERT_TRUE(tick(kSlot1));
    ASSERT_TRUE(tick(kSlot1));
    c.script(script_);
    auto ended = tick(kSlot1);
    ASSERT_TRUE(ended) << c.name << ": " << ended.error().to_string();
    EXPECT_TRUE(ended->terminal) << c.name;
    EXPECT_EQ(row(id).status, c.status) << c.name;
    EXPECT_EQ(row(id).error, c.error) << c.name;
  }
}

TEST_F(Scheduler, ACompletedCursorWhoseWriteFailedIsCompletedFromItsResult) {
  const auto id = submit("late");
  ASSERT_TRUE(tick(kSlot1));
  ASSERT_TRUE(tick(kSlot1));
  // The engine answers a completed cursor with its stored result ("already completed").
  auto again = completed("late", "cand-1");
  // The message differs from that of a first completion, but the result is there, and the row is
  // filled from it just the same.
  again.message = "GEPA run already completed";
  script_.push(again);
  ASSERT_TRUE(tick(kSlot1));
  EXPECT_EQ(row(id).status, "completed");
  EXPECT_EQ(row(id).best_candidate_id, "cand-1");
}

TEST_F(Scheduler, PriorityThenSubmissionOrderAndCacheNamespaceBlocking) {
  const auto low = submit("low", 0);
  // Despite the names, "blocked" outranks "high" (9 against 5) and takes the "shared" namespace
  // first, so "high" is the one that waits. The claims run "blocked" (9), "free" (1), "low" (0),
  // with "high" (5) passed over.
  const auto high = submit("high", 5, "shared");
  const auto blocked = submit("blocked", 9, "shared");
  const auto free_run = submit("free", 1);
  // Highest priority first; its namespace then blocks its sibling even with workers idle.
  EXPECT_EQ(tick("w-slot-01")->run_request->request_id, blocked);
  EXPECT_EQ(tick("w-slot-02")->run_request->request_id, free_run);
  EXPECT_EQ(tick("w-slot-03")->run_request->request_id, low);
  // A fourth worker is idle and "high" is still queued, but it gets nothing while the namespace is
  // held.
  EXPECT_FALSE(tick("w-slot-04")->run_request);
  EXPECT_EQ(row(high).status, "queued");
  // Once the holder ends, the blocked one is claimable.
  script_.push(terminal("blocked", "failed", "x"));
  ASSERT_TRUE(tick("w-slot-01"));  // start
  ASSERT_TRUE(tick("w-slot-01"));  // the failing step
  EXPECT_EQ(row(blocked).status, "failed");
  EXPECT_EQ(tick("w-slot-04")->run_request->request_id, high);
}

TEST_F(Scheduler, ManualRequestsAreNeverClaimedByThePool) {
  const auto manual = submit("manual", 10, "", true);
  // Even the primary slot passes it by, although its priority is 10 and nothing else is queued.
  EXPECT_FALSE(tick("w-slot-00", false, true)->run_request);
  EXPECT_EQ(row(manual).status, "queued");
}

TEST_F(Scheduler, AnExpiredLeaseGoesBackAndTheOldHolderWritesNothing) {
  const auto id = submit("expiring");
  ASSERT_TRUE(tick("w-slot-01"));
  ASSERT_TRUE(tick("w-slot-01"));
  // Copied now, because the takeover replaces the lease id in the row.
  const auto old_lease = *row(id).lease_id;
  // Moves the expiry into the past instead of waiting for a lease to run out.
  sql("UPDATE run_requests SET lease_expires_at = '2000-01-01 00:00:00'");
  // Any claim recovers: slot 02 takes it over under a new lease.
  auto taken = tick("w-slot-02");
  ASSERT_TRUE(taken && taken->run_request);
  EXPECT_EQ(taken->run_request->request_id, id);
  // The reason for the recovery stays on the row after the new claim, with the status the request
  // had before it.
  EXPECT_EQ(row(id).error,
            (Json{{"reason_code", "lease_expired"}, {"recovered_from_status", "running"}}));
  // The old holder still has the row it read; its terminal write is refused.
  WorkspaceRunRequestStatus stale = row(id);
  stale.status = "running";
  stale.lease_id = old_lease;
  script_.push(completed("expiring", "c"));
  auto db = store();
  auto refused = tick_active_run_request(db, stale, settings_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "optimizer invariant violated: run request " + id +
                                             " is no longer owned by lease " + old_lease);
  EXPECT_EQ(row(id).status, "leased");
  // The refusal comes before the engine step: the scripted completion is still waiting unused.
  EXPECT_EQ(script_.call_count(), 0u);
}

TEST_F(Scheduler, ThePrimarySlotClosesCancelledRunsOthersDoNot) {
  // Cancelled while still queued, it has no workspace and so nothing to close; it must not keep
  // the primary slot from finding "live".
  const auto never_started = submit("never");
  const auto live = submit("live");
  {
    auto db = store();
    RunRequestQueue queue(db);
    ASSERT_TRUE(queue.mark_run_request_cancelled(never_started, "cancelled_by_user"));
  }
  ASSERT_TRUE(tick("w-slot-03"));  // claims "live"
  ASSERT_TRUE(tick("w-slot-03"));  // starts it: cursor "initializing"
  // Cancelling changes the request row, while the cursor in the run's workspace still says
  // "initializing". That difference is what marks the run as needing to be closed.
  ASSERT_TRUE(control_run(runtime(), "live", "cancel"));
  // A non-primary idle slot claims nothing and closes nothing.
  auto other = tick("w-slot-03");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->run_request);
  EXPECT_EQ(script_.call_count(), 0u);
  // The primary slot steps the cancelled run without a lease; the step closes its cursor.
  script_.push([&](const TavroOptimizerConfig&) -> platform::Result<GepaAdvanceOutcome> {
    // Does what the engine would do on a cancelled run. Without the raised sequence number and the
    // new phase in the cursor, the run would be picked again.
    auto run_store = run_workspace_store(row(live));
    auto c = *load_gepa_cursor(**run_store, "live");
    c->phase = GepaCursorPhase::Cancelled;
    c->checkpoint_sequence += 1;
    EXPECT_TRUE(persist_cursor_checkpoint(**run_store, *c, "cancelled", "x"));
    return terminal("live", "cancelled", "GEPA run cancelled");
  });
  auto closed = tick("w-slot-00", false, true);
  ASSERT_TRUE(closed) << closed.error().to_string();
  ASSERT_TRUE(closed->run_request);
  EXPECT_EQ(closed->run_request->request_id, live);
  EXPECT_TRUE(closed->terminal);
  EXPECT_EQ(script_.calls.back().second.cancellation->lease_id, std::nullopt);
  EXPECT_EQ(row(live).status, "cancelled");
  // Closed now: never picked again.
  auto db = store();
  EXPECT_EQ(*cancelled_run_request_needing_workspace_terminalization(db), std::nullopt);
}

TEST_F(Scheduler, HousekeepingSkipsAWorkspaceThatCannotBeOpened) {
  // The higher priority makes sure that slot 01 gets this run and slot 02 the other.
  const auto broken = submit("broken", 1);
  const auto fine = submit("fine", 0);
  ASSERT_TRUE(tick("w-slot-01"));
  ASSERT_TRUE(tick("w-slot-01"));  // "broken" has a workspace now
  ASSERT_TRUE(tick("w-slot-02"));
  ASSERT_TRUE(tick("w-slot-02"));
  // Overwrites the workspace with plain text, so that the file exists but fails to open.
  ASSERT_TRUE(platform::write_file_atomic(run_workspace_path(row(broken)), "not a database"));
  // Recovery reports success in spite of the broken run; failing here would hold up the runs whose
  // workspaces are sound.
  EXPECT_TRUE(recover_service_state(db_));
  // The primary tick still does its work for the others.
  auto primary = tick("w-slot-00", false, true);
  ASSERT_TRUE(primary) << primary.error().to_string();
  EXPECT_EQ(row(fine).status, "running");
}

TEST_F(Scheduler, AWorkspaceThatIsGoneIsMadeAgainAndOthersKeepRunning) {
  const auto gone = submit("gone", 1);
  const auto other = submit("other", 0);
  ASSERT_TRUE(tick("w-slot-01"));
  ASSERT_TRUE(tick("w-slot-01"));
  ASSERT_TRUE(tick("w-slot-02"));
  ASSERT_TRUE(tick("w-slot-02"));
  // Removes the whole run directory while the request is still running and leased. The next tick
  // has to make it again instead of failing.
  std::filesystem::remove_all(row(gone).run_dir);
  auto ticked = tick("w-slot-01");
  ASSERT_TRUE(ticked) << ticked.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(run_workspace_path(row(gone))));
  // Pushed only after slot 01 has ticked: the script is shared by the workers, and the earlier
  // step would have taken this answer.
  script_.push(completed("other", "o"));
  ASSERT_TRUE(tick("w-slot-02"));
  EXPECT_EQ(row(other).status, "completed");
  // A cancelled run whose workspace is gone has nothing to close.
  ASSERT_TRUE(control_run(runtime(), "gone", "cancel"));
  // Removed a second time, because the tick above had made the workspace again.
  std::filesystem::remove_all(row(gone).run_dir);
  auto db = store();
  EXPECT_EQ(*cancelled_run_request_needing_workspace_terminalization(db), std::nullopt);
}

TEST_F(Scheduler, PauseDuringAStepTakesEffectWhenItEndsAndResumeContinues) {
  const auto id = submit("pausing");
  ASSERT_TRUE(tick(kSlot1));
  ASSERT_TRUE(tick(kSlot1));
  // One promise tells the test that the step has begun; the other keeps the step from returning
  // until the pause has been made.
  std::promise<void> in_step;
  std::promise<void> release;
  auto released = release.get_future().share();
  script_.push([&](const TavroOptimizerConfig&) -> platform::Result<GepaAdvanceOutcome> {
    in_step.set_value();
    released.wait();
    // Names a new phase but writes no cursor, so the stored phase remains "initializing" and is
    // the one to come back after the resume.
    return GepaAdvanceOutcome::phase_moved("pausing", "candidate_minibatch", "moved");
  });
  // The tick needs its own thread because its step blocks until the test releases it.
  auto step = std::async(std::launch::async, [&] { return tick(kSlot1); });
  // Without this wait the pause could land before the step began, which is a different case.
  in_step.get_future().wait();
  auto paused = control_run(runtime(), "pausing", "pause", 60);
  ASSERT_TRUE(paused && *paused) << (paused ? "" : paused.error().to_string());
  // The caller is told "paused" at once, while the step is still under way.
  EXPECT_EQ((**paused)["status"], "paused");
  // Must come before step.get(), which would otherwise wait for ever on a step waiting for this.
  release.set_value();
  auto ended = step.get();
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(row(id).status, "paused");
  EXPECT_EQ(cursor(id)->phase, GepaCursorPhase::Paused);
  // Paused: no worker holds or claims it.
  EXPECT_FALSE(tick(kSlot1)->run_request);

  ASSERT_TRUE(control_run(runtime(), "pausing", "resume"));
  EXPECT_EQ(row(id).status, "queued");
  EXPECT_EQ(cursor(id)->phase, GepaCursorPhase::Initializing);  // the phase it was paused in
  // A resumed request is queued like a new one, so it is claimed and started again before its next
  // engine step.
  ASSERT_TRUE(tick(kSlot1));
  ASSERT_TRUE(tick(kSlot1));
  script_.push(completed("pausing", "c2"));
  ASSERT_TRUE(tick(kSlot1));
  EXPECT_EQ(row(id).status, "completed");
}

TEST_F(Scheduler, APausedCursorUnderARunningRequestDoesNotSpin) {
  const auto id = submit("stale-pause");
  ASSERT_TRUE(tick(kSlot1));
  ASSERT_TRUE(tick(kSlot1));
  // Pauses the cursor alone, leaving the row "running". Were the engine handed such a cursor
  // unchanged, each tick could end with the paused outcome and no progress.
  ASSERT_TRUE(persist_paused_cursor(row(id)));
  script_.push([&](const TavroOptimizerConfig&) -> platform::Result<GepaAdvanceOutcome> {
    // The step sees the cursor back in its phase, not the paused outcome.
    EXPECT_EQ(cursor(id)->phase, GepaCursorPhase::Initializing);
    return GepaAdvanceOutcome::phase_moved("stale-pause", "seed_full_train", "moved");
  });
  ASSERT_TRUE(tick(kSlot1));
  // One tick both restores the phase and runs the step; restoring does not use up a tick of its
  // own.
  EXPECT_EQ(script_.call_count(), 1u);
}

TEST_F(Scheduler, StopOfARunningRunLetsTheWorkerFinishItWithItsBest) {
  const auto id = submit("stopping");
  ASSERT_TRUE(tick(kSlot1));
  ASSERT_TRUE(tick(kSlot1));
  auto stopped = control_run(runtime(), "stopping", "stop");
  ASSERT_TRUE(stopped && *stopped);
  // A stop is a request and not an end: the run keeps its status and its worker, and
  // stop_requested shows that it was asked to finish.
  EXPECT_EQ((**stopped)["status"], "running");
  EXPECT_EQ((**stopped)["stop_requested"], true);
  EXPECT_EQ(row(id).status, "running");
  // The worker's next steps run with no generation left to plan.
  script_.push(GepaAdvanceOutcome::phase_moved("stopping", "heldout", "moved"));
  ASSERT_TRUE(tick(kSlot1));
  // The run was submitted with 4 generations. The tick hands the engine a config with 0, so the
  // engine plans no more and goes on to its closing phases.
  EXPECT_EQ(script_.calls.back().first.gepa.max_generations, 0u);
  script_.push(completed("stopping", "best-so-far"));
  ASSERT_TRUE(tick(kSlot1));
  const auto done = row(id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.best_candidate_id, "best-so-far");
  EXPECT_EQ(done.result_manifest_path, "/runs/stopping/result_manifest.json");
  // The scripted result says nothing of a stop; the service adds stopped_by when it writes the
  // result to the row.
  EXPECT_EQ(done.result["stopped_by"], (Json{{"kind", "external_signal"}}));
}

// No tick is run: control_run ends the request by itself. The result still has its usual keys,
// with null for what no engine step has produced.
TEST_F(Scheduler, StopOfARunThatNeverStartedCompletesAtOnce) {
  const auto id = submit("queued-stop");
  auto stopped = control_run(runtime(), "queued-stop", "stop");
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ((**stopped)["status"], "succeeded");
  EXPECT_EQ(row(id).result, (Json{{"best_candidate", nullptr},
                                  {"cost_usd", nullptr},
                                  {"stopped_by", {{"kind", "external_signal"}}},
                                  {"usage", nullptr}}));
}

TEST_F(Scheduler, ControlTransitionsAndErrors) {
  // Two requests with no worker behind them, so each answer comes from the control call alone.
  submit("ctl");
  submit("manual-ctl", 0, "", true);
  auto rt = runtime();
  struct Case {
    std::string run, verb;
    std::uint16_t status;
    std::string expect;  // the public status, or the error message
  };
  // The order matters, as the cases for "ctl" act on the state left by the one before. Repeating a
  // pause or cancel is accepted and changes nothing, and resuming a cancelled run answers 202 with
  // "cancelled", whereas resuming one that is merely queued is a 409.
  const std::vector<Case> cases = {
      {"ctl", "resume", 409, "run ctl is not paused"},
      {"manual-ctl", "pause", 409, "run manual-ctl is manual_step and cannot be paused"},
      {"ctl", "pause", 202, "paused"},
      {"ctl", "pause", 202, "paused"},
      {"ctl", "resume", 202, "queued"},
      {"ctl", "cancel", 202, "cancelled"},
      {"ctl", "cancel", 202, "cancelled"},
      {"ctl", "resume", 202, "cancelled"},
      {"missing", "stop", 404, "run_not_found"},
  };
  for (const auto& c : cases) {
    const auto response = control_run_response(rt, c.run, c.verb, "");
    EXPECT_EQ(response.status, c.status) << c.run << " " << c.verb << ": " << response.body;
    const Json body = *platform::parse_json(response.body);
    // The place to look depends on the status: a 202 carries the run's public status, a 404 is
    // told by its error code, and a 409 by its message under one common code.
    if (c.status == 202) {
      EXPECT_EQ(body["status"], c.expect) << c.verb;
    } else if (c.status == 404) {
      EXPECT_EQ(body["error"]["code"], c.expect);
    } else {
      EXPECT_EQ(body["error"]["message"], c.expect) << c.verb;
      EXPECT_EQ(body["error"]["code"], "invalid_transition");
    }
  }
}

TEST_F(Scheduler, PauseBodies) {
  // The second string is either the accepted timeout or the error text. An empty body and a
  // missing key give 1800, other keys are ignored, and both 1 and 14400 are meant as allowed
  // limits. A negative number fails as not an integer, not as out of range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "1800"},
      {"{}", "1800"},
      {R"({"timeout_seconds": 14400, "other": 1})", "14400"},
      {R"({"timeout_seconds": 0})", "pause.timeout_seconds must be between 1 and 14400"},
      {R"({"timeout_seconds": 14401})", "pause.timeout_seconds must be between 1 and 14400"},
      {R"({"timeout_seconds": "5"})", "pause.timeout_seconds must be an integer"},
      {R"({"timeout_seconds": 1.5})", "pause.timeout_seconds must be an integer"},
      {R"({"timeout_seconds": -3})", "pause.timeout_seconds must be an integer"},
      {"[]", "pause request body must be a JSON object"},
  };
  for (const auto& [body, expect] : cases) {
    auto timeout = pause_timeout_from_body(body);
    if (timeout) {
      EXPECT_EQ(std::to_string(*timeout), expect) << body;
    } else {
      EXPECT_EQ(timeout.error().to_string(), "configuration error: " + expect) << body;
    }
  }
  // Malformed JSON is refused too; the parser's wording is left open here.
  EXPECT_FALSE(pause_timeout_from_body("{"));
  submit("bodies");
  // The same rule seen through the HTTP layer, where the configuration error becomes a 422.
  const auto response =
      control_run_response(runtime(), "bodies", "pause", "{\"timeout_seconds\":0}");
  EXPECT_EQ(response.status, 422);
  EXPECT_NE(response.body.find("invalid_config"), std::string::npos);
}

TEST_F(Scheduler, ManualStepAdvancesOnlyTheNamedRun) {
  // Given the higher priority on purpose: a claim that went by the queue's order would take this
  // run when "manual-b" is stepped.
  const auto first = submit("manual-a", 5, "", true);
  const auto second = submit("manual-b", 0, "", true);
  auto config = runtime().config;
  auto step = [&](const std::string& run) { return step_run(config, run, script_.step()); };

  auto claimed = step("manual-b");
  ASSERT_TRUE(claimed) << claimed.error().to_string();
  // Nothing has started yet, and the phase given is the one FallbackPhases expects for a claim.
  EXPECT_EQ(*claimed, (Json{{"cursor_phase", "initializing"},
                            {"events", Json::array()},
                            {"run_id", "manual-b"},
                            {"terminal", false}}));
  // The higher-priority manual run was not claimed in its place.
  EXPECT_EQ(row(first).status, "queued");
  EXPECT_EQ(row(second).status, "leased");
  // The second step starts the run and the engine is still not called, just as with the pool's
  // ticks.
  ASSERT_TRUE(step("manual-b"));
  EXPECT_EQ(row(second).status, "running");
  EXPECT_EQ(cursor(second)->phase, GepaCursorPhase::Initializing);
  // Stepping the other run claims it; "manual-b" is not advanced by it.
  ASSERT_TRUE(step("manual-a"));
  EXPECT_EQ(row(first).status, "leased");
  EXPECT_EQ(script_.call_count(), 0u);
  // The script is shared by both runs, so it matters that "manual-b" is the next one stepped to
  // its engine.
  script_.push(completed("manual-b", "c"));
  auto done = step("manual-b");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["terminal"], true);
  EXPECT_EQ(row(second).status, "completed");
  EXPECT_EQ(row(first).status, "leased");
  // A finished run answers without a tick.
  EXPECT_EQ(*step("manual-b"), (Json{{"cursor_phase", "completed"},
                                     {"events", Json::array()},
                                     {"run_id", "manual-b"},
                                     {"terminal", true}}));
}

TEST_F(Scheduler, ManualStepErrors) {
  submit("auto");
  auto config = runtime().config;
  // Stepping by hand is refused for a run the pool may claim, so that the two do not both drive
  // it.
  auto not_manual = step_run(config, "auto", script_.step());
  ASSERT_FALSE(not_manual);
  EXPECT_EQ(not_manual.error().to_string(),
            "configuration error: run auto was not created with manual_step=true");
  EXPECT_EQ(result_response(step_run(config, "auto", script_.step())).status, 422);
  // An unknown run is told apart from a run of the wrong kind: 404 against 422.
  EXPECT_EQ(result_response(step_run(config, "nobody", script_.step())).status, 404);
}

TEST_F(Scheduler, FallbackPhases) {
  // A claim or a start gives "initializing" and a terminal action gives its own status. Everything
  // else here gives "generation_start", even a move to "heldout", because the target phase of the
  // action is not consulted.
  const std::vector<std::pair<GepaTickAction, std::string>> cases = {
      {GepaTickAction::run_request_claimed("r", "x"), "initializing"},
      {GepaTickAction::run_request_started("r", "x"), "initializing"},
      {GepaTickAction::terminal("x", "failed"), "failed"},
      {GepaTickAction::terminal("x", "completed"), "completed"},
      {GepaTickAction::terminal("x", "cancelled"), "cancelled"},
      {GepaTickAction::wait(), "generation_start"},
      {GepaTickAction::phase_moved("x", "heldout"), "generation_start"},
  };
  for (const auto& [action, phase] : cases)
    EXPECT_EQ(fallback_cursor_phase(action), phase) << phase;
}

TEST_F(Scheduler, WorkerLoopFailsARequestWhoseTicksKeepFailing) {
  const auto bad = submit("unreadable");
  const auto good = submit("good");
  // With its config unreadable, each tick for this request fails. It was submitted first at equal
  // priority, so it stands in front of "good".
  sql("UPDATE run_requests SET config_json = '{not json' WHERE run_id = 'unreadable'");
  auto signal = std::make_shared<ServiceSchedulerSignal>();
  // The single answer is meant for "good". Ticks for the unreadable request must fail before the
  // engine step, or they would use it up.
  script_.push(completed("good", "g"));
  // Short times let the loop get through its repeated failures quickly. The slot is captured by
  // reference below and so must outlive the thread.
  WorkerSlot slot{settings_, "w-slot-01", signal, WorkerLoopTiming{20ms, 5ms, 3, 20ms}};
  std::jthread worker([&](std::stop_token stop) { run_worker_loop(slot, stop); });
  // An upper bound and not a wait: polling stops as soon as both rows have reached their end, and
  // the checks below decide if it was in time.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         (row(bad).status != "failed" || row(good).status != "completed"))
    std::this_thread::sleep_for(10ms);
  // The worker is stopped and joined before the checks, so nothing writes to the rows while they
  // are read.
  worker.request_stop();
  worker.join();
  EXPECT_EQ(row(bad).status, "failed");
  EXPECT_EQ(row(bad).error["error_code"], "tavro_optimizer_json_error");
  // The slot was not lost: the next request ran to the end.
  EXPECT_EQ(row(good).status, "completed");
}

TEST_F(Scheduler, CursorPauseAndResumeSequence) {
  const auto id = submit("cursor");
  ASSERT_TRUE(tick(kSlot1));
  ASSERT_TRUE(tick(kSlot1));
  // Kept open to write checkpoints by hand, while the pause and resume calls take just the request
  // row and find the workspace themselves.
  auto run_store = std::move(**run_workspace_store(row(id)));
  GepaCursor c = *cursor(id);
  c.phase = GepaCursorPhase::CandidateMinibatch;
  // From here each write adds one: 8 for the pause and 9 for the resume.
  c.checkpoint_sequence = 7;
  c.candidates = Json::object();  // not a list: counted as 0
  ASSERT_TRUE(persist_cursor_checkpoint(run_store, c, "running", "x"));
  EXPECT_EQ((*run_store.latest_checkpoint("cursor", "gepa_cursor"))->candidate_count, 0u);

  ASSERT_TRUE(persist_paused_cursor(row(id)));
  auto paused = *cursor(id);
  EXPECT_EQ(paused.checkpoint_sequence, 8u);
  EXPECT_EQ(paused.phase, GepaCursorPhase::Paused);
  EXPECT_EQ(paused.metadata["previous_phase"], "candidate_minibatch");
  ASSERT_TRUE(restore_paused_cursor(row(id)));
  auto resumed = *cursor(id);
  EXPECT_EQ(resumed.checkpoint_sequence, 9u);
  EXPECT_EQ(resumed.phase, GepaCursorPhase::CandidateMinibatch);
  EXPECT_EQ(resumed.metadata["paused"], false);
  EXPECT_EQ(resumed.metadata["resumed"], true);
  // The remembered phase stays in the metadata after the resume; "paused" being false is what
  // marks it as spent.
  EXPECT_EQ(resumed.metadata["previous_phase"], "candidate_minibatch");
  // Not paused: nothing written.
  ASSERT_TRUE(restore_paused_cursor(row(id)));
  EXPECT_EQ(cursor(id)->checkpoint_sequence, 9u);
  // A remembered phase that is no phase resumes at the generation start.
  ASSERT_TRUE(persist_paused_cursor(row(id)));
  // Read again because the local copy still has sequence number 7; this pause wrote number 10, so
  // the hand-made checkpoint becomes 11.
  c = *cursor(id);
  // Phase names match exactly, so the capital letter makes this an unknown one.
  c.metadata["previous_phase"] = "Heldout";
  c.checkpoint_sequence += 1;
  ASSERT_TRUE(persist_cursor_checkpoint(run_store, c, "paused", "x"));
  ASSERT_TRUE(restore_paused_cursor(row(id)));
  EXPECT_EQ(cursor(id)->phase, GepaCursorPhase::GenerationStart);

  EXPECT_EQ(gepa_cursor_phase_from_str("heldout"), GepaCursorPhase::Heldout);
  EXPECT_EQ(gepa_cursor_phase_from_str("Heldout"), std::nullopt);
  EXPECT_EQ(gepa_cursor_phase_from_str(" heldout"), std::nullopt);
  // Without a workspace there is nothing to pause.
  const auto fresh = submit("no-workspace");
  // Having nothing to pause counts as success, so a run can be paused before its first tick.
  EXPECT_TRUE(persist_paused_cursor(row(fresh)));
  EXPECT_EQ(*latest_cursor_phase(row(fresh)), std::nullopt);
}

TEST_F(Scheduler, APauseThatFindsAWorkspaceWithoutItsRunLeavesTheCursorToTheFirstTick) {
  // The first tick has made the workspace's file and tables but not yet the run's row.
  const auto id = submit("half-made");
  const auto path = run_workspace_path(row(id));
  // The directory is made by hand because no tick has prepared it yet.
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(WorkspaceStore::open(path));
  // Succeeds without writing a cursor. One written here would stand in the way of the cursor the
  // start tick is to make.
  EXPECT_TRUE(persist_paused_cursor(row(id)));
  EXPECT_EQ(*latest_cursor_phase(row(id)), std::nullopt);
  // The tick then makes the run and its cursor as it would have.
  ASSERT_TRUE(tick(kSlot1));
  ASSERT_TRUE(tick(kSlot1));
  EXPECT_EQ(row(id).status, "running");
  EXPECT_EQ(cursor(id)->phase, GepaCursorPhase::Initializing);
}

TEST_F(Scheduler, PrimaryWorkerIdsAndLeaseIds) {
  // An id ending in "-slot-00" is primary, as is the plain service id. Both digits are needed:
  // "x-slot-0" is not primary.
  for (const auto& [id, primary] :
       std::vector<std::pair<std::string, bool>>{{"tavro-gepa-service", true},
                                                 {"tavro-gepa-service-slot-00", true},
                                                 {"tavro-gepa-service-slot-03", false},
                                                 {"-slot-00", true},
                                                 {"x-slot-0", false}})
    EXPECT_EQ(is_primary_worker(id), primary) << id;
  platform::FakeEnv env;
  // A fixed clock makes the lease id predictable: it joins the worker id and the wall time in
  // milliseconds, here 1234.
  env.set_wall(platform::Env::WallTime(std::chrono::milliseconds(1234)));
  EXPECT_EQ(candidate_lease_id("w-slot-03", env), "lease_w-slot-03_1234");
}

}  // namespace
}  // namespace tavro_gepa_service
