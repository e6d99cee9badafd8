#include "tavro_optimizer_platform/agent_runtime/usage.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace tavro_optimizer_platform::agent_runtime {

namespace {

constexpr std::array<std::string_view, 5> kUsagePointers = {
    "/params/tokenUsage/last", "/params/token_usage/last", "/params/turn/usage", "/params/usage",
    "/result/usage"};
constexpr std::array<std::string_view, 4> kUsageTurnIdPointers = {
    "/result/turn/id", "/result/turnId", "/params/turn/id", "/params/turnId"};

constexpr std::array<std::string_view, 4> kPromptKeys = {"prompt_tokens", "input_tokens",
                                                         "inputTokens", "promptTokens"};
constexpr std::array<std::string_view, 6> kCompletionKeys = {
    "completion_tokens",       "output_tokens",        "outputTokens",
    "completionTokens",        "reasoning_output_tokens", "reasoningOutputTokens"};
constexpr std::array<std::string_view, 2> kTotalKeys = {"total_tokens", "totalTokens"};
constexpr std::array<std::string_view, 7> kCachedKeys = {
    "cached_prompt_tokens", "cached_tokens",      "cachedTokens",     "input_cached_tokens",
    "inputCachedTokens",    "cached_input_tokens", "cachedInputTokens"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCachedNested = {{
    {"prompt_tokens_details", "cached_tokens"},
    {"promptTokensDetails", "cachedTokens"},
    {"input_tokens_details", "cached_tokens"},
    {"inputTokensDetails", "cachedTokens"},
}};
constexpr std::array<std::string_view, 3> kCostKeys = {"cost_usd", "cost", "total_cost_usd"};

const Json* find_pointer(const Json& message, std::string_view pointer) {
  const Json* at = &message;
  std::size_t pos = 1;
  while (pos <= pointer.size()) {
    std::size_t end = pointer.find('/', pos);
    if (end == std::string_view::npos) end = pointer.size();
    const std::string_view key = pointer.substr(pos, end - pos);
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
    pos = end + 1;
  }
  return at;
}

// A count is a JSON integer that is not negative; floats and texts never count.
std::optional<std::uint64_t> count_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::uint64_t> first_count(const Json& node,
                                         const std::array<std::string_view, N>& keys) {
  if (!node.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = node.find(key);
    if (it == node.end()) continue;
    if (auto n = count_of(*it)) return n;
  }
  return std::nullopt;
}

std::uint64_t cached_count(const Json& node) {
  if (auto n = first_count(node, kCachedKeys)) return *n;
  if (!node.is_object()) return 0;
  for (const auto& [outer, inner] : kCachedNested) {
    auto it = node.find(outer);
    if (it == node.end() || !it->is_object()) continue;
    auto in = it->find(inner);
    if (in == it->end()) continue;
    if (auto n = count_of(*in)) return *n;
  }
  return 0;
}

// A decimal number with optional sign, fraction and exponent, or the names strtod knows for
// infinities and NaN; the whole text must be used.
std::optional<double> parse_cost_text(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  if (text.find_first_of("xXpP") != std::string::npos) return std::nullopt;  // no hex floats
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> cost_of(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  for (auto key : kCostKeys) {
    auto it = node.find(key);
    if (it == node.end()) continue;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
      if (auto v = parse_cost_text(it->get<std::string>())) return v;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> usage_from_message(const Json& message) {
  const Json* node = nullptr;
  for (auto pointer : kUsagePointers) {
    if ((node = find_pointer(message, pointer)) != nullptr) break;
  }
  if (node == nullptr) return std::nullopt;

  const std::uint64_t prompt = first_count(*node, kPromptKeys).value_or(0);
  const std::uint64_t completion = first_count(*node, kCompletionKeys).value_or(0);
  const std::uint64_t cached = cached_count(*node);
  std::uint64_t total = prompt > std::numeric_limits<std::uint64_t>::max() - completion
                            ? std::numeric_limits<std::uint64_t>::max()
                            : prompt + completion;
  if (auto reported = first_count(*node, kTotalKeys)) total = std::max(total, *reported);

  Json usage = Json::object();
  usage["prompt_tokens"] = prompt;
  usage["completion_tokens"] = completion;
  usage["total_tokens"] = total;
  if (cached != 0) usage["cached_prompt_tokens"] = cached;
  if (auto cost = cost_of(*node)) usage["cost_usd"] = finite_or_null(*cost);
  return usage;
}

std::optional<Json> usage_from_messages(std::span<const Json> messages, std::string_view turn_id) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const Json* id = nullptr;
    for (auto pointer : kUsageTurnIdPointers) {
      if ((id = find_pointer(*it, pointer)) != nullptr) break;
    }
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != turn_id)
      continue;
    if (auto usage = usage_from_message(*it)) return usage;
  }
  return std::nullopt;
}

}  // namespace tavro_optimizer_platform::agent_runtime
