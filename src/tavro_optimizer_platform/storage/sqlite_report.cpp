/*
 * Builds one JSON entry per database file present, starting with its size and adding per-object
 * totals from dbstat. Failures split in two: trouble opening or preparing is stored in the entry
 * and the loop goes on, while an error during stepping leaves through TAVRO_TRY and drops the
 * whole report.
 */
#include "tavro_optimizer_platform/storage/sqlite_report.hpp"

#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/storage/directory_walk.hpp"
#include "tavro_optimizer_platform/storage/sizes.hpp"

namespace tavro_optimizer_platform::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDatabaseFiles[] = {"workspace.sqlite", "request_cache.sqlite",
                                          "transitions.sqlite"};

std::string error_text(const OptimizerError& error) {
  if (const SqliteError* sqlite = as_sqlite_error(error)) return sqlite->message;
  return error.to_string();
}

// Keeps the bytes and path already in the entry, so the file size is reported even when its
// contents cannot be measured.
Json unmeasured(Json entry, const OptimizerError& error) {
  entry["dbstat_available"] = false;
  entry["error"] = error_text(error);
  return entry;
}

// The measured entry, an unmeasured one for a database that cannot be opened or queried, or
// the error of a failure while reading its rows.
Result<Json> database_entry(const fs::path& path, Json entry) {
  std::error_code ec;
  // An absolute name, so a run directory called "file:..." is never taken for a URI.
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return unmeasured(std::move(entry), OptimizerError::io(path, ec));
  // A lock held by a writer is waited on for up to 5 seconds.
  auto connection = SqliteConnection::open(
      absolute, SqliteOpenOptions{.mode = SqliteOpenMode::Inspect,
                                  .busy_timeout = std::chrono::milliseconds(5000)});
  if (!connection) return unmeasured(std::move(entry), connection.error());
  // dbstat yields a row per page, so the sum is per table or index. An SQLite built without dbstat
  // fails at this prepare. The limit repeats kSqliteReportObjectLimit and must change with it.
  auto statement = connection->prepare(
      "SELECT name, SUM(pgsize) AS bytes FROM dbstat GROUP BY name ORDER BY bytes DESC LIMIT 20");
  if (!statement) return unmeasured(std::move(entry), statement.error());
  Json objects = Json::array();
  while (TAVRO_TRY(statement->step())) {
    const std::string_view name = TAVRO_TRY(statement->column_text(0));
    const std::int64_t bytes = TAVRO_TRY(statement->column_int64(1));
    // A negative sum would wrap to a huge unsigned number, hence the clamp to 0.
    objects.push_back(Json{{"bytes", static_cast<std::uint64_t>(bytes < 0 ? 0 : bytes)},
                           {"name", std::string(name)}});
  }
  entry["dbstat_available"] = true;
  entry["objects"] = std::move(objects);
  return entry;
}

}  // namespace

Result<Json> sqlite_report(const fs::path& run_dir) {
  Json entries = Json::array();
  for (const char* name : kDatabaseFiles) {
    const fs::path path = run_dir / name;
    if (!is_regular_file_following_links(path)) continue;
    const std::uint64_t bytes = TAVRO_TRY(path_size_bytes(path));
    Json entry{{"bytes", bytes}, {"path", display_path(path)}};
    entries.push_back(TAVRO_TRY(database_entry(path, std::move(entry))));
  }
  return entries;
}

}  // namespace tavro_optimizer_platform::storage
