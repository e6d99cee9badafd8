#include "tavro_optimizer_platform/codec/toml_document.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace tavro_optimizer_platform {
namespace {

// A run configuration is a few kilobytes; this is far above any real one.
constexpr std::size_t kTomlMaxBytes = 8u << 20;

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

// The keys of the last table header before line `number`, walking the text once.
std::vector<KeySegment> header_before(std::string_view text, std::uint32_t number) {
  std::vector<KeySegment> current;
  int depth = 0;                       // open arrays and inline tables of values
  std::string_view multi_line_close;   // `"""` or `'''` while inside a multi-line string
  std::string_view rest = text;
  for (std::uint32_t line = 1; line < number && !rest.empty(); ++line) {
    const std::size_t newline = rest.find('\n');
    std::string_view content = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (content.ends_with('\r')) content.remove_suffix(1);
    LineCursor cursor(content);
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

// ---------------------------------------------------------------------------------------------
// A lexical pass before the library parses, refusing what toml++ 3.3 does not survive: a
// non-ASCII character where it skips white space (outside strings and comments, or first after
// a line-ending backslash) reaches a point it declares unreachable, a table header that does
// not start with a key, a "}" where an array expects an element or a malformed date or time
// breaks an assumption of its reader, and a dotted key or header of tens
// of thousands of parts exhausts its stack. It follows strings, comments and the brackets of
// values only; every other fault is left to the library's own wording.

class TomlGuard {
 public:
  explicit TomlGuard(std::string_view text) : text_(text) {}

  std::optional<record::DecodeError> run() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      const bool first_on_line = !line_has_token_;
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') line_has_token_ = true;
      if (expect_value_ && c == '}' && !open_.empty() && open_.back() == '[') {
        // The library takes it for an array element and asserts that it is none.
        return error_here("expected value, saw '}'");
      }
      if (expect_value_ && !is_space(c) && c != '"' && c != '\'' && c != '[' && c != '{' &&
          c != ']' && c != ',' && c != '#') {
        // The library scans a bare value (number, date, boolean) up to its end, quotes and all.
        expect_value_ = false;
        end_run();
        if (auto e = bare_value(); e) return e;
        continue;
      }
      if (c == '\n') {
        end_run();
        if (open_.empty()) expect_value_ = false;
        next_line();
      } else if (c == '[' && first_on_line && open_.empty()) {
        end_run();
        if (auto e = header_start(); e) return e;
      } else if (c == '#') {
        end_run();
        skip_comment();
      } else if (c == '"' || c == '\'') {
        if (!expect_value_) {
          if (auto e = note_segment(); e) return e;
        }
        expect_value_ = false;
        const std::uint32_t line = line_;
        if (auto e = string(c); e) return e;
        after_token_ = true;
        line_has_token_ = true;
        if (line_ != line) end_run();  // a multi-line string is no key part
      } else if (is_bare(c)) {
        if (auto e = note_segment(); e) return e;
        while (pos_ < text_.size() && is_bare(text_[pos_])) ++pos_;
        after_token_ = true;
      } else if (c == '.') {
        after_dot_ = after_token_;
        after_token_ = false;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        return error_here("non-ASCII character outside a string or comment");
      } else {
        punctuation(c);
        end_run();
        ++pos_;
      }
    }
    return std::nullopt;
  }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // What follows "=", "[", "{" and ",": a value in an array or after "=", else a key.
  void punctuation(char c) {
    expect_value_ = false;
    if (c == '=') {
      expect_value_ = true;
    } else if (c == '[' || c == '{') {
      open_.push_back(c);
      expect_value_ = c == '[';
    } else if (c == ']' || c == '}') {
      if (!open_.empty()) open_.pop_back();
    } else if (c == ',') {
      expect_value_ = !open_.empty() && open_.back() == '[';
    }
  }

  // What ends a value for the library: its white space (\n to \r count as line breaks) and
  // the punctuation after values.
  static bool is_terminator(char c) {
    return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r') || c == ',' || c == ']' ||
           c == '}' || c == '#';
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Moves to the end of a bare value; non-ASCII before it is refused.
  std::optional<record::DecodeError> scan_bare() {
    while (pos_ < text_.size() && !is_terminator(text_[pos_])) {
      if (static_cast<unsigned char>(text_[pos_]) >= 0x80) {
        return error_here("non-ASCII character outside a string or comment");
      }
      ++pos_;
    }
    return std::nullopt;
  }

  // The library picks a reader for a bare value from the kinds of characters in it and then
  // assumes the value has that reader's form; a value that starts with a digit and holds a ':'
  // or a '-' (other than an exponent's sign) goes to its date and time readers, so it must be a
  // date, a time or a date-time. A date followed by a blank and a digit takes the next word as
  // its time.
  std::optional<record::DecodeError> bare_value() {
    const std::size_t start = pos_;
    const std::uint32_t start_column = column_at(start);
    if (auto e = scan_bare(); e) return e;
    std::string_view value = text_.substr(start, pos_ - start);
    if (value.size() == 10 && value[4] == '-' && value[7] == '-' && pos_ + 1 < text_.size() &&
        text_[pos_] == ' ' && is_digit(text_[pos_ + 1])) {
      ++pos_;
      if (auto e = scan_bare(); e) return e;
      value = text_.substr(start, pos_ - start);
    }
    if (value.empty() || !is_digit(value[0]) || !looks_temporal(value) || is_temporal(value)) {
      return std::nullopt;
    }
    record::DecodeError e("invalid date or time");
    e.line = e.end_line = line_;
    e.column = start_column;
    e.end_column = start_column + 1;
    return e;
  }

  static bool looks_temporal(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == ':') return true;
      if (value[i] == '-' && !(i > 0 && (value[i - 1] == 'e' || value[i - 1] == 'E'))) return true;
    }
    return false;
  }

  // Consumes `count` digits from the front of `rest`.
  static bool digits(std::string_view& rest, std::size_t count) {
    if (rest.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(rest[i])) return false;
    }
    rest.remove_prefix(count);
    return true;
  }
  static bool literal(std::string_view& rest, char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  }
  static bool date(std::string_view& rest) {
    return digits(rest, 4) && literal(rest, '-') && digits(rest, 2) && literal(rest, '-') &&
           digits(rest, 2);
  }
  // HH:MM, then :SS and a fraction when present.
  static bool time(std::string_view& rest) {
    if (!(digits(rest, 2) && literal(rest, ':') && digits(rest, 2))) return false;
    if (!literal(rest, ':')) return true;
    if (!digits(rest, 2)) return false;
    if (literal(rest, '.')) {
      if (!digits(rest, 1)) return false;
      while (!rest.empty() && is_digit(rest[0])) rest.remove_prefix(1);
    }
    return true;
  }
  static bool is_temporal(std::string_view value) {
    std::string_view rest = value;
    if (time(rest) && rest.empty()) return true;
    rest = value;
    if (!date(rest)) return false;
    if (rest.empty()) return true;
    if (!(literal(rest, 'T') || literal(rest, 't') || literal(rest, ' '))) return false;
    if (!time(rest)) return false;
    if (rest.empty()) return true;
    if (literal(rest, 'Z') || literal(rest, 'z')) return rest.empty();
    if (!(literal(rest, '+') || literal(rest, '-'))) return false;
    return digits(rest, 2) && literal(rest, ':') && digits(rest, 2) && rest.empty();
  }

  // A table header's "[" or "[[" and the blanks after it must lead to a key, or to the "]" that
  // the library refuses in its own words.
  std::optional<record::DecodeError> header_start() {
    ++pos_;
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '[') {
      if (text_[pos_ - 1] != '[') return std::nullopt;  // "[ [": the library's own error
      ++pos_;
      skip_blanks();
    }
    if (pos_ >= text_.size()) return std::nullopt;
    const char c = text_[pos_];
    if (is_bare(c) || c == '"' || c == '\'' || c == ']') return std::nullopt;
    if (static_cast<unsigned char>(c) >= 0x80) {
      return error_here("non-ASCII character outside a string or comment");
    }
    return error_here("expected a key in a table header");
  }

  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

 private:
  static bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }

  void next_line() {
    ++pos_;
    ++line_;
    line_start_ = pos_;
    line_has_token_ = false;
  }

  void skip_comment() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }

  void end_run() {
    segments_ = 0;
    after_token_ = false;
    after_dot_ = false;
  }

  // A key part (or any bare word or string) starts here: one more part of the dotted run when a
  // dot joins it to the last, else the first of a new one.
  std::optional<record::DecodeError> note_segment() {
    if (after_dot_ && segments_ > 0) {
      ++segments_;
    } else {
      segments_ = 1;
      run_start_ = pos_;
    }
    after_dot_ = false;
    if (segments_ <= static_cast<std::size_t>(kJsonMaxDepth)) return std::nullopt;
    // Keys do not span lines, so the run started on this line.
    record::DecodeError e(
        fmt::format("a dotted key or table header has more than {} parts", kJsonMaxDepth));
    e.line = e.end_line = line_;
    e.column = column_at(run_start_);
    e.end_column = e.column + 1;
    return e;
  }

  // Moves past a string opening here; an unterminated one ends with its line (or the text) and
  // is left to the library.
  std::optional<record::DecodeError> string(char quote) {
    const bool multi_line = text_.substr(pos_, 3) == std::string(3, quote);
    pos_ += multi_line ? 3 : 1;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == quote) {
        if (!multi_line) {
          ++pos_;
          return std::nullopt;
        }
        std::size_t run = 0;
        while (pos_ + run < text_.size() && text_[pos_ + run] == quote && run < 5) ++run;
        pos_ += run;
        if (run >= 3) return std::nullopt;
        continue;
      }
      if (c == '\n') {
        if (!multi_line) return std::nullopt;
        next_line();
        continue;
      }
      if (c == '\\' && quote == '"') {
        ++pos_;
        if (multi_line) {
          if (auto e = line_ending_backslash(); e) return e;
          continue;
        }
        if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) >= 0x80) {
          return error_here("non-ASCII character after a backslash");
        }
        if (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      }
      ++pos_;
    }
    return std::nullopt;
  }

  // After a backslash in a multi-line basic string: when white space follows it (a line-ending
  // backslash, or one the library takes for one), the library skips white space and line breaks
  // up to the next character, which must then be ASCII.
  std::optional<record::DecodeError> line_ending_backslash() {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (pos_ >= text_.size()) return std::nullopt;
    if (static_cast<unsigned char>(text_[pos_]) >= 0x80) {
      return error_here("non-ASCII character after a backslash");
    }
    if (!is_space(text_[pos_])) {
      ++pos_;  // an ordinary escape
      return std::nullopt;
    }
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      if (text_[pos_] == '\n') {
        next_line();
      } else {
        ++pos_;
      }
    }
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) >= 0x80) {
      return error_here("non-ASCII character first after a line-ending backslash");
    }
    return std::nullopt;
  }

  std::uint32_t column_at(std::size_t pos) const {
    return code_points(text_.substr(line_start_, pos - line_start_)) + 1;
  }

  record::DecodeError error_here(std::string message) const {
    record::DecodeError e(std::move(message));
    e.line = e.end_line = line_;
    e.column = column_at(pos_);
    e.end_column = e.column + 1;
    return e;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t segments_ = 0;
  bool after_token_ = false;
  bool after_dot_ = false;
  std::size_t run_start_ = 0;
  bool line_has_token_ = false;
  bool expect_value_ = false;
  std::vector<char> open_;  // arrays and inline tables of values
};

}  // namespace

Result<toml::table> parse_toml_document(std::string_view text) {
  if (text.size() > kTomlMaxBytes) {
    return fail(OptimizerError::TomlDecode{TomlError{fmt::format(
        "TOML document of {} bytes is larger than the {} bytes allowed", text.size(),
        kTomlMaxBytes)}});
  }
  if (auto refused = TomlGuard(text).run()) return fail(toml_decode_error(text, *refused));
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
