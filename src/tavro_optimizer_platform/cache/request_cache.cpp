/*
 * Keeps request/response pairs in an SQLite table and finds them again by exact key or by a
 * request that normalises to the same value. Opening creates or migrates the schema, probes its
 * columns and settles whether the equivalence index can be used; the lookups then depend on the
 * flags those steps set. A store writes the normalised request, the response and the index row in
 * one transaction, and for proposer namespaces moves repeated objects and list chunks into a table
 * keyed by digest. Lookups put those pieces back before parsing. Counters, warnings and an access
 * log are kept in memory beside the file.
 */
#include "tavro_optimizer_platform/cache/request_cache.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/normalization.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/time.hpp"

namespace tavro_optimizer_platform {

namespace {

constexpr std::string_view kCreateTableSql =
    "CREATE TABLE IF NOT EXISTS request_response_cache ("
    "namespace TEXT NOT NULL, "
    "cache_key TEXT NOT NULL, "
    "request_json TEXT NOT NULL, "
    "response_json TEXT NOT NULL, "
    "metadata_json TEXT NOT NULL DEFAULT '{}', "
    "created_at REAL NOT NULL, "
    "updated_at REAL NOT NULL DEFAULT 0, "
    "last_accessed_at REAL, "
    "hit_count INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY(namespace, cache_key))";
// Created after the migration: a file of an older version has no updated_at to index yet.
constexpr std::string_view kCreateIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_request_response_cache_namespace "
    "ON request_response_cache(namespace, updated_at)";
constexpr std::string_view kTableInfoSql = "PRAGMA table_info(request_response_cache)";
// Asked only when request_response_cache is absent: a count above zero then means the file belongs
// to some other database. Names starting with sqlite_ are left out because SQLite makes such
// tables itself.
constexpr std::string_view kCountOtherTablesSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
constexpr std::string_view kAddMetadataColumnSql =
    "ALTER TABLE request_response_cache ADD COLUMN metadata_json TEXT NOT NULL DEFAULT '{}'";
constexpr std::string_view kAddUpdatedColumnSql =
    "ALTER TABLE request_response_cache ADD COLUMN updated_at REAL NOT NULL DEFAULT 0";
// Runs at each writable opening. Zero is the column's default, so rows that have just been given
// the column take their creation time, while rows with a real time stay as they are. Without it,
// migrated rows would all sort as the oldest.
constexpr std::string_view kBackfillUpdatedSql =
    "UPDATE request_response_cache SET updated_at = created_at WHERE updated_at = 0";
// Leaves updated_at alone on purpose of the index: kUnindexedCondition compares that time with the
// index row, so a hit that changed it would make the row count as unindexed.
constexpr std::string_view kTouchHitSql =
    "UPDATE request_response_cache SET last_accessed_at = ?1, hit_count = hit_count + 1 "
    "WHERE namespace = ?2 AND cache_key = ?3";
// Parameter 6 fills both created_at and updated_at of a new row. When the key exists already, the
// conflict branch replaces the texts and updated_at but keeps created_at, last_accessed_at and
// hit_count, so storing again does not reset a row's history.
constexpr std::string_view kUpsertSql =
    "INSERT INTO request_response_cache (namespace, cache_key, request_json, response_json, "
    "metadata_json, created_at, updated_at, last_accessed_at, hit_count) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, NULL, 0) "
    "ON CONFLICT(namespace, cache_key) DO UPDATE SET "
    "request_json = excluded.request_json, response_json = excluded.response_json, "
    "metadata_json = excluded.metadata_json, updated_at = excluded.updated_at";
constexpr std::string_view kCountRowsSql = "SELECT COUNT(*) FROM request_response_cache";

// One row for each indexed cache row: the digest of its request and the name of the rules it was
// normalised under. updated_at and request_bytes repeat what the cache row had when the digest was
// taken, which is how kUnindexedCondition notices that the row has since been replaced.
constexpr std::string_view kCreateEquivalenceSql =
    "CREATE TABLE IF NOT EXISTS request_cache_equivalence ("
    "namespace TEXT NOT NULL, "
    "cache_key TEXT NOT NULL, "
    "normalization TEXT NOT NULL, "
    "digest TEXT NOT NULL, "
    "updated_at REAL NOT NULL, "
    "request_bytes INTEGER NOT NULL, "
    "PRIMARY KEY(namespace, cache_key))";
constexpr std::string_view kCreateEquivalenceIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_request_cache_equivalence_digest "
    "ON request_cache_equivalence(namespace, normalization, digest)";
constexpr std::string_view kHasEquivalenceSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
    "'request_cache_equivalence'";
constexpr std::string_view kUpsertEquivalenceSql =
    "INSERT INTO request_cache_equivalence (namespace, cache_key, normalization, digest, "
    "updated_at, request_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(namespace, cache_key) DO UPDATE SET normalization = excluded.normalization, "
    "digest = excluded.digest, updated_at = excluded.updated_at, "
    "request_bytes = excluded.request_bytes";
// Cache rows whose index row is missing or was taken of another version of the row.
constexpr std::string_view kUnindexedCondition =
    "FROM request_response_cache c LEFT JOIN request_cache_equivalence e "
    "ON e.namespace = c.namespace AND e.cache_key = c.cache_key "
    "WHERE e.cache_key IS NULL OR e.updated_at <> c.updated_at "
    "OR e.request_bytes <> length(CAST(c.request_json AS BLOB))";
// An index row whose cache row has been deleted joins to nothing in a lookup, so it gives no wrong
// hit; it is removed to keep the index from growing past the table it describes.
constexpr std::string_view kDropOrphanEquivalenceSql =
    "DELETE FROM request_cache_equivalence WHERE NOT EXISTS (SELECT 1 FROM "
    "request_response_cache c WHERE c.namespace = request_cache_equivalence.namespace "
    "AND c.cache_key = request_cache_equivalence.cache_key)";

// Columns every version of the table has; a table without one of them is not ours.
constexpr std::string_view kCoreColumns[] = {"namespace",     "cache_key",  "request_json",
                                             "response_json", "created_at", "last_accessed_at",
                                             "hit_count"};

constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr std::string_view kWalModeSql = "PRAGMA journal_mode = WAL";

// Candidate objects of stored proposer requests, once each by content (see the header).
constexpr std::string_view kCreateObjectsSql =
    "CREATE TABLE IF NOT EXISTS request_cache_objects (digest TEXT NOT NULL PRIMARY KEY, "
    "object_json TEXT NOT NULL)";
// The key is the digest of the text, so a digest that is already present stands for the same text
// and the insert can be ignored.
constexpr std::string_view kInsertObjectSql =
    "INSERT OR IGNORE INTO request_cache_objects (digest, object_json) VALUES (?1, ?2)";
constexpr std::string_view kSelectObjectSql =
    "SELECT object_json FROM request_cache_objects WHERE digest = ?1";
constexpr std::string_view kHoldsObjectSql =
    "SELECT 1 FROM request_cache_objects WHERE digest = ?1";
constexpr std::string_view kObjectsTableSql =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'request_cache_objects'";

// The first of `digests` that the objects table does not hold (all of them without that table
// or an open cache), its statements prepared once for them all: a proposer's request refers to
// every candidate of the run.
Result<std::optional<std::string_view>> first_unheld_object(SqliteConnection& connection,
                                                            std::span<const std::string> digests) {
  // An empty list needs nothing from the cache and so succeeds even without an open connection;
  // the checks below may then use front(). The view returned points into the caller's strings,
  // which must outlive it.
  if (digests.empty()) return std::optional<std::string_view>();
  if (!connection.is_open()) return std::optional<std::string_view>(digests.front());
  auto table = TAVRO_TRY(connection.prepare(kObjectsTableSql));
  if (!TAVRO_TRY(table.step())) return std::optional<std::string_view>(digests.front());
  auto select = TAVRO_TRY(connection.prepare(kHoldsObjectSql));
  for (const std::string& digest : digests) {
    // SQLite refuses to bind a statement that has been stepped and not reset, so the reset comes
    // before each new digest.
    TAVRO_TRY_VOID(select.reset());
    TAVRO_TRY_VOID(select.bind(1, digest));
    if (!TAVRO_TRY(select.step())) return std::optional<std::string_view>(digest);
  }
  return std::optional<std::string_view>();
}

// Lists with an item for every candidate or rollout so far, which the next request repeats
// and extends: kept as chains of chunks (see the header). The candidates' list is chained once
// its objects are references.
constexpr std::string_view kChainedListKeys[] = {"candidates", "rollout_trace_artifact_refs"};

// Whether the requests of a namespace keep their candidate objects apart: a proposer's.
bool keeps_request_objects(std::string_view namespace_) {
  // Looks at the part after the last colon alone: "run1:proposer.main" qualifies,
  // "proposer.main:judge" does not. Storing and reading both ask this function, so a change here
  // would leave rows already stored with references that are no longer put back.
  return cache_boundary(namespace_).starts_with("proposer.");
}
// Holds for the connection, not the file, so each writable opening sets it again. In log mode a
// commit then does not wait for a sync: a power failure may lose the latest stores but does not
// damage the database.
constexpr std::string_view kSynchronousSql = "PRAGMA synchronous = NORMAL";
// Each copy of the log into the file costs two syncs and the log's start over a third: a long
// run's stores (a few pages a rollout, a proposer request's objects) copy once per 64 MB of log
// instead of once per 4 MB, SQLite's default.
constexpr std::string_view kLogCopySql = "PRAGMA wal_autocheckpoint = 16384";

// An unsigned sum that wraps is smaller than either operand, which is what the test relies on; the
// result then stays at the maximum, so an overflowing size still compares as over any limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Trimmed as `normalize_for_cache_profile` trims it, so the name in a key or in metadata is
// the one whose rules shaped the request.
std::string profile_name(std::string_view profile) {
  const std::string_view name = trim_white_space(profile);
  return std::string(name.empty() ? "generic" : name);
}

// A missing file counts as 0 bytes, because a database need not exist yet and its side files come
// and go. Other failures are passed on, so an unreadable path is not mistaken for an empty cache.
Result<std::uint64_t> measured_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec) return static_cast<std::uint64_t>(size);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return 0;
  return fail(OptimizerError::io(path, ec));
}

// Text that does not parse becomes a JSON null instead of an error. The index digests use the same
// function, so lookup and index see the same value for such a row.
Json parse_or_null(std::string_view text) {
  auto parsed = parse_json_text(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

JsonObject parse_object_or_empty(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->get_ref<JsonObject&>());
}

// Columns in the order of `request_cache_select_sql`; `whole_request` rebuilds the stored
// request text (namespace, key, text).
Result<CacheEntry> cache_entry_from_row(
    const SqliteStatement& row,
    const std::function<Result<std::string>(std::string_view, std::string_view, std::string)>&
        whole_request) {
  // Namespace and key are read first because rebuilding the request needs both: they decide
  // whether the text holds references and they name the row in errors. The rebuild happens before
  // parsing, so the entry carries the whole request.
  CacheEntry entry;
  entry.namespace_ = TAVRO_TRY(row.column_text(0));
  entry.cache_key = TAVRO_TRY(row.column_text(1));
  entry.request = parse_or_null(TAVRO_TRY(whole_request(
      entry.namespace_, entry.cache_key, std::string(TAVRO_TRY(row.column_text(2))))));
  entry.response = parse_or_null(TAVRO_TRY(row.column_text(3)));
  entry.metadata = parse_object_or_empty(TAVRO_TRY(row.column_text(4)));
  // A negative count in the file would turn into a huge number when converted to unsigned, so it
  // reads as 0.
  const std::int64_t hits = TAVRO_TRY(row.column_int64(5));
  entry.hit_count = hits < 0 ? 0 : static_cast<std::uint64_t>(hits);
  return entry;
}

// The row is read before touch_hit adds to it, so the caller's entry gets the current hit on top:
// a stored 4 is returned as 5. In read-only mode the entry shows 5 while the file keeps 4.
std::uint64_t counted_hit(std::uint64_t stored) { return saturating_add(stored, 1); }

// A digest under which structurally equal values (`json_structurally_equal`) always agree: the
// canonical text, with -0.0 written as 0.0 (the two compare equal).
std::string equivalence_digest(Json value) {
  // An explicit stack keeps deep nesting off the call stack. The pointers on it stay valid because
  // numbers are overwritten in place and no array or object changes its size.
  std::vector<Json*> stack{&value};
  while (!stack.empty()) {
    Json* node = stack.back();
    stack.pop_back();
    if (node->is_number_float() && node->get<double>() == 0.0) {
      *node = 0.0;
    } else if (node->is_structured()) {
      for (Json& child : *node) stack.push_back(&child);
    }
  }
  return stable_json_hash(value);
}

// The digest the index keeps for a stored request text under `profile`: the text read back as
// a lookup reads it, then normalised as a lookup normalises it.
std::string stored_request_digest(std::string_view request_text, std::string_view profile) {
  return equivalence_digest(normalize_for_cache_profile(parse_or_null(request_text), profile));
}


// The view returned points either into `error` or into `scratch`, so both must outlive its use.
std::string_view sqlite_message(const OptimizerError& error, std::string& scratch) {
  if (const SqliteError* e = as_sqlite_error(error)) return e->message;
  scratch = error.to_string();
  return scratch;
}

}  // namespace

// --- Free functions -------------------------------------------------------------------------

std::string_view cache_boundary(std::string_view namespace_) {
  // The last colon decides: "a:b:c" gives "c", a name without a colon is its own boundary, and a
  // name ending in a colon gives an empty one.
  const auto colon = namespace_.rfind(':');
  return colon == std::string_view::npos ? namespace_ : namespace_.substr(colon + 1);
}

// A cache_profile that is already present wins over the argument. For an equivalent hit this means
// the access record keeps the profile named in the stored row's metadata, not the one the lookup
// was made with.
JsonObject cache_access_metadata(std::string_view profile, JsonObject metadata) {
  if (!metadata.contains("cache_profile")) metadata["cache_profile"] = profile_name(profile);
  return metadata;
}

bool json_structurally_equal(const Json& a, const Json& b) {
  // Handled before the type comparison, since signed and unsigned integers have different types
  // here. A signed 7 equals an unsigned 7; a negative number equals no unsigned one, and the sign
  // is tested before the cast so that -1 is not taken for the largest 64-bit value.
  if (a.is_number_integer() && b.is_number_integer()) {
    // Non-negative integers read from text are unsigned, ones built in code may be signed.
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  // Integers are done with, so an integer and a float stay different even at the same value: 1
  // does not equal 1.0.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_structurally_equal(a[i], b[i])) return false;
    return true;
  }
  // Members are compared in pairs by position, so both objects must iterate their keys in the same
  // order. Equal sizes are checked first, which lets the loop watch only the end of `a`.
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !json_structurally_equal(*ia, *ib)) return false;
    return true;
  }
  return a == b;
}

// In log mode recent commits sit in the "-wal" file until they are copied over, so the main file
// alone would understate what the cache takes. The suffix is appended to the name, not joined as a
// path: "cache.db" gives "cache.db-wal".
Result<std::uint64_t> sqlite_path_size(const std::filesystem::path& path) {
  std::uint64_t total = TAVRO_TRY(measured_file_size(path));
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path side = path;
    side += suffix;
    total = saturating_add(total, TAVRO_TRY(measured_file_size(side)));
  }
  return total;
}

// The three forms select the same six columns in the same order, so cache_entry_from_row can read
// any of them; a table without metadata_json supplies the literal '{}' in its place. ByKey takes
// two parameters, ByEquivalence three and ByNamespace one. ByEquivalence may give rows that do not
// match, because rows indexed under other rules are included whatever their digest, so the caller
// must still compare the requests.
std::string request_cache_select_sql(CacheQuery query, bool has_metadata_column,
                                     bool has_updated_column) {
  const std::string_view order = has_updated_column ? "ORDER BY c.updated_at DESC, c.rowid DESC"
                                                    : "ORDER BY c.created_at DESC, c.rowid DESC";
  std::string sql =
      "SELECT c.namespace, c.cache_key, c.request_json, c.response_json, ";
  sql += has_metadata_column ? "c.metadata_json" : "'{}'";
  sql += " AS metadata_json, c.hit_count FROM ";
  if (query == CacheQuery::ByKey) {
    sql += "request_response_cache c WHERE c.namespace = ?1 AND c.cache_key = ?2 LIMIT 1";
  } else if (query == CacheQuery::ByEquivalence) {
    // The candidates drive the join (CROSS JOIN keeps them outermost), each a primary-key read:
    // rows under the same rules and digest, and every row under other rules (two ranges of the
    // digest index), so the lookup stays flat as the namespace grows.
    sql += "(SELECT cache_key AS candidate FROM request_cache_equivalence "
           "WHERE namespace = ?1 AND normalization = ?2 AND digest = ?3 "
           "UNION ALL SELECT cache_key FROM request_cache_equivalence "
           "WHERE namespace = ?1 AND normalization < ?2 "
           "UNION ALL SELECT cache_key FROM request_cache_equivalence "
           "WHERE namespace = ?1 AND normalization > ?2) AS k "
           "CROSS JOIN request_response_cache c WHERE c.namespace = ?1 AND c.cache_key = "
           "k.candidate ";
    sql += order;
  } else {
    // rowid last: rows stored at the same instant come newest insertion first, and the
    // namespace index (which ends in the rowid) still serves the whole order.
    sql += "request_response_cache c WHERE c.namespace = ?1 ";
    sql += order;
  }
  return sql;
}

// The id depends on path and mode alone, so later snapshots of one cache keep it while their
// counts change. Three hits, two misses and two writes give seven accesses in total. The profile
// is moved in last because the lines before it still read from it.
CacheProfileRecord CacheProfileRecord::from_profile(CacheProfile profile) {
  CacheProfileRecord out;
  out.cache_profile_id = stable_id("cacheprofile", {profile.path, profile.mode});
  out.mode = profile.mode;
  out.path = profile.path;
  out.entries = profile.entries;
  out.hits = profile.hits;
  out.misses = profile.misses;
  out.writes = profile.writes;
  out.total_accesses = saturating_add(saturating_add(profile.hits, profile.misses), profile.writes);
  out.profile = std::move(profile);
  return out;
}

// Tells whether the plain hash of a canonical text equals the digest the slower route through the
// tree would give. A negative zero rules it out, since equivalence_digest rewrites it, and so does
// nesting that reaches kJsonMaxDepth; `depth` is the nesting the text already stands in. The test
// is cautious: -0.05 also begins with "-0.0" and merely sends the caller to the slower route.
bool digest_is_text_hash(std::string_view canonical, int depth) {
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    const char c = canonical[i];
    if (c == '"') {
      // Skips to the closing quote so that brackets and digits inside strings are not counted. A
      // backslash also skips the character after it, so an escaped quote does not end the string
      // early.
      for (++i; i < canonical.size() && canonical[i] != '"'; ++i)
        if (canonical[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth >= kJsonMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == '-' && canonical.substr(i, 4) == "-0.0") {
      return false;
    }
  }
  return true;
}

// --- PreparedCacheRequest ------------------------------------------------------------------

PreparedCacheRequest::PreparedCacheRequest(std::string_view namespace_, const Json& request,
                                           std::string_view profile)
    : namespace_(namespace_), profile_(profile), request_(&request) {
  // The text is written straight into the member and then hashed, so normalisation runs once for
  // both key and text. Only the address of `request` is kept: the caller's tree must outlive this
  // object.
  write_normalized_canonical(request, profile, normalized_text_.emplace());
  cache_key_ = RequestCache::cache_key_of_normalized(namespace_, *normalized_text_, profile);
}

// The key is computed from `normalized_text` before that string is moved into the member. Members
// are initialised in the order the class declares them, not in the order of this list, so
// cache_key_ has to be declared ahead of normalized_text_.
PreparedCacheRequest::PreparedCacheRequest(std::string_view namespace_, const Json& request,
                                           std::string_view profile, std::string normalized_text)
    : namespace_(namespace_),
      profile_(profile),
      request_(&request),
      cache_key_(RequestCache::cache_key_of_normalized(namespace_, normalized_text, profile)),
      normalized_text_(std::move(normalized_text)) {}

PreparedCacheRequest::PreparedCacheRequest(std::string_view namespace_, const Json& request,
                                           std::string_view profile, std::string normalized_text,
                                           std::string request_hash)
    : PreparedCacheRequest(namespace_, request, profile, std::move(normalized_text)) {
  // An empty hash means it was not supplied; it is then left unset and request_hash() computes it
  // at first use.
  if (!request_hash.empty()) request_hash_ = std::move(request_hash);
}

// Prepares a request from shared text without parsing it, as long as the caller brings its hash. A
// key, hash or digest that is not empty is taken as given and is not checked against the text, so
// it must belong to this request, namespace and profile. What is left empty is derived, the digest
// not before it is asked for.
Result<PreparedCacheRequest> PreparedCacheRequest::from_text(
    std::string_view namespace_, std::shared_ptr<const DocumentWithObjects> request_text,
    std::string_view profile, std::string normalized_text, std::string request_hash,
    std::string cache_key, std::string text_digest) {
  PreparedCacheRequest prepared;
  prepared.namespace_ = namespace_;
  prepared.profile_ = profile;
  prepared.cache_key_ =
      cache_key.empty()
          ? RequestCache::cache_key_of_normalized(namespace_, normalized_text, profile)
          : std::move(cache_key);
  prepared.normalized_text_ = std::move(normalized_text);
  if (!request_hash.empty()) prepared.request_hash_ = std::move(request_hash);
  // One digest serves both sides here, so it may be passed only where the lookup digest and the
  // stored digest agree, as they do when digest_is_text_hash holds for the normalised text.
  if (!text_digest.empty()) prepared.digests_.emplace(Digests{text_digest, text_digest});
  prepared.request_text_ = std::move(request_text);
  // Comes after request_text_ is set, because request() parses from it. Filling the hash now means
  // request_hash() has no need of a caller's tree, which a request made this way lacks.
  if (!prepared.request_hash_) prepared.request_hash_ = stable_value_hash(*TAVRO_TRY(prepared.request()));
  return prepared;
}

namespace {

// The whole text of `stored`. Every reference names one of the objects (`from_stored_text`
// checks it), so this cannot fail.
std::string whole_of_stored(const PreparedCacheRequest::StoredObjects& stored) {
  auto whole = whole_document(stored, kRequestObjectPaths);
  return whole ? std::move(*whole) : std::string();
}

}  // namespace

Result<PreparedCacheRequest> PreparedCacheRequest::from_stored_text(
    std::string_view namespace_, std::shared_ptr<const DocumentWithObjects> request_text,
    std::string_view profile, StoredObjects stored, std::string request_hash,
    std::string cache_key, std::string text_digest, std::size_t whole_size) {
  // Neither can be derived later: the key would need the whole normalised text, which this route
  // avoids building, and an empty stored form has nothing to rebuild from.
  if (stored.text.empty() || cache_key.empty())
    return fail(OptimizerError::Invariant{
        "a request prepared from its stored form needs that form and its key"});
  // The whole size, and that every reference can be put back, from the references alone.
  std::size_t size = stored.text.size();
  // Holds the first digest that is not among the given objects, for the error message; the scan
  // goes on over the remaining references.
  std::optional<std::string> unknown;
  for (std::span<const std::string_view> path : kRequestObjectPaths)
    for_each_object_reference(stored.text, path, [&](std::string_view digest) {
      const auto object = std::find_if(stored.objects.begin(), stored.objects.end(),
                                       [&](const auto& o) { return o->digest == digest; });
      if (object == stored.objects.end()) {
        if (!unknown) unknown = std::string(digest);
        return;
      }
      // Replaces the length of the reference by that of the object. A stored text of 1000 bytes
      // with one 80-byte reference to a 500-byte object gives 1000 - 80 + 500 = 1420. An object
      // named twice is counted twice, as it appears twice in the whole text.
      size = size - object_reference(digest).size() + (*object)->text.size();
    });
  // With an object absent the sum above is too small, so the caller must state the whole size; 0
  // stands for not stated.
  if (unknown && whole_size == 0)
    return fail(OptimizerError::Invariant{
        fmt::format("stored request names object {} it was not given", *unknown)});
  // The digest is taken over the whole text, which cannot be assembled here with an object absent,
  // so it has to come from the caller as well.
  if (unknown && text_digest.empty())
    return fail(OptimizerError::Invariant{fmt::format(
        "stored request names object {} the cache holds, but comes without its digest",
        *unknown)});
  // The stated size is used only in this case; when all the objects are at hand, the computed one
  // stands.
  if (unknown) size = whole_size;
  PreparedCacheRequest prepared = TAVRO_TRY(
      from_text(namespace_, std::move(request_text), profile, std::string(),
                std::move(request_hash), std::move(cache_key), std::move(text_digest)));
  // from_text was given an empty string and stored it as the normalised text. Clearing it makes
  // normalized_text() rebuild from the stored form and normalized_size() answer with the size
  // worked out above; left in place, both would report an empty request.
  prepared.normalized_text_.reset();
  prepared.normalized_size_ = size;
  prepared.stored_objects_ = std::move(stored);
  return prepared;
}

// Rebuilt at the first call and then kept, so the reference stays good while the object does.
// Callers that need just the length should use normalized_size(), which does not trigger the
// rebuild.
const std::string& PreparedCacheRequest::normalized_text() const {
  if (!normalized_text_) normalized_text_ = whole_of_stored(*stored_objects_);
  return *normalized_text_;
}

std::size_t PreparedCacheRequest::normalized_size() const {
  return normalized_text_ ? normalized_text_->size() : normalized_size_;
}

// Gives the caller's tree when there is one, else parses the shared text once and keeps the
// result. The pointer may lead into this object, so it must not be used after the object is moved
// or destroyed.
Result<const Json*> PreparedCacheRequest::request() const {
  if (request_ != nullptr) return request_;
  if (!read_request_)
    read_request_.emplace(
        TAVRO_TRY(parse_json(TAVRO_TRY(whole_document(*request_text_, kRequestObjectPaths)))));
  return &*read_request_;
}

// Works out both digests together and keeps them. Where the text qualifies, its own hash is the
// answer for both and no tree is built. Otherwise the lookup digest comes from normalising the
// request tree, and the stored digest from reading the normalised text back, which is what
// sync_equivalence_index does with a stored row.
Result<const PreparedCacheRequest::Digests*> PreparedCacheRequest::digests() const {
  if (digests_) return &*digests_;
  if (digest_is_text_hash(normalized_text(), 0)) {
    std::string digest = sha256_text(normalized_text());
    digests_.emplace(Digests{digest, digest});
  } else {
    const Json* tree = TAVRO_TRY(request());
    digests_.emplace(Digests{equivalence_digest(normalize_for_cache_profile(*tree, profile_)),
                             stored_request_digest(normalized_text(), profile_)});
  }
  return &*digests_;
}

Result<std::string_view> PreparedCacheRequest::lookup_digest() const {
  return TAVRO_TRY(digests())->lookup;
}
Result<std::string_view> PreparedCacheRequest::stored_digest() const {
  return TAVRO_TRY(digests())->stored;
}

const std::string& PreparedCacheRequest::request_hash() const {
  // A request prepared from its text has its hash from the start (see `from_text`).
  if (!request_hash_) request_hash_ = stable_value_hash(*request_);
  return *request_hash_;
}

// --- RequestCache ---------------------------------------------------------------------------

RequestCache::RequestCache(std::filesystem::path path, CacheConfigMode mode,
                           std::uint64_t max_bytes, const Env& env)
    : path_(std::move(path)), mode_(mode), max_bytes_(max_bytes), env_(&env) {}

// The object hashed here has no "profile" member, so this key differs from the one
// cache_key_with_profile gives for the same request, even under "generic". The two must not be
// mixed for one row. The schema version is part of the text, so changing it changes each key.
std::string RequestCache::cache_key(std::string_view namespace_, const Json& request) {
  Json key = Json::object();
  key["schema_version"] = kRequestCacheSchemaVersion;
  key["namespace"] = namespace_;
  key["request"] = normalize_for_cache_value(request, "generic");
  return sha256_text(stable_json(key));
}

namespace {

// The canonical text of a profiled key, {"namespace", "profile", "request", "schema_version"}
// (members in key order), around the request's normalised text.
std::string key_text_head(std::string_view namespace_, std::string_view profile) {
  // For namespace "a:b" and a blank profile this gives
  // {"namespace":"a:b","profile":"generic","request": and the normalised request follows directly.
  // The members stand in alphabetical order to match the canonical form. Any change to these bytes
  // changes the keys, and rows already stored are no longer found by them.
  std::string text = "{\"namespace\":";
  write_string(namespace_, text);
  text += ",\"profile\":";
  write_string(profile_name(profile), text);
  text += ",\"request\":";
  return text;
}

void append_key_text_tail(std::string& text) {
  text += ",\"schema_version\":";
  write_string(kRequestCacheSchemaVersion, text);
  text += '}';
}

}  // namespace

// Hashing this head, the normalised request and cache_key_text_tail() in that order gives the key
// cache_key_with_profile returns, so a caller can compute it without joining the three.
std::string RequestCache::cache_key_text_head(std::string_view namespace_,
                                              std::string_view profile) {
  return key_text_head(namespace_, profile);
}

std::string RequestCache::cache_key_text_tail() {
  std::string tail;
  append_key_text_tail(tail);
  return tail;
}

std::string RequestCache::cache_key_with_profile(std::string_view namespace_, const Json& request,
                                                 std::string_view profile) {
  // The request is written normalised in place rather than copied.
  std::string text = key_text_head(namespace_, profile);
  write_normalized_canonical(request, profile, text);
  append_key_text_tail(text);
  return sha256_text(text);
}

std::string RequestCache::cache_key_of_normalized(std::string_view namespace_,
                                                  std::string_view normalized_request,
                                                  std::string_view profile) {
  // The text `cache_key_with_profile` hashes, fed to the hash in pieces.
  Sha256 key;
  // Head, request and tail must be fed in this order; the hash sees one continuous text, so the
  // result does not depend on where it is split.
  key.update(key_text_head(namespace_, profile));
  key.update(normalized_request);
  std::string tail;
  append_key_text_tail(tail);
  key.update(tail);
  return key.hex_digest();
}

Result<RequestCache> RequestCache::open_with_max_bytes(const std::filesystem::path& path,
                                                       CacheConfigMode mode,
                                                       std::uint64_t max_bytes, const Env& env) {
  RequestCache cache(path, mode, max_bytes, env);
  // With the cache off nothing on disk is looked at or created. The connection stays closed, and
  // lookups return nothing without counting a miss.
  if (mode == CacheConfigMode::Off) return cache;

  const bool writable = mode == CacheConfigMode::Readwrite;
  if (writable && path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(OptimizerError::io(path.parent_path(), ec));
  }
  // Measured before anything is created, so a file that is already over its limit is reported as
  // such; this adds a warning and does not stop the opening.
  if (writable) TAVRO_TRY_VOID(cache.note_if_full("at opening"));

  std::error_code status_ec;
  const auto status = std::filesystem::status(path, status_ec);
  // A read-only opening does not create the file. The cache comes back with a closed connection
  // instead of an error, and later lookups are recorded as misses with the status
  // "missing_cache_store".
  if (!writable && (status_ec || status.type() == std::filesystem::file_type::not_found))
    return cache;

  if (writable) {
    // Built in place, a new file's two schema transactions would sync a rollback journal, the
    // directory and the file each.
    auto made = create_database_whole(path, [&](SqliteConnection& connection) {
      // A temporary cache runs the ordinary schema steps on the connection it is lent, and each
      // step runs only if the one before succeeded. The connection is moved back through the
      // reference even after a failure. Log mode is set first because SQLite cannot change the
      // journal mode inside a transaction.
      RequestCache building(path, mode, max_bytes, env);
      building.connection_ = std::move(connection);
      auto built = building.connection_.execute(kWalModeSql);
      if (built) built = building.initialize_schema();
      if (built) built = building.probe_schema();
      if (built) built = building.sync_equivalence_index();
      connection = std::move(building.connection_);
      return built;
    });
    // A bare SQLite error is given the path and the operation; an error that is of another kind,
    // such as one the schema steps have already wrapped, passes through unchanged.
    if (!made)
      return fail(as_sqlite_error(made.error()) ? cache.corrupt("open", made.error())
                                                : std::move(made.error()));
  }
  SqliteOpenOptions options;
  // A reading opening leaves no log or index file beside a file in log mode.
  options.mode = writable ? SqliteOpenMode::ReadWriteCreate : SqliteOpenMode::Inspect;
  options.busy_timeout = kBusyTimeout;
  auto connection = SqliteConnection::open(path, options);
  if (!connection) return fail(cache.corrupt("open", connection.error()));
  cache.connection_ = std::move(*connection);

  if (writable) {
    // Runs for existing files too, and before the journal mode is touched: it turns away a foreign
    // database while nothing has been written to it, and migrates an older cache.
    TAVRO_TRY_VOID(cache.initialize_schema());
  }
  // Must follow the migration, so that the flags describe the columns the table has now. A
  // read-only opening migrates nothing, and there the flags let the queries do without missing
  // columns.
  TAVRO_TRY_VOID(cache.probe_schema());
  if (writable) {
    // See the header: a store commits to the log without a sync. A file of an older build,
    // still in rollback mode, is switched over here once, when it is known to be a cache.
    if (auto r = cache.connection_.execute(kWalModeSql); !r)
      return fail(cache.corrupt("open", r.error()));
    // These two settings last as long as the connection and so are made here, on the one that is
    // kept, not while the new file was being built.
    for (std::string_view sql : {kSynchronousSql, kLogCopySql}) {
      if (auto r = cache.connection_.execute(sql); !r)
        return fail(cache.corrupt("open", r.error()));
    }
    // Says something only if the check at opening did not: the migration may have pushed the file
    // over its limit, and the warning is given once for each cache object.
    TAVRO_TRY_VOID(cache.note_if_full("after migrating its schema"));
    // Indexing reads updated_at and metadata_json, which a writable file is sure to have after
    // initialize_schema.
    TAVRO_TRY_VOID(cache.sync_equivalence_index());
  } else {
    TAVRO_TRY_VOID(cache.probe_equivalence_index());
  }
  return cache;
}

// Adds the file and the step that failed to an error. An SQLite error contributes its bare
// message, another kind its full text; the message is copied into the result before `scratch` goes
// out of scope.
OptimizerError RequestCache::corrupt(std::string_view operation,
                                     const OptimizerError& error) const {
  std::string scratch;
  return OptimizerError::CacheCorrupt{path_, std::string(operation),
                                      std::string(sqlite_message(error, scratch))};
}

namespace {

struct TableColumns {
  std::vector<std::string> names;
  bool has(std::string_view name) const {
    for (const auto& n : names)
      if (n == name) return true;
    return false;
  }
};

// PRAGMA table_info; a missing table gives no rows. Errors are named by the failing step.
Result<TableColumns> read_table_columns(SqliteConnection& connection,
                                        const std::function<OptimizerError(std::string_view,
                                                                           const OptimizerError&)>&
                                            corrupt) {
  auto statement = connection.prepare(kTableInfoSql);
  if (!statement) return fail(corrupt("schema.prepare", statement.error()));
  TableColumns columns;
  // `first` only picks the name of the error: a failure on the first step is reported as the query
  // failing, a later one as reading on.
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) return fail(corrupt(first ? "schema.query" : "schema.next", row.error()));
    if (!*row) return columns;
    auto name = statement->column_text(1);
    if (!name) return fail(corrupt("schema.decode", name.error()));
    columns.names.emplace_back(*name);
  }
}

}  // namespace

// Records which of the later columns the table has. The select statements and
// probe_equivalence_index go by these flags; without them a query on an older file opened for
// reading would name a column that does not exist.
Result<void> RequestCache::probe_schema() {
  auto columns = read_table_columns(
      connection_, [this](std::string_view op, const OptimizerError& e) { return corrupt(op, e); });
  if (!columns) return fail(std::move(columns.error()));
  has_metadata_column_ = columns->has("metadata_json");
  has_updated_column_ = columns->has("updated_at");
  return {};
}

// Creates the table or brings an older one up to date, and can run again on a finished file
// without changing it. The checks before the transaction only read.
Result<void> RequestCache::initialize_schema() {
  auto on_error = [this](std::string_view op, const OptimizerError& e) { return corrupt(op, e); };
  auto columns = TAVRO_TRY(read_table_columns(connection_, on_error));

  // Refuse, before writing anything, a file that holds some other database.
  auto refuse = [this](std::string message) {
    return fail(OptimizerError::CacheCorrupt{path_, "initialize_schema", std::move(message)});
  };
  // A table of the right name must have the columns that each version has. Without the table, the
  // file is accepted only if it holds no other tables either, so an empty database passes and
  // becomes a cache.
  if (!columns.names.empty()) {
    for (std::string_view core : kCoreColumns)
      if (!columns.has(core))
        return refuse(fmt::format(
            "table request_response_cache has no column {}; not a request cache file", core));
  } else {
    auto count = connection_.prepare(kCountOtherTablesSql);
    if (!count) return fail(corrupt("initialize_schema", count.error()));
    auto row = count->step();
    if (!row) return fail(corrupt("initialize_schema", row.error()));
    auto tables = count->column_int64(0);
    if (!tables) return fail(corrupt("initialize_schema", tables.error()));
    if (*tables > 0)
      return refuse("database holds other tables and no request_response_cache; "
                    "not a request cache file");
  }

  // One transaction, so a failed migration leaves the file as it was.
  auto transaction = SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate);
  if (!transaction) return fail(corrupt("initialize_schema", transaction.error()));
  if (auto r = connection_.execute(kCreateTableSql); !r)
    return fail(corrupt("initialize_schema", r.error()));
  // Read again under the lock: the table may have just been created, or another process may have
  // migrated it since the first look.
  columns = TAVRO_TRY(read_table_columns(connection_, on_error));
  if (!columns.has("metadata_json"))
    if (auto r = connection_.execute(kAddMetadataColumnSql); !r)
      return fail(corrupt("alter_schema", r.error()));
  // The column has to be there before the backfill can fill it and before the index can be built
  // over it, so the order of these steps is fixed.
  if (!columns.has("updated_at"))
    if (auto r = connection_.execute(kAddUpdatedColumnSql); !r)
      return fail(corrupt("alter_schema", r.error()));
  if (auto r = connection_.execute(kBackfillUpdatedSql); !r)
    return fail(corrupt("backfill_updated_at", r.error()));
  if (auto r = connection_.execute(kCreateIndexSql); !r)
    return fail(corrupt("initialize_schema", r.error()));
  if (auto r = transaction->commit(); !r) return fail(corrupt("initialize_schema", r.error()));
  return {};
}

// Writes the index row for one cache row. `request_bytes` is the length of the text as stored,
// references included, and `updated_at` must be the row's own time; if either differs,
// kUnindexedCondition takes the row for unindexed. The digest, in contrast, is that of the whole
// request.
Result<void> RequestCache::index_request(std::string_view namespace_, std::string_view key,
                                         std::size_t request_bytes, std::string_view digest,
                                         std::string_view profile, double updated_at) {
  auto statement = connection_.prepare(kUpsertEquivalenceSql);
  if (!statement) return fail(corrupt("index_equivalence", statement.error()));
  Result<void> r = statement->bind(1, namespace_);
  if (r) r = statement->bind(2, key);
  if (r) r = statement->bind(3, cache_normalization_name(profile));
  if (r) r = statement->bind(4, digest);
  if (r) r = statement->bind(5, updated_at);
  if (r) r = statement->bind(6, static_cast<std::int64_t>(request_bytes));
  if (r) r = statement->run();
  if (!r) return fail(corrupt("index_equivalence", r.error()));
  return {};
}

// Brings the index level with the cache table at a writable opening: it indexes rows that have no
// index row or were replaced since, and drops index rows left without a cache row. One transaction
// covers the reading and the writing, so no other writer can change a row in between.
Result<void> RequestCache::sync_equivalence_index() {
  auto transaction = SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate);
  if (!transaction) return fail(corrupt("index_equivalence", transaction.error()));
  for (std::string_view sql : {kCreateEquivalenceSql, kCreateEquivalenceIndexSql}) {
    if (auto r = connection_.execute(sql); !r) return fail(corrupt("index_equivalence", r.error()));
  }
  struct Unindexed {
    std::string namespace_, key, request, profile;
    double updated_at = 0;
    std::size_t stored_bytes = 0;
  };
  // Rows are collected first and indexed after the reading statement has gone, because the query
  // joins the very table that index_request writes to.
  std::vector<Unindexed> rows;
  {
    const std::string sql = fmt::format(
        "SELECT c.namespace, c.cache_key, c.request_json, c.metadata_json, c.updated_at {}",
        kUnindexedCondition);
    auto statement = connection_.prepare(sql);
    if (!statement) return fail(corrupt("index_equivalence", statement.error()));
    for (;;) {
      auto row = statement->step();
      if (!row) return fail(corrupt("index_equivalence", row.error()));
      if (!*row) break;
      // The texts are views that hold until the next step, so they are copied into the row once
      // all five columns have been read without error.
      auto ns = statement->column_text(0);
      auto key = statement->column_text(1);
      auto request = statement->column_text(2);
      auto metadata = statement->column_text(3);
      auto updated = statement->column_double(4);
      for (const OptimizerError* e :
           {ns ? nullptr : &ns.error(), key ? nullptr : &key.error(),
            request ? nullptr : &request.error(), metadata ? nullptr : &metadata.error(),
            updated ? nullptr : &updated.error()}) {
        if (e) return fail(corrupt("index_equivalence", *e));
      }
      // The profile the row was stored under, as its metadata says; any guess is sound (a
      // lookup under other rules scans the row), a right one keeps lookups short.
      const JsonObject stored = parse_object_or_empty(*metadata);
      auto profile = stored.find("cache_profile");
      // The size is taken from the text as it lies in the table, before references are put back,
      // since kUnindexedCondition measures that same column.
      rows.push_back({std::string(*ns), std::string(*key), std::string(*request),
                      profile != stored.end() && profile->second.is_string()
                          ? profile->second.get<std::string>()
                          : std::string("generic"),
                      *updated, request->size()});
    }
  }
  for (Unindexed& u : rows) {
    // The digest has to cover the request with its objects and chunks put back; taken over the
    // references, it would not match what a lookup computes.
    auto whole = whole_request_text(u.namespace_, u.key, std::move(u.request));
    if (!whole) return fail(corrupt("index_equivalence", whole.error()));
    TAVRO_TRY_VOID(index_request(u.namespace_, u.key, u.stored_bytes,
                                 stored_request_digest(*whole, u.profile), u.profile,
                                 u.updated_at));
  }
  if (auto r = connection_.execute(kDropOrphanEquivalenceSql); !r)
    return fail(corrupt("index_equivalence", r.error()));
  if (auto r = transaction->commit(); !r) return fail(corrupt("index_equivalence", r.error()));
  // Set only after the commit. Until then find_equivalent falls back to reading the whole
  // namespace, which is slower but misses nothing.
  equivalence_index_ = true;
  return {};
}

// A read-only opening cannot repair the index, so it trusts it only when complete. One unindexed
// row switches it off: a lookup through it would overlook that row, whereas a scan of the
// namespace finds it.
Result<void> RequestCache::probe_equivalence_index() {
  equivalence_index_ = false;
  // The staleness query reads updated_at, so on a table without that column it would fail to
  // prepare.
  if (!has_updated_column_ || !has_metadata_column_) return {};
  auto count = connection_.prepare(kHasEquivalenceSql);
  if (!count) return fail(corrupt("probe_equivalence", count.error()));
  auto row = count->step();
  if (!row) return fail(corrupt("probe_equivalence", row.error()));
  auto tables = count->column_int64(0);
  if (!tables) return fail(corrupt("probe_equivalence", tables.error()));
  if (*tables == 0) return {};
  auto stale = connection_.prepare(fmt::format("SELECT 1 {} LIMIT 1", kUnindexedCondition));
  if (!stale) return fail(corrupt("probe_equivalence", stale.error()));
  auto any = stale->step();
  if (!any) return fail(corrupt("probe_equivalence", any.error()));
  // A row coming back means that something is unindexed, hence the negation.
  equivalence_index_ = !*any;
  return {};
}

// A limit of 0 means no limit. A file exactly at its limit counts as full, as it does in
// store_pair. The flag keeps this to one warning for each cache object, however often it is
// called.
Result<void> RequestCache::note_if_full(std::string_view when) {
  if (max_bytes_ == 0 || warned_full_) return {};
  const std::uint64_t size = TAVRO_TRY(sqlite_path_size(path_));
  if (size < max_bytes_) return {};
  warned_full_ = true;
  warnings_.push_back(fmt::format(
      "request cache {} is full {} ({} of {} bytes): lookups still work, new responses are "
      "not stored",
      display_path(path_), when, size, max_bytes_));
  return {};
}

// Gives equal texts one number, which is the text's position in texts_. The first mode recorded
// might get 0, and each later record with that mode gets 0 again and adds nothing.
std::uint32_t CacheAccessLog::shared_text(const std::string& text) {
  if (auto found = text_numbers_.find(text); found != text_numbers_.end()) return found->second;
  const auto number = static_cast<std::uint32_t>(texts_.size());
  texts_.push_back(text);
  text_numbers_.emplace(text, number);
  return number;
}

// Splits a record by how its texts repeat: id, key and hashes are joined in one string, while
// mode, namespace, status and the like become shared numbers. With an id of 10 bytes, a key of 64
// and two hashes of 64, the string has 202 bytes, the request hash starting at 74 and the response
// hash at 138. operator[] cuts it in the same order, so the two must change together.
void CacheAccessLog::push_back(CacheAccessRecord record) {
  Entry entry;
  entry.sequence_number = record.sequence_number;
  entry.id_size = static_cast<std::uint32_t>(record.cache_access_id.size());
  entry.key_size = static_cast<std::uint32_t>(record.cache_key.size());
  entry.has_request_hash = record.request_hash.has_value();
  entry.has_response_hash = record.response_hash.has_value();
  entry.request_hash_size =
      entry.has_request_hash ? static_cast<std::uint32_t>(record.request_hash->size()) : 0;
  entry.texts.reserve(record.cache_access_id.size() + record.cache_key.size() +
                      entry.request_hash_size +
                      (entry.has_response_hash ? record.response_hash->size() : 0));
  entry.texts += record.cache_access_id;
  entry.texts += record.cache_key;
  if (entry.has_request_hash) entry.texts += *record.request_hash;
  if (entry.has_response_hash) entry.texts += *record.response_hash;
  entry.schema_version = shared_text(record.schema_version);
  entry.mode = shared_text(record.mode);
  entry.namespace_ = shared_text(record.namespace_);
  entry.boundary = shared_text(record.boundary);
  entry.action = shared_text(record.action);
  entry.status = shared_text(record.status);
  entry.metadata = std::move(record.metadata);
  entries_.push_back(std::move(entry));
}

// Builds a new record from the packed entry, so changes to the result do not reach the log. The
// index is not checked and must be below the number of entries.
CacheAccessRecord CacheAccessLog::operator[](std::size_t index) const {
  const Entry& entry = entries_[index];
  const std::string_view texts = entry.texts;
  CacheAccessRecord record;
  record.schema_version = texts_[entry.schema_version];
  record.cache_access_id = std::string(texts.substr(0, entry.id_size));
  record.sequence_number = entry.sequence_number;
  record.mode = texts_[entry.mode];
  record.namespace_ = texts_[entry.namespace_];
  record.boundary = texts_[entry.boundary];
  record.cache_key = std::string(texts.substr(entry.id_size, entry.key_size));
  record.action = texts_[entry.action];
  record.status = texts_[entry.status];
  // Widened before adding, so the sum is not made in 32 bits. The response hash has no stored
  // length: it runs to the end of the string, and starts right here when the request hash is
  // absent, whose size is then 0.
  const std::size_t hashes = std::size_t{entry.id_size} + entry.key_size;
  if (entry.has_request_hash)
    record.request_hash = std::string(texts.substr(hashes, entry.request_hash_size));
  if (entry.has_response_hash)
    record.response_hash = std::string(texts.substr(hashes + entry.request_hash_size));
  record.metadata = entry.metadata;
  return record;
}

void CacheAccessLog::clear() {
  // Swapped with empty ones, not cleared, so that their buffers go too.
  std::deque<Entry>().swap(entries_);
  std::vector<std::string>().swap(texts_);
  // Must be emptied along with texts_, or a known text would be given a number that no longer has
  // an entry behind it.
  text_numbers_.clear();
}

// Numbers the record and appends it. The id is derived from the number, namespace, key and action,
// so the same access repeated gets a different id. A null `response` leaves the response hash
// unset, as misses do.
void RequestCache::record_access(std::string_view namespace_, std::string_view key,
                                 std::string_view action, std::string_view status,
                                 std::optional<std::string> request_hash, const Json* response,
                                 JsonObject metadata) {
  CacheAccessRecord record;
  // Released records still count: with 10 released and 2 in the log, the next is number 13.
  record.sequence_number = released_accesses_ + access_log_.size() + 1;
  const std::string sequence = std::to_string(record.sequence_number);
  record.cache_access_id = stable_id("cacheaccess", {sequence, namespace_, key, action});
  record.mode = std::string(cache_mode_text(mode_));
  record.namespace_ = std::string(namespace_);
  record.boundary = std::string(cache_boundary(namespace_));
  record.cache_key = std::string(key);
  record.action = std::string(action);
  record.status = std::string(status);
  record.request_hash = std::move(request_hash);
  if (response) record.response_hash = stable_value_hash(*response);
  record.metadata = std::move(metadata);
  access_log_.push_back(std::move(record));
}

void RequestCache::release_access_log() {
  // Added before the clear, which sets the size to 0; the other way round, numbers would be given
  // out twice.
  released_accesses_ += access_log_.size();
  access_log_.clear();
}

// Moves the numbering forward and never back. Records still in the log count on top: with 5
// released, 3 in the log and `last` 20, the next number is 24.
void RequestCache::number_accesses_after(std::uint64_t last) {
  released_accesses_ = std::max(released_accesses_, last);
}

// Appends the other cache's records to this log, in their order, as if they had been made here.
// The number changes, and since the id is derived from it, the id is computed anew; namespace,
// key, action and hashes stay.
void RequestCache::take_accesses_of(RequestCache& other) {
  for (CacheAccessRecord record : other.access_log_) {
    record.sequence_number = released_accesses_ + access_log_.size() + 1;
    record.cache_access_id = stable_id(
        "cacheaccess",
        {std::to_string(record.sequence_number), record.namespace_, record.cache_key, record.action});
    access_log_.push_back(std::move(record));
  }
  other.access_log_.clear();
  // Each counter is set to 0 as it is read, so taking from the same cache again adds only what
  // happened since.
  hits_ += std::exchange(other.hits_, 0);
  misses_ += std::exchange(other.misses_, 0);
  writes_ += std::exchange(other.writes_, 0);
  // A skipped write taken over also counts as the first one here, so store_pair does not repeat
  // its warning; the other cache's own warning arrives with the loop below.
  skipped_writes_ += std::exchange(other.skipped_writes_, 0);
  for (std::string& warning : other.warnings_) warnings_.push_back(std::move(warning));
  other.warnings_.clear();
}

// Adds one hit and the time of access to a row. `operation` only names the step in an error, so
// that a failure tells whether an exact or an equivalent hit was being recorded.
Result<void> RequestCache::touch_hit(std::string_view namespace_, std::string_view key,
                                     std::string_view operation) {
  auto statement = connection_.prepare(kTouchHitSql);
  if (!statement) return fail(corrupt(operation, statement.error()));
  Result<void> r = statement->bind(1, now_seconds(*env_));
  if (r) r = statement->bind(2, namespace_);
  if (r) r = statement->bind(3, key);
  if (r) r = statement->run();
  if (!r) return fail(corrupt(operation, r.error()));
  return {};
}

Result<std::optional<CacheEntry>> RequestCache::get_entry_or_miss(std::string_view namespace_,
                                                                  std::string_view key) {
  if (mode_ == CacheConfigMode::Off) return std::nullopt;
  const bool readonly = mode_ == CacheConfigMode::Readonly;
  // Each miss is counted and recorded before the mode decides how it is reported: a read-only
  // cache answers with a CacheMiss error, a writable one with an empty result.
  auto miss = [&](std::string_view status) -> Result<std::optional<CacheEntry>> {
    ++misses_;
    record_access(namespace_, key, "miss", status, std::nullopt, nullptr, {});
    if (readonly)
      return fail(OptimizerError::CacheMiss{std::string(namespace_), std::string(key)});
    return std::nullopt;
  };
  if (!connection_.is_open()) return miss("missing_cache_store");

  auto statement = connection_.prepare(
      request_cache_select_sql(CacheQuery::ByKey, has_metadata_column_, has_updated_column_));
  if (!statement) return fail(corrupt("get", statement.error()));
  Result<void> bound = statement->bind(1, namespace_);
  if (bound) bound = statement->bind(2, key);
  if (!bound) return fail(corrupt("get", bound.error()));
  auto row = statement->step();
  if (!row) return fail(corrupt("get", row.error()));
  if (!*row) return miss("completed");
  auto entry = cache_entry_from_row(*statement, whole_request());
  if (!entry) return fail(corrupt("get", entry.error()));
  statement = SqliteStatement();  // done reading before the row is updated

  // Comes before the hit is counted, so if the update fails the caller gets an error and neither
  // the counter nor the log shows a hit. A read-only file is not updated at all.
  if (!readonly) TAVRO_TRY_VOID(touch_hit(namespace_, key, "touch_hit"));
  ++hits_;
  // The caller gave only a key, so the hash is that of the request found in the row, which is the
  // normalised form put back together.
  record_access(namespace_, key, "hit", "completed", stable_value_hash(entry->request),
                &entry->response,
                entry->metadata);
  entry->hit_count = counted_hit(entry->hit_count);
  return std::move(*entry);
}

Result<std::optional<Json>> RequestCache::get_or_miss(std::string_view namespace_,
                                                      std::string_view key) {
  auto entry = TAVRO_TRY(get_entry_or_miss(namespace_, key));
  if (!entry) return std::nullopt;
  return std::move(entry->response);
}

Result<std::optional<CacheEntry>> RequestCache::find_equivalent(std::string_view namespace_,
                                                                const Json& request,
                                                                std::string_view profile) {
  // Checked here as well as in the other overload, because building the prepared request would
  // already normalise and hash it.
  if (mode_ == CacheConfigMode::Off) return std::nullopt;
  return find_equivalent(PreparedCacheRequest(namespace_, request, profile));
}

Result<std::optional<CacheEntry>> RequestCache::find_equivalent(
    const PreparedCacheRequest& prepared) {
  if (mode_ == CacheConfigMode::Off) return std::nullopt;
  const std::string_view namespace_ = prepared.cache_namespace();
  const std::string_view profile = prepared.profile();
  const bool readonly = mode_ == CacheConfigMode::Readonly;
  // A miss is recorded under the key the request would have been stored with, whereas a hit below
  // is recorded under the key of the row that was found.
  auto miss = [&](std::string_view status) -> Result<std::optional<CacheEntry>> {
    ++misses_;
    const std::string& key = prepared.cache_key();
    JsonObject metadata;
    metadata["cache_profile"] = profile_name(profile);
    record_access(namespace_, key, "miss", status, prepared.request_hash(), nullptr,
                  std::move(metadata));
    if (readonly) return fail(OptimizerError::CacheMiss{std::string(namespace_), key});
    return std::nullopt;
  };
  if (!connection_.is_open()) return miss("missing_cache_store");

  // With a complete index the query returns rows of equal digest and rows indexed under other
  // rules; without one it returns the whole namespace. Both give the newest first, so the result
  // is the same and only the number of rows read differs.
  auto statement = connection_.prepare(request_cache_select_sql(
      equivalence_index_ ? CacheQuery::ByEquivalence : CacheQuery::ByNamespace,
      has_metadata_column_, has_updated_column_));
  if (!statement) return fail(corrupt("find_equivalent.prepare", statement.error()));
  Result<void> bound = statement->bind(1, namespace_);
  // The query over the whole namespace has just the first parameter, so these two are bound only
  // for the index.
  if (bound && equivalence_index_) {
    bound = statement->bind(2, cache_normalization_name(profile));
    if (bound) bound = statement->bind(3, TAVRO_TRY(prepared.lookup_digest()));
  }
  if (!bound) return fail(corrupt("find_equivalent.query", bound.error()));

  // The normalised tree is built only when a stored row is there to compare it with.
  std::optional<Json> target;
  std::optional<CacheEntry> winner;
  // Stops at the first row that matches, which is the most recently updated one. Each row is
  // compared in full, even when its digest agrees, because the index also returns rows whose
  // digest was made under other rules.
  for (bool first = true; !winner; first = false) {
    auto row = statement->step();
    if (!row) return fail(corrupt(first ? "find_equivalent.query" : "find_equivalent.next",
                                  row.error()));
    if (!*row) break;
    auto entry = cache_entry_from_row(*statement, whole_request());
    if (!entry) return fail(corrupt("decode", entry.error()));
    if (!target) target = normalize_for_cache_profile(*TAVRO_TRY(prepared.request()), profile);
    if (json_structurally_equal(normalize_for_cache_profile(entry->request, profile), *target))
      winner = std::move(*entry);
  }
  // The statement may still be in the middle of its rows; it is ended before touch_hit updates the
  // table it reads.
  statement = SqliteStatement();
  if (!winner) return miss("equivalent_not_found");

  if (!readonly) TAVRO_TRY_VOID(touch_hit(namespace_, winner->cache_key, "touch_equivalent_hit"));
  ++hits_;
  record_access(namespace_, winner->cache_key, "hit", "equivalent",
                stable_value_hash(winner->request), &winner->response,
                cache_access_metadata(profile, winner->metadata));
  winner->hit_count = counted_hit(winner->hit_count);
  return winner;
}

Result<void> RequestCache::put(std::string_view namespace_, std::string_view key,
                               const Json& request, const Json& response) {
  return put_with_metadata(namespace_, key, request, response, "generic", {});
}

Result<void> RequestCache::put_with_metadata(std::string_view namespace_, std::string_view key,
                                             const Json& request, const Json& response,
                                             std::string_view profile, JsonObject metadata) {
  // A cache that is off, read-only or not open ignores the store and reports success, so callers
  // need not check the mode first.
  if (mode_ != CacheConfigMode::Readwrite || !connection_.is_open()) return {};
  // What is stored is the normalised request, so reading the entry back gives that form and not
  // necessarily the request as it was passed in.
  const std::string request_text = stable_json(normalize_for_cache_profile(request, profile));
  const std::string digest =
      equivalence_index_ ? stored_request_digest(request_text, profile) : std::string();
  // The hash is passed as a function because store_pair needs it only for the access record: a
  // store that is skipped for lack of room does not compute it.
  return store_pair(namespace_, key, request_text, request_text.size(), digest,
                    [&] { return stable_value_hash(request); }, response, profile,
                    std::move(metadata));
}

Result<void> RequestCache::put_with_metadata(const PreparedCacheRequest& prepared,
                                             const Json& response, JsonObject metadata) {
  if (mode_ != CacheConfigMode::Readwrite || !connection_.is_open()) return {};
  // The digest is needed only to write an index row. The view points into `prepared`, which
  // outlives the call.
  const std::string_view digest =
      equivalence_index_ ? TAVRO_TRY(prepared.stored_digest()) : std::string_view();
  const auto& stored = prepared.stored_objects();
  // With its objects kept apart, a proposer request's whole text is not read to be stored.
  const std::string_view text = stored && keeps_request_objects(prepared.cache_namespace())
                                    ? std::string_view()
                                    : std::string_view(prepared.normalized_text());
  // The empty text goes together with a non-null `stored`, from which keep_request_objects takes
  // the request instead. The size passed is that of the whole request in either case.
  return store_pair(prepared.cache_namespace(), prepared.cache_key(), text,
                    prepared.normalized_size(), digest, [&] { return prepared.request_hash(); }, response,
                    prepared.profile(), std::move(metadata), stored ? &*stored : nullptr);
}

// Where both put_with_metadata overloads end. It checks the limit, then writes objects, cache row
// and index row in one transaction, and counts and records the write only after the commit.
// `stored` matters only in proposer namespaces; elsewhere `request_text` must be the whole
// request.
Result<void> RequestCache::store_pair(std::string_view namespace_, std::string_view key,
                                      std::string_view request_text,
                                      std::uint64_t request_size,
                                      std::string_view request_digest,
                                      const std::function<std::string()>& request_hash,
                                      const Json& response, std::string_view profile,
                                      JsonObject metadata,
                                      const PreparedCacheRequest::StoredObjects* stored) {
  // One reading of the clock serves both the cache row and its index row. Two readings would
  // differ, and the row would count as unindexed at the next opening.
  const double now = now_seconds(*env_);
  JsonObject stored_metadata = cache_access_metadata(profile, std::move(metadata));
  const std::string response_text = stable_json(response);
  const std::string metadata_text = stable_json(Json(stored_metadata));

  // The estimate takes the whole request, though objects already held take no new room, so it may
  // be too high. With 900 bytes on disk, 100 incoming and a limit of 1000, the total reaches the
  // limit and the store is skipped.
  if (max_bytes_ != 0) {
    const std::uint64_t size = TAVRO_TRY(sqlite_path_size(path_));
    const std::uint64_t incoming =
        saturating_add(saturating_add(request_size, response_text.size()),
                       metadata_text.size());
    const std::uint64_t total = saturating_add(size, incoming);
    if (total >= max_bytes_) {
      // The response was paid for and goes back to the caller; only the store is given up.
      if (skipped_writes_++ == 0)
        warnings_.push_back(fmt::format(
            "request cache {} is full: storing a response of {} would bring it to {} of {} "
            "bytes, so it was not stored (later stores that do not fit are skipped too)",
            display_path(path_), namespace_, total, max_bytes_));
      return {};
    }
  }

  // Covers the objects as well as the row: if a later step fails, nothing is committed, and a
  // committed row does not refer to objects that were lost with an error.
  auto transaction = SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate);
  if (!transaction) return fail(corrupt("put", transaction.error()));
  std::string kept_text;
  if (keeps_request_objects(namespace_)) {
    auto kept = keep_request_objects(request_text, stored);
    if (!kept) return fail(corrupt("put", kept.error()));
    kept_text = std::move(*kept);
  }
  // Empty when the namespace keeps no objects apart, in which case the request text is stored as
  // it came. The view is bound without a copy, so `kept_text` is declared outside the block and
  // lives until the statement has run.
  const std::string_view stored_text = kept_text.empty() ? request_text : kept_text;
  auto statement = connection_.prepare(kUpsertSql);
  if (!statement) return fail(corrupt("put", statement.error()));
  Result<void> r = statement->bind(1, namespace_);
  if (r) r = statement->bind(2, key);
  if (r) r = statement->bind_unowned(3, stored_text);
  if (r) r = statement->bind(4, response_text);
  if (r) r = statement->bind(5, metadata_text);
  if (r) r = statement->bind(6, now);
  if (r) r = statement->run();
  if (!r) return fail(corrupt("put", r.error()));
  statement = SqliteStatement();
  if (equivalence_index_) {
    // Uses the length of the text actually stored, which is shorter than `request_size` when
    // objects were replaced by references.
    TAVRO_TRY_VOID(
        index_request(namespace_, key, stored_text.size(), request_digest, profile, now));
  }
  if (auto done = transaction->commit(); !done) return fail(corrupt("put", done.error()));

  TAVRO_TRY_VOID(note_if_full("after a store"));
  // Reached only after the commit, so a skipped or failed store does not count as a write.
  ++writes_;
  record_access(namespace_, key, "write", "completed", request_hash(), &response,
                std::move(stored_metadata));
  return {};
}

// Puts the request's objects into the side table and returns the text with references in their
// place. It either receives the objects already separated in `stored`, or takes them out of
// `request_text` itself. Both ways then cut the chained lists into chunks kept in the same table.
// It opens no transaction and relies on the one store_pair holds.
Result<std::string> RequestCache::keep_request_objects(
    std::string_view request_text, const PreparedCacheRequest::StoredObjects* stored) {
  std::optional<SqliteStatement> insert;
  auto keep = [&](std::string_view digest, std::string_view object) -> Result<void> {
    if (!insert) {
      // Made by the first object: a file of an older build stays as it is until then.
      TAVRO_TRY_VOID(connection_.execute(kCreateObjectsSql));
      insert = TAVRO_TRY(connection_.prepare(kInsertObjectSql));
    }
    TAVRO_TRY_VOID(insert->reset());
    TAVRO_TRY_VOID(insert->bind(1, digest));
    TAVRO_TRY_VOID(insert->bind_unowned(2, object));
    return insert->run();
  };
  std::string text;
  if (stored) {
    // Inserted even if the table has them already, since the insert ignores a known digest.
    for (const auto& object : stored->objects) TAVRO_TRY_VOID(keep(object->digest, object->text));
    // The others its writer let go of as held here already (`from_stored_text`).
    std::vector<std::string> not_given;
    for (std::span<const std::string_view> path : kRequestObjectPaths)
      for_each_object_reference(stored->text, path, [&](std::string_view digest) {
        if (std::none_of(stored->objects.begin(), stored->objects.end(),
                         [&](const auto& o) { return o->digest == digest; }))
          not_given.emplace_back(digest);
      });
    // Each reference without a given object must be in the table already. The error keeps
    // store_pair from committing a row whose request could not be put together again.
    if (const auto missing = TAVRO_TRY(first_unheld_object(connection_, not_given)))
      return fail(OptimizerError::Sqlite{SqliteError{
          .code = 11,
          .message = fmt::format(
              "candidate object of the request to store is missing: sha256 {}", *missing)}});
  } else {
    // The second call works on the result of the first, so the final text has references both in
    // the candidates' list and for the parent.
    text = TAVRO_TRY(keep_object_items(request_text, kCandidatesPath, keep));
    text = TAVRO_TRY(keep_object_items(text, kParentPath, keep));
  }
  const std::string_view objects_kept = stored ? std::string_view(stored->text) : text;
  // Runs after the objects have become references, so the chunks hold short references and not
  // whole candidates. whole_request_text has to undo the steps in the opposite order.
  std::string chained = TAVRO_TRY(keep_item_chunks(objects_kept, kChainedListKeys[0], keep));
  for (std::string_view list : std::span(kChainedListKeys).subspan(1))
    chained = TAVRO_TRY(keep_item_chunks(chained, list, keep));
  return chained;
}

// False when the cache is not open or the file has no objects table, because first_unheld_object
// reports the digest as not held in both cases.
Result<bool> RequestCache::holds_object(std::string_view digest) {
  const std::string one(digest);
  return !TAVRO_TRY(first_unheld_object(connection_, std::span(&one, 1))).has_value();
}

// Asks holds_object first because preparing the select would fail on a closed connection or
// without the table; both come out as an empty result, not an error.
Result<std::optional<std::string>> RequestCache::stored_object(std::string_view digest) {
  if (!TAVRO_TRY(holds_object(digest))) return std::optional<std::string>();
  auto select = TAVRO_TRY(connection_.prepare(kSelectObjectSql));
  TAVRO_TRY_VOID(select.bind(1, digest));
  if (!TAVRO_TRY(select.step())) return std::optional<std::string>();
  std::string object(TAVRO_TRY(select.column_text(0)));
  // The digest doubles as a checksum: a text that was altered in the file is reported instead of
  // returned as the object that was asked for.
  if (sha256_text(object) != digest)
    return fail(OptimizerError::json(JsonError(fmt::format(
        "candidate object of the request cache does not read: sha256 {} is not the digest of "
        "its stored text",
        digest))));
  return std::optional<std::string>(std::move(object));
}

Result<std::string> RequestCache::whole_request_text(std::string_view namespace_,
                                                     std::string_view key, std::string stored) {
  // Other namespaces store whole texts, so theirs is returned untouched, even if it happens to
  // contain something that looks like a reference.
  if (!keeps_request_objects(namespace_)) return stored;
  std::optional<SqliteStatement> select;
  // The text kept under `digest` for a reference of the row, checked against its digest.
  auto kept_text = [&](std::string_view what, std::string_view digest) -> Result<std::string> {
    auto missing = [&](std::string_view cause) {
      return OptimizerError::Sqlite{SqliteError{
          .code = 11,
          .message = fmt::format("{} of the stored request namespace={} cache_key={} is "
                                 "missing: sha256 {}{}",
                                 what, namespace_, key, digest, cause)}};
    };
    // Prepared at the first reference, so a row without any can be read from a file that has no
    // objects table. If preparing fails, the error names the missing piece and adds SQLite's own
    // message.
    if (!select) {
      auto prepared = connection_.prepare(kSelectObjectSql);
      if (!prepared) return fail(missing("; " + prepared.error().to_string()));
      select.emplace(std::move(*prepared));
    }
    TAVRO_TRY_VOID(select->reset());
    TAVRO_TRY_VOID(select->bind(1, digest));
    if (!TAVRO_TRY(select->step())) return fail(missing(""));
    std::string object(TAVRO_TRY(select->column_text(0)));
    // Checked for chunks and objects alike, so damaged text stops the read with an error that
    // names the row and does not end up in a request that merely looks whole.
    if (sha256_text(object) != digest)
      return fail(OptimizerError::json(JsonError(fmt::format(
          "{} of the stored request namespace={} cache_key={} does not read: sha256 {} is "
          "not the digest of its stored text",
          what, namespace_, key, digest))));
    return object;
  };
  auto chunk_text = [&](std::string_view digest) { return kept_text("item chunk", digest); };
  auto malformed = [&](std::string_view digest) {
    return OptimizerError::json(JsonError(
        fmt::format("item chunk of the stored request namespace={} cache_key={} does not read: "
                    "sha256 {} is not a chunk's text",
                    namespace_, key, digest)));
  };
  // Lists are put back before objects because the references to candidates may themselves sit
  // inside chunks; looked for first, those would not be found in the text.
  for (std::string_view list : kChainedListKeys)
    stored = TAVRO_TRY(rebuild_item_chunks(std::move(stored), list, chunk_text, malformed));
  auto object_text = [&](std::string_view digest) {
    return kept_text("candidate object", digest);
  };
  for (std::span<const std::string_view> path : kRequestObjectPaths)
    stored = TAVRO_TRY(rebuild_object_items(std::move(stored), path, object_text));
  return stored;
}

std::function<Result<std::string>(std::string_view, std::string_view, std::string)>
RequestCache::whole_request() {
  // Holds a pointer to this cache, so the function must be used while the cache exists and has not
  // been moved.
  return [this](std::string_view namespace_, std::string_view key, std::string stored) {
    return whole_request_text(namespace_, key, std::move(stored));
  };
}

// Mixes two scopes: entries and size describe the file, including what others have stored in it,
// while hits, misses and writes are those of this cache object. Without an open connection no rows
// are counted, but the files are still measured.
Result<CacheProfile> RequestCache::profile() {
  CacheProfile out;
  out.mode = std::string(cache_mode_text(mode_));
  out.path = display_path(path_);
  if (connection_.is_open()) {
    auto statement = connection_.prepare(kCountRowsSql);
    if (!statement) return fail(corrupt("profile", statement.error()));
    auto row = statement->step();
    if (!row) return fail(corrupt("profile", row.error()));
    auto count = *row ? statement->column_int64(0) : Result<std::int64_t>(0);
    if (!count) return fail(corrupt("profile", count.error()));
    out.entries = *count < 0 ? 0 : static_cast<std::uint64_t>(*count);
  }
  out.size_bytes = TAVRO_TRY(sqlite_path_size(path_));
  out.max_bytes = max_bytes_;
  out.hits = hits_;
  out.misses = misses_;
  out.writes = writes_;
  return out;
}

}  // namespace tavro_optimizer_platform
