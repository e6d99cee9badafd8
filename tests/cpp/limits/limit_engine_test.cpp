/*
 * Checks how readings of spent and reserved amounts become limit statuses, change events and
 * forecasts of when a limit is reached. The first tests hand-build definitions and observations
 * and run them through LimitEngine, so each expected number can be worked out by hand. The
 * LimitReadings tests then check that folding observations in batches agrees with projecting them
 * all at once. The fixture tests start a step earlier, with budget limits, ledgers, reservations,
 * commits, admissions and timings, and check the observations drawn from them. Two comparisons of
 * serialized snapshots, one between two computation paths and one against a stored file, close the
 * chain.
 */
#include "tavro_optimizer_platform/limits/limit_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "limits_test_support.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/limits/limit_statuses.hpp"

namespace tavro_optimizer_platform {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::string_view kT0 = "2024-05-01T10:00:00Z";

// kT0 plus whole seconds, as text.
std::string at(std::int64_t seconds) {
  // Both dereferences rely on kT0 parsing and the sum staying in range. Offsets may be negative,
  // which the batch test needs when its clock steps back before kT0.
  return *format_rfc3339_instant(*add_whole_seconds(*parse_rfc3339(kT0), seconds));
}

// The kind stays TotalRollouts whatever the id says, so limits made here differ by id and maximum
// alone.
LimitDefinition definition(std::string limit_id, double max_value) {
  LimitDefinition d;
  d.limit_id = std::move(limit_id);
  d.run_id = "r7";
  d.kind = {LimitKind::Tag::TotalRollouts, {}};
  d.scope = "run";
  d.max_value = max_value;
  d.source = "run_limits";
  return d;
}

// The run and source kind are fixed, so two observations of one limit can differ in time, amounts
// and source id.
LimitObservation observation(std::string limit_id, std::string timestamp, double spent,
                             double reserved = 0.0, std::string source_id = "") {
  // The default must be built before timestamp is moved from below. Observations at one moment
  // therefore share a source id, such as src_2024-05-01T10:00:00Z, unless the caller names one;
  // tests of ties pass their own.
  if (source_id.empty()) source_id = "src_" + timestamp;
  return {"r7", std::move(limit_id), std::move(timestamp), "budget_commit", std::move(source_id),
          spent, reserved};
}

// A snapshot of one limit of `max_value` with spent values at the given seconds after kT0.
LimitSnapshot one_limit(double max_value, const std::vector<std::pair<std::int64_t, double>>& points,
                        std::string now) {
  // The observations get nothing reserved, so utilization and forecast here follow from the spent
  // values alone.
  LimitEngineInput input{"r7", {definition("r7:total_rollouts", max_value)}, {}, std::move(now)};
  for (const auto& [t, v] : points) input.observations.push_back(observation("r7:total_rollouts", at(t), v));
  return LimitEngine(std::move(input)).snapshot();
}

// An empty rate means the case expects no forecast at all. An empty low or high beside a present
// rate means that bound is left unchecked.
struct ForecastCase {
  std::string name;
  std::vector<std::pair<std::int64_t, double>> points;
  std::string model;
  ForecastConfidence confidence;
  std::optional<double> rate;
  std::optional<double> seconds;
  std::optional<double> low;
  std::optional<double> high;
};

// The rate comes from the steps between neighbouring points, and the seconds are what remains
// divided by that rate. In the first case the rates are 1, 2 and 3 and 6 of 100 is spent, so 94 /
// 2 gives 47 seconds. The bounds scale that by confidence: 0.5 and 2.25 for Low, 0.75 and 1.5 for
// Medium, 0.85 and 1.2 for High.
TEST(LimitForecast, WorkedCases) {
  // For rates 3, 1, 3 the mean is 7/3 and the deviations are 2/3, -4/3, 2/3. Phi is the sum of
  // neighbouring products, -16/9, over the squares of all but the last, 20/9, so -0.8; 7/3 - 0.8 *
  // 2/3 gives 1.8. For rates 4, 1, 20 the same sum ends near -0.31, so the weighted average takes
  // over: 0.4225 * 4 + 0.2275 * 1 + 0.35 * 20 = 8.9175. The capped case would weigh 0.1 and 20 to
  // 9.055, but 1.5 * 21 / 11 is about 2.86.
  const ForecastCase cases[] = {
      {"ar1 with phi 0, capped average", {{0, 0}, {1, 1}, {2, 3}, {3, 6}}, "ar1",
       ForecastConfidence::Medium, 2.0, 47.0, 35.25, 70.5},
      {"one rate", {{0, 0}, {10, 5}}, "ewma_fallback", ForecastConfidence::Low, 0.5, 190.0, 95.0,
       427.5},
      {"two rates weigh the earlier more", {{0, 0}, {10, 10}, {20, 30}}, "ewma_fallback",
       ForecastConfidence::Low, 0.55 * 1.0 + 0.45 * 2.0, 70.0 / 1.45, 0.5 * 70.0 / 1.45,
       2.25 * 70.0 / 1.45},
      {"rates 3 1 3: phi at -0.8", {{0, 0}, {1, 3}, {2, 4}, {3, 7}}, "ar1",
       ForecastConfidence::Medium, 1.8, 93.0 / 1.8, 0.75 * 93.0 / 1.8, 1.5 * 93.0 / 1.8},
      {"rates 1 3 1 3: phi -1 held at -0.8", {{0, 0}, {1, 1}, {2, 4}, {3, 5}, {4, 8}}, "ar1",
       ForecastConfidence::Medium, 1.2, 92.0 / 1.2, 0.75 * 92.0 / 1.2, 1.5 * 92.0 / 1.2},
      {"ar1 at or below 0 falls back to the weighted average", {{0, 0}, {1, 4}, {2, 5}, {3, 25}},
       "ar1", ForecastConfidence::Medium, 8.9175, 75.0 / 8.9175, 0.75 * 75.0 / 8.9175,
       1.5 * 75.0 / 8.9175},
      {"eight rates are high confidence",
       {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}, "ar1",
       ForecastConfidence::High, 1.0, 92.0, 0.85 * 92.0, 1.2 * 92.0},
      {"jump capped at 1.5 times the average", {{0, 0}, {10, 1}, {11, 21}}, "ewma_fallback",
       ForecastConfidence::Low, 1.5 * 21.0 / 11.0, 79.0 / (1.5 * 21.0 / 11.0), std::nullopt,
       std::nullopt},
      {"half-second steps give no rate", {{0, 0}, {0, 1}}, "insufficient_samples",
       ForecastConfidence::Unknown, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"flat and falling give no rate", {{0, 5}, {10, 5}, {20, 4}}, "insufficient_samples",
       ForecastConfidence::Unknown, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const ForecastCase& c : cases) {
    // The snapshot is taken at the last point's own second, so no idle time lies between the
    // newest reading and the forecast.
    const LimitSnapshot s = one_limit(100.0, c.points, at(c.points.back().first));
    ASSERT_EQ(s.limits.size(), 1u);
    const LimitForecast& f = s.limits[0].forecast;
    EXPECT_EQ(f.model, c.model) << c.name;
    EXPECT_EQ(f.confidence, c.confidence) << c.name;
    // The sample count is of points, not of rates, and holds even where the points yield no usable
    // rate.
    EXPECT_EQ(f.sample_count, c.points.size()) << c.name;
    // This has to be fatal: the lines below dereference the rate and the seconds, which are empty
    // when no forecast was made.
    ASSERT_EQ(f.rate_per_second.has_value(), c.rate.has_value()) << c.name;
    if (!c.rate) {
      EXPECT_FALSE(f.seconds_to_limit || f.predicted_crossing_at || f.predicted_crossing_at_high)
          << c.name;
      continue;
    }
    // The expected values are written as formulas that may round differently from the engine's own
    // steps, so the comparison allows a few units in the last place.
    EXPECT_DOUBLE_EQ(*f.rate_per_second, *c.rate) << c.name;
    EXPECT_DOUBLE_EQ(*f.seconds_to_limit, *c.seconds) << c.name;
    if (c.low) {
      EXPECT_DOUBLE_EQ(*f.seconds_to_limit_low, *c.low) << c.name;
    }
    if (c.high) {
      EXPECT_DOUBLE_EQ(*f.seconds_to_limit_high, *c.high) << c.name;
    }
  }
}

// Seconds of 47, 35.25 and 70.5 become whole steps of 47, 36 and 71 after the moment at second 3.
// The low bound rounds up as well, not down.
TEST(LimitForecast, CrossingTimesRoundUpFromTheSnapshotMoment) {
  const LimitSnapshot s = one_limit(100.0, {{0, 0}, {1, 1}, {2, 3}, {3, 6}}, at(3));
  const LimitForecast& f = s.limits[0].forecast;
  EXPECT_EQ(f.predicted_crossing_at, at(3 + 47));
  EXPECT_EQ(f.predicted_crossing_at_low, at(3 + 36));
  EXPECT_EQ(f.predicted_crossing_at_high, at(3 + 71));
  // With a single limit that has a forecast, the nearest limit must be that same forecast.
  EXPECT_EQ(s.nearest_limit->forecast_id, f.forecast_id);

  // An unreadable moment keeps the seconds but gives no crossing times.
  const LimitSnapshot unreadable = one_limit(100.0, {{0, 0}, {1, 1}, {2, 3}, {3, 6}}, "soon");
  // The seconds come from the points' own times and amounts, so they don't need a readable
  // snapshot moment. Turning them into a clock time does.
  EXPECT_EQ(unreadable.limits[0].forecast.seconds_to_limit, 47.0);
  EXPECT_FALSE(unreadable.limits[0].forecast.predicted_crossing_at);
  EXPECT_FALSE(unreadable.limits[0].forecast.predicted_crossing_at_high);
}

// An observation without a definition for its limit makes neither a status nor an event, yet the
// snapshot still carries the moment it was asked for.
TEST(LimitSnapshot, WithoutDefinitionsIsEmpty) {
  LimitEngineInput input{"r7", {}, {observation("r7:total_rollouts", at(0), 1.0)}, at(5)};
  const LimitSnapshot s = LimitEngine(std::move(input)).snapshot();
  EXPECT_TRUE(s.limits.empty());
  EXPECT_TRUE(s.events.empty());
  EXPECT_FALSE(s.nearest_limit);
  EXPECT_EQ(s.generated_at, at(5));
}

// The definitions are given as b, a and come out as a, b, so statuses are sorted by limit id.
// Without a forecast in either status there is no nearest limit to name.
TEST(LimitSnapshot, DefinitionsWithoutObservations) {
  LimitEngineInput input{"r7", {definition("r7:b", 10.0), definition("r7:a", 5.0)}, {}, at(0)};
  const LimitSnapshot s = LimitEngine(std::move(input)).snapshot();
  ASSERT_EQ(s.limits.size(), 2u);
  EXPECT_EQ(s.limits[0].definition.limit_id, "r7:a");
  for (const LimitStatus& status : s.limits) {
    EXPECT_EQ(status.spent, 0.0);
    EXPECT_EQ(status.remaining, status.definition.max_value);
    EXPECT_EQ(status.utilization, 0.0);
    EXPECT_EQ(status.forecast.model, "insufficient_samples");
    EXPECT_EQ(status.forecast.sample_count, 0u);
    EXPECT_FALSE(status.forecast.seconds_to_limit);
  }
  EXPECT_FALSE(s.nearest_limit);
  EXPECT_TRUE(s.events.empty());
}

// Reserved amounts count toward the limit: b has spent 4 and reserved 6 of 10, so it is exhausted
// although less than half is spent. Limit c still has 99 seconds to go at 1 per second, so it
// loses to both exhausted ones, and a wins over b by id.
TEST(LimitSnapshot, ExhaustedLimitsAreNearestByLimitId) {
  LimitEngineInput input{"r7",
                         {definition("r7:c", 100.0), definition("r7:b", 10.0),
                          definition("r7:a", 10.0)},
                         {observation("r7:b", at(0), 4.0, 6.0), observation("r7:a", at(1), 12.0),
                          observation("r7:c", at(0), 0.0), observation("r7:c", at(1), 1.0)},
                         at(2)};
  const LimitSnapshot s = LimitEngine(std::move(input)).snapshot();
  const LimitStatus& a = s.limits[0];
  EXPECT_EQ(a.definition.limit_id, "r7:a");
  EXPECT_EQ(a.forecast.model, "exhausted");
  // Limit a has spent 12 of 10. Utilization is held at 1 and the remainder at 0 rather than going
  // to 1.2 and -2.
  EXPECT_EQ(a.utilization, 1.0);
  EXPECT_EQ(a.remaining, 0.0);
  EXPECT_EQ(a.forecast.confidence, ForecastConfidence::High);
  // An exhausted limit is crossed at the snapshot moment itself, with the high bound collapsed
  // onto it and zero seconds left.
  EXPECT_EQ(a.forecast.predicted_crossing_at, s.generated_at);
  EXPECT_EQ(a.forecast.predicted_crossing_at_high, s.generated_at);
  EXPECT_EQ(a.forecast.seconds_to_limit_high, 0.0);
  EXPECT_EQ(s.limits[1].forecast.model, "exhausted");
  EXPECT_EQ(s.nearest_limit->limit_id, "r7:a");
}

// Both limits go from 0 to 5 in ten seconds, so each has 95 / 0.5 = 190 seconds left. The
// definitions and observations list y first, which shows that the tie is settled by id and not by
// input order.
TEST(LimitSnapshot, EqualSecondsGoToTheSmallerLimitId) {
  LimitEngineInput input{"r7", {definition("r7:y", 100.0), definition("r7:x", 100.0)}, {}, at(10)};
  for (const char* id : {"r7:y", "r7:x"}) {
    input.observations.push_back(observation(id, at(0), 0.0));
    input.observations.push_back(observation(id, at(10), 5.0));
  }
  const LimitSnapshot s = LimitEngine(std::move(input)).snapshot();
  EXPECT_EQ(s.limits[0].forecast.seconds_to_limit, s.limits[1].forecast.seconds_to_limit);
  EXPECT_EQ(s.nearest_limit->limit_id, "r7:x");
}

// Each delta is taken against the previous event of the same limit. The second event spends 3
// after 0 and drops the reserve from 4 to 0, hence +3 and -4. The third reports 2 after 3, and its
// spent delta is held at 0.
TEST(LimitSnapshot, EventsCarryDeltasAndStableIds) {
  LimitEngineInput input{"r7",
                         {definition("r7:a", 10.0)},
                         {observation("r7:a", at(0), 0.0, 4.0, "res_1"),
                          observation("r7:a", at(5), 3.0, 0.0, "commit_1"),
                          observation("r7:a", at(9), 2.0, 0.0, "commit_1")},
                         at(10)};
  const LimitSnapshot s = LimitEngine(std::move(input)).snapshot();
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[1].delta_reserved, -4.0);
  EXPECT_EQ(s.events[1].delta_spent, 3.0);
  EXPECT_EQ(s.events[2].delta_spent, 0.0);  // never below 0
  // These two events are four seconds apart but share the source commit_1, so a different
  // timestamp alone must not give a new event id.
  EXPECT_EQ(s.events[1].event_id, s.events[2].event_id);
  EXPECT_NE(s.events[0].event_id, s.events[1].event_id);
  // The first event has spent 0 and reserved 4 of 10, which gives 0.4 used and 6 remaining.
  EXPECT_EQ(s.events[0].utilization, 0.4);
  EXPECT_EQ(s.events[0].remaining, 6.0);
  // The moment passed to limit_forecast_id must not affect its result: an arbitrary text gives the
  // id that the snapshot at second 10 carries.
  EXPECT_EQ(s.limits[0].forecast.forecast_id, limit_forecast_id("r7:a", "any other moment"));
  EXPECT_EQ(s.events[0].event_id,
            prefixed_hash_id("limit_event", Json{{"limit_id", "r7:a"},
                                                 {"run_id", "r7"},
                                                 {"source_id", "res_1"},
                                                 {"source_kind", "budget_commit"},
                                                 {"timestamp", at(0)}}));
}

// Sorting by text would go wrong twice: the .5Z time would come before the plain Z time, because a
// dot sorts before Z, and the +02:00 time would come last although it is an hour earlier.
TEST(LimitSnapshot, ObservationsOrderByInstantNotByText) {
  LimitEngineInput input{"r7",
                         {definition("r7:a", 100.0)},
                         {observation("r7:a", "2024-05-01T10:00:00.5Z", 2.0),
                          observation("r7:a", "2024-05-01T10:00:00Z", 1.0),
                          observation("r7:a", "2024-05-01T11:00:01+02:00", 0.5),  // 09:00:01Z
                          observation("r7:a", "garbled", 0.25)},
                         at(60)};
  const LimitSnapshot s = LimitEngine(std::move(input)).snapshot();
  ASSERT_EQ(s.events.size(), 4u);
  EXPECT_EQ(s.events[0].timestamp, "garbled");  // unreadable times come first
  EXPECT_EQ(s.events[1].timestamp, "2024-05-01T11:00:01+02:00");
  EXPECT_EQ(s.events[2].timestamp, "2024-05-01T10:00:00Z");
  EXPECT_EQ(s.events[3].timestamp, "2024-05-01T10:00:00.5Z");
  // The current amount is that of the latest instant, 2.0 at half a second past, although that
  // observation was passed in first.
  EXPECT_EQ(s.limits[0].spent, 2.0);
  // The unreadable one is an event but not a forecast point.
  EXPECT_EQ(s.limits[0].forecast.sample_count, 3u);

  // The comparison used for sorting must agree: the half second later is greater, and the answer
  // flips when the arguments do.
  const LimitObservation a = observation("r7:a", "2024-05-01T10:00:00Z", 0.0);
  const LimitObservation b = observation("r7:a", "2024-05-01T10:00:00.5Z", 0.0);
  EXPECT_TRUE(compare_observations(a, b));
  EXPECT_FALSE(compare_observations(b, a));
}

// A definition without a finite maximum is dropped together with its observations. An observation
// is dropped when either amount is not finite, so the one with spent 4 goes because its reserve is
// infinite. What is left of r7:a is 0 at second 0 and 3 at second 3, a rate of 1.
TEST(LimitSnapshot, NonFiniteInputTakesNoPart) {
  LimitDefinition bad = definition("r7:bad", kNaN);
  LimitDefinition unlimited = definition("r7:inf", kInf);
  LimitEngineInput input{"r7",
                         {definition("r7:a", 100.0), bad, unlimited},
                         {observation("r7:a", at(0), 0.0), observation("r7:a", at(1), kNaN),
                          observation("r7:a", at(2), 4.0, kInf), observation("r7:a", at(3), 3.0),
                          observation("r7:bad", at(3), 1.0)},
                         at(3)};
  const LimitSnapshot s = LimitEngine(std::move(input)).snapshot();
  ASSERT_EQ(s.limits.size(), 1u);
  EXPECT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.limits[0].forecast.rate_per_second, 1.0);
  // Searching the serialized text covers fields that are not compared one by one above.
  const std::string text = write_canonical(record::to_json(s));
  EXPECT_EQ(text.find("null,\"seconds_to_limit\":null"), std::string::npos);
  EXPECT_EQ(text.find("NaN"), std::string::npos);
}

// Readings folded batch by batch, beside limits of their own, give what one projection of all
// the observations gives, bit for bit; a batch with an observation that sorts before a folded
// one of its limit is refused. The observations come mostly in time order, with ties, times
// that go back, unreadable times, amounts that take no part and a limit nobody defines.
TEST(LimitReadings, FoldedBatchByBatchTheyProjectWhatAllTheObservationsProject) {
  // The fixed seed makes a run repeatable, so the batch number in a failure message can be found
  // again with the same build.
  std::mt19937 random(20240501);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<LimitDefinition> folded_definitions = {definition("r7:b", 40.0),
                                                           definition("r7:a", 25.0)};
  const LimitDefinition other = definition("r7:c", 60.0);
  // Picks among these may name a limit without a definition. Such observations go into both
  // computations and must change neither.
  const std::vector<std::string> kept_limits = {"r7:a", "r7:b", "r7:unknown"};
  std::vector<LimitObservation> folded_so_far;
  std::vector<LimitObservation> other_observations;
  LimitReadings readings(folded_definitions, {});
  std::int64_t clock = 0;
  int extended = 0;
  int refused = 0;
  for (int batch = 0; batch < 300; ++batch) {
    std::vector<LimitObservation> added;
    for (int n = pick(4); n > 0; --n) {
      const int step = pick(10);
      // Of ten draws, two leave the clock as it is, seven move it on by 1 to 5 seconds and one
      // takes it back by 3. The backward steps are what make some batches refusable.
      clock += step < 2 ? 0 : step < 9 ? pick(5) + 1 : -3;  // ties, steps, now and then back
      std::string time = pick(40) == 0 ? std::string("garbled") : at(clock);
      // The small random addition lets the spent amount fall between two readings at the same
      // time, so drops are covered too.
      double spent = static_cast<double>(clock) * 0.37 + pick(3) * 0.1;
      if (pick(50) == 0) spent = kNaN;
      // With six source ids, observations tied on time differ in source at times and match
      // completely at others.
      added.push_back(observation(kept_limits[pick(3)], time, spent, pick(4) * 0.5,
                                  "src_" + std::to_string(pick(6))));
      other_observations.push_back(observation("r7:c", at(clock), 0.5 * batch));
    }
    // extended leaves the readings it is called on as they were and returns new ones, or nothing
    // when the batch can't be folded. A batch may be empty here, since the count is drawn from 0
    // to 3.
    auto next = readings.extended(added);
    folded_so_far.insert(folded_so_far.end(), added.begin(), added.end());
    if (next) {
      ++extended;
      readings = std::move(*next);
    } else {
      ++refused;
      // After a refusal the readings are rebuilt from every observation so far, including the
      // refused batch, so the next round starts from the same data as the full projection.
      readings = LimitReadings(folded_definitions, folded_so_far);
    }
    const std::string moment = at(clock + 30);
    // One input holds all three limits and all observations. The other holds r7:c alone, and the
    // readings supply the statuses and events of the two folded limits.
    LimitEngineInput whole{"r7", folded_definitions, folded_so_far, moment};
    whole.definitions.push_back(other);
    whole.observations.insert(whole.observations.end(), other_observations.begin(),
                              other_observations.end());
    LimitEngineInput own{"r7", {other}, other_observations, moment};
    const LimitSnapshot expected = limit_statuses(std::move(whole));
    const LimitSnapshot joined = limit_statuses_with(std::move(own), readings.statuses(moment));
    ASSERT_EQ(write_canonical(record::to_json(joined)), write_canonical(record::to_json(expected)))
        << "after batch " << batch;
  }
  // The comparison would prove little if nearly all batches took one branch, so both must have
  // been used often enough.
  EXPECT_GT(extended, 100);
  EXPECT_GT(refused, 10);
}

// The order is by instant, then by source id, and a new observation has to come strictly after
// those already folded for its limit. With m folded at second 5, n at second 5 is accepted, while
// l and a second m are refused. An unreadable time sorts before readable ones, so it is refused as
// well. Observations of other limits, or with an amount that is not finite, don't count against
// the order.
TEST(LimitReadings, ABatchThatSortsBeforeAFoldedObservationIsRefused) {
  const LimitReadings readings({definition("r7:a", 10.0), definition("r7:b", 10.0)},
                               std::vector{observation("r7:a", at(5), 1.0, 0.0, "m")});
  struct Case {
    const char* name;
    LimitObservation added;
    bool folds;
  };
  const std::vector<Case> cases = {
      {"later", observation("r7:a", at(6), 2.0), true},
      {"the same moment, a later source", observation("r7:a", at(5), 2.0, 0.0, "n"), true},
      {"the same observation again", observation("r7:a", at(5), 2.0, 0.0, "m"), false},
      {"the same moment, an earlier source", observation("r7:a", at(5), 2.0, 0.0, "l"), false},
      {"earlier", observation("r7:a", at(4), 2.0), false},
      {"an unreadable time", observation("r7:a", "garbled", 2.0), false},
      {"earlier, of another limit", observation("r7:b", at(1), 2.0), true},
      {"earlier, of no limit", observation("r7:x", at(1), 2.0), true},
      {"earlier, an amount that takes no part", observation("r7:a", at(1), kNaN), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The readings are const and each batch holds one observation, so every case starts from the
    // same folded state and none depends on the ones before it.
    EXPECT_EQ(readings.extended(std::vector{c.added}).has_value(), c.folds);
  }
}

TEST(AddSeconds, RoundsUpClampsAndKeepsTheOffset) {
  // 70.5 seconds round up to 71, so 10:00:00 becomes 10:01:11. Rounding applies to the added
  // seconds, not to the base, whose quarter or half second stays. Negative amounts count as 0.
  // There is no result for an amount that is not finite, an unreadable base or a sum out of range:
  // 3.0e11 seconds are some 9,500 years.
  const std::tuple<double, std::string, std::optional<std::string>> cases[] = {
      {70.5, "2024-05-01T10:00:00Z", "2024-05-01T10:01:11Z"},
      {0.0, "2024-05-01T10:00:00.25Z", "2024-05-01T10:00:00.25Z"},
      {-30.0, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {1.0, "2024-05-01T12:00:00.5+02:00", "2024-05-01T12:00:01.5+02:00"},
      {kNaN, "2024-05-01T10:00:00Z", std::nullopt},
      {kInf, "2024-05-01T10:00:00Z", std::nullopt},
      {1.0, "yesterday", std::nullopt},
      {1e300, "2024-05-01T10:00:00Z", std::nullopt},
      {3.0e11, "2024-05-01T10:00:00Z", std::nullopt},  // past the year 9999
  };
  for (const auto& [seconds, base, expected] : cases) {
    EXPECT_EQ(add_seconds(seconds, base), expected) << seconds << " " << base;
  }
}

// ---------------------------------------------------------------------------------------------
// Input from the stored records

class LimitEngineInputTest : public ::testing::Test {
 protected:
  void SetUp() override { limits_test::start_clock(env_); }

  // A limit passed as nullopt gets no definition. The metadata and the hard flag are set so that
  // tests can see them arrive in the definitions.
  RunLimitsRecord limits(std::optional<double> cost, std::optional<std::uint64_t> rollouts,
                         std::optional<std::uint64_t> time = std::nullopt,
                         std::optional<std::uint64_t> prompt = std::nullopt) {
    const JsonObject metadata{{"algorithm_id", "gepa"}};
    return RunLimitsRecord::from_input({.max_total_rollouts = rollouts,
                                        .max_cost_usd = cost,
                                        .max_time_seconds = time,
                                        .max_prompt_tokens = prompt,
                                        .run_id = "r7",
                                        .stop_policy = "graceful_finish_generation",
                                        .metadata = metadata,
                                        .hard_limit = true},
                                       env_);
  }

  // The first total is cost, the second prompt tokens and the last wall seconds; the first list is
  // spent and the second reserved. The 99 spent wall seconds match no sum of timings in these
  // tests, so it would show if they were used.
  BudgetLedgerSnapshot ledger(const RunLimitsRecord& l, std::optional<double> spent_cost) {
    return BudgetLedgerSnapshot::from_totals("r7", l, {spent_cost, 10, 0, 10, 3, 99},
                                             {0.5, 5, 0, 5, 2, 30}, env_);
  }

  // Each commit adds 1 rollout and 10 prompt tokens, so running totals are easy to predict. The
  // commit time is set after the record is built, so that a test decides how commits sort.
  BudgetCommitRecord commit(std::string effect, std::optional<double> cost, std::string when) {
    BudgetCommitRecord c = BudgetCommitRecord::from_input(
        {.cost_usd = cost, .run_id = "r7", .runtime_effect_id = effect,
         .budget_reservation_id = "res_" + effect, .prompt_tokens = 10, .total_tokens = 12,
         .rollout_count = 1, .metadata = {}},
        env_);
    c.committed_at = std::move(when);
    return c;
  }

  // Keeps the input's order, which the tests index into. The pointers refer to the input's own
  // observations, so the input must outlive them and stay unchanged.
  static std::vector<const LimitObservation*> of(const LimitEngineInput& input,
                                                 std::string_view limit_id,
                                                 std::string_view source_kind) {
    std::vector<const LimitObservation*> out;
    for (const LimitObservation& o : input.observations) {
      if (o.limit_id == limit_id && o.source_kind == source_kind) out.push_back(&o);
    }
    return out;
  }

  FakeEnv env_;
};

// A maximum of 0 does not count as a limit. With no other limit set, the ledger and the commit
// have nothing to be measured against and yield no observations.
TEST_F(LimitEngineInputTest, NoUsableLimitGivesNothing) {
  const RunLimitsRecord l = limits(0.0, std::nullopt);
  const BudgetCommitRecord c = commit("e1", 0.5, at(1));
  const LimitEngineInput input =
      budget_limit_engine_input("r7", l, ledger(l, 1.0), {}, {&c, 1}, {}, {}, at(5), env_);
  EXPECT_TRUE(input.definitions.empty());
  EXPECT_TRUE(input.observations.empty());
}

TEST_F(LimitEngineInputTest, DefinitionsAndLedgerObservations) {
  const RunLimitsRecord l = limits(2.0, 40, 600, 1000);
  const LimitEngineInput input =
      budget_limit_engine_input("r7", l, ledger(l, std::nullopt), {}, {}, {}, {}, at(5), env_);
  // Definitions come out in order of limit id, not in the order of the arguments.
  ASSERT_EQ(input.definitions.size(), 4u);
  EXPECT_EQ(input.definitions[0].limit_id, "r7:cost_usd");
  EXPECT_EQ(input.definitions[1].limit_id, "r7:prompt_tokens");
  EXPECT_EQ(input.definitions[2].limit_id, "r7:total_rollouts");
  EXPECT_EQ(input.definitions[3].limit_id, "r7:wall_seconds");
  EXPECT_EQ(input.definitions[3].max_value, 600.0);
  EXPECT_TRUE(input.definitions[3].hard);
  EXPECT_EQ(input.definitions[3].metadata.at("algorithm_id"), "gepa");
  // No cost observation while the ledger's spent cost is unknown.
  ASSERT_EQ(input.observations.size(), 3u);
  EXPECT_EQ(input.observations[0].source_id, "ledger:r7:prompt_tokens");
  EXPECT_EQ(input.observations[0].spent, 10.0);
  EXPECT_EQ(input.observations[0].reserved, 5.0);
  EXPECT_EQ(input.observations[2].source_id, "ledger:r7:wall_seconds");
  EXPECT_EQ(input.observations[2].spent, 0.0);  // from timings, not the ledger's 99
  EXPECT_EQ(input.observations[2].reserved, 30.0);
  EXPECT_EQ(input.observations[2].timestamp, at(5));
  EXPECT_EQ(input.now, at(5));
}

TEST_F(LimitEngineInputTest, CommitsRunInTimeOrderAndAnUnusableCostEndsTheCostSeries) {
  const RunLimitsRecord l = limits(2.0, 40);
  // Given out of order; "…:02.5Z" falls between :02 and :03 by instant.
  const BudgetCommitRecord commits[] = {commit("e3", 0.25, at(3)),
                                        commit("e2", std::nullopt, "2024-05-01T10:00:02.5Z"),
                                        commit("e1", 0.5, at(2))};
  const LimitEngineInput input =
      budget_limit_engine_input("r7", l, ledger(l, 1.0), {}, commits, {}, {}, at(5), env_);
  const auto cost = of(input, "r7:cost_usd", "budget_commit");
  // The cost series sums e1's 0.5 and stops at e2, whose cost is missing. Going on to e3 would
  // report 0.75 as if e2 had been free.
  ASSERT_EQ(cost.size(), 1u);
  EXPECT_EQ(cost[0]->spent, 0.5);
  const auto rollouts = of(input, "r7:total_rollouts", "budget_commit");
  // The missing cost affects the cost series alone: rollouts are known for all three commits and
  // count 1, 2, 3.
  ASSERT_EQ(rollouts.size(), 3u);
  EXPECT_EQ(rollouts[2]->spent, 3.0);
  EXPECT_EQ(rollouts[1]->timestamp, "2024-05-01T10:00:02.5Z");
  EXPECT_EQ(rollouts[0]->reserved, 0.0);
}

TEST_F(LimitEngineInputTest, OpenReservationsAddUpInTheGivenOrder) {
  const RunLimitsRecord l = limits(std::nullopt, std::nullopt, std::nullopt, 1000);
  std::vector<BudgetReservationRecord> reservations;
  // Only the statuses reserved and running add to the total here. The check is case sensitive, so
  // Reserved is left out, and the leased row holds 0 tokens and yields no observation.
  for (const auto& [status, tokens] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"reserved", 100}, {"committed", 7},
                                                          {"Reserved", 7}, {"running", 50},
                                                          {"failed", 7}, {"leased", 0}}) {
    RuntimeEffectBudgetEstimate e;
    e.max_prompt_tokens = tokens;
    reservations.push_back(BudgetReservationRecord::from_input(
        {.estimate = e, .run_id = "r7", .runtime_effect_id = "e_" + status,
         .status = status, .metadata = {}},
        env_));
  }
  const LimitEngineInput input =
      budget_limit_engine_input("r7", l, ledger(l, 1.0), reservations, {}, {}, {}, at(5), env_);
  const auto held = of(input, "r7:prompt_tokens", "budget_reservation");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0]->reserved, 100.0);
  // Each observation carries the running sum: 100 for the first, then 100 + 50.
  EXPECT_EQ(held[1]->reserved, 150.0);
  EXPECT_EQ(held[1]->spent, 0.0);
}

TEST_F(LimitEngineInputTest, TimingsAndAdmissionsCountWallSeconds) {
  const RunLimitsRecord l = limits(std::nullopt, std::nullopt, 600);
  // A timing ends at its end time, or at its recorded time when it has none, and counts toward a
  // moment when it ended by then. At second 25 that is t1 with 8, plus t4, whose end can't be
  // read, with 5. At second 80 it is 8 + 10 + 5 = 23, since t6 ends at 90.
  const LimitTimingSample timings[] = {
      {"t3", at(20), at(30), at(31), 10.0},
      {"t1", at(0), std::nullopt, at(8), 8.0},          // placed at recorded_at
      {"t2", at(9), at(12), at(12), 0.0},               // no duration: skipped
      {"t4", at(40), "not a time", at(60), 5.0},        // unreadable end: counted everywhere
      {"t5", at(50), at(70), at(70), std::nullopt},
      {"t6", at(60), at(90), at(90), 7.0},              // after the ledger moment
  };
  RuntimeEffectAdmissionRecord admission = RuntimeEffectAdmissionRecord::from_input(
      {.ledger = ledger(l, 1.0), .run_id = "r7", .runtime_effect_id = "e1",
       .effect_kind = "container_rollout", .lane = "rollout", .subject_type = "candidate_examples",
       .subject_id = "c", .idempotency_key = "e1", .status = "rejected", .metadata = {}},
      env_);
  admission.checked_at = at(25);
  const LimitEngineInput input =
      budget_limit_engine_input("r7", l, ledger(l, 1.0), {}, {}, {&admission, 1}, timings, at(80), env_);

  const auto admitted = of(input, "r7:wall_seconds", "runtime_effect_admission");
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0]->spent, 8.0 + 5.0);
  const auto timed = of(input, "r7:wall_seconds", "run_phase_timing");
  // The four timings with a duration give running sums of 8, 18, 23 and 30, although t3 was listed
  // before t1. A missing or zero duration gives no observation.
  ASSERT_EQ(timed.size(), 4u);
  EXPECT_EQ(timed[0]->source_id, "t1");
  EXPECT_EQ(timed[0]->timestamp, at(8));
  EXPECT_EQ(timed[1]->spent, 18.0);
  EXPECT_EQ(timed[3]->source_id, "t6");
  EXPECT_EQ(timed[3]->spent, 30.0);
  const auto now = of(input, "r7:wall_seconds", "budget_ledger_snapshot");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]->spent, 23.0);
  // An unreadable moment sets no bound, so t6 counts too and the whole sum of 30 comes back.
  EXPECT_EQ(wall_seconds_from_timings_until(timings, "never"), 30.0);
}

// Timings stored in the order they end, as a run writes them: each admission counts those that
// end no later than it does, added in the timings' order (seconds whose sum depends on it).
TEST_F(LimitEngineInputTest, AdmissionsCountTheTimingsEndedBeforeThemInTheTimingsOrder) {
  const RunLimitsRecord l = limits(std::nullopt, std::nullopt, 600);
  // The end is inclusive, so an admission at second 10 already counts t1. For t5 the end at 40
  // decides, not the recorded time of 41.
  const LimitTimingSample timings[] = {
      {"t1", at(0), at(10), at(10), 0.1},
      {"t2", at(10), at(20), at(20), 0.2},
      {"t3", at(20), std::nullopt, at(20), 0.0},  // no duration, ends with t2
      {"t4", at(20), at(30), at(30), 0.3},
      {"t5", at(30), at(40), at(41), 0.7},
  };
  // The expected sums are spelled out term by term because the check is for exact equality: 0.1 +
  // 0.2 + 0.3 and 0.3 + 0.2 + 0.1 differ in the last bit of a double.
  const struct {
    std::string checked_at;
    double wall;
  } cases[] = {
      {at(5), 0.0},
      {at(10), 0.1},
      {at(20), 0.1 + 0.2},
      {at(29), 0.1 + 0.2},
      {at(30), 0.1 + 0.2 + 0.3},
      {at(40), 0.1 + 0.2 + 0.3 + 0.7},
      {at(99), 0.1 + 0.2 + 0.3 + 0.7},
      {"not a time", 0.1 + 0.2 + 0.3 + 0.7},
  };
  std::vector<RuntimeEffectAdmissionRecord> admissions;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "e" + std::to_string(i);
    RuntimeEffectAdmissionRecord admission = RuntimeEffectAdmissionRecord::from_input(
        {.ledger = ledger(l, 1.0), .run_id = "r7", .runtime_effect_id = id,
         .effect_kind = "container_rollout", .lane = "rollout",
         .subject_type = "candidate_examples", .subject_id = "c", .idempotency_key = id,
         .status = "rejected", .metadata = {}},
        env_);
    admission.checked_at = cases[i].checked_at;
    admissions.push_back(std::move(admission));
  }
  const LimitEngineInput input =
      budget_limit_engine_input("r7", l, ledger(l, 1.0), {}, {}, admissions, timings, at(35), env_);
  const auto admitted = of(input, "r7:wall_seconds", "runtime_effect_admission");
  ASSERT_EQ(admitted.size(), std::size(cases));
  // The cases are matched to the observations by position, so this relies on the observations
  // keeping the admissions' order.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(admitted[i]->spent, cases[i].wall) << cases[i].checked_at;
  EXPECT_EQ(wall_seconds_from_timings_until(timings, at(35)), 0.1 + 0.2 + 0.3);
}

// The budget limits' statuses made straight from the rows equal the whole projection's of the
// rows' observations, bit for bit, after every step of a run whose reservations open and close
// in and out of order, fail, are cancelled, and are taken up again after a kill; at a moment
// after the rows and at one among them.
TEST_F(LimitEngineInputTest, StatusesFromTheRowsAreTheWholeProjections) {
  // Resume acts on all reservations still marked reserved, so it names no effect; the other acts
  // touch one record each.
  enum class Act { Open, Commit, Close, Admit, Time, Resume };
  const struct {
    Act act;
    std::string effect;  // the reservation's (and commit's) effect, or the record's id
    std::string when;
    std::string status = "";  // a close's status
    std::optional<double> cost = std::nullopt;
  } steps[] = {
      {Act::Open, "e1", at(1)},
      {Act::Admit, "a1", at(1)},
      {Act::Open, "e2", at(2)},
      {Act::Time, "t1", at(3)},
      {Act::Commit, "e2", at(4), "", 0.25},  // the later reservation closes first
      {Act::Close, "e2", at(4), "committed"},
      {Act::Open, "e3", at(4)},  // ties the commit's time
      {Act::Commit, "e1", at(5), "", 0.5},
      {Act::Close, "e1", at(5), "committed"},
      {Act::Close, "e3", at(6), "failed"},
      {Act::Open, "e4", at(7)},
      {Act::Admit, "a2", at(7)},
      {Act::Close, "e4", at(8), "cancelled"},
      {Act::Open, "e5", at(9)},
      {Act::Open, "e6", at(9)},
      {Act::Time, "t2", at(10)},
      {Act::Resume, "", at(30)},  // killed with e5 and e6 open: both taken up again
      {Act::Commit, "e6", at(31), "", std::nullopt},  // a cost nobody knows ends the series
      {Act::Close, "e6", at(31), "committed"},
      {Act::Commit, "e0", at(2), "", 0.125},  // a commit that sorts before the others
      {Act::Admit, "a3", "not a time"},
      {Act::Time, "t3", at(20)},  // a timing ending before later admissions
      {Act::Open, "e7", at(32)},
      {Act::Commit, "e5", at(33), "", 0.25},
      {Act::Close, "e5", at(33), "committed"},
      {Act::Close, "e7", at(34), "released"},
  };
  const RunLimitsRecord l = limits(2.0, 20, 600, 5000);
  std::vector<BudgetReservationRecord> reservations;
  std::vector<BudgetCommitRecord> commits;
  std::vector<RuntimeEffectAdmissionRecord> admissions;
  std::vector<LimitTimingSample> timings;
  // Callers change the record at once through the returned reference, as a later push_back may
  // move the vector's elements. An unknown effect is reported as a failure and falls back to the
  // first reservation, so the steps must open one before closing any.
  auto reservation = [&](const std::string& effect) -> BudgetReservationRecord& {
    for (BudgetReservationRecord& r : reservations)
      if (r.runtime_effect_id == effect) return r;
    ADD_FAILURE() << "no reservation " << effect;
    return reservations.front();
  };
  std::size_t checked = 0;
  for (std::size_t s = 0; s < std::size(steps); ++s) {
    const auto& step = steps[s];
    switch (step.act) {
      case Act::Open: {
        RuntimeEffectBudgetEstimate e;
        e.max_cost_usd = 0.5;
        e.max_rollouts = 1;
        // The token estimate depends on the step, so reservations hold different amounts: e1 holds
        // 100 and e2 holds 102. Releasing the wrong one would change the totals.
        e.max_prompt_tokens = 100 + s;
        e.max_wall_seconds = 5;
        reservations.push_back(BudgetReservationRecord::from_input(
            {.estimate = e, .run_id = "r7", .runtime_effect_id = step.effect,
             .status = "reserved", .metadata = {}},
            env_));
        // Both times are set to the step's time. A later close or resume moves updated_at alone.
        reservations.back().reserved_at = reservations.back().updated_at = step.when;
        break;
      }
      case Act::Commit: commits.push_back(commit(step.effect, step.cost, step.when)); break;
      case Act::Close:
        reservation(step.effect).status = step.status;
        reservation(step.effect).updated_at = step.when;
        break;
      case Act::Admit: {
        RuntimeEffectAdmissionRecord admission = RuntimeEffectAdmissionRecord::from_input(
            {.ledger = ledger(l, 0.1 * static_cast<double>(s)), .run_id = "r7",
             .runtime_effect_id = step.effect, .effect_kind = "container_rollout",
             .lane = "rollout", .subject_type = "candidate_examples", .subject_id = "c",
             .idempotency_key = step.effect, .status = "admitted", .metadata = {}},
            env_);
        admission.checked_at = step.when;
        admissions.push_back(std::move(admission));
        break;
      }
      case Act::Time:
        timings.push_back({step.effect, at(0), step.when, step.when, 1.5 + static_cast<double>(s)});
        break;
      case Act::Resume:
        // Of the six reservations opened by then, e5 and e6 are still marked reserved. They become
        // running, which still counts as open, but with a new update time.
        for (BudgetReservationRecord& r : reservations) {
          if (r.status != "reserved") continue;
          r.status = "running";
          r.updated_at = step.when;
        }
        break;
    }
    // The ledger's reading is dated at this moment. At second 40 it comes after every readable
    // row; at second 5 many rows lie beyond it and must still come out the same on both paths.
    for (const std::string& moment : {at(40), at(5)}) {
      const BudgetLedgerSnapshot now_ledger = ledger(l, 0.05 * static_cast<double>(s));
      const LimitSnapshot whole = limit_statuses(budget_limit_engine_input(
          "r7", l, now_ledger, reservations, commits, admissions, timings, moment, env_));
      // The engine input passed here has no definitions or observations of its own, so all that
      // the joined snapshot holds comes from the statuses made from the rows.
      const LimitSnapshot from_rows = limit_statuses_with(
          {"r7", {}, {}, moment},
          budget_limit_statuses("r7", l, now_ledger, reservations, commits, admissions, timings,
                                moment),
          env_);
      ASSERT_EQ(whole.limits.size(), 4u);
      ASSERT_EQ(write_canonical(record::to_json(from_rows)),
                write_canonical(record::to_json(whole)))
          << "after step " << s << " at " << moment;
      ++checked;
    }
  }
  // Each of the 26 steps is compared at both moments, 52 comparisons in all.
  EXPECT_EQ(checked, 2 * std::size(steps));
  // Without a usable limit there is nothing to read.
  EXPECT_TRUE(budget_limit_statuses("r7", limits(0.0, std::nullopt), ledger(l, 1.0), reservations,
                                    commits, admissions, timings, at(40))
                  .empty());
}

TEST_F(LimitEngineInputTest, SnapshotMatchesTheGoldenFile) {
  const RunLimitsRecord l = limits(2.0, 20, std::nullopt, 5000);
  // The costs add up to 0.25, 0.75 and 1.25, which agrees with the 1.25 spent in the ledger below,
  // as do the 3 rollouts and 30 prompt tokens.
  const BudgetCommitRecord commits[] = {commit("e1", 0.25, at(10)), commit("e2", 0.5, at(20)),
                                        commit("e3", 0.5, at(30))};
  RuntimeEffectBudgetEstimate e;
  e.max_cost_usd = 0.5;
  e.max_rollouts = 1;
  e.max_prompt_tokens = 100;
  BudgetReservationRecord open = BudgetReservationRecord::from_input(
      {.estimate = e, .run_id = "r7", .runtime_effect_id = "e4", .status = "reserved",
       .metadata = {}},
      env_);
  // The update time is set by hand so that the open reservation's place in the series is fixed,
  // five seconds before the snapshot.
  open.updated_at = at(35);
  const BudgetLedgerSnapshot now_ledger = BudgetLedgerSnapshot::from_totals(
      "r7", l, {1.25, 30, 0, 36, 3, 0}, {0.5, 100, 0, 100, 1, 0}, env_);
  LimitEngineInput input = budget_limit_engine_input("r7", l, now_ledger, {&open, 1}, commits, {},
                                                     {}, at(40), env_);
  const std::string text = write_pretty(record::to_json(LimitEngine(std::move(input)).snapshot(env_)));

  // The path starts from the source directory, so the test finds the file whatever directory it is
  // run from.
  const auto golden_path =
      std::filesystem::path(TAVRO_SOURCE_DIR) / "tests/fixtures/limits/limit_snapshot.json";
  auto golden = read_file(golden_path);
  // When the file can't be read, the failure message prints the text just produced, which can be
  // checked and stored as the new file. The comparison after it is exact, so a change in field
  // names, order or spacing fails as much as a changed number.
  ASSERT_TRUE(golden) << "missing " << golden_path << "; it would hold:\n" << text;
  EXPECT_EQ(text, *golden);
}

}  // namespace
}  // namespace tavro_optimizer_platform
