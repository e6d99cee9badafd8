#include "tavro_gepa_service/scheduling/run_control.hpp"

#include "tavro_gepa/state/cursor.hpp"
#include "tavro_gepa_service/read_api/public_status.hpp"
#include "tavro_gepa_service/read_api/run_projection.hpp"
#include "tavro_gepa_service/runs/service_cursors.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;
using platform::Result;
using platform::workspace::RunRequestQueue;
using platform::workspace::WorkspaceRunRequestStatus;

Json external_stop_reason() { return Json{{"kind", "external_signal"}}; }

bool stop_requested(const WorkspaceRunRequestStatus& request) {
  if (request.status == "completed" || request.status == "failed" || request.status == "cancelled")
    return false;
  if (!request.result.is_object()) return false;
  const auto found = request.result.find("stopped_by");
  return found != request.result.end() && *found == external_stop_reason();
}

namespace {

bool is_terminal_row(const WorkspaceRunRequestStatus& request) {
  return is_terminal_status(project_request_status(request.status));
}

// The stop result of the row: what it records of the best candidate, cost and usage, stopped by
// an external signal; the workspace path is carried so that recording it keeps the column.
Json stop_result(const WorkspaceRunRequestStatus& request) {
  Json result{{"best_candidate", request.best_candidate_id
                                     ? Json{{"candidate_id", *request.best_candidate_id}}
                                     : Json(nullptr)},
              {"cost_usd", request.cost_usd ? Json(*request.cost_usd) : Json(nullptr)},
              {"stopped_by", external_stop_reason()},
              {"usage", request.usage}};
  if (request.run_workspace_db_path) result["workspace_db_path"] = *request.run_workspace_db_path;
  return result;
}

// Whether a worker can still finish the run with a result: it is held, or its workspace holds
// a cursor that is not terminal.
Result<bool> has_live_run(const WorkspaceRunRequestStatus& request) {
  if (request.status == "leased" || request.status == "running") return true;
  auto run_store = TAVRO_TRY(run_workspace_store(request));
  if (!run_store) return false;
  const auto cursor = TAVRO_TRY(load_gepa_cursor(*run_store, request.run_id));
  return cursor && !tavro_gepa::is_terminal(cursor->phase);
}

Result<WorkspaceRunRequestStatus> stop_run(RunRequestQueue& queue,
                                           WorkspaceRunRequestStatus request) {
  TAVRO_TRY_VOID(queue.record_run_request_result(request.request_id, stop_result(request)));
  if (!TAVRO_TRY(has_live_run(request)))
    return queue.mark_run_request_completed(request.request_id);
  // A run under way is finished by its worker, so that it ends with its result files and best
  // candidate; a paused one goes back to the queue to be finished.
  if (request.status == "paused") {
    auto resumed = TAVRO_TRY(queue.mark_run_request_resumed(request.request_id));
    TAVRO_TRY(write_cursor_between_ticks(resumed, [&] { return restore_paused_cursor(resumed); }));
    return resumed;
  }
  return queue.run_request(request.request_id);
}

Result<WorkspaceRunRequestStatus> pause_run(RunRequestQueue& queue,
                                            const WorkspaceRunRequestStatus& request,
                                            std::uint64_t pause_seconds) {
  if (request.manual_step)
    return platform::fail(
        OptimizerError::config("run " + request.run_id + " is manual_step and cannot be paused"));
  // The row first: once it is paused no worker starts another step. A step already under way
  // stores its own cursor when it ends, and its worker then pauses that one.
  auto paused = TAVRO_TRY(
      queue.mark_run_request_paused(request.request_id, "pause_requested", pause_seconds));
  if (request.status != "paused")
    TAVRO_TRY(write_cursor_between_ticks(paused, [&] { return persist_paused_cursor(paused); }));
  return paused;
}

// The Run as the control routes answer it, with whether a stop is still to be carried out.
Result<Json> controlled_run(platform::workspace::WorkspaceStore& store,
                            const WorkspaceRunRequestStatus& request) {
  Json run = TAVRO_TRY(project_run(store, request));
  run["stop_requested"] = stop_requested(request);
  return run;
}

}  // namespace

Result<std::optional<Json>> control_run(const GepaServiceRuntime& runtime, std::string_view run_id,
                                        std::string_view verb,
                                        std::optional<std::uint64_t> pause_seconds) {
  auto store = TAVRO_TRY(platform::workspace::WorkspaceStore::open(runtime.config.db_path));
  RunRequestQueue queue(store);
  auto found = TAVRO_TRY(queue.run_request_by_run_id(run_id));
  if (!found) return std::optional<Json>();
  WorkspaceRunRequestStatus request = std::move(*found);
  if (is_terminal_row(request)) return std::optional<Json>(TAVRO_TRY(controlled_run(store, request)));

  // Pause, resume and stop write the run's cursor: as one more writer of its directory, before
  // anything is changed, so a run another process holds is refused with nothing changed.
  std::optional<platform::artifacts::RunDirectoryLock> run_lock;
  if (verb == "pause" || verb == "resume" || verb == "stop")
    run_lock = TAVRO_TRY(lock_run_directory(request));

  WorkspaceRunRequestStatus after;
  if (verb == "pause") {
    after = TAVRO_TRY(pause_run(queue, request, pause_seconds.value_or(kDefaultPauseSeconds)));
  } else if (verb == "resume") {
    if (request.status != "paused")
      return platform::fail(OptimizerError::config("run " + request.run_id + " is not paused"));
    // The row first, like pause: a cursor restored under a row that stayed paused would be
    // paused again by nobody, while a resumed row with a paused cursor is put right by its
    // worker's next tick.
    after = TAVRO_TRY(queue.mark_run_request_resumed(request.request_id));
    TAVRO_TRY(write_cursor_between_ticks(after, [&] { return restore_paused_cursor(after); }));
    runtime.scheduler->notify();
  } else if (verb == "cancel") {
    after = TAVRO_TRY(queue.mark_run_request_cancelled(request.request_id, "cancelled_by_user"));
    runtime.scheduler->notify();
  } else if (verb == "stop") {
    after = TAVRO_TRY(stop_run(queue, std::move(request)));
    if (after.status == "queued") runtime.scheduler->notify();
  } else {
    return platform::fail(
        OptimizerError::Invariant{"unknown run control action " + Json(std::string(verb)).dump()});
  }
  return std::optional<Json>(TAVRO_TRY(controlled_run(store, after)));
}

HttpResponse control_run_response(const GepaServiceRuntime& runtime, std::string_view run_id,
                                  std::string_view verb, std::string_view body) {
  std::optional<std::uint64_t> pause_seconds;
  if (verb == "pause") {
    auto timeout = pause_timeout_from_body(body);
    if (!timeout) return optimizer_error_response(timeout.error());
    pause_seconds = *timeout;
  }
  auto outcome = control_run(runtime, run_id, verb, pause_seconds);
  if (!outcome) {
    if (const auto* config = outcome.error().get_if<OptimizerError::Config>())
      return error_response(409, "invalid_transition", config->text);
    return optimizer_error_response(outcome.error());
  }
  if (!*outcome) return run_not_found_response(run_id);
  return json_response(202, **outcome);
}

HttpResponse control_run_route(const RequestContext& context) {
  return control_run_response(context.runtime, context.params[0], context.argument,
                              context.request.body);
}

}  // namespace tavro_gepa_service
