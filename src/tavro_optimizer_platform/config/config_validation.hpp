// Validation of a run configuration: the ordered whole-configuration rules
// (`TavroOptimizerConfig::validate`, which calls the section validators of config/validation/
// in order) and the per-call budget estimates derived from a configuration. Every failure is
// `OptimizerError::Config` with one message; nothing here changes a configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/config/validation/gepa.hpp"
#include "tavro_optimizer_platform/config/validation/policy.hpp"
#include "tavro_optimizer_platform/config/validation/proposer.hpp"
#include "tavro_optimizer_platform/config/validation/run.hpp"
#include "tavro_optimizer_platform/config/validation/workflow.hpp"

namespace tavro_optimizer_platform {

// Floats that must be finite whatever their section's switches say, since the JSON form writes
// a non-finite number as null and a stored configuration would then not read back.
Result<void> validate_finite_settings(const TavroOptimizerConfig& config);

// ---------------------------------------------------------------------------------------------
// Per-call budget estimates

// The estimated use of one runtime effect; absent values stay absent (null in JSON).
struct RuntimeEffectBudgetEstimate {
  std::optional<double> max_cost_usd;
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<std::uint64_t> max_rollouts;
  std::optional<std::uint64_t> max_wall_seconds;

  bool operator==(const RuntimeEffectBudgetEstimate&) const = default;

  static constexpr std::string_view kRecordName = "RuntimeEffectBudgetEstimate";
  static auto record_fields() {
    using R = RuntimeEffectBudgetEstimate;
    using record::field;
    return record::fields(field("max_cost_usd", &R::max_cost_usd),
                          field("max_prompt_tokens", &R::max_prompt_tokens),
                          field("max_completion_tokens", &R::max_completion_tokens),
                          field("max_total_tokens", &R::max_total_tokens),
                          field("max_rollouts", &R::max_rollouts),
                          field("max_wall_seconds", &R::max_wall_seconds));
  }
};

// The estimated cost of one proposer call and of one rollout, from the configuration.
struct GepaRuntimeEffectBudgetEstimates {
  RuntimeEffectBudgetEstimate proposer;
  RuntimeEffectBudgetEstimate rollout;

  bool operator==(const GepaRuntimeEffectBudgetEstimates&) const = default;

  static GepaRuntimeEffectBudgetEstimates from_config(const TavroOptimizerConfig& config);
  // {"proposer": {...}, "rollout": {...}}, all six keys of each written.
  Json to_json() const;
};

}  // namespace tavro_optimizer_platform
