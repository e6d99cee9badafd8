// The manual step: one scheduler tick for a run created with manual_step, answered with the
// run's cursor phase, whether it is terminal and the events the step produced.
#pragma once

#include <string_view>

#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_gepa_service/scheduling/run_tick.hpp"
#include "tavro_gepa_service/settings/request_context.hpp"
#include "tavro_gepa_service/settings/service_config.hpp"

namespace tavro_gepa_service {

// The phase shown when the run has no cursor yet, from the step's tick.
std::string_view fallback_cursor_phase(const tavro_gepa::GepaTickAction& action);

// The StepResult {"cursor_phase", "events", "run_id", "terminal"}. Only the named run is
// advanced: its held request is continued, or its queued request claimed, under the service's
// own worker id; other runs are never touched.
tavro_optimizer_platform::Result<Json> step_run(const GepaServiceConfig& config,
                                                std::string_view run_id,
                                                const EngineStep& step = service_engine_step());

// POST /runs/{run_id}/step.
HttpResponse step_run_route(const RequestContext& context);

}  // namespace tavro_gepa_service
