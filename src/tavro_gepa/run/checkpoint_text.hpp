// The checkpoint text of one of the cursor's long lists (candidates, usage ledger, state
// history), kept between the saves of one run state so that a save converts only the items
// that changed since the last one: an item that was not changed, or whose new text is the
// same, keeps its text. The texts are kept from the second save of a state on, and from then
// on the list also knows which items changed since the last stored save, so that the save can
// store only those. The whole text is the canonical text of the JSON array of the items'
// values, byte for byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_gepa/state/cursor.hpp"

namespace tavro_gepa {

// An item's text as a list keeps it: whole in `own`, or, with `shared`, `own` with the `length`
// bytes at `from` of that shared immutable text put in at `at` (a candidate's seed rewards,
// which the candidate's kept snapshot summary holds).
struct CheckpointItemText {
  std::string own;
  std::shared_ptr<const std::string> shared;
  std::size_t at = 0;
  std::size_t from = 0;
  std::size_t length = 0;

  std::size_t size() const { return own.size() + length; }
  void append_to(std::string& out) const {
    if (!shared) {
      out += own;
      return;
    }
    out.append(own, 0, at);
    out.append(*shared, from, length);
    out.append(own, at);
  }
  // Equal texts, however they are held.
  friend bool operator==(const CheckpointItemText& a, const CheckpointItemText& b) {
    if (a.size() != b.size()) return false;
    if (!a.shared && !b.shared) return a.own == b.own;
    if (a.shared && b.shared && a.at == b.at) {
      if (a.own != b.own) return false;
      if (a.shared == b.shared && a.from == b.from) return true;
      return std::string_view(*a.shared).substr(a.from, a.length) ==
             std::string_view(*b.shared).substr(b.from, b.length);
    }
    std::string whole_a;
    std::string whole_b;
    a.append_to(whole_a);
    b.append_to(whole_b);
    return whole_a == whole_b;
  }
};

class CheckpointListText final : public GepaCursorListSource {
 public:
  // Brings the kept texts up to `items`, converting every item with `to_json` (which may take
  // the item mutably so long as it leaves it as it was, may take its index too, and gives its
  // JSON value or its text); an item whose text differs from its kept one counts as changed. A
  // state's first save keeps nothing and gets the whole text back instead: a state saved once
  // (a service step restores it from the database every time) would keep every item's text for
  // a next save that never comes.
  template <typename Items, typename ToJson>
  std::optional<std::string> update(Items& items, ToJson&& to_json) {
    if (!saved_before_) {
      saved_before_ = true;
      kept_ = false;
      std::string out = "[";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        append(convert(items, i, to_json), out);
      }
      out.push_back(']');
      return out;
    }
    if (texts_.size() > items.size()) texts_.resize(items.size());
    kept_ = true;
    bytes_ = 2;
    for (std::size_t i = 0; i < items.size(); ++i) {
      keep(i, text_of(convert(items, i, to_json)));
      bytes_ += texts_[i].size() + (i > 0 ? 1 : 0);
    }
    return std::nullopt;
  }

  // `update` for a list that marks where it changed (`CandidateList`): only the `marked` items
  // and the new ones are converted again, every other item keeps its text; with `all_changed`,
  // or before texts are kept, every item is converted, as `update` does. Only the kept text is
  // kept of an item: comparing the new text with it is exact, and a copy of the item's inputs
  // to compare with instead would hold a second copy of the run's candidates.
  template <typename Items, typename ToJson>
  std::optional<std::string> update_marked(Items& items, bool all_changed,
                                           const std::vector<std::size_t>& marked,
                                           ToJson&& to_json) {
    if (!saved_before_ || !kept_ || all_changed || texts_.size() > items.size())
      return update(items, to_json);
    for (std::size_t i : marked) {
      if (i >= texts_.size()) continue;
      const std::size_t before = texts_[i].size();
      if (keep(i, text_of(convert(items, i, to_json))))
        bytes_ = bytes_ - before + texts_[i].size();
    }
    for (std::size_t i = texts_.size(); i < items.size(); ++i) {
      keep(i, text_of(convert(items, i, to_json)));
      bytes_ += texts_[i].size() + (i > 0 ? 1 : 0);
    }
    return std::nullopt;
  }

  // `update` for a list that only grows at its end while `revision` stays the same (a state
  // machine's history): the items already kept are not converted again, only the new ones.
  // Under another revision every item is converted again, and those whose text differs from
  // the kept one count as changed.
  template <typename Items, typename ToJson>
  std::optional<std::string> update_appended(const Items& items, ToJson&& to_json,
                                             std::uint64_t revision) {
    const bool appended = saved_before_ && kept_ && revision == revision_ &&
                          items.size() >= texts_.size();
    revision_ = revision;
    if (!appended) return update(items, to_json);
    for (std::size_t i = texts_.size(); i < items.size(); ++i) {
      keep(i, text_of(convert(items, i, to_json)));
      bytes_ += texts_[i].size() + (i > 0 ? 1 : 0);
    }
    return std::nullopt;
  }

  // Whether the next update keeps the items' texts (the state was saved before).
  bool keeps_texts() const { return saved_before_; }

  bool has_changes() const override { return complete_; }
  std::uint64_t text_bytes() const override { return bytes_; }
  void write_text(std::string& out) const override {
    out.reserve(out.size() + bytes_);
    out.push_back('[');
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (i > 0) out.push_back(',');
      texts_[i].append_to(out);
    }
    out.push_back(']');
  }
  std::size_t item_count() const override { return texts_.size(); }
  void write_item(std::size_t index, std::string& out) const override {
    texts_[index].append_to(out);
  }
  void write_changes(std::string& out) const override {
    out += "{\"items\":[";
    bool first = true;
    for (std::size_t index : changed_items()) {
      if (!first) out.push_back(',');
      first = false;
      out += '[' + std::to_string(index) + ',';
      texts_[index].append_to(out);
      out.push_back(']');
    }
    out += "],\"length\":" + std::to_string(texts_.size()) + '}';
  }
  std::uint64_t changes_bytes() const override {
    const std::vector<std::size_t> changed = changed_items();
    std::uint64_t bytes = 22 + std::to_string(texts_.size()).size();
    for (std::size_t index : changed)
      bytes += std::to_string(index).size() + texts_[index].size() + 3;
    return changed.empty() ? bytes : bytes + changed.size() - 1;
  }
  // The last update is stored: changes count from it.
  void saved() {
    changed_.clear();
    complete_ = kept_;
  }

 private:
  // The indexes of the items changed since the last stored save that are still there, in order.
  std::vector<std::size_t> changed_items() const {
    std::vector<std::size_t> changed = changed_;
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    std::erase_if(changed, [&](std::size_t index) { return index >= texts_.size(); });
    return changed;
  }

  template <typename Items, typename ToJson>
  static decltype(auto) convert(Items& items, std::size_t i, ToJson& to_json) {
    if constexpr (std::is_invocable_v<ToJson&, decltype(items[i]), std::size_t>)
      return to_json(items[i], i);
    else
      return to_json(items[i]);
  }
  static void append(const tavro_optimizer_platform::Json& value, std::string& out) {
    tavro_optimizer_platform::write_canonical(value, out);
  }
  static void append(const CheckpointItemText& text, std::string& out) { text.append_to(out); }
  static CheckpointItemText text_of(const tavro_optimizer_platform::Json& value) {
    CheckpointItemText text;
    tavro_optimizer_platform::write_canonical(value, text.own);
    text.own.shrink_to_fit();
    return text;
  }
  static CheckpointItemText text_of(CheckpointItemText text) {
    text.own.shrink_to_fit();
    return text;
  }
  // Keeps `text` as item `i`'s (the next one, or one kept already); whether it changed. An
  // equal text replaces the kept one too, so that a shared part is the one its holder keeps now
  // and not a copy it has let go.
  bool keep(std::size_t i, CheckpointItemText text) {
    if (i == texts_.size()) {
      texts_.push_back(std::move(text));
    } else if (!(texts_[i] == text)) {
      texts_[i] = std::move(text);
    } else {
      texts_[i] = std::move(text);
      return false;
    }
    changed_.push_back(i);
    return true;
  }
  std::vector<CheckpointItemText> texts_;
  std::vector<std::size_t> changed_;  // since the last stored save
  std::uint64_t bytes_ = 2;
  bool saved_before_ = false;
  std::uint64_t revision_ = 0;  // of the list `update_appended` last saw
  bool kept_ = false;  // the last update kept its texts
  // Whether `changed_` holds every change since a stored save of the kept texts.
  bool complete_ = false;
};

}  // namespace tavro_gepa
