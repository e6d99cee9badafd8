// The space taken by the largest tables and indexes of a run's SQLite databases, measured
// with SQLite's dbstat table through read-only connections.
#pragma once

#include <filesystem>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::storage {

// The 20 largest objects kept per database.
inline constexpr int kSqliteReportObjectLimit = 20;

// One entry per regular file among "workspace.sqlite", "request_cache.sqlite" and
// "transitions.sqlite" of `run_dir`, in that order: {"bytes", "dbstat_available": true,
// "objects": [{"bytes", "name"}, ...], "path"}, or with "dbstat_available": false and "error"
// when the database cannot be opened or measured. `Io` when a file's size cannot be read,
// `Sqlite` when reading the measured rows fails.
Result<Json> sqlite_report(const std::filesystem::path& run_dir);

}  // namespace tavro_optimizer_platform::storage
