// Where the record codec reads from: one value at a time, with a cursor into its containers.
// JSON text is read in a stream with positions; a parsed JSON value and a TOML node
// (record_toml.hpp) are read in place.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::record {

enum class Syntax { JsonText, JsonValue, Toml };
enum class Kind { Null, Bool, Number, String, Array, Object, DateTime };

// A reading error: the message, a position when the source has one (JSON text: line and
// column of the reader; TOML: the start and end of the value or key at fault), and for TOML
// the key path from the outermost key.
struct DecodeError {
  DecodeError() = default;
  explicit DecodeError(std::string text) : message(std::move(text)) {}

  std::string message;
  std::optional<std::uint32_t> line;
  std::uint32_t column = 0;
  std::optional<std::uint32_t> end_line;
  std::uint32_t end_column = 0;
  std::vector<std::string> path;

  JsonError to_json_error() const { return JsonError{message, line, column}; }
  // The key path joined with ".".
  std::string dotted_path() const;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;

// One value being read. Implementations read JSON text (streaming, positioned), an already
// parsed JSON value, or a TOML node.
class Source {
 public:
  virtual ~Source() = default;
  virtual Syntax syntax() const = 0;

  // The kind of the current value, without consuming it.
  virtual Decoded<Kind> peek() = 0;
  // Consumes the current value and returns it as JSON (any kind, nested to the depth limit).
  virtual Decoded<Json> take() = 0;
  // Consumes the current value without keeping it.
  virtual Decoded<void> skip() = 0;

  // Enters the current object. `next_key` then yields each member's key in source order,
  // making the member's value current, and none once the object is closed.
  virtual Decoded<void> enter_object() = 0;
  virtual Decoded<std::optional<std::string>> next_key() = 0;
  // Enters the current array; `next_element` makes the next element current or closes it.
  virtual Decoded<void> enter_array() = 0;
  virtual Decoded<bool> next_element() = 0;

  // An error at the current point (the value just read or about to be read).
  virtual DecodeError error(std::string message) const = 0;
  // An error at the key most recently returned by `next_key`.
  virtual DecodeError key_error(std::string message) const = 0;
};

std::unique_ptr<Source> json_text_source(std::string_view text);
// The value is read in place: it must outlive the source.
std::unique_ptr<Source> json_value_source(const Json& value);
// The same, moving each value it hands out (a string, a kept member, a free-form value) out of
// `value` instead of copying it: reading gives the same results and errors, and leaves `value`
// unspecified. It must outlive the source.
std::unique_ptr<Source> json_value_source_taking(Json& value);
// After the top value of JSON text: only whitespace may follow.
Decoded<void> finish_json_text(Source& source);

// The marker key by which a TOML date-time announces itself where a table is expected.
inline constexpr std::string_view kTomlDateTimeMarker = "$__toml_private_datetime";

}  // namespace tavro_optimizer_platform::record
