#include "tavro_optimizer_platform/base/text.hpp"

#include <gtest/gtest.h>

namespace tavro_optimizer_platform {
namespace {

TEST(TextTest, NormalizeKey) {
  EXPECT_EQ(normalize_key("  Async-Pipelined \t"), "async_pipelined");
  EXPECT_EQ(normalize_key("a.b-c"), "a_b_c");
  EXPECT_EQ(normalize_key("\u00c9T\u00c9"), "\u00c9t\u00c9");
}

TEST(TextTest, ContainsAsciiFolded) {
  struct Case {
    std::string_view text;
    std::string_view word;
    bool holds;
  };
  const Case cases[] = {
      {"Vorlanix_Manifest_Ref", "manifest", true},
      {"SUBSTITUTION", "substitution", true},
      {"a substitutio", "substitution", false},  // the text ends inside the word
      {"mmanifest", "manifest", true},            // a false start just before the match
      {"MANI FEST", "manifest", false},
      {"\u00c9manifest", "manifest", true},        // other bytes are left as they are
      {"", "", true},
      {"x", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(contains_ascii_folded(c.text, c.word), c.holds) << c.text << " / " << c.word;
}

}  // namespace
}  // namespace tavro_optimizer_platform
