// The workspace database schema as SQL text: 52 tables, 75 indexes, the column migrations that
// bring older files up to date, and the three tables whose `cost_usd` once was NOT NULL.
//
// These texts and names are the only identifiers the store ever splices into SQL; everything
// that comes from a caller is bound as a parameter.
#pragma once

#include <span>
#include <string_view>

namespace tavro_optimizer_platform::workspace {

inline constexpr std::string_view kWorkspaceSchemaVersion = "tavro_optimizers.workspace.v1";

struct TableSchema {
  std::string_view name;
  std::string_view create_sql;  // "CREATE TABLE IF NOT EXISTS ..."
};

struct IndexSchema {
  std::string_view name;
  std::string_view table;
  std::string_view create_sql;  // "CREATE INDEX IF NOT EXISTS ..."
};

// One column that older databases lack; added when missing, in list order.
struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};

// Every table, in creation order.
std::span<const TableSchema> workspace_tables();
// Every index. All of them are created after the column migrations and the rebuilds, since two
// of them name migrated columns and a rebuild drops the indexes of the table it replaces.
std::span<const IndexSchema> workspace_indexes();
std::span<const ColumnMigration> column_migrations();
// The tables rebuilt when their `cost_usd` is still declared NOT NULL, in rebuild order.
std::span<const std::string_view> nullable_cost_tables();

// The table of that name, or null when the schema has none.
const TableSchema* find_workspace_table(std::string_view name);

}  // namespace tavro_optimizer_platform::workspace
