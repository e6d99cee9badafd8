// Runtime jobs met in a terminal failure status ("failed", "cancelled", "expired") by the step
// that advances the run: either the job is sent back into the queue with a back-off, or its
// failure becomes the failure document that ends the run.
//
// Design note
//
// Invariants:
//  1. A retry is one guarded store update: only a job still "failed" or "expired" becomes
//     "retry_scheduled" (lease cleared, retry time set, failure replaced); its attempt count is
//     left for the next claim to raise. The cursor keeps the pending job, and the run state is
//     persisted before the step reports the wait.
//  2. The delay is the executor's `runtime_retry_delay_seconds`: never 0 and never beyond
//     `kMaxRuntimeRetryDelaySeconds`, so the stored retry time is always a real time in the
//     future and a job is never due at once by overflow.
//  3. The failure document always builds: missing or non-text fields fall back to fixed texts.
//     Ending the run clears the cursor's pending job before the terminal writer runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/executor/runtime_jobs.hpp"

namespace tavro_gepa {

// Reschedules a failed or expired rollout or proposer job whose stored failure is retryable and
// whose attempts are not used up, persists the run state ("retry_scheduled") and returns the
// wait outcome. None: no retry (wrong kind, cancelled, no or non-retryable failure, attempts
// used up, or the job was no longer failed or expired). Store and persist errors unchanged.
Result<std::optional<GepaAdvanceOutcome>> schedule_failed_runtime_retry_if_allowed(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const OptimizerJob& job,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// The run's failure document built from what the job recorded: its payload's "error"
// unchanged; else the first failed item of its stored "runtime_outcome"; else its stored
// failure; else the job id and status alone.
Json runtime_job_failure_document(const OptimizerJob& job);

// The terminal writer of a failed or cancelled run: context, state, terminal phase, status
// text, message and failure document.
using TerminalRunWriter =
    std::function<Result<void>(GepaRunContext&, GepaRunState&, GepaCursorPhase, std::string_view,
                               std::string_view, Json)>;

// Ends the run for a job that failed for good: "cancelled" ends it cancelled, "failed" and
// "expired" failed. Clears the cursor's pending job, hands the failure document to
// `terminalize` and returns the terminal outcome. A job in any other status is refused with an
// invariant error and the run is left as it was.
Result<GepaAdvanceOutcome> consume_failed_runtime_job(GepaRunContext& context,
                                                      GepaRunState& state, OptimizerJob job,
                                                      const TerminalRunWriter& terminalize);

}  // namespace tavro_gepa
