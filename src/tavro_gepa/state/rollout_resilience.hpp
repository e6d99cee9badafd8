// Rollout resilience: the rolling window of recent rollout outcomes, the failure rate over it
// and the circuit breaker that ends a run whose infrastructure keeps failing.
//
// Design note
//
// Invariants:
//  1. The window holds at most 32 samples, oldest first; an append to a full window drops
//     exactly the oldest one, and samples are never reordered.
//  2. `degraded_rollouts` + `scored_rollouts` counts every sample ever recorded; both saturate.
//  3. The breaker trips only on a window of at least 8 samples whose failure rate is strictly
//     above the tolerance; a trip replaces `last_circuit_breaker` whole and nothing clears it.
//  4. The state is changed (sample, counters, rate, breaker) before any event is written, so a
//     failing event writer never loses the sample.
//  5. A null rate or tolerance reads as 0.0: a stored state always reads back (the cursor save
//     refuses non-finite numbers, so none is ever written as null by accident).
// Transition: `record_rollout_resilience_sample`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/failures.hpp"
#include "tavro_optimizer_platform/run_state/run_transition.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::Result;
namespace record = tavro_optimizer_platform::record;

inline constexpr std::size_t kRolloutFailureWindow = 32;
inline constexpr std::size_t kRolloutBreakerMinSamples = 8;
inline constexpr std::string_view kRolloutBreakerReason = "rolling_failure_rate_exceeded";

// One consumed rollout outcome.
struct GepaRolloutFailureSample {
  bool infra_failed = false;
  std::string stage;
  std::string example_id;
  std::optional<std::string> failure_class;
  std::optional<std::uint16_t> provider_status_code;

  bool operator==(const GepaRolloutFailureSample&) const = default;
  TAVRO_RECORD(GepaRolloutFailureSample, infra_failed, stage, example_id, failure_class,
               provider_status_code)
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kRecordLengthOptions;
};

// One trip of the breaker.
struct GepaRolloutCircuitBreaker {
  double rolling_rate = 0.0;
  double tolerance = 0.0;
  std::uint64_t sample_count = 0;
  std::string reason;

  bool operator==(const GepaRolloutCircuitBreaker&) const = default;
  TAVRO_RECORD(GepaRolloutCircuitBreaker, TAVRO_FIELD(rolling_rate).null_as_default(),
               TAVRO_FIELD(tolerance).null_as_default(), sample_count, reason)
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kRecordLengthOptions;
};

struct GepaRolloutResilienceState {
  std::vector<GepaRolloutFailureSample> rolling_samples;
  std::uint64_t degraded_rollouts = 0;
  std::uint64_t scored_rollouts = 0;
  double last_failure_rate = 0.0;
  std::optional<GepaRolloutCircuitBreaker> last_circuit_breaker;

  bool operator==(const GepaRolloutResilienceState&) const = default;
  TAVRO_RECORD(GepaRolloutResilienceState, TAVRO_FIELD(rolling_samples).null_as_default(),
               degraded_rollouts, scored_rollouts,
               TAVRO_FIELD(last_failure_rate).null_as_default(), last_circuit_breaker)
  static constexpr auto kRecordOptions = tavro_optimizer_platform::record::kRecordLengthOptions;
};

// What the engine knows about one consumed rollout outcome.
struct GepaRolloutSampleInput {
  std::string stage;
  std::string example_id;
  // The HTTP status of the rollout's provider signal, when it carries one.
  std::optional<std::uint16_t> provider_status_code;
  // The failure payload of a failed rollout; none for a scored outcome. Must outlive the call.
  const tavro_optimizer_platform::FailurePayload* failure = nullptr;
  bool infra_failed = false;
  // The task container the rollout went to, named beside the last error when the breaker trips.
  std::string container_url;
};

// Appends the sample, updates counters and rate, and trips the breaker when the window is
// large enough and its rate exceeds `tolerance`. Emits "rollout.failure_rate.updated", then
// "rollout.attempt.failed" for an infra failure, then "rollout.circuit_breaker.tripped" on a
// trip, after which it fails with the run-failed error. An event writer error is returned at
// once; the state change stays.
Result<void> record_rollout_resilience_sample(
    tavro_optimizer_platform::RunEventEmitter& events, GepaRolloutResilienceState& state,
    const GepaRolloutSampleInput& input, double tolerance);

// "rollout infra failure rate 0.38 exceeds tolerance 0.25 (window=8 rollouts)", followed by
// "; last error: {text} (container {url})" when the tripping sample names them.
std::string rollout_circuit_breaker_message(const GepaRolloutCircuitBreaker& breaker,
                                            const GepaRolloutSampleInput* tripping = nullptr);

}  // namespace tavro_gepa
