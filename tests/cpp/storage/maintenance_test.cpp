/*
 * Runs storage compaction, run deletion and the manifest report against real directory trees, then
 * looks at both the returned JSON and what is left on disk. The compaction tests share one
 * populated run and mostly call it through a helper that takes a profile and a dry-run flag. A dry
 * run is compared with the real run that follows it on the same tree, so both must agree on paths
 * and bytes. The deletion tests pass a fake environment, whose HOME takes part in deciding what
 * may be deleted. Links that lead out of the run are planted throughout, and their targets must
 * survive.
 */
#include "tavro_optimizer_platform/storage/maintenance.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage_fixtures.hpp"
#include "tavro_optimizer_platform/artifacts/run_directory_lock.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_optimizer_platform::storage {
namespace {

using namespace test;  // NOLINT
using Profile = StorageMaintenanceProfile;

// Parsing is exact: no trimming and no case folding, and the empty text is refused too. The
// message quotes the text with escapes, so `a"b` is reported as `"a\"b"`.
TEST(StorageMaintenanceProfileTest, ParsesExactNamesOnly) {
  for (const char* name : {"debug", "compact", "minimal"}) {
    auto profile = Profile::parse(name);
    ASSERT_TRUE(profile) << name;
    EXPECT_EQ(profile->name(), name);
  }
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {"Compact", "configuration error: unknown storage maintenance profile \"Compact\""},
      {" compact", "configuration error: unknown storage maintenance profile \" compact\""},
      {"", "configuration error: unknown storage maintenance profile \"\""},
      {"a\"b", "configuration error: unknown storage maintenance profile \"a\\\"b\""},
  };
  for (const auto& c : refused) {
    auto profile = Profile::parse(c.text);
    ASSERT_FALSE(profile) << c.text;
    EXPECT_EQ(profile.error().to_string(), c.message);
  }
}

// Builds the same run directory before each test, so a test may delete or replace parts of it
// without affecting the next one.
class CompactionTest : public test_support::TempDirTest {
 protected:
  // Lies two levels below the temporary directory, which leaves room beside it for the "outside"
  // files that a compaction must not reach.
  fs::path run() const { return dir_ / "runs" / "run_c"; }

  // A finished run with generated runtime homes, traces, a request cache with its
  // companions, a workspace of four cursor checkpoints, and links that point outside.
  void SetUp() override {
    TempDirTest::SetUp();
    // Four checkpoints with large payloads: the tests expect three of them to be rewritten, and
    // the freed space has to outweigh the small files written below.
    make_workspace(run(), "run_c", 4, 30000);
    write_bytes(run() / "result_manifest.json", 20);
    write_bytes(run() / "proposer_workspaces/p1/.codex_home/sessions/s.jsonl", 1000);
    // Nested two directories deeper than the home in p1, so that a search limited to one level
    // would miss it.
    write_bytes(run() / "proposer_workspaces/p2/deep/er/.codex_api_key_home/key", 10);
    write_bytes(run() / "proposer_workspaces/p1/kept.txt", 3);
    write_bytes(run() / "rollout_traces/t1.json", 200);
    write_bytes(run() / "request_cache.sqlite", 300);
    write_bytes(run() / "request_cache.sqlite-wal", 40);
    write_bytes(dir_ / "outside/precious", 77);
    // A walk that followed this link would count or delete outside/precious, and one that followed
    // the next link would come back to its own starting point.
    symlink_to(dir_ / "outside", run() / "proposer_workspaces/p1/.codex_home/escape");
    symlink_to(run() / "proposer_workspaces", run() / "proposer_workspaces/p1/.codex_home/cycle");
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns Json. After a failure the caller gets a null Json.
  Json compact(Profile profile, bool dry_run) {
    auto report = compact_run_storage(run(), std::string("run_c"), profile, dry_run);
    EXPECT_TRUE(report) << report.error().to_string();
    return report ? *report : Json();
  }
};

TEST_F(CompactionTest, DryRunListsWhatTheRealRunRemovesAndChangesNothing) {
  // Taken over the whole temporary directory, not just the run, so a change to the "outside" files
  // would show up as well.
  const auto before = tree_state(dir_);
  const Json dry = compact(Profile::Value::Minimal, true);
  EXPECT_EQ(tree_state(dir_), before) << "not even a -wal or -shm file appears";

  std::vector<std::string> paths;
  for (const Json& removed : dry["removed_paths"]) paths.push_back(removed["path"]);
  const std::string r = run().string();
  // The comparison includes the order: the paths come sorted, with the -wal companion as an entry
  // of its own. The two links inside .codex_home are not listed, since their parent directory goes
  // as a whole.
  EXPECT_EQ(paths,
            (std::vector<std::string>{r + "/proposer_workspaces/p1/.codex_home",
                                      r + "/proposer_workspaces/p2/deep/er/.codex_api_key_home",
                                      r + "/request_cache.sqlite", r + "/request_cache.sqlite-wal",
                                      r + "/rollout_traces"}));
  // The removed paths, and what the checkpoints' rewrite and the vacuum give back.
  EXPECT_GT(dry["estimated_reclaim_bytes"], 1000u + 10 + 300 + 40 + 200 + 1550);
  // A dry run reports the current size twice and puts the expected gain in the estimate alone.
  EXPECT_EQ(dry["after_bytes"], dry["before_bytes"]);
  EXPECT_EQ(dry["actual_reclaim_bytes"], 0u);
  EXPECT_EQ(dry["checkpoint_compaction"]["dry_run"], true);
  EXPECT_EQ(dry["checkpoint_compaction"]["rewritten"], 3u);

  // Works on the tree the dry run left untouched, which is why the two reports can be compared
  // field by field.
  const Json real = compact(Profile::Value::Minimal, false);
  EXPECT_EQ(real["removed_paths"], dry["removed_paths"]);
  EXPECT_EQ(real["estimated_reclaim_bytes"], dry["estimated_reclaim_bytes"]);
  EXPECT_EQ(real["checkpoint_compaction"]["rewritten"], 3u);
  // symlink_status looks at the entry itself, so a link left behind with a missing target would
  // still count as existing.
  for (const std::string& path : paths) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_EQ(size_of(dir_ / "outside/precious"), 77u);
  EXPECT_EQ(size_of(run() / "proposer_workspaces/p1/kept.txt"), 3u);
  // Copied into integers first, so that the subtractions below are done on numbers and not on Json
  // values.
  const std::uint64_t before_bytes = real["before_bytes"];
  const std::uint64_t after_bytes = real["after_bytes"];
  // The removed files hold 1000 + 10 + 300 + 40 + 200 = 1550 bytes, so a larger drop must come
  // from the workspace database.
  EXPECT_LT(after_bytes, before_bytes - 1550) << "checkpoints vacuumed as well";
  EXPECT_EQ(real["actual_reclaim_bytes"], before_bytes - after_bytes);
  EXPECT_EQ(real["actual_reclaim_bytes"], dry["estimated_reclaim_bytes"]) << "the dry run foretold it";

  auto manifest = read_file(run() / "compaction_manifest.json");
  ASSERT_TRUE(manifest);
  // The manifest is the returned report itself, pretty-printed, so any field added to one has to
  // appear in the other.
  EXPECT_EQ(*manifest, write_pretty(real));
  // An absent or an empty -wal file passes; one that still holds data would mean that the vacuumed
  // pages had not been folded back into the database.
  EXPECT_FALSE(fs::exists(run() / "workspace.sqlite-wal") &&
               size_of(run() / "workspace.sqlite-wal") > 0);

  // Repeating the compaction is allowed: it finds no paths to remove and replaces the earlier
  // manifest with its own report.
  const Json second = compact(Profile::Value::Minimal, false);
  EXPECT_TRUE(second["removed_paths"].empty());
  EXPECT_EQ(*read_file(run() / "compaction_manifest.json"), write_pretty(second));
}

// On this tree Minimal lists five paths, while Debug and Compact list the same two. The difference
// between Debug and Compact lies in the checkpoints, which Debug leaves disabled with just two
// keys in that part of the report.
TEST_F(CompactionTest, ProfilesChooseTheCandidates) {
  const Json debug = compact(Profile::Value::Debug, true);
  EXPECT_EQ(debug["removed_paths"].size(), 2u);
  EXPECT_EQ(debug["checkpoint_compaction"],
            test_support::parse(R"({"dry_run":true,"enabled":false})"));
  const Json compact_profile = compact(Profile::Value::Compact, true);
  EXPECT_EQ(compact_profile["removed_paths"], debug["removed_paths"]);
  EXPECT_EQ(compact_profile["checkpoint_compaction"]["enabled"], true);
  EXPECT_EQ(compact_profile["profile"], "compact");
  EXPECT_EQ(compact_profile["run_id"], "run_c");
  EXPECT_EQ(compact_profile["schema"], "tavro.optimizer.storage_compaction.v1");
}

TEST_F(CompactionTest, DebugNeverOpensTheWorkspace) {
  // Plain text in place of the database: a profile that opened it would get an SQLite error, so a
  // successful report shows that Debug stays away from it. The missing run id must come out as a
  // JSON null.
  write_text(run() / "workspace.sqlite", "not a database");
  auto report = compact_run_storage(run(), std::nullopt, Profile::Value::Debug, false);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ((*report)["run_id"], nullptr);
  EXPECT_TRUE(fs::exists(run() / "compaction_manifest.json"));
}

// Covers candidates that are themselves links, one to an existing directory and one to nothing.
// The first is unlinked and its target kept, the second is left out of the list.
TEST_F(CompactionTest, LinkedCandidatesAreRemovedAsLinks) {
  fs::remove_all(run() / "rollout_traces");
  fs::remove(run() / "request_cache.sqlite");
  symlink_to(dir_ / "outside", run() / "rollout_traces");
  symlink_to(dir_ / "nowhere", run() / "request_cache.sqlite");
  const Json real = compact(Profile::Value::Minimal, false);
  // Needed because the loop's checks on the link run only if its path is listed; without the flag
  // an empty list would pass.
  bool listed_link = false;
  for (const Json& removed : real["removed_paths"]) {
    EXPECT_NE(removed["path"], (run() / "request_cache.sqlite").string()) << "dangling: skipped";
    if (removed["path"] == (run() / "rollout_traces").string()) {
      listed_link = true;
      // The link counts as 0 bytes although its target holds 77, since nothing behind the link is
      // freed.
      EXPECT_EQ(removed["bytes"], 0u);
    }
  }
  EXPECT_TRUE(listed_link);
  EXPECT_FALSE(fs::exists(fs::symlink_status(run() / "rollout_traces")));
  EXPECT_EQ(size_of(dir_ / "outside/precious"), 77u);
}

// A trailing slash leaves the path with an empty last component. The same five removals as without
// the slash are expected, and the manifest must still land inside the run.
TEST_F(CompactionTest, RunDirectoryWithATrailingSeparator) {
  auto report =
      compact_run_storage(run().string() + "/", std::nullopt, Profile::Value::Minimal, false);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ((*report)["removed_paths"].size(), 5u);
  EXPECT_FALSE(fs::exists(run() / "rollout_traces"));
  EXPECT_FALSE(fs::exists(run() / "proposer_workspaces/p1/.codex_home"));
  EXPECT_TRUE(fs::exists(run() / "compaction_manifest.json"));
}

// The lock is held by a forked child, because the refusal has to name a process other than the
// caller. The pipe tells the parent when the child has tried to take the lock; without it the
// compaction could run first and succeed.
TEST_F(CompactionTest, ARunAnotherProcessWritesIsRefusedNamingItAndLeftWhole) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Stays in scope while the child pauses, so the lock is held until the parent kills the
    // process.
    auto held = artifacts::RunDirectoryLock::acquire(run());
    // Failure is reported as '0' so that the parent's read returns with an answer instead of
    // waiting for one.
    const char byte = held ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child has written. The parent closed its own write end before this, so a
  // child that died early gives a read of 0 bytes and not a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, '1');
  // Called while the child still holds the lock. The result is examined after the child has been
  // killed and reaped, so a failing check on the refusal does not leave it running.
  auto refused = compact_run_storage(run(), std::nullopt, Profile::Value::Minimal, false);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("in use by process " + std::to_string(child)),
            std::string::npos)
      << refused.error().to_string();
  // A refusal has to come before the first change: the traces are still there and no manifest was
  // written.
  EXPECT_TRUE(fs::exists(run() / "rollout_traces/t1.json"));
  EXPECT_FALSE(fs::exists(run() / "compaction_manifest.json"));
  // With the holder gone the compaction goes ahead.
  EXPECT_TRUE(compact_run_storage(run(), std::nullopt, Profile::Value::Minimal, false));
  EXPECT_FALSE(fs::exists(run() / "rollout_traces"));
}

// Measuring a run that does not exist succeeds with 0 bytes, while the real run fails when it
// comes to write its manifest. The error carries the manifest's path and not that of the
// directory.
TEST_F(CompactionTest, MissingRunDirectory) {
  const fs::path gone = dir_ / "gone";
  auto dry = compact_run_storage(gone, std::nullopt, Profile::Value::Minimal, true);
  ASSERT_TRUE(dry) << dry.error().to_string();
  EXPECT_EQ((*dry)["before_bytes"], 0u);
  auto real = compact_run_storage(gone, std::nullopt, Profile::Value::Minimal, false);
  ASSERT_FALSE(real);
  const auto* io = real.error().get_if<OptimizerError::Io>();
  ASSERT_NE(io, nullptr) << real.error().to_string();
  EXPECT_EQ(io->path, gone / "compaction_manifest.json");
  EXPECT_FALSE(fs::exists(gone)) << "the report does not recreate the run directory";
}

// Gives each test its own fake environment, so the HOME set by the refusal test does not reach the
// others.
class DeletionTest : public test_support::TempDirTest {
 protected:
  FakeEnv env_;
};

TEST_F(DeletionTest, DryRunMeasuresAndTheRealRunRemoves) {
  const fs::path run = dir_ / "run_d";
  write_bytes(run / "workspace.sqlite", 100);
  write_bytes(run / "nested/file", 23);
  auto dry = delete_run_storage(run, true, env_);
  ASSERT_TRUE(dry) << dry.error().to_string();
  // The size is 100 + 23 = 123 bytes, nested file included. The run directory is added afterwards
  // because its temporary path differs from run to run.
  Json expected = test_support::parse(
      R"({"bytes":123,"deleted":false,"dry_run":true,"schema":"tavro.optimizer.storage_delete.v1"})");
  expected["run_dir"] = run.string();
  EXPECT_EQ(*dry, expected);
  EXPECT_TRUE(fs::exists(run / "nested/file"));

  auto real = delete_run_storage(run, false, env_);
  ASSERT_TRUE(real) << real.error().to_string();
  EXPECT_EQ((*real)["deleted"], true);
  EXPECT_EQ((*real)["bytes"], 123u);
  EXPECT_FALSE(fs::exists(run));

  // Deleting a run that is already gone is a success: it reports 0 bytes and still says deleted.
  auto again = delete_run_storage(run, false, env_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["bytes"], 0u);
  EXPECT_EQ((*again)["deleted"], true);
}

// The home directory holds a result_manifest.json, so it looks like a run and must be refused for
// being HOME. The link to it must be refused as well, which a plain comparison of path texts would
// miss. The "plain" directory holds nothing but notes.
TEST_F(DeletionTest, RefusesWhatIsNotARunDirectory) {
  write_bytes(dir_ / "plain/notes.txt", 5);
  write_bytes(dir_ / "home/result_manifest.json", 5);
  env_.set_env("HOME", (dir_ / "home").string());
  symlink_to(dir_ / "home", dir_ / "home_link");
  for (const fs::path& refused :
       {dir_ / "plain", dir_ / "home", dir_ / "home_link", fs::path("/")}) {
    // A dry run is refused just like a real one, so it does not promise a deletion that would then
    // fail.
    for (const bool dry_run : {true, false}) {
      auto report = delete_run_storage(refused, dry_run, env_);
      ASSERT_FALSE(report) << refused;
      EXPECT_TRUE(report.error().is<OptimizerError::Config>()) << report.error().to_string();
      EXPECT_TRUE(report.error().to_string().find("refusing to delete") != std::string::npos);
    }
  }
  EXPECT_TRUE(fs::exists(dir_ / "plain/notes.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "home/result_manifest.json"));
}

// Deleting through a link takes away the link alone. symlink_status confirms that the entry is
// gone, and the 10 bytes in the real run confirm that its target was not entered.
TEST_F(DeletionTest, ALinkedRunDirectoryIsRemovedAsALink) {
  write_bytes(dir_ / "real_run/workspace.sqlite", 10);
  symlink_to(dir_ / "real_run", dir_ / "runs/linked");
  auto report = delete_run_storage(dir_ / "runs/linked", false, env_);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "runs/linked")));
  EXPECT_EQ(size_of(dir_ / "real_run/workspace.sqlite"), 10u);
}

class ManifestReportTest : public test_support::TempDirTest {};

TEST_F(ManifestReportTest, Shapes) {
  const std::string path = (dir_ / "compaction_manifest.json").string();
  auto none = compaction_manifest_report(dir_);
  ASSERT_TRUE(none);
  // With no manifest the report has just these two keys, and the call itself still succeeds.
  EXPECT_EQ(*none, (Json{{"exists", false}, {"path", path}}));

  // Keys the manifest lacks become null. JSON that is not an object, such as `[1,2]` or `7`, is
  // accepted as well and gives null for all three.
  const struct {
    const char* text;
    Json profile;
    Json applied_at;
    Json reclaimed;
  } cases[] = {
      {R"({"profile":"minimal","actual_reclaim_bytes":5})", "minimal", nullptr, 5},
      {R"({"profile":"debug","applied_at":"2026-01-01"})", "debug", "2026-01-01", nullptr},
      {"[1,2]", nullptr, nullptr, nullptr},
      {"7", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    write_text(dir_ / "compaction_manifest.json", c.text);
    auto report = compaction_manifest_report(dir_);
    ASSERT_TRUE(report) << c.text;
    // Compares the whole object, so an extra key would fail. The bytes are the length of the file:
    // 5 for `[1,2]` and 1 for `7`.
    EXPECT_EQ(*report, (Json{{"actual_reclaim_bytes", c.reclaimed},
                             {"applied_at", c.applied_at},
                             {"bytes", std::string_view(c.text).size()},
                             {"exists", true},
                             {"path", path},
                             {"profile", c.profile}}))
        << c.text;
  }
  // An empty file is not valid JSON. The call still succeeds, but the report carries an error
  // text, and the profile key is left out instead of being null.
  write_text(dir_ / "compaction_manifest.json", "");
  auto empty = compaction_manifest_report(dir_);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["bytes"], 0u);
  EXPECT_TRUE((*empty)["error"].is_string());
  EXPECT_FALSE(empty->contains("profile"));
}

}  // namespace
}  // namespace tavro_optimizer_platform::storage
