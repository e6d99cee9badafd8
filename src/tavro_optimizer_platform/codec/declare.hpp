// Record declarations: a struct plus one `TAVRO_RECORD` line. Each member's name is its key;
// only the exceptions are spelled out:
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
//     static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
//   };
//
// A field that is left out keeps the value it has in a default-constructed record, unless the
// field names another default (`.defaults_to(fn)`). Other exceptions: `.expecting(text)`,
// `.null_as_default()`, `.omit_if_empty()`, `.read_with(fn)`, `.write_with(fn)`.
//
// Record-wide options are one value, `kRecordOptions`: unknown keys ignored (the default),
// rejected or kept, and whether the positional (array) form is read. A record that keeps
// unknown keys names the JSON object member that holds them with
// `static constexpr JsonObject Type::*kExtraMember = &Type::extra;`.
//
// The declaration builds a table of type-erased fields (key, flags, and small functions that
// reach the member and read or write its type); the reading and writing loops over that table
// are compiled once, in the codec's own source, not once per record. The table itself is built
// in each unit that reads or writes the record, unless the record names one source to build it
// (`TAVRO_RECORD_TABLE_IN_SOURCE`, below).
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/codec/codecs.hpp"

namespace tavro_optimizer_platform::record {

enum class UnknownKeys { Ignore, Reject, Keep };

// What a JSON positional array with more elements than the record has fields fails with (TOML
// drops the surplus): "trailing characters" at its position; "invalid length {n}, expected
// fewer elements in array"; or "invalid length {n}, expected struct {Name} with {count}
// elements", {n} counting every element given.
enum class SurplusElements { TrailingCharacters, FewerElements, RecordLength };

struct Options {
  UnknownKeys unknown_keys = UnknownKeys::Ignore;
  bool positional = true;
  SurplusElements surplus = SurplusElements::TrailingCharacters;
};

// The record-wide options of records whose surplus elements are a length error.
inline constexpr Options kFewerElementsOptions{.surplus = SurplusElements::FewerElements};
inline constexpr Options kRecordLengthOptions{.surplus = SurplusElements::RecordLength};

// How a value of one type is read and written, behind untyped pointers.
struct ValueOps {
  Decoded<void> (*read)(Source& s, void* value, std::string_view expecting);
  Json (*write)(const void* value);
  void (*write_ordered)(const void* value, std::string& out);
  void (*write_canonical)(const void* value, std::string& out);
  // An optional without a value; null for types that are never absent.
  bool (*is_absent)(const void* value);
};

using ErasedFn = void (*)();

// One entry of a record's field table.
struct FieldInfo {
  enum Flag : std::uint8_t { kRequired = 1, kOmitIfEmpty = 2, kNullAsDefault = 4 };

  std::string_view key;
  std::string_view expecting;
  std::uint8_t flags = 0;
  void* (*member)(void* record) = nullptr;
  const ValueOps* ops = nullptr;
  // The field's own default, reader and writer: the function as given, and the typed thunk
  // that calls it.
  ErasedFn make_default = nullptr;
  void (*assign_default)(ErasedFn make, void* value) = nullptr;
  ErasedFn custom_read = nullptr;
  Decoded<void> (*call_read)(ErasedFn read, Source& s, void* value) = nullptr;
  ErasedFn custom_write = nullptr;
  Json (*call_write)(ErasedFn write, const void* value) = nullptr;

  bool has(Flag flag) const { return (flags & flag) != 0; }
};

// A record's name, options and fields in declaration order.
struct RecordInfo {
  std::string_view name;
  Options options;
  std::span<const FieldInfo> fields;
  // Assigns a default-constructed record.
  void (*reset)(void* record) = nullptr;
  // The member that keeps unknown keys (records that keep them only).
  JsonObject* (*extra)(void* record) = nullptr;
  // Indexes of `fields` in the byte order of their keys; empty when two fields share a key.
  std::span<const std::uint8_t> canonical_order;
};

template <typename R>
concept Record = requires {
  R::kRecordName;
  R::record_info();
};

template <typename T>
void write_ordered(const T& value, std::string& out);
template <typename T>
void write_canonical_text(const T& value, std::string& out);

namespace detail {

// The generic loops, over a record's table (record.cpp).
Decoded<void> read_record(Source& s, const RecordInfo& info, void* out);
Json record_to_json(const RecordInfo& info, const void* value);
Json record_to_json_without(const RecordInfo& info, const void* value, std::string_view left_out);
void write_ordered_record(const RecordInfo& info, const void* value, std::string& out);
void write_canonical_record(const RecordInfo& info, const void* value, std::string& out);
// A member of a record given as its canonical text, written in place of the record's field.
struct MemberText {
  std::string_view key;
  std::string_view canonical;
};
void write_ordered_record_with(const RecordInfo& info, const void* value,
                               std::span<const MemberText> texts, std::string& out);
void write_canonical_record_with(const RecordInfo& info, const void* value,
                                 std::span<const MemberText> texts, std::string& out);
std::vector<std::uint8_t> canonical_field_order(std::span<const FieldInfo> fields);
std::vector<std::string_view> field_keys(const RecordInfo& info);

template <typename T>
Decoded<void> read_value(Source& s, void* value, std::string_view expecting) {
  return Codec<T>::read(s, *static_cast<T*>(value), expecting);
}
template <typename T>
Json write_value(const void* value) {
  return Codec<T>::write(*static_cast<const T*>(value));
}
template <typename T>
void write_value_ordered(const void* value, std::string& out) {
  write_ordered(*static_cast<const T*>(value), out);
}
template <typename T>
void write_value_canonical(const void* value, std::string& out) {
  write_canonical_text(*static_cast<const T*>(value), out);
}
template <typename T>
bool is_absent(const void* value) {
  return !static_cast<const T*>(value)->has_value();
}

template <typename T>
inline constexpr ValueOps kValueOps{&read_value<T>, &write_value<T>, &write_value_ordered<T>,
                                    &write_value_canonical<T>, nullptr};
template <typename T>
inline constexpr ValueOps kValueOps<std::optional<T>>{
    &read_value<std::optional<T>>, &write_value<std::optional<T>>,
    &write_value_ordered<std::optional<T>>, &write_value_canonical<std::optional<T>>,
    &is_absent<std::optional<T>>};

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <typename T>
inline constexpr bool kIsSequence = false;
template <typename T>
inline constexpr bool kIsSequence<std::vector<T>> = true;
template <typename T>
inline constexpr bool kIsTextMap = false;
template <typename T>
inline constexpr bool kIsTextMap<std::map<std::string, T>> = true;

template <typename T>
void assign_default(ErasedFn make, void* value) {
  *static_cast<T*>(value) = reinterpret_cast<T (*)()>(make)();
}
template <typename T>
Decoded<void> call_read(ErasedFn read, Source& s, void* value) {
  return reinterpret_cast<Decoded<void> (*)(Source&, T&)>(read)(s, *static_cast<T*>(value));
}
template <typename T>
Json call_write(ErasedFn write, const void* value) {
  return reinterpret_cast<Json (*)(const T&)>(write)(*static_cast<const T*>(value));
}

template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Owner = R;
  using Type = T;
};

template <auto Member>
void* member_at(void* record) {
  using Owner = typename MemberOf<decltype(Member)>::Owner;
  return &(static_cast<Owner*>(record)->*Member);
}

template <typename R>
void reset_record(void* record) {
  *static_cast<R*>(record) = R{};
}

template <typename R>
JsonObject* extra_member(void* record) {
  return &(static_cast<R*>(record)->*(R::kExtraMember));
}

}  // namespace detail

template <typename R>
constexpr Options record_options() {
  if constexpr (requires { R::kRecordOptions; }) return R::kRecordOptions;
  else return Options{};
}

// One field of a declaration, with the modifiers that state its exceptions.
template <typename T>
class Field {
 public:
  Field(std::string_view key, void* (*member)(void*)) {
    info_.key = key;
    info_.expecting = Codec<T>::kExpecting;
    info_.member = member;
    info_.ops = &detail::kValueOps<T>;
  }

  // The JSON key, when it is not the member's name.
  Field key(std::string_view text) const { return with([&](FieldInfo& f) { f.key = text; }); }
  // A missing key fails with the missing-key message.
  Field required() const { return flag(FieldInfo::kRequired); }
  // A missing key takes this value instead of the default member value.
  Field defaults_to(T (*fn)()) const {
    return with([&](FieldInfo& f) {
      f.make_default = reinterpret_cast<ErasedFn>(fn);
      f.assign_default = &detail::assign_default<T>;
    });
  }
  // Replaces the expecting text of type errors (for example "usize" for a count).
  Field expecting(std::string_view text) const {
    return with([&](FieldInfo& f) { f.expecting = text; });
  }
  // JSON null reads as if the key were left out (for lenient readers).
  Field null_as_default() const { return flag(FieldInfo::kNullAsDefault); }
  // Reads or writes the value with a function of its own instead of the type's codec.
  Field read_with(Decoded<void> (*fn)(Source&, T&)) const {
    return with([&](FieldInfo& f) {
      f.custom_read = reinterpret_cast<ErasedFn>(fn);
      f.call_read = &detail::call_read<T>;
    });
  }
  Field write_with(Json (*fn)(const T&)) const {
    return with([&](FieldInfo& f) {
      f.custom_write = reinterpret_cast<ErasedFn>(fn);
      f.call_write = &detail::call_write<T>;
    });
  }
  // The writer leaves the key out when the optional value is absent.
  Field omit_if_empty() const { return flag(FieldInfo::kOmitIfEmpty); }

  operator FieldInfo() const { return info_; }

 private:
  template <typename Fn>
  Field with(Fn&& change) const {
    Field f = *this;
    change(f.info_);
    return f;
  }
  Field flag(FieldInfo::Flag flag) const {
    return with([&](FieldInfo& f) { f.flags |= flag; });
  }

  FieldInfo info_;
};

namespace detail {

// The field of `Member` under `key`, as TAVRO_RECORD writes it.
template <auto Member>
Field<typename MemberOf<decltype(Member)>::Type> declare_field(std::string_view key) {
  return {key, &member_at<Member>};
}

}  // namespace detail

template <typename R>
RecordInfo describe_record(std::span<const FieldInfo> fields) {
  constexpr Options options = record_options<R>();
  static const std::vector<std::uint8_t> order = detail::canonical_field_order(fields);
  RecordInfo info{R::kRecordName, options, fields, &detail::reset_record<R>, nullptr, order};
  if constexpr (options.unknown_keys == UnknownKeys::Keep) {
    static_assert(requires { R::kExtraMember; },
                  "a record that keeps unknown keys names its kExtraMember");
    info.extra = &detail::extra_member<R>;
  }
  return info;
}

template <Record R>
struct Codec<R> {
  static constexpr std::string_view kExpecting = R::kRecordName;
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, R& out, std::string_view = {}) {
    return detail::read_record(s, R::record_info(), &out);
  }
  static Json write(const R& v) { return detail::record_to_json(R::record_info(), &v); }
};

// Reads a record in its keyed or positional form from the current value of `s` (for codecs
// of records that add a rule of their own before or after).
template <Record R>
Decoded<void> read_record(Source& s, R& out) {
  return detail::read_record(s, R::record_info(), &out);
}

// The record as a JSON object: every field, absent optionals as null unless the field omits
// them; kept unknown members under the record's own.
template <Record R>
Json to_json(const R& value) {
  return detail::record_to_json(R::record_info(), &value);
}

// The same without the field whose key is `left_out`, for a writer that takes that field from
// the record as it is.
template <Record R>
Json to_json_without(const R& value, std::string_view left_out) {
  return detail::record_to_json_without(R::record_info(), &value, left_out);
}

// The canonical text of a value (what `write_canonical` makes of `Codec<T>::write(value)`,
// byte for byte), written straight from the value for the codecs that say so
// (`kDirectText`), without building its JSON tree first; others go through their tree.
template <typename T>
void write_canonical_text(const T& value, std::string& out) {
  if constexpr (!requires { Codec<T>::kDirectText; }) {
    write_canonical(Codec<T>::write(value), out);
  } else if constexpr (Record<T>) {
    detail::write_canonical_record(T::record_info(), &value, out);
  } else if constexpr (detail::kIsOptional<T>) {
    if (value) write_canonical_text(*value, out);
    else out.append("null");
  } else if constexpr (detail::kIsSequence<T>) {
    out.push_back('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out.push_back(',');
      write_canonical_text(value[i], out);
    }
    out.push_back(']');
  } else if constexpr (detail::kIsTextMap<T>) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out.push_back(',');
      first = false;
      write_string(key, out);
      out.push_back(':');
      write_canonical_text(item, out);
    }
    out.push_back('}');
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_string(value, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, double>) {
    if (std::isfinite(value)) write_float(value, out);
    else out.append("null");
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, JsonObject>) {
    write_canonical(value, out);
  } else if constexpr (std::is_same_v<T, JsonObjectText>) {
    out.append(*value.text());
  } else if constexpr (Enumeration<T>) {
    write_string(enum_name(value), out);
  } else {
    static_assert(std::is_integral_v<T>, "a direct codec of an unknown kind");
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
  }
}

template <typename T>
std::string canonical_text(const T& value) {
  std::string out;
  write_canonical_text(value, out);
  return out;
}

// The canonical text of a record with the fields `texts` names written from those canonical
// texts instead of from the record (a row stores them in columns of their own, so each is
// written once): byte for byte `canonical_text` of the record holding those values.
template <Record R>
std::string canonical_text_with(const R& value,
                                std::initializer_list<detail::MemberText> texts) {
  std::string out;
  const std::span<const detail::MemberText> given(texts.begin(), texts.size());
  detail::write_canonical_record_with(R::record_info(), &value, given, out);
  return out;
}

// The keys in declaration order, and their number.
template <Record R>
std::vector<std::string_view> field_keys() {
  return detail::field_keys(R::record_info());
}
template <Record R>
std::size_t field_count() {
  return R::record_info().fields.size();
}

}  // namespace tavro_optimizer_platform::record

// Inside the struct: its record name (the type name) and its field table, one entry per
// argument. An argument is a member name, or `TAVRO_FIELD(member)` followed by modifiers. The
// table is a template so that it is built only where the record is read or written.
#define TAVRO_RECORD(Type, ...)                                                       \
  static constexpr std::string_view kRecordName = #Type;                              \
  template <typename TavroSelf = Type>                                                \
  static const ::tavro_optimizer_platform::record::RecordInfo& tavro_record_table() { \
    using R = TavroSelf;                                                              \
    static const ::tavro_optimizer_platform::record::FieldInfo kFields[] = {          \
        TAVRO_DETAIL_FOR_EACH(TAVRO_DETAIL_FIELD, __VA_ARGS__)};                      \
    static_assert(sizeof(kFields) / sizeof(kFields[0]) <= 256, "too many fields");    \
    static const ::tavro_optimizer_platform::record::RecordInfo kInfo =               \
        ::tavro_optimizer_platform::record::describe_record<R>(kFields);              \
    return kInfo;                                                                     \
  }                                                                                   \
  template <typename TavroSelf = Type>                                                \
  static const ::tavro_optimizer_platform::record::RecordInfo& record_info() {        \
    return tavro_record_table<TavroSelf>();                                           \
  }

// A record read or written in many units builds its table in one: its header states, right
// after the struct, `TAVRO_RECORD_TABLE_IN_SOURCE(Type);`, and the header's own source
// `TAVRO_RECORD_TABLE(Type)`, both in the record's namespace. The other units then call the
// table instead of instantiating it with the codecs of all its fields (of nested records too).
#define TAVRO_RECORD_TABLE_IN_SOURCE(Type) \
  template <>                              \
  const ::tavro_optimizer_platform::record::RecordInfo& Type::record_info<Type>()
#define TAVRO_RECORD_TABLE(Type)                                                    \
  template <>                                                                       \
  const ::tavro_optimizer_platform::record::RecordInfo& Type::record_info<Type>() { \
    return tavro_record_table<Type>();                                              \
  }

#define TAVRO_FIELD(member) (member)

#define TAVRO_DETAIL_FIELD(arg) \
  TAVRO_DETAIL_CAT(TAVRO_DETAIL_FIELD_, TAVRO_DETAIL_IS_PAREN(arg))(arg)
#define TAVRO_DETAIL_FIELD_0(member) \
  ::tavro_optimizer_platform::record::detail::declare_field<&R::member>(#member)
#define TAVRO_DETAIL_FIELD_1(arg) TAVRO_DETAIL_FIELD_NAMED arg
#define TAVRO_DETAIL_FIELD_NAMED(member) \
  ::tavro_optimizer_platform::record::detail::declare_field<&R::member>(#member)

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
