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
  // Empty: the engine's own step (`service_engine_step`), the only one whose run a worker may
  // keep open between its ticks (`KeptRun`).
  EngineStep step;
};

// What a worker keeps between two of its ticks of the run request it holds: the run as the
// engine opened and restored it, with the request and lease it was opened under, so that the
// next tick steps it without opening and restoring it again. A tick steps a kept run only while
// the request is still running under that lease with no stop asked for and the run's newest
// stored cursor is the one the kept run wrote last; another writer, a control call or a lost
// lease make the tick drop it and open the run afresh. It is also dropped when the run pauses
// or ends, and released at rest when the worker stops. Beside it, held or not, goes the worker's
// connection to the service database: kept from one tick to the next for the database it was
// opened on, closed by a tick that fails, so that an idle tick costs its queries and not an
// opening of the database. Used by one worker thread only.
struct KeptRun {
  std::string request_id;
  std::string lease_id;
  std::optional<tavro_gepa::GepaOpenRun> run;
  std::optional<WorkspaceStore> service_store;

  bool holds() const { return run.has_value(); }
  // Forgets the run (the service connection stays); nothing is written.
  void drop() { run.reset(); }
};

// Gives the kept run up at a rest point: under the run directory's lock, its newest cursor is
// stored whole when it is still the one the kept run wrote. The run and the service
// connection are dropped either way.
Result<void> release_kept_run(KeptRun& kept);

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

// `kept`, when given, is the worker's kept run: stepped when it still may be, dropped when it
// may not, and filled with the run this tick opened when the run goes on under the lease.
Result<GepaTickOutcome> tick_active_run_request(WorkspaceStore& service_store,
                                                WorkspaceRunRequestStatus request,
                                                const TickSettings& settings,
                                                KeptRun* kept = nullptr);

}  // namespace tavro_gepa_service
