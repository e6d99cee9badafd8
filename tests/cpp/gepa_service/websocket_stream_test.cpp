/*
 * Checks the messages a client sends on the event stream, the filter of event kinds it asks for,
 * and the end of a stream whose client stays silent. The parsers for subscribe and control frames
 * take text and return a frame or a JSON error. normalize_event_kinds turns the requested kinds
 * into the set that kind_passes tests each event against. The last test runs
 * serve_websocket_stream over a real socket pair and compares the bytes that come out at the
 * client's end.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "tavro_gepa_service/stream/event_stream.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_gepa_service {
namespace {

TEST(WebSocketStreamTest, SubscribeFramesAreReadStrictlyInBothForms) {
  struct Case {
    std::string text;
    std::optional<WebSocketSubscribeFrame> expected;
  };
  // A frame is an object, or an array with the same fields by position: type, kinds, since. The
  // type is required, the others may be left out but not be null. Unknown or repeated keys, extra
  // array items and text behind the value are refused, while trailing white space is fine. The
  // type's value isn't checked here, so "other" is read without an error.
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
  // Unlike kinds and since in a subscribe frame, timeout_seconds may be null, which reads the same
  // as leaving it out.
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
  // Trimming covers Unicode spaces such as U+00A0 and U+3000, and entries left empty are dropped.
  // Order is by byte: "U" (0x55) comes before "a" (0x61), and the UTF-8 form of é starts with
  // 0xC3, so it follows "z".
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
  // An empty set filters nothing, just like "*"; other names must match exactly, case included.
  EXPECT_TRUE(kind_passes({}, "usage.tick"));
  EXPECT_TRUE(kind_passes({"*"}, "usage.tick"));
  EXPECT_TRUE(kind_passes({"usage.tick"}, "usage.tick"));
  EXPECT_FALSE(kind_passes({"Usage.Tick"}, "usage.tick"));
}

// Everything the server wrote to the other end of `fd`, once it is done writing.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    // The server's end is still open at this point, so a blocking recv would wait forever once the
    // data is used up; MSG_DONTWAIT returns -1 instead.
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

TEST(WebSocketStreamTest, AClientThatNeverSubscribesIsRefusedAtTheSubscribeTimeout) {
  using namespace std::chrono_literals;
  EXPECT_EQ(WebSocketStreamTimeouts{}.subscribe, 30s);  // what the service waits
  EXPECT_EQ(WebSocketStreamTimeouts{}.poll, 500ms);

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // These own the two descriptors and are declared before the source and the sink, which use the
  // server's one, so they close after those are gone.
  const platform::UniqueFd server(fds[0]);
  const platform::UniqueFd client(fds[1]);
  SocketSource source(server.get(), {});
  BufferedReader buffered(source);
  FdFrameSink sink(server.get());
  WebSocketFrameReader reader(buffered, sink);
  WebSocketStreamIo io{reader, sink, source};
  const GepaServiceRuntime runtime;  // never consulted: the stream ends before the run is read

  const auto start = std::chrono::steady_clock::now();
  // Only subscribe is shortened; poll keeps its default. A refused client is a normal end of the
  // stream, so the call still reports success.
  ASSERT_TRUE(serve_websocket_stream(io, runtime, "run-1", {.subscribe = 50ms}));
  // Far below the service's 30 s, so the short time-out is the one that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  const std::string message = R"({"code":"invalid_config","message":"subscribe frame is required","type":"error"})";
  std::string expected = "\x81";
  // The message is 80 bytes, below 126, so its length fits in the single byte after 0x81. A longer
  // text would need the extended length form here.
  expected += static_cast<char>(message.size());
  expected += message;
  expected += std::string("\x88\x00", 2);
  EXPECT_EQ(drain(client.get()), expected);
}

}  // namespace
}  // namespace tavro_gepa_service
