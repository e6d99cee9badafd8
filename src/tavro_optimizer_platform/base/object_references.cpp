/*
 * Shortens a JSON document's text by moving objects or runs of array items out of it, leaving
 * references that name them by digest, and later puts them back. Items are found as views into the
 * text and replacements are written out in one pass, so the text must stay unchanged while those
 * views are in use. Callbacks store and fetch the moved texts, and a callback's failure ends the
 * call. An array can also become a chain of chunks, each naming the one before, which is read back
 * from the last. The functions at the end swap references to row columns for the columns' parsed
 * values.
 */
#include "tavro_optimizer_platform/base/object_references.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {
namespace {

constexpr std::string_view kReferenceSuffix = "\"}";
constexpr std::size_t kDigestLength = 64;

// Only lower case digits pass, so the same 64 characters in upper case are not taken for a digest.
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
  // Each key narrows the view to that member's value, so the next key is looked up inside it; the
  // result still points into the caller's text.
  std::string_view at = text;
  for (std::string_view key : path) {
    const TopLevelMember member = top_level_member(at, key);
    if (member.kind != TopLevelMember::Kind::Found) return std::nullopt;
    at = member.value;
  }
  // With an empty path the document itself goes to top_level_items, even when it starts with a
  // brace.
  if (!path.empty() && at.starts_with('{')) return std::vector<std::string_view>{at};
  return top_level_items(at);
}

// `text` with each item for which `replace` gives a non-empty text put in that item's place;
// every byte between the items stays as it was.
// The replacements are made first, so that the text is written once at its own size (a
// document of megabytes whose objects become references is a few kB).
template <typename Replace>
Result<std::string> replaced_items(std::string_view text, std::span<const std::string_view> items,
                                   Replace&& replace) {
  TextReplacements replaced;
  for (std::string_view item : items) {
    std::string with = TAVRO_TRY(replace(item));
    // An empty text means the item stays, so a callback cannot use it to delete an item.
    if (with.empty()) continue;
    replaced.parts.emplace_back(item, std::move(with));
  }
  // The parts need no sorting here as long as the items come in the order they have in the text,
  // which is the order they were added in.
  return replaced.applied(text);
}

// What follows the last chunk's digest in a chain's reference.
constexpr std::string_view kItemChunksReferenceSuffix = "\"}]";
constexpr std::string_view kChunkItemsHead = "{\"items\":[";
constexpr std::string_view kChunkPreviousHead = "],\"previous\":";

// Whether `items` are the items of `array` with nothing but one comma between two of them.
bool written_plainly(std::string_view array, std::span<const std::string_view> items) {
  if (items.empty() || array.size() < 2 || array.front() != '[' || array.back() != ']')
    return false;
  const char* at = array.data() + 1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0 && *at++ != ',') return false;
    if (items[i].data() != at) return false;
    at += items[i].size();
  }
  // The last item must end exactly at the closing bracket, so a blank before the bracket also
  // fails.
  return at == array.data() + array.size() - 1;
}

// The text from the first item's start to the last one's end.
std::string_view items_span(std::span<const std::string_view> items) {
  const char* begin = items.front().data();
  const char* end = items.back().data() + items.back().size();
  return {begin, static_cast<std::size_t>(end - begin)};
}

// One chunk of a chain as read: its items' text (between the brackets) and the digest of the
// chunk before it (empty for the first).
struct ChunkParts {
  std::string_view items;
  std::string_view previous;
};

// The parts of a chunk text written as `keep_item_chunks` writes them, else none.
std::optional<ChunkParts> chunk_parts(std::string_view chunk) {
  if (!chunk.starts_with(kChunkItemsHead) || !chunk.ends_with('}')) return std::nullopt;
  const TopLevelMember items = top_level_member(chunk, "items");
  // Fewer than 3 bytes would be an array without items. The address test makes sure the member
  // found is the one right behind the head, not a later member of the same name.
  if (items.kind != TopLevelMember::Kind::Found || items.value.size() < 3 ||
      items.value.data() != chunk.data() + kChunkItemsHead.size() - 1)
    return std::nullopt;
  // The rest starts at the array's closing bracket. In {"items":[1,2],"previous":null} the array
  // starts at byte 9 and is 5 bytes long, so the rest starts at 9 + 5 - 1 = 13.
  std::string_view rest = chunk.substr(kChunkItemsHead.size() - 1 + items.value.size() - 1);
  if (!rest.starts_with(kChunkPreviousHead)) return std::nullopt;
  rest.remove_prefix(kChunkPreviousHead.size());
  // Takes off the chunk's closing brace. It is still there, since the chunk was found to end with
  // one and the head just removed ends with a colon.
  rest.remove_suffix(1);
  ChunkParts parts{items.value.substr(1, items.value.size() - 2), {}};
  // The first chunk of a chain has null here and gives an empty previous digest, which is where a
  // walk along the chain stops.
  if (rest == "null") return parts;
  if (rest.size() != kDigestLength + 2 || rest.front() != '"' || rest.back() != '"' ||
      !is_hex_digest(rest.substr(1, kDigestLength)))
    return std::nullopt;
  parts.previous = rest.substr(1, kDigestLength);
  return parts;
}

// The digest `text` names when it is exactly `prefix`, a digest and `suffix`, else none.
std::optional<std::string_view> digest_between(std::string_view text, std::string_view prefix,
                                               std::string_view suffix) {
  // The exact length leaves room for just 64 characters between prefix and suffix, so the two
  // cannot overlap and nothing may follow the suffix.
  if (text.size() != prefix.size() + kDigestLength + suffix.size() || !text.starts_with(prefix) ||
      !text.ends_with(suffix))
    return std::nullopt;
  const std::string_view digest = text.substr(prefix.size(), kDigestLength);
  if (!is_hex_digest(digest)) return std::nullopt;
  return digest;
}

// The digest a member's value names when it is a chunk chain's reference, else none.
std::optional<std::string_view> referenced_chunk_digest(std::string_view value) {
  return digest_between(value, kItemChunksReferencePrefix, kItemChunksReferenceSuffix);
}

// `text` with `value`, a view into it, replaced by `with`.
std::string with_value(std::string_view text, std::string_view value, std::string_view with) {
  // The position comes from the difference of the two addresses, so an equal text held elsewhere
  // will not do for the value.
  const auto begin = static_cast<std::size_t>(value.data() - text.data());
  std::string out;
  out.reserve(text.size() - value.size() + with.size());
  out.append(text.substr(0, begin)).append(with).append(text.substr(begin + value.size()));
  return out;
}

}  // namespace

// Matches only the exact bytes object_reference writes around a digest; the same reference with a
// blank added counts as an ordinary object.
std::optional<std::string_view> referenced_object_digest(std::string_view item) {
  return digest_between(item, kObjectReferencePrefix, kReferenceSuffix);
}

// Taken over the bytes as written: the same object with other spacing or member order has another
// digest.
std::string object_digest(std::string_view item) { return sha256_text(item); }

std::string object_reference(std::string_view digest) {
  std::string reference;
  reference.reserve(kObjectReferencePrefix.size() + digest.size() + kReferenceSuffix.size());
  reference.append(kObjectReferencePrefix).append(digest).append(kReferenceSuffix);
  return reference;
}

namespace {

// Where an item of an array holds its object: the item itself, or the value of an
// [index, value] pair (none when the item is not written plainly as one).
using ObjectPart = std::optional<std::string_view> (*)(std::string_view item);

std::optional<std::string_view> whole_item(std::string_view item) { return item; }

// For [3,{"a":1}] this gives {"a":1} as a view into the pair. An array of any other length gives
// none.
std::optional<std::string_view> pair_value(std::string_view pair) {
  const auto parts = top_level_items(pair);
  if (!parts || parts->size() != 2) return std::nullopt;
  return (*parts)[1];
}

// `item` with its object part `object` replaced by `with`.
std::string in_place_of(std::string_view item, std::string_view object, std::string with) {
  // The object is a view inside the item, so equal sizes mean it is the whole item. A pair's value
  // is shorter by at least the brackets, and then the index around it is kept.
  return object.size() == item.size() ? with : with_value(item, object, with);
}

Result<std::string> keep_objects_at(
    std::string_view document, std::span<const std::string_view> path, ObjectPart part,
    const std::function<Result<void>(std::string_view digest, std::string_view object)>& keep) {
  const auto items = array_at(document, path);
  // Without items to move, the caller gets a copy of the document and keep is not called.
  if (!items || items->empty()) return std::string(document);
  return replaced_items(document, *items, [&](std::string_view item) -> Result<std::string> {
    const std::optional<std::string_view> object = part(item);
    // Numbers, strings, arrays and items that are not plain pairs stay in the document as they
    // are.
    if (!object || !object->starts_with('{')) return std::string();
    const std::string digest = object_digest(*object);
    // The object is handed over before its reference is made. If keep fails, no shortened document
    // is returned, though objects of earlier items have already been handed over.
    TAVRO_TRY_VOID(keep(digest, *object));
    return in_place_of(item, *object, object_reference(digest));
  });
}

Result<std::string> rebuild_objects_at(
    std::string text, std::span<const std::string_view> path, ObjectPart part,
    const std::function<Result<std::string>(std::string_view digest)>& object_text) {
  // A plain search spares a document without references the walk along the path. A hit may lie
  // outside the path, so the items are still tested one by one below.
  if (text.find(kObjectReferencePrefix) == std::string::npos) return text;
  const auto items = array_at(text, path);
  if (!items) return text;
  return replaced_items(text, *items, [&](std::string_view item) -> Result<std::string> {
    const std::optional<std::string_view> object = part(item);
    const std::optional<std::string_view> digest =
        object ? referenced_object_digest(*object) : std::nullopt;
    // Objects still held in the document itself are left alone, so moved and unmoved items may be
    // mixed in one list.
    if (!digest) return std::string();
    return in_place_of(item, *object, TAVRO_TRY(object_text(*digest)));
  });
}

// Returns false when the value cannot be read as items or one item lacks its object part. Digests
// of earlier items may have been passed on by then, so after false the caller holds an incomplete
// set. Items that are not references are passed over and do not make it false.
bool for_each_reference_at(std::string_view text, std::span<const std::string_view> path,
                           ObjectPart part,
                           const std::function<void(std::string_view digest)>& each) {
  const auto items = array_at(text, path);
  if (!items) return false;
  for (std::string_view item : *items) {
    const std::optional<std::string_view> object = part(item);
    if (!object) return false;
    if (const auto digest = referenced_object_digest(*object)) each(*digest);
  }
  return true;
}

}  // namespace

Result<std::string> keep_object_items(
    std::string_view document, std::span<const std::string_view> path,
    const std::function<Result<void>(std::string_view digest, std::string_view object)>& keep) {
  return keep_objects_at(document, path, whole_item, keep);
}

Result<std::string> rebuild_object_items(
    std::string text, std::span<const std::string_view> path,
    const std::function<Result<std::string>(std::string_view digest)>& object_text) {
  return rebuild_objects_at(std::move(text), path, whole_item, object_text);
}

bool for_each_object_reference(std::string_view text, std::span<const std::string_view> path,
                               const std::function<void(std::string_view digest)>& each) {
  return for_each_reference_at(text, path, whole_item, each);
}

// Works like keep_object_items, but on [index, value] pairs: only the value moves out, and the
// index stays readable in the document. Such a document has to be rebuilt with
// rebuild_object_pair_values, because whole_item sees a pair as an array and finds no reference in
// it.
Result<std::string> keep_object_pair_values(
    std::string_view document, std::span<const std::string_view> path,
    const std::function<Result<void>(std::string_view digest, std::string_view object)>& keep) {
  return keep_objects_at(document, path, pair_value, keep);
}

Result<std::string> rebuild_object_pair_values(
    std::string text, std::span<const std::string_view> path,
    const std::function<Result<std::string>(std::string_view digest)>& object_text) {
  return rebuild_objects_at(std::move(text), path, pair_value, object_text);
}

bool for_each_object_pair_reference(std::string_view text, std::span<const std::string_view> path,
                                    const std::function<void(std::string_view digest)>& each) {
  return for_each_reference_at(text, path, pair_value, each);
}

Result<std::string> whole_document(const DocumentWithObjects& document,
                                   std::span<const std::span<const std::string_view>> paths) {
  if (document.whole()) return document.text;
  // Objects carried with the document are searched first, and stored_object is asked only for the
  // others. A digest neither can serve is an invariant error.
  auto object_text = [&](std::string_view digest) -> Result<std::string> {
    for (const auto& object : document.objects)
      if (object->digest == digest) return object->text;
    if (document.stored_object) return document.stored_object(digest);
    return fail(OptimizerError::Invariant{
        fmt::format("stored document names object {} it was not given", digest)});
  };
  std::string text = document.text;
  // Each path is looked up in the text the earlier ones left, so a path into an object that is
  // itself a reference must come after the path that puts that object back.
  for (std::span<const std::string_view> path : paths)
    text = TAVRO_TRY(rebuild_object_items(std::move(text), path, object_text));
  return text;
}


// Orders the parts by their address in the text, which write relies on. It is needed when parts
// were added out of text order, for example by chunking several members in another order than they
// stand in.
void TextReplacements::sort() {
  std::sort(parts.begin(), parts.end(),
            [](const auto& a, const auto& b) { return a.first.data() < b.first.data(); });
}

// Holds for parts that do not overlap: 100 bytes of text with a 30 byte part replaced by 10 bytes
// gives 80.
std::size_t TextReplacements::size(std::string_view text) const {
  std::size_t size = text.size();
  for (const auto& [part, with] : parts) size = size - part.size() + with.size();
  return size;
}

// Appends to out without clearing it. The parts must be views into this text, in order and without
// overlap; otherwise begin falls below copied and the unsigned difference wraps.
void TextReplacements::write(std::string_view text, std::string& out) const {
  std::size_t copied = 0;
  for (const auto& [part, with] : parts) {
    const auto begin = static_cast<std::size_t>(part.data() - text.data());
    out.append(text.substr(copied, begin - copied));
    out.append(with);
    // Continues behind the replaced part. For [a,b] with b replaced, begin is 3, the first three
    // bytes are copied, and copying resumes at byte 4 with the bracket.
    copied = begin + part.size();
  }
  out.append(text.substr(copied));
}

std::string TextReplacements::applied(std::string_view text) const {
  std::string out;
  out.reserve(size(text));
  write(text, out);
  return out;
}

Result<std::string> keep_item_chunks(
    std::string_view document, std::string_view key,
    const std::function<Result<void>(std::string_view digest, std::string_view chunk)>& keep) {
  TextReplacements chunked;
  // When the member is missing or not written plainly, no part is added and the document comes
  // back unchanged.
  TAVRO_TRY_VOID(keep_item_chunks_into(document, key, keep, chunked));
  return chunked.applied(document);
}

Result<void> keep_item_chunks_into(
    std::string_view document, std::string_view key,
    const std::function<Result<void>(std::string_view digest, std::string_view chunk)>& keep,
    TextReplacements& into) {
  const TopLevelMember member = top_level_member(document, key);
  if (member.kind != TopLevelMember::Kind::Found) return {};
  const auto items = top_level_items(member.value);
  // The rebuild joins chunks with a bare comma, so an array with blanks between its items could
  // not be restored byte for byte. It stays in the document, which is not an error.
  if (!items || !written_plainly(member.value, *items)) return {};
  const std::span<const std::string_view> all(*items);
  std::string previous;
  std::string chunk;
  // Chunks are cut from the front and depend only on the items up to their end. Appending items to
  // the array therefore leaves the full chunks and their digests as they were.
  for (std::size_t begin = 0; begin < all.size(); begin += kItemsPerChunk) {
    const std::string_view run =
        items_span(all.subspan(begin, std::min(kItemsPerChunk, all.size() - begin)));
    // The buffer is used again for each chunk, so the view given to keep holds only during that
    // call.
    chunk.clear();
    chunk.append(kChunkItemsHead).append(run).append(kChunkPreviousHead);
    if (previous.empty())
      chunk.append("null");
    else
      chunk.append("\"").append(previous).append("\"");
    chunk.push_back('}');
    // This digest goes into the next chunk, so the chunks must be made in order, and the last
    // digest leads to the whole chain.
    previous = sha256_text(chunk);
    TAVRO_TRY_VOID(keep(previous, chunk));
  }
  std::string reference(kItemChunksReferencePrefix);
  reference.append(previous).append(kItemChunksReferenceSuffix);
  // Reached only after every chunk was kept, so a failure adds no part. The part is a view into
  // the document, which must outlive its use in the replacements.
  into.parts.emplace_back(member.value, std::move(reference));
  return {};
}

Result<std::string> rebuild_item_chunks(
    std::string text, std::string_view key,
    const std::function<Result<std::string>(std::string_view digest)>& chunk_text,
    const std::function<OptimizerError(std::string_view digest)>& malformed) {
  if (text.find(kItemChunksReferencePrefix) == std::string::npos) return text;
  const TopLevelMember member = top_level_member(text, key);
  if (member.kind != TopLevelMember::Kind::Found) return text;
  const std::optional<std::string_view> last = referenced_chunk_digest(member.value);
  if (!last) return text;
  // Last chunk first, each with where its items lie in its text.
  struct ReadChunk {
    std::string text;
    std::size_t items_at = 0;
    std::size_t items_size = 0;
  };
  std::vector<ReadChunk> chunks;
  std::string digest(*last);
  // Two bytes for the brackets, then each chunk's items and a comma. Chunks 1,2 and 3 reserve 2 +
  // 4 + 2 = 8 for the 7 bytes of [1,2,3].
  std::size_t bytes = 2;
  while (!digest.empty()) {
    std::string chunk = TAVRO_TRY(chunk_text(digest));
    const std::optional<ChunkParts> parts = chunk_parts(chunk);
    if (!parts) return fail(malformed(digest));
    // Kept as an offset, because moving a short string moves its characters too and would leave a
    // view into the old one dangling.
    const auto items_at = static_cast<std::size_t>(parts->items.data() - chunk.data());
    bytes += parts->items.size() + 1;
    // Copied out before the chunk is moved into the list, since the previous digest is a view into
    // the chunk.
    digest = std::string(parts->previous);
    chunks.push_back({std::move(chunk), items_at, parts->items.size()});
  }
  std::string array;
  array.reserve(bytes);
  array.push_back('[');
  // The chunks were read from last to first, so going backwards restores the order of the items.
  for (auto chunk = chunks.rbegin(); chunk != chunks.rend(); ++chunk) {
    if (chunk != chunks.rbegin()) array.push_back(',');
    array.append(chunk->text, chunk->items_at, chunk->items_size);
  }
  array.push_back(']');
  return with_value(text, member.value, array);
}

std::optional<std::string_view> item_chunks_digest(std::string_view value) {
  return referenced_chunk_digest(value);
}

// There are two empty outcomes: none for a text that is not a chunk, and an empty digest for the
// first chunk of a chain. A caller walking the chain has to tell them apart.
std::optional<std::string_view> previous_chunk_digest(std::string_view chunk) {
  const std::optional<ChunkParts> parts = chunk_parts(chunk);
  if (!parts) return std::nullopt;
  return parts->previous;
}

// For a column named state this gives {"row_column":"state"}; write_string escapes the name where
// JSON needs it.
std::string column_reference(std::string_view column) {
  std::string out = "{\"row_column\":";
  write_string(column, out);
  out.push_back('}');
  return out;
}

Result<void> put_back_column(Json& member, std::string_view column,
                             std::string_view column_value) {
  // Anything but an object with exactly this one member is real data and stays as it is, with
  // success returned. So does a reference to another column.
  if (!member.is_object() || member.size() != 1) return {};
  const auto found = member.find("row_column");
  if (found == member.end() || !found->is_string() ||
      found->get_ref<const std::string&>() != column)
    return {};
  // Assigned only once the text has parsed, so a parse error leaves the reference in place.
  member = TAVRO_TRY(parse_json(column_value));
  return {};
}

std::string column_member_reference(std::string_view column, std::string_view member) {
  std::string out = "{\"member\":";
  write_string(member, out);
  out += ",\"row_column\":";
  write_string(column, out);
  out.push_back('}');
  return out;
}

Result<void> put_back_from_row(Json& value, std::span<const RowColumnText> row) {
  if (!value.is_object() || value.size() > 2) return {};
  const auto text_at = [&](const char* key) -> const std::string* {
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                      : nullptr;
  };
  const std::string* column = text_at("row_column");
  // With two members the other one must be a string named member; an object with some other second
  // member is left alone.
  const std::string* member = value.size() == 2 ? text_at("member") : nullptr;
  if (column == nullptr || (value.size() == 2 && member == nullptr)) return {};
  const auto found = std::find_if(row.begin(), row.end(),
                                  [&](const RowColumnText& c) { return c.column == *column; });
  // A column the row does not hold leaves the reference standing, while a held column without the
  // named member is an error below.
  if (found == row.end()) return {};
  Json held = TAVRO_TRY(parse_json(found->text));
  if (member == nullptr) {
    // Overwriting value ends the strings that column and member point to, so neither may be read
    // after this.
    value = std::move(held);
    return {};
  }
  const auto inner = held.is_object() ? held.find(*member) : held.end();
  if (inner == held.end())
    return fail(OptimizerError::json(JsonError(fmt::format(
        "column {} holds no member {} for the value that refers to it", quoted_value(*column),
        quoted_value(*member)))));
  value = std::move(*inner);
  return {};
}

Result<void> put_back_columns(Json& record, std::span<const RowColumn> columns,
                              std::span<const std::string_view> column_texts) {
  if (!record.is_object()) return {};
  // Texts are matched to columns by index, and the shorter list sets the end. Members the record
  // lacks are skipped; on a failure, members before it have already been put back.
  for (std::size_t i = 0; i < columns.size() && i < column_texts.size(); ++i) {
    const auto member = record.find(columns[i].member());
    if (member != record.end())
      TAVRO_TRY_VOID(put_back_column(*member, columns[i].column(), column_texts[i]));
  }
  return {};
}

}  // namespace tavro_optimizer_platform
