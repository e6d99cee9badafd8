/*
 * Checks how a budget ledger snapshot turns limits plus spent and reserved totals into a status,
 * remaining amounts and named breaches. A table of cases built by small helpers drives the main
 * test, which puts the same questions to the snapshot and to a copy read back from its JSON form.
 * The other tests pin the JSON keys and their order, the errors for missing keys, the step from an
 * estimate to a request, and the strict reading of a six-column SQL row into totals.
 */
#include "tavro_optimizer_platform/limits/budget_ledger.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "limits_test_support.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace tavro_optimizer_platform {
namespace {

using Breach = std::optional<BudgetLimitBreach>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The one token argument fills the prompt and completion counts, and their doubled value fills the
// total: 3 gives 3, 3 and 6. With UINT64_MAX the doubling wraps, which does not matter in the
// saturated case because that case sets no total limit.
BudgetLedgerTotals totals(std::optional<double> cost, std::uint64_t tokens = 0,
                          std::uint64_t rollouts = 0, std::uint64_t wall = 0) {
  return {cost, tokens, tokens, 2 * tokens, rollouts, wall};
}

// All three token amounts are zero, so a token limit can refuse such a request only once nothing
// of that limit is left.
BudgetRequest request(std::optional<double> cost, std::uint64_t rollouts = 0,
                      std::uint64_t wall = 0) {
  return {cost, 0, 0, 0, rollouts, wall};
}

// Cases are filled by position, so a new field has to go at the end or be added to each row of the
// table.
struct LedgerCase {
  std::string name;
  RunLimitsRecord limits;
  BudgetLedgerTotals spent;
  BudgetLedgerTotals reserved;
  std::string status;
  // Empty when there is no cost limit or when the spent cost is unknown. Past the limit it stays
  // at 0.0 and does not turn negative: 4.5 + 1.0 against 5.0 gives 0.0.
  std::optional<double> remaining_cost;
  std::optional<std::uint64_t> remaining_rollouts;
  BudgetRequest request;
  // Expected answer for the request above: limit name, requested amount and available amount, both
  // as text, with costs printed to six decimals.
  Breach breach;
  // Set when spent plus reserved is beyond a limit, not when it only meets it: 8 + 4 of 10
  // rollouts gives "12" against "10", while 6 + 4 gives nothing. An unknown cost under a cost
  // limit is reported here too.
  Breach exceeded;
};

// Limits that are not passed stay empty, which means unlimited. That differs from a limit of 0,
// which is reached before anything has been spent.
RunLimitsRecord limits(std::optional<double> cost, std::optional<std::uint64_t> rollouts,
                       std::optional<std::uint64_t> time = std::nullopt,
                       std::optional<std::uint64_t> prompt = std::nullopt) {
  RunLimitsRecord out;
  out.run_id = "r1";
  out.max_cost_usd = cost;
  out.max_total_rollouts = rollouts;
  out.max_time_seconds = time;
  out.max_prompt_tokens = prompt;
  return out;
}

std::vector<LedgerCase> ledger_cases() {
  // Neighbouring rows differ in one input to show where a rule flips. With 10 rollouts allowed, 6
  // spent and 3 reserved, one is left, so a request for 1 passes and one for 2 is refused; at 6 +
  // 4 even a request for 0 is refused. Once the cost is used up, a request costing 0.0 is refused,
  // but one that declares no cost is not. In the saturated row UINT64_MAX + 1 stays at the maximum
  // and counts as reached; a wrapped sum would be 0 and look unspent.
  return {
      {"no limits, unknown cost", limits(std::nullopt, std::nullopt), totals(std::nullopt, 9, 9),
       totals(1.0, 9, 9), "within_limits", std::nullopt, std::nullopt,
       request(100.0, 100, 100), std::nullopt, std::nullopt},
      {"rollouts reached", limits(std::nullopt, 10), totals(0.0, 0, 6), totals(0.0, 0, 4),
       "exhausted", std::nullopt, 0, request(std::nullopt, 0),
       BudgetLimitBreach{"max_total_rollouts", "0", "0"}, std::nullopt},
      {"one rollout left fits one", limits(std::nullopt, 10), totals(0.0, 0, 6),
       totals(0.0, 0, 3), "within_limits", std::nullopt, 1, request(std::nullopt, 1),
       std::nullopt, std::nullopt},
      {"one rollout left refuses two", limits(std::nullopt, 10), totals(0.0, 0, 6),
       totals(0.0, 0, 3), "within_limits", std::nullopt, 1, request(std::nullopt, 2),
       BudgetLimitBreach{"max_total_rollouts", "2", "1"}, std::nullopt},
      {"rollouts passed", limits(std::nullopt, 10), totals(0.0, 0, 8), totals(0.0, 0, 4),
       "exhausted", std::nullopt, 0, request(std::nullopt),
       BudgetLimitBreach{"max_total_rollouts", "0", "0"},
       BudgetLimitBreach{"max_total_rollouts", "12", "10"}},
      {"unknown cost wins over a reached limit", limits(5.0, 10), totals(std::nullopt, 0, 10),
       totals(0.0), "unknown_cost", std::nullopt, 0, request(0.0),
       BudgetLimitBreach{"unknown_cost", "0.000000", "unknown"},
       BudgetLimitBreach{"unknown_cost", "unknown", "5.000000"}},
      {"unknown cost, request without cost", limits(5.0, std::nullopt), totals(std::nullopt),
       totals(0.0), "unknown_cost", std::nullopt, std::nullopt, request(std::nullopt),
       BudgetLimitBreach{"unknown_cost", "unknown", "unknown"},
       BudgetLimitBreach{"unknown_cost", "unknown", "5.000000"}},
      {"unknown cost ignored without a cost limit", limits(std::nullopt, 10),
       totals(std::nullopt, 0, 2), totals(0.0), "within_limits", std::nullopt, 8,
       request(1.0, 1), std::nullopt, std::nullopt},
      {"cost reached, zero cost request", limits(5.0, std::nullopt), totals(4.0), totals(1.0),
       "exhausted", 0.0, std::nullopt, request(0.0),
       BudgetLimitBreach{"max_cost_usd", "0.000000", "0.000000"}, std::nullopt},
      {"cost reached, request declares no cost", limits(5.0, std::nullopt), totals(4.0),
       totals(1.0), "exhausted", 0.0, std::nullopt, request(std::nullopt), std::nullopt,
       std::nullopt},
      {"cost passed", limits(5.0, std::nullopt), totals(4.5), totals(1.0), "exhausted", 0.0,
       std::nullopt, request(std::nullopt), std::nullopt,
       BudgetLimitBreach{"max_cost_usd", "5.500000", "5.000000"}},
      {"cost fits exactly", limits(5.0, std::nullopt), totals(1.0), totals(2.0), "within_limits",
       2.0, std::nullopt, request(2.0), std::nullopt, std::nullopt},
      {"cost one step too far", limits(5.0, std::nullopt), totals(1.0), totals(2.0),
       "within_limits", 2.0, std::nullopt, request(2.5),
       BudgetLimitBreach{"max_cost_usd", "2.500000", "2.000000"}, std::nullopt},
      {"NaN request never passes the remainder test", limits(5.0, std::nullopt), totals(1.0),
       totals(2.0), "within_limits", 2.0, std::nullopt, request(kNaN), std::nullopt,
       std::nullopt},
      {"time reached, cost not consulted", limits(std::nullopt, std::nullopt, 60),
       totals(std::nullopt, 0, 0, 50), totals(0.0, 0, 0, 10), "exhausted", std::nullopt,
       std::nullopt, request(std::nullopt, 0, 0),
       BudgetLimitBreach{"max_time_seconds", "0", "0"}, std::nullopt},
      {"zero limit is reached at once", limits(std::nullopt, 0), totals(0.0), totals(0.0),
       "exhausted", std::nullopt, 0, request(std::nullopt),
       BudgetLimitBreach{"max_total_rollouts", "0", "0"}, std::nullopt},
      {"saturated sums", limits(std::nullopt, UINT64_MAX, std::nullopt, UINT64_MAX),
       totals(0.0, UINT64_MAX, UINT64_MAX), totals(0.0, 1, 1), "exhausted", std::nullopt, 0,
       request(std::nullopt),
       BudgetLimitBreach{"max_prompt_tokens", "0", "0"}, std::nullopt},
      {"empty ledger", limits(2.0, 10, 60, 100), totals(0.0), totals(0.0), "within_limits", 2.0,
       10, request(2.0, 10, 60), std::nullopt, std::nullopt},
  };
}

TEST(BudgetLedgerSnapshot, StatusRemainingBreachAndExceeded) {
  FakeEnv env;
  // Set before any snapshot is made, since recorded_at is taken from this environment.
  limits_test::start_clock(env);
  for (const LedgerCase& c : ledger_cases()) {
    const auto snapshot = BudgetLedgerSnapshot::from_totals("r1", c.limits, c.spent, c.reserved, env);
    EXPECT_EQ(snapshot.status, c.status) << c.name;
    // Exact comparison works here because the costs in the table, such as 5.0 - 3.0, have exact
    // binary values.
    EXPECT_EQ(snapshot.remaining_cost_usd, c.remaining_cost) << c.name;
    EXPECT_EQ(snapshot.remaining_rollouts, c.remaining_rollouts) << c.name;
    EXPECT_EQ(snapshot.breach_for_request(c.request), c.breach) << c.name;
    EXPECT_EQ(snapshot.exceeded_limit(), c.exceeded) << c.name;

    // Read back from its JSON form, the snapshot answers alike.
    auto read = record::from_json_text<BudgetLedgerSnapshot>(
        write_canonical(record::to_json(snapshot)));
    // A failed read has no value to dereference below, so this stops the whole table and not just
    // the current case.
    ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
    // The NaN of one case sits in the request and never enters the snapshot; a NaN field would
    // make this equality fail.
    EXPECT_EQ(*read, snapshot) << c.name;
    EXPECT_EQ(read->breach_for_request(c.request), c.breach) << c.name;
    EXPECT_EQ(read->exceeded_limit(), c.exceeded) << c.name;
  }
}

TEST(BudgetLedgerSnapshot, JsonFormHas28KeysInOrderWithNulls) {
  FakeEnv env;
  limits_test::start_clock(env);
  // Both sides are given without a cost, yet only the spent side keeps it as null; the reserved
  // cost becomes 0.0. Together with the 5.0 limit, the unknown spent cost gives "unknown_cost",
  // while rollouts are still worked out as 10 - 2 - 1 = 7.
  const auto snapshot = BudgetLedgerSnapshot::from_totals(
      "r1", limits(5.0, 10), totals(std::nullopt, 3, 2, 7), totals(std::nullopt, 1, 1, 1), env);
  // Comparing the text, not parsed JSON, is what fixes the key order and the form of numbers, such
  // as 5.0 and not 5.
  EXPECT_EQ(record::to_ordered_text(snapshot),
            R"({"run_id":"r1","spent_cost_usd":null,"reserved_cost_usd":0.0,)"
            R"("spent_prompt_tokens":3,"reserved_prompt_tokens":1,"spent_completion_tokens":3,)"
            R"("reserved_completion_tokens":1,"spent_total_tokens":6,"reserved_total_tokens":2,)"
            R"("spent_rollouts":2,"reserved_rollouts":1,"spent_wall_seconds":7,)"
            R"("reserved_wall_seconds":1,"max_cost_usd":5.0,"max_prompt_tokens":null,)"
            R"("max_completion_tokens":null,"max_total_tokens":null,"max_total_rollouts":10,)"
            R"("max_time_seconds":null,"remaining_cost_usd":null,"remaining_prompt_tokens":null,)"
            R"("remaining_completion_tokens":null,"remaining_total_tokens":null,)"
            R"("remaining_rollouts":7,"remaining_wall_seconds":null,"hard_limit":false,)"
            R"("status":"unknown_cost","recorded_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(record::to_json(snapshot).size(), 28u);
}

TEST(BudgetLedgerSnapshot, ReaderNamesTheMissingKey) {
  Json full = record::to_json(BudgetLedgerSnapshot{});
  for (const std::string key : {"run_id", "reserved_cost_usd", "spent_wall_seconds", "hard_limit",
                                "status", "recorded_at"}) {
    // A fresh copy for each key, so the error can only be about the key just removed.
    Json partial = full;
    partial.erase(key);
    auto read = record::from_json_text<BudgetLedgerSnapshot>(write_canonical(partial));
    ASSERT_FALSE(read) << key;
    EXPECT_NE(read.error().to_string().find("missing field `" + key + "`"), std::string::npos)
        << read.error().to_string();
  }
  // Keys whose value may be null may also be absent. All three are removed from one copy, and the
  // read must still succeed.
  Json optional_gone = full;
  for (const char* key : {"spent_cost_usd", "max_cost_usd", "remaining_rollouts"}) {
    optional_gone.erase(key);
  }
  EXPECT_TRUE(record::from_json_text<BudgetLedgerSnapshot>(write_canonical(optional_gone)));
}

TEST(BudgetRequest, FromEstimateFillsTheCostAndTheTotal) {
  RuntimeEffectBudgetEstimate e;
  // The estimate has no total yet, so the request adds prompt and completion tokens: UINT64_MAX +
  // 5 has to stay at UINT64_MAX, as a wrapped sum would be 4 and pass nearly any limit.
  e.max_prompt_tokens = UINT64_MAX;
  e.max_completion_tokens = 5;
  e.max_rollouts = 3;
  const BudgetRequest r = BudgetRequest::from_estimate(e);
  // A missing cost becomes 0.0 and not an empty value. The request therefore counts as declaring a
  // cost and is refused once a cost limit is used up.
  EXPECT_EQ(r.cost_usd, 0.0);
  EXPECT_EQ(r.total_tokens, UINT64_MAX);
  EXPECT_EQ(r.rollouts, 3u);
  EXPECT_EQ(r.wall_seconds, 0u);
  // An explicit total wins over the sum, even when it is smaller than the prompt ceiling alone.
  e.max_total_tokens = 7;
  e.max_cost_usd = 0.25;
  EXPECT_EQ(BudgetRequest::from_estimate(e).total_tokens, 7u);
  EXPECT_EQ(BudgetRequest::from_estimate(e).cost_usd, 0.25);
}

class TotalsRowTest : public test_support::TempDirTest {
 protected:
  // Runs a SELECT of literals, so no table is needed, and moves to its row before handing it over,
  // because columns can be read only after a step has produced a row.
  Result<BudgetLedgerTotals> read_row(std::string_view select, BudgetLedgerSide side) {
    auto db = SqliteConnection::open(dir_ / "rows.sqlite");
    EXPECT_TRUE(db);
    auto row = TAVRO_TRY(db->prepare(select));
    EXPECT_TRUE(*row.step());
    return read_budget_ledger_totals(row, side);
  }
};

TEST_F(TotalsRowTest, ReadsBothShapesAndRefusesWrongColumns) {
  using S = BudgetLedgerSide;
  // Column order is cost, prompt, completion, total, rollouts, wall seconds. A NULL cost on the
  // spent side means unknown, not zero.
  EXPECT_EQ(*read_row("SELECT NULL, 1, 2, 3, 4, 5", S::Spent),
            (BudgetLedgerTotals{std::nullopt, 1, 2, 3, 4, 5}));
  // An integer cost is accepted as a real, and negative counts become 0, here -1 and -9.
  EXPECT_EQ(*read_row("SELECT 2, -1, 0, -9, 4, 5", S::Spent),
            (BudgetLedgerTotals{2.0, 0, 0, 0, 4, 5}));
  EXPECT_EQ(*read_row("SELECT 0.5, 1, 2, 3, 4, 5", S::Reserved),
            (BudgetLedgerTotals{0.5, 1, 2, 3, 4, 5}));
  // A NULL cost is refused on the reserved side only. Counts must be integers, so 1.5, NULL and
  // the text '5' all fail, and a row of five columns is refused as well. SQLite's own accessors
  // would quietly convert such values, which makes the type check necessary.
  const std::pair<std::string_view, S> refused[] = {
      {"SELECT NULL, 1, 2, 3, 4, 5", S::Reserved},
      {"SELECT 0.0, 1.5, 2, 3, 4, 5", S::Spent},
      {"SELECT 0.0, 1, NULL, 3, 4, 5", S::Spent},
      {"SELECT 'x', 1, 2, 3, 4, 5", S::Spent},
      {"SELECT 0.0, 1, 2, 3, 4, '5'", S::Reserved},
      {"SELECT 0.0, 1, 2, 3, 4", S::Reserved},
  };
  for (const auto& [select, side] : refused) {
    auto read = read_row(select, side);
    ASSERT_FALSE(read) << select;
    EXPECT_TRUE(read.error().is<OptimizerError::Sqlite>()) << select;
  }
}

}  // namespace
}  // namespace tavro_optimizer_platform
