// Labels a proposer turn's raw token usage with its provider and model and settles a cost in
// US dollars where the provider did not report one. Pure; never fails.
#pragma once

#include <initializer_list>
#include <string_view>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/records/usage_counts.hpp"

namespace tavro_gepa::codex_app_server {

using tavro_optimizer_platform::Json;

// A non-object usage comes back unchanged; otherwise the object with "provider", "model",
// "cost_usd", "cost_source", "cost_pricing" and "cost_warning" set as the cost rules say.
Json normalize_proposer_usage(const tavro_optimizer_platform::TavroOptimizerConfig& config,
                              std::string_view model, const Json& raw_usage);

// The first key whose value reads as a non-negative count (integer, finite float truncated, or
// a string of either); 0 when none does.
using tavro_optimizer_platform::usage_u64_from_any;

namespace openrouter_usage {
// Labels the object for OpenRouter and takes over its billed "cost" when no valid "cost_usd".
Json normalize(std::string_view model, Json usage, bool has_reported_cost);
}  // namespace openrouter_usage

}  // namespace tavro_gepa::codex_app_server
