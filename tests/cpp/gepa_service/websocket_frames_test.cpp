/*
 * Exercises the WebSocket layer under the event stream: the handshake digest and header check, the
 * encoding of server frames and the reading of client frames. client_frame builds the bytes a
 * client sends, ScriptedSource hands them out in chosen pieces through a BufferedReader to
 * WebSocketFrameReader, and StringSink collects what the reader writes back. read_all runs that
 * chain and turns each result into a short string, so a whole exchange can be compared as a list.
 */
#include "tavro_gepa_service/http/websocket_frames.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace tavro_gepa_service {
namespace {

using platform::OptimizerError;

// A client frame as a browser would send it: FIN set, masked with a fixed key, the length in
// the form asked for (0: the shortest).
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool masked = true,
                         int length_form = 0, bool fin = true) {
  std::string frame;
  // The top bit is FIN and the low bits are the opcode, so a complete text frame starts with 0x81.
  frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  const std::uint64_t n = payload.size();
  // Lengths up to 125 fit in the second byte itself; longer ones put the marker 126 or 127 there
  // and follow it with 2 or 8 length bytes.
  const int form = length_form ? length_form : (n <= 125 ? 7 : n <= 0xFFFF ? 16 : 64);
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (form == 7) {
    frame.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
  } else if (form == 16) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    // The length goes out high byte first: 300 is 0x012C, sent as 0x01 and then 0x2C.
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) frame.append(reinterpret_cast<const char*>(key), 4);
  // Masking XORs byte i with key byte i % 4, so 'h' (0x68) becomes 0x7A under 0x12; the reader
  // undoes it with the same XOR.
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return frame;
}

// Pieces of bytes, with a time-out where a piece is empty, then the end of the stream.
class ScriptedSource : public ByteSource {
 public:
  explicit ScriptedSource(std::vector<std::string> pieces)
      : pieces_(pieces.begin(), pieces.end()) {}
  // One call gives bytes from a single piece at most, so the borders between pieces reach the
  // reader as short reads. A result of 0 means the end of the stream.
  platform::Result<std::size_t> read_some(std::span<char> out) override {
    if (pieces_.empty()) return 0;
    std::string& piece = pieces_.front();
    if (piece.empty()) {
      // The empty piece is removed before the error is returned, so the time-out happens once and
      // the next call goes on with the following piece.
      pieces_.pop_front();
      return platform::fail(OptimizerError::io("", std::make_error_code(std::errc::timed_out)));
    }
    const std::size_t take = std::min(out.size(), piece.size());
    std::copy_n(piece.data(), take, out.data());
    piece.erase(0, take);
    // A used-up piece has to go at once; left in the queue it would be empty and look like a
    // scripted time-out.
    if (piece.empty()) pieces_.pop_front();
    return take;
  }

 private:
  std::deque<std::string> pieces_;
};

class StringSink : public FrameSink {
 public:
  platform::Result<void> write_all(std::string_view bytes) override {
    written.append(bytes);
    return {};
  }
  std::string written;
};

// "text:..", "closed", "idle" or "error:{path or message}" for each read until an error or
// the given count.
std::vector<std::string> read_all(std::vector<std::string> pieces, std::size_t count,
                                  std::string* written = nullptr) {
  ScriptedSource source(std::move(pieces));
  BufferedReader buffered(source);
  StringSink sink;
  WebSocketFrameReader reader(buffered, sink);
  std::vector<std::string> out;
  // A "closed" result doesn't end the loop, so count has to match the number of results the caller
  // wants to compare.
  for (std::size_t i = 0; i < count; ++i) {
    auto read = reader.read();
    if (!read) {
      // For an I/O error the path holds a label such as "gepa service websocket mask", which tells
      // in which part of the frame the stream ended.
      const auto* io = read.error().get_if<OptimizerError::Io>();
      const auto* config = read.error().get_if<OptimizerError::Config>();
      out.push_back("error:" + (io ? io->path.string() : config ? config->text : "other"));
      break;
    }
    switch (read->kind) {
      case WebSocketFrameKind::Text:
        out.push_back("text:" + read->text);
        break;
      case WebSocketFrameKind::Closed:
        out.push_back("closed");
        break;
      case WebSocketFrameKind::Idle:
        out.push_back("idle");
        break;
    }
  }
  if (written) *written = sink.written;
  return out;
}

using Reads = std::vector<std::string>;

TEST(WebSocketFramesTest, AcceptValueIsTheProtocolsDigestOfTheKey) {
  EXPECT_EQ(websocket_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The digest is taken over the key's text, so a key that isn't base64 still gives a value: 20
  // bytes of SHA-1 make 28 base64 characters.
  EXPECT_EQ(websocket_accept_value("not base64 at all").size(), 28u);
}

TEST(WebSocketFramesTest, ServerFramesUseTheShortestLengthForm) {
  struct Case {
    std::size_t length;
    std::string header;
  };
  // The lengths sit on both sides of each change of form. Headers with zero bytes are built with
  // an explicit size, because a plain literal would end at the first zero.
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    const std::string frame =
        encode_server_frame(websocket_opcode::kText, std::string(c.length, 'a'));
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header) << c.length;
    EXPECT_EQ(frame.size(), c.header.size() + c.length) << c.length;
  }
  EXPECT_EQ(encode_server_frame(websocket_opcode::kClose, ""), std::string("\x88\x00", 2));
}

TEST(WebSocketFramesTest, ReadsOrRefusesEachKindOfFrame) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    Reads expected;
  };
  const std::string big(65536, 'x');
  // The header-only case cuts the frame after 2 + 8 bytes, which proves that an oversized length
  // is refused before mask or payload are read. The unmasked binary frame reports its opcode, so
  // the opcode is checked ahead of the mask. A stream that ends within the first two bytes counts
  // as closed; one that ends later is an error naming the part, as with 0xfe, which announces a
  // masked frame with two length bytes when one follows.
  const std::vector<Case> cases = {
      {"text", {client_frame(1, "hello")}, {"text:hello", "closed"}},
      {"empty text", {client_frame(1, "")}, {"text:", "closed"}},
      {"16-bit form", {client_frame(1, std::string(300, 'y'))}, {"text:" + std::string(300, 'y')}},
      {"64-bit form at the limit", {client_frame(1, big, true, 64)}, {"text:" + big}},
      {"64-bit form over the limit, header only",
       {client_frame(1, std::string(65537, 'x'), true, 64).substr(0, 10)},
       {"error:WebSocket client frame exceeds 64 KiB"}},
      {"close", {client_frame(8, "bye")}, {"closed"}},
      {"pong", {client_frame(10, "p"), client_frame(1, "after")}, {"idle", "text:after"}},
      {"unmasked text",
       {client_frame(1, "hi", false)},
       {"error:WebSocket client frames must be masked"}},
      {"unmasked binary", {client_frame(2, "hi", false)}, {"error:unsupported WebSocket opcode 2"}},
      {"masked binary", {client_frame(2, "hi")}, {"error:unsupported WebSocket opcode 2"}},
      {"fin clear, then continuation",
       {client_frame(1, "part", true, 0, false) + client_frame(0, "rest")},
       {"text:part", "error:unsupported WebSocket opcode 0"}},
      {"not utf-8", {client_frame(1, "\xff")}, {"error:invalid UTF-8 in text message at byte 0"}},
      {"end before a frame", {}, {"closed"}},
      {"end after one byte", {std::string("\x81", 1)}, {"closed"}},
      {"end inside the extended length",
       {std::string("\x81\xfe\x01", 3)},
       {"error:gepa service websocket frame"}},
      {"end inside the mask",
       {std::string("\x81\x82\x01", 3)},
       {"error:gepa service websocket mask"}},
      {"end inside the payload",
       {client_frame(1, "hello").substr(0, 8)},
       {"error:gepa service websocket payload"}},
      {"time-out before a frame", {"", client_frame(1, "x")}, {"idle", "text:x"}},
  };
  for (const Case& c : cases) {
    Reads got = read_all(c.pieces, c.expected.size());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(WebSocketFramesTest, FrameSplitAcrossTimeOutsIsKept) {
  // The frame is 208 bytes: 2 of header, 2 of length, 4 of mask and 200 of payload. The cuts fall
  // after bytes 1, 3, 6 and 56, and each time-out gives one "idle", so the text is the fifth read.
  // The reader has to keep its partial frame between calls for this to hold.
  const std::string frame = client_frame(1, std::string(200, 'k'));
  // Time-outs after the first header byte, inside the extended length, the mask and the payload.
  std::vector<std::string> pieces = {frame.substr(0, 1), "", frame.substr(1, 2),  "",
                                     frame.substr(3, 3), "", frame.substr(6, 50), "",
                                     frame.substr(56)};
  EXPECT_EQ(read_all(pieces, 6),
            (Reads{"idle", "idle", "idle", "idle", "text:" + std::string(200, 'k'), "closed"}));
}

// A ping shows up as "idle" to the caller, since the reader answers it on the sink by itself.
TEST(WebSocketFramesTest, PingIsAnsweredWithAPongOfTheSamePayload) {
  std::string written;
  EXPECT_EQ(read_all({client_frame(9, "are you there")}, 2, &written), (Reads{"idle", "closed"}));
  EXPECT_EQ(written, encode_server_frame(websocket_opcode::kPong, "are you there"));
}

TEST(WebSocketFramesTest, BytesBehindTheRequestHeadAreReadAsFrames) {
  ScriptedSource source({"GET /runs/r1/ws HTTP/1.1\r\nHost: x\r\n\r\n" + client_frame(1, "early")});
  // The request head and the frame arrive in one piece, so reading the head may already have
  // buffered frame bytes. The frame reader must share this BufferedReader; a new one on the source
  // would lose them.
  BufferedReader buffered(source);
  ASSERT_TRUE(read_request_head(buffered));
  StringSink sink;
  WebSocketFrameReader reader(buffered, sink);
  auto read = reader.read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, WebSocketFrameKind::Text);
  EXPECT_EQ(read->text, "early");
}

TEST(WebSocketFramesTest, UpgradeHeadersAreCheckedAsTheHandshakeNeeds) {
  struct Case {
    std::map<std::string, std::string> headers;
    bool accepted;
  };
  const std::map<std::string, std::string> good = {
      {"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-key", "k"}};
  // Returns a copy of the good headers with one changed, or removed when the value is nullopt, so
  // each case differs from an accepted request in one header.
  auto with = [&](std::string name, std::optional<std::string> value) {
    auto headers = good;
    if (value)
      headers[name] = *value;
    else
      headers.erase(name);
    return headers;
  };
  // The upgrade value is compared without regard to case but as a whole, so "websocket, h2c" is
  // refused. Connection is treated as a list in which Upgrade must appear.
  const std::vector<Case> cases = {
      {good, true},
      {with("upgrade", "WebSocket"), true},
      {with("connection", "keep-alive, Upgrade"), true},
      {with("upgrade", "websocket, h2c"), false},
      {with("upgrade", std::nullopt), false},
      {with("connection", "keep-alive"), false},
      {with("sec-websocket-key", std::nullopt), false},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = "GET";
    request.headers = c.headers;
    const auto refusal = websocket_upgrade_refusal(request);
    // An empty refusal means the request may be upgraded.
    EXPECT_EQ(!refusal, c.accepted) << testing::PrintToString(c.headers);
    if (refusal) {
      EXPECT_EQ(refusal->status, 400);
      EXPECT_NE(refusal->body.find("WebSocket upgrade headers are required"), std::string::npos);
      EXPECT_NE(refusal->body.find("invalid_config"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tavro_gepa_service
