/*
 * Turns loosely typed event fields and free texts into short strings for terminal lines. The typed
 * readers go through `field`, which yields null for a missing key or a non-object, and they report
 * a wrong type as absent so that callers choose the fallback. Text is measured and cut in code
 * points by way of decode_utf8, never inside a character, and printable removes control
 * characters. Number formatting ends in `fixed`, where a value that is not finite becomes "-".
 * Nothing is cached between calls, and the environment is asked each time.
 */
#include "tavro_optimizer_platform/terminal/primitives.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform::event_visualization {

namespace {

// A variable that is unset or not valid UTF-8 counts as unset.
std::optional<std::string> setting(const Env& env, std::string_view name) {
  auto value = env.get_env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool terminal_events_enabled(const Env& env) {
  // Both switches are off unless a variable turns them on; an unknown word counts as off.
  const auto value = setting(env, "TAVRO_OPTIMIZERS_TERMINAL");
  if (!value) return false;
  const std::string text = ascii_lower(trim_white_space(*value));
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

bool terminal_detail_enabled(std::string_view topic, const Env& env) {
  const auto value = setting(env, "TAVRO_OPTIMIZERS_TERMINAL_DETAIL");
  if (!value) return false;
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    // With no comma left, substr takes the whole remainder, so the last item is examined before
    // the loop ends below.
    const std::string_view raw = rest.substr(0, comma);
    const std::string_view trimmed = trim_white_space(raw);
    if (!trimmed.empty()) {
      const std::string item = ascii_lower(trimmed);
      // Only the item is lower-cased, so `topic` must be passed in lower case. For " Rollout ,x"
      // the first item becomes "rollout" and matches that topic.
      if (item == "debug" || item == "true" || item == "1" || item == topic) return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string ansi(std::string_view code, std::string_view text, const Env& env) {
  // Asks the environment directly instead of through `setting`, because here being set is enough
  // and the value plays no part.
  if (env.get_env("NO_COLOR")) return std::string(text);
  std::string out;
  // The 7 is the fixed part of the codes: three bytes around `code` and four for the closing
  // reset.
  out.reserve(text.size() + code.size() + 7);
  out.append("\x1b[").append(code).append("m").append(text).append("\x1b[0m");
  return out;
}

std::string without_colour_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '\x1b' && pos + 1 < text.size() && text[pos + 1] == '[') {
      std::size_t end = pos + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';'))
        ++end;
      // Only a sequence closed by "m" is dropped. In anything else, including one cut off by the
      // end of the text, the ESC is copied below and scanning goes on at the next byte.
      if (end < text.size() && text[end] == 'm') {
        pos = end + 1;
        continue;
      }
    }
    out.push_back(text[pos++]);
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode_utf8(text, pos).length) ++count;
  return count;
}

std::string truncate(std::string_view text, std::size_t max) {
  if (char_count(text) <= max) return std::string(text);
  // The guard keeps max - 1 from wrapping at zero, where a non-empty text becomes just "...". The
  // dots come on top of the kept characters: with max 180 a longer text gives 179 characters and
  // three dots.
  std::string out(utf8_prefix(text, max == 0 ? 0 : max - 1));
  out.append("...");
  return out;
}

std::string short_id(std::string_view id) {
  if (char_count(id) <= 17) return std::string(id);
  std::string out(utf8_prefix(id, 17));
  out.append("...");
  return out;
}

namespace {
std::string join_inline(std::string_view text) {
  std::string joined;
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Decoded c = decode_utf8(text, pos);
    if (c.valid && is_white_space(c.code_point)) {
      // A blank is only remembered here and written before the next word, which drops leading and
      // trailing white space and folds runs: "  a \n b " becomes "a b".
      pending_blank = !joined.empty();
    } else {
      if (pending_blank) joined.push_back(' ');
      pending_blank = false;
      joined.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
  return joined;
}

constexpr std::size_t kInlineWidth = 180;
// Code points of context kept before the first difference when the window must move.
constexpr std::size_t kLeadingContext = 40;

// The byte offset of every code point of `text`, and the text's length at the end.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  for (std::size_t pos = 0; pos < text.size(); pos += decode_utf8(text, pos).length)
    offsets.push_back(pos);
  // The extra final entry lets a slice that ends at the last code point be computed like the
  // others, as at[last] - at[first].
  offsets.push_back(text.size());
  return offsets;
}

// The window [first, first + width) of `text` in code points, with "..." where it was cut.
std::string window_of(std::string_view text, std::size_t first, std::size_t width) {
  const std::vector<std::size_t> at = code_point_offsets(text);
  const std::size_t chars = at.size() - 1;
  if (first == 0) return truncate(text, width);
  if (first >= chars) return "...";
  std::string out = "...";
  // The leading "..." takes three of the places, so `width` must be well above 3; the subtraction
  // is unsigned.
  const std::size_t room = width - 3;
  const std::size_t last = std::min(chars, first + room);
  // The closing dots replace the last three characters of the window instead of lengthening it. At
  // width 180 and first 160 in a text of 500, last is 337, code points 160 to 333 are shown, and
  // both sets of dots bring the result to 180.
  if (last < chars) {
    out.append(text.substr(at[first], at[last - 3] - at[first]));
    out.append("...");
  } else {
    out.append(text.substr(at[first], at[last] - at[first]));
  }
  return out;
}
}  // namespace

std::string truncate_inline(std::string_view text) { return truncate(join_inline(text), 180); }

std::pair<std::string, std::string> truncate_inline_pair(std::string_view before,
                                                         std::string_view after) {
  const std::string a = join_inline(before);
  const std::string b = join_inline(after);
  std::size_t same = 0;  // code points alike from the start
  for (std::size_t pos = 0; pos < a.size() && pos < b.size();) {
    const Utf8Decoded ca = decode_utf8(a, pos);
    const Utf8Decoded cb = decode_utf8(b, pos);
    // Comparing the bytes as well as the length lets equal invalid bytes count as alike. When one
    // text is the start of the other, the loop ends at the shorter one's end.
    if (ca.length != cb.length || a.compare(pos, ca.length, b, pos, cb.length) != 0) break;
    pos += ca.length;
    ++same;
  }
  // Within the plain cut the difference shows already.
  const std::size_t first =
      same + 1 < kInlineWidth - 3 ? 0 : same - std::min(same, kLeadingContext);
  // Both texts are cut from the same `first`, so the lines stay comparable. With 200 code points
  // alike the window starts at 160, and the difference follows the dots and 40 code points of
  // context; with 100 alike it starts at 0.
  return {window_of(a, first, kInlineWidth), window_of(b, first, kInlineWidth)};
}

std::string printable(std::string_view text) {
  bool clean = true;
  // Plain printable ASCII is returned as it is; one byte outside that range sends the text through
  // the decoding loop.
  for (unsigned char b : text) {
    // 0xC2 leads C1 controls in UTF-8; bytes above 0x7F are checked in full below.
    if (b < 0x20 || b >= 0x7F) {
      clean = false;
      break;
    }
  }
  if (clean) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Decoded c = decode_utf8(text, pos);
    if (!c.valid) {
      append_utf8(out, kReplacementCharacter);
    } else if (is_control(c.code_point)) {
      // A line break or tab becomes a blank, which keeps the words apart and the line whole. An
      // ESC becomes U+FFFD, so a field cannot bring its own colour codes.
      if (is_white_space(c.code_point))
        out.push_back(' ');
      else
        append_utf8(out, kReplacementCharacter);
    } else {
      out.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
  return out;
}

std::string fixed(double value, int decimals) {
  if (!std::isfinite(value)) return "-";
  if (value == 0.0) value = 0.0;  // -0.0 is not negative
  // The largest double has 309 integer digits.
  char buffer[400];
  // to_chars ignores the locale, so the point stays a point, and it writes no terminating zero,
  // which is why the string is built up to `end`. Too many decimals for the buffer end as "-".
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "-";
  return std::string(buffer, end);
}

std::string fmt_score(std::optional<double> value) {
  return value ? fixed(*value, 3) : std::string("-");
}

std::string fmt_seconds(double value) {
  // Tested here although `fixed` does so too, since the unit would otherwise make it "-s".
  if (!std::isfinite(value)) return "-";
  return fixed(value, 2) + "s";
}

std::string millions(std::uint64_t count) {
  // 1,234,567 gives "1.235M", and anything below 500 shows as "0.000M".
  return fixed(static_cast<double>(count) / 1'000'000.0, 3) + "M";
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  // Compares against max - b because a + b itself could wrap before any test.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

const Json* field(const Json& fields, std::string_view key) {
  if (!fields.is_object()) return nullptr;
  auto it = fields.find(key);
  // A member that is present but null still gives a pointer, which is how cost_text tells null
  // from absent. The pointer leads into `fields` and must not outlive it.
  return it == fields.end() ? nullptr : &*it;
}

std::optional<std::string_view> field_str(const Json& fields, std::string_view key) {
  const Json* value = field(fields, key);
  if (!value || !value->is_string()) return std::nullopt;
  // The view refers to the string inside the document and must not outlive it.
  return std::string_view(value->get_ref<const std::string&>());
}

std::string field_text(const Json& fields, std::string_view key, std::string_view fallback) {
  auto text = field_str(fields, key);
  return printable(text ? *text : fallback);
}

std::optional<std::uint64_t> field_count(const Json& fields, std::string_view key) {
  const Json* value = field(fields, key);
  if (!value) return std::nullopt;
  // Unsigned comes first because values above the signed range would not survive the read as
  // int64_t below. Negative numbers fall through to absent.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

std::uint64_t count_or(const Json& fields, std::string_view key, std::uint64_t fallback) {
  return field_count(fields, key).value_or(fallback);
}

std::optional<double> field_f64(const Json& fields, std::string_view key) {
  const Json* value = field(fields, key);
  if (!value || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) return static_cast<double>(value->get<std::uint64_t>());
  if (value->is_number_integer()) return static_cast<double>(value->get<std::int64_t>());
  return value->get<double>();
}

std::string cost_text(const Json& fields, std::string_view key) {
  const Json* value = field(fields, key);
  if (!value) return "$" + fixed(0.0, 4);
  const std::optional<double> cost = field_f64(fields, key);
  if (!cost || !std::isfinite(*cost) || *cost < 0.0) return "unknown";
  return "$" + fixed(*cost, 4);
}

std::optional<bool> field_flag(const Json& fields, std::string_view key) {
  const Json* value = field(fields, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  // Only a real boolean counts; 1 or "true" reads as absent. Callers compare with == true, which
  // makes absent behave as false.
  return value->get<bool>();
}

std::string terminal_reason(const Json& fields) {
  auto reason = field_str(fields, "reason");
  return reason ? printable(truncate(*reason, 96)) : std::string();
}

}  // namespace tavro_optimizer_platform::event_visualization
