// UTF-8 as the whole system reads it, in one place: strict decoding (no overlong forms, no
// surrogates, nothing above U+10FFFF), validation, and repair that puts one U+FFFD in place of
// each maximal invalid subpart, as the Unicode standard recommends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro_optimizer_platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One step of decoding: the code point and the bytes it took. An invalid sequence reads as
// U+FFFD with `valid` false, and `length` covers its maximal invalid subpart (at least 1 byte),
// so stepping by `length` visits the same places `to_valid_utf8` repairs.
struct Utf8Decoded {
  char32_t code_point = kReplacementCharacter;
  std::size_t length = 1;
  bool valid = false;
};

// The sequence that starts at byte `pos` of `text`; `pos` must be below `text.size()`.
Utf8Decoded decode_utf8(std::string_view text, std::size_t pos);
bool is_valid_utf8(std::string_view text);
// Replaces each maximal invalid subpart with U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);
// The longest prefix of `text` holding at most `max_chars` code points (an invalid byte counts
// as one), never cutting a sequence apart.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);
// Appends the UTF-8 form of a scalar value (U+0000..U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tavro_optimizer_platform
