/*
 * Finds ended runs whose workspace was never brought to a terminal cursor, and gives such a run
 * one engine step. The search goes through requests by status and compares each with the cursor in
 * its own workspace, so the cursor, not a separate mark, decides whether work is left. A run stops
 * being found once its cursor is terminal. The step gets its cancellation source from the
 * request's id and the service database, with no lease.
 */
#include "tavro_gepa_service/scheduling/cancelled_runs.hpp"

#include "tavro_gepa_service/runs/service_cursors.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;

namespace {

// Whether the request was failed by start-up because the service that held it crashed.
bool failed_by_service_crash(const WorkspaceRunRequestStatus& request) {
  // A failure with another cause, or with none, is not picked up for closing.
  const platform::Json* cause = platform::json_member(request.error, "cause");
  return cause && cause->is_string() && cause->get<std::string>() == "service_crash";
}

// The oldest request of `statuses` that `wanted` accepts whose workspace exists and whose
// cursor is missing or not yet terminal.
Result<std::optional<WorkspaceRunRequestStatus>> first_needing_workspace_terminalization(
    WorkspaceStore& service_store, std::initializer_list<std::string_view> statuses,
    bool (*wanted)(const WorkspaceRunRequestStatus&)) {
  for (auto& request : TAVRO_TRY(run_requests_with_status(service_store, statuses))) {
    // A null `wanted` accepts every request of the given statuses.
    if (wanted && !wanted(request)) continue;
    auto run_store = TAVRO_TRY(run_workspace_store(request));
    if (!run_store) continue;
    const auto cursor = TAVRO_TRY(load_gepa_cursor(*run_store, request.run_id));
    // A workspace without a cursor counts as unfinished too. Moving the request out of the list is
    // fine because the function returns at once.
    if (!cursor || !tavro_gepa::is_terminal(cursor->phase))
      return std::optional<WorkspaceRunRequestStatus>(std::move(request));
  }
  return std::optional<WorkspaceRunRequestStatus>();
}

}  // namespace

Result<std::optional<WorkspaceRunRequestStatus>>
cancelled_run_request_needing_workspace_terminalization(WorkspaceStore& service_store) {
  platform::workspace::RunRequestQueue queue(service_store);
  // This comes before the search because it cancels pauses that have expired, and those requests
  // must already read "cancelled" to be found below.
  TAVRO_TRY(queue.recover_expired_run_requests());
  return first_needing_workspace_terminalization(service_store, {"cancelled"}, nullptr);
}

Result<std::optional<WorkspaceRunRequestStatus>>
ended_run_request_needing_workspace_terminalization(WorkspaceStore& service_store) {
  // This call also runs the lease recovery, so the search for failed requests needs none of its
  // own.
  auto cancelled = TAVRO_TRY(cancelled_run_request_needing_workspace_terminalization(service_store));
  if (cancelled) return cancelled;
  return first_needing_workspace_terminalization(service_store, {"failed"},
                                                 failed_by_service_crash);
}

Result<GepaTickOutcome> tick_cancelled_run_request_workspace(WorkspaceRunRequestStatus request,
                                                             const TickSettings& settings) {
  auto service_store = TAVRO_TRY(WorkspaceStore::open_existing(settings.db_path));
  platform::workspace::RunRequestQueue queue(service_store);
  auto config = TAVRO_TRY(queue.run_request_config(request.request_id));
  tavro_gepa::GepaExecutionOptions options;
  // No lease is named because no worker holds this request any more; the check goes by the request
  // id in the service database.
  options.cancellation =
      tavro_gepa::GepaCancellationSource{.service_database_path = settings.db_path,
                                         .run_request_id = request.request_id,
                                         .lease_id = std::nullopt,
                                         .lease_seconds = settings.lease_seconds,
                                         .cancel_flag = nullptr,
                                         .service_store = nullptr};
  // A step given in the settings takes the place of the service's own engine step.
  const EngineStep& engine_step = settings.step ? settings.step : service_engine_step();
  auto step = TAVRO_TRY(engine_step(std::move(config), std::move(options)));
  GepaTickOutcome outcome;
  // The outcome carries the request as the caller passed it, not read again after the step.
  outcome.run_request = std::move(request);
  outcome.result = std::move(step.result);
  outcome.action = std::move(step.action);
  outcome.message = std::move(step.message);
  outcome.terminal = step.terminal;
  return outcome;
}

}  // namespace tavro_gepa_service
