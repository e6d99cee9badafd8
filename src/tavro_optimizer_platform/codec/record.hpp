// The record codec: one declarative way to state a record's JSON fields, with generic reading
// (keyed and positional forms, from JSON text, a parsed JSON value or a TOML table) and writing.
//
// A record is a struct and one declaration; each member's name is its key, and only the
// exceptions are spelled out:
//
//   struct Example {
//     std::string name;                     // required
//     std::uint64_t count = 3;              // left out: 3, the default member value
//     std::optional<std::string> note;      // left out or null: none
//     bool is_mutable = false;              // key "mutable"
//     Json details = Json::object();
//
//     TAVRO_RECORD(Example, TAVRO_FIELD(name).required(), count, note,
//                  TAVRO_FIELD(is_mutable).key("mutable"), details)
//   };
//
// A field that is left out keeps the value it has in a default-constructed record, unless the
// field names another default (`.defaults_to(fn)`). Other exceptions: `.expecting(text)`,
// `.null_as_default()`, `.omit_if_empty()`, `.read_with(fn)`, `.write_with(fn)`.
//
// Record-wide options are one value, `static constexpr record::Options kRecordOptions{...}`:
// unknown keys ignored (the default), rejected or kept, and whether the positional (array) form
// is read. A record that keeps unknown keys names the JSON object member that holds them with
// `static constexpr JsonObject Type::*kExtraMember = &Type::extra;`.
//
// Enumerations declare their names with an `enum_table` function found by argument-dependent
// lookup:
//
//   constexpr auto enum_table(Mode) {
//     return record::EnumTable<Mode, 2>{"Mode", {{{Mode::A, "a"}, {Mode::B, "b"}}}};
//   }
#pragma once

#include <array>
#include <bitset>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::record {

// ---------------------------------------------------------------------------------------------
// Sources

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

// One value being read, with a cursor into its containers. Implementations read JSON text
// (streaming, positioned), an already parsed JSON value, or a TOML node.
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
// After the top value of JSON text: only whitespace may follow.
Decoded<void> finish_json_text(Source& source);

// The marker key by which a TOML date-time announces itself where a table is expected.
inline constexpr std::string_view kTomlDateTimeMarker = "$__toml_private_datetime";

// ---------------------------------------------------------------------------------------------
// Message helpers

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);

// Fails with the invalid-type message for whatever value is current, consuming it.
DecodeError invalid_type_here(Source& source, std::string_view expected);
// Takes the current value when it is a scalar; arrays and objects fail as invalid types.
Decoded<Json> take_scalar(Source& source, std::string_view expected);

// ---------------------------------------------------------------------------------------------
// Codecs of field types. Each has `read(Source&, T&, expecting)` and `write(const T&)`.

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

template <typename R>
concept Record = requires {
  R::kRecordName;
  R::record_fields();
};

namespace detail {

Decoded<void> read_bool(Source& s, bool& out, std::string_view expecting);
Decoded<void> read_string(Source& s, std::string& out, std::string_view expecting);
Decoded<void> read_unsigned(Source& s, std::uint64_t& out, std::uint64_t max,
                            std::string_view expecting);
Decoded<void> read_signed(Source& s, std::int64_t& out, std::string_view expecting);
Decoded<void> read_double(Source& s, double& out, std::string_view expecting);
// Reads the variant name of an enumeration in its string or table form.
Decoded<std::string> read_enum_name(Source& s, std::string_view type_name);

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
  static Decoded<void> read(Source& s, bool& out, std::string_view e = kExpecting) {
    return detail::read_bool(s, out, e);
  }
  static Json write(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view kExpecting = "a string";
  static Decoded<void> read(Source& s, std::string& out, std::string_view e = kExpecting) {
    return detail::read_string(s, out, e);
  }
  static Json write(const std::string& v) { return v; }
};

template <>
struct Codec<std::filesystem::path> {
  static constexpr std::string_view kExpecting = "path string";
  static Decoded<void> read(Source& s, std::filesystem::path& out,
                            std::string_view e = kExpecting) {
    std::string text;
    auto r = detail::read_string(s, text, e);
    if (r) out = std::move(text);
    return r;
  }
  static Json write(const std::filesystem::path& v) { return display_path(v); }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view kExpecting = detail::unsigned_name<T>();
  static Decoded<void> read(Source& s, T& out, std::string_view e = kExpecting) {
    std::uint64_t v = 0;
    auto r = detail::read_unsigned(s, v, std::numeric_limits<T>::max(), e);
    if (r) out = static_cast<T>(v);
    return r;
  }
  static Json write(T v) { return static_cast<std::uint64_t>(v); }
};

template <>
struct Codec<std::int64_t> {
  static constexpr std::string_view kExpecting = "i64";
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
  static Decoded<void> read(Source& s, double& out, std::string_view e = kExpecting) {
    return detail::read_double(s, out, e);
  }
  static Json write(double v) { return finite_or_null(v); }
};

// Any JSON value, kept as read (null included).
template <>
struct Codec<Json> {
  static constexpr std::string_view kExpecting = "any valid JSON value";
  static Decoded<void> read(Source& s, Json& out, std::string_view = kExpecting) {
    auto v = s.take();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
  static Json write(const Json& v) { return v; }
};

template <>
struct Codec<JsonObject> {
  static constexpr std::string_view kExpecting = "a map";
  static Decoded<void> read(Source& s, JsonObject& out, std::string_view e = kExpecting) {
    auto k = s.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Kind::Object) return std::unexpected(invalid_type_here(s, e));
    auto v = s.take();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(v->get_ref<JsonObject&>());
    return {};
  }
  static Json write(const JsonObject& v) { return Json(v); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kExpecting = Codec<T>::kExpecting;
  static Decoded<void> read(Source& s, std::optional<T>& out, std::string_view e = kExpecting) {
    auto k = s.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k == Kind::Null) {
      out.reset();
      return s.skip();
    }
    T value{};
    auto r = Codec<T>::read(s, value, e);
    if (r) out = std::move(value);
    return r;
  }
  static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view kExpecting = "a sequence";
  static Decoded<void> read(Source& s, std::vector<T>& out, std::string_view e = kExpecting) {
    auto k = s.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Kind::Array) return std::unexpected(invalid_type_here(s, e));
    if (auto r = s.enter_array(); !r) return r;
    out.clear();
    for (;;) {
      auto more = s.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      T item{};
      if (auto r = Codec<T>::read(s, item); !r) return r;
      out.push_back(std::move(item));
    }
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
  static Decoded<void> read(Source& s, std::map<std::string, T>& out,
                            std::string_view e = kExpecting) {
    auto k = s.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Kind::Object) return std::unexpected(invalid_type_here(s, e));
    if (auto r = s.enter_object(); !r) return r;
    out.clear();
    for (;;) {
      auto key = s.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      T item{};
      if (auto r = Codec<T>::read(s, item); !r) {
        r.error().path.insert(r.error().path.begin(), **key);
        return r;
      }
      out.insert_or_assign(std::move(**key), std::move(item));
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
  static Decoded<void> read(Source& s, E& out, std::string_view = kExpecting) {
    auto name = detail::read_enum_name(s, enum_table(E{}).type_name);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto v = enum_from_name<E>(*name)) {
      out = *v;
      return {};
    }
    auto names = enum_names<E>();
    return std::unexpected(s.error(unknown_variant(*name, names)));
  }
  static Json write(E v) { return std::string(enum_name(v)); }
};

// ---------------------------------------------------------------------------------------------
// Fields and records

enum class UnknownKeys { Ignore, Reject, Keep };

struct Options {
  UnknownKeys unknown_keys = UnknownKeys::Ignore;
  bool positional = true;
};

template <typename R, typename T>
struct Field {
  using Owner = R;
  using Type = T;

  std::string_view json_key;
  T R::*member;
  bool is_required = false;
  T (*make_default)() = nullptr;
  std::string_view expecting_text = {};
  bool omit_when_empty = false;
  bool null_is_default = false;
  Decoded<void> (*custom_read)(Source&, T&) = nullptr;
  Json (*custom_write)(const T&) = nullptr;

  // The JSON key, when it is not the member's name.
  constexpr Field key(std::string_view text) const {
    Field f = *this;
    f.json_key = text;
    return f;
  }
  // A missing key fails with the missing-key message.
  constexpr Field required() const {
    Field f = *this;
    f.is_required = true;
    return f;
  }
  // A missing key takes this value instead of the default member value.
  constexpr Field defaults_to(T (*fn)()) const {
    Field f = *this;
    f.make_default = fn;
    return f;
  }
  // Replaces the expecting text of type errors (for example "usize" for a count).
  constexpr Field expecting(std::string_view text) const {
    Field f = *this;
    f.expecting_text = text;
    return f;
  }
  // JSON null reads as if the key were left out (for lenient readers).
  constexpr Field null_as_default() const {
    Field f = *this;
    f.null_is_default = true;
    return f;
  }
  // Reads or writes the value with a function of its own instead of the type's codec.
  constexpr Field read_with(Decoded<void> (*fn)(Source&, T&)) const {
    Field f = *this;
    f.custom_read = fn;
    return f;
  }
  constexpr Field write_with(Json (*fn)(const T&)) const {
    Field f = *this;
    f.custom_write = fn;
    return f;
  }
  // The writer leaves the key out when the optional value is absent.
  constexpr Field omit_if_empty() const {
    Field f = *this;
    f.omit_when_empty = true;
    return f;
  }

  std::string_view expecting_or_default() const {
    return expecting_text.empty() ? Codec<T>::kExpecting : expecting_text;
  }
};

template <typename R, typename T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return Field<R, T>{key, member};
}

template <typename... F>
constexpr std::tuple<F...> fields(F... f) {
  return std::tuple<F...>{f...};
}

template <typename R>
constexpr Options record_options() {
  if constexpr (requires { R::kRecordOptions; }) return R::kRecordOptions;
  else {
    Options options;
    if constexpr (requires { R::kUnknownKeys; }) options.unknown_keys = R::kUnknownKeys;
    if constexpr (requires { R::kPositional; }) options.positional = R::kPositional;
    return options;
  }
}

template <typename R>
constexpr UnknownKeys unknown_keys() {
  return record_options<R>().unknown_keys;
}

template <typename R>
constexpr bool positional() {
  return record_options<R>().positional;
}

template <typename R>
std::vector<std::string_view> field_keys() {
  std::vector<std::string_view> keys;
  std::apply([&](const auto&... f) { (keys.push_back(f.json_key), ...); }, R::record_fields());
  return keys;
}

namespace detail {

inline bool is_null(Source& s) {
  auto kind = s.peek();
  return kind && *kind == Kind::Null;
}

template <typename F>
Decoded<void> read_field(Source& s, const F& f, typename F::Owner& out) {
  auto& member = out.*(f.member);
  Decoded<void> r;
  if (f.null_is_default && is_null(s)) {
    if (f.make_default) member = f.make_default();
    r = s.skip();
  } else if (f.custom_read) {
    r = f.custom_read(s, member);
  } else {
    r = Codec<typename F::Type>::read(s, member, f.expecting_or_default());
  }
  if (!r) r.error().path.insert(r.error().path.begin(), std::string(f.json_key));
  return r;
}

template <typename F>
Json write_field(const F& f, const typename F::Type& member) {
  if (f.custom_write) return f.custom_write(member);
  return Codec<typename F::Type>::write(member);
}

// Calls fn(field) for field number `index` of the table.
template <typename Tuple, typename Fn, std::size_t... I>
void visit_field(const Tuple& t, std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  ((I == index ? (void)fn(std::get<I>(t)) : (void)0), ...);
}

template <typename R>
std::string struct_expecting() {
  // Appended rather than concatenated: g++ 12 warns falsely on `"literal" + std::string`.
  std::string out = "struct ";
  out.append(R::kRecordName);
  return out;
}

}  // namespace detail

template <Record R>
Decoded<void> read_record(Source& s, R& out);

template <Record R>
struct Codec<R> {
  static inline const std::string kExpectingText = detail::struct_expecting<R>();
  static constexpr std::string_view kExpecting = R::kRecordName;
  static Decoded<void> read(Source& s, R& out, std::string_view = {}) { return read_record(s, out); }
  static Json write(const R& v);
};

// Reads a record in its keyed or positional form from the current value of `s`.
template <Record R>
Decoded<void> read_record(Source& s, R& out) {
  const auto table = R::record_fields();
  constexpr std::size_t kCount = std::tuple_size_v<decltype(table)>;
  static_assert(kCount <= 256, "record has too many fields");
  const std::string& expecting = Codec<R>::kExpectingText;
  constexpr auto kIndexes = std::make_index_sequence<kCount>();

  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  out = R{};

  if (*kind == Kind::DateTime) {
    auto keys = field_keys<R>();
    return std::unexpected(s.error(unknown_field(kTomlDateTimeMarker, keys)));
  }

  // A field that was not given: its default, or `missing` when it is required.
  auto leave_out = [&](std::size_t index, auto&& missing) -> std::optional<DecodeError> {
    std::optional<DecodeError> failed;
    detail::visit_field(table, index, [&](const auto& f) {
      if (f.is_required) failed = missing(f);
      else if (f.make_default) out.*(f.member) = f.make_default();
    }, kIndexes);
    return failed;
  };

  if (*kind == Kind::Array && positional<R>()) {
    if (auto r = s.enter_array(); !r) return r;
    std::size_t given = 0;
    bool closed = false;
    for (; given < kCount; ++given) {
      auto more = s.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        closed = true;
        break;
      }
      std::optional<DecodeError> failed;
      detail::visit_field(table, given, [&](const auto& f) {
        if (auto r = detail::read_field(s, f, out); !r) failed = std::move(r.error());
      }, kIndexes);
      if (failed) return std::unexpected(std::move(*failed));
    }
    if (closed) {
      for (std::size_t index = given; index < kCount; ++index) {
        auto failed = leave_out(index, [&](const auto&) {
          return s.error(invalid_length(given, expecting + " with " + std::to_string(kCount) +
                                                   (kCount == 1 ? " element" : " elements")));
        });
        if (failed) return std::unexpected(std::move(*failed));
      }
      return {};
    }
    // Surplus elements: refused in JSON, ignored in TOML.
    for (;;) {
      auto more = s.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (s.syntax() != Syntax::Toml) return std::unexpected(s.error("trailing characters"));
      if (auto r = s.skip(); !r) return r;
    }
  }

  if (*kind != Kind::Object) return std::unexpected(invalid_type_here(s, expecting));

  if (auto r = s.enter_object(); !r) return r;
  std::bitset<256> seen;
  std::optional<DecodeError> failed;
  for (;;) {
    auto key = s.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::string& k = **key;
    std::size_t index = kCount;
    std::apply([&](const auto&... f) {
      std::size_t i = 0;
      ((f.json_key == k && index == kCount ? (void)(index = i) : (void)0, ++i), ...);
    }, table);
    if (index == kCount) {
      if constexpr (unknown_keys<R>() == UnknownKeys::Reject) {
        auto keys = field_keys<R>();
        return std::unexpected(s.key_error(unknown_field(k, keys)));
      } else if constexpr (unknown_keys<R>() == UnknownKeys::Keep) {
        auto v = s.take();
        if (!v) return std::unexpected(std::move(v.error()));
        (out.*(R::kExtraMember))[k] = std::move(*v);
      } else {
        if (auto r = s.skip(); !r) return r;
      }
      continue;
    }
    if (seen[index]) return std::unexpected(s.key_error(duplicate_field(k)));
    seen[index] = true;
    detail::visit_field(table, index, [&](const auto& f) {
      if (auto r = detail::read_field(s, f, out); !r) failed = std::move(r.error());
    }, kIndexes);
    if (failed) return std::unexpected(std::move(*failed));
  }
  for (std::size_t index = 0; index < kCount; ++index) {
    if (seen[index]) continue;
    auto missing = leave_out(index, [&](const auto& f) { return s.error(missing_field(f.json_key)); });
    if (missing) return std::unexpected(std::move(*missing));
  }
  return {};
}

// The record as a JSON object: every field, absent optionals as null unless the field omits
// them; kept unknown members under the record's own.
template <Record R>
Json to_json(const R& value) {
  Json out = Json::object();
  if constexpr (unknown_keys<R>() == UnknownKeys::Keep) {
    const Json& extra = value.*(R::kExtraMember);
    if (extra.is_object()) out = extra;
  }
  std::apply([&](const auto&... f) {
    auto put = [&](const auto& fd) {
      using T = typename std::decay_t<decltype(fd)>::Type;
      const T& member = value.*(fd.member);
      if constexpr (requires { member.has_value(); }) {
        if (fd.omit_when_empty && !member.has_value()) {
          out.erase(std::string(fd.json_key));
          return;
        }
      }
      out[std::string(fd.json_key)] = detail::write_field(fd, member);
    };
    (put(f), ...);
  }, R::record_fields());
  return out;
}

template <Record R>
Json Codec<R>::write(const R& v) {
  return to_json(v);
}

// Compact text with the record's keys in declaration order (nested records too); free-form
// JSON values inside keep the canonical sorted order.
template <typename T>
void write_ordered(const T& value, std::string& out) {
  if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    std::apply([&](const auto&... f) {
      auto put = [&](const auto& fd) {
        const auto& member = value.*(fd.member);
        if constexpr (requires { member.has_value(); }) {
          if (fd.omit_when_empty && !member.has_value()) return;
        }
        if (!first) out.push_back(',');
        first = false;
        write_string(fd.json_key, out);
        out.push_back(':');
        if (fd.custom_write) write_canonical(fd.custom_write(member), out);
        else write_ordered(member, out);
      };
      (put(f), ...);
    }, T::record_fields());
    if constexpr (unknown_keys<T>() == UnknownKeys::Keep) {
      const Json& extra = value.*(T::kExtraMember);
      auto keys = field_keys<T>();
      if (extra.is_object()) {
        for (const auto& [k, v] : extra.items()) {
          if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
          if (!first) out.push_back(',');
          first = false;
          write_string(k, out);
          out.push_back(':');
          write_canonical(v, out);
        }
      }
    }
    out.push_back('}');
  } else if constexpr (requires { value.has_value(); *value; }) {
    if (value) write_ordered(*value, out);
    else out.append("null");
  } else if constexpr (requires { value.begin(); typename T::value_type; } &&
                       !std::is_same_v<T, std::string> && !std::is_same_v<T, Json>) {
    if constexpr (requires { typename T::mapped_type; }) {
      write_canonical(Codec<T>::write(value), out);
    } else {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_ordered(item, out);
      }
      out.push_back(']');
    }
  } else {
    write_canonical(Codec<T>::write(value), out);
  }
}

template <typename T>
std::string to_ordered_text(const T& value) {
  std::string out;
  write_ordered(value, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads a value of any codec type from a source positioned on it.
template <typename T>
Decoded<T> read(Source& source) {
  T value{};
  if (auto r = Codec<T>::read(source, value); !r) return std::unexpected(std::move(r.error()));
  return value;
}

template <typename T>
Decoded<T> decode_json_text(std::string_view text) {
  auto source = json_text_source(text);
  auto value = read<T>(*source);
  if (!value) return value;
  if (auto r = finish_json_text(*source); !r) return std::unexpected(std::move(r.error()));
  return value;
}

template <typename T>
Decoded<T> decode_json(const Json& json) {
  auto source = json_value_source(json);
  return read<T>(*source);
}

// The same, with reader errors as `OptimizerError::Json`.
template <typename T>
Result<T> from_json_text(std::string_view text) {
  auto v = decode_json_text<T>(text);
  if (!v) return fail(OptimizerError::json(v.error().to_json_error()));
  return std::move(*v);
}

template <typename T>
Result<T> from_json(const Json& json) {
  auto v = decode_json<T>(json);
  if (!v) return fail(OptimizerError::json(v.error().to_json_error()));
  return std::move(*v);
}

// Any codec value as a JSON value.
template <typename T>
Json write(const T& value) {
  return Codec<T>::write(value);
}

}  // namespace tavro_optimizer_platform::record

// ---------------------------------------------------------------------------------------------
// Declarations

// Inside the struct: its record name (the type name) and its field table, one entry per
// argument. An argument is a member name, or `TAVRO_FIELD(member)` followed by modifiers.
#define TAVRO_RECORD(Type, ...)                                                  \
  static constexpr std::string_view kRecordName = #Type;                        \
  static auto record_fields() {                                                 \
    using R = Type;                                                             \
    return ::tavro_optimizer_platform::record::fields(                          \
        TAVRO_DETAIL_FOR_EACH(TAVRO_DETAIL_FIELD, __VA_ARGS__));                \
  }

#define TAVRO_FIELD(member) (member)

#define TAVRO_DETAIL_FIELD(arg) \
  TAVRO_DETAIL_CAT(TAVRO_DETAIL_FIELD_, TAVRO_DETAIL_IS_PAREN(arg))(arg)
#define TAVRO_DETAIL_FIELD_0(member) \
  ::tavro_optimizer_platform::record::field(#member, &R::member)
#define TAVRO_DETAIL_FIELD_1(arg) TAVRO_DETAIL_FIELD_NAMED arg
#define TAVRO_DETAIL_FIELD_NAMED(member) \
  ::tavro_optimizer_platform::record::field(#member, &R::member)

// 1 when the argument starts with a parenthesis, else 0.
#define TAVRO_DETAIL_IS_PAREN(arg) TAVRO_DETAIL_SECOND(TAVRO_DETAIL_PAREN_PROBE arg, 0, ~)
#define TAVRO_DETAIL_PAREN_PROBE(...) ~, 1,
#define TAVRO_DETAIL_SECOND(...) TAVRO_DETAIL_SECOND_I(__VA_ARGS__)
#define TAVRO_DETAIL_SECOND_I(a, b, ...) b
#define TAVRO_DETAIL_CAT(a, b) TAVRO_DETAIL_CAT_I(a, b)
#define TAVRO_DETAIL_CAT_I(a, b) a##b

// macro(a1), macro(a2), ... for up to 256 arguments.
#define TAVRO_DETAIL_PARENS ()
#define TAVRO_DETAIL_EXPAND(...) \
  TAVRO_DETAIL_EXPAND3(TAVRO_DETAIL_EXPAND3(TAVRO_DETAIL_EXPAND3(TAVRO_DETAIL_EXPAND3(__VA_ARGS__))))
#define TAVRO_DETAIL_EXPAND3(...) \
  TAVRO_DETAIL_EXPAND2(TAVRO_DETAIL_EXPAND2(TAVRO_DETAIL_EXPAND2(TAVRO_DETAIL_EXPAND2(__VA_ARGS__))))
#define TAVRO_DETAIL_EXPAND2(...) \
  TAVRO_DETAIL_EXPAND1(TAVRO_DETAIL_EXPAND1(TAVRO_DETAIL_EXPAND1(TAVRO_DETAIL_EXPAND1(__VA_ARGS__))))
#define TAVRO_DETAIL_EXPAND1(...) __VA_ARGS__
#define TAVRO_DETAIL_FOR_EACH(macro, ...) \
  __VA_OPT__(TAVRO_DETAIL_EXPAND(TAVRO_DETAIL_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define TAVRO_DETAIL_FOR_EACH_STEP(macro, first, ...) \
  macro(first) __VA_OPT__(, TAVRO_DETAIL_FOR_EACH_AGAIN TAVRO_DETAIL_PARENS(macro, __VA_ARGS__))
#define TAVRO_DETAIL_FOR_EACH_AGAIN() TAVRO_DETAIL_FOR_EACH_STEP
