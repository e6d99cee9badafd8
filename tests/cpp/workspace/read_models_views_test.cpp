// The per-run workspace views: the order of every reader, the derived seed rewards, the
// rollout-event lookup, and unreadable rows.
#include <gtest/gtest.h>

#include "read_models_fixture.hpp"
#include "tavro_optimizer_platform/limits/budget_store.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using namespace testing;

// The check is an EXPECT because ASSERT needs a function that returns void. The streamed error
// text is evaluated just on failure, so error() is not called on a good result. A failed read
// gives an empty list, which then also fails the caller's comparison.
template <typename T, typename F>
std::vector<std::string> ids(const Result<std::vector<T>>& records, F id) {
  EXPECT_TRUE(records) << records.error().to_string();
  std::vector<std::string> out;
  if (records)
    for (const T& r : *records) out.push_back(id(r));
  return out;
}

class ReadModelsViewTest : public test_support::TempDirTest {
 protected:
  // The base class sets up first, before dir_ is used for the database path.
  void SetUp() override {
    TempDirTest::SetUp();
    store_.emplace(open_store(dir_ / "workspace.sqlite"));
    add_run(*store_, "r");
  }
  WorkspaceStore& store() { return *store_; }
  // An optional lets the store be opened in SetUp and not in the constructor. store() dereferences
  // it unchecked, which is fine once SetUp has run.
  std::optional<WorkspaceStore> store_;
};

TEST_F(ReadModelsViewTest, SensorFramesAndRolloutsByStageCandidateExampleId) {
  add_candidate(store(), "r", "a");
  add_candidate(store(), "r", "b");
  // (id, candidate, example, stage), stored in an order the view must not keep.
  const std::array<std::array<const char*, 4>, 4> frames = {{{"f4", "b", "e1", "minibatch"},
                                                              {"f3", "a", "e2", "full_train"},
                                                              {"f2", "a", "e1", "full_train"},
                                                              {"f1", "b", "e1", "full_train"}}};
  for (const auto& f : frames) {
    // The rollout is built from the same frame, so both tables carry the same sort keys and must
    // come back in the same order.
    const SensorFrame sf = frame(f[0], f[1], "t", f[2], f[3], 0.5);
    insert_frame(store(), "r", sf);
    auto rollout = rollouts::RolloutRecord::from_sensor_frame(sf);
    ASSERT_TRUE(rollout);
    // The plain columns repeat the values the view sorts by, while rollout_json holds the record
    // it returns. A new frame has to fill in both.
    insert_row(store(), "rollouts",
               {{"run_id", "r"}, {"rollout_record_id", rollout->rollout_record_id},
                {"candidate_id", f[1]}, {"sensor_frame_id", f[0]}, {"example_id", f[2]},
                {"evaluation_stage", f[3]}, {"rollout_json", write_canonical(rollout->serialize())}});
  }
  WorkspaceView view(store());
  // "full_train" sorts before "minibatch", so f4 is last although it was stored first. Among the
  // others, candidate a comes before b, and example e1 before e2, giving f2, f3, f1.
  EXPECT_EQ(ids(view.sensor_frames("r"), [](const SensorFrame& f) { return f.sensor_frame_id; }),
            (std::vector<std::string>{"f2", "f3", "f1", "f4"}));
  EXPECT_EQ(ids(view.rollout_records("r"), [](const auto& r) { return r.sensor_frame_id; }),
            (std::vector<std::string>{"f2", "f3", "f1", "f4"}));
  EXPECT_TRUE(view.sensor_frames("other")->empty());
}

TEST_F(ReadModelsViewTest, TimeOrderedReadersBreakTiesById) {
  // x and z share a creation time and y is one second later, so the order is x, z, y. Neither the
  // insertion order nor the id alone would give that.
  add_candidate(store(), "r", "z", 0.1, Value::null(), "2026-01-01T00:00:01Z");
  add_candidate(store(), "r", "y", 0.1, Value::null(), "2026-01-01T00:00:02Z");
  add_candidate(store(), "r", "x", 0.1, Value::null(), "2026-01-01T00:00:01Z");
  WorkspaceView view(store());
  EXPECT_EQ(ids(view.candidate_records("r"),
                [](const Json& c) { return c.at("candidate_id").get<std::string>(); }),
            (std::vector<std::string>{"x", "z", "y"}));

  // Effects: planned time, then lane, then id.
  auto late = effect_record("r", "late", "running");
  auto early = effect_record("r", "early", "running");
  auto early_lane = effect_record("r", "lane", "running");
  // This effect has the same planned time as "early", so the lane decides: "proposer" sorts before
  // the lane that effect_record sets.
  early_lane.lane = "proposer";
  add_effect(store(), late, "2026-01-01T00:00:05Z");
  add_effect(store(), early, "2026-01-01T00:00:01Z");
  add_effect(store(), early_lane, "2026-01-01T00:00:01Z");
  EXPECT_EQ(ids(view.runtime_effect_records("r"), [](const auto& e) { return e.subject_id; }),
            (std::vector<std::string>{"lane", "early", "late"}));

  // Two limits rows with one update time: the id breaks the tie.
  auto first = limits_record("r");
  auto second = first;
  // Appending a letter makes the second id sort right after the first. It is stored first, so
  // insertion order would give the wrong result.
  second.run_limits_id = first.run_limits_id + "b";
  add_run_limits(store(), second, "2026-01-01T00:00:00Z");
  add_run_limits(store(), first, "2026-01-01T00:00:00Z");
  EXPECT_EQ(ids(view.run_limit_records("r"), [](const auto& l) { return l.run_limits_id; }),
            (std::vector<std::string>{first.run_limits_id, second.run_limits_id}));

  // The budget tables, written by the ledger's own writers.
  FakeEnv env;
  std::vector<std::string> expected_reservations;
  // The clock moves one second per round, so the records of "late" are older than those of
  // "early". Budget rows follow their own time, which here is the reverse of the planned times of
  // the effects.
  for (const auto* e : {&late, &early}) {
    env.advance(std::chrono::seconds(1));
    auto reservation = BudgetReservationRecord::from_input(
        {.estimate = {.max_cost_usd = 1.0}, .run_id = "r", .runtime_effect_id = e->runtime_effect_id,
         .status = "reserved"},
        env);
    // The reservation is written before the commit that names its id.
    ASSERT_TRUE(record_budget_reservation(store().connection(), reservation));
    expected_reservations.push_back(reservation.budget_reservation_id);
    auto commit = BudgetCommitRecord::from_input(
        {.cost_usd = 0.5, .run_id = "r", .runtime_effect_id = e->runtime_effect_id,
         .budget_reservation_id = reservation.budget_reservation_id},
        env);
    ASSERT_TRUE(record_budget_commit(store().connection(), commit));
  }
  EXPECT_EQ(ids(view.budget_reservation_records("r"), [](const auto& r) { return r.budget_reservation_id; }),
            expected_reservations);
  EXPECT_EQ(ids(view.budget_commit_records("r"), [](const auto& c) { return c.runtime_effect_id; }),
            (std::vector<std::string>{late.runtime_effect_id, early.runtime_effect_id}));
}

TEST_F(ReadModelsViewTest, ArtifactRefsByKindAndPathWithNegativeBytesAsZero) {
  // Sorting by kind first puts both manifests ahead of the report, although "a.json" is the
  // smallest path.
  for (auto [path, kind, bytes] : {std::tuple{"b.json", "manifest", 5}, std::tuple{"a.json", "report", -5},
                                   std::tuple{"c.json", "manifest", 7}})
    insert_row(store(), "artifact_refs",
               {{"run_id", "r"}, {"path", path}, {"kind", kind}, {"sha256", "s"}, {"bytes", bytes},
                {"retention", "keep"}});
  WorkspaceView view(store());
  auto refs = view.artifact_refs("r");
  EXPECT_EQ(ids(refs, [](const ArtifactRef& a) { return a.path; }),
            (std::vector<std::string>{"b.json", "c.json", "a.json"}));
  // The stored size is -5, but the field is unsigned. A plain conversion would wrap to a huge
  // number, so the reader gives 0.
  EXPECT_EQ(refs->back().bytes, 0u);
  EXPECT_EQ(refs->front().bytes, 5u);
}

TEST_F(ReadModelsViewTest, SeedRewardsAreDerivedFromFramesUntilOneIsStored) {
  add_candidate(store(), "r", "a");
  insert_frame(store(), "r", frame("f2", "a", "t2", "e2", "full_train", 0.25));
  insert_frame(store(), "r", frame("f1", "a", "t1", "e1", "full_train", 0.75));
  WorkspaceView view(store());
  // The watcher starts after the fixture's writes, so a commit it sees would come from the view.
  CommitWatcher watcher(store().path());
  auto derived = view.candidate_seed_reward_records("r");
  EXPECT_EQ(ids(derived, [](const Json& j) { return j.at("sensor_frame_id").get<std::string>(); }),
            (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(derived->at(0).at("schema_version"), "candidate_seed_reward.v1");
  EXPECT_FALSE(watcher.saw_commit());
  // The derived rewards are returned but not saved, so the table is still empty after the read.
  EXPECT_EQ(column(store().connection(), "SELECT COUNT(*) FROM candidate_seed_rewards").at(0), "0");

  // One stored row is enough to switch off the derivation for this run. Two frames exist, but a
  // single record comes back, and it is the text of reward_json, not a value worked out from f1.
  insert_row(store(), "candidate_seed_rewards",
             {{"run_id", "r"}, {"candidate_id", "a"}, {"seed_id", "t9"}, {"evaluation_stage", "full_train"},
              {"sensor_frame_id", "f1"}, {"reward_json", "{\"stored\":true}"}});
  auto stored = view.candidate_seed_reward_records("r");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->at(0), test_support::parse(R"({"stored":true})"));
}

TEST_F(ReadModelsViewTest, RolloutEventsByRolloutIdOrRecordId) {
  add_candidate(store(), "r", "a");
  insert_frame(store(), "r", frame("f1", "a", "t", "e", "full_train", 0.5));
  // The rollout has two names, its record id "rec1" and its rollout id "container-7". Events carry
  // just the record id, so a lookup by the other name has to go through this row.
  insert_row(store(), "rollouts",
             {{"run_id", "r"}, {"rollout_record_id", "rec1"}, {"rollout_id", "container-7"},
              {"sensor_frame_id", "f1"}});
  rollouts::RolloutEventRecord event;
  event.schema_version = std::string(rollouts::kRolloutEventRecordSchema);
  event.rollout_record_id = "rec1";
  event.event = Json::object();
  // Events are stored as 2, 1, 3 and must come back by sequence number.
  for (int seq : {2, 1, 3}) {
    event.sequence_number = static_cast<std::uint64_t>(seq);
    event.rollout_event_id = "ev" + std::to_string(seq);
    insert_row(store(), "rollout_events",
               {{"run_id", "r"}, {"rollout_event_id", event.rollout_event_id}, {"rollout_record_id", "rec1"},
                {"sequence_number", seq}, {"event_record_json", write_canonical(event.serialize())}});
  }
  // An event whose rollout row is missing is never returned.
  exec(store().connection(), "PRAGMA foreign_keys = OFF");
  // Foreign keys are off for this insert, because "gone" has no rollout row and SQLite would
  // reject it.
  insert_row(store(), "rollout_events",
             {{"run_id", "r"}, {"rollout_event_id", "orphan"}, {"rollout_record_id", "gone"},
              {"sequence_number", 1}, {"event_record_json", write_canonical(event.serialize())}});
  // Turning the checks back on does not test rows that are already stored, so the orphan stays in
  // the table.
  exec(store().connection(), "PRAGMA foreign_keys = ON");
  WorkspaceView view(store());
  const std::vector<std::string> expected = {"ev1", "ev2", "ev3"};
  for (std::string_view name : {"container-7", "rec1"})
    EXPECT_EQ(ids(view.rollout_event_records_for_rollout("r", name),
                  [](const auto& e) { return e.rollout_event_id; }),
              expected)
        << name;
  // The orphan's own column says "gone", so a search of the events table alone would find it. The
  // empty result shows that the rollout row is required.
  EXPECT_TRUE(view.rollout_event_records_for_rollout("r", "gone")->empty());
}

TEST_F(ReadModelsViewTest, AnUnreadableRowFailsItsReaderNamingTableAndRow) {
  add_candidate(store(), "r", "a");
  insert_frame(store(), "r", frame("good", "a", "t", "e1", "full_train", 0.5));
  // The last argument replaces the stored frame JSON with cut-off text. The key columns stay
  // intact, which is how the error can still name the row.
  insert_frame(store(), "r", frame("bad", "a", "t", "e2", "full_train", 0.5), std::string("{\"x\":"));
  exec(store().connection(), "UPDATE candidates SET record_json = 'nope'");
  WorkspaceView view(store());
  struct Case {
    const char* name;
    Result<std::size_t> read;
    const char* names;
  };
  // The readers return lists of different types. Reducing each to its size lets them share one
  // Case struct, and an error is passed on unchanged. The result is taken by value so that its
  // error can be moved out.
  auto size_of = [](auto result) -> Result<std::size_t> {
    if (!result) return fail(std::move(result.error()));
    return result->size();
  };
  // The derived seed rewards are built from the frames, so the bad frame fails them too and the
  // error names the frame. The good frame does not lead to a partial list.
  const Case cases[] = {
      {"frames", size_of(view.sensor_frames("r")), "stored sensor_frames row run_id=\"r\" sensor_frame_id=\"bad\""},
      {"candidates", size_of(view.candidate_records("r")), "stored candidates row run_id=\"r\" candidate_id=\"a\""},
      {"derived seed rewards", size_of(view.candidate_seed_reward_records("r")), "sensor_frame_id=\"bad\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.read);
    EXPECT_TRUE(c.read.error().is<OptimizerError::Json>());
    EXPECT_NE(c.read.error().to_string().find(c.names), std::string::npos) << c.read.error().to_string();
  }
  // Readers of other tables are not affected.
  EXPECT_TRUE(view.rollout_records("r"));
  EXPECT_TRUE(view.artifact_refs("r"));
}

TEST_F(ReadModelsViewTest, GenericJsonReaderChecksItsParameters) {
  WorkspaceView view(store());
  // The reader supplies one value, the run id. A statement with a second parameter is refused with
  // an error and is not run with ?2 left as null, which would quietly match nothing.
  auto two = view.json_records("r", "SELECT record_json FROM candidates WHERE run_id = ?1 AND candidate_id = ?2");
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().is<OptimizerError::Sqlite>());
  EXPECT_NE(two.error().to_string().find("takes 2 parameters"), std::string::npos);
  add_candidate(store(), "r", "a");
  auto one = view.json_records("r", "SELECT record_json FROM candidates WHERE run_id = ?1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(ReadModelsViewTest, ViewsServeAReadOnlyStoreAndWriteNothing) {
  add_candidate(store(), "r", "a");
  insert_frame(store(), "r", frame("f1", "a", "t", "e", "full_train", 0.5));
  // A second, read-only connection opens the same file while the fixture's writable store stays
  // open.
  auto read_only = WorkspaceStore::open_read_only(store().path());
  ASSERT_TRUE(read_only) << read_only.error().to_string();
  CommitWatcher watcher(store().path());
  WorkspaceView view(*read_only);
  EXPECT_EQ(view.sensor_frames("r")->size(), 1u);
  // Deriving the rewards needs no write, so it works on a read-only store as well.
  EXPECT_EQ(view.candidate_seed_reward_records("r")->size(), 1u);
  // A table without rows for the run gives an empty list here too.
  EXPECT_TRUE(view.runtime_effect_admission_records("r")->empty());
  EXPECT_TRUE(view.run_phase_timing_records("r")->empty());
  EXPECT_FALSE(watcher.saw_commit());
}

}  // namespace
}  // namespace tavro_optimizer_platform::workspace
