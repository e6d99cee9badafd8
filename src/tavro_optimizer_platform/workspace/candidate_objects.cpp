// Candidate objects stored once by content (the workspace store's invariants 10 to 14).
#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

// Keeps a run's JSON objects in a table keyed by run and digest, so a text that recurs is held
// once and documents carry a reference instead. Storing functions pass objects to an inserter;
// rebuilding functions fetch them through a selector that hashes the text again before it goes
// back into a document. A scan of the run's checkpoints, changes and jobs collects the digests
// still referred to, and both the fault report and the release of unused objects rest on it, so
// nothing is deleted unless that scan read its rows plainly. Freed pages are then given back to
// the file system in small commits.
constexpr std::string_view kCreateObjectsTableSql =
    "CREATE TABLE IF NOT EXISTS candidate_objects (run_id TEXT NOT NULL, digest TEXT NOT NULL, "
    "object_json TEXT NOT NULL, PRIMARY KEY (run_id, digest), FOREIGN KEY (run_id) REFERENCES "
    "optimization_runs (run_id) ON DELETE CASCADE)";

// `cause` is appended directly after the digest, so a caller that has one brings its own separator
// ("; ..."), and one that has none passes an empty text.
OptimizerError object_missing(std::string_view run_id, std::string_view row,
                              std::string_view digest, std::string_view cause) {
  return OptimizerError::Sqlite{SqliteError{
      .code = 11,
      .message = fmt::format("candidate object of run_id={} in {} is missing: sha256 {}{}",
                             quoted_value(run_id), row, digest, cause)}};
}

// A different error category from a missing object: here the row exists, but hashing its text
// gives another digest.
OptimizerError object_unreadable(std::string_view run_id, std::string_view row,
                                 std::string_view digest) {
  return OptimizerError::json(JsonError(fmt::format(
      "candidate object of run_id={} in {} does not read: sha256 {} is not the digest of its "
      "stored text",
      quoted_value(run_id), row, digest)));
}

// Calls `each` with the digest of every reference a job's payload holds; false when a member
// that may hold references does not read plainly. A member that is absent, or holds neither an
// array nor an object (a request's null parent), holds none.
bool job_object_references(std::string_view text,
                           const std::function<void(std::string_view digest)>& each) {
  // Digests found on earlier paths have already gone to `each` when a later path makes this return
  // false, so a false result means the collected set may be incomplete, not that it is empty.
  for (const auto path : kJobObjectPaths) {
    std::string_view at = text;
    bool present = true;
    for (std::string_view key : path) {
      // A value that is not an object has no members, so stepping into it counts as absent and the
      // path is skipped rather than reported as unreadable.
      const TopLevelMember member =
          at.starts_with('{') ? top_level_member(at, key)
                              : TopLevelMember{.kind = TopLevelMember::Kind::Absent, .value = {}};
      if (member.kind == TopLevelMember::Kind::Absent) {
        present = false;
        break;
      }
      // Neither absent nor found means the member could not be read plainly. Skipping it could
      // hide a reference, and the object behind it would then look unused.
      if (member.kind != TopLevelMember::Kind::Found) return false;
      at = member.value;
    }
    // The descent only decides whether there is something to walk; the walk below starts again
    // from the whole text with the full path. A scalar here, such as null, ends this path without
    // an error.
    if (!present || !(at.starts_with('[') || at.starts_with('{'))) continue;
    if (!for_each_object_reference(text, path, each)) return false;
  }
  return true;
}

}  // namespace

namespace {

// The statement that stores one candidate object, made on its first use.
class CandidateObjectInsert {
 public:
  // Holds a reference and a view, not copies: the connection and the run id's text must outlive
  // the inserter. The functions here keep it as a local for the length of one call.
  CandidateObjectInsert(SqliteConnection& connection, std::string_view run_id)
      : connection_(connection), run_id_(run_id) {}

  // Stores one object under the digest given, without hashing it here. Because of OR IGNORE, a
  // second object with the same run and digest leaves the first row as it is and still succeeds,
  // so callers need not look for duplicates first. `insert_` is set only once the table and the
  // statement both exist, so a failed first call is tried again in full by the next.
  Result<void> keep(std::string_view digest, std::string_view object) {
    if (!insert_) {
      // Made by the first object: an older file stays as it is until then. Run every time,
      // as a write that made it may have been rolled back since.
      TAVRO_TRY_VOID(connection_.execute(kCreateObjectsTableSql));
      insert_ = TAVRO_TRY(connection_.prepare(
          "INSERT OR IGNORE INTO candidate_objects (run_id, digest, object_json) VALUES "
          "(?1, ?2, ?3)"));
    }
    // The statement is used again for each object, and SQLite refuses new bindings on a statement
    // that has been stepped and not reset.
    TAVRO_TRY_VOID(insert_->reset());
    TAVRO_TRY_VOID(insert_->bind(1, run_id_));
    TAVRO_TRY_VOID(insert_->bind(2, digest));
    // Bound and run within this one call, so the caller's text has to last only until keep()
    // returns; store_candidate_items_on relies on this when it clears and refills its buffer.
    TAVRO_TRY_VOID(insert_->bind_unowned(3, object));
    return insert_->run();
  }

 private:
  SqliteConnection& connection_;
  std::string_view run_id_;
  std::optional<SqliteStatement> insert_;
};

}  // namespace

// Returns the document's new text and leaves `document` itself unchanged. The objects are written
// to the table while the walk is under way, so a caller that wants them and its own row to stand
// or fall together needs a transaction around both.
Result<std::string> store_candidate_objects_on(SqliteConnection& connection,
                                               std::string_view run_id, std::string_view document,
                                               std::span<const std::string_view> path) {
  CandidateObjectInsert insert(connection, run_id);
  return keep_object_items(document, path,
                           [&](std::string_view digest, std::string_view object) {
                             return insert.keep(digest, object);
                           });
}

// Builds the array's text item by item, so only one whole item is in memory at a time beside the
// shortened output. `whole_bytes` counts what the array would measure with its objects written
// out.
Result<StoredItemList> store_candidate_items_on(
    SqliteConnection& connection, std::string_view run_id, std::size_t count,
    const std::function<Result<void>(std::size_t index, std::string& out)>& write_item) {
  CandidateObjectInsert insert(connection, run_id);
  // The 2 stands for the two brackets. For the items {"a":1} and 5 the count goes 2, 9, 10 for the
  // comma, 11, which is the length of [{"a":1},5], however long the reference written in place of
  // the first item is.
  StoredItemList out{.text = "[", .whole_bytes = 2};
  std::string item;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      out.text.push_back(',');
      out.whole_bytes += 1;
    }
    // `write_item` gets an empty buffer each time; anything left from the item before would become
    // part of this one's text and digest.
    item.clear();
    TAVRO_TRY_VOID(write_item(i, item));
    out.whole_bytes += item.size();
    // As `keep_object_items` puts them: an object by its reference, any other item as it is.
    if (!item.starts_with('{')) {
      out.text += item;
      continue;
    }
    // The digest is taken from exactly the text that is stored. Readers hash the stored text and
    // compare, so any change to the item between these two lines would make it unreadable later.
    const std::string digest = object_digest(item);
    TAVRO_TRY_VOID(insert.keep(digest, item));
    out.text += object_reference(digest);
  }
  out.text.push_back(']');
  return out;
}

// For objects whose digests the caller has already worked out. They are stored as given, so each
// digest has to be that of its text, or reading the object back fails.
Result<void> keep_candidate_objects_on(SqliteConnection& connection, std::string_view run_id,
                                       std::span<const CandidateObjectText> objects) {
  CandidateObjectInsert insert(connection, run_id);
  for (const CandidateObjectText& object : objects)
    TAVRO_TRY_VOID(insert.keep(object.digest, object.text));
  return {};
}

namespace {

// The statement that reads one candidate object back, checked against its digest, made on its
// first use; a missing or unreadable object is the error naming the run, `row` and the digest.
class CandidateObjectSelect {
 public:
  CandidateObjectSelect(SqliteConnection& connection, std::string_view run_id, std::string_view row)
      : connection_(connection), run_id_(run_id), row_(row) {}

  // Unlike WorkspaceStore::stored_candidate_object, which answers an absent object with an empty
  // optional, this makes absence an error: a document that refers to the object cannot be rebuilt
  // without it.
  Result<std::string> text(std::string_view digest) {
    if (!select_) {
      // Preparing fails if the table does not exist, for one. That is reported as the object being
      // missing, with the underlying error added as the cause, and `select_` stays empty.
      auto prepared = connection_.prepare(
          "SELECT object_json FROM candidate_objects WHERE run_id = ?1 AND digest = ?2");
      if (!prepared)
        return fail(object_missing(run_id_, row_, digest, "; " + prepared.error().to_string()));
      select_.emplace(std::move(*prepared));
    }
    // After a successful read the statement still stands on its row, so it is reset before the
    // next digest is bound.
    TAVRO_TRY_VOID(select_->reset());
    TAVRO_TRY_VOID(select_->bind(1, run_id_));
    TAVRO_TRY_VOID(select_->bind(2, digest));
    if (!TAVRO_TRY(select_->step())) return fail(object_missing(run_id_, row_, digest, ""));
    // Copied at once, because SQLite's column text is valid only until the statement is stepped or
    // reset again, which the next call does.
    std::string object(TAVRO_TRY(select_->column_text(0)));
    // Checked on each read, so altered text is turned away here instead of being spliced into a
    // document.
    if (sha256_text(object) != digest) return fail(object_unreadable(run_id_, row_, digest));
    return object;
  }

 private:
  SqliteConnection& connection_;
  // Views only: the run id and the row name must outlive the selector.
  std::string_view run_id_;
  std::string_view row_;
  std::optional<SqliteStatement> select_;
};

// The record text's "snapshot" member, when it has one.
std::optional<std::string_view> snapshot_member(std::string_view record_text) {
  // The result is a view into `record_text`, and rebuild_snapshot_list_chunks_on works out the
  // member's offset from that. A member that does not read plainly gives the same empty result as
  // an absent one.
  const TopLevelMember snapshot = top_level_member(record_text, "snapshot");
  if (snapshot.kind != TopLevelMember::Kind::Found) return std::nullopt;
  return snapshot.value;
}

}  // namespace

Result<std::string> rebuild_candidate_objects_on(SqliteConnection& connection,
                                                 std::string_view run_id, std::string_view row,
                                                 std::string text,
                                                 std::span<const std::string_view> path) {
  // The selector's statement serves all references of this text, and `row` is there only to name
  // the document in errors.
  CandidateObjectSelect select(connection, run_id, row);
  return rebuild_object_items(std::move(text), path,
                              [&](std::string_view digest) { return select.text(digest); });
}

namespace {
bool array_member_present(std::string_view text, std::span<const std::string_view> path);
}  // namespace

Result<std::string> store_changes_objects_on(SqliteConnection& connection, std::string_view run_id,
                                             std::string_view changes) {
  // One inserter for both walks below, so the table and the statement are made at most once per
  // call.
  CandidateObjectInsert insert(connection, run_id);
  auto keep = [&](std::string_view digest, std::string_view object) {
    return insert.keep(digest, object);
  };
  // Only a path the text holds is walked: a walk that finds nothing copies the whole text.
  std::optional<std::string> kept;
  if (array_member_present(changes, kChangesMembersObjectsPath))
    kept = TAVRO_TRY(keep_object_items(changes, kChangesMembersObjectsPath, keep));
  // The second walk has to read the first one's output where there is one; starting again from
  // `changes` would lose the references already put in. `current` may point into `kept`, which
  // therefore must not be moved or changed before the last walk is done.
  const std::string_view current = kept ? std::string_view(*kept) : changes;
  if (!array_member_present(current, kChangesItemsObjectsPath))
    return kept ? std::move(*kept) : std::string(changes);
  return keep_object_pair_values(current, kChangesItemsObjectsPath, keep);
}

// Shared so that a changes row is named the same way wherever it turns up in an error: the fixed
// words, the quoted kind, then the sequence number.
std::string checkpoint_changes_row_name(std::string_view checkpoint_kind, std::uint64_t sequence) {
  return fmt::format("checkpoint changes {} {}", quoted_value(checkpoint_kind), sequence);
}

Result<std::string> rebuild_changes_objects_on(SqliteConnection& connection,
                                               std::string_view run_id, std::string_view row,
                                               std::string changes) {
  CandidateObjectSelect select(connection, run_id, row);
  auto text = [&](std::string_view digest) { return select.text(digest); };
  // The same two paths as in store_changes_objects_on, each pass working on the text the one
  // before returned. Here they are not checked for presence first.
  changes = TAVRO_TRY(rebuild_object_items(std::move(changes), kChangesMembersObjectsPath, text));
  return rebuild_object_pair_values(std::move(changes), kChangesItemsObjectsPath, text);
}

// Stores the chunks but does not alter the snapshot: the caller gets the replacements and applies
// them to the text itself. Their positions belong to this exact snapshot text.
Result<TextReplacements> store_snapshot_list_chunks_on(SqliteConnection& connection,
                                                       std::string_view run_id,
                                                       std::string_view snapshot) {
  CandidateObjectInsert insert(connection, run_id);
  TextReplacements lists;
  for (std::string_view key : kChunkedSnapshotLists) {
    const TopLevelMember member = top_level_member(snapshot, key);
    if (member.kind != TopLevelMember::Kind::Found) continue;
    const auto items = top_level_items(member.value);
    // Only a list longer than one chunk is split. With a chunk size of 100, a list of 100 items
    // stays in place and one of 101 is chunked. A value whose items cannot be listed is left as it
    // is too.
    if (!items || items->size() <= kItemsPerChunk) continue;
    TAVRO_TRY_VOID(keep_item_chunks_into(
        snapshot, key,
        [&](std::string_view digest, std::string_view chunk) { return insert.keep(digest, chunk); },
        lists));
  }
  // The replacements were added in the order of the key table, which need not be the order in
  // which the lists stand in the snapshot.
  lists.sort();
  return lists;
}

Result<std::string> rebuild_snapshot_list_chunks_on(SqliteConnection& connection,
                                                    std::string_view run_id, std::string_view row,
                                                    std::string record_text) {
  // A quick test that spares texts without chunked lists any parsing. The prefix might also stand
  // somewhere outside the lists, so a hit only means that the closer look below is needed.
  if (record_text.find(kItemChunksReferencePrefix) == std::string::npos) return record_text;
  const std::optional<std::string_view> snapshot = snapshot_member(record_text);
  if (!snapshot) return record_text;
  CandidateObjectSelect select(connection, run_id, row);
  // A copy, because each pass consumes its input, while `record_text` has to stay untouched until
  // the splice at the end: `snapshot` points into it.
  std::string whole(*snapshot);
  for (std::string_view key : kChunkedSnapshotLists)
    whole = TAVRO_TRY(rebuild_item_chunks(
        std::move(whole), key, [&](std::string_view digest) { return select.text(digest); },
        [&](std::string_view digest) {
          // Used when an object is found under the digest but is not a chunk of this list; a
          // missing object or a wrong digest is reported by the selector instead.
          return OptimizerError::json(JsonError(fmt::format(
              "candidate object of run_id={} in {} does not read: sha256 {} is not a chunk of "
              "the list {}",
              quoted_value(run_id), row, digest, quoted_value(key))));
        }));
  // Splices the rebuilt snapshot in by offset. In {"a":1,"snapshot":{}} the member's value begins
  // at 18 and is 2 bytes long, so a rebuilt text of 10 bytes gives 21 - 2 + 10 = 29 bytes: the
  // first 18, the new 10 and the closing brace from 20 on.
  const auto begin = static_cast<std::size_t>(snapshot->data() - record_text.data());
  std::string out;
  out.reserve(record_text.size() - snapshot->size() + whole.size());
  out.append(record_text, 0, begin).append(whole).append(record_text, begin + snapshot->size());
  return out;
}

Result<std::string> WorkspaceStore::store_candidate_objects(
    std::string_view run_id, std::string_view document, std::span<const std::string_view> path) {
  return store_candidate_objects_on(connection_, run_id, document, path);
}

Result<std::string> WorkspaceStore::rebuild_candidate_objects(
    std::string_view run_id, std::string_view row, std::string text,
    std::span<const std::string_view> path) {
  return rebuild_candidate_objects_on(connection_, run_id, row, std::move(text), path);
}

// Undoes both ways of shortening a checkpoint: object references are put back first, then the
// chunked lists in the text that results. Errors from either step name the same checkpoint row.
Result<std::string> WorkspaceStore::whole_checkpoint_text(std::string_view run_id,
                                                          std::string_view checkpoint_id,
                                                          std::string stored_text) {
  const std::string row = fmt::format("checkpoint {}", quoted_value(checkpoint_id));
  return rebuild_snapshot_list_chunks_on(
      connection_, run_id, row,
      TAVRO_TRY(rebuild_candidate_objects(run_id, row, std::move(stored_text), kCheckpointObjectsPath)));
}

namespace {

// Every digest the run's rows refer to, each with the first row that refers to it (the rows of
// invariants 10, 13 and 14), and the rows whose references do not read plainly.
struct ObjectReferences {
  // The transparent comparison lets release_unused_candidate_objects look up a digest by view,
  // without making a string for each stored row.
  std::map<std::string, std::string, std::less<>> used;  // digest -> the row that names it
  // While this is not empty, `used` may lack digests, so it must not serve as grounds for
  // deleting.
  std::vector<std::string> unreadable_rows;
};

Result<bool> has_objects_table(SqliteConnection& connection);

Result<bool> has_table(SqliteConnection& connection, std::string_view name) {
  // Asks the schema first, because preparing a statement on a table that does not exist is an
  // error in SQLite. Only tables count, not views or indexes.
  auto table = TAVRO_TRY(
      connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  TAVRO_TRY_VOID(table.bind(1, name));
  return TAVRO_TRY(table.step());
}

// Whether the text holds a value at `path` (each key of it present).
bool array_member_present(std::string_view text, std::span<const std::string_view> path) {
  // Despite the name, the value's type is not looked at. For the path a, b the text
  // {"a":{"b":null}} gives true, while {"a":[]} gives false, since an array has no member b.
  std::string_view at = text;
  for (std::string_view key : path) {
    const TopLevelMember member = at.starts_with('{')
                                      ? top_level_member(at, key)
                                      : TopLevelMember{.kind = TopLevelMember::Kind::Absent, .value = {}};
    if (member.kind == TopLevelMember::Kind::Absent) return false;
    // A member that does not read plainly counts as present, so that the caller goes on to walk
    // the path and the trouble shows there instead of being passed over.
    if (member.kind != TopLevelMember::Kind::Found) return true;
    at = member.value;
  }
  return true;
}

// Calls `each` with the digest of every chunk of the snapshot's lists that `record_text` refers
// to, the last of each chain first; false when a chunk present does not read as one. A chunk
// that is missing ends its chain's walk: the caller finds it missing.
Result<bool> note_list_chunks(SqliteConnection& connection, std::string_view run_id,
                              std::string_view record_text,
                              const std::function<void(std::string_view digest)>& each) {
  const std::optional<std::string_view> snapshot = snapshot_member(record_text);
  if (!snapshot) return true;
  std::optional<SqliteStatement> select;
  for (std::string_view key : kChunkedSnapshotLists) {
    const TopLevelMember member = top_level_member(*snapshot, key);
    if (member.kind != TopLevelMember::Kind::Found) continue;
    // The list's stored value names only its last chunk, and each chunk names the one before. With
    // chunks c1, c2 and c3 the value leads to c3, then c2, then c1, whose previous digest is empty
    // and ends the loop.
    const std::optional<std::string_view> last = item_chunks_digest(member.value);
    if (!last) continue;
    if (!select && TAVRO_TRY(has_objects_table(connection)))
      select = TAVRO_TRY(connection.prepare(
          "SELECT object_json FROM candidate_objects WHERE run_id = ?1 AND digest = ?2"));
    std::string digest(*last);
    // A chain is as long as its list over the chunk size; a cycle would be a digest collision.
    for (std::set<std::string, std::less<>> seen; !digest.empty() && seen.insert(digest).second;) {
      // Noted before the lookup, so a chunk that is not stored, or a table that does not exist,
      // still leaves its digest among those referred to and is later found missing.
      each(digest);
      if (!select) break;
      TAVRO_TRY_VOID(select->reset());
      TAVRO_TRY_VOID(select->bind(1, run_id));
      TAVRO_TRY_VOID(select->bind(2, digest));
      if (!TAVRO_TRY(select->step())) break;
      const std::optional<std::string_view> previous =
          previous_chunk_digest(TAVRO_TRY(select->column_text(0)));
      // No value means the text is not a chunk, which makes the row unreadable; an empty value is
      // the ordinary start of a chain. Taking one for the other would hide the earlier chunks from
      // the scan.
      if (!previous) return false;
      // Copied out of the column's text before the next round resets the statement.
      digest = std::string(*previous);
    }
  }
  return true;
}

// Reads checkpoints, then changes, then jobs, so a digest used in several places is named by the
// first in that order. Rows that do not read are collected, not returned as an error; only a
// failing statement ends the scan. release_unused_candidate_objects calls this inside its own
// transaction, so the one begun here can be a nested one.
Result<ObjectReferences> referenced_candidate_objects(SqliteConnection& connection,
                                                      std::string_view run_id) {
  // The rows are read in several statements: one snapshot of them (nothing is written in it).
  auto read = TAVRO_TRY(SqliteTransaction::begin(connection, SqliteTransactionKind::Deferred));
  ObjectReferences references;
  // try_emplace keeps the first row noted for a digest. The returned function refers to the row's
  // name without copying it, so it must be used up while that string lives, as the loops below do
  // within one round.
  auto note = [&](const std::string& row) {
    return [&references, &row](std::string_view digest) {
      references.used.try_emplace(std::string(digest), row);
    };
  };
  {
    // The ids in order first, then each row's documents by its key: sorted with its columns, a
    // long run's rows (snapshots of megabytes each) went through the sorter's memory whole.
    std::vector<std::string> ids;
    auto order = TAVRO_TRY(connection.prepare(
        "SELECT checkpoint_id FROM checkpoints WHERE run_id = ?1 "
        "ORDER BY sequence_number, checkpoint_id"));
    TAVRO_TRY_VOID(order.bind(1, run_id));
    while (TAVRO_TRY(order.step())) ids.emplace_back(TAVRO_TRY(order.column_text(0)));
    auto rows = TAVRO_TRY(connection.prepare(
        "SELECT checkpoint_json, snapshot_json FROM checkpoints WHERE run_id = ?1 AND "
        "checkpoint_id = ?2"));
    for (const std::string& id : ids) {
      TAVRO_TRY_VOID(rows.reset());
      TAVRO_TRY_VOID(rows.bind(1, run_id));
      TAVRO_TRY_VOID(rows.bind(2, id));
      if (!TAVRO_TRY(rows.step())) continue;
      const std::string row = fmt::format("checkpoint {}", quoted_value(id));
      const std::string_view checkpoint = TAVRO_TRY(rows.column_text(0));
      // The search for the prefix saves parsing a large document that holds no reference.
      bool plain = checkpoint.find(kObjectReferencePrefix) == std::string_view::npos ||
                   for_each_object_reference(checkpoint, kCheckpointObjectsPath, note(row));
      const std::string_view snapshot = TAVRO_TRY(rows.column_text(1));
      // The walk stands before `&& plain` on purpose: the other way round, an unreadable
      // checkpoint text would skip the snapshot and its digests would not be noted.
      if (snapshot.find(kObjectReferencePrefix) != std::string_view::npos)
        plain = for_each_object_reference(snapshot, kSnapshotObjectsPath, note(row)) && plain;
      if (checkpoint.find(kItemChunksReferencePrefix) != std::string_view::npos)
        plain = TAVRO_TRY(note_list_chunks(connection, run_id, checkpoint, note(row))) && plain;
      // One entry per checkpoint, however many of its documents failed.
      if (!plain) references.unreadable_rows.push_back(row);
    }
  }
  if (TAVRO_TRY(has_table(connection, "checkpoint_changes"))) {
    // A chain's changes, between two rest points (invariant 6).
    auto rows = TAVRO_TRY(connection.prepare(
        "SELECT checkpoint_kind, sequence_number, changes_json FROM checkpoint_changes WHERE "
        "run_id = ?1 AND instr(changes_json, '{\"candidate_object\":\"') > 0 ORDER BY "
        "checkpoint_kind, sequence_number"));
    // The statement's instr test keeps rows without a reference from being fetched at all. It has
    // to match how a reference begins in the stored text, spaces included; a row it missed would
    // have its objects taken for unused.
    TAVRO_TRY_VOID(rows.bind(1, run_id));
    while (TAVRO_TRY(rows.step())) {
      const auto sequence = static_cast<std::uint64_t>(TAVRO_TRY(rows.column_int64(1)));
      const std::string row = checkpoint_changes_row_name(TAVRO_TRY(rows.column_text(0)), sequence);
      const std::string_view changes = TAVRO_TRY(rows.column_text(2));
      bool plain = true;
      // Each path is walked only if the text holds it, so a changes row with just one of the two
      // is not counted as unreadable.
      if (array_member_present(changes, kChangesMembersObjectsPath))
        plain = for_each_object_reference(changes, kChangesMembersObjectsPath, note(row));
      if (array_member_present(changes, kChangesItemsObjectsPath))
        plain = for_each_object_pair_reference(changes, kChangesItemsObjectsPath, note(row)) && plain;
      if (!plain) references.unreadable_rows.push_back(row);
    }
  }
  {
    // A completed proposer job's summary of every candidate, a pending one's request
    // (invariants 13 and 14).
    auto rows = TAVRO_TRY(connection.prepare(
        "SELECT job_id, payload_json FROM optimizer_jobs WHERE run_id = ?1 AND "
        "instr(payload_json, '{\"candidate_object\":\"') > 0 ORDER BY job_id"));
    // Filtered by the same opening text as the changes rows. Unlike that table, optimizer_jobs is
    // not looked up first, so the scan fails if it does not exist.
    TAVRO_TRY_VOID(rows.bind(1, run_id));
    while (TAVRO_TRY(rows.step())) {
      const std::string row =
          fmt::format("optimizer job {}", quoted_value(TAVRO_TRY(rows.column_text(0))));
      if (!job_object_references(TAVRO_TRY(rows.column_text(1)), note(row)))
        references.unreadable_rows.push_back(row);
    }
  }
  return references;
}

Result<bool> has_objects_table(SqliteConnection& connection) {
  return has_table(connection, "candidate_objects");
}

}  // namespace

// Tells only whether a row exists; the stored text is not hashed, so true does not mean it can be
// read back.
Result<bool> WorkspaceStore::has_candidate_object(std::string_view run_id,
                                                  std::string_view digest) {
  if (!TAVRO_TRY(has_objects_table(connection_))) return false;
  auto select = TAVRO_TRY(connection_.prepare(
      "SELECT 1 FROM candidate_objects WHERE run_id = ?1 AND digest = ?2"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  TAVRO_TRY_VOID(select.bind(2, digest));
  return select.step();
}

Result<std::optional<std::string>> WorkspaceStore::stored_candidate_object(
    std::string_view run_id, std::string_view digest, std::string_view row) {
  // Without the table nothing can be stored yet, which is an ordinary "not there" and not a
  // failure.
  if (!TAVRO_TRY(has_objects_table(connection_))) return std::optional<std::string>();
  auto select = TAVRO_TRY(connection_.prepare(
      "SELECT object_json FROM candidate_objects WHERE run_id = ?1 AND digest = ?2"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  TAVRO_TRY_VOID(select.bind(2, digest));
  if (!TAVRO_TRY(select.step())) return std::optional<std::string>();
  std::string object(TAVRO_TRY(select.column_text(0)));
  // Text that does not match its digest is an error and not an empty result, so a caller cannot
  // take a damaged object for an absent one.
  if (sha256_text(object) != digest) return fail(object_unreadable(run_id, row, digest));
  return std::optional<std::string>(std::move(object));
}

// Goes on past each fault and returns the whole list: unreadable rows first, then digests in
// sorted order, each digest once under the first row that refers to it. Only a failing statement
// makes the call itself fail.
Result<std::vector<CandidateObjectFault>> WorkspaceStore::candidate_object_faults(
    std::string_view run_id) {
  const bool has_objects = TAVRO_TRY(has_objects_table(connection_));
  // Without the table no row was stored with references, unless one was written by hand.
  const ObjectReferences references = TAVRO_TRY(referenced_candidate_objects(connection_, run_id));
  std::vector<CandidateObjectFault> faults;
  for (const std::string& row : references.unreadable_rows)
    faults.push_back(CandidateObjectFault{
        .row = row,
        .digest = {},
        .kind = CandidateObjectFault::Kind::RowUnreadable,
        .message = fmt::format("candidate object references of run_id={} in {} do not read",
                               quoted_value(run_id), row)});
  std::optional<SqliteStatement> select;
  if (has_objects)
    select = TAVRO_TRY(connection_.prepare(
        "SELECT object_json FROM candidate_objects WHERE run_id = ?1 AND digest = ?2"));
  for (const auto& [digest, row] : references.used) {
    // Starts as missing and is changed only when a row is found, so without the table each digest
    // referred to is reported as missing.
    std::optional<CandidateObjectFault::Kind> kind = CandidateObjectFault::Kind::Missing;
    if (select) {
      TAVRO_TRY_VOID(select->reset());
      TAVRO_TRY_VOID(select->bind(1, run_id));
      TAVRO_TRY_VOID(select->bind(2, digest));
      if (TAVRO_TRY(select->step()))
        kind = sha256_text(TAVRO_TRY(select->column_text(0))) == digest
                   ? std::nullopt
                   : std::optional(CandidateObjectFault::Kind::Unreadable);
    }
    if (!kind) continue;
    // Takes its message from the same functions as the reading path, so a fault reads like the
    // error a rebuild would give.
    const OptimizerError error = *kind == CandidateObjectFault::Kind::Missing
                                     ? object_missing(run_id, row, digest, "")
                                     : object_unreadable(run_id, row, digest);
    faults.push_back(CandidateObjectFault{
        .row = row, .digest = digest, .kind = *kind, .message = error.to_string()});
  }
  return faults;
}

namespace {

// Deletes whatever it is given and opens no transaction; both callers run it inside one of theirs.
// A digest that is no longer stored removes nothing and is not an error.
Result<void> delete_candidate_objects(SqliteConnection& connection, std::string_view run_id,
                                      std::span<const std::string> digests) {
  auto remove = TAVRO_TRY(
      connection.prepare("DELETE FROM candidate_objects WHERE run_id = ?1 AND digest = ?2"));
  for (const std::string& digest : digests) {
    TAVRO_TRY_VOID(remove.reset());
    TAVRO_TRY_VOID(remove.bind(1, run_id));
    TAVRO_TRY_VOID(remove.bind(2, digest));
    TAVRO_TRY_VOID(remove.run());
  }
  return {};
}

}  // namespace

// Deletes the run's objects that no row refers to and returns how many. An object that is referred
// to but missing or damaged is an error, raised before anything is deleted. Called outside a
// transaction, it deletes in pieces with a commit each, so a later failure leaves the earlier
// pieces deleted, and another call finds the rest.
Result<std::uint64_t> WorkspaceStore::release_unused_candidate_objects(std::string_view run_id) {
  if (!TAVRO_TRY(has_objects_table(connection_))) return std::uint64_t{0};
  // Has to be asked before the transaction below begins, since afterwards the answer would be yes
  // in both cases.
  const bool own_transactions = !connection_.in_transaction();
  std::vector<std::string> unused;
  // Runs in step with `unused`: the same index means the same object.
  std::vector<std::uint64_t> unused_bytes;  // of each unused object's text
  {
    // Immediate takes SQLite's write lock at the start, so no other connection can change the rows
    // between the scan and the pass over the stored objects.
    auto transaction =
        TAVRO_TRY(SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate));
    // Every digest a row of the run refers to; a row the scan cannot read plainly keeps them all.
    const ObjectReferences references =
        TAVRO_TRY(referenced_candidate_objects(connection_, run_id));
    if (!references.unreadable_rows.empty()) return std::uint64_t{0};
    const auto& used = references.used;
    // Each object a row refers to is checked as it is passed: the run's end is the last reader
    // of the rows no step reads again (a completed proposer job's).
    std::size_t found = 0;
    {
      auto stored = TAVRO_TRY(connection_.prepare(
          "SELECT digest, object_json FROM candidate_objects WHERE run_id = ?1"));
      TAVRO_TRY_VOID(stored.bind(1, run_id));
      while (TAVRO_TRY(stored.step())) {
        const std::string_view digest = TAVRO_TRY(stored.column_text(0));
        const auto user = used.find(digest);
        if (user == used.end()) {
          unused.emplace_back(digest);
          // Only the size is kept, to measure the pieces later; holding the texts could take as
          // much memory as the objects themselves.
          unused_bytes.push_back(TAVRO_TRY(stored.column_text(1)).size());
          continue;
        }
        if (sha256_text(TAVRO_TRY(stored.column_text(1))) != digest)
          return fail(object_unreadable(run_id, user->second, digest));
        ++found;
      }
    }
    // Run and digest are the table's key, so `found` counts distinct digests. With 3 referred to
    // and 2 found, one is missing, and only then is a second pass made to learn which. It reports
    // the first missing one in digest order.
    if (found < used.size()) {
      std::set<std::string, std::less<>> stored_digests;
      auto stored = TAVRO_TRY(
          connection_.prepare("SELECT digest FROM candidate_objects WHERE run_id = ?1"));
      TAVRO_TRY_VOID(stored.bind(1, run_id));
      while (TAVRO_TRY(stored.step())) stored_digests.emplace(TAVRO_TRY(stored.column_text(0)));
      for (const auto& [digest, row] : used)
        if (!stored_digests.contains(digest)) return fail(object_missing(run_id, row, digest, ""));
    }
    // Inside a caller's transaction the deletes are that transaction's.
    if (!own_transactions) {
      // The caller decides when to commit, so the deletes are not split into pieces here and the
      // log is not folded.
      TAVRO_TRY_VOID(delete_candidate_objects(connection_, run_id, unused));
      TAVRO_TRY_VOID(transaction.commit());
      return static_cast<std::uint64_t>(unused.size());
    }
    // Ends the scan's transaction without deletes, so that each piece below can commit on its own.
    TAVRO_TRY_VOID(transaction.commit());
  }
  // At least 1, since a piece of 0 objects would leave `end` at `at` and the loop would not move
  // on.
  const std::size_t piece = std::max<std::uint64_t>(1, bounded_write_sizes().released_objects);
  const std::uint64_t piece_bytes = bounded_write_sizes().released_object_bytes;
  for (std::size_t at = 0, end = 0; at < unused.size(); at = end) {
    std::uint64_t bytes = 0;
    // A piece ends at the object count or once its bytes reach the limit, and the object that
    // crosses the limit still belongs to it. With a limit of 100 bytes, sizes 60, 60 and 10 make
    // the pieces {60, 60} and {10}. `end == at` lets the first object in whatever the limit is, so
    // each round deletes something.
    for (end = at; end < unused.size() && end - at < piece && (end == at || bytes < piece_bytes);
         ++end)
      bytes += unused_bytes[end];
    const std::span<const std::string> part(unused.data() + at, end - at);
    auto transaction =
        TAVRO_TRY(SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate));
    TAVRO_TRY_VOID(delete_candidate_objects(connection_, run_id, part));
    TAVRO_TRY_VOID(transaction.commit());
    // The log is folded after each commit instead of once after the last. A result of false is
    // passed over and the deletes go on, while an error ends the call.
    TAVRO_TRY(fold_log());
  }
  return static_cast<std::uint64_t>(unused.size());
}

namespace {

Result<std::uint64_t> free_pages(SqliteConnection& connection) {
  auto free = TAVRO_TRY(connection.prepare("PRAGMA freelist_count"));
  if (!TAVRO_TRY(free.step())) return std::uint64_t{0};
  // No row, or a negative count, is taken as no free pages, which ends the reclaiming early
  // instead of wrapping round to a huge unsigned number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, TAVRO_TRY(free.column_int64(0))));
}

}  // namespace

BoundedWriteSizes& bounded_write_sizes() {
  // One set of sizes for the whole process, handed out by reference so that it can be changed.
  // Releasing and reclaiming read it as they start their pieces, so a change counts from the next
  // call.
  static BoundedWriteSizes sizes;
  return sizes;
}

Result<bool> WorkspaceStore::fold_log(bool wait_for_readers) {
  return connection_.fold_log(wait_for_readers);
}

Result<void> WorkspaceStore::reclaim_at_commits(bool at_commits) {
  std::int64_t mode = 0;
  {
    // Read in a block of its own, so the statement is gone before the mode is set below. If it
    // gives no row, `mode` stays 0 and nothing is changed.
    auto statement = TAVRO_TRY(connection_.prepare("PRAGMA auto_vacuum"));
    if (TAVRO_TRY(statement.step())) mode = TAVRO_TRY(statement.column_int64(0));
  }
  // In SQLite's auto_vacuum setting 1 is full, which gives free pages back at each commit, and 2
  // is incremental, which waits for a request such as reclaim_free_pages.
  const std::int64_t wanted = at_commits ? 1 : 2;
  // From mode 0, none, SQLite cannot switch an existing database without a full VACUUM, so such a
  // file is left alone. Between 1 and 2 it can switch at any time.
  if (mode == 0 || mode == wanted) return {};
  return connection_.execute(at_commits ? "PRAGMA auto_vacuum = FULL"
                                        : "PRAGMA auto_vacuum = INCREMENTAL");
}

// Returns the number of pages still free, so 0 means that all were given back. More than 0 is not
// an error: the file may not support it, or the log could not be folded.
Result<std::uint64_t> WorkspaceStore::reclaim_free_pages() {
  // Without free pages it writes nothing, so a tidy file costs no commit.
  std::uint64_t left = TAVRO_TRY(free_pages(connection_));
  if (left == 0) return left;
  if (connection_.in_transaction()) {
    // Inside a caller's transaction there can be no commits between pieces, so the whole free list
    // is asked for at once. The statement is stepped to its end, as a single step need not finish
    // the work.
    auto statement = TAVRO_TRY(connection_.prepare("PRAGMA incremental_vacuum"));
    while (TAVRO_TRY(statement.step())) {
    }
    return free_pages(connection_);
  }
  // The lower bound of 1 matters: SQLite takes incremental_vacuum(0) as a request for the whole
  // free list, which would undo the division into pieces.
  const std::string piece = "PRAGMA incremental_vacuum(" +
                            std::to_string(std::max<std::uint64_t>(1, bounded_write_sizes().reclaim_pages)) +
                            ")";
  // The log starts empty, so that each piece's is all it holds.
  bool folded = TAVRO_TRY(fold_log(true));
  // With 250 free pages and pieces of 100, `left` goes 150, 50, 0. The loop also stops when the
  // log was not folded, since further pieces would only add to it.
  while (folded && left > 0) {
    TAVRO_TRY_VOID(connection_.execute(piece));
    const std::uint64_t now = TAVRO_TRY(free_pages(connection_));
    folded = TAVRO_TRY(fold_log(true));
    // A file that cannot give pages back (no auto-vacuum) keeps them all.
    if (now >= left) return now;
    left = now;
  }
  return left;
}

}  // namespace tavro_optimizer_platform::workspace
