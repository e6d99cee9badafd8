// Turning what dead workers and services left into ordinary state: run requests whose lease ran
// out go back to the queue (expired pauses are cancelled), and optimizer jobs in each run's
// workspace whose lease ran out are rescheduled or expired. Every change is a single-row update
// guarded by the expiry it tests, so concurrent recoveries and renewing holders never collide.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace tavro_gepa_service {

struct GepaRecoveredOptimizerJob {
  std::string job_id;
  std::string status;  // "retry_scheduled" or "expired"
  std::optional<std::string> lease_id;
  std::optional<std::string> next_retry_at;
  std::uint32_t attempt = 0;
};

struct GepaRunWorkspaceRecovery {
  std::string run_id;
  std::string workspace_db_path;
  std::vector<GepaRecoveredOptimizerJob> recovered_jobs;
};

struct GepaServiceRecoveryOutcome {
  std::vector<tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus>
      recovered_run_requests;
  std::vector<GepaRunWorkspaceRecovery> run_workspaces;  // only those where a job changed
};

// Lease recovery of the service database, then of every run workspace that exists (with
// `include_finished` off, only of runs that are not completed or failed). A request without a
// workspace file is skipped; so is one whose workspace cannot be opened or recovered, which is
// reported to standard error, so one broken run never stops the recovery of the others.
tavro_optimizer_platform::Result<GepaServiceRecoveryOutcome> recover_service_state(
    const std::filesystem::path& db_path, bool include_finished = true);
// The same on a connection to the service database that is already open.
tavro_optimizer_platform::Result<GepaServiceRecoveryOutcome> recover_service_state(
    tavro_optimizer_platform::workspace::WorkspaceStore& service_store,
    bool include_finished = true);

// The primary worker's housekeeping at the start of its ticks (and of each manual step): the
// recovery of runs that are not finished, so its cost does not grow with the service's history.
tavro_optimizer_platform::Result<void> run_periodic_recovery(
    const std::filesystem::path& db_path);
tavro_optimizer_platform::Result<void> run_periodic_recovery(
    tavro_optimizer_platform::workspace::WorkspaceStore& service_store);

}  // namespace tavro_gepa_service
