/*
 * Checks the pages that optimizer_event_page and run_events_document build from a run's log files,
 * by calling them directly. The fixture writes a service database, run directories and log lines
 * under a temporary directory; a test then asks for a page and compares its JSON, or turns the
 * error into an HTTP response and looks at status and text. Optimizer pages can be asked for with
 * or without a log cache, and both ways have to give the same answer. A run's location comes from
 * the database row, from the feed path in its result, or from an index file under GEPA_HOME.
 */
#include "tavro_gepa_service/read_api/event_routes.hpp"
#include "tavro_gepa_service/read_api/optimizer_log_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/run_state/optimizer_events.hpp"
#include "tavro_optimizer_platform/workspace/checkpoints.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace fs = std::filesystem;
namespace tp = tavro_optimizer_platform;
using tp::workspace::RunRequestQueue;
using tp::workspace::WorkspaceStore;

// Returns the line without its line end, so callers add "\n" themselves and the torn-line tests
// can leave it off. The sequence number is taken as given, which lets tests write 0, duplicates
// and falling numbers.
std::string event_line(std::string_view run_id, std::uint64_t sequence) {
  return tp::OptimizerEvent::from_gepa_stream(sequence, "candidate.scored", "m",
                                              "2026-01-01T00:00:00Z", tp::Json{{"score", 1}},
                                              run_id, tp::OptimizerAlgorithm::Gepa)
      .to_line();
}

class EventRoutesTest : public tp::test_support::TempDirTest {
 protected:
  // The base class sets up first because the path below is built from its dir_.
  void SetUp() override {
    TempDirTest::SetUp();
    // IndexFallback puts its index.jsonl in this directory; both page helpers pass env_ on, so the
    // lookup stays inside the test's own files.
    env_.set_env("GEPA_HOME", (dir_ / "home").string());
  }

  // The file does not exist until add_run opens a store on it.
  // MissingServiceDatabaseNamesNoDirectory depends on that.
  fs::path db() const { return dir_ / "service.sqlite"; }
  // Must stay equal to output_dir joined with the run id as add_run configures them, or logs would
  // be written where the lookup does not go.
  fs::path run_dir(std::string_view run_id) const { return dir_ / "runs" / run_id; }

  // Submits a run through the queue, then overwrites its row to reach the wanted state. A failed
  // ASSERT in here leaves only this helper, so the calling test would carry on without its run.
  void add_run(const std::string& run_id, std::string_view status,
               std::optional<std::string> result_json = std::nullopt) {
    auto store = WorkspaceStore::open(db());
    ASSERT_TRUE(store) << store.error().to_string();
    RunRequestQueue queue(*store);
    tp::TavroOptimizerConfig config = tp::TavroOptimizerConfig::defaults();
    config.run.run_id = run_id;
    config.run.output_dir = dir_ / "runs";
    auto submitted = queue.submit_run_config_with_identity(config, "c.toml", 0, false, std::nullopt,
                                                           std::nullopt, std::nullopt);
    ASSERT_TRUE(submitted) << submitted.error().to_string();
    // Plain SQL sets the status directly, so a test can store any text, even one such as "mystery"
    // that is no known state.
    auto update = store->connection().prepare(
        "UPDATE run_requests SET status = ?2, result_json = ?3 WHERE request_id = ?1");
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->bind(1, submitted->request.request_id));
    ASSERT_TRUE(update->bind(2, status));
    // Without a result the column becomes SQL NULL, not an empty string.
    ASSERT_TRUE(result_json ? update->bind(3, *result_json) : update->bind_null(3));
    ASSERT_TRUE(update->run());
    // The directory is made but no log is written, so a run added alone has an empty event page.
    fs::create_directories(run_dir(run_id));
  }

  // Replaces the whole content of an existing file in place. Binary mode keeps "\n" as one byte,
  // and the temporary stream closes at the end of the statement, so the text can be read back at
  // once.
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  void write_log(std::string_view run_id, std::initializer_list<std::uint64_t> sequences) {
    std::string text;
    for (std::uint64_t sequence : sequences) text += event_line(run_id, sequence) + "\n";
    write(run_dir(run_id) / "events.optimizer.jsonl", text);
  }

  tp::Result<tp::Json> page(std::string_view run_id, QueryMap query = {}) {
    return optimizer_event_page(db(), run_id, query, env_);
  }
  // Goes through cache_, so what one call leaves in it is there for later calls in the same test.
  tp::Result<tp::Json> cached_page(std::string_view run_id, QueryMap query = {}) {
    return optimizer_event_page(db(), run_id, query, env_, &cache_);
  }
  // Leaves the earlier bytes untouched, as a growing log does. Unlike write, it does not create
  // the parent directory.
  void append(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }

  // GoogleTest builds a new fixture for each test, so the cache starts empty every time.
  OptimizerLogCache cache_;

  std::vector<std::uint64_t> sequences(const tp::Json& page) {
    std::vector<std::uint64_t> out;
    for (const auto& event : page["events"]) out.push_back(event["sequence_number"]);
    return out;
  }

  tp::FakeEnv env_;
};

// The full body is compared, so an extra or missing field fails too. The cursor is exclusive: with
// events 1 and 2 logged, after_sequence 1 returns just event 2.
TEST_F(EventRoutesTest, PageGolden) {
  add_run("r1", "running");
  write_log("r1", {1, 2});
  auto body = page("r1", {{"after_sequence", "1"}});
  ASSERT_TRUE(body) << body.error().to_string();
  auto event = tp::OptimizerEvent::from_json_text(event_line("r1", 2));
  ASSERT_TRUE(event);
  const tp::Json expected = {{"after_sequence", 1},
                             {"events", tp::Json::array({event->to_value()})},
                             {"log_id", "optimizer_event.v1:r1"},
                             {"next_sequence", 2},
                             {"run_id", "r1"},
                             {"schema_version", "optimizer_event_page.v1"},
                             {"terminal", false}};
  EXPECT_EQ(*body, expected);
}

// next_sequence is the last event served, or the cursor itself when nothing follows it, so 99 on a
// log of four events stays 99.
TEST_F(EventRoutesTest, CursorAndLimit) {
  add_run("r1", "running");
  write_log("r1", {1, 2, 3, 4});
  struct Case {
    QueryMap query;
    std::vector<std::uint64_t> events;
    std::uint64_t next;
  };
  // A limit of 0 still yields one event, and a leading plus is accepted: "+1" with "+2" returns
  // events 2 and 3. An empty query starts at the beginning.
  const Case cases[] = {
      {{{"after_sequence", "2"}, {"limit", "1"}}, {3}, 3},
      {{{"after_sequence", "4"}}, {}, 4},
      {{{"after_sequence", "99"}}, {}, 99},
      {{{"after_sequence", "0"}, {"limit", "0"}}, {1}, 1},
      {{{"after_sequence", "+1"}, {"limit", "+2"}}, {2, 3}, 3},
      {{}, {1, 2, 3, 4}, 4},
  };
  for (const Case& c : cases) {
    auto body = page("r1", c.query);
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(sequences(*body), c.events);
    EXPECT_EQ((*body)["next_sequence"], c.next);
  }
}

TEST_F(EventRoutesTest, LimitIsCappedAt2000) {
  add_run("r1", "running");
  std::string text;
  // One event more than the cap, so event 2001 is left for the page after next_sequence 2000.
  for (std::uint64_t s = 1; s <= 2001; ++s) text += event_line("r1", s) + "\n";
  write(run_dir("r1") / "events.optimizer.jsonl", text);
  auto body = page("r1", {{"limit", "5000"}});
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["events"].size(), 2000u);
  EXPECT_EQ((*body)["next_sequence"], 2000);
}

// The last value is 2 to the power 64, one more than an unsigned 64-bit integer can hold; it must
// be refused, not wrapped to 0.
TEST_F(EventRoutesTest, BadNumbersAreConfigurationErrors) {
  add_run("r1", "running");
  const std::pair<QueryMap, std::string> cases[] = {
      {{{"limit", "-1"}}, "limit must be a non-negative integer"},
      {{{"after_sequence", "abc"}}, "after_sequence must be a non-negative integer"},
      {{{"after_sequence", "18446744073709551616"}},
       "after_sequence must be a non-negative integer"},
  };
  for (const auto& [query, message] : cases) {
    // The unknown run gets the same 422 instead of a 404, which fixes the order: the numbers are
    // checked before the run is looked up.
    for (std::string_view run : {"r1", "unknown"}) {
      auto body = page(run, query);
      ASSERT_FALSE(body);
      const HttpResponse response = result_response(body);
      EXPECT_EQ(response.status, 422) << run;
      EXPECT_NE(response.body.find(message), std::string::npos) << response.body;
    }
  }
}

TEST_F(EventRoutesTest, DamagedLogsAreInvariantErrors) {
  const std::string other = event_line("other", 3);
  // The raw string keeps its backslashes because the message is searched for in the JSON response
  // body, where quotes are escaped.
  const std::pair<std::string, std::string> cases[] = {
      {event_line("r1", 1) + "\n" + event_line("r1", 1) + "\n",
       "strictly increasing at events.optimizer.jsonl:2"},
      {event_line("r1", 2) + "\n\n" + event_line("r1", 1) + "\n",
       "strictly increasing at events.optimizer.jsonl:3"},
      {event_line("r1", 0) + "\n", "strictly increasing at events.optimizer.jsonl:1"},
      {event_line("r1", 1) + "\n" + other + "\n",
       R"(optimizer event for run \"other\" appeared in spool for run \"r1\")"},
      {"not json\n" + event_line("r1", 1) + "\n",
       "invalid optimizer event at events.optimizer.jsonl:1: "},
      {R"({"schema_version":"optimizer_event.v1","type":"t","run_id":"r1","algorithm_id":"gepa","created_at":"x"})"
       "\n",
       "optimizer event at events.optimizer.jsonl:1 has no sequence_number"},
  };
  add_run("r1", "running");
  for (const auto& [text, message] : cases) {
    write(run_dir("r1") / "events.optimizer.jsonl", text);
    // The page ends before the fault; the whole log is checked all the same.
    auto body = page("r1", {{"limit", "1"}});
    ASSERT_FALSE(body) << text;
    const HttpResponse response = result_response(body);
    EXPECT_EQ(response.status, 500);
    EXPECT_NE(response.body.find("optimizer invariant violated: "), std::string::npos);
    EXPECT_NE(response.body.find(message), std::string::npos) << response.body;
    // The message may carry the file name but not the directory the log lies in.
    EXPECT_EQ(response.body.find(dir_.string()), std::string::npos) << response.body;
  }
}

// The cache reads from the anchor nearest the cursor; what it serves must be what a read of the
// whole log serves, across anchors, gaps, blank lines and appends.
TEST_F(EventRoutesTest, CachedPagesAreTheWholeLogPages) {
  add_run("r1", "running");
  const fs::path log = run_dir("r1") / "events.optimizer.jsonl";
  std::string text;
  // Odd numbers only, so 750 events with a gap after each, and an extra blank line after every
  // multiple of 97, such as 97 and 291.
  for (std::uint64_t s = 1; s <= 1500; s += 2) text += event_line("r1", s) + (s % 97 ? "\n" : "\n\n");
  write(log, text);
  auto check = [&](const char* when) {
    // Even cursors such as 512 name no event, so the page must begin at the next one, 513. 1500
    // and 5000 lie past the end at first; after the append, 1500 is followed by 1501.
    for (const char* after : {"0", "1", "2", "511", "512", "513", "1000", "1499", "1500", "5000"})
      for (const char* limit : {"1", "7", "500"}) {
        const QueryMap query{{"after_sequence", after}, {"limit", limit}};
        auto whole = page("r1", query);
        auto cached = cached_page("r1", query);
        ASSERT_TRUE(whole && cached) << when << " " << after;
        EXPECT_EQ(*cached, *whole) << when << " after " << after << " limit " << limit;
      }
  };
  check("first");
  // The same queries now meet a cache that the first round has filled.
  check("again");
  // These 300 events have no gaps and extend a log whose earlier part the cache has already read.
  for (std::uint64_t s = 1501; s <= 1800; ++s) append(log, event_line("r1", s) + "\n");
  check("appended");
}

// One cache lives through all the steps, and each step relies on what the one before left in it,
// so their order matters.
TEST_F(EventRoutesTest, CachedLogStillReportsDamageAndReplacement) {
  add_run("r1", "running");
  const fs::path log = run_dir("r1") / "events.optimizer.jsonl";
  write_log("r1", {1, 2, 3});
  ASSERT_TRUE(cached_page("r1"));
  // Turns either outcome into a string; "<page>" stands for success and cannot be mistaken for an
  // error text.
  auto message = [&](QueryMap query = {}) {
    auto body = cached_page("r1", std::move(query));
    return body ? std::string("<page>") : body.error().to_string();
  };
  // A damaged line after the checked prefix fails every request, also one whose page ends
  // before it, until it is repaired.
  append(log, "garbage\n" + event_line("r1", 4) + "\n");
  // The second round shows that a failed check is not remembered as a passed one.
  for (int i = 0; i < 2; ++i)
    EXPECT_NE(message({{"limit", "1"}}).find("invalid optimizer event at events.optimizer.jsonl:4: "),
              std::string::npos);
  write_log("r1", {1, 2, 3, 4});
  EXPECT_EQ(message(), "<page>");
  // A shorter log, or one replaced under the same name, is checked from its start again.
  write_log("r1", {1, 2});
  auto body = cached_page("r1");
  ASSERT_TRUE(body);
  EXPECT_EQ(sequences(*body), (std::vector<std::uint64_t>{1, 2}));
  // Written beside the log and renamed over it, so the name now leads to a different file, which
  // write alone would not do.
  write(run_dir("r1") / "replacement", event_line("r1", 5) + "\n" + event_line("r1", 5) + "\n");
  fs::rename(run_dir("r1") / "replacement", log);
  EXPECT_NE(message().find("strictly increasing at events.optimizer.jsonl:2"), std::string::npos);
  // The same length rewritten in place: the last checked line no longer matches.
  write_log("r1", {1, 2});
  ASSERT_TRUE(cached_page("r1"));
  // "r2" is as long as "r1", so the size does not change and only the content gives the rewrite
  // away.
  write(log, event_line("r1", 1) + "\n" + event_line("r2", 2) + "\n");
  EXPECT_NE(message().find("appeared in spool for run"), std::string::npos) << message();
  // A missing log is an empty page, and the log may come back.
  fs::remove(log);
  body = cached_page("r1");
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["events"], tp::Json::array());
  write_log("r1", {3});
  body = cached_page("r1");
  ASSERT_TRUE(body);
  EXPECT_EQ(sequences(*body), std::vector<std::uint64_t>{3});
}

TEST_F(EventRoutesTest, CachedTornLastLineWaitsForItsEnd) {
  add_run("r1", "running");
  const fs::path log = run_dir("r1") / "events.optimizer.jsonl";
  const std::string whole = event_line("r1", 2);
  // The second event is cut in half with no line end: it is held back without an error, and event
  // 1 is still served.
  write(log, event_line("r1", 1) + "\n" + whole.substr(0, whole.size() / 2));
  auto body = cached_page("r1");
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(sequences(*body), std::vector<std::uint64_t>{1});
  // Completes the event but not its line. It is served already, as the text now parses.
  append(log, whole.substr(whole.size() / 2));
  body = cached_page("r1", {{"after_sequence", "1"}});
  ASSERT_TRUE(body);
  EXPECT_EQ(sequences(*body), std::vector<std::uint64_t>{2});
  // Starts with the line end still owed to event 2. That event was served without it and must now
  // appear once, followed by 3.
  append(log, "\n" + event_line("r1", 3) + "\n");
  body = cached_page("r1");
  ASSERT_TRUE(body);
  EXPECT_EQ(sequences(*body), (std::vector<std::uint64_t>{1, 2, 3}));
}

// The same rule without the cache. The missing line end makes the difference: "not json" followed
// by "\n" is an error in DamagedLogsAreInvariantErrors.
TEST_F(EventRoutesTest, TornLastLineWaitsForItsEnd) {
  add_run("r1", "running");
  const std::string whole = event_line("r1", 2);
  write(run_dir("r1") / "events.optimizer.jsonl",
        event_line("r1", 1) + "\n" + whole.substr(0, whole.size() / 2));
  auto body = page("r1");
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(sequences(*body), std::vector<std::uint64_t>{1});
  // Once whole, even without its line end, the line is served.
  write(run_dir("r1") / "events.optimizer.jsonl", event_line("r1", 1) + "\n" + whole);
  body = page("r1");
  ASSERT_TRUE(body);
  EXPECT_EQ(sequences(*body), (std::vector<std::uint64_t>{1, 2}));
}

// A status that is not recognised counts as terminal; queued, leased, running and paused do not.
TEST_F(EventRoutesTest, TerminalFlag) {
  const std::pair<std::string, bool> cases[] = {
      {"completed", true}, {"failed", true},   {"mystery", true}, {"queued", false},
      {"leased", false},   {"running", false}, {"paused", false},
  };
  for (const auto& [status, terminal] : cases) {
    // A separate run id for each status keeps rows and directories apart.
    add_run("run_" + status, status);
    auto body = page("run_" + status);
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ((*body)["terminal"], terminal) << status;
    EXPECT_EQ((*body)["events"], tp::Json::array());
  }
}

// The cancelled status alone does not end the feed. It is terminal once the newest gepa_cursor
// checkpoint has the phase "cancelled".
TEST_F(EventRoutesTest, CancelledRunEndsWithItsCursor) {
  add_run("c1", "cancelled");
  // This is the run's own database inside its directory, not the service database that add_run
  // fills.
  auto store = WorkspaceStore::open(run_dir("c1") / "workspace.sqlite");
  ASSERT_TRUE(store);
  // The run's row is inserted before checkpoints are recorded for it. Its state stays 'running'
  // throughout, so the flag seen below follows the checkpoint phase.
  auto insert = store->connection().prepare(
      "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
      "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES ('c1', 'running', '{}', "
      "'off', 'ns', '/o', '/o/r', '/o/r/m.json', '2026-01-01', 'now')");
  ASSERT_TRUE(insert && insert->run());
  tp::checkpoints::CheckpointRecordInput input;
  input.sequence_number = 1;
  input.checkpoint_kind = "gepa_cursor";
  input.status = "s";
  input.run_state = "r";
  input.snapshot = tp::Json{{"phase", "minibatch"}};
  ASSERT_TRUE(store->record_checkpoint("c1", tp::checkpoints::CheckpointRecord::from_input(input)));
  auto body = page("c1");
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ((*body)["terminal"], false);
  // Only the number and the phase change; the higher number makes this the latest checkpoint.
  input.sequence_number = 2;
  input.snapshot = tp::Json{{"phase", "cancelled"}};
  ASSERT_TRUE(store->record_checkpoint("c1", tp::checkpoints::CheckpointRecord::from_input(input)));
  body = page("c1");
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["terminal"], true);
}

// A feed path in the stored result takes precedence over the run directory. The optimizer log is
// found next to that feed, with feed.jsonl becoming feed.optimizer.jsonl. Event 1 in the run
// directory is there to show up if the wrong log is read.
TEST_F(EventRoutesTest, ResultNamesTheFeed) {
  const fs::path elsewhere = dir_ / "elsewhere" / "feed.jsonl";
  add_run("r1", "completed", tp::Json{{"event_feed_path", elsewhere.string()}}.dump());
  write_log("r1", {1});
  write(dir_ / "elsewhere" / "feed.optimizer.jsonl", event_line("r1", 5) + "\n");
  auto body = page("r1");
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(sequences(*body), std::vector<std::uint64_t>{5});
}

// A run absent from the database is looked up in the index under GEPA_HOME. With no index file
// yet, the answer is a 404.
TEST_F(EventRoutesTest, IndexFallback) {
  add_run("known", "running");  // the service database exists
  auto first = page("indexed");
  ASSERT_FALSE(first);
  EXPECT_EQ(result_response(first).status, 404);

  auto line = [&](const std::string& dir) {
    return tp::Json{{"schema", "tavro.gepa_run_index.v1"},
                    {"run_id", "indexed"},
                    {"run_dir", dir},
                    {"event_feed_path", dir + "/events.jsonl"},
                    {"run_registry_path", dir + "/registry.json"}}
        .dump();
  };
  const std::string old_dir = (dir_ / "old").string();
  const std::string new_dir = (dir_ / "new").string();
  // The later entry for a run wins, and lines that are not JSON or not index entries are passed
  // over.
  write(dir_ / "home" / "index.jsonl",
        line(old_dir) + "\nnot json\n" + line(new_dir) + "\n{\"schema\": 1}\n");
  // The old log has one event and the new one two, so the result shows which directory was used.
  write(fs::path(old_dir) / "events.optimizer.jsonl", event_line("indexed", 1) + "\n");
  write(fs::path(new_dir) / "events.optimizer.jsonl",
        event_line("indexed", 1) + "\n" + event_line("indexed", 2) + "\n");
  auto body = page("indexed");
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(sequences(*body), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ((*body)["terminal"], false);
  // With no database row to give a status, the manifest in the run directory decides the flag;
  // before it exists the run counts as live.
  write(fs::path(new_dir) / "result_manifest.json", R"({"status": "Succeeded"})");
  body = page("indexed");
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["terminal"], true);
}

// A directory in place of the index is treated like an absent index, giving a 404 and not a read
// error.
TEST_F(EventRoutesTest, AnIndexThatIsNotAFileKnowsNoRun) {
  add_run("known", "running");  // the service database exists
  fs::create_directories(dir_ / "home" / "index.jsonl");
  auto result = page("indexed");
  ASSERT_FALSE(result);
  EXPECT_EQ(result_response(result).status, 404) << result.error().to_string();
}

// No add_run here, so the database is absent. Both readers must report that by file name alone.
TEST_F(EventRoutesTest, MissingServiceDatabaseNamesNoDirectory) {
  for (auto result : {page("r1"), run_events_document(db(), "r1", {})}) {
    ASSERT_FALSE(result);
    const HttpResponse response = result_response(result);
    EXPECT_EQ(response.status, 422);
    EXPECT_NE(response.body.find("workspace database does not exist: service.sqlite"),
              std::string::npos)
        << response.body;
    EXPECT_EQ(response.body.find(dir_.string()), std::string::npos);
  }
  // Looking for a run must not create the database as a side effect.
  EXPECT_FALSE(fs::exists(db()));
}

TEST_F(EventRoutesTest, EventsByLane) {
  add_run("r1", "completed");
  write(run_dir("r1") / "events.jsonl",
        tp::test_support::fixture_text("gepa_service/lane_events.jsonl"));
  auto all = run_events_document(db(), "r1", {{"after_sequence", "5"}, {"limit", "1"}});
  ASSERT_TRUE(all) << all.error().to_string();
  const tp::Json expected =
      tp::parse_json(tp::test_support::fixture_text("gepa_service/lane_events.expected.json"))
          .value();
  EXPECT_EQ(*all, expected);
  // Lanes match exactly and by case: "run" finds two events, "Run" none. An empty lane is a filter
  // that matches nothing, not a request for all events.
  const std::pair<std::string, std::size_t> lanes[] = {
      {"enrichment", 1}, {"run", 2}, {"Run", 0}, {"nope", 0}, {"", 0}};
  for (const auto& [lane, count] : lanes) {
    auto body = run_events_document(db(), "r1", {{"lane", lane}});
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["events"].size(), count) << lane;
    for (const auto& event : (*body)["events"]) EXPECT_EQ(event["lane"], lane);
  }
  auto missing = run_events_document(db(), "nobody", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(result_response(missing).status, 404);
}

// One unreadable line fails the whole document, even though the line before it is valid. The
// status is 422, where a damaged optimizer log gives 500.
TEST_F(EventRoutesTest, GarbageFeedLineIsAJsonError) {
  add_run("r1", "running");
  write(run_dir("r1") / "events.jsonl", "{\"type\": \"run.started\"}\nnot json\n");
  auto body = run_events_document(db(), "r1", {});
  ASSERT_FALSE(body);
  const HttpResponse response = result_response(body);
  EXPECT_EQ(response.status, 422);
  EXPECT_NE(response.body.find("json error: "), std::string::npos) << response.body;
}

}  // namespace
}  // namespace tavro_gepa_service
