// The Run object and the state snapshot from a seeded service database and run workspace:
// usage, cost and best-candidate fallbacks, the cursor's part, and a workspace that cannot be
// read leaving that part empty instead of failing.
#include "tavro_gepa_service/read_api/run_projection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavro_gepa/run/limit_update.hpp"
#include "tavro_gepa/state/cursor.hpp"
#include "tavro_gepa_service/read_api/state_projection.hpp"
#include "tavro_gepa_service/settings/read_stores.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace fs = std::filesystem;
namespace ws = tavro_optimizer_platform::workspace;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::test_support::parse;

// Each test starts with a service database holding one queued request for run-1. The row names a
// run workspace path, but SetUp creates nothing there, so a test chooses between a missing
// workspace, a real one through save_cursor, and a broken file.
class RunProjection : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tavro_optimizer_platform::test_support::make_temp_dir("run_projection");
    auto store = ws::WorkspaceStore::open(dir_ / "service.sqlite");
    ASSERT_TRUE(store);
    store_.emplace(std::move(*store));
    auto config = tavro_optimizer_platform::TavroOptimizerConfig::defaults();
    config.run.run_id = "run-1";
    ws::RunRequestQueue queue(*store_);
    ASSERT_TRUE(queue.submit_run_config_with_identity(config, "test", 0, true, std::nullopt,
                                                      std::nullopt, std::nullopt));
    set("run_workspace_db_path", (dir_ / "run" / "workspace.sqlite").string());
  }
  void TearDown() override {
    // Closes the database connection before its files are deleted.
    store_.reset();
    fs::remove_all(dir_);
  }

  // The UPDATE has no WHERE clause and changes every row, which is right only while the database
  // holds one request. The column name is joined into the SQL because a bound parameter can stand
  // for a value but not for an identifier. A failed ASSERT here leaves this helper only, not the
  // calling test.
  void set(const std::string& column, const std::string& value) {
    auto update = store_->connection().prepare("UPDATE run_requests SET " + column + " = ?1");
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->bind(1, value));
    ASSERT_TRUE(update->run());
  }

  // Reads the row anew on each call, so an earlier set() shows in the result. If the projection
  // fails, a null Json is returned and the caller's comparisons fail as well.
  Json project() {
    ws::RunRequestQueue queue(*store_);
    auto row = queue.run_request_by_run_id("run-1");
    EXPECT_TRUE(row && *row);
    auto run = project_run(*store_, **row);
    EXPECT_TRUE(run) << run.error().to_string();
    return run ? *run : Json();
  }

  // A run workspace holding the run and one cursor checkpoint.
  void save_cursor(tavro_gepa::GepaCursor cursor) {
    fs::create_directories(dir_ / "run");
    auto workspace = ws::WorkspaceStore::open(dir_ / "run" / "workspace.sqlite");
    ASSERT_TRUE(workspace);
    // This row makes the workspace list the run. The totals depend on it: with the run listed,
    // rollouts are counted from workspace rows instead of being taken from the cursor's counter.
    ASSERT_TRUE(workspace->connection().execute(
        "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
        "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES ('run-1', 'running', "
        "'{}', 'off', '', '', '', '', '2024-01-01 00:00:00', '2024-01-01 00:00:00')"));
    tavro_gepa::GepaCursorSave save;
    save.run_id = "run-1";
    save.phase = tavro_gepa::GepaCursorPhase::CandidateMinibatch;
    save.status = "running";
    // The phase comes from the save, not from the cursor, and is what the projection later shows
    // as "candidate_minibatch". The first save in a new workspace has checkpoint sequence 1.
    auto saved = tavro_gepa::save_gepa_cursor(*workspace, cursor, save);
    ASSERT_TRUE(saved) << saved.error().to_string();
  }

  // The counterpart of project() that reads through the kept connections in stores; the request
  // row itself still comes from store_.
  Json project_kept(ReadStores& stores) {
    ws::RunRequestQueue queue(*store_);
    auto row = queue.run_request_by_run_id("run-1");
    EXPECT_TRUE(row && *row);
    auto run = project_run_from(&stores, *store_, **row);
    EXPECT_TRUE(run) << run.error().to_string();
    return run ? *run : Json();
  }

  fs::path dir_;
  std::optional<ws::WorkspaceStore> store_;
};

// Kept connections answer as fresh opens do: after a commit from another connection, after the
// workspace is replaced by another file, and once it is gone.
TEST_F(RunProjection, AReadThroughKeptConnectionsAnswersAsAFreshRead) {
  ReadStores stores(dir_ / "service.sqlite");
  set("status", "running");
  auto cursor = tavro_gepa::GepaCursor::create("run-1");
  cursor.generation = 3;
  save_cursor(cursor);
  // Comparing with a fresh read alone would pass if both were wrong in the same way, so the
  // expected generation is checked as well.
  const auto same = [&](std::int64_t generation) {
    const Json kept = project_kept(stores);
    EXPECT_EQ(kept, project());
    EXPECT_EQ(kept["generation"], generation);
  };
  same(3);
  // Repeats the read with nothing changed, now that the first call has had the chance to leave a
  // connection behind.
  same(3);
  {
    // A second connection commits generation 4 and closes at the end of the block, so the next
    // read must notice a change it did not make itself.
    auto workspace = ws::WorkspaceStore::open(dir_ / "run" / "workspace.sqlite");
    ASSERT_TRUE(workspace);
    cursor.generation = 4;
    tavro_gepa::GepaCursorSave save;
    save.run_id = "run-1";
    save.phase = tavro_gepa::GepaCursorPhase::CandidateMinibatch;
    save.status = "running";
    ASSERT_TRUE(tavro_gepa::save_gepa_cursor(*workspace, cursor, save));
  }
  same(4);
  // The new workspace has the same path but is another file. On POSIX systems an open handle to a
  // deleted file goes on working, so a kept connection not checked against the path would still
  // answer 4 instead of 7.
  fs::remove_all(dir_ / "run");
  cursor.generation = 7;
  save_cursor(cursor);
  same(7);
  fs::remove_all(dir_ / "run");
  const Json gone = project_kept(stores);
  EXPECT_EQ(gone, project());
  EXPECT_EQ(gone["phase"], nullptr);
}

// With room for one service connection, requests from many threads at once all get that one
// connection in turn: none opens another, none is left waiting.
TEST_F(RunProjection, ServiceConnectionsPastTheCapWaitForOneGivenBack) {
  // The second argument caps the service connections at one, which makes the threads below compete
  // for it.
  ReadStores stores(dir_ / "service.sqlite", 1);
  sqlite3* only = nullptr;
  {
    auto first = stores.service_store();
    ASSERT_TRUE(first);
    // The raw handle is remembered only to compare identity. The block gives the connection back
    // before the threads start; held any longer, it would use up the whole cap and leave them
    // waiting.
    only = (*first)->connection().handle();
  }
  std::atomic<int> others{0};
  std::atomic<int> served{0};
  {
    // jthread joins in its destructor, so the end of this block waits for all threads and the
    // counters are final when they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          auto store = stores.service_store();
          // A failed request is skipped without being counted, so it shows as a served total below
          // 200.
          if (!store) continue;
          // Declared after store, the queue and the row are destroyed before it in each pass, so
          // neither outlives the turn on the connection.
          ws::RunRequestQueue queue(**store);
          auto row = queue.run_request_by_run_id("run-1");
          if ((*store)->connection().handle() != only) ++others;
          if (row && *row) ++served;
        }
      });
  }
  EXPECT_EQ(others.load(), 0);
  EXPECT_EQ(served.load(), 8 * 25);
}

// The snapshot's text with its events taken from kept texts is the text of the snapshot
// written whole, whichever kept events still match: all, a first part, none, or a first part
// with a later one changed.
TEST_F(RunProjection, ALimitSnapshotWrittenFromKeptEventTextsIsItsWholeText) {
  namespace tp = tavro_optimizer_platform;
  tp::LimitSnapshot snapshot;
  snapshot.run_id = "run-1";
  snapshot.generated_at = "2024-01-01T00:00:09.5Z";
  tp::LimitStatus status;
  status.definition.limit_id = "run-1:wall_seconds";
  status.definition.max_value = 60;
  status.spent = 12.5;
  snapshot.limits.push_back(status);
  for (int i = 0; i < 5; ++i) {
    tp::LimitProgressEvent event;
    event.event_id = "limit_event_" + std::to_string(i);
    event.run_id = "run-1";
    event.limit_id = "run-1:wall_seconds";
    event.timestamp = "2024-01-01T00:00:0" + std::to_string(i) + "Z";
    event.spent = 2.5 * i;
    event.delta_spent = i ? 2.5 : 0.0;
    event.source_kind = "run_phase_timing";
    // The quotes and the newline need escaping in JSON, so text put together from kept pieces must
    // carry the same escapes as text written whole.
    event.source_id = "timing \"" + std::to_string(i) + "\"\n";
    snapshot.events.push_back(event);
  }
  std::string whole = tp::write_pretty(limit_snapshot_json(snapshot));
  // Drops the last character that write_pretty puts at the end of a document, since
  // limit_snapshot_text returns its text without it. The single events below are trimmed in the
  // same way.
  whole.pop_back();
  // Writes each event as a document of its own, the form in which limit_snapshot_text takes kept
  // texts.
  const auto texts_of = [](const std::vector<tp::LimitProgressEvent>& events) {
    std::vector<std::string> texts;
    for (const auto& event : events) {
      std::string text = tp::write_pretty(limit_event_json(event));
      text.pop_back();
      texts.push_back(std::move(text));
    }
    return texts;
  };
  auto changed = snapshot.events;
  // Event 3 had spent 3 * 2.5 = 7.5. Events 0 to 2 still match, and event 4 matches again after
  // the changed one.
  changed[3].spent = 7.0;
  auto minus_zero = snapshot.events;
  // -0.0 == 0.0 is true, yet the two can be written differently. Reusing a kept text on the
  // strength of == alone could therefore put the wrong sign into the snapshot.
  minus_zero[0].delta_spent = -0.0;
  const std::vector<std::pair<const char*, std::vector<tp::LimitProgressEvent>>> cases = {
      {"all kept", snapshot.events},
      {"first part kept", {snapshot.events.begin(), snapshot.events.begin() + 3}},
      {"none kept", {}},
      {"one changed", changed},
      {"minus zero", minus_zero},
      {"more kept than now", [&] {
         auto more = snapshot.events;
         more.push_back(snapshot.events.back());
         return more;
       }()},
  };
  // The texts are made from the kept events, not the current ones, so wrongly reusing the text of
  // a changed event would show 7.0 in place of 7.5.
  for (const auto& [name, kept] : cases)
    EXPECT_EQ(limit_snapshot_text(snapshot, kept, texts_of(kept)), whole) << name;
  // With no events at all the empty array must also be laid out as the whole writer does it.
  snapshot.events.clear();
  std::string empty = tp::write_pretty(limit_snapshot_json(snapshot));
  empty.pop_back();
  EXPECT_EQ(limit_snapshot_text(snapshot, {}, {}), empty);
}

// The limits of an answer made from the kept events of the stored records plus the moment's
// (the ledger's and the cursor's) are the whole projection's text, byte for byte; when a
// moment's observation does not sort after every stored one the whole snapshot is projected.
TEST_F(RunProjection, LimitsFromKeptEventsAndTheMomentsAreTheWholeProjection) {
  namespace tp = tavro_optimizer_platform;
  using namespace std::chrono_literals;
  tp::FakeEnv env;
  // The clock stands still at one minute past midnight, the same instant as now, so the whole
  // projection and the assembled one see the same moment.
  env.set_wall(std::chrono::sys_days{std::chrono::January / 1 / 2024} + 60s);
  const std::string now = "2024-01-01T00:01:00Z";
  auto config = tp::TavroOptimizerConfig::defaults();
  config.run.run_id = "run-1";
  config.gepa.max_generations = 5;
  // Limits without any records; the richer cases are copies of this with commits, timings and
  // summaries added.
  tavro_gepa::GepaRunLimitRecords base;
  base.limits.run_id = "run-1";
  base.limits.max_cost_usd = 2.0;
  base.limits.max_total_rollouts = 40;
  base.limits.max_time_seconds = 600;
  base.limits.stop_policy = "stop";
  const auto commit = [](std::string id, std::string at, double cost, std::uint64_t rollouts) {
    tp::BudgetCommitRecord c;
    c.budget_commit_id = std::move(id);
    c.run_id = "run-1";
    c.committed_at = std::move(at);
    c.cost_usd = cost;
    c.rollout_count = rollouts;
    return c;
  };
  const auto summary = [](std::string id, std::string kind, std::string state,
                          std::uint64_t generation, std::string at) {
    tp::workspace::CheckpointSummaryRecord s;
    s.checkpoint_id = std::move(id);
    s.checkpoint_kind = std::move(kind);
    s.run_state = std::move(state);
    s.generation = generation;
    s.candidate_count = generation + 1;
    s.created_at = std::move(at);
    return s;
  };
  // Commits and timings a few seconds apart (so that the forecasts have rates), an open
  // reservation, and two generations started and one ended.
  tavro_gepa::GepaRunLimitRecords stored = base;
  // The commits are listed out of time order (20 s, 5 s, 41.5 s), so the events cannot simply
  // follow the order of the records.
  stored.commits = {commit("c2", "2024-01-01T00:00:20Z", 0.25, 4),
                    commit("c1", "2024-01-01T00:00:05Z", 0.5, 2),
                    commit("c3", "2024-01-01T00:00:41.5Z", 0.125, 6)};
  // These sums are kept in step by hand with the records: cost 0.25 + 0.5 + 0.125 = 0.875,
  // rollouts 4 + 2 + 6 = 12, and 10 + 20 = 30 seconds from the two timings below.
  stored.ledger_sums.spent = {.cost_usd = 0.875, .rollouts = 12, .wall_seconds = 30};
  tp::BudgetReservationRecord reservation;
  reservation.budget_reservation_id = "r1";
  reservation.status = "active";
  reservation.max_rollouts = 3;
  reservation.reserved_at = reservation.updated_at = "2024-01-01T00:00:50Z";
  stored.reservations = {reservation};
  // Matches max_rollouts of the one active reservation.
  stored.ledger_sums.reserved.rollouts = 3;
  // The second timing lacks its optional timestamp; its 20 seconds span 00:00:12 to its last
  // timestamp, 00:00:32.
  stored.timings = {{"t1", "2024-01-01T00:00:01Z", "2024-01-01T00:00:11Z", "2024-01-01T00:00:11Z", 10.0},
                    {"t2", "2024-01-01T00:00:12Z", std::nullopt, "2024-01-01T00:00:32Z", 20.0}};
  stored.summaries = {summary("k0", "gepa_cursor", "generation_start", 0, "2024-01-01T00:00:00Z"),
                      summary("k1", "generation_boundary", "done", 0, "2024-01-01T00:00:30Z"),
                      summary("k2", "gepa_cursor", "generation_start", 1, "2024-01-01T00:00:31Z")};
  auto later = stored;
  // This commit lies a minute after the fixed clock, so what is observed at the moment cannot
  // simply be appended after the stored events.
  later.commits.push_back(commit("c4", "2024-01-01T00:02:00Z", 0.125, 1));
  // A commit exactly at now ties with the moment's own observation. Without the rollout and time
  // limits the tie is among cost events, where the source decides and the moment's comes last, so
  // the kept events can still be used.
  auto tied_by_source = base;
  tied_by_source.limits.max_total_rollouts.reset();
  tied_by_source.limits.max_time_seconds.reset();
  tied_by_source.commits = {commit("c1", "2024-01-01T00:00:30Z", 0.5, 2),
                            commit("c2", now, 0.25, 1)};
  tied_by_source.ledger_sums.spent = {.cost_usd = 0.75, .rollouts = 3};
  // The same tie with the rollout and time limits in place: a stored event of a limit that sorts
  // later now falls after one of the moment's, so the short way is not open.
  auto tied_by_limit = stored;
  tied_by_limit.commits.push_back(commit("c4", now, 0.125, 1));
  const tavro_gepa::GepaCursorCounters cursor{1, 3};

  struct Case {
    const char* name;
    tavro_gepa::GepaRunLimitRecords records;
    std::optional<tavro_gepa::GepaCursorCounters> cursor;
    // Whether project_gepa_run_limits_after is expected to return a value, meaning that only the
    // moment's events need projecting. When it returns none, the text must still equal the whole
    // projection.
    bool only_the_moment;
  };
  const std::vector<Case> cases = {
      {"empty", base, std::nullopt, true},
      {"nothing kept", base, cursor, true},
      {"all kept", stored, cursor, true},
      {"all kept, no cursor", stored, std::nullopt, true},
      {"a stored one after the moment", later, cursor, false},
      {"equal timestamps, the moment's after by source", tied_by_source, std::nullopt, true},
      {"equal timestamps, a stored one after by limit", tied_by_limit, cursor, false},
  };
  for (const Case& c : cases) {
    // The reference text, projected from all records without anything kept.
    std::string whole = tp::write_pretty(
        limit_snapshot_json(tavro_gepa::project_gepa_run_limits(c.records, config, c.cursor, env)));
    const KeptLimitEvents kept = kept_limit_events(c.records, config);
    EXPECT_EQ(tavro_gepa::project_gepa_run_limits_after(kept.base, c.records, config, c.cursor, env)
                  .has_value(),
              c.only_the_moment)
        << c.name;
    std::vector<std::string_view> event_texts;
    // event_texts holds views and owns nothing, so whatever they point into, kept or fresh, must
    // live until the final write. A deque also leaves its elements in place as it grows at the
    // end, where a vector may move them and break views into short strings.
    std::deque<std::string> fresh;
    const Json json =
        limits_with_event_slots(kept, c.records, config, c.cursor, event_texts, fresh, env);
    std::vector<tp::PrettyText> texts;
    // Each PrettyText pairs the address of an element in this array with the text to write for it.
    // json must therefore not be copied or changed before write_pretty, or the addresses would no
    // longer name its elements.
    const Json& events = json.at("events");
    // The loop below indexes both lists with one counter, so a mismatch has to end the test here.
    ASSERT_EQ(events.size(), event_texts.size()) << c.name;
    for (std::size_t i = 0; i < event_texts.size(); ++i) texts.push_back({&events[i], event_texts[i]});
    EXPECT_EQ(tp::write_pretty(json, texts), whole) << c.name;
  }
}

TEST_F(RunProjection, UsageTokensAndCostFallBackByRule) {
  struct Case {
    const char* usage;
    std::uint64_t input;
    std::uint64_t output;
    Json cost;
  };
  // A count that is negative or not whole is passed over: -1 gives way to prompt_tokens 7, while
  // 2.5 has no other name to fall back on and becomes 0. "completion" serves as the output count,
  // a whole-number cost is accepted, and usage that is not an object gives zero tokens and a null
  // cost.
  const std::vector<Case> cases = {
      {R"({"prompt_tokens": 10, "completion": 4})", 10, 4, nullptr},
      {R"({"input_tokens": -1, "prompt_tokens": 7})", 7, 0, nullptr},
      {R"({"input_tokens": 2.5, "cost_usd": 3})", 0, 0, 3.0},
      {R"([1, 2])", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    set("usage_json", c.usage);
    const Json usage = project()["usage"];
    EXPECT_EQ(usage, (Json{{"input_tokens", c.input}, {"output_tokens", c.output}, {"cost_usd", c.cost}}))
        << c.usage;
  }
}

TEST_F(RunProjection, QueuedRunHasNoWorkspacePartAndGetsNoWorkspace) {
  const Json run = project();
  // Pins the number of top-level members, so a new field in the Run object has to be counted here.
  EXPECT_EQ(run.size(), 20u);
  EXPECT_EQ(run["status"], "queued");
  EXPECT_EQ(run["phase"], nullptr);
  EXPECT_EQ(run["checkpoint_sequence"], nullptr);
  // Totals are zeros for a run without a workspace, while its phase and checkpoint sequence are
  // null.
  EXPECT_EQ(run["totals"], parse(R"({"generations": 0, "rollouts": 0})"));
  EXPECT_EQ(run["timing_summary"]["proposer_round_count"], 0);
  // Opening a store can create its file, as save_cursor relies on, so a mere read must not open a
  // workspace that does not exist yet.
  EXPECT_FALSE(fs::exists(dir_ / "run"));
}

TEST_F(RunProjection, CursorPartAndCostAndBestFallbacks) {
  auto cursor = tavro_gepa::GepaCursor::create("run-1");
  cursor.generation = 3;
  // An object where an array belongs is tolerated and counted as no candidates. The proposal queue
  // below gets the same treatment: its count is 0, but its items are passed on unchanged.
  cursor.candidates = parse(R"({"not": "an array"})");
  cursor.best_candidate_id = "cand-b";
  cursor.cost_usd = 0.5;
  cursor.rollout_count = 9;
  cursor.proposal_queue = parse(R"({"odd": true})");
  save_cursor(cursor);
  set("status", "running");
  set("usage_json", R"({"cost_usd": 1.25})");
  const Json run = project();
  EXPECT_EQ(run["phase"], "candidate_minibatch");
  EXPECT_EQ(run["generation"], 3);
  EXPECT_EQ(run["candidate_count"], 0);
  EXPECT_EQ(run["checkpoint_sequence"], 1);
  EXPECT_EQ(run["best_candidate_id"], "cand-b");
  // The cursor's cost of 0.5 wins over the 1.25 recorded in the request's usage.
  EXPECT_EQ(run["usage"]["cost_usd"], 0.5);
  // The workspace lists the run, so its rollout rows count, not the cursor's counter.
  EXPECT_EQ(run["totals"], parse(R"({"generations": 3, "rollouts": 0})"));

  ws::RunRequestQueue queue(*store_);
  auto row = queue.run_request_by_run_id("run-1");
  auto state = project_run_state(*store_, **row);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ((*state)["cursor"]["schema_version"], "gepa_cursor.v1");
  EXPECT_EQ((*state)["queues"]["proposal"], parse(R"({"count": 0, "items": {"odd": true}})"));
  EXPECT_EQ((*state)["checkpoint_sequence"], 1);
  // The state snapshot reports the cursor's own counter, 9, where the Run object's totals show 0
  // counted rows.
  EXPECT_EQ((*state)["rollout_count"], 9);

  set("status", "completed");
  set("best_candidate_id", "cand-a");
  set("result_json", R"({"best_candidate": {"heldout_reward": 0.75}})");
  // The row's best candidate, cand-a, takes precedence over the cursor's cand-b, and the score is
  // read from heldout_reward in the stored result. The stored status "completed" is shown as the
  // result "succeeded".
  EXPECT_EQ(project()["outcome"], parse(R"({"result": "succeeded", "stopped_by": {"kind": "max_generations"},
      "best": {"candidate_id": "cand-a", "heldout_score": 0.75}})"));
}

// A resumed run, or one whose lease was recovered, is queued again with the workspace it ran in.
TEST_F(RunProjection, AQueuedRunThatRanBeforeShowsItsWorkspaceProgress) {
  auto cursor = tavro_gepa::GepaCursor::create("run-1");
  cursor.generation = 2;
  // Two empty objects are enough, because the candidates are only counted here.
  cursor.candidates = Json::array({Json::object(), Json::object()});
  save_cursor(cursor);
  const Json run = project();
  // The status comes from the request row and stays "queued" even though the workspace supplies a
  // phase and a generation.
  EXPECT_EQ(run["status"], "queued");
  EXPECT_EQ(run["phase"], "candidate_minibatch");
  EXPECT_EQ(run["generation"], 2);
  EXPECT_EQ(run["candidate_count"], 2);
  EXPECT_EQ(run["checkpoint_sequence"], 1);
  EXPECT_EQ(run["totals"]["generations"], 2);

  // The state snapshot must follow the same rule as the Run object and not treat "queued" as
  // having no progress.
  ws::RunRequestQueue queue(*store_);
  auto row = queue.run_request_by_run_id("run-1");
  auto state = project_run_state(*store_, **row);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ((*state)["phase"], "candidate_minibatch");
  EXPECT_EQ((*state)["generation"], 2);
  EXPECT_EQ((*state)["checkpoint_sequence"], 1);
}

TEST_F(RunProjection, UnreadableWorkspaceLeavesTheWorkspacePartEmpty) {
  fs::create_directories(dir_ / "run");
  // The temporary stream is destroyed at the end of the statement, so the text is written out and
  // the file closed before the projection reads it.
  std::ofstream(dir_ / "run" / "workspace.sqlite") << "not a database";
  set("status", "failed");
  set("error_json", R"({"kind": "budget_exceeded", "error": "spent"})");
  const Json run = project();
  EXPECT_EQ(run["phase"], nullptr);
  EXPECT_EQ(run["limits"], nullptr);
  // The outcome comes from the request row, so it survives the unreadable workspace. The stored
  // kind "budget_exceeded" is shown as "budget_exhausted", and the text under "error" becomes the
  // message.
  EXPECT_EQ(run["outcome"], parse(R"({"result": "failed", "error": {"kind": "budget_exhausted", "message": "spent"}})"));
}

TEST_F(RunProjection, AFailureWithDetailsShowsThemBesideItsMessage) {
  set("status", "failed");
  set("error_json",
      R"({"error_code": "tavro_optimizer_failed", "message": "GEPA runtime job failed: effect:1",
          "details": {"message": "proposer error: the agent is gone"}})");
  // error_code is not used as the kind: without a "kind" member the failure is shown as
  // "internal". The details object is passed on as it stands.
  EXPECT_EQ(project()["outcome"],
            parse(R"({"result": "failed", "error": {"kind": "internal",
                      "message": "GEPA runtime job failed: effect:1",
                      "details": {"message": "proposer error: the agent is gone"}}})"));
  set("error_json", R"({"message": "m", "details": "not an object"})");
  // Details that are not an object are left out, and the message is still shown.
  EXPECT_EQ(project()["outcome"],
            parse(R"({"result": "failed", "error": {"kind": "internal", "message": "m"}})"));
}

}  // namespace
}  // namespace tavro_gepa_service
