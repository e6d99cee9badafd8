/*
 * Checks how an AcceptanceDecision is written to JSON and read back in two layouts, an object with
 * named members and an array with values in field order. One builder supplies the decision; the
 * tests drop, add or retype parts of its JSON and compare the result or the exact message. Both
 * layouts allow the score to be left out, and the object layout also allows a missing
 * candidate_train_reward.
 */
#include "tavro_gepa/scoring/acceptance_decision.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace record = tavro_optimizer_platform::record;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::test_support::parse;

// An empty result means the read succeeded, which is what the surplus-element check relies on when
// it asks only for some message.
std::string read_error(const Json& value) {
  auto read = record::from_json<AcceptanceDecision>(value);
  if (read) return "";
  return read.error().get_if<OptimizerError::Json>()->source.message;
}

// candidate_train_reward stays unset, so the tests see it written as null until one of them fills
// it.
AcceptanceDecision decision() {
  AcceptanceDecision d;
  d.candidate_id = "gepa_cand";
  d.parent_id = "gepa_seed";
  d.accepted_minibatch = true;
  d.accepted_full_train = false;
  d.reason = "";
  d.candidate_minibatch_reward = 0.75;
  d.parent_minibatch_reward = 0.5;
  d.best_train_reward = 0.625;
  d.comparison_result = "challenger_dominates";
  d.score = parse(R"({"schema_version": "gepa_decision_score.v1", "accepted": true,
                      "comparison": {"result": "challenger_dominates"}, "margin": 0.0})");
  return d;
}

TEST(AcceptanceDecisionRecord, WritesElevenKeysAndReadsBack) {
  AcceptanceDecision d = decision();
  const Json written = record::to_json(d);
  EXPECT_EQ(written, parse(R"({"candidate_id": "gepa_cand", "parent_id": "gepa_seed",
    "accepted_minibatch": true, "accepted_full_train": false, "reason": "",
    "candidate_minibatch_reward": 0.75, "parent_minibatch_reward": 0.5,
    "candidate_train_reward": null, "best_train_reward": 0.625,
    "comparison_result": "challenger_dominates",
    "score": {"schema_version": "gepa_decision_score.v1", "accepted": true,
              "comparison": {"result": "challenger_dominates"}, "margin": 0.0}})"));
  EXPECT_EQ(record::from_json<AcceptanceDecision>(written).value(), d);

  // Repeats the round trip with the optional reward present.
  d.candidate_train_reward = 0.8;
  d.accepted_full_train = true;
  EXPECT_EQ(record::from_json<AcceptanceDecision>(record::to_json(d)).value(), d);
}

TEST(AcceptanceDecisionRecord, ObjectForm) {
  Json minimal = record::to_json(decision());
  minimal.erase("candidate_train_reward");
  minimal.erase("score");
  // An unknown member is ignored, so the read below still succeeds.
  minimal["future_field"] = 1;
  auto read = record::from_json<AcceptanceDecision>(minimal);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->candidate_train_reward);
  EXPECT_TRUE(read->score.is_null());

  Json null_reward = minimal;
  null_reward["candidate_train_reward"] = nullptr;
  // A null and a missing candidate_train_reward must read as the same decision.
  EXPECT_EQ(record::from_json<AcceptanceDecision>(null_reward).value(), *read);

  Json lacking = minimal;
  // Two required members are missing at once; the message names "reason", which comes first in
  // field order.
  lacking.erase("reason");
  lacking.erase("comparison_result");
  EXPECT_EQ(read_error(lacking), "missing field `reason`");
  Json wrong = minimal;
  wrong["accepted_minibatch"] = "yes";
  EXPECT_EQ(read_error(wrong), "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(read_error(Json("decision")),
            "invalid type: string \"decision\", expected struct AcceptanceDecision");

  // Read from text because a parsed object holds one value per key, so the repeat would be gone
  // before the reader saw it. The other required members are missing too, yet the duplicate is
  // what gets reported.
  auto twice = record::from_json_text<AcceptanceDecision>(
      R"({"candidate_id": "a", "candidate_id": "b"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find("duplicate field `candidate_id`"), std::string::npos);
}

TEST(AcceptanceDecisionRecord, ArrayForm) {
  const AcceptanceDecision d = decision();
  // Ten values in field order, ending before the score; the null is candidate_train_reward.
  Json array = parse(R"(["gepa_cand", "gepa_seed", true, false, "", 0.75, 0.5, null, 0.625,
                         "challenger_dominates"])");
  AcceptanceDecision without_score = d;
  without_score.score = nullptr;
  EXPECT_EQ(record::from_json<AcceptanceDecision>(array).value(), without_score);
  // The eleventh element is the score, which completes the decision.
  array.push_back(d.score);
  EXPECT_EQ(record::from_json<AcceptanceDecision>(array).value(), d);

  // Twelve elements must fail, with the wording left open.
  Json surplus = array;
  surplus.push_back(1);
  EXPECT_NE(read_error(surplus), "");
  // Ends after candidate_train_reward, so best_train_reward is missing; the 8 in the message is
  // the number of elements found.
  Json short_array = parse(R"(["gepa_cand", "gepa_seed", true, false, "", 0.75, 0.5, null])");
  EXPECT_EQ(read_error(short_array),
            "invalid length 8, expected struct AcceptanceDecision with 11 elements");
}

}  // namespace
}  // namespace tavro_gepa
