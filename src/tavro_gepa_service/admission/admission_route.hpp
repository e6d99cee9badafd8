// The handler of POST /runs: admission (admission.hpp) with the read API's run projection
// plugged in, answered through the error envelope.
#pragma once

#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_gepa_service/settings/request_context.hpp"

namespace tavro_gepa_service {

// POST /runs: run admission (admission.hpp).
HttpResponse create_run_route(const RequestContext& context);

}  // namespace tavro_gepa_service
