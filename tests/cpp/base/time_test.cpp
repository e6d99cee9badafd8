/*
 * Table-driven checks of reading, writing, shifting and comparing RFC 3339 times. Text is parsed
 * into an instant of Unix seconds, nanoseconds and the offset it was written with. The later tests
 * feed parsed instants to the formatter, the adder and the comparison, so a parsing failure shows
 * up there too.
 */
#include "tavro_optimizer_platform/base/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tavro_optimizer_platform {
namespace {

struct ParseCase {
  std::string text;
  std::optional<std::int64_t> unix_seconds;  // none: refused
  // Counts forward from unix_seconds even before 1970: a quarter past 23:59:59 on the last day of
  // 1969 is -1 with 250'000'000, meaning -0.75.
  std::uint32_t nanoseconds = 0;
  // Local time minus UTC: -04:30 is -(4 * 3600 + 30 * 60) = -16200, so 05:30 there is 10:00Z.
  std::int32_t offset_seconds = 0;
};

TEST(Rfc3339, ParsesOffsetsFractionsAndRefusesMalformedText) {
  const ParseCase cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T10:00:00Z", 1714557600},
      {"2024-05-01T10:00:00.5Z", 1714557600, 500'000'000},
      {"2024-05-01t10:00:00.123456789z", 1714557600, 123'456'789},
      {"2024-05-01 10:00:00.1234567891Z", 1714557600, 123'456'789},  // tenth digit dropped
      {"2024-05-01T12:00:00+02:00", 1714557600, 0, 7200},
      {"2024-05-01T05:30:00-04:30", 1714557600, 0, -16200},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59.25Z", -1, 250'000'000},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2016-12-31T23:59:60Z", 1483228800},  // a leap second counts as the next second
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01T10:00:00.Z", std::nullopt},
      {"2024-05-01T10:00Z", std::nullopt},
      {"2024-05-01T10:00:00+0200", std::nullopt},
      {"2024-05-01T10:00:00Z ", std::nullopt},
      {"24-05-01T10:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"not a time", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    // Agreement here is what makes both dereferences below valid once refused rows are skipped.
    ASSERT_EQ(parsed.has_value(), c.unix_seconds.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->unix_seconds, *c.unix_seconds) << c.text;
    EXPECT_EQ(parsed->nanoseconds, c.nanoseconds) << c.text;
    EXPECT_EQ(parsed->offset_seconds, c.offset_seconds) << c.text;
  }
}

TEST(Rfc3339, FormatsInTheOffsetItWasReadWith) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.500Z", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T12:00:00.25+02:00", "2024-05-01T12:00:00.25+02:00"},
      {"2024-05-01T05:30:00-04:30", "2024-05-01T05:30:00-04:30"},
      {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00+00:00"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.25Z"},
  };
  // Z and a numeric zero offset come back differently, so the parsed value must keep more than
  // offset_seconds.
  for (const auto& [text, formatted] : cases) {
    const auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(format_rfc3339_instant(*parsed), formatted);
  }
}

TEST(Rfc3339, AddingSecondsStopsAtTheYear9999) {
  const auto base = parse_rfc3339("9999-12-31T23:59:58.5+01:00");
  ASSERT_TRUE(base);
  EXPECT_EQ(format_rfc3339_instant(*add_whole_seconds(*base, 1)), "9999-12-31T23:59:59.5+01:00");
  // The sum itself exists; formatting refuses it, because local time reaches year 10000 although
  // UTC is only 23:00:00.5 on the last day of 9999.
  EXPECT_EQ(format_rfc3339_instant(*add_whole_seconds(*base, 2)), std::nullopt);
  // Here the addition itself yields nothing, as the sum does not fit in 64 bits.
  EXPECT_EQ(add_whole_seconds(*base, INT64_MAX), std::nullopt);
}

TEST(Rfc3339, InstantsOrderByTimeNotByOffset) {
  const auto a = *parse_rfc3339("2024-05-01T12:00:00+02:00");  // 10:00Z
  const auto b = *parse_rfc3339("2024-05-01T10:00:00.5Z");
  // The local clock reading of a is later, yet it is half a second earlier.
  EXPECT_TRUE(instant_before(a, b));
  EXPECT_FALSE(instant_before(b, a));
  EXPECT_DOUBLE_EQ(b.epoch_seconds() - a.epoch_seconds(), 0.5);
}

}  // namespace
}  // namespace tavro_optimizer_platform
