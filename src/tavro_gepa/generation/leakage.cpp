/*
 * Searches a prompt payload for text copied from example rows and settles which policy applies to
 * a match. leakage_match_for_payload combines the configured policy with a hint, runs the scan and
 * stamps the policy on the result. The scan runs under each policy, "allow" included, and nothing
 * here blocks a candidate: acting on the match is left to the caller.
 */
#include "tavro_gepa/generation/leakage.hpp"

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
using platform::Json;

// The order of the keys is their priority, and a blank or non-string value falls through to the
// next: {"id": "  ", "task_id": "t7"} gives "t7".
std::optional<std::string> first_trimmed_text(const Json& row,
                                              std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) continue;
    const std::string_view trimmed = platform::trim_white_space(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::uint64_t scalar_count(std::string_view text) {
  std::uint64_t count = 0;
  for (unsigned char byte : text) {
    // Skips UTF-8 continuation bytes, those of the form 10xxxxxx, so a two-byte letter such as é
    // counts once.
    if ((byte & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

LeakagePolicy LeakagePolicy::parse(std::string_view text) {
  const std::string value = platform::trim_lower(text);
  if (value == "warn" || value == "warning") return {Kind::Warn};
  if (value == "allow" || value == "off" || value == "disabled") return {Kind::Allow};
  // Unrecognised text, a misspelling or an empty setting included, gets the strictest policy.
  return {Kind::Forbid};
}

LeakagePolicy LeakagePolicy::effective(std::optional<std::string_view> hint) const {
  // A hint can only tighten the policy: "allow" with a hint containing "disallow" becomes forbid,
  // while a hint of "allow" never loosens forbid.
  if (kind == Kind::Forbid || !hint) return *this;
  const std::string folded = platform::ascii_lower(*hint);
  if (folded.find("forbid") != std::string::npos || folded.find("disallow") != std::string::npos) {
    return {Kind::Forbid};
  }
  return *this;
}

std::string_view LeakagePolicy::name() const {
  switch (kind) {
    case Kind::Warn: return "warn";
    case Kind::Allow: return "allow";
    case Kind::Forbid: break;
  }
  return "forbid";
}

std::vector<LeakageExample> leakage_examples_from_rows(std::span<const Json> rows) {
  std::vector<LeakageExample> examples;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    auto id = first_trimmed_text(row, {"example_id", "id", "task_id"});
    auto text = first_trimmed_text(
        row, {"text", "query", "input", "prompt", "utterance", "question", "content"});
    // A row lacking either a usable id or a usable text is dropped, so it cannot match.
    if (id && text) examples.push_back({std::move(*id), std::move(*text)});
  }
  return examples;
}

std::optional<LeakageMatch> scan_payload_for_leakage(const PayloadMap& payload,
                                                     std::span<const Json> rows,
                                                     std::uint64_t min_span) {
  const std::vector<LeakageExample> examples = leakage_examples_from_rows(rows);
  std::string searched;
  bool first = true;
  for (const auto& [_, text] : payload) {
    // The newline keeps fields apart: "ab" and "cd" become "ab\ncd", so an example text "bc" is
    // not found across the border.
    if (!first) searched.push_back('\n');
    first = false;
    searched.append(text);
  }
  searched = platform::ascii_lower(searched);
  if (platform::is_blank(searched) || examples.empty()) return std::nullopt;
  for (const LeakageExample& example : examples) {
    if (example.text.size() < min_span) continue;
    if (searched.find(platform::ascii_lower(example.text)) == std::string::npos) continue;
    // The first matching row wins, and later ones are not looked at. The policy is left at its
    // default for leakage_match_for_payload to set.
    return LeakageMatch{.example_id = example.example_id,
                        .span = example.text,
                        .chars = scalar_count(example.text),
                        .policy = {}};
  }
  return std::nullopt;
}

std::optional<std::string> producer_leakage_hint(const platform::JsonObject& metadata) {
  // The flat "leakage_policy" string takes precedence over the nested "leakage" object's "policy".
  if (auto it = metadata.find("leakage_policy"); it != metadata.end() && it->second.is_string()) {
    return it->second.get<std::string>();
  }
  if (auto it = metadata.find("leakage"); it != metadata.end() && it->second.is_object()) {
    auto policy = it->second.find("policy");
    if (policy != it->second.end() && policy->is_string()) return policy->get<std::string>();
  }
  return std::nullopt;
}

std::optional<LeakageMatch> leakage_match_for_payload(const platform::GepaConfig& gepa,
                                                      const PayloadMap& payload,
                                                      std::span<const Json> rows,
                                                      std::optional<std::string_view> hint) {
  const LeakagePolicy policy = LeakagePolicy::parse(gepa.leakage.policy).effective(hint);
  const std::uint64_t min_span = gepa.leakage.min_span_chars == 0 ? 1 : gepa.leakage.min_span_chars;
  auto match = scan_payload_for_leakage(payload, rows, min_span);
  if (match) match->policy = policy;
  return match;
}

void apply_leakage_evidence(platform::JsonObject& metadata, const LeakageMatch& match) {
  // Replaces the whole "leakage" entry, including a nested "policy", so producer_leakage_hint has
  // to read its hint from this metadata beforehand.
  metadata["leakage"] =
      Json{{"example_id", match.example_id}, {"span", match.span}, {"chars", match.chars}};
}

}  // namespace tavro_gepa
