// The terminal writer of a run that does not complete (failed or cancelled), and the abort of a
// run on an error while runtime work may still be open.
//
// Design note. Invariants of `terminalize_gepa_run_state`:
//  1. The run state machine is moved at most once: a machine already completed, failed or
//     cancelled keeps its state and no transition is logged.
//  2. The terminal event, the manifest and the registry line state the kind's status ("failed"
//     or "cancelled"), whatever the machine stood in before.
//  3. A completed run's result manifest is never replaced: when "result_manifest.json" already
//     holds one, the failure manifest goes only into the cursor's "error_summary".
//  4. Every write is an upsert, a whole-file rewrite, a de-duplicated registry append or a
//     checkpoint under a new sequence number, so running it again after an error in one of its
//     steps is safe; rows and files written before the error stay.
// Invariant of `terminalize_aborted_gepa_run`: once it returns success no runtime effect of the
// run is open, every reservation of those effects is settled and their jobs are closed.
#pragma once

#include <functional>
#include <string_view>

#include "tavro_gepa/finalize/terminal_summaries.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/limits/budget_records.hpp"
#include "tavro_optimizer_platform/run_state/jobs.hpp"

namespace tavro_gepa {

inline constexpr std::string_view kFailureManifestSchema = "gepa_failure_manifest.v1";

using tavro_optimizer_platform::runtime_records::RuntimeEffectRecord;

// How an open runtime effect is closed; `runtime_job_closer` is the runtime job lifecycle's.
// Tests may put a failing closer in its place.
struct OpenWorkCloser {
  // Settles `reservation` and records `effect` terminal with `status`, `failure` and the extra
  // `metadata`, its job following.
  std::function<Result<void>(tavro_optimizer_platform::workspace::WorkspaceStore&,
                             const RuntimeEffectRecord& effect,
                             const tavro_optimizer_platform::BudgetReservationRecord& reservation,
                             std::string_view status,
                             const tavro_optimizer_platform::FailurePayload& failure,
                             const JsonObject& metadata)>
      complete_effect;
  // Closes the optimizer job of an effect that was re-recorded terminal.
  std::function<Result<void>(tavro_optimizer_platform::workspace::WorkspaceStore&,
                             std::string_view job_id, std::string_view run_id,
                             tavro_optimizer_platform::jobs::OptimizerJobKind kind,
                             tavro_optimizer_platform::jobs::OptimizerJobStatus status,
                             const std::optional<std::string>& candidate_id,
                             const tavro_optimizer_platform::FailurePayload& failure,
                             const RuntimeEffectRecord& effect)>
      record_effect_job;
};

// `record_runtime_effect_completed` (its budget-exceeded answer, given after everything is
// stored, counts as done) and `record_runtime_effect_job`.
OpenWorkCloser runtime_job_closer(const tavro_optimizer_platform::Env& env);

struct TerminalWriterOptions {
  RunStorageReportWriter storage_report;  // empty: `write_terminal_storage_report`
  OpenWorkCloser closer;                  // empty members: `runtime_job_closer`'s
  const tavro_optimizer_platform::Env* env = nullptr;  // the process's when null
};

// Ends the run as failed (any phase but "cancelled") or cancelled: usage ledger, stopper states,
// cache profile, transition, storage snapshot, terminal event, failure manifest, normalized
// feed, manifest and run rows, registry line and the last cursor checkpoint in `phase`.
// `failure` is recorded unchanged. The state is changed in place; the caller persists nothing.
Result<void> terminalize_gepa_run_state(GepaRunContext& context, GepaRunState& state,
                                        GepaCursorPhase phase, std::string_view status,
                                        std::string_view message, Json failure,
                                        const TerminalWriterOptions& options = {});

// Closes the cursor's pending job and every open runtime effect of the run as "cancelled" (a
// `Cancelled` error) or "failed", then terminalizes the run; the terminal outcome without
// result.
Result<GepaAdvanceOutcome> terminalize_aborted_gepa_run(
    GepaRunContext& context, GepaRunState& state,
    const tavro_optimizer_platform::OptimizerError& error, std::string_view message,
    const TerminalWriterOptions& options = {});

}  // namespace tavro_gepa
