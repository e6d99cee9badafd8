#include "tavro_optimizer_platform/workspace/candidate_registry_persistence.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "lifecycle_fixtures.hpp"
#include "tavro_optimizer_platform/workspace/batch_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using namespace testing;  // NOLINT

const ObjectiveScore kScore{"score", 0.0, "container", std::nullopt, {}};

ObjectiveSetRecord score_objective_set() {
  return ObjectiveSetRecord::from_specs("score", "pareto",
                                        {ObjectiveSpec::from_objective_score(kScore)}, {});
}

// A train full-train frame of `candidate` whose one objective score is `value`.
Json scored_frame(std::string_view id, std::string_view candidate, std::string_view stage,
                  double value) {
  SensorFrame f = frame(id, candidate, "task-1", "ex-1", stage, value);
  ObjectiveScore score = kScore;
  score.value = value;
  f.objective_scores.push_back(score);
  return record::to_json(f);
}

Json candidate(std::string_view id, std::optional<std::string_view> parent, Json frames) {
  Json c{{"candidate_id", id},
         {"parent_id", parent ? Json(*parent) : Json()},
         {"source", parent ? "proposer" : "seed"},
         {"status", "accepted"},
         {"payload", {{"prompt", "say " + std::string(id)}}},
         {"lever_bundle", Json::object()},
         {"minibatch_reward", nullptr},
         {"train_reward", 0.5},
         {"heldout_reward", nullptr},
         {"minibatch_scores", Json::array()},
         {"train_scores", Json::array()},
         {"sensor_frames", std::move(frames)},
         {"acceptance_score", nullptr},
         {"acceptance_metadata", Json::object()}};
  return c;
}

// Three candidates: the seed and one child tie at the best score, the other child trails.
std::vector<Json> three_candidates() {
  return {candidate("cand-a", std::nullopt,
                    {scored_frame("frame-a", "cand-a", "seed_full_train", 0.9)}),
          candidate("cand-b", "cand-a",
                    {scored_frame("frame-b", "cand-b", "candidate_full_train", 0.5)}),
          candidate("cand-c", "cand-a",
                    {scored_frame("frame-c", "cand-c", "candidate_full_train", 0.9)})};
}

class CandidateRegistryTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_.emplace(open_store(dir_ / "workspace.sqlite"));
    start_run(store(), "run-1");
    ASSERT_OK(record_objective_set(store(), "run-1", score_objective_set()));
  }
  WorkspaceStore& store() { return *store_; }
  SqliteConnection& db() { return store_->connection(); }
  Result<void> persist(const std::vector<Json>& candidates) {
    return persist_candidate_registry(store(), "run-1", candidates);
  }
  std::optional<WorkspaceStore> store_;
};

TEST_F(CandidateRegistryTest, ThreeCandidatesGiveSixComparisonsAndATiedFrontier) {
  ASSERT_OK(persist(three_candidates()));
  EXPECT_EQ(rows(db(), "SELECT challenger_candidate_id, incumbent_candidate_id, result, "
                       "evaluation_stage FROM pareto_comparisons "
                       "ORDER BY challenger_candidate_id, incumbent_candidate_id"),
            (Rows{{"cand-a", "cand-b", "challenger_dominates", "full_train"},
                  {"cand-a", "cand-c", "tie", "full_train"},
                  {"cand-b", "cand-a", "incumbent_dominates", "full_train"},
                  {"cand-b", "cand-c", "incumbent_dominates", "full_train"},
                  {"cand-c", "cand-a", "tie", "full_train"},
                  {"cand-c", "cand-b", "challenger_dominates", "full_train"}}));
  EXPECT_EQ(rows(db(), "SELECT candidate_id, parent_candidate_id, rank, score, objective, status "
                       "FROM frontier_cells WHERE frontier_name = 'train_reward_best' "
                       "ORDER BY rank"),
            (Rows{{"cand-a", "NULL", "1", "0.9", "score", "active"},
                  {"cand-c", "cand-a", "2", "0.9", "score", "active"}}));
  EXPECT_EQ(rows(db(), "SELECT relation, COUNT(*) FROM plan_links GROUP BY relation "
                       "ORDER BY relation"),
            (Rows{{"acceptance_decision", "3"},
                  {"candidate_delta", "2"},
                  {"candidate_lineage", "2"},
                  {"candidate_payload", "3"},
                  {"frontier_membership", "2"},
                  {"rollout_observation", "3"},
                  {"score_vector", "3"}}));
  EXPECT_EQ(rows(db(), "SELECT job_id, status FROM rollout_jobs ORDER BY job_id"),
            (Rows{{"rollout:cand-a:seed_full_train:frame-a", "completed"},
                  {"rollout:cand-b:candidate_full_train:frame-b", "completed"},
                  {"rollout:cand-c:candidate_full_train:frame-c", "completed"}}));
  EXPECT_EQ(rows(db(), "SELECT kind, COUNT(*) FROM optimizer_jobs GROUP BY kind ORDER BY kind"),
            (Rows{{"annotation", "3"}, {"subagent", "3"}, {"verification", "3"}}));
}

// Each stored comparison against the record its two compared vectors give: its columns, and its
// text with the dominance and metadata it lies next to, byte for byte. The second registry moves
// one child's compared vector to another stage and changes the other child's score, so rows
// written first are rewritten in place by the later projection.
TEST_F(CandidateRegistryTest, AComparisonRowHoldsTheRecordItsComparedVectorsGive) {
  std::vector<Json> moved = three_candidates();
  moved[1]["sensor_frames"].push_back(scored_frame("frame-b2", "cand-b", "seed_full_train", 1.0));
  moved[2]["sensor_frames"].push_back(
      scored_frame("frame-c2", "cand-c", "candidate_full_train", 0.1));
  const ObjectiveSetRecord set = score_objective_set();
  for (const auto& candidates : {three_candidates(), moved}) {
    ASSERT_OK(persist(candidates));
    // The last eligible vector of each candidate in stage order is the one it is compared by.
    std::map<std::string, ScoreVectorRecord> compared;
    for (const auto& row : rows(db(), "SELECT candidate_id, score_vector_json FROM score_vectors "
                                      "WHERE split = 'train' ORDER BY candidate_id, "
                                      "evaluation_stage")) {
      auto vector = record::from_json_text<ScoreVectorRecord>(row[1]);
      ASSERT_TRUE(vector) << vector.error().to_string();
      compared.insert_or_assign(row[0], *vector);
    }
    const Rows stored = rows(
        db(), "SELECT challenger_candidate_id, incumbent_candidate_id, pareto_comparison_id, "
              "objective_set_id, objective_set_hash, frontier_type, split, evaluation_stage, "
              "challenger_score_vector_id, incumbent_score_vector_id, result, dominance_json, "
              "rationale, metadata_json, comparison_json FROM pareto_comparisons "
              "ORDER BY challenger_candidate_id, incumbent_candidate_id");
    ASSERT_EQ(stored.size(), 6u);
    for (const auto& row : stored) {
      const auto expected = ParetoComparisonRecord::from_vectors(
          set, set.frontier_type, "train", "full_train", compared.at(row[0]), compared.at(row[1]),
          JsonObject{{"source", "workspace.score_vectors"},
                     {"projection", "pareto_comparisons_from_score_vectors"}});
      std::string metadata;
      write_canonical(expected.metadata, metadata);
      EXPECT_EQ(row, (std::vector<std::string>{
                         expected.challenger_candidate_id, expected.incumbent_candidate_id,
                         expected.pareto_comparison_id, expected.objective_set_id,
                         expected.objective_set_hash, expected.frontier_type, expected.split,
                         expected.evaluation_stage, expected.challenger_score_vector_id,
                         expected.incumbent_score_vector_id, expected.result,
                         write_canonical(expected.dominance), expected.rationale, metadata,
                         record::canonical_text(expected)}));
    }
  }
  EXPECT_EQ(rows(db(), "SELECT DISTINCT v.evaluation_stage FROM pareto_comparisons p "
                       "JOIN score_vectors v ON v.score_vector_id = p.challenger_score_vector_id "
                       "WHERE p.challenger_candidate_id = 'cand-b'"),
            (Rows{{"seed_full_train"}}));
}

TEST_F(CandidateRegistryTest, ASecondProjectionOfTheSameRegistryChangesNoRow) {
  ASSERT_OK(persist(three_candidates()));
  const auto before = dump_without_updated_at(db());
  ASSERT_OK(persist(three_candidates()));
  EXPECT_EQ(dump_without_updated_at(db()), before);
  // An empty list changes no candidate row and rebuilds the same projections.
  ASSERT_OK(persist({}));
  EXPECT_EQ(dump_without_updated_at(db()), before);
}

TEST_F(CandidateRegistryTest, ABlankCandidateIdRollsTheWholeCallBack) {
  for (const char* bad : {"   ", ""}) {
    auto list = three_candidates();
    list.insert(list.begin() + 1, candidate(bad, std::nullopt, Json::array()));
    EXPECT_EQ(error_text(persist(list)),
              "configuration error: candidate record missing candidate_id");
  }
  auto not_text = three_candidates();
  not_text.back()["candidate_id"] = 7;
  EXPECT_EQ(error_text(persist(not_text)),
            "configuration error: candidate record missing candidate_id");
  EXPECT_EQ(column(db(), "SELECT COUNT(*) FROM candidates"), std::vector<std::string>{"0"});

  // Over a stored registry a failed call leaves every row as it was.
  ASSERT_OK(persist(three_candidates()));
  const auto before = dump_without_updated_at(db());
  auto list = three_candidates();
  list.front()["status"] = "rejected";
  list.push_back(Json{{"candidate_id", "\t "}});
  EXPECT_FALSE(persist(list));
  EXPECT_EQ(dump_without_updated_at(db()), before);
}

TEST_F(CandidateRegistryTest, FailuresInsideTheTransactionLeaveNothing) {
  // A frame of a candidate the run does not have: the foreign key, after earlier rows.
  auto list = three_candidates();
  list.back()["sensor_frames"][0]["candidate_id"] = "cand-missing";
  EXPECT_NE(error_text(persist(list)).find("FOREIGN KEY constraint failed"), std::string::npos);
  // A frame that does not read as a sensor frame.
  list = three_candidates();
  list.back()["sensor_frames"][0].erase("reward");
  EXPECT_EQ(error_text(persist(list)).rfind("json error: ", 0), 0u);
  // A run without its row.
  EXPECT_NE(error_text(persist_candidate_registry(store(), "run-unknown", three_candidates()))
                .find("FOREIGN KEY constraint failed"),
            std::string::npos);
  EXPECT_EQ(column(db(), "SELECT (SELECT COUNT(*) FROM candidates) + "
                         "(SELECT COUNT(*) FROM sensor_frames) + (SELECT COUNT(*) FROM scores)"),
            std::vector<std::string>{"0"});
}

TEST_F(CandidateRegistryTest, AnUnreadableStoredScoreNamesItsRowAndCandidate) {
  ASSERT_OK(persist(three_candidates()));
  const auto before = dump_without_updated_at(db());
  const std::string score_id =
      column(db(), "SELECT score_id FROM scores WHERE candidate_id = 'cand-b'").at(0);
  exec(db(), "UPDATE scores SET score_json = '{\"value\": 1}' WHERE candidate_id = 'cand-b'");
  // A call that writes a new score of cand-b reads its stored scores again.
  const std::string error = error_text(persist({candidate(
      "cand-b", "cand-a", {scored_frame("frame-b2", "cand-b", "candidate_full_train", 1.0)})}));
  EXPECT_EQ(error.rfind("json error: stored score \"" + score_id +
                            "\" of candidate \"cand-b\" in run \"run-1\" does not read as a "
                            "score: ",
                        0),
            0u)
      << error;
  // Nothing of the failed call remains: the vectors deleted at its start are back.
  auto after = dump_without_updated_at(db());
  EXPECT_EQ(after["score_vectors"], before.at("score_vectors"));
  EXPECT_EQ(after["pareto_comparisons"], before.at("pareto_comparisons"));
}

// A call reads again only the stored scores of the groups it wrote scores in: a candidate's new
// heldout frame costs its own group, not the candidate's every score, and the vectors of its
// other groups stay as stored.
TEST_F(CandidateRegistryTest, ACallReadsTheStoredScoresOfTheGroupsItWroteOnly) {
  const std::vector<Json> all = three_candidates();
  ASSERT_OK(persist(all));
  const auto train_vector = [&] {
    return column(db(), "SELECT score_vector_json FROM score_vectors WHERE candidate_id = "
                        "'cand-b' AND evaluation_stage = 'candidate_full_train'");
  };
  const auto stored = train_vector();
  ASSERT_EQ(stored.size(), 1u);
  const std::string score = column(db(), "SELECT score_json FROM scores WHERE candidate_id = "
                                         "'cand-b'").at(0);
  exec(db(), "UPDATE scores SET score_json = '{\"value\": 1}' WHERE candidate_id = 'cand-b'");
  Json heldout = all[1];
  heldout["sensor_frames"].push_back(scored_frame("frame-b-h", "cand-b", "heldout", 0.25));
  ASSERT_OK(persist({heldout}));
  EXPECT_EQ(train_vector(), stored);
  EXPECT_EQ(rows(db(), "SELECT evaluation_stage, score_count FROM score_vectors WHERE "
                       "candidate_id = 'cand-b' ORDER BY evaluation_stage"),
            (Rows{{"candidate_full_train", "1"}, {"heldout", "1"}}));
  // A call that writes into the group whose stored score does not read still reads it.
  Json train = heldout;
  train["sensor_frames"].push_back(
      scored_frame("frame-b2", "cand-b", "candidate_full_train", 1.0));
  EXPECT_NE(error_text(persist({train})).find("of candidate \"cand-b\" in run \"run-1\" does "
                                              "not read as a score"),
            std::string::npos);

  // With the score as written, the rows are those of one projection of the whole registry.
  exec(db(), "UPDATE scores SET score_json = '" + score + "' WHERE candidate_id = 'cand-b'");
  ASSERT_OK(persist({train}));
  WorkspaceStore whole = open_store(dir_ / "whole.sqlite");
  start_run(whole, "run-1");
  ASSERT_OK(record_objective_set(whole, "run-1", score_objective_set()));
  ASSERT_OK(persist_candidate_registry(whole, "run-1",
                                       std::vector<Json>{all[0], train, all[2]}));
  const auto vectors = [](SqliteConnection& connection) {
    return rows(connection, "SELECT score_vector_id, score_vector_json FROM score_vectors "
                            "ORDER BY score_vector_id");
  };
  EXPECT_EQ(vectors(db()), vectors(whole.connection()));
}

// The rows derived from scores, as a whole-run recomputation would leave them.
std::map<std::string, Rows> derived_rows(SqliteConnection& connection) {
  auto all = dump_without_updated_at(connection);
  std::map<std::string, Rows> out;
  for (const char* table : {"score_vectors", "pareto_comparisons", "plan_links", "frontier_cells"})
    out[table] = all[table];
  return out;
}

// The rows derived from scores, with only the links that scores derive: the lineage links of an
// earlier parent stay (rows are only upserted), so a projection made call by call keeps them.
std::map<std::string, Rows> scored_rows(SqliteConnection& connection) {
  auto out = derived_rows(connection);
  std::erase_if(out["plan_links"], [](const std::vector<std::string>& row) {
    return std::find(row.begin(), row.end(), "frontier_membership") == row.end() &&
           std::find(row.begin(), row.end(), "score_vector") == row.end();
  });
  return out;
}

// A call writes its comparison rows several a statement; they take their rowids in the order
// the call writes them, one changed candidate after another in candidate order (a new one's pair
// with each other candidate, each way), and hold what one call of every candidate leaves.
TEST_F(CandidateRegistryTest, ComparisonRowsTakeRowidsInTheOrderTheCallWritesThem) {
  const auto scoring = [](int n) {
    const std::string id = fmt::format("cand-{:02}", n);
    return candidate(id, n == 0 ? std::nullopt : std::optional<std::string_view>("cand-00"),
                     {scored_frame("frame-" + id, id, n == 0 ? "seed_full_train"
                                                             : "candidate_full_train",
                                   0.05 * (n % 7))});
  };
  std::vector<Json> all;
  for (int n : {0, 4, 8, 12, 16, 20, 24, 28, 32}) all.push_back(scoring(n));
  std::vector<std::string> ids;
  std::vector<std::string> expected;
  // Nine at once: each one's pairs as the challenger.
  ASSERT_OK(persist(all));
  for (const Json& c : all) ids.push_back(c["candidate_id"].get<std::string>());
  std::sort(ids.begin(), ids.end());
  for (const std::string& challenger : ids)
    for (const std::string& incumbent : ids)
      if (challenger != incumbent) expected.push_back(challenger + ">" + incumbent);
  // Then one at a time, among 9, 10 and 11 others.
  for (int n : {10, 2, 30}) {
    const Json next = scoring(n);
    ASSERT_OK(persist({next}));
    all.push_back(next);
    const std::string id = next["candidate_id"].get<std::string>();
    for (const std::string& other : ids) {
      expected.push_back(id + ">" + other);
      expected.push_back(other + ">" + id);
    }
    ids.push_back(id);
    std::sort(ids.begin(), ids.end());
  }
  ASSERT_EQ(expected.size(), 72u + 18u + 20u + 22u);
  EXPECT_EQ(column(db(), "SELECT challenger_candidate_id || '>' || incumbent_candidate_id FROM "
                         "pareto_comparisons ORDER BY rowid"),
            expected);
  WorkspaceStore whole = open_store(dir_ / "whole.sqlite");
  start_run(whole, "run-1");
  ASSERT_OK(record_objective_set(whole, "run-1", score_objective_set()));
  ASSERT_OK(persist_candidate_registry(whole, "run-1", all));
  EXPECT_TRUE(derived_rows(db()) == derived_rows(whole.connection()));
}

// A frame's events are written several a statement; frames of 1 to 33 events (the statement
// sizes and their remainders) leave the rows, rowids included, that writing each event's record
// alone, one statement an event in the frames' order, leaves.
TEST_F(CandidateRegistryTest, FrameEventsTakeTheRowsAndRowidsOfOneStatementAnEvent) {
  std::vector<SensorFrame> frames;
  // The observation and the trace are events of their own: a history of n entries gives n + 2.
  for (int entries : {-1, 0, 2, 3, 6, 14, 15, 31}) {
    SensorFrame f = frame(fmt::format("frame-{:02}", frames.size()), "cand-a",
                          fmt::format("task-{}", frames.size()),
                          fmt::format("ex-{}", frames.size()), "seed_full_train", 0.5);
    if (entries >= 0) {
      Json history = Json::array();
      for (int i = 0; i < entries; ++i)
        history.push_back(Json{{"type", i % 3 == 0 ? "step" : "tool"}, {"n", i}});
      f.metadata = JsonObject{{"rollout_trace", Json{{"event_history", std::move(history)},
                                                     {"rollout_id", "r-1"}}}};
    }
    frames.push_back(std::move(f));
  }
  Json value = candidate("cand-a", std::nullopt, Json::array());
  value.erase("sensor_frames");
  ASSERT_OK(persist_candidate_registry(store(), "run-1",
                                       std::vector<RegistryCandidate>{{value, frames}}));
  constexpr const char* kEvents =
      "SELECT rowid, run_id, rollout_event_id, rollout_record_id, candidate_id, sensor_frame_id, "
      "sequence_number, event_type, kind, summary, payload_json, trace_ref, event_json, "
      "event_record_json FROM rollout_events ORDER BY rowid";
  const Rows written = rows(db(), kEvents);

  WorkspaceStore alone = open_store(dir_ / "alone.sqlite");
  start_run(alone, "run-1");
  ASSERT_OK(record_objective_set(alone, "run-1", score_objective_set()));
  ASSERT_OK(persist_candidate_registry(alone, "run-1",
                                       std::vector<RegistryCandidate>{{value, frames}}));
  exec(alone.connection(), "DELETE FROM rollout_events");
  {
    auto tx = WorkspaceTransaction::begin(alone.connection());
    ASSERT_OK(tx);
    std::vector<std::size_t> counts;
    for (const SensorFrame& f : frames) {
      const auto rollout = rollouts::RolloutRecord::from_sensor_frame(f);
      ASSERT_OK(rollout);
      const auto events = rollouts::RolloutEventRecord::from_sensor_frame(f, *rollout);
      counts.push_back(events.size());
      for (const rollouts::RolloutEventRecord& event : events)
        ASSERT_OK(upsert_rollout_event_tx(*tx, "run-1", event));
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 4, 5, 8, 16, 17, 33}));
    ASSERT_OK(tx->commit());
  }
  EXPECT_EQ(written, rows(alone.connection(), kEvents));
}

// A frame's rollout and events read back through the store as the records derived from the
// frame, while each row holds its metadata once and each trace entry once (its event's, which
// is also a member of its payload): a trace with history entries (some looking like the
// references to columns), tool calls and substitution stats, and a compacted trace.
TEST_F(CandidateRegistryTest, FrameEventsReadBackAsTheRecordsTheirRowsHoldingEachValueOnce) {
  const std::string prompt(400, 'p');
  const Json history = Json::array(
      {{{"type", "model_request"}, {"text", prompt}},
       {{"kind", "tool_call"},
        {"tool_calls", Json::array({{{"name", "lookup"}, {"id", "c1"}, {"query", prompt}}})}},
       Json("a bare entry"),
       {{"row_column", "event_json"}},
       {{"from_column", "event_json"}, {"member", "event"}, {"row_column", "payload_json"}},
       {{"row_column", "payload_json"}, {"text", prompt}}});
  const Json traces[] = {
      {{"event_history", history},
       {"tool_calls", Json::array({{{"name", "lookup"}, {"id", "c1"}, {"query", prompt}}})},
       {"substitution_stats", {{"applied", 1}, {"attempted", 2}, {"note", prompt}}},
       {"raw_response", {{"answer", "the whole answer"}}}},
      {{"rollout_id", "r-1"}, {"storage_compacted", true}},
  };
  std::vector<SensorFrame> frames;
  for (const Json& trace : traces) {
    const std::string n = std::to_string(frames.size());
    SensorFrame f = frame("frame-" + n, "cand-a", "task-" + n, "ex-" + n, "seed_full_train", 0.5);
    f.metadata = JsonObject{{"rollout_trace", trace}};
    frames.push_back(std::move(f));
  }
  Json value = candidate("cand-a", std::nullopt, Json::array());
  value.erase("sensor_frames");
  ASSERT_OK(persist_candidate_registry(store(), "run-1",
                                       std::vector<RegistryCandidate>{{value, frames}}));
  WorkspaceView view(store());
  const auto read_rollouts = view.rollout_records("run-1");
  ASSERT_OK(read_rollouts);
  ASSERT_EQ(read_rollouts->size(), frames.size());
  std::size_t shared = 0;
  for (const SensorFrame& f : frames) {
    const auto rollout = rollouts::RolloutRecord::from_sensor_frame(f);
    ASSERT_OK(rollout);
    const auto found = std::find_if(
        read_rollouts->begin(), read_rollouts->end(),
        [&](const auto& r) { return r.rollout_record_id == rollout->rollout_record_id; });
    ASSERT_NE(found, read_rollouts->end());
    EXPECT_EQ(write_canonical(found->serialize()), write_canonical(rollout->serialize()));
    EXPECT_EQ(rows(db(), "SELECT metadata_json, rollout_json FROM rollouts WHERE "
                         "sensor_frame_id = '" + f.sensor_frame_id + "'"),
              (Rows{{write_canonical(Json(rollout->metadata)),
                     rollouts::stored_rollout_text(*rollout)}}));
    const auto expected = rollouts::RolloutEventRecord::from_sensor_frame(f, *rollout);
    const auto read = view.rollout_event_records_for_rollout("run-1", rollout->rollout_record_id);
    ASSERT_OK(read);
    ASSERT_EQ(read->size(), expected.size()) << f.sensor_frame_id;
    const Rows stored = rows(db(), "SELECT payload_json, event_json, event_record_json FROM "
                                   "rollout_events WHERE sensor_frame_id = '" +
                                       f.sensor_frame_id + "' ORDER BY sequence_number");
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(write_canonical(read->at(i).serialize()),
                write_canonical(expected[i].serialize()))
          << f.sensor_frame_id << " " << i;
      const std::string payload = write_canonical(expected[i].payload);
      const std::string event = write_canonical(expected[i].event);
      const rollouts::StoredRolloutEventTexts texts =
          rollouts::stored_rollout_event_texts(expected[i], payload, event);
      EXPECT_EQ(stored[i], (std::vector<std::string>{texts.payload, texts.event, texts.record}))
          << i;
      EXPECT_EQ(stored[i][2].find("the whole answer"), std::string::npos) << i;
      // Where one value holds the other whole, the row's columns hold the larger one's bytes.
      const bool nested =
          payload.find(event) != std::string::npos || event.find(payload) != std::string::npos;
      if (nested && std::min(payload.size(), event.size()) >= 96) {
        EXPECT_LE(stored[i][0].size() + stored[i][1].size(),
                  std::max(payload.size(), event.size()) + 4)
            << f.sensor_frame_id << " " << i;
        shared += 1;
      }
    }
  }
  // Each frame's observation; the first frame's trace, its three long history entries, its
  // tool call and its substitution stats.
  EXPECT_EQ(shared, 8u);
}

TEST_F(CandidateRegistryTest, FramesStoredAgainWithOtherMetadataLeaveWhatAWholeProjectionLeaves) {
  // The run's end stores every frame again with its metadata compacted: a trace with its
  // history becomes a short reference.
  const auto with_metadata = [](Json metadata) {
    std::vector<Json> candidates = three_candidates();
    for (Json& c : candidates)
      for (Json& f : c["sensor_frames"]) f["metadata"] = metadata;
    return candidates;
  };
  const std::vector<Json> full = with_metadata(
      {{"rollout_trace", {{"event_history", Json::array({{{"type", "step"}}, {{"type", "end"}}})},
                          {"rollout_id", "r-1"}}},
       {"summary", {{"reward", 0.5}, {"turn_count", 3}}}});
  const std::vector<Json> compacted = with_metadata(
      {{"rollout_trace", {{"rollout_id", "r-1"}, {"storage_compacted", true}}},
       {"storage_compacted", true}});

  ASSERT_OK(persist(full));
  ASSERT_OK(persist(compacted));

  // The same registries, the second one projected whole, as a frame whose stored text differs
  // in more than its metadata is.
  WorkspaceStore other = open_store(dir_ / "other.sqlite");
  start_run(other, "run-1");
  ASSERT_OK(record_objective_set(other, "run-1", score_objective_set()));
  ASSERT_OK(persist_candidate_registry(other, "run-1", full));
  exec(other.connection(), "UPDATE sensor_frames SET frame_json = '{}'");
  ASSERT_OK(persist_candidate_registry(other, "run-1", compacted));

  const auto dump = dump_without_updated_at(db());
  const auto whole = dump_without_updated_at(other.connection());
  // The two stores were opened and their runs started at different moments.
  for (const auto& [table, table_rows] : dump) {
    if (table != "workspace_metadata" && table != "optimization_runs") {
      EXPECT_EQ(table_rows, whole.at(table)) << table;
    }
  }
  EXPECT_NE(dump.at("sensor_frames")[0].back().find("storage_compacted"), std::string::npos)
      << "the frames hold the compacted metadata";
}

// A run stores each frame from the start as its end leaves it: the frame's compacted form given
// with the frame as the run observed it leaves the rows that storing the whole frame and then its
// compacted form leaves (the end over a frame stored whole), but for the trace digest event that
// rewrite adds, numbered after the compacted trace; storing the compacted forms again, as the
// end does, changes no row.
TEST_F(CandidateRegistryTest, FramesStoredCompactedFromTheStartLeaveWhatTheEndsRewriteLeaves) {
  const auto with_metadata = [](Json metadata) {
    std::vector<Json> candidates = three_candidates();
    for (Json& c : candidates)
      for (Json& f : c["sensor_frames"]) {
        f["metadata"] = metadata;
        f["trace_digest"] = {{"sha256", std::string(64, 'a')},
                             {"event_count", 2},
                             {"llm_request_count", 1},
                             {"tool_call_count", 1},
                             {"call_site_ids", Json::array({"site"})}};
      }
    return candidates;
  };
  const std::vector<Json> full = with_metadata(
      {{"rollout_trace",
        {{"event_history", Json::array({{{"type", "step"}}, {{"type", "end"}}})},
         {"tool_calls", Json::array({{{"name", "lookup"}, {"id", "call-1"}}})},
         {"rollout_id", "r-1"}}},
       {"summary", {{"reward", 0.5}, {"turn_count", 3}}}});
  const std::vector<Json> compacted = with_metadata(
      {{"rollout_trace", {{"rollout_id", "r-1"}, {"storage_compacted", true}}},
       {"storage_compacted", true}});
  std::vector<Json> values;
  std::vector<std::vector<SensorFrame>> stored_forms;
  std::vector<std::vector<SensorFrame>> observed;
  for (std::size_t i = 0; i < full.size(); ++i) {
    values.push_back(compacted[i]);
    values.back().erase("sensor_frames");
    stored_forms.emplace_back();
    observed.emplace_back();
    for (const Json& f : compacted[i]["sensor_frames"])
      stored_forms.back().push_back(*record::from_json<SensorFrame>(f));
    for (const Json& f : full[i]["sensor_frames"])
      observed.back().push_back(*record::from_json<SensorFrame>(f));
  }
  std::vector<RegistryCandidate> from_start;
  std::vector<RegistryCandidate> at_the_end;
  for (std::size_t i = 0; i < values.size(); ++i) {
    from_start.push_back({.value = values[i], .frames = stored_forms[i],
                          .observed_frames = observed[i]});
    at_the_end.push_back({.value = values[i], .frames = stored_forms[i]});
  }

  ASSERT_OK(persist_candidate_registry(store(), "run-1", from_start));
  const auto stored = dump_without_updated_at(db());
  ASSERT_OK(persist_candidate_registry(store(), "run-1", at_the_end));
  EXPECT_EQ(dump_without_updated_at(db()), stored);

  WorkspaceStore rewritten = open_store(dir_ / "rewritten.sqlite");
  start_run(rewritten, "run-1");
  ASSERT_OK(record_objective_set(rewritten, "run-1", score_objective_set()));
  ASSERT_OK(persist_candidate_registry(rewritten, "run-1", full));
  ASSERT_OK(persist_candidate_registry(rewritten, "run-1", at_the_end));
  // Observed, trace, two history entries, a tool call and the digest: the rewrite's second
  // digest takes the number after the compacted trace.
  EXPECT_EQ(column(rewritten.connection(),
                   "SELECT sequence_number FROM rollout_events WHERE kind = 'trace_digest' "
                   "ORDER BY sensor_frame_id, sequence_number"),
            (std::vector<std::string>{"3", "6", "3", "6", "3", "6"}));
  exec(rewritten.connection(),
       "DELETE FROM rollout_events WHERE kind = 'trace_digest' AND sequence_number = 3");
  const auto whole = dump_without_updated_at(rewritten.connection());
  // The two stores were opened and their runs started at different moments.
  for (const auto& [table, table_rows] : stored) {
    if (table != "workspace_metadata" && table != "optimization_runs") {
      EXPECT_EQ(table_rows, whole.at(table)) << table;
    }
  }
  EXPECT_EQ(column(db(), "SELECT COUNT(*) FROM rollout_events"),
            std::vector<std::string>{"18"});
  EXPECT_EQ(column(db(), "SELECT COUNT(*) FROM rollouts WHERE metadata_json LIKE "
                         "'%storage_compacted%' AND metadata_json NOT LIKE '%event_history%'"),
            std::vector<std::string>{"3"})
      << "the rollouts hold the compacted metadata";
}

// Frames stored again with their metadata compacted, given as records as the run's end gives
// them, over stored rows of which one column differs from what the frames give (a row that
// another frame of the same seed wrote, or one changed outside the projection): each row is what
// projecting the frames whole leaves, the differing column written over as the upsert would.
TEST_F(CandidateRegistryTest, CompactedMetadataOverDifferingRowsLeavesWhatAWholeProjectionLeaves) {
  const auto with_metadata = [](Json metadata) {
    std::vector<Json> candidates = three_candidates();
    for (Json& c : candidates)
      for (Json& f : c["sensor_frames"]) f["metadata"] = metadata;
    return candidates;
  };
  const std::vector<Json> full = with_metadata(
      {{"rollout_trace", {{"event_history", Json::array({{{"type", "step"}}, {{"type", "end"}}})},
                          {"rollout_id", "r-1"}}},
       {"summary", {{"reward", 0.5}, {"turn_count", 3}}}});
  const std::vector<Json> compacted = with_metadata(
      {{"rollout_trace", {{"rollout_id", "r-1"}, {"storage_compacted", true}}},
       {"storage_compacted", true}});
  std::vector<Json> values;
  std::vector<std::vector<SensorFrame>> frames;
  for (const Json& c : compacted) {
    values.push_back(c);
    values.back().erase("sensor_frames");
    frames.emplace_back();
    for (const Json& f : c["sensor_frames"])
      frames.back().push_back(*record::from_json<SensorFrame>(f));
  }
  std::vector<RegistryCandidate> given;
  for (std::size_t i = 0; i < values.size(); ++i) given.push_back({values[i], frames[i]});

  struct Case {
    const char* what;
    const char* change;  // applied to both stores after the full projection
  };
  const Case cases[] = {
      {"no stored row differs", ""},
      {"a frame's status",
       "UPDATE sensor_frames SET status = 'edited' WHERE sensor_frame_id = 'frame-b'"},
      {"a frame's usage", "UPDATE sensor_frames SET usage_json = '{\"edited\":1}'"},
      {"a seed reward's split", "UPDATE candidate_seed_rewards SET split = 'edited'"},
      {"a seed reward of another frame",
       "UPDATE candidate_seed_rewards SET sensor_frame_id = 'frame-a' "
       "WHERE candidate_id = 'cand-b'"},
      {"a seed reward's reward", "UPDATE candidate_seed_rewards SET reward = reward + 1"},
      {"a rollout's status", "UPDATE rollouts SET status = 'edited'"},
      {"a rollout's event count", "UPDATE rollouts SET event_count = 99"},
      {"an event's summary", "UPDATE rollout_events SET summary = 'edited' WHERE kind = 'trace'"},
      {"an event's number", "UPDATE rollout_events SET sequence_number = 99 WHERE kind = 'trace'"},
  };
  for (const Case& test_case : cases) {
    const std::size_t n = static_cast<std::size_t>(&test_case - cases);
    WorkspaceStore stored = open_store(dir_ / ("stored-" + std::to_string(n) + ".sqlite"));
    WorkspaceStore whole = open_store(dir_ / ("whole-" + std::to_string(n) + ".sqlite"));
    for (WorkspaceStore* target : {&stored, &whole}) {
      start_run(*target, "run-1");
      ASSERT_OK(record_objective_set(*target, "run-1", score_objective_set()));
      ASSERT_OK(persist_candidate_registry(*target, "run-1", full));
      if (*test_case.change != '\0') exec(target->connection(), test_case.change);
    }
    // The other store projects every frame whole, as a frame whose stored text differs in more
    // than its metadata is.
    exec(whole.connection(), "UPDATE sensor_frames SET frame_json = '{}'");
    ASSERT_OK(persist_candidate_registry(stored, "run-1", given));
    ASSERT_OK(persist_candidate_registry(whole, "run-1", given));

    const auto dump = dump_without_updated_at(stored.connection());
    const auto rewritten = dump_without_updated_at(whole.connection());
    for (const auto& [table, table_rows] : dump)
      if (table != "workspace_metadata" && table != "optimization_runs") {
        EXPECT_EQ(table_rows, rewritten.at(table)) << test_case.what << ": " << table;
      }
    EXPECT_EQ(column(stored.connection(), "SELECT COUNT(*) FROM sensor_frames "
                                          "WHERE frame_json LIKE '%storage_compacted%'"),
              std::vector<std::string>{"3"})
        << test_case.what;
  }
}

TEST_F(CandidateRegistryTest, CallsOfOneCandidateEachLeaveWhatOneCallOfAllLeaves) {
  Json b = candidate("cand-b", "cand-a",
                     {scored_frame("frame-b", "cand-b", "candidate_full_train", 0.5),
                      scored_frame("frame-b2", "cand-b", "candidate_full_train", 1.0)});
  // The seed also gets a minibatch group, which is not compared.
  Json a = candidate("cand-a", std::nullopt,
                     {scored_frame("frame-a", "cand-a", "seed_full_train", 0.9),
                      scored_frame("frame-a2", "cand-a", "seed_minibatch", 0.1)});
  const std::vector<Json> all{a, b, three_candidates()[2]};

  // Candidates arrive one per call; cand-b first with one frame, later with its second one.
  ASSERT_OK(persist({a}));
  ASSERT_OK(persist({three_candidates()[1]}));
  ASSERT_OK(persist({all[2]}));
  ASSERT_OK(persist({b}));
  ASSERT_OK(persist({a, all[2]}));
  const auto stepwise = derived_rows(db());
  EXPECT_EQ(column(db(), "SELECT COUNT(*) FROM pareto_comparisons"),
            std::vector<std::string>{"6"});

  WorkspaceStore other = open_store(dir_ / "other.sqlite");
  start_run(other, "run-1");
  ASSERT_OK(record_objective_set(other, "run-1", score_objective_set()));
  ASSERT_OK(persist_candidate_registry(other, "run-1", all));
  EXPECT_EQ(derived_rows(other.connection()), stepwise);

  // A new objective set recomputes every candidate's rows, even in a call that names none.
  const ObjectiveScore weighted{"score", 0.0, "verifier", std::nullopt, {}};
  const auto next_set = ObjectiveSetRecord::from_specs(
      "score", "pareto", {ObjectiveSpec::from_objective_score(weighted)}, {});
  // The latest set is the one stored last; the first one is dated back to be sure of that.
  for (SqliteConnection* connection : {&db(), &other.connection()})
    exec(*connection, "UPDATE objective_sets SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_OK(record_objective_set(store(), "run-1", next_set));
  ASSERT_OK(persist({}));
  ASSERT_OK(record_objective_set(other, "run-1", next_set));
  ASSERT_OK(persist_candidate_registry(other, "run-1", all));
  const auto recomputed = derived_rows(db());
  EXPECT_NE(recomputed, stepwise);
  EXPECT_EQ(derived_rows(other.connection()), recomputed);
}

// In a run that stores one objective set, a vector that carries another hash than the set's
// (before it or after it in the index's order) has every derived row made again, as a new set
// has.
TEST_F(CandidateRegistryTest, AVectorOfAnotherSetHashRebuildsTheDerivedRowsOfAOneSetRun) {
  WorkspaceStore whole = open_store(dir_ / "whole.sqlite");
  start_run(whole, "run-1");
  ASSERT_OK(record_objective_set(whole, "run-1", score_objective_set()));
  ASSERT_OK(persist_candidate_registry(whole, "run-1", three_candidates()));
  const auto expected = derived_rows(whole.connection());
  ASSERT_OK(persist(three_candidates()));
  ASSERT_EQ(derived_rows(db()), expected);
  for (const char* hash : {"0", "g"}) {
    exec(db(), fmt::format("UPDATE score_vectors SET objective_set_hash = '{}' "
                           "WHERE candidate_id = 'cand-b'",
                           hash));
    ASSERT_NE(derived_rows(db()), expected);
    ASSERT_OK(persist({}));
    EXPECT_EQ(derived_rows(db()), expected) << hash;
  }
}

TEST_F(CandidateRegistryTest, AProjectionRewritesOnlyThePairsWhoseComparedScoresChanged) {
  ASSERT_OK(persist(three_candidates()));
  // Every write of a comparison row, counted as it happens.
  exec(db(), "CREATE TEMP TABLE comparison_writes (pair TEXT)");
  exec(db(), "CREATE TEMP TRIGGER comparison_inserted AFTER INSERT ON main.pareto_comparisons "
             "BEGIN INSERT INTO comparison_writes VALUES (NEW.challenger_candidate_id || '>' || "
             "NEW.incumbent_candidate_id); END");
  exec(db(), "CREATE TEMP TRIGGER comparison_updated AFTER UPDATE ON main.pareto_comparisons "
             "BEGIN INSERT INTO comparison_writes VALUES (NEW.challenger_candidate_id || '>' || "
             "NEW.incumbent_candidate_id); END");
  auto writes = [&] {
    auto out = column(db(), "SELECT pair FROM comparison_writes ORDER BY pair");
    exec(db(), "DELETE FROM comparison_writes");
    return out;
  };
  struct Case {
    const char* what;
    std::vector<Json> candidates;
    std::vector<std::string> rewritten;
  };
  Json c = three_candidates()[2];
  c["status"] = "archived";  // not a score
  Json b = candidate("cand-b", "cand-a",
                     {scored_frame("frame-b", "cand-b", "candidate_full_train", 0.5),
                      scored_frame("frame-b2", "cand-b", "candidate_full_train", 1.0)});
  Json minibatch_only = candidate("cand-a", std::nullopt,
                                  {scored_frame("frame-a", "cand-a", "seed_full_train", 0.9),
                                   scored_frame("frame-a2", "cand-a", "seed_minibatch", 0.1)});
  const Case cases[] = {
      {"the same candidate again", {three_candidates()[0]}, {}},
      {"a change that is not a score", {c}, {}},
      {"a score outside the compared group", {minibatch_only}, {}},
      {"a compared score", {b}, {"cand-a>cand-b", "cand-b>cand-a", "cand-b>cand-c",
                                 "cand-c>cand-b"}},
      {"a new candidate beside an unchanged one",
       {minibatch_only,
        candidate("cand-d", "cand-a",
                  {scored_frame("frame-d", "cand-d", "candidate_full_train", 0.7)})},
       {"cand-a>cand-d", "cand-b>cand-d", "cand-c>cand-d", "cand-d>cand-a", "cand-d>cand-b",
        "cand-d>cand-c"}},
  };
  std::vector<Json> all = three_candidates();
  for (const Case& test_case : cases) {
    ASSERT_OK(persist(test_case.candidates));
    EXPECT_EQ(writes(), test_case.rewritten) << test_case.what;
    for (const Json& given : test_case.candidates) {
      auto at = std::find_if(all.begin(), all.end(), [&](const Json& kept) {
        return kept["candidate_id"] == given["candidate_id"];
      });
      if (at == all.end()) all.push_back(given);
      else *at = given;
    }
    // What a projection of every candidate at once leaves.
    const std::string name = "whole-" + std::to_string(&test_case - cases) + ".sqlite";
    WorkspaceStore whole = open_store(dir_ / name);
    start_run(whole, "run-1");
    ASSERT_OK(record_objective_set(whole, "run-1", score_objective_set()));
    ASSERT_OK(persist_candidate_registry(whole, "run-1", all));
    EXPECT_TRUE(derived_rows(db()) == derived_rows(whole.connection())) << test_case.what;
  }
}

// A call recomputes what reads the scores it wrote (of whichever candidate its frames name) and
// the frontier when a stored candidate's lineage changes; the derived rows stay what one call of
// every candidate into an empty store leaves.
TEST_F(CandidateRegistryTest, ACallRecomputesWhatReadsTheScoresItWrote) {
  std::vector<Json> all = three_candidates();
  ASSERT_OK(persist(all));
  exec(db(), "CREATE TEMP TABLE derived_writes (name TEXT)");
  for (const char* table : {"score_vectors", "pareto_comparisons", "frontier_cells"})
    for (const char* action : {"INSERT", "UPDATE", "DELETE"})
      exec(db(), fmt::format("CREATE TEMP TRIGGER derived_{0}_{1} AFTER {1} ON main.{0} BEGIN "
                             "INSERT INTO derived_writes VALUES ('{0}'); END",
                             table, action));
  auto written = [&] {
    auto out = column(db(), "SELECT DISTINCT name FROM derived_writes ORDER BY name");
    exec(db(), "DELETE FROM derived_writes");
    return out;
  };
  const auto with = [](Json c, std::string_view key, Json value) {
    c[std::string(key)] = std::move(value);
    return c;
  };
  Json compacted = all[1];
  for (Json& f : compacted["sensor_frames"]) f["metadata"] = Json{{"storage_compacted", true}};
  Json minibatch = all[0];
  minibatch["sensor_frames"].push_back(scored_frame("frame-a2", "cand-a", "seed_minibatch", 0.1));
  // cand-a's snapshot carries a frame of cand-c, whose mean then trails cand-a's.
  Json foreign = minibatch;
  foreign["sensor_frames"].push_back(
      scored_frame("frame-c2", "cand-c", "candidate_full_train", 0.1));
  struct Case {
    const char* what;
    Json candidate;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"frames stored again with other metadata", compacted, {}},
      {"a frontier member's parent", with(all[2], "parent_id", "cand-b"), {"frontier_cells"}},
      {"a frontier member's source",
       with(with(all[2], "parent_id", "cand-b"), "source", "merge"), {"frontier_cells"}},
      {"a trailing candidate's parent", with(all[1], "parent_id", nullptr), {}},
      {"a score outside the compared group", minibatch, {"score_vectors"}},
      {"a compared score of another candidate", foreign,
       {"frontier_cells", "pareto_comparisons", "score_vectors"}},
  };
  for (const Case& test_case : cases) {
    ASSERT_OK(persist({test_case.candidate}));
    EXPECT_EQ(written(), test_case.written) << test_case.what;
    for (Json& kept : all)
      if (kept["candidate_id"] == test_case.candidate["candidate_id"]) kept = test_case.candidate;
    const std::string name = "recomputed-" + std::to_string(&test_case - cases) + ".sqlite";
    WorkspaceStore whole = open_store(dir_ / name);
    start_run(whole, "run-1");
    ASSERT_OK(record_objective_set(whole, "run-1", score_objective_set()));
    // cand-a last, as it may carry a frame of cand-c.
    ASSERT_OK(persist_candidate_registry(whole, "run-1", std::vector<Json>{all[1], all[2], all[0]}));
    // The links derived from scores are those of the whole projection.
    EXPECT_TRUE(scored_rows(db()) == scored_rows(whole.connection())) << test_case.what;
  }
  EXPECT_EQ(rows(db(), "SELECT candidate_id, parent_candidate_id, source FROM frontier_cells "
                       "ORDER BY rank"),
            (Rows{{"cand-a", "NULL", "seed"}}));
  // The scores are read by candidate through the projection's own index, which the file's
  // opening does not know and leaves alone.
  EXPECT_EQ(column(db(), "SELECT tbl_name FROM sqlite_master WHERE name = "
                         "'idx_scores_run_candidate'"),
            std::vector<std::string>{"scores"});
  ASSERT_OK(WorkspaceStore::open_read_only(store().path()));
}

// Each kind of change writes the rows whose content it changes and no other, and leaves every
// table as a projection that writes every row again would.
TEST_F(CandidateRegistryTest, AProjectionWritesOnlyTheRowsWhoseContentChanged) {
  const auto with_trace = [](Json c, Json trace) {
    for (Json& f : c["sensor_frames"]) f["metadata"] = Json{{"rollout_trace", trace}};
    return c;
  };
  const Json history{{"event_history", Json::array({{{"type", "step"}}, {{"type", "end"}}})},
                     {"rollout_id", "r-1"}};
  std::vector<Json> all = three_candidates();
  for (Json& c : all) c = with_trace(c, history);
  ASSERT_OK(persist(all));

  // Every insert, update and delete of a row, by table, counted as it happens.
  exec(db(), "CREATE TEMP TABLE row_writes (name TEXT)");
  for (const TableSchema& table : workspace_tables()) {
    const std::string name(table.name);
    for (const char* action : {"INSERT", "UPDATE", "DELETE"})
      exec(db(), fmt::format("CREATE TEMP TRIGGER written_{0}_{1} AFTER {1} ON main.{0} BEGIN "
                             "INSERT INTO row_writes VALUES ('{0}'); END",
                             name, action));
  }
  auto written = [&] {
    auto out = column(db(), "SELECT DISTINCT name FROM row_writes ORDER BY name");
    exec(db(), "DELETE FROM row_writes");
    return out;
  };

  Json archived = all[2];
  archived["status"] = "archived";
  Json second_frame = all[1];
  second_frame["sensor_frames"].push_back(
      with_trace(candidate("x", std::nullopt,
                           {scored_frame("frame-b2", "cand-b", "candidate_full_train", 1.5)}),
                 history)["sensor_frames"][0]);
  const Json compacted =
      with_trace(second_frame, {{"rollout_id", "r-1"}, {"storage_compacted", true}});
  const std::vector<std::string> frame_tables{
      "candidate_seed_rewards", "candidates", "evidence_frames", "optimizer_jobs",
      "plan_links", "rollout_events", "rollout_jobs", "rollouts", "scores", "sensor_frames",
      "subagent_invocations", "trace_annotations", "verifier_jobs"};
  struct Case {
    const char* what;
    Json candidate;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"the same candidate again", all[0], {"candidates"}},
      {"a status", archived,
       {"acceptance_decisions", "candidate_deltas", "candidate_payloads", "candidates"}},
      // cand-b's mean train score 1.0 makes it the best alone, ahead of cand-a and cand-c.
      {"a new frame with a compared score", second_frame, [&] {
         auto tables = frame_tables;
         tables.insert(tables.end(), {"frontier_cells", "pareto_comparisons", "score_vectors"});
         std::sort(tables.begin(), tables.end());
         return tables;
       }()},
      {"the frames' metadata", compacted,
       {"candidate_seed_rewards", "candidates", "rollout_events", "rollouts", "sensor_frames"}},
  };
  for (const Case& test_case : cases) {
    // What the call starts from, projected in a store of its own, where the call then projects
    // each of the candidate's frames again whole.
    const std::string name = "whole-" + std::to_string(&test_case - cases) + ".sqlite";
    WorkspaceStore whole = open_store(dir_ / name);
    start_run(whole, "run-1");
    ASSERT_OK(record_objective_set(whole, "run-1", score_objective_set()));
    ASSERT_OK(persist_candidate_registry(whole, "run-1", all));
    exec(whole.connection(),
         "UPDATE sensor_frames SET frame_json = '{}' WHERE candidate_id = '" +
             test_case.candidate["candidate_id"].get<std::string>() + "'");

    ASSERT_OK(persist({test_case.candidate}));
    EXPECT_EQ(written(), test_case.written) << test_case.what;
    ASSERT_OK(persist_candidate_registry(whole, "run-1", std::vector<Json>{test_case.candidate}));
    const auto dump = dump_without_updated_at(db());
    const auto rewritten = dump_without_updated_at(whole.connection());
    for (const auto& [table, table_rows] : dump)
      if (table != "workspace_metadata" && table != "optimization_runs") {
        EXPECT_EQ(table_rows, rewritten.at(table)) << test_case.what << ": " << table;
      }
    for (Json& kept : all)
      if (kept["candidate_id"] == test_case.candidate["candidate_id"]) kept = test_case.candidate;
  }
  EXPECT_EQ(column(db(), "SELECT candidate_id FROM frontier_cells"),
            std::vector<std::string>{"cand-b"});
  // The scores' projections as one call of every candidate into an empty store leaves them.
  WorkspaceStore fresh = open_store(dir_ / "fresh.sqlite");
  start_run(fresh, "run-1");
  ASSERT_OK(record_objective_set(fresh, "run-1", score_objective_set()));
  ASSERT_OK(persist_candidate_registry(fresh, "run-1", all));
  EXPECT_EQ(derived_rows(fresh.connection()), derived_rows(db()));
}

// Frames given as records beside a value without them leave what the whole value leaves, the
// candidate row's record text included, and are known as stored from either form.
TEST_F(CandidateRegistryTest, FramesGivenAsRecordsLeaveWhatTheWholeValueLeaves) {
  struct Split {
    Json value;
    std::vector<SensorFrame> frames;
  };
  const auto split = [](const Json& whole) {
    Split out{whole, {}};
    out.value.erase("sensor_frames");
    for (const Json& f : whole["sensor_frames"])
      out.frames.push_back(*record::from_json<SensorFrame>(f));
    return out;
  };
  const auto persist_split = [&](WorkspaceStore& target, const std::vector<Json>& list) {
    std::vector<Split> parts;
    for (const Json& whole : list) parts.push_back(split(whole));
    std::vector<RegistryCandidate> given;
    for (const Split& part : parts) given.push_back({part.value, part.frames});
    return persist_candidate_registry(target, "run-1", given);
  };
  // A value whose last key sorts before "sensor_frames", and one without frames.
  Json last = candidate("cand-d", "cand-a",
                        {scored_frame("frame-d", "cand-d", "candidate_full_train", 0.3),
                         scored_frame("frame-d2", "cand-d", "candidate_minibatch", 0.2)});
  for (const char* key : {"source", "status", "train_reward", "train_scores"}) last.erase(key);
  const Json bare{{"candidate_id", "cand-e"}, {"sensor_frames", Json::array()}};
  std::vector<Json> list = three_candidates();
  list.push_back(last);
  list.push_back(bare);

  ASSERT_OK(persist(list));
  WorkspaceStore other = open_store(dir_ / "other.sqlite");
  start_run(other, "run-1");
  ASSERT_OK(record_objective_set(other, "run-1", score_objective_set()));
  ASSERT_OK(persist_split(other, list));
  const auto expect_same = [&](const char* what) {
    const auto dump = dump_without_updated_at(db());
    const auto given = dump_without_updated_at(other.connection());
    for (const auto& [table, table_rows] : dump)
      if (table != "workspace_metadata" && table != "optimization_runs") {
        EXPECT_EQ(table_rows, given.at(table)) << what << ": " << table;
      }
  };
  expect_same("first projection");
  EXPECT_EQ(column(other.connection(),
                   "SELECT record_json FROM candidates WHERE candidate_id IN ('cand-d', 'cand-e') "
                   "ORDER BY candidate_id"),
            (std::vector<std::string>{write_canonical(last), write_canonical(bare)}));

  // Each store again in the other form: every frame is known as stored, none written again.
  exec(db(), "CREATE TEMP TABLE frame_writes (id TEXT)");
  // A frame projected again rewrites its rollout job, the one row of it that is always written.
  exec(db(), "CREATE TEMP TRIGGER frame_updated AFTER UPDATE ON main.rollout_jobs BEGIN "
             "INSERT INTO frame_writes VALUES (NEW.job_id); END");
  ASSERT_OK(persist_split(store(), list));
  ASSERT_OK(persist_candidate_registry(other, "run-1", list));
  EXPECT_EQ(column(db(), "SELECT COUNT(*) FROM frame_writes"), std::vector<std::string>{"0"});
  expect_same("second projection");
}

// The rows whose JSON columns are written once and laid into the record's text hold what the
// record's own writers write, for values a writer might get wrong: escapes, a non-ASCII key,
// floats that are whole numbers, nested arrays and an empty object; and a frame of none.
TEST_F(CandidateRegistryTest, FrameRowsHoldTheTextsTheirRecordsWrite) {
  std::vector<SensorFrame> frames;
  frames.push_back(frame("frame-odd", "cand-a", "task-1", "ex-1", "seed_full_train", 1.0));
  ObjectiveScore score = kScore;
  score.value = 2.0;
  score.rationale = "line\nbreak \"quoted\"";
  score.metadata = JsonObject{{"w\u00e9ight", 1.0}, {"nested", Json{{"b", {1, 2.5, nullptr}}}},
                              {"empty", Json::object()}};
  frames[0].objective_scores.push_back(score);
  frames[0].actionable_side_info = Json{{"hint", "tab\there"}, {"n", -3}};
  frames[0].success_status = "passed";
  frames.push_back(frame("frame-plain", "cand-a", "task-2", "ex-2", "seed_full_train", 0.0));
  frames[1].objective_scores.push_back(kScore);
  Json value = candidate("cand-a", std::nullopt, Json::array());
  value.erase("sensor_frames");
  const std::vector<RegistryCandidate> given{{value, frames}};
  ASSERT_OK(persist_candidate_registry(store(), "run-1", given));

  for (const SensorFrame& f : frames) {
    SCOPED_TRACE(f.sensor_frame_id);
    EXPECT_EQ(column(db(), "SELECT frame_json FROM sensor_frames WHERE sensor_frame_id = '" +
                               f.sensor_frame_id + "'"),
              std::vector<std::string>{record::canonical_text(f)});
    for (const ScoreRecord& r : SensorScoreRecords::from_sensor_frame(f).scores) {
      std::string metadata;
      write_canonical(r.metadata, metadata);
      EXPECT_EQ(rows(db(), "SELECT metadata_json, score_json FROM scores WHERE score_id = '" +
                               r.score_id + "'"),
                (Rows{{metadata, record::canonical_text(r)}}));
    }
    for (const evidence::EvidenceFrame& e :
         evidence::SensorDerivedRecords::from_sensor_frame(f).evidence_frames) {
      // The row keeps the evidence once, in its column; the record text refers to it, and the
      // store reads the record back whole.
      Json stored = record::to_json(e);
      stored["evidence"] = Json{{"row_column", "evidence_json"}};
      EXPECT_EQ(rows(db(), "SELECT evidence_json, frame_json FROM evidence_frames WHERE "
                           "evidence_frame_id = '" + e.evidence_frame_id + "'"),
                (Rows{{write_canonical(e.evidence), write_canonical(stored)}}));
      EXPECT_EQ(evidence_frame_record_text(store(), "run-1", e.evidence_frame_id).value(),
                std::optional<std::string>(record::canonical_text(e)));
    }
  }
}

TEST_F(CandidateRegistryTest, EntryKeysDefaultAndAMissingParentStillGetsItsDelta) {
  const std::vector<Json> list{
      Json{{"candidate_id", " cand-x "}, {"parent_id", "cand-gone"}, {"train_reward", "0.7"},
           {"sensor_frames", "not a list"}}};
  ASSERT_OK(persist(list));
  EXPECT_EQ(rows(db(), "SELECT candidate_id, parent_id, source, status, payload_json, "
                       "lever_bundle_json, train_reward FROM candidates"),
            (Rows{{" cand-x ", "cand-gone", "", "", "null", "null", "NULL"}}));
  EXPECT_EQ(rows(db(), "SELECT parent_candidate_id, operation_kind FROM candidate_deltas"),
            (Rows{{"cand-gone", "candidate_lineage_observed"}}));
  EXPECT_EQ(rows(db(), "SELECT parent_minibatch_reward, parent_train_reward "
                       "FROM acceptance_decisions"),
            (Rows{{"NULL", "NULL"}}));
  EXPECT_EQ(column(db(), "SELECT COUNT(*) FROM sensor_frames"), std::vector<std::string>{"0"});
}

TEST_F(CandidateRegistryTest, WithoutAnObjectiveSetThereAreNoVectorsOrFrontier) {
  exec(db(), "DELETE FROM objective_sets");
  ASSERT_OK(persist(three_candidates()));
  EXPECT_EQ(rows(db(), "SELECT (SELECT COUNT(*) FROM score_vectors), "
                       "(SELECT COUNT(*) FROM pareto_comparisons), "
                       "(SELECT COUNT(*) FROM frontier_cells), (SELECT COUNT(*) FROM scores)"),
            (Rows{{"0", "0", "0", "3"}}));
}

TEST_F(CandidateRegistryTest, AFrameWithAFailureGivesAFailedRolloutJob) {
  auto list = three_candidates();
  list[1]["sensor_frames"][0]["failure"] = Json{{"failure_type", "container_error"},
                                                {"reason_code", "timeout"},
                                                {"message", "timed out"},
                                                {"retryable", true},
                                                {"mutated", false},
                                                {"details", Json::object()}};
  ASSERT_OK(persist(list));
  const auto job = rows(db(), "SELECT status, json_extract(failure_json, '$.reason_code') "
                              "FROM rollout_jobs WHERE candidate_id = 'cand-b'");
  EXPECT_EQ(job, (Rows{{"failed", "timeout"}}));
}

// A best-train cell holds its candidate's vector byte for byte as the cell's record written
// from that vector parsed gives it, in both of its columns, also after a new candidate at the
// best score moves the ranks after its own; means that take every digit of a double among them.
TEST_F(CandidateRegistryTest, FrontierCellsHoldTheirVectorsAsTheirRecordsWriteThem) {
  const auto thirds = [](std::string_view id, std::string_view parent) {
    const std::string prefix = "frame-" + std::string(id);
    return candidate(id, parent,
                     {scored_frame(prefix + "-1", id, "candidate_full_train", 1.0),
                      scored_frame(prefix + "-2", id, "candidate_full_train", 0.0),
                      scored_frame(prefix + "-3", id, "candidate_full_train", 0.0)});
  };
  const auto expect_cells_as_records = [&](const Rows& ranks, const char* what) {
    EXPECT_EQ(rows(db(), "SELECT candidate_id, rank FROM frontier_cells ORDER BY rank"), ranks)
        << what;
    const Rows cells = rows(
        db(), "SELECT f.candidate_id, f.rank, f.cell_json, f.score_vector_json, "
              "v.score_vector_json, c.parent_id, c.source FROM frontier_cells AS f "
              "JOIN score_vectors AS v ON v.run_id = f.run_id AND v.candidate_id = f.candidate_id "
              "AND v.evaluation_stage = 'candidate_full_train' "
              "JOIN candidates AS c ON c.run_id = f.run_id AND c.candidate_id = f.candidate_id "
              "ORDER BY f.rank");
    ASSERT_EQ(cells.size(), ranks.size()) << what;
    for (const auto& cell : cells) {
      const Json vector = parse_json(cell[4]).value();
      const auto record = FrontierCellRecord::from_input(
          {.parent_candidate_id =
               cell[5] == "NULL" ? std::nullopt : std::optional<std::string>(cell[5]),
           .score_vector = vector,
           .frontier_name = std::string(kTrainRewardBestFrontier),
           .candidate_id = cell[0],
           .source = cell[6],
           .status = "active",
           .split = "train",
           .objective = "score",
           .rank = std::stoull(cell[1]),
           .score = 1.0 / 3.0});
      EXPECT_EQ(cell[2], record::canonical_text(record)) << what << ": " << cell[0];
      EXPECT_EQ(cell[3], write_canonical(vector)) << what << ": " << cell[0];
    }
  };
  ASSERT_OK(persist({candidate("cand-a", std::nullopt,
                               {scored_frame("frame-a", "cand-a", "seed_full_train", 0.1)}),
                     thirds("cand-m", "cand-a"), thirds("cand-t", "cand-a")}));
  expect_cells_as_records({{"cand-m", "1"}, {"cand-t", "2"}}, "two tied candidates");
  ASSERT_OK(persist({thirds("cand-g", "cand-m")}));
  expect_cells_as_records({{"cand-g", "1"}, {"cand-m", "2"}, {"cand-t", "3"}},
                          "a third one ahead of both");
  EXPECT_EQ(column(db(), "SELECT COUNT(*) FROM plan_links WHERE relation = 'frontier_membership'"),
            std::vector<std::string>{"3"});
}

// The best-train cells and their links after each call of a run whose compared scores move
// around the best one are what one call of every candidate into an empty store leaves: a
// call whose best score stays places them from the stored cells, others find them from every
// vector.
TEST_F(CandidateRegistryTest, TheBestTrainFrontierAfterEachCallIsWhatAWholeProjectionLeaves) {
  // A candidate's frames in `stage`, frame i scoring values[i]: a frame stored again under its
  // id replaces its score.
  const auto scored = [](std::string_view id, std::optional<std::string_view> parent,
                         std::vector<std::pair<std::string_view, double>> values) {
    Json frames = Json::array();
    for (std::size_t i = 0; i < values.size(); ++i)
      frames.push_back(scored_frame(fmt::format("frame-{}-{}", id, i), id, values[i].first,
                                    values[i].second));
    return candidate(id, parent, std::move(frames));
  };
  constexpr std::string_view kChild = "candidate_full_train";
  std::vector<Json> all{scored("cand-a", std::nullopt, {{"seed_full_train", 0.9}}),
                        scored("cand-b", "cand-a", {{kChild, 0.5}}),
                        scored("cand-c", "cand-a", {{kChild, 0.9}}),
                        scored("cand-d", "cand-a", {{kChild, 0.3}})};
  ASSERT_OK(persist(all));
  struct Case {
    const char* what;
    Json candidate;
    Rows ranks;
  };
  const Case cases[] = {
      {"a new candidate at the best ahead of a member",
       scored("cand-ab", "cand-a", {{kChild, 0.9}}),
       {{"cand-a", "1"}, {"cand-ab", "2"}, {"cand-c", "3"}}},
      {"a trailing candidate staying below the best", scored("cand-d", "cand-a", {{kChild, 0.4}}),
       {{"cand-a", "1"}, {"cand-ab", "2"}, {"cand-c", "3"}}},
      {"a member's vector changed at the best",
       scored("cand-c", "cand-a", {{kChild, 0.9}, {kChild, 0.9}}),
       {{"cand-a", "1"}, {"cand-ab", "2"}, {"cand-c", "3"}}},
      {"a member falling below the best others hold",
       scored("cand-ab", "cand-a", {{kChild, 0.2}}), {{"cand-a", "1"}, {"cand-c", "2"}}},
      {"a trailing candidate rising above the best", scored("cand-b", "cand-a", {{kChild, 1.5}}),
       {{"cand-b", "1"}}},
      {"the best's only member falling", scored("cand-b", "cand-a", {{kChild, 0.1}}),
       {{"cand-a", "1"}, {"cand-c", "2"}}},
      {"a candidate at the best in two stages",
       scored("cand-d", "cand-a", {{kChild, 0.9}, {"seed_full_train", 0.9}}),
       {{"cand-a", "1"}, {"cand-c", "2"}, {"cand-d", "4"}}},
      {"a new candidate at the best after one with two vectors at it",
       scored("cand-e", "cand-a", {{kChild, 0.9}}),
       {{"cand-a", "1"}, {"cand-c", "2"}, {"cand-d", "4"}, {"cand-e", "5"}}},
  };
  for (const Case& test_case : cases) {
    ASSERT_OK(persist({test_case.candidate}));
    EXPECT_EQ(rows(db(), "SELECT candidate_id, rank FROM frontier_cells ORDER BY rank"),
              test_case.ranks)
        << test_case.what;
    const auto kept = std::find_if(all.begin(), all.end(), [&](const Json& c) {
      return c["candidate_id"] == test_case.candidate["candidate_id"];
    });
    if (kept == all.end()) {
      all.push_back(test_case.candidate);
    } else {
      *kept = test_case.candidate;
    }
    const std::string name = "whole-" + std::to_string(&test_case - cases) + ".sqlite";
    WorkspaceStore whole = open_store(dir_ / name);
    start_run(whole, "run-1");
    ASSERT_OK(record_objective_set(whole, "run-1", score_objective_set()));
    ASSERT_OK(persist_candidate_registry(whole, "run-1", all));
    EXPECT_TRUE(scored_rows(db()) == scored_rows(whole.connection())) << test_case.what;
    EXPECT_EQ(column(db(), "SELECT COUNT(*) FROM plan_links WHERE relation = "
                           "'frontier_membership'"),
              std::vector<std::string>{
                  std::to_string(column(db(), "SELECT DISTINCT candidate_id FROM frontier_cells")
                                     .size())})
        << test_case.what;
  }
}

// A call whose candidates rise above the stored best leaves the cells and links of one call of
// every candidate into an empty store, and its new cells take their rowids after the stored ones
// in candidate order, as the cells a rebuild writes before it deletes the others do.
TEST_F(CandidateRegistryTest, ANewBestLeavesWhatAWholeProjectionLeavesWithItsCellsWrittenLast) {
  constexpr std::string_view kChild = "candidate_full_train";
  const auto one = [&](std::string_view id, std::optional<std::string_view> parent,
                       std::string_view stage, double value) {
    return candidate(id, parent, {scored_frame(fmt::format("frame-{}", id), id, stage, value)});
  };
  struct Case {
    const char* what;
    std::vector<Json> call;
    Rows cells;  // candidate, rank and rowid after the stored cells' last
  };
  const Case cases[] = {
      {"one candidate above the best", {one("cand-b", "cand-a", kChild, 1.5)},
       {{"cand-b", "1", "1"}}},
      {"two at a new best, one below it, one of them a member before",
       {one("cand-a", std::nullopt, "seed_full_train", 2.0), one("cand-d", "cand-a", kChild, 2.0),
        one("cand-e", "cand-a", kChild, 1.0)},
       {{"cand-a", "1", "1"}, {"cand-d", "2", "2"}}},
      {"a member above the best it shared, its cell kept in its row",
       {one("cand-d", "cand-a", kChild, 3.0)},
       {{"cand-d", "1", "0"}}},
  };
  std::vector<Json> all{one("cand-a", std::nullopt, "seed_full_train", 0.9),
                        one("cand-b", "cand-a", kChild, 0.5), one("cand-c", "cand-a", kChild, 0.9),
                        one("cand-d", "cand-a", kChild, 0.9)};
  ASSERT_OK(persist(all));
  for (const Case& test_case : cases) {
    const std::string last = column(db(), "SELECT MAX(rowid) FROM frontier_cells").at(0);
    ASSERT_OK(persist(test_case.call));
    EXPECT_EQ(rows(db(), "SELECT candidate_id, rank, rowid - " + last +
                             " FROM frontier_cells ORDER BY rowid"),
              test_case.cells)
        << test_case.what;
    for (const Json& c : test_case.call) {
      const auto kept = std::find_if(all.begin(), all.end(), [&](const Json& stored) {
        return stored["candidate_id"] == c["candidate_id"];
      });
      if (kept == all.end()) all.push_back(c);
      else *kept = c;
    }
    WorkspaceStore whole =
        open_store(dir_ / ("whole-" + std::to_string(&test_case - cases) + ".sqlite"));
    start_run(whole, "run-1");
    ASSERT_OK(record_objective_set(whole, "run-1", score_objective_set()));
    ASSERT_OK(persist_candidate_registry(whole, "run-1", all));
    const auto frontier = [](SqliteConnection& connection) {
      return rows(connection,
                  "SELECT frontier_cell_id, candidate_id, rank, score, cell_json FROM "
                  "frontier_cells ORDER BY frontier_cell_id");
    };
    const auto links = [](SqliteConnection& connection) {
      return rows(connection, "SELECT plan_link_id, link_json FROM plan_links WHERE relation = "
                              "'frontier_membership' ORDER BY plan_link_id");
    };
    EXPECT_EQ(frontier(db()), frontier(whole.connection())) << test_case.what;
    EXPECT_EQ(links(db()), links(whole.connection())) << test_case.what;
  }
}

// The registry given one candidate at a time (as the run's end gives it) leaves the rows the
// list leaves, over an empty run and over one whose frames it stores again with compacted
// metadata; a refused candidate midway leaves the rows as they were.
TEST_F(CandidateRegistryTest, CandidatesGivenOneAtATimeLeaveWhatTheListLeaves) {
  // Each candidate as its whole value, or (odd positions) with its frames as records beside it.
  const auto streamed = [](WorkspaceStore& target, const std::vector<Json>& list) -> Result<void> {
    auto projection = TAVRO_TRY(CandidateRegistryProjection::begin(target, "run-1"));
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Json* frames = json_member(list[i], "sensor_frames");
      if (i % 2 == 0 || frames == nullptr) {
        TAVRO_TRY_VOID(projection.add(list[i]));
        continue;
      }
      std::vector<SensorFrame> records;
      for (const Json& f : *frames) records.push_back(TAVRO_TRY(record::from_json<SensorFrame>(f)));
      TAVRO_TRY_VOID(projection.add(RegistryCandidate{list[i], records}));
    }
    return projection.commit();
  };
  std::vector<Json> first = three_candidates();
  first[1]["sensor_frames"].push_back(scored_frame("frame-b2", "cand-b", "candidate_minibatch", 0.4));
  first.push_back(candidate("cand-d", "cand-c",
                            {scored_frame("frame-d", "cand-d", "candidate_full_train", 0.95)}));
  std::vector<Json> compacted = first;
  for (Json& c : compacted)
    for (Json& f : c["sensor_frames"]) f["metadata"] = Json{{"storage_compacted", true}};

  WorkspaceStore other = open_store(dir_ / "other.sqlite");
  start_run(other, "run-1");
  ASSERT_OK(record_objective_set(other, "run-1", score_objective_set()));
  for (const std::vector<Json>* list : {&first, &compacted}) {
    ASSERT_OK(persist(*list));
    ASSERT_OK(streamed(other, *list));
    const auto dump = dump_without_updated_at(db());
    const auto given = dump_without_updated_at(other.connection());
    for (const auto& [table, table_rows] : dump)
      if (table != "workspace_metadata" && table != "optimization_runs") {
        EXPECT_EQ(table_rows, given.at(table)) << table;
      }
  }

  const auto before = dump_without_updated_at(other.connection());
  std::vector<Json> refused = first;
  refused[0]["status"] = "rejected";
  refused.insert(refused.begin() + 2, Json{{"candidate_id", " "}});
  EXPECT_EQ(error_text(streamed(other, refused)),
            "configuration error: candidate record missing candidate_id");
  EXPECT_EQ(dump_without_updated_at(other.connection()), before);
}

}  // namespace
}  // namespace tavro_optimizer_platform::workspace
