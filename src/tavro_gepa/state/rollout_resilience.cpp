/*
 * Records one rollout outcome at a time and decides whether the run may go on. Each call builds a
 * sample, slides the window, recomputes the failure rate and settles the breaker before it reports
 * through events. The result then carries the decision: success means carry on, while an error
 * means either that an event could not be written or that the breaker tripped. The message builder
 * also works without a tripping sample, from a stored breaker alone.
 */
#include "tavro_gepa/state/rollout_resilience.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tavro_gepa {
namespace {

void saturating_increment(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }
Json optional_json(const std::optional<std::uint16_t>& code) { return code ? Json(*code) : Json(); }

// Gives a text only for an infrastructure failure with a nonempty message; a failure payload on a
// sample not marked `infra_failed` is ignored.
std::optional<std::string> last_error_of(const GepaRolloutSampleInput& sample) {
  if (!sample.infra_failed || !sample.failure || sample.failure->message.empty())
    return std::nullopt;
  return sample.failure->message;
}

}  // namespace

std::string rollout_circuit_breaker_message(const GepaRolloutCircuitBreaker& breaker,
                                            const GepaRolloutSampleInput* tripping) {
  // Both figures are rounded for display while the trip was decided on the full values, so a rate
  // of 0.25 against a tolerance of 0.248 reads as 0.25 exceeding 0.25.
  std::string text = fmt::format(
      "rollout infra failure rate {:.2f} exceeds tolerance {:.2f} (window={} rollouts)",
      breaker.rolling_rate, breaker.tolerance, breaker.sample_count);
  if (!tripping) return text;
  if (auto error = last_error_of(*tripping)) text += "; last error: " + *error;
  if (!tripping->container_url.empty()) text += " (container " + tripping->container_url + ")";
  return text;
}

Result<void> record_rollout_resilience_sample(tavro_optimizer_platform::RunEventEmitter& events,
                                              GepaRolloutResilienceState& state,
                                              const GepaRolloutSampleInput& input,
                                              double tolerance) {
  GepaRolloutFailureSample sample;
  sample.infra_failed = input.infra_failed;
  sample.stage = input.stage;
  sample.example_id = input.example_id;
  // Copied into an owned string because the sample stays in the state after the caller's payload
  // is gone.
  if (input.failure) sample.failure_class = std::string(input.failure->failure_class());
  sample.provider_status_code = input.provider_status_code;

  auto& window = state.rolling_samples;
  // Taken before the append, which briefly makes a full window 33 long until the oldest sample is
  // erased.
  const bool was_full = window.size() >= kRolloutFailureWindow;
  window.push_back(sample);
  if (was_full) window.erase(window.begin());
  saturating_increment(sample.infra_failed ? state.degraded_rollouts : state.scored_rollouts);
  // Counting the whole window afresh means a dropped failure leaves the rate without any
  // bookkeeping. The append above guarantees at least one sample, so the division is never by
  // zero.
  const auto failed = std::count_if(window.begin(), window.end(),
                                    [](const auto& s) { return s.infra_failed; });
  state.last_failure_rate = static_cast<double>(failed) / static_cast<double>(window.size());
  // At tolerance 0.25, 2 failures in 8 give exactly 0.25 and do not trip, 3 in 8 give 0.375 and
  // do; 7 failures in 7 are too few samples. A scored rollout can trip it too, when it is the
  // eighth sample after 3 failures.
  const bool trips =
      window.size() >= kRolloutBreakerMinSamples && state.last_failure_rate > tolerance;
  if (trips) {
    state.last_circuit_breaker = GepaRolloutCircuitBreaker{
        .rolling_rate = state.last_failure_rate,
        .tolerance = tolerance,
        .sample_count = window.size(),
        .reason = std::string(kRolloutBreakerReason),
    };
  }

  const Json rate = tavro_optimizer_platform::finite_or_null(state.last_failure_rate);
  const Json tolerance_json = tavro_optimizer_platform::finite_or_null(tolerance);
  Json updated = {{"stage", sample.stage},
                  {"example_id", sample.example_id},
                  {"infra_failed", sample.infra_failed},
                  {"failure_class", optional_json(sample.failure_class)},
                  {"provider_status_code", optional_json(sample.provider_status_code)},
                  {"rolling_failure_rate", rate},
                  {"sample_count", window.size()},
                  {"tolerance", tolerance_json},
                  {"degraded_rollouts", state.degraded_rollouts},
                  {"scored_rollouts", state.scored_rollouts}};
  // If this write fails on a tripping sample, the caller gets the writer's error in place of the
  // breaker's, though the trip is already stored.
  TAVRO_TRY_VOID(events.emit("rollout.failure_rate.updated", "Rollout failure rate updated",
                             std::move(updated)));
  if (sample.infra_failed) {
    Json attempt = {{"stage", sample.stage},
                    {"example_id", sample.example_id},
                    {"reward", nullptr},
                    {"cost_usd", nullptr},
                    {"failure_class", optional_json(sample.failure_class)},
                    {"provider_status_code", optional_json(sample.provider_status_code)},
                    {"rolling_failure_rate", rate},
                    {"tolerance", tolerance_json}};
    TAVRO_TRY_VOID(events.emit("rollout.attempt.failed", "Rollout attempt failed",
                               std::move(attempt)));
  }
  // Tests this call's outcome and not `last_circuit_breaker`, which may still hold an earlier
  // trip.
  if (!trips) return {};
  const GepaRolloutCircuitBreaker& breaker = *state.last_circuit_breaker;
  Json tripped = {{"rolling_failure_rate", rate},
                  {"tolerance", tolerance_json},
                  {"sample_count", breaker.sample_count},
                  {"reason", breaker.reason}};
  // These two keys are left out when there is nothing to name, unlike the optional fields above,
  // which are written as null.
  if (auto error = last_error_of(input)) tripped["last_error"] = *error;
  if (!input.container_url.empty()) tripped["container_url"] = input.container_url;
  TAVRO_TRY_VOID(events.emit("rollout.circuit_breaker.tripped", "Rollout circuit breaker tripped",
                             std::move(tripped)));
  return tavro_optimizer_platform::fail(
      OptimizerError::Failed{rollout_circuit_breaker_message(breaker, &input)});
}

}  // namespace tavro_gepa
