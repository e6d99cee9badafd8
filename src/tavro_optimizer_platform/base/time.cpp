/*
 * Converts between wall-clock times, RFC 3339 text and epoch seconds, doing the calendar work in
 * integers. Parsing moves one shared position through the text from left to right and stores UTC
 * seconds plus nanoseconds, with the written offset kept beside them. Formatting an instant adds
 * that offset back before splitting out date and time. Instants that cannot be parsed, formatted
 * or added to give an empty optional, while wall times out of range fall back to fixed values.
 */
#include "tavro_optimizer_platform/base/time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace tavro_optimizer_platform {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// 0000-01-01T00:00:00 and 9999-12-31T23:59:59 as seconds since the epoch.
constexpr std::int64_t kFirstSecond = -62'167'219'200;
constexpr std::int64_t kLastSecond = 253'402'300'799;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last, so January and February belong to the year
  // before.
  y -= m <= 2;
  // Integer division truncates towards zero, so negative years are shifted to round down: year -1
  // gives -400 / 400 = era -1, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must already be within 1 to 12, since it indexes the table; the parser checks it
  // before calling.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly `count` digits at `pos`, advancing it.
std::optional<unsigned> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // Needs pos to be at most the text's size, or the unsigned subtraction would wrap; callers
  // advance it only past characters they have checked.
  if (text.size() - pos < count) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

void append_fraction(std::uint32_t nanoseconds, std::string& out) {
  if (nanoseconds == 0) return;
  std::string fraction = fmt::format("{:09}", nanoseconds);
  // Only trailing zeros go: 120000000 becomes .12, while 5 stays .000000005. The early return for
  // zero means a digit is always left.
  fraction.erase(fraction.find_last_not_of('0') + 1);
  out.push_back('.');
  out += fraction;
}

}  // namespace

std::string format_rfc3339(Env::WallTime at) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(at.time_since_epoch());
  // Rounds down rather than towards zero, so one second before the epoch is 23:59:59 on 1969-12-31
  // and the time of day is never negative.
  const auto day_point = floor<days>(since);
  const year_month_day date{sys_days{day_point}};
  const auto in_day = since - day_point;
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return "1970-01-01T00:00:00Z";
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto ns = (in_day - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year,
                                static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()), h.count(), m.count(), s.count());
  append_fraction(static_cast<std::uint32_t>(ns), out);
  out.push_back('Z');
  return out;
}

std::string now_rfc3339(const Env& env) { return format_rfc3339(env.wall_now()); }

double seconds_since_epoch(Env::WallTime at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

double now_seconds(const Env& env) { return seconds_since_epoch(env.wall_now()); }

double Rfc3339Instant::epoch_seconds() const {
  return static_cast<double>(unix_seconds) + static_cast<double>(nanoseconds) / 1e9;
}

std::optional<Rfc3339Instant> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || *month < 1 || *month > 12 || !expect(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return std::nullopt;
  }
  ++pos;
  const auto hour = digits(text, pos, 2);
  if (!hour || *hour > 23 || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || *minute > 59 || !expect(text, pos, ':')) return std::nullopt;
  const auto second = digits(text, pos, 2);
  // Second 60 is accepted for leap seconds and carries over in the sum below, so 23:59:60 equals
  // 00:00:00 of the next day.
  if (!second || *second > 60) return std::nullopt;

  Rfc3339Instant out;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    // The first digit is worth 100000000 ns, so .5 gives 500000000. After nine digits the scale is
    // 0, and further digits are read but add nothing.
    std::uint32_t scale = 100'000'000;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count) {
      out.nanoseconds += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
    }
    if (count == 0) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto offset_hours = digits(text, pos, 2);
    if (!offset_hours || *offset_hours > 23 || !expect(text, pos, ':')) return std::nullopt;
    const auto offset_minutes = digits(text, pos, 2);
    if (!offset_minutes || *offset_minutes > 59) return std::nullopt;
    out.offset_seconds = sign * static_cast<std::int32_t>(*offset_hours * 3600 + *offset_minutes * 60);
    // An offset of +00:00 is also zero seconds, so this flag is what tells it from Z when the
    // instant is written again.
    out.utc_designator = false;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t local = days_from_civil(*year, *month, *day) * kSecondsPerDay +
                             *hour * 3600 + *minute * 60 + *second;
  // Local time minus offset is UTC: 12:00+02:00 is stored as 10:00.
  out.unix_seconds = local - out.offset_seconds;
  return out;
}

std::optional<std::string> format_rfc3339_instant(const Rfc3339Instant& at) {
  std::int64_t local = 0;
  if (__builtin_add_overflow(at.unix_seconds, static_cast<std::int64_t>(at.offset_seconds),
                             &local) ||
      local < kFirstSecond || local > kLastSecond) {
    return std::nullopt;
  }
  std::int64_t days = local / kSecondsPerDay;
  std::int64_t in_day = local % kSecondsPerDay;
  // Before the epoch the remainder is negative: local -1 gives day 0 and -1, corrected to day -1
  // and 86399.
  if (in_day < 0) {
    in_day += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month,
                                date.day, in_day / 3600, in_day / 60 % 60, in_day % 60);
  append_fraction(at.nanoseconds, out);
  if (at.utc_designator) {
    out.push_back('Z');
  } else {
    const std::int32_t magnitude = at.offset_seconds < 0 ? -at.offset_seconds : at.offset_seconds;
    out += fmt::format("{}{:02}:{:02}", at.offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                       magnitude / 60 % 60);
  }
  return out;
}

std::optional<Rfc3339Instant> add_whole_seconds(const Rfc3339Instant& at, std::int64_t seconds) {
  // The copy keeps nanoseconds and offset, so only the whole seconds move.
  Rfc3339Instant out = at;
  if (__builtin_add_overflow(at.unix_seconds, seconds, &out.unix_seconds)) return std::nullopt;
  return out;
}

}  // namespace tavro_optimizer_platform
