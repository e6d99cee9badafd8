/*
 * Moves one value from a `Source` into a C++ variable for the `Codec` specialisations that call
 * these functions. A reader takes or peeks at the value, checks its JSON type, and assigns `out`
 * only once the checks pass, so a failed check returns a `DecodeError` and leaves `out` as it was.
 * Enumeration names take a longer path: `read_enum_name` looks at the kind and the source's
 * syntax, then hands table forms to a TOML or a JSON helper.
 */
#include "tavro_optimizer_platform/codec/codecs.hpp"

#include <fmt/format.h>

namespace tavro_optimizer_platform::record {


namespace detail {

Decoded<void> read_bool(Source& s, bool& out, std::string_view expecting) {
  Json v = TAVRO_TRY(take_scalar(s, expecting));
  if (!v.is_boolean()) return std::unexpected(s.error(invalid_type(describe_found(v), expecting)));
  out = v.get<bool>();
  return {};
}

Decoded<void> read_string(Source& s, std::string& out, std::string_view expecting) {
  Json v = TAVRO_TRY(take_scalar(s, expecting));
  if (!v.is_string()) return std::unexpected(s.error(invalid_type(describe_found(v), expecting)));
  // `get_ref` needs the stored type to match, which the check above ensures; `v` is local, so its
  // text can be moved out.
  out = std::move(v.get_ref<std::string&>());
  return {};
}

Decoded<void> read_path(Source& s, std::filesystem::path& out, std::string_view expecting) {
  std::string text;
  TAVRO_TRY_VOID(read_string(s, text, expecting));
  out = std::move(text);
  return {};
}

Decoded<void> read_any(Source& s, Json& out) {
  out = TAVRO_TRY(s.take());
  return {};
}

Decoded<void> read_object(Source& s, JsonObject& out, std::string_view expecting) {
  // The kind is checked by peeking, so a value of the wrong kind is still unread when the error is
  // built.
  if (TAVRO_TRY(s.peek()) != Kind::Object) return std::unexpected(invalid_type_here(s, expecting));
  Json v = TAVRO_TRY(s.take());
  out = std::move(v.get_ref<JsonObject&>());
  return {};
}

bool at_null(Source& s) {
  auto kind = s.peek();
  return kind && *kind == Kind::Null;
}

Decoded<void> under_key(Decoded<void> result, std::string_view key) {
  // Keys go in at the front because the innermost read fails first and outer callers add theirs as
  // they return: "b" and then "a" gives the path a, b.
  if (!result) result.error().path.insert(result.error().path.begin(), std::string(key));
  return result;
}

DecodeError unknown_enum_variant(Source& s, std::string_view name,
                                 std::span<const std::string_view> names) {
  return s.error(unknown_variant(name, names));
}

// With `max` 255, 300 and -1 are invalid values, while 1.5 or a string is an invalid type. Holding
// `n` to `max` lets the caller narrow the result without losing bits.
Decoded<void> read_unsigned(Source& s, std::uint64_t& out, std::uint64_t max,
                            std::string_view expecting) {
  Json v = TAVRO_TRY(take_scalar(s, expecting));
  // A value built in code may hold a non-negative number as a signed integer.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(s.error(invalid_value(describe_found(v), expecting)));
    out = n;
    return {};
  }
  // Only negative integers get this far.
  if (v.is_number_integer()) {
    return std::unexpected(s.error(invalid_value(describe_found(v), expecting)));
  }
  return std::unexpected(s.error(invalid_type(describe_found(v), expecting)));
}

Decoded<void> read_signed(Source& s, std::int64_t& out, std::string_view expecting) {
  Json v = TAVRO_TRY(take_scalar(s, expecting));
  // Must come before the `is_number_integer` test, which is also true for unsigned numbers:
  // 9223372036854775808 would pass there and not fit in an `int64_t`.
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(s.error(invalid_value(describe_found(v), expecting)));
    }
    out = static_cast<std::int64_t>(n);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return {};
  }
  return std::unexpected(s.error(invalid_type(describe_found(v), expecting)));
}

Decoded<void> read_double(Source& s, double& out, std::string_view expecting) {
  Json v = TAVRO_TRY(take_scalar(s, expecting));
  // Integers are accepted too, but above 2^53 they may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  if (v.is_number_unsigned()) {
    out = static_cast<double>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    out = static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    out = v.get<double>();
  } else {
    return std::unexpected(s.error(invalid_type(describe_found(v), expecting)));
  }
  return {};
}

namespace {

// How a TOML enumeration entry's value is named in "expected table, found {kind}".
std::string_view toml_kind_name(const Json& v) {
  if (v.is_string()) return "string";
  // Tested before `is_number`, which is true for floats as well.
  if (v.is_number_float()) return "float";
  if (v.is_number()) return "integer";
  if (v.is_boolean()) return "boolean";
  if (v.is_object() && v.contains(kTomlDateTimeMarker)) return "datetime";
  if (v.is_array()) return "array";
  return "table";
}

// The single key is the name and its value must be an empty table or array: `{ a = {} }` gives
// "a", while `{ a = 1 }` fails with "expected table, found integer".
Decoded<std::string> read_toml_enum_table(Source& s) {
  Json table = TAVRO_TRY(s.take());
  if (table.empty()) return std::unexpected(s.error("wanted exactly 1 element, found 0 elements"));
  if (table.size() > 1) {
    return std::unexpected(s.error("wanted exactly 1 element, more than 1 element"));
  }
  auto it = table.begin();
  const Json& value = it.value();
  // A datetime is held as an object with a marker key, so it has to be told apart before the table
  // branch.
  bool datetime = value.is_object() && value.contains(kTomlDateTimeMarker);
  if (value.is_object() && !datetime) {
    if (!value.empty()) return std::unexpected(s.error("expected empty table"));
  } else if (value.is_array()) {
    if (!value.empty()) return std::unexpected(s.error("expected empty array"));
  } else {
    return std::unexpected(s.error(fmt::format("expected table, found {}", toml_kind_name(value))));
  }
  return it.key();
}

// Here the value must be null: `{"a": null}` gives "a". An empty object fails just as one with two
// keys does.
Decoded<std::string> read_json_enum_object(Source& s) {
  Json object = TAVRO_TRY(s.take());
  if (object.size() != 1) {
    return std::unexpected(s.error(invalid_value("map", "map with a single key")));
  }
  auto it = object.begin();
  if (!it.value().is_null()) {
    return std::unexpected(s.error(invalid_type(describe_found(it.value()), "unit variant")));
  }
  return it.key();
}

}  // namespace

// The name is returned unchecked; `Codec<E>::read` matches it against the enumeration's table.
Decoded<std::string> read_enum_name(Source& s, std::string_view type_name) {
  const Kind kind = TAVRO_TRY(s.peek());
  if (kind == Kind::String) {
    Json v = TAVRO_TRY(s.take());
    return std::move(v.get_ref<std::string&>());
  }
  if (s.syntax() == Syntax::Toml) {
    if (kind == Kind::Object) return read_toml_enum_table(s);
    return std::unexpected(s.error("wanted string or table"));
  }
  if (kind == Kind::Object) return read_json_enum_object(s);
  std::string expecting = "enum ";
  expecting.append(type_name);
  return std::unexpected(invalid_type_here(s, expecting));
}

}  // namespace detail

}  // namespace tavro_optimizer_platform::record
