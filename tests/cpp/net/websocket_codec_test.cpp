/*
 * Checks the WebSocket frame codec on strings in memory, with no connection. Frames are encoded
 * with or without a mask key, their headers are scanned back, and the sizes and raw bytes are
 * compared with the wire format. The scanner keeps nothing between calls in these tests: it is
 * given a longer prefix each time and reports which header part is still missing. The handshake's
 * accept value is checked on one known pair.
 */
#include "tavro_optimizer_platform/net/websocket_codec.hpp"

#include <gtest/gtest.h>

namespace tavro_optimizer_platform {
namespace {

// None of the bytes is zero, so masking changes every payload byte.
constexpr WebSocketMaskKey kKey = {0x01, 0x80, 0xfe, 0x7f};

// The header is 2 base bytes, then 0, 2 or 8 bytes of extended length, then the 4-byte key, which
// gives 6, 8 or 14. Payloads sit on both sides of each switch: 125/126 and 65535/65536.
struct LengthCase {
  std::size_t payload;
  std::uint8_t code;       // the 7-bit length field written
  std::size_t header_size;  // masked client frame
};

class ClientFrameLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ClientFrameLengths, UseTheShortestFormAndReadBack) {
  const std::string payload(GetParam().payload, 'j');
  const std::string frame = encode_websocket_frame(websocket_opcode::kText, payload, &kKey);
  ASSERT_EQ(frame.size(), GetParam().header_size + payload.size());
  // 0x80 marks the final fragment and 0x01 is the text opcode.
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
  // The top bit of the second byte says that a mask key follows.
  EXPECT_EQ(static_cast<unsigned char>(frame[1]), 0x80 | GetParam().code);

  const WebSocketHeaderScan scan = scan_websocket_frame_header(frame);
  ASSERT_EQ(scan.missing, WebSocketHeaderPart::Complete);
  EXPECT_EQ(scan.size, GetParam().header_size);
  EXPECT_TRUE(scan.header.fin);
  EXPECT_TRUE(scan.header.masked);
  EXPECT_EQ(scan.header.payload_length, payload.size());
  EXPECT_EQ(scan.header.mask_key, kKey);
  std::string body = frame.substr(scan.size);
  if (!payload.empty()) {
    EXPECT_NE(body, payload);  // the mask was applied
  }
  // Masking is an XOR, so applying the same key again restores the payload.
  apply_websocket_mask(body, scan.header.mask_key);
  EXPECT_EQ(body, payload);
}

INSTANTIATE_TEST_SUITE_P(Forms, ClientFrameLengths,
                         ::testing::Values(LengthCase{0, 0, 6}, LengthCase{125, 125, 6},
                                           LengthCase{126, 126, 8}, LengthCase{65535, 126, 8},
                                           LengthCase{65536, 127, 14}));

TEST(WebSocketCodec, ServerFramesAreBareAndHeadersReadPartByPart) {
  const std::string frame = encode_websocket_frame(websocket_opcode::kPong, std::string(300, 'p'));
  // 0x8a is the final bit with the pong opcode 0xA. 0x7e is 126 with the mask bit clear, so a
  // 16-bit big-endian length follows: 0x012c is 300.
  EXPECT_EQ(frame.substr(0, 4), std::string("\x8a\x7e\x01\x2c", 4));
  EXPECT_EQ(frame.size(), 304u);

  // A masked frame with the 64-bit form, fed a byte at a time: each part is asked for in turn.
  const std::string masked = encode_websocket_frame(websocket_opcode::kText,
                                                    std::string(70000, 'x'), &kKey);
  std::vector<std::pair<std::size_t, WebSocketHeaderPart>> seen;
  for (std::size_t n = 0; n <= 14; ++n) {
    const auto scan = scan_websocket_frame_header(std::string_view(masked).substr(0, n));
    // Only changes are kept, each with the prefix length at which it first appeared.
    if (seen.empty() || seen.back().second != scan.missing) seen.emplace_back(n, scan.missing);
    // The length is already known at this stage, before the key has arrived.
    if (scan.missing == WebSocketHeaderPart::MaskKey) {
      EXPECT_EQ(scan.header.payload_length, 70000u);
    }
  }
  const std::vector<std::pair<std::size_t, WebSocketHeaderPart>> expected = {
      {0, WebSocketHeaderPart::Base},
      {2, WebSocketHeaderPart::ExtendedLength},
      {10, WebSocketHeaderPart::MaskKey},
      {14, WebSocketHeaderPart::Complete}};
  EXPECT_EQ(seen, expected);
}

TEST(WebSocketCodec, AcceptValueOfTheProtocolExample) {
  // The key text is hashed as it stands, without being base64-decoded first.
  EXPECT_EQ(websocket_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace tavro_optimizer_platform
