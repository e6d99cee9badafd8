/*
 * Checks how a GEPA cursor, the resumable progress of a run, is turned into JSON, read back, saved
 * as a checkpoint and restored. The first tests work on text alone: keyed and positional forms,
 * defaults, nulls and the errors for unreadable input. The later ones use GepaCursorStoreTest,
 * which opens a real SQLite workspace per test; save_gepa_cursor writes a numbered checkpoint and
 * updates the cursor passed to it, and restore_gepa_cursor rebuilds the cursor from the newest
 * one. Together they hold the save to a strict rule: it either advances both the store and the
 * cursor or leaves both as they were.
 */
#include "tavro_gepa/state/cursor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tavro_optimizer_platform/base/files.hpp"
#include "test_support.hpp"
#include "workspace/workspace_fixtures.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;
using platform::parse_json;
using platform::write_pretty;
using platform::test_support::parse;
using platform::workspace::WorkspaceStore;
using platform::workspace::testing::column;
using platform::workspace::testing::rows;
using platform::workspace::testing::insert_run;
using platform::workspace::testing::open_store;

// Loads a golden file from the source tree. A missing file is reported with EXPECT, since ASSERT
// needs a function returning void, and the empty string returned then makes the caller's
// comparison fail too.
std::string fixture(std::string_view name) {
  auto text = platform::read_file(std::filesystem::path(TAVRO_SOURCE_DIR) / "tests/fixtures/gepa" /
                                  std::string(name));
  EXPECT_TRUE(text) << name;
  return text ? std::string(text->begin(), text->end()) : std::string();
}

// Checks that a read failed with the Json kind of error and returns its text for further checks.
std::string json_error(const Result<GepaCursor>& read) {
  EXPECT_FALSE(read);
  // A read that succeeded has no error to ask for, so this leaves before error() is called.
  if (read) return {};
  EXPECT_TRUE(read.error().is<OptimizerError::Json>()) << read.error().to_string();
  return read.error().to_string();
}

TEST(GepaCursorJson, NewCursorMatchesTheGoldenFile) {
  const Json written = GepaCursor::create("run-7").to_json();
  EXPECT_EQ(written.size(), 36u);
  // Compares text, not values, so key order, indentation and number formatting are pinned as well
  // as the content.
  EXPECT_EQ(write_pretty(written), fixture("new_cursor.json"));
  // And the golden text reads back to the same cursor.
  auto read = GepaCursor::from_json_text(fixture("new_cursor.json"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, GepaCursor::create("run-7"));
}

// Both forms carry no values, so every field takes its default. These are the reader's defaults,
// which differ from what GepaCursor::create writes.
TEST(GepaCursorJson, EmptyObjectAndEmptyArrayReadAsTheDefaults) {
  for (const char* text : {"{}", "[]"}) {
    auto read = GepaCursor::from_json_text(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    const GepaCursor& c = *read;
    EXPECT_EQ(c.schema_version, "gepa_cursor.v1");
    EXPECT_EQ(c.run_id, "");
    EXPECT_EQ(c.phase, GepaCursorPhase::Initializing);
    EXPECT_EQ(c.generation + c.proposal_index + c.heldout_candidate_index + c.rollout_count +
                  c.stopper_sequence + c.checkpoint_sequence,
              0u);
    EXPECT_EQ(c.cost_usd, 0.0);
    EXPECT_TRUE(c.pending_reservation_ids.empty());
    EXPECT_FALSE(c.pending_job_id || c.active_evaluation || c.best_candidate_id ||
                 c.deployment_rule || c.terminal_summary || c.error_summary);
    // Unlike a new cursor, a missing list-valued key reads as null.
    EXPECT_TRUE(c.candidates.is_null() && c.proposal_queue.is_null() && c.metadata.is_null());
    EXPECT_EQ(c.pipeline_state, GepaAsyncPipelineCursorState{});
  }
}

// In an array the position decides the field: schema version, run id, phase, generation and so on.
// A short array is filled up with defaults, but one longer than the 36 fields is refused.
TEST(GepaCursorJson, PositionalFormTakesDefaultsForMissingTrailingValues) {
  auto read = GepaCursor::from_json_text(R"(["gepa_cursor.v1", "run-1", "heldout", 4])");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->run_id, "run-1");
  EXPECT_EQ(read->phase, GepaCursorPhase::Heldout);
  EXPECT_EQ(read->generation, 4u);

  // The full positional form of a new cursor is its keyed form.
  Json positional = Json::array();
  const Json keyed = GepaCursor::create("run-1").to_json();
  // Takes the values in the order of field_keys, which must match the order the positional reader
  // expects; otherwise values would land in the wrong fields.
  for (std::string_view key : record::field_keys<GepaCursor>())
    positional.push_back(keyed.at(std::string(key)));
  ASSERT_EQ(positional.size(), 36u);
  auto full = GepaCursor::from_json(positional);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(*full, GepaCursor::create("run-1"));

  positional.push_back(nullptr);
  EXPECT_FALSE(GepaCursor::from_json(positional)) << "37 elements";
}

// For optional fields null means absent, for free-form ones such as candidates it stays a JSON
// null, and for cost_usd it becomes 0. Other plain numbers, such as generation, do not accept
// null.
TEST(GepaCursorJson, NullsAndKeysAsStated) {
  auto read = GepaCursor::from_json_text(
      R"({"pending_job_id": null, "candidates": null, "active_evaluation": null,
          "cost_usd": null, "note": 1, "schema_version": "gepa_cursor.v0"})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(read->pending_job_id);
  EXPECT_TRUE(read->candidates.is_null());
  EXPECT_FALSE(read->active_evaluation);
  EXPECT_EQ(read->cost_usd, 0.0);  // a stored null cost restores as 0
  // Reading keeps an unfamiliar schema version as found. It is the save that puts the current
  // version in its place.
  EXPECT_EQ(read->schema_version, "gepa_cursor.v0");
  // Unknown keys are dropped on reading, so they do not survive a round trip.
  EXPECT_FALSE(read->to_json().contains("note"));
}

// A phase may be plain text or an object with the phase as its one key and null as the value.
TEST(GepaCursorJson, PhaseTextOrSingleKeyObject) {
  auto paused = GepaCursor::from_json_text(R"({"phase": {"paused": null}})");
  ASSERT_TRUE(paused) << paused.error().to_string();
  EXPECT_EQ(paused->phase, GepaCursorPhase::Paused);
  // The twelve phases are numbered from 0 without gaps, so the cast reaches each of them, and the
  // text from as_str must read back to the same phase.
  for (std::size_t i = 0; i < 12; ++i) {
    const auto phase = static_cast<GepaCursorPhase>(i);
    auto read = GepaCursor::from_json(Json{{"phase", std::string(as_str(phase))}});
    ASSERT_TRUE(read) << as_str(phase);
    EXPECT_EQ(read->phase, phase);
  }
  EXPECT_EQ(as_str(GepaCursorPhase::CandidateFullTrain), "candidate_full_train");
  EXPECT_TRUE(is_terminal(GepaCursorPhase::Cancelled));
  // A paused run can go on, so it does not count as terminal, unlike a cancelled one.
  EXPECT_FALSE(is_terminal(GepaCursorPhase::Paused));
}

// Each case pairs a bad text with a part of its message, from a wrong outermost type down to a
// null deep inside the pipeline state. Nested failures fail the whole cursor; a bad part is not
// replaced by its default.
TEST(GepaCursorJson, UnreadableCursorsFailWithTheReadersMessage) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  const Case cases[] = {
      {R"("cursor")", "expected struct GepaCursor"},
      {"7", "expected struct GepaCursor"},
      {R"({"run_id": null})", "expected a string"},
      {R"({"generation": null})", "expected u64"},
      {R"({"generation": -1})", "-1"},
      {R"({"pending_reservation_ids": "job"})", "expected a sequence"},
      {R"({"phase": "resting"})", "unknown variant `resting`, expected one of `initializing`"},
      {R"({"phase": 3})", "GepaCursorPhase"},
      {R"({"pipeline_state": null})", "struct GepaAsyncPipelineCursorState"},
      {R"({"pipeline_state": {"pool_version": null}})", "expected u64"},
      {R"({"pipeline_state": {"lane_leases": 3}})", "expected a map"},
      {R"({"pipeline_state": {"adaptive_rollout_concurrency": {"adjustments": {}}}})",
       "expected a sequence"},
      {R"({"pipeline_state": {"rollout_resilience":
            {"rolling_samples": [{"infra_failed": null}]}}})",
       "expected a boolean"},
      {R"({"generation": 1, "generation": 2})", "duplicate field `generation`"},
  };
  for (const Case& c : cases) {
    const std::string message = json_error(GepaCursor::from_json_text(c.text));
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.text << " -> " << message;
    // A parsed value fails alike (it cannot hold a duplicated key).
    if (auto value = parse_json(c.text); value && !message.starts_with("json error: duplicate")) {
      auto from_value = GepaCursor::from_json(*value);
      EXPECT_FALSE(from_value) << c.text;
    }
  }
  // The unknown phase lists all twelve accepted texts.
  const std::string message = json_error(GepaCursor::from_json_text(R"({"phase": "resting"})"));
  EXPECT_NE(message.find("`finalizing`, `paused`, `completed`, `failed`, `cancelled`"),
            std::string::npos)
      << message;
}

// Null queues and maps read as empty ones, and writing puts all 17 members back, so the result
// equals a default state with one number changed.
TEST(GepaCursorJson, PipelineStateKeepsItsFullStoredForm) {
  const Json empty = record::to_json(GepaAsyncPipelineCursorState{});
  EXPECT_EQ(empty.size(), 17u);
  auto read = GepaCursor::from_json_text(
      R"({"pipeline_state": {"propose_queue": null, "lane_leases": null, "pending_job_ids": null,
                             "pool_version": 7}})");
  ASSERT_TRUE(read) << read.error().to_string();
  Json expected = empty;
  expected["pool_version"] = 7;
  EXPECT_EQ(read->to_json().at("pipeline_state"), expected);
  // pool_version is the first positional member, so [7] sets it and leaves the rest at defaults.
  auto positional = GepaCursor::from_json_text(R"({"pipeline_state": [7]})");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->pipeline_state.pool_version, 7u);
  // Eighteen elements are one more than the state has members.
  EXPECT_FALSE(GepaCursor::from_json(Json{{"pipeline_state", Json(std::vector<int>(18, 0))}}));
}

// --- Save and restore through a real workspace database ------------------------------------

class GepaCursorStoreTest : public platform::test_support::TempDirTest {
 protected:
  void SetUp() override {
    // The base class prepares dir_, which the database path below is built from, so it has to run
    // first.
    TempDirTest::SetUp();
    store_.emplace(open_store(dir_ / "workspace.sqlite"));
    // Tests save and restore under this run id, so the run is put in the workspace before any
    // checkpoint.
    insert_run(store(), "run-1");
  }
  WorkspaceStore& store() { return *store_; }
  // Builds the description of one save. The status is fixed to running, and the reason doubles as
  // the metadata, which lets a test tell from the stored metadata which save it is looking at.
  GepaCursorSave step(GepaCursorPhase phase, std::string reason) {
    GepaCursorSave save;
    save.run_id = "run-1";
    save.phase = phase;
    save.status = "running";
    save.reason = std::move(reason);
    // Reads the reason from save because the parameter was moved from on the line above.
    save.metadata = {{"step", save.reason.value()}};
    return save;
  }
  // The snapshot and record texts as the store's readers give them: each candidate object in
  // its reference's place.
  std::vector<std::string> cursor_rows(std::string_view columns) {
    // These two texts may hold references in place of candidate objects, so they go through
    // whole_checkpoint_text. Reading the raw column would show the references and not the values
    // that were saved.
    if (columns == "snapshot_json" || columns == "checkpoint_json") {
      std::vector<std::string> out;
      // The columns arrive as row[0] run id, row[1] checkpoint id and row[2] record text. Ordering
      // by sequence number puts the newest last, which lets callers use back().
      for (const auto& row : rows(store().connection(),
                                  "SELECT run_id, checkpoint_id, checkpoint_json FROM checkpoints "
                                  "WHERE checkpoint_kind = 'gepa_cursor' ORDER BY sequence_number")) {
        std::string whole = store().whole_checkpoint_text(row[0], row[1], row[2]).value();
        // The snapshot is cut out of the record as text, not parsed and written again, so tests
        // can compare it byte for byte with the canonical form.
        if (columns == "snapshot_json")
          whole = std::string(platform::top_level_member(whole, "snapshot").value);
        out.push_back(std::move(whole));
      }
      return out;
    }
    // Other columns are read as stored. The name goes straight into the SQL, so it has to be a
    // column of the checkpoints table.
    return column(store().connection(), std::string("SELECT ") + std::string(columns) +
                                            " FROM checkpoints WHERE checkpoint_kind = "
                                            "'gepa_cursor' ORDER BY sequence_number");
  }

  platform::FakeEnv env_;
  // Optional because the store can be opened only once SetUp knows the directory.
  std::optional<WorkspaceStore> store_;
};

// A cursor with values in many fields, so that a field lost in saving or restoring shows up as a
// difference. It has two candidates, and its sequence starts at 0.
GepaCursor worked_cursor() {
  GepaCursor cursor = GepaCursor::create("run-1");
  cursor.generation = 3;
  cursor.proposal_index = 1;
  cursor.heldout_candidate_index = 2;
  cursor.rollout_count = 41;
  // 0.125 and the failure rate 0.03125 are powers of two, so they are exact in binary and can be
  // compared with plain equality.
  cursor.cost_usd = 0.125;
  cursor.stopper_sequence = 5;
  cursor.candidates = parse(R"([{"candidate_id": "seed"}, {"candidate_id": "cand-2"}])");
  cursor.best_candidate_id = "cand-2";
  cursor.optimization_selected_candidate_id = "cand-2";
  cursor.heldout_best_candidate_id = "seed";
  cursor.deployment_rule = "heldout_best";
  cursor.pending_job_id = "job-9";
  cursor.pending_reservation_ids = {"res-1", "res-2"};
  cursor.active_evaluation = parse(R"({"stage": "candidate_minibatch", "candidate_id": "cand-2"})");
  cursor.usage = parse(R"({"prompt_tokens": 10, "total_tokens": 12})");
  cursor.pipeline_state.rollout_resilience.scored_rollouts = 40;
  cursor.pipeline_state.rollout_resilience.last_failure_rate = 0.03125;
  return cursor;
}

// A save numbers its checkpoint one past the cursor's own sequence: starting from 6, the two saves
// become 7 and 8 although the store was empty. The second save also replaces the snapshot of the
// first with a short compacted form.
TEST_F(GepaCursorStoreTest, TwoSavesGiveConsecutiveSequencesAndOnlyTheNewestKeepsItsSnapshot) {
  GepaCursor cursor = worked_cursor();
  cursor.checkpoint_sequence = 6;
  cursor.usage_ledger = parse(R"([{"total_tokens": 7}])");
  cursor.state_history = parse(R"([{"to": "running"}])");
  // A key past ASCII and an escaped NUL character must both come through storage unchanged,
  // without the NUL ending the text early.
  cursor.train_rows = parse(R"([{"task_id": "t-1", "é": "\u0000"}])");
  auto first =
      save_gepa_cursor(store(), cursor, step(GepaCursorPhase::CandidateMinibatch, "a"), env_);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second =
      save_gepa_cursor(store(), cursor, step(GepaCursorPhase::CandidateFullTrain, "b"), env_);
  ASSERT_TRUE(second) << second.error().to_string();

  EXPECT_EQ(first->sequence_number, 7u);
  EXPECT_EQ(second->sequence_number, 8u);
  EXPECT_EQ(cursor.checkpoint_sequence, 8u);
  EXPECT_EQ(cursor_rows("sequence_number"), (std::vector<std::string>{"7", "8"}));
  const auto snapshots = cursor_rows("snapshot_json");
  // The older row is still there with its number and phase; just its snapshot has shrunk to a
  // marker naming the kind it replaced.
  const Json older = parse(snapshots.at(0));
  EXPECT_EQ(older.at("compacted"), true);
  EXPECT_EQ(older.at("original_snapshot_kind"), "gepa_cursor.v1");
  EXPECT_EQ(parse(snapshots.at(1)), cursor.to_json());
  // The parsed comparison above would accept another key order or number format; this one requires
  // the exact canonical text.
  EXPECT_EQ(snapshots.at(1), tavro_optimizer_platform::write_canonical(cursor.to_json()));

  // The newest record describes the step.
  EXPECT_EQ(cursor_rows("run_state"), (std::vector<std::string>{"candidate_minibatch",
                                                                "candidate_full_train"}));
  EXPECT_EQ(second->reason, "b");
  // Counted from the cursor's candidates array, which holds seed and cand-2.
  EXPECT_EQ(second->candidate_count, 2u);
  EXPECT_EQ(second->best_candidate_id, "cand-2");
  EXPECT_EQ(second->rollout_count, 41u);
  EXPECT_EQ(second->cost_usd, 0.125);
  EXPECT_EQ(second->metadata, (platform::JsonObject{{"step", "b"}}));
  // The save copies the step's metadata into the cursor itself, replacing what was there, so
  // cursor and stored snapshot agree afterwards.
  EXPECT_EQ(cursor.metadata, (Json{{"step", "b"}}));
}

// An evaluation may be absent, an explicit JSON null or a full object with nested frames. The
// cursor must hold the same one of the three after the save, and the stored text must match what
// the cursor writes.
TEST_F(GepaCursorStoreTest, TheStoredTextIsTheCursorsWithOrWithoutAnEvaluationInProgress) {
  const std::optional<Json> cases[] = {
      std::nullopt, Json(nullptr),
      parse(R"({"stage": "heldout", "candidate_evaluations": [{"candidate_id": "seed",
                "sensor_frames": [{"sensor_frame_id": "f-1", "reward": 0.5}]}]})")};
  // Each round builds a new cursor but saves into the same store, so the sequence is carried over
  // to keep the numbers rising and the latest save in the last row.
  std::uint64_t sequence = 0;
  for (const std::optional<Json>& active : cases) {
    SCOPED_TRACE(active ? active->dump() : "none");
    GepaCursor cursor = worked_cursor();
    cursor.active_evaluation = active;
    cursor.checkpoint_sequence = sequence;
    auto saved = save_gepa_cursor(store(), cursor, step(GepaCursorPhase::Heldout, "h"), env_);
    ASSERT_TRUE(saved) << saved.error().to_string();
    sequence = cursor.checkpoint_sequence;
    EXPECT_EQ(cursor.active_evaluation, active) << "given back as it was";
    // to_json runs after the save, so the expected text includes the phase, metadata and sequence
    // number the save has just set.
    EXPECT_EQ(cursor_rows("snapshot_json").back(),
              tavro_optimizer_platform::write_canonical(cursor.to_json()));
  }
}

// A save writes each member from the cursor's field, not from the cursor's whole value: every
// kind of member (records nested in maps and lists, optionals absent and present, free-form
// values with signed, unsigned and negative-zero numbers, text past ASCII) is stored as the
// whole value's canonical text.
TEST_F(GepaCursorStoreTest, EveryKindOfMemberIsStoredAsTheWholeValueWritesIt) {
  // The cases go from a bare cursor to deeply nested pipeline records. Some values differ only in
  // form, such as weights 1 and 1.0 or 5 and -5, and 18446744073709551615 is the largest unsigned
  // 64-bit number, which a double cannot hold exactly. Some keys stand out of alphabetical order,
  // so a different ordering between the two ways of writing would show.
  const char* const cases[] = {
      R"({"run_id": "run-1"})",
      R"({"run_id": "run-1", "cost_usd": -0.0, "stopper_sequence": 18446744073709551615,
          "pending_effect_id": "eff-\u00e9", "terminal_summary": {"b": -1, "a": [0.5, -0.0]},
          "error_summary": null, "rollout_task_id": "task \"q\"",
          "program": {"program_id": "p", "modules": [{"id": "m", "text": "\u2028"}]},
          "objective_set": {"objectives": [{"weight": 1}, {"weight": 1.0}]},
          "metadata": {"n": -5, "u": 5, "f": 5.25}})",
      R"({"run_id": "run-1", "phase": "heldout", "pipeline_state": {
          "pool_version": 3, "parent_pool_version": 2, "parent_candidate_id": "cand-2",
          "propose_queue": [{"item_id": "i-1", "lane": "propose", "stage": "candidate_minibatch",
                             "generation": 1, "candidate_ids": ["a", "b"], "stale_gap": 0}],
          "lane_leases": {"job-2": {"lease_id": "l-2", "lane": "rollout", "status": "held",
                                    "metadata": {"z": [], "a": {}}},
                          "job-1": {"lease_id": "l-1", "lane": "rollout", "status": "held"}},
          "candidate_partials": {"p-1": {"partial_id": "p-1", "lane": "evaluate",
                                         "active_evaluation": {"stage": "heldout"},
                                         "proposal_queue": [], "metadata": null}},
          "rollout_resilience": {"rolling_samples": [], "degraded_rollouts": 2,
                                 "scored_rollouts": 9, "last_failure_rate": 0.2222222222222222,
                                 "last_circuit_breaker": null},
          "terminal_readiness": {"ready": false, "missing": ["x"]}}})"};
  std::uint64_t sequence = 0;
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto read = GepaCursor::from_json_text(text);
    ASSERT_TRUE(read) << read.error().to_string();
    GepaCursor cursor = std::move(*read);
    cursor.checkpoint_sequence = sequence;
    // Passes on the phase that was read, so the save does not change it; the metadata, in
    // contrast, is replaced by the values set below.
    GepaCursorSave save = step(cursor.phase, "m");
    // The negative zero has to keep its sign in metadata that comes from the save and not from the
    // cursor text.
    save.metadata = {{"step", "m"}, {"z", -0.0}};
    auto saved = save_gepa_cursor(store(), cursor, save, env_);
    ASSERT_TRUE(saved) << saved.error().to_string();
    sequence = cursor.checkpoint_sequence;
    EXPECT_EQ(cursor_rows("snapshot_json").back(),
              tavro_optimizer_platform::write_canonical(cursor.to_json()));
  }
}

// Without a checkpoint, restore returns a new cursor for the run and not an error. With one, it
// must return exactly what the saving cursor holds after its save.
TEST_F(GepaCursorStoreTest, RestoreRebuildsPhaseIdsAndCounters) {
  auto none = restore_gepa_cursor(store(), "run-1");
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, GepaCursor::create("run-1"));

  GepaCursor cursor = worked_cursor();
  // Both values are wrong on purpose. The save overwrites them with the current schema version and
  // the run id of the step, in the caller's cursor too, which is why the restored cursor can equal
  // it.
  cursor.schema_version = "gepa_cursor.v0";
  cursor.run_id = "someone-else";
  ASSERT_TRUE(save_gepa_cursor(store(), cursor, step(GepaCursorPhase::Heldout, "saved"), env_));
  auto restored = restore_gepa_cursor(store(), "run-1");
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(*restored, cursor);
  EXPECT_EQ(restored->schema_version, "gepa_cursor.v1");
  EXPECT_EQ(restored->run_id, "run-1");
  EXPECT_EQ(restored->phase, GepaCursorPhase::Heldout);
  // The number comes from the one checkpoint saved so far: 0 in the worked cursor, plus one.
  EXPECT_EQ(restored->checkpoint_sequence, 1u);
  EXPECT_EQ(restored->generation, 3u);
  EXPECT_EQ(restored->rollout_count, 41u);
  EXPECT_EQ(restored->cost_usd, 0.125);
  EXPECT_EQ(restored->heldout_best_candidate_id, "seed");
  EXPECT_EQ(restored->pending_reservation_ids, (std::vector<std::string>{"res-1", "res-2"}));
  EXPECT_EQ(restored->pipeline_state.rollout_resilience.last_failure_rate, 0.03125);
}

// JSON has no form for NaN or infinity, and the reader turns null into 0, so writing such a number
// as null would silently change it. The save refuses it up front with an Invariant error that
// names the field by its full path.
TEST_F(GepaCursorStoreTest, NonFiniteNumbersAreRefusedBeforeTheSave) {
  GepaCursor saved = worked_cursor();
  ASSERT_TRUE(save_gepa_cursor(store(), saved, step(GepaCursorPhase::Heldout, "ok"), env_));
  // Kept to show that the refused saves add no row and also do not compact the snapshot that is
  // still the newest.
  const auto before = cursor_rows("checkpoint_json");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // spoil puts the bad value into one field. The lambdas below capture nothing, so they convert to
  // this plain function pointer.
  struct Case {
    void (*spoil)(GepaCursor&, double);
    double value;
    const char* field;
  };
  const Case cases[] = {
      {[](GepaCursor& c, double v) { c.cost_usd = v; }, nan, "cost_usd"},
      {[](GepaCursor& c, double v) { c.pipeline_state.rollout_resilience.last_failure_rate = v; },
       inf, "pipeline_state.rollout_resilience.last_failure_rate"},
      {[](GepaCursor& c, double v) {
         c.pipeline_state.rollout_resilience.last_circuit_breaker =
             GepaRolloutCircuitBreaker{
                 .rolling_rate = 0.5, .tolerance = v, .sample_count = 8, .reason = "x"};
       },
       -inf, "pipeline_state.rollout_resilience.last_circuit_breaker.tolerance"},
  };
  for (const Case& c : cases) {
    // Each case starts from the good cursor, so one spoiled field does not carry over into the
    // next case.
    GepaCursor cursor = saved;
    c.spoil(cursor, c.value);
    const GepaCursor untouched = cursor;
    auto result = save_gepa_cursor(store(), cursor, step(GepaCursorPhase::Finalizing, "bad"), env_);
    ASSERT_FALSE(result) << c.field;
    EXPECT_TRUE(result.error().is<OptimizerError::Invariant>());
    EXPECT_NE(result.error().to_string().find(std::string("has a ") + c.field + " that is not"),
              std::string::npos)
        << result.error().to_string();
    // Compares single fields because NaN is not equal to itself: comparing whole cursors would
    // fail for the cost_usd case even when nothing changed.
    EXPECT_EQ(cursor.checkpoint_sequence, untouched.checkpoint_sequence) << c.field;
    EXPECT_EQ(cursor.phase, untouched.phase) << c.field;
  }
  EXPECT_EQ(cursor_rows("checkpoint_json"), before);
}

// Restoring is more lenient than saving: a null in a floating-point field reads as 0, at the top
// level and in nested records alike, so such a run can still be resumed.
TEST_F(GepaCursorStoreTest, AStoredNullNumberStillRestores) {
  // A cursor written by an older writer that put null where a finite number belongs.
  Json snapshot = worked_cursor().to_json();
  snapshot["cost_usd"] = nullptr;
  snapshot["pipeline_state"]["rollout_resilience"]["last_failure_rate"] = nullptr;
  snapshot["pipeline_state"]["rollout_resilience"]["last_circuit_breaker"] =
      Json{{"rolling_rate", nullptr}, {"tolerance", nullptr}, {"sample_count", 8},
           {"reason", "rolling_failure_rate_exceeded"}};
  // Records the checkpoint directly in the store, since save_gepa_cursor would not write these
  // nulls. The kind must be gepa_cursor, or restore would not take it for a cursor.
  platform::checkpoints::CheckpointRecordInput input;
  input.sequence_number = 1;
  input.checkpoint_kind = "gepa_cursor";
  input.status = "running";
  input.run_state = "heldout";
  input.snapshot = snapshot;
  ASSERT_TRUE(store().record_checkpoint(
      "run-1", platform::checkpoints::CheckpointRecord::from_input(input, env_)));
  auto restored = restore_gepa_cursor(store(), "run-1");
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->cost_usd, 0.0);
  EXPECT_EQ(restored->pipeline_state.rollout_resilience.last_failure_rate, 0.0);
  // The circuit breaker is present with its numbers at 0; null members do not make the whole
  // record absent.
  EXPECT_EQ(restored->pipeline_state.rollout_resilience.last_circuit_breaker->tolerance, 0.0);
}

// A cursor that cannot be read must lead to an error and not to a fresh cursor, which would start
// the run again from nothing. The three texts hold an unknown phase, text where a number belongs,
// and a positional form with a number in place of the schema version.
TEST_F(GepaCursorStoreTest, AnUnreadableStoredCursorFailsRestoreAndStaysAsItWas) {
  const char* snapshots[] = {R"({"phase": "resting"})", R"({"generation": "three"})", "[1]"};
  std::uint64_t sequence = 0;
  for (const char* text : snapshots) {
    platform::checkpoints::CheckpointRecordInput input;
    // Rising numbers make the record just added the newest, so each round restores its own text
    // and not the one before.
    input.sequence_number = ++sequence;
    input.checkpoint_kind = "gepa_cursor";
    input.status = "running";
    input.run_state = "heldout";
    input.snapshot = parse(text);
    ASSERT_TRUE(store().record_checkpoint(
        "run-1", platform::checkpoints::CheckpointRecord::from_input(input, env_)));
    const auto before = cursor_rows("checkpoint_json");

    auto restored = restore_gepa_cursor(store(), "run-1");
    ASSERT_FALSE(restored) << text;
    EXPECT_TRUE(restored.error().is<OptimizerError::Json>()) << restored.error().to_string();
    // Restore hands on the reader's message unchanged, so it equals the error from reading the
    // same value directly.
    EXPECT_EQ(restored.error().to_string(),
              GepaCursor::from_json(parse(text)).error().to_string());
    EXPECT_FALSE(load_gepa_cursor(store(), "run-1"));
    // A failed restore or load must not rewrite or compact the stored text, which stays available
    // for inspection.
    EXPECT_EQ(cursor_rows("checkpoint_json"), before) << text;
  }
}

// Covers a failure inside the database, after the cursor itself has been accepted, in contrast to
// the number check that refuses it earlier.
TEST_F(GepaCursorStoreTest, AFailedStoreWriteKeepsThePreviousNewestAndTheCursor) {
  GepaCursor cursor = worked_cursor();
  ASSERT_TRUE(save_gepa_cursor(store(), cursor, step(GepaCursorPhase::Heldout, "ok"), env_));
  // The trigger aborts every later insert into checkpoints. It is created after the first save, so
  // that one checkpoint is in place.
  platform::workspace::testing::exec(
      store().connection(),
      "CREATE TRIGGER refuse_cursor BEFORE INSERT ON checkpoints "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  const GepaCursor before = cursor;
  auto failed = save_gepa_cursor(store(), cursor, step(GepaCursorPhase::Finalizing, "no"), env_);
  ASSERT_FALSE(failed);
  // Phase, metadata and sequence number must all be back at their earlier values. If the sequence
  // stayed advanced, the cursor would claim a checkpoint that does not exist.
  EXPECT_EQ(cursor, before);
  auto restored = restore_gepa_cursor(store(), "run-1");
  ASSERT_TRUE(restored) << restored.error().to_string();
  // Restore still finds the full first snapshot, so the failed save did not leave it compacted
  // either.
  EXPECT_EQ(restored->phase, GepaCursorPhase::Heldout);
  EXPECT_EQ(restored->checkpoint_sequence, 1u);
}

}  // namespace
}  // namespace tavro_gepa
