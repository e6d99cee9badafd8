#include "tavro_gepa_service/scheduling/run_tick.hpp"

#include <algorithm>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/state/cursor.hpp"
#include "tavro_gepa_service/runs/service_cursors.hpp"
#include "tavro_gepa_service/scheduling/run_control.hpp"
#include "tavro_optimizer_platform/artifacts/run_directory_lock.hpp"
#include "tavro_optimizer_platform/artifacts/run_layout.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
using platform::Json;
using platform::OptimizerError;
using tavro_gepa::GepaTickAction;
using RunRequestQueue = platform::workspace::RunRequestQueue;
using platform::artifacts::RunDirectoryLock;

const EngineStep& service_engine_step() {
  static const EngineStep step = [](platform::TavroOptimizerConfig config,
                                    tavro_gepa::GepaExecutionOptions options) {
    return tavro_gepa::advance_gepa_config_once(std::move(config), std::move(options), true);
  };
  return step;
}

OptimizerError lost_run_request_lease_error(std::string_view request_id,
                                            std::string_view lease_id) {
  return OptimizerError::Invariant{"run request " + std::string(request_id) +
                                   " is no longer owned by lease " + std::string(lease_id)};
}

Json failure_document(std::string_view error_code, std::string_view message) {
  return Json{{"error_code", std::string(error_code)}, {"message", std::string(message)}};
}

Result<WorkspaceStore> ensure_run_workspace(WorkspaceStore& service_store,
                                            const WorkspaceRunRequestStatus& request) {
  auto store = TAVRO_TRY(WorkspaceStore::open(run_workspace_path(request)));
  RunRequestQueue queue(service_store);
  const auto config = TAVRO_TRY(queue.run_request_config(request.request_id));
  const auto paths =
      platform::artifacts::ArtifactPaths::make(config.run.output_dir, config.run.run_id);
  const std::string cache_namespace = platform::workspace::resolved_cache_namespace(config);
  const std::string cache_mode(platform::cache_mode_text(config.cache.mode));
  TAVRO_TRY_VOID(tavro_gepa::write_gepa_run_row(store, paths, config, cache_mode, cache_namespace));
  TAVRO_TRY_VOID(tavro_gepa::record_initial_platform_snapshots(store, config, cache_mode,
                                                               cache_namespace, paths));
  return store;
}

namespace {

Result<GepaTickOutcome> first_tick(WorkspaceStore& service_store,
                                   const WorkspaceRunRequestStatus& request,
                                   const TickSettings& settings) {
  RunRequestQueue queue(service_store);
  auto started = TAVRO_TRY(queue.mark_run_request_started_for_lease(
      request.request_id, *request.lease_id, settings.lease_seconds));
  if (!started)
    return platform::fail(lost_run_request_lease_error(request.request_id, *request.lease_id));
  auto run_store = TAVRO_TRY(ensure_run_workspace(service_store, *started));
  auto loaded = TAVRO_TRY(load_gepa_cursor(run_store, started->run_id));
  const bool reused = loaded.has_value();
  tavro_gepa::GepaCursor cursor =
      reused ? std::move(*loaded) : tavro_gepa::GepaCursor::create(started->run_id);
  // A run paused while it waited in the queue starts again in the phase it was paused in; the
  // metadata that remembers it is replaced just below.
  if (cursor.phase == tavro_gepa::GepaCursorPhase::Paused) {
    std::optional<tavro_gepa::GepaCursorPhase> previous;
    if (cursor.metadata.is_object() && cursor.metadata.contains("previous_phase") &&
        cursor.metadata["previous_phase"].is_string())
      previous = gepa_cursor_phase_from_str(cursor.metadata["previous_phase"].get<std::string>());
    if (!previous || *previous == tavro_gepa::GepaCursorPhase::Paused)
      previous = tavro_gepa::GepaCursorPhase::GenerationStart;
    cursor.phase = *previous;
  }
  cursor.metadata = Json{{"service_db_path", platform::display_path(settings.db_path)},
                         {"service_request_id", started->request_id}};
  // A reused cursor is written above the newest checkpoint so that it stays the one restored.
  if (reused)
    cursor.checkpoint_sequence = TAVRO_TRY(next_cursor_sequence(run_store, started->run_id));
  // A pause that lands from the request's start on is carried out once the tick has ended.
  TAVRO_TRY_VOID(persist_cursor_checkpoint(run_store, cursor, "running", "run request started"));
  GepaTickOutcome outcome;
  outcome.action = GepaTickAction::run_request_started(started->request_id, started->run_id);
  outcome.message = "run request started";
  outcome.run_request = std::move(*started);
  return outcome;
}

Result<WorkspaceRunRequestStatus> require_moved(std::optional<WorkspaceRunRequestStatus> moved,
                                                const WorkspaceRunRequestStatus& request) {
  if (!moved)
    return platform::fail(lost_run_request_lease_error(request.request_id, *request.lease_id));
  return std::move(*moved);
}

Result<GepaTickOutcome> mark_cancelled(RunRequestQueue& queue,
                                       const WorkspaceRunRequestStatus& request,
                                       GepaTickAction action, std::string message) {
  GepaTickOutcome outcome;
  outcome.run_request = TAVRO_TRY(
      require_moved(TAVRO_TRY(queue.mark_run_request_cancelled_for_lease(
                        request.request_id, *request.lease_id, "cancelled during GEPA tick")),
                    request));
  outcome.action = std::move(action);
  outcome.message = std::move(message);
  outcome.terminal = true;
  return outcome;
}

Result<GepaTickOutcome> mark_failed(RunRequestQueue& queue,
                                    const WorkspaceRunRequestStatus& request, const Json& failure,
                                    GepaTickAction action) {
  GepaTickOutcome outcome;
  outcome.run_request =
      TAVRO_TRY(require_moved(TAVRO_TRY(queue.mark_run_request_failed_for_lease(
                                  request.request_id, *request.lease_id, failure)),
                              request));
  outcome.action = std::move(action);
  outcome.message = "run request failed";
  outcome.terminal = true;
  return outcome;
}

Result<GepaTickOutcome> complete_run(RunRequestQueue& queue,
                                     const WorkspaceRunRequestStatus& request,
                                     tavro_gepa::GepaAdvanceOutcome step) {
  Json result;
  try {
    result = step.result->to_json();
  } catch (const std::exception& e) {
    return platform::fail(OptimizerError::json(platform::JsonError(e.what())));
  }
  if (!result.is_object()) result = Json::object();
  if (stop_requested(request)) result["stopped_by"] = external_stop_reason();
  const auto stopped_by = result.find("stopped_by");
  if (stopped_by == result.end() || !stopped_by->is_object()) {
    auto run_store = TAVRO_TRY(run_workspace_store(request));
    if (run_store) {
      const auto cursor = TAVRO_TRY(load_gepa_cursor(*run_store, request.run_id));
      if (cursor && cursor->terminal_summary && cursor->terminal_summary->is_object()) {
        const auto found = cursor->terminal_summary->find("stopped_by");
        if (found != cursor->terminal_summary->end()) result["stopped_by"] = *found;
      }
    }
  }
  if (!TAVRO_TRY(
          queue.record_run_request_result_for_lease(request.request_id, *request.lease_id, result)))
    return platform::fail(lost_run_request_lease_error(request.request_id, *request.lease_id));
  GepaTickOutcome outcome;
  outcome.run_request = TAVRO_TRY(require_moved(
      TAVRO_TRY(queue.mark_run_request_completed_for_lease(request.request_id, *request.lease_id)),
      request));
  outcome.result = std::move(step.result);
  outcome.action = std::move(step.action);
  outcome.message = std::move(step.message);
  outcome.terminal = true;
  return outcome;
}

// The failure of a run the engine ended without a result: its message is the engine's, fixed
// for each way a run ends ("GEPA runtime job failed: {job}"), so what actually went wrong (the
// failing effect's own error) goes beside it under "details", from the run's failure record.
Json failure_with_cause(const WorkspaceRunRequestStatus& request, const std::string& message) {
  Json failure =
      failure_document(OptimizerError(OptimizerError::Failed{message}).error_code(), message);
  auto run_store = run_workspace_store(request);
  if (!run_store || !*run_store) return failure;
  const auto cursor = load_gepa_cursor(**run_store, request.run_id);
  if (!cursor || !*cursor || !(*cursor)->error_summary) return failure;
  const Json* cause = platform::json_member(*(*cursor)->error_summary, "failure");
  if (cause && cause->is_object() && !cause->empty()) failure["details"] = *cause;
  return failure;
}

// A cursor left "paused" under a request the worker holds (a pause whose row update lost, a
// cursor restored late) would answer every step with the paused outcome and keep the worker
// spinning: the request row is the authority, so the cursor is put back first.
Result<void> unpause_held_cursor(WorkspaceStore& run_store, const WorkspaceRunRequestStatus& request) {
  return restore_paused_cursor(run_store, request.run_id);
}

// Whether the worker's kept run may be stepped for `row`, the request as this tick's heartbeat
// left it, already found running with no stop asked for: the same request under the same lease,
// and the newest stored cursor the one the kept run wrote last (no other writer, no pause in
// between).
Result<bool> kept_run_is_current(KeptRun& kept, const WorkspaceRunRequestStatus& row) {
  if (!kept.holds() || kept.request_id != row.request_id || row.lease_id != kept.lease_id)
    return false;
  if (kept.run->phase() == tavro_gepa::GepaCursorPhase::Paused) return false;
  const auto stored = TAVRO_TRY(kept.run->stored_checkpoint_sequence());
  return stored == std::optional<std::uint64_t>(kept.run->checkpoint_sequence());
}

// What a tick that opens the run afresh prepares before the step: the run workspace made sure
// of (kept open for the step), a paused cursor put back, the configuration read (its
// generations cut for a stop).
struct FreshStep {
  WorkspaceStore run_store;
  platform::TavroOptimizerConfig config;
};

Result<FreshStep> prepare_fresh_step(WorkspaceStore& service_store,
                                     const WorkspaceRunRequestStatus& request) {
  RunRequestQueue queue(service_store);
  // The engine's own context re-records the run start and its snapshots at every opening, so
  // the tick records them only for a workspace that has gone (or was never made).
  auto existing = TAVRO_TRY(run_workspace_store(request));
  WorkspaceStore run_store = existing ? std::move(*existing)
                                      : TAVRO_TRY(ensure_run_workspace(service_store, request));
  // The row as it is now, not as the tick found it: a pause that has landed since keeps its
  // cursor, and the engine answers it with the paused outcome.
  if (TAVRO_TRY(queue.run_request(request.request_id)).status != "paused")
    TAVRO_TRY_VOID(unpause_held_cursor(run_store, request));
  auto config = TAVRO_TRY(queue.run_request_config(request.request_id));
  if (stop_requested(request)) {
    // A stopped run plans no further generation: the engine's own generation limit ends it
    // at the next generation start, through heldout and finalization, with its current best.
    const auto cursor = TAVRO_TRY(load_gepa_cursor(run_store, request.run_id));
    const std::uint64_t reached = cursor ? cursor->generation : 0;
    config.gepa.max_generations = std::min(config.gepa.max_generations, reached);
  }
  return FreshStep{std::move(run_store), std::move(config)};
}

// The engine step of a fresh open. With `keep`, the run it opens is left there for the next
// tick; an opening that fails is the step's failure either way.
Result<tavro_gepa::GepaAdvanceOutcome> fresh_engine_step(const TickSettings& settings,
                                                         const WorkspaceRunRequestStatus& request,
                                                         platform::TavroOptimizerConfig config,
                                                         tavro_gepa::GepaExecutionOptions options,
                                                         KeptRun* keep) {
  if (!keep) {
    const EngineStep& step = settings.step ? settings.step : service_engine_step();
    return step(std::move(config), std::move(options));
  }
  keep->run = TAVRO_TRY(tavro_gepa::GepaOpenRun::open(std::move(config), options));
  keep->request_id = request.request_id;
  keep->lease_id = *request.lease_id;
  return keep->run->advance_once(options, true);
}

Result<GepaTickOutcome> engine_tick(WorkspaceStore& service_store,
                                    WorkspaceRunRequestStatus request,
                                    const TickSettings& settings, KeptRun* kept) {
  RunRequestQueue queue(service_store);
  const std::string& lease_id = *request.lease_id;
  const auto renewed =
      TAVRO_TRY(queue.heartbeat_run_request(request.request_id, lease_id, settings.lease_seconds));
  if (!renewed) {
    if (kept) kept->drop();
    // Only a cancellation is worth a step without the lease (it closes the run's workspace);
    // a request paused, stopped or re-claimed meanwhile belongs to someone else now.
    const auto status = TAVRO_TRY(queue.run_request_status(request.request_id));
    if (status != std::optional<std::string>("cancelled"))
      return platform::fail(lost_run_request_lease_error(request.request_id, lease_id));
  }
  // Only the engine's own step is kept between ticks, and only of a run going on under the
  // lease: a stopped run's generations are cut afresh at each tick.
  const bool keepable = kept && !settings.step && renewed && renewed->status == "running" &&
                        !stop_requested(request) && !stop_requested(*renewed);
  const bool reuse = keepable && TAVRO_TRY(kept_run_is_current(*kept, *renewed));
  if (kept && !reuse) kept->drop();
  std::optional<FreshStep> fresh;
  if (!reuse) fresh = TAVRO_TRY(prepare_fresh_step(service_store, request));

  // The engine's own check reads only the "cancelled" status: the tick renewed the lease just
  // above and its terminal writes are lease-guarded, and a pause or stop that lands during the
  // step must not end the run as failed in its workspace.
  tavro_gepa::GepaExecutionOptions options;
  options.cancellation =
      tavro_gepa::GepaCancellationSource{.service_database_path = settings.db_path,
                                         .run_request_id = request.request_id,
                                         .lease_id = std::nullopt,
                                         .lease_seconds = settings.lease_seconds,
                                         .cancel_flag = nullptr,
                                         .service_store = &service_store};
  options.owning_service_url = settings.service_url;
  auto step = reuse ? kept->run->advance_once(options, true)
                    : fresh_engine_step(settings, request, std::move(fresh->config),
                                        std::move(options), keepable ? kept : nullptr);
  // A failed step may have left the kept state ahead of what it stored; an ended run is over.
  if (kept && (!step || step->terminal)) kept->drop();

  if (!step) {
    if (step.error().is<OptimizerError::Cancelled>())
      return mark_cancelled(queue, request, GepaTickAction::terminal(request.run_id, "cancelled"),
                            "run request cancelled");
    return mark_failed(queue, request,
                       failure_document(step.error().error_code(), step.error().to_string()),
                       GepaTickAction::terminal(request.run_id, "failed"));
  }
  if (!step->terminal) {
    // The run is kept only while it goes on under the lease; a pause that landed during the
    // step is carried out once the tick has ended.
    if (kept) {
      const auto now = TAVRO_TRY(queue.run_request(request.request_id));
      if (now.status != "running" || now.lease_id != request.lease_id) kept->drop();
    }
    GepaTickOutcome outcome;
    outcome.run_request = std::move(request);
    outcome.action = std::move(step->action);
    outcome.message = std::move(step->message);
    return outcome;
  }
  if (step->result) return complete_run(queue, request, std::move(*step));
  if (step->action.kind == GepaTickAction::Kind::Terminal && step->action.status == "cancelled")
    return mark_cancelled(queue, request, std::move(step->action), std::move(step->message));
  return mark_failed(queue, request, failure_with_cause(request, step->message),
                     std::move(step->action));
}

}  // namespace

Result<void> release_kept_run(KeptRun& kept) {
  kept.service_store.reset();
  if (!kept.holds()) return {};
  auto run = std::move(*kept.run);
  kept.drop();
  return run.store_at_rest();
}

Result<GepaTickOutcome> tick_active_run_request(WorkspaceStore& service_store,
                                                WorkspaceRunRequestStatus request,
                                                const TickSettings& settings, KeptRun* kept) {
  if (!request.lease_id)
    return platform::fail(
        OptimizerError::Invariant{"active run request " + request.request_id + " has no lease_id"});
  // The tick writes the run's directory (workspace, cursor, feeds) as its one writing process;
  // the engine step's own context shares the lock.
  const std::filesystem::path run_dir = run_workspace_path(request).parent_path();
  TAVRO_TRY_VOID(platform::make_directories(run_dir));
  const auto run_lock = TAVRO_TRY(RunDirectoryLock::acquire(run_dir));
  RunTickUnderWay under_way(request);
  const std::string request_id = request.request_id;
  Result<GepaTickOutcome> outcome = [&] {
    if (request.status != "leased")
      return engine_tick(service_store, std::move(request), settings, kept);
    if (kept) kept->drop();
    return first_tick(service_store, request, settings);
  }();
  // A control that landed during the tick left the cursor to it: a pause takes effect on the
  // cursor the step stored.
  TAVRO_TRY_VOID(under_way.end([&]() -> Result<void> {
    const auto now = TAVRO_TRY(RunRequestQueue(service_store).run_request(request_id));
    if (now.status != "paused") return {};
    if (kept) kept->drop();
    return persist_paused_cursor(now);
  }));
  return outcome;
}

}  // namespace tavro_gepa_service
