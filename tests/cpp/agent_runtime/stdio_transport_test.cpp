/*
 * Checks how a child's output is turned into messages and how the threads reading it come to an
 * end. Bytes sent through a real pipe are framed as JSON lines or Content-Length blocks and arrive
 * on a channel, which closes after the last message or the first error. Stderr lines gather in a
 * bounded tail that hides secrets when it is read as text. The thread tests show that a shared
 * tail is finished only with its last stream, and that stopping does not depend on the child
 * closing its pipe.
 */
#include "tavro_optimizer_platform/agent_runtime/stdio_transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_optimizer_platform::agent_runtime {
namespace {

// Feeds `bytes` through a pipe to the stdout reader and returns what it delivered: each
// message as canonical JSON, each error as "error: " and its text.
std::vector<std::string> frame(std::string_view bytes) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  {
    // The write end closes with this block; otherwise the reader, which runs on this same thread,
    // would never see the end of input. All bytes are written before any are read, so a case has
    // to fit into the pipe's buffer.
    UniqueFd write_end(ends[1]);
    EXPECT_TRUE(write_all(write_end.get(), bytes, "pipe").has_value());
  }
  MessageChannel channel;
  read_stdout_messages(read_end.get(), -1, channel);
  std::vector<std::string> out;
  for (;;) {
    std::optional<ChannelItem> item;
    // The reader has already returned, so everything is queued and there is nothing to wait for;
    // queued items are handed out before the channel reports that it is closed.
    const auto status = channel.pop_until(std::chrono::steady_clock::now(), item);
    if (status != MessageChannel::Status::Item) {
      // Any other status would mean that the reader returned without closing the channel, which
      // would leave a consumer waiting.
      EXPECT_EQ(status, MessageChannel::Status::Closed);
      break;
    }
    out.push_back(item->has_value() ? write_canonical(**item) : "error: " + item->error().to_string());
  }
  return out;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct FramingCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> expected;
};

class StdoutFraming : public ::testing::TestWithParam<FramingCase> {};

// The whole list is compared, so a message delivered after an error fails the case too.
TEST_P(StdoutFraming, DeliversMessagesThenAtMostOneError) {
  EXPECT_EQ(frame(GetParam().bytes), GetParam().expected);
}

// A line that does not open a JSON value starts a header block that runs to the next blank line,
// which is how a log line swallows {"id":1}. A length counts bytes: +7 covers the six of [true]
// and its newline. Columns count from 1, so in {"a":1} x the stray x is at column 9. Input that
// ends inside a header block or a body gives no message and no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, StdoutFraming,
    ::testing::Values(
        FramingCase{"blank_lines_skipped", "\n   \t\n{\"id\":1,\"result\":{}}\n", {R"({"id":1,"result":{}})"}},
        FramingCase{"array_line", "[1,2]\n", {"[1,2]"}},
        // Lines of Unicode white space alone are blank, as everywhere else.
        FramingCase{"no_break_space_line_is_blank", "\u00a0\n{\"a\":1}\n{\"b\":2}\n",
                    {R"({"a":1})", R"({"b":2})"}},
        FramingCase{"ideographic_space_line_is_blank", "\u3000\n{\"a\":1}\n",
                    {R"({"a":1})"}},
        FramingCase{"unicode_space_around_a_header_and_as_its_end",
                    "\u3000Content-Length:\u00a02\u2003\n\u2028\n{}\n", {"{}"}},
        FramingCase{"last_line_without_newline", "{\"a\":1}\n{\"b\":2}", {R"({"a":1})", R"({"b":2})"}},
        FramingCase{"content_length_block",
                    "Content-Length: 2\r\nContent-Type: x\r\n\r\n{}{\"after\":true}\n",
                    {"{}", R"({"after":true})"}},
        FramingCase{"header_names_fold_case_and_plus_sign", "content-LENGTH: +7\n\n[true]\n", {"[true]"}},
        FramingCase{"log_line_swallows_json_lines_as_headers",
                    "starting up\n{\"id\":1}\n\n{\"id\":2}\n",
                    {"error: proposer error: codex app-server message missing Content-Length"}},
        FramingCase{"non_numeric_length", "Content-Length: ten\n\n{}",
                    {"error: proposer error: invalid codex app-server Content-Length ten: invalid "
                     "digit found in string"}},
        FramingCase{"zero_length_is_a_json_error", "Content-Length: 0\n\n{\"x\":1}\n",
                    {"error: json error: EOF while parsing a value at line 1 column 0"}},
        FramingCase{"malformed_line_stops_reading", "{\"a\":1}\n{\"a\":\n{\"b\":2}\n",
                    {R"({"a":1})", "error: json error: EOF while parsing a value at line 1 column 5"}},
        FramingCase{"trailing_text_after_value", "{\"a\":1} x\n",
                    {"error: json error: trailing characters at line 1 column 9"}},
        FramingCase{"end_inside_header_block", "Content-Length: 5\n", {}},
        FramingCase{"end_inside_body", "Content-Length: 5\n\n{}", {}},
        FramingCase{"invalid_utf8_line", "{\"a\":\"\xff\"}\n",
                    {"error: io error at codex app-server stdout: Invalid or incomplete multibyte "
                     "or wide character"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Of 60 lines the first 10 are dropped, leaving 11 to 60.
TEST(StderrTail, KeepsTheLastFiftyLinesAndRedactsSecrets) {
  StderrTail tail;
  tail.add_redaction("sk-secret");
  for (int i = 1; i <= 60; ++i) tail.push_line("line " + std::to_string(i) + " sk-secret\n");
  const auto lines = tail.lines();
  ASSERT_EQ(lines.size(), 50u);
  // The stored lines keep the secret as it came; it is replaced only in text(), so that is the
  // form to show to users.
  EXPECT_EQ(lines.front(), "line 11 sk-secret\n");
  EXPECT_EQ(lines.back(), "line 60 sk-secret\n");
  const std::string text = tail.text();
  EXPECT_TRUE(text.starts_with("line 11 [REDACTED]\nline 12"));
  // The newline after the last line is dropped as well, so the text can be put inside an error
  // message.
  EXPECT_TRUE(text.ends_with("line 60 [REDACTED]"));
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
}

// A WebSocket child's two streams feed one tail: the one that ends first must not declare the
// other's last words in.
TEST(TransportThreads, ATailFedByTwoDrainsIsFinishedWhenBothStreamsEnd) {
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  UniqueFd first_write(first[1]), second_write(second[1]);
  auto threads = TransportThreads::create();
  ASSERT_TRUE(threads.has_value());
  auto tail = std::make_shared<StderrTail>();
  // Both drains are registered before either stream ends, so the tail knows that it has two to
  // wait for.
  threads->start_drain(UniqueFd(first[0]), tail);
  threads->start_drain(UniqueFd(second[0]), tail);
  first_write.reset();
  // The second pipe is still open, so this wait has to run out its 200ms.
  EXPECT_FALSE(tail->wait_finished(std::chrono::milliseconds(200)));
  // Written after the first stream has ended; a tail finished too early would lose these words.
  ASSERT_TRUE(write_all(second_write.get(), "last words\n", "pipe").has_value());
  second_write.reset();
  ASSERT_TRUE(tail->wait_finished(std::chrono::seconds(30)));
  EXPECT_EQ(tail->text(), "last words");
  threads->stop();

  StderrTail undrained;
  undrained.mark_finished();  // nothing to drain
  EXPECT_TRUE(undrained.wait_finished(std::chrono::nanoseconds(0)));
}

TEST(TransportThreads, StopWakesAReaderWhosePipeStaysOpen) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd write_end(ends[1]);  // held open: the reader would wait for ever without a wake-up
  auto threads = TransportThreads::create();
  ASSERT_TRUE(threads.has_value());
  auto channel = std::make_shared<MessageChannel>();
  threads->start_stdout_reader(UniqueFd(ends[0]), channel);
  // Receiving this message first proves that the reader is running and back at waiting for input
  // when the stop comes.
  ASSERT_TRUE(write_all(write_end.get(), "{\"a\":1}\n", "pipe").has_value());
  std::optional<ChannelItem> item;
  ASSERT_EQ(channel->pop_until(std::chrono::steady_clock::now() + std::chrono::seconds(10), item),
            MessageChannel::Status::Item);
  threads->stop();
  item.reset();
  // A deadline of now leaves no time to wait, so the channel must already be closed when stop()
  // returns.
  EXPECT_EQ(channel->pop_until(std::chrono::steady_clock::now(), item),
            MessageChannel::Status::Closed);
}

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime
