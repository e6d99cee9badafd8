// Storage roots (directories holding run directories side by side) against storage
// thresholds: per-root run rows, partial artifacts (".partial_" in the name) and whether they
// are stale, totals, and alerts where a threshold is reached. Only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::storage {

struct StorageHealthThresholds {
  std::uint64_t run_warn_bytes = 5368709120ULL;            // 5 GiB
  std::uint64_t root_warn_bytes = 21474836480ULL;          // 20 GiB
  std::uint64_t stale_partial_warn_bytes = 2147483648ULL;  // 2 GiB
  std::int64_t partial_stale_after_seconds = 7200;
};

struct StorageHealthOptions {
  std::vector<std::filesystem::path> roots;  // inspected in this order
  StorageHealthThresholds thresholds;
  // Seconds since the epoch used for every age; the wall clock of `env`, read once, when absent.
  std::optional<std::int64_t> now_unix_seconds;
};

// One root report. A missing root, or a file, has "exists" false and zero totals (its alerts
// still apply); a listing or entry status failure is `Io`.
Result<Json> inspect_storage_root(const std::filesystem::path& root,
                                  const StorageHealthThresholds& thresholds,
                                  std::int64_t now_unix_seconds);

// "tavro.optimizer.storage_health.v1", or the first failure of any root.
Result<Json> inspect_workspace_storage_health(const StorageHealthOptions& options,
                                              const Env& env = Env::process());

}  // namespace tavro_optimizer_platform::storage
