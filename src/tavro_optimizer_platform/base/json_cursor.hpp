// The low-level JSON text scanner shared by the value reader and the streaming record reader.
// Its messages and positions are the readers' own: a position is reported as the line and the
// number of bytes of that line up to and including the character at fault.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::json_detail {

template <typename T>
using Parsed = std::expected<T, JsonError>;

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  // Skips blanks, tabs, line feeds and carriage returns; returns the next byte or -1 at the end.
  int peek_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void bump() { ++pos_; }
  std::size_t pos() const { return pos_; }
  std::string_view text() const { return text_; }

  // An error whose position includes the byte about to be read (or the end of the text).
  JsonError peek_error(std::string message) const;
  // An error positioned after the bytes consumed so far.
  JsonError error(std::string message) const;
  JsonError error_at(std::string message, std::size_t end_offset) const;

  // Reads a string; the cursor stands on its opening quote.
  Parsed<void> parse_string(std::string& out);
  // Reads a number; the cursor stands on its first character.
  Parsed<Json> parse_number();
  // Reads any value into a Json; `depth` counts the arrays and objects already open.
  Parsed<Json> parse_value(int depth);
  // Consumes a whole value without keeping it, at any depth.
  Parsed<void> skip_value();
  // Reads "null", "true" or "false"; the cursor stands on the first letter.
  Parsed<void> parse_ident(std::string_view rest);

  // Object and array protocol. After '{' (or '[') has been consumed, each call says whether
  // another member (element) follows, consuming the separating comma; at the end it consumes
  // the closing bracket and returns false. `first` tracks the first member.
  Parsed<bool> next_member(bool& first) { return next_item(first, '}'); }
  Parsed<void> parse_colon();
  Parsed<bool> next_element(bool& first) { return next_item(first, ']'); }
  // After the top value: only whitespace may follow.
  Parsed<void> finish();

 private:
  // The step shared by objects (`close` '}', whose members must start with a key) and arrays.
  Parsed<bool> next_item(bool& first, char close);
  Parsed<void> parse_escape(std::string& out);
  Parsed<unsigned> parse_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace tavro_optimizer_platform::json_detail
