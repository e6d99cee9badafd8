/*
 * Keeps the canonical JSON text of the active evaluation so that a save can write either all of it
 * or only what differs from the last save. `update` renders the record with its two large lists
 * standing as "[]" and keeps those lists as one text per item. `write_whole` splices the items
 * back in; when `has_changes` allows it, `write_changes` writes a difference against the stored
 * state instead. `saved` then makes the present state the stored one and empties the current text,
 * so `update` must run again before the next write.
 */
#include "tavro_gepa/run/active_evaluation_text.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_gepa/scoring/frame_artifact_metadata.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_gepa {
namespace {

constexpr std::size_t kNoEnd = std::string_view::npos;
using Part = ActiveEvaluationText::Part;

// After the closing quote of the string whose opening quote is at `at`.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    // The character after a backslash is skipped, so an escaped quote does not end the string: for
    // "a\"b" starting at 0 the result is 6.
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
    // A value of no characters, such as a comma right after a colon, is malformed. A scalar may
    // also run to the end of the text, so callers check the bound themselves.
    return i == at ? kNoEnd : i;
  }
  // Braces and brackets share one depth count, and their kinds are not matched against each other.
  // Strings are skipped whole, so a bracket inside one is not counted: [{"a":"]"},1] ends after
  // its 13th character. The first character raises the depth to 1, so the decrement cannot wrap.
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
  // `last` is the index of the closing bracket. For "[1,23]" at 0 it is 5, and the items are {1,
  // 1} and {3, 2}. An item that ends beyond `last` makes the split fail.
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
  // Parts are offsets, not views, so they stay valid when the text they belong to is moved.
  return std::string_view(text).substr(p.begin, p.size);
}

// A frame that let go of its whole metadata is written compacted, as the run stores its frames:
// its trace's file holds the rest, and a resume makes it whole again from there.
void write_item_text(const SensorFrame& frame, std::string& out) {
  if (let_go_metadata(frame) != nullptr)
    tavro_optimizer_platform::record::write_canonical_text(artifact_sensor_frame(frame), out);
  else
    tavro_optimizer_platform::record::write_canonical_text(frame, out);
}

void write_item_text(const GepaActiveCandidateEvaluation& member, std::string& out) {
  const auto let_go = [](const SensorFrame& f) { return let_go_metadata(f) != nullptr; };
  // The common case writes the member directly; the deep copy below is made only when a frame must
  // be compacted, and it leaves the live evaluation as it is.
  if (std::none_of(member.sensor_frames.begin(), member.sensor_frames.end(), let_go)) {
    tavro_optimizer_platform::record::write_canonical_text(member, out);
    return;
  }
  GepaActiveCandidateEvaluation stored = member;
  for (SensorFrame& frame : stored.sensor_frames)
    if (let_go(frame)) frame = artifact_sensor_frame(frame);
  tavro_optimizer_platform::record::write_canonical_text(stored, out);
}

}  // namespace

// Finds the top-level members of a compact JSON object, and the items of those that are lists. In
// {"a":1,"b":[2,3]} the key of "b" is {7, 3}, quotes included, its value {11, 5} and its items
// {12, 1} and {14, 1}. `object` is set only once the whole text has been accepted; on an earlier
// return, as for "null", `members` may be empty or partial and must not be relied on.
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
      // The closing brace must be the last character; anything after it means the text is not one
      // object.
      out.object = end + 1 == t.size();
      return out;
    }
    if (t[end] != ',') return out;
    at = end + 1;
  }
}

// Brings the item texts in line with `items` while remembering what the last save stored at each
// index that changes. A list with stamps lets unchanged items be skipped without rendering them;
// for a plain vector each item is rendered and compared.
template <typename T>
template <typename List>
void ActiveEvaluationText::KeptItems<T>::update(const List& items) {
  constexpr bool marked = requires { items.stamp(std::size_t{0}); };
  // Items about to be dropped leave a digest, since their index may be filled again before the
  // next save. This must come before the erase, which frees the texts the digests are taken from.
  for (std::size_t i = items.size(); i < texts_.size(); ++i) keep_stored_digest(i);
  if (texts_.size() > items.size())
    texts_.erase(texts_.begin() + static_cast<std::ptrdiff_t>(items.size()), texts_.end());
  stamps_.resize(texts_.size(), 0);
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::uint64_t stamp = 0;
    if constexpr (marked) {
      stamp = items.stamp(i);
      if (i < texts_.size() && stamps_[i] == stamp) continue;
    }
    text.clear();
    write_item_text(items[i], text);
    // A new item needs no record of the old one: if its index lies below the stored length, the
    // digest was taken when the earlier item was dropped.
    if (i == texts_.size()) {
      texts_.emplace_back(text);
      stamps_.push_back(stamp);
      continue;
    }
    stamps_[i] = stamp;
    if (text == texts_[i]) continue;
    // Must come before the overwrite, while `texts_[i]` may still be the stored text.
    keep_stored(i);
    // A copy at the text's own size: a member whose frames let go of their metadata shrinks to
    // a fraction of the capacity its whole text took.
    texts_[i] = std::string(text);
  }
  // Two brackets, the texts and a comma between neighbours: texts of 3 and 5 bytes give 2 + 3 + 1
  // + 5 = 11.
  bytes_ = 2;
  for (std::size_t i = 0; i < texts_.size(); ++i) bytes_ += texts_[i].size() + (i > 0 ? 1 : 0);
}

template <typename T>
void ActiveEvaluationText::KeptItems<T>::keep_stored(std::size_t i) {
  // Only the first change after a save records anything, as `try_emplace` leaves an existing entry
  // alone. After A, B, C the entry is still A, the text that was stored.
  if (i < stored_size_ && !stored_digests_.contains(i)) stored_texts_.try_emplace(i, texts_[i]);
}

template <typename T>
void ActiveEvaluationText::KeptItems<T>::keep_stored_digest(std::size_t i) {
  if (i >= stored_size_ || stored_digests_.contains(i)) return;
  const auto stored = stored_texts_.find(i);
  // With no entry, the present text is the stored one. Otherwise the item has changed since the
  // save, so the digest is taken from the remembered text, which is then freed; an index is thus
  // in at most one of the two maps.
  if (stored == stored_texts_.end()) {
    stored_digests_.emplace(i, tavro_optimizer_platform::sha256_digest(texts_[i]));
    return;
  }
  stored_digests_.emplace(i, tavro_optimizer_platform::sha256_digest(stored->second));
  stored_texts_.erase(stored);
}

template <typename T>
bool ActiveEvaluationText::KeptItems<T>::differs_from_stored(std::size_t j) const {
  // Contents are compared, not the fact of a change, so an item that went from A to B and back to
  // A is not written.
  if (const auto text = stored_texts_.find(j); text != stored_texts_.end())
    return texts_[j] != text->second;
  if (const auto digest = stored_digests_.find(j); digest != stored_digests_.end())
    return tavro_optimizer_platform::sha256_digest(texts_[j]) != digest->second;
  return false;
}

template <typename T>
void ActiveEvaluationText::KeptItems<T>::write_text(std::string& out) const {
  out.push_back('[');
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += texts_[i];
  }
  out.push_back(']');
}

template <typename T>
bool ActiveEvaluationText::KeptItems<T>::write_changes(std::string& out) const {
  // Writes [index,item] pairs. With 3 stored items, item 1 changed and one appended, the output is
  // [1,X],[3,Y].
  bool first = true;
  auto add = [&](std::size_t j) {
    if (!first) out.push_back(',');
    first = false;
    out += '[' + std::to_string(j) + ',';
    out += texts_[j];
    out.push_back(']');
  };
  // An item below the stored length without a stored text or digest of its own is as stored.
  for (std::size_t j = 0; j < std::min(stored_size_, texts_.size()); ++j)
    if (differs_from_stored(j)) add(j);
  for (std::size_t j = stored_size_; j < texts_.size(); ++j) add(j);
  // A list that only got shorter writes no pairs but still counts as changed, because the caller
  // must record its new length.
  return !first || texts_.size() != stored_size_;
}

template <typename T>
void ActiveEvaluationText::KeptItems<T>::saved() {
  // The texts and stamps stay, so the next `update` can still skip or compare against them.
  stored_size_ = texts_.size();
  stored_texts_.clear();
  stored_digests_.clear();
}

namespace {

std::optional<std::size_t> member_named(const ActiveEvaluationText::Split& split,
                                        std::string_view quoted_key) {
  for (std::size_t i = 0; i < split.members.size(); ++i)
    if (part(split.text, split.members[i].key) == quoted_key) return i;
  return std::nullopt;
}

}  // namespace

void ActiveEvaluationText::update(const std::optional<GepaActiveEvaluation>& evaluation) {
  namespace record = tavro_optimizer_platform::record;
  std::string text;
  if (evaluation) {
    // The kept lists stand as "[]" in the record's text; an empty one is left to the record,
    // which writes it as it would in the whole text.
    std::vector<record::detail::MemberText> lists;
    // Standing in for the list here keeps the record writer from rendering all its items on each
    // update.
    if (!evaluation->candidate_evaluations.empty())
      lists.push_back({.key = "candidate_evaluations", .canonical = "[]"});
    if (!evaluation->sensor_frames.empty())
      lists.push_back({.key = "sensor_frames", .canonical = "[]"});
    record::detail::write_canonical_record_with(GepaActiveEvaluation::record_info(),
                                                &*evaluation, lists, text);
    // Both lists are updated even when empty, so that items of an earlier evaluation do not
    // linger.
    members_.update(evaluation->candidate_evaluations);
    frames_.update(evaluation->sensor_frames);
  } else {
    text = "null";
    members_.update(std::vector<GepaActiveCandidateEvaluation>{});
    frames_.update(std::vector<SensorFrame>{});
  }
  current_ = split(std::move(text));
  // These are indices into `current_.members`, so they are looked up only after the split.
  members_at_ = member_named(current_, "\"candidate_evaluations\"");
  frames_at_ = member_named(current_, "\"sensor_frames\"");
  if (evaluation && !current_.object) {
    // Never for a record's own text; the whole text is then written as it is.
    std::string whole;
    record::write_canonical_text(*evaluation, whole);
    current_ = split(std::move(whole));
    // Without positions nothing is spliced, and `write_whole` copies the text as it stands.
    members_at_.reset();
    frames_at_.reset();
  }
}

std::uint64_t ActiveEvaluationText::text_bytes() const {
  std::uint64_t bytes = current_.text.size();
  // The 2 is the "[]" in the record's text that the list replaces: 300 bytes with a 50-byte list
  // come to 348.
  if (members_at_) bytes += members_.text_bytes() - 2;
  if (frames_at_) bytes += frames_.text_bytes() - 2;
  return bytes;
}

void ActiveEvaluationText::write_whole(std::string& out) const {
  out.reserve(out.size() + text_bytes());
  std::size_t at = 0;
  auto splice = [&](std::size_t member, auto& list) {
    const Part value = current_.members[member].value;
    out.append(current_.text, at, value.begin - at);
    list.write_text(out);
    at = value.begin + value.size;
  };
  // `at` only moves forward, so the list that stands first in the text has to be spliced first.
  // With neither position set, the whole text is copied by the last append.
  const bool members_first = !frames_at_ || (members_at_ && *members_at_ < *frames_at_);
  if (members_first) {
    if (members_at_) splice(*members_at_, members_);
    if (frames_at_) splice(*frames_at_, frames_);
  } else {
    splice(*frames_at_, frames_);
    if (members_at_) splice(*members_at_, members_);
  }
  out.append(current_.text, at, std::string::npos);
}

// Tells whether a difference can be expressed at all, not whether anything differs: both texts
// must be objects with the same keys in the same order. It is false before the first save, when
// either side is "null", and when a key has appeared or gone; `write_whole` covers those cases.
bool ActiveEvaluationText::has_changes() const {
  if (!stored_valid_ || !stored_.object || !current_.object ||
      stored_.members.size() != current_.members.size())
    return false;
  for (std::size_t i = 0; i < current_.members.size(); ++i)
    if (part(current_.text, current_.members[i].key) != part(stored_.text, stored_.members[i].key))
      return false;
  return true;
}

// Call only when `has_changes` is true, since members are paired by index without a check. If
// `scores` grew from 2 to 3 items and `next_row_index` went from 2 to 3, the result is
// {"lists":{"scores":{"items":[[2,S]],"length":3}},"members":{"next_row_index":3}}.
void ActiveEvaluationText::write_changes(std::string& out) const {
  std::string lists;
  std::string members;
  for (std::size_t i = 0; i < current_.members.size(); ++i) {
    const Member& now = current_.members[i];
    const Member& was = stored_.members[i];
    const std::string_view key = part(current_.text, now.key);
    auto add_list = [&](const std::string& items, std::size_t length) {
      if (!lists.empty()) lists.push_back(',');
      lists += key;
      lists += ":{\"items\":[";
      lists += items;
      lists += "],\"length\":" + std::to_string(length) + '}';
    };
    // The kept lists are handled first because the record's text shows them as "[]", which would
    // compare as unchanged. An unset position equals no index.
    if (members_at_ == i || frames_at_ == i) {
      std::string items;
      const bool changed =
          members_at_ == i ? members_.write_changes(items) : frames_.write_changes(items);
      if (changed) add_list(items, members_at_ == i ? members_.size() : frames_.size());
      continue;
    }
    if (now.list && was.list) {
      std::string items;
      for (std::size_t j = 0; j < now.items.size(); ++j) {
        const std::string_view item = part(current_.text, now.items[j]);
        // Items are compared by position, so removing one from the front writes again each later
        // item that differs from its new neighbour's old text.
        if (j < was.items.size() && item == part(stored_.text, was.items[j])) continue;
        if (!items.empty()) items.push_back(',');
        items += '[' + std::to_string(j) + ',';
        items += item;
        items.push_back(']');
      }
      // A shortened list has no differing items but still needs its new length written.
      if (items.empty() && now.items.size() == was.items.size()) continue;
      add_list(items, now.items.size());
      continue;
    }
    // Scalars and objects are written whole, as is a member that is a list on only one side.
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

// Call once the text has been written. It makes that text the baseline for later differences, and
// the item lists must be marked along with it so that both describe the same save.
void ActiveEvaluationText::saved() {
  // The last stored text goes through a local that frees it: a string's move assignment hands
  // the buffer it held to the string moved from, so assigning straight into `stored_` and then
  // emptying `current_` kept both texts' buffers (a heldout group's frames, megabytes each)
  // alive to the end of the run.
  Split last = std::move(stored_);
  stored_ = std::move(current_);
  current_ = Split{};
  members_at_.reset();
  frames_at_.reset();
  stored_valid_ = true;
  members_.saved();
  frames_.saved();
}

}  // namespace tavro_gepa
