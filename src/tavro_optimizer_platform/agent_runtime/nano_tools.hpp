// Which agent tools a pooled zovu-Dizur turn used, and the check against the configured
// allow-list. Anything that looks like an MCP tool, a generic tool call or web search is
// "unsupported:" and can never be allowed; a violation fails the turn, with no fallback.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::agent_runtime::nano {

// Trimmed, ASCII lower case, "-" as "_".
std::string normalize_tool_type(std::string_view type);
// The tool name of one started item type ("exec", "apply_patch", "read", "search" or
// "unsupported:" + type), or "" for an item that is not a tool.
std::string classify_started_item(std::string_view type);
// The tools of the turn's received messages, duplicates kept, in discovery order.
std::vector<std::string> observed_tools(const std::vector<Json>& messages);
// Appends "unsupported:" + type for every "type" member anywhere in `value` that names an MCP
// tool, a generic tool call or web search.
void collect_forbidden_tool_types(const Json& value, std::vector<std::string>& out);
// Fails with the `Proposer` error naming the first observed tool not in `allowed` (exact match).
Result<void> validate_observed_tools(const std::vector<std::string>& allowed,
                                     const std::vector<std::string>& observed);

}  // namespace tavro_optimizer_platform::agent_runtime::nano
