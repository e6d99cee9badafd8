// The kept limit rows against the tables' full reads after each kind of change: appends,
// replacements, a deletion, a rolled-back write, another connection's commit, triggers gone.
#include "tavro_optimizer_platform/workspace/read_models/kept_limit_rows.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "read_models_fixture.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using namespace testing;

// Turns records into canonical JSON strings, so the comparisons check content and order together
// and a mismatch prints readable text. A caller holding a vector must name T, because deduction
// does not look through the conversion from vector to span.
template <typename T>
std::vector<std::string> texts(std::span<const T> records) {
  std::vector<std::string> out;
  for (const T& r : records) out.push_back(write_canonical(record::to_json(r)));
  return out;
}

// An absent finish or wall time is written as an empty Json value, so a missing number cannot
// compare equal to 0.
std::vector<std::string> timing_texts(std::span<const LimitTimingSample> timings) {
  std::vector<std::string> out;
  for (const LimitTimingSample& t : timings)
    out.push_back(write_canonical(Json{{"id", t.timing_id},
                                       {"started", t.started_at},
                                       {"finished", t.finished_at ? Json(*t.finished_at) : Json()},
                                       {"recorded", t.recorded_at},
                                       {"wall", t.wall_seconds ? Json(*t.wall_seconds) : Json()}}));
  return out;
}

class KeptLimitRowsTest : public test_support::TempDirTest {
 protected:
  // The base SetUp runs first because the store is opened under dir_. Both runs get eight effects,
  // and the helpers below pick one by index, so an index past 7 makes at() throw.
  void SetUp() override {
    TempDirTest::SetUp();
    store_.emplace(open_store(dir_ / "workspace.sqlite"));
    add_run(*store_, "r");
    add_run(*store_, "other");
    for (const char* run : {"r", "other"})
      for (int i = 0; i < 8; ++i) {
        auto effect = effect_record(run, "s" + std::to_string(i), "running");
        effect_ids_[run].push_back(effect.runtime_effect_id);
        add_effect(*store_, effect);
      }
  }
  WorkspaceStore& store() { return *store_; }

  // The kept rows of "r" equal the full reads of the four tables.
  void expect_same_as_full_reads(const KeptLimitRows& kept) {
    // The view is built anew on each call, so the expected rows come from the store as it stands
    // after the latest change.
    WorkspaceView view(store());
    auto reservations = view.budget_reservation_records("r");
    auto commits = view.budget_commit_records("r");
    auto admissions = view.runtime_effect_admission_records("r");
    auto timings = view.run_phase_timing_records("r");
    // A failed ASSERT here leaves just this helper; the calling test goes on with its next line.
    ASSERT_TRUE(reservations && commits && admissions && timings);
    EXPECT_EQ(texts(kept.reservations()), texts<BudgetReservationRecord>(*reservations));
    EXPECT_EQ(texts(kept.commits()), texts<BudgetCommitRecord>(*commits));
    EXPECT_EQ(texts(kept.admissions()), texts<RuntimeEffectAdmissionRecord>(*admissions));
    // The kept timings hold five fields, so the full timing records are cut down to the same five
    // before comparing.
    std::vector<LimitTimingSample> samples;
    for (const auto& t : *timings)
      samples.push_back({t.timing_id, t.started_at, t.finished_at, t.recorded_at, t.wall_seconds});
    EXPECT_EQ(timing_texts(kept.timings()), timing_texts(samples));
  }

  // Counts the rows of "r" over the four tables, which is what rows_read() must equal after a
  // refresh that read everything again.
  std::size_t stored_rows() {
    std::size_t n = 0;
    for (const char* table : {"budget_reservations", "budget_commits",
                              "runtime_effect_admissions", "run_phase_timings"})
      n += std::stoul(column(store().connection(),
                             std::string("SELECT COUNT(*) FROM ") + table + " WHERE run_id = 'r'")
                          .at(0));
    return n;
  }

  BudgetReservationRecord reservation(const char* run, int effect, std::string status,
                                      std::uint64_t rollouts = 2) {
    // The fake clock moves on before the record is made, so successive reservations are not built
    // at the same instant.
    env_.advance(std::chrono::seconds(1));
    return BudgetReservationRecord::from_input({.estimate = {.max_rollouts = rollouts},
                                                .run_id = run,
                                                .runtime_effect_id = effect_ids_[run].at(effect),
                                                .status = std::move(status)},
                                               env_);
  }
  void reserve(const char* run, int effect, std::string status = "reserved") {
    ASSERT_TRUE(record_budget_reservation(store(), reservation(run, effect, std::move(status))));
  }
  // Writes two rows: a "committed" reservation, then the commit that carries its id. The rollouts
  // argument sets the commit's count alone; the reservation keeps its default estimate of 2.
  // Passing the store in lets a test write through a second connection.
  void commit(WorkspaceStore& into, const char* run, int effect, std::uint64_t rollouts = 2) {
    auto settled = reservation(run, effect, "committed");
    ASSERT_TRUE(record_budget_reservation(into, settled));
    env_.advance(std::chrono::seconds(1));
    auto c = BudgetCommitRecord::from_input({.run_id = run,
                                             .runtime_effect_id = settled.runtime_effect_id,
                                             .budget_reservation_id = settled.budget_reservation_id,
                                             .rollout_count = rollouts},
                                            env_);
    ASSERT_TRUE(record_budget_commit(into, c));
  }
  void admit(const char* run, int effect) {
    env_.advance(std::chrono::seconds(1));
    auto a = RuntimeEffectAdmissionRecord::from_input(
        {.estimate = {.max_rollouts = 2},
         .run_id = run,
         .runtime_effect_id = effect_ids_[run].at(effect),
         .effect_kind = "container_rollout",
         .lane = "rollout",
         .subject_type = "candidate",
         .subject_id = "s",
         .idempotency_key = "k" + std::to_string(effect),
         .status = "admitted"},
        env_);
    ASSERT_TRUE(record_runtime_effect_admission(store(), a));
  }
  // The finish is fixed at 00:10:00, so started should be earlier, and wall is stored as given,
  // not worked out from the two times. Two calls with the same run and kind differ just in start
  // and wall time, which is how the first test writes "b" a second time.
  void time_phase(const char* run, const char* kind, std::string started, double wall) {
    auto t = runtime_records::RunPhaseTimingRecord::from_input(
        {.run_id = run,
         .lane = "rollout",
         .kind = kind,
         .subject_type = "candidate",
         .subject_id = "s",
         .status = "completed",
         .started_at = started,
         .source_effect_id = effect_ids_[run].at(0),
         .stage = std::nullopt,
         .candidate_id = std::nullopt,
         .finished_at = "2026-01-01T00:10:00Z",
         .generation = std::nullopt,
         .item_count = std::nullopt,
         .wall_seconds = wall,
         .cost_usd = std::nullopt,
         .metadata = {}},
        env_);
    ASSERT_TRUE(record_run_phase_timing(store(), t));
  }

  FakeEnv env_;
  std::map<std::string, std::vector<std::string>> effect_ids_;
  // Optional because the store can be opened only in SetUp, once the directory is there.
  std::optional<WorkspaceStore> store_;
};

TEST_F(KeptLimitRowsTest, RefreshReadsWhatChangedAndMatchesTheFullReadsAfterEveryKind) {
  struct Change {
    const char* name;
    std::function<void()> apply;
    bool whole;  // every row read again
  };
  // Lives outside the step that opens it, so the second connection stays open through the later
  // refreshes.
  std::optional<WorkspaceStore> other_connection;
  // The steps build on each other and share one keeper, so their order matters. The deletion, for
  // example, removes the commit that the settling step wrote.
  const std::vector<Change> changes = {
      {"first reservations", [&] { reserve("r", 0); reserve("r", 1); }, true},
      {"an admission appended", [&] { admit("r", 2); }, false},
      {"a reservation settled, its commit appended", [&] { commit(store(), "r", 0); }, false},
      {"timings, one starting before the other",
       [&] {
         time_phase("r", "b", "2026-01-01T00:05:00Z", 3.0);
         time_phase("r", "a", "2026-01-01T00:01:00Z", 2.0);
       },
       false},
      {"a timing replaced with another start",
       [&] { time_phase("r", "b", "2026-01-01T00:00:30Z", 4.0); }, false},
      {"another run's rows", [&] { reserve("other", 0); commit(store(), "other", 1); }, false},
      {"a commit deleted",
       [&] {
         ASSERT_TRUE(store().connection().execute("DELETE FROM budget_commits WHERE run_id = 'r'"));
       },
       false},
      {"another connection's commit",
       [&] {
         // Temp triggers belong to the connection that made them, so rows written through this one
         // fire none of the keeper's. The refresh has to notice the change another way and read
         // everything.
         other_connection.emplace(open_store(dir_ / "workspace.sqlite"));
         commit(*other_connection, "r", 3);
       },
       true},
      {"a row after the triggers are gone",
       [&] {
         // Dropped by its exact name before the write, so the new commit row leaves no note.
         // Renaming the trigger in the keeper makes this statement fail.
         ASSERT_TRUE(store().connection().execute(
             "DROP TRIGGER temp.kept_limit_rows_budget_commits_insert"));
         commit(store(), "r", 4);
       },
       true},
  };
  KeptLimitRows kept;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply();
    ASSERT_TRUE(kept.refresh(store(), "r"));
    expect_same_as_full_reads(kept);
    // The bound of 3 is tight. After the admission step "r" has two reservations and one
    // admission, so a full read would count 3 and fail. The step for the other run also writes
    // three rows, one reservation and then a settled reservation with its commit, so reading those
    // would fail too.
    if (change.whole) {
      EXPECT_EQ(kept.rows_read(), stored_rows());
    }
    else EXPECT_LT(kept.rows_read(), 3u);
  }
  // Nothing written since: nothing read.
  ASSERT_TRUE(kept.refresh(store(), "r"));
  EXPECT_EQ(kept.rows_read(), 0u);
}

TEST_F(KeptLimitRowsTest, ARefreshInsideARolledBackWriteIsNotTakenForTheTruth) {
  KeptLimitRows kept;
  reserve("r", 0);
  ASSERT_TRUE(kept.refresh(store(), "r"));
  ASSERT_TRUE(store().connection().execute("BEGIN IMMEDIATE"));
  reserve("r", 1);
  commit(store(), "r", 0);
  // On the same connection the open transaction's rows are visible, so the keeper now holds a
  // commit that the rollback will remove.
  ASSERT_TRUE(kept.refresh(store(), "r"));
  EXPECT_EQ(kept.commits().size(), 1u);
  ASSERT_TRUE(store().connection().execute("ROLLBACK"));
  // The keeper must drop what it took in during the transaction, although no new write has
  // happened since.
  ASSERT_TRUE(kept.refresh(store(), "r"));
  expect_same_as_full_reads(kept);
  EXPECT_TRUE(kept.commits().empty());
  EXPECT_EQ(kept.reservations().size(), 1u);
  // The rows of the rolled-back write leave no note behind either.
  reserve("r", 2);
  ASSERT_TRUE(kept.refresh(store(), "r"));
  expect_same_as_full_reads(kept);
  // Only the reservation for effect 2 is new. A note left from the rolled-back rows would raise
  // this count.
  EXPECT_EQ(kept.rows_read(), 1u);
}

TEST_F(KeptLimitRowsTest, TwoKeepersOnOneConnectionEachSeeEveryChange) {
  KeptLimitRows first;
  KeptLimitRows second;
  // Both keepers start from the empty tables, so the reservation that follows has to reach each of
  // them as a change.
  ASSERT_TRUE(first.refresh(store(), "r"));
  ASSERT_TRUE(second.refresh(store(), "r"));
  reserve("r", 0);
  // One keeper's refresh must not use up the change for the other, which would then miss the
  // reservation.
  ASSERT_TRUE(second.refresh(store(), "r"));
  ASSERT_TRUE(first.refresh(store(), "r"));
  expect_same_as_full_reads(first);
  expect_same_as_full_reads(second);
}

TEST_F(KeptLimitRowsTest, AnUnreadableRowFailsNamingItAndTheNextRefreshReadsAgain) {
  KeptLimitRows kept;
  reserve("r", 0);
  ASSERT_TRUE(kept.refresh(store(), "r"));
  // A lone brace is not complete JSON, so the row stays in the table but its record cannot be
  // parsed.
  ASSERT_TRUE(store().connection().execute(
      "UPDATE budget_reservations SET record_json = '{' WHERE run_id = 'r'"));
  auto failed = kept.refresh(store(), "r");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("budget_reservations"), std::string::npos)
      << failed.error().to_string();
  // The broken row has to go before a refresh can succeed. The new reservation then leaves one
  // stored row.
  ASSERT_TRUE(store().connection().execute("DELETE FROM budget_reservations WHERE run_id = 'r'"));
  reserve("r", 1);
  ASSERT_TRUE(kept.refresh(store(), "r"));
  expect_same_as_full_reads(kept);
  // After a failed refresh the keeper may not build on what it held, so the next one is expected
  // to count every stored row as read.
  EXPECT_EQ(kept.rows_read(), stored_rows());
}

}  // namespace
}  // namespace tavro_optimizer_platform::workspace
