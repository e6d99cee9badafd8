#include "tavro_optimizer_platform/base/text.hpp"

#include <gtest/gtest.h>

namespace tavro_optimizer_platform {
namespace {

TEST(TextTest, NormalizeKey) {
  EXPECT_EQ(normalize_key("  Async-Pipelined \t"), "async_pipelined");
  EXPECT_EQ(normalize_key("a.b-c"), "a_b_c");
  EXPECT_EQ(normalize_key("\u00c9T\u00c9"), "\u00c9t\u00c9");
}

}  // namespace
}  // namespace tavro_optimizer_platform
