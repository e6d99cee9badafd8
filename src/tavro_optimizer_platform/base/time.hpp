// Timestamps as the system writes them (RFC 3339 in UTC ending in "Z", or Unix seconds as a
// double) and as it reads them (RFC 3339 with any offset and fraction of a second).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// One instant read from RFC 3339 text, with the offset it was written in.
struct Rfc3339Instant {
  std::int64_t unix_seconds = 0;     // whole seconds since the Unix epoch, UTC
  std::uint32_t nanoseconds = 0;     // 0 .. 999'999'999, added to `unix_seconds`
  std::int32_t offset_seconds = 0;   // local time minus UTC
  bool utc_designator = true;        // written with "Z" rather than a numeric offset

  // Seconds since the epoch with the fraction (exact to about a microsecond today).
  double epoch_seconds() const;
  // Ordering by the instant alone; the offset does not take part.
  friend bool instant_before(const Rfc3339Instant& a, const Rfc3339Instant& b) {
    return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds
                                            : a.nanoseconds < b.nanoseconds;
  }
};

// Reads "YYYY-MM-DD" "T" "HH:MM:SS", an optional fraction of one or more digits, and "Z" or
// "+HH:MM"/"-HH:MM". "t", "z" and a blank in place of "T" are accepted; digits of the fraction
// past the ninth are dropped; a leap second (":60") counts as the next second. Anything else,
// an impossible date included, gives none.
std::optional<Rfc3339Instant> parse_rfc3339(std::string_view text);

// The instant in its own offset ("Z" when it was read with "Z"), the fraction written as
// `format_rfc3339` writes it. None when the local date falls outside the years 0 to 9999.
std::optional<std::string> format_rfc3339_instant(const Rfc3339Instant& at);

// The same instant `seconds` later, keeping offset and fraction; none on overflow.
std::optional<Rfc3339Instant> add_whole_seconds(const Rfc3339Instant& at, std::int64_t seconds);

}  // namespace tavro_optimizer_platform
