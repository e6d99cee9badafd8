/*
 * Finds signs of tool use in a turn's messages and checks the names found against an allow-list.
 * `observed_tools` looks at each message twice: once for the item type of an `item/started`
 * notification, which is mapped to a short tool name, and once through the whole JSON tree for
 * forbidden types. Both passes append to one vector, so its order follows the messages, and
 * `validate_observed_tools` stops at the first name that is not allowed.
 */
#include "tavro_optimizer_platform/agent_runtime/nano_tools.hpp"

#include <algorithm>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform::agent_runtime::nano {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_forbidden_type(std::string_view t) {
  return contains(t, "mcp") || contains(t, "toolcall") || contains(t, "tool_call") ||
         contains(t, "websearch") || contains(t, "web_search");
}

// The result points into `message` and is valid only as long as that is. Null means that some
// level did not have the expected shape, which is not an error.
const Json* started_item_type(const Json& message) {
  if (!message.is_object()) return nullptr;
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string() || *method != "item/started") return nullptr;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return nullptr;
  const auto item = params->find("item");
  if (item == params->end() || !item->is_object()) return nullptr;
  const auto type = item->find("type");
  if (type == item->end() || !type->is_string()) return nullptr;
  return &*type;
}

}  // namespace

std::string normalize_tool_type(std::string_view type) {
  std::string out = ascii_lower(trim_white_space(type));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string classify_started_item(std::string_view type) {
  const std::string t = normalize_tool_type(type);
  // `exec` here and `read` below must match whole: as substrings they would also take names such
  // as `executor` or `thread`.
  if (contains(t, "commandexecution") || contains(t, "exec_command") || t == "exec" ||
      contains(t, "shell"))
    return "exec";
  if (contains(t, "filechange") || contains(t, "apply_patch")) return "apply_patch";
  if (contains(t, "read_file") || t == "read") return "read";
  // Must stand before the `search` test, because `websearch` contains `search`: `web-search` is
  // normalized to `web_search` and leaves here as `unsupported:web_search`.
  if (contains(t, "websearch") || contains(t, "web_search")) return "unsupported:" + t;
  if (contains(t, "search") || contains(t, "grep")) return "search";
  return "";
}

void collect_forbidden_tool_types(const Json& value, std::vector<std::string>& out) {
  // Depth first, members in key order (the value keeps them sorted). Values come from the
  // reader, whose depth limit bounds the recursion.
  if (const auto* items = value.get_ptr<const Json::array_t*>()) {
    for (const Json& item : *items) collect_forbidden_tool_types(item, out);
    return;
  }
  const auto* members = value.get_ptr<const JsonObject*>();
  if (members == nullptr) return;
  for (const auto& [key, member] : *members) {
    if (key == "type" && member.is_string()) {
      const std::string t = normalize_tool_type(member.get_ref<const std::string&>());
      if (is_forbidden_type(t)) out.push_back("unsupported:" + t);
    }
    collect_forbidden_tool_types(member, out);
  }
}

std::vector<std::string> observed_tools(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const Json& message : messages) {
    if (const Json* type = started_item_type(message)) {
      std::string tool = classify_started_item(type->get_ref<const std::string&>());
      if (!tool.empty()) out.push_back(std::move(tool));
    }
    // Runs whether or not the item was classified. A started `webSearch` item is therefore listed
    // twice as `unsupported:websearch`, and `mcpToolCall`, for which the classifier returns an
    // empty string, is still caught.
    collect_forbidden_tool_types(message, out);
  }
  return out;
}

Result<void> validate_observed_tools(const std::vector<std::string>& allowed,
                                     const std::vector<std::string>& observed) {
  // With nothing observed the check passes, even for an empty `allowed`.
  for (const std::string& tool : observed) {
    if (std::find(allowed.begin(), allowed.end(), tool) == allowed.end()) {
      return fail(OptimizerError::Proposer{
          "zovu-Dizur observed tool " + quoted_value(tool) +
          " outside the configured bounded tool set; no fallback is permitted"});
    }
  }
  return {};
}

}  // namespace tavro_optimizer_platform::agent_runtime::nano
