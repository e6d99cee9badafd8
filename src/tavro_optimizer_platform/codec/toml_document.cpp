#include "tavro_optimizer_platform/codec/toml_document.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace tavro_optimizer_platform {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Code points in `text` (invalid bytes count one each), as the library counts columns.
std::uint32_t code_points(std::string_view text) {
  return static_cast<std::uint32_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// Line `number` (from 1) of the text without its line break; empty past the end.
std::string_view line_of(std::string_view text, std::uint32_t number) {
  for (std::uint32_t line = 1; line < number; ++line) {
    auto newline = text.find('\n');
    if (newline == std::string_view::npos) return {};
    text.remove_prefix(newline + 1);
  }
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Enough of a TOML lexer to name the key and table of a redefinition. It only ever reads text
// that the library accepted up to the failing line.

struct KeySegment {
  std::string text;
  std::uint32_t column = 0;  // from 1, in code points
  std::uint32_t end_column = 0;
};

class LineCursor {
 public:
  explicit LineCursor(std::string_view line) : line_(line) {}

  bool done() const { return pos_ >= line_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < line_.size() ? line_[pos_ + ahead] : '\0';
  }
  void bump() {
    ++pos_;
    while (pos_ < line_.size() && is_continuation(line_[pos_])) ++pos_;
    ++column_;
  }
  std::uint32_t column() const { return column_; }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') bump();
  }

  // A dotted key: bare, "basic" and 'literal' segments separated by ".".
  std::optional<std::vector<KeySegment>> dotted_key() {
    std::vector<KeySegment> segments;
    for (;;) {
      skip_blanks();
      auto segment = simple_key();
      if (!segment) return std::nullopt;
      segments.push_back(std::move(*segment));
      skip_blanks();
      if (peek() != '.') return segments;
      bump();
    }
  }

  // Moves past a basic or literal string, multi-line openings excepted; false at a bad one.
  bool skip_string() {
    char quote = peek();
    bump();
    while (!done() && peek() != quote) {
      if (quote == '"' && peek() == '\\') bump();
      bump();
    }
    if (done()) return false;
    bump();
    return true;
  }

 private:
  std::optional<KeySegment> simple_key() {
    KeySegment segment;
    segment.column = column_;
    char quote = peek();
    if (quote == '"' || quote == '\'') {
      bump();
      std::size_t start = pos_;
      while (!done() && peek() != quote) {
        if (quote == '"' && peek() == '\\') bump();
        bump();
      }
      if (done()) return std::nullopt;
      segment.text = unescape(line_.substr(start, pos_ - start), quote == '"');
      bump();
    } else {
      std::size_t start = pos_;
      while (is_bare(peek())) bump();
      if (pos_ == start) return std::nullopt;
      segment.text = std::string(line_.substr(start, pos_ - start));
    }
    segment.end_column = column_;
    return segment;
  }

  static bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }

  // The common escapes; a key needing the rarer ones is shown as written.
  static std::string unescape(std::string_view raw, bool basic) {
    if (!basic) return std::string(raw);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        out.push_back(raw[i]);
        continue;
      }
      switch (raw[++i]) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        default: out.push_back('\\'); out.push_back(raw[i]); break;
      }
    }
    return out;
  }

  std::string_view line_;
  std::size_t pos_ = 0;
  std::uint32_t column_ = 1;
};

struct Header {
  std::vector<KeySegment> segments;
  std::uint32_t column = 0;
  std::uint32_t end_column = 0;
};

// The table header of a line that starts with "[" or "[[".
std::optional<Header> parse_header(LineCursor& cursor) {
  Header header;
  header.column = cursor.column();
  cursor.bump();
  bool array = cursor.peek() == '[';
  if (array) cursor.bump();
  auto segments = cursor.dotted_key();
  if (!segments || cursor.peek() != ']') return std::nullopt;
  cursor.bump();
  if (array) {
    if (cursor.peek() != ']') return std::nullopt;
    cursor.bump();
  }
  header.segments = std::move(*segments);
  header.end_column = cursor.column();
  return header;
}

// The keys of the last table header before line `number`.
std::vector<KeySegment> header_before(std::string_view text, std::uint32_t number) {
  std::vector<KeySegment> current;
  int depth = 0;                       // open arrays and inline tables of values
  std::string_view multi_line_close;   // `"""` or `'''` while inside a multi-line string
  for (std::uint32_t line = 1; line < number; ++line) {
    LineCursor cursor(line_of(text, line));
    bool first_token = true;
    while (!cursor.done()) {
      if (!multi_line_close.empty()) {
        if (multi_line_close[0] == '"' && cursor.peek() == '\\') {
          cursor.bump();
        } else if (cursor.peek() == multi_line_close[0] &&
                   cursor.peek(1) == multi_line_close[0] && cursor.peek(2) == multi_line_close[0]) {
          cursor.bump();
          cursor.bump();
          multi_line_close = {};
        }
        cursor.bump();
        continue;
      }
      char c = cursor.peek();
      if (c == ' ' || c == '\t') {
        cursor.bump();
        continue;
      }
      if (c == '#') break;
      bool at_line_start = first_token;
      first_token = false;
      if ((c == '"' || c == '\'') && cursor.peek(1) == c && cursor.peek(2) == c) {
        multi_line_close = c == '"' ? "\"\"\"" : "'''";
        cursor.bump();
        cursor.bump();
        cursor.bump();
      } else if (c == '"' || c == '\'') {
        if (!cursor.skip_string()) break;
      } else if (c == '[' && depth == 0 && at_line_start) {
        auto header = parse_header(cursor);
        if (!header) return {};
        current = std::move(header->segments);
      } else {
        if (c == '[' || c == '{') ++depth;
        if ((c == ']' || c == '}') && depth > 0) --depth;
        cursor.bump();
      }
    }
  }
  return current;
}

std::string join_keys(const std::vector<KeySegment>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back('.');
    out.append(segments[i].text);
  }
  return out;
}

record::DecodeError duplicate_key(std::string table, const KeySegment& key, std::uint32_t line) {
  record::DecodeError e(table.empty()
                            ? fmt::format("duplicate key `{}` in document root", key.text)
                            : fmt::format("duplicate key `{}` in table `{}`", key.text, table));
  e.line = line;
  e.column = key.column;
  e.end_line = line;
  e.end_column = key.end_column;
  return e;
}

// The library's redefinition error as the duplicate-key error, when the failing line shows
// which key it is: a table header, or a key-value pair whose key starts the line and at whose
// key segment or value the library stopped.
std::optional<record::DecodeError> as_duplicate_key(std::string_view text,
                                                    const toml::parse_error& error) {
  const auto& at = error.source().begin;
  LineCursor cursor(line_of(text, at.line));
  cursor.skip_blanks();
  if (cursor.peek() == '[') {
    auto header = parse_header(cursor);
    if (!header) return std::nullopt;
    const auto& keys = header->segments;
    return duplicate_key(join_keys(keys, keys.size() - 1), keys.back(), at.line);
  }
  auto keys = cursor.dotted_key();
  if (!keys || cursor.peek() != '=') return std::nullopt;
  cursor.bump();
  cursor.skip_blanks();
  std::size_t index = keys->size();
  if (at.column == cursor.column()) index = keys->size() - 1;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if ((*keys)[i].column == at.column) index = i;
  }
  if (index == keys->size()) return std::nullopt;
  std::vector<KeySegment> table = header_before(text, at.line);
  table.insert(table.end(), keys->begin(), keys->begin() + static_cast<std::ptrdiff_t>(index));
  return duplicate_key(join_keys(table, table.size()), (*keys)[index], at.line);
}

record::DecodeError syntax_error(std::string_view text, const toml::parse_error& error) {
  if (error.description().find("cannot redefine existing") != std::string_view::npos) {
    if (auto duplicate = as_duplicate_key(text, error)) return std::move(*duplicate);
  }
  return record::toml_error_at(std::string(error.description()), error.source());
}

}  // namespace

Result<toml::table> parse_toml_document(std::string_view text) {
  toml::parse_result parsed = toml::parse(text, std::string_view{});
  if (!parsed) return fail(toml_decode_error(text, syntax_error(text, parsed.error())));
  return std::move(parsed).table();
}

std::string render_toml_error(std::string_view text, const record::DecodeError& error) {
  if (!error.line) {
    if (error.path.empty()) return error.message;
    return fmt::format("{}\nin `{}`", error.message, error.dotted_path());
  }
  const std::uint32_t line = *error.line;
  const std::uint32_t column = std::max<std::uint32_t>(error.column, 1);
  const std::string content = to_valid_utf8(line_of(text, line));
  // To the end of the line; an error at the line break still gets its caret.
  const auto room = static_cast<std::uint32_t>(
      std::max<std::int64_t>(std::int64_t{code_points(content)} + 1 - column, 1));
  std::uint32_t highlight = 1;
  if (error.end_line && *error.end_line > line) {
    highlight = room;
  } else if (error.end_line == line && error.end_column > column) {
    highlight = error.end_column - column;
  }
  highlight = std::clamp<std::uint32_t>(highlight, 1, room);

  const std::string number = std::to_string(line);
  const std::string gutter(number.size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", line,
                     column, gutter, number, content, gutter, std::string(column, ' '),
                     std::string(highlight, '^'), error.message);
}

OptimizerError toml_decode_error(std::string_view text, const record::DecodeError& error) {
  return OptimizerError::TomlDecode{TomlError{render_toml_error(text, error)}};
}

}  // namespace tavro_optimizer_platform
