/*
 * Advances one manually stepped run by a single scheduler tick and reports what changed. The run's
 * last event number is noted before the tick, and afterwards the request, its events and its
 * cursor are read again, so the answer describes the state after the step. A run that has already
 * ended is answered at once, without a tick. When no cursor is stored, the phase is derived from
 * the action the tick returned.
 */
#include "tavro_gepa_service/scheduling/manual_step.hpp"

#include "tavro_gepa_service/read_api/event_projection.hpp"
#include "tavro_gepa_service/read_api/public_status.hpp"
#include "tavro_gepa_service/runs/service_cursors.hpp"
#include "tavro_gepa_service/scheduling/run_control.hpp"
#include "tavro_gepa_service/scheduling/scheduler.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;
using platform::Result;
using platform::workspace::RunRequestQueue;
using Kind = tavro_gepa::GepaTickAction::Kind;

std::string_view fallback_cursor_phase(const tavro_gepa::GepaTickAction& action) {
  switch (action.kind) {
    case Kind::RunRequestClaimed:
    case Kind::RunRequestStarted:
      return "initializing";
    // The raw status and its projected form are both tested, so "completed" gives the phase
    // "completed" whether it stays as it is or is projected to "succeeded". A terminal status
    // outside these cases falls back to "initializing".
    case Kind::Terminal: {
      const std::string status(project_request_status(action.status));
      // The engine's statuses are cursor phases; the public form is taken of both spellings.
      if (action.status == "failed" || status == "failed") return "failed";
      if (action.status == "completed" || status == "succeeded") return "completed";
      if (status == "cancelled") return "cancelled";
      return "initializing";
    }
    default:
      return "generation_start";
  }
}

namespace {

Result<platform::workspace::WorkspaceRunRequestStatus> newest_request(WorkspaceStore& store,
                                                                      std::string_view run_id) {
  RunRequestQueue queue(store);
  auto found = TAVRO_TRY(queue.run_request_by_run_id(run_id));
  if (!found)
    return platform::fail(OptimizerError::config("run not found: " + std::string(run_id)));
  return std::move(*found);
}

Json event_object(const ProjectedRunEvent& event) {
  return Json{{"kind", event.kind},
              {"payload", event.payload},
              {"seq", event.seq},
              {"ts", event.ts},
              {"type", "event"}};
}

}  // namespace

Result<Json> step_run(const GepaServiceConfig& config, std::string_view run_id,
                      const EngineStep& step) {
  // The lambda limits the life of this store, so the connection is closed before the tick does its
  // work.
  auto request = TAVRO_TRY([&]() -> Result<platform::workspace::WorkspaceRunRequestStatus> {
    auto store = TAVRO_TRY(WorkspaceStore::open(config.db_path));
    return newest_request(store, run_id);
  }());
  if (!request.manual_step)
    return platform::fail(OptimizerError::config("run " + std::string(run_id) +
                                                 " was not created with manual_step=true"));
  const std::string public_status(project_request_status(request.status));
  // Success is called "succeeded" in public statuses but "completed" among cursor phases, hence
  // the translation; the other terminal statuses serve as phases unchanged.
  if (is_terminal_status(public_status)) {
    const std::string phase = public_status == "succeeded" ? "completed" : public_status;
    return Json{{"cursor_phase", phase},
                {"events", Json::array()},
                {"run_id", std::string(run_id)},
                {"terminal", true}};
  }
  // The loop keeps the number of the last event, which relies on the events coming in rising
  // order. If it ends at 7 and the tick adds 8 and 9, only those two are returned; without earlier
  // events it stays 0.
  std::uint64_t last_seq = 0;
  for (const auto& event : TAVRO_TRY(project_run_events(request))) last_seq = event.seq;

  const TickSettings settings{.db_path = config.db_path,
                              .lease_seconds = config.lease_seconds,
                              .service_url = std::nullopt,
                              .step = step};
  // Two fields matter together here: `include_manual_step` admits runs created for manual
  // stepping, and `only_run_id` keeps the tick from picking another one.
  const TickRequest tick{.worker_id = config.worker_id,
                         .include_manual_step = true,
                         .primary = true,
                         .only_run_id = std::string(run_id),
                         .skip_terminalization = nullptr,
                         .kept_run = nullptr};
  const GepaTickOutcome outcome = TAVRO_TRY(tick_next_unit_inner(settings, tick));

  // `request` dates from before the tick, so the status and events below must come from a fresh
  // read.
  auto store = TAVRO_TRY(WorkspaceStore::open_existing(config.db_path));
  const auto after = TAVRO_TRY(newest_request(store, run_id));
  Json events = Json::array();
  for (const auto& event : TAVRO_TRY(project_run_events(after)))
    if (event.seq > last_seq) events.push_back(event_object(event));
  const auto phase = TAVRO_TRY(latest_cursor_phase(after));
  // Either source is enough: the tick may report the end itself, or the stored status may show it.
  const bool terminal = outcome.terminal || is_terminal_status(project_request_status(after.status));
  // A stored cursor phase takes precedence over the one guessed from the action.
  return Json{{"cursor_phase", phase ? *phase : std::string(fallback_cursor_phase(outcome.action))},
              {"events", std::move(events)},
              {"run_id", std::string(run_id)},
              {"terminal", terminal}};
}

// The first route parameter is the run id, and the default engine step is used.
HttpResponse step_run_route(const RequestContext& context) {
  return result_response(step_run(context.config(), context.params[0]));
}

}  // namespace tavro_gepa_service
