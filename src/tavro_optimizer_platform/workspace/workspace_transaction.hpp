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

// The configuration error "{what} missing {key}" when `value` is empty or only white space.
Result<void> require_id(std::string_view what, std::string_view key, std::string_view value);

}  // namespace tavro_optimizer_platform::workspace
