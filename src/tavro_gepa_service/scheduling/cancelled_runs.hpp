// Closing the workspace of a run that was cancelled without a worker (the cancel route, a
// pause that timed out): one engine step without a lease lets the engine's cancellation check
// end the run in its workspace.
#pragma once

#include <cstdint>
#include <optional>

#include "tavro_gepa_service/scheduling/run_tick.hpp"

namespace tavro_gepa_service {

// The oldest cancelled request whose workspace exists and whose cursor is missing or not yet
// terminal; none when every cancelled run is closed.
Result<std::optional<WorkspaceRunRequestStatus>>
cancelled_run_request_needing_workspace_terminalization(WorkspaceStore& service_store);

// One engine step on the cancelled run; writes nothing to the service database.
Result<GepaTickOutcome> tick_cancelled_run_request_workspace(WorkspaceRunRequestStatus request,
                                                             const TickSettings& settings);

}  // namespace tavro_gepa_service
