/*
 * Decodes UTF-8 one sequence at a time and builds validation, repair and prefix cutting on that
 * single step. decode_utf8 returns the code point, the bytes it took and whether they were valid;
 * the loops in is_valid_utf8, to_valid_utf8 and utf8_prefix advance by that length, which is at
 * least 1, so they end on malformed input too. append_utf8 goes the other way and supplies the
 * replacement bytes for the repair.
 */
#include "tavro_optimizer_platform/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tavro_optimizer_platform {

Utf8Decoded decode_utf8(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  // The length the lead byte announces and the range its first continuation byte must fall in;
  // the narrowed ranges exclude overlong forms, surrogates and values above U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead == 0xE0) length = 3, low = 0xA0;
  else if (lead >= 0xE1 && lead <= 0xEF) length = 3, high = lead == 0xED ? 0x9F : 0xBF;
  else if (lead == 0xF0) length = 4, low = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
  else if (lead == 0xF4) length = 4, high = 0x8F;
  if (length == 0) return {};
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For C3 A9 the lead gives 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
  char32_t code_point = lead & (0x7F >> length);
  std::size_t matched = 1;
  for (; matched < length && pos + matched < text.size(); ++matched) {
    const unsigned char next = byte(matched);
    const bool fits = matched == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
    if (!fits) break;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  // A sequence cut short takes the bytes that fitted and leaves the offending one for the next
  // step: E2 82 41 gives U+FFFD with length 2, then "A".
  if (matched < length) return {kReplacementCharacter, matched, false};
  return {code_point, length, true};
}

bool is_valid_utf8(std::string_view text) {
  // The workspace's files and the prompts are read whole and are nearly all ASCII, so runs of
  // it are passed over eight bytes at a time.
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  for (std::size_t pos = 0; pos < text.size();) {
    if (pos + 8 <= text.size()) {
      std::uint64_t word;
      // Copied with memcpy because `pos` may not be aligned for a 64-bit read; the mask tests the
      // top bit of each byte, so byte order does not matter.
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & kHighBits) == 0) {
        pos += 8;
        continue;
      }
    }
    const Utf8Decoded step = decode_utf8(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Decoded step = decode_utf8(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    pos += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  auto put = [&](unsigned value) { out.push_back(static_cast<char>(value)); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n)
    pos += decode_utf8(text, pos).length;
  return text.substr(0, pos);
}

}  // namespace tavro_optimizer_platform
