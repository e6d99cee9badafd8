// Codecs of field types: how one value of a type is read from a source and written as JSON.
// Each `Codec<T>` has `kExpecting` (the type's name in messages), `read(Source&, T&, expecting)`
// and `write(const T&)`; the codecs below also say `kDirectText`, which lets the canonical text
// writer write their values without building them as JSON (a codec of one's own leaves it out). Records get theirs from declare.hpp; a type of its own may specialise
// `Codec` in namespace `record`.
//
// Enumerations declare their names with an `enum_table` function found by argument-dependent
// lookup:
//
//   constexpr auto enum_table(Mode) {
//     return record::EnumTable<Mode, 2>{"Mode", {{{Mode::A, "a"}, {Mode::B, "b"}}}};
//   }
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/messages.hpp"
#include "tavro_optimizer_platform/codec/sources.hpp"

namespace tavro_optimizer_platform::record {

template <typename T, typename = void>
struct Codec;

template <typename E, std::size_t N>
struct EnumTable {
  std::string_view type_name;
  std::array<std::pair<E, std::string_view>, N> entries;
};

template <typename E>
concept Enumeration = std::is_enum_v<E> && requires(E e) { enum_table(e); };

template <Enumeration E>
constexpr std::string_view enum_name(E value) {
  for (const auto& [v, name] : enum_table(E{}).entries)
    if (v == value) return name;
  return {};
}

template <Enumeration E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& [v, n] : enum_table(E{}).entries)
    if (n == name) return v;
  return std::nullopt;
}

template <Enumeration E>
std::vector<std::string_view> enum_names() {
  std::vector<std::string_view> out;
  for (const auto& [v, n] : enum_table(E{}).entries) out.push_back(n);
  return out;
}

namespace detail {

Decoded<void> read_bool(Source& s, bool& out, std::string_view expecting);
Decoded<void> read_string(Source& s, std::string& out, std::string_view expecting);
Decoded<void> read_unsigned(Source& s, std::uint64_t& out, std::uint64_t max,
                            std::string_view expecting);
Decoded<void> read_signed(Source& s, std::int64_t& out, std::string_view expecting);
Decoded<void> read_double(Source& s, double& out, std::string_view expecting);
Decoded<void> read_path(Source& s, std::filesystem::path& out, std::string_view expecting);
Decoded<void> read_any(Source& s, Json& out);
Decoded<void> read_object(Source& s, JsonObject& out, std::string_view expecting);
// Reads the variant name of an enumeration in its string or table form.
Decoded<std::string> read_enum_name(Source& s, std::string_view type_name);
// The unknown-variant error for `name`, listing `names`.
DecodeError unknown_enum_variant(Source& s, std::string_view name,
                                 std::span<const std::string_view> names);
// Whether the current value is null (false when it cannot be peeked).
bool at_null(Source& s);
// Prepends `key` to the key path of a failed read.
Decoded<void> under_key(Decoded<void> result, std::string_view key);

template <typename T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  else if constexpr (sizeof(T) == 2) return "u16";
  else if constexpr (sizeof(T) == 4) return "u32";
  else return "u64";
}

}  // namespace detail

template <>
struct Codec<bool> {
  static constexpr std::string_view kExpecting = "a boolean";
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, bool& out, std::string_view e = kExpecting) {
    return detail::read_bool(s, out, e);
  }
  static Json write(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view kExpecting = "a string";
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, std::string& out, std::string_view e = kExpecting) {
    return detail::read_string(s, out, e);
  }
  static Json write(const std::string& v) { return v; }
};

// A path is read and written as its text.
template <>
struct Codec<std::filesystem::path> {
  static constexpr std::string_view kExpecting = "path string";
  static Decoded<void> read(Source& s, std::filesystem::path& out,
                            std::string_view e = kExpecting) {
    return detail::read_path(s, out, e);
  }
  static Json write(const std::filesystem::path& v) { return display_path(v); }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view kExpecting = detail::unsigned_name<T>();
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, T& out, std::string_view e = kExpecting) {
    std::uint64_t v = 0;
    TAVRO_TRY_VOID(detail::read_unsigned(s, v, std::numeric_limits<T>::max(), e));
    out = static_cast<T>(v);
    return {};
  }
  static Json write(T v) { return static_cast<std::uint64_t>(v); }
};

template <>
struct Codec<std::int64_t> {
  static constexpr std::string_view kExpecting = "i64";
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, std::int64_t& out, std::string_view e = kExpecting) {
    return detail::read_signed(s, out, e);
  }
  static Json write(std::int64_t v) {
    return v < 0 ? Json(v) : Json(static_cast<std::uint64_t>(v));
  }
};

template <>
struct Codec<double> {
  static constexpr std::string_view kExpecting = "f64";
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, double& out, std::string_view e = kExpecting) {
    return detail::read_double(s, out, e);
  }
  static Json write(double v) { return finite_or_null(v); }
};

// Any JSON value, kept as read (null included).
template <>
struct Codec<Json> {
  static constexpr std::string_view kExpecting = "any valid JSON value";
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, Json& out, std::string_view = kExpecting) {
    return detail::read_any(s, out);
  }
  static Json write(const Json& v) { return v; }
};

template <>
struct Codec<JsonObject> {
  static constexpr std::string_view kExpecting = "a map";
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, JsonObject& out, std::string_view e = kExpecting) {
    return detail::read_object(s, out, e);
  }
  static Json write(const JsonObject& v) { return Json(v); }
};

// A map held as its canonical text: read and written as `Codec<JsonObject>` reads and writes it.
template <>
struct Codec<JsonObjectText> {
  static constexpr std::string_view kExpecting = "a map";
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, JsonObjectText& out, std::string_view e = kExpecting) {
    JsonObject value;
    TAVRO_TRY_VOID(detail::read_object(s, value, e));
    out = JsonObjectText(value);
    return {};
  }
  static Json write(const JsonObjectText& v) { return Json(v.value()); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kExpecting = Codec<T>::kExpecting;
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, std::optional<T>& out, std::string_view e = kExpecting) {
    if (TAVRO_TRY(s.peek()) == Kind::Null) {
      out.reset();
      return s.skip();
    }
    T value{};
    TAVRO_TRY_VOID(Codec<T>::read(s, value, e));
    out = std::move(value);
    return {};
  }
  static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view kExpecting = "a sequence";
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, std::vector<T>& out, std::string_view e = kExpecting) {
    if (TAVRO_TRY(s.peek()) != Kind::Array) return std::unexpected(invalid_type_here(s, e));
    TAVRO_TRY_VOID(s.enter_array());
    out.clear();
    while (TAVRO_TRY(s.next_element())) {
      T item{};
      TAVRO_TRY_VOID(Codec<T>::read(s, item));
      out.push_back(std::move(item));
    }
    return {};
  }
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(Codec<T>::write(item));
    return out;
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view kExpecting = "a map";
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, std::map<std::string, T>& out,
                            std::string_view e = kExpecting) {
    if (TAVRO_TRY(s.peek()) != Kind::Object) return std::unexpected(invalid_type_here(s, e));
    TAVRO_TRY_VOID(s.enter_object());
    out.clear();
    for (;;) {
      std::optional<std::string> key = TAVRO_TRY(s.next_key());
      if (!key) return {};
      T item{};
      TAVRO_TRY_VOID(detail::under_key(Codec<T>::read(s, item), *key));
      out.insert_or_assign(std::move(*key), std::move(item));
    }
  }
  static Json write(const std::map<std::string, T>& v) {
    Json out = Json::object();
    for (const auto& [key, item] : v) out[key] = Codec<T>::write(item);
    return out;
  }
};

template <Enumeration E>
struct Codec<E> {
  static constexpr std::string_view kExpecting = enum_table(E{}).type_name;
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, E& out, std::string_view = kExpecting) {
    std::string name = TAVRO_TRY(detail::read_enum_name(s, enum_table(E{}).type_name));
    if (auto v = enum_from_name<E>(name)) {
      out = *v;
      return {};
    }
    auto names = enum_names<E>();
    return std::unexpected(detail::unknown_enum_variant(s, name, names));
  }
  static Json write(E v) { return std::string(enum_name(v)); }
};

}  // namespace tavro_optimizer_platform::record
