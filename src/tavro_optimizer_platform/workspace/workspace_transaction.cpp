/*
 * Runs SQL for a workspace through cached prepared statements, a transaction wrapper and a binder
 * that fills parameters from left to right. Chained binder calls take successive parameter
 * positions and put off error reporting until `run`, which checks the count, executes the
 * statement and clears its bindings. Some texts are bound without copying, so their storage has to
 * last until `run` returns.
 */
#include "tavro_optimizer_platform/workspace/workspace_transaction.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform::workspace {

// Asking again for the same SQL hands back the same statement, reset, so a caller must finish with
// one use before requesting the next.
Result<SqliteStatement*> PreparedStatements::get(FixedSql sql) {
  const char* key = sql.text().data();
  auto found = statements_.find(key);
  if (found == statements_.end()) {
    auto prepared = TAVRO_TRY(connection_->prepare(sql.text()));
    found = statements_.emplace(key, std::move(prepared)).first;
    return &found->second;
  }
  TAVRO_TRY_VOID(found->second.reset());
  // In SQLite a reset keeps the bound values, so without this step old parameters would carry over
  // into the next use.
  TAVRO_TRY_VOID(found->second.clear_bindings());
  return &found->second;
}

Result<WorkspaceTransaction> WorkspaceTransaction::begin(SqliteConnection& connection) {
  auto transaction =
      TAVRO_TRY(SqliteTransaction::begin(connection, SqliteTransactionKind::Deferred));
  return WorkspaceTransaction(connection, std::move(transaction));
}

Result<void> WorkspaceTransaction::commit() {
  if (!transaction_) return fail(sqlite_error(SQLITE_MISUSE, "transaction already ended"));
  TAVRO_TRY_VOID(transaction_->commit());
  // Reached only when the commit succeeded; a failed commit leaves the transaction held, while a
  // second call after success gets SQLITE_MISUSE.
  transaction_.reset();
  return {};
}

// Keeps the first failure only; later binds still run and advance the position.
void RowBinder::keep(Result<void> bound) {
  if (!bound && !error_) error_ = std::move(bound.error());
}

// Binds the caller's characters without a copy, so they must stay alive and unchanged until `run`.
RowBinder& RowBinder::text(std::string_view value) {
  keep(statement_.bind_unowned(next(), value));
  return *this;
}

RowBinder& RowBinder::text(std::string&& value) {
  // Reserving once keeps `kept_` from reallocating, which would move short strings and leave
  // earlier bound views dangling.
  if (kept_.capacity() == 0)
    kept_.reserve(static_cast<std::size_t>(std::max(statement_.parameter_count(), 1)));
  // More texts than parameters: `run` refuses the row, and a copy keeps the others in place.
  if (kept_.size() == kept_.capacity()) {
    keep(statement_.bind(next(), value));
    return *this;
  }
  kept_.push_back(std::move(value));
  return text(std::string_view(kept_.back()));
}

RowBinder& RowBinder::opt_text(const std::optional<std::string>& value) {
  return value ? text(std::string_view(*value)) : null();
}

RowBinder& RowBinder::opt_text(std::optional<std::string>&& value) {
  return value ? text(std::move(*value)) : null();
}

RowBinder& RowBinder::real(double value) {
  keep(statement_.bind(next(), value));
  return *this;
}

RowBinder& RowBinder::opt_real(std::optional<double> value) {
  return value ? real(*value) : null();
}

// SQLite integers are signed 64-bit, so larger values are clamped: 9223372036854775808 is bound as
// 9223372036854775807.
RowBinder& RowBinder::count(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  keep(statement_.bind(next(), static_cast<std::int64_t>(value > kMax ? kMax : value)));
  return *this;
}

RowBinder& RowBinder::opt_count(std::optional<std::uint64_t> value) {
  return value ? count(*value) : null();
}

RowBinder& RowBinder::flag(bool value) {
  keep(statement_.bind(next(), static_cast<std::int64_t>(value ? 1 : 0)));
  return *this;
}

RowBinder& RowBinder::json(const Json& value) { return text(write_canonical(value)); }

RowBinder& RowBinder::json(const JsonObject& value) {
  std::string out;
  write_canonical(value, out);
  // The move selects the overload that stores the string, since `out` dies on return.
  return text(std::move(out));
}

RowBinder& RowBinder::opt_json(const std::optional<Json>& value) {
  return value ? json(*value) : null();
}

RowBinder& RowBinder::null() {
  keep(statement_.bind_null(next()));
  return *this;
}

Result<void> RowBinder::run() {
  auto ran = [&]() -> Result<void> {
    if (error_) return fail(std::move(*error_));
    // `next_` is the position for the next bind: after three binds it is 4, giving 3.
    const int bound = next_ - 1;
    if (bound != statement_.parameter_count())
      return fail(sqlite_error(SQLITE_RANGE,
                               fmt::format("statement takes {} parameters but {} were bound",
                                           statement_.parameter_count(), bound)));
    return statement_.run();
  }();
  // Clears on failure too, so the statement keeps no pointers to texts that may soon be gone. An
  // error from the run takes precedence over one from clearing.
  const auto cleared = statement_.clear_bindings();
  if (!ran) return ran;
  return cleared;
}

Result<void> require_id(std::string_view what, std::string_view key, std::string_view value) {
  if (!is_blank(value)) return {};
  return fail(OptimizerError::config(fmt::format("{} missing {}", what, key)));
}

}  // namespace tavro_optimizer_platform::workspace
