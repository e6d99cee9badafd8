// Pool-hosted task containers: turning `[container.pool]` into the container's URL on the pool
// backend. The pool and task ids become percent-encoded URL path segments, and every base URL
// must be an absolute http or https URL, so no configured text can steer the request elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "tavro_optimizer_platform/config/config_sections.hpp"
#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_optimizer_platform {

// The environment variable that names the pool backend when the pool section does not.
inline constexpr std::string_view kPoolBackendUrlVariable = "TAVRO_BACKEND_URL";
// The hosted pool backend, used when neither the section nor the environment names one.
inline constexpr std::string_view kDefaultPoolBackendBaseUrl = "https://api.tavro.ai";

// Success when `value` can stand as one URL path segment: none of "/", "?", "#", and not "."
// or "..". Otherwise a `Config` error "{key} must be a single URL path segment".
Result<void> reject_path_segment(std::string_view key, std::string_view value);

// Every byte outside the unreserved set (letters, digits, "-", ".", "_", "~") as %XX.
std::string percent_encode_path_segment(std::string_view value);

// The base trimmed, stripped of trailing "/", then of one "/v1" or else one "/api" suffix.
std::string normalize_pool_backend_base(std::string_view base);

// Success when the normalised base is "http://" or "https://" (scheme in any case) followed by
// a host and an optional path, without blanks, controls, "?" or "#". Otherwise a `Config`
// error "{source} must be an absolute http or https URL", where `source` names where the base
// came from.
Result<void> check_pool_backend_base(std::string_view source, std::string_view base);

}  // namespace tavro_optimizer_platform
