/*
 * Maps the queue's status words to the public ones and tests those for being final. The two
 * vocabularies must not be mixed: "succeeded" fed back into the projection gives "failed", and
 * "completed" is not terminal here.
 */
#include "tavro_gepa_service/read_api/public_status.hpp"

namespace tavro_gepa_service {

std::string_view project_request_status(std::string_view internal_status) {
  if (internal_status == "queued") return "queued";
  if (internal_status == "leased" || internal_status == "running") return "running";
  if (internal_status == "paused") return "paused";
  if (internal_status == "completed") return "succeeded";
  if (internal_status == "cancelled") return "cancelled";
  return "failed";
}

std::map<std::string, std::uint64_t> project_status_counts(
    const std::map<std::string, std::uint64_t>& internal_counts) {
  std::map<std::string, std::uint64_t> counts;
  // Adds rather than assigns, because leased 2 and running 3 both land on "running", giving 5.
  for (const auto& [status, count] : internal_counts)
    counts[std::string(project_request_status(status))] += count;
  return counts;
}

bool is_terminal_status(std::string_view public_status) {
  return public_status == "succeeded" || public_status == "failed" || public_status == "cancelled";
}

}  // namespace tavro_gepa_service
