#include "tavro_optimizer_platform/storage/checkpoint_compaction.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/storage/directory_walk.hpp"
#include "tavro_optimizer_platform/storage/sizes.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::storage {

namespace fs = std::filesystem;
using checkpoints::CheckpointRecord;
using workspace::WorkspaceStore;

namespace {

struct Counters {
  std::uint64_t rewritten = 0;
  std::uint64_t kept_full = 0;
  std::uint64_t original_bytes = 0;
  std::uint64_t compacted_bytes = 0;
};

Json report(const Counters& c, const fs::path& db_path, bool dry_run) {
  return Json{{"checkpoint_kind", std::string(kCursorCheckpointKind)},
              {"compacted_snapshot_bytes", c.compacted_bytes},
              {"dry_run", dry_run},
              {"enabled", true},
              {"estimated_reclaim_bytes", saturating_sub(c.original_bytes, c.compacted_bytes)},
              {"kept_full", c.kept_full},
              {"original_snapshot_bytes", c.original_bytes},
              {"rewritten", c.rewritten},
              {"workspace_db_path", display_path(db_path)}};
}

Json missing_workspace_report(const fs::path& db_path, bool dry_run) {
  const std::uint64_t zero = 0;
  return Json{{"checkpoint_kind", std::string(kCursorCheckpointKind)},
              {"compacted_snapshot_bytes", zero},
              {"dry_run", dry_run},
              {"enabled", true},
              {"kept_full", zero},
              {"missing_workspace", true},
              {"original_snapshot_bytes", zero},
              {"rewritten", zero},
              {"workspace_db_path", display_path(db_path)}};
}

Result<std::uint64_t> free_page_count(WorkspaceStore& store) {
  auto statement = TAVRO_TRY(store.connection().prepare("PRAGMA freelist_count"));
  if (!TAVRO_TRY(statement.step())) return 0;
  const std::int64_t pages = TAVRO_TRY(statement.column_int64(0));
  return pages < 0 ? 0 : static_cast<std::uint64_t>(pages);
}

// A VACUUM builds its copy of the whole file in the temporary store, which a workspace
// connection keeps in memory when its file layer cannot keep its statement journals there; the
// copy goes to a temporary file, and the connection's own setting is back after it. (A change
// of temp_store drops the connection's temporary tables; what it keeps there is counted again
// when next read.)
Result<void> vacuum(WorkspaceStore& store) {
  std::int64_t setting = 0;
  {
    auto statement = TAVRO_TRY(store.connection().prepare("PRAGMA temp_store"));
    if (TAVRO_TRY(statement.step())) setting = TAVRO_TRY(statement.column_int64(0));
  }
  TAVRO_TRY_VOID(store.connection().execute("PRAGMA temp_store = FILE; VACUUM"));
  TAVRO_TRY_VOID(
      store.connection().execute("PRAGMA temp_store = " + std::to_string(setting)));
  return store.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The compaction proper on an open store: the counters, and unless `dry_run` the rewrites and
// the vacuum.
Result<Counters> compact_store(WorkspaceStore& store, const std::string& id, bool dry_run) {
  std::vector<CheckpointRecord> history =
      TAVRO_TRY(workspace::checkpoint_history(store, id, kCursorCheckpointKind));
  const std::optional<CheckpointRecord> kept =
      TAVRO_TRY(store.latest_checkpoint(id, kCursorCheckpointKind));
  // A live run's newest cursor stored as changes reads its base: the base stays whole too.
  const std::optional<std::uint64_t> base =
      TAVRO_TRY(store.checkpoint_changes_base(id, kCursorCheckpointKind));

  Counters counters;
  for (CheckpointRecord& record : history) {
    if (kept && record.checkpoint_id == kept->checkpoint_id) {
      counters.kept_full = saturating_add(counters.kept_full, 1);
      continue;
    }
    if (record.is_compacted() || (base && record.sequence_number == *base)) continue;
    const std::uint64_t original = write_canonical(record.snapshot).size();
    CheckpointRecord compacted = std::move(record).storage_compacted_summary(original);
    counters.original_bytes = saturating_add(counters.original_bytes, original);
    counters.compacted_bytes =
        saturating_add(counters.compacted_bytes, write_canonical(compacted.snapshot).size());
    counters.rewritten = saturating_add(counters.rewritten, 1);
    if (!dry_run) TAVRO_TRY_VOID(store.record_checkpoint(id, compacted));
  }
  // The candidate objects only the rewritten rows used go before the vacuum.
  if (!dry_run && counters.rewritten > 0) TAVRO_TRY(store.release_unused_candidate_objects(id));
  if (!dry_run && (counters.rewritten > 0 || TAVRO_TRY(free_page_count(store)) > 0))
    TAVRO_TRY_VOID(vacuum(store));
  return counters;
}

// The bytes of the database file and its two companions.
Result<std::uint64_t> database_files_bytes(const fs::path& db_path) {
  std::uint64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"})
    total = saturating_add(total, TAVRO_TRY(path_size_bytes(fs::path(db_path.native() + suffix))));
  return total;
}

// A directory of this user's under the temporary directory, removed with its files when dropped.
class ScratchDirectory {
 public:
  static Result<ScratchDirectory> create() {
    const Env& env = Env::process();
    const auto tmp = env.get_env("TMPDIR");
    std::uint8_t bytes[16];
    env.random_bytes(bytes);
    std::string name = "tavro-compaction-";
    for (std::uint8_t b : bytes) name += fmt::format("{:02x}", b);
    fs::path dir = fs::path(tmp && !tmp->empty() ? *tmp : "/tmp") / name;
    TAVRO_TRY_VOID(ensure_private_directory(dir));
    return ScratchDirectory(std::move(dir));
  }
  ScratchDirectory(ScratchDirectory&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  ScratchDirectory& operator=(ScratchDirectory&&) = delete;
  ~ScratchDirectory() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  explicit ScratchDirectory(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// What the real compaction would shrink the database's files by: the same compaction, run on
// a private page-for-page copy, which the real one would leave as large as the copy ends.
Result<std::uint64_t> simulated_reclaim(WorkspaceStore& source, const std::string& id,
                                        std::uint64_t before) {
  const ScratchDirectory scratch = TAVRO_TRY(ScratchDirectory::create());
  const fs::path copy_path = scratch.path() / "workspace.sqlite";
  TAVRO_TRY_VOID(source.connection().copy_to(copy_path));
  {
    WorkspaceStore copy = TAVRO_TRY(WorkspaceStore::open_existing(copy_path));
    (void)TAVRO_TRY(compact_store(copy, id, /*dry_run=*/false));
  }
  return saturating_sub(before, TAVRO_TRY(database_files_bytes(copy_path)));
}

}  // namespace

Result<CheckpointCompaction> run_workspace_checkpoint_compaction(
    const fs::path& run_dir, const std::optional<std::string>& run_id, bool dry_run,
    bool measure_files) {
  const fs::path db_path = run_dir / "workspace.sqlite";
  struct stat info {};
  if (::stat(db_path.c_str(), &info) != 0)
    return CheckpointCompaction{missing_workspace_report(db_path, dry_run), 0};
  std::optional<std::string> id = run_id ? run_id : run_dir_name(run_dir);
  if (!id)
    return fail(OptimizerError::config("cannot infer run_id from run dir " + quoted_path(run_dir)));

  // An absolute name, so a run directory called "file:..." is never taken for a URI.
  std::error_code ec;
  const fs::path open_path = fs::absolute(db_path, ec);
  if (ec) return fail(OptimizerError::io(db_path, ec));
  const std::uint64_t before = measure_files ? TAVRO_TRY(database_files_bytes(open_path)) : 0;
  std::uint64_t reclaimed = 0;
  Counters counters;
  if (dry_run) {
    WorkspaceStore store = TAVRO_TRY(WorkspaceStore::open_for_inspection(open_path));
    counters = TAVRO_TRY(compact_store(store, *id, /*dry_run=*/true));
    if (measure_files) reclaimed = TAVRO_TRY(simulated_reclaim(store, *id, before));
  } else {
    {
      WorkspaceStore store = TAVRO_TRY(WorkspaceStore::open_existing(open_path));
      counters = TAVRO_TRY(compact_store(store, *id, /*dry_run=*/false));
    }
    if (measure_files)
      reclaimed = saturating_sub(before, TAVRO_TRY(database_files_bytes(open_path)));
  }
  return CheckpointCompaction{report(counters, db_path, dry_run), reclaimed};
}

Result<Json> compact_workspace_checkpoints(const fs::path& run_dir,
                                           const std::optional<std::string>& run_id, bool dry_run) {
  auto compaction = TAVRO_TRY(run_workspace_checkpoint_compaction(run_dir, run_id, dry_run,
                                                                  /*measure_files=*/false));
  return std::move(compaction.report);
}

}  // namespace tavro_optimizer_platform::storage
