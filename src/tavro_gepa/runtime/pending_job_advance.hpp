// Engine layer `runtime`, above `executor`: runtime effects, budget, rollout planning and
// consumption, and this pending-job advance; uses `executor`, `run` and `state`, and is handed
// what it needs of the stages and finalization (`PendingJobServices`).
//
// Driving the pending runtime job of a run one step further: wait, execute it inline, consume
// the outcome stored with a completed job, settle a failed one, or end the run.
//
// Design note
//  1. Executing and consuming happen in two steps: a successful execution stores the outcome
//     under the job payload's "runtime_outcome" before the step persists the cursor; the next
//     step finds the job completed and folds the outcome into the run: the outcome of a
//     rollout batch job this process executed inline is the one it kept when it stored it,
//     while the job's row stands completed under the claim it was completed under
//     (`GepaRunContext::kept_job_outcome`), else the stored one read back.
//  2. The cursor's pending job is cleared only by consumption, by degradation of a failed
//     rollout job and by the terminal path of a failed job; a scheduled retry leaves it.
//  3. A job held ("leased", "running", ...) by the in-step executor is left by a step that
//     ended without an outcome and goes back to "pending" at once; one held by another worker
//     whose lease has expired is taken back through the queue's expiry rule (retry or
//     "expired"). Either is then settled like any other, so a resumed run never waits on a job
//     a killed process left behind.
//  4. Store, event and persist errors are returned unchanged; nothing is rolled back.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "tavro_gepa/executor/runtime_outcome.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/executor/stored_runtime_outcome.hpp"
#include "tavro_optimizer_platform/run_state/jobs.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::jobs::OptimizerJob;

// What the advance needs of the executor, the job failure rules, rollout and proposer
// consumption and the terminal writers. Every member must be set.
struct PendingJobServices {
  // Claims and runs the job inline (progress events included) and records its end: a job that
  // completes holds, as its payload's "runtime_outcome", `stored_runtime_outcome` of the outcome
  // returned, in the same step. The state is only read.
  std::function<Result<RuntimeEffectOutcome>(GepaRunContext&, const GepaRunState&,
                                             const GepaStepResources&, std::string_view job_id)>
      execute_job;
  std::function<Result<void>(GepaRunContext&, GepaRunState&, std::string_view job_id,
                             const JsonObject& payload, const RuntimeEffectOutcome&,
                             double wall_seconds)>
      emit_job_completed;
  // None when no retry was scheduled.
  std::function<Result<std::optional<GepaAdvanceOutcome>>(
      GepaRunContext&, GepaRunState&, const GepaStepResources&, const OptimizerJob&)>
      schedule_failed_retry;
  // Whether the failed rollout job became degraded samples of the evaluation in progress.
  std::function<Result<bool>(GepaRunContext&, GepaRunState&, const OptimizerJob&)>
      degrade_failed_rollout_job;
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&,
                                           const GepaStepResources&, const OptimizerJob&)>
      consume_failed_job;
  std::function<Result<void>(GepaRunContext&, GepaRunState&, const GepaStepResources&,
                             const OptimizerJob&, const StoredRolloutOutcome&)>
      consume_rollout_outcome;
  std::function<Result<void>(GepaRunContext&, GepaRunState&, const OptimizerJob&,
                             const StoredRolloutFailure&, const ProviderSignal&)>
      consume_failed_rollout_attempt;
  // A resilience sample: success without a failure, else the failure and its signal.
  std::function<Result<void>(GepaRunContext&, GepaRunState&, std::string_view stage,
                             std::string_view example_id, const FailurePayload*,
                             const ProviderSignal*)>
      record_resilience_sample;
  std::function<Result<void>(GepaRunContext&, GepaRunState&, std::string_view job_id,
                             const StoredProposerOutcome&)>
      consume_proposer_outcome;
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&,
                                           const tavro_optimizer_platform::OptimizerError&,
                                           std::string_view message)>
      terminalize_aborted;
};

// One step of the cursor's pending job (see the design note). The serial driver's entry.
Result<GepaAdvanceOutcome> advance_pending_runtime_job(GepaRunContext& context,
                                                       GepaRunState& state,
                                                       const GepaStepResources& resources,
                                                       std::string_view job_id,
                                                       const PendingJobServices& services);

// Folds the outcome stored with a completed job into the run and clears the pending job.
Result<GepaAdvanceOutcome> consume_completed_runtime_job(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaStepResources& resources,
                                                         OptimizerJob job,
                                                         const PendingJobServices& services);

// The provider signal of a stored batch failure: the status from its details ("status", an
// unsigned integer up to 65535) else from its message; overload when that status is listed.
ProviderSignal provider_signal_of_stored_failure(
    const FailurePayload& failure, std::span<const std::uint16_t> overload_status_codes);

}  // namespace tavro_gepa
