// The per-run request/response cache: a SQLite file of outside calls (container program,
// task info, task sets, rollouts, proposer runs) and their answers, with the in-memory log of
// the accesses of one opening and the cache's profile.
//
// Equivalence lookups are served by a side table, request_cache_equivalence, beside the cache's
// own table (which keeps its columns and texts unchanged). Its invariants:
//   1. A row (namespace, cache_key) of the index holds the digest of the stored request, read
//      back and normalised under the rules named by its `normalization`, and the row's
//      updated_at and request length when it was taken.
//   2. `put_with_metadata` writes the cache row and its index row in one transaction, so a crash
//      leaves both or neither.
//   3. A readwrite opening (`sync_equivalence_index`) re-indexes, in one transaction, every
//      cache row whose index row is missing or whose updated_at or request length differs (rows
//      stored by a program that knows no index, or before it existed), and drops index rows
//      without a cache row. A readonly opening uses the index only when nothing needs that.
//   4. A lookup under rules N reads the rows indexed under N with the digest of the normalised
//      request, and every row indexed under other rules; each is then compared exactly as a
//      full scan would, so the result is the scan's.
//
// Candidate objects stored once by content (a change of the stored layout at rest, made to mend
// a cache that grew with the square of a run's generations: every stored proposer request held
// every candidate whole, with its frames):
//   5. In a row of a proposer namespace (its boundary starts with "proposer."), each object
//      item of the stored request's "candidates" array, and its "parent" object, is kept once
//      in the added table request_cache_objects (digest, object_json; created with the first
//      object) under the SHA-256 of its text, and request_json holds
//      {"candidate_object":"<digest>"} in its place; every other byte of the text, and every
//      other column, is as it would be stored whole. A writer that keeps each object's digest
//      may hand the store that form with its objects (`PreparedCacheRequest::StoredObjects`),
//      which it stores instead of scanning and hashing the text: the same bytes. Such a writer
//      may leave out the objects the file holds already (`holds_object`); the store checks in
//      its transaction that it still holds each of them, and fails otherwise.
//   6. The objects are inserted (INSERT OR IGNORE) in the store's own transaction, so a crash
//      leaves the row and its objects or neither. Every reader of request_json (the lookups and
//      the index of invariant 3) puts each object back byte for byte before reading the text;
//      the index's request length is that of the stored column. A reference whose object is
//      missing is a `CacheCorrupt` error whose message names the row and the digest (one whose
//      text is not the digest's, the same); never a request short of a candidate. Objects of
//      replaced rows stay (they only take room).
//
// Lists in chained chunks (the same change, for the lists a proposer request holds one item
// of for every rollout or candidate so far, which the next generation's request repeats and
// extends):
//   7. In a row of a proposer namespace, a non-empty "rollout_trace_artifact_refs" array of
//      the stored request, and its "candidates" array once its objects are references
//      (invariant 5), written plainly, is kept as the chain of chunks of base/object_references
//      (`keep_item_chunks`: runs of 32 items, each chunk naming the one before it), each chunk
//      once in request_cache_objects under the SHA-256 of its text, and request_json holds
//      [{"item_chunks":"<digest of the last chunk>"}] in its place. A request that extends the
//      last one's list shares every full chunk of it, so a store adds the new items and one
//      run's worth, not the whole list. The chunks are inserted as the candidate objects are
//      (invariant 6) and read back the same way, before the objects are put back: every reader
//      follows the chain and puts the list back byte for byte; a chunk that is missing, whose
//      text is not its digest's or does not read as a chunk is a `CacheCorrupt` error naming
//      the row and the chunk's digest. Keys and index digests are taken of the whole request.
//
// Durability. A readwrite opening keeps the file in write-ahead-log mode with synchronous
// NORMAL: a store or a recorded hit commits to the log without a sync of its own, so a
// proposer round's or a rollout batch's stores add none to the engine step's one sync (in
// rollback mode each store synced the journal twice, the file and the directory). A killed
// process loses no committed store (the log is in the page cache and replayed at the next
// opening); a power cut can lose the stores since the log's last sync (at worst a call made
// again), never make the file unreadable: SQLite syncs the log before it copies it into the
// file and the file before it starts the log over (once per 64 MB of log). A reading opening
// takes the file as it is and makes no log or index file beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/config/cache_config.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace tavro_optimizer_platform {

inline constexpr std::string_view kRequestCacheFileName = "request_cache.sqlite";
inline constexpr std::string_view kRequestCacheSchemaVersion =
    "tavro_optimizers.request_response_cache.v1";
// The cap the run context opens its cache with.
inline constexpr std::uint64_t kRequestCacheDefaultMaxBytes = 4294967296ULL;
// Where a proposer request holds its candidate objects (invariant 5): the items of its
// "candidates" array and its "parent" object.
inline constexpr std::string_view kCandidatesPath[] = {"candidates"};
inline constexpr std::string_view kParentPath[] = {"parent"};
inline constexpr std::span<const std::string_view> kRequestObjectPaths[] = {kCandidatesPath,
                                                                              kParentPath};

// One stored pair as read back. Unreadable JSON texts read as null (request, response) or an
// empty object (metadata); a negative stored hit count reads as 0.
struct CacheEntry {
  std::string namespace_;
  std::string cache_key;
  Json request;
  Json response;
  JsonObject metadata;
  std::uint64_t hit_count = 0;

  bool operator==(const CacheEntry&) const = default;
};

// One counted lookup or store of an opening.
struct CacheAccessRecord {
  std::string schema_version = "cache_access_record.v1";
  std::string cache_access_id;
  std::uint64_t sequence_number = 0;
  std::string mode;
  std::string namespace_;
  std::string boundary;
  std::string cache_key;
  std::string action;  // "hit", "miss", "write"
  std::string status;  // "completed", "missing_cache_store", "equivalent", "equivalent_not_found"
  std::optional<std::string> request_hash;
  std::optional<std::string> response_hash;
  // Held as its text: a run keeps a record for every access until its end, and the object's
  // tree was most of a record.
  JsonObjectText metadata;

  bool operator==(const CacheAccessRecord&) const = default;

  TAVRO_RECORD(CacheAccessRecord, schema_version, cache_access_id, sequence_number, mode,
               TAVRO_FIELD(namespace_).key("namespace"), boundary, cache_key, action, status,
               request_hash, response_hash, metadata)
};

// The accesses of an opening, held at about their content's size: a run keeps one for every
// access until its end (a few a rollout), and as records each was ten strings, most on the heap,
// in a vector that its doubling copied whole. The texts records share (schema, mode, namespace,
// boundary, action, status) are held once and named by number; a record's id, key and hashes are
// one string; its metadata (a rollout's names its candidate and example) is its own. Held in a
// deque, so that growth copies no record. A record is given back whole, as it was given.
class CacheAccessLog {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = CacheAccessRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = CacheAccessRecord;

    const_iterator() = default;
    const_iterator(const CacheAccessLog* log, std::size_t index) : log_(log), index_(index) {}
    CacheAccessRecord operator*() const { return (*log_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const CacheAccessLog* log_ = nullptr;
    std::size_t index_ = 0;
  };

  void push_back(CacheAccessRecord record);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  CacheAccessRecord operator[](std::size_t index) const;
  CacheAccessRecord back() const { return (*this)[entries_.size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }
  // Lets go of every record and the texts they shared, buffers too.
  void clear();

 private:
  struct Entry {
    std::uint64_t sequence_number = 0;
    // The access id, the key, then the hashes present, end to end.
    std::string texts;
    std::uint32_t id_size = 0;
    std::uint32_t key_size = 0;
    std::uint32_t request_hash_size = 0;
    std::uint32_t schema_version = 0;
    std::uint32_t mode = 0;
    std::uint32_t namespace_ = 0;
    std::uint32_t boundary = 0;
    std::uint32_t action = 0;
    std::uint32_t status = 0;
    JsonObjectText metadata;
    bool has_request_hash = false;
    bool has_response_hash = false;
  };
  std::uint32_t shared_text(const std::string& text);

  std::deque<Entry> entries_;
  std::vector<std::string> texts_;
  std::map<std::string, std::uint32_t, std::less<>> text_numbers_;
};

// The size and counters of one opened cache.
struct CacheProfile {
  std::string mode;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t writes = 0;

  bool operator==(const CacheProfile&) const = default;

  TAVRO_RECORD(CacheProfile, mode, path, size_bytes, max_bytes, entries, hits, misses, writes)
};

// The stored form of a profile, written at the end of a run.
struct CacheProfileRecord {
  std::string schema_version = "cache_profile_record.v1";
  std::string cache_profile_id;
  std::string mode;
  std::string path;
  std::uint64_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t writes = 0;
  std::uint64_t total_accesses = 0;
  CacheProfile profile;

  // Id from the path and mode; total_accesses = hits + misses + writes.
  static CacheProfileRecord from_profile(CacheProfile profile);

  bool operator==(const CacheProfileRecord&) const = default;

  TAVRO_RECORD(CacheProfileRecord, schema_version, cache_profile_id, mode, path, entries, hits,
               misses, writes, total_accesses, profile)
};

// The part of a namespace after its last ':' (all of it when there is none).
std::string_view cache_boundary(std::string_view namespace_);
// `metadata` with "cache_profile" set to the trimmed profile ("generic" when blank) unless it
// already has that member.
JsonObject cache_access_metadata(std::string_view profile, JsonObject metadata);
// Equality of kinds and values; integers compare by value whatever their sign kind, but an
// integer never equals a float.
bool json_structurally_equal(const Json& a, const Json& b);
// Size of the database file and its "-wal" and "-shm" files, saturating; a missing file
// counts 0, any other failure is `Io` for that file.
Result<std::uint64_t> sqlite_path_size(const std::filesystem::path& path);

// Whether the equivalence digests of a canonical text are the SHA-256 of the text itself: it
// holds no negative zero (which the digest writes as zero) and nests less deeply than the
// reader keeps, so it reads back as what it was written from. `depth` is the nesting the text
// starts at, for a text that is a piece of a larger one (a value's or an item's text): a whole
// text whose pieces all pass at their depths passes. Scans outside strings only.
bool digest_is_text_hash(std::string_view canonical, int depth);

enum class CacheQuery { ByKey, ByNamespace, ByEquivalence };
// The fixed SELECT text of a lookup for a table with or without the two later columns; the
// key lookup is a primary-key read and the namespace scan follows the namespace index. The
// equivalence query binds the namespace, the normalisation name and the digest, and reads the
// candidates that the equivalence index names, in the scan's order.
std::string request_cache_select_sql(CacheQuery query, bool has_metadata_column,
                                     bool has_updated_column);

// A request made ready once for the lookup and the store of one call under a namespace and a
// profile: its normalised canonical text (what the store keeps and the key is taken of), its
// key and its equivalence digests, each computed from that one text. A proposer request is
// megabytes; a call that prepares it walks it once instead of once per use, and the digests are
// taken only by a lookup or a store that reads them. It refers to `request`, which must
// outlive it; a text it is prepared from is shared.
class PreparedCacheRequest {
 public:
  PreparedCacheRequest(std::string_view namespace_, const Json& request, std::string_view profile);
  // With the normalised text already made by whoever wrote the request: `normalized_text` must
  // be what `write_normalized_canonical(request, profile)` writes.
  PreparedCacheRequest(std::string_view namespace_, const Json& request, std::string_view profile,
                       std::string normalized_text);
  // And with `request_hash` already made too: it must be what `stable_value_hash(request)` gives
  // (empty: made at its first use).
  PreparedCacheRequest(std::string_view namespace_, const Json& request, std::string_view profile,
                       std::string normalized_text, std::string request_hash);
  // The same for a request held only as its canonical text (as this process stored it), whole
  // or in its stored form with the objects it names (`kRequestObjectPaths`): the tree is read
  // from `request_text`, put together first, only when a lookup meets a stored row to compare
  // it with, or the digests cannot be taken from the normalised text alone. The text is
  // shared, not copied; it must not be null.
  // An empty `request_hash` has it taken from the tree at once.
  // A `cache_key` given must be what the key of `normalized_text` is, and a `text_digest`
  // given its SHA-256 when `digest_is_text_hash` holds for it (empty: made here when needed).
  static Result<PreparedCacheRequest> from_text(
      std::string_view namespace_, std::shared_ptr<const DocumentWithObjects> request_text,
      std::string_view profile, std::string normalized_text, std::string request_hash,
      std::string cache_key = {}, std::string text_digest = {});

  std::string_view cache_namespace() const { return namespace_; }
  std::string_view profile() const { return profile_; }
  // The request's tree; read from its text at the first call when it was prepared from one
  // (`Json` when the text does not read).
  Result<const Json*> request() const;
  // `RequestCache::cache_key_with_profile` of the three.
  const std::string& cache_key() const { return cache_key_; }
  // The canonical text of the request normalised under the profile; for a request prepared
  // from its stored form (`from_stored_text`), put together from it at the first call.
  const std::string& normalized_text() const;
  // Its size in bytes, counted from the stored form's parts when it was not put together.
  std::size_t normalized_size() const;
  // The digest a lookup reads the equivalence index with, and the one a store writes there
  // (the stored text read back and normalised again): the same unless the text holds a
  // negative zero or nests deeper than the reader keeps.
  Result<std::string_view> lookup_digest() const;
  Result<std::string_view> stored_digest() const;
  // `stable_value_hash` of the request, taken at its first use.
  const std::string& request_hash() const;

  // The normalised text in the form a proposer namespace's row keeps it before its lists are
  // chained (invariant 5: the "candidates" items and the "parent" object that are objects as
  // their references), with the objects it refers to, given by a writer that keeps each
  // part's digest, so that the store neither scans nor hashes the whole text for them. The
  // writer answers for `text` being byte for byte what the store's scan of
  // `normalized_text()` makes. None: the store scans.
  using StoredObjects = DocumentWithObjects;
  void set_stored_objects(StoredObjects stored) { stored_objects_ = std::move(stored); }
  const std::optional<StoredObjects>& stored_objects() const { return stored_objects_; }

  // As `from_text`, for a writer that holds the normalised text only in its stored form: the
  // whole text is not made here, and is put together from `stored` only for a reader that
  // needs it (a store outside the proposer namespaces, digests not given). The writer answers
  // for `stored` as `set_stored_objects` says, `cache_key` (which must be given) and
  // `text_digest` as `from_text` says. Fails when `stored.text` is empty or one of its
  // references names no object of `stored.objects`, unless `whole_size` is given: the whole
  // text's size, from a writer that let go of objects the cache file holds already
  // (`RequestCache::holds_object`), which a reference may then name instead; such a request
  // needs `text_digest` (its whole text is never put together here), and its store fails with
  // `CacheCorrupt` if the file no longer holds one of them.
  static Result<PreparedCacheRequest> from_stored_text(
      std::string_view namespace_, std::shared_ptr<const DocumentWithObjects> request_text,
      std::string_view profile, StoredObjects stored, std::string request_hash,
      std::string cache_key, std::string text_digest = {}, std::size_t whole_size = 0);

 private:
  PreparedCacheRequest() : request_(nullptr) {}  // for `from_text`

  std::string namespace_;
  std::string profile_;
  const Json* request_;
  // Set when prepared from a text, which it shares, so that a request of megabytes is not copied.
  std::shared_ptr<const DocumentWithObjects> request_text_;
  mutable std::optional<Json> read_request_;
  std::string cache_key_;
  // Absent only while a request prepared from its stored form has not been read whole.
  mutable std::optional<std::string> normalized_text_;
  std::size_t normalized_size_ = 0;
  struct Digests {
    std::string lookup;
    std::string stored;
  };
  Result<const Digests*> digests() const;

  mutable std::optional<Digests> digests_;
  mutable std::optional<std::string> request_hash_;
  std::optional<StoredObjects> stored_objects_;
};

// The cache of one opening. It owns its connection (closed when dropped) and is used by one
// thread at a time; every method but the two key functions needs exclusive access. Its
// timestamps are the wall clock of the `Env` it was opened with, which must outlive it.
//
// A full cache never fails a call for being full: a store that would reach the cap is
// skipped with a warning, so a response that was already paid for still reaches its caller,
// and lookups keep working. Warnings collect in `warnings()` for the run to record.
class RequestCache {
 public:
  RequestCache(RequestCache&&) noexcept = default;
  RequestCache& operator=(RequestCache&&) noexcept = default;

  // Mode off touches nothing. Mode readwrite creates the parent directory and the file and
  // creates or migrates the schema. Mode readonly opens an existing file read-only and never
  // changes it; a missing file gives a cache without a store. `max_bytes` 0 means no cap.
  static Result<RequestCache> open_with_max_bytes(const std::filesystem::path& path,
                                                  CacheConfigMode mode, std::uint64_t max_bytes,
                                                  const Env& env = Env::process());

  // SHA-256 of the canonical key object; the same for requests that differ only in volatile
  // or secret members.
  static std::string cache_key(std::string_view namespace_, const Json& request);
  static std::string cache_key_with_profile(std::string_view namespace_, const Json& request,
                                            std::string_view profile);
  // The same from the request's normalised canonical text (`write_normalized_canonical`).
  static std::string cache_key_of_normalized(std::string_view namespace_,
                                             std::string_view normalized_request,
                                             std::string_view profile);
  // The key is the SHA-256 of these two texts around the normalised request's: for a writer
  // that feeds the request to the hash in pieces.
  static std::string cache_key_text_head(std::string_view namespace_, std::string_view profile);
  static std::string cache_key_text_tail();

  // The entry stored under the key, or none on a miss. Mode readonly fails a miss with
  // `CacheMiss`. A hit returns the entry with its hit count including this hit.
  Result<std::optional<CacheEntry>> get_entry_or_miss(std::string_view namespace_,
                                                      std::string_view key);
  Result<std::optional<Json>> get_or_miss(std::string_view namespace_, std::string_view key);
  // The newest entry of the namespace whose request equals `request` once both are normalised
  // under `profile`; rows stored at the same time are taken newest insertion first. Served by
  // the equivalence index when the opening has one, else by a scan of the namespace.
  Result<std::optional<CacheEntry>> find_equivalent(std::string_view namespace_,
                                                    const Json& request, std::string_view profile);
  // The same for a prepared request.
  Result<std::optional<CacheEntry>> find_equivalent(const PreparedCacheRequest& prepared);

  // Stores the pair (mode readwrite only; otherwise nothing happens). The key is the
  // caller's; the stored request is normalised under `profile`.
  Result<void> put(std::string_view namespace_, std::string_view key, const Json& request,
                   const Json& response);
  Result<void> put_with_metadata(std::string_view namespace_, std::string_view key,
                                 const Json& request, const Json& response,
                                 std::string_view profile, JsonObject metadata);
  // Stores the prepared request's pair under its own key.
  Result<void> put_with_metadata(const PreparedCacheRequest& prepared, const Json& response,
                                 JsonObject metadata);

  // Whether the file holds an object under `digest` in the table of invariant 5 (none do for
  // an opening without a store): a writer that keeps such objects may let go of those held
  // here and hand a store their references alone (`from_stored_text`).
  Result<bool> holds_object(std::string_view digest);
  // The text of that object, checked against its digest; none where `holds_object` is false.
  Result<std::optional<std::string>> stored_object(std::string_view digest);

  Result<CacheProfile> profile();

  const std::filesystem::path& path() const { return path_; }
  CacheConfigMode mode() const { return mode_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  bool has_store() const { return connection_.is_open(); }
  bool has_metadata_column() const { return has_metadata_column_; }
  bool has_updated_column() const { return has_updated_column_; }
  // Whether equivalence lookups of this opening use the index rather than a scan.
  bool has_equivalence_index() const { return equivalence_index_; }
  std::uint64_t hits() const { return hits_; }
  std::uint64_t misses() const { return misses_; }
  std::uint64_t writes() const { return writes_; }
  // Stores skipped because the cap was reached.
  std::uint64_t skipped_writes() const { return skipped_writes_; }
  // The accesses of this opening since its last `release_access_log`.
  const CacheAccessLog& access_log() const { return access_log_; }
  // Lets go of the accesses logged so far, once their rows are stored for good (a long run's
  // log holds a record for every rollout); later accesses are numbered on after them.
  void release_access_log();
  // Numbers the opening's accesses on after `last` (the highest number of the run's accesses
  // that earlier processes stored); called before its first access.
  void number_accesses_after(std::uint64_t last);
  const std::vector<std::string>& warnings() const { return warnings_; }
  // Takes over what another opening of the same file did for this one's user (a call made on
  // another thread): its accesses, numbered on after this log's, its counts and its warnings.
  // The other opening's log, counts and warnings are left empty.
  void take_accesses_of(RequestCache& other);

 private:
  RequestCache(std::filesystem::path path, CacheConfigMode mode, std::uint64_t max_bytes,
               const Env& env);

  Result<void> initialize_schema();
  Result<void> probe_schema();
  Result<void> sync_equivalence_index();
  Result<void> probe_equivalence_index();
  Result<void> index_request(std::string_view namespace_, std::string_view key,
                             std::size_t request_bytes, std::string_view digest,
                             std::string_view profile, double updated_at);
  // The store of `put_with_metadata`, given the stored request text, its size and its index
  // digest, and that text with its objects kept apart when its writer made it (with which, in
  // a namespace that keeps them apart, the text itself is not read and may be left empty).
  Result<void> store_pair(std::string_view namespace_, std::string_view key,
                          std::string_view request_text, std::uint64_t request_size,
                          std::string_view request_digest,
                          const std::function<std::string()>& request_hash, const Json& response,
                          std::string_view profile, JsonObject metadata,
                          const PreparedCacheRequest::StoredObjects* stored = nullptr);
  // Warns once per opening when the files already reach the cap.
  Result<void> note_if_full(std::string_view when);
  void record_access(std::string_view namespace_, std::string_view key, std::string_view action,
                     std::string_view status, std::optional<std::string> request_hash,
                     const Json* response, JsonObject metadata);
  Result<void> touch_hit(std::string_view namespace_, std::string_view key,
                         std::string_view operation);
  // The request text to store: the candidate objects kept apart (invariant 5) and the lists
  // chained (invariant 7), inside the caller's transaction; with `stored`, the objects are
  // those given and only the lists are chained.
  Result<std::string> keep_request_objects(std::string_view request_text,
                                           const PreparedCacheRequest::StoredObjects* stored);
  // The stored request text of the row (namespace, key) with its objects put back.
  Result<std::string> whole_request_text(std::string_view namespace_, std::string_view key,
                                         std::string stored);
  std::function<Result<std::string>(std::string_view, std::string_view, std::string)>
  whole_request();
  OptimizerError corrupt(std::string_view operation, const OptimizerError& error) const;
  std::string_view select_columns() const;

  std::filesystem::path path_;
  CacheConfigMode mode_ = CacheConfigMode::Off;
  std::uint64_t max_bytes_ = 0;
  const Env* env_;
  SqliteConnection connection_;
  bool has_metadata_column_ = false;
  bool has_updated_column_ = false;
  bool equivalence_index_ = false;
  bool warned_full_ = false;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  std::uint64_t writes_ = 0;
  std::uint64_t skipped_writes_ = 0;
  CacheAccessLog access_log_;
  // Accesses let go of by `release_access_log`, which the sequence numbers count.
  std::uint64_t released_accesses_ = 0;
  std::vector<std::string> warnings_;
};

}  // namespace tavro_optimizer_platform
