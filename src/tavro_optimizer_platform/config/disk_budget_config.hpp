// The `disk_budget` section of the run configuration: a soft and a hard limit on the bytes under
// one directory. The measuring side is cache/disk_budget.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

// 2^30: the unit of the limits, not 10^9.
inline constexpr double kBytesPerGb = 1073741824.0;

// The `disk_budget` section of the run configuration.
struct DiskBudgetConfig {
  bool enabled = true;
  double soft_limit_gb = 5.0;
  double hard_limit_gb = 10.0;
  // The directory to measure, used as written (not resolved against the configuration file);
  // absent: the caller's default directory.
  std::optional<std::filesystem::path> path;

  // An enabled section needs soft > 0, hard > 0 and soft <= hard; the first broken rule is a
  // `Config` error. A disabled section always passes.
  Result<void> validate() const;

  bool operator==(const DiskBudgetConfig&) const = default;

  TAVRO_RECORD(DiskBudgetConfig, enabled, soft_limit_gb, hard_limit_gb, path)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// A limit in gigabytes as bytes: negative and NaN count as 0, the fraction is cut off, values
// beyond the 64-bit range saturate.
std::uint64_t gb_to_bytes(double gb);

}  // namespace tavro_optimizer_platform
