// The object writer: the canonical text of a JSON object put together member by member, for a
// stored record that has no declaration of its own (a row's record made of another record's
// fields). Each value is written by the codec's own canonical writer, or given as canonical text
// already written (a column's text that the record embeds), and the members come out in the byte
// order of their keys, as the canonical form sorts them, in whatever order they were given.
// The text is byte for byte what `write_canonical` makes of the same object built as a JSON value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/codec/declare.hpp"

namespace tavro_optimizer_platform::record {

class ObjectWriter {
 public:
  // Appends the object to `out`, which must outlive the writer and is complete after `finish`.
  explicit ObjectWriter(std::string& out);

  // Keys are distinct, and each must outlive the writer (literals, or fields of a record).
  template <typename T>
  ObjectWriter& member(std::string_view key, const T& value) {
    begin_member(key);
    write_canonical_text(value, out_);
    end_member();
    return *this;
  }
  // A text that is not a record's field (a key of the row, a constant) as a JSON string.
  ObjectWriter& member(std::string_view key, std::string_view text);
  ObjectWriter& member_text(std::string_view key, std::string_view canonical);

  void finish();

 private:
  struct Member {
    std::string_view key;
    std::size_t begin;  // of the key's text in `out_`
    std::size_t end;
  };
  void begin_member(std::string_view key);
  void end_member();

  std::string& out_;
  std::size_t start_;
  std::vector<Member> members_;
  bool sorted_ = true;
};

}  // namespace tavro_optimizer_platform::record
