/*
 * Checks that a correlation envelope is well formed and turns it into JSON or ordered text.
 * validate() sends the identifier fields through the blank test and the two digests through the
 * digest test, and a bad value becomes a config error. The blank test and the quoting used in
 * error messages both make their text valid UTF-8 first, then walk it one code point at a time. No
 * state is kept between calls.
 */
#include "tavro_optimizer_platform/correlation.hpp"

#include <fmt/format.h>

namespace tavro_optimizer_platform {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Both ends of a range are included, so {0x20, 0x20} matches just the space. Ranges may stand in
// any order.
bool in_ranges(char32_t c, std::initializer_list<Range> ranges) {
  for (const Range& r : ranges)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  // Text made up of nothing but U+00A0 or U+3000 counts as blank. U+200B lies just past the range
  // ending at 0x200A, so it counts as text.
  return in_ranges(c, {{0x09, 0x0D}, {0x20, 0x20}, {0x85, 0x85}, {0xA0, 0xA0},
                       {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
                       {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}});
}

// Characters a debug view writes as \u{...}: controls, separators other than the space,
// invisible format characters, private use, noncharacters, and the common combining marks.
bool needs_escape(char32_t c) {
  return in_ranges(c, {// controls
                       {0x00, 0x1F}, {0x7F, 0x9F},
                       // separators other than U+0020
                       {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
                       {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
                       // format characters
                       {0xAD, 0xAD}, {0x600, 0x605}, {0x61C, 0x61C}, {0x6DD, 0x6DD},
                       {0x70F, 0x70F}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E},
                       {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
                       {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
                       // private use and noncharacters
                       {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFFFE, 0xFFFF},
                       {0xF0000, 0x10FFFF},
                       // combining marks (Grapheme_Extend)
                       {0x300, 0x36F}, {0x483, 0x489}, {0x591, 0x5BD}, {0x610, 0x61A},
                       {0x64B, 0x65F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF},
                       {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF}});
}

// Decodes the code point at `i` of valid UTF-8 and advances past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  // The lead byte alone gives the length: 0xE2 is below 0xF0, so it starts three bytes. A stray
  // continuation byte would pass for a two-byte lead, which is why the input must already be
  // valid.
  std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // A sequence cut short by the end of the text is read as a single byte, which keeps the loop
  // below in bounds and still moves i forward.
  if (i + length > s.size()) length = 1;
  static constexpr unsigned char kLeadMask[] = {0, 0xFF, 0x1F, 0x0F, 0x07};
  char32_t c = b0 & kLeadMask[length];
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  i += length;
  return c;
}

// Adds the "correlation." prefix itself, so callers pass the bare field path, whereas
// require_digest expects the full one.
Result<void> require_not_blank(std::string_view value, std::string_view name) {
  if (!is_blank_text(value)) return {};
  return fail(
      OptimizerError::config(fmt::format("correlation.{} must be a non-empty string", name)));
}

Result<void> require_digest(std::string_view value, std::string_view name) {
  if (is_sha256_digest(value)) return {};
  return fail(OptimizerError::config(
      fmt::format("{} must be a sha256:<64 hex> digest, got {}", name, quoted_literal(value))));
}

}  // namespace

std::string default_schema_version() { return std::string(kCorrelationSchemaVersion); }

// Empty text is blank, since the loop never runs.
bool is_blank_text(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  for (std::size_t i = 0; i < valid.size();)
    if (!is_white_space(next_code_point(valid, i))) return false;
  return true;
}

bool is_sha256_digest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return false;
  // The whole text must be exactly 71 characters, so a trailing newline is rejected. Hex digits of
  // either case pass.
  if (text.size() != kPrefix.size() + 64) return false;
  for (char c : text.substr(kPrefix.size())) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string quoted_literal(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(valid, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (needs_escape(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else out.append(valid, start, i - start);
  }
  out += '"';
  return out;
}

Json CorrelationEnvelope::to_json() const { return record::to_json(*this); }

std::string CorrelationEnvelope::to_compact_text() const { return record::to_ordered_text(*this); }

// A version mismatch returns before any other field is looked at, so the remaining checks apply
// only to envelopes of the expected schema version.
Result<void> CorrelationEnvelope::validate() const {
  if (schema_version != kCorrelationSchemaVersion)
    return fail(OptimizerError::config(
        fmt::format("correlation.schema_version must be tavro.correlation.v1, got {}",
                    quoted_literal(schema_version))));
  TAVRO_TRY_VOID(require_not_blank(experiment_id, "experiment_id"));
  TAVRO_TRY_VOID(require_not_blank(arm_id, "arm_id"));
  TAVRO_TRY_VOID(require_not_blank(block_id, "block_id"));
  TAVRO_TRY_VOID(require_not_blank(trial_id, "trial_id"));
  TAVRO_TRY_VOID(require_not_blank(subject.subject_kind, "subject.subject_kind"));
  TAVRO_TRY_VOID(require_not_blank(subject.subject_id, "subject.subject_id"));
  TAVRO_TRY_VOID(require_digest(plan_digest, "correlation.plan_digest"));
  TAVRO_TRY_VOID(
      require_digest(subject.subject_content_digest, "correlation.subject.subject_content_digest"));
  return {};
}

}  // namespace tavro_optimizer_platform
