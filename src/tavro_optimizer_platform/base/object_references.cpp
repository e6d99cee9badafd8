#include "tavro_optimizer_platform/base/object_references.hpp"

#include <vector>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform {
namespace {

constexpr std::string_view kReferenceSuffix = "\"}";
constexpr std::size_t kDigestLength = 64;

bool is_hex_digest(std::string_view text) {
  if (text.size() != kDigestLength) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The value at `path` (member keys from the top) of a document text: an array's items' texts,
// or an object (or reference) as the one item, each a view into `text`; none when the document
// holds no such value plainly.
std::optional<std::vector<std::string_view>> array_at(std::string_view text,
                                                      std::span<const std::string_view> path) {
  std::string_view at = text;
  for (std::string_view key : path) {
    const TopLevelMember member = top_level_member(at, key);
    if (member.kind != TopLevelMember::Kind::Found) return std::nullopt;
    at = member.value;
  }
  if (!path.empty() && at.starts_with('{')) return std::vector<std::string_view>{at};
  return top_level_items(at);
}

// `text` with each item for which `replace` gives a non-empty text put in that item's place;
// every byte between the items stays as it was.
template <typename Replace>
Result<std::string> replaced_items(std::string_view text, std::span<const std::string_view> items,
                                   Replace&& replace) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::string_view item : items) {
    const std::string with = TAVRO_TRY(replace(item));
    if (with.empty()) continue;
    const auto begin = static_cast<std::size_t>(item.data() - text.data());
    out.append(text, copied, begin - copied);
    out.append(with);
    copied = begin + item.size();
  }
  out.append(text, copied, std::string_view::npos);
  return out;
}

}  // namespace

std::optional<std::string_view> referenced_object_digest(std::string_view item) {
  if (item.size() != kObjectReferencePrefix.size() + kDigestLength + kReferenceSuffix.size() ||
      !item.starts_with(kObjectReferencePrefix) || !item.ends_with(kReferenceSuffix))
    return std::nullopt;
  const std::string_view digest = item.substr(kObjectReferencePrefix.size(), kDigestLength);
  if (!is_hex_digest(digest)) return std::nullopt;
  return digest;
}

Result<std::string> keep_object_items(
    std::string_view document, std::span<const std::string_view> path,
    const std::function<Result<void>(std::string_view digest, std::string_view object)>& keep) {
  const auto items = array_at(document, path);
  if (!items || items->empty()) return std::string(document);
  return replaced_items(document, *items, [&](std::string_view item) -> Result<std::string> {
    if (!item.starts_with('{')) return std::string();
    const std::string digest = sha256_text(item);
    TAVRO_TRY_VOID(keep(digest, item));
    std::string reference;
    reference.reserve(kObjectReferencePrefix.size() + kDigestLength + kReferenceSuffix.size());
    reference.append(kObjectReferencePrefix).append(digest).append(kReferenceSuffix);
    return reference;
  });
}

Result<std::string> rebuild_object_items(
    std::string text, std::span<const std::string_view> path,
    const std::function<Result<std::string>(std::string_view digest)>& object_text) {
  if (text.find(kObjectReferencePrefix) == std::string::npos) return text;
  const auto items = array_at(text, path);
  if (!items) return text;
  return replaced_items(text, *items, [&](std::string_view item) -> Result<std::string> {
    const std::optional<std::string_view> digest = referenced_object_digest(item);
    if (!digest) return std::string();
    return object_text(*digest);
  });
}

bool for_each_object_reference(std::string_view text, std::span<const std::string_view> path,
                               const std::function<void(std::string_view digest)>& each) {
  const auto items = array_at(text, path);
  if (!items) return false;
  for (std::string_view item : *items)
    if (auto digest = referenced_object_digest(item)) each(*digest);
  return true;
}

}  // namespace tavro_optimizer_platform
