// One all-or-nothing write of the ledger writers: a "BEGIN DEFERRED" transaction on a store's
// connection together with the statements prepared inside it, so that a writer storing many
// rows prepares each fixed statement once and rebinds it per row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/declare.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

// Prepared statements keyed by their fixed SQL text, each prepared on first use and handed out
// reset, with its bindings cleared. The connection must outlive the cache; one thread only.
class PreparedStatements {
 public:
  explicit PreparedStatements(SqliteConnection& connection) : connection_(&connection) {}

  Result<SqliteStatement*> get(FixedSql sql);
  SqliteConnection& connection() { return *connection_; }

 private:
  SqliteConnection* connection_;
  // Keys point at string literals (FixedSql admits nothing else), so they never dangle.
  std::unordered_map<const char*, SqliteStatement> statements_;
};

// An open transaction. Dropping it uncommitted rolls back (the rollback's own error ignored), so
// a writer that returns early on an error leaves nothing of its rows. The connection must
// outlive it; use it from the thread that owns the connection.
class WorkspaceTransaction {
 public:
  // "BEGIN DEFERRED": SQLite's write lock is taken at the first write.
  static Result<WorkspaceTransaction> begin(SqliteConnection& connection);

  WorkspaceTransaction(WorkspaceTransaction&&) noexcept = default;
  WorkspaceTransaction& operator=(WorkspaceTransaction&&) = delete;

  Result<SqliteStatement*> statement(FixedSql sql) { return statements_.get(sql); }
  SqliteConnection& connection() { return statements_.connection(); }
  PreparedStatements& statements() { return statements_; }

  // "COMMIT". A failed commit leaves the transaction to roll back when dropped.
  Result<void> commit();

 private:
  WorkspaceTransaction(SqliteConnection& connection, SqliteTransaction transaction)
      : statements_(connection), transaction_(std::move(transaction)) {}

  PreparedStatements statements_;
  std::optional<SqliteTransaction> transaction_;
};

// --- Binding helpers shared by the writers ---------------------------------------------------

// Binds the parameters of one row in order (?1, ?2, ...) and runs the statement. The first
// failing bind is kept and returned by `run`, which also refuses a statement whose parameter
// count differs from the values bound, so a column list and its values cannot drift apart.
//
// Texts are bound without a copy (SQLite copies each into the row it builds anyway): a text
// given by view or by reference must stay valid and unchanged until `run` returns, which a
// binder used in one expression (`RowBinder(s).text(...)...run()`) always has; a text given by
// value, and every text the binder writes itself (`json`, `canonical`), is kept by the binder.
// `run` clears the bindings before it returns, so the statement holds no pointer into them.
class RowBinder {
 public:
  explicit RowBinder(SqliteStatement& statement) : statement_(statement) {}

  RowBinder& text(std::string_view value);
  RowBinder& text(std::string&& value);
  RowBinder& text(const char* value) { return text(std::string_view(value)); }
  RowBinder& opt_text(const std::optional<std::string>& value);
  RowBinder& opt_text(std::optional<std::string>&& value);
  RowBinder& real(double value);
  RowBinder& opt_real(std::optional<double> value);
  // Counts above the largest signed 64-bit value are stored as that value.
  RowBinder& count(std::uint64_t value);
  RowBinder& opt_count(std::optional<std::uint64_t> value);
  RowBinder& flag(bool value);  // 1 or 0
  // Canonical JSON text.
  RowBinder& json(const Json& value);
  RowBinder& json(const JsonObject& value);
  RowBinder& opt_json(const std::optional<Json>& value);  // NULL when absent
  // The canonical text of a codec value, written from its fields without its JSON tree (the
  // same bytes as `json(record::write(value))`); NULL for an absent optional.
  template <typename T>
  RowBinder& canonical(const T& value) {
    return text(record::canonical_text(value));
  }
  template <typename T>
  RowBinder& opt_canonical(const std::optional<T>& value) {
    return value ? canonical(*value) : null();
  }
  RowBinder& null();

  // Steps the statement to its end.
  Result<void> run();

 private:
  int next() { return next_++; }
  void keep(Result<void> bound);

  SqliteStatement& statement_;
  int next_ = 1;
  std::optional<OptimizerError> error_;
  // The texts given by value, bound where they lie: reserved for one text a parameter at the
  // first, so that no later one moves them.
  std::vector<std::string> kept_;
};

// --- Statements of several rows ---------------------------------------------------------------

// A statement's text made at compile time, which a `FixedSql` takes as it takes a literal.
template <std::size_t N>
struct SqlText {
  char text[N];
};

namespace rows_sql_detail {

// `columns` (up to and including "VALUES "), then `rows` rows of `parameters` parameters each,
// numbered row after row in column order and followed by the database's `datetime('now')` for
// the last column, then `tail`.
consteval std::string rows_sql(std::string_view columns, int parameters, std::string_view tail,
                               std::size_t rows) {
  std::string sql(columns);
  for (std::size_t row = 0; row < rows; ++row) {
    sql += row == 0 ? "(" : ", (";
    for (int column = 1; column <= parameters; ++column) {
      sql += '?';
      std::size_t number = row * static_cast<std::size_t>(parameters) +
                           static_cast<std::size_t>(column);
      std::string digits;
      for (; number > 0; number /= 10)
        digits.insert(digits.begin(), static_cast<char>('0' + number % 10));
      sql += digits;
      sql += ", ";
    }
    sql += "datetime('now'))";
  }
  sql += tail;
  return sql;
}

template <const std::string_view& Columns, int Parameters, const std::string_view& Tail,
          std::size_t Rows>
consteval auto rows_sql_text() {
  constexpr std::size_t size = rows_sql(Columns, Parameters, Tail, Rows).size();
  SqlText<size + 1> out{};
  const std::string sql = rows_sql(Columns, Parameters, Tail, Rows);
  for (std::size_t i = 0; i < sql.size(); ++i) out.text[i] = sql[i];
  return out;
}

}  // namespace rows_sql_detail

// The insert (or upsert) of `Rows` rows a statement: `Columns` up to and including "VALUES ",
// each row's `Parameters` values bound in column order and its last column the database's
// `datetime('now')`, then `Tail` (the conflict clause). A statement of several rows prepares,
// steps and opens its journal once for them all; SQLite inserts its rows in its order, so they
// take the rowids, and meet the conflicts, that one statement a row gives them.
template <const std::string_view& Columns, int Parameters, const std::string_view& Tail,
          std::size_t Rows>
constexpr auto kRowsSql = rows_sql_detail::rows_sql_text<Columns, Parameters, Tail, Rows>();

// Calls `write.template operator()<Rows>(first)` for rows `first` to `first + Rows` of `count`,
// in order: sixteen rows a statement, the rest in fours and then ones, so that three statement
// texts serve every count.
template <typename Write>
Result<void> in_row_statements(std::size_t count, const Write& write) {
  std::size_t first = 0;
  while (first < count) {
    const std::size_t left = count - first;
    if (left >= 16) {
      TAVRO_TRY_VOID(write.template operator()<16>(first));
      first += 16;
    } else if (left >= 4) {
      TAVRO_TRY_VOID(write.template operator()<4>(first));
      first += 4;
    } else {
      TAVRO_TRY_VOID(write.template operator()<1>(first));
      first += 1;
    }
  }
  return {};
}

// The configuration error "{what} missing {key}" when `value` is empty or only white space.
Result<void> require_id(std::string_view what, std::string_view key, std::string_view value);

}  // namespace tavro_optimizer_platform::workspace
