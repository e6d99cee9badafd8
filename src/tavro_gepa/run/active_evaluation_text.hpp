// The checkpoint text of the evaluation in progress, kept between the saves of one run state
// split into its members and the items of its list-valued members, so that a save stores only
// the parts that changed since the last stored one: a heldout group's evaluation holds every
// frame of its stage so far, and a step adds a few. The whole text is the evaluation record's
// canonical text ("null" without one), byte for byte, but for the frames that let go of their
// whole metadata (`let_go_of_whole_metadata`): those are written in their compacted form, as
// the run stores its frames, and a resume makes them whole from their traces' files.
//
// The group's members and the evaluation's own frames are kept as one text per item, so that
// an update compares each item's new text with its kept one and the record's other members are
// split and compared without them. A member's kept text is stale once the member's stamp in the
// group's marked list is not the one it was written at: an update writes again only those
// members (a final heldout group holds every chosen candidate with its frames, and a step
// changes a few). The stamp, not a mark cleared by the save, is the rule because the evaluation
// is replaced by copies (a lane's partial, a released group): an item of any copy holds the
// content it held when it got its stamp. The evaluation's own frames are written again at every
// update. (Comparing each item with a kept typed copy instead was slower than writing it: the
// frames' JSON trees are walked twice, the copy's cold.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/state/cursor.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_gepa {

class ActiveEvaluationText final : public GepaCursorObjectSource {
 public:
  // Writes the text of `evaluation`, to be compared part by part with the last stored one.
  void update(const std::optional<GepaActiveEvaluation>& evaluation);

  // Both texts are objects with the same keys in the same order.
  bool has_changes() const override;
  std::uint64_t text_bytes() const override;
  void write_text(std::string& out) const override { write_whole(out); }
  void write_changes(std::string& out) const override;
  // The last update is stored: changes count from it.
  void saved();

  // A piece of a text: where it begins and how long it is.
  struct Part {
    std::size_t begin = 0;
    std::size_t size = 0;
  };
  struct Member {
    Part key;    // with its quotes
    Part value;  // the whole value
    bool list = false;
    std::vector<Part> items{};  // of a list
  };
  struct Split {
    std::string text;
    std::vector<Member> members;
    bool object = false;  // the text is an object that split into its members
  };
  // `text` split into members (and list items); `object` is false when it is not an object.
  static Split split(std::string text);

 private:
  // A list of the evaluation kept item by item: each item's text, and the stored texts of the
  // items changed since the last stored save.
  template <typename T>
  class KeptItems {
   public:
    // Brings the texts to `items`; an item whose text changed keeps its stored one first. Items
    // of a marked list whose stamp is the one their text was written at are not written again.
    template <typename List>
    void update(const List& items);
    std::size_t size() const { return texts_.size(); }
    std::uint64_t text_bytes() const { return bytes_; }
    void write_text(std::string& out) const;
    // Appends "[index,text]" for each item whose text differs from the stored one's or that
    // is new, comma-separated; whether the list differs from the stored one at all.
    bool write_changes(std::string& out) const;
    void saved();

   private:
    // Keeps the stored text of item `i` before it changes.
    void keep_stored(std::size_t i);
    // Keeps the SHA-256 of the stored text of item `i` before it goes: only an item that comes
    // back before the next stored save is compared with it, and a group that ends (a heldout
    // group holds every chosen candidate's frames) would keep every item's text whole for none.
    void keep_stored_digest(std::size_t i);
    // Whether item `j` (below `stored_size_`) differs from its stored text.
    bool differs_from_stored(std::size_t j) const;
    std::vector<std::string> texts_;
    // The stamp each text was written at (marked lists only; 0 for none).
    std::vector<std::uint64_t> stamps_;
    std::uint64_t bytes_ = 2;
    std::size_t stored_size_ = 0;
    // Of the items changed or gone since the stored save, each index in one of the two: the
    // stored text of an item changed in place, the stored text's digest of one that went.
    std::map<std::size_t, std::string> stored_texts_;
    std::map<std::size_t, tavro_optimizer_platform::Sha256Digest> stored_digests_;
  };

  // Writes the whole text into `out`, the kept lists in place of their members' values.
  void write_whole(std::string& out) const;

  // The record's text without the kept lists' items ("[]" in their place), split.
  Split current_;
  Split stored_;
  bool stored_valid_ = false;
  KeptItems<GepaActiveCandidateEvaluation> members_;
  KeptItems<SensorFrame> frames_;
  // Where the kept lists stand among `current_`'s members, if they are there.
  std::optional<std::size_t> members_at_;
  std::optional<std::size_t> frames_at_;
};

}  // namespace tavro_gepa
