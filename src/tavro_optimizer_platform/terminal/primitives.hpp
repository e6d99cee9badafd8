// Switches and small formatting helpers shared by every terminal line builder: the environment
// switches, colouring, shortening ids and free texts, fixed-point numbers, and typed reads of an
// event's fields. All are pure functions of their arguments and of the environment, which is
// read again at every call so a change takes effect with the next event.
//
// Texts read from fields come from containers, models and callers; `field_text` and
// `printable` replace their control characters so that only the renderer's own colour codes
// and line breaks reach the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::event_visualization {

// TAVRO_OPTIMIZERS_TERMINAL, trimmed and lower-cased, is "1", "on", "yes" or "true".
bool terminal_events_enabled(const Env& env = Env::process());
// TAVRO_OPTIMIZERS_TERMINAL_DETAIL, a comma-separated list, holds "1", "true", "debug" or
// `topic` (items trimmed and lower-cased).
bool terminal_detail_enabled(std::string_view topic, const Env& env = Env::process());
// ESC "[" code "m" text ESC "[0m", or the text alone when NO_COLOR is set (to any value).
std::string ansi(std::string_view code, std::string_view text, const Env& env = Env::process());
// The text without the colour codes `ansi` puts in (ESC "[" digits and semicolons "m"), for a
// destination that is not a terminal: a file, a pipe or a notebook would show them as bytes.
std::string without_colour_codes(std::string_view text);

// Code points, an invalid byte counting as one.
std::size_t char_count(std::string_view text);
// More than 17 characters: the first 17 and "...".
std::string short_id(std::string_view id);
// More than `max` characters: the first max - 1 and "...".
std::string truncate(std::string_view text, std::size_t max);
// Words separated by single blanks, then `truncate` to 180.
std::string truncate_inline(std::string_view text);
// Two texts joined as `truncate_inline` joins one and cut to the same window of 180 code points
// around their first difference, so that a change far into a long text shows on both lines:
// a window that does not start at the beginning opens with "...", one that stops short of the
// end closes with "...".
std::pair<std::string, std::string> truncate_inline_pair(std::string_view before,
                                                         std::string_view after);
// The text with invalid UTF-8 and control characters (C0, DEL, C1) replaced: white-space
// controls by a blank, the others by U+FFFD. Keeps the character count.
std::string printable(std::string_view text);

// Fixed-point with exactly `decimals` digits after the point, the exact binary value rounded
// with ties to even; "-" when not finite.
std::string fixed(double value, int decimals);
// Three decimals; "-" when absent or not finite.
std::string fmt_score(std::optional<double> value);
// Two decimals and "s"; "-" when not finite.
std::string fmt_seconds(double value);
// n / 1,000,000 with three decimals and "M".
std::string millions(std::uint64_t count);

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b);

// Field readers: `fields` is normally an object; anything else reads as absent.
const Json* field(const Json& fields, std::string_view key);
// A JSON string as it stands (not yet made printable).
std::optional<std::string_view> field_str(const Json& fields, std::string_view key);
// A JSON string made printable, else `fallback`.
std::string field_text(const Json& fields, std::string_view key, std::string_view fallback);
// A non-negative integer that fits 64 bits unsigned (5.0 is not a count).
std::optional<std::uint64_t> field_count(const Json& fields, std::string_view key);
std::uint64_t count_or(const Json& fields, std::string_view key, std::uint64_t fallback = 0);
// Any JSON number as a double.
std::optional<double> field_f64(const Json& fields, std::string_view key);
// A JSON boolean.
std::optional<bool> field_flag(const Json& fields, std::string_view key);
// A cost as every line prints it: "$" and four decimals. "unknown" where the member is null or
// not an amount (a part of the cost was never priced, so no sum is true); "$0.0000" where there
// is no member.
std::string cost_text(const Json& fields, std::string_view key);
// "reason" truncated to 96; empty when there is none.
std::string terminal_reason(const Json& fields);

}  // namespace tavro_optimizer_platform::event_visualization
