/*
 * Formats the wording of decoding errors and reports values of the wrong kind. The message
 * builders only make text; the two functions that take a Source peek at the kind first, and take
 * the value only when it is not an array, object or date-time.
 */
#include "tavro_optimizer_platform/codec/messages.hpp"

#include <fmt/format.h>

namespace tavro_optimizer_platform::record {


std::string expected_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out.append(", ");
        out.append(fmt::format("`{}`", names[i]));
      }
      return out;
    }
  }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  // An empty list has its own wording, because expected_list would make it read "expected
  // nothing".
  if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, expected_list(keys));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, expected_list(names));
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

DecodeError invalid_type_here(Source& s, std::string_view expected) {
  auto kind = s.peek();
  // A source that cannot be peeked returns its own error, which the type message would otherwise
  // hide.
  if (!kind) return std::move(kind.error());
  switch (*kind) {
    // The kind alone names these values, so none is taken just to describe it.
    case Kind::Array: return s.error(invalid_type("sequence", expected));
    case Kind::Object:
    case Kind::DateTime: return s.error(invalid_type("map", expected));
    default: break;
  }
  // Other kinds are described by their value, so it has to be taken first.
  auto value = s.take();
  if (!value) return std::move(value.error());
  return s.error(invalid_type(describe_found(*value), expected));
}

Decoded<Json> take_scalar(Source& s, std::string_view expected) {
  const Kind kind = TAVRO_TRY(s.peek());
  // These are the kinds invalid_type_here reports without taking. Whatever else is returned is not
  // checked against `expected`, which only words the error here.
  if (kind == Kind::Array || kind == Kind::Object || kind == Kind::DateTime) {
    return std::unexpected(invalid_type_here(s, expected));
  }
  return s.take();
}

}  // namespace tavro_optimizer_platform::record
