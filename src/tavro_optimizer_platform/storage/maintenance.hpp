// Run compaction under a maintenance profile, run deletion, and the summary of the manifest a
// real compaction leaves behind. Nothing here checks whether a run is still executing; callers
// that must (the service) check first.
//
// Removal never follows a symbolic link: a linked candidate or run directory is removed as a
// link, and nothing outside the run directory is touched. Work stops at the first failure and
// returns only the error; what was removed before it stays removed and no manifest is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::storage {

inline constexpr std::string_view kCompactionManifestName = "compaction_manifest.json";

class StorageMaintenanceProfile {
 public:
  // debug: generated runtime directories only; compact: also checkpoint compaction; minimal:
  // also the rollout traces and the request cache.
  enum class Value { Debug, Compact, Minimal };

  constexpr StorageMaintenanceProfile(Value value) : value_(value) {}  // NOLINT: implicit
  // Exactly "debug", "compact" or "minimal"; anything else is the `Config` error "unknown
  // storage maintenance profile " and the quoted text.
  static Result<StorageMaintenanceProfile> parse(std::string_view text);

  Value value() const { return value_; }
  std::string_view name() const;
  bool operator==(const StorageMaintenanceProfile&) const = default;

 private:
  Value value_;
};

inline constexpr std::string_view kDefaultCompactProfile = "compact";

// Removes the profile's candidates below `run_dir` (unless `dry_run`, holding the directory's
// run lock: a run another process writes is refused with the lock's error naming its pid), runs the checkpoint
// compaction for compact and minimal, and returns the "tavro.optimizer.storage_compaction.v1"
// report; a real run also writes it to "compaction_manifest.json" (temporary file, synced,
// renamed). The request cache goes with its "-wal" and "-shm" companions. "estimated_reclaim_bytes"
// counts the removed paths and what the checkpoint compaction gives back of the workspace
// database's files (a dry run finds that on a private copy), so a dry run's estimate is what the
// real compaction then reclaims.
Result<Json> compact_run_storage(const std::filesystem::path& run_dir,
                                 const std::optional<std::string>& run_id,
                                 StorageMaintenanceProfile profile, bool dry_run);

// Measures `run_dir` and, unless `dry_run`, removes it ("tavro.optimizer.storage_delete.v1").
// A missing directory is no error. An existing one must carry a run marker
// ("workspace.sqlite" or "result_manifest.json") and be neither "/" nor the home directory
// (`HOME` of `env`), else the `Config` error "refusing to delete ..." and nothing is removed.
Result<Json> delete_run_storage(const std::filesystem::path& run_dir, bool dry_run,
                                const Env& env = Env::process());

// {"exists", "path"} without a manifest; with one also "bytes" and either "error" (not JSON)
// or "profile", "applied_at" and "actual_reclaim_bytes" copied from it (null when absent).
Result<Json> compaction_manifest_report(const std::filesystem::path& run_dir);

}  // namespace tavro_optimizer_platform::storage
