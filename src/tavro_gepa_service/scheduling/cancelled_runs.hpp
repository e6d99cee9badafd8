// Closing the workspace of a run that ended without a worker: cancelled (the cancel route, a
// pause that timed out), or failed at start-up because the service running it crashed. One
// engine step without a lease lets the engine's cancellation check, which reads the request's
// status, end the run in its workspace as cancelled or failed.
#pragma once

#include <cstdint>
#include <optional>

#include "tavro_gepa_service/scheduling/run_tick.hpp"

namespace tavro_gepa_service {

// The oldest cancelled request whose workspace exists and whose cursor is missing or not yet
// terminal; none when every cancelled run is closed.
Result<std::optional<WorkspaceRunRequestStatus>>
cancelled_run_request_needing_workspace_terminalization(WorkspaceStore& service_store);

// The oldest request that ended without its worker and whose workspace still needs closing:
// the cancelled ones first, then those failed by start-up after a service crash.
Result<std::optional<WorkspaceRunRequestStatus>>
ended_run_request_needing_workspace_terminalization(WorkspaceStore& service_store);

// One engine step on a run that ended without its worker (either kind above); writes nothing
// to the service database.
Result<GepaTickOutcome> tick_cancelled_run_request_workspace(WorkspaceRunRequestStatus request,
                                                             const TickSettings& settings);

}  // namespace tavro_gepa_service
