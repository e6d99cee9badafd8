/*
 * Turns columns of a stepped SQLite row into C++ values and makes read failures traceable to one
 * row. On a failure the caller builds the row's key text and puts it, with the table name, in
 * front of the error message. The key is read from the current row, so it must be built before the
 * statement is stepped again.
 */
#include "tavro_optimizer_platform/workspace/read_models/stored_rows.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform::workspace::stored_rows {

std::string row_key(const SqliteStatement& row, int first_key_column,
                    std::initializer_list<std::string_view> key_names) {
  std::string out;
  int column = first_key_column;
  for (std::string_view name : key_names) {
    if (!out.empty()) out += ' ';
    out.append(name);
    out += '=';
    // The type is tested before the value is read, so each dereference below meets a column of the
    // matching type, and a key column of an unexpected type still yields some text.
    switch (row.column_type(column)) {
      case SqliteType::Null:
        out += "NULL";
        break;
      case SqliteType::Integer:
        out += std::to_string(*row.column_int64(column));
        break;
      case SqliteType::Text:
        out += quoted_value(*row.column_text(column));
        break;
      default:
        out += "<not text>";
        break;
    }
    ++column;
  }
  return out;
}

OptimizerError name_row(OptimizerError error, std::string_view table, std::string_view key) {
  const std::string where = fmt::format("stored {} row {} does not read: ", table, key);
  if (const auto* json = error.get_if<OptimizerError::Json>()) {
    JsonError named = json->source;
    named.message = where + named.message;
    return OptimizerError::json(std::move(named));
  }
  if (const SqliteError* sqlite = as_sqlite_error(error))
    return sqlite_error(sqlite->code, where + sqlite->message);
  return error;
}

Result<SqliteStatement> prepare(WorkspaceStore& store, std::string_view sql, int parameters) {
  auto statement = TAVRO_TRY(store.connection().prepare(sql));
  // SQLite treats an unbound parameter as NULL, so without this check a forgotten one would turn
  // `run_id = ?1` into a condition that matches no row.
  if (statement.parameter_count() != parameters)
    return fail(
        sqlite_error(SQLITE_RANGE, fmt::format("statement takes {} parameters but {} were supplied",
                                               statement.parameter_count(), parameters)));
  return statement;
}

Result<Json> parse_stored_json(std::string_view text) { return parse_json(text); }

Result<std::optional<std::string>> optional_text(const SqliteStatement& row, int column) {
  if (row.column_type(column) == SqliteType::Null) return std::optional<std::string>();
  return std::optional<std::string>(std::string(TAVRO_TRY(row.column_text(column))));
}

Result<std::optional<double>> optional_double(const SqliteStatement& row, int column) {
  if (row.column_type(column) == SqliteType::Null) return std::optional<double>();
  return std::optional<double>(TAVRO_TRY(row.column_double(column)));
}

Result<std::uint64_t> count_column(const SqliteStatement& row, int column) {
  const std::int64_t value = TAVRO_TRY(row.column_int64(column));
  // A stored -3 gives 0; a plain cast would wrap it to a number close to 2^64.
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace tavro_optimizer_platform::workspace::stored_rows
