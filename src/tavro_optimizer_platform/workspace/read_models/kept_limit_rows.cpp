/*
 * Keeps four tables' rows of one run in memory and, on each refresh, reads again just the rows
 * that temporary triggers noted as written. A refresh first makes sure the triggers stand, then
 * compares the run's temporary row with the file's data version and the object's own stamp to
 * choose between a whole read and a read of the noted rows. Either way it then clears the run's
 * notes and stamps the run anew, so the next refresh starts from an empty list of changes. The
 * vectors in memory and the temporary tables have to move together, so the object counts as
 * invalid until the last step has succeeded.
 */
#include "tavro_optimizer_platform/workspace/read_models/kept_limit_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iterator>

#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/workspace/read_models/stored_rows.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

// One kept table: its id column and the columns its full read orders by (the second one empty
// for the tables ordered by one column and the id).
struct LimitRowTable {
  std::string_view table;
  std::string_view id;
  std::string_view first;
  std::string_view second;
};
constexpr LimitRowTable kReservations{"budget_reservations", "budget_reservation_id",
                                      "reserved_at", ""};
constexpr LimitRowTable kCommits{"budget_commits", "budget_commit_id", "committed_at", ""};
constexpr LimitRowTable kAdmissions{"runtime_effect_admissions", "admission_id", "checked_at", ""};
constexpr LimitRowTable kTimings{"run_phase_timings", "timing_id", "started_at", "lane"};
// Drives the making, dropping and counting of the triggers. `read_whole` and `read_changed` name
// the tables themselves, since each has its own record type, so a table added here also needs a
// line in both.
constexpr LimitRowTable kLimitRowTables[] = {kReservations, kCommits, kAdmissions, kTimings};

// Distinct across every object of the process, so two objects on one connection never take
// each other's stamp for their own.
std::atomic<std::uint64_t> g_limit_row_stamps{0};

std::string limit_rows_schema() {
  std::string sql =
      "CREATE TEMP TABLE kept_limit_row_runs (run_id TEXT PRIMARY KEY, data_version INTEGER NOT "
      "NULL, stamp INTEGER NOT NULL);"
      "CREATE TEMP TABLE kept_limit_row_changes (run_id TEXT NOT NULL, row_table TEXT NOT NULL, "
      "row_id TEXT NOT NULL, PRIMARY KEY (run_id, row_table, row_id)) WITHOUT ROWID;";
  // Statements inside a trigger name their tables unqualified; a temporary trigger finds the
  // temporary tables first. No conflict clause: an outer statement's would override it.
  auto note = [](const LimitRowTable& t, std::string_view row) {
    // The first EXISTS limits the notes to runs that a refresh has marked. The NOT EXISTS keeps a
    // second write of the same row from hitting the primary key, which would fail the writer's own
    // statement.
    return fmt::format(
        "INSERT INTO kept_limit_row_changes (run_id, row_table, row_id) SELECT {1}.run_id, "
        "'{0}', {1}.{2} WHERE EXISTS (SELECT 1 FROM kept_limit_row_runs WHERE run_id = "
        "{1}.run_id) AND NOT EXISTS (SELECT 1 FROM kept_limit_row_changes WHERE run_id = "
        "{1}.run_id AND row_table = '{0}' AND row_id = {1}.{2});",
        t.table, row, t.id);
  };
  for (const LimitRowTable& t : kLimitRowTables) {
    // An update notes the old row and then the new one: if its id or run changed, the old place
    // must be emptied and the new one filled. If neither changed, the second note finds the first
    // and adds nothing.
    sql += fmt::format(
        "CREATE TEMP TRIGGER kept_limit_rows_{0}_insert AFTER INSERT ON main.{0} BEGIN {1} END;"
        "CREATE TEMP TRIGGER kept_limit_rows_{0}_delete AFTER DELETE ON main.{0} BEGIN {2} END;"
        "CREATE TEMP TRIGGER kept_limit_rows_{0}_update AFTER UPDATE ON main.{0} BEGIN {2}{1} "
        "END;",
        t.table, note(t, "NEW"), note(t, "OLD"));
  }
  return sql;
}

// The triggers go before the tables they write to, and IF EXISTS lets the text run when just part
// of the set is there.
std::string limit_rows_drop() {
  std::string sql;
  for (const LimitRowTable& t : kLimitRowTables)
    for (std::string_view event : {"insert", "delete", "update"})
      sql += fmt::format("DROP TRIGGER IF EXISTS temp.kept_limit_rows_{}_{};", t.table, event);
  sql += "DROP TABLE IF EXISTS temp.kept_limit_row_changes; DROP TABLE IF EXISTS "
         "temp.kept_limit_row_runs;";
  return sql;
}

// True when the triggers were there already; false when they were (re)made now.
Result<bool> install_limit_rows(SqliteConnection& db) {
  // Four tables with three events each give 12 triggers.
  constexpr auto kTriggers = static_cast<std::int64_t>(std::size(kLimitRowTables) * 3);
  return ensure_temp_triggers(db, "kept_limit_rows_", kTriggers, limit_rows_drop(),
                                           limit_rows_schema());
}

// The columns every read of a table selects: the record, the row's key for errors, the order.
std::string select_of(const LimitRowTable& t) {
  // The literal '' stands in for a missing second column, so `read_row` finds the same positions
  // for each table: 0 the record, 1 the run, 2 the id, 3 and 4 the order columns.
  const std::string second = t.second.empty() ? std::string("''") : std::string(t.second);
  return fmt::format("SELECT record_json, run_id, {1}, {2}, {3} FROM main.{0} WHERE run_id = ?1",
                     t.table, t.id, t.first, second);
}

// Decodes the full timing record, so a malformed one still fails, and passes on five of its
// fields.
Result<LimitTimingSample> decode_timing(std::string_view text) {
  auto timing = TAVRO_TRY(runtime_records::RunPhaseTimingRecord::deserialize(text));
  return LimitTimingSample{std::move(timing.timing_id), std::move(timing.started_at),
                           std::move(timing.finished_at), std::move(timing.recorded_at),
                           timing.wall_seconds};
}

template <typename T>
Result<T> decode_limit_row(std::string_view text) {
  if constexpr (std::is_same_v<T, LimitTimingSample>) return decode_timing(text);
  else return record::from_json_text<T>(text);
}

// The current row's order key and record.
template <typename T>
Result<std::pair<KeptLimitRows::OrderKey, T>> read_row(const SqliteStatement& row,
                                                       const LimitRowTable& t) {
  T value = TAVRO_TRY(stored_rows::decode_row(row, t.table, {"run_id", t.id}, decode_limit_row<T>));
  // The id is column 2 but goes last in the key, so comparing two keys element by element follows
  // the ORDER BY of the whole read.
  KeptLimitRows::OrderKey key{std::string(TAVRO_TRY(row.column_text(3))),
                              std::string(TAVRO_TRY(row.column_text(4))),
                              std::string(TAVRO_TRY(row.column_text(2)))};
  return std::pair{std::move(key), std::move(value)};
}

// Replaces the contents of `out`. A row that fails leaves the rows before it in place; `refresh`
// has cleared `valid_` by then, so they are not built upon.
template <typename T>
Result<std::size_t> read_table_whole(WorkspaceStore& store, std::string_view run_id,
                                     const LimitRowTable& t, KeptLimitRows::Table<T>& out) {
  out.clear();
  std::string sql = select_of(t);
  // The id closes both orders, so rows with equal times still have one fixed order.
  sql += t.second.empty() ? fmt::format(" ORDER BY {}, {}", t.first, t.id)
                          : fmt::format(" ORDER BY {}, {}, {}", t.first, t.second, t.id);
  auto select = TAVRO_TRY(stored_rows::prepare(store, sql, 1));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  while (TAVRO_TRY(select.step())) {
    auto [key, value] = TAVRO_TRY(read_row<T>(select, t));
    out.keys.push_back(std::move(key));
    out.rows.push_back(std::move(value));
  }
  return out.rows.size();
}

// Reads the row `id` again into its place in `out`: gone when it is no longer stored.
template <typename T>
Result<std::size_t> read_table_row(WorkspaceStore& store, std::string_view run_id,
                                   std::string_view id, const LimitRowTable& t,
                                   KeptLimitRows::Table<T>& out) {
  // Changed rows are mostly the newest, so the search starts from the end.
  for (std::size_t i = out.keys.size(); i > 0; --i) {
    if (out.keys[i - 1][2] != id) continue;
    // Keys and rows are parallel vectors, so both must lose the same index.
    out.keys.erase(out.keys.begin() + static_cast<std::ptrdiff_t>(i - 1));
    out.rows.erase(out.rows.begin() + static_cast<std::ptrdiff_t>(i - 1));
    break;
  }
  auto select = TAVRO_TRY(
      stored_rows::prepare(store, select_of(t) + fmt::format(" AND {} = ?2", t.id), 2));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  TAVRO_TRY_VOID(select.bind(2, id));
  // No row means it was deleted or now belongs to another run. The erase above is then the whole
  // change, and nothing was decoded.
  if (!TAVRO_TRY(select.step())) return 0;
  auto [key, value] = TAVRO_TRY(read_row<T>(select, t));
  // Finds the place by key instead of sorting again: with kept times 10:00 and 10:05, a row of
  // 10:03 gets index 1. The index is taken before the insert, which may invalidate `at`.
  const auto at = std::upper_bound(out.keys.begin(), out.keys.end(), key);
  const auto index = at - out.keys.begin();
  out.keys.insert(at, std::move(key));
  out.rows.insert(out.rows.begin() + index, std::move(value));
  return 1;
}

Result<void> clear_notes(SqliteConnection& db, std::string_view run_id) {
  auto clear = TAVRO_TRY(db.prepare("DELETE FROM temp.kept_limit_row_changes WHERE run_id = ?1"));
  TAVRO_TRY_VOID(clear.bind(1, run_id));
  return clear.run();
}

// `version` must be the one read at the start of the refresh, not a newer one, or a commit made in
// between would go unnoticed.
Result<void> mark_kept(SqliteConnection& db, std::string_view run_id, std::int64_t version,
                       std::uint64_t stamp) {
  auto mark = TAVRO_TRY(db.prepare(
      "INSERT INTO temp.kept_limit_row_runs (run_id, data_version, stamp) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (run_id) DO UPDATE SET data_version = excluded.data_version, stamp = "
      "excluded.stamp"));
  TAVRO_TRY_VOID(mark.bind(1, run_id));
  TAVRO_TRY_VOID(mark.bind(2, version));
  TAVRO_TRY_VOID(mark.bind(3, static_cast<std::int64_t>(stamp)));
  return mark.run();
}

}  // namespace

Result<void> KeptLimitRows::refresh(WorkspaceStore& store, std::string_view run_id) {
  SqliteConnection& db = store.connection();
  // False means that earlier writes may have left no note, so the kept rows cannot be brought up
  // to date by notes alone.
  const bool installed = TAVRO_TRY(install_limit_rows(db));
  // Read before the rows: a commit of another connection in between is seen next time.
  const std::int64_t version = TAVRO_TRY(store.data_version());
  bool current = false;
  if (valid_ && installed && run_id_ == run_id) {
    auto kept = TAVRO_TRY(db.prepare(
        "SELECT data_version, stamp FROM temp.kept_limit_row_runs WHERE run_id = ?1"));
    TAVRO_TRY_VOID(kept.bind(1, run_id));
    // Another object on this connection may have refreshed the same run and cleared its notes. If
    // this object stamped 5 and the other then stamped 6, the 6 found here differs from 5 and
    // forces a whole read.
    current = TAVRO_TRY(kept.step()) && TAVRO_TRY(kept.column_int64(0)) == version &&
              TAVRO_TRY(kept.column_int64(1)) == static_cast<std::int64_t>(stamp_);
  }
  // Cleared before the vectors change, so any early return below leaves the object invalid and the
  // next refresh reads the whole run.
  valid_ = false;
  if (current) TAVRO_TRY_VOID(read_changed(store, run_id));
  else TAVRO_TRY_VOID(read_whole(store, run_id));
  TAVRO_TRY_VOID(clear_notes(db, run_id));
  // `fetch_add` returns the old value, so the first stamp is 1 and the initial `stamp_` of 0 is
  // not given out.
  const std::uint64_t stamp = g_limit_row_stamps.fetch_add(1) + 1;
  TAVRO_TRY_VOID(mark_kept(db, run_id, version, stamp));
  // Set after the temporary row is written, so the object does not claim a stamp that was not
  // stored.
  stamp_ = stamp;
  run_id_ = std::string(run_id);
  valid_ = true;
  return {};
}

Result<void> KeptLimitRows::read_whole(WorkspaceStore& store, std::string_view run_id) {
  rows_read_ = TAVRO_TRY(read_table_whole(store, run_id, kReservations, reservations_));
  rows_read_ += TAVRO_TRY(read_table_whole(store, run_id, kCommits, commits_));
  rows_read_ += TAVRO_TRY(read_table_whole(store, run_id, kAdmissions, admissions_));
  rows_read_ += TAVRO_TRY(read_table_whole(store, run_id, kTimings, timings_));
  return {};
}

// Applies the notes one by one. Their order does not matter, because each names a row to read as
// it stands now, not the change made to it.
Result<void> KeptLimitRows::read_changed(WorkspaceStore& store, std::string_view run_id) {
  // The notes are copied out first, so the select on the notes table has left its scope before the
  // rows are read and `refresh` deletes the notes.
  std::vector<std::pair<std::string, std::string>> notes;
  {
    auto select = TAVRO_TRY(store.connection().prepare(
        "SELECT row_table, row_id FROM temp.kept_limit_row_changes WHERE run_id = ?1"));
    TAVRO_TRY_VOID(select.bind(1, run_id));
    while (TAVRO_TRY(select.step()))
      notes.emplace_back(std::string(TAVRO_TRY(select.column_text(0))),
                         std::string(TAVRO_TRY(select.column_text(1))));
  }
  rows_read_ = 0;
  for (const auto& [table, id] : notes) {
    // The triggers write the table name from the same `LimitRowTable`, so these comparisons match
    // exactly.
    if (table == kReservations.table)
      rows_read_ += TAVRO_TRY(read_table_row(store, run_id, id, kReservations, reservations_));
    else if (table == kCommits.table)
      rows_read_ += TAVRO_TRY(read_table_row(store, run_id, id, kCommits, commits_));
    else if (table == kAdmissions.table)
      rows_read_ += TAVRO_TRY(read_table_row(store, run_id, id, kAdmissions, admissions_));
    else if (table == kTimings.table)
      rows_read_ += TAVRO_TRY(read_table_row(store, run_id, id, kTimings, timings_));
  }
  return {};
}

}  // namespace tavro_optimizer_platform::workspace
