// The operator routes: health, capabilities, whoami and the stop advice. None changes state;
// only the stop advice reads the service database.
#include <string>

#include "tavro_gepa_service/ownership/service_ownership.hpp"
#include "tavro_gepa_service/server/routes.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;

// Apart from `process`, which is built from the config, the content is fixed. The route table also
// serves it as v1/optimizer/status.
Json optimizer_capabilities_payload(const GepaServiceConfig& config) {
  return Json{
      {"algorithms", Json::array({"gepa"})},
      {"cancellation", true},
      {"compatibleTemplateIds", Json::array({"optimizer.gepa.live.v1", "optimizer.run.v1"})},
      {"process", process_identity_payload(config)},
      {"recipes", Json::array({"gepa.banking77.smoke.v1", "gepa.banking77.luna.v1",
                               "gepa.banking77.sol.v1", "gepa.craftax.smoke.v1"})},
      {"replay", true},
      {"status", "ok"},
  };
}

// Only advises and stops nothing: 200 when no run is active, 409 otherwise, and the error's own
// response when the store cannot be opened or counted. The answer holds for the moment of the
// count, as a run may be queued right after it.
HttpResponse service_stop_response(const GepaServiceConfig& config) {
  auto store = platform::workspace::WorkspaceStore::open(config.db_path);
  if (!store) return optimizer_error_response(store.error());
  platform::workspace::RunRequestQueue queue(*store);
  const auto count = queue.active_run_request_count();
  if (!count) return optimizer_error_response(count.error());
  // A default Json is null, so the instance_id key is present in both the 200 and the 409 even
  // when none is configured.
  const Json instance_id = config.instance_id ? Json(*config.instance_id) : Json();
  if (*count > 0) {
    return error_response(
        409, "service_stop_refused_runs_active",
        "refuse-stop: " + std::to_string(*count) + " run(s) are still queued, leased, or running",
        Json{{"active_run_count", *count}, {"instance_id", instance_id}});
  }
  return json_response(200, Json{{"instance_id", instance_id},
                                 {"message", "no active runs; service may stop"},
                                 {"status", "ok"}});
}

// Does not touch the database, so a 200 shows that the process answers, not that its store can be
// opened.
HttpResponse health_route(const RequestContext& context) {
  return json_response(
      200, Json{{"process", process_identity_payload(context.config())}, {"status", "ok"}});
}

HttpResponse capabilities_route(const RequestContext& context) {
  return json_response(200, optimizer_capabilities_payload(context.config()));
}

// The URL and start time come from the runtime, as they belong to this running process and not to
// its configuration.
HttpResponse whoami_route(const RequestContext& context) {
  return json_response(200, owned_heartbeat_payload(context.config(), context.runtime.service_url,
                                                    context.runtime.started_at, std::nullopt));
}

HttpResponse service_stop_route(const RequestContext& context) {
  return service_stop_response(context.config());
}

}  // namespace tavro_gepa_service
