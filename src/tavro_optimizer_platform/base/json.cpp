#include "tavro_optimizer_platform/base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "tavro_optimizer_platform/base/json_cursor.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform {
namespace json_detail {

JsonError JsonCursor::error_at(std::string message, std::size_t end) const {
  end = std::min(end, text_.size());
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, static_cast<std::uint32_t>(end - line_start)};
}

JsonError JsonCursor::peek_error(std::string message) const {
  return error_at(std::move(message), pos_ + 1);
}

JsonError JsonCursor::error(std::string message) const { return error_at(std::move(message), pos_); }

Parsed<void> JsonCursor::parse_ident(std::string_view word) {
  ++pos_;
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    char c = text_[pos_++];
    if (c != word[k]) return std::unexpected(error("expected ident"));
  }
  return {};
}

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Parsed<unsigned> JsonCursor::parse_hex4() {
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return std::unexpected(error("EOF while parsing a string"));
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(text_[pos_++]);
    if (v < 0) return std::unexpected(error("invalid escape"));
    n = (n << 4) | static_cast<unsigned>(v);
  }
  return n;
}

Parsed<void> JsonCursor::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
  char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto n = parse_hex4();
  if (!n) return std::unexpected(n.error());
  unsigned cp = *n;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char want : {'\\', 'u'}) {
      if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
      if (text_[pos_++] != want) return std::unexpected(error("unexpected end of hex escape"));
    }
    auto low = parse_hex4();
    if (!low) return std::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) {
      return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

Parsed<void> JsonCursor::parse_string(std::string& out) {
  ++pos_;
  for (;;) {
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.data() + start, pos_ - start);
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      auto r = parse_escape(out);
      if (!r) return r;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    const Utf8Decoded step = decode_utf8(text_, pos_);
    if (!step.valid) {
      ++pos_;
      return std::unexpected(error("invalid unicode code point"));
    }
    out.append(text_.data() + pos_, step.length);
    pos_ += step.length;
  }
}

Parsed<Json> JsonCursor::parse_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  // Integer part.
  int c = peek();
  if (c == '0') {
    ++pos_;
    if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else if (is_digit(c)) {
    while (is_digit(peek())) ++pos_;
  } else {
    if (c != -1) ++pos_;
    return std::unexpected(error("invalid number"));
  }
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    if (!is_digit(peek())) {
      return std::unexpected(
          peek_error(peek() == -1 ? "EOF while parsing a value" : "invalid number"));
    }
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    int d = peek();
    if (d != -1) ++pos_;
    if (!is_digit(d)) return std::unexpected(error("invalid number"));
    while (is_digit(peek())) ++pos_;
  }
  std::string_view digits = text_.substr(start, pos_ - start);
  if (!is_float) {
    std::uint64_t value = 0;
    auto body = digits.substr(negative ? 1 : 0);
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc() && p == body.data() + body.size()) {
      if (!negative) return Json(value);
      if (value != 0 && value <= (std::uint64_t{1} << 63)) {
        return Json(static_cast<std::int64_t>(0 - value));
      }
    }
    // Too wide for 64-bit integers (or -0): kept as a double.
  }
  double d = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Distinguish overflow from underflow by the decimal exponent of the leading digit.
    auto body = digits.substr(negative ? 1 : 0);
    std::size_t e_pos = body.find_first_of("eE");
    std::string_view mant = body.substr(0, e_pos);
    long long exp = 0;
    if (e_pos != std::string_view::npos) {
      auto ex = body.substr(e_pos + 1);
      if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
      std::from_chars(ex.data(), ex.data() + ex.size(), exp);
      if (ex.size() > 6) exp = (ex[0] == '-') ? -1000000 : 1000000;
    }
    long long lead = 0;
    std::size_t dot = mant.find('.');
    std::string_view int_part = mant.substr(0, dot);
    std::size_t nz = int_part.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      lead = static_cast<long long>(int_part.size() - nz);
    } else if (dot != std::string_view::npos) {
      auto frac = mant.substr(dot + 1);
      std::size_t fz = frac.find_first_not_of('0');
      lead = fz == std::string_view::npos ? -1000000 : -static_cast<long long>(fz);
    }
    if (lead + exp > 0) return std::unexpected(error_at("number out of range", pos_));
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || !std::isfinite(d)) {
    return std::unexpected(error_at("number out of range", pos_));
  }
  return Json(d);
}

Parsed<bool> JsonCursor::next_item(bool& first, char close) {
  const bool object = close == '}';
  int c = peek_ws();
  if (c == close) {
    ++pos_;
    return false;
  }
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c == -1) {
    return std::unexpected(
        peek_error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
  }
  if (c == close) return std::unexpected(peek_error("trailing comma"));
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
  if (object && c != '"') return std::unexpected(peek_error("key must be a string"));
  return true;
}

Parsed<void> JsonCursor::parse_colon() {
  int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == -1) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

Parsed<void> JsonCursor::finish() {
  if (peek_ws() != -1) return std::unexpected(peek_error("trailing characters"));
  return {};
}

Parsed<Json> JsonCursor::parse_value(int depth) {
  int c = peek_ws();
  switch (c) {
    case -1:
      return std::unexpected(peek_error("EOF while parsing a value"));
    case 'n': {
      auto r = parse_ident("null");
      if (!r) return std::unexpected(r.error());
      return Json(nullptr);
    }
    case 't': {
      auto r = parse_ident("true");
      if (!r) return std::unexpected(r.error());
      return Json(true);
    }
    case 'f': {
      auto r = parse_ident("false");
      if (!r) return std::unexpected(r.error());
      return Json(false);
    }
    case '"': {
      std::string s;
      auto r = parse_string(s);
      if (!r) return std::unexpected(r.error());
      return Json(std::move(s));
    }
    case '[': {
      if (depth + 1 > kJsonMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
      ++pos_;
      Json array = Json::array();
      auto& items = array.get_ref<Json::array_t&>();
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) return array;
        auto item = parse_value(depth + 1);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
    }
    case '{': {
      if (depth + 1 > kJsonMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
      ++pos_;
      Json object = Json::object();
      auto& members = object.get_ref<Json::object_t&>();
      bool first = true;
      std::string key;
      for (;;) {
        auto more = next_member(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) return object;
        key.clear();
        if (auto r = parse_string(key); !r) return std::unexpected(r.error());
        if (auto r = parse_colon(); !r) return std::unexpected(r.error());
        auto item = parse_value(depth + 1);
        if (!item) return item;
        members.insert_or_assign(key, std::move(*item));
      }
    }
    default:
      if (c == '-' || is_digit(c)) return parse_number();
      return std::unexpected(peek_error("expected value"));
  }
}

Parsed<void> JsonCursor::skip_value() {
  // Iterative, so that an ignored value may nest arbitrarily deep without using the stack.
  struct Frame {
    char closer;
    bool first;
  };
  std::vector<Frame> open;
  std::string scratch;
  for (;;) {
    int c = peek_ws();
    if (c == '[' || c == '{') {
      ++pos_;
      open.push_back({c == '[' ? ']' : '}', true});
    } else if (c == '"') {
      scratch.clear();
      if (auto r = parse_string(scratch); !r) return r;
    } else if (c == 'n' || c == 't' || c == 'f') {
      if (auto r = parse_ident(c == 'n' ? "null" : c == 't' ? "true" : "false"); !r) return r;
    } else if (c == '-' || is_digit(c)) {
      if (auto r = parse_number(); !r) return std::unexpected(r.error());
    } else {
      return std::unexpected(
          peek_error(c == -1 ? "EOF while parsing a value" : "expected value"));
    }
    // Close what ends here and stop before the next value, if any.
    while (!open.empty()) {
      Frame& frame = open.back();
      auto more = next_item(frame.first, frame.closer);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        open.pop_back();
        continue;
      }
      if (frame.closer == '}') {
        scratch.clear();
        if (auto r = parse_string(scratch); !r) return r;
        if (auto r = parse_colon(); !r) return r;
      }
      break;
    }
    if (open.empty()) return {};
  }
}

}  // namespace json_detail

std::expected<Json, JsonError> parse_json_text(std::string_view text) {
  json_detail::JsonCursor cursor(text);
  auto value = cursor.parse_value(0);
  if (!value) return value;
  if (auto r = cursor.finish(); !r) return std::unexpected(r.error());
  return value;
}

Result<Json> parse_json(std::string_view text) {
  auto value = parse_json_text(text);
  if (!value) return fail(OptimizerError::json(std::move(value.error())));
  return std::move(*value);
}

// ---------------------------------------------------------------------------------------------
// Writers

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void write_float(double v, std::string& out) {
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) {
    out.append("0.0");
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  // buf holds d[.ddd]e±XX
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e_pos = sci.find('e');
  char digits[32];
  int n = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[n++] = c;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp = 0;
  auto ex = sci.substr(e_pos + 1);
  if (ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);

  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    } else if (n > exp + 1) {
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
    } else {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out.append(".0");
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  out.push_back(exp > 0 ? '+' : '-');
  out.append(std::to_string(exp > 0 ? exp : -exp));
}

std::string format_float(double value) {
  std::string out;
  write_float(value, out);
  return out;
}

namespace {

template <typename Int>
void write_int(Int v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void write_scalar(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null: out.append("null"); break;
    case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
    case Json::value_t::number_unsigned: write_int(v.get<std::uint64_t>(), out); break;
    case Json::value_t::number_integer: write_int(v.get<std::int64_t>(), out); break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isfinite(d)) {
        write_float(d, out);
      } else {
        out.append("null");
      }
      break;
    }
    case Json::value_t::string: write_string(v.get_ref<const std::string&>(), out); break;
    case Json::value_t::binary:
    case Json::value_t::discarded: out.append("null"); break;
    default: break;
  }
}

void write_pretty_into(const Json& v, std::string& out, int indent) {
  if (v.is_array()) {
    if (v.empty()) {
      out.append("[]");
      return;
    }
    out.append("[\n");
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.append(",\n");
      first = false;
      out.append(static_cast<std::size_t>(indent + 2), ' ');
      write_pretty_into(item, out, indent + 2);
    }
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent), ' ');
    out.push_back(']');
  } else if (v.is_object()) {
    if (v.empty()) {
      out.append("{}");
      return;
    }
    out.append("{\n");
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out.append(",\n");
      first = false;
      out.append(static_cast<std::size_t>(indent + 2), ' ');
      write_string(key, out);
      out.append(": ");
      write_pretty_into(item, out, indent + 2);
    }
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent), ' ');
    out.push_back('}');
  } else {
    write_scalar(v, out);
  }
}

}  // namespace

void write_canonical(const Json& v, std::string& out) {
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v.get_ref<const Json::array_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      write_canonical(item, out);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    // The object map is ordered by std::less<std::string>, which compares bytes as unsigned
    // characters: exactly the canonical key order.
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      write_string(key, out);
      out.push_back(':');
      write_canonical(item, out);
    }
    out.push_back('}');
  } else {
    write_scalar(v, out);
  }
}

std::string write_canonical(const Json& value) {
  std::string out;
  write_canonical(value, out);
  return out;
}

std::string write_pretty(const Json& value) {
  std::string out;
  write_pretty_into(value, out, 0);
  out.push_back('\n');
  return out;
}

bool json_nesting_within(const Json& value, int max_depth) {
  if (!value.is_structured()) return true;
  std::vector<std::pair<const Json*, int>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > max_depth) return false;
    for (const auto& child : *node) {
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string describe_float(double value) { return "floating point `" + format_float(value) + "`"; }

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return describe_float(v.get<double>());
    case Json::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
  }
}

}  // namespace tavro_optimizer_platform
