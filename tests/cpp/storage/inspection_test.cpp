/*
 * Checks the inspection of a run directory: the full report, the lighter summary, the terminal
 * status, the lists of files and artifacts, and the summary saved as storage_report.json. Tests
 * lay out small trees under runs/run_i, with the run registry one level up beside the run, and
 * call either the parts directly or the whole through inspect() and summary(). Inspection itself
 * must leave the tree as it was; only write_run_storage_report adds a file.
 */
#include "tavro_optimizer_platform/storage/inspection.hpp"

#include "storage_fixtures.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_optimizer_platform::storage {
namespace {

using namespace test;  // NOLINT

// Leaving out the run id or the terminal flag passes nullopt, which makes the inspection work them
// out from the directory name, manifest and registry.
RunStorageInspectionInput input_of(fs::path run_dir, std::optional<std::string> run_id = {},
                                   std::optional<bool> terminal = {}) {
  return {std::move(run_dir), std::move(run_id), terminal};
}

class InspectionTest : public test_support::TempDirTest {
 protected:
  // The extra "runs" level gives the registry a place inside the temporary directory, since it is
  // looked up in the run's parent.
  fs::path run() const { return dir_ / "runs" / "run_i"; }

  Json inspect(RunStorageInspectionInput input) {
    auto report = inspect_run_storage(input);
    EXPECT_TRUE(report) << report.error().to_string();
    return report ? *report : Json();
  }
  Json summary(RunStorageInspectionInput input) {
    auto report = inspect_run_storage_summary(input);
    EXPECT_TRUE(report) << report.error().to_string();
    return report ? *report : Json();
  }
};

TEST_F(InspectionTest, MissingRunDirectoryStillReadsTheRegistry) {
  // The run directory is never created, but its parent holds the registry. Two lines name the run
  // and the later one decides, so the status is "finished".
  write_text(dir_ / "runs/run_registry.jsonl",
             "{\"run_id\":\"run_i\",\"status\":\"started\"}\n"
             "{\"run_id\":\"run_i\",\"status\":\"finished\"}\n");
  const Json report = inspect(input_of(run()));
  EXPECT_EQ(report["exists"], false);
  EXPECT_EQ(report["bytes"], 0u);
  for (const char* key : {"artifact_summary", "top_files", "sqlite"})
    EXPECT_EQ(report[key], Json::array()) << key;
  EXPECT_EQ(report["generated_runtime"], test_support::parse(R"({"bytes":0,"paths":[]})"));
  EXPECT_EQ(report["request_cache_bytes"], 0u);
  EXPECT_EQ(report["rollout_trace_bytes"], 0u);
  // The registry was matched by directory name, yet the report's run_id stays null because the
  // caller gave none.
  EXPECT_EQ(report["run_id"], nullptr);
  EXPECT_EQ(report["terminal_status"], "finished");
  EXPECT_EQ(report["terminal_source"], "run_registry");
  EXPECT_EQ(report["terminal"], true);
  EXPECT_EQ(report["checkpoint_compaction"]["missing_workspace"], true);
  EXPECT_EQ(report["schema"], "tavro.optimizer.run_storage_report.v1");
}

TEST_F(InspectionTest, TerminalStatusRules) {
  // The sources are tried in order: the caller's flag, the manifest, the registry, then "none". In
  // the first row the caller's false wins over a manifest that would mean the run has ended. A
  // manifest makes the run terminal whatever status it names, even "running"; a null status or a
  // manifest that is not an object gives plain "terminal". In the registry the last usable line
  // for the id decides, and lines with a numeric status, broken JSON or another id are passed
  // over. A given run id replaces the directory name in that lookup.
  const struct {
    const char* manifest;  // null: none
    const char* registry;  // null: none
    std::optional<std::string> run_id;
    std::optional<bool> terminal;
    const char* status;
    const char* source;
    bool ended;
  } cases[] = {
      {"{}", nullptr, {}, false, "non_terminal", "caller", false},
      {nullptr, nullptr, {}, true, "terminal", "caller", true},
      {R"({"final_status":"succeeded"})", nullptr, {}, {}, "succeeded", "result_manifest", true},
      {R"({"status":null,"final_status":"failed"})",
       nullptr,
       {},
       {},
       "terminal",
       "result_manifest",
       true},
      {"[1]", nullptr, {}, {}, "terminal", "result_manifest", true},
      {R"({"run_status":"running"})", nullptr, {}, {}, "running", "result_manifest", true},
      {nullptr,
       "{\"run_id\":\"run_i\",\"status\":\"finished\"}\n{\"run_id\":\"run_i\",\"status\":"
       "\"started\"}",
       {},
       {},
       "started",
       "run_registry",
       false},
      {nullptr,
       "{\"run_id\":\"run_i\",\"status\":\"failed\"}\r\n{\"run_id\":\"run_i\",\"status\":7}\nnot "
       "json\n"
       "{\"run_id\":\"other\",\"status\":\"started\"}",
       {},
       {},
       "failed",
       "run_registry",
       true},
      {nullptr,
       "{\"run_id\":\"named\",\"status\":\"cancelled\"}",
       "named",
       {},
       "cancelled",
       "run_registry",
       true},
      {nullptr,
       "{\"run_id\":\"run_i\",\"status\":\"cancelled\"}",
       "named",
       {},
       "unknown",
       "none",
       false},
      {nullptr, nullptr, {}, {}, "unknown", "none", false},
  };
  for (const auto& c : cases) {
    // Removes the parent as well, because a registry left by the case before would otherwise
    // decide this one.
    fs::remove_all(dir_ / "runs");
    fs::create_directories(run());
    if (c.manifest) write_text(run() / "result_manifest.json", c.manifest);
    if (c.registry) write_text(dir_ / "runs/run_registry.jsonl", c.registry);
    auto status = infer_terminal_status(run(), c.run_id, c.terminal);
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(status->status, c.status) << c.status;
    EXPECT_EQ(status->source, c.source) << c.status;
    EXPECT_EQ(status->terminal, c.ended) << c.status;
  }
  // Broken JSON in the manifest fails the whole inspection, whereas a broken registry line is
  // merely skipped.
  write_text(run() / "result_manifest.json", "{not json");
  auto broken = inspect_run_storage(input_of(run()));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<OptimizerError::Json>()) << broken.error().to_string();
}

TEST_F(InspectionTest, TopFilesKeepTwelveInWalkOrderAndIgnoreLinks) {
  // Fifteen files tie at 10 bytes and one has 11. The list of twelve is therefore "big" followed
  // by eleven of the tied files.
  for (int i = 0; i < 15; ++i) write_bytes(run() / "d" / ("f" + std::to_string(i)), 10);
  write_bytes(run() / "big", 11);
  auto top = top_file_report(run());
  ASSERT_TRUE(top) << top.error().to_string();
  ASSERT_EQ(top->size(), 12u);
  EXPECT_EQ((*top)[0]["relative_path"], "big");
  EXPECT_EQ((*top)[0]["path"], (run() / "big").string());
  // The expected order is taken from the walk itself, as the order of names need not match it.
  // Entry i of the list pairs with walked[i - 1] because "big" takes the first place.
  std::vector<std::pair<fs::path, std::uint64_t>> walked;
  ASSERT_TRUE(collect_file_sizes(run() / "d", walked));
  for (std::size_t i = 1; i < 12; ++i)
    EXPECT_EQ((*top)[i]["path"], walked[i - 1].first.string()) << "ties keep walk order";

  const fs::path links = dir_ / "only_links";
  fs::create_directories(links / "empty");
  symlink_to(run() / "big", links / "l1");
  // The link points back to its own ancestor, so a walk that followed links would go round in a
  // circle. As there are only links and directories here, the result is an empty array.
  symlink_to(links, links / "empty/cycle");
  auto none = top_file_report(links);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Json::array());
}

TEST_F(InspectionTest, ATreeDeeperThanTheWalkLimitIsReportedNotFailed) {
  // 300 levels below the run directory; the walk lists 255 of them and not the one below.
  fs::path deep = run();
  fs::path unwalked;
  // Remembers the directory at level 256, the first one the walk does not list. One-letter names
  // keep the path short despite its 300 levels.
  for (int level = 1; level <= 300; ++level) {
    deep /= "n";
    if (level == 256) unwalked = deep;
  }
  write_bytes(deep / "bottom", 7);
  write_bytes(run() / "top", 5);
  EXPECT_FALSE(top_file_report(run())) << "without a collector the bound still fails the walk";

  const Json report = inspect(input_of(run()));
  ASSERT_TRUE(report.contains("unwalked_subtrees")) << report.dump();
  // Only the top of the part left out is named, not the 44 directories beneath it.
  EXPECT_EQ(report["unwalked_subtrees"], Json::array({unwalked.string()}));
  // The sizes still count everything; the files listed are those walked.
  EXPECT_EQ(report["bytes"], 12u);
  ASSERT_EQ(report["top_files"].size(), 1u);
  EXPECT_EQ(report["top_files"][0]["relative_path"], "top");
  // The summary walks no tree but the proposer workspaces, which here are not deep.
  EXPECT_FALSE(summary(input_of(run())).contains("unwalked_subtrees"));
  // The key is absent, not an empty array, when nothing was left out, as with this run directory
  // that does not exist.
  EXPECT_FALSE(inspect(input_of(dir_ / "runs" / "other")).contains("unwalked_subtrees"));
}

TEST_F(InspectionTest, KnownArtifactsAreSortedAndLinksMeasureZero) {
  write_bytes(run() / "candidate_registry.json", 50);
  write_bytes(run() / "best_candidate.json", 50);
  write_bytes(run() / "rollout_traces/a", 80);
  write_bytes(dir_ / "real_events", 500);
  // The link's target holds 500 bytes, but the entry must show 0: following it would charge the
  // run for data kept outside its directory.
  symlink_to(dir_ / "real_events", run() / "events.jsonl");
  auto known = known_artifact_report(run());
  ASSERT_TRUE(known) << known.error().to_string();
  std::vector<std::string> names;
  for (const Json& e : *known) names.push_back(e["name"]);
  // Sorted by size, largest first: 80, 50, 50, 0. The tie at 50 is not broken by name, since
  // candidate_registry comes before best_candidate.
  EXPECT_EQ(names, (std::vector<std::string>{"rollout_traces", "candidate_registry",
                                             "best_candidate", "events"}));
  EXPECT_EQ((*known)[0]["kind"], "directory");
  EXPECT_EQ((*known)[3]["kind"], "file");
  EXPECT_EQ((*known)[3]["bytes"], 0u);
}

TEST_F(InspectionTest, Recommendations) {
  // The steps build on one directory: it starts empty, then gains 40 bytes and then 60, and the
  // advice changes with it.
  fs::create_directories(run());
  // For a run that has not ended, compacting and deleting are withheld and only inspecting is
  // offered.
  const Json not_terminal = inspect(input_of(run(), std::nullopt, false));
  EXPECT_EQ(not_terminal["safe_actions"], Json::array({"inspect"}));
  EXPECT_EQ(not_terminal["recommendation"]["reason"],
            "run is not terminal; cleanup actions are disabled");

  const Json nothing = inspect(input_of(run(), std::nullopt, true));
  EXPECT_EQ(nothing["recommendation"], test_support::parse(R"({"action":"none","profile":null,
                                    "reason":"no known reclaimable GEPA artifacts found"})"));
  EXPECT_EQ(nothing["safe_actions"], Json::array({"inspect", "compact", "delete"}));

  // A .codex_home inside a proposer workspace is reclaimable under the "compact" profile, which is
  // enough while nothing else can be freed.
  write_bytes(run() / "proposer_workspaces/p/.codex_home/f", 40);
  const Json homes = inspect(input_of(run(), std::nullopt, true));
  EXPECT_EQ(
      homes["recommendation"],
      test_support::parse(R"({"action":"compact","profile":"compact","estimated_reclaim_bytes":40,
                                    "reason":"terminal run has reclaimable local artifacts"})"));
  // A request cache moves the advice to the "minimal" profile, and the total becomes 40 + 60 =
  // 100.
  write_bytes(run() / "request_cache.sqlite", 60);
  const Json cache = inspect(input_of(run(), std::nullopt, true));
  EXPECT_EQ(cache["recommendation"]["profile"], "minimal");
  EXPECT_EQ(cache["reclaimable_bytes"], 100u);
}

TEST_F(InspectionTest, CheckpointsCountInTheFullReportOnly) {
  // Two of the three checkpoints can be rewritten, freeing about 2 x 5000 bytes. The bound of 9000
  // leaves 500 bytes each for their replacements.
  make_workspace(run(), "run_i", 3, 5000);
  const Json full = inspect(input_of(run(), std::nullopt, true));
  EXPECT_EQ(full["recommendation"]["action"], "compact");
  EXPECT_GT(full["reclaimable_bytes"].get<std::uint64_t>(), 9000u);
  EXPECT_EQ(full["checkpoint_compaction"]["rewritten"], 2u);
  EXPECT_EQ(full["sqlite"][0]["dbstat_available"], true);

  // The summary does not estimate checkpoint compaction, so for the same run it finds 0
  // reclaimable bytes and advises "none" where the full report advises "compact".
  const Json light = summary(input_of(run(), std::nullopt, true));
  EXPECT_EQ(light["reclaimable_bytes"], 0u);
  EXPECT_EQ(light["recommendation"]["action"], "none");
  EXPECT_EQ(light["schema"], "tavro.optimizer.run_storage_summary.v1");
  EXPECT_EQ(light["storage_report_path"], (run() / "storage_report.json").string());
  for (const char* key : {"top_files", "sqlite", "checkpoint_compaction"})
    EXPECT_FALSE(light.contains(key)) << key;
}

TEST_F(InspectionTest, InspectionWritesNothing) {
  // The run gets a database, a codex home and traces, so that each kind of measurement has
  // something to read while the tree is watched.
  make_workspace(run(), "run_i", 3, 5000);
  write_bytes(run() / "proposer_workspaces/p/.codex_home/f", 40);
  write_bytes(run() / "rollout_traces/t", 40);
  // Taken over the whole temporary directory, so a file created beside the run would show up too.
  // Opening a WAL database in the ordinary way can create side files, which inspection has to
  // avoid.
  const auto before = tree_state(dir_);
  inspect(input_of(run()));
  summary(input_of(run()));
  EXPECT_EQ(tree_state(dir_), before) << "not even a -wal or -shm file appears";
}

TEST_F(InspectionTest, StorageReportFileIsThePrettySummaryWithItsTime) {
  write_bytes(run() / "rollout_traces/t", 40);
  FakeEnv env;
  // The extra 900 milliseconds show that the recorded time is cut to whole seconds and not rounded
  // up to 1780000001.
  env.set_wall(Env::WallTime(std::chrono::seconds(1780000000)) + std::chrono::milliseconds(900));
  auto first = write_run_storage_report(input_of(run(), "run_i", true), env);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ((*first)["recorded_at_unix_seconds"], 1780000000u);
  EXPECT_EQ((*first)["terminal_status"], "terminal");
  EXPECT_EQ((*first)["terminal_source"], "caller");
  // The tree is inspected before the report is written, so the first report cannot list itself.
  for (const Json& artifact : (*first)["artifact_summary"])
    EXPECT_NE(artifact["name"], "storage_report");

  auto text = read_file(run() / "storage_report.json");
  ASSERT_TRUE(text);
  const std::string r = run().string();
  // Pins the file byte for byte: sorted keys, two-space indentation and a final newline. The run
  // directory is spliced in because it differs between test runs.
  EXPECT_EQ(*text, R"({
  "artifact_summary": [
    {
      "bytes": 40,
      "kind": "directory",
      "name": "rollout_traces",
      "path": ")" + r + R"(/rollout_traces"
    }
  ],
  "bytes": 40,
  "compaction_manifest": {
    "exists": false,
    "path": ")" + r + R"(/compaction_manifest.json"
  },
  "exists": true,
  "generated_runtime": {
    "bytes": 0,
    "paths": []
  },
  "reclaimable_bytes": 40,
  "recommendation": {
    "action": "compact",
    "estimated_reclaim_bytes": 40,
    "profile": "minimal",
    "reason": "terminal run has reclaimable local artifacts"
  },
  "recorded_at_unix_seconds": 1780000000,
  "request_cache_bytes": 0,
  "rollout_trace_bytes": 40,
  "run_dir": ")" + r + R"(",
  "run_id": "run_i",
  "safe_actions": [
    "inspect",
    "compact",
    "delete"
  ],
  "schema": "tavro.optimizer.run_storage_summary.v1",
  "storage_report_path": ")" +
                       r + R"(/storage_report.json",
  "terminal": true,
  "terminal_source": "caller",
  "terminal_status": "terminal"
}
)");

  // Now the first report lies in the run directory. The second one lists it with the size of that
  // first text, measured before the file is replaced.
  auto second = write_run_storage_report(input_of(run(), "run_i", true), env);
  ASSERT_TRUE(second);
  // Without this flag the loop would pass silently if the entry were missing.
  bool listed = false;
  for (const Json& artifact : (*second)["artifact_summary"])
    if (artifact["name"] == "storage_report") {
      listed = true;
      EXPECT_EQ(artifact["bytes"], text->size());
    }
  EXPECT_TRUE(listed);

  // Writing must not create a run directory that is gone. The call fails with an Io error that
  // names the report path, and the directory stays absent.
  auto gone = write_run_storage_report(input_of(dir_ / "gone", std::nullopt, true), env);
  ASSERT_FALSE(gone);
  const auto* io = gone.error().get_if<OptimizerError::Io>();
  ASSERT_NE(io, nullptr) << gone.error().to_string();
  EXPECT_EQ(io->path, dir_ / "gone" / "storage_report.json");
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

}  // namespace
}  // namespace tavro_optimizer_platform::storage
