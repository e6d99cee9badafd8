#include "tavro_optimizer_platform/base/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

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

// Whether a number that does not fit a double (`body`, its digits without the sign) is below the
// smallest one rather than above the largest: the decimal exponent of its leading digit decides.
// The written exponent is read saturating, so its value counts and not its length.
bool number_underflows(std::string_view body) {
  constexpr long long kSaturated = 1'000'000'000'000'000LL;  // beyond any text's digit count
  const std::size_t e_pos = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e_pos);
  long long exponent = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view written = body.substr(e_pos + 1);
    const bool below = !written.empty() && written[0] == '-';
    if (!written.empty() && (written[0] == '-' || written[0] == '+')) written.remove_prefix(1);
    for (char c : written) exponent = std::min(kSaturated, exponent * 10 + (c - '0'));
    if (below) exponent = -exponent;
  }
  // Digits before the point, or minus the zeros after it that precede the first other digit.
  long long lead = 0;
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  if (std::size_t nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
    lead = static_cast<long long>(whole.size() - nz);
  } else if (dot != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(dot + 1);
    const std::size_t fz = fraction.find_first_not_of('0');
    if (fz == std::string_view::npos) return true;
    lead = -static_cast<long long>(fz);
  }
  return lead + exponent <= 0;
}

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
      // "-0" is the integer 0, as "0" is: only a fraction or an exponent makes a float.
      if (!negative || value == 0) return Json(value);
      if (value <= (std::uint64_t{1} << 63)) return Json(static_cast<std::int64_t>(0 - value));
    }
    // Too wide for 64-bit integers: kept as a double.
  }
  double d = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (!number_underflows(digits.substr(negative ? 1 : 0))) {
      return std::unexpected(error_at("number out of range", pos_));
    }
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

const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const Json* json_member(const JsonObject& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

Json merge_json_object(Json base, const Json& overlay) {
  if (!base.is_object()) base = Json::object();
  if (overlay.is_object())
    for (const auto& [key, value] : overlay.items()) base[key] = value;
  return base;
}

namespace {

bool is_member_scan_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t member_scan_skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_member_scan_space(text[at])) ++at;
  return at;
}

// The end of the string opening at `at` (one past its closing quote), or npos. A quote ends the
// string when an even run of backslashes precedes it; the run cannot reach back past the opening
// quote. Found with memchr, as the scanned documents are mostly long strings.
std::size_t member_scan_string_end(std::string_view text, std::size_t at) {
  std::size_t from = at + 1;
  while (from < text.size()) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (found == nullptr) return std::string_view::npos;
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::size_t backslashes = 0;
    while (text[quote - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return std::string_view::npos;
}

// The characters a bracketed value's scan stops at; everything else is passed over.
constexpr std::array<bool, 256> kMemberScanStops = [] {
  std::array<bool, 256> stops{};
  for (unsigned char c : {'"', '{', '[', '}', ']'}) stops[c] = true;
  return stops;
}();

// The end of the value starting at `at` (strings and nested brackets matched; other tokens
// run to the next delimiter), or npos.
std::size_t member_scan_value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return member_scan_string_end(text, at);
  if (text[at] != '{' && text[at] != '[') {
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !is_member_scan_space(text[i]))
      ++i;
    return i == at ? std::string_view::npos : i;
  }
  std::string closers;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (!kMemberScanStops[static_cast<unsigned char>(c)]) continue;
    if (c == '"') {
      i = member_scan_string_end(text, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (c == '{' || c == '[') {
      closers.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (closers.empty() || closers.back() != c) return std::string_view::npos;
      closers.pop_back();
      if (closers.empty()) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Hands each member of the object `text` holds to `visit` (its key and its value's text), in
// text order; false when the scan cannot answer plainly (not an object, an escape in a key, a
// structure that does not close, anything after it), whatever `visit` was handed by then.
template <typename Visit>
bool scan_top_level_members(std::string_view text, const Visit& visit) {
  std::size_t at = member_scan_skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return false;
  at = member_scan_skip_space(text, at + 1);
  if (at < text.size() && text[at] == '}')
    return member_scan_skip_space(text, at + 1) == text.size();
  for (;;) {
    if (at >= text.size() || text[at] != '"') return false;
    const std::size_t key_end = member_scan_string_end(text, at);
    if (key_end == std::string_view::npos) return false;
    const std::string_view name = text.substr(at + 1, key_end - at - 2);
    if (name.find('\\') != std::string_view::npos) return false;
    at = member_scan_skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return false;
    at = member_scan_skip_space(text, at + 1);
    const std::size_t end = member_scan_value_end(text, at);
    if (end == std::string_view::npos) return false;
    visit(name, text.substr(at, end - at));
    at = member_scan_skip_space(text, end);
    if (at >= text.size()) return false;
    if (text[at] == '}') return member_scan_skip_space(text, at + 1) == text.size();
    if (text[at] != ',') return false;
    at = member_scan_skip_space(text, at + 1);
  }
}

}  // namespace

TopLevelMember top_level_member(std::string_view text, std::string_view key) {
  const std::string_view keys[] = {key};
  TopLevelMember found;
  top_level_members(text, keys, std::span<TopLevelMember>(&found, 1));
  return found;
}

void top_level_members(std::string_view text, std::span<const std::string_view> keys,
                       std::span<TopLevelMember> found) {
  using Kind = TopLevelMember::Kind;
  for (TopLevelMember& member : found) member = {Kind::Absent, {}};
  const auto visit = [&](std::string_view name, std::string_view value) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (name != keys[i]) continue;
      // The reader keeps a repeated key's last value; the scan answers only for a single one.
      found[i] = found[i].kind == Kind::Absent ? TopLevelMember{Kind::Found, value}
                                               : TopLevelMember{Kind::Unsure, {}};
    }
  };
  if (!scan_top_level_members(text, visit))
    for (TopLevelMember& member : found) member = {};
}

std::optional<std::vector<std::string_view>> top_level_items(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t at = member_scan_skip_space(text, 0);
  if (at >= text.size() || text[at] != '[') return std::nullopt;
  at = member_scan_skip_space(text, at + 1);
  if (at < text.size() && text[at] == ']') {
    if (member_scan_skip_space(text, at + 1) != text.size()) return std::nullopt;
    return items;
  }
  for (;;) {
    if (at >= text.size()) return std::nullopt;
    const std::size_t end = member_scan_value_end(text, at);
    if (end == std::string_view::npos) return std::nullopt;
    items.push_back(text.substr(at, end - at));
    at = member_scan_skip_space(text, end);
    if (at >= text.size()) return std::nullopt;
    if (text[at] == ']') {
      if (member_scan_skip_space(text, at + 1) != text.size()) return std::nullopt;
      return items;
    }
    if (text[at] != ',') return std::nullopt;
    at = member_scan_skip_space(text, at + 1);
  }
}

std::optional<std::vector<std::string_view>> top_level_keys(std::string_view text) {
  std::vector<std::string_view> keys;
  std::size_t at = member_scan_skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = member_scan_skip_space(text, at + 1);
  if (at < text.size() && text[at] == '}') {
    if (member_scan_skip_space(text, at + 1) != text.size()) return std::nullopt;
    return keys;
  }
  for (;;) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t key_end = member_scan_string_end(text, at);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(at + 1, key_end - at - 2);
    if (name.find('\\') != std::string_view::npos) return std::nullopt;
    at = member_scan_skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = member_scan_skip_space(text, at + 1);
    const std::size_t end = member_scan_value_end(text, at);
    if (end == std::string_view::npos) return std::nullopt;
    keys.push_back(name);
    at = member_scan_skip_space(text, end);
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '}') {
      if (member_scan_skip_space(text, at + 1) != text.size()) return std::nullopt;
      return keys;
    }
    if (text[at] != ',') return std::nullopt;
    at = member_scan_skip_space(text, at + 1);
  }
}

bool replace_top_level_member(std::string& text, std::string_view key, std::string_view value) {
  const TopLevelMember member = top_level_member(text, key);
  if (member.kind != TopLevelMember::Kind::Found) return false;
  const auto at = static_cast<std::size_t>(member.value.data() - text.data());
  text.replace(at, member.value.size(), value);
  return true;
}

Result<Json> parse_json(std::string_view text) {
  auto value = parse_json_text(text);
  if (!value) return fail(OptimizerError::json(std::move(value.error())));
  return std::move(*value);
}

// ---------------------------------------------------------------------------------------------
// Writers
//
// One writer serves every text form. It walks with its own stack, so a value built in memory may
// nest to any depth, and it writes into any sink with `append(const char*, size)`: a string, or a
// fixed buffer handed on in chunks (hashing needs no copy of the whole text).

namespace {

struct StringOut {
  std::string& text;
  void append(const char* data, std::size_t size) { text.append(data, size); }
  void push(char c) { text.push_back(c); }
  void quoted(const char* data, std::size_t size) {
    text.push_back('"');
    text.append(data, size);
    text.push_back('"');
  }
};

// Copies `size` (at most 16) bytes with fixed-size moves.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, std::size_t size) {
  if (size >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + size - 8, from + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + size - 4, from + size - 4, 4);
  } else {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
  }
}

template <typename Out>
void put(Out& out, std::string_view text) {
  out.append(text.data(), text.size());
}

template <typename Out>
void put_char(Out& out, char c) {
  out.push(c);
}

constexpr char kHex[] = "0123456789abcdef";
constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// The high bits of the bytes of `x` that are not copied as they are: below 0x20, at or above
// 0x80, '"' or '\'. The lowest bit set marks the first such byte exactly: a byte at or above
// 0x80 has its high bit set, and the lowest byte below 0x20, '"' or '\' sets its high bit in
// one of the three differences while plain bytes below it borrow nothing. Bits above it may be
// spurious.
inline std::uint64_t special_bytes(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  const std::uint64_t differences =
      (x - kOnes * 0x20) | ((x ^ (kOnes * '"')) - kOnes) | ((x ^ (kOnes * '\\')) - kOnes);
  return (differences | x) & kHigh;
}

inline std::uint64_t load_word(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

constexpr bool is_plain_byte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Whether a text of at most 16 bytes needs no escape or repair, checked with at most two word
// checks (overlapping halves of the text; a text under 4 bytes padded with plain bytes).
[[gnu::always_inline]] inline bool short_text_is_plain(const char* p, std::size_t n) {
  if (n >= 8) return (special_bytes(load_word(p)) | special_bytes(load_word(p + n - 8))) == 0;
  std::uint64_t x = 0x6161616161616161u;
  if (n >= 4) {
    std::uint32_t low;
    std::uint32_t high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    x = low | static_cast<std::uint64_t>(high) << 32;
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      x = (x & ~(std::uint64_t{0xFF} << (8 * i))) |
          static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
  }
  return special_bytes(x) == 0;
}

// The canonical string literal. Bytes that are not UTF-8 are written as U+FFFD, so no text we
// write is refused by our own reader.
template <typename Out>
void put_long_string(Out& out, std::string_view s) {
  put_char(out, '"');
  const char* data = s.data();
  const std::size_t size = s.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < size) {
    // Plain bytes are skipped a word at a time, up to the first that is not; a short tail
    // byte by byte.
    if (i + 8 <= size) {
      const std::uint64_t special = special_bytes(load_word(data + i));
      if (special == 0) {
        i += 8;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(special)) >> 3;
    } else if (is_plain_byte(static_cast<unsigned char>(data[i]))) {
      ++i;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      const Utf8Decoded step = decode_utf8(s, i);
      if (step.valid) {
        i += step.length;
        continue;
      }
      out.append(data + start, i - start);
      put(out, std::string_view(kReplacementUtf8, 3));
      i += step.length;
      start = i;
      continue;
    }
    out.append(data + start, i - start);
    start = ++i;
    switch (c) {
      case '"': put(out, "\\\""); break;
      case '\\': put(out, "\\\\"); break;
      case '\b': put(out, "\\b"); break;
      case '\t': put(out, "\\t"); break;
      case '\n': put(out, "\\n"); break;
      case '\f': put(out, "\\f"); break;
      case '\r': put(out, "\\r"); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(data + start, size - start);
  put_char(out, '"');
}

// Keys and most values are short plain texts: they are written whole.
template <typename Out>
[[gnu::always_inline]] inline void put_string(Out& out, std::string_view s) {
  if (s.size() <= 16 && short_text_is_plain(s.data(), s.size())) {
    out.quoted(s.data(), s.size());
  } else {
    put_long_string(out, s);
  }
}

// The text of a positive `v` below 2^20 that some decimal with at most 6 fractional digits
// reads back as, in the fixed layout; 0 when there is none. Below 2^20 a double's spacing is
// under 10^-6, so at most one 6-digit decimal reads back as `v`: the product rounded (its error
// is far below one half). A shorter decimal that reads back is that one without trailing zeros,
// so dropping them gives the shortest round-trip digits.
std::size_t short_fixed_text(double v, char* out) {
  if (!(v < 1048576.0)) return 0;
  // Rounded half up, exactly: the product is below 2^40.
  const auto micros = static_cast<std::uint64_t>(v * 1e6 + 0.5);
  // Under 1e-5 the layout is an exponent.
  if (micros < 10 || static_cast<double>(micros) / 1e6 != v) return 0;
  char* w = std::to_chars(out, out + 24, micros / 1000000).ptr;
  *w++ = '.';
  std::uint64_t fraction = micros % 1000000;
  if (fraction == 0) {
    *w++ = '0';
    return static_cast<std::size_t>(w - out);
  }
  int digits = 6;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  for (int i = digits - 1; i >= 0; --i) {
    w[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return static_cast<std::size_t>(w + digits - out);
}

// At most 1 sign + 17 digits + "0." + 5 zeros (or an exponent) + ".0": well under 40 bytes.
std::size_t float_text(double v, char* out) {
  char* w = out;
  if (std::signbit(v)) {
    *w++ = '-';
    v = -v;
  }
  if (v == 0) {
    std::memcpy(w, "0.0", 3);
    return static_cast<std::size_t>(w + 3 - out);
  }
  if (const std::size_t n = short_fixed_text(v, w)) return static_cast<std::size_t>(w - out) + n;
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  // buf holds d[.ddd]e±XX
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = sci.find('e');
  char digits[24];
  int n = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[n++] = c;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp = 0;
  auto ex = sci.substr(e_pos + 1);
  if (ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);

  auto copy = [&w](const char* from, std::size_t count) {
    std::memcpy(w, from, count);
    w += count;
  };
  auto zeros = [&w](int count) {
    for (int k = 0; k < count; ++k) *w++ = '0';
  };
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      copy("0.", 2);
      zeros(-exp - 1);
      copy(digits, static_cast<std::size_t>(n));
    } else if (n > exp + 1) {
      copy(digits, static_cast<std::size_t>(exp + 1));
      *w++ = '.';
      copy(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
    } else {
      copy(digits, static_cast<std::size_t>(n));
      zeros(exp + 1 - n);
      copy(".0", 2);
    }
    return static_cast<std::size_t>(w - out);
  }
  *w++ = digits[0];
  if (n > 1) {
    *w++ = '.';
    copy(digits + 1, static_cast<std::size_t>(n - 1));
  }
  *w++ = 'e';
  *w++ = exp > 0 ? '+' : '-';
  w = std::to_chars(w, out + 40, exp > 0 ? exp : -exp).ptr;
  return static_cast<std::size_t>(w - out);
}

template <typename Out, typename Int>
void put_int(Out& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// Scalars are read through typed pointers: the checked accessors cost a call each.
template <typename Out>
[[gnu::always_inline]] inline void put_scalar(Out& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      put(out, *v.get_ptr<const Json::boolean_t*>() ? "true" : "false");
      break;
    case Json::value_t::number_unsigned:
      put_int(out, *v.get_ptr<const Json::number_unsigned_t*>());
      break;
    case Json::value_t::number_integer:
      put_int(out, *v.get_ptr<const Json::number_integer_t*>());
      break;
    case Json::value_t::number_float: {
      const double d = *v.get_ptr<const Json::number_float_t*>();
      if (std::isfinite(d)) {
        char buf[40];
        out.append(buf, float_text(d, buf));
      } else {
        put(out, "null");
      }
      break;
    }
    case Json::value_t::string: put_string(out, *v.get_ptr<const Json::string_t*>()); break;
    default: put(out, "null"); break;  // null, binary, discarded
  }
}

// ---------------------------------------------------------------------------------------------
// The compact walk writes straight into a buffer sink through a pointer it keeps in a register,
// with one room check per step: a step (a comma, a short key with its colon, a scalar, an
// opening or closing bracket) never writes more than `kStepRoom` bytes. Texts that are long or
// need escapes are written piecewise and may drain the buffer several times.
//
// A sink holds [start(), end()) and hands on what was written with `drain(pos)`, which returns
// where writing goes on; `finish(pos)` hands on the rest.

constexpr std::size_t kStepRoom = 64;

// Hands each buffer to `consume` as it fills.
class ChunkSink {
 public:
  explicit ChunkSink(const std::function<void(std::string_view)>& consume) : consume_(consume) {}
  ChunkSink(const ChunkSink&) = delete;
  ChunkSink& operator=(const ChunkSink&) = delete;

  char* start() { return buffer_; }
  char* end() { return buffer_ + sizeof buffer_; }
  [[gnu::noinline]] char* drain(char* pos) {
    if (pos != buffer_) consume_(std::string_view(buffer_, static_cast<std::size_t>(pos - buffer_)));
    return buffer_;
  }
  void finish(char* pos) { drain(pos); }

 private:
  const std::function<void(std::string_view)>& consume_;
  char buffer_[16384];
};

// Appends to a string through a buffer.
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  StringSink(const StringSink&) = delete;
  StringSink& operator=(const StringSink&) = delete;

  char* start() { return buffer_; }
  char* end() { return buffer_ + sizeof buffer_; }
  [[gnu::noinline]] char* drain(char* pos) {
    out_.append(buffer_, static_cast<std::size_t>(pos - buffer_));
    return buffer_;
  }
  void finish(char* pos) { drain(pos); }

 private:
  std::string& out_;
  char buffer_[16384];
};

// The `Out` face of a buffer sink and the walk's write position, for the piecewise writers.
template <typename Sink>
struct PieceOut {
  Sink& sink;
  char*& w;
  void append(const char* data, std::size_t size) {
    for (;;) {
      const auto room = static_cast<std::size_t>(sink.end() - w);
      if (size <= room) {
        std::memcpy(w, data, size);
        w += size;
        return;
      }
      std::memcpy(w, data, room);
      data += room;
      size -= room;
      w = sink.drain(sink.end());
    }
  }
  void push(char c) {
    if (w == sink.end()) w = sink.drain(w);
    *w++ = c;
  }
};

template <typename Sink>
[[gnu::noinline]] char* put_long_string_at(Sink& sink, char* w, std::string_view s) {
  PieceOut<Sink> out{sink, w};
  put_long_string(out, s);
  return w;
}

// A text of at most 16 plain bytes in quotes, or false when it is not one.
[[gnu::always_inline]] inline bool put_short_text(char*& w, const std::string& s) {
  const std::size_t n = s.size();
  if (n > 16 || !short_text_is_plain(s.data(), n)) return false;
  w[0] = '"';
  copy_short(w + 1, s.data(), n);
  w[n + 1] = '"';
  w += n + 2;
  return true;
}

// Walks without recursion; the value's containers are its own stack of frames.
template <typename Sink>
void write_compact(Sink& sink, const Json& root) {
  struct Frame {
    const Json* item = nullptr;  // arrays: the next element and the end
    const Json* items_end = nullptr;
    JsonObject::const_iterator member{};  // objects: the next member and the end
    JsonObject::const_iterator members_end{};
    bool is_array = false;
  };
  std::vector<Frame> stack;
  stack.reserve(16);
  char* w = sink.start();
  char* limit = sink.end() - kStepRoom;
  auto room = [&] {
    if (w > limit) [[unlikely]] {
      w = sink.drain(w);
      limit = sink.end() - kStepRoom;
    }
  };
  // Writes a scalar or an empty container whole (after it, the room is checked again), or
  // opens a container and says so.
  auto value = [&](const Json& v) -> bool {
    switch (v.type()) {
      case Json::value_t::array: {
        const auto& items = *v.get_ptr<const Json::array_t*>();
        *w++ = '[';
        if (items.empty()) {
          *w++ = ']';
          return false;
        }
        stack.push_back(Frame{items.data(), items.data() + items.size(), {}, {}, true});
        return true;
      }
      case Json::value_t::object: {
        const auto& members = *v.get_ptr<const JsonObject*>();
        *w++ = '{';
        if (members.empty()) {
          *w++ = '}';
          return false;
        }
        stack.push_back(Frame{nullptr, nullptr, members.begin(), members.end(), false});
        return true;
      }
      case Json::value_t::string: {
        const auto& text = *v.get_ptr<const Json::string_t*>();
        if (!put_short_text(w, text)) {
          w = put_long_string_at(sink, w, text);
          limit = sink.end() - kStepRoom;
          room();
        }
        return false;
      }
      case Json::value_t::number_unsigned:
        w = std::to_chars(w, w + 24, *v.get_ptr<const Json::number_unsigned_t*>()).ptr;
        return false;
      case Json::value_t::number_integer:
        w = std::to_chars(w, w + 24, *v.get_ptr<const Json::number_integer_t*>()).ptr;
        return false;
      case Json::value_t::number_float: {
        const double d = *v.get_ptr<const Json::number_float_t*>();
        if (std::isfinite(d)) {
          w += float_text(d, w);
        } else {
          std::memcpy(w, "null", 4);
          w += 4;
        }
        return false;
      }
      case Json::value_t::boolean:
        if (*v.get_ptr<const Json::boolean_t*>()) {
          std::memcpy(w, "true", 4);
          w += 4;
        } else {
          std::memcpy(w, "false", 5);
          w += 5;
        }
        return false;
      default:  // null, binary, discarded
        std::memcpy(w, "null", 4);
        w += 4;
        return false;
    }
  };

  room();
  if (value(root)) {
    while (!stack.empty()) {
      Frame& frame = stack.back();
      // Children are written in a loop of their own until one opens a container; `frame` is
      // not used after that (the stack may have moved).
      bool opened = false;
      if (frame.is_array) {
        while (frame.item != frame.items_end) {
          room();
          const Json& item = *frame.item++;
          if (value(item)) {
            opened = true;
            break;
          }
          if (frame.item != frame.items_end) *w++ = ',';
        }
      } else {
        while (frame.member != frame.members_end) {
          room();
          const auto& member = *frame.member++;
          if (!put_short_text(w, member.first)) {
            w = put_long_string_at(sink, w, member.first);
            limit = sink.end() - kStepRoom;
            room();
          }
          *w++ = ':';
          if (value(member.second)) {
            opened = true;
            break;
          }
          if (frame.member != frame.members_end) *w++ = ',';
        }
      }
      if (opened) continue;
      room();
      *w++ = frame.is_array ? ']' : '}';
      stack.pop_back();
      if (!stack.empty()) {
        const Frame& parent = stack.back();
        if (parent.is_array ? parent.item != parent.items_end
                            : parent.member != parent.members_end) {
          *w++ = ',';
        }
      }
    }
  }
  sink.finish(w);
}

// An open array or object of the walk and the next child to write.
struct WriteFrame {
  bool is_array;
  bool first = true;
  const Json* item = nullptr;  // arrays
  const Json* items_end = nullptr;
  JsonObject::const_iterator member{};  // objects
  JsonObject::const_iterator members_end{};
};

// `text` with two more spaces of indent per level of `depth` after each of its line breaks.
template <typename Out>
void put_indented(Out& out, std::string_view text, std::size_t depth) {
  static constexpr char kSpaces[] = "                                                                ";
  while (true) {
    const std::size_t line_end = text.find('\n');
    out.append(text.data(), line_end == std::string_view::npos ? text.size() : line_end + 1);
    if (line_end == std::string_view::npos) return;
    text.remove_prefix(line_end + 1);
    for (std::size_t count = depth * 2; count > 0;) {
      const std::size_t step = std::min<std::size_t>(count, sizeof kSpaces - 1);
      out.append(kSpaces, step);
      count -= step;
    }
  }
}

// Two spaces of indent per level and ": " after keys; `base_depth` levels more for a value
// written as a member or element of a container written around it.
template <typename Out>
void put_pretty(Out& out, const Json& root, std::span<const PrettyText> texts = {},
                std::size_t base_depth = 0) {
  std::vector<WriteFrame> stack;
  stack.reserve(16);
  auto newline = [&](std::size_t depth) {
    static constexpr char kSpaces[] = "\n                                                                ";
    std::size_t count = (base_depth + depth) * 2;
    put_char(out, '\n');
    while (count > 0) {
      const std::size_t step = std::min<std::size_t>(count, sizeof kSpaces - 2);
      out.append(kSpaces + 1, step);
      count -= step;
    }
  };
  // Writes a scalar or an empty container whole, or opens a container.
  auto begin = [&](const Json& v) {
    if (!texts.empty()) {
      const auto found = std::lower_bound(
          texts.begin(), texts.end(), &v,
          [](const PrettyText& text, const Json* at) { return std::less<>()(text.at, at); });
      if (found != texts.end() && found->at == &v) {
        if (found->indented)
          out.append(found->text.data(), found->text.size());
        else
          put_indented(out, found->text, base_depth + stack.size());
        return;
      }
    }
    switch (v.type()) {
      case Json::value_t::array: {
        const auto& items = *v.get_ptr<const Json::array_t*>();
        if (items.empty()) {
          put(out, "[]");
          return;
        }
        put_char(out, '[');
        WriteFrame frame{true};
        frame.item = items.data();
        frame.items_end = items.data() + items.size();
        stack.push_back(frame);
        return;
      }
      case Json::value_t::object: {
        const auto& members = *v.get_ptr<const JsonObject*>();
        if (members.empty()) {
          put(out, "{}");
          return;
        }
        put_char(out, '{');
        WriteFrame frame{false};
        frame.member = members.begin();
        frame.members_end = members.end();
        stack.push_back(frame);
        return;
      }
      default: put_scalar(out, v);
    }
  };
  begin(root);
  while (!stack.empty()) {
    WriteFrame& frame = stack.back();
    if (frame.is_array ? frame.item == frame.items_end : frame.member == frame.members_end) {
      const char close = frame.is_array ? ']' : '}';
      stack.pop_back();
      newline(stack.size());
      put_char(out, close);
      continue;
    }
    if (!frame.first) put_char(out, ',');
    frame.first = false;
    newline(stack.size());
    if (frame.is_array) {
      begin(*frame.item++);  // may grow the stack: `frame` is not used after
      continue;
    }
    const auto& member = *frame.member++;
    put_string(out, member.first);
    put(out, ": ");
    begin(member.second);
  }
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  StringOut sink{out};
  put_string(sink, s);
}

void write_float(double v, std::string& out) {
  char buf[40];
  out.append(buf, float_text(v, buf));
}

std::string format_float(double value) {
  std::string out;
  write_float(value, out);
  return out;
}

void write_canonical(const Json& v, std::string& out) {
  // The object map is ordered by std::less<std::string>, which compares bytes as unsigned
  // characters: exactly the canonical key order.
  StringSink sink(out);
  write_compact(sink, v);
}

void write_canonical(const JsonObject& object, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out.push_back(',');
    first = false;
    write_canonical(Json(key), out);
    out.push_back(':');
    write_canonical(value, out);
  }
  out.push_back('}');
}

std::string write_canonical(const Json& value) {
  std::string out;
  write_canonical(value, out);
  return out;
}

void write_canonical_chunks(const Json& value,
                            const std::function<void(std::string_view)>& consume) {
  ChunkSink sink(consume);
  write_compact(sink, value);
}

std::string write_pretty(const Json& value) {
  std::string out;
  StringOut sink{out};
  put_pretty(sink, value);
  out.push_back('\n');
  return out;
}

std::string write_pretty(const Json& value, std::span<const PrettyText> texts) {
  std::vector<PrettyText> by_node(texts.begin(), texts.end());
  std::sort(by_node.begin(), by_node.end(), [](const PrettyText& a, const PrettyText& b) {
    return std::less<>()(a.at, b.at);
  });
  std::string out;
  // The texts are most of the document: it grows once, not by doubling over them.
  std::size_t placed = 0;
  for (const PrettyText& text : texts) placed += text.text.size();
  out.reserve(placed + 4096);
  StringOut sink{out};
  put_pretty(sink, value, std::span<const PrettyText>(by_node));
  out.push_back('\n');
  return out;
}

std::string write_pretty_at(const Json& value, std::size_t depth) {
  std::string out;
  StringOut sink{out};
  put_pretty(sink, value, {}, depth);
  return out;
}

void write_pretty_at_from_canonical(std::string_view text, std::size_t depth, std::string& out) {
  static constexpr char kSpaces[] = "                                                                ";
  auto newline = [&](std::size_t level) {
    out.push_back('\n');
    for (std::size_t count = level * 2; count > 0;) {
      const std::size_t step = std::min<std::size_t>(count, sizeof kSpaces - 1);
      out.append(kSpaces, step);
      count -= step;
    }
  };
  // Every space and line break of the layout comes from the structure alone: the canonical text
  // has none outside its strings, which are copied as they stand (scalars too).
  out.reserve(out.size() + text.size() + text.size() / 4);
  std::size_t i = 0;
  std::size_t plain = 0;  // start of the bytes not yet copied
  const std::size_t size = text.size();
  while (i < size) {
    const char c = text[i];
    if (c == '"') {
      // The closing quote: the next one not escaped (after an odd run of backslashes).
      std::size_t from = i + 1;
      for (;;) {
        const void* quote = std::memchr(text.data() + from, '"', size - from);
        if (quote == nullptr) {
          i = size;
          break;
        }
        const auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
        std::size_t slashes = 0;
        while (at - slashes > from && text[at - slashes - 1] == '\\') ++slashes;
        from = at + 1;
        if (slashes % 2 == 0) {
          i = from;
          break;
        }
      }
      continue;
    }
    if (c != '{' && c != '[' && c != '}' && c != ']' && c != ',' && c != ':') {
      ++i;
      continue;
    }
    out.append(text.data() + plain, i - plain);
    switch (c) {
      case '{':
      case '[':
        if (i + 1 < size && text[i + 1] == (c == '{' ? '}' : ']')) {
          out.append(text.data() + i, 2);
          ++i;
        } else {
          out.push_back(c);
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline(depth);
        break;
      default:
        out.append(": ", 2);
    }
    plain = ++i;
  }
  out.append(text.data() + plain, size - plain);
}

namespace {

// The `Out` face of `write_pretty`'s walk that hands the text on in pieces of about 64 kB.
struct PrettyChunkOut {
  const std::function<void(std::string_view)>& consume;
  std::string buffer;
  static constexpr std::size_t kPiece = 65536;

  void flush_if_full() {
    if (buffer.size() >= kPiece) flush();
  }
  void flush() {
    if (!buffer.empty()) consume(buffer);
    buffer.clear();
  }
  void append(const char* data, std::size_t size) {
    buffer.append(data, size);
    flush_if_full();
  }
  void push(char c) {
    buffer.push_back(c);
    flush_if_full();
  }
  void quoted(const char* data, std::size_t size) {
    buffer.push_back('"');
    buffer.append(data, size);
    buffer.push_back('"');
    flush_if_full();
  }
};

}  // namespace

void write_pretty_chunks(const Json& value,
                         const std::function<void(std::string_view)>& consume) {
  PrettyChunkOut out{consume, {}};
  out.buffer.reserve(PrettyChunkOut::kPiece + 4096);
  put_pretty(out, value);
  out.buffer.push_back('\n');
  out.flush();
}

PrettyArrayChunks::PrettyArrayChunks(const std::function<void(std::string_view)>& consume)
    : consume_(consume) {}

void PrettyArrayChunks::element(const Json& value) { element(value, {}); }

void PrettyArrayChunks::element(const Json& value, std::span<const PrettyText> texts) {
  std::vector<PrettyText> by_node(texts.begin(), texts.end());
  std::sort(by_node.begin(), by_node.end(), [](const PrettyText& a, const PrettyText& b) {
    return std::less<>()(a.at, b.at);
  });
  PrettyChunkOut out{consume_, {}};
  out.buffer.reserve(PrettyChunkOut::kPiece + 4096);
  out.append(count_ == 0 ? "[\n  " : ",\n  ", 4);
  put_pretty(out, value, std::span<const PrettyText>(by_node), 1);
  out.flush();
  ++count_;
}

void PrettyArrayChunks::element_text(std::string_view text) {
  consume_(count_ == 0 ? std::string_view("[\n  ") : std::string_view(",\n  "));
  consume_(text);
  ++count_;
}

void PrettyArrayChunks::finish() {
  consume_(count_ == 0 ? std::string_view("[]\n") : std::string_view("\n]\n"));
}

bool clip_json_nesting(Json& value, int max_depth) {
  if (!value.is_structured()) return false;
  if (max_depth < 1) {
    value = std::string(kJsonNestingMarker);
    return true;
  }
  bool clipped = false;
  std::vector<std::pair<Json*, int>> stack{{&value, 1}};
  auto visit = [&](Json& child, int depth) {
    if (!child.is_structured()) return;
    if (depth < max_depth) {
      stack.emplace_back(&child, depth + 1);
      return;
    }
    child = std::string(kJsonNestingMarker);
    clipped = true;
  };
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (auto* items = node->get_ptr<Json::array_t*>()) {
      for (Json& child : *items) visit(child, depth);
    } else {
      for (auto& member : *node->get_ptr<JsonObject*>()) visit(member.second, depth);
    }
  }
  return clipped;
}

bool json_nesting_within(const Json& value, int max_depth) {
  if (!value.is_structured()) return true;
  std::vector<std::pair<const Json*, int>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > max_depth) return false;
    // Typed loops: the value's own iterators cost a dispatch per step.
    if (const auto* items = node->get_ptr<const Json::array_t*>()) {
      for (const Json& child : *items) {
        if (child.is_structured()) stack.emplace_back(&child, depth + 1);
      }
    } else {
      for (const auto& member : *node->get_ptr<const JsonObject*>()) {
        if (member.second.is_structured()) stack.emplace_back(&member.second, depth + 1);
      }
    }
  }
  return true;
}

bool json_text_is_valid_utf8(const Json& value) {
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (node->is_string()) {
      if (!is_valid_utf8(node->get_ref<const std::string&>())) return false;
    } else if (node->is_object()) {
      for (const auto& [key, member] : node->get_ref<const JsonObject&>()) {
        if (!is_valid_utf8(key)) return false;
        stack.push_back(&member);
      }
    } else if (node->is_array()) {
      for (const Json& item : node->get_ref<const Json::array_t&>()) stack.push_back(&item);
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


const std::shared_ptr<const std::string>& JsonObjectText::empty_text() {
  static const std::shared_ptr<const std::string> empty = std::make_shared<const std::string>("{}");
  return empty;
}

JsonObjectText::JsonObjectText(const JsonObject& value) {
  if (value.empty()) {
    text_ = empty_text();
    return;
  }
  std::string text;
  write_canonical(value, text);
  // Held for as long as its record, and records held so are kept by the thousand: at its size,
  // not at the capacity its writing grew it to.
  text.shrink_to_fit();
  text_ = std::make_shared<const std::string>(std::move(text));
  // The text is read back as a top-level object, one level above its members.
  for (const auto& [key, member] : value) {
    if (!json_nesting_within(member, kJsonMaxDepth - 1)) {
      deep_ = std::make_shared<const JsonObject>(value);
      break;
    }
  }
}

std::shared_ptr<const std::string> JsonObjectText::text() const {
  if (text_) return text_;
  return std::make_shared<const std::string>(source_->make());
}

JsonObjectText JsonObjectText::let_go_to(std::shared_ptr<const Source> source) const {
  if (!text_ || deep_ || empty() || !source) return *this;
  JsonObjectText out;
  out.text_ = nullptr;
  out.let_go_ = text_;
  out.source_ = std::move(source);
  return out;
}

JsonObjectText JsonObjectText::held() const {
  if (text_) return *this;
  JsonObjectText out;
  out.text_ = text();
  return out;
}

bool JsonObjectText::operator==(const JsonObjectText& other) const {
  if (identity() == other.identity()) return true;
  if (text_ && other.text_) return *text_ == *other.text_;
  return *text() == *other.text();
}

// The text is the canonical writer's, within the reader's depth when `deep_` is unset, so it
// always reads back as an object.
JsonObject JsonObjectText::value() const {
  if (deep_) return *deep_;
  const std::shared_ptr<const std::string> text = this->text();
  auto parsed = parse_json_text(*text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->get_ref<JsonObject&>());
}

std::optional<Json> JsonObjectText::member(std::string_view key) const {
  auto from_object = [key](const JsonObject& object) -> std::optional<Json> {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return it->second;
  };
  if (deep_) return from_object(*deep_);
  const std::shared_ptr<const std::string> text = this->text();
  const TopLevelMember found = top_level_member(*text, key);
  if (found.kind == TopLevelMember::Kind::Absent) return std::nullopt;
  if (found.kind == TopLevelMember::Kind::Found) {
    if (auto parsed = parse_json_text(found.value)) return std::move(*parsed);
  }
  return from_object(value());
}

bool JsonObjectText::contains(std::string_view key) const {
  if (deep_) return deep_->find(key) != deep_->end();
  const std::shared_ptr<const std::string> text = this->text();
  const TopLevelMember found = top_level_member(*text, key);
  if (found.kind != TopLevelMember::Kind::Unsure) return found.kind == TopLevelMember::Kind::Found;
  return value().contains(key);
}

}  // namespace tavro_optimizer_platform
