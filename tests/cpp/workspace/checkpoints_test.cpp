/*
 * Builds checkpoint records, saves them through a SQLite workspace store and checks both what the
 * store's readers return and what the raw columns hold. Records come from an input plus a fake
 * clock, so ids, times and texts are repeatable. The store fixtures share one temporary database
 * holding run-1, and the later ones add chains of changes and shared candidate objects on top of
 * it. Many store tests save the same sequence twice, once by the path under test and once by a
 * plainer path into another run or database, and then require equal rows. Others damage rows or
 * add refusing triggers in SQL, then require an error and unchanged rows.
 */
#include "tavro_optimizer_platform/workspace/checkpoints.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"
#include "workspace_fixtures.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using checkpoints::CheckpointRecord;
using checkpoints::CheckpointRecordInput;
using namespace testing;  // NOLINT

// The schema_version here is what compaction later reports as original_snapshot_kind, and the step
// makes snapshots of different sequences differ, so a test can tell which one a row holds.
Json cursor_snapshot(int step) {
  return Json{{"schema_version", "gepa_cursor.v1"}, {"step", step}, {"phase", "proposing"}};
}

// Kind and status are fixed, so within this helper the id varies with the sequence alone. Some
// counts follow the sequence, which lets a test recognise a row by them: sequence 1 gives a
// rollout_count of 10 and sequence 4 gives 40. Tests change individual fields on the returned
// input before building the record.
CheckpointRecordInput cursor_input(std::uint64_t sequence, Json snapshot) {
  CheckpointRecordInput input;
  input.sequence_number = sequence;
  input.checkpoint_kind = "gepa_cursor";
  input.status = "running";
  input.run_state = "proposing";
  input.generation = sequence;
  input.candidate_count = 3;
  input.frontier_count = 2;
  input.rollout_count = 10 * sequence;
  input.cost_usd = 0.5;
  input.usage = Json{{"total_tokens", 100}};
  input.snapshot = std::move(snapshot);
  input.metadata = {{"source", "engine"}};
  return input;
}

// The literal ids pin the hash and its inputs. A row is replaced when a later record has the same
// id, so a change in how ids are made would turn replacements into extra rows beside those already
// stored.
TEST(CheckpointRecordTest, IdsHashSequenceKindAndStatusOnly) {
  EXPECT_EQ(CheckpointRecord::id_for(1, "gepa_cursor", "running"), "checkpoint_ee6d6102c236c8c1");
  EXPECT_EQ(CheckpointRecord::id_for(0, "gepa_cursor", "created"), "checkpoint_1ff6666064bbef89");

  FakeEnv env;
  auto a = CheckpointRecord::from_input(cursor_input(1, cursor_snapshot(1)), env);
  // This input differs from the first in its snapshot, an array instead of an object, and in
  // run_state. Equal ids then show that neither of these enters the hash.
  auto other_input = cursor_input(1, Json::array({1, 2}));
  other_input.run_state = "evaluating";
  auto b = CheckpointRecord::from_input(std::move(other_input), env);
  EXPECT_EQ(a.checkpoint_id, "checkpoint_ee6d6102c236c8c1");
  EXPECT_EQ(b.checkpoint_id, a.checkpoint_id);
  EXPECT_EQ(a.schema_version, "checkpoint_record.v1");
}

TEST(CheckpointRecordTest, CreatedAtComesFromTheClock) {
  FakeEnv env;
  // The half second checks how fractions are written: 500 milliseconds come out as ".5", with no
  // trailing zeros, before the "Z".
  env.set_wall(Env::WallTime(std::chrono::seconds(1779963330)) + std::chrono::milliseconds(500));
  EXPECT_EQ(CheckpointRecord::from_input(cursor_input(1, {}), env).created_at,
            "2026-05-28T10:15:30.5Z");
}

TEST(CheckpointRecordTest, JsonFormWritesEveryKeyAndReadsBack) {
  FakeEnv env;
  auto record = CheckpointRecord::from_input(cursor_input(2, cursor_snapshot(2)), env);
  // The four optional fields were not set by the helper, so they must appear as explicit nulls and
  // not be left out. A reader of the stored text can then rely on the keys being there.
  const Json json = parse_json(record.to_json_text()).value();
  for (std::string_view key : {"reason", "candidate_id", "evaluation_stage", "best_candidate_id"})
    EXPECT_TRUE(json.at(std::string(key)).is_null()) << key;
  // The count catches a key added to or dropped from the text, which the null checks above would
  // miss. It covers the fifteen filled keys and the four null ones.
  EXPECT_EQ(json.size(), 19u);
  auto back = CheckpointRecord::from_json_text(record.to_json_text());
  ASSERT_TRUE(back) << back.error().to_string();
  // Equality over the whole record shows that nothing is lost on the way through text, the
  // snapshot and the clock's time included.
  EXPECT_EQ(*back, record);
}

TEST(CheckpointRecordTest, TextWithTheSnapshotsTextIsTheWholeRecordsText) {
  FakeEnv env;
  // The snapshots cover an object, null, an array with mixed items, and an object with its own
  // "snapshot" key and a non-ASCII key. The last would mislead code that placed the given text by
  // searching for the key's name.
  const Json snapshots[] = {cursor_snapshot(3), Json(), Json::array({1, "two", nullptr}),
                            Json{{"snapshot", Json{{"nested", true}}}, {"\u00e9", 1.5}}};
  for (const Json& snapshot : snapshots) {
    auto input = cursor_input(3, snapshot);
    // The reason needs JSON escaping, so the members written around the given snapshot text have
    // to be escaped just as they are when the whole record is written at once.
    input.reason = "text with \"quotes\" and \u00e9";
    const auto record = CheckpointRecord::from_input(std::move(input), env);
    EXPECT_EQ(record.to_json_text(write_canonical(snapshot)), record.to_json_text())
        << write_canonical(snapshot);
  }
}

// The record's text is written once at its size, whatever the members around the snapshot
// hold: a usage or metadata of kilobytes (a long run's) would otherwise have the text, megabytes
// for a whole cursor, copied into a buffer twice its size. The bytes are the whole record's.
TEST(CheckpointRecordTest, TextWithTheSnapshotIsWrittenAtItsSize) {
  FakeEnv env;
  // Two hundred entries of nearly fifty bytes each make a usage of almost ten kilobytes, far more
  // than a fixed allowance for small members would cover.
  Json usage_by_model = Json::object();
  for (int i = 0; i < 200; ++i)
    usage_by_model["model_" + std::to_string(i)] = Json{{"prompt_tokens", i}, {"cost_usd", 0.5}};
  JsonObject long_metadata{{"source", "engine"}, {"note", std::string(5000, 'm')}};
  struct Case {
    const char* name;
    Json usage;
    JsonObject metadata;
    Json snapshot;
  };
  // The long member is placed on either side of the snapshot in turn and then on both, because the
  // size worked out in advance has to count what comes before the snapshot as well as what follows
  // it. The last case makes the members far longer than the snapshot itself.
  const Case cases[] = {
      {"small members", Json{{"total_tokens", 100}}, {{"source", "engine"}}, cursor_snapshot(4)},
      {"long usage (after the snapshot)", usage_by_model, {{"source", "engine"}},
       cursor_snapshot(4)},
      {"long metadata (before it)", Json{{"total_tokens", 1}}, long_metadata, cursor_snapshot(4)},
      {"both, a long snapshot", usage_by_model, long_metadata,
       Json{{"schema_version", "gepa_cursor.v1"}, {"rows", std::string(100000, 'r')}}},
      {"both, an empty snapshot", usage_by_model, long_metadata, Json::object()},
  };
  for (const Case& c : cases) {
    auto input = cursor_input(4, c.snapshot);
    input.usage = c.usage;
    input.metadata = c.metadata;
    const auto record = CheckpointRecord::from_input(std::move(input), env);
    const std::string snapshot = write_canonical(c.snapshot);
    // The callback appends the snapshot's text when the writer reaches its place, and the length
    // passed beside it lets the buffer be sized before anything is written. The two have to agree,
    // or the size worked out in advance would be wrong.
    const checkpoints::CheckpointTextWithSnapshot texts = record.to_json_text_writing(
        [&](std::string& out) { out += snapshot; }, snapshot.size());
    EXPECT_EQ(texts.text, record.to_json_text()) << c.name;
    // The result also marks where the snapshot lies within the text, so a caller can take that
    // part without parsing the record.
    EXPECT_EQ(texts.snapshot(), snapshot) << c.name;
    // A capacity equal to the size means the string neither grew while it was written nor was
    // given more room than it needed. An allowance that was too small or too generous would both
    // show here.
    EXPECT_EQ(texts.text.capacity(), texts.text.size()) << c.name;
  }
}

TEST(CheckpointRecordTest, ReaderDefaultsAndRefusals) {
  // The base has no braces and no cost_usd, which is a required field, so each case below
  // completes it in its own way. The fields a reader may find absent are left out as well.
  const std::string base =
      R"("schema_version":"checkpoint_record.v1","checkpoint_id":"checkpoint_x",)"
      R"("sequence_number":1,"checkpoint_kind":"k","status":"s","run_state":"r",)"
      R"("candidate_count":0,"frontier_count":0,"rollout_count":0,"created_at":"t")";
  // Two tolerances are checked at once: the integer 1 is accepted for a floating-point cost, and
  // the unknown key "extra" is skipped and not refused.
  auto lean = CheckpointRecord::from_json_text("{" + base + R"(,"cost_usd":1,"extra":[1]})");
  ASSERT_TRUE(lean) << lean.error().to_string();
  // An absent metadata reads as an empty object, while an absent usage or snapshot reads as null
  // and an absent reason as no value.
  EXPECT_TRUE(lean->metadata.empty());
  EXPECT_TRUE(lean->usage.is_null());
  EXPECT_TRUE(lean->snapshot.is_null());
  EXPECT_FALSE(lean->reason.has_value());

  struct Case {
    std::string text;
    std::string_view message_start;
  };
  // The base already holds "status":"s", so the second case gives that key twice and must be
  // refused; the last value does not win. A null cost is a type error, different from a missing
  // one. Only the start of each message is compared, which leaves its tail free to change.
  const Case cases[] = {
      {"{" + base + "}", "missing field `cost_usd`"},
      {"{" + base + R"(,"cost_usd":1,"status":"again"})", "duplicate field `status`"},
      {"{" + base + R"(,"cost_usd":null})", "invalid type: null"},
      {"[]", "invalid type: sequence, expected struct CheckpointRecord"},
  };
  for (const auto& c : cases) {
    auto record = CheckpointRecord::from_json_text(c.text);
    ASSERT_FALSE(record) << c.text;
    ASSERT_TRUE(record.error().is<OptimizerError::Json>());
    EXPECT_TRUE(
        record.error().get_if<OptimizerError::Json>()->source.message.starts_with(c.message_start))
        << record.error().to_string();
  }
}

class CheckpointStoreTest : public test_support::TempDirTest {
 protected:
  // The base class runs first because the database file goes under dir_, which it prepares. Tests
  // that need a clean database call TearDown and SetUp again, so this has to work more than once
  // on the same object.
  void SetUp() override {
    TempDirTest::SetUp();
    store_.emplace(open_store(dir_ / "workspace.sqlite"));
    insert_run(store(), "run-1");
  }
  // Dereferences the optional without a check, so it must not be called between store_.reset() and
  // the next SetUp.
  WorkspaceStore& store() { return *store_; }
  // The record takes its time from env_, which moves when a test or helper advances it. Two calls
  // with the same sequence and no advance in between give equal records.
  CheckpointRecord cursor(std::uint64_t sequence) {
    return CheckpointRecord::from_input(cursor_input(sequence, cursor_snapshot(int(sequence))),
                                        env_);
  }
  // A failed ASSERT in here leaves this helper but not the test that called it, so the calling
  // test goes on and records its own failures too.
  void compact_store(const CheckpointRecord& record) {
    auto done = store().record_checkpoint_compacting_previous("run-1", record);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // Reads the raw column and not the store's reader, so a test sees what is really stored. It
  // filters by sequence alone and takes the first row, whatever its run or kind, and gives null
  // when there is none. Tests that save several runs have to pick sequences with that in mind.
  Json snapshot_of(std::uint64_t sequence) {
    auto text = column(store().connection(),
                       "SELECT snapshot_json FROM checkpoints WHERE sequence_number = " +
                           std::to_string(sequence));
    return text.empty() ? Json() : parse_json(text[0]).value();
  }
  FakeEnv env_;
  // An optional, because the store can be opened only once SetUp has a directory for it, and
  // because some tests close it and build a new one.
  std::optional<WorkspaceStore> store_;
};

TEST_F(CheckpointStoreTest, SameSequenceKindAndStatusReplacesTheRow) {
  auto first = cursor(1);
  ASSERT_TRUE(store().record_checkpoint("run-1", first));
  // Moves the clock so the two records differ in created_at as well as in their snapshot. Without
  // this the check below could not tell whether the time was replaced with the rest of the row.
  env_.advance(std::chrono::seconds(5));
  auto second = CheckpointRecord::from_input(cursor_input(1, cursor_snapshot(99)), env_);
  ASSERT_TRUE(store().record_checkpoint("run-1", second));
  EXPECT_EQ(rows(store().connection(), "SELECT COUNT(*), MAX(created_at) FROM checkpoints"),
            (Rows{{"1", second.created_at}}));
  // The reader returns a result around an optional: the outer test is for an error and the inner
  // one for a checkpoint being there at all. The same pair of tests is used after reads
  // throughout.
  auto latest = store().latest_checkpoint("run-1", "gepa_cursor");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(**latest, second);
}

TEST_F(CheckpointStoreTest, CompactionChainKeepsOnlyTheNewestSnapshot) {
  compact_store(cursor(1));
  // Taken while row 1 is still whole. After the next save this text is gone from the row, and its
  // length is what original_snapshot_bytes has to report.
  const std::string first_text =
      column(store().connection(), "SELECT snapshot_json FROM checkpoints")[0];
  // Saving 2 replaces the snapshot of row 1 with a summary, and saving 3 does the same to row 2.
  // The rows themselves stay, so three remain and just the last holds a full snapshot.
  compact_store(cursor(2));
  compact_store(cursor(3));

  EXPECT_EQ(column(store().connection(), "SELECT COUNT(*) FROM checkpoints")[0], "3");
  const Json one = snapshot_of(1);
  EXPECT_EQ(one.at("schema"), "tavro.optimizer.checkpoint_summary.v1");
  EXPECT_EQ(one.at("compacted"), true);
  EXPECT_EQ(one.at("original_checkpoint_id"),
            CheckpointRecord::id_for(1, "gepa_cursor", "running"));
  EXPECT_EQ(one.at("original_snapshot_kind"), "gepa_cursor.v1");
  EXPECT_EQ(one.at("original_snapshot_bytes"), first_text.size());
  // The summary stored in the compacted row has to equal the one computed from the record itself,
  // so it can be checked without the lost snapshot.
  EXPECT_EQ(one.at("summary"), cursor(1).summary());
  EXPECT_EQ(snapshot_of(2).at("compacted"), true);
  EXPECT_EQ(snapshot_of(3), cursor_snapshot(3));

  // The compacted row keeps its counts and says so in its metadata and whole-record text.
  auto stored =
      parse_json(column(store().connection(),
                        "SELECT checkpoint_json FROM checkpoints WHERE sequence_number = 1")[0])
          .value();
  // The record's own metadata entry survives, and two storage marks are added beside it. Readers
  // can tell from these marks that the snapshot is a summary.
  EXPECT_EQ(stored.at("metadata"),
            (Json{{"source", "engine"},
                  {"storage_compacted", true},
                  {"storage_compaction_schema", "tavro.optimizer.checkpoint_summary.v1"}}));
  EXPECT_EQ(stored.at("rollout_count"), 10);
  auto latest = store().latest_checkpoint("run-1", "gepa_cursor");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->sequence_number, 3u);
}

TEST_F(CheckpointStoreTest, WhatIsNotCompacted) {
  // An older sequence stored after a newer one compacts nothing; nor does a first checkpoint.
  compact_store(cursor(2));
  // When 1 is saved there is no row below it to compact, and row 2, being newer, is left alone.
  // Order of sequence decides this and not order of saving.
  compact_store(cursor(1));
  EXPECT_EQ(snapshot_of(2), cursor_snapshot(2));
  EXPECT_EQ(snapshot_of(1), cursor_snapshot(1));

  struct Case {
    Json snapshot;
    JsonObject metadata;
    bool compacted_again;
  };
  // A row counts as already compacted when its snapshot has "compacted" as the JSON value true, or
  // its metadata has "storage_compacted" as true. The string "true" and the number 1 are not the
  // mark, so those two snapshots are compacted like any other.
  const Case cases[] = {
      {Json{{"compacted", true}, {"keep", 1}}, {}, false},
      {Json{{"keep", 1}}, {{"storage_compacted", true}}, false},
      {Json{{"compacted", "true"}}, {}, true},
      {Json{{"compacted", 1}}, {}, true},
  };
  // Each case uses two sequences, its own row and the cursor that follows and triggers compaction:
  // 10 and 11, then 12 and 13, and so on. Sequences start above those saved earlier in the test,
  // so each case's row is the newest when its follower arrives.
  std::uint64_t sequence = 10;
  for (const auto& c : cases) {
    auto input = cursor_input(sequence, c.snapshot);
    input.metadata = c.metadata;
    compact_store(CheckpointRecord::from_input(std::move(input), env_));
    compact_store(cursor(sequence + 1));
    const Json after = snapshot_of(sequence);
    // A freshly made summary has original_checkpoint_id, and none of the case snapshots do, so the
    // key's presence shows whether compaction rewrote the row.
    EXPECT_EQ(after.contains("original_checkpoint_id"), c.compacted_again) << c.snapshot;
    if (!c.compacted_again) {
      EXPECT_EQ(after, c.snapshot);
    }
    sequence += 2;
  }
}

TEST_F(CheckpointStoreTest, CompactionFromMemoryWritesWhatReadingBackWrites) {
  // One store saves a chain on its own; the other run's chain is saved through a fresh store
  // each time, so its compaction always reads the previous row back.
  insert_run(store(), "run-2");
  const auto db = dir_ / "workspace.sqlite";
  std::vector<CheckpointRecord> chain;
  for (std::uint64_t sequence = 1; sequence <= 4; ++sequence) {
    auto input = cursor_input(sequence, cursor_snapshot(int(sequence)));
    // The third snapshot has another schema, so the reported kind has to come from the row being
    // compacted and cannot be carried over from its neighbours.
    if (sequence == 3) input.snapshot = Json{{"schema_version", "other.v2"}, {"n", 3}};
    chain.push_back(CheckpointRecord::from_input(std::move(input), env_));
  }
  for (const auto& record : chain) {
    ASSERT_TRUE(store().record_checkpoint_compacting_previous("run-1", record));
    // A store opened for a single save has no earlier save to remember, which forces the previous
    // row to be read from the database.
    WorkspaceStore fresh = open_store(db);
    ASSERT_TRUE(fresh.record_checkpoint_compacting_previous("run-2", record));
  }
  // The run id is left out of the selected columns, because it is the one thing in which the two
  // runs should differ. Ordering by sequence lines the rows up for comparison.
  const std::string rows_of =
      "SELECT sequence_number, snapshot_json, checkpoint_json FROM checkpoints WHERE run_id = ";
  const Rows remembered = rows(store().connection(), rows_of + "'run-1' ORDER BY 1");
  const Rows read_back = rows(store().connection(), rows_of + "'run-2' ORDER BY 1");
  ASSERT_EQ(remembered.size(), 4u);
  EXPECT_EQ(remembered, read_back);

  // Another writer replacing the newest row: the remembered one is not used for it.
  {
    WorkspaceStore other = open_store(db);
    // The snapshot names its schema under "schema" and not "schema_version", which also shows that
    // the reported kind can be taken from either key.
    auto replaced = CheckpointRecord::from_input(
        cursor_input(4, Json{{"schema", "replaced.v1"}, {"much", std::string(100, 'x')}}), env_);
    ASSERT_TRUE(other.record_checkpoint("run-1", replaced));
  }
  // The first store still remembers the row 4 that it wrote itself. Had it compacted from that
  // memory, the kind below would be "gepa_cursor.v1" and the summary would describe a snapshot no
  // longer in the row.
  compact_store(cursor(5));
  EXPECT_EQ(snapshot_of(4).at("original_snapshot_kind"), "replaced.v1");
}

TEST_F(CheckpointStoreTest, ACheckpointOfAnotherKindKeepsTheRememberedOneAndOneOfItsKindDoesNot) {
  compact_store(cursor(1));
  // The sequence is 1 again, but another kind gives another id, so this is a second row and does
  // not replace the cursor.
  auto other_kind = cursor_input(1, Json{{"schema_version", "run_state.v1"}});
  other_kind.checkpoint_kind = "run_state";
  ASSERT_TRUE(store().record_checkpoint("run-1", CheckpointRecord::from_input(other_kind, env_)));
  // The row cannot be read back: the save below compacts it from what the store remembers.
  exec(store().connection(),
       "UPDATE checkpoints SET checkpoint_json = '{}' WHERE checkpoint_kind = 'gepa_cursor'");
  // Success is the proof here, since '{}' is not a record that could be read back. The damage went
  // through the store's own connection, so it did not count as another writer's change, which
  // would have made the store give up what it remembers.
  compact_store(cursor(2));
  EXPECT_EQ(snapshot_of(1).at("original_snapshot_kind"), "gepa_cursor.v1");

  // The same store replacing the newest row of the kind: the next save reads it back.
  ASSERT_TRUE(store().record_checkpoint(
      "run-1", CheckpointRecord::from_input(cursor_input(2, Json{{"schema", "replaced.v1"}}),
                                            env_)));
  // This time the store itself replaced row 2 with a plain save, and the summary has to describe
  // the replacement.
  compact_store(cursor(3));
  EXPECT_EQ(snapshot_of(2).at("original_snapshot_kind"), "replaced.v1");
}

TEST_F(CheckpointStoreTest, ReadingTheSnapshotTextGivesTheRecordAndCompactsAsReadingBack) {
  // run-2's chain is compacted by fresh stores that read the whole row back; run-3's by fresh
  // stores that read the newest row's snapshot text first, as a restore does.
  insert_run(store(), "run-2");
  insert_run(store(), "run-3");
  const auto db = dir_ / "workspace.sqlite";
  // Both runs get the same records in the same order. They differ only in how each fresh store
  // learns about the previous row before it saves the next one.
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    auto input = cursor_input(sequence, cursor_snapshot(int(sequence)));
    if (sequence == 2)
      input.snapshot = Json{{"schema", "other.v2"}, {"compacted", false}, {"n", "\u00e9\""}};
    const auto record = CheckpointRecord::from_input(std::move(input), env_);
    {
      WorkspaceStore fresh = open_store(db);
      ASSERT_TRUE(fresh.record_checkpoint_compacting_previous("run-2", record));
    }
    WorkspaceStore fresh = open_store(db);
    // Reading comes before saving in the same store, so the compaction that follows can use what
    // this read left behind. On the first round the run has no rows, and the result is an empty
    // optional and not an error.
    auto read = fresh.latest_checkpoint_with_snapshot_text("run-3", "gepa_cursor");
    ASSERT_TRUE(read) << read.error().to_string();
    if (sequence == 1) {
      EXPECT_FALSE(read->has_value());
    } else {
      auto whole = fresh.latest_checkpoint("run-3", "gepa_cursor");
      ASSERT_TRUE(whole && whole->has_value());
      // The snapshot travels as text beside the record, and parsing that text gives the value
      // which the ordinary reader returns inside the record.
      EXPECT_EQ(parse_json((*read)->snapshot_text()).value(), (*whole)->snapshot);
      CheckpointRecord expected = **whole;
      // The record that comes with the text has a cut-down snapshot: just those of the keys
      // schema, schema_version and compacted that the full one has. For sequence 2 that leaves
      // {"compacted":false,"schema":"other.v2"}, with "n" found in the text alone.
      Json kept = Json::object();
      for (const char* key : {"schema", "schema_version", "compacted"})
        if (expected.snapshot.contains(key)) kept[key] = expected.snapshot[key];
      expected.snapshot = kept;
      EXPECT_EQ((*read)->record, expected);
    }
    ASSERT_TRUE(fresh.record_checkpoint_compacting_previous("run-3", record));
  }
  const std::string rows_of =
      "SELECT sequence_number, snapshot_json, checkpoint_json FROM checkpoints WHERE run_id = ";
  const Rows read_back = rows(store().connection(), rows_of + "'run-2' ORDER BY 1");
  ASSERT_EQ(read_back.size(), 3u);
  EXPECT_EQ(rows(store().connection(), rows_of + "'run-3' ORDER BY 1"), read_back);

  // Another writer replacing the row after it was read: the read is not trusted for it.
  // (Sequences no other run of this test has: snapshot_of reads by sequence only.)
  compact_store(cursor(7));
  // This store reads row 7 and then keeps its knowledge of it, while another connection replaces
  // the row before the store saves 8.
  WorkspaceStore reader = open_store(db);
  ASSERT_TRUE(reader.latest_checkpoint_with_snapshot_text("run-1", "gepa_cursor"));
  {
    WorkspaceStore other = open_store(db);
    auto replaced = CheckpointRecord::from_input(
        cursor_input(7, Json{{"schema", "replaced.v1"}, {"much", std::string(100, 'x')}}), env_);
    ASSERT_TRUE(other.record_checkpoint("run-1", replaced));
  }
  ASSERT_TRUE(reader.record_checkpoint_compacting_previous("run-1", cursor(8)));
  EXPECT_EQ(snapshot_of(7).at("original_snapshot_kind"), "replaced.v1");
  // The length is that of {"much":"xxx...","schema":"replaced.v1"}: 110 bytes from the opening
  // brace through the comma after the hundred x's, then 8 for "schema", 1 for the colon, 13 for
  // the value and 1 for the brace, which makes 134. It belongs to the replacement and not to what
  // was read.
  EXPECT_EQ(snapshot_of(7).at("original_snapshot_bytes"), 134);
}

TEST_F(CheckpointStoreTest, ASnapshotTextThatCannotBeSplitIsReadWhole) {
  compact_store(cursor(1));
  const std::string id = CheckpointRecord::id_for(1, "gepa_cursor", "running");
  struct Case {
    std::string_view name;
    std::string sql;
    bool reads;
  };
  // The first case spells a letter of the key as an escape, so the JSON means the same but a
  // search of the text for the key finds nothing. The second has no snapshot, which reads as null.
  // The third is not a record, so both readers must fail with the same message naming the
  // checkpoint.
  const Case cases[] = {
      {"escaped key", "UPDATE checkpoints SET checkpoint_json = replace(checkpoint_json, "
                      "'\"snapshot\"', '\"snaps\\u0068ot\"')", true},
      {"no snapshot", "UPDATE checkpoints SET checkpoint_json = json_remove(checkpoint_json, "
                      "'$.snapshot')", true},
      {"not a record", "UPDATE checkpoints SET checkpoint_json = '{\"schema_version\":1}'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly written row, so the damage of the case before it does not
    // carry over.
    exec(store().connection(), "DELETE FROM checkpoints");
    compact_store(cursor(1));
    exec(store().connection(), c.sql);
    auto whole = store().latest_checkpoint("run-1", "gepa_cursor");
    auto read = store().latest_checkpoint_with_snapshot_text("run-1", "gepa_cursor");
    // The reader that splits the text and the one that parses it whole must agree on whether the
    // row can be read, before their results are compared.
    ASSERT_EQ(bool(read), c.reads);
    ASSERT_EQ(bool(whole), c.reads);
    if (!c.reads) {
      EXPECT_EQ(read.error().to_string(), whole.error().to_string());
      // The damaged text no longer holds the checkpoint's id, so its presence in the message shows
      // that it came from the row's own column or from the query.
      EXPECT_NE(read.error().to_string().find(id), std::string::npos);
      continue;
    }
    ASSERT_TRUE(read->has_value() && whole->has_value());
    EXPECT_EQ(parse_json((*read)->snapshot_text()).value(), (*whole)->snapshot);
    EXPECT_EQ((*read)->record.checkpoint_id, id);
  }
}

// A kind is looked for among the members of an object, and an array has none, so the summary says
// null. The 7 bytes are those of [1,2,3].
TEST_F(CheckpointStoreTest, ArraySnapshotHasNoKind) {
  compact_store(CheckpointRecord::from_input(cursor_input(1, Json::array({1, 2, 3})), env_));
  compact_store(cursor(2));
  EXPECT_TRUE(snapshot_of(1).at("original_snapshot_kind").is_null());
  EXPECT_EQ(snapshot_of(1).at("original_snapshot_bytes"), 7);
}

TEST_F(CheckpointStoreTest, NewestIsByHighestSequenceWhateverTheTimes) {
  auto five = cursor(5);
  env_.advance(std::chrono::hours(1));
  // Sequence 4 is made an hour later than 5 and is saved after it, so both the time and the order
  // of saving point to the wrong row. The row of another kind at sequence 9 is a third decoy,
  // since it is higher than both.
  auto four = cursor(4);
  ASSERT_TRUE(store().record_checkpoint("run-1", five));
  ASSERT_TRUE(store().record_checkpoint("run-1", four));
  auto other = cursor_input(9, Json::object());
  other.checkpoint_kind = "generation";
  ASSERT_TRUE(
      store().record_checkpoint("run-1", CheckpointRecord::from_input(std::move(other), env_)));
  auto latest = store().latest_checkpoint("run-1", "gepa_cursor");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->sequence_number, 5u);
  // A kind or run without checkpoints is an ordinary empty answer. The leading star takes the
  // value out of the result, so an error here would not pass for an empty one.
  EXPECT_FALSE(*store().latest_checkpoint("run-1", "no_such_kind"));
  EXPECT_FALSE(*store().latest_checkpoint("run-2", "gepa_cursor"));
}

TEST_F(CheckpointStoreTest, NonFiniteCostIsRefusedBeforeTheWrite) {
  // JSON has no way to write NaN or infinity, so such a cost cannot appear in the record's text.
  // Both ways of saving have to refuse it, and the count at the end shows that neither left a row
  // behind.
  for (double cost : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto record = cursor(1);
    record.cost_usd = cost;
    auto stored = store().record_checkpoint("run-1", record);
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().is<OptimizerError::Invariant>());
    EXPECT_NE(stored.error().to_string().find("cost_usd that is not a finite number"),
              std::string::npos)
        << stored.error().to_string();
    EXPECT_FALSE(store().record_checkpoint_compacting_previous("run-1", record));
  }
  EXPECT_EQ(column(store().connection(), "SELECT COUNT(*) FROM checkpoints")[0], "0");
}

TEST_F(CheckpointStoreTest, UnreadableStoredRowIsNamedAndBlocksTheCompactingWrite) {
  compact_store(cursor(1));
  {
    // The damage comes from another connection, so the first store must not rely on the row it
    // remembers writing and has to read the damaged one.
    WorkspaceStore other = open_store(dir_ / "workspace.sqlite");
    exec(other.connection(), "UPDATE checkpoints SET checkpoint_json = '{\"schema_version\":1}'");
  }
  auto latest = store().latest_checkpoint("run-1", "gepa_cursor");
  ASSERT_FALSE(latest);
  ASSERT_TRUE(latest.error().is<OptimizerError::Json>());
  const std::string id = CheckpointRecord::id_for(1, "gepa_cursor", "running");
  // The message names the run and the checkpoint, so whoever sees it can find the row in the
  // database.
  EXPECT_NE(latest.error().to_string().find("run_id=\"run-1\" checkpoint_id=\"" + id + "\""),
            std::string::npos)
      << latest.error().to_string();

  // Saving 2 has to compact row 1, which cannot be read. The save fails as a whole, and the new
  // checkpoint is not kept on its own.
  auto written = store().record_checkpoint_compacting_previous("run-1", cursor(2));
  ASSERT_FALSE(written);
  EXPECT_EQ(column(store().connection(), "SELECT COUNT(*) FROM checkpoints")[0], "1");
}

TEST_F(CheckpointStoreTest, NewCheckpointAndCompactionCommitTogether) {
  compact_store(cursor(1));
  // Make the compaction's write fail: the new checkpoint must not be kept without it.
  exec(store().connection(),
       "CREATE TRIGGER refuse_compaction BEFORE UPDATE ON checkpoints "
       "WHEN NEW.snapshot_json LIKE '%\"compacted\":true%' "
       "BEGIN SELECT RAISE(ABORT, 'compaction refused'); END");
  // The trigger fires on an update that writes a compacted snapshot and lets the insert of row 2
  // through. The refusal therefore arrives when part of the work is done, and the store has to
  // undo the insert as well.
  auto written = store().record_checkpoint_compacting_previous("run-1", cursor(2));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().to_string().find("compaction refused"), std::string::npos);
  EXPECT_EQ(column(store().connection(), "SELECT sequence_number FROM checkpoints"),
            (std::vector<std::string>{"1"}));
  EXPECT_EQ(snapshot_of(1), cursor_snapshot(1));
  EXPECT_EQ(column(store().connection(), "SELECT COUNT(*) FROM checkpoints")[0], "1");
}

// A cursor stored as changes: a base and two steps of changes, one of them shortening a list.
class CheckpointChangesTest : public CheckpointStoreTest {
 protected:
  // Steps count from 1. From step 1 to 2 the item at index 1 changes from {"b":2} to {"b":3},
  // {"c":4} is added and the phase becomes "p2". From step 2 to 3 the last item is dropped and the
  // phase stays the same. The texts in kChanges are written by hand to match, so both have to be
  // edited together.
  static Json whole(int step) {
    static const Json kWhole[] = {
        Json{{"schema_version", "gepa_cursor.v1"}, {"items", Json::array({{{"a", 1}}, {{"b", 2}}})},
             {"phase", "p1"}, {"checkpoint_sequence", 1}},
        Json{{"schema_version", "gepa_cursor.v1"},
             {"items", Json::array({{{"a", 1}}, {{"b", 3}}, {{"c", 4}}})}, {"phase", "p2"},
             {"checkpoint_sequence", 2}},
        Json{{"schema_version", "gepa_cursor.v1"}, {"items", Json::array({{{"a", 1}}, {{"b", 3}}})},
             {"phase", "p2"}, {"checkpoint_sequence", 3}}};
    // An object-valued member that grows, stored as its own changes.
    static const Json kEvaluation[] = {
        Json{{"frames", Json::array({{{"f", 1}}})}, {"stage", "s1"}},
        Json{{"frames", Json::array({{{"f", 1}}, {{"f", 2}}})}, {"stage", "s1"}},
        Json{{"frames", Json::array({{{"f", 1}}, {{"f", 3}}})}, {"stage", "s2"}}};
    // A member no step changes keeps the changes smaller than the base, as in a real cursor.
    Json out = kWhole[step - 1];
    // The frames go from [1] to [1,2] and then to [1,3], so one step appends to a nested list and
    // the next replaces an item in it while its length stays at 2.
    out["evaluation"] = kEvaluation[step - 1];
    out["notes"] = std::string(400, 'n');
    return out;
  }
  // Indexed by sequence minus one, with nothing for the base. A list's changes are pairs of index
  // and new item, followed by the new length; an empty set of pairs with length 2 just cuts a list
  // of three. "members" replaces values whole, and "objects" applies the same two forms inside a
  // member.
  static constexpr const char* kChanges[] = {
      "",
      R"({"lists":{"items":{"items":[[1,{"b":3}],[2,{"c":4}]],"length":3}},"members":{"checkpoint_sequence":2,"phase":"p2"},)"
      R"("objects":{"evaluation":{"lists":{"frames":{"items":[[1,{"f":2}]],"length":2}},"members":{}}}})",
      R"({"lists":{"items":{"items":[],"length":2}},"members":{"checkpoint_sequence":3},)"
      R"("objects":{"evaluation":{"lists":{"frames":{"items":[[1,{"f":3}]],"length":2}},"members":{"stage":"s2"}}}})"};
  // The snapshot here is a stub holding the schema alone, since the real content is passed
  // separately as text. The time is read from env_ at the call, so a record rebuilt later equals
  // the saved one only while the clock has not moved.
  CheckpointRecord record(std::uint64_t sequence) {
    return CheckpointRecord::from_input(
        cursor_input(sequence, Json{{"schema_version", "gepa_cursor.v1"}}), env_);
  }
  // Names the sequence the changes apply to and the length of the full snapshot they lead to. The
  // result has three outcomes: an error, true when the changes were stored, and false when the
  // store declines them and the caller has to save a whole row.
  Result<bool> store_changes(WorkspaceStore& store, std::uint64_t sequence) {
    return store.record_checkpoint_changes("run-1", record(sequence), sequence - 1,
                                           write_canonical(whole(int(sequence))).size(),
                                           kChanges[sequence - 1]);
  }
  // The base whole, then steps 2 and 3 as changes.
  void store_chain(WorkspaceStore& store) {
    ASSERT_TRUE(store.record_checkpoint_compacting_previous("run-1", record(1),
                                                            write_canonical(whole(1))));
    for (std::uint64_t sequence : {2, 3}) {
      // The clock moves before each save, giving every row its own created_at. A reference
      // database has to advance its clock by the same steps to end with equal rows.
      env_.advance(std::chrono::seconds(1));
      auto stored = store_changes(store, sequence);
      ASSERT_TRUE(stored) << stored.error().to_string();
      ASSERT_TRUE(*stored) << sequence;
    }
  }
  // The columns compared between databases. They include both JSON texts and created_at, so a
  // difference in content, in compaction or in time shows up. Ordering by sequence makes the
  // comparison independent of the order of insertion.
  static Rows stored_rows(SqliteConnection& connection) {
    return rows(connection,
                "SELECT run_id, checkpoint_id, sequence_number, checkpoint_kind, status, run_state, "
                "generation, candidate_count, rollout_count, usage_json, snapshot_json, "
                "metadata_json, checkpoint_json, created_at FROM checkpoints ORDER BY "
                "sequence_number");
  }
};

TEST_F(CheckpointChangesTest, EveryReaderGetsTheWholeSnapshotAndARestPointStoresWhatWholeSavesStore) {
  store_chain(store());
  // One row for each of steps 2 and 3; the base needs none.
  EXPECT_EQ(column(store().connection(), "SELECT COUNT(*) FROM checkpoint_changes")[0], "2");
  EXPECT_EQ(snapshot_of(1), whole(1));  // the base stays whole while the chain lasts
  // Row 2 already has its summary although its full snapshot was never written to it. The length
  // comes from the value passed with the changes.
  EXPECT_EQ(snapshot_of(2).at("original_snapshot_bytes"), write_canonical(whole(2)).size());

  {
    // Readers on another connection, as a read route or a storage tool opens the file.
    WorkspaceStore reader = open_store(dir_ / "workspace.sqlite");
    auto latest = reader.latest_checkpoint("run-1", "gepa_cursor");
    ASSERT_TRUE(latest && *latest) << latest.error().to_string();
    // The clock has not moved since the third save, so record(3) has the stored row's time, and
    // the stub's snapshot is exchanged for the full one before comparing.
    EXPECT_EQ(**latest, record(3).with_snapshot(whole(3)));
    auto text = reader.latest_checkpoint_with_snapshot_text("run-1", "gepa_cursor");
    ASSERT_TRUE(text && *text);
    EXPECT_EQ((*text)->snapshot_text(), write_canonical(whole(3)));
    EXPECT_EQ((*text)->record.sequence_number, 3u);
    auto history = checkpoint_history(reader, "run-1", "gepa_cursor");
    ASSERT_TRUE(history && history->size() == 3u);
    EXPECT_EQ(history->back().snapshot, whole(3));
  }

  // Writes the newest snapshot back into its row in full and removes the changes that led to it.
  // The answer is true when there was something to rewrite and false when the row was whole
  // already, so calling it again is harmless.
  auto at_rest = store().store_latest_checkpoint_whole("run-1", "gepa_cursor");
  ASSERT_TRUE(at_rest && *at_rest);
  EXPECT_EQ(column(store().connection(), "SELECT COUNT(*) FROM checkpoint_changes")[0], "0");
  auto again = store().store_latest_checkpoint_whole("run-1", "gepa_cursor");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // The same three saves stored whole every time leave the same rows.
  FakeEnv reference_env;
  // The reference sits in its own file, because the same run and sequences in one database would
  // replace each other.
  WorkspaceStore reference = open_store(dir_ / "reference.sqlite");
  insert_run(reference, "run-1");
  for (int step : {1, 2, 3}) {
    if (step > 1) reference_env.advance(std::chrono::seconds(1));
    ASSERT_TRUE(reference.record_checkpoint_compacting_previous(
        "run-1", CheckpointRecord::from_input(cursor_input(step, whole(step)), reference_env)));
  }
  EXPECT_EQ(stored_rows(store().connection()), stored_rows(reference.connection()));
}

// A chain's changes hold the candidates they give (a list's changed items, a member replaced
// whole) by reference: the readers rebuild the whole snapshot, the release keeps what a changes
// row refers to, and a rest point leaves the rows of whole saves.
TEST_F(CheckpointChangesTest, ChangesReferToTheCandidatesTheyGive) {
  const Json a{{"candidate_id", "a"}, {"seed_rewards", Json::array({1, 2})}};
  const Json b{{"candidate_id", "b"}, {"seed_rewards", Json::array({3})}};
  const Json b2{{"candidate_id", "b"}, {"seed_rewards", Json::array({3, 4})}};
  const Json c{{"candidate_id", "c"}, {"seed_rewards", Json::array()}};
  // The notes keep the base long, since changes longer than their base are refused. The candidates
  // and the sequence are the only members that differ between steps.
  auto snapshot = [&](std::uint64_t sequence, Json candidates) {
    return Json{{"candidates", std::move(candidates)}, {"checkpoint_sequence", sequence},
                {"notes", std::string(400, 'n')}, {"schema_version", "gepa_cursor.v1"}};
  };
  const Json wholes[] = {snapshot(1, Json::array({a, b})), snapshot(2, Json::array({a, b2})),
                         snapshot(3, Json::array({c, a, b2}))};
  // Step 2 replaces the item at index 1, so the candidate appears inside a list's changes. Step 3
  // puts c at the front, and there the list is given as a replaced member. Candidates have to be
  // turned into references in both forms.
  const std::string changes[] = {
      "",
      R"({"lists":{"candidates":{"items":[[1,)" + write_canonical(b2) +
          R"(]],"length":2}},"members":{"checkpoint_sequence":2}})",
      R"({"members":{"candidates":)" + write_canonical(wholes[2].at("candidates")) +
          R"(,"checkpoint_sequence":3}})"};
  ASSERT_TRUE(store().record_checkpoint_compacting_previous("run-1", record(1),
                                                            write_canonical(wholes[0])));
  for (std::uint64_t sequence : {2, 3}) {
    env_.advance(std::chrono::seconds(1));
    auto stored = store().record_checkpoint_changes("run-1", record(sequence), sequence - 1,
                                                    write_canonical(wholes[sequence - 1]).size(),
                                                    changes[sequence - 1]);
    ASSERT_TRUE(stored && *stored) << sequence;
  }
  // Candidate b2 occurs in the changes of both steps, so its reference must be in both texts. The
  // key "seed_rewards" belongs to the candidates alone, and finding it would mean that one was
  // written out in full.
  for (const std::string& text :
       column(store().connection(), "SELECT changes_json FROM checkpoint_changes")) {
    EXPECT_EQ(text.find("seed_rewards"), std::string::npos) << text;
    EXPECT_NE(text.find(object_reference(sha256_text(write_canonical(b2)))), std::string::npos)
        << text;
  }
  auto release = store().release_unused_candidate_objects("run-1");
  ASSERT_TRUE(release) << release.error().to_string();
  // Nothing may go: the base still uses a and the first b, and the changes use b2 and c. If the
  // release looked at checkpoint rows alone, c would be lost and the newest snapshot could not be
  // rebuilt.
  EXPECT_EQ(*release, 0u);
  auto faults = store().candidate_object_faults("run-1");
  ASSERT_TRUE(faults);
  EXPECT_TRUE(faults->empty());
  {
    WorkspaceStore reader = open_store(dir_ / "workspace.sqlite");
    auto latest = reader.latest_checkpoint("run-1", "gepa_cursor");
    ASSERT_TRUE(latest && *latest) << latest.error().to_string();
    EXPECT_EQ((**latest).snapshot, wholes[2]);
  }
  // The savepoint lets the test remove an object, see the error and then put the object back.
  // Rolling back to a savepoint leaves it open, so a release follows to close it.
  exec(store().connection(), "SAVEPOINT damage");
  exec(store().connection(), "DELETE FROM candidate_objects WHERE digest = '" +
                                 sha256_text(write_canonical(c)) + "'");
  auto missing = store().latest_checkpoint("run-1", "gepa_cursor");
  ASSERT_FALSE(missing);
  // Candidate c came in with the last changes, so the error shows that references found in a
  // changes row are followed as well, and it names the object that was not found.
  EXPECT_NE(missing.error().to_string().find(sha256_text(write_canonical(c))), std::string::npos);
  exec(store().connection(), "ROLLBACK TO damage");
  exec(store().connection(), "RELEASE damage");

  auto at_rest = store().store_latest_checkpoint_whole("run-1", "gepa_cursor");
  ASSERT_TRUE(at_rest && *at_rest);
  FakeEnv reference_env;
  WorkspaceStore reference = open_store(dir_ / "reference.sqlite");
  insert_run(reference, "run-1");
  for (std::uint64_t step : {1, 2, 3}) {
    if (step > 1) reference_env.advance(std::chrono::seconds(1));
    ASSERT_TRUE(reference.record_checkpoint_compacting_previous(
        "run-1",
        CheckpointRecord::from_input(cursor_input(step, wholes[step - 1]), reference_env)));
  }
  EXPECT_EQ(stored_rows(store().connection()), stored_rows(reference.connection()));
}

// The summaries a limit projection reads every few steps come from what the store keeps of them;
// after every kind of write (whole rows, changes, a rest point, a replaced row, another kind,
// another connection's write, a write that fails, an abandoned step, rows that tie on both keys)
// they must be what reading every row again gives.
TEST_F(CheckpointChangesTest, KeptSummariesAreWhatReadingEveryRowGivesAfterEveryWrite) {
  // Makes a row of a kind other than the cursor's, so it is saved without compacting or extending
  // the cursor's chain.
  auto kind_row = [&](std::uint64_t sequence, const char* kind) {
    auto input = cursor_input(sequence, Json{{"schema_version", "boundary.v1"}});
    input.checkpoint_kind = kind;
    return CheckpointRecord::from_input(std::move(input), env_);
  };
  auto next_second = [&] { env_.advance(std::chrono::seconds(1)); };
  // The entries run in order on one database and build on each other, so adding or moving one
  // changes what the later ones start from. The first does nothing, which checks that a run
  // without checkpoints gives the same empty answer both ways.
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"nothing yet", [] {}},
      {"a whole row", [&] {
         ASSERT_TRUE(store().record_checkpoint_compacting_previous("run-1", record(1),
                                                                   write_canonical(whole(1))));
       }},
      {"changes", [&] {
         next_second();
         ASSERT_TRUE(*store_changes(store(), 2));
         next_second();
         ASSERT_TRUE(*store_changes(store(), 3));
       }},
      {"another kind", [&] {
         next_second();
         ASSERT_TRUE(store().record_checkpoint("run-1", kind_row(2, "generation_boundary")));
       }},
      {"a rest point", [&] {
         auto whole_again = store().store_latest_checkpoint_whole("run-1", "gepa_cursor");
         ASSERT_TRUE(whole_again && *whole_again);
       }},
      {"a row replaced under its id", [&] {
         // The kind, sequence and status are those of a row already saved, so the id is the same
         // and the row is replaced. The candidate count of 9 differs from the helper's 3, so a
         // summary kept from before would be noticed.
         next_second();
         auto input = cursor_input(2, Json{{"schema_version", "boundary.v1"}});
         input.checkpoint_kind = "generation_boundary";
         input.candidate_count = 9;
         ASSERT_TRUE(store().record_checkpoint(
             "run-1", CheckpointRecord::from_input(std::move(input), env_)));
       }},
      {"another connection's row", [&] {
         next_second();
         WorkspaceStore other = open_store(dir_ / "workspace.sqlite");
         ASSERT_TRUE(other.record_checkpoint("run-1", kind_row(3, "generation_boundary")));
       }},
      {"a write that fails", [&] {
         // The trigger lets the new row in and then refuses the compaction of the one before it.
         // The save is undone, and kept summaries must not include a checkpoint that never stayed.
         exec(store().connection(),
              "CREATE TRIGGER refuse_compaction BEFORE UPDATE ON checkpoints "
              "WHEN NEW.snapshot_json LIKE '%\"compacted\":true%' "
              "BEGIN SELECT RAISE(ABORT, 'compaction refused'); END");
         next_second();
         ASSERT_FALSE(store().record_checkpoint_compacting_previous("run-1", cursor(4)));
         exec(store().connection(), "DROP TRIGGER refuse_compaction");
       }},
      {"an abandoned step", [&] {
         // The save succeeds inside the step and disappears when the step is abandoned. Summaries
         // updated at the time of the save have to be taken back too.
         ASSERT_TRUE(store().begin_step());
         next_second();
         ASSERT_TRUE(store().record_checkpoint_compacting_previous("run-1", cursor(5)));
         store().abandon_step();
       }},
      {"a step that commits", [&] {
         ASSERT_TRUE(store().begin_step());
         next_second();
         ASSERT_TRUE(store().record_checkpoint_compacting_previous("run-1", cursor(6)));
         ASSERT_TRUE(store().commit_step());
       }},
      {"two rows that tie on sequence and time", [&] {
         // Both rows get sequence 7 and the same clock time, and b_kind goes in before a_kind.
         // Insertion order and name order therefore disagree, and kept rows have to settle the tie
         // just as a fresh read does.
         next_second();
         ASSERT_TRUE(store().record_checkpoint("run-1", kind_row(7, "b_kind")));
         ASSERT_TRUE(store().record_checkpoint("run-1", kind_row(7, "a_kind")));
       }},
      {"after the tie", [&] {
         next_second();
         ASSERT_TRUE(store().record_checkpoint_compacting_previous("run-1", cursor(8)));
       }},
  };
  // While the store gives the same stamp, the rows it gave before are the first rows now.
  std::vector<CheckpointSummaryRecord> before;
  std::optional<std::uint64_t> stamp_before;
  // Counts how often two neighbouring steps gave the same stamp, since the comparison of earlier
  // rows below runs in that case alone.
  int same_stamps = 0;
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    write();
    auto fresh = checkpoint_summary_history(store(), "run-1");
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    std::vector<CheckpointSummaryRecord> unkept;
    auto kept = kept_checkpoint_summary_history(store(), "run-1", unkept);
    ASSERT_TRUE(kept) << kept.error().to_string();
    EXPECT_EQ(std::vector<CheckpointSummaryRecord>(kept->begin(), kept->end()), *fresh);
    const std::optional<std::uint64_t> stamp = store().kept_checkpoint_summaries_stamp("run-1");
    // An equal stamp promises that rows were only added at the end: the rows given before must be
    // the first ones now. A caller can then go on from where it stopped and need not start again.
    // An empty stamp promises nothing and is skipped.
    if (stamp && stamp == stamp_before) {
      ++same_stamps;
      ASSERT_LE(before.size(), fresh->size());
      EXPECT_TRUE(std::equal(before.begin(), before.end(), fresh->begin()));
    }
    before = *fresh;
    stamp_before = stamp;
  }
  // Without this, a store that changed its stamp at each write would pass, because the check of
  // the earlier rows would never run.
  EXPECT_GE(same_stamps, 3);
  EXPECT_FALSE(store().kept_checkpoint_summaries_stamp("another-run"));
}

// True just for a decline, where the call succeeded and answered false. An error gives false here,
// so a test expecting a decline fails on one.
bool refused(const Result<bool>& stored) { return stored && !*stored; }

// A whole row after a chain compacts the chain's base from what the store kept of the base it
// wrote, or, after another connection's write, from the base row read back; either way the rows
// are those of saving every step whole.
TEST_F(CheckpointChangesTest, AWholeRowAfterAChainLeavesTheRowsOfWholeSavesWithOrWithoutTheKeptBase) {
  for (const bool other_writer : {false, true}) {
    SCOPED_TRACE(other_writer);
    const auto path = dir_ / (other_writer ? "other.sqlite" : "kept.sqlite");
    FakeEnv env;
    WorkspaceStore chained = open_store(path);
    insert_run(chained, "run-1");
    // The lambda reads the loop's own clock and not the fixture's, because each round opens new
    // databases and starts its time afresh.
    auto record_at = [&](std::uint64_t sequence) {
      return CheckpointRecord::from_input(
          cursor_input(sequence, Json{{"schema_version", "gepa_cursor.v1"}}), env);
    };
    ASSERT_TRUE(chained.record_checkpoint_compacting_previous("run-1", record_at(1),
                                                              write_canonical(whole(1))));
    env.advance(std::chrono::seconds(1));
    auto changes = chained.record_checkpoint_changes(
        "run-1", record_at(2), 1, write_canonical(whole(2)).size(), kChanges[1]);
    ASSERT_TRUE(changes && *changes);
    if (other_writer) {
      WorkspaceStore other = open_store(path);
      // Setting a column to itself changes no data but is still a write by another connection. The
      // chained store has to drop what it kept, while the expected rows stay the same as in the
      // other round.
      exec(other.connection(), "UPDATE checkpoints SET status = status");
    }
    env.advance(std::chrono::seconds(1));
    ASSERT_TRUE(chained.record_checkpoint_compacting_previous("run-1", record_at(3),
                                                              write_canonical(whole(3))));
    // The whole row ends the chain. Its base is reduced to a summary and the changes are deleted,
    // since the new row does not need them.
    EXPECT_EQ(column(chained.connection(), "SELECT COUNT(*) FROM checkpoint_changes")[0], "0");

    FakeEnv reference_env;
    WorkspaceStore reference = open_store(dir_ / (other_writer ? "ref-other.sqlite" : "ref.sqlite"));
    insert_run(reference, "run-1");
    for (int step : {1, 2, 3}) {
      if (step > 1) reference_env.advance(std::chrono::seconds(1));
      ASSERT_TRUE(reference.record_checkpoint_compacting_previous(
          "run-1", CheckpointRecord::from_input(cursor_input(step, whole(step)), reference_env)));
    }
    EXPECT_EQ(stored_rows(chained.connection()), stored_rows(reference.connection()));
  }
}

TEST_F(CheckpointChangesTest, ChangesGoOnlyOnTopOfWhatThisStoreWroteLast) {
  ASSERT_TRUE(store().record_checkpoint_compacting_previous("run-1", record(1),
                                                            write_canonical(whole(1))));
  // Not the checkpoint the changes were made against.
  EXPECT_TRUE(refused(store().record_checkpoint_changes("run-1", record(2), 7, 100, kChanges[1])));
  // Changes longer than the whole base.
  EXPECT_TRUE(refused(store().record_checkpoint_changes(
      "run-1", record(2), 1, 100, std::string(write_canonical(whole(1)).size() + 1, ' '))));
  // Another connection wrote since.
  {
    // A write from elsewhere means the store can no longer be sure its last row is the one in the
    // database, even when that write altered nothing.
    WorkspaceStore other = open_store(dir_ / "workspace.sqlite");
    exec(other.connection(), "UPDATE checkpoints SET status = status");
  }
  EXPECT_TRUE(refused(store_changes(store(), 2)));
  // None of the refused attempts left a row, so the base is still alone.
  EXPECT_EQ(column(store().connection(), "SELECT COUNT(*) FROM checkpoints")[0], "1");
  // A fresh store (a service step's, a reopened run's) starts no chain before a whole row.
  WorkspaceStore fresh = open_store(dir_ / "workspace.sqlite");
  // The fresh store sees the base in the file but did not write it, and that is enough to decline.
  // Once it has saved row 2 whole, changes for 3 are accepted on top of it.
  EXPECT_TRUE(refused(store_changes(fresh, 2)));
  ASSERT_TRUE(fresh.record_checkpoint_compacting_previous("run-1", record(2),
                                                          write_canonical(whole(2))));
  auto chained = store_changes(fresh, 3);
  EXPECT_TRUE(chained && *chained);
}

// A saver asks whether its changes may fit before it writes them: the answer is the store's own
// decision at each length around the room the base leaves, and no for every other reason the
// store refuses changes without reading the database.
TEST_F(CheckpointChangesTest, TheRoomAskedBeforeTheChangesIsTheRoomTheStoreGives) {
  // The limit is the length of the base's text. It is tried at the smallest object, one byte
  // under, exactly at it and one byte over, and the exact length still fits.
  const std::uint64_t room = write_canonical(whole(1)).size();
  for (const std::uint64_t length : {std::uint64_t{2}, room - 1, room, room + 1}) {
    WorkspaceStore fresh = open_store(dir_ / ("room-" + std::to_string(length) + ".sqlite"));
    insert_run(fresh, "run-1");
    ASSERT_TRUE(fresh.record_checkpoint_compacting_previous("run-1", record(1),
                                                            write_canonical(whole(1))));
    const bool may_fit =
        fresh.checkpoint_changes_may_fit("run-1", record(2).checkpoint_kind, 1, 2, length);
    EXPECT_EQ(may_fit, length <= room) << length;
    // Builds a valid JSON object of exactly the wanted length by filling the braces with spaces. A
    // length of 2 gives "{}", which is why nothing shorter is tried.
    auto stored = fresh.record_checkpoint_changes("run-1", record(2), 1, 100,
                                                  "{" + std::string(length - 2, ' ') + "}");
    ASSERT_TRUE(stored) << stored.error().to_string();
    // The answer given beforehand and the store's real decision have to match at each length, or a
    // saver would build changes that are then declined, or skip ones that would fit.
    EXPECT_EQ(*stored, may_fit) << length;
  }
  ASSERT_TRUE(store().record_checkpoint_compacting_previous("run-1", record(1),
                                                            write_canonical(whole(1))));
  const std::string kind = record(2).checkpoint_kind;
  // First the arguments for which the answer is yes, then one altered at a time: another run,
  // another kind, a previous sequence that is not the last one written, and a new sequence that
  // does not come after it.
  EXPECT_TRUE(store().checkpoint_changes_may_fit("run-1", kind, 1, 2, 10));
  EXPECT_FALSE(store().checkpoint_changes_may_fit("run-2", kind, 1, 2, 10));
  EXPECT_FALSE(store().checkpoint_changes_may_fit("run-1", kind + "x", 1, 2, 10));
  EXPECT_FALSE(store().checkpoint_changes_may_fit("run-1", kind, 0, 2, 10));
  EXPECT_FALSE(store().checkpoint_changes_may_fit("run-1", kind, 1, 1, 10));
  WorkspaceStore fresh = open_store(dir_ / "workspace.sqlite");
  // The same arguments in a store that has written nothing itself. The row is in the file, but
  // this store has no base of its own to build on.
  EXPECT_FALSE(fresh.checkpoint_changes_may_fit("run-1", kind, 1, 2, 10));
}

// A changes row refused inside an engine step (another connection wrote since the chain's last
// row) leaves the step open: the whole row the caller stores instead commits with it.
TEST_F(CheckpointChangesTest, ChangesRefusedInsideAStepLeaveTheStepToStoreTheWholeRow) {
  ASSERT_TRUE(store().record_checkpoint_compacting_previous("run-1", record(1),
                                                            write_canonical(whole(1))));
  {
    WorkspaceStore other = open_store(dir_ / "workspace.sqlite");
    exec(other.connection(), "UPDATE checkpoints SET status = status");
  }
  // The step opens after the other connection's write, so the store finds out about it while the
  // step is under way.
  ASSERT_TRUE(store().begin_step());
  env_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(refused(store_changes(store(), 2)));
  // Still inside the same step. If the decline had ended or spoiled it, this save or the commit
  // below would fail.
  auto stored = store().record_checkpoint_compacting_previous("run-1", record(2),
                                                              write_canonical(whole(2)));
  ASSERT_TRUE(stored) << stored.error().to_string();
  auto committed = store().commit_step();
  ASSERT_TRUE(committed) << committed.error().to_string();
  // A separate connection sees committed data only, so finding checkpoint 2 here shows that the
  // step's commit reached the file.
  WorkspaceStore reader = open_store(dir_ / "workspace.sqlite");
  auto latest = reader.latest_checkpoint("run-1", "gepa_cursor");
  ASSERT_TRUE(latest && *latest) << latest.error().to_string();
  EXPECT_EQ(**latest, record(2).with_snapshot(whole(2)));
}

// The run numbers every checkpoint from one sequence, so a generation's boundary snapshot takes
// a number between two saves of the cursor: the chain runs on over it, each row naming the one
// it changes. Every reader rebuilds the newest cursor, a missing row is told from the other
// kinds' numbers, and the rest point leaves the rows of saving the cursor whole every time.
TEST_F(CheckpointChangesTest, AChainRunsOnOverTheOtherKindsNumberedBetweenItsRows) {
  // The cursor saved at 1 (the base), 3 and 6; boundary snapshots at 2, 4 and 5.
  const std::uint64_t saves[] = {1, 3, 6};
  // The items are the cursor's own saves up to the given sequence: [1] at 1, [1,3] at 3 and
  // [1,3,6] at 6. Each save therefore adds one item to the list.
  auto cursor_at = [](std::uint64_t sequence) {
    Json items = Json::array();
    for (std::uint64_t save : {1, 3, 6})
      if (save <= sequence) items.push_back(save);
    return Json{{"schema_version", "gepa_cursor.v1"}, {"checkpoint_sequence", sequence},
                {"items", std::move(items)}, {"notes", std::string(400, 'n')}};
  };
  // Written by hand to fit cursor_at: at 3 the item at index 1 becomes 3 and the length 2, and at
  // 6 the item at index 2 becomes 6 and the length 3.
  const std::map<std::uint64_t, std::string> changes = {
      {3, R"({"lists":{"items":{"items":[[1,3]],"length":2}},"members":{"checkpoint_sequence":3}})"},
      {6, R"({"lists":{"items":{"items":[[2,6]],"length":3}},"members":{"checkpoint_sequence":6}})"}};
  auto boundary = [](std::uint64_t sequence, const FakeEnv& env) {
    auto input = cursor_input(sequence, Json{{"schema_version", "gepa_snapshot.v1"}});
    input.checkpoint_kind = "generation_boundary";
    return CheckpointRecord::from_input(std::move(input), env);
  };
  // Every checkpoint 1 to 6 into `into`, the cursor's after the first as changes or whole.
  auto store_run = [&](WorkspaceStore& into, FakeEnv& env, bool chained) {
    for (std::uint64_t sequence = 1; sequence <= 6; ++sequence) {
      if (sequence > 1) env.advance(std::chrono::seconds(1));
      // A number that is not among the cursor's saves belongs to a boundary row, which is saved
      // plainly and leaves the chain alone.
      if (std::find(std::begin(saves), std::end(saves), sequence) == std::end(saves)) {
        ASSERT_TRUE(into.record_checkpoint("run-1", boundary(sequence, env)));
        continue;
      }
      if (!chained) {
        ASSERT_TRUE(into.record_checkpoint_compacting_previous(
            "run-1", CheckpointRecord::from_input(cursor_input(sequence, cursor_at(sequence)), env)));
        continue;
      }
      // In a chain the record carries a stub and the content goes separately, as full text for the
      // base and as changes after it. The unchained run above puts the full snapshot into the
      // record itself.
      const CheckpointRecord stub = CheckpointRecord::from_input(
          cursor_input(sequence, Json{{"schema_version", "gepa_cursor.v1"}}), env);
      const std::string whole_text = write_canonical(cursor_at(sequence));
      if (sequence == 1) {
        ASSERT_TRUE(into.record_checkpoint_compacting_previous("run-1", stub, whole_text));
        continue;
      }
      // The row changed is the cursor's previous save and not the sequence before: 6 builds on 3,
      // passing over 4 and 5.
      const std::uint64_t previous = sequence == 3 ? 1 : 3;
      auto stored = into.record_checkpoint_changes("run-1", stub, previous, whole_text.size(),
                                                   changes.at(sequence));
      ASSERT_TRUE(stored) << stored.error().to_string();
      ASSERT_TRUE(*stored) << sequence;
    }
  };

  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    const auto path = dir_ / (damaged ? "damaged.sqlite" : "chained.sqlite");
    FakeEnv env;
    WorkspaceStore chained = open_store(path);
    insert_run(chained, "run-1");
    store_run(chained, env, true);
    // Made after the whole run was stored, when the clock still stands at the time of checkpoint
    // 6, so it has that row's created_at.
    const CheckpointRecord newest = CheckpointRecord::from_input(
        cursor_input(6, Json{{"schema_version", "gepa_cursor.v1"}}), env);
    // The store adds previous_sequence to the changes it was given. Walking back from 6 it goes to
    // 3 and then to 1, and so need not guess whether a skipped number is a lost row or another
    // kind's.
    EXPECT_EQ(column(chained.connection(),
                     "SELECT changes_json FROM checkpoint_changes ORDER BY sequence_number"),
              (std::vector<std::string>{
                  R"({"lists":{"items":{"items":[[1,3]],"length":2}},"members":{"checkpoint_sequence":3},"previous_sequence":1})",
                  R"({"lists":{"items":{"items":[[2,6]],"length":3}},"members":{"checkpoint_sequence":6},"previous_sequence":3})"}));
    WorkspaceStore reader = open_store(path);
    if (damaged) {
      // Takes out the middle link. Row 6 still names 3, so the reader can say exactly which
      // changes are missing and does not stumble over 4 or 5, which were never part of the chain.
      exec(chained.connection(), "DELETE FROM checkpoint_changes WHERE sequence_number = 3");
      auto latest = reader.latest_checkpoint("run-1", "gepa_cursor");
      ASSERT_FALSE(latest);
      EXPECT_TRUE(latest.error().is<OptimizerError::Sqlite>()) << latest.error().to_string();
      EXPECT_NE(latest.error().to_string().find("sequence 3: the changes are missing"),
                std::string::npos)
          << latest.error().to_string();
      // The rest point has to rebuild the snapshot too, so it fails on the same gap and does not
      // write an incomplete one.
      EXPECT_FALSE(chained.store_latest_checkpoint_whole("run-1", "gepa_cursor"));
      continue;
    }
    auto latest = reader.latest_checkpoint("run-1", "gepa_cursor");
    ASSERT_TRUE(latest && *latest) << latest.error().to_string();
    EXPECT_EQ(**latest, newest.with_snapshot(cursor_at(6)));
    auto text = reader.latest_checkpoint_with_snapshot_text("run-1", "gepa_cursor");
    ASSERT_TRUE(text && *text) << text.error().to_string();
    EXPECT_EQ((*text)->snapshot_text(), write_canonical(cursor_at(6)));
    auto history = checkpoint_history(reader, "run-1", "gepa_cursor");
    // Three, because the history is asked for one kind and leaves out the boundary rows between
    // the saves.
    ASSERT_TRUE(history && history->size() == 3u);
    EXPECT_EQ(history->back().snapshot, cursor_at(6));

    auto at_rest = chained.store_latest_checkpoint_whole("run-1", "gepa_cursor");
    ASSERT_TRUE(at_rest && *at_rest) << at_rest.error().to_string();
    FakeEnv reference_env;
    WorkspaceStore reference = open_store(dir_ / "reference.sqlite");
    insert_run(reference, "run-1");
    store_run(reference, reference_env, false);
    EXPECT_EQ(stored_rows(chained.connection()), stored_rows(reference.connection()));
  }
}

TEST_F(CheckpointChangesTest, ABrokenChainIsAnErrorNamingTheRunAndSequenceAndChangesNothing) {
  struct Case {
    const char* name;
    const char* damage;
    bool json_error;
    const char* names;
  };
  // Two families of damage. Changes that cannot be parsed or do not fit what they apply to, such
  // as a length of 9 for a shorter list, give the Json error. A chain that does not hold together
  // gives the Sqlite error: a missing row, emptied changes, a snapshot rebuilt with another
  // sequence or length than its row states, or a base that has become a summary.
  const Case cases[] = {
      {"changes that do not read",
       "UPDATE checkpoint_changes SET changes_json = '{\"lists\":' WHERE sequence_number = 2",
       true, "sequence 2"},
      {"changes that do not fit",
       "UPDATE checkpoint_changes SET changes_json = '{\"lists\":{\"items\":{\"items\":[],"
       "\"length\":9}}}' WHERE sequence_number = 2",
       true, "sequence 2"},
      {"an object's changes on a member that is not an object",
       "UPDATE checkpoint_changes SET changes_json = '{\"objects\":{\"phase\":{\"members\":{}}}}' "
       "WHERE sequence_number = 2",
       true, "sequence 2"},
      {"objects inside an object's changes",
       "UPDATE checkpoint_changes SET changes_json = "
       "'{\"objects\":{\"evaluation\":{\"objects\":{}}}}' WHERE sequence_number = 3",
       true, "sequence 3"},
      {"a gap", "DELETE FROM checkpoint_changes WHERE sequence_number = 2", false, "sequence 2"},
      {"the newest changes emptied", "UPDATE checkpoint_changes SET changes_json = '{}' "
       "WHERE sequence_number = 3", false, "sequence 3"},
      {"the newest changes of another step",
       "UPDATE checkpoint_changes SET changes_json = replace(changes_json, "
       "'\"checkpoint_sequence\":3', '\"checkpoint_sequence\":2') WHERE sequence_number = 3",
       false, "sequence 3: the rebuilt snapshot is of another sequence"},
      {"a stub of another length",
       "UPDATE checkpoints SET checkpoint_json = json_set(checkpoint_json, "
       "'$.snapshot.snapshot_bytes', 7) WHERE sequence_number = 3",
       false, "sequence 3: the rebuilt snapshot is "},
      {"a base no longer whole",
       "UPDATE checkpoints SET checkpoint_json = json_set(checkpoint_json, '$.snapshot', "
       "json('{\"compacted\":true}')) WHERE sequence_number = 1",
       false, "sequence 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store has to be closed before the directory is torn down, and SetUp then opens a new
    // one. Each case damages an undamaged chain this way.
    store_.reset();
    TearDown();
    SetUp();
    store_chain(store());
    exec(store().connection(), c.damage);
    const Rows before = stored_rows(store().connection());
    // Takes any result type, since the three calls below return different ones. The two type
    // checks together require exactly the error family the case names, and the texts must lead to
    // the run and the sequence at fault.
    auto check = [&](const auto& result) {
      ASSERT_FALSE(result);
      const OptimizerError& error = result.error();
      EXPECT_EQ(error.is<OptimizerError::Json>(), c.json_error) << error.to_string();
      EXPECT_EQ(error.is<OptimizerError::Sqlite>(), !c.json_error) << error.to_string();
      EXPECT_NE(error.to_string().find("run_id=\"run-1\""), std::string::npos) << error.to_string();
      EXPECT_NE(error.to_string().find(c.names), std::string::npos) << error.to_string();
    };
    check(store().latest_checkpoint("run-1", "gepa_cursor"));
    check(store().latest_checkpoint_with_snapshot_text("run-1", "gepa_cursor"));
    check(store().store_latest_checkpoint_whole("run-1", "gepa_cursor"));
    // The rest point is a writing call, so this shows that its failure left all checkpoint rows as
    // they were after the damage.
    EXPECT_EQ(stored_rows(store().connection()), before);
  }
}

// Snapshots of every kind whose "candidates" hold objects that repeat from row to row.
class CandidateObjectsTest : public CheckpointStoreTest {
 protected:
  // The reward changes the text and with it the digest, so candidate("b", 2) and candidate("b", 3)
  // are two objects with one id. The note is a string that looks like a stored reference, and it
  // has to come back as a string and must not be followed.
  static Json candidate(std::string_view id, int reward) {
    return Json{{"candidate_id", id},
                {"seed_rewards", Json::array({reward, reward + 1})},
                {"note", "{\"candidate_object\":\"not a reference\"}"}};
  }
  static Json snapshot(std::string_view schema, Json candidates) {
    return Json{{"schema_version", schema}, {"candidates", std::move(candidates)}, {"count", 2}};
  }
  // Each call moves the clock forward a second, so later calls get later times. In a braced list
  // the calls run from left to right, and created_at therefore rises with the sequence.
  CheckpointRecord of_kind(std::uint64_t sequence, std::string_view kind, Json snapshot) {
    auto input = cursor_input(sequence, std::move(snapshot));
    input.checkpoint_kind = std::string(kind);
    env_.advance(std::chrono::seconds(1));
    return CheckpointRecord::from_input(std::move(input), env_);
  }
  // Two generation boundaries and a terminal row sharing objects, a cursor compacted by the
  // next one; the records as written.
  std::vector<CheckpointRecord> store_rows() {
    // Of the five rows, 1 and 2 use the old b and 3 to 5 the new one, and all use a. Row 2 also
    // has the number 7 among its candidates, an item that is no object and stays in place.
    const Json a = candidate("a", 1), b = candidate("b", 2), b2 = candidate("b", 3);
    std::vector<CheckpointRecord> written = {
        of_kind(1, "generation_boundary", snapshot("gepa_snapshot.v1", Json::array({a, b}))),
        of_kind(2, "gepa_cursor", snapshot("gepa_cursor.v1", Json::array({a, b, 7}))),
        of_kind(3, "generation_boundary", snapshot("gepa_snapshot.v1", Json::array({a, b2}))),
        of_kind(4, "gepa_cursor", snapshot("gepa_cursor.v1", Json::array({a, b2}))),
        of_kind(5, "terminal", snapshot("gepa_snapshot.v1", Json::array({b2, a})))};
    for (const CheckpointRecord& record : written) {
      // Saving cursor 4 compacts cursor 2, so the returned record for 2 is what was written and no
      // longer what is stored. Tests that compare the rows have to treat that one apart.
      auto stored = record.checkpoint_kind == "gepa_cursor"
                        ? store().record_checkpoint_compacting_previous("run-1", record)
                        : store().record_checkpoint("run-1", record);
      EXPECT_TRUE(stored) << stored.error().to_string();
    }
    return written;
  }
  Rows every_row() { return every_row_of(store()); }
  // A damage done to the stored objects, and whether a read is then the `Json` error (else the
  // corrupt `Sqlite` one).
  struct Damage {
    const char* name;
    std::string damage;
    bool json_error;
  };
  static Damage missing(const std::string& digest) {
    return {"missing", "DELETE FROM candidate_objects WHERE digest = '" + digest + "'", false};
  }
  // The number of stored objects is added to each row, so one comparison covers the checkpoint
  // texts and also notices an object added or removed.
  static Rows every_row_of(WorkspaceStore& store) {
    return rows(store.connection(),
                "SELECT c.checkpoint_id, c.snapshot_json, c.checkpoint_json, "
                "(SELECT COUNT(*) FROM candidate_objects) FROM checkpoints c ORDER BY "
                "sequence_number");
  }
  // A record's snapshot in the stored form a writer that keeps its objects' digests makes,
  // here made by the store's own scan of the whole text.
  struct StoredForm {
    std::string text;
    std::vector<std::pair<std::string, std::string>> objects;
    std::uint64_t whole_bytes = 0;
    // Pairs each digest with its object's text, in the order in which the scan met them.
    std::vector<CandidateObjectText> object_texts() const {
      std::vector<CandidateObjectText> out;
      for (const auto& [digest, text] : objects) out.push_back({digest, text});
      return out;
    }
  };
  static StoredForm stored_form(const CheckpointRecord& record) {
    StoredForm out;
    const std::string whole = write_canonical(record.snapshot);
    out.whole_bytes = whole.size();
    // Returns the text with each object in the candidates list exchanged for its reference, and
    // hands the object and its digest to the callback on the way. The length of the full text is
    // noted beforehand, since it cannot be read off the shortened one.
    out.text = keep_object_items(whole, kSnapshotObjectsPath,
                                 [&](std::string_view digest, std::string_view object) -> Result<void> {
                                   out.objects.emplace_back(digest, object);
                                   return {};
                                 })
                   .value();
    return out;
  }
  // The form and the list of objects are held in local variables until the save returns, so the
  // texts passed to the store stay alive for the whole call.
  static Result<void> record_stored(WorkspaceStore& store, const CheckpointRecord& record) {
    const StoredForm form = stored_form(record);
    const auto objects = form.object_texts();
    return store.record_checkpoint(
        "run-1", record,
        StoredSnapshotText{.text = form.text, .objects = objects, .whole_bytes = form.whole_bytes});
  }
};

TEST_F(CandidateObjectsTest, EachObjectIsStoredOnceAndEveryReaderRebuildsEveryTextExactly) {
  const std::vector<CheckpointRecord> written = store_rows();
  // a, b and b as changed: stored once each however many rows use them.
  EXPECT_EQ(column(store().connection(), "SELECT COUNT(*) FROM candidate_objects")[0], "3");
  for (const std::string& text :
       column(store().connection(), "SELECT snapshot_json FROM checkpoints")) {
    EXPECT_EQ(text.find("seed_rewards"), std::string::npos) << text;
  }
  const Json reference = parse_json(column(store().connection(),
                                           "SELECT snapshot_json FROM checkpoints WHERE "
                                           "sequence_number = 1")[0])
                             .value()
                             .at("candidates")
                             .at(0);
  // A stored reference is an object with a single member, whose value is the SHA-256 of the
  // candidate's canonical text. Equal candidates therefore give equal references in whatever row
  // they occur.
  EXPECT_EQ(reference,
            (Json{{"candidate_object", sha256_text(write_canonical(candidate("a", 1)))}}));
  // Every row as the store's own readers give it: the text written, byte for byte.
  auto history = checkpoint_history(store(), "run-1");
  ASSERT_TRUE(history) << history.error().to_string();
  ASSERT_EQ(history->size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(written[i].checkpoint_id);
    // Row 2 was compacted, so the written record is no longer the right expectation. The history's
    // own answer stands in for it, and the comparison that counts for that row is the one with
    // whole_checkpoint_text below.
    const CheckpointRecord& expected =
        written[i].sequence_number == 2 ? (*history)[i] : written[i];  // compacted
    EXPECT_EQ((*history)[i].to_json_text(), expected.to_json_text());
    const std::string stored = column(store().connection(),
                                      "SELECT checkpoint_json FROM checkpoints WHERE "
                                      "sequence_number = " + std::to_string(i + 1))[0];
    // Takes the column's raw text with its references and gives back the full record text, for
    // callers that read the row by themselves. It has to agree with the history to the byte.
    auto whole = store().whole_checkpoint_text("run-1", written[i].checkpoint_id, stored);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(*whole, expected.to_json_text());
  }
  EXPECT_TRUE((*history)[1].is_compacted());
  for (std::string_view kind : {"generation_boundary", "gepa_cursor", "terminal"}) {
    SCOPED_TRACE(kind);
    // The newest of each kind among the five rows: sequence 3 for the boundaries, 4 for the
    // cursors and 5 for the terminal one.
    const CheckpointRecord& newest = kind == "generation_boundary" ? written[2]
                                     : kind == "gepa_cursor"       ? written[3]
                                                                   : written[4];
    auto latest = store().latest_checkpoint("run-1", kind);
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ(**latest, newest);
    auto lean = store().latest_checkpoint_with_snapshot_text("run-1", kind);
    ASSERT_TRUE(lean && *lean);
    EXPECT_EQ((*lean)->snapshot_text(), write_canonical(newest.snapshot));
  }
}

// A snapshot given in its stored form is stored as the store stores it from its whole text:
// the same rows and objects, after rows whose objects are there already or new, items that are
// not objects, and an empty list.
TEST_F(CandidateObjectsTest, ASnapshotGivenInItsStoredFormIsStoredAsItsWholeTextIs) {
  const std::vector<CheckpointRecord> written = store_rows();
  // These rows add an empty list, a list with a new object, a plain number and an object stored
  // earlier, and a snapshot with no candidates member at all.
  std::vector<CheckpointRecord> more = {
      of_kind(6, "terminal", snapshot("gepa_snapshot.v1", Json::array())),
      of_kind(7, "generation_boundary",
              snapshot("gepa_snapshot.v1", Json::array({candidate("c", 4), 8, candidate("a", 1)}))),
      of_kind(8, "terminal", Json{{"schema_version", "gepa_snapshot.v1"}, {"count", 0}})};
  for (const CheckpointRecord& record : more) {
    auto stored = store().record_checkpoint("run-1", record);
    ASSERT_TRUE(stored) << stored.error().to_string();
  }
  WorkspaceStore other = open_store(dir_ / "other.sqlite");
  insert_run(other, "run-1");
  // The second database receives the first five records and then the new ones, the same order as
  // the fixture's store, so both meet new and known objects at the same points.
  more.insert(more.begin(), written.begin(), written.end());
  for (const CheckpointRecord& record : more) {
    SCOPED_TRACE(record.checkpoint_id);
    // The cursor rows as the rows above: whole, the second compacted by the fourth.
    auto stored = record.checkpoint_kind == "gepa_cursor"
                      ? other.record_checkpoint_compacting_previous("run-1", record)
                      : record_stored(other, record);
    ASSERT_TRUE(stored) << stored.error().to_string();
  }
  EXPECT_EQ(every_row_of(other), every_row());
}

TEST_F(CandidateObjectsTest, ObjectsNoRowUsesAreReleasedAndTheRestStillRebuild) {
  const std::vector<CheckpointRecord> written = store_rows();
  // The compacted cursor used nothing the others do not: the old b stays for generation 1.
  auto none = store().release_unused_candidate_objects("run-1");
  ASSERT_TRUE(none) << none.error().to_string();
  // Row 2 has become a summary and uses no objects any more, but a and the old b are still used by
  // row 1, and the new b by rows 3 to 5.
  EXPECT_EQ(*none, 0u);
  // Once the rows that used b are compacted, its object goes, and only its.
  ASSERT_TRUE(store().record_checkpoint(
      "run-1", CheckpointRecord(written[0]).storage_compacted_summary(100)));
  auto released = store().release_unused_candidate_objects("run-1");
  ASSERT_TRUE(released) << released.error().to_string();
  // With row 1 reduced to a summary too, nothing uses the old b. Of the three objects it alone is
  // dropped, and a and the new b remain for the other rows.
  EXPECT_EQ(*released, 1u);
  EXPECT_EQ(column(store().connection(), "SELECT COUNT(*) FROM candidate_objects")[0], "2");
  auto latest = store().latest_checkpoint("run-1", "terminal");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(**latest, written[4]);
}

TEST_F(CandidateObjectsTest, ARowAndTheObjectsItUsesCommitTogether) {
  store_rows();
  const Rows before = every_row();
  struct Case {
    const char* name;
    const char* trigger;
  };
  const Case cases[] = {
      {"the row refused after its new object",
       "CREATE TRIGGER refuse BEFORE INSERT ON checkpoints BEGIN SELECT RAISE(ABORT, 'refused'); "
       "END"},
      {"the new object refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON candidate_objects BEGIN SELECT RAISE(ABORT, "
       "'refused'); END"},
  };
  for (const Case& c : cases) {
    // Both ways of handing over the snapshot must be undone alike. The candidate is a new one, so
    // there is an object to insert and the trigger on the object table has something to refuse.
    for (const bool given_stored : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (given_stored ? ", given in its stored form" : ""));
      exec(store().connection(), c.trigger);
      const CheckpointRecord record = of_kind(
          6, "terminal", snapshot("gepa_snapshot.v1", Json::array({candidate("new", 9)})));
      auto stored = given_stored ? record_stored(store(), record)
                                 : store().record_checkpoint("run-1", record);
      ASSERT_FALSE(stored);
      EXPECT_NE(stored.error().to_string().find("refused"), std::string::npos);
      EXPECT_EQ(every_row(), before);
      // The trigger has the same name in all rounds and has to be gone before the next one is
      // created.
      exec(store().connection(), "DROP TRIGGER refuse");
    }
  }
}

// Every column of every checkpoint row but `updated_at`, and every object in the order stored.
Rows checkpoint_and_object_rows(SqliteConnection& connection) {
  // Broader than the fixture's other row queries, for tests that require two databases to be equal
  // in everything stored.
  Rows out = rows(connection,
                  "SELECT run_id, checkpoint_id, sequence_number, checkpoint_kind, status, "
                  "run_state, reason, generation, candidate_id, evaluation_stage, "
                  "best_candidate_id, candidate_count, frontier_count, rollout_count, cost_usd, "
                  "usage_json, snapshot_json, metadata_json, checkpoint_json, created_at FROM "
                  "checkpoints ORDER BY sequence_number");
  // The table comes with the first object.
  if (column(connection, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'candidate_objects'")
          .at(0) == "0")
    return out;
  // Including the rowid makes the order in which objects were stored part of the comparison, and
  // not just which ones are there. These rows are appended after the checkpoints', and a
  // difference in either part makes the result unequal.
  for (auto& row : rows(connection,
                        "SELECT rowid, run_id, digest, object_json FROM candidate_objects ORDER "
                        "BY rowid"))
    out.push_back(std::move(row));
  return out;
}

// A snapshot whose candidates are handed over one at a time is stored as the whole snapshot is:
// the same columns, texts and objects, whatever the list holds, on top of what earlier rows
// stored; and the readers give the whole snapshot back.
TEST_F(CandidateObjectsTest, ASnapshotMadeItemByItemIsStoredAsTheWholeSnapshotIs) {
  const Json a = candidate("a", 1), b = candidate("b", 2);
  struct Case {
    const char* name;
    Json candidates;
  };
  // Later cases build on the objects of earlier ones, so b is already stored when the third runs.
  // In the last, a string that looks like a candidate and an array with one inside are not objects
  // themselves, and just the item a is stored separately.
  const Case cases[] = {
      {"no candidates", Json::array()},
      {"objects, one repeated", Json::array({a, b, a})},
      {"objects stored by an earlier row, and a new one", Json::array({b, candidate("c", 3)})},
      {"items that are not objects",
       Json::array({nullptr, a, 7, "{\"candidate_id\":\"x\"}", Json::array({b})})},
  };
  WorkspaceStore items = open_store(dir_ / "items.sqlite");
  insert_run(items, "run-1");
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckpointRecord whole =
        of_kind(++sequence, "terminal", snapshot("gepa_snapshot.v1", c.candidates));
    ASSERT_TRUE(store().record_checkpoint("run-1", whole));
    std::size_t asked = 0;
    // The snapshot passed in has an empty candidates list, and the store asks for the items by
    // index through the callback. The full list is never held in the snapshot.
    auto stored = items.record_checkpoint(
        "run-1", whole.with_snapshot(snapshot("gepa_snapshot.v1", Json::array())),
        c.candidates.size(), [&](std::size_t i, std::string& out) -> Result<void> {
          // Items have to be asked for in order and once each, which lets a caller produce them as
          // a stream. The string arrives empty, so the callback can simply append.
          EXPECT_EQ(i, asked++);
          EXPECT_TRUE(out.empty());
          write_canonical(c.candidates[i], out);
          return {};
        });
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(asked, c.candidates.size());
    EXPECT_EQ(checkpoint_and_object_rows(items.connection()),
              checkpoint_and_object_rows(store().connection()));
    auto latest = items.latest_checkpoint("run-1", "terminal");
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ(**latest, whole);
  }
}

// A cursor stored whole with its candidates handed over one at a time, compacting the one
// before it, is stored as its whole text is: the same rows, compactions and objects when it
// starts its kind, follows a whole row across another kind's, and ends a chain of changes.
TEST_F(CandidateObjectsTest, ASnapshotMadeItemByItemCompactingThePreviousIsStoredAsItsWholeTextIs) {
  const Json a = candidate("a", 1), b = candidate("b", 2), c = candidate("c", 3);
  // The content after checkpoint 4: the same candidates as in 3, with the count raised from 2 to
  // 3. Its length goes into the save, while the changes themselves contain the count alone.
  const Json changed = Json{{"schema_version", "gepa_cursor.v1"},
                            {"candidates", Json::array({a, c})}, {"count", 3}};
  struct Save {
    CheckpointRecord record;
    Json candidates;          // a whole row's list
    std::uint64_t whole_bytes;  // a changes row's whole length, its record a stub
  };
  // Row 1 starts the kind, 2 is a boundary in between, 3 compacts 1 across it, 4 is stored as
  // changes to 3, 5 ends that chain with a whole row, and 6 follows it with an empty list.
  const std::vector<Save> saves = {
      {of_kind(1, "gepa_cursor", snapshot("gepa_cursor.v1", Json::array({a, b, 7}))),
       Json::array({a, b, 7}), 0},
      {of_kind(2, "generation_boundary", snapshot("gepa_snapshot.v1", Json::array({a, b}))),
       Json(), 0},
      {of_kind(3, "gepa_cursor", snapshot("gepa_cursor.v1", Json::array({a, c}))),
       Json::array({a, c}), 0},
      {of_kind(4, "gepa_cursor", Json{{"schema_version", "gepa_cursor.v1"}}), Json(),
       write_canonical(changed).size()},
      {of_kind(5, "gepa_cursor", snapshot("gepa_cursor.v1", Json::array({nullptr, b, c}))),
       Json::array({nullptr, b, c}), 0},
      {of_kind(6, "gepa_cursor", snapshot("gepa_cursor.v1", Json::array())), Json::array(), 0},
  };
  WorkspaceStore items = open_store(dir_ / "items.sqlite");
  insert_run(items, "run-1");
  for (const Save& save : saves) {
    SCOPED_TRACE(save.record.checkpoint_id);
    const CheckpointRecord& record = save.record;
    // Each record goes into both databases by the same calls, except for whole cursor rows: the
    // first store gets their full text and the second their items one by one.
    for (WorkspaceStore* into : {&store(), &items}) {
      Result<void> stored;
      if (record.checkpoint_kind != "gepa_cursor") {
        stored = into->record_checkpoint("run-1", record);
      } else if (save.whole_bytes > 0) {
        auto chained = into->record_checkpoint_changes(
            "run-1", record, record.sequence_number - 1, save.whole_bytes,
            R"({"lists":{},"members":{"count":3}})");
        ASSERT_TRUE(chained && *chained);
      } else if (into == &store()) {
        stored = into->record_checkpoint_compacting_previous("run-1", record,
                                                             write_canonical(record.snapshot));
      } else {
        Json empty = record.snapshot;
        empty["candidates"] = Json::array();
        // The snapshot's text with an empty list in place of the candidates. The size announced to
        // the store leaves out the two brackets, because they belong to the list that is put in.
        const std::string around = write_canonical(empty);
        std::size_t asked = 0;
        // Written onto what the string already holds, with the list it is given in place.
        stored = into->record_checkpoint_compacting_previous(
            "run-1", record,
            {.write =
                 [&](std::string& out, std::string_view list) {
                   // The list passed in is the store's finished text of all items, and the writer
                   // has to place it as the value of "candidates". The work is done on a copy,
                   // because the output may already hold other text that must not be touched.
                   std::string text = around;
                   ASSERT_TRUE(replace_top_level_member(text, "candidates", list));
                   out += text;
                 },
             .bytes = around.size() - 2},
            save.candidates.size(),
            [&](std::size_t i, std::string& out) -> Result<void> {
              EXPECT_EQ(i, asked++);
              write_canonical(save.candidates[i], out);
              return {};
            });
        EXPECT_EQ(asked, save.candidates.size());
      }
      ASSERT_TRUE(stored) << stored.error().to_string();
    }
    EXPECT_EQ(checkpoint_and_object_rows(items.connection()),
              checkpoint_and_object_rows(store().connection()));
    // The table of changes exists only after changes have first been stored, so its absence counts
    // as having no rows. Comparing it as well shows that the chain begins and ends at the same
    // saves in both databases.
    const auto changes_rows = [](WorkspaceStore& of) {
      if (column(of.connection(),
                 "SELECT COUNT(*) FROM sqlite_master WHERE name = 'checkpoint_changes'")
              .at(0) == "0")
        return Rows();
      return rows(of.connection(),
                  "SELECT checkpoint_kind, sequence_number, base_sequence, changes_json FROM "
                  "checkpoint_changes ORDER BY sequence_number");
    };
    EXPECT_EQ(changes_rows(items), changes_rows(store()));
    auto latest = items.latest_checkpoint("run-1", "gepa_cursor");
    auto expected = store().latest_checkpoint("run-1", "gepa_cursor");
    ASSERT_TRUE(latest && *latest && expected && *expected);
    EXPECT_EQ(**latest, **expected);
  }
  // A text that does not put the list it is given in its "candidates" stores nothing, not even
  // the items' objects, which were stored before the text was written.
  const Rows before = checkpoint_and_object_rows(items.connection());
  struct Refused {
    const char* name;
    Json snapshot;
  };
  // None of these texts contains the list that the store hands over: one has a different list, one
  // an empty list and one has no such member. The store checks the written text and refuses all
  // three, since the row would not refer to the objects just stored.
  const Refused refused_cases[] = {
      {"its own list", snapshot("gepa_cursor.v1", Json::array({a}))},
      {"an empty list", snapshot("gepa_cursor.v1", Json::array())},
      {"no list", Json{{"schema_version", "gepa_cursor.v1"}}},
  };
  for (const Refused& c : refused_cases) {
    SCOPED_TRACE(c.name);
    // The single item is a candidate used nowhere else, so an object left behind after the refusal
    // would show in the comparison of rows.
    auto refused = items.record_checkpoint_compacting_previous(
        "run-1", of_kind(7, "gepa_cursor", c.snapshot),
        {.write = [&](std::string& out, std::string_view) { write_canonical(c.snapshot, out); }},
        1, [&](std::size_t, std::string& out) -> Result<void> {
          write_canonical(candidate("only-here", 4), out);
          return {};
        });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("holds no \"candidates\" list of its items"),
              std::string::npos)
        << refused.error().to_string();
    EXPECT_EQ(checkpoint_and_object_rows(items.connection()), before);
  }
}

// An item that cannot be written, or a snapshot that does not leave its list to the items,
// stores nothing: the error comes back and every row and object is as before.
TEST_F(CandidateObjectsTest, ASnapshotMadeItemByItemThatFailsStoresNothing) {
  store_rows();
  const Rows before = checkpoint_and_object_rows(store().connection());
  const Json candidates = Json::array({candidate("new", 9), candidate("newer", 10)});
  struct Case {
    const char* name;
    Json snapshot;
    bool item_fails;
    const char* message;
  };
  // The first case fails after one item was already made, so there is work to undo. In the other
  // two the snapshot itself is wrong: this way of saving needs an empty candidates list to fill,
  // and neither a filled list nor a missing one will do.
  const Case cases[] = {
      {"the second item fails", snapshot("gepa_snapshot.v1", Json::array()), true,
       "item refused"},
      {"the list already in the snapshot", snapshot("gepa_snapshot.v1", candidates), false,
       "holds no empty \"candidates\" list"},
      {"no list", Json{{"schema_version", "gepa_snapshot.v1"}}, false,
       "holds no empty \"candidates\" list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = store().record_checkpoint(
        "run-1", of_kind(6, "terminal", c.snapshot), candidates.size(),
        [&](std::size_t i, std::string& out) -> Result<void> {
          if (c.item_fails && i == 1) return fail(OptimizerError::Invariant{"item refused"});
          write_canonical(candidates[i], out);
          return {};
        });
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().to_string().find(c.message), std::string::npos)
        << stored.error().to_string();
    EXPECT_EQ(checkpoint_and_object_rows(store().connection()), before);
  }
}

// A cursor's long lists (a record per evaluation, per transition) are stored as chains of
// chunks: a list of more than one chunk goes as its reference, and the next whole row stores
// only the chunks it does not share; every reader gives the whole text byte for byte; the
// release keeps every chunk a row refers to; a chunk missing or damaged is the error naming the
// run, the row and the digest.
TEST_F(CandidateObjectsTest, LongListsAreStoredAsChunksOnceAndReadBackWhole) {
  // The nested value has an escaped quote, a comma and a closing bracket inside a string, which
  // would lead a splitter astray if it looked for separators without keeping track of strings.
  auto entries = [](std::string_view kind, std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i)
      list.push_back(Json{{"entry", std::string(kind) + "-" + std::to_string(i)},
                          {"n", i},
                          {"nested", Json{{"escaped", "a \"quoted\" , ] value"}}}});
    return list;
  };
  // The stopper list has exactly as many entries as fit in one chunk, the largest list that still
  // stays in the row. The other two lengths are chosen by the caller.
  auto cursor_of = [&](std::uint64_t sequence, std::size_t ledger, std::size_t history) {
    Json value = snapshot("gepa_cursor.v1", Json::array({candidate("a", 1), candidate("b", 2)}));
    value["usage_ledger"] = entries("usage", ledger);
    value["state_history"] = entries("transition", history);
    value["stopper_states"] = entries("stopper", kItemsPerChunk);
    return of_kind(sequence, "gepa_cursor", std::move(value));
  };
  // Gives the digest a stored list refers to, or nothing when the list is in the row in full. It
  // reads the raw column, so it sees the form stored and not the rebuilt list.
  auto chunks_of = [&](std::uint64_t sequence, std::string_view key) -> std::optional<std::string> {
    const Json snapshot = snapshot_of(sequence);
    const std::string text = write_canonical(snapshot.at(std::string(key)));
    const auto digest = item_chunks_digest(text);
    return digest ? std::optional<std::string>(std::string(*digest)) : std::nullopt;
  };
  auto object_count = [&] {
    return std::stoul(column(store().connection(), "SELECT COUNT(*) FROM candidate_objects")[0]);
  };
  // The ledger grows from 70 entries to 100 between the two rows, and the history stays at 33.
  // This makes one list that shares just its beginning with the earlier row and one that is shared
  // completely.
  const std::vector<CheckpointRecord> written = {cursor_of(1, 70, 33), cursor_of(2, 100, 33)};
  ASSERT_TRUE(store().record_checkpoint_compacting_previous("run-1", written[0]));
  // Two objects, then the ledger's 3 chunks and the history's 2; a list of one chunk stays.
  EXPECT_EQ(object_count(), 2u + 3u + 2u);
  EXPECT_TRUE(chunks_of(1, "usage_ledger"));
  const std::optional<std::string> history_chunks = chunks_of(1, "state_history");
  EXPECT_TRUE(history_chunks);
  EXPECT_FALSE(chunks_of(1, "stopper_states"));
  EXPECT_EQ(snapshot_of(1).at("stopper_states"), written[0].snapshot.at("stopper_states"));
  const std::string stored = column(store().connection(),
                                    "SELECT checkpoint_json FROM checkpoints WHERE "
                                    "sequence_number = 1")[0];
  // Even with the whole ledger added back, the stored text is shorter than the full one, so more
  // than the ledger was taken out of it.
  EXPECT_LT(stored.size() + write_canonical(written[0].snapshot.at("usage_ledger")).size(),
            written[0].to_json_text().size()) << stored;
  EXPECT_EQ(*store().whole_checkpoint_text("run-1", written[0].checkpoint_id, stored),
            written[0].to_json_text());

  // The ledger's first two chunks are the same texts: the next row adds its last two only.
  ASSERT_TRUE(store().record_checkpoint_compacting_previous("run-1", written[1]));
  // The two new ones are the ledger's: 70 entries made three chunks and 100 make four, of which
  // the first two are shared. The third was partly filled before and now has another text, so it
  // counts as new.
  EXPECT_EQ(object_count(), 2u + 3u + 2u + 2u);
  // The same 33 entries give the same last digest, so the second row refers to the chunks the
  // first one stored.
  EXPECT_EQ(chunks_of(2, "state_history"), history_chunks);
  auto latest = store().latest_checkpoint("run-1", "gepa_cursor");
  ASSERT_TRUE(latest && *latest) << (latest ? "" : latest.error().to_string());
  EXPECT_EQ(**latest, written[1]);
  auto lean = store().latest_checkpoint_with_snapshot_text("run-1", "gepa_cursor");
  ASSERT_TRUE(lean && *lean);
  EXPECT_EQ((*lean)->snapshot_text(), write_canonical(written[1].snapshot));
  auto history = checkpoint_history(store(), "run-1");
  ASSERT_TRUE(history) << history.error().to_string();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_TRUE((*history)[0].is_compacted());
  EXPECT_EQ((*history)[1].to_json_text(), written[1].to_json_text());

  // The compacted row's last ledger chunk is the only one no row uses.
  auto released = store().release_unused_candidate_objects("run-1");
  ASSERT_TRUE(released) << released.error().to_string();
  // Row 1 is a summary by now. Its ledger ended in a partly filled chunk that row 2 does not
  // share, while the other chunks are still reached from row 2.
  EXPECT_EQ(*released, 1u);
  latest = store().latest_checkpoint("run-1", "gepa_cursor");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(**latest, written[1]);
  auto faults = store().candidate_object_faults("run-1");
  ASSERT_TRUE(faults);
  EXPECT_TRUE(faults->empty());

  // The ledger's first chunk, found by walking its chain back from the reference.
  std::string digest = *chunks_of(2, "usage_ledger");
  // A list's reference names its last chunk, and each chunk names the one before it, with nothing
  // before the first. The digest is set before moving on, so the loop ends with the first chunk in
  // hand.
  for (std::string previous = digest; !previous.empty();) {
    digest = previous;
    const std::string chunk = column(store().connection(),
                                     "SELECT object_json FROM candidate_objects WHERE digest = '" +
                                         digest + "'")[0];
    previous = std::string(previous_chunk_digest(chunk).value());
  }
  // The first chunk is the furthest from the reference, so a reader has to follow the whole chain
  // to find the damage. The replaced text has the form of a valid chunk but is not the text its
  // digest was made from.
  const Damage cases[] = {
      missing(digest),
      {"another text",
       "UPDATE candidate_objects SET object_json = '{\"items\":[1],\"previous\":null}' WHERE "
       "digest = '" + digest + "'",
       true},
  };
  const Rows before = every_row();
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    exec(store().connection(), "SAVEPOINT damage");
    exec(store().connection(), c.damage);
    auto read = store().latest_checkpoint("run-1", "gepa_cursor");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().is<OptimizerError::Json>(), c.json_error) << read.error().to_string();
    for (const std::string& named :
         {std::string("run_id=\"run-1\""), digest, written[1].checkpoint_id})
      EXPECT_NE(read.error().to_string().find(named), std::string::npos) << read.error().to_string();
    auto found = store().candidate_object_faults("run-1");
    ASSERT_TRUE(found);
    // The separate scan for faults has to report the damaged chunk and nothing else, under the
    // same digest as the read error.
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].digest, digest);
    exec(store().connection(), "ROLLBACK TO damage");
    exec(store().connection(), "RELEASE damage");
  }
  EXPECT_EQ(every_row(), before);
}

TEST_F(CandidateObjectsTest, AMissingOrDamagedObjectIsAnErrorNamingTheRunTheRowAndTheDigest) {
  // Used below just for its ids. They depend on sequence, kind and status, so they still fit the
  // rows after each case has rebuilt the database.
  const std::vector<CheckpointRecord> written = store_rows();
  // The changed b is used by the newest row of all three kinds, so a single damaged object breaks
  // each of the reads below.
  const std::string digest = sha256_text(write_canonical(candidate("b", 3)));
  const Damage cases[] = {
      missing(digest),
      {"another text", "UPDATE candidate_objects SET object_json = '{\"candidate_id\":\"b\"}' "
                       "WHERE digest = '" + digest + "'", true},
      {"not JSON", "UPDATE candidate_objects SET object_json = '{\"candidate_id\":' WHERE "
                   "digest = '" + digest + "'", true},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    TearDown();
    SetUp();
    store_rows();
    exec(store().connection(), c.damage);
    const Rows before = every_row();
    auto check = [&](const auto& result, const CheckpointRecord& row) {
      ASSERT_FALSE(result);
      const OptimizerError& error = result.error();
      EXPECT_EQ(error.is<OptimizerError::Json>(), c.json_error) << error.to_string();
      EXPECT_EQ(error.is<OptimizerError::Sqlite>(), !c.json_error) << error.to_string();
      if (const auto* sqlite = error.get_if<OptimizerError::Sqlite>()) {
        // Code 11 is SQLite's own SQLITE_CORRUPT, so callers can treat a lost object like any
        // other damage to the file.
        EXPECT_EQ(sqlite->source.code, 11);
      }
      for (const std::string& named :
           {std::string("run_id=\"run-1\""), digest, row.checkpoint_id})
        EXPECT_NE(error.to_string().find(named), std::string::npos) << error.to_string();
    };
    // Three different readers, each on another kind. The history also meets boundary row 1, which
    // does not use this object, and the error has to name row 3, which does.
    check(store().latest_checkpoint("run-1", "gepa_cursor"), written[3]);
    check(store().latest_checkpoint_with_snapshot_text("run-1", "terminal"), written[4]);
    check(checkpoint_history(store(), "run-1", "generation_boundary"), written[2]);
    EXPECT_EQ(every_row(), before);
  }
}

TEST_F(CandidateObjectsTest, AFileThisStoreMakesGivesItsFreePagesBack) {
  // The value 2 is SQLite's incremental mode: freed pages stay in the file until they are asked
  // for. It has to be in place when the file is made, since switching it on later needs the whole
  // file to be rebuilt.
  EXPECT_EQ(column(store().connection(), "PRAGMA auto_vacuum")[0], "2");
  const std::string large(200000, 'x');
  // Each save stores a snapshot of 200,000 characters and reduces the one before it to a summary,
  // which frees the pages the earlier text took up.
  for (std::uint64_t sequence = 1; sequence <= 20; ++sequence)
    ASSERT_TRUE(store().record_checkpoint_compacting_previous(
        "run-1", of_kind(sequence, "gepa_cursor",
                         Json{{"schema_version", "gepa_cursor.v1"}, {"large", large},
                              {"step", sequence}})));
  // Folds the log into the database file first, so the pages are counted and reclaimed from a
  // settled file.
  exec(store().connection(), "PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_GT(std::stoll(column(store().connection(), "PRAGMA freelist_count")[0]), 50);
  auto left = store().reclaim_free_pages();
  ASSERT_TRUE(left) << left.error().to_string();
  // The result is the number of free pages left over, so zero means that all were given back.
  EXPECT_EQ(*left, 0u);
  EXPECT_EQ(column(store().connection(), "PRAGMA freelist_count")[0], "0");
  auto latest = store().latest_checkpoint("run-1", "gepa_cursor");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->snapshot.at("step"), 20);
}

// The reclaim goes a few pages at a time, each piece its own transaction with the log folded
// after it: the file ends without free pages and with an empty log. A reader holding a state of
// the file from before the reclaim keeps the log from being folded: the reclaim then gives
// nothing back and fails nothing, and once the reader has gone the next reclaim does it all.
TEST_F(CandidateObjectsTest, TheReclaimGoesInPiecesAndWaitsForAReaderToLeave) {
  // Lowers a setting shared by the whole process, so that more than fifty free pages need many
  // pieces of four. The old sizes are kept before the constructor's body changes them and are put
  // back on leaving the test, also when an ASSERT returns early.
  struct Pieces {
    BoundedWriteSizes kept = bounded_write_sizes();
    Pieces() { bounded_write_sizes().reclaim_pages = 4; }
    ~Pieces() { bounded_write_sizes() = kept; }
  } pieces;
  // A log file that does not exist counts as an empty one, since either means there is nothing
  // left to fold.
  const auto log_bytes = [&] {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(dir_ / "workspace.sqlite-wal", ec);
    return ec ? std::uintmax_t{0} : bytes;
  };
  const auto pages = [&](const char* pragma) {
    return std::stoll(column(store().connection(), std::string("PRAGMA ") + pragma)[0]);
  };
  for (const bool reader_holds : {false, true}) {
    SCOPED_TRACE(reader_holds ? "a reader holds the file" : "no reader");
    store_.reset();
    TearDown();
    SetUp();
    const std::string large(200000, 'x');
    for (std::uint64_t sequence = 1; sequence <= 20; ++sequence)
      ASSERT_TRUE(store().record_checkpoint_compacting_previous(
          "run-1", of_kind(sequence, "gepa_cursor",
                           Json{{"schema_version", "gepa_cursor.v1"}, {"large", large},
                                {"step", sequence}})));
    // The pages to be given back and the size of the file beforehand. The checks below work out
    // the expected sizes from these two and do not depend on fixed numbers.
    const long long freed = pages("freelist_count");
    ASSERT_GT(freed, 50);
    const long long size = pages("page_count");
    std::optional<SqliteConnection> reader;
    if (reader_holds) {
      reader = raw(dir_ / "workspace.sqlite", SqliteOpenMode::ReadOnly);
      // A plain BEGIN does not yet fix what the reader sees; the first SELECT does. The count
      // below is therefore needed to make the reader hold its state of the file, besides checking
      // the rows.
      exec(*reader, "BEGIN");
      EXPECT_EQ(column(*reader, "SELECT COUNT(*) FROM checkpoints")[0], "20");
      auto left = store().reclaim_free_pages();
      ASSERT_TRUE(left) << left.error().to_string();
      // While the reader is there, all the free pages are reported as left over and the file keeps
      // its size. The call still succeeds, so being unable to reclaim is not treated as a failure.
      EXPECT_EQ(*left, static_cast<std::uint64_t>(freed));
      EXPECT_EQ(pages("page_count"), size);
      exec(*reader, "COMMIT");
      reader.reset();
    }
    // Runs in both rounds, with no reader or after the reader has gone, and has to reach the same
    // end either way.
    auto left = store().reclaim_free_pages();
    ASSERT_TRUE(left) << left.error().to_string();
    EXPECT_EQ(*left, 0u);
    EXPECT_EQ(pages("freelist_count"), 0);
    // The file shrinks by exactly the number of pages that were free, and the empty log below
    // shows that the last piece was folded in as well.
    EXPECT_EQ(pages("page_count"), size - freed);
    EXPECT_EQ(log_bytes(), 0u);
    // Shrinking a file moves pages about inside it, so the newest checkpoint is read once more to
    // show that its content came through.
    auto latest = store().latest_checkpoint("run-1", "gepa_cursor");
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->snapshot.at("step"), 20);
  }
}

}  // namespace
}  // namespace tavro_optimizer_platform::workspace
