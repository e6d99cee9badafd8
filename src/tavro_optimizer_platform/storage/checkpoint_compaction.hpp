// Checkpoint compaction of one run's workspace database: every superseded "gepa_cursor"
// checkpoint is rewritten in place into its storage-compacted summary, the checkpoint a resume
// would restore stays in full, and the freed pages are given back to the file system.
//
// Invariants:
//  1. The checkpoint `WorkspaceStore::latest_checkpoint` returns is never rewritten, so a
//     resume after compaction restores exactly what it restored before.
//  2. Each rewrite commits by itself (the store's `record_checkpoint`), keeping the row's id,
//     sequence number and creation time; a failure leaves earlier rewrites in place and runs no
//     vacuum. A compacted row is recognised by its flags and never rewritten again.
//  3. A dry run opens the database read-only, writes nothing and leaves no file behind (no
//     "-wal" or "-shm"); its figures are those the real run that follows would report.
//  4. The vacuum runs after the last rewrite, when anything was rewritten or the free list is
//     not empty (pages left by compaction during the run), and the write-ahead log is then
//     checkpointed so the database file itself shrinks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::storage {

inline constexpr std::string_view kCursorCheckpointKind = "gepa_cursor";

// The report ("checkpoint_kind", "compacted_snapshot_bytes", "dry_run", "enabled",
// "estimated_reclaim_bytes", "kept_full", "original_snapshot_bytes", "rewritten",
// "workspace_db_path"); without "workspace.sqlite" the missing-workspace report (with
// "missing_workspace": true and no estimate). The run id defaults to the directory's name;
// when there is none, the `Config` error "cannot infer run_id from run dir" and the quoted
// directory.
Result<Json> compact_workspace_checkpoints(const std::filesystem::path& run_dir,
                                           const std::optional<std::string>& run_id, bool dry_run);

// The compaction's report with the bytes it gives back on disk.
struct CheckpointCompaction {
  Json report;
  // With `measure_files`: how much smaller the database's files ("workspace.sqlite" and its
  // "-wal" and "-shm") are after the compaction than before. A dry run finds it by running the
  // compaction on a private page-for-page copy under the temporary directory (removed before
  // returning), so that it equals what the real compaction that follows gives back. 0 otherwise.
  std::uint64_t reclaimed_file_bytes = 0;
};
Result<CheckpointCompaction> run_workspace_checkpoint_compaction(
    const std::filesystem::path& run_dir, const std::optional<std::string>& run_id, bool dry_run,
    bool measure_files);

}  // namespace tavro_optimizer_platform::storage
