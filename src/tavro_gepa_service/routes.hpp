// The route table and the handlers it names.
//
// Adding a handler: write `HttpResponse my_handler(const RequestContext&)` in a .cpp of its own,
// declare it below, and put its name in place of `route_not_implemented` in its row of the
// table in routes.cpp. A handler whose operation returns a JSON value or an error answers
// through `result_response`; path parameters are `context.params` in the order of the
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

#include "tavro_gepa_service/http_request.hpp"
#include "tavro_gepa_service/http_response.hpp"
#include "tavro_gepa_service/service_config.hpp"

namespace tavro_gepa_service {

// Everything a handler gets. Valid for the duration of the handler call only.
struct RequestContext {
  const HttpRequest& request;
  const GepaServiceRuntime& runtime;
  std::string_view route_path;
  const QueryMap& query;
  // The segment texts at the pattern's parameter positions, as sent.
  std::span<const std::string> params;
  // The row's fixed argument (the verb of the run control rows), empty for the others.
  std::string_view argument;
  // Set when the service is shutting down; long-running handlers watch it.
  std::stop_token stop;

  const GepaServiceConfig& config() const { return runtime.config; }
  const std::filesystem::path& db_path() const { return runtime.config.db_path; }
  // Tells idle workers that work may be runnable.
  void wake_workers() const { runtime.scheduler->notify(); }
};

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

// GET /openapi.yaml (openapi_route.cpp): the API document, byte for byte.
HttpResponse openapi_route(const RequestContext& context);

// GET /health.
HttpResponse health_route(const RequestContext& context);
// GET /v1/optimizer/capabilities and GET /v1/optimizer/status.
HttpResponse capabilities_route(const RequestContext& context);
// GET /whoami.
HttpResponse whoami_route(const RequestContext& context);
// POST /service/stop.
HttpResponse service_stop_route(const RequestContext& context);
// POST /runs: run admission (admission.hpp).
HttpResponse create_run_route(const RequestContext& context);
// GET /runs (run_list.hpp).
HttpResponse list_runs_route(const RequestContext& context);
// GET /runs/{run_id} (run_projection.hpp).
HttpResponse run_response(const RequestContext& context);
// GET /runs/{run_id}/state (state_projection.hpp).
HttpResponse run_state_response(const RequestContext& context);
// GET /runs/{run_id}/candidates (candidate_routes.hpp).
HttpResponse list_candidates_route(const RequestContext& context);
// GET /runs/{run_id}/candidates/{candidate_id}.
HttpResponse candidate_response(const RequestContext& context);
// GET /runs/{run_id}/candidate-seed-rewards.
HttpResponse run_seed_rewards_route(const RequestContext& context);
// GET /runs/{run_id}/candidates/{candidate_id}/seed-rewards.
HttpResponse candidate_seed_rewards_route(const RequestContext& context);
// GET /runs/{run_id}/candidates/{candidate_id}/rollouts (rollout_routes.cpp).
HttpResponse list_rollouts_route(const RequestContext& context);
// GET /runs/{run_id}/rollouts/{rollout_id}.
HttpResponse rollout_response(const RequestContext& context);
// GET /runs/{run_id}/artifacts/{name} (artifact_download.hpp).
HttpResponse artifact_response(const RequestContext& context);

// The storage routes (storage_routes.hpp): GET /runs/{run_id}/storage, POST
// /runs/{run_id}/compact, DELETE /runs/{run_id}, DELETE /runs/{run_id}/artifacts, POST
// /workspace/compact, GET /workspace/usage, GET /workspace/storage, POST /workspace/prune.
HttpResponse run_storage_route(const RequestContext& context);
HttpResponse compact_run_route(const RequestContext& context);
HttpResponse delete_run_route(const RequestContext& context);
HttpResponse drop_artifacts_route(const RequestContext& context);
HttpResponse compact_workspace_route(const RequestContext& context);
HttpResponse workspace_usage_route(const RequestContext& context);
HttpResponse workspace_storage_route(const RequestContext& context);
HttpResponse prune_workspace_route(const RequestContext& context);

// GET /runs/{run_id}/events and GET /runs/{run_id}/optimizer-events (event_routes.hpp).
HttpResponse run_events_route(const RequestContext& context);
HttpResponse optimizer_events_route(const RequestContext& context);

// GET /runs/{run_id}/timings and GET /runs/{run_id}/limits (timing_routes.hpp).
HttpResponse run_timings_route(const RequestContext& context);
HttpResponse run_limits_route(const RequestContext& context);

// GET /campaigns/{campaign_id}/usage (campaign_usage.hpp).
HttpResponse campaign_usage_route(const RequestContext& context);

// GET /workspace (workspace_summary.hpp).
HttpResponse workspace_summary_route(const RequestContext& context);

// GET /runs/{run_id}/stats (run_stats.hpp).
HttpResponse run_stats_route(const RequestContext& context);

// --- Operator documents ----------------------------------------------------------------------

Json optimizer_capabilities_payload(const GepaServiceConfig& config);
HttpResponse service_stop_response(const GepaServiceConfig& config);
// "succeeded", "failed" and "cancelled", exactly.
bool is_terminal_status(std::string_view public_status);

}  // namespace tavro_gepa_service
