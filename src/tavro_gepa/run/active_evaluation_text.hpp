// The checkpoint text of the evaluation in progress, kept between the saves of one run state
// split into its members and the items of its list-valued members, so that a save stores only
// the parts that changed since the last stored one: a heldout group's evaluation holds every
// frame of its stage so far, and a step adds a few. The whole text is the evaluation record's
// canonical text ("null" without one), byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/state/cursor.hpp"

namespace tavro_gepa {

class ActiveEvaluationText final : public GepaCursorObjectSource {
 public:
  // Writes the text of `evaluation`, to be compared part by part with the last stored one.
  void update(const std::optional<GepaActiveEvaluation>& evaluation);

  // Both texts are objects with the same keys in the same order.
  bool has_changes() const override;
  std::uint64_t text_bytes() const override { return current_.text.size(); }
  void write_text(std::string& out) const override { out += current_.text; }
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
  Split current_;
  Split stored_;
  bool stored_valid_ = false;
};

}  // namespace tavro_gepa
