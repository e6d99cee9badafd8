/*
 * Pins down the text a user gets when a TOML document is refused, and checks that valid documents
 * close to the refused ones are still read. Input goes one of two ways: decode_failure runs the
 * configuration reader and so reaches type and missing-field errors, while syntax_failure stops
 * after parse_toml_document. Both reduce the error to its message through toml_message. The last
 * two tests go lower, rendering a hand-built DecodeError and decoding a parsed table straight into
 * RunConfig.
 */
#include "tavro_optimizer_platform/codec/toml_document.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tavro_optimizer_platform/config/config.hpp"

namespace tavro_optimizer_platform {
namespace {

// An error of another kind becomes a text that names it, so a comparison fails readably instead of
// dereferencing the null from get_if.
std::string toml_message(const OptimizerError& error) {
  const auto* decode = error.get_if<OptimizerError::TomlDecode>();
  return decode ? decode->source.message : "not a TOML decoding error: " + error.to_string();
}

// Through the configuration's own reader, so that this unit does not compile the whole
// configuration's codec again.
std::string decode_failure(std::string_view text) {
  auto result = TavroOptimizerConfig::from_toml_text(text);
  if (result) return "decoded without error";
  return toml_message(result.error());
}

// Lines and columns count from 1. `task_id` fills columns 1 to 7, a space, `=` and a space follow,
// and the value `7` stands at column 11, so the caret is padded by ten columns.
TEST(TomlDocument, BadValueDeepInSubTableIsRenderedWithCaret) {
  constexpr std::string_view kText =
      "[run]\n"
      "seed = 1\n"
      "\n"
      "[container.pool]\n"
      "pool_id = \"p\"\n"
      "task_id = 7\n";
  EXPECT_EQ(decode_failure(kText),
            "TOML parse error at line 6, column 11\n"
            "  |\n"
            "6 | task_id = 7\n"
            "  |           ^\n"
            "invalid type: integer `7`, expected a string");
}

// Before the minus sign the line holds 29 characters but 30 bytes, so a column counted in bytes
// would be 31 and shift the carets right.
TEST(TomlDocument, CaretCountsCodePointsAndSpansTheValue) {
  // "é" is two bytes but one column; the caret must sit under "-1", two columns wide.
  EXPECT_EQ(decode_failure("run = { run_id = \"é\", seed = -1 }\n"),
            "TOML parse error at line 1, column 30\n"
            "  |\n"
            "1 | run = { run_id = \"é\", seed = -1 }\n"
            "  |                              ^^\n"
            "invalid value: integer `-1`, expected u64");
}

TEST(TomlDocument, GutterWidensWithTheLineNumber) {
  std::string text(9, '\n');
  text += "[taskset]\ntrain_ids = [1]\n";
  EXPECT_EQ(decode_failure(text),
            "TOML parse error at line 11, column 14\n"
            "   |\n"
            "11 | train_ids = [1]\n"
            "   |              ^\n"
            "invalid type: integer `1`, expected a string");
}

// An absent field has no position of its own, so the error takes that of the table that should
// hold it, and the carets cover all 16 characters of the header.
TEST(TomlDocument, MissingFieldPointsAtTheTableHeader) {
  EXPECT_EQ(decode_failure("[container.pool]\ntask_id = \"t\"\n"),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | [container.pool]\n"
            "  | ^^^^^^^^^^^^^^^^\n"
            "missing field `pool_id`");
}

// Column 5 is one past the end of `b = `, where the value should begin. Beyond the frame just one
// phrase of the library's text is required.
TEST(TomlDocument, SyntaxErrorKeepsTheLibraryWordingInsideTheFrame) {
  auto result = parse_toml_document("a = 1\nb = \n");
  ASSERT_FALSE(result);
  std::string message = toml_message(result.error());
  EXPECT_TRUE(message.starts_with("TOML parse error at line 2, column 5\n  |\n2 | b = \n"))
      << message;
  EXPECT_NE(message.find("expected value"), std::string::npos) << message;
}

// The byte 0xFF cannot occur in UTF-8, so the quoted line has to show U+FFFD in its place. The
// line is fixed here, the column is not.
TEST(TomlDocument, InvalidUtf8IsAPositionedSyntaxError) {
  auto result = parse_toml_document("ok = 1\nname = \"a\xff\"\n");
  ASSERT_FALSE(result);
  std::string message = toml_message(result.error());
  EXPECT_TRUE(message.starts_with("TOML parse error at line 2, column ")) << message;
  // The shown line is made printable.
  EXPECT_NE(message.find("name = \"a\xEF\xBF\xBD\""), std::string::npos) << message;
}

// The message names the last key part and the table that holds it, so a second `[container.pool]`
// is key `pool` in table `container`. A quoted part loses its quotes in the path, and an array of
// tables is named without an index.
TEST(TomlDocument, RepeatedKeysReadAsDuplicateKeys) {
  struct Case {
    std::string_view text;
    std::string_view message;
    std::string_view caret_line;
  };
  const Case cases[] = {
      {"a = 1\na = 2\n", "duplicate key `a` in document root", "2 | a = 2"},
      {"[run]\nseed = 1\nseed = 2\n", "duplicate key `seed` in table `run`", "3 | seed = 2"},
      {"[container.pool]\npool_id = \"x\"\n[container.pool]\n",
       "duplicate key `pool` in table `container`", "3 | [container.pool]"},
      {"[t]\n\"q k\".b = 1\n\"q k\".b = 2\n", "duplicate key `b` in table `t.q k`",
       "3 | \"q k\".b = 2"},
      // Neither the header-like line inside the string nor the bracket in the array value
      // is a table header.
      {"[a]\ns = \"\"\"\n[fake]\n\"\"\"\nv = [\n[1],\n]\nk = 1\nk = 2\n",
       "duplicate key `k` in table `a`", "9 | k = 2"},
      {"[[jobs]]\nname = \"x\"\nname = \"y\"\n", "duplicate key `name` in table `jobs`",
       "3 | name = \"y\""},
  };
  for (const auto& c : cases) {
    auto result = parse_toml_document(c.text);
    ASSERT_FALSE(result) << c.text;
    std::string message = toml_message(result.error());
    EXPECT_TRUE(message.ends_with(c.message)) << message;
    EXPECT_NE(message.find(c.caret_line), std::string::npos) << message;
  }
}

// Column 18 is the second value, `2`, not the repeated key at column 14.
TEST(TomlDocument, RepeatedKeyInsideAnInlineTableKeepsTheLibraryWording) {
  auto result = parse_toml_document("b = { x = 1, x = 2 }\n");
  ASSERT_FALSE(result);
  std::string message = toml_message(result.error());
  EXPECT_TRUE(message.starts_with("TOML parse error at line 1, column 18\n")) << message;
  EXPECT_NE(message.find("'x'"), std::string::npos) << message;
}

std::string syntax_failure(std::string_view text) {
  auto result = parse_toml_document(text);
  return result ? "parsed" : toml_message(result.error());
}

// Binary mode and stream-buffer iterators keep the bytes exactly as stored, which the expected
// columns depend on. A file that cannot be opened is recorded as a failure, but the function still
// returns, with an empty string, because ASSERT macros do not work in a function that returns a
// value.
std::string fixture_text(std::string_view name) {
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/tests/fixtures/faults/toml/" +
                       std::string(name),
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TomlDocument, TextTheLibraryCannotSurviveIsRefusedFirst) {
  // The members own their text because fixture_text returns temporaries, and a string_view would
  // dangle once the table was built.
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {fixture_text("non_ascii_outside_string.toml"),
       "TOML parse error at line 1, column 5\n  |\n1 | a = \xC2\xBD\n  |     ^\n"
       "non-ASCII character outside a string or comment"},
      {fixture_text("non_ascii_after_line_ending_backslash.toml"),
       "TOML parse error at line 2, column 4\n  |\n2 |    \xC2\xBD rest\"\"\"\n  |    ^\n"
       "non-ASCII character first after a line-ending backslash"},
      {"s = \"\"\"a \\ \xC2\xBD\"\"\"\n",
       "TOML parse error at line 1, column 12\n  |\n1 | s = \"\"\"a \\ \xC2\xBD\"\"\"\n  |            ^\n"
       "non-ASCII character first after a line-ending backslash"},
      {"s = \"\"\"a\n\\\xC2\xBD\"\"\"\n",
       "TOML parse error at line 2, column 2\n  |\n2 | \\\xC2\xBD\"\"\"\n  |  ^\n"
       "non-ASCII character after a backslash"},
      {"s = \"\\\xC2\xBD\"\n",
       "TOML parse error at line 1, column 7\n  |\n1 | s = \"\\\xC2\xBD\"\n  |       ^\n"
       "non-ASCII character after a backslash"},
      {fixture_text("brace_closing_an_array.toml"),
       "TOML parse error at line 2, column 23\n  |\n2 | command = [\"python3\", }\n  |                       ^\n"
       "expected value, saw '}'"},
      {fixture_text("date_then_one_digit.toml"),
       "TOML parse error at line 1, column 8\n  |\n1 | when = 1979-05-27 0\n  |        ^\n"
       "invalid date or time"},
      {"d = 1-----%--- 1\v\n",
       "TOML parse error at line 1, column 5\n  |\n1 | d = 1-----%--- 1\v\n  |     ^\n"
       "invalid date or time"},
      {"d = 1979-05-27 0h\"\xC2\xBD\"\n",
       "TOML parse error at line 1, column 19\n  |\n1 | d = 1979-05-27 0h\"\xC2\xBD\"\n  |                   ^\n"
       "non-ASCII character outside a string or comment"},
      {"when = 1971-05-2= 7  \"\"\n",
       "TOML parse error at line 1, column 8\n  |\n1 | when = 1971-05-2= 7  \"\"\n  |        ^\n"
       "invalid date or time"},
      {fixture_text("date_then_bad_time.toml"),
       "TOML parse error at line 1, column 3\n  |\n1 | w=1979-02-27t:-9-;\n  |   ^\n"
       "invalid date or time"},
      {"[t]\n\xC3\xA9 = 1\n",
       "TOML parse error at line 2, column 1\n  |\n2 | \xC3\xA9 = 1\n  | ^\n"
       "non-ASCII character outside a string or comment"},
      {fixture_text("malformed_header.toml"),
       "TOML parse error at line 2, column 2\n  |\n2 | [~]\n  |  ^\n"
       "expected a key in a table header"},
      {"[[ \n", "TOML parse error at line 1, column 4\n  |\n1 | [[ \n  |    ^\n"
                "expected a key in a table header"},
      {"a = \"\"\"\n[x]\"\"\"\n  [\xC2\xBD]\n",
       "TOML parse error at line 3, column 4\n  |\n3 |   [\xC2\xBD]\n  |    ^\n"
       "non-ASCII character outside a string or comment"},
      {"a = [1,\n  2, \xff]\n",
       "TOML parse error at line 2, column 6\n  |\n2 |   2, \xEF\xBF\xBD]\n  |      ^\n"
       "non-ASCII character outside a string or comment"},
  };
  for (const auto& c : cases) EXPECT_EQ(syntax_failure(c.text), c.message) << c.text;

  // The library reads a bare value up to its end, through quotes, so what follows a quote there
  // is no string.
  for (const std::string& text : {fixture_text("non_ascii_in_a_bare_value.toml"),
                                  std::string("v = [1, 2x'\xC2\xBD']\n")}) {
    const std::string message = syntax_failure(text);
    EXPECT_TRUE(message.starts_with("TOML parse error at line 1, column ")) << message;
    EXPECT_TRUE(message.ends_with("non-ASCII character outside a string or comment")) << message;
  }
  EXPECT_TRUE(parse_toml_document("v = [\"\xC2\xBD\", '\xC2\xBD', { k = \"\xC2\xBD\" }]\n"));
}

TEST(TomlDocument, NonAsciiInStringsAndCommentsIsRead) {
  auto table = parse_toml_document(
      "# caf\xC3\xA9\n\"k\xC3\xA9\" = \"\xC2\xBD\" # \xC2\xBD\n"
      "m = \"\"\"a \\\n   b \xC2\xBD\"\"\"\nl = \'\'\'\xC2\xBD\\\n\xC2\xBD\'\'\'\n"
      "e = \"\\\"\xC2\xBD\"\n");
  ASSERT_TRUE(table) << toml_message(table.error());
  // The line-ending backslash removes the break and the three spaces after it. The literal string
  // `l`, checked below, keeps both its backslash and its line break.
  EXPECT_EQ(table->at_path("m").value<std::string>(), "a b \xC2\xBD");
  // A "[" inside an array value is no header.
  EXPECT_TRUE(parse_toml_document("v = [\n[1],\n  [ 2 ],\n]\n[t]\n"));
  EXPECT_EQ(table->at_path("l").value<std::string>(), "\xC2\xBD\\\n\xC2\xBD");
}

// Each place for a dotted key gets its own text: a plain key, both header forms, an inline table
// and, last, a key whose first part is quoted with blanks around its dot.
TEST(TomlDocument, KeysOfMorePartsThanTheNestingLimitAreRefused) {
  std::string parts = "a";
  for (int i = 1; i < 100'000; ++i) parts += ".a";
  const std::string expected_tail = "a dotted key or table header has more than 127 parts";
  for (const std::string& text : {parts + " = 1\n", "[" + parts + "]\n", "[[" + parts + "]]\n",
                                  "x = { " + parts + " = 1 }\n", "[t]\n\"q\" . " + parts + " = 1\n"}) {
    const std::string message = syntax_failure(text);
    EXPECT_TRUE(message.starts_with("TOML parse error at line ")) << message.substr(0, 80);
    EXPECT_TRUE(message.ends_with(expected_tail)) << message.substr(0, 80);
  }
  // At the limit the library reads it (and the record reader bounds the depth it walks).
  std::string at_limit = "a";
  // One part is already there, so 126 more make 127, the largest count accepted.
  for (int i = 1; i < 127; ++i) at_limit += ".a";
  EXPECT_TRUE(parse_toml_document(at_limit + " = 1\n"));
  EXPECT_TRUE(parse_toml_document("v = [1.5, 2.25, 1979-05-27T07:32:00.999]\n"));
  // These resemble the refused dates but must pass: `1e-5` is a number, and the digit after the
  // date in `e` belongs to a comment, not to a broken time.
  EXPECT_TRUE(parse_toml_document(
      "d = 1979-05-27 07:32:00\ne = 1979-05-27 # 0\nf = 1979-05-27T07:32:00.5-07:00\n"
      "g = 07:32:00\nh = 1e-5\ni = 1979-05-27t07:32:00Z\nj = [1979-05-27, 1_000]\n"));
}

TEST(TomlDocument, RepeatedKeyLateInALongFileIsNamedInOnePass) {
  std::string text = "a = 1\n" + std::string(100'000, '\n') + "a = 2\n";
  const std::string message = syntax_failure(text);
  EXPECT_TRUE(message.starts_with("TOML parse error at line 100002, column 1\n")) << message;
  EXPECT_TRUE(message.ends_with("duplicate key `a` in document root")) << message;
}

TEST(TomlDocument, DocumentsLargerThanTheBoundAreRefused) {
  // Two characters before the filler and a newline after it make 8388608 + 3 = 8388611 bytes. The
  // text is one valid comment, so size is the only ground for refusal.
  const std::string text = "# " + std::string(8u << 20, 'x') + "\n";
  EXPECT_EQ(syntax_failure(text),
            "TOML document of 8388611 bytes is larger than the 8388608 bytes allowed");
}

// Without a position there is no source line to quote, so the joined path takes a second line,
// which is dropped when the path is empty.
TEST(TomlDocument, ErrorWithoutPositionNamesTheKeyPath) {
  record::DecodeError error("invalid type: null, expected a string");
  error.path = {"container", "pool", "pool_id"};
  EXPECT_EQ(render_toml_error("", error),
            "invalid type: null, expected a string\nin `container.pool.pool_id`");
  EXPECT_EQ(render_toml_error("", record::DecodeError("plain")), "plain");
}

TEST(TomlDocument, DecodeErrorsCarryTheKeyPath) {
  auto table = parse_toml_document("[correlation.subject]\nsubject_kind = 1\n");
  ASSERT_TRUE(table);
  // Decoding starts at RunConfig, so the path is relative to that record and has no leading `run`.
  auto result = record::decode_toml<RunConfig>(*table);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().dotted_path(), "correlation.subject.subject_kind");
}

}  // namespace
}  // namespace tavro_optimizer_platform
