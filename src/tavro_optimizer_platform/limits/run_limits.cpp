/*
 * Turns a run's configured limits into the record that is stored, checks an effect's estimate
 * against that record, and compares amounts used with single limits. `from_input` drops unusable
 * cost limits, so the later checks need only ask whether a limit is present. `validate_for_limits`
 * judges the estimate alone and knows nothing of what was spent; the `u64_` and `f64_` checks take
 * the spent amounts from their caller. A breach they return is plain text, ready for
 * `budget_exceeded_error`.
 */
#include "tavro_optimizer_platform/limits/run_limits.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/time.hpp"

namespace tavro_optimizer_platform {

namespace {

OptimizerError estimate_error(std::string_view run_id, std::string_view effect_kind,
                              std::string_view what, std::string_view limit_name) {
  return OptimizerError::config(fmt::format("run_id={} effect_kind={} requires {} budget estimate for {}",
                                            run_id, effect_kind, what, limit_name));
}

// A ceiling of 0 counts as missing, because it would reserve nothing against the limit.
bool positive(std::optional<std::uint64_t> value) { return value && *value != 0; }

}  // namespace

RunLimitsRecord RunLimitsRecord::from_input(const RunLimitsInput& input, const Env& env) {
  RunLimitsRecord out;
  out.schema_version = "run_limits.v1";
  out.run_limits_id = "run_limits_";
  out.run_limits_id.append(input.run_id);
  out.run_id = input.run_id;
  out.max_total_rollouts = input.max_total_rollouts;
  out.max_time_seconds = input.max_time_seconds;
  out.max_prompt_tokens = input.max_prompt_tokens;
  out.max_completion_tokens = input.max_completion_tokens;
  out.max_total_tokens = input.max_total_tokens;
  out.hard_limit = input.hard_limit;
  out.stop_policy = input.stop_policy;
  out.metadata = input.metadata;
  // An infinite limit is no limit, and would not survive the JSON form (written as null).
  if (input.max_cost_usd && std::isfinite(*input.max_cost_usd) && *input.max_cost_usd > 0.0) {
    out.max_cost_usd = input.max_cost_usd;
  }
  out.updated_at = now_rfc3339(env);
  return out;
}

Result<void> validate_for_limits(const RuntimeEffectBudgetEstimate& estimate,
                                 std::string_view run_id, std::string_view effect_kind,
                                 const RunLimitsRecord& limits) {
  // A NaN or infinite ceiling would reserve nothing (NaN) or break the stored ledger (inf).
  if (estimate.max_cost_usd && !std::isfinite(*estimate.max_cost_usd)) {
    return fail(estimate_error(run_id, effect_kind, "finite", "max_cost_usd"));
  }
  auto missing = [&](std::string_view limit_name) {
    return fail(estimate_error(run_id, effect_kind, "positive", limit_name));
  };
  // Written as a negation so that an absent, zero or negative ceiling all fail in one test.
  if (limits.max_cost_usd && !(estimate.max_cost_usd && *estimate.max_cost_usd > 0.0)) {
    return missing("max_cost_usd");
  }
  if (limits.max_prompt_tokens && !positive(estimate.max_prompt_tokens)) {
    return missing("max_prompt_tokens");
  }
  if (limits.max_completion_tokens && !positive(estimate.max_completion_tokens)) {
    return missing("max_completion_tokens");
  }
  // A total left out is derived from its parts: 1000 prompt and 500 completion tokens give 1500. A
  // total given as 0 is not replaced by the sum and fails.
  if (limits.max_total_tokens) {
    std::optional<std::uint64_t> total = estimate.max_total_tokens;
    if (!total && estimate.max_prompt_tokens && estimate.max_completion_tokens) {
      // The sum saturates because a wrapped one could come out as 0 or as a tiny ceiling.
      total = saturating_add(*estimate.max_prompt_tokens, *estimate.max_completion_tokens);
    }
    if (!positive(total)) return missing("max_total_tokens");
  }
  if (limits.max_total_rollouts && effect_kind == "container_rollout" &&
      !positive(estimate.max_rollouts)) {
    return missing("max_total_rollouts");
  }
  if (limits.max_time_seconds && !positive(estimate.max_wall_seconds)) {
    return missing("max_time_seconds");
  }
  return {};
}

// Amounts that differ by less than the sixth decimal read alike: 1.0000001 over a limit of 1 gives
// "1.000000" twice.
std::string budget_cost_text(double cost) { return fmt::format("{:.6f}", cost); }

std::optional<BudgetLimitBreach> u64_limit_breach(std::string_view name,
                                                  std::optional<std::uint64_t> limit,
                                                  std::uint64_t used, std::uint64_t requested) {
  if (!limit) return std::nullopt;
  const std::uint64_t remaining = saturating_sub(*limit, used);
  // With a limit of 10 and 7 used, 3 remain: a request of 3 fits, and 4 breaches with the texts
  // "4" and "3". The first test matters for a request of 0, which would otherwise pass once 10 of
  // 10 are used.
  if (used < *limit && requested <= remaining) return std::nullopt;
  return BudgetLimitBreach{std::string(name), std::to_string(requested), std::to_string(remaining)};
}

std::optional<BudgetLimitBreach> u64_limit_exceeded(std::string_view name,
                                                    std::optional<std::uint64_t> limit,
                                                    std::uint64_t used) {
  // 10 used of 10 passes; 11 gives "11" and "10". The last text is the whole limit here, not a
  // remainder.
  if (!limit || used <= *limit) return std::nullopt;
  return BudgetLimitBreach{std::string(name), std::to_string(used), std::to_string(*limit)};
}

std::optional<BudgetLimitBreach> f64_limit_exceeded(std::optional<double> limit, bool used_known,
                                                    double used) {
  if (!limit) return std::nullopt;
  // Tested before the amount is compared, so `used` has no meaning to keep when `used_known` is
  // false.
  if (!used_known) return BudgetLimitBreach{"unknown_cost", "unknown", budget_cost_text(*limit)};
  // The negated form lets a NaN through; rewritten as `used <= *limit` it would report a breach.
  if (!(used > *limit)) return std::nullopt;
  return BudgetLimitBreach{"max_cost_usd", budget_cost_text(used), budget_cost_text(*limit)};
}

OptimizerError budget_exceeded_error(std::string_view run_id, const BudgetLimitBreach& breach) {
  return OptimizerError::BudgetExceeded{std::string(run_id), breach.limit, breach.requested,
                                        breach.available};
}

}  // namespace tavro_optimizer_platform
