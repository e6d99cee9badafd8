// Token usage as the Codex app-server reports it, in whichever of its shapes a message
// carries, turned into one object: "prompt_tokens", "completion_tokens", "total_tokens",
// "cached_prompt_tokens" (only when not 0) and "cost_usd" (only when a cost was found; null
// when it is not finite). Pure functions; they never fail.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::agent_runtime {

// The usage object of one message, or none when the message carries no usage node.
std::optional<Json> usage_from_message(const Json& message);

// The usage of turn `turn_id`: the newest message naming that turn whose usage node yields an
// object; none when no message does.
std::optional<Json> usage_from_messages(std::span<const Json> messages, std::string_view turn_id);

}  // namespace tavro_optimizer_platform::agent_runtime
