// Service layer `read_api`, above `runs`, `settings` and `http`: what clients read of the
// service's runs and workspace, rebuilt on every read from the stored state (the Run and its
// state, configuration, events, candidates, rollouts, artifacts, timings, limits, stats, campaign
// usage, the workspace summary and its scheduler view), the storage routes, and the API document.
// It uses those layers, the engine's records and the platform; admission, scheduling and the
// stream answer with its projections, so they sit above it.
//
// The read API's handlers, named by the route table; each is written in the unit its comment
// names.
#pragma once

#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_gepa_service/settings/request_context.hpp"

namespace tavro_gepa_service {

// GET /openapi.yaml (openapi_route.cpp): the API document, byte for byte.
HttpResponse openapi_route(const RequestContext& context);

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

}  // namespace tavro_gepa_service
