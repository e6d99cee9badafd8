// The total token count of a provider's usage object, from the telemetry's token readers.
#pragma once

#include <cstdint>
#include <optional>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa::executor_usage {

// "total_tokens", else "totalTokens", when it reads as a count (`usage_count`).
std::optional<std::uint64_t> reported_total_tokens(const tavro_optimizer_platform::Json& usage);
// prompt + completion (saturating), raised to a larger reported total.
std::uint64_t total_tokens(const tavro_optimizer_platform::Json& usage);

}  // namespace tavro_gepa::executor_usage
