/*
 * Appends one JSON object to a caller's string, its members in key order whatever order they
 * arrive in. Each member's text is written at once and its span recorded; finish() rearranges the
 * spans only when a key arrived out of order, then closes the brace.
 */
#include "tavro_optimizer_platform/codec/object_writer.hpp"

#include <algorithm>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::record {

ObjectWriter::ObjectWriter(std::string& out) : out_(out), start_(out.size()) {
  out_.push_back('{');
  members_.reserve(24);
}

void ObjectWriter::begin_member(std::string_view key) {
  if (!members_.empty()) {
    out_.push_back(',');
    // Equal keys clear the flag too; the stable sort then keeps both, in the order given.
    if (!(members_.back().key < key)) sorted_ = false;
  }
  // The span starts after the comma, so separators never move with a member.
  members_.push_back(Member{key, out_.size(), 0});
  write_string(key, out_);
  out_.push_back(':');
}

void ObjectWriter::end_member() { members_.back().end = out_.size(); }

ObjectWriter& ObjectWriter::member(std::string_view key, std::string_view text) {
  begin_member(key);
  write_string(text, out_);
  end_member();
  return *this;
}

ObjectWriter& ObjectWriter::member_text(std::string_view key, std::string_view canonical) {
  begin_member(key);
  out_.append(canonical);
  end_member();
  return *this;
}

void ObjectWriter::finish() {
  // Members given in key order (the usual case) are already in place.
  if (!sorted_) {
    std::stable_sort(members_.begin(), members_.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    // The copy is needed because out_ is rewritten over the same bytes. Spans are offsets into
    // out_: with start_ 5, base is 6 and a member beginning at 6 is at 0 in the copy.
    const std::string given = out_.substr(start_ + 1);
    out_.resize(start_ + 1);
    const std::size_t base = start_ + 1;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (i > 0) out_.push_back(',');
      out_.append(std::string_view(given).substr(members_[i].begin - base,
                                                 members_[i].end - members_[i].begin));
    }
  }
  out_.push_back('}');
  members_.clear();
  sorted_ = true;
}

}  // namespace tavro_optimizer_platform::record
