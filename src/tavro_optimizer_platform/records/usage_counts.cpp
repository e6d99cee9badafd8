/*
 * Reads token counts and decimals out of JSON usage values that may be spelled in different ways.
 * first_usage_count tries keys in order and hands each value it finds to usage_count, which picks
 * a reader by the value's JSON kind. A value that does not read gives nullopt, so the search moves
 * on to the next key.
 */
#include "tavro_optimizer_platform/records/usage_counts.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace tavro_optimizer_platform {

namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // from_chars takes no leading plus, so one is dropped here: "+12" gives 12, while "+" and "++12"
  // give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> count_from_float(double value) {
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  // The bound is 2^64, the first double past the range; the cast below is undefined from there up.
  // 2.9 becomes 2.
  if (value >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::optional<double> usage_decimal(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> usage_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A reader may hold any integer as a signed one.
  if (value.is_number_integer()) {
    const std::int64_t signed_value = value.get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
  }
  if (value.is_number_float()) return count_from_float(value.get<double>());
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto n = parse_unsigned(text)) return n;
    // "1e3" stops the integer reader at the "e" and reads here as 1000; "inf" parses too, and
    // count_from_float refuses it.
    if (auto d = usage_decimal(text)) return count_from_float(*d);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> first_usage_count(const Json& usage,
                                               std::span<const std::string_view> keys) {
  if (!usage.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = usage.find(key);
    if (it == usage.end()) continue;
    if (auto n = usage_count(*it)) return n;
  }
  return std::nullopt;
}

std::uint64_t usage_u64_from_any(const Json& usage, std::initializer_list<std::string_view> keys) {
  return first_usage_count(usage, std::span<const std::string_view>(keys.begin(), keys.size()))
      .value_or(0);
}

}  // namespace tavro_optimizer_platform
