// One tick of a run request a worker holds under a lease: the first tick starts the run (its
// workspace and first cursor), every later one advances the engine by one step and, when the
// step ends the run, writes the request's terminal status under the lease.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_optimizer_platform/artifacts/run_result.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus;
using tavro_optimizer_platform::workspace::WorkspaceStore;

// What one scheduler tick did.
struct GepaTickOutcome {
  // The request worked on, as it stands after the tick; none when there was nothing to do.
  std::optional<WorkspaceRunRequestStatus> run_request;
  std::optional<tavro_optimizer_platform::artifacts::GepaRunResult> result;
  tavro_gepa::GepaTickAction action;
  std::string message;
  bool terminal = false;
};

// One engine step of a configuration. The service's is `advance_gepa_config_once` with the
// service flag set; tests script it.
using EngineStep = std::function<Result<tavro_gepa::GepaAdvanceOutcome>(
    tavro_optimizer_platform::TavroOptimizerConfig, tavro_gepa::GepaExecutionOptions)>;
const EngineStep& service_engine_step();

// What a tick needs besides the request.
struct TickSettings {
  std::filesystem::path db_path;
  std::uint64_t lease_seconds = 3600;
  // Handed to the engine as the owning service; none for the manual step.
  std::optional<std::string> service_url;
  EngineStep step = service_engine_step();
};

// "run request {id} is no longer owned by lease {lease}".
tavro_optimizer_platform::OptimizerError lost_run_request_lease_error(std::string_view request_id,
                                                                      std::string_view lease_id);

// Opens (creating) the request's run workspace and records the run start and its initial
// snapshots there (upserts: an existing run keeps its state).
Result<WorkspaceStore> ensure_run_workspace(WorkspaceStore& service_store,
                                            const WorkspaceRunRequestStatus& request);

// The failure document stored on a failed request: {"error_code", "message"}.
tavro_optimizer_platform::Json failure_document(std::string_view error_code,
                                                std::string_view message);

Result<GepaTickOutcome> tick_active_run_request(WorkspaceStore& service_store,
                                                WorkspaceRunRequestStatus request,
                                                const TickSettings& settings);

}  // namespace tavro_gepa_service
