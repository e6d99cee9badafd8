// The public events of a run, read from its event feed: eleven kinds, scrubbed payloads,
// positions from the feed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace tavro_gepa_service {

struct ProjectedRunEvent {
  std::uint64_t seq = 0;
  std::string ts;
  std::string kind;
  tavro_optimizer_platform::Json payload;
  std::string lane;
};

// "event_feed_path" of the request's result when it is a string, else <run_dir>/events.jsonl.
std::filesystem::path event_feed_path_for_request(
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

// Drops, at every depth, the entries whose normalized key ends with "_path" or "_dir" or names
// a workspace database or registry path: clients never see local file locations.
tavro_optimizer_platform::Json scrub_event_payload(const tavro_optimizer_platform::Json& value);

// Every projected event of the run's feed in feed order (the newest 50,000); no feed: none.
tavro_optimizer_platform::Result<std::vector<ProjectedRunEvent>> project_run_events(
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

}  // namespace tavro_gepa_service
