// Candidate objects stored once by content (the workspace store's invariants 10 to 12).
#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

constexpr std::string_view kCreateObjectsTableSql =
    "CREATE TABLE IF NOT EXISTS candidate_objects (run_id TEXT NOT NULL, digest TEXT NOT NULL, "
    "object_json TEXT NOT NULL, PRIMARY KEY (run_id, digest), FOREIGN KEY (run_id) REFERENCES "
    "optimization_runs (run_id) ON DELETE CASCADE)";

constexpr std::string_view kReferencePrefix = "{\"candidate_object\":\"";
constexpr std::string_view kReferenceSuffix = "\"}";
constexpr std::size_t kDigestLength = 64;

bool is_hex_digest(std::string_view text) {
  if (text.size() != kDigestLength) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The digest a reference item names, or none when the item is not a reference.
std::optional<std::string_view> referenced_digest(std::string_view item) {
  if (item.size() != kReferencePrefix.size() + kDigestLength + kReferenceSuffix.size() ||
      !item.starts_with(kReferencePrefix) || !item.ends_with(kReferenceSuffix))
    return std::nullopt;
  const std::string_view digest = item.substr(kReferencePrefix.size(), kDigestLength);
  if (!is_hex_digest(digest)) return std::nullopt;
  return digest;
}

// The array at `path` (member keys from the top) of a document text: its items' texts, each a
// view into `text`; none when the document holds no such array plainly.
std::optional<std::vector<std::string_view>> array_at(std::string_view text,
                                                      std::span<const std::string_view> path) {
  std::string_view at = text;
  for (std::string_view key : path) {
    const TopLevelMember member = top_level_member(at, key);
    if (member.kind != TopLevelMember::Kind::Found) return std::nullopt;
    at = member.value;
  }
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

OptimizerError object_missing(std::string_view run_id, std::string_view row,
                              std::string_view digest, std::string_view cause) {
  return OptimizerError::Sqlite{SqliteError{
      .code = 11,
      .message = fmt::format("candidate object of run_id={} in {} is missing: sha256 {}{}",
                             quoted_value(run_id), row, digest, cause)}};
}

OptimizerError object_unreadable(std::string_view run_id, std::string_view row,
                                 std::string_view digest) {
  return OptimizerError::json(JsonError(fmt::format(
      "candidate object of run_id={} in {} does not read: sha256 {} is not the digest of its "
      "stored text",
      quoted_value(run_id), row, digest)));
}

}  // namespace

Result<std::string> WorkspaceStore::store_candidate_objects(
    std::string_view run_id, std::string_view document, std::span<const std::string_view> path) {
  const auto items = array_at(document, path);
  if (!items || items->empty()) return std::string(document);
  // Made by the first object: an older file stays as it is until then. Run every time, as a
  // write that made it may have been rolled back since.
  TAVRO_TRY_VOID(connection_.execute(kCreateObjectsTableSql));
  auto insert = TAVRO_TRY(connection_.prepare(
      "INSERT OR IGNORE INTO candidate_objects (run_id, digest, object_json) VALUES (?1, ?2, ?3)"));
  return replaced_items(
      document, *items, [&](std::string_view item) -> Result<std::string> {
        if (!item.starts_with('{')) return std::string();
        const std::string digest = sha256_text(item);
        TAVRO_TRY_VOID(insert.reset());
        TAVRO_TRY_VOID(insert.bind(1, run_id));
        TAVRO_TRY_VOID(insert.bind(2, digest));
        TAVRO_TRY_VOID(insert.bind_unowned(3, item));
        TAVRO_TRY_VOID(insert.run());
        std::string reference;
        reference.reserve(kReferencePrefix.size() + kDigestLength + kReferenceSuffix.size());
        reference.append(kReferencePrefix).append(digest).append(kReferenceSuffix);
        return reference;
      });
}

Result<std::string> WorkspaceStore::rebuild_candidate_objects(
    std::string_view run_id, std::string_view row, std::string text,
    std::span<const std::string_view> path) {
  if (text.find(kReferencePrefix) == std::string::npos) return text;
  const auto items = array_at(text, path);
  if (!items) return text;
  std::optional<SqliteStatement> select;
  auto rebuilt = replaced_items(
      text, *items, [&](std::string_view item) -> Result<std::string> {
        const std::optional<std::string_view> digest = referenced_digest(item);
        if (!digest) return std::string();
        if (!select) {
          auto prepared = connection_.prepare(
              "SELECT object_json FROM candidate_objects WHERE run_id = ?1 AND digest = ?2");
          if (!prepared)
            return fail(object_missing(run_id, row, *digest, "; " + prepared.error().to_string()));
          select.emplace(std::move(*prepared));
        }
        TAVRO_TRY_VOID(select->reset());
        TAVRO_TRY_VOID(select->bind(1, run_id));
        TAVRO_TRY_VOID(select->bind(2, *digest));
        if (!TAVRO_TRY(select->step())) return fail(object_missing(run_id, row, *digest, ""));
        std::string object(TAVRO_TRY(select->column_text(0)));
        if (sha256_text(object) != *digest) return fail(object_unreadable(run_id, row, *digest));
        return object;
      });
  return rebuilt;
}

Result<std::string> WorkspaceStore::whole_checkpoint_text(std::string_view run_id,
                                                          std::string_view checkpoint_id,
                                                          std::string stored_text) {
  return rebuild_candidate_objects(run_id, fmt::format("checkpoint {}", quoted_value(checkpoint_id)),
                                   std::move(stored_text), kCheckpointObjectsPath);
}

Result<std::uint64_t> WorkspaceStore::release_unused_candidate_objects(std::string_view run_id) {
  {
    auto table = TAVRO_TRY(connection_.prepare(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'candidate_objects'"));
    if (!TAVRO_TRY(table.step())) return std::uint64_t{0};
  }
  auto transaction =
      TAVRO_TRY(SqliteTransaction::begin(connection_, SqliteTransactionKind::Immediate));
  // Every digest a row of the run refers to; a row the scan cannot read plainly keeps them all.
  std::set<std::string, std::less<>> used;
  {
    auto rows = TAVRO_TRY(connection_.prepare(
        "SELECT checkpoint_json FROM checkpoints WHERE run_id = ?1"));
    TAVRO_TRY_VOID(rows.bind(1, run_id));
    while (TAVRO_TRY(rows.step())) {
      const std::string_view text = TAVRO_TRY(rows.column_text(0));
      if (text.find(kReferencePrefix) == std::string_view::npos) continue;
      const auto items = array_at(text, kCheckpointObjectsPath);
      if (!items) return std::uint64_t{0};
      for (std::string_view item : *items)
        if (auto digest = referenced_digest(item)) used.emplace(*digest);
    }
  }
  std::vector<std::string> unused;
  {
    auto stored = TAVRO_TRY(
        connection_.prepare("SELECT digest FROM candidate_objects WHERE run_id = ?1"));
    TAVRO_TRY_VOID(stored.bind(1, run_id));
    while (TAVRO_TRY(stored.step())) {
      const std::string_view digest = TAVRO_TRY(stored.column_text(0));
      if (!used.contains(digest)) unused.emplace_back(digest);
    }
  }
  if (unused.empty()) return std::uint64_t{0};
  auto remove = TAVRO_TRY(
      connection_.prepare("DELETE FROM candidate_objects WHERE run_id = ?1 AND digest = ?2"));
  for (const std::string& digest : unused) {
    TAVRO_TRY_VOID(remove.reset());
    TAVRO_TRY_VOID(remove.bind(1, run_id));
    TAVRO_TRY_VOID(remove.bind(2, digest));
    TAVRO_TRY_VOID(remove.run());
  }
  TAVRO_TRY_VOID(transaction.commit());
  return static_cast<std::uint64_t>(unused.size());
}

namespace {

Result<std::uint64_t> free_pages(SqliteConnection& connection) {
  auto free = TAVRO_TRY(connection.prepare("PRAGMA freelist_count"));
  if (!TAVRO_TRY(free.step())) return std::uint64_t{0};
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, TAVRO_TRY(free.column_int64(0))));
}

}  // namespace

Result<std::uint64_t> WorkspaceStore::reclaim_free_pages() {
  // Without free pages it writes nothing, so a tidy file costs no commit.
  if (TAVRO_TRY(free_pages(connection_)) == 0) return std::uint64_t{0};
  auto statement = TAVRO_TRY(connection_.prepare("PRAGMA incremental_vacuum"));
  while (TAVRO_TRY(statement.step())) {
  }
  return free_pages(connection_);
}

}  // namespace tavro_optimizer_platform::workspace
