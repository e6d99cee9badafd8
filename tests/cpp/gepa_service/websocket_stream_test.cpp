#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro_gepa_service/event_stream.hpp"

namespace tavro_gepa_service {
namespace {

TEST(WebSocketStreamTest, SubscribeFramesAreReadStrictlyInBothForms) {
  struct Case {
    std::string text;
    std::optional<WebSocketSubscribeFrame> expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"subscribe"})", WebSocketSubscribeFrame{"subscribe", {}, 0}},
      {R"({"type":"subscribe","kinds":["a","*"],"since":7} )",
       WebSocketSubscribeFrame{"subscribe", {"a", "*"}, 7}},
      {R"(["subscribe",["usage.tick"],7])",
       WebSocketSubscribeFrame{"subscribe", {"usage.tick"}, 7}},
      {R"(["subscribe"])", WebSocketSubscribeFrame{"subscribe", {}, 0}},
      {R"({"type":"other"})", WebSocketSubscribeFrame{"other", {}, 0}},
      {R"([])", std::nullopt},
      {R"(["subscribe",[],0,1])", std::nullopt},
      {R"({"type":"subscribe","extra":1})", std::nullopt},
      {R"({"type":"subscribe","type":"subscribe"})", std::nullopt},
      {R"({"kinds":[]})", std::nullopt},
      {R"({"type":"subscribe","kinds":null})", std::nullopt},
      {R"({"type":"subscribe","since":null})", std::nullopt},
      {R"({"type":"subscribe","since":-1})", std::nullopt},
      {R"({"type":"subscribe","kinds":[1]})", std::nullopt},
      {R"({"type":"subscribe"} x)", std::nullopt},
      {R"("subscribe")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_subscribe_frame(c.text);
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().is<platform::OptimizerError::Json>()) << c.text;
    }
  }
}

TEST(WebSocketStreamTest, ControlFramesAreReadStrictly) {
  EXPECT_EQ(read_control_frame(R"({"type":"pause","timeout_seconds":60})").value(),
            (WebSocketControlFrame{"pause", 60}));
  EXPECT_EQ(read_control_frame(R"({"type":"pause","timeout_seconds":null})").value(),
            (WebSocketControlFrame{"pause", std::nullopt}));
  EXPECT_EQ(read_control_frame(R"(["cancel"])").value(), (WebSocketControlFrame{"cancel", {}}));
  for (const char* bad : {R"({"type":"pause","timeout_seconds":"5"})", R"(["stop",null,1])",
                          R"({"timeout_seconds":5})", R"({"type":"stop","kinds":[]})"})
    EXPECT_FALSE(read_control_frame(bad)) << bad;
}

TEST(WebSocketStreamTest, KindsAreTrimmedMergedAndOrderedBytewise) {
  using Kinds = std::vector<std::string>;
  struct Case {
    Kinds sent;
    Kinds expected;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{" a ", "a", ""}, {"a"}},
      {{"run.terminal", " * ", "candidate.scored"}, {"*", "candidate.scored", "run.terminal"}},
      {{" ", "\t", "\u00a0", "\u3000"}, {}},
      {{"Usage.Tick", "ab", "a"}, {"Usage.Tick", "a", "ab"}},
      {{"\u00e9", "z"}, {"z", "\u00e9"}},
  };
  for (const Case& c : cases) {
    const EventKindSet set = normalize_event_kinds(c.sent);
    EXPECT_EQ(Kinds(set.begin(), set.end()), c.expected);
  }
  EXPECT_TRUE(kind_passes({}, "usage.tick"));
  EXPECT_TRUE(kind_passes({"*"}, "usage.tick"));
  EXPECT_TRUE(kind_passes({"usage.tick"}, "usage.tick"));
  EXPECT_FALSE(kind_passes({"Usage.Tick"}, "usage.tick"));
}

}  // namespace
}  // namespace tavro_gepa_service
