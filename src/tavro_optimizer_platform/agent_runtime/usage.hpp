// Token usage as the Codex app-server reports it, in whichever of its shapes a message
// carries, turned into one object: "prompt_tokens", "completion_tokens", "total_tokens",
// "cached_prompt_tokens" (only when not 0) and "cost_usd" (only when a cost was found; null
// when it is not finite). Pure functions; they never fail.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::agent_runtime {

// The usage object of one message, or none when the message carries no usage node.
std::optional<Json> usage_from_message(const Json& message);

// The usage of turn `turn_id`: the newest message naming that turn whose usage node yields an
// object; none when no message does.
std::optional<Json> usage_from_messages(std::span<const Json> messages, std::string_view turn_id);

// The usage of turn `turn_id` of a thread, from the messages received before the turn
// (`before`) and during it (`during`). The app-server sends one "thread/tokenUsage/updated" per
// model request: its "last" covers that request only and its "total" is the thread's running
// sum. So a turn used the newest total of its own notifications minus the newest total before
// the turn (none: nothing), or, where no total is given, the sum of its "last" values. Without
// such a notification, `usage_from_messages` over `during`, then `final_turn`. A notification of
// the turn whose usage members have the wrong type is a proposer error naming the method and
// the member.
Result<std::optional<Json>> turn_usage(std::span<const Json> before, std::span<const Json> during,
                                       std::string_view turn_id, const Json& final_turn);

}  // namespace tavro_optimizer_platform::agent_runtime
