/*
 * Turns simple tests on configuration values into results whose error names the offending key. The
 * typed helpers reduce to a yes-or-no answer that `holds` converts, and failures are built by
 * `refuse`. Callers do any normalising beforehand, as names are compared exactly.
 */
#include "tavro_optimizer_platform/config/validation/rules.hpp"

#include <algorithm>
#include <cmath>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform::config_rules {

namespace {

// The rule text is passed as an argument and not as the format, so braces in it would be printed
// as they are.
Result<void> holds(bool rule_holds, std::string_view key, std::string_view rule) {
  if (rule_holds) return {};
  return refuse("{} {}", key, rule);
}

// "a", "a or b", "a, b, or c".
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names the separators are ", " and ", or "; with two, the single gap becomes " or
    // " without a comma.
    if (i > 0) out += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) out += "or ";
    out += names[i];
  }
  return out;
}

}  // namespace

// Returning std::unexpected instead of a Result lets a validator return it directly as its own
// failure.
std::unexpected<OptimizerError> refuse(std::string message) {
  return fail(OptimizerError::config(std::move(message)));
}

// For key "policy.max_tokens" and value 0 the error reads "policy.max_tokens must be positive".
Result<void> positive(std::string_view key, std::uint64_t value, std::string_view rule) {
  return holds(value != 0, key, rule);
}

Result<void> positive(std::string_view key, const std::optional<std::uint64_t>& value,
                      std::string_view rule) {
  return holds(!value || *value != 0, key, rule);
}

Result<void> positive(std::string_view key, const std::optional<double>& value,
                      std::string_view rule) {
  return holds(!value || is_positive(*value), key, rule);
}

Result<void> non_empty(std::string_view key, const std::string& value, std::string_view rule) {
  return holds(!is_blank(value), key, rule);
}

Result<void> non_empty(std::string_view key, const std::optional<std::string>& value,
                       std::string_view rule) {
  return holds(!value || !is_blank(*value), key, rule);
}

// An empty list holds, so a caller that needs at least one entry must test for that itself, as
// validate_nano_codex_tools does.
Result<void> entries_non_empty(std::string_view key, const std::vector<std::string>& items) {
  const bool none_blank =
      std::none_of(items.begin(), items.end(), [](const auto& item) { return is_blank(item); });
  return holds(none_blank, key, "entries must be non-empty");
}

Result<void> finite_non_negative(std::string_view key, double value) {
  return holds(is_finite_non_negative(value), key, "must be finite and non-negative");
}

Result<void> finite_non_negative(std::string_view key, const std::optional<double>& value) {
  return holds(!value || is_finite_non_negative(*value), key, "must be finite and non-negative");
}

// Zero and negative numbers pass; infinities and NaN are refused. The message carries the value,
// which `holds` cannot do.
Result<void> finite(std::string_view key, const std::optional<double>& value) {
  if (!value || std::isfinite(*value)) return {};
  return refuse("{} must be finite, got {}", key, plain_decimal(*value));
}

// DEL (0x7F) sits directly before the C1 range, so one interval covers both: 0x85 matches, 0xA0
// does not.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool any_code_point(std::string_view text, bool (*predicate)(char32_t)) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Decoded step = decode_utf8(text, pos);
    if (predicate(step.code_point)) return true;
    // Moves on by the bytes just decoded, so a multi-byte character is tested once. Empty text
    // gives false.
    pos += step.length;
  }
  return false;
}

bool is_one_of(std::string_view value, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// `value` is what gets compared and `shown` is what the user wrote; passing the normalised form as
// `shown` would quote text that may not appear in the configuration.
Result<void> accepted(std::string_view key, std::string_view value,
                      std::span<const std::string_view> names, std::string_view shown) {
  if (is_one_of(value, names)) return {};
  return refuse("{} must be {}; got {}", key, name_list(names), quoted_value(shown));
}

}  // namespace tavro_optimizer_platform::config_rules
