/*
 * Finds the handler for a method and path, and runs it. A constant table pairs each method and
 * slash-separated pattern with a handler; match_route walks it in order and returns the first row
 * that fits, together with the values of its parameters. The connection layer calls match_route
 * first to pick out the WebSocket row, which has no handler here. Other requests go to
 * route_request, which matches again, builds the context, calls the handler and passes JSON bodies
 * through the runtime's client_paths.
 */
#include "tavro_gepa_service/server/routes.hpp"

#include <array>

#include "tavro_gepa_service/admission/admission_route.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"
#include "tavro_gepa_service/scheduling/manual_step.hpp"
#include "tavro_gepa_service/scheduling/run_control.hpp"

namespace tavro_gepa_service {

namespace {

// The handler each row will name once it is written stands in the comment beside it.
// clang-format off
constexpr std::array kRoutes = {
    Route{"GET", "openapi.yaml", openapi_route},
    Route{"GET", "health", health_route},
    Route{"GET", "whoami", whoami_route},
    Route{"GET", "v1/optimizer/capabilities", capabilities_route},
    Route{"GET", "v1/optimizer/status", capabilities_route},
    Route{"GET", "workspace", workspace_summary_route},
    Route{"GET", "workspace/usage", workspace_usage_route},
    Route{"GET", "workspace/storage", workspace_storage_route},
    Route{"POST", "workspace/prune", prune_workspace_route},
    Route{"POST", "workspace/compact", compact_workspace_route},
    Route{"GET", "campaigns/{campaign_id}/usage", campaign_usage_route},
    Route{"POST", "service/stop", service_stop_route},
    Route{"GET", "runs", list_runs_route},
    Route{"POST", "runs", create_run_route},
    Route{"GET", "runs/{run_id}", run_response},
    Route{"DELETE", "runs/{run_id}", delete_run_route},
    Route{"GET", "runs/{run_id}/ws", nullptr, {}, true},                 // handle_websocket_connection
    Route{"GET", "runs/{run_id}/state", run_state_response},
    Route{"GET", "runs/{run_id}/stats", run_stats_route},
    Route{"GET", "runs/{run_id}/events", run_events_route},
    Route{"GET", "runs/{run_id}/limits", run_limits_route},
    Route{"GET", "runs/{run_id}/timings", run_timings_route},
    Route{"GET", "runs/{run_id}/storage", run_storage_route},
    Route{"GET", "runs/{run_id}/optimizer-events", optimizer_events_route},
    Route{"GET", "runs/{run_id}/candidates", list_candidates_route},
    Route{"GET", "runs/{run_id}/candidate-seed-rewards", run_seed_rewards_route},
    Route{"GET", "runs/{run_id}/candidates/{candidate_id}", candidate_response},
    Route{"GET", "runs/{run_id}/candidates/{candidate_id}/rollouts", list_rollouts_route},
    Route{"GET", "runs/{run_id}/candidates/{candidate_id}/seed-rewards", candidate_seed_rewards_route},
    Route{"GET", "runs/{run_id}/rollouts/{rollout_id}", rollout_response},
    Route{"GET", "runs/{run_id}/artifacts/{name}", artifact_response},
    Route{"DELETE", "runs/{run_id}/artifacts", drop_artifacts_route},
    Route{"POST", "runs/{run_id}/stop", control_run_route, "stop"},  // control_run_response
    Route{"POST", "runs/{run_id}/cancel", control_run_route, "cancel"},  // control_run_response
    Route{"POST", "runs/{run_id}/pause", control_run_route, "pause"},  // control_run_response
    Route{"POST", "runs/{run_id}/resume", control_run_route, "resume"},  // control_run_response
    Route{"POST", "runs/{run_id}/step", step_run_route},          // step_run
    Route{"POST", "runs/{run_id}/compact", compact_run_route},
};
// clang-format on
static_assert(kRoutes.size() == 38);

// The size is tested first because front() and back() must not be called on an empty view.
bool is_parameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Matches one pattern, collecting the parameters; false on the first difference.
bool match_pattern(std::string_view pattern, std::span<const std::string> segments,
                   std::vector<std::string>& params) {
  // `index` counts the path segments used so far while `pattern` shrinks from the left. For
  // "runs/{run_id}/ws" and the path runs, r1, ws, the first literal is equal, r1 is collected, and
  // "ws" is the last piece, so the loop ends with index 3 of 3 and a match. The path runs, r1 runs
  // out of segments at the third piece and fails.
  std::size_t index = 0;
  while (true) {
    const std::size_t slash = pattern.find('/');
    const std::string_view literal = pattern.substr(0, slash);
    if (index == segments.size()) return false;
    if (is_parameter(literal)) {
      // Only the value is kept, not the name in braces, so position identifies it: the candidate
      // rows yield the run id first, then the candidate id. Reordering the parameters in a pattern
      // changes what its handler receives.
      params.push_back(segments[index]);
    } else if (segments[index] != literal) {
      return false;
    }
    ++index;
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  // Rejects a path with segments left over once the pattern has ended.
  return index == segments.size();
}

}  // namespace

// The table has static storage, so the span and the row pointers in a RouteMatch stay valid for
// the whole program.
std::span<const Route> route_table() { return kRoutes; }

std::optional<RouteMatch> match_route(std::string_view method,
                                      std::span<const std::string> segments) {
  for (const Route& route : kRoutes) {
    // A known path asked for with another method therefore finds no row and gets the same
    // not-found answer as an unknown path.
    if (route.method != method) continue;
    // Each row starts with empty parameters, since a failed match may have collected some:
    // "runs/r1/stats" puts r1 in the list for "runs/{run_id}/state" before the last segment
    // differs. The first fit wins, so a literal row that overlaps a parameter row must stand above
    // it.
    RouteMatch match{&route, {}};
    if (match_pattern(route.pattern, segments, match.params)) return match;
  }
  return std::nullopt;
}

HttpResponse route_request(const HttpRequest& request, const GepaServiceRuntime& runtime,
                           std::stop_token stop) {
  const PathAndQuery target = split_path_query(request.path);
  const std::vector<std::string> segments = path_segments(target.route_path);
  const auto match = match_route(request.method, segments);
  // The WebSocket row never reaches here; the connection layer hands it over first.
  if (!match || !match->route->handler)
    return route_not_found_response(request.method, target.route_path);
  // The row's argument tells apart routes that share a handler: stop, cancel, pause and resume all
  // run control_run_route and differ only in this word.
  const RequestContext context{request,        runtime,       target.route_path,
                               target.query,   match->params, match->route->argument,
                               std::move(stop)};
  // The content type the handler sets decides what follows: only an exact "application/json" has
  // its text rewritten, and other bodies leave as the handler made them.
  HttpResponse response = match->route->handler(context);
  // A downloaded artifact is served as stored, whatever its type.
  if (response.content_type == "application/json" && match->route->handler != artifact_response)
    response.body = runtime.client_paths.in_json_text(std::move(response.body));
  return response;
}

// Has the signature of a handler, so a table row can name it and answer as though the path were
// not in the table.
HttpResponse route_not_implemented(const RequestContext& context) {
  return route_not_found_response(context.request.method, context.route_path);
}

}  // namespace tavro_gepa_service
