#include "tavro_optimizer_platform/codec/record.hpp"

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/json_cursor.hpp"

namespace tavro_optimizer_platform::record {

std::string DecodeError::dotted_path() const {
  std::string out;
  for (const auto& key : path) {
    if (!out.empty()) out.push_back('.');
    out.append(key);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Messages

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
  if (!kind) return std::move(kind.error());
  switch (*kind) {
    case Kind::Array: return s.error(invalid_type("sequence", expected));
    case Kind::Object:
    case Kind::DateTime: return s.error(invalid_type("map", expected));
    default: break;
  }
  auto value = s.take();
  if (!value) return std::move(value.error());
  return s.error(invalid_type(describe_found(*value), expected));
}

Decoded<Json> take_scalar(Source& s, std::string_view expected) {
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == Kind::Array || *kind == Kind::Object || *kind == Kind::DateTime) {
    return std::unexpected(invalid_type_here(s, expected));
  }
  return s.take();
}

// ---------------------------------------------------------------------------------------------
// Scalar readers

namespace detail {

Decoded<void> read_bool(Source& s, bool& out, std::string_view expecting) {
  auto v = take_scalar(s, expecting);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_boolean()) return std::unexpected(s.error(invalid_type(describe_found(*v), expecting)));
  out = v->get<bool>();
  return {};
}

Decoded<void> read_string(Source& s, std::string& out, std::string_view expecting) {
  auto v = take_scalar(s, expecting);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_string()) return std::unexpected(s.error(invalid_type(describe_found(*v), expecting)));
  out = std::move(v->get_ref<std::string&>());
  return {};
}

Decoded<void> read_unsigned(Source& s, std::uint64_t& out, std::uint64_t max,
                            std::string_view expecting) {
  auto v = take_scalar(s, expecting);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_number_unsigned()) {
    std::uint64_t n = v->get<std::uint64_t>();
    if (n > max) return std::unexpected(s.error(invalid_value(describe_found(*v), expecting)));
    out = n;
    return {};
  }
  if (v->is_number_integer()) {
    return std::unexpected(s.error(invalid_value(describe_found(*v), expecting)));
  }
  return std::unexpected(s.error(invalid_type(describe_found(*v), expecting)));
}

Decoded<void> read_signed(Source& s, std::int64_t& out, std::string_view expecting) {
  auto v = take_scalar(s, expecting);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_number_unsigned()) {
    std::uint64_t n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(s.error(invalid_value(describe_found(*v), expecting)));
    }
    out = static_cast<std::int64_t>(n);
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return {};
  }
  return std::unexpected(s.error(invalid_type(describe_found(*v), expecting)));
}

Decoded<void> read_double(Source& s, double& out, std::string_view expecting) {
  auto v = take_scalar(s, expecting);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_number_unsigned()) {
    out = static_cast<double>(v->get<std::uint64_t>());
  } else if (v->is_number_integer()) {
    out = static_cast<double>(v->get<std::int64_t>());
  } else if (v->is_number_float()) {
    out = v->get<double>();
  } else {
    return std::unexpected(s.error(invalid_type(describe_found(*v), expecting)));
  }
  return {};
}

namespace {

// How a TOML enumeration entry's value is named in "expected table, found {kind}".
std::string_view toml_kind_name(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number_float()) return "float";
  if (v.is_number()) return "integer";
  if (v.is_boolean()) return "boolean";
  if (v.is_object() && v.contains(kTomlDateTimeMarker)) return "datetime";
  if (v.is_array()) return "array";
  return "table";
}

Decoded<std::string> read_toml_enum_table(Source& s) {
  auto table = s.take();
  if (!table) return std::unexpected(std::move(table.error()));
  if (table->empty()) return std::unexpected(s.error("wanted exactly 1 element, found 0 elements"));
  if (table->size() > 1) {
    return std::unexpected(s.error("wanted exactly 1 element, more than 1 element"));
  }
  auto it = table->begin();
  const Json& value = it.value();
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

Decoded<std::string> read_json_enum_object(Source& s, std::string_view expecting) {
  auto object = s.take();
  if (!object) return std::unexpected(std::move(object.error()));
  if (object->size() != 1) {
    return std::unexpected(s.error(invalid_value("map", "map with a single key")));
  }
  auto it = object->begin();
  if (!it.value().is_null()) {
    return std::unexpected(s.error(invalid_type(describe_found(it.value()), "unit variant")));
  }
  (void)expecting;
  return it.key();
}

}  // namespace

Decoded<std::string> read_enum_name(Source& s, std::string_view type_name) {
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == Kind::String) {
    auto v = s.take();
    if (!v) return std::unexpected(std::move(v.error()));
    return std::move(v->get_ref<std::string&>());
  }
  if (s.syntax() == Syntax::Toml) {
    if (*kind == Kind::Object) return read_toml_enum_table(s);
    return std::unexpected(s.error("wanted string or table"));
  }
  std::string expecting = "enum " + std::string(type_name);
  if (*kind == Kind::Object) return read_json_enum_object(s, expecting);
  return std::unexpected(invalid_type_here(s, expecting));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// JSON text source

namespace {

using json_detail::JsonCursor;

DecodeError from_json_error(JsonError e) {
  DecodeError out;
  out.message = std::move(e.message);
  out.line = e.line;
  out.column = e.column;
  return out;
}

class JsonTextSource final : public Source {
 public:
  explicit JsonTextSource(std::string_view text) : cursor_(text) {}

  Syntax syntax() const override { return Syntax::JsonText; }

  Decoded<Kind> peek() override {
    int c = cursor_.peek_ws();
    switch (c) {
      case 'n': return Kind::Null;
      case 't': case 'f': return Kind::Bool;
      case '"': return Kind::String;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      case -1: return std::unexpected(from_json_error(cursor_.peek_error("EOF while parsing a value")));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
        return std::unexpected(from_json_error(cursor_.peek_error("expected value")));
    }
  }

  Decoded<Json> take() override {
    auto v = cursor_.parse_value(static_cast<int>(open_.size()));
    if (!v) return std::unexpected(from_json_error(std::move(v.error())));
    return std::move(*v);
  }

  Decoded<void> skip() override {
    auto r = cursor_.skip_value();
    if (!r) return std::unexpected(from_json_error(std::move(r.error())));
    return {};
  }

  Decoded<void> enter_object() override { return enter(); }
  Decoded<void> enter_array() override { return enter(); }

  Decoded<std::optional<std::string>> next_key() override {
    bool first = open_.back();
    auto more = cursor_.next_member(first);
    open_.back() = first;
    if (!more) return std::unexpected(from_json_error(std::move(more.error())));
    if (!*more) {
      open_.pop_back();
      return std::optional<std::string>();
    }
    std::string key;
    if (auto r = cursor_.parse_string(key); !r) {
      return std::unexpected(from_json_error(std::move(r.error())));
    }
    cursor_.peek_ws();
    key_end_ = cursor_.pos();
    if (auto r = cursor_.parse_colon(); !r) {
      return std::unexpected(from_json_error(std::move(r.error())));
    }
    return std::optional<std::string>(std::move(key));
  }

  Decoded<bool> next_element() override {
    bool first = open_.back();
    auto more = cursor_.next_element(first);
    open_.back() = first;
    if (!more) return std::unexpected(from_json_error(std::move(more.error())));
    if (!*more) open_.pop_back();
    return *more;
  }

  DecodeError error(std::string message) const override {
    return from_json_error(cursor_.error(std::move(message)));
  }
  DecodeError key_error(std::string message) const override {
    return from_json_error(cursor_.error_at(std::move(message), key_end_));
  }

  Decoded<void> finish() {
    auto r = cursor_.finish();
    if (!r) return std::unexpected(from_json_error(std::move(r.error())));
    return {};
  }

 private:
  Decoded<void> enter() {
    cursor_.peek_ws();
    if (open_.size() + 1 > static_cast<std::size_t>(kJsonMaxDepth)) {
      return std::unexpected(from_json_error(cursor_.peek_error("recursion limit exceeded")));
    }
    cursor_.bump();
    open_.push_back(true);
    return {};
  }

  JsonCursor cursor_;
  std::vector<char> open_;  // one "first member" flag per open container
  std::size_t key_end_ = 0;
};

// ---------------------------------------------------------------------------------------------
// JSON value source


class JsonValueSource final : public Source {
 public:
  explicit JsonValueSource(const Json& value) : current_(&value) {}

  Syntax syntax() const override { return Syntax::JsonValue; }

  Decoded<Kind> peek() override {
    switch (current_->type()) {
      case Json::value_t::boolean: return Kind::Bool;
      case Json::value_t::number_unsigned:
      case Json::value_t::number_integer:
      case Json::value_t::number_float: return Kind::Number;
      case Json::value_t::string: return Kind::String;
      case Json::value_t::array: return Kind::Array;
      case Json::value_t::object: return Kind::Object;
      default: return Kind::Null;
    }
  }

  Decoded<Json> take() override {
    if (!json_nesting_within(*current_, kJsonMaxDepth - static_cast<int>(frames_.size()))) {
      return std::unexpected(error("recursion limit exceeded"));
    }
    return *current_;
  }

  Decoded<void> skip() override { return {}; }

  Decoded<void> enter_object() override {
    if (auto r = check_depth(); !r) return r;
    const auto& object = current_->get_ref<const Json::object_t&>();
    frames_.push_back(Frame{current_, object.begin(), 0});
    return {};
  }

  Decoded<std::optional<std::string>> next_key() override {
    Frame& frame = frames_.back();
    const auto& object = frame.container->get_ref<const Json::object_t&>();
    if (frame.member == object.end()) {
      frames_.pop_back();
      return std::optional<std::string>();
    }
    current_ = &frame.member->second;
    last_key_ = frame.member->first;
    ++frame.member;
    return std::optional<std::string>(last_key_);
  }

  Decoded<void> enter_array() override {
    if (auto r = check_depth(); !r) return r;
    frames_.push_back(Frame{current_, {}, 0});
    return {};
  }

  Decoded<bool> next_element() override {
    Frame& frame = frames_.back();
    const auto& array = frame.container->get_ref<const Json::array_t&>();
    if (frame.index >= array.size()) {
      frames_.pop_back();
      return false;
    }
    current_ = &array[frame.index++];
    return true;
  }

  DecodeError error(std::string message) const override { return DecodeError{std::move(message)}; }
  DecodeError key_error(std::string message) const override {
    return DecodeError{std::move(message)};
  }

 private:
  struct Frame {
    const Json* container;
    Json::object_t::const_iterator member;
    std::size_t index;
  };

  Decoded<void> check_depth() const {
    if (frames_.size() + 1 > static_cast<std::size_t>(kJsonMaxDepth)) {
      return std::unexpected(error("recursion limit exceeded"));
    }
    return {};
  }

  const Json* current_;
  std::vector<Frame> frames_;
  std::string last_key_;
};

}  // namespace

std::unique_ptr<Source> json_text_source(std::string_view text) {
  return std::make_unique<JsonTextSource>(text);
}

std::unique_ptr<Source> json_value_source(const Json& value) {
  return std::make_unique<JsonValueSource>(value);
}

Decoded<void> finish_json_text(Source& source) {
  if (auto* text = dynamic_cast<JsonTextSource*>(&source)) return text->finish();
  return {};
}

}  // namespace tavro_optimizer_platform::record
