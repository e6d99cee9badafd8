// The few shapes the configuration rules come in, so that each rule of a section validator is
// one statement with its exact message: a count or number that must be positive, a text that
// must not be blank, a float that must be finite, a setting that must be one of its accepted
// names. Each returns nothing or the `Config` error of its message; an unset optional holds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_optimizer_platform::config_rules {

std::unexpected<OptimizerError> refuse(std::string message);

template <typename... Args>
std::unexpected<OptimizerError> refuse(fmt::format_string<Args...> format, Args&&... args) {
  return refuse(fmt::format(format, std::forward<Args>(args)...));
}

inline constexpr std::string_view kPositiveWhenSet = "must be positive when set";

// "{key} {rule}" unless the value is above zero (a float also finite).
Result<void> positive(std::string_view key, std::uint64_t value,
                      std::string_view rule = "must be positive");
Result<void> positive(std::string_view key, const std::optional<std::uint64_t>& value,
                      std::string_view rule = "must be positive");
Result<void> positive(std::string_view key, const std::optional<double>& value,
                      std::string_view rule = "must be positive");

// "{key} {rule}" when the text is blank.
Result<void> non_empty(std::string_view key, const std::string& value,
                       std::string_view rule = "must be non-empty");
Result<void> non_empty(std::string_view key, const std::optional<std::string>& value,
                       std::string_view rule = "must be non-empty when set");
// "{key} entries must be non-empty" when any entry is blank.
Result<void> entries_non_empty(std::string_view key, const std::vector<std::string>& items);

// "{key} must be finite and non-negative".
Result<void> finite_non_negative(std::string_view key, double value);
Result<void> finite_non_negative(std::string_view key, const std::optional<double>& value);
// "{key} must be finite, got {value as a plain decimal}".
Result<void> finite(std::string_view key, const std::optional<double>& value);

// C0 and C1 controls and DEL.
bool is_control(char32_t c);
// Whether a code point of `text` (U+FFFD for bytes that are not UTF-8) satisfies `predicate`.
bool any_code_point(std::string_view text, bool (*predicate)(char32_t));

bool is_one_of(std::string_view value, std::span<const std::string_view> names);
// `value`, in the form the names are compared in, is one of `names`; else
// "{key} must be {names as "a, b, or c"}; got {shown, quoted}".
Result<void> accepted(std::string_view key, std::string_view value,
                      std::span<const std::string_view> names, std::string_view shown);

}  // namespace tavro_optimizer_platform::config_rules
