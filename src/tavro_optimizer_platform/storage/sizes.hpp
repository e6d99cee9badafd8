// The one size rule of storage maintenance and the search for the generated runtime
// directories (private tool homes) that proposer runs leave below "proposer_workspaces".
// Sizes are unsigned byte counts whose sums stop at the largest value; links are never
// followed when measuring.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::storage {

// A regular file's length, a directory's total of the regular files below it, 0 for a missing
// path and for anything else (a symbolic link, a socket, a device). `Io` naming the path for
// a status failure other than absence, and the directory walk's failures.
Result<std::uint64_t> path_size_bytes(const std::filesystem::path& path);

// Every directory named ".codex_home" or ".codex_api_key_home" at any depth below
// `run_dir`/"proposer_workspaces" (not entered further), in the order found. A missing root,
// or one that is a symbolic link (never followed, so nothing outside the run is reported), is
// an empty list; a directory that vanishes before it is listed is skipped. A directory deeper
// than the walk limit fails the search with `Io` (ELOOP), or, given `unwalked`, is appended to
// it and not entered.
Result<std::vector<std::filesystem::path>> generated_runtime_dirs(
    const std::filesystem::path& run_dir, std::vector<std::filesystem::path>* unwalked = nullptr);

// {"bytes": total, "paths": [{"bytes", "path"}, ...]} of `generated_runtime_dirs`.
Result<Json> generated_runtime_report(const std::filesystem::path& run_dir,
                                      std::vector<std::filesystem::path>* unwalked = nullptr);

// The member as an unsigned count, 0 when absent or not an unsigned integer.
std::uint64_t unsigned_member(const Json& object, const char* key);

}  // namespace tavro_optimizer_platform::storage
