/*
 * Exercises the table that keeps one reward row per candidate, evaluation stage and task, from
 * writing through reading to backfilling. The fixture opens a store on a database file, and each
 * test stores sensor frames, derives seed reward rows from them and checks the result on two
 * sides: the raw column texts through SQL, and the records that WorkspaceView puts back together.
 * Frames are stored before the rows derived from them. The last two tests store frames without
 * their rows and let the backfill supply these, once by a direct call and once as part of opening
 * the store.
 */
#include "tavro_optimizer_platform/workspace/seed_rewards.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"
#include "tavro_optimizer_platform/workspace/workspace_transaction.hpp"
#include "workspace_fixtures.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using namespace testing;  // NOLINT

// A seed reward record's text as its row stores it: each member with a column of its own as the
// reference to that column.
std::string stored_text(Json record) {
  // Works on its own copy, so the caller's record keeps its real values. The member usage, for
  // instance, becomes {"row_column":"usage_json"}. Members outside the list, such as trace_digest
  // and failure, stay inline in the record text although they have columns too.
  for (const RowColumn& column : kSeedRewardColumnMembers)
    record[std::string(column.member())] = Json{{"row_column", std::string(column.column())}};
  return write_canonical(record);
}

class SeedRewardTest : public test_support::TempDirTest {
 protected:
  // The base set-up has to come first because db() builds its path from dir_. The run and the
  // candidate are in place before a test stores frames that name them.
  void SetUp() override {
    TempDirTest::SetUp();
    store_.emplace(open_store(db()));
    insert_run(*store_, "run-1");
    insert_candidate(*store_, "run-1", "cand-1");
  }
  std::filesystem::path db() const { return dir_ / "workspace.sqlite"; }
  WorkspaceStore& store() { return *store_; }
  // Stores the frame and then its reward row through the connection writer. Tests that want a
  // frame without a reward row call insert_frame directly. A failed ASSERT here returns from this
  // helper only; the calling test carries on with the failure recorded.
  void upsert(const SensorFrame& f) {
    insert_frame(store(), "run-1", f);
    auto done = upsert_candidate_seed_reward_conn(store().connection(), "run-1", f);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // Sorting by stage and then seed makes the order independent of insertion: full_train rows come
  // before minibatch rows.
  Rows seed_rows() {
    return rows(store().connection(),
                "SELECT seed_id, task_id, example_id, evaluation_stage, reward, sensor_frame_id "
                "FROM candidate_seed_rewards ORDER BY evaluation_stage, seed_id");
  }
  // Optional so that opening can wait until SetUp has a directory, and so that a test can close
  // the store with reset() and open the same file again.
  std::optional<WorkspaceStore> store_;
};

TEST_F(SeedRewardTest, OneRowPerCandidateStageAndTaskTheLastFrameDeciding) {
  upsert(frame("frame-1", "cand-1", "task-T", "ex-1", "minibatch", 0.25));
  upsert(frame("frame-2", "cand-1", "task-T", "ex-2", "minibatch", 0.75));
  upsert(frame("frame-3", "cand-1", "task-T", "ex-1", "full_train", 1.0));
  // Frames 1 and 2 share candidate, stage and task, so the second replaces the first: reward 0.75
  // and ex-2 remain, and the differing example does not make a second row. Frame 3 has the same
  // task in another stage and gets its own row. The seed id equals the task id.
  EXPECT_EQ(seed_rows(), (Rows{{"task-T", "task-T", "ex-1", "full_train", "1.0", "frame-3"},
                               {"task-T", "task-T", "ex-2", "minibatch", "0.75", "frame-2"}}));
}

// The row keeps the side information, metadata, objective scores and usage in their columns, and
// its record text refers to them; the store reads the record back whole.
TEST_F(SeedRewardTest, AbsentPartsAreNullAndTheRecordIsCanonical) {
  upsert(frame("frame-1", "cand-1", "task-1", "ex-1", "minibatch", 0.5));
  // Two kinds of absence appear here. "NULL" is an SQL null, used for the rollout id, trace digest
  // and failure, while "null" is JSON text held in a column that is filled. Side information takes
  // the second form because the record text refers to its column, which must therefore hold
  // something that parses. Empty scores, usage and metadata are stored as [] and {}.
  EXPECT_EQ(rows(store().connection(),
                 "SELECT rollout_id, trace_digest_json, failure_json, actionable_side_info_json, "
                 "objective_scores_json, usage_json, metadata_json, reward_json "
                 "FROM candidate_seed_rewards"),
            (Rows{{"NULL", "NULL", "NULL", "null", "[]", "{}", "{}",
                   R"({"actionable_side_info":{"row_column":"actionable_side_info_json"},)"
                   R"("candidate_id":"cand-1","evaluation_stage":"minibatch","example_id":"ex-1",)"
                   R"("failure":null,"metadata":{"row_column":"metadata_json"},)"
                   R"("objective_scores":{"row_column":"objective_scores_json"},"reward":0.5,)"
                   R"("rollout_id":null,"run_id":"run-1",)"
                   R"("schema_version":"candidate_seed_reward.v1","seed_id":"task-1",)"
                   R"("sensor_frame_id":"frame-1","split":"train","status":"completed",)"
                   R"("success_status":null,"task_id":"task-1","trace_digest":null,)"
                   R"("usage":{"row_column":"usage_json"}})"}}));
  // Reading must replace the four references with the column values, so no row_column object may
  // remain in the result.
  const auto read = WorkspaceView(store()).candidate_seed_reward_records("run-1");
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(write_canonical(read->front()),
            R"({"actionable_side_info":null,"candidate_id":"cand-1",)"
            R"("evaluation_stage":"minibatch","example_id":"ex-1","failure":null,)"
            R"("metadata":{},"objective_scores":[],"reward":0.5,"rollout_id":null,)"
            R"("run_id":"run-1","schema_version":"candidate_seed_reward.v1",)"
            R"("seed_id":"task-1","sensor_frame_id":"frame-1","split":"train",)"
            R"("status":"completed","success_status":null,"task_id":"task-1",)"
            R"("trace_digest":null,"usage":{}})");
}

TEST_F(SeedRewardTest, PresentPartsAreStoredAsCanonicalJson) {
  SensorFrame f = frame("frame-1", "cand-1", "task-1", "ex-1", "minibatch", 0.5);
  f.rollout_id = "rollout-1";
  // The values land in the text as sha256 "abc", event_count 2, llm_request_count 1,
  // tool_call_count 0 and one call site; the text lists the keys alphabetically, not in this
  // order.
  f.trace_digest = TraceDigest{"abc", 2, 1, 0, {"site"}};
  f.failure = FailurePayload::make(OptimizerFailureType::Timeout, "timeout", "slow", true);
  f.actionable_side_info = Json{{"hint", "x"}};
  // The missing rationale is written as an explicit null, not left out of the object.
  f.objective_scores.push_back(ObjectiveScore{"reward", 0.5, "container", std::nullopt, {}});
  upsert(f);
  EXPECT_EQ(rows(store().connection(),
                 "SELECT rollout_id, trace_digest_json, failure_json, actionable_side_info_json, "
                 "objective_scores_json FROM candidate_seed_rewards"),
            (Rows{{"rollout-1",
                   R"({"call_site_ids":["site"],"event_count":2,"llm_request_count":1,)"
                   R"("sha256":"abc","tool_call_count":0})",
                   R"({"details":{},"failure_type":"timeout","message":"slow","mutated":false,)"
                   R"("reason_code":"timeout","retryable":true})",
                   R"({"hint":"x"})",
                   R"([{"metadata":{},"objective":"reward","rationale":null,"source":"container",)"
                   R"("value":0.5}])"}}));
}

// The texts are written from the frame's fields; they must be the canonical text of the record
// value that `candidate_seed_reward_record` builds, member for member, through every writer
// (the transaction's also given the metadata's text as the frame's other rows store it), the
// record's text with the members its columns hold as references to them (one member holding
// what looks like such a reference), and the store reads the record back as it is.
TEST_F(SeedRewardTest, StoredTextsAreThoseOfTheRecordValueThroughEitherWriter) {
  std::vector<SensorFrame> frames;
  frames.push_back(frame("frame-1", "cand-1", "task-1", "ex-1", "minibatch", 0.5));
  // Fills the optional parts with values that are hard to write by hand: quotes and a newline that
  // need escaping, keys out of alphabetical order, nested nulls and non-ASCII characters in both
  // keys and values. A writer that builds text from fields would differ from the record value if
  // it treated one of these differently.
  SensorFrame full = frame("frame-2", "cand-1", "task-2", "ex-2", "full_train", 1.0);
  full.rollout_id = "rollout-\"2\"";
  full.success_status = "success";
  full.trace_digest = TraceDigest{"abc", 2, 1, 0, {"site-b", "site-a"}};
  full.failure = FailurePayload::make(OptimizerFailureType::Timeout, "timeout", "slow\n", true);
  full.actionable_side_info = Json{{"zeta", 1}, {"alpha", Json::array({1.5, "\u00e9"})}};
  full.objective_scores.push_back(ObjectiveScore{"reward", 1.0, "container", "why", {}});
  full.usage = Json{{"total_tokens", 12}, {"prompt_tokens", 10}};
  full.metadata = JsonObject{{"rollout_trace", Json{{"b", 1}, {"a", {{"d", nullptr}}}}},
                             {"\u00fc", Json("x")}};
  frames.push_back(full);
  SensorFrame odd = frame("frame-3", "cand-1", "task-3", "ex-3", "heldout", 0.0);
  // JSON has no number for infinity, so the field writer and the record value must agree on what
  // stands in its place.
  odd.reward = std::numeric_limits<double>::infinity();
  odd.actionable_side_info = Json();  // present but null
  // This is real usage data that happens to look like a reference. It must come back unchanged,
  // which means a value fetched from a column is not itself resolved again.
  odd.usage = Json{{"row_column", "usage_json"}};
  frames.push_back(odd);

  for (const SensorFrame& f : frames) insert_frame(store(), "run-1", f);
  enum class Writer { Connection, Transaction, TransactionGivenMetadataText };
  for (Writer writer :
       {Writer::Connection, Writer::Transaction, Writer::TransactionGivenMetadataText}) {
    // Each writer starts from an empty table; otherwise rows left by the previous writer could
    // make the comparisons pass.
    exec(store().connection(), "DELETE FROM candidate_seed_rewards");
    for (const SensorFrame& f : frames) {
      if (writer == Writer::Connection) {
        ASSERT_TRUE(upsert_candidate_seed_reward_conn(store().connection(), "run-1", f));
        continue;
      }
      // One transaction per frame, committed before the rows are read back below.
      auto tx = WorkspaceTransaction::begin(store().connection());
      ASSERT_TRUE(tx);
      if (writer == Writer::Transaction) {
        ASSERT_TRUE(upsert_candidate_seed_reward_tx(tx->statements(), "run-1", f));
      } else {
        // The dereference needs the metadata to have a text. The result must match the other two
        // writers, which are not handed one.
        ASSERT_TRUE(
            upsert_candidate_seed_reward_tx(tx->statements(), "run-1", f, *f.metadata.text()));
      }
      ASSERT_TRUE(tx->commit());
    }
    for (const SensorFrame& f : frames) {
      SCOPED_TRACE(f.sensor_frame_id + " (writer " + std::to_string(static_cast<int>(writer)) +
                   ")");
      const Json record = *candidate_seed_reward_record("run-1", f);
      // The trace digest and failure columns hold an SQL null when the record member is null, so
      // they cannot be compared with write_canonical alone, which would give "null".
      auto text_or_null = [&](const char* key) {
        return record[key].is_null() ? std::string("NULL") : write_canonical(record[key]);
      };
      EXPECT_EQ(rows(store().connection(),
                     "SELECT objective_scores_json, actionable_side_info_json, usage_json, "
                     "trace_digest_json, failure_json, metadata_json, reward_json "
                     "FROM candidate_seed_rewards WHERE sensor_frame_id = '" +
                         f.sensor_frame_id + "'"),
                (Rows{{write_canonical(record["objective_scores"]),
                       write_canonical(record["actionable_side_info"]),
                       write_canonical(record["usage"]), text_or_null("trace_digest"),
                       text_or_null("failure"), write_canonical(record["metadata"]),
                       stored_text(record)}}));
    }
    const auto read = WorkspaceView(store()).candidate_seed_reward_records("run-1");
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->size(), frames.size());
    for (const SensorFrame& f : frames) {
      const Json record = *candidate_seed_reward_record("run-1", f);
      // Matched by frame id, so the test does not depend on the order in which the view returns
      // records.
      const auto found = std::find_if(read->begin(), read->end(), [&](const Json& r) {
        return r["sensor_frame_id"] == f.sensor_frame_id;
      });
      ASSERT_NE(found, read->end()) << f.sensor_frame_id;
      EXPECT_EQ(write_canonical(*found), write_canonical(record)) << f.sensor_frame_id;
    }
  }
}

// A row stored whole, as an older file holds it, reads as it stands.
TEST_F(SeedRewardTest, ARecordTextStoredWholeReadsAsItStands) {
  SensorFrame f = frame("frame-1", "cand-1", "task-1", "ex-1", "minibatch", 0.5);
  f.actionable_side_info = Json{{"hint", "x"}};
  upsert(f);
  const Json record = *candidate_seed_reward_record("run-1", f);
  // The text is spliced into a quoted SQL literal, so the record must not contain a single quote.
  exec(store().connection(),
       "UPDATE candidate_seed_rewards SET reward_json = '" + write_canonical(record) + "'");
  const auto read = WorkspaceView(store()).candidate_seed_reward_records("run-1");
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(write_canonical(read->front()), write_canonical(record));

  // A column its text refers to that does not read is the error naming the row.
  ASSERT_TRUE(upsert_candidate_seed_reward_conn(store().connection(), "run-1", f));
  // The upsert just before put the reference text back, so reading the record now has to go
  // through usage_json, where an unclosed brace does not parse.
  exec(store().connection(), "UPDATE candidate_seed_rewards SET usage_json = '{'");
  const auto broken = WorkspaceView(store()).candidate_seed_reward_records("run-1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<OptimizerError::Json>()) << broken.error().to_string();
  EXPECT_NE(broken.error().to_string().find("seed_id=\"task-1\""), std::string::npos)
      << broken.error().to_string();
}

TEST_F(SeedRewardTest, BackfillFillsOnlyMissingRowsAndSkipsUnreadableFrames) {
  insert_frame(store(), "run-1", frame("frame-1", "cand-1", "task-1", "ex-1", "minibatch", 0.25));
  insert_frame(store(), "run-1", frame("frame-2", "cand-1", "task-2", "ex-2", "minibatch", 0.5));
  insert_frame(store(), "run-1", frame("frame-3", "cand-1", "task-1", "ex-1", "full_train", 1.0));
  // The last argument replaces the frame's stored text with an object that is never closed, so the
  // backfill cannot parse it.
  insert_frame(store(), "run-1", frame("frame-bad", "cand-1", "task-9", "ex-9", "minibatch", 0),
               "{\"schema_version\":\"sensor_frame.v1\"");
  // One row already there, with a value of its own that the backfill must keep.
  upsert(frame("frame-4", "cand-1", "task-2", "ex-4", "minibatch", 0.125));

  auto report = store().backfill_candidate_seed_rewards();
  ASSERT_TRUE(report) << report.error().to_string();
  // All five stored frames count as read, including the unreadable one and frame-4. Two rows are
  // filled, from frame-1 and frame-3: frame-2 shares task-2 and minibatch with frame-4, whose row
  // already exists and keeps 0.125.
  EXPECT_EQ(report->frames_read, 5u);
  EXPECT_EQ(report->rows_filled, 2u);
  ASSERT_EQ(report->warnings.size(), 1u);
  EXPECT_NE(report->warnings[0].find("run_id=\"run-1\" sensor_frame_id=\"frame-bad\""),
            std::string::npos)
      << report->warnings[0];
  EXPECT_EQ(seed_rows(), (Rows{{"task-1", "task-1", "ex-1", "full_train", "1.0", "frame-3"},
                               {"task-1", "task-1", "ex-1", "minibatch", "0.25", "frame-1"},
                               {"task-2", "task-2", "ex-4", "minibatch", "0.125", "frame-4"}}));
}

TEST_F(SeedRewardTest, OpenBackfillsATableEmptiedByHandOnceAndNeverBlocks) {
  insert_frame(store(), "run-1", frame("frame-1", "cand-1", "task-1", "ex-1", "minibatch", 0.25));
  insert_frame(store(), "run-1", frame("frame-2", "cand-1", "task-2", "ex-2", "minibatch", 0.5));
  insert_frame(store(), "run-1", frame("frame-bad", "cand-1", "task-9", "ex-9", "minibatch", 0),
               "not json");
  // Both deletions matter: the metadata key marks the backfill as done, and while it is present an
  // open leaves the table as it is.
  exec(store().connection(),
       "DELETE FROM candidate_seed_rewards;"
       "DELETE FROM workspace_metadata WHERE key = "
       "'candidate_seed_rewards_backfilled_at';");
  // Closes the first store, so that the next open starts afresh on the file.
  store_.reset();

  auto reopened = WorkspaceStore::open(db());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  // The unreadable frame yields a warning while the open still succeeds and both readable frames
  // get their rows.
  ASSERT_EQ(reopened->warnings().size(), 1u);
  EXPECT_NE(reopened->warnings()[0].find("frame-bad"), std::string::npos);
  EXPECT_EQ(column(reopened->connection(),
                   "SELECT sensor_frame_id FROM candidate_seed_rewards ORDER BY sensor_frame_id"),
            (std::vector<std::string>{"frame-1", "frame-2"}));

  // Recorded as done: the next open neither backfills nor warns nor commits.
  CommitWatcher watcher(db());
  auto again = WorkspaceStore::open(db());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->warnings().empty());
  EXPECT_FALSE(watcher.saw_commit());
}

}  // namespace
}  // namespace tavro_optimizer_platform::workspace
