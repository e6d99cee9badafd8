// The route table and the handlers it names.
//
// Adding a handler: write `HttpResponse my_handler(const RequestContext&)` in a .cpp of its own
// in the folder whose part it serves, declare it there (the read API's in read_routes.hpp, the
// service's own documents below), and put its name in place of `route_not_implemented` in its
// row of the table in routes.cpp. A handler whose operation returns a JSON value or an error
// answers through `result_response`; path parameters are `context.params` in the order of the
// pattern's {placeholders}.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_gepa_service/settings/request_context.hpp"
#include "tavro_gepa_service/settings/service_config.hpp"

namespace tavro_gepa_service {

using RouteHandler = HttpResponse (*)(const RequestContext&);

struct Route {
  std::string_view method;
  // Segments joined by '/', "{name}" marking a parameter: "runs/{run_id}/state".
  std::string_view pattern;
  RouteHandler handler;
  std::string_view argument = {};
  // The WebSocket route: the connection is handed to the WebSocket layer instead.
  bool websocket = false;
};

// The 38 routes, in the order they are tried.
std::span<const Route> route_table();

struct RouteMatch {
  const Route* route = nullptr;
  std::vector<std::string> params;
};

// The first row whose method is `method` exactly and whose pattern has as many segments, equal
// literals and any text at the parameters; none when no row matches.
std::optional<RouteMatch> match_route(std::string_view method,
                                      std::span<const std::string> segments);

// Parses, matches and answers a request that is not handed to the WebSocket layer.
HttpResponse route_request(const HttpRequest& request, const GepaServiceRuntime& runtime,
                           std::stop_token stop = {});

// --- Handlers ------------------------------------------------------------------------------

// The 404 "route not found" envelope, for the rows whose handler is not written yet.
HttpResponse route_not_implemented(const RequestContext& context);

// GET /health.
HttpResponse health_route(const RequestContext& context);
// GET /v1/optimizer/capabilities and GET /v1/optimizer/status.
HttpResponse capabilities_route(const RequestContext& context);
// GET /whoami.
HttpResponse whoami_route(const RequestContext& context);
// POST /service/stop.
HttpResponse service_stop_route(const RequestContext& context);

// --- Operator documents ----------------------------------------------------------------------

Json optimizer_capabilities_payload(const GepaServiceConfig& config);
HttpResponse service_stop_response(const GepaServiceConfig& config);

}  // namespace tavro_gepa_service
