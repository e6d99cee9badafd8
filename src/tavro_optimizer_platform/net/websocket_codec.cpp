/*
 * Builds and reads the bytes of WebSocket framing, with no I/O and no state kept between calls.
 * The encoder turns an opcode and a payload into one finished frame. The scanner works on whatever
 * prefix of a frame has arrived and tells how many header bytes it needs, so a caller can gather
 * more and scan again from the same start. It leaves the payload alone; unmasking is a separate
 * step that uses the key from the scanned header.
 */
#include "tavro_optimizer_platform/net/websocket_codec.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tavro_optimizer_platform {

namespace {

constexpr std::string_view kHandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  // The cast keeps a byte such as 0x80 from being sign-extended over the higher bits where char is
  // signed. The bytes 01 2C give 300.
  for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
  return value;
}

}  // namespace

std::string websocket_accept_value(std::string_view key) {
  std::string input(key);
  input.append(kHandshakeGuid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: the 20 digest bytes
  // become 28 characters, and the returned length leaves the NUL out.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(encoded.data()),
                     static_cast<std::size_t>(length));
}

std::string encode_websocket_frame(std::uint8_t opcode, std::string_view payload,
                                   const WebSocketMaskKey* mask) {
  std::string frame;
  // 14 is the largest header: 2 base bytes, 8 of extended length and 4 of mask key.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  const char mask_bit = mask != nullptr ? static_cast<char>(0x80) : 0;
  const std::uint64_t length = payload.size();
  if (length <= 125) {
    frame.push_back(static_cast<char>(mask_bit | static_cast<char>(length)));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>(length >> shift));
  }
  if (mask == nullptr) {
    frame.append(payload);
    return frame;
  }
  frame.append(reinterpret_cast<const char*>(mask->data()), mask->size());
  const std::size_t at = frame.size();
  frame.append(payload);
  // Masks the frame's own copy, so the caller's payload stays as it was; the key index starts from
  // 0 at the first payload byte, not at the frame's start.
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame[at + i] = static_cast<char>(static_cast<unsigned char>(frame[at + i]) ^ (*mask)[i % 4]);
  return frame;
}

void apply_websocket_mask(std::string& payload, const WebSocketMaskKey& key) {
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]);
}

WebSocketHeaderScan scan_websocket_frame_header(std::string_view bytes) {
  WebSocketHeaderScan scan;
  if (bytes.size() < 2) return scan;
  const auto byte0 = static_cast<unsigned char>(bytes[0]);
  const auto byte1 = static_cast<unsigned char>(bytes[1]);
  WebSocketFrameHeader& header = scan.header;
  header.fin = (byte0 & 0x80) != 0;
  header.opcode = byte0 & 0x0F;
  header.masked = (byte1 & 0x80) != 0;
  header.length_code = byte1 & 0x7F;
  std::size_t at = 2;
  header.payload_length = header.length_code;
  if (header.length_code >= 126) {
    const std::size_t width = header.length_code == 126 ? 2 : 8;
    // Covers the header only up to the length. A masked frame with code 126 first asks for 4
    // bytes, and a scan with those 4 then asks for 8.
    scan.size = at + width;
    if (bytes.size() < scan.size) {
      scan.missing = WebSocketHeaderPart::ExtendedLength;
      // Until now this held the marker 126 or 127, which must not be taken for a real length.
      header.payload_length = 0;
      return scan;
    }
    header.payload_length = big_endian(bytes.substr(at, width));
    at += width;
  }
  if (header.masked) {
    scan.size = at + 4;
    if (bytes.size() < scan.size) {
      scan.missing = WebSocketHeaderPart::MaskKey;
      return scan;
    }
    for (std::size_t i = 0; i < 4; ++i) header.mask_key[i] = static_cast<unsigned char>(bytes[at + i]);
    at += 4;
  }
  scan.size = at;
  scan.missing = WebSocketHeaderPart::Complete;
  return scan;
}

}  // namespace tavro_optimizer_platform
