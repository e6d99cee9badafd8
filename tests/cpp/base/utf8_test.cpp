#include "tavro_optimizer_platform/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavro_optimizer_platform {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// Each input with the code point and length its first step decodes to, and its repaired form.
TEST(Utf8Test, DecodeValidateAndRepairTable) {
  const struct {
    std::string_view bytes;
    char32_t code_point;
    std::size_t length;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"a", U'a', 1, true, "a"},
      {"\xC3\xA9", 0xE9, 2, true, "\xC3\xA9"},
      {"\xE2\x82\xAC", 0x20AC, 3, true, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true, "\xF4\x8F\xBF\xBF"},
      // A lone continuation byte and bytes that never start a sequence.
      {"\x80", 0xFFFD, 1, false, kFffd},
      {"\xC0\x80", 0xFFFD, 1, false, kFffd + kFffd},
      {"\xFF", 0xFFFD, 1, false, kFffd},
      // Overlong forms, surrogates and values above U+10FFFF stop at their second byte.
      {"\xE0\x80\xA0", 0xFFFD, 1, false, kFffd + kFffd + kFffd},
      {"\xED\xA0\x80", 0xFFFD, 1, false, kFffd + kFffd + kFffd},
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false, kFffd + kFffd + kFffd + kFffd},
      // A truncated sequence is one maximal subpart: one replacement.
      {"\xE2\x82", 0xFFFD, 2, false, kFffd},
      {"\xE2\x82x", 0xFFFD, 2, false, kFffd + "x"},
      {"\xF0\x9F\x98", 0xFFFD, 3, false, kFffd},
  };
  for (const auto& c : cases) {
    const Utf8Decoded step = decode_utf8(c.bytes, 0);
    EXPECT_EQ(step.code_point, c.code_point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(step.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(step.valid, c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && step.length == c.bytes.size());
    EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.bytes)));
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("ok \xC3"));
}

// Validation passes over ASCII a word at a time: a sequence at any place of a run of ASCII,
// across or at the end of a word, is judged as the decoder steps judge it.
TEST(Utf8Test, ValidationAgreesWithTheDecoderAtEveryPlace) {
  auto stepwise = [](std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
      const Utf8Decoded step = decode_utf8(text, pos);
      if (!step.valid) return false;
      pos += step.length;
    }
    return true;
  };
  for (std::string_view sequence : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80",
                                    "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xFF", "\x7F"}) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text =
            std::string(before, 'a') + std::string(sequence) + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), stepwise(text))
            << testing::PrintToString(text) << " at " << before;
      }
    }
  }
}

TEST(Utf8Test, AppendEncodesEachLength) {
  std::string out;
  for (char32_t c : {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) {
    append_utf8(out, c);
  }
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Decoding walks the same code points back.
  std::u32string back;
  for (std::size_t pos = 0; pos < out.size();) {
    const Utf8Decoded step = decode_utf8(out, pos);
    back.push_back(step.code_point);
    pos += step.length;
  }
  EXPECT_EQ(back, U"a\u00E9\u20AC\U0001F600");
}

}  // namespace
}  // namespace tavro_optimizer_platform
