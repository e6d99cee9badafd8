/*
 * Checks limit projection and the limit estimate update against a real workspace, opened afresh
 * for each test in a temporary directory and run on a fake clock. The base fixture covers a plain
 * run: the first projection, counters handed in instead of read, and a run whose limits are gone.
 * The derived fixture turns on the budget limits and adds helpers that admit, settle, time and
 * checkpoint work. Its tests change the workspace step by step and require the projection built
 * from kept rows to equal one that reads everything anew, and they check how little the kept one
 * has to read.
 */
#include "tavro_gepa/run/limit_update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/limits/budget_store.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace tp = tavro_optimizer_platform;
namespace ws = tavro_optimizer_platform::workspace;
using namespace std::chrono_literals;

class LimitUpdateTest : public ::testing::Test {
 protected:
  // The order matters: the home and current directory are set before the run is opened, and tune
  // runs before the config is moved into it, because later changes to the local config would no
  // longer reach the run. GoogleTest calls SetUp after construction, so an overriding tune is the
  // one that gets called.
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    env_.set_current_dir(dir_.path());
    auto config = tp::TavroOptimizerConfig::defaults();
    config.run.run_id = "run_l";
    config.run.output_dir = dir_.path() / "runs";
    tune(config);
    auto opened = open_gepa_run_context(std::move(config), {}, env_);
    ASSERT_TRUE(opened) << opened.error().to_string();
    context_.emplace(std::move(*opened));
  }

  virtual void tune(tp::TavroOptimizerConfig&) {}

  std::size_t estimate_events() {
    std::size_t n = 0;
    for (const auto& r : context_->events.records()) n += r.event_type == kLimitEstimateEvent;
    return n;
  }

  // Members are destroyed in reverse order, so the context goes first, while the environment and
  // the directory it was opened with still exist. Keep context_ last.
  tp::test_support::TempDir dir_{"limit_update"};
  tp::FakeEnv env_;
  std::optional<GepaRunContext> context_;
};

TEST_F(LimitUpdateTest, ProjectsFromTheWorkspaceAndKeepsTheThrottleInTheContext) {
  auto snapshot = project_gepa_run_limits(context_->workspace, context_->config, env_);
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  bool generations = false;
  for (const auto& status : snapshot->limits) {
    generations = generations || status.definition.limit_id == "run_l:generations";
  }
  EXPECT_TRUE(generations);

  auto update = update_gepa_limit_estimate(*context_, 3, env_);
  ASSERT_TRUE(update) << update.error().to_string();
  EXPECT_TRUE(update->projected);
  EXPECT_FALSE(update->warning);
  // A projection leaves its time and the sequence number it was called with in the context, where
  // the next call finds them.
  ASSERT_TRUE(context_->last_limit_projection_at);
  EXPECT_EQ(context_->last_limit_projection_sequence, 3u);
  // Without an estimate on the feed the run is not throttled yet.
  auto again = update_gepa_limit_estimate(*context_, 4, env_);
  // The clock has not moved since the first call. Whether this one projects depends on the first
  // having put an estimate event on the feed, so both outcomes are accepted as long as they agree
  // with the event count.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->projected, estimate_events() == 0);
}

// The counters a persister hands over must project exactly what the stored cursor would.
TEST_F(LimitUpdateTest, CountersOfTheStoredCursorProjectAsTheStoredCursorDoes) {
  GepaCursor cursor;
  cursor.generation = 2;
  // Three candidates at generation 2 correspond to the counters {2, 3} given below. The clock
  // stands still between the projections, so a difference can come only from the counters.
  cursor.candidates = Json::array({Json::object(), Json::object(), Json::object()});
  GepaCursorSave save;
  save.run_id = "run_l";
  save.phase = GepaCursorPhase::GenerationStart;
  save.status = "running";
  auto saved = save_gepa_cursor(context_->workspace, cursor, save, env_);
  ASSERT_TRUE(saved) << saved.error().to_string();
  auto read = project_gepa_run_limits(context_->workspace, context_->config, env_);
  auto given = project_gepa_run_limits(context_->workspace, context_->config, env_,
                                       GepaCursorCounters{2, 3});
  auto other = project_gepa_run_limits(context_->workspace, context_->config, env_,
                                       GepaCursorCounters{0, 0});
  ASSERT_TRUE(read && given && other);
  EXPECT_EQ(tp::record::to_json(*given), tp::record::to_json(*read));
  // The counters do reach the projection, so the case above is not vacuous.
  EXPECT_NE(tp::record::to_json(*other), tp::record::to_json(*read));
}

TEST_F(LimitUpdateTest, RunWithoutLimitsIsAWarning) {
  // Takes the limits away from a run that is already open. The update must still succeed, saying
  // in a warning what it lacks, and must neither project nor write an event.
  auto statement = context_->workspace.connection().prepare("DELETE FROM run_limits WHERE run_id = ?1");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->bind(1, std::string_view("run_l")));
  ASSERT_TRUE(statement->run());
  auto update = update_gepa_limit_estimate(*context_, 1, env_);
  ASSERT_TRUE(update) << update.error().to_string();
  EXPECT_FALSE(update->projected);
  ASSERT_TRUE(update->warning);
  EXPECT_NE(update->warning->find("run_limits"), std::string::npos) << *update->warning;
  EXPECT_EQ(estimate_events(), 0u);
}

// A run with every budget limit, so that admissions, commits, reservations and timings all
// take part in the projection.
class KeptLimitProjectionTest : public LimitUpdateTest {
 protected:
  // The maxima are far above what the tests use, so admissions are not refused: the longest test
  // admits 9 rollouts of the 400.
  void tune(tp::TavroOptimizerConfig& config) override {
    config.gepa.max_cost_usd = 50.0;
    config.gepa.max_time_seconds = 3600;
    config.gepa.max_total_tokens = 100000;
    config.gepa.max_total_rollouts = 400;
  }

  // Stores a running effect for a reservation to refer to. The number goes into the idempotency
  // key, so callers give a different one for each effect. EXPECT is used here and in the other
  // helpers that return a value, because a GoogleTest ASSERT needs a void function.
  std::string effect(int n) {
    auto record = tp::runtime_records::RuntimeEffectRecord::from_input(
        {.run_id = "run_l", .effect_kind = "container_rollout", .lane = "rollout",
         .status = "running", .subject_type = "candidate", .subject_id = "c",
         .idempotency_key = "effect" + std::to_string(n), .cache_key = std::nullopt,
         .job_id = std::nullopt, .budget_reservation_id = std::nullopt,
         .failure_class = std::nullopt, .payload = Json::object(), .metadata = {},
         .attempt = 0},
        env_);
    EXPECT_TRUE(ws::record_runtime_effect(context_->workspace, record));
    return record.runtime_effect_id;
  }

  // Read from the workspace at each call, so that admissions and settlements work with the stored
  // limits.
  tp::RunLimitsRecord limits() {
    auto limits = ws::required_run_limits(context_->workspace, "run_l");
    EXPECT_TRUE(limits) << limits.error().to_string();
    return *limits;
  }

  // Admits an effect of `rollouts` rollouts; its reservation stays open.
  tp::BudgetReservationRecord admit(int n, std::uint64_t rollouts) {
    const std::string id = effect(n);
    // Estimates grow with the rollouts: 4 rollouts reserve 0.4 USD, 200 tokens and 20 seconds.
    // settle reports less, so replacing a reservation by its actual usage visibly changes the
    // totals.
    const tp::RuntimeEffectBudgetEstimate estimate{.max_cost_usd = 0.1 * double(rollouts),
                                                   .max_total_tokens = 50 * rollouts,
                                                   .max_rollouts = rollouts,
                                                   .max_wall_seconds = 5 * rollouts};
    const tp::JsonObject metadata;
    // An immediate transaction takes SQLite's write lock at the start, so the budget cannot be
    // changed by another writer between the check and the reservation.
    auto tx = tp::SqliteTransaction::begin(context_->workspace.connection(),
                                           tp::SqliteTransactionKind::Immediate);
    EXPECT_TRUE(tx);
    auto admitted = tp::admit_budget_effect(context_->workspace.connection(), limits(),
                                            {.estimate = estimate, .runtime_effect_id = id,
                                             .effect_kind = "container_rollout", .lane = "rollout",
                                             .subject_type = "candidate", .subject_id = "c",
                                             .idempotency_key = id, .metadata = metadata},
                                            env_);
    EXPECT_TRUE(admitted && admitted->reservation);
    EXPECT_TRUE(tx->commit());
    // Moves the clock so that whatever is written next carries a later time than this admission.
    env_.advance(std::chrono::seconds(1));
    return *admitted->reservation;
  }

  // Closes a reservation with its actual usage: 4 rollouts report 0.28 USD and 124 tokens, against
  // the 0.4 USD and 200 tokens admit reserved for them. The caller passes the rollout count again,
  // as it is not taken from the reservation.
  void settle(const tp::BudgetReservationRecord& reservation, std::uint64_t rollouts) {
    tp::BudgetCompletion done;
    done.final_status = "completed";
    done.reported_cost_usd = 0.07 * double(rollouts);
    done.total_tokens = 31 * rollouts;
    done.rollout_count = rollouts;
    auto tx = tp::SqliteTransaction::begin(context_->workspace.connection(),
                                           tp::SqliteTransactionKind::Immediate);
    EXPECT_TRUE(tx);
    auto settled = tp::settle_budget_effect(context_->workspace.connection(), limits(),
                                            reservation, done, env_);
    EXPECT_TRUE(settled) << settled.error().to_string();
    EXPECT_TRUE(tx->commit());
    env_.advance(std::chrono::seconds(1));
  }

  // The store is a parameter so that a timing can also be written through a second connection. The
  // clock moves by whole seconds, so a fraction in `wall` would be recorded but not show between
  // start and finish. The kind doubles as the source effect id, and the callers use a different
  // kind for each timing.
  void time_phase(ws::WorkspaceStore& store, const std::string& kind, double wall) {
    const std::string started = tp::now_rfc3339(env_);
    env_.advance(std::chrono::seconds(static_cast<int>(wall)));
    auto timing = tp::runtime_records::RunPhaseTimingRecord::from_input(
        {.run_id = "run_l", .lane = "rollout", .kind = kind, .subject_type = "candidate",
         .subject_id = "c", .status = "completed", .started_at = started,
         .source_effect_id = kind, .stage = std::nullopt, .candidate_id = std::nullopt,
         .finished_at = tp::now_rfc3339(env_), .generation = std::nullopt,
         .item_count = std::nullopt, .wall_seconds = wall, .cost_usd = std::nullopt,
         .metadata = {}},
        env_);
    EXPECT_TRUE(ws::record_run_phase_timing(store, timing));
  }

  // Adds a candidate at each save, so the stored count keeps growing. cursor_ remains equal to
  // what was last saved, which lets the comparison take its counters from it.
  void save_cursor(std::uint64_t generation, GepaCursorPhase phase) {
    cursor_.generation = generation;
    cursor_.candidates.push_back(Json::object());
    GepaCursorSave save;
    save.run_id = "run_l";
    save.phase = phase;
    save.status = "running";
    ASSERT_TRUE(save_gepa_cursor(context_->workspace, cursor_, save, env_));
  }

  // The kept projection against the whole read at the same moment, events aside.
  void expect_kept_projection_is_the_whole_one() {
    // The clock moves on before the comparison, so a kept projection that reused figures depending
    // on the time would differ from the whole one. It then stands still while both are made.
    env_.advance(std::chrono::seconds(7));
    const GepaCursorCounters counters{cursor_.generation, cursor_.candidates.size()};
    auto kept = project_gepa_run_limits_kept(*context_, env_, counters);
    auto whole = project_gepa_run_limits(context_->workspace, context_->config, env_, counters);
    ASSERT_TRUE(kept) << kept.error().to_string();
    ASSERT_TRUE(whole) << whole.error().to_string();
    // The kept projection leaves events out and the whole one carries them. They are cleared
    // before the rest is compared, after a check that there were some, which shows that the whole
    // read did include them.
    EXPECT_TRUE(kept->events.empty());
    EXPECT_FALSE(whole->events.empty());
    whole->events.clear();
    EXPECT_EQ(tp::write_canonical(tp::record::to_json(*kept)),
              tp::write_canonical(tp::record::to_json(*whole)));
  }

  // A checkpoint of another kind, created `seconds_ago` before the present moment.
  void record_boundary(std::uint64_t sequence, std::uint64_t generation, int seconds_ago,
                       std::uint64_t candidates = 1) {
    tp::checkpoints::CheckpointRecordInput input;
    input.sequence_number = sequence;
    input.checkpoint_kind = "generation_boundary";
    input.status = "completed";
    input.run_state = "generation_start";
    input.generation = generation;
    input.candidate_count = candidates;
    input.snapshot = Json{{"schema_version", "boundary.v1"}};
    auto record = tp::checkpoints::CheckpointRecord::from_input(std::move(input), env_);
    // The record has already been stamped with the present time. A second environment, set back by
    // the wanted seconds, formats the earlier one, so just this row is backdated and the test's
    // own clock does not run backwards.
    if (seconds_ago > 0) {
      tp::FakeEnv earlier;
      earlier.set_wall(env_.wall_now() - std::chrono::seconds(seconds_ago));
      record.created_at = tp::now_rfc3339(earlier);
    }
    ASSERT_TRUE(context_->workspace.record_checkpoint("run_l", record));
  }

  GepaCursor cursor_ = GepaCursor::create("run_l");
};

TEST_F(KeptLimitProjectionTest, ProjectsWhatTheWholeReadProjectsAfterEveryKindOfChange) {
  // Carries a reservation from one change to a later one: the changes build on each other and have
  // to run in the order listed.
  std::optional<tp::BudgetReservationRecord> open;
  // Declared outside the change that fills it, so the second connection stays open for the changes
  // after it.
  std::optional<ws::WorkspaceStore> other;
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"nothing yet", [] {}},
      {"an effect admitted", [&] { open = admit(1, 4); }},
      {"a generation started", [&] { save_cursor(1, GepaCursorPhase::GenerationStart); }},
      {"its phase timed", [&] { time_phase(context_->workspace, "rollout_batch", 3.0); }},
      {"the effect settled", [&] { settle(*open, 4); }},
      {"two effects admitted, one settled",
       [&] {
         // Effect 2 stays open while effect 3 is settled at once, so the comparison sees a
         // reserved and a committed amount side by side.
         open = admit(2, 2);
         settle(admit(3, 3), 3);
         time_phase(context_->workspace, "rollout_batch_b", 2.0);
       }},
      {"steps saved", [&] { for (int i = 0; i < 3; ++i) save_cursor(2, GepaCursorPhase::Heldout); }},
      {"another connection's timing",
       [&] {
         // The row arrives through another connection, so noticing the writes of the run's own
         // connection would not be enough to find it.
         auto opened = ws::WorkspaceStore::open(context_->workspace.path());
         ASSERT_TRUE(opened) << opened.error().to_string();
         other.emplace(std::move(*opened));
         time_phase(*other, "other_connection", 4.0);
       }},
      {"a settle rolled back",
       [&] {
         // The outer transaction keeps the commit inside settle from being final. The comparison
         // is made once while the settled rows are visible, and again by the loop after ROLLBACK
         // has removed them, so rows already kept must be dropped. `open` still names an unsettled
         // reservation, which the next change settles for good.
         ASSERT_TRUE(context_->workspace.connection().execute("BEGIN IMMEDIATE"));
         settle(*open, 2);
         expect_kept_projection_is_the_whole_one();
         ASSERT_TRUE(context_->workspace.connection().execute("ROLLBACK"));
       }},
      {"the open effect settled after all", [&] { settle(*open, 2); }},
      {"a generation ended", [&] { record_boundary(90, 2, 0); }},
      {"steps saved after it", [&] {
         for (int i = 0; i < 2; ++i) {
           env_.advance(std::chrono::seconds(3));
           save_cursor(3, GepaCursorPhase::GenerationStart);
         }
       }},
      {"a checkpoint created before the others", [&] { record_boundary(91, 3, 600); }},
      {"a checkpoint replaced under its id", [&] { record_boundary(90, 2, 0, 5); }},
      {"steps saved at the same moment", [&] {
         // The clock does not move between the two saves, so creation time alone cannot put them
         // in order.
         save_cursor(4, GepaCursorPhase::GenerationStart);
         save_cursor(4, GepaCursorPhase::ProposerWaiting);
       }},
  };
  for (const Change& change : changes) {
    // Names the change in failure messages, which would otherwise all point at the same lines of
    // the shared comparison.
    SCOPED_TRACE(change.name);
    change.apply();
    expect_kept_projection_is_the_whole_one();
  }
}

// Steps that only add checkpoints fold the new checkpoints' observations into the readings kept
// from the last projection; a checkpoint that goes before the others in history order makes
// them again.
TEST_F(KeptLimitProjectionTest, TheSearchLimitsFoldOnlyTheCheckpointsWrittenSince) {
  save_cursor(1, GepaCursorPhase::GenerationStart);
  expect_kept_projection_is_the_whole_one();
  // A copy, so that the state after the first projection can be compared with what later ones
  // leave in the context.
  const auto first = context_->search_limit_readings;
  ASSERT_TRUE(first.readings);
  for (int i = 0; i < 3; ++i) {
    env_.advance(std::chrono::seconds(2));
    save_cursor(1, GepaCursorPhase::ProposerWaiting);
  }
  expect_kept_projection_is_the_whole_one();
  const auto later = context_->search_limit_readings;
  EXPECT_EQ(later.summaries_stamp, first.summaries_stamp);
  // An unchanged stamp together with a count just 3 higher shows that the kept readings were
  // extended by the three new checkpoints, not built again from the whole history.
  EXPECT_EQ(later.summaries_folded, first.summaries_folded + 3);
  expect_kept_projection_is_the_whole_one();
  EXPECT_EQ(context_->search_limit_readings.readings, later.readings);

  // Sequence 0 goes before every row in history order.
  record_boundary(0, 1, 0);
  expect_kept_projection_is_the_whole_one();
  // A row that sorts before those already folded cannot simply be added at the end. The new stamp
  // shows that the readings were made afresh.
  EXPECT_NE(context_->search_limit_readings.summaries_stamp, first.summaries_stamp);
}

// The update reads only what was written since its last projection.
TEST_F(KeptLimitProjectionTest, TheUpdateReadsOnlyTheRowsWrittenSinceItsLastProjection) {
  for (int i = 0; i < 6; ++i) settle(admit(i, 1), 1);
  ASSERT_TRUE(update_gepa_limit_estimate(*context_, 1, env_));
  // Six effects with an admission, a reservation and a commit each make at least 18 rows for the
  // first projection. The count covers the latest projection and is not a running total, as the 3
  // expected at the end shows.
  EXPECT_GE(context_->limit_rows.rows_read(), 6u * 3u);
  settle(admit(9, 1), 1);
  // Gets past the throttle on estimates. An update that did not project would leave the row count
  // of the first one in place.
  env_.advance(std::chrono::seconds(61));
  auto update = update_gepa_limit_estimate(*context_, 2, env_);
  ASSERT_TRUE(update && update->projected);
  // The new admission, its reservation and its commit.
  EXPECT_EQ(context_->limit_rows.rows_read(), 3u);
}

}  // namespace
}  // namespace tavro_gepa
