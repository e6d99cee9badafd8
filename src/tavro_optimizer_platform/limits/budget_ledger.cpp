/*
 * Condenses the budget totals of a run into a snapshot and answers from it whether a planned step
 * still fits and whether a limit has been passed. Totals are read from one six-column SQLite row
 * per side, spent and reserved, and then joined with the run's limits. Both questions work on the
 * snapshot's own fields and need no further query. Spent plus reserved counts as used throughout,
 * with saturating sums for the counts, and an unknown spent cost is kept apart from a cost of
 * zero.
 */
#include "tavro_optimizer_platform/limits/budget_ledger.hpp"

#include <sqlite3.h>

#include <cmath>

#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace tavro_optimizer_platform {

namespace {

constexpr std::string_view kWithinLimits = "within_limits";
constexpr std::string_view kExhausted = "exhausted";
constexpr std::string_view kUnknownCost = "unknown_cost";

// Without a limit there is nothing to subtract from, so the result is absent, not 0. Overuse stops
// at 0: limit 100 with 70 spent and 50 reserved leaves 0.
std::optional<std::uint64_t> remaining_of(std::optional<std::uint64_t> limit, std::uint64_t spent,
                                          std::uint64_t reserved) {
  if (!limit) return std::nullopt;
  return saturating_sub(*limit, saturating_add(spent, reserved));
}

// Reaching the limit exactly is enough, so a limit of 0 is reached before anything is spent. An
// absent limit is never reached.
bool reached(std::optional<std::uint64_t> limit, std::uint64_t spent, std::uint64_t reserved) {
  return limit && saturating_add(spent, reserved) >= *limit;
}

// max(value, 0.0) where NaN and -0.0 also give 0.0.
double floor_at_zero(double value) { return value > 0.0 ? value : 0.0; }

}  // namespace

BudgetRequest BudgetRequest::from_estimate(const RuntimeEffectBudgetEstimate& estimate) {
  BudgetRequest out;
  // A missing cost ceiling becomes 0.0 and not absent, so breach_for_request still runs its cost
  // check for such an effect and refuses it once the cost limit is reached.
  out.cost_usd = estimate.max_cost_usd.value_or(0.0);
  out.prompt_tokens = estimate.max_prompt_tokens.value_or(0);
  out.completion_tokens = estimate.max_completion_tokens.value_or(0);
  // Needs the two token counts set above. Ceilings of 800 prompt and 200 completion tokens without
  // a total give 1000.
  out.total_tokens = estimate.max_total_tokens.value_or(
      saturating_add(out.prompt_tokens, out.completion_tokens));
  out.rollouts = estimate.max_rollouts.value_or(0);
  out.wall_seconds = estimate.max_wall_seconds.value_or(0);
  return out;
}

BudgetLedgerSnapshot BudgetLedgerSnapshot::from_totals(std::string_view run_id,
                                                       const RunLimitsRecord& limits,
                                                       const BudgetLedgerTotals& spent,
                                                       const BudgetLedgerTotals& reserved,
                                                       const Env& env) {
  BudgetLedgerSnapshot out;
  out.run_id = run_id;
  out.max_cost_usd = limits.max_cost_usd;
  out.max_prompt_tokens = limits.max_prompt_tokens;
  out.max_completion_tokens = limits.max_completion_tokens;
  out.max_total_tokens = limits.max_total_tokens;
  out.max_total_rollouts = limits.max_total_rollouts;
  out.max_time_seconds = limits.max_time_seconds;
  out.hard_limit = limits.hard_limit;

  out.spent_cost_usd = spent.cost_usd;
  // The snapshot has no unknown state for the reserved cost, so an absent one is stored as 0.0;
  // the remaining cost below looks at the original optional instead.
  out.reserved_cost_usd = reserved.cost_usd.value_or(0.0);
  out.spent_prompt_tokens = spent.prompt_tokens;
  out.reserved_prompt_tokens = reserved.prompt_tokens;
  out.spent_completion_tokens = spent.completion_tokens;
  out.reserved_completion_tokens = reserved.completion_tokens;
  out.spent_total_tokens = spent.total_tokens;
  out.reserved_total_tokens = reserved.total_tokens;
  out.spent_rollouts = spent.rollouts;
  out.reserved_rollouts = reserved.rollouts;
  out.spent_wall_seconds = spent.wall_seconds;
  out.reserved_wall_seconds = reserved.wall_seconds;

  out.remaining_prompt_tokens =
      remaining_of(out.max_prompt_tokens, spent.prompt_tokens, reserved.prompt_tokens);
  out.remaining_completion_tokens =
      remaining_of(out.max_completion_tokens, spent.completion_tokens, reserved.completion_tokens);
  out.remaining_total_tokens =
      remaining_of(out.max_total_tokens, spent.total_tokens, reserved.total_tokens);
  out.remaining_rollouts = remaining_of(out.max_total_rollouts, spent.rollouts, reserved.rollouts);
  out.remaining_wall_seconds =
      remaining_of(out.max_time_seconds, spent.wall_seconds, reserved.wall_seconds);

  // One unknown side makes the difference meaningless, so the remaining cost then stays absent.
  // With both known, a limit of 2.0, 1.5 spent and 1.0 reserved gives -0.5, stored as 0.0.
  const bool costs_known = spent.cost_usd && reserved.cost_usd;
  if (out.max_cost_usd && costs_known) {
    out.remaining_cost_usd =
        floor_at_zero((*out.max_cost_usd - *spent.cost_usd) - *reserved.cost_usd);
  }

  // An unknown spent cost matters only under a cost limit, and there it outranks a count that is
  // exhausted. Without a cost limit the status rests on the counts alone.
  if (out.max_cost_usd && !spent.cost_usd) {
    out.status = kUnknownCost;
  } else {
    const bool cost_reached =
        out.max_cost_usd && costs_known && *spent.cost_usd + *reserved.cost_usd >= *out.max_cost_usd;
    // One reached limit is enough. 60 spent and 40 reserved against 100 is already exhausted,
    // although open reservations may later give part of it back.
    const bool any_reached =
        cost_reached ||
        reached(out.max_prompt_tokens, spent.prompt_tokens, reserved.prompt_tokens) ||
        reached(out.max_completion_tokens, spent.completion_tokens, reserved.completion_tokens) ||
        reached(out.max_total_tokens, spent.total_tokens, reserved.total_tokens) ||
        reached(out.max_total_rollouts, spent.rollouts, reserved.rollouts) ||
        reached(out.max_time_seconds, spent.wall_seconds, reserved.wall_seconds);
    out.status = any_reached ? kExhausted : kWithinLimits;
  }
  out.recorded_at = now_rfc3339(env);
  return out;
}

// Checks run in a fixed order and the first breach is returned, so a request over several limits
// reports just one of them.
std::optional<BudgetLimitBreach> BudgetLedgerSnapshot::breach_for_request(
    const BudgetRequest& request) const {
  if (max_cost_usd) {
    // With a cost limit set and the spent cost unknown, no request can be shown to fit, so each is
    // refused, even one that asks for no cost.
    if (!spent_cost_usd) {
      return BudgetLimitBreach{
          std::string(kUnknownCost),
          request.cost_usd ? budget_cost_text(*request.cost_usd) : std::string("unknown"),
          "unknown"};
    }
    if (request.cost_usd) {
      const double used = *spent_cost_usd + reserved_cost_usd;
      const double remaining = floor_at_zero(*max_cost_usd - used);
      // Written as a negated less-than so that a NaN sum is refused too. With limit 1.0, 0.5 spent
      // and 0.25 reserved, a request for 0.25 fits and one for 0.5 is refused with 0.25 remaining.
      if (!(used < *max_cost_usd) || *request.cost_usd > remaining) {
        return BudgetLimitBreach{"max_cost_usd", budget_cost_text(*request.cost_usd),
                                 budget_cost_text(remaining)};
      }
    }
  }
  if (auto b = u64_limit_breach("max_prompt_tokens", max_prompt_tokens,
                                saturating_add(spent_prompt_tokens, reserved_prompt_tokens),
                                request.prompt_tokens)) {
    return b;
  }
  if (auto b = u64_limit_breach("max_completion_tokens", max_completion_tokens,
                                saturating_add(spent_completion_tokens, reserved_completion_tokens),
                                request.completion_tokens)) {
    return b;
  }
  if (auto b = u64_limit_breach("max_total_tokens", max_total_tokens,
                                saturating_add(spent_total_tokens, reserved_total_tokens),
                                request.total_tokens)) {
    return b;
  }
  if (auto b = u64_limit_breach("max_total_rollouts", max_total_rollouts,
                                saturating_add(spent_rollouts, reserved_rollouts),
                                request.rollouts)) {
    return b;
  }
  return u64_limit_breach("max_time_seconds", max_time_seconds,
                          saturating_add(spent_wall_seconds, reserved_wall_seconds),
                          request.wall_seconds);
}

// Asks about use that has already happened, so no request is added. It reads the amounts and
// limits directly and not the status word, which turns to exhausted as soon as a limit is reached.
std::optional<BudgetLimitBreach> BudgetLedgerSnapshot::exceeded_limit() const {
  // The flag passes on whether the spent cost is known, because the sum beside it puts 0.0 in
  // place of an unknown one.
  if (auto b = f64_limit_exceeded(max_cost_usd, spent_cost_usd.has_value(),
                                  spent_cost_usd.value_or(0.0) + reserved_cost_usd)) {
    return b;
  }
  if (auto b = u64_limit_exceeded("max_prompt_tokens", max_prompt_tokens,
                                  saturating_add(spent_prompt_tokens, reserved_prompt_tokens))) {
    return b;
  }
  if (auto b = u64_limit_exceeded(
          "max_completion_tokens", max_completion_tokens,
          saturating_add(spent_completion_tokens, reserved_completion_tokens))) {
    return b;
  }
  if (auto b = u64_limit_exceeded("max_total_tokens", max_total_tokens,
                                  saturating_add(spent_total_tokens, reserved_total_tokens))) {
    return b;
  }
  if (auto b = u64_limit_exceeded("max_total_rollouts", max_total_rollouts,
                                  saturating_add(spent_rollouts, reserved_rollouts))) {
    return b;
  }
  return u64_limit_exceeded("max_time_seconds", max_time_seconds,
                            saturating_add(spent_wall_seconds, reserved_wall_seconds));
}

Result<BudgetLedgerTotals> read_budget_ledger_totals(const SqliteStatement& row,
                                                     BudgetLedgerSide side) {
  // The columns are read by position, so a row of another width is rejected before any value is
  // taken.
  if (row.column_count() != 6) {
    return fail(sqlite_error(SQLITE_MISMATCH, "budget ledger totals row must have 6 columns, found " +
                                                  std::to_string(row.column_count())));
  }
  BudgetLedgerTotals out;
  // Only a spent cost may be NULL and is then left absent. On the reserved side the column is read
  // regardless, so a NULL there surfaces as an error.
  if (side == BudgetLedgerSide::Reserved || row.column_type(0) != SqliteType::Null) {
    out.cost_usd = TAVRO_TRY(row.column_double(0));
  }
  // The order must match columns 1 to 5 of the query, since the loop pairs them by index alone.
  std::uint64_t* counts[] = {&out.prompt_tokens, &out.completion_tokens, &out.total_tokens,
                             &out.rollouts, &out.wall_seconds};
  for (int column = 1; column <= 5; ++column) {
    // Casting a negative sum directly would wrap, -1 becoming the largest 64-bit value, and would
    // exhaust whichever limit it is held against.
    const std::int64_t value = TAVRO_TRY(row.column_int64(column));
    *counts[column - 1] = value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  return out;
}

}  // namespace tavro_optimizer_platform
