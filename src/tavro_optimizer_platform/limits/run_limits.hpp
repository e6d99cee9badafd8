// A run's limits in six budget dimensions, the check of a runtime effect's estimate against
// them, and the limit checks that every part of the budget ledger shares.
//
// An absent limit means no limit. An integer limit of 0 is reached at once. A cost limit is
// never held as 0, below 0 or not finite: such a configured value means "no cost limit".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/config/runtime_effect_budget_estimate.hpp"

namespace tavro_optimizer_platform {

// What the engine knows at run start; borrowed by `RunLimitsRecord::from_input`.
struct RunLimitsInput {
  std::optional<std::uint64_t> max_total_rollouts = std::nullopt;
  std::optional<double> max_cost_usd = std::nullopt;  // any value; filtered by `from_input`
  std::optional<std::uint64_t> max_time_seconds = std::nullopt;
  std::optional<std::uint64_t> max_prompt_tokens = std::nullopt;
  std::optional<std::uint64_t> max_completion_tokens = std::nullopt;
  std::optional<std::uint64_t> max_total_tokens = std::nullopt;
  std::string_view run_id;
  std::string_view stop_policy;
  const JsonObject& metadata;
  bool hard_limit = false;
};

// Schema "run_limits.v1". Its id depends on the run id alone, so recording limits again for a
// run replaces the earlier row.
struct RunLimitsRecord {
  std::string schema_version;
  std::string run_limits_id;
  std::string run_id;
  std::optional<std::uint64_t> max_total_rollouts;
  std::optional<double> max_cost_usd;
  std::optional<std::uint64_t> max_time_seconds;
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  bool hard_limit = false;
  std::string stop_policy;
  JsonObject metadata;
  std::string updated_at;

  // Keeps the cost limit only when it is finite and above 0; stamps `updated_at` from `env`.
  static RunLimitsRecord from_input(const RunLimitsInput& input, const Env& env = Env::process());

  bool operator==(const RunLimitsRecord&) const = default;

  TAVRO_RECORD(RunLimitsRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(run_limits_id).required(), TAVRO_FIELD(run_id).required(),
               max_total_rollouts, max_cost_usd, max_time_seconds, max_prompt_tokens,
               max_completion_tokens, max_total_tokens, TAVRO_FIELD(hard_limit).required(),
               TAVRO_FIELD(stop_policy).required(), metadata, TAVRO_FIELD(updated_at).required())
  static constexpr record::Options kRecordOptions{.positional = false};
};

// Fails with the configuration error "run_id={} effect_kind={} requires positive budget
// estimate for {}" naming the first limited dimension (cost, prompt, completion, total tokens,
// rollouts for "container_rollout" only, time) whose ceiling is absent or not positive; a cost
// ceiling that is not finite is refused first, whatever the limits, with "... requires finite
// budget estimate for max_cost_usd".
Result<void> validate_for_limits(const RuntimeEffectBudgetEstimate& estimate,
                                 std::string_view run_id, std::string_view effect_kind,
                                 const RunLimitsRecord& limits);

// The result of every limit check: the limit's name ("unknown_cost" when a cost limit is set
// but the spent cost is unknown), the amount asked for or used, and the amount free or the
// limit. Counts are plain decimal; costs have six decimals; "unknown" where not known.
struct BudgetLimitBreach {
  std::string limit;
  std::string requested;
  std::string available;

  bool operator==(const BudgetLimitBreach&) const = default;
};

// A cost as limit texts write it: fixed point with six decimals (1.5 -> "1.500000").
std::string budget_cost_text(double cost);

// A request check: reaching the limit already breaches (used >= limit), as does asking for
// more than what remains. A request of exactly the remainder fits.
std::optional<BudgetLimitBreach> u64_limit_breach(std::string_view name,
                                                  std::optional<std::uint64_t> limit,
                                                  std::uint64_t used, std::uint64_t requested);
// An after-the-fact check: only passing the limit (used > limit) counts.
std::optional<BudgetLimitBreach> u64_limit_exceeded(std::string_view name,
                                                    std::optional<std::uint64_t> limit,
                                                    std::uint64_t used);
// The cost version: an unknown used cost breaches as "unknown_cost" whenever a limit is set; a
// comparison with NaN never breaches.
std::optional<BudgetLimitBreach> f64_limit_exceeded(std::optional<double> limit, bool used_known,
                                                    double used);

// `OptimizerError::BudgetExceeded` carrying the run and the breach's three texts.
OptimizerError budget_exceeded_error(std::string_view run_id, const BudgetLimitBreach& breach);

// a + b, or the largest unsigned value when the sum does not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}
// a - b, or 0 when b is larger.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace tavro_optimizer_platform
