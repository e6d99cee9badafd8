#include "tavro_optimizer_platform/workspace/batch_writers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "lifecycle_fixtures.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"
#include "tavro_optimizer_platform/workspace/workspace_transaction.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using namespace testing;  // NOLINT

EventStreamRecord event(std::uint64_t sequence, std::string_view type) {
  return EventStreamRecord::make(sequence, type, "message", "2026-01-01T00:00:00Z",
                                 Json{{"event", type}});
}

usage::UsageLedgerRecord usage_entry(std::string_view id, std::uint64_t prompt_tokens) {
  usage::UsageLedgerRecord r;
  r.schema_version = "usage_ledger_record.v1";
  r.usage_ledger_id = id;
  r.boundary = "policy";
  r.source_type = "rollout";
  r.source_id = id;
  r.call_count = 1;
  r.prompt_tokens = prompt_tokens;
  r.usage = Json{{"prompt_tokens", prompt_tokens}};
  return r;
}

PlanLinkRecord link(std::string_view target) {
  return PlanLinkRecord::from_input({.source_type = "proposer_round",
                                     .source_id = "round-1",
                                     .target_type = "candidate",
                                     .target_id = std::string(target),
                                     .relation = "proposed",
                                     .status = "active",
                                     .confidence = 1.0,
                                     .metadata = {}});
}

ArtifactRef artifact(std::string_view sha, std::uint64_t bytes) {
  return ArtifactRef{"events.jsonl", "event_feed", std::string(sha), bytes, "run"};
}

class BatchWritersTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_.emplace(open_store(dir_ / "workspace.sqlite"));
    start_run(store(), "run-1");
  }
  WorkspaceStore& store() { return *store_; }
  SqliteConnection& db() { return store_->connection(); }
  std::optional<WorkspaceStore> store_;
};

// A trigger refuses the second of three records; the batch is rolled back whole.
TEST_F(BatchWritersTest, ABatchWhoseSecondRecordFailsLeavesNothing) {
  const std::vector<EventStreamRecord> events{event(1, "a"), event(2, "b"), event(3, "c")};
  const std::vector<usage::UsageLedgerRecord> ledger{usage_entry("u-1", 1), usage_entry("u-2", 2),
                                                     usage_entry("u-3", 3)};
  const std::vector<PlanLinkRecord> links{link("c-1"), link("c-2"), link("c-3")};
  struct Case {
    const char* table;
    const char* key;
    std::string second;
    std::function<Result<void>()> write;
  };
  const Case cases[] = {
      {"event_stream_events", "event_id", events[1].event_id,
       [&] { return record_event_stream(store(), "run-1", events); }},
      {"usage_ledger", "usage_ledger_id", ledger[1].usage_ledger_id,
       [&] { return record_usage_ledger(store(), "run-1", ledger); }},
      {"plan_links", "plan_link_id", links[1].plan_link_id,
       [&] { return record_evidence_frames_and_plan_links(store(), "run-1", {}, links); }},
  };
  for (const Case& c : cases) {
    exec(db(), "CREATE TRIGGER refuse_second BEFORE INSERT ON " + std::string(c.table) +
                   " WHEN NEW." + c.key + " = '" + c.second +
                   "' BEGIN SELECT RAISE(ABORT, 'second record refused'); END");
    auto refused = c.write();
    EXPECT_NE(error_text(refused).find("second record refused"), std::string::npos)
        << c.table << ": " << error_text(refused);
    EXPECT_EQ(column(db(), "SELECT COUNT(*) FROM " + std::string(c.table)),
              std::vector<std::string>{"0"})
        << c.table;
    exec(db(), "DROP TRIGGER refuse_second");
    ASSERT_OK(c.write());
    EXPECT_EQ(column(db(), "SELECT COUNT(*) FROM " + std::string(c.table)),
              std::vector<std::string>{"3"})
        << c.table;
  }
}

TEST_F(BatchWritersTest, BadInputIsRefusedBeforeAnyRow) {
  auto blank = usage_entry(" ", 3);
  const std::vector<usage::UsageLedgerRecord> ledger{usage_entry("u-1", 1), blank};
  EXPECT_EQ(error_text(record_usage_ledger(store(), "run-1", ledger)),
            "configuration error: usage ledger record missing usage_ledger_id");
  const std::vector<EventStreamRecord> events{event(1, "a")};
  EXPECT_EQ(error_text(record_event_stream(store(), "", events)),
            "configuration error: event stream record missing run_id");
  auto unknown_run = record_event_stream(store(), "run-unknown", events);
  EXPECT_NE(error_text(unknown_run).find("FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_EQ(column(db(), "SELECT (SELECT COUNT(*) FROM usage_ledger) + "
                         "(SELECT COUNT(*) FROM event_stream_events)"),
            std::vector<std::string>{"0"});
}

// A usage record and a cache access hold their metadata as the object's text; the row's
// metadata column and the metadata inside its record column are what the object writes.
TEST_F(BatchWritersTest, MetadataHeldAsTextIsStoredAsTheObjectWrites) {
  const JsonObject metadata{{"status", "completed"},
                            {"a\"b", Json{{"z", 1.0}, {"y", Json::array({1, "x"})}}},
                            {"rollout_id", "r-1"},
                            {"count", 2}};
  usage::UsageLedgerRecord entry = usage_entry("u-1", 1);
  entry.metadata = metadata;
  CacheAccessRecord access;
  access.cache_access_id = "cacheaccess_1";
  access.sequence_number = 1;
  access.mode = "readwrite";
  access.namespace_ = "gepa:run-1:container.rollout";
  access.boundary = "container.rollout";
  access.cache_key = "k";
  access.action = "miss";
  access.status = "equivalent_not_found";
  access.metadata = metadata;
  EXPECT_EQ(entry.metadata.value(), metadata);
  EXPECT_EQ(access.metadata.value(), metadata);
  struct Case {
    std::string table;
    std::string record_column;
    std::function<Result<void>()> store;
  } cases[] = {
      {"usage_ledger", "ledger_json",
       [&] { return record_usage_ledger(store(), "run-1", std::vector{entry}); }},
      {"cache_accesses", "access_json",
       [&] {
         CacheProfile profile{"readwrite", "/out/cache.sqlite", 100, 1000, 3, 2, 1, 1};
         CacheAccessLog accesses;
         accesses.push_back(access);
         return record_cache_profile(store(), "run-1", CacheProfileRecord::from_profile(profile),
                                     accesses);
       }},
  };
  std::string text;
  write_canonical(metadata, text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    ASSERT_OK(c.store());
    const Rows stored = rows(db(), "SELECT metadata_json, " + c.record_column + " FROM " + c.table);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], text);
    EXPECT_EQ(Json::parse(stored[0][1])["metadata"], Json(metadata));
  }
}

TEST_F(BatchWritersTest, StoringAgainReplacesRowsByKey) {
  const std::vector<usage::UsageLedgerRecord> ledger{usage_entry("u-1", 1), usage_entry("u-2", 2)};
  ASSERT_OK(record_usage_ledger(store(), "run-1", ledger));
  ASSERT_OK(record_usage_ledger(store(), "run-1", ledger));
  EXPECT_EQ(rows(db(), "SELECT usage_ledger_id, prompt_tokens, cost_usd, usage_json "
                       "FROM usage_ledger ORDER BY usage_ledger_id"),
            (Rows{{"u-1", "1", "NULL", R"({"prompt_tokens":1})"},
                  {"u-2", "2", "NULL", R"({"prompt_tokens":2})"}}));

  const std::vector<ArtifactRef> first{artifact("aaa", 10)};
  const std::vector<ArtifactRef> second{artifact("bbb", 20)};
  ASSERT_OK(record_artifact_refs(store(), "run-1", first));
  ASSERT_OK(record_artifact_refs(store(), "run-1", second));
  EXPECT_EQ(rows(db(), "SELECT run_id, path, kind, sha256, bytes, retention FROM artifact_refs"),
            (Rows{{"run-1", "events.jsonl", "event_feed", "bbb", "20", "run"}}));
}

// A writer's growing list stored again and again writes only what it did not store before; the
// table must hold what storing the whole list every time holds, whatever came between: a list
// that grew, another list, another connection's deletion, an abandoned step, a failed write.
TEST_F(BatchWritersTest, StoringAGrowingListWritesItsNewRecordsAndLeavesWhatStoringItWholeLeaves) {
  const char* kRowsSql =
      "SELECT event_id, sequence_number, event_type, message, timestamp, fields_json, event_json, "
      "event_record_json FROM event_stream_events WHERE run_id = 'run-1' ORDER BY sequence_number";
  WorkspaceStore reference = open_store(dir_ / "reference.sqlite");
  start_run(reference, "run-1");
  std::vector<EventStreamRecord> list;
  auto grow = [&](std::string_view type) { list.push_back(event(list.size() + 1, type)); };
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"the first records", [&] { grow("a"); grow("b"); }},
      {"nothing new", [] {}},
      {"one more", [&] { grow("c"); }},
      {"another list of the same length", [&] {
         list = {event(1, "x"), event(2, "y"), event(3, "z")};
       }},
      {"rows deleted by another connection", [&] {
         WorkspaceStore other = open_store(dir_ / "workspace.sqlite");
         exec(other.connection(), "DELETE FROM event_stream_events");
         exec(reference.connection(), "DELETE FROM event_stream_events");
         grow("d");
       }},
      {"an abandoned step", [&] {
         ASSERT_TRUE(store().begin_step());
         grow("e");
         ASSERT_TRUE(record_new_event_stream(store(), "run-1", list));
         store().abandon_step();
       }},
      {"a write that fails", [&] {
         exec(db(), "CREATE TRIGGER refuse_g BEFORE INSERT ON event_stream_events "
                    "WHEN NEW.event_type = 'g' BEGIN SELECT RAISE(ABORT, 'refused'); END");
         grow("f");
         grow("g");
         EXPECT_FALSE(record_new_event_stream(store(), "run-1", list));
         exec(db(), "DROP TRIGGER refuse_g");
       }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    ASSERT_TRUE(record_new_event_stream(store(), "run-1", list));
    ASSERT_TRUE(record_event_stream(reference, "run-1", list));
    EXPECT_EQ(rows(db(), kRowsSql), rows(reference.connection(), kRowsSql));
  }
}

// A run's writer keeps its events as line texts and its records are decoded as they are
// stored: the rows are those that storing the feed's records as a fresh process reads them
// writes, after the run's first events and again after a resume in another writer.
TEST_F(BatchWritersTest, AWritersEventsAreStoredAsTheFeedReadBackIsStored) {
  const char* kRowsSql =
      "SELECT event_id, sequence_number, event_type, message, timestamp, fields_json, event_json, "
      "event_record_json FROM event_stream_events WHERE run_id = 'run-1' ORDER BY sequence_number";
  WorkspaceStore reference = open_store(dir_ / "reference.sqlite");
  start_run(reference, "run-1");
  const auto feed = dir_ / "run" / "events.jsonl";
  auto check = [&](const EventWriter& writer) {
    auto read = read_existing_records(feed);
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_TRUE(record_event_stream(reference, "run-1", *read));
    EXPECT_EQ(rows(db(), kRowsSql), rows(reference.connection(), kRowsSql));
    ASSERT_TRUE(record_event_stream(store(), "run-1", writer));
    EXPECT_EQ(rows(db(), kRowsSql), rows(reference.connection(), kRowsSql));
    // The rows refer to their columns from their record texts; the store reads the records back.
    const auto history = event_stream_history(store(), "run-1");
    ASSERT_TRUE(history) << history.error().to_string();
    EXPECT_EQ(*history, *read);
  };
  {
    auto writer = EventWriter::open(feed, false, "run-1", OptimizerAlgorithm::Gepa);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->emit("a", "first", Json{{"n", 1}, {"x", 0.25}}));
    ASSERT_TRUE(writer->emit("b", "", Json()));
    ASSERT_TRUE(record_new_event_stream(store(), "run-1", *writer));
    ASSERT_TRUE(writer->emit("c", "third", Json{{"list", Json::array({"é", nullptr})}}));
    ASSERT_TRUE(record_new_event_stream(store(), "run-1", *writer));
    // Texts the line holds escaped, and fields of every kind.
    ASSERT_TRUE(writer->emit("q.\"quoted\"", "tab\tand \\ and \x01", Json{{"message", "own"}}));
    ASSERT_TRUE(writer->emit("e", "é \xff", Json::array({1, "two"})));
    ASSERT_TRUE(writer->emit("f", "", Json{{"k\"ey", Json{{"fields", 1}, {"ts", "x"}}}}));
    ASSERT_TRUE(record_new_event_stream(store(), "run-1", *writer));
    SCOPED_TRACE("a run");
    check(*writer);
  }
  auto resumed = EventWriter::open(feed, true, "run-1", OptimizerAlgorithm::Gepa);
  ASSERT_TRUE(resumed);
  ASSERT_TRUE(resumed->emit("d", "after the resume", Json{{"k", -2}}));
  ASSERT_TRUE(record_new_event_stream(store(), "run-1", *resumed));
  SCOPED_TRACE("a resume");
  check(*resumed);
}

// An event's row keeps its fields and its event once, in their columns, and its record text
// refers to them (one event's fields looking like such a reference, one event without fields);
// the store reads the records back as they were written, a text stored whole as it stands, and a
// column that does not read is the error naming its row.
TEST_F(BatchWritersTest, AnEventsRowKeepsItsFieldsAndEventOnceAndReadsBackWhole) {
  const std::vector<EventStreamRecord> events{
      EventStreamRecord::make(1, "a", "first", "2026-01-01T00:00:00Z",
                              Json{{"type", "a"}, {"fields", {{"answer", "the whole answer"}}}}),
      EventStreamRecord::make(2, "b", "second", "2026-01-01T00:00:01Z",
                              Json{{"type", "b"}, {"fields", {{"row_column", "fields_json"}}}}),
      event(3, "c"),
  };
  ASSERT_OK(record_event_stream(store(), "run-1", events));
  const Rows stored = rows(db(), "SELECT fields_json, event_json, event_record_json FROM "
                                 "event_stream_events ORDER BY sequence_number");
  ASSERT_EQ(stored.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(stored[i][0], write_canonical(events[i].fields)) << i;
    EXPECT_EQ(stored[i][1], write_canonical(events[i].event)) << i;
    EXPECT_EQ(stored[i][2], stored_event_stream_text(events[i])) << i;
    EXPECT_EQ(stored[i][2].find("the whole answer"), std::string::npos) << i;
  }
  EXPECT_EQ(stored[2][0], "null");
  auto history = event_stream_history(store(), "run-1");
  ASSERT_TRUE(history) << history.error().to_string();
  EXPECT_EQ(*history, events);
  auto latest = latest_event_stream_record(store(), "run-1");
  ASSERT_TRUE(latest) << latest.error().to_string();
  EXPECT_EQ(*latest, std::optional<EventStreamRecord>(events.back()));

  exec(db(), "UPDATE event_stream_events SET event_record_json = '" +
                 runtime_records::runtime_record_json(events[0]) +
                 "' WHERE sequence_number = 1");
  history = event_stream_history(store(), "run-1");
  ASSERT_TRUE(history) << history.error().to_string();
  EXPECT_EQ(*history, events);

  exec(db(), "UPDATE event_stream_events SET event_json = '{' WHERE sequence_number = 3");
  latest = latest_event_stream_record(store(), "run-1");
  ASSERT_FALSE(latest);
  EXPECT_TRUE(latest.error().is<OptimizerError::Json>()) << latest.error().to_string();
  EXPECT_NE(latest.error().to_string().find(events[2].event_id), std::string::npos)
      << latest.error().to_string();
}

// An evidence frame's row keeps its evidence once, in its column, and its record text refers to
// it; storing the frame again with other evidence alone rewrites the row, and the store reads the
// record back whole (a text stored whole as it stands).
TEST_F(BatchWritersTest, AnEvidenceFramesRowKeepsItsEvidenceOnceAndReadsBackWhole) {
  evidence::EvidenceFrame frame;
  frame.schema_version = "evidence_frame.v1";
  frame.evidence_frame_id = "evidence:round-1";
  frame.subject_type = "proposer_round";
  frame.subject_id = "round-1";
  frame.kind = "proposer_output";
  frame.source = "proposer";
  frame.summary = "what the round found";
  frame.severity = "info";
  frame.evidence = Json{{"answer", "the whole answer"}, {"n", 1}};
  const std::vector<PlanLinkRecord> links;
  auto stored_text = [](evidence::EvidenceFrame f) {
    Json text = record::to_json(f);
    text["evidence"] = Json{{"row_column", "evidence_json"}};
    return write_canonical(text);
  };
  const char* kRowSql = "SELECT evidence_json, frame_json FROM evidence_frames";
  for (const Json& evidence : {frame.evidence, Json{{"answer", "another answer"}},
                               Json{{"row_column", "evidence_json"}}}) {
    SCOPED_TRACE(evidence.dump());
    frame.evidence = evidence;
    ASSERT_OK(record_evidence_frames_and_plan_links(store(), "run-1", {&frame, 1}, links));
    EXPECT_EQ(rows(db(), kRowSql), (Rows{{write_canonical(evidence), stored_text(frame)}}));
    EXPECT_EQ(evidence_frame_record_text(store(), "run-1", frame.evidence_frame_id).value(),
              std::optional<std::string>(record::canonical_text(frame)));
  }
  EXPECT_EQ(evidence_frame_record_text(store(), "run-1", "no-such-frame").value(), std::nullopt);

  frame.evidence = Json{{"answer", "stored whole"}};
  ASSERT_OK(record_evidence_frames_and_plan_links(store(), "run-1", {&frame, 1}, links));
  exec(db(), "UPDATE evidence_frames SET frame_json = '" + record::canonical_text(frame) + "'");
  EXPECT_EQ(evidence_frame_record_text(store(), "run-1", frame.evidence_frame_id).value(),
            std::optional<std::string>(record::canonical_text(frame)));
}

TEST_F(BatchWritersTest, ACacheProfileWithoutAccessesWritesOnlyItsRow) {
  CacheProfile profile{"readwrite", "/out/cache.sqlite", 100, 1000, 3, 2, 1, 1};
  const auto record = CacheProfileRecord::from_profile(profile);
  ASSERT_OK(record_cache_profile(store(), "run-1", record, {}));
  EXPECT_EQ(rows(db(), "SELECT mode, entries, total_accesses, json_extract(profile_json, "
                       "'$.max_bytes') FROM cache_profiles"),
            (Rows{{"readwrite", "3", "4", "1000"}}));
  EXPECT_EQ(column(db(), "SELECT COUNT(*) FROM cache_accesses"), std::vector<std::string>{"0"});

  // An empty list commits an empty transaction.
  ASSERT_OK(record_stopper_states(store(), "run-1", {}));
}

// Whatever the log's count, the rows are its records in its order, at consecutive rowids; an id
// given twice is one row, at the first one's rowid, holding the later record; and a log stored
// again rewrites the same rows in place.
TEST_F(BatchWritersTest, CacheAccessesAreStoredInTheLogsOrderWhateverTheirCount) {
  auto access = [](std::size_t i, std::string_view id, std::string_view key) {
    CacheAccessRecord r;
    r.cache_access_id = std::string(id);
    r.sequence_number = i + 1;
    r.mode = "readwrite";
    r.namespace_ = "gepa:run:container.rollout";
    r.boundary = "container.rollout";
    r.cache_key = std::string(key);
    r.action = i % 3 == 0 ? "hit" : "miss";
    r.status = i % 3 == 0 ? "equivalent" : "equivalent_not_found";
    if (i % 2 == 0) r.request_hash = "req-" + std::to_string(i);
    if (i % 5 == 1) r.response_hash = "resp-" + std::to_string(i);
    r.metadata = JsonObject{{"example_id", Json("e-" + std::to_string(i))}};
    return r;
  };
  // The rows a statement a row leaves: the first record of each id at its rowid, the id's last
  // record in its columns.
  auto expected = [](const std::vector<CacheAccessRecord>& records) {
    std::vector<std::string> order;
    std::map<std::string, CacheAccessRecord> last;
    for (const CacheAccessRecord& r : records) {
      if (!last.contains(r.cache_access_id)) order.push_back(r.cache_access_id);
      last.insert_or_assign(r.cache_access_id, r);
    }
    Rows out;
    for (const std::string& id : order) {
      const CacheAccessRecord& r = last.at(id);
      out.push_back({r.cache_access_id, std::to_string(r.sequence_number), r.cache_key, r.action,
                     r.request_hash.value_or("NULL"), r.response_hash.value_or("NULL"),
                     *r.metadata.text(), runtime_records::runtime_record_json(r)});
    }
    return out;
  };
  struct Case {
    std::size_t count;
    std::optional<std::size_t> repeats_first;  // the index that takes the first record's id
  };
  const Case cases[] = {{1, {}},  {3, {}},  {4, {}},  {5, {}},  {16, {}}, {17, {}},
                        {21, {}}, {37, {}}, {5, 3},   {20, 17}, {18, 1}};
  const CacheProfile profile{"readwrite", "/out/cache.sqlite", 100, 1000, 3, 2, 1, 1};
  int run = 0;
  for (const Case& c : cases) {
    const std::string run_id = "run-cache-" + std::to_string(++run);
    SCOPED_TRACE(run_id);
    start_run(store(), run_id);
    std::vector<CacheAccessRecord> records;
    CacheAccessLog log;
    for (std::size_t i = 0; i < c.count; ++i) {
      const std::string id = c.repeats_first == i ? "cacheaccess_0" : "cacheaccess_" + std::to_string(i);
      records.push_back(access(i, id, "key-" + std::to_string(i)));
      log.push_back(records.back());
    }
    const std::string select =
        "SELECT cache_access_id, sequence_number, cache_key, action, request_hash, "
        "response_hash, metadata_json, access_json FROM cache_accesses WHERE run_id = '" +
        run_id + "' ORDER BY rowid";
    const std::string rowids =
        "SELECT rowid FROM cache_accesses WHERE run_id = '" + run_id + "' ORDER BY rowid";
    ASSERT_OK(record_cache_profile(store(), run_id, CacheProfileRecord::from_profile(profile), log));
    EXPECT_EQ(rows(db(), select), expected(records));
    const std::vector<std::string> first_rowids = column(db(), rowids);
    ASSERT_FALSE(first_rowids.empty());
    for (std::size_t i = 1; i < first_rowids.size(); ++i)
      EXPECT_EQ(std::stoll(first_rowids[i]), std::stoll(first_rowids[i - 1]) + 1);
    ASSERT_OK(record_cache_profile(store(), run_id, CacheProfileRecord::from_profile(profile), log));
    EXPECT_EQ(rows(db(), select), expected(records));
    EXPECT_EQ(column(db(), rowids), first_rowids);
    std::uint64_t highest = 0;
    for (const CacheAccessRecord& r : records) highest = std::max(highest, r.sequence_number);
    EXPECT_EQ(*last_cache_access_sequence(store(), run_id), highest);

    // Stored as a run's steps store them, a part at a time, and the rest with the profile at
    // its end: the same rows at the same places.
    const std::string by_steps = run_id + "-steps";
    start_run(store(), by_steps);
    EXPECT_EQ(*last_cache_access_sequence(store(), by_steps), 0u);
    CacheAccessLog part;
    for (std::size_t i = 0; i < records.size(); ++i) {
      part.push_back(records[i]);
      if (i % 4 != 2) continue;
      ASSERT_OK(record_cache_accesses(store(), by_steps, part));
      part.clear();
    }
    ASSERT_OK(record_cache_accesses(store(), by_steps, CacheAccessLog{}));
    ASSERT_OK(
        record_cache_profile(store(), by_steps, CacheProfileRecord::from_profile(profile), part));
    const auto by_steps_rows = [&](const std::string& sql) {
      std::string replaced = sql;
      replaced.replace(replaced.find(run_id), run_id.size(), by_steps);
      return replaced;
    };
    EXPECT_EQ(rows(db(), by_steps_rows(select)), expected(records));
    const std::vector<std::string> step_rowids = column(db(), by_steps_rows(rowids));
    for (std::size_t i = 1; i < step_rowids.size(); ++i)
      EXPECT_EQ(std::stoll(step_rowids[i]), std::stoll(step_rowids[i - 1]) + 1);
    EXPECT_EQ(*last_cache_access_sequence(store(), by_steps), highest);
  }
}

// A blank access id anywhere in the log, first, in the middle or near the end, leaves no row of
// the call, not even the profile's.
TEST_F(BatchWritersTest, ABlankCacheAccessIdLeavesNoRowOfTheCall) {
  const CacheProfile profile{"readwrite", "/out/cache.sqlite", 100, 1000, 3, 2, 1, 1};
  for (const std::size_t blank : {std::size_t{0}, std::size_t{17}, std::size_t{21}}) {
    SCOPED_TRACE(blank);
    CacheAccessLog log;
    for (std::size_t i = 0; i < 22; ++i) {
      CacheAccessRecord r;
      r.cache_access_id = i == blank ? " " : "cacheaccess_" + std::to_string(i);
      r.sequence_number = i + 1;
      r.mode = "readwrite";
      r.namespace_ = "n";
      r.boundary = "container.rollout";
      r.cache_key = "k";
      r.action = "miss";
      r.status = "equivalent_not_found";
      log.push_back(r);
    }
    EXPECT_EQ(error_text(record_cache_profile(store(), "run-1",
                                              CacheProfileRecord::from_profile(profile), log)),
              "configuration error: cache access record missing cache_access_id");
    EXPECT_EQ(error_text(record_cache_accesses(store(), "run-1", log)),
              "configuration error: cache access record missing cache_access_id");
    EXPECT_EQ(column(db(), "SELECT (SELECT COUNT(*) FROM cache_accesses) + "
                           "(SELECT COUNT(*) FROM cache_profiles)"),
              std::vector<std::string>{"0"});
  }
}

// A binder binds its texts where they lie: texts handed over by value (and those it writes
// itself) must be the binder's own until the row is built, whichever way they reach it, and the
// statement must hold none of them once the row is written: stepped again unbound, it writes
// NULLs, not bytes of texts that are gone.
TEST_F(BatchWritersTest, ABindersTextsLastUntilItsRowIsWrittenAndNoLonger) {
  ASSERT_OK(db().execute("CREATE TEMP TABLE bound(a, b, c, d, e, f)"));
  auto prepared = db().prepare("INSERT INTO bound VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  SqliteStatement& s = *prepared;
  const std::string held = "held by the caller, longer than any short-string buffer";
  {
    RowBinder row(s);
    // Each by-value text dies at the end of its own statement, before `run`.
    row.text(held);
    row.text(std::string(200, 'x'));
    row.opt_text(std::optional<std::string>("given as an optional, longer than a short string"));
    row.json(Json{{"k", std::string(100, 'j')}});
    row.json(JsonObject{{"o", Json(std::string(100, 'o'))}});
    row.text(std::string("short"));
    ASSERT_OK(row.run());
  }
  ASSERT_OK(s.reset());
  ASSERT_OK(s.run());

  auto reader = db().prepare("SELECT a, b, c, d, e, f FROM bound ORDER BY rowid");
  ASSERT_TRUE(reader);
  SqliteStatement& read = *reader;
  ASSERT_TRUE(read.step().value_or(false));
  const std::vector<std::string> expected = {held,
                                             std::string(200, 'x'),
                                             "given as an optional, longer than a short string",
                                             "{\"k\":\"" + std::string(100, 'j') + "\"}",
                                             "{\"o\":\"" + std::string(100, 'o') + "\"}",
                                             "short"};
  for (int column = 0; column < 6; ++column)
    EXPECT_EQ(read.column_text(column).value_or("(not text)"), expected[column]) << column;
  ASSERT_TRUE(read.step().value_or(false));
  for (int column = 0; column < 6; ++column)
    EXPECT_EQ(read.column_type(column), SqliteType::Null) << column;
  EXPECT_FALSE(read.step().value_or(true));
}

// A value past the statement's last parameter fails its bind, which the row's run returns; the
// texts bound before it stay where they were kept and the statement is left without bindings.
TEST_F(BatchWritersTest, ABinderGivenMoreTextsThanParametersRefusesTheRow) {
  ASSERT_OK(db().execute("CREATE TEMP TABLE bound(a, b)"));
  auto prepared = db().prepare("INSERT INTO bound VALUES (?1, ?2)");
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  SqliteStatement& s = *prepared;
  const auto refused = RowBinder(s)
                           .text(std::string(50, 'a'))
                           .text(std::string(50, 'b'))
                           .text(std::string(50, 'c'))
                           .run();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("out of range"), std::string::npos)
      << refused.error().to_string();
  ASSERT_OK(s.reset());
  ASSERT_OK(s.run());
  auto reader = db().prepare("SELECT a, b FROM bound");
  ASSERT_TRUE(reader);
  SqliteStatement& read = *reader;
  ASSERT_TRUE(read.step().value_or(false));
  EXPECT_EQ(read.column_type(0), SqliteType::Null);
  EXPECT_EQ(read.column_type(1), SqliteType::Null);
}

}  // namespace
}  // namespace tavro_optimizer_platform::workspace
