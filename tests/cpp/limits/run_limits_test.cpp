/*
 * Checks how run limits are built from input, written to JSON and read back, and how estimates and
 * usage are judged against them. Records come from limits_with, which goes through from_input, or
 * from fields set by hand where a test needs one limit on its own. The expected texts are exact,
 * down to error columns and decimals, so a change of wording or key order in the tested code shows
 * up here.
 */
#include "tavro_optimizer_platform/limits/run_limits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "limits_test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The cost and the env are all that callers can vary. The 40 rollouts and 1000 prompt tokens
// appear again in the expected JSON below, so both places must change together. A test that
// compares updated_at must pass an env with a fixed clock.
RunLimitsRecord limits_with(std::optional<double> cost, const Env& env = Env::process()) {
  const JsonObject metadata{{"algorithm_id", "gepa"}};
  return RunLimitsRecord::from_input({.max_total_rollouts = 40,
                                      .max_cost_usd = cost,
                                      .max_time_seconds = std::nullopt,
                                      .max_prompt_tokens = 1000,
                                      .max_completion_tokens = std::nullopt,
                                      .max_total_tokens = std::nullopt,
                                      .run_id = "r7",
                                      .stop_policy = "graceful_finish_generation",
                                      .metadata = metadata,
                                      .hard_limit = true},
                                     env);
}

TEST(RunLimitsRecord, KeepsOnlyAFiniteCostLimitAboveZero) {
  // Pairs of the cost given and the cost kept. Zero, negative and non-finite amounts come out as
  // no limit at all, not as a limit of nothing.
  const std::pair<std::optional<double>, std::optional<double>> cases[] = {
      {0.01, 0.01}, {0.0, std::nullopt}, {-1.0, std::nullopt}, {kNaN, std::nullopt},
      {kInf, std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [given, kept] : cases) {
    EXPECT_EQ(limits_with(given).max_cost_usd, kept) << given.value_or(-99);
  }
}

TEST(RunLimitsRecord, JsonFormHasEveryKeyAndTheIdFollowsTheRunOnly) {
  FakeEnv env;
  limits_test::start_clock(env);
  const RunLimitsRecord record = limits_with(std::nullopt, env);
  // This second record has a different cost and another env, yet the same id: run_limits_ followed
  // by the run id, here run_limits_r7.
  EXPECT_EQ(limits_with(2.5).run_limits_id, record.run_limits_id);
  // Canonical text sorts the keys and writes absent limits as null instead of leaving them out.
  EXPECT_EQ(write_canonical(record::to_json(record)),
            R"({"hard_limit":true,"max_completion_tokens":null,"max_cost_usd":null,)"
            R"("max_prompt_tokens":1000,"max_time_seconds":null,"max_total_rollouts":40,)"
            R"("max_total_tokens":null,"metadata":{"algorithm_id":"gepa"},"run_id":"r7",)"
            R"("run_limits_id":"run_limits_r7","schema_version":"run_limits.v1",)"
            R"("stop_policy":"graceful_finish_generation","updated_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(record::to_ordered_text(record).substr(0, 60),
            R"({"schema_version":"run_limits.v1","run_limits_id":"run_limit)");
}

TEST(RunLimitsRecord, ReaderDefaultsAndErrors) {
  // Left without stop_policy and the closing brace so that a case can finish the object its own
  // way. The unknown key extra shows that the reader passes over it.
  constexpr std::string_view kBase =
      R"({"schema_version":"run_limits.v1","run_limits_id":"run_limits_r","run_id":"r",)"
      R"("hard_limit":false,"updated_at":"t","extra":[1])";
  // A cost of 0 survives here, unlike in from_input, which turns it into no limit.
  auto read = record::from_json_text<RunLimitsRecord>(std::string(kBase) +
                                                      R"(,"stop_policy":"s","max_cost_usd":0})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(read->metadata.empty());
  EXPECT_FALSE(read->max_prompt_tokens);
  EXPECT_EQ(read->max_cost_usd, 0.0);  // read back as stored

  // The base is 125 characters long, so a closing brace lands on column 126. Adding the 18
  // characters of stop_policy and then a second run_id key ends on 152, the last character of the
  // repeated key.
  const std::pair<std::string, std::string> failures[] = {
      {std::string(kBase) + "}", "json error: missing field `stop_policy` at line 1 column 126"},
      {std::string(kBase) + R"(,"stop_policy":"s","run_id":"x"})",
       "json error: duplicate field `run_id` at line 1 column 152"},
      {std::string(kBase) + R"(,"stop_policy":"s","max_total_tokens":-1})",
       "json error: invalid value: integer `-1`, expected u64 at line 1 column 165"},
      {std::string(kBase) + R"(,"stop_policy":"s"} x)",
       "json error: trailing characters at line 1 column 146"},
      {"[]", "json error: invalid type: sequence, expected struct RunLimitsRecord at line 1 column 0"},
  };
  for (const auto& [text, message] : failures) {
    auto failed = record::from_json_text<RunLimitsRecord>(text);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error().to_string(), message);
  }
}

// An estimate from its six ceilings in declaration order.
RuntimeEffectBudgetEstimate estimate(std::optional<double> cost,
                                     std::optional<std::uint64_t> prompt = std::nullopt,
                                     std::optional<std::uint64_t> completion = std::nullopt,
                                     std::optional<std::uint64_t> total = std::nullopt,
                                     std::optional<std::uint64_t> rollouts = std::nullopt,
                                     std::optional<std::uint64_t> wall = std::nullopt) {
  RuntimeEffectBudgetEstimate out;
  out.max_cost_usd = cost;
  out.max_prompt_tokens = prompt;
  out.max_completion_tokens = completion;
  out.max_total_tokens = total;
  out.max_rollouts = rollouts;
  out.max_wall_seconds = wall;
  return out;
}

// One call to validate_for_limits and its outcome. A failing_limit such as positive:max_cost_usd
// holds what the estimate must be and then the limit that asks for it; the loop splits it at the
// colon to build the message.
struct EstimateCase {
  std::string name;
  RunLimitsRecord limits;
  RuntimeEffectBudgetEstimate estimate;
  std::string effect_kind;
  std::string failing_limit;  // empty: passes
};

TEST(ValidateForLimits, NamesTheFirstUncoveredLimit) {
  RunLimitsRecord none;
  RunLimitsRecord cost = none;
  cost.max_cost_usd = 1.0;
  // Copied from cost, so it carries both limits. One case gets past a good cost of 0.5 and fails
  // on a prompt ceiling of 0; another stops at a NaN cost before the missing prompt ceiling is
  // reported.
  RunLimitsRecord prompt = cost;
  prompt.max_prompt_tokens = 100;
  RunLimitsRecord total;
  total.max_total_tokens = 100;
  RunLimitsRecord rollouts;
  rollouts.max_total_rollouts = 10;
  RunLimitsRecord time;
  time.max_time_seconds = 60;
  // A set limit asks for an estimate above zero, not for one that fits: the saturating case passes
  // a limit of 100. A missing total is made from prompt and completion together, so 10 and 5 pass
  // but 10 alone fails. UINT64_MAX plus 1 must stay at the maximum, because a sum wrapped to 0
  // would not count as positive. The rollout limit applies to container_rollout but not to
  // candidate_proposal.
  const EstimateCase cases[] = {
      {"no limits, empty estimate", none, {}, "container_rollout", ""},
      {"no limits, negative cost", none, estimate(-1.0), "candidate_proposal", ""},
      {"cost covered", cost, estimate(0.5), "candidate_proposal", ""},
      {"cost absent", cost, {}, "candidate_proposal", "positive:max_cost_usd"},
      {"cost zero", cost, estimate(0.0), "candidate_proposal", "positive:max_cost_usd"},
      {"cost negative", cost, estimate(-0.5), "x", "positive:max_cost_usd"},
      {"prompt zero despite cost", prompt, estimate(0.5, 0), "x",
       "positive:max_prompt_tokens"},
      {"total from parts", total, estimate(std::nullopt, 10, 5), "x", ""},
      {"total from one part", total, estimate(std::nullopt, 10), "x", "positive:max_total_tokens"},
      {"total saturates", total,
       estimate(std::nullopt, UINT64_MAX, 1), "x", ""},
      {"rollouts for a rollout", rollouts, {}, "container_rollout", "positive:max_total_rollouts"},
      {"rollouts for a proposal", rollouts, {}, "candidate_proposal", ""},
      {"time", time, estimate(std::nullopt, {}, {}, {}, {}, 0), "x", "positive:max_time_seconds"},
      // A non-finite cost is refused even where no cost limit asks for one.
      {"NaN cost, no limits", none, estimate(kNaN), "x", "finite:max_cost_usd"},
      {"infinite cost", cost, estimate(kInf), "x", "finite:max_cost_usd"},
      {"NaN cost before prompt", prompt, estimate(kNaN), "x", "finite:max_cost_usd"},
  };
  for (const EstimateCase& c : cases) {
    auto checked = validate_for_limits(c.estimate, "r1", c.effect_kind, c.limits);
    if (c.failing_limit.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    const auto colon = c.failing_limit.find(':');
    EXPECT_EQ(checked.error().to_string(),
              "configuration error: run_id=r1 effect_kind=" + c.effect_kind + " requires " +
                  c.failing_limit.substr(0, colon) + " budget estimate for " +
                  c.failing_limit.substr(colon + 1))
        << c.name;
  }
}

using Breach = std::optional<BudgetLimitBreach>;

TEST(LimitChecks, RequestChecksCountReachingAndExceededChecksOnlyPassing) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint64_t used;
    std::uint64_t requested;
    Breach breach;
    Breach exceeded;
  };
  // With a limit of 10 and 7 used, a request for 3 fits exactly, while 4 is refused with 3
  // available. Once use reaches 10, even a request for 0 is refused, though the limit is not yet
  // exceeded. At 11 used the available amount is 0, not a wrapped 10 minus 11.
  const Case cases[] = {
      {std::nullopt, UINT64_MAX, UINT64_MAX, std::nullopt, std::nullopt},
      {10, 10, 0, BudgetLimitBreach{"n", "0", "0"}, std::nullopt},
      {10, 7, 3, std::nullopt, std::nullopt},
      {10, 7, 4, BudgetLimitBreach{"n", "4", "3"}, std::nullopt},
      {10, 11, 0, BudgetLimitBreach{"n", "0", "0"}, BudgetLimitBreach{"n", "11", "10"}},
      {0, 0, 0, BudgetLimitBreach{"n", "0", "0"}, std::nullopt},
      {0, 1, 0, BudgetLimitBreach{"n", "0", "0"}, BudgetLimitBreach{"n", "1", "0"}},
      {UINT64_MAX, 0, UINT64_MAX, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u64_limit_breach("n", c.limit, c.used, c.requested), c.breach)
        << c.limit.value_or(0) << " " << c.used << " " << c.requested;
    EXPECT_EQ(u64_limit_exceeded("n", c.limit, c.used), c.exceeded) << c.used;
  }
}

TEST(LimitChecks, CostExceededTextsHaveSixDecimals) {
  EXPECT_EQ(f64_limit_exceeded(5.0, true, 5.0), std::nullopt);
  EXPECT_EQ(f64_limit_exceeded(5.0, true, 5.25),
            (BudgetLimitBreach{"max_cost_usd", "5.250000", "5.000000"}));
  // The false flag marks the cost as unknown. With a limit set that is a breach in itself, and the
  // 0.0 passed as the amount does not appear in the texts.
  EXPECT_EQ(f64_limit_exceeded(5.0, false, 0.0),
            (BudgetLimitBreach{"unknown_cost", "unknown", "5.000000"}));
  EXPECT_EQ(f64_limit_exceeded(5.0, true, kNaN), std::nullopt);
  EXPECT_EQ(f64_limit_exceeded(std::nullopt, false, 0.0), std::nullopt);
  EXPECT_EQ(budget_cost_text(1.5), "1.500000");
  EXPECT_EQ(budget_cost_text(0.0), "0.000000");
  // The sixth decimal is rounded, not cut off, so two thirds ends in 7.
  EXPECT_EQ(budget_cost_text(2.0 / 3.0), "0.666667");
}

TEST(LimitChecks, BreachBecomesTheBudgetExceededError) {
  // The three texts are the limit name, the requested amount and the available amount; they share
  // a type, so swapping two would still compile.
  const OptimizerError e = budget_exceeded_error("r1", {"max_total_rollouts", "4", "2"});
  EXPECT_EQ(e.error_code(), "tavro_optimizer_budget_exceeded");
  EXPECT_EQ(e.to_string(),
            "budget exceeded run_id=r1 limit=max_total_rollouts requested=4 available=2");
}

}  // namespace
}  // namespace tavro_optimizer_platform
