/*
 * Builds the workspace-wide status document. workspace_summary opens the service database, lets
 * the status read recover expired leases, and derives the rest from that one list of run requests.
 * SchedulerView splits the list into active and queued runs; project_run_status_summary then adds
 * the last event time from each active run's workspace, so one unreadable workspace fails the
 * whole document. Raw statuses come straight from the rows, projected ones are their public form,
 * and the counts draw on both.
 */
#include "tavro_gepa_service/read_api/workspace_summary.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tavro_gepa_service/read_api/event_routes.hpp"
#include "tavro_gepa_service/read_api/public_status.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"
#include "tavro_gepa_service/read_api/sqlite_time.hpp"
#include "tavro_gepa_service/runs/service_cursors.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_status.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
namespace ws = platform::workspace;
using platform::Env;
using platform::Json;
using platform::Result;

namespace {

// A missing reason means that nothing blocks the request. Codes other than the two tested fall
// through to the manual step text, so a new block code needs a branch here if it clears by itself.
std::string_view why_not_running(const std::optional<BlockReason>& reason) {
  if (!reason) return "runnable; waiting for worker tick";
  if (reason->code == "cache_namespace_conflict")
    return "waiting for active run using same cache namespace";
  if (reason->code == "worker_capacity") return "waiting for an idle service worker";
  return "manual step required";
}

std::uint64_t count_of(const std::map<std::string, std::uint64_t>& counts, const char* key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

Json counts_object(const std::map<std::string, std::uint64_t>& counts) {
  Json out = Json::object();
  for (const auto& [status, n] : counts) out[status] = n;
  return out;
}

std::map<std::string, std::uint64_t> raw_counts(std::span<const RunRequestRow> requests) {
  std::map<std::string, std::uint64_t> raw;
  for (const RunRequestRow& request : requests) ++raw[request.status];
  return raw;
}

// An empty queue, one whose submission times cannot be parsed, or a clock set before 1970 gives a
// null age, which a client can tell apart from 0 for a request submitted just now.
Json liveness(std::span<const RunRequestRow> requests, const SchedulerView& view, const Env& env) {
  const auto since = env.wall_now().time_since_epoch();
  const bool before_epoch = since < std::chrono::system_clock::duration::zero();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::optional<std::int64_t> oldest;
  if (!before_epoch) {
    for (const RunRequestRow* queued : view.queued) {
      const auto submitted = sqlite_timestamp_seconds(queued->submitted_at);
      if (!submitted) continue;
      // A submission time at or ahead of the clock counts as age 0, never negative: with now at
      // 1000, 940 gives 60 and 1005 gives 0.
      const std::int64_t age = *submitted >= now ? 0 : now - *submitted;
      oldest = std::max(oldest.value_or(0), age);
    }
  }
  // Timestamps are compared as text, which orders them by time as long as they share one
  // fixed-width format. On a tie the earlier row in the list is kept.
  const RunRequestRow* latest = nullptr;
  for (const RunRequestRow& request : requests)
    if (latest == nullptr || request.updated_at > latest->updated_at) latest = &request;
  return Json{{"running_count", view.active.size()},
              {"oldest_queued_age_seconds", oldest ? Json(*oldest) : Json(nullptr)},
              {"last_progress_at", latest ? Json(latest->updated_at) : Json(nullptr)}};
}

// `text` with every "{dir}/" removed, so that files are named relative to their run.
std::string without_directory(std::string text, const std::string& dir) {
  // An empty directory would make the prefix a bare slash and strip each slash from the text.
  if (dir.empty()) return text;
  // The closing slash keeps a sibling whole: with /d/run1, the text /d/run1/a.db becomes a.db
  // while /d/run10/a.db is left alone.
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  // The search resumes at the erased position, since the text behind it has moved up to there.
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
    text.erase(at, prefix.size());
  return text;
}

// The error of reading a run's workspace as clients may see it: without the directories of the
// service host.
platform::OptimizerError for_clients(platform::OptimizerError error, const RunRequestRow& request) {
  using platform::OptimizerError;
  // The workspace can lie outside run_dir when the request records its own database path, so both
  // directories are stripped.
  const std::string dirs[] = {run_workspace_path(request).parent_path().string(), request.run_dir};
  auto strip = [&](std::string text) {
    for (const std::string& dir : dirs) text = without_directory(std::move(text), dir);
    return text;
  };
  // These three kinds are rebuilt with their text stripped, and the SQLite code survives; other
  // kinds go to without_host_paths.
  if (const auto* sqlite = error.get_if<OptimizerError::Sqlite>())
    return OptimizerError::Sqlite{{sqlite->source.code, strip(sqlite->source.message)}};
  if (const auto* config = error.get_if<OptimizerError::Config>())
    return OptimizerError::config(strip(config->text));
  if (const auto* invariant = error.get_if<OptimizerError::Invariant>())
    return OptimizerError::Invariant{strip(invariant->text)};
  return without_host_paths(std::move(error));
}

Result<void> recover_run_requests(ws::WorkspaceStore& store) {
  ws::RunRequestQueue queue(store);
  TAVRO_TRY(queue.recover_expired_run_requests());
  return {};
}

}  // namespace

Result<Json> project_run_status_summary(std::span<const RunRequestRow> requests,
                                        const GepaServiceConfig& config, const Env& env) {
  const SchedulerView view = SchedulerView::of(requests, config);

  Json queued_reasons = Json::array();
  for (std::size_t i = 0; i < view.queued.size(); ++i) {
    Json entry = queued_entry(*view.queued[i], view.reasons[i]);
    entry["why_not_running"] = why_not_running(view.reasons[i]);
    queued_reasons.push_back(std::move(entry));
  }

  // Each active run's workspace is read once, for its lease object and its slot alike.
  std::vector<std::optional<std::string>> event_times;
  // Filled in the order of view.active, so one index serves both vectors; the lookups below rely
  // on it.
  event_times.reserve(view.active.size());
  for (const RunRequestRow* request : view.active) {
    auto at = latest_run_event_at(*request);
    if (!at) return platform::fail(for_clients(std::move(at).error(), *request));
    event_times.push_back(std::move(*at));
  }
  // Finds the run by pointer, not by id, so the argument must be an element of view.active; for
  // another pointer the index would lie past the end.
  auto event_time_of = [&](const RunRequestRow* request) -> const std::optional<std::string>& {
    const auto at = std::find(view.active.begin(), view.active.end(), request);
    return event_times[static_cast<std::size_t>(at - view.active.begin())];
  };

  Json active_leases = Json::array();
  std::uint64_t stale_leases = 0;
  for (std::size_t i = 0; i < view.active.size(); ++i) {
    Json lease = project_active_lease(*view.active[i], event_times[i], env);
    if (lease["stale"].get<bool>()) ++stale_leases;
    active_leases.push_back(std::move(lease));
  }

  Json worker_slots = Json::array();
  // Has the type that event_time_of returns, so the conditional below yields a reference and
  // copies no string.
  static const std::optional<std::string> kNoEvent;
  for (std::size_t slot = 0; slot < view.worker_count; ++slot) {
    std::string worker_id = worker_slot_id(config.worker_id, slot);
    const RunRequestRow* request = view.slot_request(worker_id);
    worker_slots.push_back(project_worker_slot(slot, std::move(worker_id), request,
                                               request ? event_time_of(request) : kNoEvent, env));
  }

  // Queued, leased, running and paused are counted by raw status, while outcomes are counted by
  // public status, the form that is_terminal_status takes.
  const auto raw = raw_counts(requests);
  const auto projected = project_status_counts(raw);
  std::uint64_t terminal = 0;
  for (const RunRequestRow& request : requests)
    if (is_terminal_status(project_request_status(request.status))) ++terminal;
  // queued_blocked is the remainder: 5 queued with 2 runnable gives 3.
  Json counts{{"total", requests.size()},
              {"queued", count_of(raw, "queued")},
              {"leased", count_of(raw, "leased")},
              {"running", count_of(raw, "running")},
              {"paused", count_of(raw, "paused")},
              {"terminal", terminal},
              {"succeeded", count_of(projected, "succeeded")},
              {"failed", count_of(projected, "failed")},
              {"cancelled", count_of(projected, "cancelled")},
              {"active_workers", view.active_workers},
              {"idle_workers", view.idle_workers},
              {"worker_count", view.worker_count},
              {"queued_runnable", view.queued_runnable},
              {"queued_blocked", view.queued.size() - view.queued_runnable},
              {"stale_leases", stale_leases}};

  return Json{{"raw_status_counts", counts_object(raw)},
              {"projected_status_counts", counts_object(projected)},
              {"counts", std::move(counts)},
              {"active_leases", std::move(active_leases)},
              {"queued_reasons", std::move(queued_reasons)},
              {"worker_slots", std::move(worker_slots)}};
}

Result<Json> workspace_summary(const GepaServiceConfig& config, const Env& env) {
  ws::WorkspaceStore store = TAVRO_TRY(ws::WorkspaceStore::open(config.db_path));
  const ws::WorkspaceStatus status = TAVRO_TRY(ws::status(store, recover_run_requests, env));
  // A view into status, which must stay alive until the document is built.
  const std::span<const RunRequestRow> requests = status.run_requests;
  const SchedulerView view = SchedulerView::of(requests, config);
  Json run_status = TAVRO_TRY(project_run_status_summary(requests, config, env));
  return Json{{"schema_version", status.schema_version},
              {"runs",
               {{"total", requests.size()},
                {"by_status", counts_object(project_status_counts(raw_counts(requests)))}}},
              {"liveness", liveness(requests, view, env)},
              {"scheduler", project_scheduler_summary(requests, config, env)},
              {"run_status", std::move(run_status)}};
}

HttpResponse workspace_summary_route(const RequestContext& context) {
  return client_result_response(workspace_summary(context.config()));
}

}  // namespace tavro_gepa_service
