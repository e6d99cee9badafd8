// The machine-wide index of GEPA runs, "index.jsonl" in the GEPA home directory: one JSON line
// per (run id, run directory), so a service can find a run's event feed and run directory by
// run id.
//
// Invariants:
//  1. `append_global_gepa_run_index` reads, checks and appends under an exclusive whole-file
//     lock on the index, so concurrent openings across processes add a pair at most once.
//  2. A line is appended with one write and synced before the call returns; a crash leaves the
//     old file or the old file plus the whole line (a torn tail is a line that does not parse,
//     which readers skip; the next append starts on a fresh line after it).
//  3. The index file is opened without following a final symbolic link and created 0644.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/artifacts/run_layout.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/config.hpp"

namespace tavro_gepa {

inline constexpr std::string_view kGepaRunIndexSchema = "tavro.gepa_run_index.v1";
inline constexpr std::string_view kGepaRunIndexFileName = "index.jsonl";

// `GEPA_HOME` unchanged when set (even relative); else `HOME`/.gepa; else .gepa under the
// working directory, or under "." when that cannot be read.
std::filesystem::path gepa_home_dir(const tavro_optimizer_platform::Env& env =
                                        tavro_optimizer_platform::Env::process());

// Adds the run's line unless a line with the same run id and run directory is already there.
// `Io` naming the home directory or the index file; `Json` when the entry does not serialize.
tavro_optimizer_platform::Result<void> append_global_gepa_run_index(
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths,
    const tavro_optimizer_platform::TavroOptimizerConfig& config,
    const std::optional<std::string>& owning_service_url,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

struct GepaRunIndexEntry {
  std::string run_id;
  std::string run_dir;
  std::string event_feed_path;
  std::string run_registry_path;
  std::optional<std::string> owning_service_url;
  std::int64_t pid = 0;
  std::string started_at;
};

// The latest line for `run_id` in the index of `home` (none when the index or the run is
// missing). Only lines of this schema count, and only when their event feed is the
// "events.jsonl" of their own run directory: a line pointing elsewhere is not trusted.
tavro_optimizer_platform::Result<std::optional<GepaRunIndexEntry>> find_global_gepa_run_index_entry(
    const std::filesystem::path& home, std::string_view run_id);

}  // namespace tavro_gepa
