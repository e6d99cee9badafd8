// The checkpoint text of one of the cursor's long lists (candidates, usage ledger, state
// history), kept between the saves of one run state so that a save converts only the items
// that changed since the last one: an item that matches what its text was made from keeps that
// text. The texts are kept from the second save of a state on, and from then on the list also
// knows which items changed since the last stored save, so that the save can store only those.
// The whole text is the canonical text of the JSON array of the items' values, byte for byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_gepa/state/cursor.hpp"

namespace tavro_gepa {

template <typename T>
class CheckpointListText final : public GepaCursorListSource {
 public:
  // `to_json` turns one item into its value; it is called only for new or changed items (and
  // may take the item mutably when `items` is, so long as it leaves it as it was). An item's
  // text is kept while it equals the copy kept of it.
  template <typename Items, typename ToJson>
  std::optional<std::string> update(Items& items, ToJson&& to_json) {
    return update(
        items, to_json, [](const T& item) { return item; },
        [](const T& kept, const T& item) { return kept == item; });
  }

  // Brings the kept texts up to `items`. A state's first save keeps nothing and gets the whole
  // text back instead: a state saved once (a service step restores it from the database every
  // time) would copy every item for a next save that never comes. What is kept of an item is
  // made by `keep(item)` and matched by `same(kept, item)`: `same` must be false whenever
  // `to_json` would give the item another value than it gave the item `kept` was made from.
  // Both may take their arguments mutably on the terms `to_json` does.
  template <typename Items, typename ToJson, typename Keep, typename Same>
  std::optional<std::string> update(Items& items, ToJson&& to_json, Keep&& keep, Same&& same) {
    if (!saved_before_) {
      saved_before_ = true;
      kept_ = false;
      std::string out = "[";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        tavro_optimizer_platform::write_canonical(to_json(items[i]), out);
      }
      out.push_back(']');
      return out;
    }
    if (entries_.size() > items.size()) entries_.resize(items.size());
    kept_ = true;
    bytes_ = 2;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i == entries_.size()) {
        entries_.push_back({keep(items[i]), text_of(to_json(items[i]))});
        changed_.push_back(i);
      } else if (!same(entries_[i].kept, items[i])) {
        entries_[i] = {keep(items[i]), text_of(to_json(items[i]))};
        changed_.push_back(i);
      }
      bytes_ += entries_[i].text.size() + (i > 0 ? 1 : 0);
    }
    return std::nullopt;
  }

  // `update` for a list that marks where it changed (`CandidateList`): only the `marked` items
  // and the new ones are matched with their kept copy and converted again; with `all_changed`,
  // or before texts are kept, every item is, as `update` does.
  template <typename Items, typename ToJson, typename Keep, typename Same>
  std::optional<std::string> update_marked(Items& items, bool all_changed,
                                           const std::vector<std::size_t>& marked,
                                           ToJson&& to_json, Keep&& keep, Same&& same) {
    if (!saved_before_ || !kept_ || all_changed || entries_.size() > items.size())
      return update(items, to_json, keep, same);
    for (std::size_t i : marked) {
      if (i >= entries_.size() || same(entries_[i].kept, items[i])) continue;
      Entry entry{keep(items[i]), text_of(to_json(items[i]))};
      bytes_ = bytes_ - entries_[i].text.size() + entry.text.size();
      entries_[i] = std::move(entry);
      changed_.push_back(i);
    }
    for (std::size_t i = entries_.size(); i < items.size(); ++i) {
      entries_.push_back({keep(items[i]), text_of(to_json(items[i]))});
      changed_.push_back(i);
      bytes_ += entries_[i].text.size() + (i > 0 ? 1 : 0);
    }
    return std::nullopt;
  }

  // `update` for a list that only grows at its end while `revision` stays the same (a state
  // machine's history): the items already kept are neither compared nor converted again, only
  // the new ones. Under another revision every item is converted again, and those whose text
  // differs from the kept one count as changed. Nothing of an item is kept but its text.
  template <typename Items, typename ToJson>
  std::optional<std::string> update_appended(const Items& items, ToJson&& to_json,
                                             std::uint64_t revision) {
    if (!saved_before_) {
      revision_ = revision;
      return update(items, to_json, [](const T&) { return T{}; },
                    [](const T&, const T&) { return false; });
    }
    const bool appended = kept_ && revision == revision_ && items.size() >= entries_.size();
    revision_ = revision;
    kept_ = true;
    if (!appended) {
      if (entries_.size() > items.size()) entries_.resize(items.size());
      bytes_ = 2;
      for (std::size_t i = 0; i < items.size(); ++i) {
        std::string text = text_of(to_json(items[i]));
        if (i == entries_.size()) {
          entries_.push_back({T{}, std::move(text)});
          changed_.push_back(i);
        } else if (entries_[i].text != text) {
          entries_[i].text = std::move(text);
          changed_.push_back(i);
        }
        bytes_ += entries_[i].text.size() + (i > 0 ? 1 : 0);
      }
      return std::nullopt;
    }
    for (std::size_t i = entries_.size(); i < items.size(); ++i) {
      entries_.push_back({T{}, text_of(to_json(items[i]))});
      changed_.push_back(i);
      bytes_ += entries_[i].text.size() + (i > 0 ? 1 : 0);
    }
    return std::nullopt;
  }

  bool has_changes() const override { return complete_; }
  std::uint64_t text_bytes() const override { return bytes_; }
  void write_text(std::string& out) const override {
    out.reserve(out.size() + bytes_);
    out.push_back('[');
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += entries_[i].text;
    }
    out.push_back(']');
  }
  void write_changes(std::string& out) const override {
    std::vector<std::size_t> changed = changed_;
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    out += "{\"items\":[";
    bool first = true;
    for (std::size_t index : changed) {
      if (index >= entries_.size()) continue;
      if (!first) out.push_back(',');
      first = false;
      out += '[' + std::to_string(index) + ',';
      out += entries_[index].text;
      out.push_back(']');
    }
    out += "],\"length\":" + std::to_string(entries_.size()) + '}';
  }
  // The last update is stored: changes count from it.
  void saved() {
    changed_.clear();
    complete_ = kept_;
  }

 private:
  static std::string text_of(const tavro_optimizer_platform::Json& value) {
    std::string text;
    tavro_optimizer_platform::write_canonical(value, text);
    return text;
  }
  struct Entry {
    T kept;
    std::string text;
  };
  std::vector<Entry> entries_;
  std::vector<std::size_t> changed_;  // since the last stored save
  std::uint64_t bytes_ = 2;
  bool saved_before_ = false;
  std::uint64_t revision_ = 0;  // of the list `update_appended` last saw
  bool kept_ = false;  // the last update kept its texts
  // Whether `changed_` holds every change since a stored save of the kept texts.
  bool complete_ = false;
};

}  // namespace tavro_gepa
