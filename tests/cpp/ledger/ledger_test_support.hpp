// Fixture frames and golden texts of the ledger tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "test_support.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tavro_optimizer_platform::ledger_test {

inline std::string read_fixture(std::string_view relative) {
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/tests/fixtures/" + std::string(relative));
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The frame the container's "completed" fixture answer gives candidate "c1" on task "t1".
inline SensorFrame completed_frame() {
  const Json row = Json{{"task_id", "t1"}, {"split", "train"}};
  auto body = parse_json(read_fixture("rollout_responses/completed.json"));
  EXPECT_TRUE(body);
  auto frame = SensorFrame::from_rollout_response("c1", row, "minibatch", body ? *body : Json());
  EXPECT_TRUE(frame) << frame.error().to_string();
  return frame ? *frame : SensorFrame{};
}

// Compares a value with the golden text tests/fixtures/ledger/<name>.json by canonical form.
inline void expect_golden(const Json& actual, std::string_view name) {
  const std::string path = "ledger/" + std::string(name) + ".json";
  const std::string text = read_fixture(path);
  ASSERT_FALSE(text.empty()) << "no golden " << path << "; the value is:\n" << write_pretty(actual);
  auto golden = parse_json(text);
  ASSERT_TRUE(golden) << path;
  EXPECT_EQ(stable_json(actual), stable_json(*golden)) << path << "; the value is:\n"
                                                        << write_pretty(actual);
}

}  // namespace tavro_optimizer_platform::ledger_test
