// The public run status every read model shows in place of the queue's internal status.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tavro_gepa_service {

// "queued", "running" (leased or running), "paused", "succeeded" (completed), "cancelled";
// every other text, exact comparison, is "failed" so that an unknown status reads as ended.
std::string_view project_request_status(std::string_view internal_status);

// The counts regrouped by public status; statuses no request has stay absent.
std::map<std::string, std::uint64_t> project_status_counts(
    const std::map<std::string, std::uint64_t>& internal_counts);

// "succeeded", "failed" and "cancelled", exactly.
bool is_terminal_status(std::string_view public_status);

}  // namespace tavro_gepa_service
