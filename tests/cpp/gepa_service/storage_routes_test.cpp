/*
 * Drives the storage operations of the service against real SQLite files and run directories under
 * a temporary directory: size reports, compaction, artifact removal, deletion and pruning. The
 * fixture stores requests with a chosen status through add_run and, where a test needs it, gives a
 * run its own workspace and cursor through add_cursor. Tests then call the response functions with
 * the service database path and check both the answer and what is left on disk and in the request
 * table. A shared theme is that runs which haven't finished keep their data, and that a dry run is
 * the default.
 */
#include "tavro_gepa_service/read_api/storage_routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/workspace/batch_writers.hpp"
#include "tavro_optimizer_platform/workspace/checkpoints.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace fs = std::filesystem;
namespace tp = tavro_optimizer_platform;
using tp::workspace::RunRequestQueue;
using tp::workspace::WorkspaceStore;

// Creates missing parent directories first, since an ofstream can't. The stream is a temporary, so
// the file is flushed and closed when the statement ends and its size can be measured at once.
void write_bytes(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

class StorageRoutesTest : public tp::test_support::TempDirTest {
 protected:
  fs::path db() const { return dir_ / "service.sqlite"; }
  // Has to agree with the output_dir that add_run puts in the config, because the tests write and
  // inspect files here while the service works from the stored request.
  fs::path run_dir(std::string_view run_id) const { return dir_ / "runs" / run_id; }

  // A request of `run_id` in `status`, its run directory holding a result manifest, traces
  // and a generated runtime home.
  void add_run(const std::string& run_id, std::string_view status) {
    auto store = WorkspaceStore::open(db());
    ASSERT_TRUE(store) << store.error().to_string();
    RunRequestQueue queue(*store);
    tp::TavroOptimizerConfig config = tp::TavroOptimizerConfig::defaults();
    config.run.run_id = run_id;
    config.run.output_dir = dir_ / "runs";
    auto submitted = queue.submit_run_config_with_identity(config, "c.toml", 0, false, std::nullopt,
                                                           std::nullopt, std::nullopt);
    ASSERT_TRUE(submitted) << submitted.error().to_string();
    // The status is written straight into the row, so a test can have a leased or paused run
    // without a worker taking the request through those states.
    auto update = store->connection().prepare(
        "UPDATE run_requests SET status = ?2, submitted_at = datetime('2026-01-01', ?3) "
        "WHERE request_id = ?1");
    ASSERT_TRUE(update);
    // Matches on the request and not the run: when a run id is submitted twice, the second call
    // must leave the first request's status as it was.
    ASSERT_TRUE(update->bind(1, submitted->request.request_id));
    ASSERT_TRUE(update->bind(2, status));
    // Submission order is the order of the calls, whatever the clock's resolution.
    ASSERT_TRUE(update->bind(3, "+" + std::to_string(++submitted_) + " seconds"));
    ASSERT_TRUE(update->run());
    // The sizes add up to the total that UsageAndStorageRoots expects: 100 bytes of traces, 16 of
    // manifest text and 50 in the runtime home make 166. A change to one of them changes that
    // total.
    write_bytes(run_dir(run_id) / "rollout_traces" / "t", 100);
    std::ofstream(run_dir(run_id) / "result_manifest.json") << R"({"status": "ok"})";
    write_bytes(run_dir(run_id) / "proposer_workspaces" / "p" / ".codex_home" / "a", 50);
  }

  // The run's own workspace with a cursor checkpoint in `phase`.
  void add_cursor(const std::string& run_id, std::string_view phase) {
    auto store = WorkspaceStore::open(run_dir(run_id) / "workspace.sqlite");
    ASSERT_TRUE(store);
    // OR IGNORE lets a test call this helper again for the same run: the existing row stays and
    // just the checkpoint is recorded.
    auto insert = store->connection().prepare(
        "INSERT OR IGNORE INTO optimization_runs (run_id, state, config_json, cache_mode, "
        "cache_namespace, output_dir, run_dir, manifest_path, started_at, updated_at) VALUES "
        "(?1, 'running', '{}', 'off', 'ns', '/o', '/o/r', '/o/r/m.json', '2026-01-01', 'now')");
    ASSERT_TRUE(insert && insert->bind(1, run_id) && insert->run());
    tp::checkpoints::CheckpointRecordInput input;
    // The number is fixed, so a test that needs a higher one builds the checkpoint itself, as
    // CancelledRunsWaitForATerminalCursor does.
    input.sequence_number = 1;
    input.checkpoint_kind = "gepa_cursor";
    input.status = "s";
    input.run_state = "r";
    input.snapshot = tp::Json{{"phase", phase}};
    ASSERT_TRUE(
        store->record_checkpoint(run_id, tp::checkpoints::CheckpointRecord::from_input(input)));
  }

  // Returns a value, so gtest's ASSERT macros, which need a void function, can't be used here. A
  // failed query gives 999 instead, which matches none of the counts the tests expect.
  std::size_t request_rows(std::string_view run_id) {
    auto store = WorkspaceStore::open(db());
    auto count =
        store->count_run_query("SELECT COUNT(*) FROM run_requests WHERE run_id = ?1", run_id);
    return count ? *count : 999;
  }

  // Turns a reply or an error into the HTTP response a client would get, so tests can check status
  // and error code in one way for both outcomes.
  HttpResponse answer(const Result<StorageReply>& reply) { return storage_reply_response(reply); }

  // Starts at 0 for each test, as gtest builds a new fixture object every time. It is incremented
  // before use, so the first request lies one second after the base time, the second two seconds.
  int submitted_ = 0;
};

// A body that doesn't parse or has no `error` key yields an empty code, so a wrong kind of
// response fails the comparison rather than throwing here.
std::string code_of(const HttpResponse& response) {
  auto body = tp::parse_json(response.body);
  return body && body->contains("error") ? (*body)["error"]["code"].get<std::string>() : "";
}

TEST_F(StorageRoutesTest, UnknownAndLiveRuns) {
  add_run("live_q", "queued");
  add_run("live_r", "running");
  add_run("live_l", "leased");
  add_run("live_p", "paused");
  for (const char* run : {"nobody"}) {
    EXPECT_EQ(answer(run_storage_response(db(), run)).status, 404);
    EXPECT_EQ(code_of(answer(compact_run_response(db(), run, ""))), "run_not_found");
    EXPECT_EQ(answer(drop_artifacts_response(db(), run)).status, 404);
    // Deleting is idempotent: a run nobody knows gets 204 with an empty body, where the other
    // three operations answer 404.
    const HttpResponse deleted = answer(delete_run_response(db(), run));
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(deleted.content_type, "application/octet-stream");
    EXPECT_TRUE(deleted.body.empty());
  }
  for (const char* run : {"live_q", "live_r", "live_l", "live_p"}) {
    // The body is broken JSON, yet the answer is 409 and not 422: whether the run has finished is
    // decided before the body is read.
    const HttpResponse compact = answer(compact_run_response(db(), run, "{not json"));
    EXPECT_EQ(compact.status, 409) << run;
    EXPECT_EQ(code_of(compact), "not_terminal");
    EXPECT_NE(compact.body.find(std::string("run ") + run + " is not terminal"), std::string::npos);
    EXPECT_EQ(answer(delete_run_response(db(), run)).status, 409) << run;
    EXPECT_EQ(answer(drop_artifacts_response(db(), run)).status, 409) << run;
    // The size report is still given for a live run; `terminal` just says that it hasn't finished.
    const Json report = tp::parse_json(answer(run_storage_response(db(), run)).body).value();
    EXPECT_EQ(report["terminal"], false);
    EXPECT_EQ(report["terminal_source"], "caller");
  }
  // The refused calls must not have removed a part of the run before answering.
  EXPECT_TRUE(fs::exists(run_dir("live_r") / "rollout_traces"));
  EXPECT_EQ(request_rows("live_r"), 1u);
}

TEST_F(StorageRoutesTest, CompactionBodiesAndProfiles) {
  add_run("done", "completed");
  const Json report = tp::parse_json(answer(run_storage_response(db(), "done")).body).value();
  EXPECT_EQ(report["terminal"], true);
  EXPECT_EQ(report["terminal_source"], "caller");

  // A body of blanks is refused although an empty one is accepted. Profile names are
  // case-sensitive, an explicit null doesn't stand for the default, and a repeated key is an error
  // even though its last value would be usable.
  const struct {
    const char* body;
    int status;
  } refused[] = {{"   ", 422},
                 {R"({"profile":"Compact"})", 422},
                 {R"({"dry_run":null})", 422},
                 {R"({"dry_run":true,"dry_run":false})", 422}};
  for (const auto& c : refused) {
    const HttpResponse response = answer(compact_run_response(db(), "done", c.body));
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(code_of(response), "invalid_config") << c.body;
  }
  // Both bodies fall back to a dry run with the compact profile. Unknown keys are ignored, and so
  // is `status`: the run is completed, yet asking for `failed` still lists its one path.
  for (const char* body : {"", R"({"status":["failed"],"extra":1})"}) {
    const HttpResponse dry = answer(compact_run_response(db(), "done", body));
    ASSERT_EQ(dry.status, 200) << dry.body;
    const Json value = tp::parse_json(dry.body).value();
    EXPECT_EQ(value["dry_run"], true);
    EXPECT_EQ(value["profile"], "compact");
    EXPECT_EQ(value["removed_paths"].size(), 1u);
    // `removed_paths` names what would go; in a dry run the directory stays and no manifest is
    // written.
    EXPECT_TRUE(fs::exists(run_dir("done") / "proposer_workspaces/p/.codex_home"));
    EXPECT_FALSE(fs::exists(run_dir("done") / "compaction_manifest.json"));
  }
  // Deleting takes an explicit false.
  const HttpResponse real = answer(compact_run_response(db(), "done", R"({"dry_run": false})"));
  ASSERT_EQ(real.status, 200) << real.body;
  EXPECT_FALSE(fs::exists(run_dir("done") / "proposer_workspaces/p/.codex_home"));
  EXPECT_TRUE(fs::exists(run_dir("done") / "compaction_manifest.json"));
  EXPECT_TRUE(fs::exists(run_dir("done") / "rollout_traces")) << "compact keeps the traces";
}

// For a cancelled request the status alone doesn't settle it, because a worker may still be
// writing. With a cursor in `candidate_minibatch` the run counts as live and gets 409; once the
// cursor says `cancelled` it can be deleted. A run with no workspace never started, so there is no
// cursor to wait for.
TEST_F(StorageRoutesTest, CancelledRunsWaitForATerminalCursor) {
  add_run("stopping", "cancelled");
  add_cursor("stopping", "candidate_minibatch");
  EXPECT_EQ(answer(delete_run_response(db(), "stopping")).status, 409);
  EXPECT_EQ(answer(compact_run_response(db(), "stopping", "")).status, 409);
  add_run("never_ran", "cancelled");
  EXPECT_EQ(answer(compact_run_response(db(), "never_ran", "")).status, 200);
  add_cursor("stopping", "cancelled");  // a later checkpoint: the worker has finished
  auto store = WorkspaceStore::open(run_dir("stopping") / "workspace.sqlite");
  tp::checkpoints::CheckpointRecordInput input;
  // One above the number add_cursor uses, so this checkpoint is the newest of the run.
  input.sequence_number = 2;
  input.checkpoint_kind = "gepa_cursor";
  input.status = "s";
  input.run_state = "r";
  input.snapshot = Json{{"phase", "cancelled"}};
  ASSERT_TRUE(
      store->record_checkpoint("stopping", tp::checkpoints::CheckpointRecord::from_input(input)));
  EXPECT_EQ(answer(delete_run_response(db(), "stopping")).status, 204);
  EXPECT_FALSE(fs::exists(run_dir("stopping")));
}

// Rows are removed by run id, so both requests of `twice` go with one call, and the run is then
// unknown to the report.
TEST_F(StorageRoutesTest, DeleteRemovesTheDirectoryAndEveryRequestOfTheRun) {
  add_run("twice", "failed");
  add_run("twice", "completed");
  ASSERT_EQ(request_rows("twice"), 2u);
  EXPECT_EQ(answer(delete_run_response(db(), "twice")).status, 204);
  EXPECT_FALSE(fs::exists(run_dir("twice")));
  EXPECT_EQ(request_rows("twice"), 0u);
  EXPECT_EQ(answer(run_storage_response(db(), "twice")).status, 404);

  add_run("by_hand", "failed");
  // A directory that is already gone must not block the deletion, or the request row could no
  // longer be cleared.
  fs::remove_all(run_dir("by_hand"));
  EXPECT_EQ(answer(delete_run_response(db(), "by_hand")).status, 204);
  EXPECT_EQ(request_rows("by_hand"), 0u);
}

TEST_F(StorageRoutesTest, DroppedArtifactsAreRegularFilesOfTheRunOnly) {
  add_run("arts", "completed");
  EXPECT_EQ(answer(drop_artifacts_response(db(), "arts")).status, 204) << "no workspace yet";
  // Creates the workspace database in which the references below are recorded; without it there is
  // nothing to drop, as the call above shows.
  add_cursor("arts", "completed");
  write_bytes(run_dir("arts") / "frontier.json", 5);
  write_bytes(run_dir("arts") / "registry.json", 5);
  write_bytes(dir_ / "outside.json", 5);
  ASSERT_EQ(::symlink((dir_ / "outside.json").c_str(), (run_dir("arts") / "link.json").c_str()), 0);
  // Just the first entry may be deleted. `registry.json` lies in the run directory too but is kept
  // because of its `workspace_sqlite` value. The next two lead outside: the second of them begins
  // with the run directory, yet its two `..` steps resolve to `outside.json`, so comparing path
  // prefixes as text isn't enough. The link is left in place along with its target, and the
  // missing file is no error.
  const std::vector<tp::ArtifactRef> refs = {
      {(run_dir("arts") / "frontier.json").string(), "frontier", "h", 5, "r"},
      {(run_dir("arts") / "registry.json").string(), "workspace_sqlite", "h", 5, "r"},
      {(dir_ / "outside.json").string(), "manifest", "h", 5, "r"},
      {(run_dir("arts") / ".." / ".." / "outside.json").string(), "events_jsonl", "h", 5, "r"},
      {(run_dir("arts") / "link.json").string(), "score_chart", "h", 5, "r"},
      {(run_dir("arts") / "gone.json").string(), "candidate_registry", "h", 5, "r"},
  };
  {
    auto store = WorkspaceStore::open(run_dir("arts") / "workspace.sqlite");
    ASSERT_TRUE(tp::workspace::record_artifact_refs(*store, "arts", refs));
  }
  // The second round finds `frontier.json` already gone and must still answer 204, so a client can
  // repeat the call.
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(answer(drop_artifacts_response(db(), "arts")).status, 204);
  EXPECT_FALSE(fs::exists(run_dir("arts") / "frontier.json"));
  EXPECT_TRUE(fs::exists(run_dir("arts") / "registry.json"));
  EXPECT_TRUE(fs::exists(dir_ / "outside.json"));
  EXPECT_TRUE(fs::is_symlink(run_dir("arts") / "link.json"));
}

TEST_F(StorageRoutesTest, WorkspaceCompactionAndPrune) {
  add_run("ok_run", "completed");
  add_run("bad_run", "failed");
  add_run("busy_run", "running");

  // Leaving `status` out selects the two finished runs; the running one is skipped rather than
  // refused.
  const Json dry = compact_workspace_response(db(), "").value();
  EXPECT_EQ(dry["schema"], "tavro.gepa.workspace_compaction.v1");
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["profile"], "compact");
  ASSERT_EQ(dry["runs"].size(), 2u);
  // An empty status list selects no run, unlike a missing one. Naming `running` doesn't bring in a
  // live run, and a status given twice counts its run once. `completed` selects nothing here,
  // although ok_run was stored with that status.
  const struct {
    const char* body;
    std::size_t runs;
  } filters[] = {{R"({"status":[]})", 0},
                 {R"({"status":["running"]})", 0},
                 {R"({"status":["completed"]})", 0},
                 {R"({"status":["failed","failed"]})", 1}};
  for (const auto& f : filters)
    EXPECT_EQ(compact_workspace_response(db(), f.body).value()["runs"].size(), f.runs) << f.body;
  auto refused = compact_workspace_response(db(), R"({"profile":"full"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(optimizer_error_response(refused.error()).status, 422);

  // The minimal profile also removes the rollout traces, which compact keeps.
  const Json minimal =
      compact_workspace_response(db(), R"({"dry_run":false,"profile":"minimal"})").value();
  EXPECT_EQ(minimal["runs"].size(), 2u);
  for (const char* run : {"ok_run", "bad_run"}) {
    EXPECT_FALSE(fs::exists(run_dir(run) / "rollout_traces")) << run;
    EXPECT_TRUE(fs::exists(run_dir(run) / "compaction_manifest.json")) << run;
  }
  EXPECT_TRUE(fs::exists(run_dir("busy_run") / "rollout_traces"));

  // Pruning reads its body leniently: text "false" isn't the boolean, and an array has no keys, so
  // both stay dry runs. The ids come in submission order; sorted by name, bad_run would be first.
  for (const char* body : {"", R"({"dry_run":"false"})", "[1]"}) {
    const Json listed = prune_workspace(db(), body).value();
    EXPECT_EQ(listed, (Json{{"dry_run", true}, {"run_ids", Json::array({"ok_run", "bad_run"})}}))
        << body;
  }
  // Lenient reading ends at broken JSON, which is an error. A `status` that is text instead of a
  // list is ignored, so both runs are listed.
  EXPECT_FALSE(prune_workspace(db(), "{bad").has_value());
  EXPECT_EQ(prune_workspace(db(), R"({"status":"failed"})").value()["run_ids"].size(), 2u);
  // With a real list the filter works: bad_run loses its directory and its row, while ok_run
  // stays.
  const Json pruned = prune_workspace(db(), R"({"dry_run":false,"status":["failed"]})").value();
  EXPECT_EQ(pruned["run_ids"], Json::array({"bad_run"}));
  EXPECT_FALSE(fs::exists(run_dir("bad_run")));
  EXPECT_EQ(request_rows("bad_run"), 0u);
  EXPECT_TRUE(fs::exists(run_dir("ok_run")));
}

TEST_F(StorageRoutesTest, UsageAndStorageRoots) {
  add_run("u1", "completed");
  add_run("u2", "queued");
  // A request whose directory is missing is still reported, with 0 bytes, instead of failing the
  // whole report.
  fs::remove_all(run_dir("u2"));
  const Json usage = workspace_usage(db()).value();
  std::map<std::string, std::uint64_t> bytes;
  for (const Json& run : usage["runs"]) bytes[run["run_id"]] = run["bytes"];
  EXPECT_EQ(bytes, (std::map<std::string, std::uint64_t>{{"u1", 166}, {"u2", 0}}));
  EXPECT_EQ(usage["total_bytes"], 166u);

  auto health_report = workspace_storage(db());
  ASSERT_TRUE(health_report) << health_report.error().to_string();
  const Json& health = *health_report;
  ASSERT_EQ(health["roots"].size(), 1u) << "both runs share one root";
  EXPECT_EQ(health["roots"][0]["root"], (dir_ / "runs").string());
  // 5 × 1024 × 1024 × 1024 bytes, that is 5 GiB.
  EXPECT_EQ(health["thresholds"]["run_warn_bytes"], 5368709120u);

  // A pipe is neither a regular file nor a directory, and the report fails as a whole rather than
  // leaving it out of the sum.
  ASSERT_EQ(::mkfifo((run_dir("u1") / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(workspace_usage(db()).has_value()) << "a named pipe fails the report";
  // The link points back to the directory that contains it, so a walk that followed it without
  // remembering visited directories would not end normally.
  ASSERT_EQ(::symlink(run_dir("u1").c_str(), (run_dir("u1") / "rollout_traces" / "loop").c_str()),
            0);
  // The pipe has to go before measuring again, since it made the report fail. The total is then
  // 166 as before: the link adds nothing.
  fs::remove(run_dir("u1") / "pipe");
  EXPECT_EQ(directory_bytes(run_dir("u1")).value(), 166u) << "a link cycle is walked once";
}

}  // namespace
}  // namespace tavro_gepa_service
