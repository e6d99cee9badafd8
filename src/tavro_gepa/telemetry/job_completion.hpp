// Engine layer `telemetry`, above `runtime`: the telemetry of executed jobs; uses `executor`
// and `run`.
//
// The telemetry of a runtime job the engine executed inline: its proposer round or rollout
// spans in the transition log, then "runtime.job.completed" and, for a slow rollout job,
// "runtime.throughput.warning". Writes transition rows and events only; the cursor is not
// changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavro_gepa/executor/runtime_outcome.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"

namespace tavro_gepa {

// The rollout worker count W: the adaptive limit clamped into [min, max] when adaptive
// concurrency is on, else the static rollout workers; at least 1.
std::uint64_t configured_rollout_workers(const tavro_optimizer_platform::GepaConfig& gepa,
                                         const GepaRunState& state);

// The fields written for every job: id, payload identity, worker configuration, submission
// mode, the active evaluation's position and the wall time.
Json runtime_job_common_fields(const GepaRunContext& context, const GepaRunState& state,
                               std::string_view job_id, const JsonObject& job_payload,
                               double wall_seconds);

// Logs one rollout's span (queued then cached, or queued, running, completed) ending at
// `now_unix_ms`. Errors of the log are returned; earlier moves stay.
struct RolloutSpan {
  std::optional<std::int64_t> generation;
  std::string_view job_id;
  const JsonObject* job_payload = nullptr;
  double span_seconds = 0.0;
  double job_wall_seconds = 0.0;
  std::optional<double> cost_usd;
  std::uint64_t rollout_index = 0;
  const RuntimeRolloutOutcome* outcome = nullptr;
  std::int64_t now_unix_ms = 0;
};
tavro_optimizer_platform::Result<void> record_rollout_transition_span(const GepaRunContext& context,
                                                                      const RolloutSpan& span);

// The whole telemetry of one executed job; the first error of a move or an emit is returned.
// Each of its two events is written once per job: a job run again after a step that reported
// it was lost (the process killed before the step's commit) writes neither again.
tavro_optimizer_platform::Result<void> emit_runtime_job_completed_event(
    GepaRunContext& context, const GepaRunState& state, std::string_view job_id,
    const JsonObject& job_payload, const RuntimeEffectOutcome& outcome, double wall_seconds,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

}  // namespace tavro_gepa
