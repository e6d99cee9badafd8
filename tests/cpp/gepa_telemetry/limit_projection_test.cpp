/*
 * Checks how a run's generation and candidate limits follow from its settings, checkpoint history
 * and cursor counters, and how the engine's forecast for the generation limit gives way to one
 * based on generation durations. The first test sends a small hand-built history through the whole
 * projection and compares the JSON with a stored golden file. The others call single steps
 * directly: adding the search limits, measuring durations, choosing a forecast model and building
 * one forecast. The current time is passed in as a string, so the expected seconds can be worked
 * out by hand.
 */
#include "tavro_gepa/run/limit_projection.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_gepa {
namespace {

namespace tp = tavro_optimizer_platform;

CheckpointSummaryRecord summary(std::string id, std::string kind, std::string state,
                                std::optional<std::uint64_t> generation,
                                std::uint64_t candidates, std::string at) {
  CheckpointSummaryRecord s;
  s.checkpoint_id = std::move(id);
  s.checkpoint_kind = std::move(kind);
  s.run_state = std::move(state);
  s.generation = generation;
  s.candidate_count = candidates;
  s.created_at = std::move(at);
  return s;
}

// Two finished generations of 100 and 200 seconds; the third began 30 seconds before "now".
std::vector<CheckpointSummaryRecord> fixture_history() {
  return {
      summary("cp1", "gepa_cursor", "generation_start", 1, 1, "2026-03-01T10:00:00Z"),
      summary("cp2", "generation_boundary", "evaluating", 1, 3, "2026-03-01T10:01:40Z"),
      summary("cp3", "gepa_cursor", "generation_start", 2, 3, "2026-03-01T10:01:40Z"),
      summary("cp4", "generation_boundary", "evaluating", 2, 5, "2026-03-01T10:05:00Z"),
      summary("cp5", "gepa_cursor", "generation_start", 3, 5, "2026-03-01T10:05:00Z"),
      summary("cp6", "stopper", "evaluating", std::nullopt, 5, "2026-03-01T10:05:10Z"),
  };
}

constexpr std::string_view kNow = "2026-03-01T10:05:30Z";

// A file that cannot be opened gives an empty string, not an error, so a missing golden shows up
// as a mismatch in the comparison.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/tests/fixtures/gepa_telemetry/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LimitProjection, FixtureRunMatchesGolden) {
  const GepaSearchLimitSettings settings{"run_a", 6, 2};
  const auto history = fixture_history();
  tp::LimitEngineInput budget{.run_id = "run_a", .definitions = {}, .observations = {},
                              .now = std::nullopt};
  tp::FakeEnv env;
  LimitSnapshot snapshot = project_gepa_limit_snapshot(
      settings, budget, history, GepaCursorCounters{3, 5}, kNow, env);
  const std::string actual = tp::write_pretty(tp::record::to_json(snapshot)) + "\n";
  // With the variable set, the golden is rewritten before it is read back. The stream is a
  // temporary that closes at the end of the statement, so the comparison below sees the complete
  // new text and holds for whatever was just written; the figures checked after it are then what
  // still tests the result.
  if (std::getenv("TAVRO_WRITE_GOLDEN")) {
    std::ofstream(std::string(TAVRO_SOURCE_DIR) +
                  "/tests/fixtures/gepa_telemetry/limit_projection.json")
        << actual;
  }
  EXPECT_EQ(actual, read_fixture("limit_projection.json"));

  // Mean of [100, 200] over 3 remaining generations less the 30 seconds already spent.
  const auto& generations = snapshot.limits.at(1);
  // The snapshot's order is not the order in which the limits are added: append_gepa_search_limits
  // puts generations first, yet here they stand at index 1. The id is therefore asserted before
  // the forecast is read.
  ASSERT_EQ(generations.definition.limit_id, "run_a:generations");
  EXPECT_EQ(generations.forecast.model, "phase_generation_mean");
  EXPECT_EQ(generations.forecast.seconds_to_limit, 420.0);
  // The range runs from 0.75 to 1.5 times the estimate: 420 * 0.75 = 315 and 420 * 1.5 = 630.
  EXPECT_EQ(generations.forecast.seconds_to_limit_low, 315.0);
  EXPECT_EQ(generations.forecast.seconds_to_limit_high, 630.0);
  EXPECT_EQ(generations.forecast.predicted_crossing_at, "2026-03-01T10:12:30Z");
  ASSERT_TRUE(snapshot.nearest_limit);
}

TEST(LimitProjection, SearchLimitMaximaAndObservations) {
  struct Case {
    std::uint64_t generations, proposals;
    double max_generations, max_candidates;
  };
  // A double cannot hold 2^64 - 1, so this literal rounds to 2^64, the same value the largest
  // uint64 converts to. The last case needs it because 1 + UINT64_MAX * 2 must stop at the
  // integer's maximum instead of wrapping round to a small limit.
  const double saturated = 18446744073709551615.0;
  for (const Case& c : std::vector<Case>{{0, 3, 1.0, 1.0},
                                         {4, 0, 4.0, 5.0},
                                         {UINT64_MAX, 2, saturated, saturated}}) {
    tp::LimitEngineInput input;
    append_gepa_search_limits(input, {"r", c.generations, c.proposals}, kNow, {}, std::nullopt);
    ASSERT_EQ(input.definitions.size(), 2u);
    EXPECT_EQ(input.definitions[0].max_value, c.max_generations);
    EXPECT_TRUE(input.definitions[0].hard);
    // One seed plus generations times proposals, with proposals counted as at least 1: {4, 0}
    // gives 1 + 4 * 1 = 5. Generations enter as configured, so {0, 3} gives 1 + 0 * 3 = 1,
    // although the generation limit itself is raised to 1.
    EXPECT_EQ(input.definitions[1].max_value, c.max_candidates);
    EXPECT_FALSE(input.definitions[1].hard);
    // The metadata keeps the configured number, 0 in the second case, even where the maximum
    // counted it as 1.
    EXPECT_EQ(input.definitions[1].metadata.at("source").at("proposals_per_generation"),
              c.proposals);
    EXPECT_TRUE(input.observations.empty());
  }
  tp::LimitEngineInput input;
  const auto history = fixture_history();
  append_gepa_search_limits(input, {"r", 5, 2}, kNow, history, GepaCursorCounters{3, 5});
  // Five checkpoints with a generation give two observations each, the stopper one, the
  // cursor two.
  ASSERT_EQ(input.observations.size(), 13u);
  // Indexes 0 to 9 belong to cp1 to cp5. The stopper checkpoint has no generation and so adds just
  // a candidate count, and the cursor's two observations follow it, stamped with the current time.
  EXPECT_EQ(input.observations[10].limit_id, "r:candidates");
  EXPECT_EQ(input.observations[10].source_id, "cp6");
  EXPECT_EQ(input.observations[11].source_id, "cursor:r:current:generation");
  EXPECT_EQ(input.observations[11].timestamp, kNow);
}

// The generation limit starts with the model "engine" and no seconds, so a test can tell whether
// its forecast was replaced. The nearest limit is left unset, which shows whether a call worked it
// out.
LimitSnapshot engine_snapshot(std::optional<double> cost_seconds) {
  LimitSnapshot s;
  s.run_id = "run_a";
  tp::LimitStatus cost;
  cost.definition.limit_id = "run_a:cost_usd";
  cost.remaining = 1.0;
  cost.forecast.limit_id = "run_a:cost_usd";
  cost.forecast.seconds_to_limit = cost_seconds;
  tp::LimitStatus generations;
  generations.definition.limit_id = "run_a:generations";
  generations.remaining = 2.0;
  generations.forecast.model = "engine";
  s.limits = {cost, generations};
  return s;
}

TEST(PhaseForecasts, ModelsByHistory) {
  const GepaSearchLimitSettings settings{"run_a", 5, 2};
  auto equal = std::vector<CheckpointSummaryRecord>{
      summary("a", "gepa_cursor", "generation_start", 0, 1, "2026-03-01T10:00:00Z"),
      summary("b", "generation_boundary", "x", 0, 1, "2026-03-01T10:01:00Z"),
      summary("c", "gepa_cursor", "generation_start", 1, 1, "2026-03-01T10:01:00Z"),
      summary("d", "generation_boundary", "x", 1, 1, "2026-03-01T10:02:00Z"),
      summary("e", "gepa_cursor", "generation_start", 2, 1, "2026-03-01T10:02:00Z"),
      summary("f", "generation_boundary", "x", 2, 1, "2026-03-01T10:03:00Z"),
      // no start for generation 9; a zero-length generation 3
      summary("g", "generation_boundary", "x", 9, 1, "2026-03-01T10:04:00Z"),
      summary("h", "gepa_cursor", "generation_start", 3, 1, "2026-03-01T10:03:00Z"),
      summary("i", "generation_boundary", "x", 3, 1, "2026-03-01T10:03:00Z"),
  };
  // Generations 0, 1 and 2 count. A boundary without a start has nothing to be measured from, and
  // a zero length is dropped so that it cannot pull the estimate down.
  EXPECT_EQ(completed_generation_durations(equal), (std::vector<double>{60, 60, 60}));

  struct Case {
    std::uint64_t cursor_generation;
    std::vector<CheckpointSummaryRecord> history;
    std::string now;
    std::string model;
    std::optional<double> seconds;
  };
  // The maximum is 5 generations. A cursor at 5 leaves none, hence 0 seconds; at 4, one remaining
  // generation of 60 seconds gives 60. With no finished generation, the time spent in the current
  // one stands in for a duration: 10 seconds over 4 remaining, less the 10 spent, is 30. Half a
  // second is too little to go by, and the engine's forecast stays.
  const std::vector<Case> cases = {
      {5, {}, std::string(kNow), "exhausted", 0.0},
      {4, equal, "2026-03-01T10:03:00Z", "phase_generation_ar1", 60.0},
      {1, {summary("s", "gepa_cursor", "generation_start", 1, 1, "2026-03-01T10:05:29.5Z")},
       std::string(kNow), "engine", std::nullopt},
      {1, {summary("s", "gepa_cursor", "generation_start", 1, 1, "2026-03-01T10:05:20Z")},
       std::string(kNow), "phase_elapsed_fallback", 30.0},
      {4, equal, "not a time", "phase_generation_ar1", 60.0},
  };
  for (const auto& c : cases) {
    LimitSnapshot s = engine_snapshot(1000.0);
    apply_gepa_phase_forecasts(s, settings, GepaCursorCounters{c.cursor_generation, 1},
                               c.history, c.now);
    EXPECT_EQ(s.limits[1].forecast.model, c.model) << c.model;
    EXPECT_EQ(s.limits[1].forecast.seconds_to_limit, c.seconds) << c.model;
    if (c.seconds) {
      EXPECT_EQ(s.nearest_limit->limit_id, "run_a:generations");
      // An unreadable current time still allows a duration in seconds, but leaves no moment to add
      // it to.
      EXPECT_EQ(s.limits[1].forecast.predicted_crossing_at.has_value(), c.now != "not a time");
    } else {
      // The nearest limit is worked out even when no phase forecast applies; the cost limit wins
      // here as the one with seconds to compare.
      EXPECT_EQ(s.nearest_limit->limit_id, "run_a:cost_usd");
    }
  }
  // Without a cursor nothing changes, not even the nearest limit.
  LimitSnapshot untouched = engine_snapshot(std::nullopt);
  apply_gepa_phase_forecasts(untouched, settings, std::nullopt, equal, kNow);
  EXPECT_EQ(untouched.limits[1].forecast.model, "engine");
  EXPECT_FALSE(untouched.nearest_limit);
}

TEST(PhaseForecasts, CrossingKeepsOffsetAndRoundsUp) {
  auto f = gepa_phase_limit_forecast(0.5, "r", "r:generations", "phase_generation_mean",
                                     ForecastConfidence::Medium, 1, "2026-03-01T10:00:00+02:00");
  // Half a second is rounded up to a whole one, and the +02:00 offset is carried over instead of
  // being turned into UTC.
  EXPECT_EQ(f.predicted_crossing_at, "2026-03-01T10:00:01+02:00");
  EXPECT_EQ(f.forecast_id.rfind("limit_forecast_", 0), 0u);
  // The prefix is 15 characters long, and 16 more follow it.
  EXPECT_EQ(f.forecast_id.size(), 15u + 16u);
  EXPECT_FALSE(f.rate_per_second);
}

}  // namespace
}  // namespace tavro_gepa
