// The workspace store: one SQLite file that holds everything recorded about runs (each run's
// "workspace.sqlite", and the service's database with the same schema).
//
// Design note
//
// Invariants:
//  1. Identification before any write. An open first reads `sqlite_master` only: a file that is
//     not SQLite, or a database with tables but no `workspace_metadata` (another program's), is
//     refused and left byte for byte as it was.
//  2. The schema is current or the open fails. Creating missing tables, the column migrations,
//     the nullable-cost rebuilds and the indexes run in one BEGIN IMMEDIATE transaction
//     (`initialize`); a crash or failure anywhere in it leaves the file exactly as before, and
//     the next open starts over. A new file is built under a temporary name and given its own
//     only once whole (`open`): a crash while creating it leaves no file at the name.
//  3. A current file is not written. `initialize` inspects first (tables, indexes, migrated
//     columns, nullable costs, the schema version row, the backfill mark) and writes only what
//     is missing, so a second open of the same file commits nothing.
//  4. Seed rewards are backfilled once per file. The backfill inserts only missing rows and
//     records "candidate_seed_rewards_backfilled_at" in `workspace_metadata`, in one
//     transaction; a crash leaves neither rows nor the mark, and the next open repeats it. A
//     stored frame that does not read is skipped with a warning and never blocks an open.
//  5. A read-only store writes nothing at all: it refuses a file that would need any step of
//     invariants 2 to 4 and never migrates or backfills.
//
// Writes of other Parts (queues, checkpoints, ledger writers) each state their own transaction.
//
// A checkpoint stored as changes (a change of stored layout mid-run, made for cost). Between rest
// points a run's newest checkpoint of a kind may be stored as the changes since the newest whole
// row of that kind, its base, so that a step writes what it changed rather than the whole cursor:
//  6. The added table `checkpoint_changes` (run_id, checkpoint_kind, sequence_number,
//     base_sequence, changes_json, created_at; created with the first changes row) holds one
//     row per checkpoint stored as changes: the changes of its snapshot's members to the
//     snapshot before it ("members": whole new values by key; "lists": for a list-valued
//     member its new "length" and the [index, value] pairs of its new or changed items;
//     "objects": for an object-valued member that stays an object, the changes of its own
//     members in the same form, without "objects" of their own; "previous_sequence": the
//     sequence of the checkpoint of its kind it changes, written by this store). The
//     checkpoint's own row holds every column as usual, its snapshot the stub
//     {"schema": "tavro.optimizer.checkpoint_changes.v1", "schema_version", "base_sequence",
//     "snapshot_bytes"} (the whole snapshot's length as compact canonical text).
//  7. A chain is gapless: its rows, all of one base, which stays whole until the chain ends,
//     each change the one before it in sequence order ("previous_sequence"; the first the
//     base's, the last the newest's), so that a chain runs on over the checkpoints of other
//     kinds numbered between its rows (a generation boundary's snapshot) and a missing row is
//     told from them; a row without "previous_sequence" changes the sequence just before its
//     own. Every reader goes through `latest_checkpoint`,
//     `latest_checkpoint_with_snapshot_text` or the checkpoint history, which rebuild the whole
//     snapshot from the base and the changes; a changes row that does not read is a `Json`
//     error and a gap, a base that is not whole, or a rebuilt snapshot whose length is not the
//     stub's "snapshot_bytes" or whose own "checkpoint_sequence" is not the stub's sequence a
//     `Sqlite` (corrupt) error, all naming the run and the checkpoint sequence, never an older
//     snapshot.
//  8. A whole row ends the chain in its own transaction: the base is compacted to its summary
//     and the chain's rows deleted. The chain's own stubs are compacted as they are superseded,
//     with the whole snapshot's length, so that at rest (the run's end, a pause, a close, a
//     lease given up, an opening) the rows are exactly those of a run stored whole every step.
//     The owner of the run makes the rest points: `store_latest_checkpoint_whole`.
//  9. A changes row is written only on top of what this store itself wrote last: any commit
//     by another connection since, a rolled-back step, or changes that outgrow the base send the
//     caller back to a whole row; a refusal writes nothing and leaves the engine step it was
//     made in open for that row. The whole row that ends a chain compacts the chain's base from
//     what the store kept of the base it wrote, or reads the base back after such a commit.
//
// Candidate objects stored once by content (a change of stored layout at rest, made to mend a
// history that grew with the square of the generations: every snapshot of every kind held each
// candidate's object whole, twice, so an ordinary long run exhausted its own disk budget):
// 10. The added table `candidate_objects` (run_id, digest, object_json; created with the first
//     object) holds each distinct object once per run, keyed by the SHA-256 (lower-case hex) of
//     its text, which is its canonical JSON. In a checkpoint row's `snapshot_json` (member
//     "candidates") and `checkpoint_json` (member "snapshot", then "candidates") each object
//     item of that array is stored as the reference {"candidate_object":"<digest>"}; every
//     other byte of both texts, and every other column, is as it would be stored whole.
// 11. An object is inserted (INSERT OR IGNORE by digest) in the same transaction as the row
//     that refers to it (`write_checkpoint`), so a crash leaves both or neither. Every reader
//     goes through `latest_checkpoint`, `latest_checkpoint_with_snapshot_text`, the checkpoint
//     history or the chain's rebuild, which put each object back in its reference's place byte
//     for byte. A reference whose object is missing is a `Sqlite` (corrupt) error, one whose
//     stored text is not the text its digest names a `Json` error, both naming the run, the row
//     and the digest; never a document short of a candidate.
// 12. Objects no row refers to any more (the compacted rows') are deleted at the run's end
//     (`release_unused_candidate_objects`); until then they only take room. That end checks
//     every object a row of either table refers to first, and the run invariant report lists
//     each reference that does not resolve (`candidate_object_faults`).
// 13. The same for the candidate summaries of a proposer job's stored document (the owner's
//     decision): in an optimizer_jobs row's `payload_json`, each object item of the member
//     "request_summary", then "candidates" (the completed job's summary of every candidate) is
//     stored as its reference in `candidate_objects`, inserted in the transaction of the write
//     that stores the payload; every other byte of the payload, and every other column, is as
//     it would be stored whole. Every reader of a job (the job queue's reads, claims and
//     RETURNING rows, the payload's text and members) goes through this store, which puts the
//     objects back byte for byte; a missing or unreadable object is the error of invariant 11
//     naming the run, the job and the digest. `release_unused_candidate_objects` keeps the
//     objects the jobs refer to.
// 14. The same for the request a job's payload carries (a pending proposer job's holds every
//     candidate with its frames, megabytes late in a run, written when the job is planned and
//     again with its outcome): in an optimizer_jobs row's `payload_json`, each object item of
//     the member "request", then "candidates", and the member "request", then "parent" when it
//     holds an object, is stored as its reference in `candidate_objects`, inserted in the
//     transaction of the write, so each write of the row stores the candidates that changed
//     since the last round and refers to the rest. The same readers put them back byte for
//     byte (the request's text cut from a claimed job included), with the errors of invariant
//     11 naming the run, the job and the digest; `release_unused_candidate_objects` keeps them
//     while a row refers to them, and drops a finished request's at the run's end.
// 18. The same for the long lists of a checkpoint's snapshot (a record per evaluation, per
//     transition, per stopper check: most of a long run's cursor, and each whole row held them
//     again twice): in a checkpoint row's `snapshot_json` and `checkpoint_json` (member
//     "snapshot"), each of "state_history", "stopper_states" and "usage_ledger" that holds
//     more than `kItemsPerChunk` items is stored as the reference to the last of its chain of
//     chunks (`keep_item_chunks`, base/object_references.hpp), each chunk kept in
//     `candidate_objects` by its digest in the transaction of the row. A list only grows between
//     two whole rows, so the next whole row stores only its new chunks. The readers of
//     invariant 11 put the lists back byte for byte, with its errors naming the run, the row and
//     the digest; `release_unused_candidate_objects` keeps every chunk of a chain a row refers
//     to, and the run invariant report lists each one missing.
// 19. The same for a chain's changes rows of invariant 6 (late in a run one candidate's item is
//     hundreds of kB, and the changes after a heldout group held every candidate it scored,
//     megabytes, twice in memory while stored): in a row of `checkpoint_changes`, each object
//     item of "members", then "candidates", and each object value of the [index, value] pairs
//     of "lists", then "candidates", then "items", is stored as its reference in
//     `candidate_objects`, inserted in the transaction of the row. The chain's rebuild puts them
//     back before it applies the changes; `release_unused_candidate_objects` keeps them while a
//     changes row refers to them (changes rows are gone at every rest point).
//
// An added access path (made for cost; no stored byte changes):
// 15. The index `idx_scores_run_candidate` on scores (run_id, candidate_id) is created by the
//     candidate registry's projection, inside its transaction, before it reads one candidate's
//     scores again (an older file, or one no projection has scored yet, stays as it is); without
//     it that read passes over every score of the run, once per stage end. `initialize` neither
//     makes nor expects it.
//
// Members kept in their row's own columns (a change of stored layout at rest, made for cost: a
// rollout's whole answer was stored in a column and again inside its record's text, and each
// entry of its trace twice more in its event's):
// 16. In a row of `rollout_events` the record text `event_record_json` holds the reference
//     {"row_column":"payload_json"} in the place of its "payload" and
//     {"row_column":"event_json"} in the place of its "event" (base/object_references.hpp),
//     and where the payload and the event share their bytes (a trace entry is its event and a
//     member of its payload) they are kept once, in the column of the value that holds the
//     other whole: the other's column holds null and the record text's reference names the
//     column and the member there ({"member":"event","row_column":"payload_json"},
//     `column_member_reference`; `rollouts::stored_rollout_event_texts`); in
//     a row of `evaluation_cache` the record text `record_json` holds the reference to its own
//     column in the place of each of "actionable_side_info", "cache_key_fields", "metadata",
//     "objective_scores", "rollout_payload" and "usage", but for a long "actionable_side_info",
//     "objective_scores" or "usage" that the answer (`rollout_payload_json`) holds as its
//     member of that name: then the reference names that member there and its own column holds
//     null; in a row of `materializations` the
//     same in the place of each of "candidate_payload", "metadata", "request" and "task"; in a
//     row of `rollouts` the same in the place of "metadata" (until the run's end compacts it,
//     a frame's whole trace); in a row of `candidate_seed_rewards` the record text
//     `reward_json` the same in the place of each of "actionable_side_info", "metadata",
//     "objective_scores" and "usage"; in a row of `event_stream_events` the record text
//     `event_record_json` the same in the place of "fields" and "event"; in a row of
//     `evidence_frames` the record text `frame_json` the same in the place of "evidence". Every
//     other byte of those texts, and every other column, is as it would be stored whole. Every
//     reader goes through this store: `WorkspaceView::rollout_records`,
//     `WorkspaceView::rollout_event_records_for_rollout`,
//     `WorkspaceView::candidate_seed_reward_records`, `event_stream_history`,
//     `latest_event_stream_record`, `evaluation_cache_record_text`,
//     `materialization_record_text` and `evidence_frame_record_text` put each column's value
//     back, so the records read as they were written; a row stored whole
//     (an older file) reads as it stands. A column that does not read is a `Json` error (an
//     event's naming its row). The writers' "unchanged" tests compare those columns too.
//
// A rollout's answer kept once between a job and the evaluation cache (a change of stored
// layout at rest, made for cost: a completed rollout job's stored outcome held every answer of
// its batch again, byte for byte the evaluation cache's payload of the same rollout):
// 17. In a completed rollout job's `payload_json`, the member "runtime_outcome" may hold, in
//     the place of a rollout's "response" (of the outcome itself, or of an item of its
//     "outcomes"), the reference {"evaluation_cache_payload":"<cache_key>"}, naming the row of
//     `evaluation_cache` of the same run whose `rollout_payload_json` is that response's text
//     byte for byte. The reference is written only by `refer_outcome_responses_to_evaluation_cache`,
//     in the transaction of the step that consumed the outcome and wrote those rows, and only
//     where it reads the row's text equal to the response's; every other byte of the payload is as it would be stored whole.
//     A stored response is never such a one-member object (an answer without a reward is no
//     outcome), so the reference cannot be mistaken for one. Every reader of a job goes through
//     this store, which puts the responses back byte for byte; a reference whose row is missing
//     is a `Sqlite` (corrupt) error naming the run, the job and the cache key. A write of the
//     evaluation cache that would change a referred-to row's payload first puts the old
//     payload back into the jobs that refer to it. A payload stored whole (an older file, a job
//     not consumed yet) reads as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/run_state/feed_commit_check.hpp"
#include "tavro_optimizer_platform/run_state/jobs.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/workspace/checkpoints.hpp"

namespace tavro_optimizer_platform::workspace {

// The pieces of the writes a run's end makes in bounded transactions, the log folded after each
// (`WorkspaceStore::fold_log`): the free pages one piece of a reclaim gives back, the candidate
// objects one piece of a release deletes (at most so many, and no more once their texts reach
// `released_object_bytes`: a late candidate's object holds every frame of it), and the bytes of
// sensor frames one piece of the candidate registry's rewrite holds. A heldout group's finish,
// which records every member's new frames in one step, goes in pieces the same way, of members
// whose new frames reach `finish_frames` (a frame writes about 70 kB there on the road). The same
// for every store of the process; tests make them small to reach several pieces with a small run.
struct BoundedWriteSizes {
  std::uint64_t reclaim_pages = 2048;
  std::uint64_t released_objects = 1024;
  std::uint64_t released_object_bytes = std::uint64_t{4} << 20;
  std::uint64_t rewrite_frame_bytes = std::uint64_t{2} << 20;
  std::uint64_t finish_frames = 64;
};
BoundedWriteSizes& bounded_write_sizes();

// SQL text fixed at compile time: only a string literal converts to it, so the counting
// operations cannot be handed text built from outside input.
class FixedSql {
 public:
  template <std::size_t N>
  consteval FixedSql(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// What one backfill did.
struct SeedRewardBackfill {
  std::uint64_t frames_read = 0;
  std::uint64_t rows_filled = 0;
  // One line per stored frame that was skipped, naming its row.
  std::vector<std::string> warnings;
};

inline constexpr std::string_view kSeedRewardBackfillKey = "candidate_seed_rewards_backfilled_at";

// One `checkpoints` row without its JSON documents.
struct CheckpointSummaryRecord {
  std::string checkpoint_id;
  std::uint64_t sequence_number = 0;
  std::string checkpoint_kind;
  std::string status;
  std::string run_state;
  std::optional<std::uint64_t> generation;
  std::uint64_t candidate_count = 0;
  std::uint64_t frontier_count = 0;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
  std::string created_at;

  bool operator==(const CheckpointSummaryRecord&) const = default;
};

// A reference to a candidate object that does not resolve (invariant 11), or a row whose
// references do not read plainly (then `digest` is empty); `message` says which, naming the
// run, the row and the digest.
struct CandidateObjectFault {
  enum class Kind { Missing, Unreadable, RowUnreadable };
  std::string row;  // `checkpoint "<id>"` or `optimizer job "<id>"`
  std::string digest;
  Kind kind = Kind::Missing;
  std::string message;
};

// A candidate object a stored document refers to: its digest and its text, borrowed.
struct CandidateObjectText {
  std::string_view digest;
  std::string_view text;
};

// The same, owned and immutable once made: shared by the writes that will store it.
using ::tavro_optimizer_platform::KeptCandidateObject;

// A job's payload text in the form the store keeps it (invariants 13 and 14), made by a writer
// that knows the digests of the candidate objects it refers to, so that a write of a payload of
// megabytes neither scans nor hashes it. It is stored as it is, after the `objects` not stored
// yet are added; the writer answers for the text being byte for byte what storing the whole
// payload gives and for every object it refers to being stored (in `objects`, or by an earlier
// write of a row that still refers to it). Borrowed for the call.
struct StoredJobPayload {
  std::string_view text;
  std::span<const CandidateObjectText> objects = {};
};

// A checkpoint snapshot's text in the form the row keeps it (invariant 10), made by a writer
// that keeps each candidate object's digest beside its text, so that a snapshot of every
// candidate is neither made whole, scanned nor hashed to be stored: `text` holds the
// references, `objects` what they refer to, and `whole_bytes` is the length of the whole text.
// The writer answers for `text` being byte for byte what storing the whole snapshot gives.
// Borrowed for the call.
struct StoredSnapshotText {
  std::string_view text;
  std::span<const CandidateObjectText> objects = {};
  std::uint64_t whole_bytes = 0;
};

// The handle to one workspace database. It owns its connection, which it opened without
// SQLite's internal mutex: use a store from one thread at a time and never share it; concurrent
// users open stores of their own on the same file (write-ahead logging and a 5-second busy
// timeout let them meet). Moving a store is fine; there is no close, reconnect or pool.
class WorkspaceStore {
 public:
  WorkspaceStore(WorkspaceStore&&) noexcept = default;
  WorkspaceStore& operator=(WorkspaceStore&&) noexcept = default;
  WorkspaceStore(const WorkspaceStore&) = delete;
  WorkspaceStore& operator=(const WorkspaceStore&) = delete;

  // Opens or creates the database at `path` (a plain file name, never a URI), creating missing
  // parent directories, and initializes it. A new file is made whole before it gets its name
  // (`create_database_whole`), so a crash while creating it leaves no file.
  static Result<WorkspaceStore> open(const std::filesystem::path& path);
  // As `open`, for a database that must exist: a missing path is the configuration error
  // "workspace database does not exist: {path}" and nothing is created.
  static Result<WorkspaceStore> open_existing(const std::filesystem::path& path);
  // Opens an existing, current database without writing to it. A file that needs a migration
  // or the seed-reward backfill is refused with a configuration error that says so.
  static Result<WorkspaceStore> open_read_only(const std::filesystem::path& path);
  // `open_read_only` that also leaves no file behind (`SqliteOpenMode::Inspect`): for the
  // storage reports, which must not change the directory they measure.
  static Result<WorkspaceStore> open_for_inspection(const std::filesystem::path& path);

  // Brings the schema up to date (invariants 1 to 4). Both read-write opens call it.
  Result<void> initialize();
  // Adds `column` to `table` when missing. The table must be one of the schema's and the
  // declaration one the column migrations use.
  Result<void> ensure_column(std::string_view table, std::string_view column,
                             std::string_view declaration);
  // Whether the schema table's `cost_usd` is declared NOT NULL (false without such a column).
  Result<bool> column_is_not_null(std::string_view table);

  // Counting operations for the read models. A negative count reads as 0.
  // Rows of the run in `table`, which must be one of the schema's tables.
  Result<std::uint64_t> count_where(std::string_view table, std::string_view run_id);
  // The first column of the single row of `statement`, with ?1 = run id.
  Result<std::uint64_t> count_run_query(FixedSql statement, std::string_view run_id);
  Result<std::uint64_t> scalar_count(FixedSql statement);
  Result<bool> has_manifest(std::string_view run_id);
  // Rows of (text key, count); a key seen twice keeps the later count; a NULL key fails.
  Result<std::map<std::string, std::uint64_t>> group_counts(FixedSql statement,
                                                            std::string_view run_id);
  Result<std::map<std::string, std::uint64_t>> global_group_counts(FixedSql statement);

  // Inserts the seed reward row of every stored frame that has none, in one transaction, and
  // records that it ran. Existing rows are left as they are; unreadable frames are skipped.
  Result<SeedRewardBackfill> backfill_candidate_seed_rewards();

  // --- Checkpoints -----------------------------------------------------------------------------
  // Stores the record as the row (run id, checkpoint id), replacing every column of an
  // existing row; one transaction. A non-finite cost is refused before anything is written.
  Result<void> record_checkpoint(std::string_view run_id,
                                 const checkpoints::CheckpointRecord& record);
  // The same for a snapshot given as its canonical text, stored as it is (`record.snapshot` is
  // not read).
  Result<void> record_checkpoint(std::string_view run_id,
                                 const checkpoints::CheckpointRecord& record,
                                 std::string_view snapshot_text);
  // And for one given in its stored form (see `StoredSnapshotText`).
  Result<void> record_checkpoint(std::string_view run_id,
                                 const checkpoints::CheckpointRecord& record,
                                 const StoredSnapshotText& snapshot);
  // Writes the canonical text of item `index` of a snapshot's "candidates" list to `out`.
  using CheckpointItemWriter = std::function<Result<void>(std::size_t index, std::string& out)>;
  // The same for a snapshot whose "candidates" list is made one item at a time, so that neither
  // the list nor its candidate objects are held whole: `record.snapshot` holds "candidates" as
  // an empty array, and `write_item` is called once for each index below `candidate_count`, in
  // order, each item stored (or put as its reference) before the next is made. The row and the
  // candidate objects are byte for byte those of the record with the whole list in its
  // snapshot. A snapshot without that empty "candidates" is an `Invariant` error, with nothing
  // written.
  Result<void> record_checkpoint(std::string_view run_id,
                                 const checkpoints::CheckpointRecord& record,
                                 std::size_t candidate_count,
                                 const CheckpointItemWriter& write_item);
  // Stores the record and compacts the newest earlier checkpoint of its kind to its summary,
  // both in one transaction: either both are on disk or neither.
  Result<void> record_checkpoint_compacting_previous(std::string_view run_id,
                                                     const checkpoints::CheckpointRecord& record);
  // The same for a snapshot given as its canonical text, stored as it is: `record.snapshot`
  // holds only the members compaction reads ("schema", "schema_version", "compacted"), so a
  // large snapshot is neither held as a value nor written twice.
  Result<void> record_checkpoint_compacting_previous(std::string_view run_id,
                                                     const checkpoints::CheckpointRecord& record,
                                                     std::string_view snapshot_text);
  // What writes a snapshot's canonical text onto `out` with `candidates` as the value of its
  // "candidates" member; `bytes` is the text's length but for that value (0 when not known),
  // for the room made for it.
  struct CheckpointSnapshotWriter {
    std::function<void(std::string& out, std::string_view candidates)> write;
    std::size_t bytes = 0;
  };
  // And for a snapshot that `write_snapshot` writes around its "candidates", whose items
  // `write_item` makes one at a time as for the item by item `record_checkpoint`: the snapshot
  // is written once, into the row's record text (the snapshot column is that part of it), and
  // the rows and objects are byte for byte those of the whole text's write. A text whose
  // "candidates" is not the list it was given is an `Invariant` error, with nothing written.
  Result<void> record_checkpoint_compacting_previous(std::string_view run_id,
                                                     const checkpoints::CheckpointRecord& record,
                                                     const CheckpointSnapshotWriter& write_snapshot,
                                                     std::size_t candidate_count,
                                                     const CheckpointItemWriter& write_item);
  // The checkpoint of the run and kind with the highest sequence number (the newest
  // `created_at` among equals), or none. A stored text that does not read fails naming the row.
  Result<std::optional<checkpoints::CheckpointRecord>> latest_checkpoint(
      std::string_view run_id, std::string_view checkpoint_kind);
  // The same checkpoint with its snapshot left as stored text, for a reader that decodes the
  // snapshot itself: `record.snapshot` holds only the snapshot's "schema", "schema_version" and
  // "compacted" members. A later compacting save of the kind takes what it needs of the row
  // from this read instead of reading the row again. A row whose text the lean read cannot
  // split is read whole (its errors as `latest_checkpoint`'s).
  struct CheckpointWithSnapshotText {
    checkpoints::CheckpointRecord record;
    std::string text;
    std::size_t snapshot_begin = 0;
    std::size_t snapshot_size = 0;
    std::string_view snapshot_text() const {
      return std::string_view(text).substr(snapshot_begin, snapshot_size);
    }
  };
  Result<std::optional<CheckpointWithSnapshotText>> latest_checkpoint_with_snapshot_text(
      std::string_view run_id, std::string_view checkpoint_kind);
  // Stores `record` as `changes_text`, the changes to the checkpoint of its kind with sequence
  // `previous_sequence`, which this store stored last (invariants 6 to 9), and which the stored
  // document names (its added "previous_sequence"; `changes_text` is an object's text without
  // that member; the record's sequence is past it, by one or more): `snapshot_bytes` is
  // the length of the whole snapshot it stands for (the record's own snapshot holds only its
  // "schema_version"). The previous row is compacted unless it is the chain's base; one
  // transaction. False, with nothing written, when the chain cannot take it: the caller stores
  // the record whole instead.
  Result<bool> record_checkpoint_changes(std::string_view run_id,
                                         const checkpoints::CheckpointRecord& record,
                                         std::uint64_t previous_sequence,
                                         std::uint64_t snapshot_bytes,
                                         std::string changes_text);
  // False when `record_checkpoint_changes` would refuse changes `changes_bytes` long to the
  // checkpoint of the kind with sequence `previous_sequence` for a record of sequence
  // `sequence_number`, as this store's chain tells without reading the database: a caller that
  // asks first need not write changes that the chain has no room for.
  bool checkpoint_changes_may_fit(std::string_view run_id, std::string_view checkpoint_kind,
                                  std::uint64_t previous_sequence, std::uint64_t sequence_number,
                                  std::uint64_t changes_bytes) const;
  // A rest point: rewrites the newest checkpoint of the kind whole (same id, sequence and
  // creation time) when it is stored as changes, compacts its base and deletes its chain, in
  // one transaction. False when it was whole already (nothing is written).
  Result<bool> store_latest_checkpoint_whole(std::string_view run_id,
                                             std::string_view checkpoint_kind);
  // The base sequence of the newest checkpoint of the kind when it is stored as changes.
  Result<std::optional<std::uint64_t>> checkpoint_changes_base(std::string_view run_id,
                                                               std::string_view checkpoint_kind);
  // The summaries of every checkpoint row of the run in history order (sequence number, then
  // creation time), as a reader last handed them to `keep_checkpoint_summaries` and this
  // store's own checkpoint writes since brought them up to date; none when they are not known:
  // never handed, another connection committed since, a step was abandoned, a write did not
  // complete, or two rows share both keys (SQLite, not the store, orders those).
  Result<const std::vector<CheckpointSummaryRecord>*> kept_checkpoint_summaries(
      std::string_view run_id);
  // Keeps `rows`, read from the file in history order after its data version was `version`,
  // for `kept_checkpoint_summaries`, moving them out of `rows`; false (and `rows` left as they
  // are) when two of them share both keys.
  bool keep_checkpoint_summaries(std::string_view run_id,
                                 std::vector<CheckpointSummaryRecord>& rows, std::int64_t version);
  // A number that stays the same while the kept summaries of the run only grow by rows after
  // their last one, and is never given again once any other change is made to them (a row
  // replaced or put before another, the rows dropped or handed anew); none while they are not
  // kept. A reader that has folded the first rows of `kept_checkpoint_summaries` may fold on
  // from them while it reads the same number.
  std::optional<std::uint64_t> kept_checkpoint_summaries_stamp(std::string_view run_id) const;
  // PRAGMA data_version: changes when another connection commits to the file.
  Result<std::int64_t> data_version();
  // What this store has upserted of one run's growing list of event records
  // (`record_new_event_stream`): its first `count` records, the last of them `last_event_id`,
  // while no other connection has committed since `data_version`. Forgotten with an abandoned
  // step.
  struct StoredEventPrefix {
    std::string run_id;
    std::size_t count = 0;
    std::string last_event_id;
    std::int64_t data_version = 0;
  };
  Result<std::optional<StoredEventPrefix>> stored_event_prefix(std::string_view run_id);
  void set_stored_event_prefix(std::optional<StoredEventPrefix> prefix) {
    event_prefix_ = std::move(prefix);
  }

  // --- Optimizer job queue (see optimizer_jobs.hpp for its design note) -----------------------
  // Upserts the whole row from the record; a stored `sensor_frame_id` is kept. Unguarded: for
  // the caller that advances the run, never for a lease holder (see `record_leased_optimizer_job`).
  Result<void> record_optimizer_job(const jobs::OptimizerJob& job);
  // The same with `payload_text` stored as the payload: the canonical text of an object, which
  // the caller made from parts it keeps (`job.payload` is not written).
  Result<void> record_optimizer_job(const jobs::OptimizerJob& job, std::string_view payload_text);
  // The holder's whole-row write: rewrites the row from the record only while `lease_id` still
  // holds the job (a lease-holding status with that lease id). None: the lease was lost and the
  // row is unchanged.
  Result<std::optional<jobs::OptimizerJob>> record_leased_optimizer_job(
      const jobs::OptimizerJob& job, std::string_view lease_id);
  // The holder's payload write: only the payload (and the write time) changes, while
  // `lease_id` still holds the job. False: the lease was lost and the row is unchanged.
  Result<bool> store_leased_optimizer_job_payload(std::string_view run_id, std::string_view job_id,
                                                  std::string_view lease_id,
                                                  const JsonObject& payload);
  // The same with `payload_text`, the canonical text of an object, stored as the payload.
  Result<bool> store_leased_optimizer_job_payload(std::string_view run_id, std::string_view job_id,
                                                  std::string_view lease_id,
                                                  std::string_view payload_text);
  // Rewrites an existing row from the record except its lease columns (lease, worker, lease
  // times, retry time), which stay as stored: what copying them from a fresh read into the
  // record and upserting it writes, without the read. False: there is no such row.
  // `payload_text`, when given, is stored as the payload instead of `job.payload`'s text.
  Result<bool> rewrite_optimizer_job_keeping_lease(
      const jobs::OptimizerJob& job, std::optional<std::string_view> payload_text = std::nullopt);
  // The three writes above with the payload given in its stored form (see `StoredJobPayload`).
  Result<void> record_optimizer_job(const jobs::OptimizerJob& job, const StoredJobPayload& payload);
  Result<bool> store_leased_optimizer_job_payload(std::string_view run_id, std::string_view job_id,
                                                  std::string_view lease_id,
                                                  const StoredJobPayload& payload);
  Result<bool> rewrite_optimizer_job_keeping_lease(const jobs::OptimizerJob& job,
                                                   const StoredJobPayload& payload);
  // The JSON text of the payload's member `key` as stored (for a payload this store wrote, the
  // member's canonical text), read without decoding the payload; none when the job or the
  // member is missing or the payload does not read.
  Result<std::optional<std::string>> optimizer_job_payload_member_text(std::string_view run_id,
                                                                       std::string_view job_id,
                                                                       std::string_view key);
  // The payload's text as stored, handed to `read` without a copy; false when there is no such
  // job (`read` is not called).
  Result<bool> read_optimizer_job_payload_text(std::string_view run_id, std::string_view job_id,
                                               const std::function<void(std::string_view)>& read);
  // Whether the job stands in `status` under `lease_id`, without reading the job.
  Result<bool> optimizer_job_held_in(std::string_view run_id, std::string_view job_id,
                                     std::string_view lease_id, jobs::OptimizerJobStatus status);
  Result<std::optional<jobs::OptimizerJob>> maybe_optimizer_job(std::string_view run_id,
                                                                std::string_view job_id);
  // As above; a missing row is "optimizer job does not exist run_id={} job_id={}".
  Result<jobs::OptimizerJob> optimizer_job(std::string_view run_id, std::string_view job_id);
  // The job as `optimizer_job` reads it, its payload without the top-level member `key` (a
  // proposer job's request carries every candidate), which is cut from the stored text before
  // it is parsed; the second value says whether the member was there. For a reader that needs
  // neither the member nor to write the job back. A payload whose member the scan cannot cut
  // plainly is read whole, the member then dropped; errors as `optimizer_job`'s.
  Result<std::pair<jobs::OptimizerJob, bool>> optimizer_job_without_member(
      std::string_view run_id, std::string_view job_id, std::string_view key);
  // The same without each of the top-level members `keys`, cut one after the other (a
  // completed proposer job's reader needs neither its request nor its request summary, whose
  // candidate objects are then not put back, so that one missing fails only a read that needs
  // it); the second value says, key by key, whether the member was there.
  Result<std::pair<jobs::OptimizerJob, std::vector<bool>>> optimizer_job_without_members(
      std::string_view run_id, std::string_view job_id, std::span<const std::string_view> keys);
  // The job as `optimizer_job` reads it with its payload cut down to the top-level member
  // `key`, when the row is of `kind` and in `status` and its stored text holds the member
  // plainly (a completed rollout job's consumer reads only its stored outcome, not the summary
  // of the dispatch beside it); none otherwise, for the caller to read the job as it would
  // have. The rest of the payload's text is not read, as the members the readers above cut
  // are not; errors of the columns and of the member as `optimizer_job`'s. `key` is a plain
  // name, written into the payload's text unescaped.
  Result<std::optional<jobs::OptimizerJob>> optimizer_job_with_only_member(
      std::string_view run_id, std::string_view job_id, jobs::OptimizerJobKind kind,
      jobs::OptimizerJobStatus status, std::string_view key);
  // The job as `optimizer_job` reads it with an empty payload, its payload not read at all: for
  // a reader of its status, its worker and its lease alone. Errors as `optimizer_job`'s.
  Result<jobs::OptimizerJob> optimizer_job_columns(std::string_view run_id,
                                                   std::string_view job_id);
  // The job as `optimizer_job` reads it with an empty payload, when the row is of `kind`, in
  // `status` and under the claim `lease_id` made at `attempt` (each claim counts an attempt);
  // none otherwise. Its payload is not read at all: for a reader that holds already what it
  // needs of the payload as this process stored it under that claim. Errors of the columns as
  // `optimizer_job`'s.
  Result<std::optional<jobs::OptimizerJob>> optimizer_job_columns_under_claim(
      std::string_view run_id, std::string_view job_id, jobs::OptimizerJobKind kind,
      jobs::OptimizerJobStatus status, std::string_view lease_id, std::uint64_t attempt);
  // Invariant 17: notes that the evaluation cache row `cache_key` was just written with the
  // answer to the request `request_key` (`record_evaluation_cache` does), for the next
  // `refer_outcome_responses_to_evaluation_cache` to look at. At most
  // `kNotedEvaluationRows` are kept, the oldest dropped first; a note is a hint only.
  void note_evaluation_cache_row(std::string_view request_key, std::string_view cache_key);
  static constexpr std::size_t kNotedEvaluationRows = 1024;
  // Invariant 17: in the stored outcome of the completed rollout job `job_id`, each response
  // whose text is byte for byte the payload of a row noted since the last call for the same
  // request (its "cache_key", the row's `platform_cache_key`) becomes the reference to that
  // row; the notes are then dropped. The number of responses it referred; a payload that does
  // not scan plainly, or with nothing to refer, is left as it is.
  Result<std::size_t> refer_outcome_responses_to_evaluation_cache(std::string_view run_id,
                                                                   std::string_view job_id);
  // Invariant 17: before the payload of the evaluation cache row `cache_key` changes, the jobs
  // that refer to it get its payload back in their references' places.
  Result<void> put_back_evaluation_cache_payload_references(std::string_view run_id,
                                                             std::string_view cache_key);
  Result<bool> optimizer_job_claimable(std::string_view run_id, std::string_view job_id);
  // Takes back expired leases of the run, then leases the job if it is claimable, all in one
  // BEGIN IMMEDIATE transaction. None: not claimable (held, finished, waiting for its retry time
  // or unknown).
  // `running`: as for `claim_optimizer_job_holding_member` below.
  Result<std::optional<jobs::OptimizerJob>> claim_optimizer_job(
      std::string_view run_id, std::string_view job_id, std::string_view lease_id,
      std::optional<std::string_view> worker_id, std::uint64_t lease_seconds,
      bool running = false);
  // As `claim_optimizer_job`, for a holder that writes the job back with the payload's
  // top-level member `key` as it is stored (a proposer job's request carries every candidate):
  // the member's stored text is handed back, and the parsed payload holds null in its place.
  // A member the scan cannot find plainly leaves the payload parsed whole and no text.
  // `running`: the claim is also the holder's first keep-alive (status "running"), for a holder
  // whose claim commits only with that keep-alive, so the row is rewritten once, not twice.
  struct ClaimedJob {
    jobs::OptimizerJob job;
    std::optional<std::string> member_text;
  };
  Result<std::optional<ClaimedJob>> claim_optimizer_job_holding_member(
      std::string_view run_id, std::string_view job_id, std::string_view lease_id,
      std::optional<std::string_view> worker_id, std::uint64_t lease_seconds,
      std::string_view key, bool running = false);
  // As `claim_optimizer_job_holding_member`, for a holder that stored the payload itself and
  // kept it: `lean_payload`, the stored text with null in place of the member, and the
  // member's stored text, handed back. The payload is not read back.
  Result<std::optional<ClaimedJob>> claim_optimizer_job_with_payload(
      std::string_view run_id, std::string_view job_id, std::string_view lease_id,
      std::optional<std::string_view> worker_id, std::uint64_t lease_seconds,
      std::string_view lean_payload, std::string member_text, bool running = false);
  // Keep-alive by the holder: status "running", lease extended. None: lease lost.
  Result<std::optional<jobs::OptimizerJob>> mark_optimizer_job_running(std::string_view run_id,
                                                                       std::string_view job_id,
                                                                       std::string_view lease_id,
                                                                       std::uint64_t lease_seconds);
  // The same move for a holder that needs only to know it still holds the lease: true when the
  // guard matched, without reading the job back. A renewal that would store the row as it
  // stands (within the second of the last one) writes nothing.
  Result<bool> renew_optimizer_job_lease(std::string_view run_id, std::string_view job_id,
                                         std::string_view lease_id, std::uint64_t lease_seconds);
  // The holder sends a leased or running job back for a retry after `delay_seconds`, storing
  // the failure. None: lease lost (or the job is annotating or verifying).
  Result<std::optional<jobs::OptimizerJob>> schedule_optimizer_job_retry(
      std::string_view run_id, std::string_view job_id, std::string_view lease_id,
      std::uint64_t delay_seconds, const FailurePayload& failure);
  // A failed or expired job is sent back for a retry. None: the job is in another status.
  Result<std::optional<jobs::OptimizerJob>> schedule_terminal_optimizer_job_retry(
      std::string_view run_id, std::string_view job_id, std::uint64_t delay_seconds,
      const FailurePayload& failure);
  // Sends a job held by `worker_id` back to "pending" (lease cleared, attempt kept) whatever its
  // lease's expiry: for a caller that knows the holder's work ended without an outcome, such as
  // an in-step executor whose process died. None: the job is not held by that worker.
  Result<std::optional<jobs::OptimizerJob>> release_abandoned_optimizer_job(
      std::string_view run_id, std::string_view job_id, std::string_view worker_id);
  // Takes back every lease of the run that has run out: "retry_scheduled" while attempts are
  // left, else "expired". Returns the jobs taken back, oldest expiry first, ties by job id.
  Result<std::vector<jobs::OptimizerJob>> recover_expired_optimizer_jobs(std::string_view run_id);

  // --- Candidate objects (invariants 10 to 14) -------------------------------------------------
  // Deletes the run's objects that no checkpoint or job row refers to; how many. Nothing is
  // deleted when a row cannot be scanned plainly, nor when an object a row refers to is missing
  // or is not the text its digest names: that is the error of invariant 11 naming the run, the
  // row and the digest (the run's end is the last reader of rows no step reads again, such as a
  // completed proposer job's). The scan is one transaction; outside a caller's transaction the
  // deletes follow in transactions of `bounded_write_sizes().released_objects` objects or
  // `released_object_bytes` of their texts, the log folded after each (`fold_log`), so the
  // caller must hold the run (nothing else writes its rows meanwhile). A kill in between leaves
  // objects no row uses, which a later call releases.
  Result<std::uint64_t> release_unused_candidate_objects(std::string_view run_id);
  // Every reference of the run's rows (checkpoints and proposer jobs, whichever member holds
  // it) that does not resolve, each digest once with the first row naming it, and every row
  // whose references do not read plainly. Reads only.
  Result<std::vector<CandidateObjectFault>> candidate_object_faults(std::string_view run_id);
  // Whether the run's `candidate_objects` holds the object `digest` (as this connection sees
  // it, inside a caller's transaction too); and its text, checked against its digest, for a
  // writer that let go of an object it stored and reads it back (none when it is not held;
  // one that does not read is the error of invariant 11, `row` naming who asks).
  Result<bool> has_candidate_object(std::string_view run_id, std::string_view digest);
  Result<std::optional<std::string>> stored_candidate_object(std::string_view run_id,
                                                             std::string_view digest,
                                                             std::string_view row);
  // A stored `checkpoint_json` text of the row (run, checkpoint id) with its candidate objects
  // put back (invariant 11): for a reader that selects the rows itself.
  Result<std::string> whole_checkpoint_text(std::string_view run_id,
                                            std::string_view checkpoint_id,
                                            std::string stored_text);
  // Gives the file's free pages back to the file system where the file allows it (a file made
  // by this store keeps incremental auto-vacuum); the free pages left. Outside a caller's
  // transaction it goes `bounded_write_sizes().reclaim_pages` pages at a time, each its own
  // transaction with the log folded after it (`fold_log`), so neither the log nor the file
  // holds more than one piece beyond what stays; a kill in between leaves free pages that a
  // later call gives back. A reader of another connection that keeps the log from being folded
  // is waited for as long as the connection's busy timeout, then left: the pages still free
  // wait for a later call (a finished run's next execution), and nothing fails.
  Result<std::uint64_t> reclaim_free_pages();
  // Copies the whole log into the file, synced, and starts the log over empty; outside any
  // transaction only (else SQLite's MISUSE error). For a writer that commits a long piece of work
  // in bounded transactions, so that the log holds one of them at a time. False, and nothing
  // failed, when a reader of another connection holds a state of the file older than the last
  // commit (the log is copied as far as that reader allows, and stays), or still reads the log
  // once the busy timeout has passed (`wait_for_readers`; without it no wait).
  Result<bool> fold_log(bool wait_for_readers = false);
  // With `at_commits`, each commit gives back the pages it freed (SQLite's full auto-vacuum),
  // in that commit's transaction; without, the pages wait for `reclaim_free_pages` (incremental,
  // the file's lasting setting). Giving pages back at the commit moves each page once, where a
  // later reclaim looks each one up in the whole list of free pages; for a writer that frees
  // pages in bounded transactions. Outside any transaction only; a file without auto-vacuum is
  // left as it is.
  Result<void> reclaim_at_commits(bool at_commits);

  const std::filesystem::path& path() const { return path_; }
  bool read_only() const { return read_only_; }
  // Soft problems met since the store was opened (frames the backfill skipped).
  const std::vector<std::string>& warnings() const { return warnings_; }
  // The store's connection, for writers that group statements in a transaction of their own.
  SqliteConnection& connection() { return connection_; }
  const SqliteConnection& connection() const { return connection_; }

  // Group commit of an engine step: every write until `commit_step` goes into one transaction
  // (writers' own transactions become its savepoints). `suspend_step` makes the writes so far
  // visible and safe from a killed process without a sync and holds no lock until
  // `resume_step` (while the step waits on a peer); both do nothing when no step is open.
  // `commit_step` ends the step with one sync; `abandon_step` rolls back to the last suspend.
  // The store must not move while a step is open. `new_log` as `SqliteStepTransaction::begin`'s.
  Result<void> begin_step(bool new_log = false);
  // Whether `open` made the file (its first step may then take `new_log`).
  bool created() const { return created_; }
  Result<void> suspend_step();
  Result<void> resume_step();
  Result<void> commit_step();
  void abandon_step() {
    step_.reset();
    if (auto* copies = connection_.log_copies()) copies->end_step();
    last_checkpoint_.reset();  // what it remembers may have been rolled back
    chain_.reset();
    summaries_.reset();
    event_prefix_.reset();
    changes_table_ready_ = false;
    objects_table_ready_ = false;
  }
  // The database file while a step's copy of the log into it awaits a sync: the owner of the
  // step syncs it with the step's other files before `commit_step` and then reports it synced
  // (`commit_step` syncs it itself otherwise). A copy made while the step waited on a peer is
  // waited for first.
  const std::filesystem::path* unsynced_file() {
    auto* copies = connection_.log_copies();
    return copies ? copies->unsynced_file() : nullptr;
  }
  void file_synced() {
    if (auto* copies = connection_.log_copies()) copies->file_synced();
  }
  // For the owner of a run that keeps this store open from its start to its end: the last copy
  // of the log into the file, at the close, takes one sync instead of two.
  void copy_log_at_close() {
    if (auto* copies = connection_.log_copies()) copies->copy_at_close();
  }
  // That last copy made now and left to the owner's sync (`unsynced_file`, `file_synced`), for
  // an owner that syncs it with other files before the close; nothing when none is due.
  Result<void> copy_log_before_close() {
    auto* copies = connection_.log_copies();
    return copies ? copies->copy_before_close() : Result<void>{};
  }
  bool in_step() const { return step_ != nullptr; }
  // The run's transition log step committed with this store's writes (0 before the first),
  // recorded inside the open step so both stores agree on what a reopened run repeats.
  Result<std::int64_t> transition_log_step(std::string_view run_id);
  Result<void> record_transition_log_step(std::string_view run_id, std::int64_t step);
  // How many lines of the run's event feed a committed step had written (none recorded yet:
  // absent), recorded inside the open step; the lines past it belong to a step that a killed
  // process lost, which its repeat does not write again.
  Result<std::optional<std::uint64_t>> event_feed_lines(std::string_view run_id);
  Result<void> record_event_feed_lines(std::string_view run_id, std::uint64_t lines);
  // What the committed step saw of both feeds (`EventWriter::committed_check`; none recorded:
  // absent), recorded inside the open step beside `event_feed_lines` as the metadata value
  // "event_feed_check:<run>", {"event_feed": {"bytes", "sha256"}, "lines", "optimizer_feed":
  // {"bytes", "sha256"}}; an unknown check removes it. A value that does not read is an
  // `Invariant` error.
  Result<std::optional<FeedCommitCheck>> event_feed_check(std::string_view run_id);
  Result<void> record_event_feed_check(std::string_view run_id,
                                       const std::optional<FeedCommitCheck>& check);
  // The 0-based indices of event feed lines that a lost step wrote and that no committed step
  // has written again yet (none recorded: empty), recorded inside the open step; the run's next
  // writer answers an equal emit as written.
  Result<std::vector<std::uint64_t>> unrepeated_event_lines(std::string_view run_id);
  Result<void> record_unrepeated_event_lines(std::string_view run_id,
                                             std::span<const std::uint64_t> lines);

 private:
  WorkspaceStore(std::filesystem::path path, SqliteConnection connection, bool read_only)
      : path_(std::move(path)), connection_(std::move(connection)), read_only_(read_only) {}
  static Result<WorkspaceStore> connect(const std::filesystem::path& path, SqliteOpenMode mode);
  static Result<WorkspaceStore> open_without_writing(const std::filesystem::path& path,
                                                     SqliteOpenMode mode);

  // The schema and the backfill mark of a new file, on a connection to its temporary.
  static Result<void> build_new(const std::filesystem::path& path, SqliteConnection& connection);
  Result<void> migrate_schema();
  Result<void> rebuild_nullable_cost(std::string_view table);
  // The job writes, the payload given whole (the record's when none) or in its stored form.
  Result<void> record_optimizer_job_row(const jobs::OptimizerJob& job,
                                        std::optional<std::string_view> payload,
                                        const StoredJobPayload* stored);
  Result<bool> rewrite_optimizer_job_row_keeping_lease(const jobs::OptimizerJob& job,
                                                       std::optional<std::string_view> payload,
                                                       const StoredJobPayload* stored);
  Result<SeedRewardBackfill> run_backfill(bool only_when_unmarked);
  // The lengths of the texts a checkpoint row stores.
  struct CheckpointTextBytes {
    std::uint64_t snapshot = 0;
    std::uint64_t record = 0;
  };
  struct PreviousCheckpoint {
    checkpoints::CheckpointRecord record;
    std::uint64_t snapshot_bytes = 0;
  };
  // `snapshot_text` none: the text of `record.snapshot`.
  Result<CheckpointTextBytes> write_checkpoint(
      std::string_view run_id, const checkpoints::CheckpointRecord& record,
      std::optional<std::string_view> snapshot_text = std::nullopt);
  // What every write of a checkpoint row does first: it forgets the kept rows the write
  // replaces and refuses a non-finite cost.
  Result<void> begin_checkpoint_write(std::string_view run_id,
                                      const checkpoints::CheckpointRecord& record);
  // The row of `record` with its snapshot as `stored_snapshot_text`, already in its stored form
  // (invariant 10), which stands for a whole snapshot `snapshot_bytes` long.
  Result<CheckpointTextBytes> write_checkpoint_row(std::string_view run_id,
                                                   const checkpoints::CheckpointRecord& record,
                                                   std::string_view stored_snapshot_text,
                                                   std::uint64_t snapshot_bytes);
  // The same row from the record's text with the stored snapshot's text in its place.
  Result<CheckpointTextBytes> write_checkpoint_row(
      std::string_view run_id, const checkpoints::CheckpointRecord& record,
      const checkpoints::CheckpointTextWithSnapshot& texts, std::uint64_t snapshot_bytes);
  // The row itself, its snapshot's long lists already stored as chunks and referred to.
  Result<CheckpointTextBytes> insert_checkpoint_row(
      std::string_view run_id, const checkpoints::CheckpointRecord& record,
      const checkpoints::CheckpointTextWithSnapshot& texts, std::uint64_t snapshot_bytes);
  // The row whose record text is written with `snapshot`, `lists` in their places.
  Result<CheckpointTextBytes> insert_checkpoint_row(std::string_view run_id,
                                                    const checkpoints::CheckpointRecord& record,
                                                    std::string_view snapshot,
                                                    const TextReplacements& lists,
                                                    std::uint64_t snapshot_bytes);
  // The row of `record` with the snapshot `write_snapshot` writes, whose "candidates"
  // `write_item` makes item by item, each stored as its object before the next is made.
  Result<CheckpointTextBytes> write_checkpoint_items(std::string_view run_id,
                                                     const checkpoints::CheckpointRecord& record,
                                                     const CheckpointSnapshotWriter& write_snapshot,
                                                     std::size_t candidate_count,
                                                     const CheckpointItemWriter& write_item);
  // `write_row` writes the new row; the previous row of its kind is compacted around it.
  Result<void> write_checkpoint_compacting_previous(
      std::string_view run_id, const checkpoints::CheckpointRecord& record,
      const std::function<Result<CheckpointTextBytes>()>& write_row);
  Result<std::optional<PreviousCheckpoint>> previous_for_compaction(
      std::string_view run_id, std::string_view checkpoint_kind);
  // What a compaction keeps of a checkpoint: every member but the snapshot, and of the
  // snapshot only the members that name its kind and mark it compacted.
  static checkpoints::CheckpointRecord compaction_stub(const checkpoints::CheckpointRecord& record);
  // The newest row of the kind as `latest_checkpoint_with_snapshot_text` reads it, a stub of
  // changes left as it is stored.
  Result<std::optional<CheckpointWithSnapshotText>> latest_checkpoint_as_stored(
      std::string_view run_id, std::string_view checkpoint_kind);
  // The whole snapshot of a stub of changes, rebuilt from its base and chain, and its compact
  // canonical text, which is as long as the stub records (invariant 7).
  struct RebuiltSnapshot {
    Json snapshot;
    std::string text;
  };
  Result<RebuiltSnapshot> rebuilt_snapshot(std::string_view run_id,
                                           const checkpoints::CheckpointRecord& stub);
  // Compacts the chain's base and deletes the chain's rows (inside the caller's transaction).
  // `known`, the chain this store wrote, gives the base's stub without reading the base row
  // back while no other connection has written the file since.
  struct CheckpointChain;
  Result<void> end_checkpoint_chain(std::string_view run_id, std::string_view checkpoint_kind,
                                    std::uint64_t base_sequence,
                                    const std::optional<CheckpointChain>& known = std::nullopt);
  // `document` with each object item of the array at `path` stored in `candidate_objects` and
  // put as its reference (invariant 10); `document` as it is without such an array. Inside the
  // caller's transaction.
  Result<std::string> store_candidate_objects(std::string_view run_id, std::string_view document,
                                              std::span<const std::string_view> path);
  // `text` with every reference of the array at `path` replaced by its object; `row` names the
  // row in errors (invariant 11).
  Result<std::string> rebuild_candidate_objects(std::string_view run_id, std::string_view row,
                                                std::string text,
                                                std::span<const std::string_view> path);
  // Compacts `previous`, a stub of changes given the length of the snapshot it stood for.
  Result<void> compact_previous(std::string_view run_id, PreviousCheckpoint previous);
  // `held_key`, when given, is cut from the payload as `claim_optimizer_job_holding_member`
  // does, its text put in `member_text`.
  Result<std::optional<jobs::OptimizerJob>> recover_and_claim(
      std::string_view run_id, std::string_view job_id, std::string_view lease_id,
      std::optional<std::string_view> worker_id, std::uint64_t lease_seconds,
      std::optional<std::string_view> held_key = std::nullopt,
      std::optional<std::string>* member_text = nullptr, bool running = false,
      std::optional<std::string_view> lean_payload = std::nullopt);

  std::filesystem::path path_;
  SqliteConnection connection_;
  bool read_only_ = false;
  bool created_ = false;
  std::vector<std::string> warnings_;
  std::unique_ptr<SqliteStepTransaction> step_;  // declared after the connection it uses
  // The checkpoint this store stored last with compaction, its snapshot cut down to what its
  // own compaction reads ("schema", "schema_version", "compacted"), so the next save need not
  // read back and parse the whole previous snapshot. Trusted only while the newest row still
  // matches it.
  struct LastCheckpoint {
    std::string run_id;
    checkpoints::CheckpointRecord stub;
    CheckpointTextBytes bytes;
    std::int64_t data_version = 0;  // the file's, as this connection saw it after the write
  };
  std::optional<LastCheckpoint> last_checkpoint_;
  // The chain this store is writing (invariant 9): its base, written whole by this store, and
  // what it has added since.
  struct CheckpointChain {
    std::string run_id;
    std::string checkpoint_kind;
    std::uint64_t base_sequence = 0;
    std::uint64_t base_bytes = 0;
    std::uint64_t last_sequence = 0;
    std::uint64_t changes_bytes = 0;
    std::uint64_t length = 0;
    std::int64_t data_version = 0;
    // The base row's compaction stub, as `compaction_stub` makes it from the record written.
    checkpoints::CheckpointRecord base_stub;
  };
  std::optional<CheckpointChain> chain_;
  bool changes_table_ready_ = false;
  bool objects_table_ready_ = false;
  // The summaries of one run's checkpoint rows (`kept_checkpoint_summaries`). A write marks
  // them unsettled until the call that made it returns success; unsettled at the start of the
  // next call or read, they are dropped, as the write may have been rolled back.
  struct KeptSummaries {
    std::string run_id;
    std::vector<CheckpointSummaryRecord> rows;
    std::int64_t data_version = 0;
    bool unsettled = false;
    std::uint64_t stamp = 0;
  };
  std::optional<KeptSummaries> summaries_;
  std::optional<StoredEventPrefix> event_prefix_;
  // Evaluation cache rows just written (request key, cache key), oldest first (invariant 17).
  std::vector<std::pair<std::string, std::string>> noted_evaluation_rows_;
  void keep_summary_of(std::string_view run_id, const checkpoints::CheckpointRecord& record);
  void drop_unsettled_summaries() {
    if (summaries_ && summaries_->unsettled) summaries_.reset();
  }
  void settle_summaries() {
    if (summaries_) summaries_->unsettled = false;
  }
};

// Where a checkpoint's candidate objects stand (invariant 10): in its record text and in its
// snapshot text.
inline constexpr std::string_view kCheckpointObjectsPath[] = {"snapshot", "candidates"};
inline constexpr std::string_view kSnapshotObjectsPath[] = {"candidates"};
// And a chain's changes' (invariant 19): the candidates a member's change or a list's change
// gives.
inline constexpr std::string_view kChangesMembersObjectsPath[] = {"members", "candidates"};
inline constexpr std::string_view kChangesItemsObjectsPath[] = {"lists", "candidates", "items"};
// The snapshot's lists a checkpoint row may hold as chains of chunks (invariant 18).
inline constexpr std::string_view kChunkedSnapshotLists[] = {"state_history", "stopper_states",
                                                             "usage_ledger"};
// And a completed proposer job's, in its payload (invariant 13).
inline constexpr std::string_view kJobObjectsPath[] = {"request_summary", "candidates"};
// And a pending proposer job's, in the request its payload holds (invariant 14); every path a
// job's payload may hold references at.
inline constexpr std::string_view kJobRequestCandidatesPath[] = {"request", "candidates"};
inline constexpr std::string_view kJobRequestParentPath[] = {"request", "parent"};
inline constexpr std::span<const std::string_view> kJobObjectPaths[] = {
    kJobObjectsPath, kJobRequestCandidatesPath, kJobRequestParentPath};

// The candidate objects of `document` at `path` stored on `connection`, or put back, as the
// store's own writes and reads do (invariants 10, 11, 13 and 14).
Result<std::string> store_candidate_objects_on(SqliteConnection& connection,
                                               std::string_view run_id, std::string_view document,
                                               std::span<const std::string_view> path);
// The stored form of a list of `count` items, each written by `write_item` and stored as
// `store_candidate_objects_on` stores an object item of a document's array (its reference in
// its place), and the length of the list's whole text.
struct StoredItemList {
  std::string text;
  std::uint64_t whole_bytes = 0;
};
Result<StoredItemList> store_candidate_items_on(
    SqliteConnection& connection, std::string_view run_id, std::size_t count,
    const std::function<Result<void>(std::size_t index, std::string& out)>& write_item);
// `objects` stored on `connection` as `store_candidate_objects_on` stores a document's.
Result<void> keep_candidate_objects_on(SqliteConnection& connection, std::string_view run_id,
                                       std::span<const CandidateObjectText> objects);
Result<std::string> rebuild_candidate_objects_on(SqliteConnection& connection,
                                                 std::string_view run_id, std::string_view row,
                                                 std::string text,
                                                 std::span<const std::string_view> path);
// Each list of `kChunkedSnapshotLists` longer than one chunk of the snapshot text stored on
// `connection` as a chain of chunks, and its place in the text with the reference that stands
// there (invariant 18); none when it holds no such list.
Result<TextReplacements> store_snapshot_list_chunks_on(SqliteConnection& connection,
                                                       std::string_view run_id,
                                                       std::string_view snapshot);
// A chain's changes text with its candidates stored on `connection` as their references
// (invariant 19), and put back.
Result<std::string> store_changes_objects_on(SqliteConnection& connection, std::string_view run_id,
                                             std::string_view changes);
Result<std::string> rebuild_changes_objects_on(SqliteConnection& connection,
                                               std::string_view run_id, std::string_view row,
                                               std::string changes);
// The name a chain's changes row goes by in errors and in the store's notes of its references.
std::string checkpoint_changes_row_name(std::string_view checkpoint_kind, std::uint64_t sequence);
// A checkpoint's record text with the lists its "snapshot" refers to put back, byte for byte.
Result<std::string> rebuild_snapshot_list_chunks_on(SqliteConnection& connection,
                                                    std::string_view run_id, std::string_view row,
                                                    std::string record_text);

// The identity of the running optimizer: the package version and the SHA-256 (hex) of
// "gepa-service-v1", a line feed and that version.
std::pair<std::string, std::string> optimizer_runtime_pin();

// A JSON text column that may be missing or damaged: none, or text that is not one JSON
// document, gives null.
Json parse_json_or_null(std::optional<std::string_view> text);

}  // namespace tavro_optimizer_platform::workspace
