// Token counts read from a provider's usage object, whatever its naming convention.
#pragma once

#include <cstdint>
#include <optional>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa::executor_usage {

// The first of "prompt_tokens", "input_tokens", "inputTokens", "promptTokens" holding a
// non-negative integer; 0 when none does or `usage` is not an object.
std::uint64_t prompt_tokens(const tavro_optimizer_platform::Json& usage);
// The same over "completion_tokens", "output_tokens", "outputTokens", "completionTokens",
// "reasoning_output_tokens", "reasoningOutputTokens".
std::uint64_t completion_tokens(const tavro_optimizer_platform::Json& usage);
// "total_tokens", else "totalTokens", when it holds a non-negative integer.
std::optional<std::uint64_t> reported_total_tokens(const tavro_optimizer_platform::Json& usage);
// prompt + completion (saturating), raised to a larger reported total.
std::uint64_t total_tokens(const tavro_optimizer_platform::Json& usage);

}  // namespace tavro_gepa::executor_usage
