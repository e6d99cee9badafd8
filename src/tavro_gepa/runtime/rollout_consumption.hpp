// Folding finished rollouts into the evaluation in progress: a scored outcome becomes a score
// and a sensor frame (with its trace artifact, its materialization records and the child
// evaluation events); a rollout given up becomes a failed attempt of its row.
//
// Design note
//
// Invariants:
//  1. These functions change the run state in memory only; the caller persists it.
//  2. An outcome is checked whole (evaluation, stage, candidate, row, response, frame, reward)
//     before anything is written; a refused outcome leaves the run state, the run directory and
//     the workspace untouched.
//  3. A row is folded at most once: a second outcome for a scored example is reported as a
//     duplicate and dropped; a second failure for a done example is dropped silently.
//  4. The trace file and the workspace records of an outcome are written before the score is
//     folded; their ids derive from content, so consuming the same outcome again after a failed
//     step rewrites the same file and rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/run/step_resources.hpp"
#include "tavro_gepa/state/provider_signal.hpp"
#include "tavro_optimizer_platform/artifacts/run_layout.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"
#include "tavro_optimizer_platform/run_state/jobs.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Result;

using tavro_optimizer_platform::artifacts::kRolloutTraceDirectory;

// One scored rollout as the stored outcome holds it.
struct ConsumedRolloutOutcome {
  std::optional<std::string> candidate_id;  // used for grouped evaluations only
  const Json& response;
  UsageTotals usage;
  std::string_view cache_key;
  double reward = 0.0;
  double cost_usd = 0.0;
  bool cache_hit = false;
  std::string_view stage;
  std::string_view example_id;
};

// Folds one scored rollout into its target (the evaluation, or the member naming the outcome's
// candidate). Invariant errors for an outcome that does not fit the evaluation, the errors of
// the response, the frame, the trace file, the records and the events otherwise.
Result<void> consume_rollout_outcome(GepaRunContext& context, GepaRunState& state,
                                     const GepaStepResources& resources,
                                     const ConsumedRolloutOutcome& outcome);

// Records that one row was given up by `job`; only the first failure of an example is kept.
// The state changes before the attempt and coverage events are emitted.
Result<void> consume_failed_rollout_attempt(
    GepaRunContext& context, GepaRunState& state, std::string_view candidate_id,
    std::string_view stage, std::string_view example_id,
    const tavro_optimizer_platform::jobs::OptimizerJob& job,
    const tavro_optimizer_platform::FailurePayload& failure, const ProviderSignal& signal);

// Turns every rollout of a failed, retryable rollout job into a failed attempt and a failed
// resilience sample. False (nothing done) for a proposer or cancelled job or a failure that is
// not retryable. The breaker's error stops the loop; attempts recorded before it stay.
Result<bool> consume_failed_rollout_job_as_degraded(
    GepaRunContext& context, GepaRunState& state,
    const tavro_optimizer_platform::jobs::OptimizerJob& job);

// The provider signal of a stored failure: the status from its details (else from its
// message), overload when that status is one of `overload_status_codes`.
ProviderSignal provider_signal_for_failure(const tavro_optimizer_platform::FailurePayload& failure,
                                           std::span<const std::uint16_t> overload_status_codes);

// Adds a score for the declared selection objective, valued at `reward`, unless the objective
// is blank or the frame already scores it.
void align_sensor_frame_objectives(SensorFrame& frame,
                                   const tavro_optimizer_platform::ObjectiveSetRecord& objective_set,
                                   double reward);

// Writes the frame's "rollout_trace" metadata to "rollout_traces/<frame id>.json" in the run
// directory and appends its artifact reference; nothing for a frame without one.
Result<void> attach_rollout_trace_artifact(
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths, SensorFrame& frame);
// The same with the frame's "rollout_trace" given as the value its metadata text was written
// from (`SensorFrame::from_rollout_response` hands it out), so the text is not read back.
Result<void> attach_rollout_trace_artifact(
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths, SensorFrame& frame,
    const Json& trace);

// The reference tying the evaluation to the child rollout's stream; container errors when the
// response lacks its rollout id or a usable stream descriptor.
Result<Json> child_evaluation_resource_ref(const tavro_optimizer_platform::RolloutResponse& response);

// Emits the allocated, attached and result-received events of one child rollout, given its
// response's `child_evaluation_resource_ref` and rollout id. Without a usable stream descriptor
// the reference is null, "child_resource_ref_error" says why and no "attached" event is emitted.
Result<void> emit_child_evaluation_lifecycle(tavro_optimizer_platform::RunEventEmitter& events,
                                             std::string_view candidate_id, std::string_view stage,
                                             std::string_view example_id, double reward,
                                             double cost_usd, const Result<Json>& child_ref,
                                             const std::optional<std::string>& rollout_id,
                                             const UsageTotals& usage);

}  // namespace tavro_gepa
