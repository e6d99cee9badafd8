/*
 * Derives one token total from a provider's usage object, taking the larger of the summed prompt
 * and completion counts and the total the provider reported, if any.
 */
#include "tavro_gepa/executor/usage_tokens.hpp"

#include <limits>
#include <string_view>

#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_optimizer_platform/records/usage_counts.hpp"

namespace tavro_gepa::executor_usage {

using tavro_optimizer_platform::Json;


std::optional<std::uint64_t> reported_total_tokens(const Json& usage) {
  if (!usage.is_object()) return std::nullopt;
  for (std::string_view key : {"total_tokens", "totalTokens"}) {
    auto it = usage.find(key);
    if (it == usage.end()) continue;
    // An entry that does not read as a count falls through to the next spelling.
    if (auto count = tavro_optimizer_platform::usage_count(*it)) return count;
  }
  return std::nullopt;
}

std::uint64_t total_tokens(const Json& usage) {
  const std::uint64_t prompt = usage_prompt_tokens(usage);
  const std::uint64_t completion = usage_completion_tokens(usage);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Compared before adding, because the unsigned sum would wrap.
  const std::uint64_t sum = prompt > kMax - completion ? kMax : prompt + completion;
  const auto reported = reported_total_tokens(usage);
  // With 100 + 20 tokens, a reported 150 wins, while a reported 90 leaves 120.
  return reported && *reported > sum ? *reported : sum;
}

}  // namespace tavro_gepa::executor_usage
