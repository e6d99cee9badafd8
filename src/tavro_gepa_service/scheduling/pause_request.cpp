/*
 * Reads the pause length from a request body, falling back to the default when the body is empty
 * or lacks the field, and rejecting any other input that is not an integer in range.
 */
#include "tavro_gepa_service/scheduling/pause_request.hpp"

#include <optional>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
using platform::Json;
using platform::OptimizerError;
using platform::Result;

Result<std::uint64_t> pause_timeout_from_body(std::string_view body) {
  if (body.empty()) return kDefaultPauseSeconds;
  const Json value = TAVRO_TRY(platform::parse_json(body));
  if (!value.is_object())
    return platform::fail(OptimizerError::config("pause request body must be a JSON object"));
  const auto found = value.find("timeout_seconds");
  if (found == value.end()) return kDefaultPauseSeconds;
  // Stays empty for 1.5, "60", null or -5, so these fail as not being an integer. Only a missing
  // field gets the default; an explicit null does not.
  std::optional<std::uint64_t> seconds;
  if (found->is_number_unsigned())
    seconds = found->get<std::uint64_t>();
  else if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    seconds = static_cast<std::uint64_t>(found->get<std::int64_t>());
  if (!seconds)
    return platform::fail(OptimizerError::config("pause.timeout_seconds must be an integer"));
  // Zero passes the integer test above and is refused here.
  if (*seconds < 1 || *seconds > kMaxPauseSeconds)
    return platform::fail(
        OptimizerError::config("pause.timeout_seconds must be between 1 and 14400"));
  return *seconds;
}

}  // namespace tavro_gepa_service
