/*
 * Exercises the two controllers that tune pipeline parallelism from feedback: one raises or halves
 * the rollout concurrency limit from success and overload reports, the other moves per-lane worker
 * limits from queue backlog, staleness and idleness. Tests start from async_plan(), change a few
 * plan fields, feed a state object to the controller functions and then check the state, the
 * recorded history and the events captured by RecordingEvents. Both controllers follow one
 * pattern: an ensure step takes the starting limits from the plan once, adjustments stay within
 * min and max, and a limit that does not move leaves no history entry and no event. The snapshot
 * and record reader tests cover the JSON side of the same states.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "state_test_support.hpp"
#include "tavro_gepa/state/pipeline_state.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::test_support::parse;
using testing::async_plan;
using testing::RecordingEvents;

// --- Adaptive rollout concurrency --------------------------------------------------------------

ProviderSignal overload() {
  // Status code and provider error code stay unset here, so tests using this signal depend on the
  // overload flag alone.
  ProviderSignal signal;
  signal.overload = true;
  return signal;
}

// Marks the state as initialized, so the controller keeps this limit and does not replace it with
// the plan's `initial` of 50 on the first report.
GepaAdaptiveRolloutConcurrencyState initialized_at(std::uint64_t limit) {
  GepaAdaptiveRolloutConcurrencyState state;
  state.initialized = true;
  state.current_limit = limit;
  return state;
}

// The plan raises after 16 successes, so each case reports 15, checks that nothing moved, then
// reports one more. The new limit is the old one times 1.1, rounded up and then capped at max: 115
// gives 126.5, hence 127, hence 120.
TEST(AdaptiveRolloutConcurrency, IncreaseAtTheThreshold) {
  struct Case {
    std::uint64_t from;
    std::uint64_t max;
    std::uint64_t to;  // equal to `from`: no adjustment
  };
  // ⌈5.5⌉ = 6; 10 × 1.1 rounds to exactly 11.0 in doubles; 50 × 1.1 lies just above 55.
  const Case cases[] = {{5, 120, 6}, {10, 120, 11}, {50, 120, 56}, {1, 120, 2},
                        {115, 120, 120}, {120, 120, 120}, {100, 100, 100}};
  // The last two cases start at their max. The success counter still goes back to 0 there, but
  // without a change of limit no adjustment is stored and no event is sent.
  for (const Case& c : cases) {
    GepaAsyncPipelinePlan plan = async_plan();
    plan.adaptive_rollout_concurrency.max = c.max;
    auto state = initialized_at(c.from);
    // A non-zero start shows that the total keeps counting across adjustments: 100 + 15 + 1 = 116,
    // while successes_since_adjustment returns to 0.
    state.completed_rollouts = 100;
    RecordingEvents events;
    ASSERT_TRUE(record_adaptive_rollout_success(events, state, plan, 15));
    EXPECT_EQ(state.current_limit, c.from) << "below the threshold";
    ASSERT_TRUE(record_adaptive_rollout_success(events, state, plan, 1));
    EXPECT_EQ(state.current_limit, c.to) << c.from;
    EXPECT_EQ(state.successes_since_adjustment, 0u) << c.from;
    EXPECT_EQ(state.completed_rollouts, 116u);
    if (c.to == c.from) {
      EXPECT_TRUE(events.events.empty()) << c.from;
      EXPECT_FALSE(state.last_adjustment) << c.from;
      continue;
    }
    // The reason text carries the threshold from the plan (16), and the last field is the
    // completed rollout total at the moment of the change.
    const GepaAdaptiveRolloutConcurrencyAdjustment expected{
        "up", c.from, c.to, "multiplicative_healthy_after_16_rollout_successes", 116};
    EXPECT_EQ(state.last_adjustment, expected);
    EXPECT_EQ(state.adjustments, std::vector{expected});
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].type, "rollout.concurrency.adjusted");
    EXPECT_EQ(events.events[0].message, "Adaptive rollout concurrency adjusted");
    // The event names the limits old_limit and new_limit and adds adjustment_mode, so it is
    // compared as a whole object and an extra or missing field fails the test.
    EXPECT_EQ(events.events[0].fields,
              (Json{{"direction", "up"}, {"old_limit", c.from}, {"new_limit", c.to},
                    {"reason", "multiplicative_healthy_after_16_rollout_successes"},
                    {"adjustment_mode", "multiplicative"}, {"completed_rollouts", 116}}));
  }
}

// An overload halves the limit with integer division and then raises the result to min if needed:
// 7 gives 3, 1 gives 0 and is lifted to 1, and 10 with min 8 gives 5 and is lifted to 8.
TEST(AdaptiveRolloutConcurrency, OverloadHalvesWithinTheBounds) {
  struct Case {
    std::uint64_t from;
    std::uint64_t min;
    std::uint64_t to;
  };
  const Case cases[] = {{50, 1, 25}, {7, 1, 3}, {1, 1, 1}, {10, 8, 8}, {8, 8, 8}};
  for (const Case& c : cases) {
    GepaAsyncPipelinePlan plan = async_plan();
    plan.adaptive_rollout_concurrency.min = c.min;
    auto state = initialized_at(c.from);
    // Leftover successes must not count towards the next raise, so an overload clears them even
    // when the limit is already at min and cannot drop.
    state.successes_since_adjustment = 9;
    RecordingEvents events;
    ASSERT_TRUE(record_adaptive_rollout_overload(
        events, state, plan, ProviderSignal{.status_code = 429, .provider_error_code = {}, .overload = true, .retryable = true}));
    EXPECT_EQ(state.current_limit, c.to) << c.from;
    EXPECT_EQ(state.overload_count, 1u);
    EXPECT_EQ(state.successes_since_adjustment, 0u);
    EXPECT_EQ(state.adjustments.size(), c.to == c.from ? 0u : 1u) << c.from;
    // At the lower bound the overload is counted but there is no event, so the event checks below
    // would have nothing to read.
    if (c.to == c.from) continue;
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].fields.at("reason"), "provider_overload");
    EXPECT_EQ(events.events[0].fields.at("direction"), "down");
    EXPECT_EQ(events.events[0].fields.at("provider_status_code"), 429);
    // An empty provider error code is written as JSON null; the key itself stays present.
    EXPECT_TRUE(events.events[0].fields.at("provider_error_code").is_null());
  }
  // A signal that is not an overload changes nothing.
  auto state = initialized_at(50);
  // Comparing the whole state also proves that overload_count stays at 0 for such a signal.
  RecordingEvents events;
  ASSERT_TRUE(record_adaptive_rollout_overload(events, state, async_plan(), {}));
  EXPECT_EQ(state, initialized_at(50));
}

// Ensure has two modes. Enabled, it copies the clamped `initial` once and sets initialized;
// disabled, it sets the limit to the configured rollout workers, at least 1, and leaves
// initialized false.
TEST(AdaptiveRolloutConcurrency, EnsureStartsOnceAndADisabledControllerMirrorsTheWorkers) {
  GepaAsyncPipelinePlan plan = async_plan();
  plan.adaptive_rollout_concurrency.initial = 500;  // clamped to max 120
  GepaAdaptiveRolloutConcurrencyState state;
  ensure_adaptive_rollout_concurrency_state(state, plan);
  EXPECT_TRUE(state.initialized);
  EXPECT_EQ(state.current_limit, 120u);
  // Stands for a limit the controller has since lowered. A second ensure must not put it back to
  // 120, or each call would undo the adaptation.
  state.current_limit = 60;
  ensure_adaptive_rollout_concurrency_state(state, plan);
  EXPECT_EQ(state.current_limit, 60u) << "taken once per run";

  plan.adaptive_rollout_concurrency.enabled = false;
  // Zero workers would stop the lane, so the mirrored limit is lifted to 1.
  plan.workers.rollout = 0;
  GepaAdaptiveRolloutConcurrencyState disabled;
  RecordingEvents events;
  ensure_adaptive_rollout_concurrency_state(disabled, plan);
  // 1000 successes are far above the threshold of 16, yet a disabled controller reports success to
  // the caller without counting or adjusting anything.
  ASSERT_TRUE(record_adaptive_rollout_success(events, disabled, plan, 1000));
  ASSERT_TRUE(record_adaptive_rollout_overload(events, disabled, plan, overload()));
  EXPECT_FALSE(disabled.initialized);
  EXPECT_EQ(disabled.current_limit, 1u);
  EXPECT_EQ(disabled.completed_rollouts + disabled.overload_count, 0u);
  EXPECT_TRUE(events.events.empty());

  // An uninitialized enabled controller starts from `initial` on its first success.
  GepaAdaptiveRolloutConcurrencyState fresh;
  ASSERT_TRUE(record_adaptive_rollout_success(events, fresh, async_plan(), 1));
  EXPECT_TRUE(fresh.initialized);
  EXPECT_EQ(fresh.current_limit, 50u);
}

// The history is bounded at 32 entries. With 31 held the new entry fits; with 32 the oldest is
// dropped; with 40, as a longer stored history might hold, one entry leaves for the one that
// arrives, so the length stays 40 and is not cut to 32.
TEST(AdaptiveRolloutConcurrency, HistoryKeepsThirtyTwo) {
  for (std::size_t held : {31u, 32u, 40u}) {
    auto state = initialized_at(64);
    // old_limit is i + 1, which makes it a label: a front entry with old_limit 2 means that
    // exactly the first entry was removed.
    for (std::size_t i = 0; i < held; ++i)
      state.adjustments.push_back({"down", i + 1, i, "provider_overload", i});
    RecordingEvents events;
    ASSERT_TRUE(record_adaptive_rollout_overload(events, state, async_plan(), overload()));
    const std::size_t expected = held < 32 ? held + 1 : held;
    ASSERT_EQ(state.adjustments.size(), expected) << held;
    EXPECT_EQ(state.adjustments.front().old_limit, held < 32 ? 1u : 2u) << held;
    // The limit of 64 is halved to 32, which identifies the back entry as the one just added.
    EXPECT_EQ(state.adjustments.back().new_limit, 32u);
  }
}

// Two edge cases in one report. The total is one below the largest 64-bit value, so adding 16 must
// stop at the maximum and not wrap to a small number. The event sink fails from its first event,
// and the caller gets that error although the limit has already gone from 5 to 6 and is in the
// history.
TEST(AdaptiveRolloutConcurrency, CountersSaturateAndTheStateChangeOutlivesAFailedEvent) {
  auto state = initialized_at(5);
  state.completed_rollouts = std::numeric_limits<std::uint64_t>::max() - 1;
  RecordingEvents events;
  // Index 0 makes the very first recorded event fail.
  events.fail_from = 0;
  auto result = record_adaptive_rollout_success(events, state, async_plan(), 16);
  ASSERT_FALSE(result);
  EXPECT_EQ(state.completed_rollouts, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(state.current_limit, 6u);
  EXPECT_EQ(state.adjustments.size(), 1u);
}

// The lane limit is the lower of the rollout concurrency limit and the stage worker limit. Each
// controller, when disabled, is represented by workers.rollout, and the result is at least 1.
TEST(AdaptiveRolloutConcurrency, LaneLimitIsTheSmallerOfBothControllers) {
  GepaAsyncPipelinePlan plan = async_plan();
  // The passed stage limit of 99 is ignored while stage workers are disabled, so the 10 configured
  // workers win over 50.
  EXPECT_EQ(adaptive_rollout_lane_limit(50, 99, plan), 10u) << "stage workers off: workers.rollout";
  plan.workers.rollout = 100;
  // 500 is first clamped to 120, and the 100 configured workers are lower still.
  EXPECT_EQ(adaptive_rollout_lane_limit(500, 99, plan), 100u) << "concurrency clamped to 120";
  plan.adaptive_stage_workers.enabled = true;
  EXPECT_EQ(adaptive_rollout_lane_limit(50, 7, plan), 7u);
  // A stored stage limit of 0 is lifted to 1, so the lane can still make progress.
  EXPECT_EQ(adaptive_rollout_lane_limit(50, 0, plan), 1u);
  plan.adaptive_rollout_concurrency.enabled = false;
  plan.workers.rollout = 0;
  // With concurrency disabled and no workers configured, that side counts as 1 and wins over the
  // stage limit of 7.
  EXPECT_EQ(adaptive_rollout_lane_limit(50, 7, plan), 1u);
}

// Forty successes are two and a half times the threshold, but a report leads to at most one raise,
// and the remainder is dropped, not carried over.
TEST(AdaptiveRolloutConcurrency, OneLargeReportRaisesOnceAndAProviderSignalHalves) {
  GepaAsyncPipelinePlan plan = async_plan();
  plan.adaptive_rollout_concurrency.max = 200;
  auto state = initialized_at(100);
  RecordingEvents events;
  ASSERT_TRUE(record_adaptive_rollout_success(events, state, plan, 40));
  // 100 × 1.1 lies just above 110 in doubles, so rounding up gives 111. Integer or exact
  // arithmetic would give 110 and change the halved value below.
  EXPECT_EQ(state.current_limit, 111u);
  EXPECT_EQ(state.successes_since_adjustment, 0u);
  EXPECT_EQ(state.adjustments.size(), 1u);

  ProviderSignal signal;
  signal.overload = true;
  signal.status_code = 503;
  signal.provider_error_code = "container_http_status";
  ASSERT_TRUE(record_adaptive_rollout_overload(events, state, plan, signal));
  // 111 / 2 is 55 after truncation.
  EXPECT_EQ(state.current_limit, 55u);
  ASSERT_EQ(events.events.size(), 2u);
  EXPECT_EQ(events.events[1].fields.at("provider_status_code"), 503);
  EXPECT_EQ(events.events[1].fields.at("provider_error_code"), "container_http_status");
}

// The snapshot clamps the limit it reports but takes the state as it is otherwise, and joins it
// with the plan's settings. A missing adjustment is written as null.
TEST(AdaptiveRolloutConcurrency, Snapshot) {
  GepaAsyncPipelinePlan plan = async_plan();
  auto state = initialized_at(500);  // outside [1, 120]
  state.overload_count = 2;
  state.last_adjustment = GepaAdaptiveRolloutConcurrencyAdjustment{"down", 10, 5, "provider_overload", 7};
  const Json snapshot = adaptive_rollout_snapshot(state, plan);
  EXPECT_EQ(snapshot,
            (Json{{"enabled", true}, {"current_limit", 120}, {"initial", 50}, {"min", 1},
                  {"max", 120}, {"increase_step", 10}, {"decrease_step", 10},
                  {"increase_after_successes", 16}, {"successes_since_adjustment", 0},
                  {"completed_rollouts", 0}, {"overload_count", 2},
                  {"last_adjustment", record::to_json(*state.last_adjustment)}}));
  plan.adaptive_rollout_concurrency.enabled = false;
  plan.workers.rollout = 0;
  const Json disabled = adaptive_rollout_snapshot(GepaAdaptiveRolloutConcurrencyState{}, plan);
  // The disabled snapshot mirrors workers.rollout, lifted from 0 to 1, and not the limit of the
  // default state passed in.
  EXPECT_EQ(disabled.at("current_limit"), 1);
  EXPECT_TRUE(disabled.at("last_adjustment").is_null());
}

// Missing keys take defaults, null is accepted for the adjustment list and the last adjustment,
// and unknown keys such as `note` are skipped. A wrong type, a negative unsigned number or a null
// string inside a nested record fails the whole read.
TEST(AdaptiveRolloutConcurrency, RecordReaders) {
  auto empty = record::from_json_text<GepaAdaptiveRolloutConcurrencyState>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, GepaAdaptiveRolloutConcurrencyState{});
  auto nulls = record::from_json_text<GepaAdaptiveRolloutConcurrencyState>(
      R"({"adjustments": null, "last_adjustment": null, "initialized": true, "note": 1})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->initialized && nulls->adjustments.empty() && !nulls->last_adjustment);
  auto up =
      record::from_json_text<GepaAdaptiveRolloutConcurrencyAdjustment>(R"({"direction": "up"})");
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, (GepaAdaptiveRolloutConcurrencyAdjustment{"up", 0, 0, "", 0}));
  for (const char* bad : {R"({"adjustments": {}})", R"({"current_limit": -1})", R"("x")",
                          R"({"last_adjustment": {"direction": null}})", "[1,2,3,4,5,6,7,8]"}) {
    auto read = record::from_json_text<GepaAdaptiveRolloutConcurrencyState>(bad);
    EXPECT_FALSE(read) << bad;
  }
  auto wrong = record::from_json_text<GepaAdaptiveRolloutConcurrencyState>("3");
  ASSERT_FALSE(wrong);
  // The error names the record type, which tells a reader which nested record a bad value was
  // meant for.
  EXPECT_NE(wrong.error().to_string().find("struct GepaAdaptiveRolloutConcurrencyState"),
            std::string::npos);
}

// --- Adaptive stage workers ---------------------------------------------------------------------

GepaAsyncPipelinePlan stage_plan() {
  // async_plan() leaves this controller disabled, so the stage worker tests turn it on here.
  GepaAsyncPipelinePlan plan = async_plan();
  plan.adaptive_stage_workers.enabled = true;
  plan.adaptive_stage_workers.min = 1;
  plan.adaptive_stage_workers.max = 12;
  return plan;  // workers 1, 10, 1; backlog 2, stale gap 2
}

// The parent version is what the staleness check compares with the pool version; the other fields
// keep their defaults.
GepaAsyncLaneWorkItem item(std::uint64_t parent_pool_version) {
  GepaAsyncLaneWorkItem work;
  work.parent_pool_version = parent_pool_version;
  return work;
}

// Only the lane name is set, which is enough for the decision to see a lane as busy.
GepaAsyncLaneLease lease(std::string lane) {
  GepaAsyncLaneLease held;
  held.lane = std::move(lane);
  return held;
}

// The checks run in a fixed order and the first match wins: rollout backlog, evaluate backlog,
// stale gap, idle rollout lane. Backlog matches at the threshold of 2, while the stale gap must
// exceed its threshold of 2.
TEST(AdaptiveStageWorkers, DecisionOrder) {
  struct Case {
    const char* name;
    std::size_t rollout_items;
    std::size_t evaluate_items;
    std::uint64_t evaluate_parent;  // of every evaluate item
    bool rollout_lease;
    std::optional<GepaStageWorkerDecision> decision;
  };
  using L = GepaPipelineLane;
  const GepaStageWorkerDecision rollout_up{L::Rollout, true, "rollout_queue_backlog"};
  const GepaStageWorkerDecision evaluate_up{L::Evaluate, true, "evaluate_queue_backlog"};
  const GepaStageWorkerDecision propose_down{L::Propose, false, "stale_gap_pressure"};
  const GepaStageWorkerDecision rollout_down{L::Rollout, false, "rollout_lane_idle"};
  // The pool is at version 5.
  const Case cases[] = {
      {"rollout backlog at the threshold", 2, 0, 5, false, rollout_up},
      {"both backed up: rollout first", 3, 4, 0, true, rollout_up},
      {"evaluate backlog", 1, 2, 0, true, evaluate_up},
      {"stale gap above the threshold", 1, 1, 2, true, propose_down},
      {"stale gap equal to the threshold", 1, 1, 3, true, std::nullopt},
      {"parent ahead of the pool", 1, 1, 9, true, std::nullopt},
      {"idle rollout lane", 0, 1, 5, false, rollout_down},
      {"empty rollout queue but a rollout lease", 0, 0, 5, true, std::nullopt},
      {"one rollout item, nothing else", 1, 0, 5, false, std::nullopt},
  };
  const GepaAsyncPipelinePlan plan = stage_plan();
  // With the pool at 5, parent 2 gives a gap of 3 and slows proposing, and parent 3 gives a gap of
  // 2 and does not. Parent 9 must count as no gap; a plain unsigned 5 - 9 would wrap to a huge
  // one.
  for (const Case& c : cases) {
    GepaAsyncPipelineCursorState pipeline;
    pipeline.pool_version = 5;
    pipeline.rollout_queue.assign(c.rollout_items, item(5));
    pipeline.evaluate_queue.assign(c.evaluate_items, item(c.evaluate_parent));
    // A propose lease is present in every case, so the idle check must look at the lane of a lease
    // and not at whether the map is empty.
    pipeline.lane_leases["job-propose"] = lease("propose");
    if (c.rollout_lease) pipeline.lane_leases["job-rollout"] = lease("rollout");
    EXPECT_EQ(adaptive_stage_worker_decision(pipeline, plan.adaptive_stage_workers), c.decision)
        << c.name;
  }
}

// Runs the decision and the adjustment together on one pipeline: 10 to 11, 11 to 12, blocked at
// the max of 12, then back to 11.
TEST(AdaptiveStageWorkers, AdjustMovesOneLaneByOneWithinTheBounds) {
  GepaAsyncPipelinePlan plan = stage_plan();
  GepaAsyncPipelineCursorState pipeline;
  pipeline.rollout_queue.assign(2, item(0));
  RecordingEvents events;
  ASSERT_TRUE(adjust_adaptive_stage_workers(events, pipeline, plan));
  // A reference into the pipeline, so it shows later adjustments too. The limits start from the
  // configured workers 1, 10 and 1.
  const auto& state = pipeline.adaptive_stage_workers;
  EXPECT_TRUE(state.initialized);
  EXPECT_EQ(state.propose_limit, 1u);
  EXPECT_EQ(state.rollout_limit, 11u);
  EXPECT_EQ(state.evaluate_limit, 1u);
  const GepaAdaptiveStageWorkersAdjustment expected{"rollout", "up", 10, 11,
                                                    "rollout_queue_backlog"};
  EXPECT_EQ(state.last_adjustment, expected);
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].type, "pipeline.stage_workers.adjusted");
  EXPECT_EQ(events.events[0].message, "Adaptive stage worker limit adjusted");
  EXPECT_EQ(events.events[0].fields, record::to_json(expected));

  // At max with both queues backed up: the rollout decision is still taken, so nothing moves.
  ASSERT_TRUE(adjust_adaptive_stage_workers(events, pipeline, plan));
  pipeline.evaluate_queue.assign(3, item(0));
  // Taken after the second raise, when the rollout limit is 12. The third call must leave the
  // whole state equal to this copy, with the evaluate limit not raised in its place.
  const auto before = pipeline.adaptive_stage_workers;
  ASSERT_TRUE(adjust_adaptive_stage_workers(events, pipeline, plan));
  EXPECT_EQ(pipeline.adaptive_stage_workers.rollout_limit, 12u);
  EXPECT_EQ(pipeline.adaptive_stage_workers, before);
  EXPECT_EQ(events.events.size(), 2u);

  // Idle rollout lane: down by one.
  pipeline.rollout_queue.clear();
  // Three evaluate items would still reach the backlog threshold and be chosen ahead of the idle
  // check, so this queue has to be emptied as well.
  pipeline.evaluate_queue.clear();
  ASSERT_TRUE(adjust_adaptive_stage_workers(events, pipeline, plan));
  EXPECT_EQ(pipeline.adaptive_stage_workers.rollout_limit, 11u);
}

// The step starts from the clamped limit, not from the stored one. With min 2 a stored 0 counts as
// 2: going down stays at 2, so the stored 0 is not even rewritten, while going up records 2 to 3.
TEST(AdaptiveStageWorkers, StoredLimitOutsideTheRangeIsClampedFirst) {
  GepaAsyncPipelinePlan plan = stage_plan();
  plan.adaptive_stage_workers.min = 2;
  GepaAdaptiveStageWorkersState state;
  state.initialized = true;
  state.propose_limit = 0;
  RecordingEvents events;
  ASSERT_TRUE(adjust_adaptive_stage_worker_limit(
      events, state, plan, {GepaPipelineLane::Propose, false, "stale_gap_pressure"}));
  EXPECT_EQ(state.propose_limit, 0u) << "2 down to 2: nothing recorded";
  EXPECT_TRUE(events.events.empty());
  ASSERT_TRUE(adjust_adaptive_stage_worker_limit(
      events, state, plan, {GepaPipelineLane::Propose, true, "x"}));
  EXPECT_EQ(state.last_adjustment,
            (GepaAdaptiveStageWorkersAdjustment{"propose", "up", 2, 3, "x"}));
}

// Enabled, the starting limits are clamped to the range, so 40 workers become 12, and a second
// ensure keeps a changed limit. Disabled, the limits follow the configured workers, with a lower
// bound of 1 but no upper clamp: 40 stays 40 although max is 12.
TEST(AdaptiveStageWorkers, EnsureAndDisabledController) {
  GepaAsyncPipelinePlan plan = stage_plan();
  plan.workers.rollout = 40;
  GepaAdaptiveStageWorkersState state;
  ensure_adaptive_stage_workers_state(state, plan);
  EXPECT_EQ(state.rollout_limit, 12u);
  state.rollout_limit = 5;
  ensure_adaptive_stage_workers_state(state, plan);
  EXPECT_EQ(state.rollout_limit, 5u);

  plan.adaptive_stage_workers.enabled = false;
  plan.workers.propose = 0;
  GepaAsyncPipelineCursorState pipeline;
  ensure_adaptive_stage_workers_state(pipeline.adaptive_stage_workers, plan);
  RecordingEvents events;
  ASSERT_TRUE(adjust_adaptive_stage_workers(events, pipeline, plan));
  EXPECT_FALSE(pipeline.adaptive_stage_workers.initialized);
  EXPECT_EQ(pipeline.adaptive_stage_workers.propose_limit, 1u);
  EXPECT_EQ(pipeline.adaptive_stage_workers.rollout_limit, 40u);
  EXPECT_TRUE(events.events.empty());
}

// A full history of 32 takes the new entry at the back and stays at 32.
TEST(AdaptiveStageWorkers, HistoryKeepsThirtyTwo) {
  GepaAsyncPipelinePlan plan = stage_plan();
  GepaAdaptiveStageWorkersState state;
  state.initialized = true;
  state.rollout_limit = 5;
  for (int i = 0; i < 32; ++i) state.adjustments.push_back({"propose", "down", 2, 1, "old"});
  RecordingEvents events;
  ASSERT_TRUE(adjust_adaptive_stage_worker_limit(events, state, plan,
                                                 {GepaPipelineLane::Rollout, true, "new"}));
  ASSERT_EQ(state.adjustments.size(), 32u);
  EXPECT_EQ(state.adjustments.back().reason, "new");
}

// Stored limits are clamped for display: 0 shows as 1, 40 as 12, and 3 is already in range. When
// disabled, the stored limits are ignored.
TEST(AdaptiveStageWorkers, Snapshot) {
  GepaAsyncPipelinePlan plan = stage_plan();
  GepaAdaptiveStageWorkersState state;
  state.propose_limit = 0;
  state.rollout_limit = 40;
  state.evaluate_limit = 3;
  EXPECT_EQ(adaptive_stage_workers_snapshot(state, plan),
            (Json{{"enabled", true}, {"propose_limit", 1}, {"rollout_limit", 12},
                  {"evaluate_limit", 3}, {"min", 1}, {"max", 12}, {"backlog_threshold", 2},
                  {"stale_gap_threshold", 2}, {"last_adjustment", nullptr}}));
  plan.adaptive_stage_workers.enabled = false;
  const Json disabled = adaptive_stage_workers_snapshot(state, plan);
  EXPECT_EQ(disabled.at("rollout_limit"), 10) << "the configured workers";
  EXPECT_EQ(disabled.at("propose_limit"), 1);
}

// An empty array is the positional form with every value missing, so it reads as the defaults just
// like an empty object.
TEST(AdaptiveStageWorkers, RecordReaders) {
  auto empty = record::from_json_text<GepaAdaptiveStageWorkersState>("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, GepaAdaptiveStageWorkersState{});
  EXPECT_FALSE(record::from_json_text<GepaAdaptiveStageWorkersState>(R"({"adjustments": 1})"));
  EXPECT_FALSE(record::from_json_text<GepaAdaptiveStageWorkersAdjustment>(R"({"lane": null})"));
  auto wrong = record::from_json_text<GepaAdaptiveStageWorkersAdjustment>("true");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("struct GepaAdaptiveStageWorkersAdjustment"),
            std::string::npos);
}

}  // namespace
}  // namespace tavro_gepa
