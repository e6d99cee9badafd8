/*
 * Checks how the finalizer settles on one candidate to deliver and when a usage ledger has a total
 * cost. The first test runs a table of candidate indices and rule spellings through
 * settle_delivered_candidate, which writes its choice and the canonical rule name back into the
 * run state. The second feeds small ledgers to usage_ledger_total_cost, where one unusable cost
 * voids the whole sum.
 */
#include "tavro_gepa/finalize/identities.hpp"

#include <gtest/gtest.h>

#include "finalize_test_support.hpp"

namespace tavro_gepa {
namespace {

using finalize_test::candidate;
using finalize_test::seed;

TEST(CandidateIdentities, DeliveryRule) {
  struct Case {
    std::optional<std::size_t> best, selected, heldout;
    const char* rule;
    std::optional<std::size_t> delivered;
    const char* canonical;
  };
  // Rules are matched loosely, so a spelling with spaces, capitals and a hyphen still becomes
  // heldout_best. When the index a rule asks for is missing, another stands in: with best 1,
  // selected 0 and no heldout index, heldout_best delivers 0.
  const Case cases[] = {
      {1, std::nullopt, 2, "optimization_selected", 1, "optimization_selected"},
      {1, std::nullopt, 2, "  Heldout-Winner ", 2, "heldout_best"},
      {1, 0, std::nullopt, "heldout_best", 0, "heldout_best"},
      {std::nullopt, std::nullopt, 2, "train", 2, "optimization_selected"},
      {std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, "optimization_selected"},
      {7, std::nullopt, std::nullopt, "", 7, "optimization_selected"},  // stays, out of range
  };
  for (const Case& c : cases) {
    GepaRunState state;
    state.candidates = {seed("s", 0.1, 0.1), candidate("a", 0.5, 0.2), candidate("b", 0.4, 0.3)};
    state.best_candidate_index = c.best;
    state.optimization_selected_candidate_index = c.selected;
    state.heldout_best_candidate_index = c.heldout;
    const CandidateIdentitySet set = settle_delivered_candidate(state, c.rule);
    EXPECT_EQ(state.best_candidate_index, c.delivered) << c.rule;
    EXPECT_EQ(set.deployment_rule, c.canonical) << c.rule;
    EXPECT_EQ(state.deployment_rule, c.canonical);
  }
}

TEST(CandidateIdentities, TotalCostNeedsEveryCost) {
  auto ledger = [](std::vector<std::optional<double>> costs) {
    std::vector<UsageLedgerRecord> records;
    for (auto cost : costs) {
      UsageLedgerRecord record;
      record.cost_usd = cost;
      records.push_back(record);
    }
    return records;
  };
  // An empty ledger has no total, which is not the same as a total of zero.
  EXPECT_EQ(usage_ledger_total_cost(ledger({})), std::nullopt);
  EXPECT_EQ(usage_ledger_total_cost(ledger({0.5, 0.0, -0.0})), 0.5);
  EXPECT_EQ(usage_ledger_total_cost(ledger({0.5, std::nullopt})), std::nullopt);
  EXPECT_EQ(usage_ledger_total_cost(ledger({0.5, -1.0})), std::nullopt);
}

}  // namespace
}  // namespace tavro_gepa
