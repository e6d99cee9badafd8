/*
 * Runs checkpoint compaction on SQLite workspaces built in a temporary directory and checks the
 * report it returns together with the rows and the file size it leaves. The fixtures or a
 * WorkspaceStore fill a workspace, compaction is called by run directory, and the store is opened
 * again to read the result. Stores used for writing live in inner scopes, so they are destroyed
 * before the file is measured or compacted. The rule behind the counts is that the newest
 * gepa_cursor checkpoint stays in full while the older ones are rewritten.
 */
#include "tavro_optimizer_platform/storage/checkpoint_compaction.hpp"

#include "storage_fixtures.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"

namespace tavro_optimizer_platform::storage {
namespace {

using namespace test;  // NOLINT
using checkpoints::CheckpointRecord;
using workspace::WorkspaceStore;

class CheckpointCompactionTest : public test_support::TempDirTest {
 protected:
  fs::path run() const { return dir_ / "run_a"; }

  // Opens a new store on each call, so the rows come from the file and not from a store the test
  // still holds. The default reads gepa_cursor rows; nullopt applies no kind, which lets a test
  // see rows of other kinds too.
  std::vector<CheckpointRecord> history(std::optional<std::string_view> kind = "gepa_cursor") {
    auto store = WorkspaceStore::open_existing(run() / "workspace.sqlite");
    EXPECT_TRUE(store);
    auto rows = workspace::checkpoint_history(*store, "run_a", kind);
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows ? *rows : std::vector<CheckpointRecord>{};
  }

  // Uses EXPECT because a fatal gtest assertion cannot be used in a function that returns a value.
  // On failure the error is logged and a null Json comes back.
  Json compact(bool dry_run, std::optional<std::string> run_id = std::nullopt) {
    auto report = compact_workspace_checkpoints(run(), run_id, dry_run);
    EXPECT_TRUE(report) << report.error().to_string();
    return report ? *report : Json();
  }
};

TEST_F(CheckpointCompactionTest, MissingWorkspaceNeedsNoRunId) {
  // These two bytes are not valid UTF-8, so the directory name cannot serve as a run id. Success
  // here shows that the absent workspace is reported before a run id has to be inferred.
  const fs::path odd = dir_ / "\xff\xfe";
  fs::create_directories(odd);
  auto report = compact_workspace_checkpoints(odd, std::nullopt, false);
  ASSERT_TRUE(report) << report.error().to_string();
  Json expected = test_support::parse(
      R"({"checkpoint_kind":"gepa_cursor","compacted_snapshot_bytes":0,"dry_run":false,
          "enabled":true,"kept_full":0,"missing_workspace":true,"original_snapshot_bytes":0,
          "rewritten":0})");
  expected["workspace_db_path"] = display_path(odd / "workspace.sqlite");
  EXPECT_EQ(*report, expected);
}

TEST_F(CheckpointCompactionTest, RunIdThatCannotBeInferred) {
  // The workspace exists this time, so the run id matters. The path ends in "..", which gives no
  // usable name, and "sub" has to exist for the system to resolve "sub/.." back to the directory
  // holding the workspace.
  make_workspace(dir_, "x", 0);
  fs::create_directories(dir_ / "sub");
  auto report = compact_workspace_checkpoints(dir_ / "sub" / "..", std::nullopt, true);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(), "configuration error: cannot infer run_id from run dir \"" +
                                            (dir_ / "sub" / "..").string() + "\"");
}

TEST_F(CheckpointCompactionTest, CountsByHistorySize) {
  // With n checkpoints, n - 1 are rewritten and one is kept: 3 gives 2 and 1, while 1 gives 0 and
  // 1. An empty history has nothing to keep, so both counts are 0.
  const struct {
    std::uint64_t checkpoints;
    std::uint64_t rewritten;
    std::uint64_t kept_full;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {3, 2, 1}};
  for (const auto& c : cases) {
    fs::remove_all(run());
    make_workspace(run(), "run_a", c.checkpoints);
    const Json report = compact(true);
    EXPECT_EQ(report["rewritten"], c.rewritten) << c.checkpoints;
    EXPECT_EQ(report["kept_full"], c.kept_full) << c.checkpoints;
    // Compares two booleans: the original bytes are zero exactly when nothing is rewritten. A row
    // kept in full therefore adds nothing, as the case with one checkpoint shows.
    EXPECT_EQ(report["original_snapshot_bytes"] == 0u, c.rewritten == 0) << c.checkpoints;
  }
}

TEST_F(CheckpointCompactionTest, DryRunMatchesTheRealRunAndTheRealRunShrinksTheFile) {
  make_workspace(run(), "run_a", 6, 100000);
  {
    // Adds a row of another kind, which must come through the compaction of gepa_cursor rows
    // unchanged.
    auto store = WorkspaceStore::open_existing(run() / "workspace.sqlite");
    ASSERT_TRUE(store);
    FakeEnv env;
    ASSERT_TRUE(store->record_checkpoint(
        "run_a", CheckpointRecord::from_input(cursor_input(1, 5000, "other_kind"), env)));
  }
  const std::vector<CheckpointRecord> all_before = history(std::nullopt);
  const std::vector<CheckpointRecord> before = history();
  const std::uint64_t bytes_before = size_of(run() / "workspace.sqlite");

  const Json dry = compact(true);
  EXPECT_EQ(history(std::nullopt), all_before) << "a dry run changes no row";
  EXPECT_EQ(size_of(run() / "workspace.sqlite"), bytes_before);
  EXPECT_EQ(dry["rewritten"], 5u);
  EXPECT_EQ(dry["kept_full"], 1u);
  // Five snapshots of about 100000 bytes are replaced; the bound of 495000 leaves 1000 bytes a row
  // for what takes their place.
  EXPECT_GT(dry["estimated_reclaim_bytes"].get<std::uint64_t>(), 5u * 99000);

  Json real = compact(false);
  // The mode flag is the one field allowed to differ, so it is overwritten before the whole
  // reports are compared. The dry run's estimate must thus equal the real run's figure exactly.
  real["dry_run"] = true;
  EXPECT_EQ(real, dry);
  // Each row holds its snapshot twice (alone and in the whole record): five rewrites free ~1 MB.
  EXPECT_LT(size_of(run() / "workspace.sqlite") + 5 * 150000, bytes_before);

  const std::vector<CheckpointRecord> after = history();
  ASSERT_EQ(after.size(), 6u);
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].checkpoint_id, before[i].checkpoint_id);
    EXPECT_EQ(after[i].sequence_number, before[i].sequence_number);
    EXPECT_EQ(after[i].created_at, before[i].created_at);
    // Of the six rows, indexes 0 to 4 are compacted and index 5, the newest, is not.
    EXPECT_EQ(after[i].is_compacted(), i + 1 < after.size()) << i;
  }
  EXPECT_EQ(after.back(), before[5]) << "the checkpoint a resume restores stays in full";
  const std::vector<CheckpointRecord> other = history("other_kind");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0].is_compacted());
  EXPECT_EQ(after[0].snapshot["original_snapshot_kind"], "gepa_cursor.v1");

  // A second pass finds nothing to do: rows already compacted are neither rewritten nor counted
  // again, and only the newest counts as kept.
  const Json again = compact(false);
  EXPECT_EQ(again["rewritten"], 0u);
  EXPECT_EQ(again["kept_full"], 1u);
  EXPECT_EQ(again["estimated_reclaim_bytes"], 0u);
}

TEST_F(CheckpointCompactionTest, PagesFreedByCompactionDuringTheRunAreReclaimed) {
  make_workspace(run(), "run_a", 1, 100000);
  {
    auto store = WorkspaceStore::open_existing(run() / "workspace.sqlite");
    ASSERT_TRUE(store);
    FakeEnv env;
    // Each call also compacts the row before it, so after number 6 only that one is full. The
    // pages this frees stay in the file until something shrinks it, and later inserts can reuse
    // some of them, which is why the bound below is well under five rows' worth.
    for (std::uint64_t i = 2; i <= 6; ++i)
      ASSERT_TRUE(store->record_checkpoint_compacting_previous(
          "run_a", CheckpointRecord::from_input(cursor_input(i, 100000), env)));
  }
  const std::uint64_t bytes_before = size_of(run() / "workspace.sqlite");
  const Json report = compact(false);
  // Nothing is left to rewrite, yet the file must still shrink; returning early on a zero count
  // would break this.
  EXPECT_EQ(report["rewritten"], 0u);
  EXPECT_LT(size_of(run() / "workspace.sqlite") + 150000, bytes_before)
      << "the pages freed while the run compacted are given back";
}

TEST_F(CheckpointCompactionTest, CandidateObjectsOnlyTheRewrittenRowsUsedGoWithThem) {
  make_workspace(run(), "run_a", 0);
  {
    auto store = WorkspaceStore::open_existing(run() / "workspace.sqlite");
    ASSERT_TRUE(store);
    FakeEnv env;
    // Each cursor holds the shared seed and a candidate of its own.
    const Json seed{{"candidate_id", "seed"}, {"prompt", std::string(20000, 's')}};
    // Four cursors bring five distinct objects: the seed and c1 to c4. Rewriting the first three
    // drops c1 to c3, but the seed is still used by the fourth, so two remain.
    for (std::uint64_t i = 1; i <= 4; ++i) {
      auto input = cursor_input(i, 10);
      input.snapshot["candidates"] = Json::array(
          {seed, Json{{"candidate_id", "c" + std::to_string(i)}, {"prompt", std::string(20000, 'c')}}});
      env.advance(std::chrono::seconds(1));
      ASSERT_TRUE(store->record_checkpoint("run_a", CheckpointRecord::from_input(input, env)));
    }
  }
  const CheckpointRecord newest = history().back();
  const Json report = compact(false);
  EXPECT_EQ(report["rewritten"], 3u);
  auto store = WorkspaceStore::open_existing(run() / "workspace.sqlite");
  ASSERT_TRUE(store);
  auto objects = store->connection().prepare(
      "SELECT COUNT(*) FROM candidate_objects WHERE run_id = 'run_a'");
  ASSERT_TRUE(objects && objects->step().value_or(false));
  EXPECT_EQ(objects->column_int64(0).value_or(-1), 2) << "the seed and the newest one's own";
  // Comparing the whole record shows that the newest checkpoint can still be read back with its
  // candidates after the deletion.
  EXPECT_EQ(history().back(), newest);
}

}  // namespace
}  // namespace tavro_optimizer_platform::storage
