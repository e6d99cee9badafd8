// What a failed rollout or runtime job says about the provider behind it: the HTTP status it
// carried, whether it looks like overload or rate limiting, and whether a retry makes sense.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::OptimizerError;

// Every key may be missing on read: the optionals read as absent, the flags as false.
struct ProviderSignal {
  std::optional<std::uint16_t> status_code;
  std::optional<std::string> provider_error_code;
  bool overload = false;
  bool retryable = false;

  bool operator==(const ProviderSignal&) const = default;

  TAVRO_RECORD(ProviderSignal, status_code, provider_error_code, overload, retryable)
};
TAVRO_RECORD_TABLE_IN_SOURCE(ProviderSignal);

// The first HTTP error status (400..599) standing as a whole number after one of the markers
// "httpexception", "http status", "status_code", "status" (tried in that order, ASCII case
// folded). Only digits behind a marker count, and only a number that stands on its own: one
// glued to letters, "_" or "-" (an id, a duration such as "503ms"), part of a decimal or a
// dotted address, or the port of a host ("localhost:503", "10.0.0.1:503") is passed over.
std::optional<std::uint16_t> http_status_from_error_text(std::string_view text);

// Derives the signal of an error; `overload_status_codes` is the run's list of statuses that
// mean overload. The status comes from the error itself for container status and HTTP client
// errors, else from its display text. Overload: a status in the list, or the display text
// holding "rate limit", "rate_limit", "overload", "too many requests", "temporarily
// unavailable" or the whole number 429. Retryable depends on the error's variant alone. Never
// sets `provider_error_code`.
ProviderSignal provider_signal_from_error(std::span<const std::uint16_t> overload_status_codes,
                                          const OptimizerError& error);

}  // namespace tavro_gepa
