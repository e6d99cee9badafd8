/*
 * Tests the WebSocket transport to a codex app-server from single frames up to whole turns.
 * Scripted bytes go through read_websocket_messages into a MessageChannel, which is drained and
 * compared once the reader has returned. The frame writer and the handshake run over a connected
 * socket pair, so both ends can be inspected in one thread. The remaining tests start a fake
 * server as a real child process on a loopback port, talk to it through CodexAppServerClient, and
 * use the pid it wrote to a file, or the client's own pid, to check that no process is left
 * behind.
 */
#include "tavro_optimizer_platform/agent_runtime/websocket_transport.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_app_server_support.hpp"
#include "tavro_optimizer_platform/agent_runtime/app_server.hpp"
#include "tavro_optimizer_platform/agent_runtime/local.hpp"

namespace tavro_optimizer_platform::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace op = websocket_opcode;

// ---------------------------------------------------------------------------------------------
// The frame reader over scripted bytes

class BytesSource final : public WebSocketByteSource {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  // A short read still hands over what is left: asked for 5 bytes with 3 remaining, it puts 3 in
  // out, moves to the end and reports Eof. Asking for zero bytes is Ok even at the end.
  Status read_exact(std::size_t count, std::string& out) override {
    const std::size_t take = std::min(count, bytes_.size() - at_);
    out.assign(bytes_, at_, take);
    at_ += take;
    return take == count ? Status::Ok : Status::Eof;
  }
  // A script can run out but has no system error to report, so the code is empty whatever happened
  // before.
  std::error_code error() const override { return {}; }

 private:
  std::string bytes_;
  // Never goes past bytes_.size(), since read_exact clamps each step; the unsigned subtraction
  // there relies on that.
  std::size_t at_ = 0;
};

// Servers normally send unmasked frames, which a null key selects. A masked frame carries its key
// in its header, so the reader needs no knowledge of the one used here.
std::string server_frame(std::uint8_t opcode, std::string_view payload, bool masked = false) {
  static constexpr WebSocketMaskKey key = {0x11, 0x22, 0x33, 0x44};
  return encode_websocket_frame(opcode, payload, masked ? &key : nullptr);
}

// A header announcing `length` in the 64-bit form, without its payload.
std::string long_header(std::uint8_t opcode, std::uint64_t length) {
  // 0x80 marks the frame as final, and 127 in the length field says that eight length bytes
  // follow. The mask bit stays clear, so the payload comes right after them.
  std::string head = {static_cast<char>(0x80 | opcode), static_cast<char>(127)};
  // Writes the most significant byte first, as the protocol asks; the cast keeps the low eight
  // bits of each shifted value. A length of 8 gives seven zero bytes and then 0x08. The shift has
  // to be signed, because the loop ends when it reaches -8.
  for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>(length >> shift));
  return head;
}

struct ReaderCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> items;   // messages as canonical JSON, errors as "error: ..."
  std::vector<std::string> pongs{};  // payloads answered
};

// Takes what is already queued and does not wait for more, so the reader must have finished before
// this is called. Messages and errors go into one list, which lets a case check their order as
// well as their content.
std::vector<std::string> drain(MessageChannel& channel) {
  std::vector<std::string> out;
  std::optional<ChannelItem> item;
  // A deadline of now turns the wait into a poll; the loop ends at the first status other than
  // Item.
  while (channel.pop_until(std::chrono::steady_clock::now(), item) == MessageChannel::Status::Item) {
    out.push_back((*item) ? write_canonical(**item) : "error: " + item->error().to_string());
    item.reset();
  }
  return out;
}

class FrameReader : public ::testing::TestWithParam<ReaderCase> {};

// The reader runs in the test's own thread and returns when the script ends, a close frame arrives
// or an error is found. Pongs are collected by the callback instead of being written anywhere.
TEST_P(FrameReader, DeliversMessagesThenAtMostOneError) {
  BytesSource source(GetParam().bytes);
  std::vector<std::string> pongs;
  MessageChannel channel;
  read_websocket_messages(
      source,
      [&](std::string_view payload) -> Result<void> {
        pongs.emplace_back(payload);
        return {};
      },
      channel);
  // With no time to wait, this passes only if the reader closed the channel before it returned. A
  // consumer relies on that to learn that nothing more will come.
  EXPECT_TRUE(channel.wait_closed(0ms));
  EXPECT_EQ(drain(channel), GetParam().items);
  EXPECT_EQ(pongs, GetParam().pongs);
}

// Eight bytes long and already in canonical form, so the same text serves as the payload sent and
// the item expected.
const std::string kOne = R"({"id":1})";
const std::string kTwo = R"({"id":2})";

// The cut frames stop in different fields: 0x7e announces two length bytes and one follows, 0x85
// announces a mask key and two of its four bytes follow, and 0x05 announces five payload bytes and
// two follow. A lone first byte counts as a plain end. In text_not_utf8 the bad byte stands at
// index 6, right after {"a":" and before a byte that cannot continue it. The oversize header comes
// without a payload, so its error shows that the length is checked before any payload is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameReader,
    ::testing::Values(
        ReaderCase{"bare_and_masked_text",
                   server_frame(op::kText, kOne) + server_frame(op::kText, kTwo, true),
                   {kOne, kTwo}},
        ReaderCase{"whitespace_around_json_and_16_bit_form",
                   server_frame(op::kText, " " + kOne + std::string(200, ' ')), {kOne}},
        ReaderCase{"ping_answered_pong_ignored",
                   server_frame(op::kPing, "hb-7") + server_frame(op::kPong, "x") +
                       server_frame(op::kText, kOne),
                   {kOne},
                   {"hb-7"}},
        ReaderCase{"close_ends_without_error_and_nothing_after_is_read",
                   server_frame(op::kText, kOne) + server_frame(op::kClose, "\x03\xe8") +
                       server_frame(op::kText, kTwo),
                   {kOne}},
        ReaderCase{"binary_refused", server_frame(op::kBinary, "\x01\x02"),
                   {"error: proposer error: unsupported codex app-server websocket opcode 2"}},
        ReaderCase{"continuation_refused", server_frame(op::kContinuation, "more"),
                   {"error: proposer error: unsupported codex app-server websocket opcode 0"}},
        ReaderCase{"small_message_in_the_64_bit_form", long_header(op::kText, kOne.size()) + kOne,
                   {kOne}},
        ReaderCase{"over_16_mib_refused_before_its_payload",
                   long_header(op::kText, kMaxWebSocketPayload + 1),
                   {"error: proposer error: codex app-server websocket frame exceeds 16 MiB"}},
        ReaderCase{"text_not_utf8", server_frame(op::kText, "{\"a\":\"\xc3\x28\"}"),
                   {"error: proposer error: codex app-server websocket text was not UTF-8: "
                    "invalid utf-8 sequence of 1 bytes from index 6"}},
        ReaderCase{"text_not_json", server_frame(op::kText, kOne) + server_frame(op::kText, "{x"),
                   {kOne, "error: json error: key must be a string at line 1 column 2"}},
        ReaderCase{"end_before_a_frame_is_quiet", server_frame(op::kText, kOne) + "\x81", {kOne}},
        ReaderCase{"end_inside_the_length",
                   std::string("\x81\x7e\x01", 3),
                   {"error: io error at codex app-server websocket frame: the connection ended "
                    "early"}},
        ReaderCase{"end_inside_the_mask", std::string("\x81\x85\x01\x02", 4),
                   {"error: io error at codex app-server websocket mask: the connection ended "
                    "early"}},
        ReaderCase{"end_inside_the_payload", std::string("\x81\x05{}", 4),
                   {"error: io error at codex app-server websocket payload: the connection ended "
                    "early"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReaderLimit, AFrameOfExactly16MiBIsRead) {
  std::string payload = kOne;
  // JSON allows whitespace after a value, so the padding brings the frame to the limit while the
  // message still comes out as kOne.
  payload.resize(kMaxWebSocketPayload, ' ');
  BytesSource source(long_header(op::kText, payload.size()) + payload);
  MessageChannel channel;
  read_websocket_messages(source, [](std::string_view) -> Result<void> { return {}; }, channel);
  EXPECT_EQ(drain(channel), std::vector<std::string>{kOne});
}

TEST(FrameReaderLimit, AFailedPongIsTheLastItem) {
  // The text frame after the ping would show up as a second item if the reader went on after the
  // failed pong.
  BytesSource source(server_frame(op::kPing, "p") + server_frame(op::kText, kOne));
  MessageChannel channel;
  read_websocket_messages(
      source,
      [](std::string_view) -> Result<void> {
        return fail(OptimizerError::io("codex app-server websocket write",
                                       std::make_error_code(std::errc::broken_pipe)));
      },
      channel);
  EXPECT_EQ(drain(channel), std::vector<std::string>{"error: io error at codex app-server "
                                                     "websocket write: Broken pipe"});
}

TEST(FrameWriter, ClientFramesAreMaskedWithTheFixedKey) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // Ownership passes to the guards at once, so a failing assertion further down still closes both
  // ends.
  UniqueFd ours(ends[0]), theirs(ends[1]);
  ASSERT_TRUE(write_websocket_frame(ours.get(), op::kText, kOne).has_value());
  char buffer[64];
  const ssize_t got = ::read(theirs.get(), buffer, sizeof buffer);
  // The six bytes are a two-byte header and a four-byte mask key. An 8-byte payload needs no
  // extended length, so the frame is 14 bytes in all.
  ASSERT_EQ(got, static_cast<ssize_t>(6 + kOne.size()));
  const std::string frame(buffer, static_cast<std::size_t>(got));
  const auto scan = scan_websocket_frame_header(frame);
  ASSERT_EQ(scan.missing, WebSocketHeaderPart::Complete);
  EXPECT_TRUE(scan.header.masked);
  EXPECT_EQ(scan.header.mask_key, kWebSocketMaskKey);
  // scan.size is the length of the header with its key, so the rest is the masked payload.
  std::string body = frame.substr(scan.size);
  // Masking is an XOR with the key, so applying it a second time gives back the plain text.
  apply_websocket_mask(body, scan.header.mask_key);
  EXPECT_EQ(body, kOne);

  // With the peer closed, the next write meets a broken pipe, which by default would raise a
  // signal that ends the process.
  theirs.reset();
  auto written = write_websocket_frame(ours.get(), op::kText, kOne);
  ASSERT_FALSE(written.has_value());  // no SIGPIPE: the test process is still here
  EXPECT_TRUE(written.error().to_string().starts_with(
      "io error at codex app-server websocket write: "));
}

// ---------------------------------------------------------------------------------------------
// The handshake answer and the listen address

struct HandshakeCase {
  const char* name;
  std::string head;
  std::string error;  // "" for success
};

class HandshakeAnswer : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeAnswer, IsCheckedByStatusLineAndAcceptValue) {
  auto checked = check_websocket_handshake_response(GetParam().head);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
  } else {
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().to_string(), GetParam().error);
  }
}

// Derived from the client's fixed key, so the rows that use it stay valid if that key changes.
const std::string kAccept = websocket_accept_value(kWebSocketHandshakeKey);

// The accept header is found whatever its letter case, and the extra space before its value is
// dropped. The status line must have a space after 101, which is why the bare "HTTP/1.1 101"
// fails. Each error quotes the head without its closing blank line, and that text is compared in
// full.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeAnswer,
    ::testing::Values(
        HandshakeCase{"switching_protocols",
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "sec-websocket-ACCEPT:  " + kAccept + "\r\n\r\n",
                      ""},
        HandshakeCase{"bad_request",
                      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
                      "proposer error: codex app-server websocket handshake failed: HTTP/1.1 400 "
                      "Bad Request\r\nContent-Length: 0"},
        HandshakeCase{"101_without_a_space", "HTTP/1.1 101\r\n\r\n",
                      "proposer error: codex app-server websocket handshake failed: HTTP/1.1 101"},
        HandshakeCase{"missing_accept", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
                      "proposer error: codex app-server websocket handshake failed: no "
                      "Sec-WebSocket-Accept header: HTTP/1.1 101 Switching Protocols"},
        HandshakeCase{"wrong_accept",
                      "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: abc=\r\n\r\n",
                      "proposer error: codex app-server websocket handshake failed: "
                      "Sec-WebSocket-Accept \"abc=\" does not answer the key: HTTP/1.1 101 "
                      "Switching Protocols\r\nSec-WebSocket-Accept: abc="}),
    [](const auto& info) { return std::string(info.param.name); });

// The handshake over a connected socket whose peer has already written `answer`.
struct SocketHandshake {
  Result<void> result;
  std::string request;  // what the client sent
  std::string left;     // what the client left unread after the answer's head
};

// Plays both sides in one thread: the peer's answer is put in place first, then the client sends
// its request and finds the answer waiting. The peer's end stays open until the return, so a
// client that wants more bytes runs into its timeout and not into an end of stream.
SocketHandshake handshake_against(std::string_view answer, std::chrono::nanoseconds timeout = 2s) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd ours(ends[0]), theirs(ends[1]);
  // Nobody is reading yet, so the answer must fit in the socket buffer, or this write would block
  // for good.
  EXPECT_TRUE(write_all(theirs.get(), answer, "peer").has_value());
  SocketHandshake out{websocket_handshake(ours.get(), 4567, timeout), {}, {}};
  char buffer[512];
  // Without MSG_DONTWAIT this would hang if the client had sent nothing; as it is, the request
  // just stays empty.
  const ssize_t got = ::recv(theirs.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (got > 0) out.request.assign(buffer, static_cast<std::size_t>(got));
  // This has to come after the handshake, because what is still in the client's own socket now is
  // what the handshake did not consume.
  const ssize_t rest = ::recv(ours.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (rest > 0) out.left.assign(buffer, static_cast<std::size_t>(rest));
  return out;
}

TEST(HandshakeOverASocket, SendsTheUpgradeAndReadsNothingPastTheHead) {
  // There is no Upgrade header in this answer: the status line and the accept value are enough to
  // pass.
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " +
                           websocket_accept_value(kWebSocketHandshakeKey) + "\r\n\r\n";
  // The bytes after the head are an unmasked text frame with the two-byte payload {}. They arrive
  // together with the head, so a handshake that read in larger blocks would swallow them.
  const auto done = handshake_against(head + "\x81\x02{}");
  EXPECT_TRUE(done.result.has_value()) << done.result.error().to_string();
  // The port in the Host line is the one passed as an argument, since a socket pair has none of
  // its own.
  EXPECT_EQ(done.request,
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:4567\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Key: " + std::string(kWebSocketHandshakeKey) +
                "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(done.left, "\x81\x02{}");  // the first frame stays for the reader
}

TEST(HandshakeOverASocket, LongSilentOrCutAnswersFail) {
  // The head is complete and well formed, but its 9000 filler bytes alone exceed the limit of
  // 8192.
  const auto huge = handshake_against("HTTP/1.1 101 Switching Protocols\r\nX: " +
                                      std::string(9000, 'a') + "\r\n\r\n");
  ASSERT_FALSE(huge.result.has_value());
  EXPECT_EQ(huge.result.error().to_string(),
            "proposer error: codex app-server websocket handshake response exceeded 8 KiB");

  // The status line never ends and the peer stays connected, so only the timeout can finish this;
  // 100 ms keeps the test shorter than the default 2 s.
  const auto silent = handshake_against("HTTP/1.1 101 Swi", 100ms);
  ASSERT_FALSE(silent.result.has_value());
  EXPECT_EQ(silent.result.error().to_string(),
            "io error at codex app-server websocket handshake: Connection timed out");
}

TEST(ListenAddress, OnlyLoopbackHostsPass) {
  EXPECT_EQ(websocket_listen_url(4567), "ws://127.0.0.1:4567");
  EXPECT_EQ(websocket_readiness_url(4567), "http://127.0.0.1:4567/readyz");
  for (const char* url : {"ws://127.0.0.1:4567", "ws://127.9.8.7:1/", "WS://LOCALHOST:80",
                          "ws://[::1]:9000", "ws://127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_websocket_url(url)) << url;
  }
  // Wildcard addresses are refused because they listen on every interface. Names that merely begin
  // with a loopback address or with localhost are refused too, so the host has to be matched as a
  // whole and not by its prefix. An octet of 256, a port with a letter behind it, user information
  // and another scheme fail as well.
  for (const char* url : {"ws://0.0.0.0:4567", "ws://192.168.1.10:80", "ws://[::]:80",
                          "ws://127.0.0.1.example.com:80", "ws://user@127.0.0.1:80",
                          "http://127.0.0.1:80", "ws://128.0.0.1:1", "ws://127.0.0.256:1",
                          "ws://127.0.0.1:80x", "ws://localhost.evil:1", ""}) {
    EXPECT_FALSE(is_loopback_websocket_url(url)) << url;
  }
}

// ---------------------------------------------------------------------------------------------
// Against the fake app-server's loopback listener

// Wide enough for a child to start on a loaded machine: no case waits these out, a child that
// ends or answers wrongly fails the start at once.
const WebSocketStartTiming kQuick{.ready_timeout = 60s,
                                  .probe_interval = 50ms,
                                  .probe_timeout = 10s,
                                  .handshake_timeout = 20s};

// Starts the fake through the client's own start function, so port choice, readiness probing and
// the handshake all run as they do in use. Each start passes a pid file, which lets a test find
// the child even when no client came back.
class WebSocketFake : public test_support::TempDirTest {
 protected:
  Result<CodexAppServerClient> start(std::vector<std::string> options,
                                     const WebSocketStartTiming& timing = kQuick) {
    options.insert(options.end(), {"--pid-file", pid_file().string()});
    EnvironmentMap env;
    // getenv gives null for an unset variable, and a string must not be assigned from null. PATH
    // is the only variable handed on.
    if (const char* path = ::getenv("PATH")) env["PATH"] = path;
    return CodexAppServerClient::start_websocket_process(
        testing::fake_command(std::move(options)), dir_, "codex app-server model=m", "ws",
        std::nullopt, std::nullopt, env, timing);
  }
  fs::path pid_file() const { return dir_ / "fake.pid"; }
  // The fake's pid, once it wrote it; -1 when it never started.
  pid_t fake_pid() const { return testing::read_pid_file(pid_file()); }
  // Sends "initialize" and waits for its answer.
  static Result<Json> initialize(CodexAppServerClient& client) {
    const auto id = TAVRO_TRY(client.send_request("initialize", Json::object()));
    return client.wait_for_response(id, 30s, 30s);
  }
};

// The port found free can be taken before the child binds it; a child that ends before it
// listens is started again on another port, and one that always ends fails without waiting out
// the readiness time.
TEST_F(WebSocketFake, AChildThatEndsBeforeListeningIsStartedAgainOnAnotherPort) {
  // Its existence is the script's memory between starts: absent means fail and create it, present
  // means become the fake.
  const fs::path marker = dir_ / "started_once";
  // Ends at its first start as a server whose port was taken; from then on the fake itself.
  const std::string script =
      "if [ -e \"$0\" ]; then exec \"$@\"; fi; : > \"$0\"; "
      "echo 'OSError: [Errno 98] Address already in use' >&2; exit 1";
  // sh -c takes the word after the script as $0, so the marker's path arrives there, and the
  // fake's command with the arguments added at the start arrives in "$@". Through exec the fake
  // takes over the shell's process and keeps its pid.
  std::vector<std::string> command = {"/bin/sh", "-c", script, marker.string()};
  for (std::string& part : testing::fake_command({"--pid-file", pid_file().string()}))
    command.push_back(std::move(part));
  EnvironmentMap env;
  if (const char* path = ::getenv("PATH")) env["PATH"] = path;
  auto client = CodexAppServerClient::start_websocket_process(
      command, dir_, "codex app-server model=m", "ws", std::nullopt, std::nullopt, env, kQuick);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  // Only the failing branch creates the marker, so together with a working client this proves that
  // there was a second start.
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(initialize(*client).has_value());
  EXPECT_TRUE(client->terminate().has_value());

  const auto start = std::chrono::steady_clock::now();
  auto failed = CodexAppServerClient::start_websocket_process(
      {"/bin/sh", "-c", "echo 'no listener here' >&2; exit 1"}, dir_, "codex app-server model=m",
      "ws", std::nullopt, std::nullopt, env, kQuick);
  ASSERT_FALSE(failed.has_value());
  const std::string error = failed.error().to_string();
  EXPECT_TRUE(error.starts_with(
      "proposer error: codex app-server websocket listener did not become ready on"))
      << error;
  // What the child printed before it ended must be part of the error, as it is the only hint at
  // the cause.
  EXPECT_NE(error.find("no listener here"), std::string::npos) << error;
  // Three starts that each waited out the readiness time would take three times as long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kQuick.ready_timeout);
}

struct FakeCase {
  const char* name;
  std::vector<std::string> options;
  // "" when the initialize answer must arrive; otherwise the start of the error of the first
  // read that fails (the initialize answer, or the request after it).
  std::string error;
};

// WithParamInterface adds just the parameter; TestWithParam would bring in a second test base
// class next to the one WebSocketFake already has.
class WebSocketConversation : public WebSocketFake,
                              public ::testing::WithParamInterface<FakeCase> {};

// Makes two requests, because a fault may spoil the first answer or only show in the read after
// it. Even after a transport error, terminate has to succeed and the process has to be gone.
TEST_P(WebSocketConversation, AnswersOrFailsWithTheTransportError) {
  auto client = start(GetParam().options);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  const pid_t pid = client->pid();
  auto first = initialize(*client);
  // If initialize failed, its error stays here and is the one judged below; otherwise the second
  // request replaces it.
  Result<Json> second = first;
  if (first) {
    EXPECT_EQ((*first)["result"]["userAgent"], "fake-app-server/1.0");
    auto id = client->send_request("thread/start", Json::object());
    second = id ? client->wait_for_response(*id, 30s, 30s) : fail(std::move(id.error()));
  }
  if (GetParam().error.empty()) {
    EXPECT_TRUE(second.has_value()) << second.error().to_string();
  } else {
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().to_string().starts_with(GetParam().error))
        << second.error().to_string();
  }
  EXPECT_TRUE(client->terminate().has_value());
  EXPECT_TRUE(testing::process_gone(pid));
}

// Rows with an empty error must get through both requests. A close frame ends the channel without
// an error item, so the client reports its general "stdout closed" text. The other errors are the
// frame reader's own, passed on unchanged; text_not_utf8 gives only the beginning, since the
// comparison is by prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebSocketConversation,
    ::testing::Values(
        FakeCase{"plain", {}, ""},
        FakeCase{"masked_server_frames", {"--ws-fault", "masked"}, ""},
        FakeCase{"unsolicited_pong", {"--ws-fault", "unsolicited-pong"}, ""},
        FakeCase{"answer_in_the_64_bit_form", {"--ws-fault", "long-length"}, ""},
        FakeCase{"answer_of_exactly_16_mib", {"--ws-fault", "max-frame"}, ""},
        FakeCase{"ready_after_503s", {"--ready-delay", "0.4"}, ""},
        FakeCase{"ready_with_204", {"--ready-status", "204"}, ""},
        FakeCase{"answer_over_16_mib",
                 {"--ws-fault", "oversize-frame"},
                 "proposer error: codex app-server websocket frame exceeds 16 MiB"},
        FakeCase{"close_frame",
                 {"--ws-fault", "close"},
                 "proposer error: codex app-server stdout closed"},
        FakeCase{"binary_frame",
                 {"--ws-fault", "binary"},
                 "proposer error: unsupported codex app-server websocket opcode 2"},
        FakeCase{"continuation_frame",
                 {"--ws-fault", "continuation"},
                 "proposer error: unsupported codex app-server websocket opcode 0"},
        FakeCase{"text_not_utf8",
                 {"--ws-fault", "bad-utf8"},
                 "proposer error: codex app-server websocket text was not UTF-8"},
        FakeCase{"garbage_bytes",
                 {"--ws-fault", "garbage"},
                 "proposer error: unsupported codex app-server websocket opcode 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketFake, PingIsAnsweredWithTheSamePayload) {
  auto client = start({"--ws-fault", "ping"});
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  auto answer = initialize(*client);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  // The fake puts the pong it received into its initialize answer, which shows what really went
  // over the connection. 10 is the opcode of a pong.
  EXPECT_EQ((*answer)["result"]["pong"],
            test_support::parse(R"({"opcode":10,"payload":"are-you-there"})"));
  EXPECT_TRUE(client->terminate().has_value());
}

struct StartFailureCase {
  const char* name;
  std::vector<std::string> options;
  std::string error;  // the start of the error
};

class WebSocketStartFailure : public WebSocketFake,
                              public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(WebSocketStartFailure, FailsAndLeavesNoChild) {
  auto client = start(GetParam().options);
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().to_string().starts_with(GetParam().error)) << client.error().to_string();
  // There is no client to ask, so the pid comes from the file. A value above 0 shows that a child
  // did run, without which the check that it is gone would prove nothing.
  const pid_t pid = fake_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::process_gone(pid));
}

// The handshake is refused after the fake is already listening, so the start has a live child to
// clean up. The second row stops at the opening quote, which leaves the refused value itself open.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebSocketStartFailure,
    ::testing::Values(
        StartFailureCase{"handshake_400",
                         {"--ws-fault", "handshake-400"},
                         "proposer error: codex app-server websocket handshake failed: HTTP/1.1 "
                         "400 Bad Request\r\nContent-Length: 16\r\nConnection: close"},
        StartFailureCase{"wrong_accept_value",
                         {"--ws-fault", "bad-accept"},
                         "proposer error: codex app-server websocket handshake failed: "
                         "Sec-WebSocket-Accept \""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketFake, ReadinessThatNeverComesNamesTheUrlAndTheOutputTail) {
  // This case has to wait out the readiness time, hence a limit far below the one in kQuick. The
  // timing fields not named here keep the defaults of the struct.
  auto client = start({"--ready-delay", "-1", "--stderr-lines", "2"},
                      // Long enough for the fake to start and print on a loaded machine.
                      WebSocketStartTiming{.ready_timeout = 8s, .probe_interval = 50ms});
  ASSERT_FALSE(client.has_value());
  const std::string text = client.error().to_string();
  EXPECT_TRUE(text.starts_with("proposer error: codex app-server websocket listener did not "
                               "become ready on http://127.0.0.1:"))
      << text;
  // Both streams feed the tail: the fake announces itself on standard output.
  EXPECT_NE(text.find("/readyz; stderr_tail="), std::string::npos) << text;
  // Only the fixed part of the address is compared, because the port is picked at run time.
  EXPECT_NE(text.find("fake app-server listening on ws://127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("fake stderr line 2"), std::string::npos) << text;
  const pid_t pid = fake_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::process_gone(pid));
}

TEST_F(WebSocketFake, StartRefusalsComeBeforeAnyChild) {
  const EnvironmentMap env = {{"PATH", "/usr/bin:/bin"}};
  auto empty = CodexAppServerClient::start_process({}, dir_, "L", " WS ", std::nullopt,
                                                   std::nullopt, env);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "proposer error: codex app-server command must not be empty");

  // The option is tried in both spellings, joined with an equals sign and as two words, since a
  // check that knew only one would let the other through.
  for (const char* listen : {"--listen=ws://0.0.0.0:9", "--listen"}) {
    std::vector<std::string> options = {listen};
    if (std::string_view(listen) == "--listen") options.push_back("ws://10.1.2.3:80");
    auto refused = start(options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().to_string().starts_with(
        "proposer error: codex app-server websocket listen address \""))
        << refused.error().to_string();
    // The fake writes this file when it runs, so its absence shows that the address was refused
    // before a process was started.
    EXPECT_FALSE(fs::exists(pid_file()));
  }

  // The mode "ws" sends start_process down the WebSocket road. The error quotes the full command,
  // including the --listen option and address that the start added; the text compared stops before
  // the port.
  auto missing = CodexAppServerClient::start_process({"no-such-program-here"}, dir_, "L", "ws",
                                                     std::nullopt, std::nullopt, env);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().to_string().starts_with(
      "proposer error: failed to start L websocket command [\"no-such-program-here\", "
      "\"--listen\", \"ws://127.0.0.1:"))
      << missing.error().to_string();
}

// A whole turn over the WebSocket road: the same protocol as on standard streams.
TEST_F(WebSocketFake, ATurnRunsAndAGarbledPeerFailsItWithoutAChildLeft) {
  FakeEnv env;
  testing::set_fake_environment(env);
  // The clean round comes first and shows that the setup works, so the failure in the second round
  // can be put down to the garbled bytes.
  for (const bool garbled : {false, true}) {
    SCOPED_TRACE(garbled);
    std::vector<std::string> options = {"--pid-file", pid_file().string()};
    if (garbled) options.insert(options.end(), {"--ws-fault", "garbage"});
    ProposerConfig proposer = testing::fake_proposer(options);
    // The transport is chosen by this setting alone; the request is otherwise the same for both
    // rounds.
    proposer.execution_mode = "ws";
    const CodexTurnRequest request{.thread_start_params = Json::object(),
                                   .turn_start_params = Json::object(),
                                   .protocol_observer = std::nullopt,
                                   .run_id = "run-1",
                                   .workspace = dir_,
                                   .model = "m",
                                   .client_name = "tavro",
                                   .client_title = "Tavro optimizer",
                                   .client_version = "0.2.22",
                                   .proposer = proposer,
                                   .turn_timeout = 10s,
                                   .stall_timeout = 10s};
    auto outcome = LocalCodexSubstrate{.env = &env}.run_codex_turn(request);
    const pid_t pid = fake_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testing::process_gone(pid));
    // Without this, the second round could read the pid of the first and find it gone even if its
    // own child were still running.
    fs::remove(pid_file());
    if (!garbled) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
      EXPECT_EQ(outcome->final_turn["method"], "turn/completed");
      EXPECT_TRUE(outcome->usage.has_value());
      // The fake returns its own arguments in the thread response, so the test can see how it was
      // started.
      const Json& argv = outcome->thread_response["result"]["fake"]["argv"];
      // Stops the test before the index below, where size() - 2 would wrap around for fewer than
      // two arguments.
      ASSERT_GE(argv.size(), 2u);
      EXPECT_EQ(argv[argv.size() - 2], "--listen");
      EXPECT_TRUE(argv.back().get<std::string>().starts_with("ws://127.0.0.1:"));
    } else {
      ASSERT_FALSE(outcome.has_value());
      // The full text is compared, so a turn must pass the transport's error on without adding to
      // it.
      EXPECT_EQ(outcome.error().to_string(),
                "proposer error: unsupported codex app-server websocket opcode 4");
    }
  }
}

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime
