/*
 * Decodes, encodes and checks prompt programs, on top of a small set of UTF-8 text rules. The text
 * half reads code points strictly, and from that come trimming, the blank test and the quoting
 * used in error messages. The checking half first gathers the set of mutable candidate fields,
 * then holds the program's targets, the run's targets, the seed and the overlay schema against
 * that one set. Checking stops at the first failure, whose error is returned.
 */
#include "tavro_optimizer_platform/prompt_program.hpp"

#include <set>

#include <fmt/format.h>

namespace tavro_optimizer_platform {

// ---------------------------------------------------------------------------------------------
// Text rules

namespace prompt_text {
namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes; an invalid byte counts as one U+FFFD
};

constexpr char32_t kReplacement = 0xFFFD;

// Strict decoding: a stray continuation byte, a cut-off or overlong sequence, a surrogate or a
// value above 0x10FFFF yields U+FFFD with length 1. The length is therefore at least 1 and loops
// that advance by it always end. `at` must be inside the text.
CodePoint decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return {kReplacement, 1};
  // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
  // and 4. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {kReplacement, 1};
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Smallest value that needs each length, indexed by length. C0 80 decodes to 0, which is below
  // 0x80, and so is refused as overlong.
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {kReplacement, 1};
  }
  return {value, length};
}

// Start of the code point that ends just before `end`.
std::size_t last_start(std::string_view text, std::size_t end) {
  // Needs `end` above 0. Steps back over at most three continuation bytes, since a code point has
  // no more than four bytes.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  CodePoint cp = decode_at(text, start);
  // A sequence that does not end exactly at `end` means the last byte is invalid by itself. For
  // "a" followed by 0x80 the walk lands on "a", whose length 1 stops short, so the stray byte is
  // returned alone.
  return start + cp.length == end ? start : end - 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

struct Range {
  char32_t first;
  char32_t last;
};

// Control, format, separator (other than the space), surrogate and private-use characters,
// the noncharacters U+FFFE/U+FFFF, and the main blocks of combining marks.
constexpr Range kEscaped[] = {
    {0x0, 0x1F},         {0x7F, 0xA0},       {0xAD, 0xAD},       {0x300, 0x36F},
    {0x483, 0x489},      {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
    {0x180E, 0x180E},    {0x1AB0, 0x1ACE},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
    {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20F0},
    {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD},  {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001},  {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0xF0000, 0xFFFFD},
    {0x100000, 0x10FFFD},
};

// Leaving at the first range that starts above `c` is right only while kEscaped stays sorted and
// free of overlaps. 0x41 passes the first range and stops at 0x7F, unescaped.
bool is_escaped(char32_t c) {
  for (const Range& r : kEscaped) {
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

}  // namespace

// Returns a view into `text`, so the caller's storage must outlive the result. Invalid bytes read
// as U+FFFD, which is not white space, so trimming stops at them.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    CodePoint cp = decode_at(text, begin);
    if (!is_white_space(cp.value)) break;
    begin += cp.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = last_start(text, end);
    if (!is_white_space(decode_at(text, start).value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    CodePoint cp = decode_at(text, at);
    switch (cp.value) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_escaped(cp.value)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp.value));
        } else if (cp.value == kReplacement && cp.length == 1) {
          out += "\xEF\xBF\xBD";  // an invalid byte
        } else {
          out.append(text.substr(at, cp.length));
        }
    }
    at += cp.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace prompt_text

// ---------------------------------------------------------------------------------------------
// Records

Json PromptCandidatePayload::to_value() const {
  Json out = Json::object();
  for (const auto& [field, text] : fields) out[field] = text;
  return out;
}

}  // namespace tavro_optimizer_platform

namespace tavro_optimizer_platform::record {

Decoded<void> Codec<PromptCandidatePayload>::read(Source& s, PromptCandidatePayload& out,
                                                  std::string_view) {
  // The kind is looked at before the map codec runs, so a value that is not an object is reported
  // with this codec's own kExpecting.
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::Object) return std::unexpected(invalid_type_here(s, kExpecting));
  return Codec<std::map<std::string, std::string>>::read(s, out.fields);
}

}  // namespace tavro_optimizer_platform::record

namespace tavro_optimizer_platform {

Result<PromptProgram> PromptProgram::deserialize(const Json& value) {
  return record::from_json<PromptProgram>(value);
}

Json PromptProgram::serialize() const { return record::to_json(*this); }

// Follows module order and keeps duplicates. A mutable module with a blank field is skipped
// silently here, whereas collect_mutable_fields treats it as an error.
std::vector<std::string> PromptProgram::mutable_field_ids() const {
  std::vector<std::string> out;
  for (const PromptModule& module : modules) {
    if (!module.is_mutable || prompt_text::is_blank(module.candidate_field)) continue;
    out.push_back(module.candidate_field);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// GEPA checks

namespace {

using prompt_text::is_blank;
using FieldSet = std::set<std::string, std::less<>>;

std::string quote(std::string_view text) { return prompt_text::quoted(text); }

constexpr std::string_view kProgramVersion = "prompt_program.v1";

Result<void> check_header(const PromptProgram& p) {
  // The comparison ignores surrounding white space, but the message quotes the version untrimmed
  // so that stray characters show.
  if (prompt_text::trim(p.version) != kProgramVersion) {
    return fail(OptimizerError::container(fmt::format(
        "/program.version must be {}, got {}", quote(kProgramVersion), quote(p.version))));
  }
  if (is_blank(p.program_id)) {
    return fail(OptimizerError::container("/program.program_id is required"));
  }
  if (p.modules.empty()) {
    return fail(OptimizerError::container("/program.modules must contain at least one module"));
  }
  if (p.target_modules.empty()) {
    return fail(
        OptimizerError::container("/program.target_modules must contain at least one target"));
  }
  return {};
}

// Gathers the set the later checks compare against. Names are stored untrimmed, so "a" and "a "
// are different fields; modules that share a field collapse into one entry.
Result<FieldSet> collect_mutable_fields(const PromptProgram& p) {
  FieldSet mutable_fields;
  for (const PromptModule& module : p.modules) {
    // Comes before the mutable test, so modules that are not mutable need an id too.
    if (is_blank(module.module_id)) {
      return fail(OptimizerError::container("/program.modules[].module_id is required"));
    }
    if (!module.is_mutable) continue;
    if (is_blank(module.candidate_field)) {
      return fail(OptimizerError::container(fmt::format(
          "/program module {} is mutable but has no candidate_field", quote(module.module_id))));
    }
    mutable_fields.insert(module.candidate_field);
  }
  if (mutable_fields.empty()) {
    return fail(OptimizerError::container(
        "/program must declare at least one mutable module with candidate_field"));
  }
  return mutable_fields;
}

// The target's field must match a mutable field exactly, byte for byte. Its module_id only has to
// be non-blank; it is not looked up among the modules.
Result<void> check_targets(const PromptProgram& p, const FieldSet& mutable_fields) {
  for (const TargetModule& target : p.target_modules) {
    if (is_blank(target.module_id)) {
      return fail(OptimizerError::container("/program.target_modules[].module_id is required"));
    }
    if (is_blank(target.candidate_field)) {
      return fail(OptimizerError::container(fmt::format(
          "/program target module {} has no candidate_field", quote(target.module_id))));
    }
    if (!mutable_fields.contains(target.candidate_field)) {
      return fail(OptimizerError::container(fmt::format(
          "/program target field {} is not declared as a mutable module candidate_field",
          quote(target.candidate_field))));
    }
  }
  return {};
}

// An empty list passes. Failures are config errors, unlike the container errors given for faults
// in the program's own modules and targets.
Result<void> check_run_targets(const std::vector<std::string>& run_targets,
                               const FieldSet& mutable_fields) {
  for (const std::string& name : run_targets) {
    if (!mutable_fields.contains(name)) {
      return fail(OptimizerError::config(fmt::format(
          "candidate.target_modules contains {}, but /program does not declare it as mutable",
          quote(name))));
    }
  }
  return {};
}

// Checks only the fields the seed names, so a mutable field with no seed text is accepted. An
// empty seed would pass too, but seed_payload has already refused it.
Result<void> check_seed(const PromptCandidatePayload& seed, const FieldSet& mutable_fields) {
  for (const auto& [field, text] : seed.fields) {
    if (!mutable_fields.contains(field)) {
      return fail(OptimizerError::config(fmt::format(
          "seed candidate field {} is not declared as mutable by /program", quote(field))));
    }
    if (is_blank(text)) {
      return fail(OptimizerError::config(
          fmt::format("seed candidate field {} must be non-empty", quote(field))));
    }
  }
  return {};
}

Result<void> check_overlay_schema(const PromptProgram& p, const FieldSet& mutable_fields) {
  auto it = p.rollout_overlay_schema.find("candidate_fields");
  // The list is optional: when it is absent or not an array there is nothing to compare and the
  // check succeeds.
  if (it == p.rollout_overlay_schema.end() || !it->second.is_array()) return {};
  for (const Json& element : it->second) {
    if (!element.is_string()) {
      return fail(OptimizerError::container(
          "/program.rollout_overlay_schema.candidate_fields must be strings"));
    }
    // Relies on the string test above, because get_ref requires the element to hold that very
    // type.
    const auto& name = element.get_ref<const std::string&>();
    if (!mutable_fields.contains(name)) {
      return fail(OptimizerError::container(fmt::format(
          "/program.rollout_overlay_schema candidate field {} is not mutable", quote(name))));
    }
  }
  return {};
}

}  // namespace

// The run's seed replaces the program's as a whole, with no merging by field: if the run gives
// only "a" and the program gives "a" and "b", the result holds only "a".
Result<PromptCandidatePayload> PromptProgram::seed_payload(
    const std::map<std::string, std::string>& run_seed) const {
  if (!run_seed.empty()) return PromptCandidatePayload{run_seed};
  if (!seed_candidate.fields.empty()) return seed_candidate;
  return fail(OptimizerError::config(
      "seed candidate must be provided by [seed_candidate] or /program.seed_candidate"));
}

Result<void> PromptProgram::validate_for_gepa(
    const std::vector<std::string>& run_target_modules,
    const std::map<std::string, std::string>& run_seed) const {
  TAVRO_TRY_VOID(check_header(*this));
  // Must precede the remaining checks, which all take this set. An empty set has already failed
  // here, so they can count on at least one mutable field.
  const FieldSet mutable_fields = TAVRO_TRY(collect_mutable_fields(*this));
  TAVRO_TRY_VOID(check_targets(*this, mutable_fields));
  TAVRO_TRY_VOID(check_run_targets(run_target_modules, mutable_fields));
  const PromptCandidatePayload seed = TAVRO_TRY(seed_payload(run_seed));
  // Runs on whichever seed was chosen, so a blank text in the run's seed is an error and does not
  // fall back to the program's text.
  TAVRO_TRY_VOID(check_seed(seed, mutable_fields));
  return check_overlay_schema(*this, mutable_fields);
}

}  // namespace tavro_optimizer_platform
