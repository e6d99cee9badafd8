/*
 * Checks the rolling failure window that guards rollouts against infrastructure trouble. Each
 * recorded sample updates the state, emits events and may trip a circuit breaker, which comes back
 * as a failed Result while the details stay in the state. The outcome and feed helpers build and
 * record samples, and RecordingEvents captures what was emitted or refuses it on request. The last
 * test covers reading the state records back from JSON, including defaults, nulls and malformed
 * input.
 */
#include "tavro_gepa/state/rollout_resilience.hpp"

#include <gtest/gtest.h>

#include <string>

#include "state_test_support.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;
using testing::RecordingEvents;

// Leaves the failure, status code, container, reward and cost unset; tests that need some of them
// fill them in afterwards.
GepaRolloutSampleInput outcome(bool infra_failed, std::string example_id = "ex") {
  GepaRolloutSampleInput input;
  input.stage = "candidate_minibatch";
  input.example_id = std::move(example_id);
  input.infra_failed = infra_failed;
  return input;
}

// Records `failures` infra failures after `scored` scored outcomes; the result of the last.
Result<void> feed(RecordingEvents& events, GepaRolloutResilienceState& state, int scored,
                  int failures, double tolerance) {
  Result<void> last;
  // Scored outcomes go first so that the failure rate peaks at the final call. An error from an
  // earlier call would be overwritten by the next one, so callers learn about the last sample
  // only.
  for (int i = 0; i < scored + failures; ++i)
    last = record_rollout_resilience_sample(events, state, outcome(i >= scored), tolerance);
  return last;
}

TEST(RolloutResilience, BreakerTripsOnTheEighthInfraFailure) {
  GepaRolloutResilienceState state;
  RecordingEvents events;
  // Seven failures already give a rate of 1.0, far above the tolerance, but the breaker stays
  // closed until the window holds eight samples.
  for (int i = 1; i <= 7; ++i) {
    ASSERT_TRUE(record_rollout_resilience_sample(events, state, outcome(true), 0.25)) << i;
    EXPECT_EQ(state.last_failure_rate, 1.0);
    EXPECT_FALSE(state.last_circuit_breaker) << i;
  }
  // Drops the events of the first seven samples so that the indexes below refer to the eighth
  // alone.
  events.events.clear();
  platform::FailurePayload failure;
  failure.failure_type = platform::OptimizerFailureType::Timeout;
  GepaRolloutSampleInput eighth = outcome(true, "row-8");
  // The input stores a pointer, so the payload must outlive the recording call.
  eighth.failure = &failure;
  eighth.provider_status_code = 503;
  auto tripped = record_rollout_resilience_sample(events, state, eighth, 0.25);
  ASSERT_FALSE(tripped);
  EXPECT_TRUE(tripped.error().is<OptimizerError::Failed>());
  // The payload has no message and no container is set, so the text ends after the window size.
  EXPECT_EQ(tripped.error().to_string(),
            "optimizer run failed: rollout infra failure rate 1.00 exceeds tolerance 0.25 "
            "(window=8 rollouts)");
  // The trip is stored in the state as well as returned as an error.
  EXPECT_EQ(state.last_circuit_breaker,
            (GepaRolloutCircuitBreaker{1.0, 0.25, 8, "rolling_failure_rate_exceeded"}));
  // The sample that trips the breaker is itself part of the window, with its failure type kept as
  // text.
  EXPECT_EQ(state.rolling_samples.back(),
            (GepaRolloutFailureSample{true, "candidate_minibatch", "row-8", "timeout", 503}));

  // The order matters: the new rate is announced first, then the failed attempt, and the trip
  // comes last.
  EXPECT_EQ(events.types(),
            (std::vector<std::string>{"rollout.failure_rate.updated", "rollout.attempt.failed",
                                      "rollout.circuit_breaker.tripped"}));
  EXPECT_EQ(events.events[0].message, "Rollout failure rate updated");
  EXPECT_EQ(events.events[0].fields,
            (Json{{"stage", "candidate_minibatch"}, {"example_id", "row-8"},
                  {"infra_failed", true}, {"failure_class", "timeout"},
                  {"provider_status_code", 503}, {"rolling_failure_rate", 1.0},
                  {"sample_count", 8}, {"tolerance", 0.25}, {"degraded_rollouts", 8},
                  {"scored_rollouts", 0}}));
  EXPECT_EQ(events.events[1].message, "Rollout attempt failed");
  // Reward and cost were never set and are written as explicit nulls, not left out.
  EXPECT_EQ(events.events[1].fields,
            (Json{{"stage", "candidate_minibatch"}, {"example_id", "row-8"}, {"reward", nullptr},
                  {"cost_usd", nullptr}, {"failure_class", "timeout"},
                  {"provider_status_code", 503}, {"rolling_failure_rate", 1.0},
                  {"tolerance", 0.25}}));
  EXPECT_EQ(events.events[2].message, "Rollout circuit breaker tripped");
  // Comparing the whole object also shows that last_error and container_url are absent when there
  // is nothing to report.
  EXPECT_EQ(events.events[2].fields,
            (Json{{"rolling_failure_rate", 1.0}, {"tolerance", 0.25}, {"sample_count", 8},
                  {"reason", "rolling_failure_rate_exceeded"}}));
}

TEST(RolloutResilience, ATripNamesTheLastTransportErrorAndTheContainer) {
  GepaRolloutResilienceState state;
  RecordingEvents events;
  // Brings the window to one sample short of the minimum, so the next failure is the one that
  // trips.
  ASSERT_TRUE(feed(events, state, 0, 7, 0.25));
  events.events.clear();
  platform::FailurePayload failure;
  failure.failure_type = platform::OptimizerFailureType::Http;
  failure.message = "Failed to connect to 127.0.0.1 port 8000";
  GepaRolloutSampleInput eighth = outcome(true);
  eighth.failure = &failure;
  eighth.container_url = "http://127.0.0.1:8000";
  auto tripped = record_rollout_resilience_sample(events, state, eighth, 0.25);
  ASSERT_FALSE(tripped);
  EXPECT_EQ(tripped.error().to_string(),
            "optimizer run failed: rollout infra failure rate 1.00 exceeds tolerance 0.25 "
            "(window=8 rollouts); last error: Failed to connect to 127.0.0.1 port 8000 "
            "(container http://127.0.0.1:8000)");
  // The trip event is the last one emitted, so back() finds it without counting the events before
  // it.
  const Json& fields = events.events.back().fields;
  EXPECT_EQ(fields["last_error"], "Failed to connect to 127.0.0.1 port 8000");
  EXPECT_EQ(fields["container_url"], "http://127.0.0.1:8000");
}

TEST(RolloutResilience, TripsOnlyStrictlyAboveTheTolerance) {
  struct Case {
    int scored;
    int failures;
    double tolerance;
    const char* message;  // empty: no trip
  };
  // The rate must exceed the tolerance, not just reach it. Two failures in eight give 0.25 and
  // pass, while three in eight give 0.375, printed as 0.38, and trip. A tolerance of 1.0 can never
  // be exceeded. With a tolerance of 0.0, 31 scored outcomes pass and the first failure trips at
  // 1/32, printed as 0.03.
  const Case cases[] = {
      {6, 2, 0.25, ""},  // 0.25 equals the tolerance
      {5, 3, 0.25, "rollout infra failure rate 0.38 exceeds tolerance 0.25 (window=8 rollouts)"},
      {0, 8, 1.0, ""},
      {31, 1, 0.0, "rollout infra failure rate 0.03 exceeds tolerance 0.00 (window=32 rollouts)"},
  };
  for (const Case& c : cases) {
    GepaRolloutResilienceState state;
    RecordingEvents events;
    auto last = feed(events, state, c.scored, c.failures, c.tolerance);
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(last) << c.failures;
      EXPECT_FALSE(state.last_circuit_breaker);
      continue;
    }
    ASSERT_FALSE(last) << c.failures;
    EXPECT_EQ(last.error().to_string(), std::string("optimizer run failed: ") + c.message);
  }
}

TEST(RolloutResilience, WindowKeepsTheLastThirtyTwoInOrder) {
  GepaRolloutResilienceState state;
  RecordingEvents events;
  // Failures first, then enough scored outcomes to push them all out of the window.
  for (int i = 0; i < 40; ++i) {
    // The tolerance of 0.5 keeps the breaker closed: when the eighth sample arrives the rate is
    // 3/8, or 0.375, and it falls from there.
    auto r = record_rollout_resilience_sample(events, state,
                                              outcome(i < 3, "row-" + std::to_string(i)), 0.5);
    ASSERT_TRUE(r) << i;
  }
  ASSERT_EQ(state.rolling_samples.size(), 32u);
  // Forty samples in a window of 32 push out the oldest eight, row-0 to row-7.
  EXPECT_EQ(state.rolling_samples.front().example_id, "row-8");
  EXPECT_EQ(state.rolling_samples.back().example_id, "row-39");
  // The totals count all 40 samples and do not shrink when the window drops some, whereas the rate
  // covers the window alone and so returns to 0.
  EXPECT_EQ(state.degraded_rollouts, 3u);
  EXPECT_EQ(state.scored_rollouts, 37u);
  EXPECT_EQ(state.last_failure_rate, 0.0);
  EXPECT_FALSE(state.rolling_samples.back().failure_class);
  EXPECT_TRUE(record::to_json(state.rolling_samples.back()).at("failure_class").is_null());
}

TEST(RolloutResilience, AFailingEventWriterKeepsTheSample) {
  GepaRolloutResilienceState state;
  RecordingEvents events;
  // Makes the recorder refuse from the very first event.
  events.fail_from = 0;
  auto r = record_rollout_resilience_sample(events, state, outcome(true), 0.25);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "configuration error: event feed refused");
  // The state is updated before the events are written, so a refused event returns its error but
  // does not undo the sample, the counter or the rate.
  EXPECT_EQ(state.rolling_samples.size(), 1u);
  EXPECT_EQ(state.degraded_rollouts, 1u);
  EXPECT_EQ(state.last_failure_rate, 1.0);
}

TEST(RolloutResilience, RecordReaders) {
  auto empty = record::from_json_text<GepaRolloutResilienceState>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, GepaRolloutResilienceState{});
  EXPECT_EQ(*record::from_json_text<GepaRolloutFailureSample>("{}"), GepaRolloutFailureSample{});
  EXPECT_EQ(*record::from_json_text<GepaRolloutCircuitBreaker>("{}"), GepaRolloutCircuitBreaker{});
  // Null reads like a missing key for these three fields and gives the default.
  auto nulls = record::from_json_text<GepaRolloutResilienceState>(
      R"({"rolling_samples": null, "last_circuit_breaker": null, "last_failure_rate": null})");
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(*nulls, GepaRolloutResilienceState{});
  // A whole number is accepted where a floating point rate is expected.
  auto integer_rate =
      record::from_json_text<GepaRolloutResilienceState>(R"({"last_failure_rate": 1})");
  ASSERT_TRUE(integer_rate);
  EXPECT_EQ(integer_rate->last_failure_rate, 1.0);

  struct Bad {
    const char* text;
    const char* part;
  };
  // Unlike the nullable fields above, infra_failed refuses null. A sample may also be given as an
  // array by position, but six elements are too many for its five fields.
  const Bad bad_samples[] = {{R"({"infra_failed": null})", "expected a boolean"},
                             {R"({"provider_status_code": 70000})", "70000"},
                             {R"([true, "s", "e", null, 1, 2])",
                              "invalid length 6, expected struct GepaRolloutFailureSample with 5 "
                              "elements"},
                             {"1", "struct GepaRolloutFailureSample"}};
  for (const Bad& b : bad_samples) {
    auto read = record::from_json_text<GepaRolloutFailureSample>(b.text);
    ASSERT_FALSE(read) << b.text;
    // Looks for a fragment, so the text around it may change without breaking the check.
    EXPECT_NE(read.error().to_string().find(b.part), std::string::npos)
        << b.text << " -> " << read.error().to_string();
  }
  EXPECT_FALSE(record::from_json_text<GepaRolloutResilienceState>(R"({"rolling_samples": 1})"));
  // A number inside a string is not converted, even though a bare integer is accepted for a rate.
  EXPECT_FALSE(record::from_json_text<GepaRolloutCircuitBreaker>(R"({"rolling_rate": "1"})"));
}

}  // namespace
}  // namespace tavro_gepa
