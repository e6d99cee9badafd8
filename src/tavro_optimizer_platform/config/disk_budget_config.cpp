#include "tavro_optimizer_platform/config/disk_budget_config.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

std::uint64_t gb_to_bytes(double gb) {
  if (std::isnan(gb) || gb <= 0.0) return 0;
  const double bytes = gb * kBytesPerGb;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

namespace {

Result<void> config_error(std::string text) {
  return fail(OptimizerError::config(std::move(text)));
}

}  // namespace

Result<void> DiskBudgetConfig::validate() const {
  if (!enabled) return {};
  const std::string soft = plain_decimal(soft_limit_gb);
  const std::string hard = plain_decimal(hard_limit_gb);
  if (!(soft_limit_gb > 0.0))
    return config_error(fmt::format("disk_budget.soft_limit_gb must be > 0, got {}", soft));
  // An infinite limit would be written as null and the stored configuration could not be read
  // back, so it is refused where it enters.
  if (!std::isfinite(soft_limit_gb))
    return config_error(fmt::format("disk_budget.soft_limit_gb must be finite, got {}", soft));
  if (!(hard_limit_gb > 0.0))
    return config_error(fmt::format("disk_budget.hard_limit_gb must be > 0, got {}", hard));
  if (!std::isfinite(hard_limit_gb))
    return config_error(fmt::format("disk_budget.hard_limit_gb must be finite, got {}", hard));
  if (soft_limit_gb > hard_limit_gb)
    return config_error(
        fmt::format("disk_budget.hard_limit_gb ({}) must be >= soft_limit_gb ({})", hard, soft));
  return {};
}

}  // namespace tavro_optimizer_platform
