/*
 * Pins the exact output of the helpers that terminal lines are built from: environment switches,
 * text cutting and cleaning, number formatting and typed reads of JSON fields. The switch tests
 * hand in a FakeEnv, change one variable and call again on the same object, so a new setting must
 * show in the very next call. The text and number tests compare whole strings, which makes
 * rounding, the added "..." and the byte length of non-ASCII letters part of the contract. The
 * field tests expect an empty optional, not an error, for a value of the wrong kind.
 */
#include "tavro_optimizer_platform/terminal/primitives.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace tavro_optimizer_platform::event_visualization {
namespace {

using test_support::parse;

// The value is trimmed and compared without regard to case, so " TRUE " and "\t1\n" switch on. An
// unset variable, an empty one, other numbers and a byte that is not valid UTF-8 all leave it off.
TEST(TerminalSwitchesTest, MasterSwitchAcceptsOnlyTheFourWords) {
  FakeEnv env;
  EXPECT_FALSE(terminal_events_enabled(env));
  for (auto [value, on] : std::vector<std::pair<std::string, bool>>{{" TRUE ", true},
                                                                    {"Yes", true},
                                                                    {"on", true},
                                                                    {"1", true},
                                                                    {"\t1\n", true},
                                                                    {"2", false},
                                                                    {"enabled", false},
                                                                    {"", false},
                                                                    {"0", false},
                                                                    {"\xff", false}}) {
    env.set_env("TAVRO_OPTIMIZERS_TERMINAL", value);
    EXPECT_EQ(terminal_events_enabled(env), on) << value;
  }
}

// Entries are split at commas, trimmed and matched whole in any case, so "rollouts" does not
// switch on "rollout". "debug", "true" or "1" anywhere in the list opens every topic, as "x,1"
// shows. Unlike the master switch, "on" and "yes" count as plain topic names here.
TEST(TerminalSwitchesTest, DetailListNamesTopicsOrSwitchesAllOn) {
  FakeEnv env;
  EXPECT_FALSE(terminal_detail_enabled("rollout", env));
  struct Case {
    std::string value;
    bool rollout;
    bool frontier;
  } cases[] = {
      {" Rollout , ,frontier ", true, true},
      {"rollout", true, false},
      {"debug", true, true},
      {"TRUE", true, true},
      {"x,1", true, true},
      {"on", false, false},
      {"yes", false, false},
      {",,", false, false},
      {"rollouts", false, false},
  };
  for (const Case& c : cases) {
    env.set_env("TAVRO_OPTIMIZERS_TERMINAL_DETAIL", c.value);
    EXPECT_EQ(terminal_detail_enabled("rollout", env), c.rollout) << c.value;
    EXPECT_EQ(terminal_detail_enabled("frontier", env), c.frontier) << c.value;
  }
}

TEST(TerminalSwitchesTest, NoColorByPresenceAlone) {
  FakeEnv env;
  EXPECT_EQ(ansi("32", "accepted", env), "\x1b[32maccepted\x1b[0m");
  // An empty value still counts as set, so this lookup must tell an empty variable from an absent
  // one.
  env.set_env("NO_COLOR", "");
  EXPECT_EQ(ansi("32", "accepted", env), "accepted");
}

TEST(TerminalSwitchesTest, ColourCodesComeOffForAStreamThatIsNoTerminal) {
  FakeEnv env;
  const std::string coloured = "  " + ansi("32", "accepted", env) + " c1 " + ansi("1;31", "x", env);
  EXPECT_EQ(without_colour_codes(coloured), "  accepted c1 x");
  // Only the codes `ansi` writes: an escape that is not one, or one cut short, stays.
  for (const std::string& text : {std::string("a\x1b[2Jb"), std::string("a\x1b[12"),
                                  std::string("a\x1b"), std::string("plain")})
    EXPECT_EQ(without_colour_codes(text), text);
}

// The two cuts count differently. `short_id` keeps 17 letters and adds "..." from the 18th on,
// while `truncate` keeps one letter less than its limit.
TEST(TerminalTextTest, ShortIdAndTruncateCountCodePoints) {
  EXPECT_EQ(short_id("abcdefghijklmnopq"), "abcdefghijklmnopq");
  EXPECT_EQ(short_id("abcdefghijklmnopqr"), "abcdefghijklmnopq...");
  // 18 two-byte letters: cut after 17 letters, never inside one.
  std::string greek;
  for (int i = 0; i < 18; ++i) greek += "\xce\xb1";
  // 34 bytes are 17 letters of two bytes each.
  EXPECT_EQ(short_id(greek), greek.substr(0, 34) + "...");
  const std::string reason(97, 'r');
  // 97 letters against a limit of 96 leave 95 plus three dots, so a cut text is 98 long, more than
  // the limit itself.
  EXPECT_EQ(truncate(reason, 96), std::string(95, 'r') + "...");
  EXPECT_EQ(truncate(std::string(96, 'r'), 96), std::string(96, 'r'));
  // A limit of 0 must not wrap around when one is taken off it.
  EXPECT_EQ(truncate("ab", 0), "...");
}

TEST(TerminalTextTest, TruncateInlineJoinsWordsWithSingleBlanks) {
  EXPECT_EQ(truncate_inline("   one\ntwo \t three "), "one two three");
  EXPECT_EQ(truncate_inline(""), "");
  // Blanks are joined before the length is measured: 100 + 1 + 78 gives 179 kept code points, then
  // "...".
  const std::string words = std::string(100, 'a') + "\n\n" + std::string(100, 'b');
  EXPECT_EQ(truncate_inline(words), std::string(100, 'a') + " " + std::string(78, 'b') + "...");
}

// Cutting both texts at the front would hide a late change and make them look equal, so the window
// moves with the first difference. That position is counted in code points: "é" and "è" share
// their first byte, and a bytewise search would land inside the letter.
TEST(TerminalTextTest, APairIsCutAroundItsFirstDifference) {
  const std::string head(300, 'a');
  struct Case {
    std::string before, after, cut_before, cut_after;
  };
  const std::vector<Case> cases = {
      {"short  one", "short two", "short one", "short two"},
      // Different early: both cut as one text is.
      {"x" + head, "y" + head, "x" + std::string(178, 'a') + "...",
       "y" + std::string(178, 'a') + "..."},
      // Different at 250: the window opens 40 code points before it.
      {head.substr(0, 250) + "OLD" + head, head.substr(0, 250) + "NEW" + head,
       "..." + std::string(40, 'a') + "OLD" + std::string(131, 'a') + "...",
       "..." + std::string(40, 'a') + "NEW" + std::string(131, 'a') + "..."},
      // Different at the end of a long text: the window reaches the end without "...".
      {head + "é", head + "è", "..." + std::string(40, 'a') + "é",
       "..." + std::string(40, 'a') + "è"},
  };
  for (const Case& c : cases) {
    const auto [before, after] = truncate_inline_pair(c.before, c.after);
    EXPECT_EQ(before, c.cut_before);
    EXPECT_EQ(after, c.cut_after);
    // The longest result is 179 kept code points plus "...", as in the second case.
    EXPECT_LE(char_count(before), 182u);
    EXPECT_NE(before, after);
  }
}

TEST(TerminalTextTest, PrintableReplacesEveryControlCharacter) {
  // Line breaks and tabs turn into blanks, other control characters and invalid bytes into U+FFFD,
  // one for each character even when it takes two bytes. The literals are split before "31m"
  // because a hex escape would swallow the digits after it. The NUL case passes a length, or the
  // string would end before it.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\nb\tc\rd", "a b c d"},
      {"\x1b]0;title\x07", "\xef\xbf\xbd]0;title\xef\xbf\xbd"},
      {"\x1b[2J", "\xef\xbf\xbd[2J"},
      {"x\xc2\x9b"
       "31m",
       "x\xef\xbf\xbd"
       "31m"},  // C1 control sequence introducer
      {"del\x7f", "del\xef\xbf\xbd"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {std::string("nul\0", 4), "nul\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

// Ties are judged on the stored binary value: 0.125 and 2.5 are exact halves and go to the even
// digit, giving "0.12" and "2". Negative zero loses its sign, and infinity or NaN prints as "-".
TEST(TerminalNumbersTest, FixedPointRoundsTheExactValueTiesToEven) {
  struct Case {
    double value;
    int decimals;
    std::string text;
  } cases[] = {
      {0.5, 3, "0.500"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.0005, 3, "0.001"},  // 0.0005 is slightly above the half
      {1.0005, 3, "1.000"},  // and 1.0005 slightly below it
      {-0.25, 3, "-0.250"},
      {-0.0, 3, "0.000"},
      {12.0, 3, "12.000"},
      {1e20, 1, "100000000000000000000.0"},
      {std::numeric_limits<double>::infinity(), 3, "-"},
      {std::numeric_limits<double>::quiet_NaN(), 2, "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(fixed(c.value, c.decimals), c.text) << c.value;
  // The largest double has 309 digits before the point, then the point and three decimals, so a
  // small fixed buffer would not do.
  EXPECT_EQ(fixed(std::numeric_limits<double>::max(), 3).size(), 309u + 4u);
  EXPECT_EQ(fmt_score(0.5), "0.500");
  EXPECT_EQ(fmt_score(std::nullopt), "-");
  EXPECT_EQ(fmt_score(std::numeric_limits<double>::quiet_NaN()), "-");
  EXPECT_EQ(fmt_seconds(3), "3.00s");
  EXPECT_EQ(fmt_seconds(12.5), "12.50s");
  EXPECT_EQ(fmt_seconds(-std::numeric_limits<double>::infinity()), "-");
  EXPECT_EQ(millions(1'234'567), "1.235M");
}

// A count must be a non-negative integer: 5.0 and "7" are refused, not converted. `field_f64` is
// wider and takes integers of either sign too.
TEST(TerminalFieldsTest, ReadersTakeOnlyTheirOwnKind) {
  const Json f =
      parse(R"({"neg":-3,"frac":2.5,"whole":5.0,"text":"7","seven":7,"big":18446744073709551615,
                          "flag":true,"flagtext":"true","name":"n"})");
  EXPECT_EQ(field_count(f, "neg"), std::nullopt);
  EXPECT_EQ(field_count(f, "frac"), std::nullopt);
  EXPECT_EQ(field_count(f, "whole"), std::nullopt);
  EXPECT_EQ(field_count(f, "text"), std::nullopt);
  EXPECT_EQ(field_count(f, "seven"), 7u);
  EXPECT_EQ(field_count(f, "big"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(field_count(Json{{"c", 4}}, "c"), 4u);  // a signed value built in code
  EXPECT_EQ(field_f64(f, "seven"), 7.0);
  EXPECT_EQ(field_f64(f, "neg"), -3.0);
  EXPECT_EQ(field_f64(f, "text"), std::nullopt);
  EXPECT_EQ(field_flag(f, "flag"), true);
  EXPECT_EQ(field_flag(f, "flagtext"), std::nullopt);
  EXPECT_EQ(field_str(f, "name"), "n");
  EXPECT_EQ(field_str(f, "seven"), std::nullopt);
  EXPECT_EQ(field_text(f, "missing", "unknown"), "unknown");
  // An array is not indexed by the text "0", and null has no fields, so both read as absent.
  EXPECT_EQ(field_count(Json::array({1}), "0"), std::nullopt);
  EXPECT_EQ(field_str(Json(), "name"), std::nullopt);
  // A reason is joined into one line and cut as `truncate` does at 96; one that is not text
  // becomes empty.
  EXPECT_EQ(terminal_reason(Json{{"reason", std::string(97, 'x')}}), std::string(95, 'x') + "...");
  EXPECT_EQ(terminal_reason(Json{{"reason", 3}}), "");
  EXPECT_EQ(terminal_reason(Json{{"reason", "two\nlines"}}), "two lines");
}

}  // namespace
}  // namespace tavro_optimizer_platform::event_visualization
