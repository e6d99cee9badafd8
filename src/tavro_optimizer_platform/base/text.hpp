// Text rules shared across the system: Unicode trimming and blankness, ASCII case folding,
// the normalised form of enumerated settings, and the quoted (debug) form of values in
// messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace tavro_optimizer_platform {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text with Unicode white space removed from both ends.
std::string_view trim_white_space(std::string_view text);
// Empty after trimming. An absent optional text is blank too.
bool is_blank(std::string_view text);
bool is_blank_or_absent(const std::optional<std::string>& text);
// ASCII A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Whether `text`, its ASCII letters lower-cased, holds `lower_word` (itself lower-case), found
// without a lower-cased copy of the text.
bool contains_ascii_folded(std::string_view text, std::string_view lower_word);
// Trimmed, then lower-cased ('-' kept).
std::string trim_lower(std::string_view text);
// Trimmed, lower-cased, every '-' replaced by '_': the form in which enumerated text settings
// are compared. Empty for a blank input.
std::string normalize_enum_value(std::string_view text);
// Trimmed, ASCII letters lower-cased, every '-' and '.' replaced by '_': the form in which the
// service compares names sent to it (providers, API families, resolvers, metrics, event types).
std::string normalize_key(std::string_view text);

// Integers are positive when not 0; floats when finite and above 0.
constexpr bool is_positive(std::uint64_t value) { return value != 0; }
bool is_positive(double value);
// Neither NaN, an infinity nor below zero (-0.0 passes).
bool is_finite_non_negative(double value);

// The quoted form of a value in a message: double quotes around it, '"' and '\' escaped with a
// backslash, \t \r \n \0 for those characters, \u{hex} for other characters that do not print
// and for combining marks, everything else unchanged.
std::string quoted_value(std::string_view text);
std::string quoted_path(const std::filesystem::path& path);
// "[" quoted items joined by ", " "]".
std::string quoted_value_list(std::span<const std::string> items);
// "{" quoted members in ascending order joined by ", " "}".
std::string quoted_value_set(const std::set<std::string>& members);

// A number as the validation messages write it: plain decimal, shortest round-trip digits, no
// exponent, no fraction for whole numbers ("0", "1.5", "NaN", "inf").
std::string plain_decimal(double value);

}  // namespace tavro_optimizer_platform
