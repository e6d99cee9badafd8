/*
 * Recovers expired leases in two stages: first in the service database, then in the workspace
 * database of each run that has one. The run requests are listed after the first stage, so the
 * loop sees their statuses as recovery left them. An error in the service database ends the whole
 * call, while an error in one run's workspace costs only that run. The periodic entry points use
 * the same path without the completed and failed runs and keep only success or error.
 */
#include "tavro_gepa_service/runs/service_recovery.hpp"

#include <cstdio>

#include <system_error>

#include "tavro_optimizer_platform/run_state/jobs.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using platform::Result;
using platform::workspace::WorkspaceStore;

namespace {

// The error code overload keeps a failed status query from throwing; such a path counts as absent.
bool exists_readable(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  return !error && fs::exists(status);
}

// The request's workspace: its recorded path, else "workspace.sqlite" in its run directory;
// none when neither exists yet.
std::optional<fs::path> run_workspace_of(
    const platform::workspace::WorkspaceRunRequestStatus& request) {
  const fs::path fallback = fs::path(request.run_dir) / "workspace.sqlite";
  // A recorded path whose file is gone does not end the search: the run directory is tried next.
  if (request.run_workspace_db_path && !request.run_workspace_db_path->empty() &&
      exists_readable(*request.run_workspace_db_path))
    return fs::path(*request.run_workspace_db_path);
  // With an empty `run_dir` the fallback would be the bare relative name "workspace.sqlite", found
  // in the process's working directory, so it is not considered.
  if (!request.run_dir.empty() && exists_readable(fallback)) return fallback;
  return std::nullopt;
}

}  // namespace

Result<GepaServiceRecoveryOutcome> recover_service_state(const fs::path& db_path,
                                                          bool include_finished) {
  auto store = TAVRO_TRY(WorkspaceStore::open(db_path));
  return recover_service_state(store, include_finished);
}

Result<GepaServiceRecoveryOutcome> recover_service_state(WorkspaceStore& service_store,
                                                          bool include_finished) {
  GepaServiceRecoveryOutcome outcome;
  std::vector<platform::workspace::WorkspaceRunRequestStatus> requests;
  {
    platform::workspace::RunRequestQueue queue(service_store);
    outcome.recovered_run_requests = TAVRO_TRY(queue.recover_expired_run_requests());
    requests = TAVRO_TRY(queue.run_requests());
  }
  for (const auto& request : requests) {
    // Cancelled requests are still visited when `include_finished` is off; only "completed" and
    // "failed" are left out.
    if (!include_finished && (request.status == "completed" || request.status == "failed"))
      continue;
    const auto path = run_workspace_of(request);
    if (!path) continue;
    // One broken run workspace must not stop recovery of the others.
    auto jobs = [&]() -> Result<std::vector<platform::jobs::OptimizerJob>> {
      // Inside the lambda TAVRO_TRY returns from the lambda alone, so a failed open lands in
      // `jobs` instead of ending the recovery.
      auto workspace = TAVRO_TRY(WorkspaceStore::open_existing(*path));
      return workspace.recover_expired_optimizer_jobs(request.run_id);
    }();
    if (!jobs) {
      std::fprintf(stderr, "[gepa-service] skipped run workspace of %s: %s\n",
                   request.request_id.c_str(), jobs.error().to_string().c_str());
      continue;
    }
    if (jobs->empty()) continue;
    GepaRunWorkspaceRecovery recovery{request.run_id, path->string(), {}};
    for (const auto& job : *jobs) {
      recovery.recovered_jobs.push_back(GepaRecoveredOptimizerJob{
          job.job_id, std::string(platform::jobs::as_str(job.status)), job.lease_id,
          job.next_retry_at, job.attempt});
    }
    outcome.run_workspaces.push_back(std::move(recovery));
  }
  return outcome;
}

Result<void> run_periodic_recovery(const fs::path& db_path) {
  TAVRO_TRY(recover_service_state(db_path, /*include_finished=*/false));
  return {};
}

Result<void> run_periodic_recovery(WorkspaceStore& service_store) {
  TAVRO_TRY(recover_service_state(service_store, /*include_finished=*/false));
  return {};
}

}  // namespace tavro_gepa_service
