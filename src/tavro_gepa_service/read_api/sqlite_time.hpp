// Unix seconds of the service database's SQLite date-time texts ("YYYY-MM-DD HH:MM:SS", UTC),
// for the read models that report ages and time left until a deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavro_gepa_service {

// The pieces of a text between `separator`s that are whole signed 64-bit decimal numbers
// (optional sign, digits only, no overflow), in order; other pieces are skipped.
class IntegerPieces {
 public:
  IntegerPieces(std::string_view text, char separator) : rest_(text), separator_(separator) {}
  std::optional<std::int64_t> next();

 private:
  std::optional<std::string_view> rest_;
  char separator_;
};

// Days from 1970-01-01 of a proleptic Gregorian date; none unless 1 <= month <= 12 and
// 1 <= day <= 31 (the day is not checked against the month's length).
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::uint64_t month,
                                            std::uint64_t day);

// None when the text has no blank or a piece is missing; sums saturate.
std::optional<std::int64_t> sqlite_timestamp_seconds(std::string_view text);

}  // namespace tavro_gepa_service
