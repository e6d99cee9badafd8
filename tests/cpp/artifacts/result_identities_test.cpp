/*
 * Checks the rules that name a run's candidates and judge its outcome, all on values in memory.
 * Candidates are referred to by their index in a list of outlines, and an index beyond that list
 * counts as unset. The deployment rule is applied to an identity set first;
 * selection_authority_value then joins that set with the outlines, the cost ledger and the run's
 * own figures into one record. Verdict, cost sum and reconciliation are tested alone before they
 * are tested together. The rest covers how these records are read and written as JSON.
 */
#include "tavro_optimizer_platform/artifacts/result_identities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support.hpp"

namespace tavro_optimizer_platform::artifacts {
namespace {

using test_support::parse;

TEST(DeploymentRule, Normalised) {
  // Outer blanks are trimmed, case is ignored and a hyphen counts as an underscore. After that,
  // heldout, heldout_winner and heldout_best mean the same rule. Other text, the empty string
  // included, falls back to optimization_selected and is not an error.
  const std::pair<const char*, const char*> cases[] = {
      {"heldout_winner", "heldout_best"},   {"  Heldout-Winner\t", "heldout_best"},
      {"HELDOUT", "heldout_best"},          {" Heldout-Best ", "heldout_best"},
      {"heldout_best", "heldout_best"},     {"", "optimization_selected"},
      {"heldout-x", "optimization_selected"}, {"optimization-selected", "optimization_selected"},
      {"anything", "optimization_selected"},
  };
  for (const auto& [text, rule] : cases) EXPECT_EQ(normalize_deployment_rule(text), rule) << text;
}

TEST(DeploymentRule, ChoosesWithFallback) {
  struct Case {
    const char* rule;
    std::optional<std::size_t> selected;
    std::optional<std::size_t> heldout;
    std::optional<std::size_t> deployment;
  };
  // Each rule prefers its own index and falls back to the other one. With two candidates, a
  // selected index of 7 is dropped, so optimization_selected ends at the held-out index 1; in the
  // last row the held-out 9 is dropped and 0 is used. With neither index set there is no
  // deployment.
  const Case cases[] = {
      {"heldout_best", 0, 1, 1},
      {"heldout_best", 0, std::nullopt, 0},
      {"heldout_best", std::nullopt, std::nullopt, std::nullopt},
      {"optimization_selected", 0, 1, 0},
      {"optimization_selected", std::nullopt, 1, 1},
      {"optimization_selected", 7, 1, 1},  // out of range counts as unset
      {"heldout", 0, 9, 0},
  };
  for (const Case& c : cases) {
    // The set starts with a rule name that fits no case, which shows that applying a rule
    // overwrites it.
    CandidateIdentitySet set{c.selected, c.heldout, std::nullopt, "stale"};
    set.apply_deployment_rule(c.rule, 2);
    EXPECT_EQ(set.deployment, c.deployment) << c.rule;
    // The set keeps the normalised name and not the text passed in: "heldout" is stored as
    // heldout_best.
    EXPECT_EQ(set.deployment_rule, normalize_deployment_rule(c.rule));
  }
}

// Gives the nested braces in the tables a definite type, so that a row can list its candidates in
// place.
std::vector<CandidateOutline> outlines(std::initializer_list<CandidateOutline> items) {
  return items;
}

TEST(ImprovementVerdict, DecidedOnTrainRewards) {
  const auto none = std::nullopt;
  struct Case {
    std::vector<CandidateOutline> candidates;
    std::optional<std::size_t> selected;
    const char* verdict;
  };
  // The selected candidate's train reward has to exceed the baseline's: 0.7 against 0.5 is an
  // improvement, 0.5 against 0.5 is not. In the fourth row the seed has no reward, so 0.7 is held
  // against the first candidate's 0.6. Without any baseline reward the verdict is inconclusive,
  // but a selected candidate without a reward, or none selected, counts as no measured
  // improvement.
  const Case cases[] = {
      {outlines({{"s", "seed", 0.5, none}, {"c", "mutation", 0.7, none}}), 1,
       "improvement_demonstrated"},
      {outlines({{"s", "seed", 0.5, none}, {"c", "mutation", 0.5, none}}), 1,
       "no_measured_improvement"},
      {outlines({{"s", "seed", 0.5, none}}), 0, "no_measured_improvement"},
      // A seed without a train reward: the first candidate is the baseline.
      {outlines({{"f", "mutation", 0.6, none}, {"s", "seed", none, none}, {"c", "m", 0.7, none}}),
       2, "improvement_demonstrated"},
      {outlines({{"f", "mutation", none, none}, {"c", "mutation", 0.7, none}}), 1, "inconclusive"},
      {outlines({{"s", "seed", 0.5, none}, {"c", "mutation", none, none}}), 1,
       "no_measured_improvement"},
      {outlines({{"s", "seed", 0.5, none}}), none, "no_measured_improvement"},
  };
  for (const Case& c : cases) {
    // The 99 only marks an unset selection in the failure text.
    EXPECT_EQ(improvement_verdict(c.candidates, c.selected), c.verdict)
        << c.candidates.size() << " selected " << c.selected.value_or(99);
  }
}

TEST(Reconciliation, Table) {
  const auto none = std::nullopt;
  using Costs = std::vector<std::optional<double>>;
  struct Case {
    std::uint64_t rollouts;
    Costs ledger;
    const char* status;
  };
  const double third = 0.1;
  // The rollout count is compared with the number of ledger entries before the costs are looked
  // at, so 3 against 2 is divergent even with a cost missing. When the counts agree, a missing,
  // negative or NaN cost makes the result incomplete, and so does an empty ledger. Negative zero
  // passes as a cost.
  const Case cases[] = {
      {2, Costs{0.5, 0.25}, "aligned"},
      {3, Costs{0.5, none}, "divergent"},  // count first, even with a cost missing
      {2, Costs{0.5, none}, "incomplete"},
      {0, Costs{}, "incomplete"},
      {1, Costs{-0.0}, "aligned"},
      {1, Costs{-1.0}, "incomplete"},
      {1, Costs{std::numeric_limits<double>::quiet_NaN()}, "incomplete"},
      {3, Costs{third, third, third}, "aligned"},
  };
  for (const Case& c : cases) {
    // The run cost comes from the same ledger here, so the two sums cannot disagree and the rows
    // test only counts and completeness.
    const auto cost = run_cost(c.ledger);
    const GepaReconciliationStatus status = reconciliation_status(c.rollouts, cost, c.ledger);
    EXPECT_EQ(status.status, c.status) << status.authorities.dump();
  }
  // Against a run cost from elsewhere: 1e-9 of tolerance.
  const Costs ledger{0.1, 0.1, 0.1};
  const double sum = *run_cost(ledger);
  // The offsets are half and twice the tolerance, far enough from it that rounding in the sum of
  // three 0.1 values cannot tip the result.
  EXPECT_EQ(reconciliation_status(3, sum + 5e-10, ledger).status, "aligned");
  EXPECT_EQ(reconciliation_status(3, sum + 2e-9, ledger).status, "divergent");

  EXPECT_EQ(reconciliation_status(2, 0.75, Costs{0.5, 0.25}).authorities,
            parse(R"({"run_state":{"cost_usd":0.75,"rollouts":2},
                      "usage_ledger":{"cost_usd":0.75,"rollouts":2}})"));
  // An empty ledger reports its rollouts as null and not as 0, while the run state keeps its real
  // count of 0.
  EXPECT_EQ(reconciliation_status(0, none, Costs{}).authorities,
            parse(R"({"run_state":{"cost_usd":null,"rollouts":0},
                      "usage_ledger":{"cost_usd":null,"rollouts":null}})"));
}

TEST(RunCost, SumsOnlyCompleteLedgers) {
  using Costs = std::vector<std::optional<double>>;
  EXPECT_EQ(run_cost(Costs{0.5, 0.25}), 0.75);
  // An empty ledger has no cost, which is not the same as a cost of zero.
  EXPECT_EQ(run_cost(Costs{}), std::nullopt);
  // One unknown or infinite entry voids the whole sum; no partial total is given.
  EXPECT_EQ(run_cost(Costs{0.5, std::nullopt}), std::nullopt);
  EXPECT_EQ(run_cost(Costs{0.5, std::numeric_limits<double>::infinity()}), std::nullopt);
  EXPECT_EQ(run_cost(Costs{-0.0}), 0.0);
}

TEST(IdentityRecords, ReadAndWritten) {
  auto identity = record::from_json_text<GepaCandidateIdentity>(R"({"id":"c","split":"train","x":1})");
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->score, std::nullopt);
  // An unset score is left out of the written text and not written as null.
  EXPECT_EQ(write_canonical(record::to_json(*identity)), R"({"id":"c","split":"train"})");

  EXPECT_FALSE(record::from_json_text<GepaCandidateIdentity>(R"({"id":"c"})").has_value());
  auto measurement = record::from_json_text<GepaHeldoutMeasurement>(R"({"id":"c"})");
  ASSERT_TRUE(measurement.has_value());
  EXPECT_EQ(measurement->score, std::nullopt);
  // The array may stop early here because the missing last field, the score, is optional. The
  // identity below ends with the required split, so two of its three elements are refused.
  auto positional = record::from_json_text<GepaHeldoutMeasurement>(R"(["c"])");
  ASSERT_TRUE(positional.has_value());
  auto short_identity = record::from_json_text<GepaCandidateIdentity>(R"(["c",0.5])");
  ASSERT_FALSE(short_identity.has_value());
  EXPECT_NE(short_identity.error().to_string().find("struct GepaCandidateIdentity with 3 elements"),
            std::string::npos);

  // JSON has no NaN, so the score is written as null and reads back as unset: the round trip does
  // not keep it.
  GepaCandidateIdentity nan{"c", std::numeric_limits<double>::quiet_NaN(), "heldout"};
  const Json written = record::to_json(nan);
  EXPECT_TRUE(written["score"].is_null());
  EXPECT_EQ(record::from_json<GepaCandidateIdentity>(written)->score, std::nullopt);

  // The authorities key has to be present, but null is an accepted value for it and is written out
  // again as null.
  EXPECT_FALSE(record::from_json_text<GepaReconciliationStatus>(R"({"status":"aligned"})"));
  auto null_authorities =
      record::from_json_text<GepaReconciliationStatus>(R"({"status":"aligned","authorities":null})");
  ASSERT_TRUE(null_authorities.has_value());
  EXPECT_TRUE(null_authorities->authorities.is_null());
  EXPECT_EQ(write_canonical(record::to_json(*null_authorities)),
            R"({"authorities":null,"status":"aligned"})");

  auto wrong = record::from_json_text<GepaDeploymentCandidate>(R"("text")");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().to_string().find("struct GepaDeploymentCandidate"), std::string::npos);
}

TEST(SelectionAuthority, Values) {
  const auto none = std::nullopt;
  const std::vector<CandidateOutline> candidates = outlines(
      {{"seed", "seed", 0.4, 0.3}, {"mid", "mutation", 0.6, none}, {"top", "mutation", 0.8, 0.7}});
  // Index 1 is mid, the best on train so far as this set says, and index 2 is top, the held-out
  // best. The deployment is left open for the rule below to fill in.
  CandidateIdentitySet set{1, 2, none, ""};
  set.apply_deployment_rule("heldout_best", candidates.size());
  const std::vector<std::optional<double>> ledger{0.5, 0.25};
  // The ledger's 0.5 and 0.25 add up exactly to the 0.75 passed in, and its two entries match the
  // 2 rollouts, hence "aligned". The verdict compares mid's 0.6 with the seed's 0.4. As mid has no
  // held-out reward, it is absent from the held-out measurements.
  const SelectionAuthority value = selection_authority_value(candidates, set, 2, ledger, 0.75);
  EXPECT_EQ(record::to_json(value), parse(R"({
    "cost_authority": {"source": "manifest", "value": 0.75},
    "deployment_candidate": {"id": "top", "rule": "heldout_best"},
    "heldout_best_candidate": {"id": "top", "score": 0.7, "split": "heldout"},
    "heldout_measurements_by_candidate": [{"id": "seed", "score": 0.3}, {"id": "top", "score": 0.7}],
    "improvement_verdict": "improvement_demonstrated",
    "optimization_selected_candidate": {"id": "mid", "score": 0.6, "split": "train"},
    "reconciliation_status": {"status": "aligned", "authorities": {
      "run_state": {"cost_usd": 0.75, "rollouts": 2},
      "usage_ledger": {"cost_usd": 0.75, "rollouts": 2}}},
    "rollout_count_authority": {"source": "run_state", "value": 2}})"));

  // With no candidates and no cost, the cost source changes from manifest to incomplete and the
  // optional parts stay empty.
  const SelectionAuthority bare = selection_authority_value({}, CandidateIdentitySet{}, 0, {}, none);
  EXPECT_EQ(bare.cost_authority, parse(R"({"source":"incomplete","value":null})"));
  EXPECT_FALSE(bare.deployment_candidate.has_value());
  EXPECT_TRUE(bare.heldout_measurements_by_candidate.empty());
}

TEST(CandidateOutline, ReadFromTheRecord) {
  // An explicit null reward reads as unset, and the payload, which the outline does not hold, does
  // not disturb the reading.
  auto outline = candidate_outline(parse(
      R"({"candidate_id":"c1","source":"seed","train_reward":0.5,"heldout_reward":null,"payload":{}})"));
  ASSERT_TRUE(outline.has_value());
  EXPECT_EQ(outline->train_reward, 0.5);
  EXPECT_EQ(outline->heldout_reward, std::nullopt);
  // The candidate id is required, and an array is refused here although the records above can be
  // read by position.
  EXPECT_FALSE(candidate_outline(parse(R"({"source":"seed"})")).has_value());
  EXPECT_FALSE(candidate_outline(parse(R"(["c1"])")).has_value());
}

}  // namespace
}  // namespace tavro_optimizer_platform::artifacts
