// Run control: stop, cancel, pause and resume of a run, acting on its newest run request row
// (and, for pause and resume, on its cursor). The engine learns of a change through the row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_gepa_service/scheduling/pause_request.hpp"
#include "tavro_gepa_service/settings/request_context.hpp"
#include "tavro_gepa_service/settings/service_config.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace tavro_gepa_service {

// Whether the request carries a stop that its worker has still to carry out: the run ends
// early with its current best once the worker finalizes it.
bool stop_requested(const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);
// The "stopped_by" of a stopped run.
Json external_stop_reason();

// The run after the action; none when the run has no request. `pause_seconds` is used by
// "pause" only (none: 1800).
tavro_optimizer_platform::Result<std::optional<Json>> control_run(
    const GepaServiceRuntime& runtime, std::string_view run_id, std::string_view verb,
    std::optional<std::uint64_t> pause_seconds = std::nullopt);

HttpResponse control_run_response(const GepaServiceRuntime& runtime, std::string_view run_id,
                                  std::string_view verb, std::string_view body);

// POST /runs/{run_id}/stop, /cancel, /pause and /resume (the verb is the row's argument).
HttpResponse control_run_route(const RequestContext& context);

}  // namespace tavro_gepa_service
