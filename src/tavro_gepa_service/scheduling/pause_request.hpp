// The body of a pause request: its time-out. Read on its own, with the foundations only, so the
// reader can be fuzzed apart from the service.
#pragma once

#include <cstdint>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_gepa_service {

inline constexpr std::uint64_t kDefaultPauseSeconds = 1800;
inline constexpr std::uint64_t kMaxPauseSeconds = 14400;

// Empty: 1800. Otherwise a JSON object whose optional "timeout_seconds" is an integer from 1
// to 14400; other keys are ignored. Errors: the JSON error, or the configuration errors
// "pause request body must be a JSON object", "pause.timeout_seconds must be an integer" and
// "pause.timeout_seconds must be between 1 and 14400".
tavro_optimizer_platform::Result<std::uint64_t> pause_timeout_from_body(std::string_view body);

}  // namespace tavro_gepa_service
