// The WebSocket base framing both ends of the system speak: the handshake's accept value, frame
// encoding (masked for a client, bare for a server) and reading a frame header off the front of
// received bytes. Policies (which opcodes, how large, who must mask) belong to each end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavro_optimizer_platform {

namespace websocket_opcode {
inline constexpr std::uint8_t kContinuation = 0;
inline constexpr std::uint8_t kText = 1;
inline constexpr std::uint8_t kBinary = 2;
inline constexpr std::uint8_t kClose = 8;
inline constexpr std::uint8_t kPing = 9;
inline constexpr std::uint8_t kPong = 10;
}  // namespace websocket_opcode

using WebSocketMaskKey = std::array<unsigned char, 4>;

// Base64 of the SHA-1 of the key followed by the protocol's fixed GUID.
std::string websocket_accept_value(std::string_view key);

// One whole frame: FIN set, the shortest length form, the payload masked with `mask` when one
// is given (client frames) and bare otherwise (server frames).
std::string encode_websocket_frame(std::uint8_t opcode, std::string_view payload,
                                   const WebSocketMaskKey* mask = nullptr);

// XORs `payload` with the key, byte i with key byte i mod 4 (masking and unmasking alike).
void apply_websocket_mask(std::string& payload, const WebSocketMaskKey& key);

// The part of a frame header not received yet, in the order the parts come.
enum class WebSocketHeaderPart { Base, ExtendedLength, MaskKey, Complete };

struct WebSocketFrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint8_t length_code = 0;  // the 7-bit length field: the length, or 126 / 127
  std::uint64_t payload_length = 0;
  WebSocketMaskKey mask_key{};
};

struct WebSocketHeaderScan {
  // The first part still missing; the fields of the parts before it are filled in.
  WebSocketHeaderPart missing = WebSocketHeaderPart::Base;
  // Header bytes needed up to and including the missing part (the whole header once complete).
  std::size_t size = 2;
  WebSocketFrameHeader header;
};

// Reads as much of the frame header at the front of `bytes` as is there.
WebSocketHeaderScan scan_websocket_frame_header(std::string_view bytes);

}  // namespace tavro_optimizer_platform
