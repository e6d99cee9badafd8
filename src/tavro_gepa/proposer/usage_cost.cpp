/*
 * Settles the dollar cost of a turn's token usage on a private copy of the caller's JSON.
 * normalize_proposer_usage first tests for a usable reported cost, then picks a branch by auth
 * mode, provider and model name, in that order. The chosen helper takes the copy by value, labels
 * it, and adds a cost only where no valid one was reported. When no branch matches, the copy goes
 * back as it came.
 */
#include "tavro_gepa/proposer/usage_cost.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/proposer_auth.hpp"
#include "tavro_optimizer_platform/records/usage_counts.hpp"

namespace tavro_gepa::codex_app_server {
namespace {

namespace platform = tavro_optimizer_platform;

constexpr double kMillion = 1000000.0;
constexpr std::string_view kGrokWarning =
    "OpenRouter Grok 4.3 uses tiered pricing above 200k total tokens; static estimate uses "
    "base-tier pricing";

// A number or a decimal string counts as reported, and so does zero. Null, a boolean, a negative
// or a non-finite value does not, so a helper that settles a cost then overwrites that entry.
bool has_valid_reported_cost(const Json& usage) {
  auto it = usage.find("cost_usd");
  if (it == usage.end()) return false;
  std::optional<double> value;
  if (it->is_number()) value = it->get<double>();
  if (it->is_string()) value = platform::usage_decimal(it->get_ref<const std::string&>());
  return value && std::isfinite(*value) && *value >= 0;
}

std::uint64_t prompt_count(const Json& u) {
  return usage_u64_from_any(u, {"prompt_tokens", "input_tokens"});
}
std::uint64_t completion_count(const Json& u) {
  return usage_u64_from_any(u, {"completion_tokens", "output_tokens"});
}

void label(Json& usage, std::string_view provider, std::string_view model) {
  usage["provider"] = std::string(provider);
  usage["model"] = std::string(model);
}

// With 1000 prompt tokens, 400 of them cached, and 200 completion tokens, the sum is 0.00008 +
// 0.00075 + 0.0005 = 0.00133 dollars.
Json grok43(std::string_view model, Json usage, bool has_cost) {
  label(usage, "openrouter", model);
  if (has_cost) return usage;
  const std::uint64_t prompt = prompt_count(usage);
  const std::uint64_t completion = completion_count(usage);
  const std::uint64_t cached = usage_u64_from_any(usage, {"cached_prompt_tokens"});
  // Cached tokens are part of the prompt count. The cap matters because the counts are unsigned: a
  // cached count above the prompt would make the subtraction below wrap to a huge number.
  const std::uint64_t cached_billed = std::min(cached, prompt);
  const std::uint64_t uncached = prompt - cached_billed;
  const double cost = (static_cast<double>(cached_billed) * 0.2 / kMillion +
                       static_cast<double>(uncached) * 1.25 / kMillion) +
                      static_cast<double>(completion) * 2.5 / kMillion;
  usage["cost_usd"] = cost;
  usage["cost_source"] = "openrouter_xai_grok43_static_price";
  usage["cost_pricing"] = Json{{"input_usd_per_million", 1.25},
                               {"cached_input_usd_per_million", 0.2},
                               {"output_usd_per_million", 2.5}};
  // Reads the reported total and does not add up prompt and completion, so usage without a total
  // gets no warning. Exactly 200000 does not trigger it either.
  if (usage_u64_from_any(usage, {"total_tokens"}) > 200000) {
    usage["cost_warning"] = std::string(kGrokWarning);
  }
  return usage;
}

Json deepseek(std::string_view model, Json usage, bool has_cost) {
  label(usage, "deepseek", model);
  if (has_cost) return usage;
  const std::uint64_t prompt = prompt_count(usage);
  const std::uint64_t completion = completion_count(usage);
  // With no tokens counted, no price is written, so an unknown cost is not presented as zero
  // dollars.
  if (prompt == 0 && completion == 0) return usage;
  usage["cost_usd"] = static_cast<double>(prompt) * 0.27 / kMillion +
                      static_cast<double>(completion) * 1.1 / kMillion;
  usage["cost_source"] = "deepseek_static_price";
  usage["cost_pricing"] = Json{{"input_usd_per_million", 0.27}, {"output_usd_per_million", 1.1}};
  return usage;
}

}  // namespace

namespace openrouter_usage {
Json normalize(std::string_view model, Json usage, bool has_reported_cost) {
  label(usage, "openrouter", model);
  auto cost = usage.find("cost");
  // Only a JSON number is taken over here; a "cost" given as a string is ignored, unlike
  // "cost_usd".
  if (!has_reported_cost && cost != usage.end() && cost->is_number()) {
    const double value = cost->get<double>();
    if (std::isfinite(value) && value >= 0) {
      usage["cost_usd"] = value;
      usage["cost_source"] = "openrouter_provider_billed";
    }
  }
  return usage;
}
}  // namespace openrouter_usage

Json normalize_proposer_usage(const platform::TavroOptimizerConfig& config,
                              std::string_view model, const Json& raw_usage) {
  // The lookups and labels below need an object, so other JSON kinds leave first.
  if (!raw_usage.is_object()) return raw_usage;
  Json usage = raw_usage;
  const std::string provider = platform::trim_lower(config.proposer.provider);
  const std::string model_key = platform::trim_lower(model);
  const bool has_cost = has_valid_reported_cost(usage);
  // Comes before the provider tests, so subscription auth decides the label and the zero cost
  // whatever provider is configured.
  if (platform::proposer_uses_chatgpt_auth(config.proposer.auth_mode)) {
    label(usage, "chatgpt_subscription", model);
    if (!has_cost) {
      usage["cost_usd"] = 0.0;
      usage["cost_source"] = "chatgpt_subscription_no_incremental_api_charge";
    }
    return usage;
  }
  if (provider == "openrouter") {
    if (model_key == "x-ai/grok-4.3") return grok43(model, std::move(usage), has_cost);
    return openrouter_usage::normalize(model, std::move(usage), has_cost);
  }
  // A model name containing "deepseek" is enough under another provider, but OpenRouter has
  // already returned above, so its DeepSeek models keep the billed cost.
  if (provider == "deepseek" || model_key.find("deepseek") != std::string::npos) {
    return deepseek(model, std::move(usage), has_cost);
  }
  return usage;
}

}  // namespace tavro_gepa::codex_app_server
