/*
 * These tests cover when a run announces a new estimate of the limit it will reach first. Two of
 * them check pure functions: the comparison that decides whether an estimate changed enough, and
 * the summary written as JSON. The others pass checkpoints to emit_limit_estimate_update_if_major,
 * which first asks the throttle whether to project at all, then compares the projection with the
 * last estimate stored in the event feed and emits only a major change. A fake clock and a
 * counting projector make both decisions visible.
 */
#include "tavro_gepa/run/limit_estimate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace tp = tavro_optimizer_platform;
using namespace std::chrono_literals;

// Builds an estimate in the JSON form that the comparison takes; absent seconds become null,
// meaning no forecast time.
Json nearest(std::string id, std::optional<double> seconds, double utilization,
             std::string confidence = "medium") {
  Json forecast{{"confidence", confidence},
                {"seconds_to_limit", seconds ? Json(*seconds) : Json(nullptr)}};
  return Json{{"limit_id", id}, {"kind", id}, {"utilization", utilization},
              {"forecast", forecast}};
}

TEST(LimitEstimate, MajorChangeRules) {
  struct Case {
    Json next, previous;
    bool major;
  };
  // Each row is the new estimate, then the previous one. Seconds moving from 1000 to 1100 (10%)
  // are major, but 1000 to 1050 (5%) and 10000 to 10900 (9%) are not. Utilization may move by 0.04
  // but not by 0.06. Another limit, another confidence, time falling to 0 or a forecast time that
  // disappears is major; two missing times are equal.
  const std::vector<Case> cases = {
      {nearest("cost", 1050, 0.5), nearest("cost", 1000, 0.5), false},
      {nearest("cost", 1100, 0.5), nearest("cost", 1000, 0.5), true},
      {nearest("cost", 170, 0.5), nearest("cost", 100, 0.5), true},
      {nearest("cost", 10900, 0.5), nearest("cost", 10000, 0.5), false},
      {nearest("generations", 1000, 0.5), nearest("cost", 1000, 0.5), true},
      {nearest("cost", 1000, 0.54), nearest("cost", 1000, 0.5), false},
      {nearest("cost", 1000, 0.56), nearest("cost", 1000, 0.5), true},
      {nearest("cost", 0, 0.5), nearest("cost", 30, 0.5), true},
      {nearest("cost", std::nullopt, 0.5), nearest("cost", 30, 0.5), true},
      {nearest("cost", std::nullopt, 0.5), nearest("cost", std::nullopt, 0.5), false},
      {nearest("cost", 1000, 0.5, "high"), nearest("cost", 1000, 0.5), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(limit_estimate_major_change(cases[i].next, cases[i].previous), cases[i].major)
        << "case " << i;
  }
}

// JSON has no NaN or infinity, so such numbers must become null before the summary is stored or
// compared.
TEST(LimitEstimate, SummaryWritesNonFiniteAsNull) {
  LimitStatus status;
  status.definition.limit_id = "r:cost_usd";
  status.definition.source = "run_limits";
  status.spent = std::numeric_limits<double>::quiet_NaN();
  status.utilization = 0.25;
  status.forecast.seconds_to_limit = std::numeric_limits<double>::infinity();
  status.forecast.confidence = tp::ForecastConfidence::Low;
  Json s = limit_status_summary(status);
  EXPECT_TRUE(s["spent"].is_null());
  EXPECT_EQ(s["kind"], "cost_usd");
  EXPECT_EQ(s["utilization"], 0.25);
  EXPECT_TRUE(s["forecast"]["seconds_to_limit"].is_null());
  EXPECT_EQ(s["forecast"]["confidence"], "low");
  // Searching the whole text also catches a NaN in a field not checked above.
  EXPECT_FALSE(tp::write_canonical(s).contains("NaN"));
}

// The projector reads seconds_ at the time of the call, so a test changes the next estimate by
// assigning it, and projections_ tells a throttled step from one that projected but emitted
// nothing.
class LimitEstimateFeed : public tp::test_support::TempDirTest {
 protected:
  LimitSnapshot snapshot_with(double seconds) const {
    LimitSnapshot s;
    s.run_id = "run_a";
    s.generated_at = "2026-03-01T10:00:00Z";
    LimitStatus status;
    status.definition.limit_id = "run_a:cost_usd";
    status.forecast.limit_id = "run_a:cost_usd";
    status.forecast.seconds_to_limit = seconds;
    s.limits = {status};
    // The nearest limit is the same forecast, tied to its entry in `limits` by the shared limit
    // id.
    s.nearest_limit = status.forecast;
    return s;
  }

  tp::FakeEnv env_;
  int projections_ = 0;
  double seconds_ = 1000.0;
  LimitProjector projector_ = [this]() -> Result<LimitSnapshot> {
    ++projections_;
    return snapshot_with(seconds_);
  };
};

TEST_F(LimitEstimateFeed, ThrottleAndMajorChangeAgainstStoredEvents) {
  auto writer = tp::EventWriter::open(dir_ / "events.jsonl", false, "run_a",
                                      tp::OptimizerAlgorithm::Gepa, env_);
  ASSERT_TRUE(writer);
  LimitEstimateThrottle throttle;
  std::size_t stored = 0;
  // Notes the feed's size when called, which shows that the store runs after the event was added.
  EventStreamStore store = [&](const tp::EventWriter& r) -> Result<void> {
    stored = r.size();
    return {};
  };
  // `seq` is the checkpoint number; the throttle counts checkpoints as the difference from the one
  // it last projected at.
  auto step = [&](std::uint64_t seq) {
    auto r = emit_limit_estimate_update_if_major(throttle, *writer, seq, projector_, store, env_);
    EXPECT_TRUE(r);
    return *r;
  };

  // With no earlier projection and no stored estimate, the first step both projects and emits.
  auto first = step(1);
  EXPECT_TRUE(first.projected && first.emitted);
  EXPECT_EQ(stored, 1u);
  // Within 60 seconds and fewer than 10 checkpoints: no projection at all.
  seconds_ = 5000.0;
  env_.advance(59s);
  // Checkpoint 10 is nine after checkpoint 1 and 59 seconds have passed, so both conditions miss
  // by one.
  EXPECT_FALSE(step(10).projected);
  EXPECT_EQ(projections_, 1);
  // The tenth checkpoint after the last projection projects again, and the change is major.
  auto tenth = step(11);
  EXPECT_TRUE(tenth.projected && tenth.emitted);
  // Sixty seconds later it projects; an unchanged estimate emits nothing.
  env_.advance(60s);
  // Checkpoint 12 is just one after the projection at 11, so only the elapsed time lets this step
  // project.
  auto unchanged = step(12);
  EXPECT_TRUE(unchanged.projected);
  EXPECT_FALSE(unchanged.emitted);
  EXPECT_EQ(writer->records().size(), 2u);

  // A fresh context on the reopened feed projects, but compares against the stored event.
  auto reopened = tp::EventWriter::open(dir_ / "events.jsonl", true, "run_a",
                                        tp::OptimizerAlgorithm::Gepa, env_);
  ASSERT_TRUE(reopened);
  // A new throttle remembers no projection, so it projects at once. The estimate is still 5000
  // seconds, equal to the last event read back from the feed, so a restart does not repeat it.
  LimitEstimateThrottle fresh;
  auto again = emit_limit_estimate_update_if_major(fresh, *reopened, 12, projector_, store, env_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->projected);
  EXPECT_FALSE(again->emitted);
  EXPECT_EQ(reopened->records().size(), 2u);
}

// A failed projection does not fail the step: the call succeeds and carries the error text as a
// warning. The throttle keeps no projection time, so the failure does not count as a projection
// that holds back the next one.
TEST_F(LimitEstimateFeed, ProjectionErrorIsAWarning) {
  auto writer = tp::EventWriter::open(dir_ / "events.jsonl", false, "run_a",
                                      tp::OptimizerAlgorithm::Gepa, env_);
  ASSERT_TRUE(writer);
  LimitEstimateThrottle throttle;
  LimitProjector failing = []() -> Result<LimitSnapshot> {
    return tp::fail(tp::OptimizerError::config("run_id=run_a has no run_limits record"));
  };
  auto r = emit_limit_estimate_update_if_major(throttle, *writer, 1, failing, {}, env_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->projected);
  ASSERT_TRUE(r->warning);
  EXPECT_NE(r->warning->find("no run_limits record"), std::string::npos);
  EXPECT_FALSE(throttle.last_projection_at);
  EXPECT_TRUE(writer->records().empty());
}

}  // namespace
}  // namespace tavro_gepa
