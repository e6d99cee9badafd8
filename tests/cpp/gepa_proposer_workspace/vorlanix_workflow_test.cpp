// The trace-annotation workflow against the fake annotation tool, and its pure parts: the trace
// export, the registry search and context, the read model.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "tavro_gepa/proposer_workspace/vorlanix.hpp"
#include "tavro_gepa/proposer_workspace/vorlanix_workflow.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace fs = std::filesystem;
namespace platform = tavro_optimizer_platform;
using platform::test_support::parse;

// TAVRO_SOURCE_DIR has to be defined by the build as a string literal, because it is joined to the
// path by literal concatenation at compile time.
const std::string kFakeTool = TAVRO_SOURCE_DIR "/tests/fakes/fake_trace_tool";

// A file that cannot be read becomes the text <missing>, so a comparison fails with a readable
// difference and an expected empty file is told apart from an absent one.
std::string read(const fs::path& path) {
  auto text = platform::read_file(path);
  return text ? *text : std::string("<missing>");
}

// Gone, or a zombie nobody reaped yet: either way no longer running.
bool running(pid_t pid) {
  // The proc entry disappears once the process has been reaped, so a failed read below means the
  // process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The second field is the command name in parentheses, and that name may itself hold spaces or a
  // closing parenthesis, so the last one is searched for. In "42 (sh) Z 1" it stands at index 6
  // and the state letter at index 8.
  const auto close = text.rfind(')');
  // A line that does not have this shape counts as running, so an unreadable state makes the test
  // fail instead of pass.
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Line feeds are dropped and a last line without one still counts. A file that does not open gives
// an empty list, which lets log_receipts() report zero before any log exists.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds one rollout row as the workflow receives it. Tests override or replace single fields
// afterwards to reach the edge cases of the export.
Json row(std::string candidate, std::string task, double reward, std::string success = "succeeded") {
  return Json{{"candidate_id", candidate}, {"task_id", task}, {"reward", reward},
              {"success_status", success}, {"expected", "pos"}, {"prediction", "neg"}};
}

// Gives each test its own temporary run directory, a config with the workflow enabled and the fake
// tool as its command. Tests then pick a scenario or change the config before calling run(), which
// is the same entry point for success, failure and disabled rounds.
class Workflow : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = platform::TavroOptimizerConfig::defaults();
    config_.run.run_id = "r1";
    auto& w = config_.vorlanix_workflow;
    w.enabled = true;
    // The spaces around the path are deliberate input: the receipt is later expected to name the
    // command without them.
    w.command = " " + kFakeTool + " ";
    w.spec = (root_ / "spec.json").string();
    w.actor = "fake";
    w.timeout_seconds = 20;
    // The spec file has to exist before run(), because an enabled round with rollouts is refused
    // when the spec is not found.
    scenario("annotated");
    fs::create_directories(workspace_);
  }
  // Replaces the spec file, which is how the fake tool learns how to behave. The stream is a
  // temporary, so it is closed and flushed at the end of the statement, before any later run()
  // starts the tool.
  void scenario(std::string_view name) {
    std::ofstream(root_ / "spec.json") << Json{{"scenario", name}}.dump();
  }
  // The default generation 7 agrees with the directory generation_007 below and with the g007 part
  // of the tool's run id.
  Result<std::optional<VorlanixWorkflowReceipt>> run(const Json& rollouts, std::uint64_t gen = 7) {
    return prepare_vorlanix_workflow_for_generation(config_, rollouts, workspace_, gen);
  }
  // Parses line by line, so a log entry spread over several lines would fail here.
  std::vector<Json> log_receipts() {
    std::vector<Json> out;
    for (const std::string& line : lines_of(run_dir_ / kVorlanixReceiptLog)) out.push_back(parse(line));
    return out;
  }

  // Members are initialised in the order of declaration: run_dir_ is built from root_ and
  // workspace_ from run_dir_, so these three must keep their order.
  fs::path root_ = platform::test_support::make_temp_dir("vorlanix_workflow");
  fs::path run_dir_ = root_ / "run";
  fs::path workspace_ = run_dir_ / "proposer_workspaces" / "generation_007";
  platform::TavroOptimizerConfig config_;
  // One full, one zero and one half reward. The fake tool reports these as theme ok with count 1
  // and theme low_reward with count 2.
  const Json rollouts_ = Json::array({row("c1", "t1", 1.0), row("c1", "t2", 0.0, "failed"),
                                      row("c2", "t3", 0.5)});
};

TEST_F(Workflow, AnnotatedRoundWritesArtifactsReadModelAndBothReceipts) {
  auto receipt = run(rollouts_);
  // The result has two layers: this line rules out an error, the next one rules out a successful
  // round that returned no receipt.
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  ASSERT_TRUE(*receipt);
  EXPECT_EQ((*receipt)->manifest_path, (workspace_ / kVorlanixWorkspaceManifest).string());
  EXPECT_EQ((*receipt)->theme_count, 2u);
  EXPECT_EQ((*receipt)->annotated, 3u);
  EXPECT_EQ((*receipt)->blockers, 2u);
  EXPECT_EQ((*receipt)->command, kFakeTool);
  EXPECT_EQ((*receipt)->trace_dir, (workspace_ / "vorlanix_traces").string());
  EXPECT_EQ(lines_of(workspace_ / "state/vorlanix_trace_annotations.jsonl").size(), 3u);
  const std::string context = read(workspace_ / "state/vorlanix_proposer_context.md");
  // The whole text is compared, since headline, counts, theme order and closing instruction all go
  // to the proposer as they stand.
  EXPECT_EQ(context,
            "# vorlanix GEPA proposer context\n\nfake annotate over 3 traces\n\n"
            "- annotated traces: 3\n- blockers: 2\n- themes: 2\n\n"
            "## Themes\n- low_reward (count=2)\n- ok (count=1)\n\n"
            "Use these themes and annotations as wall-safe evidence when proposing prompt "
            "candidates. Cite theme names and trace_ids; do not invent evaluation-split labels "
            "or selection scores.\n");
  // The workspace copy has no final line feed; the log holds the same receipt on one line.
  const std::string own = read(workspace_ / kVorlanixReceiptFile);
  EXPECT_NE(own.back(), '\n');
  const Json stored = parse(own);
  EXPECT_EQ(stored, platform::record::to_json(**receipt));
  // A model that is not configured is written as null and the key stays in the receipt.
  EXPECT_EQ(stored["model"], nullptr);
  ASSERT_EQ(log_receipts().size(), 1u);
  EXPECT_EQ(log_receipts()[0], stored);
  // Both copies keep the receipt's own key order.
  const std::string_view keys[] = {"enabled", "run_id", "generation", "manifest_path",
                                   "theme_count", "annotated", "blockers", "command", "actor",
                                   "model", "trace_dir", "elapsed_ms"};
  // Each search starts at the previous key's position, so a key standing too early is not found
  // and the test fails. Key, quote and colon are matched together, which works for the indented
  // copy and the one-line copy alike.
  for (const std::string& text : {own, lines_of(run_dir_ / kVorlanixReceiptLog)[0]}) {
    std::size_t at = 0;
    for (std::string_view key : keys) {
      const std::size_t found = text.find("\"" + std::string(key) + "\":", at);
      ASSERT_NE(found, std::string::npos) << key << " in " << text;
      at = found;
    }
  }
  // Pins the layout of the workspace copy: two spaces of indentation, with the first keys on lines
  // of their own.
  EXPECT_TRUE(own.starts_with("{\n  \"enabled\": true,\n  \"run_id\": ")) << own;

  // The tool's manifest turns into the read model: root plus one node per trace.
  auto manifest = read_vorlanix_manifest(workspace_ / kVorlanixWorkspaceManifest);
  ASSERT_TRUE(manifest);
  auto model = vorlanix_workspace_read_model(*manifest);
  ASSERT_TRUE(model) << model.error().to_string();
  // Three exported traces plus the root make 4 rows, while the root yields no optimizer triple, so
  // the next count is 3.
  EXPECT_EQ((*model)["trace_rows"]["row_count"], 4);
  EXPECT_EQ((*model)["optimizer_triples"]["triple_count"], 3);
  // The generation is padded to three digits inside the run id, so 7 becomes g007.
  EXPECT_EQ((*model)["summary"]["identity"]["run_id"], "gepa-r1-g007-vorlanix");

  // A second attempt starts clean: stale traces are gone, one more log line.
  std::ofstream(workspace_ / "vorlanix_traces/stale.v4.json") << "{}";
  // This round has a single row, so whatever else lies in the trace directory afterwards could
  // only come from the earlier round or the planted file.
  ASSERT_TRUE(run(Json::array({row("c9", "t9", 0.0)})));
  EXPECT_FALSE(fs::exists(workspace_ / "vorlanix_traces/stale.v4.json"));
  // The workspace copy is replaced each round, but the log in the run directory is appended to and
  // keeps the first receipt.
  EXPECT_EQ(log_receipts().size(), 2u);
}

TEST_F(Workflow, NoRolloutEvidenceSkipsTheTool) {
  // The command names a program that does not exist, so a round that tried to start it could not
  // succeed with this receipt.
  config_.vorlanix_workflow.command = (root_ / "no-such-tool").string();
  // An empty list and a value that is no list at all are both treated as having no rows to export.
  for (const Json& rollouts : {Json::array(), Json::object()}) {
    auto receipt = run(rollouts, 3);
    ASSERT_TRUE(receipt && *receipt) << (receipt ? "none" : receipt.error().to_string());
    EXPECT_EQ((*receipt)->manifest_path, "");
    EXPECT_EQ((*receipt)->theme_count + (*receipt)->annotated, 0u);
    EXPECT_EQ((*receipt)->trace_dir, (workspace_ / "vorlanix_traces").string());
    EXPECT_EQ(read(workspace_ / "state/vorlanix_proposer_context.md"),
              "# vorlanix GEPA proposer context\n\nNo search evidence exported for generation 3 yet.\n");
    // The annotation file must exist and be empty. If it were absent, read() would return
    // <missing> and the comparison would fail.
    EXPECT_EQ(read(workspace_ / "state/vorlanix_trace_annotations.jsonl"), "");
    EXPECT_EQ(parse(read(workspace_ / "state/vorlanix_theme_registry.json"))["headline"],
              "vorlanix workflow enabled but no rollout evidence yet for generation 3");
  }
  // Both rounds were logged, so a round without evidence still leaves its line in the log.
  EXPECT_EQ(log_receipts().size(), 2u);
}

// The tool starts a process of its own and both write their pids to a file. Killing just the
// direct child would leave the second one alive, so the test follows both pids after the time
// limit.
TEST_F(Workflow, TimeOutKillsTheToolAndItsGroup) {
  scenario("sleep");
  // Long enough for the tool to start its grandchild and write the pids on a loaded machine.
  config_.vorlanix_workflow.timeout_seconds = 5;
  ::setenv("FAKE_TRACE_TOOL_PIDFILE", (root_ / "pids").c_str(), 1);
  // A steady clock is used because a change of the wall clock during the wait would distort the
  // measured time.
  const auto started = std::chrono::steady_clock::now();
  auto failed = run(rollouts_);
  const auto took = std::chrono::steady_clock::now() - started;
  ::unsetenv("FAKE_TRACE_TOOL_PIDFILE");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "configuration error: " + kFakeTool + " exceeded timeout of 5s");
  // The tool never ends by itself: the kill came at the time limit, not at its end.
  EXPECT_LT(took, std::chrono::seconds(60));
  std::ifstream pids(root_ / "pids");
  pid_t tool = 0, grandchild = 0;
  // The file holds the tool's pid first and the grandchild's second. Without both numbers the
  // checks below would have nothing to look at, so the test stops here.
  ASSERT_TRUE(pids >> tool >> grandchild);
  // Polls every 20 ms up to 1500 times, about 30 seconds. The grandchild is not a child of this
  // process, so the test cannot wait for it directly and has to watch its state.
  for (int i = 0; i < 1500 && running(grandchild); ++i) ::usleep(20000);
  EXPECT_FALSE(running(tool));
  EXPECT_FALSE(running(grandchild)) << "the tool's grandchild was left running";
  EXPECT_FALSE(fs::exists(workspace_ / kVorlanixReceiptFile));  // fail-closed: no receipt
}

TEST_F(Workflow, ExitThreeFailsWithItsBoundedStandardError) {
  scenario("exit3");
  auto failed = run(rollouts_);
  ASSERT_FALSE(failed);
  // Standard error is cut to 2000 bytes and an ellipsis marks the cut, so a tool that writes a lot
  // cannot blow up the error message.
  EXPECT_EQ(failed.error().to_string(), "configuration error: vorlanix workflow failed (exit Some(3)): stderr=" +
                                            std::string(2000, 'e') + "\u2026");
}

// Runs each kind of bad output twice in the same workspace. With fail_closed set, the round must
// return an error and leave no receipt. Without it, the round must succeed with a receipt whose
// paths are empty and whose count is zero.
TEST_F(Workflow, BadToolOutputTakesTheErrorOrTheFailOpenRoad) {
  // A directory beside the run, handed to the fake tool through the environment. It has to stay
  // empty in every case.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  ::setenv("FAKE_TRACE_TOOL_OUTSIDE", outside.c_str(), 1);
  struct Case {
    std::string scenario;
    std::string message;  // part of the fail-closed error
  } cases[] = {
      {"exit3", "vorlanix workflow failed (exit Some(3))"},
      {"empty", "produced empty annotate signal after exporting 3 traces (theme_count=0"},
      {"malformed", "invalid vorlanix annotate manifest"},
      {"huge", "File too large"},
      {"link-out", "completed but missing manifest"},
      {"link-state", "state"},
  };
  for (const Case& c : cases) {
    scenario(c.scenario);
    // The flag is set anew for each case, because the second half of the previous pass left it
    // false.
    config_.vorlanix_workflow.fail_closed = true;
    auto closed = run(rollouts_);
    ASSERT_FALSE(closed) << c.scenario;
    EXPECT_NE(closed.error().to_string().find(c.message), std::string::npos)
        << c.scenario << ": " << closed.error().to_string();
    // From the second case on, the workspace still holds the receipt of the previous fail-open
    // run, so this also shows that a failing round removes an older receipt.
    EXPECT_FALSE(fs::exists(workspace_ / kVorlanixReceiptFile)) << c.scenario;

    config_.vorlanix_workflow.fail_closed = false;
    // The log grows over the cases, so the check below compares with the count just before the run
    // and not with a fixed number.
    const std::size_t before = log_receipts().size();
    auto open = run(rollouts_);
    ASSERT_TRUE(open && *open) << c.scenario << ": " << (open ? "none" : open.error().to_string());
    EXPECT_EQ((*open)->manifest_path, "") << c.scenario;
    EXPECT_EQ((*open)->trace_dir, "") << c.scenario;
    EXPECT_EQ((*open)->annotated, 0u);
    // The receipt on disk must equal the returned one in the fail-open case too, since later
    // readers see just the file.
    EXPECT_EQ(parse(read(workspace_ / kVorlanixReceiptFile)), platform::record::to_json(**open));
    ASSERT_EQ(log_receipts().size(), before + 1) << c.scenario;
    // The failed run's manifest is not left for the read model to pick up.
    EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / kVorlanixWorkspaceManifest)))
        << c.scenario;
    // A linked state directory is dropped as a link; nothing was written through it.
    std::error_code ec;
    // Removing the path deletes the link itself and not its target, so the next case starts with a
    // workspace where a real state directory can be made.
    if (fs::is_symlink(workspace_ / "state")) fs::remove(workspace_ / "state");
    // This overload reports false on an error instead of throwing, so a vanished directory fails
    // the check as well.
    EXPECT_TRUE(fs::is_empty(outside, ec)) << c.scenario;
  }
  ::unsetenv("FAKE_TRACE_TOOL_OUTSIDE");
}

// A pipe holds a limited amount, and a writer blocks once it is full. The round can finish only if
// standard error is read while the tool is still running.
TEST_F(Workflow, StandardErrorFloodIsDrainedAndTheRoundSucceeds) {
  scenario("stderr-flood");
  auto receipt = run(rollouts_);
  ASSERT_TRUE(receipt && *receipt) << (receipt ? "none" : receipt.error().to_string());
  EXPECT_EQ((*receipt)->annotated, 3u);
}

TEST_F(Workflow, DisabledClearsStaleOutputOnly) {
  fs::create_directories(workspace_ / "state");
  fs::create_directories(workspace_ / "vorlanix_traces");
  // These files stand for leftovers of an earlier enabled round: read model, annotations, manifest
  // and receipt.
  for (const fs::path& stale : {workspace_ / "state/vorlanix_read_model.json",
                                workspace_ / "state/vorlanix_trace_annotations.jsonl",
                                workspace_ / kVorlanixWorkspaceManifest,
                                workspace_ / kVorlanixReceiptFile})
    std::ofstream(stale) << "{}";
  // A file in the same directory that the workflow does not own. It shows that the clearing goes
  // by file and does not drop state as a whole.
  std::ofstream(workspace_ / "state/keep.json") << "{}";
  config_.vorlanix_workflow.enabled = false;
  auto off = run(rollouts_);
  ASSERT_TRUE(off);
  // A disabled workflow is a success with an empty optional, not an error, so callers have to
  // check both layers.
  EXPECT_FALSE(*off);
  // The one entry left is the state directory, which means the trace directory, the manifest and
  // the receipt are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(workspace_), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(workspace_ / "state/keep.json"));
  EXPECT_FALSE(fs::exists(workspace_ / "state/vorlanix_read_model.json"));
  // A disabled round adds nothing to the log, unlike a round that is enabled but has no evidence.
  EXPECT_FALSE(fs::exists(run_dir_ / kVorlanixReceiptLog));

  // The trace tool's annotation file (`vorlanix_workflow.spec`) must exist once there are
  // rollouts to annotate.
  config_.vorlanix_workflow.enabled = true;
  // The message below names the path without these spaces, so the spec path is trimmed before it
  // is looked up.
  config_.vorlanix_workflow.spec = " " + (root_ / "gone.json").string() + " ";
  auto missing = run(rollouts_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "configuration error: vorlanix_workflow.spec not found: " + (root_ / "gone.json").string() +
                " (paths resolve against the config TOML's directory; give an absolute path or "
                "one relative to it)");
}

TEST(VorlanixArguments, FollowTheToolContract) {
  platform::VorlanixWorkflowConfig w;
  w.spec = " s.json ";
  w.actor = "codex";
  const fs::path ws = "/r/proposer_workspaces/g";
  // Order and spelling are compared as a whole, because the tool reads them as its command line.
  // The spec is trimmed, and both directories travel in one compact JSON argument derived from the
  // workspace path.
  EXPECT_EQ(vorlanix_tool_arguments(w, "r1", 7, ws),
            (std::vector<std::string>{
                "run", "s.json", "--actor", "codex", "--args",
                R"({"artifact_dir":"/r/proposer_workspaces/g/state","trace_dir":"/r/proposer_workspaces/g/vorlanix_traces"})",
                "--out", "/r/proposer_workspaces/g/vorlanix_gepa_annotate.manifest.json",
                "--run-id", "gepa-r1-g007-vorlanix"}));
  // Index 9 is the run id. Three digits are a minimum width, so generation 1234 keeps all four.
  EXPECT_EQ(vorlanix_tool_arguments(w, "r1", 1234, ws)[9], "gepa-r1-g1234-vorlanix");
  w.model = "  ";
  // A model of spaces alone counts as not set and adds nothing to the ten base arguments.
  EXPECT_EQ(vorlanix_tool_arguments(w, "r1", 1, ws).size(), 10u);
  w.model = " m ";
  // A model that is not blank is passed on exactly as configured, spaces included, unlike the spec
  // path above.
  EXPECT_EQ(vorlanix_tool_arguments(w, "r1", 1, ws).back(), " m ");
}

TEST(VorlanixTruncate, KeepsTwoThousandBytesOfValidText) {
  // Text of exactly 2000 bytes is within the limit and gets no ellipsis.
  EXPECT_EQ(truncate_for_error(std::string(2000, 'a')), std::string(2000, 'a'));
  // A two-byte character straddling the limit is left out whole.
  const std::string text = std::string(1999, 'a') + "\xC3\xA9" + "tail";
  // The two-byte character takes bytes 2000 and 2001, so a cut at 2000 would split it. The cut
  // moves back to 1999 bytes, and the ellipsis comes on top of the limit.
  EXPECT_EQ(truncate_for_error(text), std::string(1999, 'a') + "\u2026");
}

// Ten rows compete for six files. The failed rows 7 and 8 come first, then the rows with reward
// zero, which are 0, 3 and 9, and row 1 with 0.1 takes the last place. Row 2 with 0.2 is the first
// one left out.
TEST(VorlanixExport, PicksFailedThenLowestRewardThenLaterRows) {
  const fs::path root = platform::test_support::make_temp_dir("vorlanix_export");
  const fs::path traces = root / "vorlanix_traces";
  fs::create_directories(traces);
  Json rows = Json::array();
  for (int i = 0; i < 10; ++i) rows.push_back(row("c", "t" + std::to_string(i), 0.1 * i));
  rows[7]["success_status"] = "failed";
  rows[8]["success_status"] = "error";
  rows[2]["success_status"] = nullptr;  // null is not failed
  rows[3]["reward"] = 0.0;              // ties with row 0: the later row wins
  // Replaces the row whole, so reward and status are absent. The null task_id sits beside a usable
  // example_id, and the expected names show that the task is still written as unknown.
  rows[9] = Json{{"task_id", nullptr}, {"example_id", "e1"}, {"candidate_id", "cand/1 é"}};
  auto written = export_gepa_rollouts_to_v4(rows, root, traces);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, 6u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(traces)) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // The four digits are the row's index in the input, which keeps names apart when candidate and
  // task repeat. In the last name the slash, the space and the two-byte character each became one
  // underscore, so replacement goes by character and not by byte.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "gepa-c-t0-0000.v4.json", "gepa-c-t1-0001.v4.json", "gepa-c-t3-0003.v4.json",
                       "gepa-c-t7-0007.v4.json", "gepa-c-t8-0008.v4.json",
                       "gepa-cand_1__-unknown-0009.v4.json"}));
  const std::string text = read(traces / "gepa-cand_1__-unknown-0009.v4.json");
  EXPECT_NE(text.back(), '\n');
  const Json doc = parse(text);
  // Just the file name is altered; inside the document the candidate id keeps its original
  // characters.
  EXPECT_EQ(doc["rollout_id"], "gepa-cand/1 é-unknown-0009");
  EXPECT_EQ(doc["status"], "completed");
  // Compared as text because JSON numbers 0 and 0.0 are equal as values, and a reward that is
  // absent must still be written as a float.
  EXPECT_EQ(doc["summary"]["reward"].dump(), "0.0");
  EXPECT_EQ(doc["spans"][0]["response"]["usage"], Json::object());
  // The content is itself a JSON text with sorted keys, in which absent fields appear as null.
  EXPECT_EQ(doc["spans"][0]["response"]["message"]["content"],
            R"({"expected":null,"failure":null,"outcome":null,"prediction":null,"rationale_text":null,"reward":0.0,"summary":null,"text":null})");
  // An absent evaluation stage is left out of the metadata, in contrast to the nulls in the
  // content above.
  EXPECT_FALSE(doc["metadata"].contains("evaluation_stage"));
  // Input that is not a list is no error here; it simply exports nothing.
  EXPECT_EQ(*export_gepa_rollouts_to_v4(Json::object(), root, traces), 0u);
}

TEST(VorlanixRegistry, SearchOrderSignalAndContext) {
  const fs::path root = platform::test_support::make_temp_dir("vorlanix_registry");
  fs::create_directories(root / "state");
  // Each call overwrites the same manifest and writes into the same state directory, so a read
  // after a call must show that call's artifacts and nothing left from the one before.
  const auto materialize = [&](const Json& manifest) {
    std::ofstream(root / "m.json") << manifest.dump();
    return materialize_vorlanix_artifacts_from_manifest(root / "m.json", root / "state");
  };
  // An empty top-level registry is skipped; the last child with signal wins.
  auto counts = materialize(parse(R"({
      "theme_registry": {"themes": [], "traces": []},
      "trace": {"children": [
          {"outputs": {"theme_registry": {"themes": [{"name": "a", "count": 2.5}]}}},
          {"outputs": {"summary": {"theme_registry": {
              "themes": [{"theme": 5, "name": "x", "count": 3}],
              "traces": [{"blocker": "yes"}, {"blocker": true}]}}}}]}})"));
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(counts->theme_count, 1u);
  // Both traces belong to the second child, whose registry lies one level deeper under summary.
  // The first child has a theme but no traces, so 2 proves which one was chosen.
  EXPECT_EQ(counts->annotated, 2u);
  // Only the boolean true counts as a blocker; the string yes is kept in the annotations but not
  // counted.
  EXPECT_EQ(counts->blockers, 1u);
  // The theme field holds the number 5, which is no usable name, and the name field beside it is
  // not used in its place, so the theme is listed as unknown.
  EXPECT_EQ(read(root / "state/vorlanix_proposer_context.md"),
            "# vorlanix GEPA proposer context\n\nvorlanix GEPA trace annotate completed\n\n"
            "- annotated traces: 2\n- blockers: 1\n- themes: 1\n\n## Themes\n- unknown (count=3)\n\n"
            "Use these themes and annotations as wall-safe evidence when proposing prompt "
            "candidates. Cite theme names and trace_ids; do not invent evaluation-split labels "
            "or selection scores.\n");
  EXPECT_EQ(read(root / "state/vorlanix_trace_annotations.jsonl"), "{\"blocker\":\"yes\"}\n{\"blocker\":true}\n");

  // "traces": null hides "theme_matrix"; nothing with signal gives the empty registry.
  counts = materialize(parse(
      R"({"events": [{"payload": {"theme_registry": {"traces": null, "theme_matrix": [1]}}}]})"));
  ASSERT_TRUE(counts);
  // The key traces is present, so its null is taken as it is and the one item of theme_matrix is
  // not counted.
  EXPECT_EQ(counts->annotated, 0u);
  EXPECT_EQ(parse(read(root / "state/vorlanix_theme_registry.json"))["headline"],
            "vorlanix annotate manifest lacked theme_registry; empty registry materialized");
  // "theme_matrix" stands in for a missing "traces"; "themes" that is no array gives no section.
  counts = materialize(parse(R"({"recorded": [{"payload": {"theme_registry":
      {"themes": "many", "theme_matrix": [{"blocker": true}]}}}]})"));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->annotated, 1u);
  EXPECT_EQ(read(root / "state/vorlanix_proposer_context.md").find("## Themes"), std::string::npos);

  // A list cut off in the middle, so the parser itself has to fail.
  std::ofstream(root / "m.json") << "[1,";
  auto bad = materialize_vorlanix_artifacts_from_manifest(root / "m.json", root / "state");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can only match at the start. The rest of the message is
  // the parser's own text and is left unchecked.
  EXPECT_EQ(bad.error().to_string().rfind("configuration error: invalid vorlanix annotate manifest " +
                                              (root / "m.json").string() + ": ", 0), 0u);
}

// Wraps a trace in the smallest manifest these tests need. It has two events but no recorded list,
// spec_hash or budgets, so the summary's defaults for those can be checked.
Json manifest_with(Json trace) {
  return Json{{"run_id", "r"}, {"workflow_name", "w"}, {"stop_reason", "done"},
              {"events", {1, 2}}, {"trace", std::move(trace)}};
}

TEST(VorlanixReadModel, AddressesRowsTriplesAndReferences) {
  // Pairs an address with its text form, or with no text when it cannot be used. An object is
  // rendered as run id, colon, path, at sign, iteration, dot and sequence.
  struct AddrCase {
    Json addr;
    std::optional<std::string> text;
  } addrs[] = {
      {parse(R"({"run_id": "r", "node_path": ["a", 3, "b"], "iteration": 2})"), "r:a/b@2.0"},
      {parse(R"({"iteration": -1, "local_seq": 2.0})"), ":@0.0"},
      {parse(R"({})"), ":@0.0"},
      {parse(R"({"node_path": {"k": 1}})"), ":{\"k\":1}@0.0"},
      {Json(" root "), "root"},
      {Json("   "), std::nullopt},
      {Json(5), std::nullopt},
  };
  // In the first case the number 3 is dropped from the path, giving a/b, and the absent sequence
  // reads as 0. The second shows that a negative iteration and a sequence written as a float both
  // fall back to 0. A plain string is trimmed and refused when blank.
  for (const AddrCase& c : addrs) EXPECT_EQ(addr_value_as_string(c.addr), c.text) << c.addr.dump();

  // Addresses are deliberately out of tree order: root b has the children a/2 and a, and c hangs
  // below a.
  const Json trace = parse(R"({"addr": "b", "label": "root", "score": null, "children": [
      {"addr": "a/2", "label": "leaf", "artifacts": ["x", "y"]},
      {"addr": "a", "label": "mid", "score": 0, "children": [{"addr": "c", "label": " l "}]}]})");
  auto model = vorlanix_workspace_read_model(manifest_with(trace));
  ASSERT_TRUE(model) << model.error().to_string();
  std::vector<std::string> order;
  for (const Json& r : (*model)["trace_rows"]["rows"]) order.push_back(r["addr"]);
  // Rows are sorted by address, not listed in the order of the walk, so the root b comes third.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a/2", "b", "c"}));
  // Depth still follows the tree: a is a child of the root and therefore has depth 1, although it
  // is the first row.
  EXPECT_EQ((*model)["trace_rows"]["rows"][0]["depth"], 1);
  // Labels are stored untrimmed; the blank check decides about acceptance and does not change the
  // text.
  EXPECT_EQ((*model)["trace_rows"]["rows"][3]["label"], " l ");
  std::vector<std::string> triples;
  for (const Json& t : (*model)["optimizer_triples"]["rows"]) triples.push_back(t["addr"]);
  // Leaves yield a triple even without a score, and an interior node needs one. Node a is interior
  // with score 0, so zero counts as a score.
  EXPECT_EQ(triples, (std::vector<std::string>{"a", "a/2", "c"}));  // "b": interior, null score
  EXPECT_FALSE((*model)["optimizer_triples"]["rows"][0].contains("depth"));
  const Json& summary = (*model)["summary"];
  // The one scored node is a. The six references are the four nodes plus the two artifacts of a/2.
  EXPECT_EQ(summary["counts"], parse(R"({"events": 2, "recorded": 0, "trace_rows": 4,
      "optimizer_triples": 3, "scored_nodes": 1, "evidence_refs": 6})"));
  EXPECT_EQ(summary["identity"]["spec_hash"], "");
  EXPECT_EQ(summary["budgets"], nullptr);
  // The hash covers the whole manifest and not just the trace, so any changed field gives another
  // hash.
  EXPECT_EQ(summary["manifest_hash"], platform::stable_json_hash(manifest_with(trace)));
  // References follow the row order, with a node's artifacts right after the node: a, a/2, then
  // artifact x at index 2.
  EXPECT_EQ((*model)["evidence_refs"]["refs"][2],
            parse(R"({"kind": "vorlanix_artifact", "addr": "a/2", "label": "leaf", "artifact": "x"})"));
}

TEST(VorlanixReadModel, RefusesBadShapesAndNodes) {
  Json blank_stop = manifest_with(parse(R"({"addr": "a", "label": "l"})"));
  // An empty stop_reason does not identify a manifest, but once a spec_hash is added it is
  // recognised, so either field can do.
  blank_stop["stop_reason"] = "";
  EXPECT_FALSE(looks_like_vorlanix_manifest(blank_stop));
  blank_stop["spec_hash"] = "h";
  EXPECT_TRUE(looks_like_vorlanix_manifest(blank_stop));

  Json deep = parse(R"({"addr": "a", "label": "l"})");
  // Wraps the node 200 times, well past the limit of 128. The inner braces make a list with the
  // one child.
  for (int i = 0; i < 200; ++i) deep = Json{{"addr", "n"}, {"label", "l"}, {"children", {deep}}};
  struct Case {
    Json trace;
    std::string message;
  } cases[] = {
      {parse(R"({"label": "l"})"), "vorlanix trace node missing field addr"},
      {parse(R"({"addr": "  ", "label": "l"})"),
       "vorlanix trace node field addr must be a non-empty string or Addr object"},
      {parse(R"({"addr": "a", "label": " "})"), "vorlanix trace node missing string field label"},
      {parse(R"({"addr": "a", "label": "l", "children": [3]})"),
       "vorlanix trace node must be a JSON object"},
      {deep, "vorlanix trace tree is nested deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    auto model = vorlanix_workspace_read_model(manifest_with(c.trace));
    ASSERT_FALSE(model) << c.message;
    // The full text is compared, so each shape has to be refused for its own reason and not by an
    // earlier general check.
    EXPECT_EQ(model.error().to_string(), "configuration error: " + c.message);
  }
}

}  // namespace
}  // namespace tavro_gepa
