/*
 * Turns the token counts and cost found in app-server messages into one usage object with fixed
 * key names. turn_usage tries its sources in order: the newest running total less the total from
 * before the turn, the sum of the "last" breakdowns, usage in another message of the turn, and the
 * final turn. The chosen node goes through usage_of_node, which settles spellings and defaults.
 * Token-usage notifications are checked strictly and can fail turn_usage, while the other sources
 * are read leniently, with an unusable count treated as absent.
 */
#include "tavro_optimizer_platform/agent_runtime/usage.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace {

// Order is priority: the first path that exists is used, whatever it holds, so a null found there
// still ends the search and yields zero counts.
constexpr std::array<std::string_view, 5> kUsagePointers = {
    "/params/tokenUsage/last", "/params/token_usage/last", "/params/turn/usage", "/params/usage",
    "/result/usage"};
constexpr std::array<std::string_view, 4> kUsageTurnIdPointers = {
    "/result/turn/id", "/result/turnId", "/params/turn/id", "/params/turnId"};

constexpr std::array<std::string_view, 4> kPromptKeys = {"prompt_tokens", "input_tokens",
                                                         "inputTokens", "promptTokens"};
// The reasoning spellings come last because they are a fallback, not an addend: output_tokens 50
// with reasoning_output_tokens 20 gives 50.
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

// Walks object members only, with no array indexes or "~" escapes. The result points into
// `message` and is null when a step is missing; a member holding JSON null still gives a non-null
// pointer. For "/params/usage" the keys are "params" (pos 1 to 7) and "usage" (pos 8 to 13), then
// pos 14 ends the loop.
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
  // Tested first so that values above the signed 64-bit range are kept whole.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// A key whose value is not a count is passed over, so {"prompt_tokens": null, "input_tokens": 12}
// gives 12 for the prompt keys.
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

// A flat key wins over the nested details even when it is 0. Absent and zero look the same to the
// caller.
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
  // strtod skips leading blanks by itself, so " 1.5" must be refused here; "1.5 " fails the end
  // check below.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  if (text.find_first_of("xXpP") != std::string::npos) return std::nullopt;  // no hex floats
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// A text that does not parse lets the next key try, while a JSON number is taken as it is,
// negative ones included.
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

constexpr std::string_view kTokenUsageMethod = "thread/tokenUsage/updated";

// Declared ahead because usage_from_message calls it before its definition.
Json usage_of_node(const Json* node);

OptimizerError token_usage_error(std::string_view member, std::string_view expected,
                                 const Json& message) {
  return proposer_error(fmt::format("codex app-server {} has {} that is not {}: {}",
                                    kTokenUsageMethod, member, expected, write_canonical(message)));
}

// Whether the usage reader takes a count from a member of this name.
bool is_count_key(std::string_view name) {
  auto among = [&](const auto& keys) {
    return std::find(keys.begin(), keys.end(), name) != keys.end();
  };
  return among(kPromptKeys) || among(kCompletionKeys) || among(kTotalKeys) || among(kCachedKeys);
}

// One breakdown ("last" or "total") of a notification: an object whose counts are counts;
// members the reader does not take are left alone.
Result<const Json*> breakdown_at(const Json& usage, std::string_view key, const Json& message) {
  // `usage` must already be an object. A missing or null breakdown is a success holding a null
  // pointer, which callers must test apart from failure.
  auto it = usage.find(key);
  if (it == usage.end() || it->is_null()) return nullptr;
  const std::string member = fmt::format("params.tokenUsage.{}", key);
  if (!it->is_object()) return fail(token_usage_error(member, "an object", message));
  for (const auto& [name, value] : it->items()) {
    // Stricter than first_count: an inputTokens of -1 or 1.5 fails the whole update instead of
    // being skipped. Null passes as absent.
    if (!is_count_key(name) || value.is_null() || count_of(value)) continue;
    return fail(token_usage_error(member + "." + name, "a count", message));
  }
  return &*it;
}

// Both pointers refer into the parsed message, so they hold only while that message lives
// unchanged. Null means the breakdown was absent.
struct TokenUsageUpdate {
  const Json* last = nullptr;
  const Json* total = nullptr;
};

// The breakdowns of a token-usage notification of `turn_id` (none for another message).
Result<std::optional<TokenUsageUpdate>> token_usage_update(const Json& message,
                                                           std::string_view turn_id) {
  const Json* method = find_pointer(message, "/method");
  if (method == nullptr || !method->is_string() ||
      method->get_ref<const std::string&>() != kTokenUsageMethod)
    return std::nullopt;
  const Json* turn = find_pointer(message, "/params/turnId");
  if (turn == nullptr || !turn->is_string())
    return fail(token_usage_error("params.turnId", "a text", message));
  // An empty `turn_id` accepts every turn. This test precedes the usage checks, so a malformed
  // breakdown of another turn is ignored rather than reported.
  if (!turn_id.empty() && turn->get_ref<const std::string&>() != turn_id) return std::nullopt;
  const Json* usage = find_pointer(message, "/params/tokenUsage");
  if (usage == nullptr || !usage->is_object())
    return fail(token_usage_error("params.tokenUsage", "an object", message));
  TokenUsageUpdate update;
  update.last = TAVRO_TRY(breakdown_at(*usage, "last", message));
  update.total = TAVRO_TRY(breakdown_at(*usage, "total", message));
  return update;
}

// `a` with each count of `b` added (sign 1) or taken away, never below 0 (sign -1).
Json combine_counts(const Json& a, const Json& b, int sign) {
  // Starting from a copy keeps the members that only `a` has. Names are matched exactly, so
  // "input_tokens" is never offset against "inputTokens".
  Json out = a;
  for (const auto& [name, value] : b.items()) {
    const auto add = count_of(value);
    if (!add) continue;
    const std::uint64_t have = out.contains(name) ? count_of(out[name]).value_or(0) : 0;
    if (sign > 0) {
      // The sum stops at the largest 64-bit value instead of wrapping round to a small one.
      out[name] = have > std::numeric_limits<std::uint64_t>::max() - *add
                      ? std::numeric_limits<std::uint64_t>::max()
                      : have + *add;
    } else {
      out[name] = have > *add ? have - *add : 0;
    }
  }
  return out;
}

}  // namespace

std::optional<Json> usage_from_message(const Json& message) {
  const Json* node = nullptr;
  for (auto pointer : kUsagePointers) {
    if ((node = find_pointer(message, pointer)) != nullptr) break;
  }
  if (node == nullptr) return std::nullopt;
  return usage_of_node(node);
}

namespace {

Json usage_of_node(const Json* node) {
  const std::uint64_t prompt = first_count(*node, kPromptKeys).value_or(0);
  const std::uint64_t completion = first_count(*node, kCompletionKeys).value_or(0);
  const std::uint64_t cached = cached_count(*node);
  // The total is never below prompt plus completion: 100 and 40 with a reported 130 give 140, with
  // a reported 150 give 150.
  std::uint64_t total = prompt > std::numeric_limits<std::uint64_t>::max() - completion
                            ? std::numeric_limits<std::uint64_t>::max()
                            : prompt + completion;
  if (auto reported = first_count(*node, kTotalKeys)) total = std::max(total, *reported);

  Json usage = Json::object();
  usage["prompt_tokens"] = prompt;
  usage["completion_tokens"] = completion;
  usage["total_tokens"] = total;
  // Left out when zero, so readers must take a missing key as no cached tokens.
  if (cached != 0) usage["cached_prompt_tokens"] = cached;
  if (auto cost = cost_of(*node)) usage["cost_usd"] = finite_or_null(*cost);
  return usage;
}

}  // namespace

// Goes from newest to oldest, so the latest usage of the turn wins. A message of the turn without
// usage is passed over, and the first id path that exists decides which turn a message belongs to.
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

Result<std::optional<Json>> turn_usage(std::span<const Json> before, std::span<const Json> during,
                                       std::string_view turn_id, const Json& final_turn) {
  // Points into `during`, which outlives the call, so no copy is needed.
  const Json* newest_total = nullptr;
  Json summed_last = Json::object();
  bool any_last = false;
  for (const Json& message : during) {
    auto update = TAVRO_TRY(token_usage_update(message, turn_id));
    if (!update) continue;
    // Totals replace one another because each is a running figure; the "last" breakdowns below are
    // added up instead, so 10 and then 15 make 25.
    if (update->total != nullptr) newest_total = update->total;
    if (update->last != nullptr) {
      summed_last = combine_counts(summed_last, *update->last, 1);
      any_last = true;
    }
  }
  if (newest_total != nullptr) {
    const Json* earlier_total = nullptr;
    for (const Json& message : before) {
      // Earlier messages carry other turn ids, hence the empty filter. The last total found is the
      // baseline, and a malformed notification here fails the call as well.
      auto update = TAVRO_TRY(token_usage_update(message, ""));
      if (update && update->total != nullptr) earlier_total = update->total;
    }
    // With 1000 input tokens before the turn and 1300 now, the turn used 300. Without a baseline
    // the whole total is charged to this turn.
    const Json used = earlier_total == nullptr ? *newest_total
                                               : combine_counts(*newest_total, *earlier_total, -1);
    return usage_of_node(&used);
  }
  if (any_last) return usage_of_node(&summed_last);
  if (auto usage = usage_from_messages(during, turn_id)) return usage;
  // `final_turn` is searched by the same paths, so its usage must sit under "params" or "result"
  // to be found; otherwise the answer is none.
  return usage_from_message(final_turn);
}

}  // namespace tavro_optimizer_platform::agent_runtime
