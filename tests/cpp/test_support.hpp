// Small helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "tavro_optimizer_platform/json.hpp"

namespace tavro_optimizer_platform::test_support {

// The value of a JSON text that the test expects to be well formed (null after a failure).
inline Json parse(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

}  // namespace tavro_optimizer_platform::test_support
