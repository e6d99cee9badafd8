#include "tavro_gepa/run/active_evaluation_text.hpp"

#include <string_view>

#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_gepa {
namespace {

constexpr std::size_t kNoEnd = std::string_view::npos;
using Part = ActiveEvaluationText::Part;

// After the closing quote of the string whose opening quote is at `at`.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return kNoEnd;
}

// After the value that starts at `at` in compact text (no white space, as the canonical writer
// makes it).
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return kNoEnd;
  const char first = text[at];
  if (first == '"') return string_end(text, at);
  if (first != '{' && first != '[') {
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i == at ? kNoEnd : i;
  }
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == kNoEnd) return kNoEnd;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return kNoEnd;
}

// The items of the list `text[list.begin, list.begin + list.size)`.
bool split_items(std::string_view text, Part list, std::vector<Part>& items) {
  const std::size_t last = list.begin + list.size - 1;
  std::size_t at = list.begin + 1;
  if (at == last) return text[last] == ']';
  while (true) {
    const std::size_t end = value_end(text, at);
    if (end == kNoEnd || end > last) return false;
    items.push_back({at, end - at});
    if (end == last) return text[last] == ']';
    if (text[end] != ',') return false;
    at = end + 1;
  }
}

std::string_view part(const std::string& text, Part p) {
  return std::string_view(text).substr(p.begin, p.size);
}

}  // namespace

ActiveEvaluationText::Split ActiveEvaluationText::split(std::string text) {
  Split out;
  out.text = std::move(text);
  const std::string_view t = out.text;
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return out;
  std::size_t at = 1;
  if (at + 1 == t.size()) {
    out.object = true;
    return out;
  }
  while (true) {
    if (t[at] != '"') return out;
    const std::size_t key_end = string_end(t, at);
    if (key_end == kNoEnd || key_end >= t.size() || t[key_end] != ':') return out;
    const std::size_t value_at = key_end + 1;
    const std::size_t end = value_end(t, value_at);
    if (end == kNoEnd || end >= t.size()) return out;
    Member member{.key = {at, key_end - at}, .value = {value_at, end - value_at}};
    if (t[value_at] == '[') {
      member.list = true;
      if (!split_items(t, member.value, member.items)) return out;
    }
    out.members.push_back(std::move(member));
    if (t[end] == '}') {
      out.object = end + 1 == t.size();
      return out;
    }
    if (t[end] != ',') return out;
    at = end + 1;
  }
}

void ActiveEvaluationText::update(const std::optional<GepaActiveEvaluation>& evaluation) {
  std::string text;
  if (evaluation) tavro_optimizer_platform::record::write_canonical_text(*evaluation, text);
  else text = "null";
  current_ = split(std::move(text));
}

bool ActiveEvaluationText::has_changes() const {
  if (!stored_valid_ || !stored_.object || !current_.object ||
      stored_.members.size() != current_.members.size())
    return false;
  for (std::size_t i = 0; i < current_.members.size(); ++i)
    if (part(current_.text, current_.members[i].key) != part(stored_.text, stored_.members[i].key))
      return false;
  return true;
}

void ActiveEvaluationText::write_changes(std::string& out) const {
  std::string lists;
  std::string members;
  for (std::size_t i = 0; i < current_.members.size(); ++i) {
    const Member& now = current_.members[i];
    const Member& was = stored_.members[i];
    const std::string_view key = part(current_.text, now.key);
    if (now.list && was.list) {
      std::string items;
      for (std::size_t j = 0; j < now.items.size(); ++j) {
        const std::string_view item = part(current_.text, now.items[j]);
        if (j < was.items.size() && item == part(stored_.text, was.items[j])) continue;
        if (!items.empty()) items.push_back(',');
        items += '[' + std::to_string(j) + ',';
        items += item;
        items.push_back(']');
      }
      if (items.empty() && now.items.size() == was.items.size()) continue;
      if (!lists.empty()) lists.push_back(',');
      lists += key;
      lists += ":{\"items\":[";
      lists += items;
      lists += "],\"length\":" + std::to_string(now.items.size()) + '}';
      continue;
    }
    const std::string_view value = part(current_.text, now.value);
    if (value == part(stored_.text, was.value)) continue;
    if (!members.empty()) members.push_back(',');
    members += key;
    members.push_back(':');
    members += value;
  }
  out += "{\"lists\":{";
  out += lists;
  out += "},\"members\":{";
  out += members;
  out += "}}";
}

void ActiveEvaluationText::saved() {
  // The last stored text goes through a local that frees it: a string's move assignment hands
  // the buffer it held to the string moved from, so assigning straight into `stored_` and then
  // emptying `current_` kept both texts' buffers (a heldout group's frames, megabytes each)
  // alive to the end of the run.
  Split last = std::move(stored_);
  stored_ = std::move(current_);
  current_ = Split{};
  stored_valid_ = true;
}

}  // namespace tavro_gepa
