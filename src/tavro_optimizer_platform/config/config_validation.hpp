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
#include "tavro_optimizer_platform/config/runtime_effect_budget_estimate.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/config/validation/gepa.hpp"
#include "tavro_optimizer_platform/config/validation/policy.hpp"
#include "tavro_optimizer_platform/config/validation/proposer.hpp"
#include "tavro_optimizer_platform/config/validation/run.hpp"
#include "tavro_optimizer_platform/config/validation/workflow.hpp"

namespace tavro_optimizer_platform {

// "{field} must not contain a NUL character" when `value` holds one: the operating system reads
// a path or command word only up to its first NUL, so the file opened would not be the one the
// stored text names. For every path and command field, of a configuration or a run request.
Result<void> validate_no_nul(std::string_view field, std::string_view value);
// `validate_no_nul` over the configuration's path and command fields: the cache path,
// run.output_dir, container.cwd and command words, proposer.command words, proposer.codex_home,
// proposer.prompt.best_practices_path, and the trace-annotation spec and command.
Result<void> validate_path_fields(const TavroOptimizerConfig& config);

// "{field} must not contain NUL or other control characters" when `value` holds a C0 or C1
// control or DEL: the HTTP client hands a URL on as C text, so a NUL would cut it and the host
// contacted would not be the one the stored text names. The value itself is not shown, since a
// URL may carry credentials. For every URL field, of a configuration or a run request.
Result<void> validate_url_text(std::string_view field, std::string_view value);
// `validate_url_text` over the configuration's URL fields: container.url,
// container.pool.backend_base_url, policy.base_url, policy.inference_url, proposer.base_url and
// proposer.daytona.api_url.
Result<void> validate_url_fields(const TavroOptimizerConfig& config);

// Floats that must be finite whatever their section's switches say, since the JSON form writes
// a non-finite number as null and a stored configuration would then not read back.
Result<void> validate_finite_settings(const TavroOptimizerConfig& config);

// ---------------------------------------------------------------------------------------------
// Per-call budget estimates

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
