/*
 * Stores budget admissions, reservations, commits and releases in SQLite and derives a run's
 * ledger from those rows. Admission reads the ledger, checks the request against it, records the
 * decision and, when nothing is breached, a reservation; settlement closes that reservation,
 * records the commit and release, and reads the ledger again. Both need a transaction the caller
 * has opened, and the caller ends it. Each row holds the whole record as JSON, which the readers
 * parse, beside plain columns for the SQL sums and ordering. Spent sums come from temporary,
 * trigger-maintained totals on a writing connection where those are exact, else from an aggregate
 * over the commits.
 */
#include "tavro_optimizer_platform/limits/budget_store.hpp"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace tavro_optimizer_platform {

namespace {

// Counts are unsigned in the records and signed in SQLite: larger values are stored as the
// largest signed value rather than wrapping to a negative one.
Result<void> bind_count(SqliteStatement& s, int index, std::uint64_t value) {
  // For example 2^63 is bound as 9223372036854775807, where a bare cast would give a negative
  // count and pull the run's sums down.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return s.bind(index, static_cast<std::int64_t>(value > kMax ? kMax : value));
}

// An absent ceiling becomes NULL, which TOTAL skips, so it adds nothing to the reserved sums. The
// dereferenced value matches the overload above exactly, so the call below does not recurse.
Result<void> bind_count(SqliteStatement& s, int index, std::optional<std::uint64_t> value) {
  if (!value) return s.bind_null(index);
  return bind_count(s, index, *value);
}

// A cost that is not finite is stored as NULL, as its JSON form writes it.
Result<void> bind_cost(SqliteStatement& s, int index, std::optional<double> value) {
  // The NULL matters differently per table: one commit without a cost makes the run's whole spent
  // cost unknown, while a reservation without one just adds nothing.
  if (!value || !std::isfinite(*value)) return s.bind_null(index);
  return s.bind(index, *value);
}

// The six amounts of a budget row in their column order (cost; prompt, completion and total
// tokens; rollouts; wall seconds), bound from `first` on.
Result<void> bind_amounts(SqliteStatement& s, int first, std::optional<double> cost,
                          std::initializer_list<std::optional<std::uint64_t>> counts) {
  TAVRO_TRY_VOID(bind_cost(s, first, cost));
  int index = first;
  // The index is raised before each bind, so the counts follow the cost directly: with `first` 5,
  // the cost is parameter 5 and five counts take 6 to 10.
  for (std::optional<std::uint64_t> count : counts) TAVRO_TRY_VOID(bind_count(s, ++index, count));
  return {};
}

// The ceilings of an admission or a reservation.
template <typename R>
Result<void> bind_ceilings(SqliteStatement& s, int first, const R& r) {
  // Fills six parameters. An admission starts at 11 and continues with its ledger at 17; a
  // reservation starts at 5 and continues with its metadata at 11. Adding a ceiling shifts every
  // later number in both statements.
  return bind_amounts(s, first, r.max_cost_usd,
                      {r.max_prompt_tokens, r.max_completion_tokens, r.max_total_tokens,
                       r.max_rollouts, r.max_wall_seconds});
}

// The text for `record_json`, the column the readers in this file turn back into records. The
// other columns must be bound from the same record, or the sums and the records read back would
// disagree.
template <typename R>
std::string record_text(const R& value) {
  return record::canonical_text(value);
}

// Runs a query whose only parameter is the run id and whose first column is `record_json`. A run
// without rows gives an empty vector; one row that does not parse fails the whole read.
template <typename R>
Result<std::vector<R>> read_records(SqliteConnection& db, std::string_view sql,
                                    std::string_view run_id) {
  auto select = TAVRO_TRY(db.prepare(sql));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  std::vector<R> out;
  while (TAVRO_TRY(select.step())) {
    // SQLite owns this text only until the next step, so it is parsed within the same turn of the
    // loop.
    const std::string_view text = TAVRO_TRY(select.column_text(0));
    out.push_back(TAVRO_TRY(record::from_json_text<R>(text)));
  }
  return out;
}

// SQLite reports autocommit as 0 exactly while a transaction is open. Without one, each write of a
// multi-row step would commit by itself, and an error midway would leave part of the step stored.
Result<void> require_transaction(SqliteConnection& db, std::string_view step) {
  if (sqlite3_get_autocommit(db.handle()) == 0) return {};
  return fail(OptimizerError::Invariant{fmt::format("{} needs an open transaction", step)});
}

// Serves both ledger queries, which take the run id as ?1 and return the same six amounts in the
// same order; `side` goes on to the reader of the row.
Result<BudgetLedgerTotals> aggregate_row(SqliteConnection& db, std::string_view sql,
                                         std::string_view run_id, BudgetLedgerSide side) {
  auto select = TAVRO_TRY(db.prepare(sql));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  // An aggregate without GROUP BY returns one row even when no row matches, so a missing row is an
  // error and not an empty ledger.
  if (!TAVRO_TRY(select.step())) {
    return fail(sqlite_error(SQLITE_ERROR, "budget ledger aggregate returned no row"));
  }
  return read_budget_ledger_totals(select, side);
}

// Counts are summed as reals (exact below 2^53) so that saturated ceilings cannot make SUM
// overflow; the result is held at the largest signed value.
#define TAVRO_COUNT_SUM(column) \
  "CAST(MIN(TOTAL(" column "), 9223372036854775807.0) AS INTEGER)"

// COUNT(cost_usd) skips NULLs, so the cost is a number only if every commit has one. Costs 0.5,
// 0.25 and NULL count 2 against 3 and give NULL; no commits count 0 against 0 and give 0.0.
constexpr std::string_view kSpentSql =
    "SELECT CASE WHEN COUNT(cost_usd) = COUNT(*) THEN TOTAL(cost_usd) END, "
    TAVRO_COUNT_SUM("prompt_tokens") ", " TAVRO_COUNT_SUM("completion_tokens") ", "
    TAVRO_COUNT_SUM("total_tokens") ", " TAVRO_COUNT_SUM("rollout_count") ", "
    TAVRO_COUNT_SUM("wall_seconds") " FROM budget_commits WHERE run_id = ?1";

// Only open statuses are summed, so closing a reservation takes its ceilings out of the ledger
// without deleting the row. A new open status must be added to this list to hold budget.
constexpr std::string_view kReservedSql =
    "SELECT TOTAL(max_cost_usd), " TAVRO_COUNT_SUM("max_prompt_tokens") ", "
    TAVRO_COUNT_SUM("max_completion_tokens") ", " TAVRO_COUNT_SUM("max_total_tokens") ", "
    TAVRO_COUNT_SUM("max_rollouts") ", " TAVRO_COUNT_SUM("max_wall_seconds")
    " FROM budget_reservations WHERE run_id = ?1"
    " AND status IN ('reserved', 'planned', 'active', 'leased', 'running')";

#undef TAVRO_COUNT_SUM

// The spent side of a run's ledger, kept on a connection that writes: the sums of its commits'
// counts, brought up to date by temporary triggers on every write of this connection (a rollback
// takes their changes back with the rows') and counted again from the rows once another
// connection has committed (the data version it was counted at moves). The kept sums stand for
// the aggregate only where they equal it exactly: every count an integer from 0, every sum below
// 2^53 (so the aggregate's sum in reals is exact in any order), and the cost either unknown (a
// commit without one) or of no commit. A run whose every commit has a cost takes the aggregate
// over its rows, as the sum of reals depends on the order in which they are added.
constexpr std::string_view kSpentKeptPrefix = "kept_budget_spent_";
// The order is relied on in several places: the kept table's columns, the columns read back from
// index 3 on, and the array of target fields in `kept_spent`.
constexpr std::string_view kSpentCounts[] = {"prompt_tokens", "completion_tokens", "total_tokens",
                                             "rollout_count", "wall_seconds"};

// Builds the script for the kept table and its three triggers. The update trigger takes the old
// row away and then adds the new one, which keeps the sums right when a commit is recorded again:
// a change from 100 tokens to 120 raises the sum by 20, not by 120.
std::string kept_spent_schema() {
  std::string sql =
      "CREATE TEMP TABLE kept_budget_spent (run_id TEXT PRIMARY KEY, data_version INTEGER NOT "
      "NULL, commits INTEGER NOT NULL, known_costs INTEGER NOT NULL, irregular INTEGER NOT NULL";
  // The columns have no declared type, so SQLite keeps each sum as the integer or real it was
  // computed as, which the `typeof` test of the read depends on.
  for (std::string_view column : kSpentCounts) sql += fmt::format(", {} NOT NULL", column);
  sql += ");";
  // Adds (`sign` "+") or takes away ("-") one commit row's part of its run's kept sums.
  auto change = [](std::string_view row, std::string_view sign) {
    std::string irregular, sums;
    for (std::string_view column : kSpentCounts) {
      // Counts the offending columns of a row, so a row with two bad counts adds 2 when inserted
      // and takes 2 away when deleted. The total is 0 only while every count of the run is an
      // integer from 0. The test must stay the same as the one in `count_kept_spent`.
      irregular += fmt::format(" + (typeof({0}.{1}) <> 'integer' OR {0}.{1} < 0)", row, column);
      // SQLite turns an integer addition that overflows into a real. The sum then stays real until
      // it is counted again, and the read refuses it.
      sums += fmt::format(", {1} = {1} {2} {0}.{1}", row, column, sign);
    }
    // A run that has no kept row yet is not touched by this UPDATE; its first read counts it from
    // the rows. A commit with a cost moves both `commits` and `known_costs` by 1, one without
    // moves only `commits`.
    return fmt::format(
        "UPDATE kept_budget_spent SET commits = commits {1} 1, known_costs = known_costs {1} "
        "({0}.cost_usd IS NOT NULL), irregular = irregular {1} (0{2}){3} WHERE run_id = "
        "{0}.run_id;",
        row, sign, irregular, sums);
  };
  // Statements inside a trigger name their tables unqualified; a temporary trigger finds the
  // temporary tables first.
  sql += fmt::format(
      "CREATE TEMP TRIGGER {0}insert AFTER INSERT ON main.budget_commits BEGIN {1} END;"
      "CREATE TEMP TRIGGER {0}delete AFTER DELETE ON main.budget_commits BEGIN {2} END;"
      "CREATE TEMP TRIGGER {0}update AFTER UPDATE ON main.budget_commits BEGIN {2}{1} END;",
      kSpentKeptPrefix, change("NEW", "+"), change("OLD", "-"));
  return sql;
}

// Undoes the schema script. Each statement has IF EXISTS, so it also runs where none or only some
// of the objects are present. The event names must match the trigger names created above.
std::string kept_spent_drop() {
  std::string sql;
  for (std::string_view event : {"insert", "delete", "update"})
    sql += fmt::format("DROP TRIGGER IF EXISTS temp.{}{};", kSpentKeptPrefix, event);
  return sql + "DROP TABLE IF EXISTS temp.kept_budget_spent;";
}

// Counts the run's kept sums again from its rows, at the connection's data version `version`.
Result<void> count_kept_spent(SqliteConnection& db, std::string_view run_id,
                              std::int64_t version) {
  // The text depends only on the fixed column list, so it is built once and shared by later calls.
  static const std::string sql = [] {
    std::string irregular, sums;
    for (std::string_view column : kSpentCounts) {
      irregular += fmt::format(" + (typeof({0}) <> 'integer' OR {0} < 0)", column);
      // A sum past 2^53 is kept as a real, which the read refuses.
      sums += fmt::format(
          ", CASE WHEN TOTAL({0}) < 9007199254740992.0 THEN CAST(TOTAL({0}) AS INTEGER) ELSE "
          "TOTAL({0}) END",
          column);
    }
    // TOTAL gives 0.0 for a run without commits, where SUM would give NULL and break the NOT NULL
    // columns. Such a run thus gets a row of zeros, and REPLACE overwrites a row counted at an
    // older data version.
    return fmt::format(
        "INSERT OR REPLACE INTO temp.kept_budget_spent SELECT ?1, ?2, COUNT(*), COUNT(cost_usd), "
        "TOTAL(0{0}){1} FROM main.budget_commits WHERE run_id = ?1",
        irregular, sums);
  }();
  auto count = TAVRO_TRY(db.prepare(sql));
  TAVRO_TRY_VOID(count.bind(1, run_id));
  TAVRO_TRY_VOID(count.bind(2, version));
  return count.run();
}

// The spent totals from the kept sums where they stand for the aggregate; none where they do not.
Result<std::optional<BudgetLedgerTotals>> kept_spent(SqliteConnection& db,
                                                     std::string_view run_id) {
  // Kept only by a connection that writes (the engine's, inside its step), so that a reader's
  // idle connection keeps no pages of its own.
  if (sqlite3_txn_state(db.handle(), "main") != SQLITE_TXN_WRITE)
    return std::optional<BudgetLedgerTotals>();
  static const std::string drop = kept_spent_drop();
  static const std::string schema = kept_spent_schema();
  // Repeated on each call, since the temporary objects are part of the transaction: rolling back
  // the one that created them removes them too. It has to come before the statements below, which
  // name the kept table.
  TAVRO_TRY_VOID(ensure_temp_triggers(db, kSpentKeptPrefix, 3, drop, schema));
  std::int64_t version = 0;
  {
    // This number moves when another connection commits, not on this connection's own writes,
    // which the triggers cover. As this connection holds the write lock here, no other can commit
    // between this line and the read of the sums.
    auto pragma = TAVRO_TRY(db.prepare("PRAGMA data_version"));
    if (TAVRO_TRY(pragma.step())) version = TAVRO_TRY(pragma.column_int64(0));
  }
  // Column 0 tells whether the row is current, 1 is the number of commits, 2 tells whether the
  // sums may stand for the aggregate, and 3 to 7 are the counts in `kSpentCounts` order.
  static const std::string read = [] {
    std::string columns, exact;
    for (std::string_view column : kSpentCounts) {
      columns += fmt::format(", {}", column);
      exact += fmt::format(" AND typeof({0}) = 'integer' AND {0} < 9007199254740992", column);
    }
    // With 3 commits, 2 known costs pass, since the cost is unknown either way; 3 known costs do
    // not, and the aggregate has to add them up.
    return fmt::format(
        "SELECT data_version = ?2, commits, irregular = 0 AND (commits = 0 OR known_costs < "
        "commits){1}{0} FROM temp.kept_budget_spent WHERE run_id = ?1",
        columns, exact);
  }();
  auto row = TAVRO_TRY(db.prepare(read));
  // The first pass may find no row or an outdated one and counts it; the second then reads the
  // fresh row.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TAVRO_TRY_VOID(row.bind(1, run_id));
    TAVRO_TRY_VOID(row.bind(2, version));
    if (TAVRO_TRY(row.step()) && TAVRO_TRY(row.column_int64(0)) != 0) {
      // The sums are current but not usable, so counting again would not help; the caller falls
      // back to the aggregate.
      if (TAVRO_TRY(row.column_int64(2)) == 0) return std::optional<BudgetLedgerTotals>();
      BudgetLedgerTotals out;
      // No commits means a known cost of 0, as the aggregate reports it. With commits, reaching
      // this line means at least one lacks a cost, so none is set.
      if (TAVRO_TRY(row.column_int64(1)) == 0) out.cost_usd = 0.0;
      // Must follow the order of `kSpentCounts`; a column added there also needs an entry here and
      // a higher loop bound.
      std::uint64_t* counts[] = {&out.prompt_tokens, &out.completion_tokens, &out.total_tokens,
                                 &out.rollouts, &out.wall_seconds};
      for (int i = 0; i < 5; ++i)
        *counts[i] = static_cast<std::uint64_t>(TAVRO_TRY(row.column_int64(3 + i)));
      return std::optional<BudgetLedgerTotals>(out);
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and the
    // second pass binds again.
    TAVRO_TRY_VOID(row.reset());
    TAVRO_TRY_VOID(count_kept_spent(db, run_id, version));
  }
  // Reached only if a row just counted at `version` still does not read back as current.
  return fail(sqlite_error(SQLITE_ERROR, "budget ledger's kept sums were not counted"));
}

}  // namespace

// Stores one admission decision, replacing the row with the same run and admission id. Admitted
// and rejected decisions both come here.
Result<void> record_runtime_effect_admission(SqliteConnection& db,
                                             const RuntimeEffectAdmissionRecord& a) {
  auto insert = TAVRO_TRY(db.prepare(
      "INSERT INTO runtime_effect_admissions (run_id, admission_id, runtime_effect_id, "
      "effect_kind, lane, subject_type, subject_id, idempotency_key, status, rejection_reason, "
      "max_cost_usd, max_prompt_tokens, max_completion_tokens, max_total_tokens, max_rollouts, "
      "max_wall_seconds, ledger_json, metadata_json, record_json, checked_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
      "?19, ?20) "
      "ON CONFLICT (run_id, admission_id) DO UPDATE SET "
      "runtime_effect_id = excluded.runtime_effect_id, effect_kind = excluded.effect_kind, "
      "lane = excluded.lane, subject_type = excluded.subject_type, "
      "subject_id = excluded.subject_id, idempotency_key = excluded.idempotency_key, "
      "status = excluded.status, rejection_reason = excluded.rejection_reason, "
      "max_cost_usd = excluded.max_cost_usd, max_prompt_tokens = excluded.max_prompt_tokens, "
      "max_completion_tokens = excluded.max_completion_tokens, "
      "max_total_tokens = excluded.max_total_tokens, max_rollouts = excluded.max_rollouts, "
      "max_wall_seconds = excluded.max_wall_seconds, ledger_json = excluded.ledger_json, "
      "metadata_json = excluded.metadata_json, record_json = excluded.record_json, "
      "checked_at = excluded.checked_at"));
  TAVRO_TRY_VOID(insert.bind(1, a.run_id));
  TAVRO_TRY_VOID(insert.bind(2, a.admission_id));
  TAVRO_TRY_VOID(insert.bind(3, a.runtime_effect_id));
  TAVRO_TRY_VOID(insert.bind(4, a.effect_kind));
  TAVRO_TRY_VOID(insert.bind(5, a.lane));
  TAVRO_TRY_VOID(insert.bind(6, a.subject_type));
  TAVRO_TRY_VOID(insert.bind(7, a.subject_id));
  TAVRO_TRY_VOID(insert.bind(8, a.idempotency_key));
  TAVRO_TRY_VOID(insert.bind(9, a.status));
  // NULL marks an admission without a rejection reason, distinct from an empty text.
  TAVRO_TRY_VOID(a.rejection_reason ? insert.bind(10, *a.rejection_reason) : insert.bind_null(10));
  // Takes parameters 11 to 16, so the next bind is 17.
  TAVRO_TRY_VOID(bind_ceilings(insert, 11, a));
  TAVRO_TRY_VOID(insert.bind(17, record_text(a.ledger)));
  TAVRO_TRY_VOID(insert.bind(18, write_canonical(Json(a.metadata))));
  // The full record, ledger and metadata included; `runtime_effect_admission_records` reads only
  // this column.
  TAVRO_TRY_VOID(insert.bind(19, record_text(a)));
  TAVRO_TRY_VOID(insert.bind(20, a.checked_at));
  return insert.run();
}

// Stores a reservation or its new state. On a conflict `reserved_at` is left out of the update, so
// that column keeps its first value, while the `updated_at` column comes from SQLite's UTC clock
// and not from the record. A closed status written here ends the row's part in the reserved sums.
Result<void> record_budget_reservation(SqliteConnection& db, const BudgetReservationRecord& r) {
  auto insert = TAVRO_TRY(db.prepare(
      "INSERT INTO budget_reservations (run_id, budget_reservation_id, runtime_effect_id, "
      "status, max_cost_usd, max_prompt_tokens, max_completion_tokens, max_total_tokens, "
      "max_rollouts, max_wall_seconds, metadata_json, record_json, reserved_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, datetime('now')) "
      "ON CONFLICT (run_id, budget_reservation_id) DO UPDATE SET "
      "runtime_effect_id = excluded.runtime_effect_id, status = excluded.status, "
      "max_cost_usd = excluded.max_cost_usd, max_prompt_tokens = excluded.max_prompt_tokens, "
      "max_completion_tokens = excluded.max_completion_tokens, "
      "max_total_tokens = excluded.max_total_tokens, max_rollouts = excluded.max_rollouts, "
      "max_wall_seconds = excluded.max_wall_seconds, metadata_json = excluded.metadata_json, "
      "record_json = excluded.record_json, updated_at = datetime('now')"));
  TAVRO_TRY_VOID(insert.bind(1, r.run_id));
  TAVRO_TRY_VOID(insert.bind(2, r.budget_reservation_id));
  TAVRO_TRY_VOID(insert.bind(3, r.runtime_effect_id));
  TAVRO_TRY_VOID(insert.bind(4, r.status));
  TAVRO_TRY_VOID(bind_ceilings(insert, 5, r));
  TAVRO_TRY_VOID(insert.bind(11, write_canonical(Json(r.metadata))));
  TAVRO_TRY_VOID(insert.bind(12, record_text(r)));
  TAVRO_TRY_VOID(insert.bind(13, r.reserved_at));
  return insert.run();
}

// Stores what an effect spent. Recording the same commit id again replaces the amounts, so the
// run's spent sums count the effect once; where the kept sums exist, the triggers adjust them
// within this same write.
Result<void> record_budget_commit(SqliteConnection& db, const BudgetCommitRecord& c) {
  auto insert = TAVRO_TRY(db.prepare(
      "INSERT INTO budget_commits (run_id, budget_commit_id, runtime_effect_id, "
      "budget_reservation_id, cost_usd, prompt_tokens, completion_tokens, total_tokens, "
      "rollout_count, wall_seconds, metadata_json, record_json, committed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
      "ON CONFLICT (run_id, budget_commit_id) DO UPDATE SET "
      "runtime_effect_id = excluded.runtime_effect_id, "
      "budget_reservation_id = excluded.budget_reservation_id, cost_usd = excluded.cost_usd, "
      "prompt_tokens = excluded.prompt_tokens, completion_tokens = excluded.completion_tokens, "
      "total_tokens = excluded.total_tokens, rollout_count = excluded.rollout_count, "
      "wall_seconds = excluded.wall_seconds, metadata_json = excluded.metadata_json, "
      "record_json = excluded.record_json, committed_at = excluded.committed_at"));
  TAVRO_TRY_VOID(insert.bind(1, c.run_id));
  TAVRO_TRY_VOID(insert.bind(2, c.budget_commit_id));
  TAVRO_TRY_VOID(insert.bind(3, c.runtime_effect_id));
  TAVRO_TRY_VOID(insert.bind(4, c.budget_reservation_id));
  // Takes parameters 5 to 10. The counts are always present here, so only the cost can be stored
  // as NULL.
  TAVRO_TRY_VOID(bind_amounts(insert, 5, c.cost_usd,
                              {c.prompt_tokens, c.completion_tokens, c.total_tokens,
                               c.rollout_count, c.wall_seconds}));
  TAVRO_TRY_VOID(insert.bind(11, write_canonical(Json(c.metadata))));
  TAVRO_TRY_VOID(insert.bind(12, record_text(c)));
  TAVRO_TRY_VOID(insert.bind(13, c.committed_at));
  return insert.run();
}

// Stores the unspent part of a reservation. Neither ledger query reads this table: the budget
// becomes free because the reservation is closed, not because of this row.
Result<void> record_budget_release(SqliteConnection& db, const BudgetReleaseRecord& r) {
  auto insert = TAVRO_TRY(db.prepare(
      "INSERT INTO budget_releases (run_id, budget_release_id, runtime_effect_id, "
      "budget_reservation_id, release_reason, released_cost_usd, released_prompt_tokens, "
      "released_completion_tokens, released_total_tokens, released_rollouts, "
      "released_wall_seconds, metadata_json, record_json, released_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
      "ON CONFLICT (run_id, budget_release_id) DO UPDATE SET "
      "runtime_effect_id = excluded.runtime_effect_id, "
      "budget_reservation_id = excluded.budget_reservation_id, "
      "release_reason = excluded.release_reason, released_cost_usd = excluded.released_cost_usd, "
      "released_prompt_tokens = excluded.released_prompt_tokens, "
      "released_completion_tokens = excluded.released_completion_tokens, "
      "released_total_tokens = excluded.released_total_tokens, "
      "released_rollouts = excluded.released_rollouts, "
      "released_wall_seconds = excluded.released_wall_seconds, "
      "metadata_json = excluded.metadata_json, record_json = excluded.record_json, "
      "released_at = excluded.released_at"));
  TAVRO_TRY_VOID(insert.bind(1, r.run_id));
  TAVRO_TRY_VOID(insert.bind(2, r.budget_release_id));
  TAVRO_TRY_VOID(insert.bind(3, r.runtime_effect_id));
  TAVRO_TRY_VOID(insert.bind(4, r.budget_reservation_id));
  TAVRO_TRY_VOID(insert.bind(5, r.release_reason));
  // One column later than in a commit, since `release_reason` is parameter 5: the amounts take 6
  // to 11.
  TAVRO_TRY_VOID(bind_amounts(insert, 6, r.released_cost_usd,
                              {r.released_prompt_tokens, r.released_completion_tokens,
                               r.released_total_tokens, r.released_rollouts,
                               r.released_wall_seconds}));
  TAVRO_TRY_VOID(insert.bind(12, write_canonical(Json(r.metadata))));
  TAVRO_TRY_VOID(insert.bind(13, record_text(r)));
  TAVRO_TRY_VOID(insert.bind(14, r.released_at));
  return insert.run();
}

// Returns the last recorded state of one reservation, open or closed. The caller is expected to
// hold an id that exists, so a missing row is an `Invariant` error and not an empty result.
Result<BudgetReservationRecord> budget_reservation(SqliteConnection& db, std::string_view run_id,
                                                   std::string_view budget_reservation_id) {
  auto select = TAVRO_TRY(db.prepare(
      "SELECT record_json FROM budget_reservations "
      "WHERE run_id = ?1 AND budget_reservation_id = ?2"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  TAVRO_TRY_VOID(select.bind(2, budget_reservation_id));
  if (!TAVRO_TRY(select.step())) {
    return fail(OptimizerError::Invariant{
        fmt::format("budget reservation does not exist run_id={} budget_reservation_id={}",
                    run_id, budget_reservation_id)});
  }
  const std::string_view text = TAVRO_TRY(select.column_text(0));
  return record::from_json_text<BudgetReservationRecord>(text);
}

// Orders by the time of the check, with the id settling equal times so that repeated reads give
// the same order.
Result<std::vector<RuntimeEffectAdmissionRecord>> runtime_effect_admission_records(
    SqliteConnection& db, std::string_view run_id) {
  return read_records<RuntimeEffectAdmissionRecord>(
      db,
      "SELECT record_json FROM runtime_effect_admissions WHERE run_id = ?1 "
      "ORDER BY checked_at, admission_id",
      run_id);
}

// Orders by the `reserved_at` column, which later states do not change, so closing a reservation
// does not move it in the list.
Result<std::vector<BudgetReservationRecord>> budget_reservation_records(SqliteConnection& db,
                                                                        std::string_view run_id) {
  return read_records<BudgetReservationRecord>(
      db,
      "SELECT record_json FROM budget_reservations WHERE run_id = ?1 "
      "ORDER BY reserved_at, budget_reservation_id",
      run_id);
}

// Here `committed_at` is replaced when a commit is recorded again, so such a commit can move to a
// later place in the list.
Result<std::vector<BudgetCommitRecord>> budget_commit_records(SqliteConnection& db,
                                                              std::string_view run_id) {
  return read_records<BudgetCommitRecord>(
      db,
      "SELECT record_json FROM budget_commits WHERE run_id = ?1 "
      "ORDER BY committed_at, budget_commit_id",
      run_id);
}

// The plain aggregate, not the kept sums. Both views point at string literals and stay valid for
// the whole program.
std::string_view budget_ledger_spent_sql() { return kSpentSql; }
std::string_view budget_ledger_reserved_sql() { return kReservedSql; }

Result<BudgetLedgerSums> budget_ledger_sums(SqliteConnection& db, std::string_view run_id) {
  BudgetLedgerSums out;
  // Empty on a connection that has no write transaction on the main database, or when the kept
  // sums are not exact; the aggregate then answers from the rows.
  std::optional<BudgetLedgerTotals> kept = TAVRO_TRY(kept_spent(db, run_id));
  out.spent =
      kept ? *kept : TAVRO_TRY(aggregate_row(db, kSpentSql, run_id, BudgetLedgerSide::Spent));
  // Always counted from the rows. An effect whose reservation is closed appears only on the spent
  // side, so its budget is not held twice.
  out.reserved = TAVRO_TRY(aggregate_row(db, kReservedSql, run_id, BudgetLedgerSide::Reserved));
  return out;
}

Result<BudgetLedgerSnapshot> budget_ledger_snapshot(SqliteConnection& db,
                                                    const RunLimitsRecord& limits,
                                                    const Env& env) {
  // The run is taken from the limits record, so sums and limits cannot belong to different runs.
  const BudgetLedgerSums sums = TAVRO_TRY(budget_ledger_sums(db, limits.run_id));
  return BudgetLedgerSnapshot::from_totals(limits.run_id, limits, sums.spent, sums.reserved, env);
}

// Decides whether an effect fits the run's remaining budget. A refusal is a normal result with
// `breach` set, not an error. The ledger read and the writes share the caller's transaction; on an
// error the caller should roll back, as the admission row may already be written.
Result<BudgetAdmission> admit_budget_effect(SqliteConnection& db, const RunLimitsRecord& limits,
                                            const BudgetAdmissionRequest& request,
                                            const Env& env) {
  TAVRO_TRY_VOID(require_transaction(db, "budget admission"));
  const std::string& run_id = limits.run_id;
  // Comes before any write, so an estimate that fails validation leaves no admission row.
  TAVRO_TRY_VOID(validate_for_limits(request.estimate, run_id, request.effect_kind, limits));
  // Read before the new reservation is written, so the request is not counted against itself.
  BudgetLedgerSnapshot ledger = TAVRO_TRY(budget_ledger_snapshot(db, limits, env));
  std::optional<BudgetLimitBreach> breach =
      ledger.breach_for_request(BudgetRequest::from_estimate(request.estimate));

  // The ledger is moved into the record here, so the breach has to be worked out first.
  RuntimeEffectAdmissionInput input{.estimate = request.estimate,
                                    .ledger = std::move(ledger),
                                    .rejection_reason = std::nullopt,
                                    .run_id = run_id,
                                    .runtime_effect_id = request.runtime_effect_id,
                                    .effect_kind = request.effect_kind,
                                    .lane = request.lane,
                                    .subject_type = request.subject_type,
                                    .subject_id = request.subject_id,
                                    .idempotency_key = request.idempotency_key,
                                    .status = "admitted",
                                    .metadata = request.metadata};
  // The refused limit and both amounts go into the admission's metadata, so the stored row
  // explains the decision.
  if (breach) {
    input.status = "rejected";
    input.rejection_reason = "budget_limit_exceeded";
    input.metadata["limit"] = breach->limit;
    input.metadata["requested"] = breach->requested;
    input.metadata["available"] = breach->available;
  }
  // `breach` is moved from here, which is why the test below looks at `out.breach`.
  BudgetAdmission out{RuntimeEffectAdmissionRecord::from_input(std::move(input), env),
                      std::nullopt, std::move(breach)};
  TAVRO_TRY_VOID(record_runtime_effect_admission(db, out.admission));
  // A rejected effect leaves with its admission recorded and `reservation` empty, so it holds no
  // budget.
  if (out.breach) return out;

  // Uses the same estimate that was checked above; from this write on, later ledger reads of the
  // run count it as reserved.
  out.reservation = BudgetReservationRecord::from_input({.estimate = request.estimate,
                                                         .run_id = run_id,
                                                         .runtime_effect_id =
                                                             request.runtime_effect_id,
                                                         .status = "reserved",
                                                         .metadata = request.metadata},
                                                        env);
  TAVRO_TRY_VOID(record_budget_reservation(db, *out.reservation));
  return out;
}

// Turns a reservation into actual spending and reports the ledger that results. The three writes
// need one transaction: a closed reservation without its commit would make the spent budget look
// free. On an error the caller should roll back.
Result<BudgetSettlementOutcome> settle_budget_effect(SqliteConnection& db,
                                                     const RunLimitsRecord& limits,
                                                     const BudgetReservationRecord& reservation,
                                                     const BudgetCompletion& completion,
                                                     const Env& env) {
  TAVRO_TRY_VOID(require_transaction(db, "budget settlement"));
  // Builds all three records first, so an unknown final status fails before any row changes.
  BudgetSettlement settlement = TAVRO_TRY(settle_budget_reservation(reservation, completion, env));
  TAVRO_TRY_VOID(record_budget_reservation(db, settlement.reservation));
  TAVRO_TRY_VOID(record_budget_commit(db, settlement.commit));
  TAVRO_TRY_VOID(record_budget_release(db, settlement.release));
  // Read after the writes, so it shows the settled state: with 100 tokens reserved and 60 spent,
  // the reserved sum is 100 lower and the spent sum 60 higher than before.
  BudgetLedgerSnapshot ledger = TAVRO_TRY(budget_ledger_snapshot(db, limits, env));
  // Overspending is reported and not refused, since the amounts are already spent and their rows
  // stay. It is worked out before the ledger is moved into the result.
  std::optional<BudgetLimitBreach> exceeded = ledger.exceeded_limit();
  return BudgetSettlementOutcome{std::move(settlement), std::move(ledger), std::move(exceeded)};
}

}  // namespace tavro_optimizer_platform
