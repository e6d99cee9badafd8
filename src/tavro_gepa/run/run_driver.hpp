// The entry to the engine: what one engine step reports (`GepaAdvanceOutcome`), what an
// execution is given (`GepaExecutionOptions`), the blocking whole-run loop of the in-process
// run and the single-step entry of the service.
//
// Design note
//  1. A step opens nothing it keeps: the blocking loop opens one context and restores one run
//     state for the whole run; `advance_gepa_config_once` opens, restores, advances once and
//     releases. Handlers persist the run state themselves; the driver never does.
//  2. A cursor in a terminal phase answers every step with a terminal outcome and no handler is
//     called (the terminal projection is refreshed first). A paused run answers every step with
//     the paused outcome; its pending job is not touched.
//  3. Only a cancellation (the flag, a "cancelled" request row) or a lost service lease ends a
//     run from the cancellation check; a failure to read the service database is the step's
//     error, so the caller can retry the step.
//  4. In the serial mode a pending runtime job in the cursor always goes before the phase
//     handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/artifacts/artifact_store.hpp"
#include "tavro_optimizer_platform/artifacts/run_result.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/config.hpp"

namespace tavro_optimizer_platform::workspace {
class WorkspaceStore;
}  // namespace tavro_optimizer_platform::workspace

namespace tavro_gepa {

struct GepaRunContext;
class GepaOffStepWork;
struct GepaRunState;
struct GepaStepResources;
class GepaPipelineRuntimePlan;
enum class GepaCursorPhase;

// What one tick did. Only the fields its kind names are set.
struct GepaTickAction {
  enum class Kind {
    Wait,
    RunRequestClaimed,       // request_id, run_id
    RunRequestStarted,       // request_id, run_id
    RuntimeJobPlanned,       // run_id, job_id
    RuntimeJobExecuted,      // run_id, job_id
    RuntimeOutcomeConsumed,  // run_id, job_id
    SeedRegistered,          // run_id
    PhaseMoved,              // run_id, phase
    Terminal,                // run_id, status
  };

  Kind kind = Kind::Wait;
  std::string run_id;
  std::string request_id;
  std::string job_id;
  std::string phase;
  std::string status;

  static GepaTickAction wait() { return {}; }
  static GepaTickAction run_request_claimed(std::string request_id, std::string run_id);
  static GepaTickAction run_request_started(std::string request_id, std::string run_id);
  static GepaTickAction runtime_job_planned(std::string run_id, std::string job_id);
  static GepaTickAction runtime_job_executed(std::string run_id, std::string job_id);
  static GepaTickAction runtime_outcome_consumed(std::string run_id, std::string job_id);
  static GepaTickAction seed_registered(std::string run_id);
  static GepaTickAction phase_moved(std::string run_id, std::string phase);
  static GepaTickAction terminal(std::string run_id, std::string status);

  bool operator==(const GepaTickAction&) const = default;
};

// The kind's snake-case name ("wait", "phase_moved", ...).
std::string_view as_str(GepaTickAction::Kind kind);

// What one engine step reports to its driver.
struct GepaAdvanceOutcome {
  std::optional<tavro_optimizer_platform::artifacts::GepaRunResult> result;
  GepaTickAction action;
  std::string message;
  bool terminal = false;

  // Not terminal, no result: the usual answer of a handler that moved the cursor phase.
  static GepaAdvanceOutcome phase_moved(std::string run_id, std::string phase,
                                        std::string message);
  static GepaAdvanceOutcome wait(std::string message);
};

// How a service run learns that it was cancelled or lost its lease. The flag, when given, is
// shared with the thread that sets it and read atomically.
struct GepaCancellationSource {
  std::filesystem::path service_database_path;  // empty: no database is consulted
  std::string run_request_id;
  std::optional<std::string> lease_id;
  std::uint64_t lease_seconds = 0;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  // The service database already open on the step's thread (the caller's own connection),
  // consulted in place of opening `service_database_path` again; none: opened per check.
  tavro_optimizer_platform::workspace::WorkspaceStore* service_store = nullptr;
};

struct GepaExecutionOptions {
  std::optional<GepaCancellationSource> cancellation;
  std::optional<std::string> owning_service_url;
  std::shared_ptr<const tavro_optimizer_platform::artifact_store::RunArtifactStore> artifact_store;
  // Asked before every step of a whole-run execution, on its thread (an embedding's interrupt
  // check); true stops the execution with `Cancelled` and leaves the run resumable.
  std::function<bool()> interrupted;
};

// What the driver calls of the phase handlers, the run inputs, the pending-job advance, the
// async pipeline and the terminal writers. Tests script them; `engine_driver_services` wires
// the engine's own.
struct GepaDriverServices {
  std::function<tavro_optimizer_platform::Result<GepaStepResources>(GepaRunContext&,
                                                                  const GepaRunState&)>
      ensure_step_resources;
  // The serial handler of a non-terminal phase.
  std::function<tavro_optimizer_platform::Result<GepaAdvanceOutcome>(
      GepaRunContext&, GepaRunState&, const GepaStepResources&, GepaCursorPhase)>
      advance_phase;
  std::function<tavro_optimizer_platform::Result<GepaAdvanceOutcome>(
      GepaRunContext&, GepaRunState&, const GepaStepResources&, std::string_view job_id)>
      advance_pending_job;
  std::function<tavro_optimizer_platform::Result<GepaAdvanceOutcome>(
      GepaRunContext&, GepaRunState&, bool from_service_tick, const GepaExecutionOptions&,
      const GepaPipelineRuntimePlan&)>
      advance_async;
  // Ends the run with `error` (outstanding work settled) under `message`.
  std::function<tavro_optimizer_platform::Result<GepaAdvanceOutcome>(
      GepaRunContext&, GepaRunState&, const tavro_optimizer_platform::OptimizerError&,
      std::string_view message)>
      terminalize_aborted;
  // Ends the run failed with `error`; the terminal outcome.
  std::function<tavro_optimizer_platform::Result<GepaAdvanceOutcome>(
      GepaRunContext&, GepaRunState&, const tavro_optimizer_platform::OptimizerError&)>
      terminalize_failed;
  std::function<void(std::chrono::nanoseconds)> sleep;
  // The run of this process has ended (a terminal step, or the blocking loop returned): what
  // the process keeps for it between steps, such as pooled agent sessions, goes. May be empty.
  std::function<void(std::string_view run_id)> run_ended;
  // The work the blocking loop lets run between the steps of this run, or null (the steps do
  // everything themselves); it keeps the run's Env for its clock. May be empty.
  std::function<std::unique_ptr<GepaOffStepWork>(const GepaRunContext&,
                                                  const tavro_optimizer_platform::Env&)>
      open_off_step_work;
  // What a run needs of its process before it starts (the proposer's key variable and its
  // acceptance, a heldout cap that can pay for one pass, say),
  // asked once a run that is not yet finished is restored; a failure ends the call before any
  // step, and a later execution after the mend resumes. May be empty.
  std::function<tavro_optimizer_platform::Result<void>(
      const tavro_optimizer_platform::TavroOptimizerConfig&, const tavro_optimizer_platform::Env&)>
      check_run_start;
};

const GepaDriverServices& engine_driver_services();

// The blocking whole-run loop: one context and one run state for the whole run.
tavro_optimizer_platform::Result<tavro_optimizer_platform::artifacts::GepaRunResult> execute_gepa(
    tavro_optimizer_platform::TavroOptimizerConfig config);
tavro_optimizer_platform::Result<tavro_optimizer_platform::artifacts::GepaRunResult>
execute_gepa_with_options(tavro_optimizer_platform::TavroOptimizerConfig config,
                          GepaExecutionOptions options,
                          const GepaDriverServices& services = engine_driver_services(),
                          const tavro_optimizer_platform::Env& env =
                              tavro_optimizer_platform::Env::process());

// A run opened and restored once and then stepped by one driver of this process again and
// again, as the blocking loop does (a service worker keeps one between its ticks of the run it
// holds). Each step is one group commit. After a failed step the state in memory may be ahead
// of what is stored: the owner drops it and opens the run again. The run directory's lock is
// held by each step and each rest point, not in between. Not thread-safe; `env` must outlive
// it.
class GepaOpenRun {
 public:
  // Opens the context, stores the newest cursor whole (an opening is a rest point) and restores
  // the run state, as a single step's opening does.
  static tavro_optimizer_platform::Result<GepaOpenRun> open(
      tavro_optimizer_platform::TavroOptimizerConfig config, const GepaExecutionOptions& options,
      const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());
  GepaOpenRun(GepaOpenRun&&) noexcept;
  GepaOpenRun& operator=(GepaOpenRun&&) noexcept;
  ~GepaOpenRun();

  // One step by the configured pipeline mode, group-committed; a terminal step tells
  // `services.run_ended`.
  tavro_optimizer_platform::Result<GepaAdvanceOutcome> advance_once(
      const GepaExecutionOptions& options, bool from_service_tick,
      const GepaDriverServices& services = engine_driver_services());
  // The sequence of the newest cursor the state was restored from or stored since.
  std::uint64_t checkpoint_sequence() const;
  // The sequence of the run's newest stored cursor as its workspace holds it now (another
  // writer's included); none without one.
  tavro_optimizer_platform::Result<std::optional<std::uint64_t>> stored_checkpoint_sequence();
  GepaCursorPhase phase() const;
  // A rest point: the newest cursor, when steps stored it as changes and it is still the one
  // this run stored last, is stored whole.
  tavro_optimizer_platform::Result<void> store_at_rest();
  const std::string& run_id() const;

 private:
  GepaOpenRun(std::unique_ptr<GepaRunContext> context, std::unique_ptr<GepaRunState> state);
  std::unique_ptr<GepaRunContext> context_;
  std::unique_ptr<GepaRunState> state_;
};

// One step for a configuration: open, restore, advance once, release.
tavro_optimizer_platform::Result<GepaAdvanceOutcome> advance_gepa_config_once(
    tavro_optimizer_platform::TavroOptimizerConfig config, GepaExecutionOptions options,
    bool from_service_tick, const GepaDriverServices& services = engine_driver_services(),
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// One step by the configured pipeline mode.
tavro_optimizer_platform::Result<GepaAdvanceOutcome> advance_gepa_once(
    GepaRunContext& context, GepaRunState& state, bool from_service_tick,
    const GepaExecutionOptions& options,
    const GepaDriverServices& services = engine_driver_services());

// One step of the serial phase machine. A run-failed error of the pending job or the phase
// handler (a tripped circuit breaker, incomplete heldout evidence) ends the run failed, so a
// resumed run does not meet it again.
tavro_optimizer_platform::Result<GepaAdvanceOutcome> advance_gepa_sync_serial_once(
    GepaRunContext& context, GepaRunState& state, const GepaExecutionOptions& options,
    const GepaDriverServices& services = engine_driver_services());

// The cause that ends the run (a cancellation, a request failed without its run, a lost service
// lease), or none. Failing to read the service database is the returned error and ends nothing:
// the caller retries the step. Renews the service lease on every call that has one.
tavro_optimizer_platform::Result<std::optional<tavro_optimizer_platform::OptimizerError>>
check_cancelled(const std::optional<GepaCancellationSource>& source);

// The run's terminal message for a cause `check_cancelled` gave: failed for a request failed
// without its run, else cancelled (a lost lease too ends the run that way).
std::string_view aborted_run_message(const tavro_optimizer_platform::OptimizerError& cause);

GepaAdvanceOutcome paused_gepa_outcome(const GepaRunContext& context);

// The result of a completed run: its terminal summary, the stored manifest, or the manifest
// file the summary names; none without any.
tavro_optimizer_platform::Result<std::optional<tavro_optimizer_platform::artifacts::GepaRunResult>>
terminal_result_from_cursor(GepaRunContext& context, const GepaRunState& state);

// Keeps the workspace's run row closed for a run whose cursor is terminal.
tavro_optimizer_platform::Result<void> refresh_terminal_run_projection(GepaRunContext& context,
                                                                      const GepaRunState& state);

// The error of a terminal outcome without a result, by the cursor's phase.
tavro_optimizer_platform::OptimizerError terminal_outcome_error(GepaRunContext& context,
                                                                const GepaRunState& state,
                                                                const GepaAdvanceOutcome& outcome);

}  // namespace tavro_gepa
