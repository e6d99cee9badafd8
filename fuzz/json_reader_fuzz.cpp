// The strict JSON reader against nlohmann's parser on the same bytes, and the canonical text as
// a fixpoint: reading it back and writing again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tp = tavro_optimizer_platform;
using tavro_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = tp::parse_json_text(text);
  const nlohmann::json theirs = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);

  if (!ours) {
    // Where we are stricter on purpose: the depth limit and a byte-order mark. nlohmann also
    // takes a NUL byte for the end of the text.
    const std::string& message = ours.error().message;
    const bool ours_only = message == "recursion limit exceeded" ||
                           text.starts_with("\xEF\xBB\xBF") || text.find('\0') != text.npos;
    check(theirs.is_discarded() || ours_only, "refused text that nlohmann reads",
          ours.error().to_string());
    return 0;
  }
  check(!theirs.is_discarded(), "read text that nlohmann refuses");
  // The member scan agrees with the whole read on every member of a text that reads.
  if (ours->is_object())
    for (const auto& [key, value] : ours->items()) {
      const auto member = tp::top_level_member(text, key);
      if (member.kind != tp::TopLevelMember::Kind::Found) continue;
      auto scanned = tp::parse_json_text(member.value);
      check(scanned && *scanned == value, "member scan differs from the whole read", key);
    }
  if (tp::top_level_member(text, "id").kind == tp::TopLevelMember::Kind::Absent)
    check(ours->is_object() && !ours->contains("id"), "member scan missed a member");
  const std::string canonical = tp::write_canonical(*ours);
  check(canonical == tp::write_canonical(theirs), "values differ from nlohmann's", canonical);

  auto again = tp::parse_json_text(canonical);
  check(again.has_value(), "canonical text does not read back", canonical);
  check(tp::write_canonical(*again) == canonical, "canonical text is not a fixpoint", canonical);
  check(tp::stable_json_hash(*ours) == tp::sha256_text(canonical), "streamed hash differs");
  auto pretty = tp::parse_json_text(tp::write_pretty(*ours));
  check(pretty && tp::write_canonical(*pretty) == canonical, "pretty text reads differently");
  return 0;
}
