// Timestamps as the system writes them: RFC 3339 in UTC ending in "Z", or Unix seconds as a
// double.
#pragma once

#include <string>

#include "tavro_optimizer_platform/base/env.hpp"

namespace tavro_optimizer_platform {

// "YYYY-MM-DDTHH:MM:SS", then a point and the nanoseconds without trailing zeros only when
// the sub-second part is not zero, then "Z". A time before the epoch gives the earlier date; a
// year outside 0..9999 gives "1970-01-01T00:00:00Z".
std::string format_rfc3339(Env::WallTime at);
// The wall clock of `env`, formatted.
std::string now_rfc3339(const Env& env = Env::process());

// Seconds since the Unix epoch as a double; 0.0 for a time before the epoch.
double seconds_since_epoch(Env::WallTime at);
// The wall clock of `env` in those seconds.
double now_seconds(const Env& env = Env::process());

}  // namespace tavro_optimizer_platform
