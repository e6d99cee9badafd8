// Ways a document's large parts are kept once: by content, by an owner that stores many
// documents sharing those parts, or in the columns of the document's own row.
//
// Object items of a document's array kept once by content. The document holds, in the place
// of each object item of the array at a path of member keys (or of the object there, when the
// member holds an object rather than an array), the reference
// {"candidate_object":"<digest>"}, where the digest is the SHA-256 (lower-case hex) of the
// item's text; every other byte of the document stays as it was. The owner keeps the objects
// by digest in a table of its own, in the same transaction as the document. Rebuilding puts
// each object's text back in its reference's place, so the document reads byte for byte as
// it was written.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform {

// What every reference text starts with: a document without it holds no reference.
inline constexpr std::string_view kObjectReferencePrefix = "{\"candidate_object\":\"";

// The digest `item` names when it is a reference, else none.
std::optional<std::string_view> referenced_object_digest(std::string_view item);

// The digest `keep_object_items` names an object item by, and the reference it puts in the
// item's place: a writer that keeps each item's digest makes a document's stored form from its
// parts, without a scan or a hash of the whole document.
std::string object_digest(std::string_view item);
std::string object_reference(std::string_view digest);

// An item's text with its digest, owned and immutable once made: shared by the writes that
// will store it.
struct KeptCandidateObject {
  std::string digest;
  std::string text;
};

// A document in its stored form (object items at its owner's paths as their references) with
// the objects those references name, each shared with whoever else keeps it: what a writer that
// holds the parts keeps instead of the whole text, which it puts together only for a reader that
// needs it. With no objects and no `stored_object` the text is whole as it stands.
struct DocumentWithObjects {
  std::string text;
  std::vector<std::shared_ptr<const KeptCandidateObject>> objects;
  // Set when the text names objects it does not hold because the owner's store has them
  // already (a writer stores only `objects`): gives such an object's text by its digest, read
  // back from that store. Called only on the thread of the store it reads.
  std::function<Result<std::string>(std::string_view digest)> stored_object{};

  // Whether `text` is the whole document as it stands.
  bool whole() const { return objects.empty() && !stored_object; }
};

// The whole text of `document`: each reference at `paths` put back as its object's text (one
// it does not hold read back by `stored_object`). A reference that names none of the objects
// and cannot be read back is an error naming its digest.
Result<std::string> whole_document(const DocumentWithObjects& document,
                                   std::span<const std::span<const std::string_view>> paths);

// `document` with each object item of the array at `path` handed to `keep` (digest, object
// text) and put as its reference; `document` as it is when the scan finds no such array.
Result<std::string> keep_object_items(
    std::string_view document, std::span<const std::string_view> path,
    const std::function<Result<void>(std::string_view digest, std::string_view object)>& keep);

// `text` with each reference of the array at `path` replaced by what `object_text` gives for
// its digest; `object_text` must fail, never give a text whose digest is another.
Result<std::string> rebuild_object_items(
    std::string text, std::span<const std::string_view> path,
    const std::function<Result<std::string>(std::string_view digest)>& object_text);

// Calls `each` with the digest of every reference of the array at `path` of `text`; false
// when the scan cannot read the array plainly.
bool for_each_object_reference(std::string_view text, std::span<const std::string_view> path,
                               const std::function<void(std::string_view digest)>& each);

// The same for an array of [index, value] pairs at `path` (the items a list's changes give):
// each pair's value that is an object handed to `keep` and put as its reference, or put back.
Result<std::string> keep_object_pair_values(
    std::string_view document, std::span<const std::string_view> path,
    const std::function<Result<void>(std::string_view digest, std::string_view object)>& keep);
Result<std::string> rebuild_object_pair_values(
    std::string text, std::span<const std::string_view> path,
    const std::function<Result<std::string>(std::string_view digest)>& object_text);
bool for_each_object_pair_reference(std::string_view text, std::span<const std::string_view> path,
                                    const std::function<void(std::string_view digest)>& each);

// A long array member kept as a chain of chunks, for a list that each document of a series
// holds whole and the next extends: the chunks of its unchanged head are the same texts, so
// each is kept once however many documents hold it. A non-empty array written plainly (its
// items separated by single commas, as a canonical text is) as the value of the top-level
// member `key` is cut into runs of `kItemsPerChunk` items from its start; run k is kept as the
// chunk text {"items":[<the run's item texts>],"previous":<the digest of chunk k-1, or null>},
// and the document holds [{"item_chunks":"<digest of the last chunk>"}] in the array's place,
// every other byte as it was. Any other value (an empty array, one not written plainly, not
// an array) stays as it is, so a one-item array of that form is only ever a reference.
inline constexpr std::string_view kItemChunksReferencePrefix = "[{\"item_chunks\":\"";
inline constexpr std::size_t kItemsPerChunk = 32;

// Parts of a text, each a view into it with what stands in its place, in the text's order: the
// text with every part replaced is written once, at its own size.
struct TextReplacements {
  std::vector<std::pair<std::string_view, std::string>> parts;

  bool empty() const { return parts.empty(); }
  // Puts the parts in the text's order, whatever order they were found in.
  void sort();
  std::size_t size(std::string_view text) const;
  void write(std::string_view text, std::string& out) const;
  std::string applied(std::string_view text) const;
};

// `document` with the array of member `key` handed to `keep` chunk by chunk (digest, chunk
// text; first chunk first) and put as the reference to its last chunk; `document` as it is
// when the member holds no such array.
Result<std::string> keep_item_chunks(
    std::string_view document, std::string_view key,
    const std::function<Result<void>(std::string_view digest, std::string_view chunk)>& keep);
// The same handing the chunks to `keep`, with the array's place and its reference added to
// `into` instead of a new document.
Result<void> keep_item_chunks_into(
    std::string_view document, std::string_view key,
    const std::function<Result<void>(std::string_view digest, std::string_view chunk)>& keep,
    TextReplacements& into);

// `text` with the reference at member `key` replaced by the array its chain of chunks holds;
// `chunk_text` gives a chunk's text for its digest and must fail, never give a text whose
// digest is another; a chunk that does not read as one is `malformed`'s error for its digest.
Result<std::string> rebuild_item_chunks(
    std::string text, std::string_view key,
    const std::function<Result<std::string>(std::string_view digest)>& chunk_text,
    const std::function<OptimizerError(std::string_view digest)>& malformed);

// The digest of the last chunk `value` (a member's text) refers to when it is a chain's
// reference as `keep_item_chunks` writes it; none otherwise.
std::optional<std::string_view> item_chunks_digest(std::string_view value);
// The digest of the chunk before `chunk` in its chain, empty for the first; none when `chunk`
// is not a chunk's text as `keep_item_chunks` writes it.
std::optional<std::string_view> previous_chunk_digest(std::string_view chunk);

// A member kept in a column of its record's own row. A row whose column holds a member's
// canonical text may hold, in the record's text, the reference {"row_column":"<column>"} in
// that member's place, so that the row stores those bytes once; its reader puts the column's
// value back (`put_back_column`), and the record reads as it was written. A record text made
// whole (an older row, or one written by hand) reads as it stands.
std::string column_reference(std::string_view column);

// `member` made the value the text `column_value` holds when it is the reference to `column`;
// otherwise left as it is. A column value that does not read is the `Json` error.
Result<void> put_back_column(Json& member, std::string_view column, std::string_view column_value);

// A member kept inside another column's value. Where a row's column `column` holds an object
// whose member `member` is a value of the record the row stores, the record's text may hold the
// reference {"member":"<member>","row_column":"<column>"} in that value's place and the value's
// own column null, so that the row stores those bytes once.
std::string column_member_reference(std::string_view column, std::string_view member);
// Below this size a value a writer could keep as another column's member keeps its own column:
// the reference costs about as much.
inline constexpr std::size_t kColumnMemberBytes = 96;

// A column of a row and its text, for the length of one `put_back_from_row` call: the name is a
// string literal, the text the row's, as its statement gives it until its next step.
struct RowColumnText {
  std::string_view column;
  std::string_view text;
};
// `value` put back from its row when it is a reference to one of the row's columns: the value
// the column holds (`column_reference`) or a member of it (`column_member_reference`);
// otherwise left as it is. A column that does not read, or whose value lacks the member, is
// the `Json` error.
Result<void> put_back_from_row(Json& value, std::span<const RowColumnText> row);

// A member of a record and the column of its row that keeps it, both named by string literals,
// which outlast every table of them.
class RowColumn {
 public:
  consteval RowColumn(const char* member, const char* column) : member_(member), column_(column) {}
  std::string_view member() const { return member_; }
  std::string_view column() const { return column_; }

 private:
  std::string_view member_;
  std::string_view column_;
};

// Each member of `columns` that the object `record` holds put back from its column's text,
// `column_texts[i]` for `columns[i]` (`put_back_column`); a record that is not an object is
// left as it is.
Result<void> put_back_columns(Json& record, std::span<const RowColumn> columns,
                              std::span<const std::string_view> column_texts);

}  // namespace tavro_optimizer_platform
