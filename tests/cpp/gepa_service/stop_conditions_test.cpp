/*
 * Follows stop conditions on their way into a run's configuration: JSON text is read into
 * ServiceStopCondition values, metric names are reduced to one of two canonical names, and
 * apply_stop_conditions writes the values into `config.gepa`. The reader tests go through
 * read_list and compare either the resulting value or the full error text, column included. Zero
 * counts and non-finite numbers are tried at the apply step, on values built directly in C++
 * rather than read from JSON.
 */
#include "tavro_gepa_service/admission/stop_conditions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gepa_service/request_fixture.hpp"

namespace tavro_gepa_service {
namespace {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::TavroOptimizerConfig;
using testing::error_text;
using C = ServiceStopCondition;

// Takes a whole JSON array, because the columns in the expected errors count from its opening
// bracket: in `[3]` the digit is column 2.
tavro_optimizer_platform::Result<std::vector<C>> read_list(const std::string& text) {
  return tavro_optimizer_platform::record::from_json_text<std::vector<C>>(text);
}

// Two spellings must give equal values: an object tagged by `kind`, which may come last, and an
// array that starts with the variant name and gives the fields by position. A null or left-out
// optional becomes nullopt, so `["max_rollouts",100,null,40]` means n 100, no train limit and
// heldout 40. A whole number is accepted where a double is stored, and `external_signal` ignores
// whatever else it is given.
TEST(StopConditionReader, ObjectAndArrayFormsReadAlike) {
  struct Case {
    std::string text;
    C expected;
  };
  const std::vector<Case> cases = {
      {R"([{"n":100,"train":60,"kind":"max_rollouts"}])", {C::MaxRollouts{100, 60, std::nullopt}}},
      {R"([["max_rollouts",100,null,40]])", {C::MaxRollouts{100, std::nullopt, 40}}},
      {R"([["max_generations",4]])", {C::MaxGenerations{4}}},
      {R"([{"kind":"max_wall_seconds","n":30}])", {C::MaxWallSeconds{30}}},
      {R"([{"kind":"max_cost_usd","value":1}])", {C::MaxCostUsd{1.0}}},
      {R"([{"kind":"no_improvement","generations":3,"metric":null}])",
       {C::NoImprovement{3, std::nullopt}}},
      {R"([{"kind":"score_threshold","value":-1,"metric":"train"}])",
       {C::ScoreThreshold{-1.0, "train"}}},
      {R"([{"kind":"external_signal","anything":[1,2]}])", {C::ExternalSignal{}}},
      {R"([["external_signal",1,2]])", {C::ExternalSignal{}}},
  };
  for (const auto& c : cases) {
    auto read = read_list(c.text);
    ASSERT_TRUE(read) << c.text << ": " << error_text(read);
    // Fatal on purpose: the next line indexes element 0.
    ASSERT_EQ(read->size(), 1u) << c.text;
    EXPECT_EQ((*read)[0], c.expected) << c.text;
  }
}

// The column depends on when a fault is noticed. Trouble with `kind` itself is reported where it
// stands: the second `kind` key ends at column 33. Trouble with an object's other fields is
// reported at its closing brace, so the unknown `train` gives column 44 and not the place of the
// key. In the array form a missing or surplus element is reported at the closing bracket.
TEST(StopConditionReader, RefusesWithTheVariantMessages) {
  // The unknown-variant message is compared as a whole, so adding or reordering variants in the
  // reader means changing this list too.
  const std::string kinds =
      "one of `max_rollouts`, `max_wall_seconds`, `max_generations`, `max_cost_usd`, "
      "`no_improvement`, `score_threshold`, `external_signal`";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[null]",
       "invalid type: null, expected internally tagged enum ServiceStopCondition at line 1 column "
       "5"},
      {"[3]",
       "invalid type: integer `3`, expected internally tagged enum ServiceStopCondition at "
       "line 1 column 2"},
      {R"([{"n":1}])", "missing field `kind` at line 1 column 8"},
      {R"([{"kind":1}])",
       "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"([{"kind":"max_generations","kind":"max_generations"}])",
       "duplicate field `kind` at line 1 column 33"},
      {R"([{"kind":"Max_Rollouts"}])",
       "unknown variant `Max_Rollouts`, expected " + kinds + " at line 1 column 23"},
      {R"([{"kind":"max_wall_seconds","n":1,"train":2}])",
       "unknown field `train`, expected `n` at line 1 column 44"},
      {R"([{"kind":"max_generations","n":1,"n":2}])", "duplicate field `n` at line 1 column 39"},
      {R"([{"kind":"max_rollouts","train":2}])", "missing field `n` at line 1 column 34"},
      {R"([{"kind":"max_rollouts","n":-1}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 31"},
      {R"([{"kind":"max_cost_usd","value":"1"}])",
       "invalid type: string \"1\", expected f64 at line 1 column 36"},
      {R"([["max_rollouts"]])",
       "invalid length 0, expected struct variant ServiceStopCondition::MaxRollouts with 3 "
       "elements at line 1 column 17"},
      {R"([["max_cost_usd"]])",
       "invalid length 0, expected struct variant ServiceStopCondition::MaxCostUsd with 1 element "
       "at line 1 column 17"},
      {R"([["max_generations",1,2]])", "trailing characters at line 1 column 24"},
      {"[[]]", "missing field `kind` at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto read = read_list(c.text);
    EXPECT_EQ(error_text(read), c.message) << c.text;
  }
}

// Outer spaces and letter case don't matter, `-` and `.` count as `_`, and `reward` is an alias of
// `score`: " Train-Reward " becomes train_score. With no metric given the result is heldout_score.
TEST(StopConditionMetric, CanonicalNames) {
  EXPECT_EQ(*validate_stop_metric(std::nullopt), "heldout_score");
  EXPECT_EQ(*validate_stop_metric(" Train-Reward "), "train_score");
  EXPECT_EQ(*validate_stop_metric("train.score"), "train_score");
  EXPECT_EQ(*validate_stop_metric("HELDOUT_REWARD"), "heldout_score");
  // The refused name is quoted with its inner quote escaped, so the message shows where the name
  // begins and ends.
  EXPECT_EQ(error_text(validate_stop_metric("lo\"ss")),
            "stop condition metric must be train_score or heldout_score; got \"lo\\\"ss\"");
}

// Later conditions of the same kind overwrite earlier ones field by field, and an absent optional
// leaves the stored value alone. The two rollout conditions therefore end as total 90 from the
// second, train 60 from the first and heldout 20 from the second; max_generations goes from 3 to
// 7.
TEST(ApplyStopConditions, SetsTheGepaKeysInListOrder) {
  TavroOptimizerConfig config;
  const std::vector<C> conditions = {{C::MaxRollouts{100, 60, std::nullopt}},
                                     {C::MaxRollouts{90, std::nullopt, 20}},
                                     {C::MaxGenerations{3}},
                                     {C::MaxGenerations{7}},
                                     {C::MaxWallSeconds{30}},
                                     {C::MaxCostUsd{0.01}},
                                     {C::NoImprovement{3, "Train-Reward"}},
                                     {C::ScoreThreshold{-1.0, std::nullopt}},
                                     {C::ExternalSignal{}}};
  ASSERT_TRUE(apply_stop_conditions(config, conditions));
  EXPECT_EQ(config.gepa.max_total_rollouts, 90u);
  EXPECT_EQ(config.gepa.max_train_rollouts, 60u);  // kept from the first condition
  EXPECT_EQ(config.gepa.max_heldout_rollouts, 20u);
  EXPECT_EQ(config.gepa.max_generations, 7u);
  EXPECT_EQ(config.gepa.max_time_seconds, 30u);
  EXPECT_EQ(config.gepa.max_cost_usd, 0.01);
  EXPECT_EQ(config.gepa.no_improvement_generations, 3u);
  EXPECT_EQ(config.gepa.no_improvement_metric, "train_score");
  EXPECT_EQ(config.gepa.score_threshold_value, -1.0);
  // The threshold named no metric, so the default name is stored rather than left unset.
  EXPECT_EQ(config.gepa.score_threshold_metric, "heldout_score");
}

// Field order matters as well as list order: NoImprovement{0, "bogus"} is wrong twice, and the
// message must be the one about generations, which shows that the count is checked before the
// metric.
TEST(ApplyStopConditions, RefusesTheFirstBadValue) {
  // Infinity is greater than zero, so a plain sign test would let it through; a cost limit has to
  // be finite too. A score threshold may be negative, as in the test above, but not NaN.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    C condition;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{C::MaxRollouts{0, std::nullopt, std::nullopt}},
       "stop_conditions.max_rollouts.n must be positive"},
      {{C::MaxRollouts{5, 0, std::nullopt}}, "stop_conditions.max_rollouts.train must be positive"},
      {{C::MaxRollouts{5, std::nullopt, 0}},
       "stop_conditions.max_rollouts.heldout must be positive"},
      {{C::MaxWallSeconds{0}}, "stop_conditions.max_wall_seconds.n must be positive"},
      {{C::MaxGenerations{0}}, "stop_conditions.max_generations.n must be positive"},
      {{C::MaxCostUsd{0.0}}, "stop_conditions.max_cost_usd.value must be positive"},
      {{C::MaxCostUsd{-2.0}}, "stop_conditions.max_cost_usd.value must be positive"},
      {{C::MaxCostUsd{inf}}, "stop_conditions.max_cost_usd.value must be positive"},
      {{C::NoImprovement{0, "bogus"}},
       "stop_conditions.no_improvement.generations must be positive"},
      {{C::NoImprovement{2, "loss"}},
       "stop condition metric must be train_score or heldout_score; got \"loss\""},
      {{C::ScoreThreshold{std::nan(""), std::nullopt}},
       "stop_conditions.score_threshold.value must be finite"},
  };
  for (const auto& c : cases) {
    TavroOptimizerConfig config;
    // The second condition is valid and would set 9, which makes it visible if applying goes on
    // after the failure.
    const std::vector<C> list = {c.condition, {C::MaxGenerations{9}}};
    EXPECT_EQ(error_text(apply_stop_conditions(config, list)), c.message);
    // 2 is what a default config holds, so this number has to follow any change of that default.
    EXPECT_EQ(config.gepa.max_generations, 2u) << "a later condition was applied";
  }
}

}  // namespace
}  // namespace tavro_gepa_service
