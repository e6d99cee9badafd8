// The budget ledger of a run condensed into one snapshot: spent amounts (the sums of its
// commits), reserved amounts (the sums of its open reservations), the limits and what remains,
// with one status word; and the two questions the engine asks of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/config/runtime_effect_budget_estimate.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"

namespace tavro_optimizer_platform {

class SqliteStatement;

// The summed amounts of one side of the ledger. An absent cost means the cost is unknown.
struct BudgetLedgerTotals {
  std::optional<double> cost_usd;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t rollouts = 0;
  std::uint64_t wall_seconds = 0;

  bool operator==(const BudgetLedgerTotals&) const = default;
};

// The demand of one planned step. An absent cost means the step declares none.
struct BudgetRequest {
  std::optional<double> cost_usd;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t rollouts = 0;
  std::uint64_t wall_seconds = 0;

  // The request of an effect about to be recorded: the cost is always present (0.0 when the
  // estimate has none), absent counts are 0, and the total is the estimate's or the saturating
  // sum of prompt and completion.
  static BudgetRequest from_estimate(const RuntimeEffectBudgetEstimate& estimate);
};

struct BudgetLedgerSnapshot {
  std::string run_id;
  std::optional<double> spent_cost_usd;  // absent: unknown
  double reserved_cost_usd = 0.0;
  std::uint64_t spent_prompt_tokens = 0;
  std::uint64_t reserved_prompt_tokens = 0;
  std::uint64_t spent_completion_tokens = 0;
  std::uint64_t reserved_completion_tokens = 0;
  std::uint64_t spent_total_tokens = 0;
  std::uint64_t reserved_total_tokens = 0;
  std::uint64_t spent_rollouts = 0;
  std::uint64_t reserved_rollouts = 0;
  std::uint64_t spent_wall_seconds = 0;
  std::uint64_t reserved_wall_seconds = 0;
  std::optional<double> max_cost_usd;
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<std::uint64_t> max_total_rollouts;
  std::optional<std::uint64_t> max_time_seconds;
  // Absent where there is no limit (and for the cost, where a cost is unknown): unlimited.
  std::optional<double> remaining_cost_usd;
  std::optional<std::uint64_t> remaining_prompt_tokens;
  std::optional<std::uint64_t> remaining_completion_tokens;
  std::optional<std::uint64_t> remaining_total_tokens;
  std::optional<std::uint64_t> remaining_rollouts;
  std::optional<std::uint64_t> remaining_wall_seconds;
  bool hard_limit = false;
  std::string status;  // "within_limits", "exhausted" or "unknown_cost"
  std::string recorded_at;

  // Never fails; stamps `recorded_at` from `env`.
  static BudgetLedgerSnapshot from_totals(std::string_view run_id, const RunLimitsRecord& limits,
                                          const BudgetLedgerTotals& spent,
                                          const BudgetLedgerTotals& reserved,
                                          const Env& env = Env::process());

  // The first limit the request would breach, counting a limit reached by spent plus reserved
  // as breached whatever is asked; order: cost, prompt, completion, total tokens, rollouts, time.
  std::optional<BudgetLimitBreach> breach_for_request(const BudgetRequest& request) const;
  // The first limit already passed (reaching it is not enough), in the same order.
  std::optional<BudgetLimitBreach> exceeded_limit() const;

  bool operator==(const BudgetLedgerSnapshot&) const = default;

  TAVRO_RECORD(BudgetLedgerSnapshot, TAVRO_FIELD(run_id).required(), spent_cost_usd,
               TAVRO_FIELD(reserved_cost_usd).required(),
               TAVRO_FIELD(spent_prompt_tokens).required(),
               TAVRO_FIELD(reserved_prompt_tokens).required(),
               TAVRO_FIELD(spent_completion_tokens).required(),
               TAVRO_FIELD(reserved_completion_tokens).required(),
               TAVRO_FIELD(spent_total_tokens).required(),
               TAVRO_FIELD(reserved_total_tokens).required(),
               TAVRO_FIELD(spent_rollouts).required(), TAVRO_FIELD(reserved_rollouts).required(),
               TAVRO_FIELD(spent_wall_seconds).required(),
               TAVRO_FIELD(reserved_wall_seconds).required(), max_cost_usd, max_prompt_tokens,
               max_completion_tokens, max_total_tokens, max_total_rollouts, max_time_seconds,
               remaining_cost_usd, remaining_prompt_tokens, remaining_completion_tokens,
               remaining_total_tokens, remaining_rollouts, remaining_wall_seconds,
               TAVRO_FIELD(hard_limit).required(), TAVRO_FIELD(status).required(),
               TAVRO_FIELD(recorded_at).required())
  static constexpr record::Options kRecordOptions{.positional = false};
};

// The two row shapes of the ledger's aggregate queries.
enum class BudgetLedgerSide {
  Spent,     // column 0 a nullable real: NULL is an unknown cost
  Reserved,  // column 0 a real that is never NULL
};

// Reads the current row of `row`: exactly six columns (cost, prompt, completion, total tokens,
// rollouts, wall seconds). An integer cost is taken as a real; a negative count reads as 0.
// Fails with `OptimizerError::Sqlite` on a text anywhere, a NULL or a real where a count is
// read, a NULL reserved cost, or another number of columns.
Result<BudgetLedgerTotals> read_budget_ledger_totals(const SqliteStatement& row,
                                                     BudgetLedgerSide side);

}  // namespace tavro_optimizer_platform
