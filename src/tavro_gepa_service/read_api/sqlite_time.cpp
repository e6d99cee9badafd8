/*
 * Turns SQLite date-time text into Unix seconds. The text is cut at its first blank; one
 * IntegerPieces walks the date half on '-' and another the time half on ':', each taking three
 * numbers in order. days_from_civil converts the date to a day count, and the clock parts are
 * added with arithmetic that clamps at the 64-bit limits. A missing number or out-of-range month
 * or day gives no value.
 */
#include "tavro_gepa_service/read_api/sqlite_time.hpp"

#include <charconv>
#include <limits>

namespace tavro_gepa_service {

namespace {

std::optional<std::int64_t> whole_number(std::string_view piece) {
  std::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars accepts a leading '-' but not '+', so the plus must go before the call.
  if (piece.front() == '+') piece.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  return out;
}

}  // namespace

std::optional<std::int64_t> IntegerPieces::next() {
  while (rest_) {
    const std::size_t cut = rest_->find(separator_);
    const std::string_view piece = rest_->substr(0, cut);
    // An empty rest_ marks the end, so the last piece, which has no separator after it, is still
    // tried once.
    if (cut == std::string_view::npos) rest_.reset();
    else rest_->remove_prefix(cut + 1);
    if (auto value = whole_number(piece)) return value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> days_from_civil(std::int64_t year, std::uint64_t month,
                                            std::uint64_t day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // Years are counted from March, which puts the leap day last: 1970-01-01 becomes y 1969, era 4,
  // yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so negative years are shifted first to round down and keep yoe
  // within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const auto m = static_cast<std::int64_t>(month);
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> sqlite_timestamp_seconds(std::string_view text) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  IntegerPieces date(text.substr(0, blank), '-');
  IntegerPieces time(text.substr(blank + 1), ':');
  const auto year = date.next();
  const auto month = date.next();
  const auto day = date.next();
  const auto hour = time.next();
  const auto minute = time.next();
  const auto second = time.next();
  // Pieces that are not whole numbers are skipped, so seconds written "12.5" leave the third time
  // number missing.
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Must precede the unsigned casts below.
  if (*month < 0 || *day < 0) return std::nullopt;
  const auto days = days_from_civil(*year, static_cast<std::uint64_t>(*month),
                                    static_cast<std::uint64_t>(*day));
  if (!days) return std::nullopt;
  std::int64_t total = saturating_mul(*days, 86400);
  total = saturating_sum(total, saturating_mul(*hour, 3600));
  total = saturating_sum(total, saturating_mul(*minute, 60));
  return saturating_sum(total, *second);
}

}  // namespace tavro_gepa_service
