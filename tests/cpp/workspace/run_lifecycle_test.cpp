/*
 * Drives the run lifecycle functions against a real SQLite file in a temporary directory and
 * checks the rows they leave with plain SQL. A run moves through a fixed order: its row is
 * started, its limits are recorded, transitions are written and rendered, and a close then fixes
 * the outcome. The tests walk that order, then break it on purpose with second starts, second
 * closes, late transitions, absent limits and unknown runs. A separate group compares the queue
 * counts a store keeps with counts taken afresh from the rows, and the last group checks how the
 * spend of a failed attempt reaches its request row.
 */
#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "lifecycle_fixtures.hpp"
#include "tavro_optimizer_platform/workspace/read_models/rendered_state.hpp"
#include "tavro_optimizer_platform/workspace/read_models/rendered_states.hpp"
#include "tavro_optimizer_platform/workspace/read_models/usage_totals.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using namespace testing;  // NOLINT
using state_machine::OptimizerRunState;
using state_machine::OptimizerTransition;
using state_machine::OptimizerTransitionTrigger;

// Gives each test its own database file, so rows written by one test are not seen by another. The
// helpers below assume a run called run-1.
class RunLifecycleTest : public test_support::TempDirTest {
 protected:
  // The base class goes first because the database path is built from its dir_.
  void SetUp() override {
    TempDirTest::SetUp();
    store_.emplace(open_store(dir_ / "workspace.sqlite"));
  }
  WorkspaceStore& store() { return *store_; }
  SqliteConnection& db() { return store_->connection(); }
  // Values come back as text, with an SQL NULL read as "NULL". The close time is reduced to "1" or
  // "0", so expected rows need not know the clock.
  Rows run_row() {
    return rows(db(), "SELECT state, best_candidate_id, cost_usd, usage_json, "
                      "completed_at IS NOT NULL FROM optimization_runs WHERE run_id = 'run-1'");
  }
  // A run ready for transitions: its row and its limits (the rendered state needs them).
  void start_with_limits() {
    start_run(store(), "run-1");
    ASSERT_OK(record_run_limits(store(), run_limits("run-1")));
  }
  // A connected chain: each step starts in the state the one before it ended in, and the last one
  // ends in a terminal state. The times are fixed and one second apart, so the rows can be
  // compared exactly.
  std::vector<OptimizerTransition> three_transitions() {
    return {transition("run-1", OptimizerRunState::Created, OptimizerRunState::Initializing,
                       OptimizerTransitionTrigger::RunStarted, "2026-01-01T00:00:01Z"),
            transition("run-1", OptimizerRunState::Initializing, OptimizerRunState::Ready,
                       OptimizerTransitionTrigger::ContainerReady, "2026-01-01T00:00:02Z"),
            transition("run-1", OptimizerRunState::Ready, OptimizerRunState::Completed,
                       OptimizerTransitionTrigger::RunCompleted, "2026-01-01T00:00:03Z")};
  }
  // Optional because the store can only be opened in SetUp, after the fixture object has been
  // constructed.
  std::optional<WorkspaceStore> store_;
  // Its time moves when a test calls advance, which lets a test repeat a write at a later moment
  // without waiting.
  FakeEnv env_;
};

TEST_F(RunLifecycleTest, StartingAgainRefreshesTheConfigurationButNotStateOrStartTime) {
  start_run(store(), "run-1", Json{{"version", 1}});
  // Two values that no start would write, so a second start that touched either column would show
  // up below.
  exec(db(), "UPDATE optimization_runs SET state = 'proposing', started_at = 'first-start'");
  ASSERT_OK(record_optimization_run_started(store(), "run-1", "created", Json{{"version", 2}},
                                            "readonly", "ns-2", "/other", "/other/run-1",
                                            "/other/run-1/result_manifest.json"));
  // The first two columns keep the planted values, while the configuration, cache settings and
  // paths all come from the second call.
  EXPECT_EQ(rows(db(), "SELECT state, started_at, config_json, cache_mode, cache_namespace, "
                       "output_dir, run_dir, manifest_path FROM optimization_runs"),
            (Rows{{"proposing", "first-start", R"({"version":2})", "readonly", "ns-2", "/other",
                   "/other/run-1", "/other/run-1/result_manifest.json"}}));
  // A run id made only of blanks counts as missing and comes back as an error.
  EXPECT_EQ(error_text(record_optimization_run_started(store(), " ", "created", Json::object(),
                                                       "off", "ns", "/o", "/o/r", "/o/r/m")),
            "configuration error: optimization run missing run_id");
}

// The stored copy of the configuration never holds a credential in the clear.
TEST_F(RunLifecycleTest, TheStoredConfigurationIsMasked) {
  auto config = TavroOptimizerConfig::defaults();
  config.run.run_id = "run-1";
  config.run.output_dir = "/out";
  // One header that must be masked and one that must not, so masking every header would fail as
  // well as masking none.
  config.container.headers = {{"Authorization", "Bearer sk-live-123"}, {"X-Trace", "keep"}};
  ASSERT_OK(record_run_started(store(), RunDirectoryLayout::for_run("/out", "run-1"), config,
                               "off", resolved_cache_namespace(config)));
  // The whole text is searched first, which would also catch a copy of the key in some other
  // field. The parsed headers then show that the name stays and only the value is replaced.
  const std::string stored = column(db(), "SELECT config_json FROM optimization_runs").at(0);
  EXPECT_EQ(stored.find("sk-live-123"), std::string::npos) << stored;
  const Json headers = test_support::parse(stored)["container"]["headers"];
  EXPECT_EQ(headers, (Json{{"Authorization", "<redacted>"}, {"X-Trace", "keep"}}));
  // The directory and manifest path are derived from the output directory and the run id: "/out"
  // and "run-1" give "/out/run-1". The namespace takes the run id too.
  EXPECT_EQ(rows(db(), "SELECT cache_namespace, run_dir, manifest_path FROM optimization_runs"),
            (Rows{{"gepa:run-1", "/out/run-1", "/out/run-1/result_manifest.json"}}));
}

TEST_F(RunLifecycleTest, AdmissionStoresTheRunRowAndTheResolvedConfiguration) {
  auto config = TavroOptimizerConfig::defaults();
  config.run.run_id = "run-1";
  config.run.output_dir = "/out";
  config.container.headers = {{"X-Api-Key", "key-in-clear"}};
  // One call fills both optimization_runs and resolved_run_configs and returns the digest it
  // stored, so the caller can refer to the configuration without reading it back.
  auto digest = record_admitted_run_config(store(), config, "tavro_gepa.v1",
                                           JsonObject{{"source", "service"}}, env_);
  ASSERT_OK(digest);
  // The inner join yields a row only if both tables hold the run, and the two namespace columns
  // show that they agree on it.
  EXPECT_EQ(rows(db(), "SELECT o.cache_namespace, r.cache_namespace, r.algorithm_id, "
                       "r.resolved_config_digest, r.output_dir FROM optimization_runs AS o "
                       "JOIN resolved_run_configs AS r USING (run_id)"),
            (Rows{{"gepa:run-1", "gepa:run-1", "tavro_gepa.v1", *digest, "/out"}}));
  // The configuration is stored in more than one place, and record_json is a text of its own, so
  // masking one column would not cover the others.
  for (const char* sql : {"SELECT config_json FROM optimization_runs",
                          "SELECT config_json FROM resolved_run_configs",
                          "SELECT record_json FROM resolved_run_configs"}) {
    EXPECT_EQ(column(db(), sql).at(0).find("key-in-clear"), std::string::npos) << sql;
  }
}

// Each case closes the run twice (or once); the first close decides the row.
TEST_F(RunLifecycleTest, TheFirstCloseWins) {
  // One scenario: the closes to make on an open run, and the single row that must be left
  // afterwards.
  struct Case {
    const char* name;
    std::function<void(WorkspaceStore&)> closes;
    Rows expected;  // state, best candidate, cost, usage, closed
  };
  const Json usage1{{"total_tokens", 1}};
  const Json usage2{{"total_tokens", 2}};
  const Case cases[] = {
      {"finished, then failed",
       [&](WorkspaceStore& s) {
         // The first close sets completed, cand-a and 1.5. The second one still reports success
         // but leaves every one of these columns alone, so callers may close twice without
         // handling an error.
         ASSERT_OK(record_run_finished(s, "run-1", "cand-a", 1.5, usage1));
         ASSERT_OK(record_run_failed(s, "run-1", "cand-b", 9.0, usage2));
       },
       {{"completed", "cand-a", "1.5", R"({"total_tokens":1})", "1"}}},
      {"failed without a best candidate keeps the stored one",
       [&](WorkspaceStore& s) {
         // No candidate means "keep what is stored", so cand-stored survives. The cost has a value
         // and replaces the stored 7.0 with 0.25.
         ASSERT_OK(record_run_failed(s, "run-1", std::nullopt, 0.25, usage1));
       },
       {{"failed", "cand-stored", "0.25", R"({"total_tokens":1})", "1"}}},
      {"finished always replaces the best candidate",
       [&](WorkspaceStore& s) {
         ASSERT_OK(record_run_finished(s, "run-1", "cand-new", 0.25, usage1));
       },
       {{"completed", "cand-new", "0.25", R"({"total_tokens":1})", "1"}}},
      {"a close without a cost clears the stored cost",
       [&](WorkspaceStore& s) {
         // An absent cost is not treated like an absent candidate: it is written as NULL, and the
         // earlier 7.0 is lost.
         ASSERT_OK(record_run_cancelled_result(s, "run-1", "cand-c", std::nullopt, usage2));
       },
       {{"cancelled", "cand-c", "NULL", R"({"total_tokens":2})", "1"}}},
      {"cancelled after failed stays failed",
       [&](WorkspaceStore& s) {
         // The later cancel offers a candidate, but the failed close has already settled the row,
         // so cand-stored stays and the cost remains 2.0 rather than 3.0.
         ASSERT_OK(record_run_failed(s, "run-1", std::nullopt, 2.0, usage1));
         ASSERT_OK(record_run_cancelled_result(s, "run-1", "cand-c", 3.0, usage2));
       },
       {{"failed", "cand-stored", "2.0", R"({"total_tokens":1})", "1"}}},
  };
  for (const Case& c : cases) {
    // The row must be deleted between cases. Starting a run again keeps its state, so the next
    // case would otherwise meet a run that is already closed.
    exec(db(), "DELETE FROM optimization_runs");
    start_run(store(), "run-1");
    // Known values in both columns make it possible to tell a kept value from a replaced or
    // cleared one.
    exec(db(), "UPDATE optimization_runs SET best_candidate_id = 'cand-stored', cost_usd = 7.0");
    c.closes(store());
    EXPECT_EQ(run_row(), c.expected) << c.name;
  }
  // The row left by the last case is closed as failed. A late finish must not move its close time
  // either.
  const auto first_close = column(db(), "SELECT completed_at FROM optimization_runs");
  ASSERT_OK(record_run_finished(store(), "run-1", "late", 5.0, usage2));
  EXPECT_EQ(column(db(), "SELECT completed_at FROM optimization_runs"), first_close);
  // A run without a row: nothing to close, no error.
  ASSERT_OK(record_run_finished(store(), "run-unknown", "cand-a", 1.0, usage1));
  // The unknown run was not created by the attempt to close it.
  EXPECT_EQ(column(db(), "SELECT COUNT(*) FROM optimization_runs"),
            std::vector<std::string>{"1"});
}

TEST_F(RunLifecycleTest, TheHistoryRewriteNumbersFromOneAndKeepsRenderedStates) {
  start_with_limits();
  const auto history = three_transitions();
  // The run is rewritten before it is closed, as run completion does.
  ASSERT_OK(persist_state_history(store(), {history.data(), 2}, env_));
  // The second call hands over the whole history, not just the new third step. The numbers must
  // still run from 1 to 3, so the two rows already stored are neither doubled nor counted on from.
  ASSERT_OK(persist_state_history(store(), history, env_));
  const char* history_sql =
      "SELECT sequence_number, from_state, to_state, trigger, transition_at, details_json "
      "FROM optimizer_state_history ORDER BY sequence_number";
  const Rows expected{{"1", "created", "initializing", "run_started", "2026-01-01T00:00:01Z", "{}"},
                      {"2", "initializing", "ready", "container_ready", "2026-01-01T00:00:02Z",
                       "{}"},
                      {"3", "ready", "completed", "run_completed", "2026-01-01T00:00:03Z", "{}"}};
  EXPECT_EQ(rows(db(), history_sql), expected);
  // The run row follows the history: its state is the target of the last transition.
  EXPECT_EQ(column(db(), "SELECT state FROM optimization_runs"),
            std::vector<std::string>{"completed"});
  const char* rendered_sql =
      "SELECT sequence_number, run_phase, block_status, terminal_status, record_json "
      "FROM rendered_optimizer_states ORDER BY sequence_number";
  const Rows rendered = rows(db(), rendered_sql);
  // Fatal on purpose, because the lines below index up to element 2 and would read past the end of
  // a shorter result.
  ASSERT_EQ(rendered.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{rendered[2][1], rendered[2][2], rendered[2][3]}),
            (std::vector<std::string>{"completed", "none", "success"}));
  // Read once for the whole history, each state is the one its transition renders alone.
  for (std::size_t i = 0; i < history.size(); ++i) {
    // Sequence numbers start at one while the vector starts at zero, hence i + 1. The call only
    // needs the store and the transition, so it can be repeated after the fact. Both sides are
    // compared as parsed JSON, so spacing and key order in the stored text do not matter.
    auto alone = rendered_optimizer_state_for_transition(store(), i + 1, history[i], env_);
    ASSERT_OK(alone);
    EXPECT_EQ(Json::parse(rendered[i][4]), record::to_json(*alone)) << i;
  }

  // The same history again, later: rows and rendered states as they were.
  env_.advance(std::chrono::seconds(30));
  // With the clock 30 seconds ahead, a state rendered again with a fresh time would differ from
  // the saved rows. Writing an unchanged history must therefore leave the stored records as they
  // are.
  ASSERT_OK(persist_state_history(store(), history, env_));
  EXPECT_EQ(rows(db(), history_sql), expected);
  EXPECT_EQ(rows(db(), rendered_sql), rendered);
}

TEST_F(RunLifecycleTest, AClosedRunKeepsItsFinalState) {
  start_with_limits();
  const auto history = three_transitions();
  ASSERT_OK(persist_state_history(store(), history, env_));
  // The close comes after the history has reached completed, so the final state of the row and the
  // end of the history agree.
  ASSERT_OK(record_run_finished(store(), "run-1", "cand-a", 1.0, Json::object()));

  // It continues the chain correctly from completed and is given the next free number, 4, so the
  // closed run is the reason for the refusal.
  auto late = transition("run-1", OptimizerRunState::Completed, OptimizerRunState::Paused,
                         OptimizerTransitionTrigger::PauseRequested, "2026-01-01T00:00:09Z");
  EXPECT_EQ(error_text(record_state_transition(store(), 4, late, env_)),
            "optimizer invariant violated: run \"run-1\" is closed in state \"completed\"; "
            "the transition to \"paused\" was not written");
  // A rewrite ending elsewhere is refused; one ending in the final state is taken as is.
  auto diverging = history;
  // Only the target of the last step differs, failed instead of completed. That is enough to
  // contradict the state the run was closed in.
  diverging.back().to = OptimizerRunState::Failed;
  EXPECT_FALSE(persist_state_history(store(), diverging, env_));
  ASSERT_OK(persist_state_history(store(), history, env_));

  EXPECT_EQ(column(db(), "SELECT state FROM optimization_runs"),
            std::vector<std::string>{"completed"});
  // The inner query fixes the order before the names are joined. Neither paused nor failed
  // appears, so both refused writes left no trace in the history.
  EXPECT_EQ(column(db(), "SELECT group_concat(to_state) FROM (SELECT to_state FROM "
                         "optimizer_state_history ORDER BY sequence_number)"),
            std::vector<std::string>{"initializing,ready,completed"});
}

// Rendering needs the run's limits, but recording the transition itself does not.
TEST_F(RunLifecycleTest, ARunWithoutLimitsCannotBeRenderedButItsHistoryStays) {
  start_run(store(), "run-1");
  auto first = three_transitions().front();
  // The call returns an error although part of its work is kept. A caller must not read this error
  // as "nothing was written".
  EXPECT_EQ(error_text(record_state_transition(store(), 1, first, env_)),
            "optimizer invariant violated: run_id=run-1 has no run_limits record before "
            "runtime effect admission");
  // The state has moved on and the history has one row, while the rendered state that needed the
  // limits is missing.
  EXPECT_EQ(rows(db(), "SELECT (SELECT state FROM optimization_runs), "
                       "(SELECT COUNT(*) FROM optimizer_state_history), "
                       "(SELECT COUNT(*) FROM rendered_optimizer_states)"),
            (Rows{{"initializing", "1", "0"}}));
  // Without a run row the history insert is the foreign key error.
  auto orphan = first;
  orphan.run_id = "run-unknown";
  EXPECT_NE(error_text(record_state_transition(store(), 1, orphan, env_))
                .find("FOREIGN KEY constraint failed"),
            std::string::npos);
}

// A rendered state combines the transition's details with live reads of effects, jobs and
// candidates, so the test plants something in each place that should be read.
TEST_F(RunLifecycleTest, RenderedStateReadsTheRunsQueuesAndBestCandidate) {
  start_with_limits();
  ASSERT_OK(record_runtime_effect(store(), effect("run-1", "effect-1", "running",
                                                  "2026-01-01T00:00:01Z", std::nullopt)));
  ASSERT_OK(record_runtime_effect(store(), effect("run-1", "effect-2", "canceled",
                                                  "2026-01-01T00:00:01Z", std::nullopt)));
  // A blank id on the run row counts as no id, which makes the rendering fall back to the
  // candidates. With rewards of 0.9 and 0.1 it picks cand-high.
  exec(db(), "UPDATE optimization_runs SET best_candidate_id = '   '");
  insert_candidate(store(), "run-1", "cand-low");
  insert_candidate(store(), "run-1", "cand-high");
  exec(db(), "UPDATE candidates SET train_reward = CASE candidate_id WHEN 'cand-high' THEN 0.9 "
             "ELSE 0.1 END");

  auto t = transition("run-1", OptimizerRunState::Ready, OptimizerRunState::RolloutRunning,
                      OptimizerTransitionTrigger::RolloutsStarted, "2026-01-01T00:00:04Z");
  // The two entries feed two separate fields: generation 3 becomes "generation_3", and the stage
  // is passed on unchanged as the candidate phase.
  t.details = JsonObject{{"generation", 3}, {"stage", "minibatch"}};
  auto rendered = rendered_optimizer_state_for_transition(store(), 7, t, env_);
  ASSERT_OK(rendered);
  EXPECT_EQ(rendered->block_status, "waiting_for_effects");  // "canceled" is not active
  EXPECT_EQ(rendered->active_effect_count, 1u);
  EXPECT_EQ(rendered->best_candidate_id, std::optional<std::string>("cand-high"));
  // Both candidates count here, not just the best one.
  EXPECT_EQ(rendered->frontier_size, 2u);
  EXPECT_EQ(rendered->generation_phase, std::optional<std::string>("generation_3"));
  EXPECT_EQ(rendered->candidate_phase, std::optional<std::string>("minibatch"));
  // The counts by status include every effect, ended or not. That is why two statuses appear here
  // while the active count above is 1.
  EXPECT_EQ(rendered->queue_counts["runtime_effects"]["by_status"],
            (Json{{"canceled", 1}, {"running", 1}}));
  EXPECT_EQ(rendered->details["trigger"], "rollouts_started");

  // An id given in the transition's details is taken as it stands, ahead of the run row and of the
  // rewards.
  t.details = JsonObject{{"best_candidate_id", ""}};
  EXPECT_EQ(rendered_optimizer_state_for_transition(store(), 8, t, env_)->best_candidate_id,
            std::optional<std::string>(""));
}

TEST(RenderedStatusTest, BlockAndTerminalStatusByState) {
  struct Case {
    const char* state;
    std::uint64_t effects;
    std::uint64_t jobs;
    const char* block;
    std::optional<std::string_view> terminal;
  };
  // The order of the checks matters. A paused run reports the operator even with 3 jobs open, open
  // jobs win over open effects when both exist, and a finished run reports "none" whatever is left
  // over: completed with 4 effects and 4 jobs is still not blocked.
  const Case cases[] = {
      {"paused", 0, 3, "operator_pause", std::nullopt},
      {"rollout_running", 2, 0, "waiting_for_effects", std::nullopt},
      {"rollout_running", 2, 1, "waiting_for_jobs", std::nullopt},
      {"ready", 0, 0, "none", std::nullopt},
      {"completed", 4, 4, "none", "success"},
      {"failed", 0, 1, "none", "failed"},
      {"cancelled", 1, 0, "none", "cancelled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rendered_block_status(c.state, c.effects, c.jobs), c.block) << c.state;
    EXPECT_EQ(rendered_terminal_status(c.state), c.terminal) << c.state;
  }
}

// The queue counts as the grouped queries over every row of the run give them, for comparing
// with the counts the store keeps between renderings.
Json grouped_queue_counts(WorkspaceStore& store, std::string_view run_id) {
  // A group without rows has no key at all, rather than a zero. Kept counts must therefore drop a
  // key when its count falls to zero, or the comparison fails.
  auto grouped = [&](FixedSql sql) {
    Json out = Json::object();
    auto counts = store.group_counts(sql, run_id);
    EXPECT_TRUE(counts) << counts.error().to_string();
    if (counts)
      for (const auto& [key, count] : *counts) out[key] = count;
    return out;
  };
  // An error is recorded as a test failure and then counted as 0, so the remaining counts are
  // still built.
  auto count = [&](FixedSql sql) {
    auto n = store.count_run_query(sql, run_id);
    EXPECT_TRUE(n) << n.error().to_string();
    return n ? *n : 0;
  };
  // Effects have two more ended statuses than jobs do, "canceled" and "rejected". The job query
  // below would count a job in either of them as active.
  const std::uint64_t effects = count(
      "SELECT COUNT(*) FROM runtime_effects WHERE run_id = ?1 AND status NOT IN ('completed', "
      "'failed', 'cancelled', 'canceled', 'expired', 'rejected')");
  // Active jobs are the sum over two tables, optimizer jobs and rollout jobs.
  const std::uint64_t jobs =
      count("SELECT COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 AND status NOT IN "
            "('completed', 'failed', 'cancelled', 'expired')") +
      count("SELECT COUNT(*) FROM rollout_jobs WHERE run_id = ?1 AND status NOT IN ('completed', "
            "'failed', 'cancelled', 'expired')");
  // The lease groups are tested in order: an ended job is "terminal" even if it still holds a
  // lease, and a lease without an expiry time is active. The expiry check uses the current time,
  // so a job can change group without any write to its row. Counts kept purely by reacting to
  // writes would miss that.
  return Json{
      {"optimizer_jobs",
       {{"by_status",
         grouped("SELECT status, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY status")},
        {"by_kind",
         grouped("SELECT kind, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY kind")},
        {"by_lease",
         grouped("SELECT CASE WHEN status IN ('completed', 'failed', 'cancelled', 'expired') THEN "
                 "'terminal' WHEN lease_id IS NULL THEN 'unleased' WHEN lease_expires_at IS NOT "
                 "NULL AND lease_expires_at <= datetime('now') THEN 'lease_expired' ELSE "
                 "'lease_active' END AS lease_state, COUNT(*) FROM optimizer_jobs WHERE run_id = "
                 "?1 GROUP BY lease_state")}}},
      {"rollout_jobs",
       {{"by_status",
         grouped("SELECT status, COUNT(*) FROM rollout_jobs WHERE run_id = ?1 GROUP BY status")},
        {"by_stage", grouped("SELECT evaluation_stage, COUNT(*) FROM rollout_jobs WHERE run_id = "
                             "?1 GROUP BY evaluation_stage")}}},
      {"runtime_effects",
       {{"by_status", grouped("SELECT status, COUNT(*) FROM runtime_effects WHERE run_id = ?1 "
                              "GROUP BY status")},
        {"by_lane",
         grouped("SELECT lane, COUNT(*) FROM runtime_effects WHERE run_id = ?1 GROUP BY lane")},
        {"failures_by_class",
         grouped("SELECT failure_class, COUNT(*) FROM runtime_effects WHERE run_id = ?1 AND "
                 "failure_class IS NOT NULL GROUP BY failure_class")},
        {"admissions_by_status", grouped("SELECT status, COUNT(*) FROM "
                                         "runtime_effect_admissions WHERE run_id = ?1 GROUP BY "
                                         "status")}}},
      {"budget_reservations",
       {{"by_status", grouped("SELECT status, COUNT(*) FROM budget_reservations WHERE run_id = ?1 "
                              "GROUP BY status")}}},
      {"active_effect_count", effects},
      {"active_job_count", jobs}};
}

// Reads the kept counts through each way the store offers and requires them to agree, then returns
// them for comparison with the grouped rows. On an error it returns a null value, which cannot
// equal the object built by grouped_queue_counts, so the caller's check fails too.
Json kept_queue_counts(WorkspaceStore& store, std::string_view run_id) {
  auto active = rendered_active_counts(store, run_id);
  EXPECT_TRUE(active) << active.error().to_string();
  if (!active) return Json();
  // The active counts are read first and passed in, and the result must carry them unchanged.
  auto counts = rendered_queue_counts(store, run_id, *active);
  EXPECT_TRUE(counts) << counts.error().to_string();
  if (!counts) return Json();
  EXPECT_EQ((*counts)["active_effect_count"], active->effects);
  EXPECT_EQ((*counts)["active_job_count"], active->jobs);
  // The same from the one read a rendered state makes of them.
  auto together = rendered_counts(store, run_id);
  EXPECT_TRUE(together) << together.error().to_string();
  if (together) {
    EXPECT_EQ(together->queues, *counts);
    EXPECT_EQ(together->active.effects, active->effects);
    EXPECT_EQ(together->active.jobs, active->jobs);
  }
  return *counts;
}

TEST_F(RunLifecycleTest, KeptQueueCountsEqualTheGroupedRowsAfterEveryKindOfWrite) {
  // Two runs with the same candidate id, so a count that mixes up runs shows as a difference in
  // the one that was not written to.
  for (const char* run : {"run-1", "run-2"}) {
    start_run(store(), run);
    insert_candidate(store(), run, "cand-1");
  }
  const std::filesystem::path path = dir_ / "workspace.sqlite";
  // It stays open for the whole test and keeps counts of its own, so it has to take in writes that
  // the main store makes after it has already counted.
  WorkspaceStore other = open_store(path);  // another connection to the same file
  // The lease id is inserted without quotes, so callers pass either NULL or a literal with its own
  // quotes. Doubled braces come out of the formatter as single ones, giving the JSON text {}.
  auto job = [](std::string_view run, std::string_view id, std::string_view kind,
                std::string_view status, std::string_view lease_id) {
    return fmt::format(
        "INSERT INTO optimizer_jobs (run_id, job_id, kind, status, lease_id, retry_policy_json, "
        "payload_json, updated_at) VALUES ('{}', '{}', '{}', '{}', {}, '{{}}', '{{}}', 'now')",
        run, id, kind, status, lease_id);
  };
  // Each effect belongs to cand-1 and gets the same idempotency key; only run, id, lane and status
  // vary, the last two being what is counted.
  auto effect_sql = [](std::string_view run, std::string_view id, std::string_view lane,
                       std::string_view status) {
    return fmt::format(
        "INSERT INTO runtime_effects (run_id, runtime_effect_id, effect_kind, lane, status, "
        "subject_type, subject_id, idempotency_key, attempt, payload_json, metadata_json, "
        "record_json, planned_at, updated_at) VALUES ('{}', '{}', 'container_rollout', '{}', "
        "'{}', 'candidate', 'cand-1', 'key', 1, '{{}}', '{{}}', '{{}}', 'now', 'now')",
        run, id, lane, status);
  };
  // Jobs start as queued and refer to cand-1, which lets a later step remove them by deleting the
  // candidate.
  auto rollout_sql = [](std::string_view run, std::string_view id, std::string_view stage) {
    return fmt::format(
        "INSERT INTO rollout_jobs (run_id, job_id, candidate_id, sensor_frame_id, example_id, "
        "task_id, split, evaluation_stage, status, reward, updated_at) VALUES ('{}', '{}', "
        "'cand-1', 'frame', 'ex', 'task', 'train', '{}', 'queued', 0, 'now')",
        run, id, stage);
  };
  // One change to the database, with a description that is printed when a comparison after it
  // fails.
  struct Write {
    std::string what;
    std::function<void()> run;
  };
  // Turns SQL text into a write that runs later. The text is captured by value because the
  // returned function outlives the parameter.
  auto sql = [&](std::string text) { return [this, text] { exec(db(), text); }; };
  // The steps build on each other and must stay in this order. For example, job-1 is inserted,
  // given an expired lease, failed by an upsert and then moved to another kind, so each step
  // changes a different set of groups.
  const std::vector<Write> writes = {
      {"a queued job", sql(job("run-1", "job-1", "proposer", "queued", "NULL"))},
      {"a job leased until later",
       sql(job("run-1", "job-2", "proposer", "running", "'lease-2'"))},
      {"a lease that has expired",
       sql("UPDATE optimizer_jobs SET lease_id = 'lease-1', lease_expires_at = "
           "'2000-01-01 00:00:00' WHERE job_id = 'job-1'")},
      {"a lease far ahead",
       sql("UPDATE optimizer_jobs SET lease_expires_at = '2999-01-01 00:00:00' WHERE job_id = "
           "'job-2'")},
      {"a job completes", sql("UPDATE optimizer_jobs SET status = 'completed' WHERE job_id = "
                              "'job-2'")},
      {"an upsert that changes the status",
       sql("INSERT INTO optimizer_jobs (run_id, job_id, kind, status, retry_policy_json, "
           "payload_json, updated_at) VALUES ('run-1', 'job-1', 'proposer', 'failed', '{}', '{}', "
           "'now') ON CONFLICT (run_id, job_id) DO UPDATE SET status = excluded.status")},
      {"an upsert that changes nothing counted",
       sql("INSERT INTO optimizer_jobs (run_id, job_id, kind, status, retry_policy_json, "
           "payload_json, updated_at) VALUES ('run-1', 'job-1', 'x', 'y', '{}', '{}', 'now') ON "
           "CONFLICT (run_id, job_id) DO UPDATE SET payload_json = '[]'")},
      {"a kind changes", sql("UPDATE optimizer_jobs SET kind = 'verifier' WHERE job_id = 'job-1'")},
      {"another run's job", sql(job("run-2", "job-1", "proposer", "queued", "NULL"))},
      {"a job deleted", sql("DELETE FROM optimizer_jobs WHERE run_id = 'run-1' AND job_id = "
                            "'job-2'")},
      {"rollout jobs", sql(rollout_sql("run-1", "r-1", "minibatch") + ";" +
                           rollout_sql("run-1", "r-2", "minibatch"))},
      {"a rollout's stage and status",
       sql("UPDATE rollout_jobs SET evaluation_stage = 'train', status = 'completed' WHERE job_id "
           "= 'r-2'")},
      {"effects", sql(effect_sql("run-1", "e-1", "rollout", "running") + ";" +
                      effect_sql("run-1", "e-2", "proposer", "planned"))},
      {"a failure class set", sql("UPDATE runtime_effects SET failure_class = 'timeout', status = "
                                  "'failed' WHERE runtime_effect_id = 'e-1'")},
      {"a failure class cleared",
       sql("UPDATE runtime_effects SET failure_class = NULL WHERE runtime_effect_id = 'e-1'")},
      {"a failure class again", sql("UPDATE runtime_effects SET failure_class = 'crash', status = "
                                    "'canceled' WHERE runtime_effect_id = 'e-1'")},
      {"an admission and a reservation",
       [&] {
         // The reservation and the admission both belong to effect e-2, so that deleting the
         // effect later has to lower the counts of two other tables as well.
         ASSERT_OK(record_budget_reservation(store(), reservation("run-1", "e-2", "reserved",
                                                                  "2026-01-01T00:00:01Z", 1)));
         exec(db(),
              "INSERT INTO runtime_effect_admissions (run_id, admission_id, runtime_effect_id, "
              "effect_kind, lane, subject_type, subject_id, idempotency_key, status, ledger_json, "
              "metadata_json, record_json, checked_at) VALUES ('run-1', 'a-1', 'e-2', 'k', "
              "'proposer', 'candidate', 'cand-1', 'key', 'admitted', '{}', '{}', '{}', 'now')");
       }},
      {"a reservation settles",
       sql("UPDATE budget_reservations SET status = 'committed' WHERE run_id = 'run-1'")},
      {"an effect deleted with its admission and reservation",
       sql("DELETE FROM runtime_effects WHERE runtime_effect_id = 'e-2'")},
      {"a transaction rolled back",
       [&] {
         exec(db(), "BEGIN");
         exec(db(), job("run-1", "job-9", "proposer", "queued", "NULL"));
         // Reading inside the open transaction must already include job-9. It also makes the store
         // take in counts that are about to be undone.
         EXPECT_EQ(kept_queue_counts(store(), "run-1"), grouped_queue_counts(store(), "run-1"));
         // This change comes after the last read, so the rollback has to undo both counts that
         // were read and counts that were not.
         exec(db(), "UPDATE rollout_jobs SET status = 'failed'");
         exec(db(), "ROLLBACK");
       }},
      {"another connection's commit",
       [&] {
         // Temporary triggers belong to a single connection, so the ones in the main store do not
         // fire for these two writes. It has to notice the commit some other way.
         exec(other.connection(), job("run-1", "job-3", "merge", "queued", "NULL"));
         exec(other.connection(),
              "UPDATE rollout_jobs SET status = 'running' WHERE job_id = 'r-1'");
       }},
      {"a candidate deleted with its rollout jobs",
       sql("DELETE FROM candidates WHERE run_id = 'run-1'")},
      {"a counting trigger gone",
       [&] {
         // Without this trigger the next insert is not seen as it happens. The counts must still
         // come out right, so the store cannot rely on its triggers being in place.
         exec(db(), "DROP TRIGGER temp.kept_queue_counts_optimizer_jobs_insert");
         exec(db(), job("run-1", "job-4", "proposer", "queued", "NULL"));
       }},
      {"a run deleted with its rows", sql("DELETE FROM optimization_runs WHERE run_id = 'run-2'")},
  };
  for (const Write& write : writes) {
    write.run();
    for (const char* run : {"run-1", "run-2"}) {
      // Taken from the rows again after every write. The lease times used above are absent, in the
      // year 2000 or in 2999, so the clock cannot move a job to another group between this read
      // and the ones below.
      const Json expected = grouped_queue_counts(store(), run);
      EXPECT_EQ(kept_queue_counts(store(), run), expected) << write.what << ", " << run;
      // A connection that has kept nothing yet, as a fresh process opens.
      WorkspaceStore fresh = open_store(path);
      EXPECT_EQ(kept_queue_counts(fresh, run), expected) << write.what << ", fresh, " << run;
      // And the other connection, which wrote only some of the rows itself.
      EXPECT_EQ(kept_queue_counts(other, run), expected) << write.what << ", other, " << run;
    }
  }
  // Fixed numbers guard against both sides being wrong in the same way. Of run-1's jobs, job-1
  // failed and is terminal, job-2 was deleted, job-9 was rolled back, and job-3 and job-4 are
  // queued without a lease.
  const Json last = grouped_queue_counts(store(), "run-1");
  EXPECT_EQ(last["optimizer_jobs"]["by_lease"], (Json{{"terminal", 1}, {"unleased", 2}}));
  // Effect e-1 went from timeout to no class to crash, so only the last class may remain.
  EXPECT_EQ(last["runtime_effects"]["failures_by_class"], (Json{{"crash", 1}}));
}

// The second record wins in every column, including the cost: the missing value replaces 1.0 with
// NULL instead of keeping it.
TEST_F(RunLifecycleTest, TheManifestRowIsReplacedWhole) {
  start_run(store(), "run-1");
  ASSERT_OK(record_manifest(store(), "run-1", "/out/run-1/result_manifest.json", "cand-a", 1.0,
                            Json{{"total_tokens", 1}}, Json{{"status", "running"}}));
  ASSERT_OK(record_manifest(store(), "run-1", "/out/run-1/result_manifest.json", "cand-b",
                            std::nullopt, Json{{"total_tokens", 2}}, Json{{"status", "done"}}));
  // There is no filter on the run, so the single expected row also shows that the second call did
  // not add another.
  EXPECT_EQ(rows(db(), "SELECT best_candidate_id, cost_usd, usage_json, manifest_json "
                       "FROM manifests"),
            (Rows{{"cand-b", "NULL", R"({"total_tokens":2})", R"({"status":"done"})"}}));
  // An unknown run is an error here, unlike closing one, which succeeds and does nothing.
  EXPECT_FALSE(record_manifest(store(), "run-unknown", "/m", "c", std::nullopt, Json(), Json()));
}

// --- Usage totals and the failed attempt's spend ------------------------------------------

class FailedAttemptSpendTest : public RunLifecycleTest {
 protected:
  // Adds the request of a failed attempt but no run row, so tests that need one must start the run
  // themselves. The request begins with a cost of 9.0 and no usage, which makes an untouched row
  // easy to tell from one that was written.
  void SetUp() override {
    RunLifecycleTest::SetUp();
    exec(db(), "INSERT INTO run_requests (request_id, run_id, status, config_path, config_json, "
               "container_url, cache_mode, cache_namespace, output_dir, run_dir, submitted_at, "
               "updated_at, cost_usd) VALUES ('req-1', 'run-1', 'failed', '/c.toml', '{}', '', "
               "'off', 'ns', '/out', '/out/run-1', datetime('now'), datetime('now'), 9.0)");
  }
  // Cost and prompt tokens are put in as SQL text, so a test can pass "NULL" for a cost that was
  // never reported. The store is a parameter because the ledger may live in a run's own database.
  void ledger_row(WorkspaceStore& s, const char* id, const char* cost, const char* prompt) {
    exec(s.connection(),
         std::string("INSERT INTO usage_ledger (run_id, usage_ledger_id, boundary, source_type, "
                     "source_id, call_count, prompt_tokens, completion_tokens, total_tokens, "
                     "cost_usd, usage_json, metadata_json, ledger_json, updated_at) VALUES "
                     "('run-1', '") +
             id + "', 'policy', 'rollout', 's', 1, " + prompt + ", 0, 0, " + cost +
             ", '{}', '{}', '{}', datetime('now'))");
  }
  Rows request_spend() {
    return rows(db(), "SELECT status, cost_usd, usage_json FROM run_requests");
  }
};

TEST_F(FailedAttemptSpendTest, UsageTotalsPreferTheRunRowThenSumTheLedger) {
  start_run(store(), "run-1");
  // The run row has a cost but no usage. That is enough for it to be used, and the missing usage
  // stays null.
  exec(db(), "UPDATE optimization_runs SET cost_usd = 0.25");
  auto totals = usage_totals_for_run(store(), "run-1");
  ASSERT_OK(totals);
  EXPECT_EQ(totals->cost_usd, std::optional<double>(0.25));
  EXPECT_TRUE(totals->usage.is_null());

  // A usage text that does not parse counts as none: the ledger decides.
  exec(db(), "UPDATE optimization_runs SET cost_usd = NULL, usage_json = '{broken'");
  // The run row now offers neither a cost nor a readable usage, so the totals come from these two
  // ledger rows.
  ledger_row(store(), "u-1", "0.1", "10");
  ledger_row(store(), "u-2", "NULL", "-5");
  totals = usage_totals_for_run(store(), "run-1");
  ASSERT_OK(totals);
  EXPECT_EQ(totals->cost_usd, std::nullopt);  // one part did not report a cost
  // A negative token count adds nothing: 10 and -5 give 10, not 5.
  EXPECT_EQ(totals->usage, (Json{{"completion_tokens", 0}, {"prompt_tokens", 10},
                                 {"total_tokens", 0}}));

  // A run with no row and no ledger entries is not an error. Its usage is null rather than a set
  // of zeros, so "unknown" stays distinct from "nothing spent".
  totals = usage_totals_for_run(store(), "run-never");
  ASSERT_OK(totals);
  EXPECT_EQ(totals->cost_usd, std::nullopt);
  EXPECT_TRUE(totals->usage.is_null());
}

TEST_F(FailedAttemptSpendTest, TheSpendIsReadFromTheRunsOwnWorkspaceWhenItExists) {
  const auto run_db = dir_ / "run-1" / "workspace.sqlite";
  {
    // The inner block ends the life of this store, so its connection is closed before the call
    // below opens the same file.
    auto run_store = open_store(run_db);
    start_run(run_store, "run-1");
    // The spend is written only to the run's database. The service database holds just the
    // request, so finding 0.5 there proves which file was read.
    ledger_row(run_store, "u-1", "0.5", "7");
  }
  ASSERT_OK(persist_failed_attempt_spend(store(), {"req-1", "run-1", run_db}));
  EXPECT_EQ(request_spend(),
            (Rows{{"failed", "0.5",
                   R"({"completion_tokens":0,"prompt_tokens":7,"total_tokens":0})"}}));

  // A path that names no file, or none at all: the service database, which knows nothing.
  for (std::optional<std::filesystem::path> path :
       {std::optional<std::filesystem::path>(dir_ / "missing.sqlite"),
        std::optional<std::filesystem::path>()}) {
    ASSERT_OK(persist_failed_attempt_spend(store(), {"req-1", "run-1", path}));
    // The 0.5 from the first call is overwritten, so an unknown spend replaces a known one. The
    // usage is now the JSON text null, in lower case, and not an SQL NULL.
    EXPECT_EQ(request_spend(), (Rows{{"failed", "NULL", "null"}}));
  }
}

TEST_F(FailedAttemptSpendTest, AnUnreadableRunWorkspaceIsAWarningAndChangesNothing) {
  const auto damaged = dir_ / "damaged.sqlite";
  // The file exists, so there is no fall back to the service database as there is for a missing
  // path. Its content is not SQLite, which makes reading it fail.
  std::ofstream(damaged) << "this is not a database, not even close to one";
  // The best-effort form turns an error into a returned message, and an empty result means
  // success.
  auto warning = persist_failed_attempt_spend_best_effort(store(), {"req-1", "run-1", damaged});
  ASSERT_TRUE(warning.has_value());
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // rest of the message is the underlying error and is left open.
  EXPECT_EQ(warning->rfind("failed attempt spend of run request \"req-1\" was not recorded: ", 0),
            0u)
      << *warning;
  // Cost and usage still hold their values from SetUp, the usage being a real SQL NULL here, so
  // the failure came before any write to the request.
  EXPECT_EQ(request_spend(), (Rows{{"failed", "9.0", "NULL"}}));
  // Without a path the service database is used, and the call succeeds with no warning.
  EXPECT_FALSE(persist_failed_attempt_spend_best_effort(store(), {"req-1", "run-1", {}}));
}

}  // namespace
}  // namespace tavro_optimizer_platform::workspace
