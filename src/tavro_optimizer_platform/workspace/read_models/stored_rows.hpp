// Reading stored record texts back, for the read models only (not part of their contract).
//
// Every stored record that does not decode, and every column that does not read as its type,
// fails the read with an error that names the table and the row (its key columns), so one
// damaged row can be found and repaired; reads that do not touch that row are not affected.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace::stored_rows {

// The key of one row as text: `name=value` pairs, texts quoted ("run_id=\"r\" event_id=\"e\"").
// `first_key_column` is the statement column of the first name; the others follow it.
std::string row_key(const SqliteStatement& row, int first_key_column,
                    std::initializer_list<std::string_view> key_names);

// `error` with the table and the row put in front of its message. JSON and SQLite errors keep
// their variant (and code or position); other variants pass through unchanged.
OptimizerError name_row(OptimizerError error, std::string_view table, std::string_view key);

// Prepares `sql` and checks that it takes exactly `parameters` parameters (SQLITE_RANGE
// otherwise).
Result<SqliteStatement> prepare(WorkspaceStore& store, std::string_view sql, int parameters);

// Reads column 0 of the current row as the stored text of `table` and decodes it with
// `decode`; on failure the error names the row (key columns from column 1 on).
template <typename Decode>
auto decode_row(const SqliteStatement& row, std::string_view table,
                std::initializer_list<std::string_view> key_names, Decode&& decode)
    -> decltype(decode(std::string_view())) {
  auto text = row.column_text(0);
  if (!text) return fail(name_row(std::move(text.error()), table, row_key(row, 1, key_names)));
  auto value = decode(*text);
  if (!value) return fail(name_row(std::move(value.error()), table, row_key(row, 1, key_names)));
  return value;
}

// Steps through every row of `statement` and decodes each with `decode_row`; the first failure
// ends the read and nothing partial is returned.
template <typename T, typename Decode>
Result<std::vector<T>> decode_all(SqliteStatement& statement, std::string_view table,
                                  std::initializer_list<std::string_view> key_names,
                                  Decode&& decode) {
  std::vector<T> out;
  while (TAVRO_TRY(statement.step()))
    out.push_back(TAVRO_TRY(decode_row(statement, table, key_names, decode)));
  return out;
}

// A stored JSON value (any JSON).
Result<Json> parse_stored_json(std::string_view text);

// An optional text column: none for NULL.
Result<std::optional<std::string>> optional_text(const SqliteStatement& row, int column);
// An optional real column: none for NULL; an integer reads as a real.
Result<std::optional<double>> optional_double(const SqliteStatement& row, int column);
// A count column stored as a signed integer; a negative value reads as 0.
Result<std::uint64_t> count_column(const SqliteStatement& row, int column);

}  // namespace tavro_optimizer_platform::workspace::stored_rows
