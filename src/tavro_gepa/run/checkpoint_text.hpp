// The checkpoint text of one of the cursor's long lists (candidates, usage ledger, state
// history), kept between the saves of one run state so that a save converts only the items
// that changed since the last one: an item that matches what its text was made from keeps that
// text. The texts are kept from the second save of a state on.
// The result is the canonical text of the JSON array of the items' values, byte for byte.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa {

template <typename T>
class CheckpointListText {
 public:
  // `to_json` turns one item into its value; it is called only for new or changed items (and
  // may take the item mutably when `items` is, so long as it leaves it as it was). An item's
  // text is kept while it equals the copy kept of it.
  template <typename Items, typename ToJson>
  std::string render(Items& items, ToJson&& to_json) {
    return render(
        items, to_json, [](const T& item) { return item; },
        [](const T& kept, const T& item) { return kept == item; });
  }

  // As above, with what is kept of an item made by `keep(item)` and matched by
  // `same(kept, item)`: `same` must be false whenever `to_json` would give the item another
  // value than it gave the item `kept` was made from. Both may take their arguments mutably on
  // the terms `to_json` does.
  template <typename Items, typename ToJson, typename Keep, typename Same>
  std::string render(Items& items, ToJson&& to_json, Keep&& keep, Same&& same) {
    // A state saved once (a service step restores it from the database every time) keeps
    // nothing: copying every item for a next save that never comes would double the save.
    if (!saved_before_) {
      saved_before_ = true;
      std::string out = "[";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        tavro_optimizer_platform::write_canonical(to_json(items[i]), out);
      }
      out.push_back(']');
      return out;
    }
    if (entries_.size() > items.size()) entries_.resize(items.size());
    std::size_t bytes = 2;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i == entries_.size()) {
        entries_.push_back({keep(items[i]), text_of(to_json(items[i]))});
      } else if (!same(entries_[i].kept, items[i])) {
        entries_[i] = {keep(items[i]), text_of(to_json(items[i]))};
      }
      bytes += entries_[i].text.size() + 1;
    }
    std::string out;
    out.reserve(bytes);
    out.push_back('[');
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += entries_[i].text;
    }
    out.push_back(']');
    return out;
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
  bool saved_before_ = false;
};

}  // namespace tavro_gepa
