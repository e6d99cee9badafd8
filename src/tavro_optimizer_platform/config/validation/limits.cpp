/*
 * Checks the spending limits of a GEPA run and the estimates that go with them.
 * validate_gepa_limits first tests the numbers one by one, where an unset optional passes, then
 * hands over to validate_gepa_limit_config, which tests them against each other: a configured cap
 * needs positive estimates for the work it bounds. The first rule that fails ends the check, so
 * the order of the statements decides which message the user sees.
 */
#include <optional>
#include <utility>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/validation/gepa.hpp"
#include "tavro_optimizer_platform/config/validation/rules.hpp"

namespace tavro_optimizer_platform {

using namespace config_rules;

namespace {

// Stricter than `positive`, which lets an unset value pass: here unset and 0 both give false.
bool set_and_positive(const std::optional<std::uint64_t>& value) { return value && *value != 0; }
bool set_and_positive(const std::optional<double>& value) { return value && is_positive(*value); }

// T picks the overload of set_and_positive. Both overloads must stay declared above this template:
// for optionals of built-in types, argument-dependent lookup does not search this namespace, so
// one declared later would not be found.
template <typename T>
Result<void> estimate_required(std::string_view key, const std::optional<T>& estimate) {
  if (set_and_positive(estimate)) return {};
  return refuse("{} is required and must be positive when the corresponding hard limit is set",
                key);
}

bool has_token_estimate(const std::optional<std::uint64_t>& total,
                        const std::optional<std::uint64_t>& prompt,
                        const std::optional<std::uint64_t>& completion) {
  // A total of 0 does not settle the matter: with total 0, prompt 300 and completion unset, the
  // test below still gives true.
  if (set_and_positive(total)) return true;
  // Their sum is above 0 exactly when one of them is; adding could wrap around to 0.
  return prompt.value_or(0) != 0 || completion.value_or(0) != 0;
}

// `which` names a whole step instead of one key, because several settings can satisfy the rule.
Result<void> token_estimate_required(std::string_view which, bool present) {
  if (present) return {};
  return refuse(
      "{} requires either a positive total token estimate or positive prompt/completion "
      "estimates when gepa.max_total_tokens is set",
      which);
}

}  // namespace

Result<void> validate_gepa_limits(const GepaConfig& gepa) {
  TAVRO_TRY_VOID(finite_non_negative("gepa.max_cost_usd", gepa.max_cost_usd));
  const std::pair<std::string_view, std::optional<std::uint64_t>> first_counts[] = {
      {"gepa.max_time_seconds", gepa.max_time_seconds},
      {"gepa.max_prompt_tokens", gepa.max_prompt_tokens},
      {"gepa.max_completion_tokens", gepa.max_completion_tokens},
      {"gepa.max_total_tokens", gepa.max_total_tokens},
  };
  const std::pair<std::string_view, std::optional<double>> costs[] = {
      {"gepa.proposer_estimated_cost_usd", gepa.proposer_estimated_cost_usd},
      {"gepa.rollout_estimated_cost_usd", gepa.rollout_estimated_cost_usd},
  };
  const std::pair<std::string_view, std::optional<std::uint64_t>> estimates[] = {
      {"gepa.proposer_estimated_prompt_tokens", gepa.proposer_estimated_prompt_tokens},
      {"gepa.proposer_estimated_completion_tokens", gepa.proposer_estimated_completion_tokens},
      {"gepa.proposer_estimated_total_tokens", gepa.proposer_estimated_total_tokens},
      {"gepa.rollout_estimated_prompt_tokens", gepa.rollout_estimated_prompt_tokens},
      {"gepa.rollout_estimated_completion_tokens", gepa.rollout_estimated_completion_tokens},
      {"gepa.rollout_estimated_total_tokens", gepa.rollout_estimated_total_tokens},
      {"gepa.rollout_estimated_wall_seconds", gepa.rollout_estimated_wall_seconds},
  };
  // These loops use the optional overloads of `positive`, so a missing setting passes and an
  // explicit 0 is refused.
  for (const auto& [key, value] : first_counts) TAVRO_TRY_VOID(positive(key, value));
  for (const auto& [key, value] : costs) TAVRO_TRY_VOID(positive(key, value));
  for (const auto& [key, value] : estimates) TAVRO_TRY_VOID(positive(key, value));
  TAVRO_TRY_VOID(positive("gepa.rollout_chunk_size", gepa.rollout_chunk_size));
  return validate_gepa_limit_config(gepa);
}

Result<void> validate_gepa_limit_config(const GepaConfig& gepa) {
  // Tested by value, not by presence: a cost cap of 0 asks for no estimates, while the token and
  // time caps below count as soon as they are set.
  if (gepa.max_cost_usd > 0.0) {
    TAVRO_TRY_VOID(
        estimate_required("gepa.proposer_estimated_cost_usd", gepa.proposer_estimated_cost_usd));
    TAVRO_TRY_VOID(
        estimate_required("gepa.rollout_estimated_cost_usd", gepa.rollout_estimated_cost_usd));
  }
  // A total does not stand in for the split figure: max_prompt_tokens = 1000 with only
  // proposer_estimated_total_tokens = 500 is refused.
  if (gepa.max_prompt_tokens) {
    TAVRO_TRY_VOID(estimate_required("gepa.proposer_estimated_prompt_tokens",
                                     gepa.proposer_estimated_prompt_tokens));
    TAVRO_TRY_VOID(estimate_required("gepa.rollout_estimated_prompt_tokens",
                                     gepa.rollout_estimated_prompt_tokens));
  }
  if (gepa.max_completion_tokens) {
    TAVRO_TRY_VOID(estimate_required("gepa.proposer_estimated_completion_tokens",
                                     gepa.proposer_estimated_completion_tokens));
    TAVRO_TRY_VOID(estimate_required("gepa.rollout_estimated_completion_tokens",
                                     gepa.rollout_estimated_completion_tokens));
  }
  // Either form will do here, and each step is judged separately: the proposer may give a total of
  // 800 while the rollout gives just prompt tokens.
  if (gepa.max_total_tokens) {
    TAVRO_TRY_VOID(token_estimate_required(
        "gepa proposer token estimate",
        has_token_estimate(gepa.proposer_estimated_total_tokens,
                           gepa.proposer_estimated_prompt_tokens,
                           gepa.proposer_estimated_completion_tokens)));
    TAVRO_TRY_VOID(token_estimate_required(
        "gepa rollout token estimate",
        has_token_estimate(gepa.rollout_estimated_total_tokens,
                           gepa.rollout_estimated_prompt_tokens,
                           gepa.rollout_estimated_completion_tokens)));
  }
  // The time cap asks for a rollout estimate alone; no proposer duration is required.
  if (gepa.max_time_seconds) {
    TAVRO_TRY_VOID(estimate_required("gepa.rollout_estimated_wall_seconds",
                                     gepa.rollout_estimated_wall_seconds));
  }
  return {};
}

}  // namespace tavro_optimizer_platform
