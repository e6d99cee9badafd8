/*
 * Runs the budget steps against a real SQLite database. Admission reads the ledger sums inside a
 * transaction, writes its decision and, if the request fits, a reservation; settlement later
 * writes a commit and a release and closes that reservation. The sums over commits and open
 * reservations then feed the next decision, so the tests follow numbers from one step to the next.
 * A long test compares the spent sums kept on a connection with a plain aggregate over the rows
 * after many kinds of write. The remaining tests cover upserts, readers, missing transactions and
 * limits that an estimate leaves uncovered.
 */
#include "tavro_optimizer_platform/limits/budget_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "limits_test_support.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace tavro_optimizer_platform {
namespace {

using namespace std::chrono_literals;

// The base fixture supplies the database, its directory and the environment with the clock that
// all steps here share.
class BudgetStoreTest : public limits_test::BudgetDbTest {
 protected:
  RunLimitsRecord make_limits(std::optional<double> cost, std::optional<std::uint64_t> rollouts) {
    const JsonObject metadata;
    return RunLimitsRecord::from_input({.max_total_rollouts = rollouts,
                                        .max_cost_usd = cost,
                                        .run_id = "run_a",
                                        .stop_policy = "graceful_finish_generation",
                                        .metadata = metadata,
                                        .hard_limit = true},
                                       env_);
  }

  // One planning step in its own transaction.
  BudgetAdmission plan(const RunLimitsRecord& limits, const RuntimeEffectBudgetEstimate& estimate,
                       std::string_view effect_id) {
    // Immediate takes the write lock at the start, so no other connection can reserve budget
    // between the reading of the sums and the writing of the reservation.
    auto tx = SqliteTransaction::begin(db_, SqliteTransactionKind::Immediate);
    EXPECT_TRUE(tx);
    const JsonObject metadata{{"generation", 1}};
    auto admitted = admit_budget_effect(db_, limits,
                                        {.estimate = estimate,
                                         .runtime_effect_id = effect_id,
                                         .effect_kind = "container_rollout",
                                         .lane = "rollout",
                                         .subject_type = "candidate_examples",
                                         .subject_id = "cand_1",
                                         .idempotency_key = effect_id,
                                         .metadata = metadata},
                                        env_);
    EXPECT_TRUE(admitted) << admitted.error().to_string();
    // Commits for a refusal as well, because the rejected admission is itself a row worth keeping.
    EXPECT_TRUE(tx->commit());
    // Gives each planning step a later timestamp than the one before.
    env_.advance(1s);
    return std::move(*admitted);
  }

  // Takes the first column of the first row, so the statement has to return a single integer, as
  // COUNT(*) does.
  std::int64_t count(std::string_view table_sql) {
    auto s = db_.prepare(table_sql);
    EXPECT_TRUE(s && *s->step());
    return *s->column_int64(0);
  }
};

// Ceilings for a single rollout. No total is set, so the one used in requests is 100 + 20 = 120
// tokens.
RuntimeEffectBudgetEstimate per_rollout() {
  RuntimeEffectBudgetEstimate e;
  e.max_cost_usd = 0.1;
  e.max_prompt_tokens = 100;
  e.max_completion_tokens = 20;
  e.max_rollouts = 1;
  e.max_wall_seconds = 30;
  return e;
}

TEST_F(BudgetStoreTest, PlanRejectCompleteScenario) {
  const RunLimitsRecord limits = make_limits(1.0, 10);
  // Four rollouts hold 0.4 in cost, 400 prompt tokens, 80 completion tokens, 4 rollouts and 120
  // seconds.
  const RuntimeEffectBudgetEstimate batch = rollout_batch_estimate(per_rollout(), 4);

  const BudgetAdmission first = plan(limits, batch, "effect_1");
  const BudgetAdmission second = plan(limits, batch, "effect_2");
  ASSERT_TRUE(first.reservation && second.reservation);
  EXPECT_EQ(first.admission.status, "admitted");
  // The ledger stored with an admission is the state before its own reservation: the second batch
  // sees the 4 rollouts of the first, not 8.
  EXPECT_EQ(second.admission.ledger.reserved_rollouts, 4u);

  // 0.8 of 1.0 is held: a third batch of 0.4 does not fit.
  const BudgetAdmission third = plan(limits, batch, "effect_3");
  EXPECT_EQ(third.admission.status, "rejected");
  EXPECT_EQ(third.admission.rejection_reason, "budget_limit_exceeded");
  // Only 2 of the 10 rollouts are left, so 4 more would not fit either, but cost is checked first
  // and is the limit that gets named.
  EXPECT_EQ(third.breach, (BudgetLimitBreach{"max_cost_usd", "0.400000", "0.200000"}));
  // The amounts of the breach are added to the caller's metadata, and the caller's own keys stay
  // beside them.
  EXPECT_EQ(third.admission.metadata.at("available"), "0.200000");
  EXPECT_EQ(third.admission.metadata.at("generation"), 1);
  EXPECT_FALSE(third.reservation);
  EXPECT_EQ(budget_exceeded_error("run_a", *third.breach).to_string(),
            "budget exceeded run_id=run_a limit=max_cost_usd requested=0.400000 "
            "available=0.200000");
  EXPECT_EQ(count("SELECT COUNT(*) FROM budget_reservations"), 2);
  // The refusal leaves an admission row but no reservation, so it holds no budget.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_effect_admissions WHERE status = 'rejected'"), 1);

  // The first batch completes: its spend is committed and the rest released.
  BudgetCompletion done;
  done.final_status = "completed";
  // Less than the 0.4 held, so part of the cost goes back. No wall time is reported, and the
  // reserved 120 seconds will be booked as spent.
  done.reported_cost_usd = 0.25;
  done.prompt_tokens = 350;
  done.completion_tokens = 90;
  done.total_tokens = 440;
  done.rollout_count = 4;
  auto tx = SqliteTransaction::begin(db_, SqliteTransactionKind::Immediate);
  ASSERT_TRUE(tx);
  auto settled = settle_budget_effect(db_, limits, *first.reservation, done, env_);
  ASSERT_TRUE(settled) << settled.error().to_string();
  ASSERT_TRUE(tx->commit());
  EXPECT_FALSE(settled->exceeded);
  // 0.4 - 0.25 in binary floating point; the prompt tokens below give back 400 - 350.
  EXPECT_DOUBLE_EQ(settled->settlement.release.released_cost_usd, 0.15000000000000002);
  EXPECT_EQ(settled->settlement.release.released_prompt_tokens, 50u);

  auto ledger = budget_ledger_snapshot(db_, limits, env_);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->status, "within_limits");
  EXPECT_EQ(ledger->spent_cost_usd, 0.25);
  // Only the second batch is still held. With 0.25 spent and 0.4 reserved, 0.35 of the 1.0
  // remains, and likewise 10 - 4 - 4 = 2 rollouts.
  EXPECT_DOUBLE_EQ(ledger->reserved_cost_usd, 0.4);
  EXPECT_DOUBLE_EQ(*ledger->remaining_cost_usd, 0.35);
  EXPECT_EQ(ledger->spent_rollouts, 4u);
  EXPECT_EQ(ledger->reserved_rollouts, 4u);
  EXPECT_EQ(ledger->remaining_rollouts, 2u);
  EXPECT_EQ(ledger->spent_prompt_tokens, 350u);
  EXPECT_EQ(ledger->reserved_prompt_tokens, 400u);
  EXPECT_EQ(ledger->spent_wall_seconds, 120u);
  EXPECT_EQ(ledger->reserved_wall_seconds, 120u);

  auto reservations = budget_reservation_records(db_, "run_a");
  ASSERT_TRUE(reservations);
  ASSERT_EQ(reservations->size(), 2u);
  // Settling changed the first row in place; there are still two reservations, in the order they
  // were planned.
  EXPECT_EQ((*reservations)[0].status, "committed");
  EXPECT_EQ((*reservations)[1].status, "reserved");
  auto commits = budget_commit_records(db_, "run_a");
  ASSERT_TRUE(commits);
  ASSERT_EQ(commits->size(), 1u);
  // The commit read from the database equals the one settlement returned, so storing it loses
  // nothing.
  EXPECT_EQ((*commits)[0], settled->settlement.commit);
  auto admissions = runtime_effect_admission_records(db_, "run_a");
  ASSERT_TRUE(admissions);
  ASSERT_EQ(admissions->size(), 3u);
  EXPECT_EQ((*admissions)[2], third.admission);
  EXPECT_EQ(count("SELECT COUNT(*) FROM budget_releases WHERE release_reason = "
                  "'committed_unused_budget'"),
            1);
}

TEST_F(BudgetStoreTest, ExceededLimitIsReportedAfterTheRecordsAreWritten) {
  const RunLimitsRecord limits = make_limits(1.0, 10);
  const BudgetAdmission only = plan(limits, rollout_batch_estimate(per_rollout(), 4), "effect_1");
  BudgetCompletion done;
  done.final_status = "completed";
  // More than both the 0.4 held and the whole limit of 1.0. The money is already spent, so
  // settlement has to record it and cannot refuse.
  done.reported_cost_usd = 1.5;
  done.rollout_count = 4;
  auto tx = SqliteTransaction::begin(db_);
  auto settled = settle_budget_effect(db_, limits, *only.reservation, done, env_);
  // Going over the limit is part of a successful result, not an error, so the caller still commits
  // the transaction and the records below survive.
  ASSERT_TRUE(settled);
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(settled->exceeded, (BudgetLimitBreach{"max_cost_usd", "1.500000", "1.000000"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM budget_commits"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM budget_releases"), 1);
}

TEST_F(BudgetStoreTest, EmptyLedgerSumsAreZeroAndAMissingCostMakesItUnknown) {
  auto sums = budget_ledger_sums(db_, "run_a");
  ASSERT_TRUE(sums) << sums.error().to_string();
  // SQL's SUM over no rows is NULL, which must not be taken for an unknown cost: a run without
  // commits has spent exactly 0.0.
  EXPECT_EQ(sums->spent, (BudgetLedgerTotals{0.0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sums->reserved, (BudgetLedgerTotals{0.0, 0, 0, 0, 0, 0}));

  // One commit with a cost and one without. SUM skips NULLs and alone would give 0.5, hiding the
  // unknown part, so a single missing cost has to make the whole sum unknown.
  for (std::optional<double> cost : {std::optional<double>(0.5), std::optional<double>()}) {
    const BudgetCommitRecord commit = BudgetCommitRecord::from_input(
        {.cost_usd = cost, .run_id = "run_a",
         .runtime_effect_id = cost ? "with_cost" : "without_cost",
         .budget_reservation_id = "b", .prompt_tokens = 5, .metadata = {}},
        env_);
    ASSERT_TRUE(record_budget_commit(db_, commit));
  }
  sums = budget_ledger_sums(db_, "run_a");
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->spent.cost_usd, std::nullopt);
  // Token counts still add up, 5 + 5, while the cost is unknown.
  EXPECT_EQ(sums->spent.prompt_tokens, 10u);
  EXPECT_EQ(budget_ledger_snapshot(db_, make_limits(5.0, std::nullopt), env_)->status,
            "unknown_cost");
  // Another run's rows count nowhere.
  EXPECT_EQ(budget_ledger_sums(db_, "run_b")->spent.cost_usd, 0.0);
}

TEST_F(BudgetStoreTest, SaturatedCeilingsNeitherWrapNorOverflow) {
  RuntimeEffectBudgetEstimate huge;
  // SQLite integers are signed 64-bit, so this value does not fit in a column, and adding two of
  // the largest that do would make SUM fail with an integer overflow. The sum has to stop at
  // INT64_MAX.
  huge.max_prompt_tokens = UINT64_MAX;
  for (const char* effect : {"e1", "e2"}) {
    ASSERT_TRUE(record_budget_reservation(
        db_, BudgetReservationRecord::from_input(
                 {.estimate = huge, .run_id = "run_a", .runtime_effect_id = effect,
                  .status = "reserved", .metadata = {}},
                 env_)));
  }
  auto sums = budget_ledger_sums(db_, "run_a");
  ASSERT_TRUE(sums) << sums.error().to_string();
  EXPECT_EQ(sums->reserved.prompt_tokens, static_cast<std::uint64_t>(INT64_MAX));
}

// The spent side as the aggregate over the rows gives it.
BudgetLedgerTotals spent_from_rows(SqliteConnection& db, std::string_view run_id) {
  // Serves as the reference in the test below: it runs the aggregate directly and uses nothing
  // kept on the connection.
  auto row = db.prepare(budget_ledger_spent_sql());
  EXPECT_TRUE(row && row->bind(1, run_id) && *row->step());
  auto totals = read_budget_ledger_totals(*row, BudgetLedgerSide::Spent);
  EXPECT_TRUE(totals) << totals.error().to_string();
  return totals ? *totals : BudgetLedgerTotals{};
}

// The spent sums are kept on the connection between reads; after every kind of write, on this
// connection or another, they are what the aggregate over the rows gives.
TEST_F(BudgetStoreTest, KeptSpentSumsFollowEveryWrite) {
  // A second connection to the same database. Temporary triggers in SQLite belong to one
  // connection, so writes made here do not fire those of the first, and its kept sums have to
  // notice the change some other way.
  auto other = SqliteConnection::open(dir_ / "workspace.sqlite");
  ASSERT_TRUE(other);
  int next = 0;
  auto commit = [&](SqliteConnection& db, std::optional<double> cost, std::uint64_t tokens,
                    std::string_view run = "run_a") {
    // A new effect id each time makes every call a new row; with a repeated one the commit id
    // would repeat too.
    const std::string effect = "effect_" + std::to_string(++next);
    ASSERT_TRUE(record_budget_commit(
        db, BudgetCommitRecord::from_input({.cost_usd = cost, .run_id = run,
                                            .runtime_effect_id = effect,
                                            .budget_reservation_id = "b", .prompt_tokens = tokens,
                                            .total_tokens = tokens + 1, .rollout_count = 1,
                                            .wall_seconds = 2, .metadata = {}},
                                           env_)));
  };
  auto sql = [&](SqliteConnection& db, std::string_view text) {
    auto done = db.execute(text);
    ASSERT_TRUE(done) << text << ": " << done.error().to_string();
  };
  // The order matters, as each step works on the rows left by the ones before. Rows are picked out
  // by their token counts: the commit of 10 becomes 40, the one of 5 moves to run_b, and the one
  // of 3 later takes the odd wall times. The step past 2^53 covers sums that a double can no
  // longer hold exactly.
  const struct {
    const char* write;
    std::function<void()> apply;
  } steps[] = {
      {"no commit", [] {}},
      {"a commit without a cost", [&] { commit(db_, std::nullopt, 10); }},
      {"a commit with a cost", [&] { commit(db_, 0.25, 7); }},
      {"another run's commit", [&] { commit(db_, std::nullopt, 1000, "run_b"); }},
      {"an upsert of the first commit",
       [&] { sql(db_, "UPDATE budget_commits SET prompt_tokens = 40 WHERE prompt_tokens = 10"); }},
      {"a commit on another connection", [&] { commit(*other, std::nullopt, 5); }},
      {"a rolled back commit",
       [&] {
         // The 900 tokens are added and then undone, so anything kept alongside the row has to be
         // undone with it.
         sql(db_, "BEGIN");
         commit(db_, std::nullopt, 900);
         sql(db_, "ROLLBACK");
       }},
      {"a commit moved to another run",
       [&] { sql(db_, "UPDATE budget_commits SET run_id = 'run_b' WHERE prompt_tokens = 5"); }},
      {"every cost known (the sum of reals)",
       [&] { sql(db_, "UPDATE budget_commits SET cost_usd = 0.1 WHERE cost_usd IS NULL"); }},
      {"a deleted commit",
       [&] { sql(db_, "DELETE FROM budget_commits WHERE cost_usd = 0.25"); }},
      {"a commit without a cost again", [&] { commit(db_, std::nullopt, 3); }},
      {"a negative count",
       [&] { sql(db_, "UPDATE budget_commits SET wall_seconds = -4 WHERE prompt_tokens = 3"); }},
      {"a real count",
       [&] { sql(db_, "UPDATE budget_commits SET wall_seconds = 2.5 WHERE prompt_tokens = 3"); }},
      {"a count back to an integer",
       [&] { sql(db_, "UPDATE budget_commits SET wall_seconds = 2 WHERE prompt_tokens = 3"); }},
      {"a sum past 2^53", [&] { commit(db_, std::nullopt, (std::uint64_t{1} << 53) - 1); }},
      {"the large commit deleted on another connection",
       [&] { sql(*other, "DELETE FROM budget_commits WHERE prompt_tokens > 1000000"); }},
      {"a trigger dropped",
       [&] {
         // Without its insert trigger this connection no longer sees the next commit as it
         // happens, yet its sums must still include those 11 tokens.
         sql(db_, "DROP TRIGGER temp.kept_budget_spent_insert");
         commit(db_, std::nullopt, 11);
       }},
      {"every commit of the run deleted", [&] { sql(db_, "DELETE FROM budget_commits"); }},
  };
  // The sums are kept by a connection inside a write transaction (a reader outside one sums
  // the rows).
  auto sums_writing = [&](SqliteConnection& db, std::string_view run) {
    // Takes the write lock before reading and gives it up right after, so the two connections can
    // do this in turn without blocking each other.
    sql(db, "BEGIN IMMEDIATE");
    auto sums = budget_ledger_sums(db, run);
    sql(db, "COMMIT");
    EXPECT_TRUE(sums) << sums.error().to_string();
    return sums ? sums->spent : BudgetLedgerTotals{};
  };
  for (const auto& step : steps) {
    step.apply();
    // Both runs are checked after every step, since moving a commit lowers one sum and raises the
    // other.
    for (const char* run : {"run_a", "run_b"}) {
      const BudgetLedgerTotals kept = sums_writing(db_, run);
      // Kept sums against the rows on the same connection; the next lines ask the second
      // connection, first inside a write transaction and then outside one.
      EXPECT_EQ(kept, spent_from_rows(db_, run)) << step.write << ", " << run;
      EXPECT_EQ(sums_writing(*other, run), kept) << step.write << ", " << run;
      auto reading = budget_ledger_sums(*other, run);
      ASSERT_TRUE(reading) << step.write;
      EXPECT_EQ(reading->spent, kept) << step.write << ", " << run;
    }
  }
  // A reader's connection made no tables of its own.
  auto reader = SqliteConnection::open(dir_ / "workspace.sqlite");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(budget_ledger_sums(*reader, "run_a"));
  // The temp schema is private to a connection, so this counts only what the reader itself
  // created. It has to be a new connection, as the two above have read inside write transactions.
  auto temp = reader->prepare("SELECT COUNT(*) FROM temp.sqlite_master");
  ASSERT_TRUE(temp && *temp->step());
  EXPECT_EQ(*temp->column_int64(0), 0);
}

TEST_F(BudgetStoreTest, ReservationUpsertKeepsReservedAtAndClosedOnesLeaveTheSums) {
  RuntimeEffectBudgetEstimate e = per_rollout();
  BudgetReservationRecord r = BudgetReservationRecord::from_input(
      {.estimate = e, .run_id = "run_a", .runtime_effect_id = "e1", .status = "reserved",
       .metadata = {}},
      env_);
  ASSERT_TRUE(record_budget_reservation(db_, r));
  // The clock stands still in this test, so an unmistakable old value is planted to show whether
  // the upsert renews updated_at.
  ASSERT_TRUE(db_.execute("UPDATE budget_reservations SET updated_at = 'old'"));
  EXPECT_EQ(budget_ledger_sums(db_, "run_a")->reserved.rollouts, 1u);

  BudgetReservationRecord closed = r;
  closed.status = "expired";
  // A different reservation time that must be ignored: the second write has the same id, so it
  // updates the row, and the first reserved_at stays.
  closed.reserved_at = "2030-01-01T00:00:00Z";
  ASSERT_TRUE(record_budget_reservation(db_, closed));
  EXPECT_EQ(count("SELECT COUNT(*) FROM budget_reservations"), 1);
  auto row = db_.prepare("SELECT reserved_at, updated_at, status FROM budget_reservations");
  ASSERT_TRUE(row && *row->step());
  EXPECT_EQ(*row->column_text(0), r.reserved_at);
  EXPECT_NE(*row->column_text(1), "old");
  EXPECT_EQ(*row->column_text(2), "expired");
  // An expired reservation stays in the table but no longer holds budget.
  EXPECT_EQ(budget_ledger_sums(db_, "run_a")->reserved, (BudgetLedgerTotals{0.0, 0, 0, 0, 0, 0}));
  // Each of these statuses counts as open, just as "reserved" does above, so writing one brings
  // the single rollout back into the sums.
  for (const char* open : {"planned", "active", "leased", "running"}) {
    closed.status = open;
    ASSERT_TRUE(record_budget_reservation(db_, closed));
    EXPECT_EQ(budget_ledger_sums(db_, "run_a")->reserved.rollouts, 1u) << open;
  }
}

TEST_F(BudgetStoreTest, ReadersNameWhatIsMissing) {
  auto missing = budget_reservation(db_, "run_a", "budget_reservation_0000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "optimizer invariant violated: budget reservation does not exist run_id=run_a "
            "budget_reservation_id=budget_reservation_0000");

  // The column for wall seconds is filled, but the stored JSON lacks the key. The read fails all
  // the same, so records are rebuilt from the JSON text and not from the columns. The values go in
  // by position and depend on the table's column order.
  ASSERT_TRUE(db_.execute(
      "INSERT INTO budget_commits VALUES ('run_a', 'c1', 'e', 'b', NULL, 0, 0, 0, 0, 0, '{}', "
      "'{\"schema_version\":\"budget_commit.v1\",\"budget_commit_id\":\"c1\",\"run_id\":\"run_a\","
      "\"runtime_effect_id\":\"e\",\"budget_reservation_id\":\"b\",\"prompt_tokens\":0,"
      "\"completion_tokens\":0,\"total_tokens\":0,\"rollout_count\":0,\"committed_at\":\"t\"}', "
      "'t')"));
  auto commits = budget_commit_records(db_, "run_a");
  ASSERT_FALSE(commits);
  // Column 224 is the closing brace of the stored text, where the object ends without the key;
  // editing that text moves the number. The missing cost is not reported, as it is optional.
  EXPECT_EQ(commits.error().to_string(),
            "json error: missing field `wall_seconds` at line 1 column 224");
}

TEST_F(BudgetStoreTest, StepsRefuseToRunOutsideATransaction) {
  const RunLimitsRecord limits = make_limits(1.0, 10);
  const RuntimeEffectBudgetEstimate e = per_rollout();
  const JsonObject metadata;
  // No transaction has been opened. The sums and the reservation have to belong to one, or another
  // writer could use the same budget in between, so the step refuses before it writes anything.
  auto admitted = admit_budget_effect(db_, limits,
                                      {.estimate = e, .runtime_effect_id = "e1",
                                       .effect_kind = "container_rollout", .lane = "rollout",
                                       .subject_type = "candidate_examples", .subject_id = "c",
                                       .idempotency_key = "e1", .metadata = metadata},
                                      env_);
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().to_string(),
            "optimizer invariant violated: budget admission needs an open transaction");
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_effect_admissions"), 0);
}

TEST_F(BudgetStoreTest, AnUncoveredLimitWritesNothing) {
  const RunLimitsRecord limits = make_limits(1.0, 10);
  RuntimeEffectBudgetEstimate no_cost = per_rollout();
  // The run has a cost limit, but the estimate no longer says what the effect may cost, so the
  // limit cannot be enforced.
  no_cost.max_cost_usd.reset();
  const JsonObject metadata;
  auto tx = SqliteTransaction::begin(db_);
  auto admitted = admit_budget_effect(db_, limits,
                                      {.estimate = no_cost, .runtime_effect_id = "e1",
                                       .effect_kind = "container_rollout", .lane = "rollout",
                                       .subject_type = "candidate_examples", .subject_id = "c",
                                       .idempotency_key = "e1", .metadata = metadata},
                                      env_);
  ASSERT_FALSE(admitted);
  // A configuration error and not a rejection: no admission row is written, unlike when the budget
  // is too small.
  EXPECT_TRUE(admitted.error().is<OptimizerError::Config>());
  // Counted on the same connection while the transaction is still open, so even an uncommitted row
  // would show up here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_effect_admissions"), 0);
}

}  // namespace
}  // namespace tavro_optimizer_platform
