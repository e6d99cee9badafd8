// Run lifecycle writers: the run's row in `optimization_runs` (the parent of every other row of
// the run), its state history and rendered states, its resolved configuration and result
// manifest, and the copy of a failed attempt's spend onto its run request.
//
// Design note
//
// Invariants:
//  1. The first start creates the row in state "created"; later starts refresh the
//     configuration, cache and path columns and never move `state` or `started_at`.
//  2. The stored configuration copy is masked: every secret-like value in
//     `optimization_runs.config_json` (and in the resolved configuration) is "<redacted>". The
//     run-request queue keeps its own whole copy to execute the run from.
//  3. The first close wins. A close sets `completed_at` only while it is NULL; later closes of
//     any kind change nothing and are not errors.
//  4. A closed run keeps its final state. A state transition written after the close is refused
//     with an invariant error before anything is written; rewriting the whole history of a closed
//     run is accepted only when it ends in the run's final state, and then leaves `state` alone.
//  5. A rendered state, once stored, is never changed (its id follows the run and the sequence
//     number).
//  6. No operation opens a transaction: an operation that writes several rows writes them one
//     after the other, and rows written before a failure stay.
//
// Transitions: `record_run_started` / `record_optimization_run_started` (create, refresh),
// `record_state_transition` / `persist_state_history` (move the state), `record_run_finished`,
// `record_run_failed`, `record_run_cancelled_result` (close).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/ledger/run_snapshots.hpp"
#include "tavro_optimizer_platform/run_state/state_machine.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

// The two paths of a run's directory layout that the run row keeps. The artifact layout above
// this library gives them; `for_run` builds the same ones (the run directory is the output
// directory joined with the run id).
struct RunDirectoryLayout {
  std::filesystem::path run_dir;
  std::filesystem::path manifest_path;  // "result_manifest.json" in the run directory

  static RunDirectoryLayout for_run(const std::filesystem::path& output_dir,
                                    std::string_view run_id);
};

// The configuration's cache namespace, else "gepa:" followed by the run id.
std::string resolved_cache_namespace(const TavroOptimizerConfig& config);

// Creates or refreshes the run row from the configuration (state "created" on insert). A
// configuration that cannot be turned into JSON is the JSON error before anything is written.
Result<void> record_run_started(WorkspaceStore& store, const RunDirectoryLayout& layout,
                                const TavroOptimizerConfig& config, std::string_view cache_mode,
                                std::string_view cache_namespace);

// The row upsert itself (invariant 1). `config` is stored masked (invariant 2). A blank run id
// is the configuration error "optimization run missing run_id".
Result<void> record_optimization_run_started(WorkspaceStore& store, std::string_view run_id,
                                             std::string_view state, const Json& config,
                                             std::string_view cache_mode,
                                             std::string_view cache_namespace,
                                             const std::filesystem::path& output_dir,
                                             const std::filesystem::path& run_dir,
                                             const std::filesystem::path& manifest_path);

// The stored (masked) configuration of a run that has ended, or none while the run is open or
// has no row.
Result<std::optional<Json>> closed_run_config(WorkspaceStore& store, std::string_view run_id);

// At admission, on the service database: starts the run row and stores the resolved
// configuration; returns its `resolved_config_digest`.
Result<std::string> record_admitted_run_config(WorkspaceStore& store,
                                               const TavroOptimizerConfig& config,
                                               std::string_view algorithm_id,
                                               JsonObject metadata,
                                               const Env& env = Env::process());

// Upsert keyed (run id, resolved config id); every other column replaced.
Result<void> record_resolved_run_config(WorkspaceStore& store,
                                        const runtime_records::ResolvedRunConfigRecord& record);

// Writes the history row `sequence_number`, moves the run's state to the transition's target
// and stores the rendered state of the transition, in that order; the first failure ends it and
// earlier writes stay. A closed run refuses it (invariant 4) with the invariant error
// "run {id} is closed in state {state}; the transition to {to} was not written".
Result<void> record_state_transition(WorkspaceStore& store, std::uint64_t sequence_number,
                                     const state_machine::OptimizerTransition& transition,
                                     const Env& env = Env::process());

// `record_state_transition` for each transition in order with sequence numbers 1, 2, 3, ...;
// the first error ends it. On a closed run see invariant 4.
Result<void> persist_state_history(WorkspaceStore& store,
                                   std::span<const state_machine::OptimizerTransition> history,
                                   const Env& env = Env::process());

// Inserts the rendered state; an existing row of the same id is kept unchanged.
Result<void> record_rendered_optimizer_state(
    WorkspaceStore& store, const runtime_records::RenderedOptimizerStateRecord& record);

// The three closes (invariant 3). Each sets the state, the best candidate (the failed and
// cancelled closes keep the stored one when given none), `cost_usd` (NULL when unknown or not
// finite, replacing a stored cost), `usage_json` and `completed_at`. A run without a row is no
// error.
Result<void> record_run_finished(WorkspaceStore& store, std::string_view run_id,
                                 std::string_view best_candidate_id,
                                 std::optional<double> cost_usd, const Json& usage);
Result<void> record_run_failed(WorkspaceStore& store, std::string_view run_id,
                               const std::optional<std::string>& best_candidate_id,
                               std::optional<double> cost_usd, const Json& usage);
Result<void> record_run_cancelled_result(WorkspaceStore& store, std::string_view run_id,
                                         const std::optional<std::string>& best_candidate_id,
                                         std::optional<double> cost_usd, const Json& usage);

// Upsert of the run's one manifest row; every column replaced.
Result<void> record_manifest(WorkspaceStore& store, std::string_view run_id,
                             const std::filesystem::path& manifest_path,
                             std::string_view best_candidate_id, std::optional<double> cost_usd,
                             const Json& usage, const Json& manifest);

// The run request whose failed attempt's spend is copied.
struct FailedAttemptRequest {
  std::string_view request_id;
  std::string_view run_id;
  // The run's own workspace database, when the request names one.
  std::optional<std::filesystem::path> run_workspace_db_path;
};

// On the service database: reads the run's usage totals from its own workspace database when
// that file exists (else from `service` itself) and stores them in the request's `cost_usd` and
// `usage_json`. An error opening or reading the run's database is returned and the request row
// is left as it was; a missing request row changes nothing.
Result<void> persist_failed_attempt_spend(WorkspaceStore& service,
                                          const FailedAttemptRequest& request);

// The same as a best-effort step after a request was marked failed: none on success, else the
// warning line to report. It never touches the request's status.
std::optional<std::string> persist_failed_attempt_spend_best_effort(
    WorkspaceStore& service, const FailedAttemptRequest& request);

}  // namespace tavro_optimizer_platform::workspace
