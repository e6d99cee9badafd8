/*
 * Runs the workspace writer against a small made-up run in a temporary directory and checks what
 * lands on disk. Each test gets a new run from the fixture, changes its configuration, candidates
 * or files, calls materialize_workspace and then reads the workspace back. Some tests go on to
 * call the leak guard, the pack manifest writer or the manifest readers directly on the same
 * directory. Order matters in them: a file planted before a materialize call tests what that call
 * does with leftovers, while one planted after it tests only the function called next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tavro_gepa/proposer_workspace/leak_guard.hpp"
#include "tavro_gepa/proposer_workspace/materialize.hpp"
#include "tavro_gepa/proposer_workspace/vorlanix.hpp"
#include "workspace_fixture.hpp"

namespace tavro_gepa {
namespace {

namespace fs = std::filesystem;
namespace platform = tavro_optimizer_platform;
using test::parse;
using test::WorkspaceRun;

// Lists the paths relative to the workspace, sorted so that callers do not depend on the order of
// the directory walk. A failed walk is recorded as a test failure but does not stop the test, and
// the paths gathered so far are still returned.
std::vector<std::string> workspace_paths(const fs::path& workspace) {
  std::vector<Json> files;
  EXPECT_TRUE(collect_workspace_files(workspace, workspace, files));
  std::vector<std::string> out;
  for (const Json& f : files) out.push_back(f.at("path").get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces matches from left to right in a copy of the text. `from` must not be empty: an empty
// string matches at every position, so the loop would never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again. A match at 10 replaced by the six characters of "@ROOT@" resumes at 16.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// GoogleTest builds a new fixture for each test, so a test may change run_ freely without
// affecting the others. The members depend on their order: root_ is read from temp_, and run_ is
// built from root_.
class Materialize : public ::testing::Test {
 protected:
  platform::test_support::TempDir temp_{"ws_materialize"};  // removed after the run below
  fs::path root_ = temp_.path();
  WorkspaceRun run_{root_};
};

// Every file but the pack manifest equals its reviewed golden copy (the temporary root written
// as "@ROOT@"); the pack manifest lists exactly the files with their sizes.
TEST_F(Materialize, MatchesTheGoldenWorkspace) {
  ASSERT_TRUE(materialize_workspace(run_.input()));
  const fs::path golden = fs::path(TAVRO_SOURCE_DIR) / "tests/fixtures/proposer_workspace/golden";
  // Only the presence of the variable counts, so even an empty value or "0" turns on the rewriting
  // of the golden files.
  const bool update = std::getenv("TAVRO_UPDATE_GOLDEN") != nullptr;
  std::vector<std::string> paths = workspace_paths(run_.workspace);
  for (const std::string& path : paths) {
    // The pack manifest records the sizes of files that hold the real temporary root, so its
    // numbers would change with the length of that path. It is checked by its entries below
    // instead.
    if (path == "state/workspace_pack_manifest.json") continue;
    const std::string text =
        replace_all(*platform::read_file(run_.workspace / path), root_.string(), "@ROOT@");
    if (update) {
      fs::create_directories((golden / path).parent_path());
      // Binary mode keeps line endings as they are, so the golden copy has the same bytes as the
      // text compared.
      std::ofstream(golden / path, std::ios::binary) << text;
    }
    EXPECT_EQ(text, platform::test_support::fixture_text("proposer_workspace/golden/" + path)) << path;
  }
  // The 18 files the pack manifest lists, plus the pack manifest itself.
  EXPECT_EQ(paths.size(), 19u);
  const Json pack = parse(*platform::read_file(run_.workspace / "state/workspace_pack_manifest.json"));
  EXPECT_EQ(pack["schema_version"], "gepa_workspace_pack_manifest.v1");
  EXPECT_EQ(pack["file_count"], 18);  // it does not list itself the first time
  std::vector<std::string> listed;
  for (const Json& entry : pack["files"]) {
    listed.push_back(entry["path"]);
    EXPECT_EQ(entry["bytes"], fs::file_size(run_.workspace / entry["path"].get<std::string>()));
  }
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));

  // The second write finds the first manifest already on disk and counts it too: 18 + 1 = 19.
  ASSERT_TRUE(write_workspace_pack_manifest(run_.workspace));
  const Json again = parse(*platform::read_file(run_.workspace / "state/workspace_pack_manifest.json"));
  EXPECT_EQ(again["file_count"], 19);
}

TEST_F(Materialize, NoHeldoutRowReachesAnyFile) {
  ASSERT_TRUE(materialize_workspace(run_.input()));
  for (const std::string& path : workspace_paths(run_.workspace)) {
    const std::string text = *platform::read_file(run_.workspace / path);
    for (const std::string& heldout : test::kHeldoutTexts)
      EXPECT_EQ(text.find(heldout), std::string::npos) << path << " holds " << heldout;
    // The ids are searched as plain substrings, so one embedded in a longer name, such as
    // "task_ex_h1", is caught as well.
    for (const char* id : {"ex_h1", "ex_h2", "sf_h1", "sf_h2", "sf_h3"})
      EXPECT_EQ(text.find(id), std::string::npos) << path << " holds " << id;
  }
}

TEST_F(Materialize, PlantedLinksAreNotFollowed) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "state");
  std::ofstream(outside / "target.md") << "keep";
  std::ofstream(outside / "state/run_context.json") << "keep";
  fs::create_directories(run_.workspace / "state");
  fs::create_symlink(outside / "target.md", run_.workspace / "README.md");
  fs::create_symlink(outside / "state/run_context.json", run_.workspace / "state/run_context.json");
  fs::create_symlink(outside, run_.workspace / "proposal");  // a linked directory as well
  ASSERT_TRUE(materialize_workspace(run_.input()));
  EXPECT_EQ(*platform::read_file(outside / "target.md"), "keep");
  EXPECT_EQ(*platform::read_file(outside / "state/run_context.json"), "keep");
  // If the "proposal" link had been followed, a file written below that directory would have shown
  // up here.
  EXPECT_FALSE(fs::exists(outside / "manifest.json"));
  EXPECT_FALSE(fs::is_symlink(run_.workspace / "README.md"));
  EXPECT_FALSE(fs::is_symlink(run_.workspace / "proposal"));
  // symlink_status looks at the entry itself. A plain is_regular_file on the path would follow a
  // link to a regular file and pass even if the link were still there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(run_.workspace / "state/run_context.json")));

  // An agent that swaps "state" for a link cannot redirect the pack manifest written after it.
  fs::rename(run_.workspace / "state", root_ / "old_state");
  // The link points to a directory that exists, so a writer that followed it would succeed. The
  // refusal therefore comes from the link and not from a missing target.
  fs::create_symlink(outside / "state", run_.workspace / "state");
  EXPECT_FALSE(write_workspace_pack_manifest(run_.workspace));
  EXPECT_FALSE(fs::exists(outside / "state/workspace_pack_manifest.json"));
}

TEST_F(Materialize, RetryClearsTheAgentsLeftoversButNotItsHome) {
  ASSERT_TRUE(materialize_workspace(run_.input()));
  std::ofstream(run_.workspace / "notes_heldout.txt") << "scratch";
  std::ofstream(run_.workspace / "state/pareto_front.json") << "{}";
  fs::create_directories(run_.workspace / ".codex_home");
  // The text holds a term that the guard refuses in other files, yet the next materialize call
  // must succeed with this file in place.
  std::ofstream(run_.workspace / ".codex_home/config.toml") << "heldout";
  ASSERT_TRUE(materialize_workspace(run_.input()));
  EXPECT_FALSE(fs::exists(run_.workspace / "notes_heldout.txt"));
  EXPECT_TRUE(fs::exists(run_.workspace / ".codex_home/config.toml"));
}

TEST_F(Materialize, GuardRefusesHeldoutTextAndBlockedFiles) {
  ASSERT_TRUE(materialize_workspace(run_.input()));
  // Planted after materialize_workspace, which would clear it, and so the guard is called
  // directly. The temporary stream closes at the end of the statement, so the text is on disk
  // before the guard reads it.
  std::ofstream(run_.workspace / "state/extra.json") << "the heldout row";
  auto guard = assert_proposer_workspace_no_leaks(run_.workspace);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().to_string(), "optimizer invariant violated: proposer workspace file state/extra.json contains blocked term \"heldout\"");
}

TEST_F(Materialize, FailuresNameTheFile) {
  // A program.json that cannot be replaced (a directory there) stops the writes after it.
  run_.config.proposer.prompt.best_practices_path = root_ / "missing.md";
  // The best-practices file does not exist. The call gets as far as README.md but fails before
  // state/run_context.json, as the two checks on the workspace show.
  auto missing = materialize_workspace(run_.input());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing.md"), std::string::npos);
  EXPECT_TRUE(fs::exists(run_.workspace / "README.md"));
  EXPECT_FALSE(fs::exists(run_.workspace / "state/run_context.json"));

  // Without this reset the next call would fail on the missing best-practices file again and never
  // show the error about the spec.
  run_.config.proposer.prompt.best_practices_path.reset();
  // An enabled trace annotation without its spec file fails before the state documents.
  run_.config.vorlanix_workflow.enabled = true;
  run_.config.vorlanix_workflow.spec = (root_ / "no-spec.json").string();
  auto enabled = materialize_workspace(run_.input());
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().to_string().find("vorlanix_workflow.spec not found"), std::string::npos);
  EXPECT_FALSE(fs::exists(run_.workspace / "state/run_context.json"));
}

TEST_F(Materialize, TraceAnnotationEvidenceLandsInState) {
  auto& workflow = run_.config.vorlanix_workflow;
  workflow.enabled = true;
  workflow.command = TAVRO_SOURCE_DIR "/tests/fakes/fake_trace_tool";
  workflow.spec = (root_ / "spec.json").string();
  workflow.actor = "fake";
  std::ofstream(workflow.spec) << R"({"scenario": "annotated"})";
  auto done = materialize_workspace(run_.input());
  ASSERT_TRUE(done) << done.error().to_string();
  for (const char* name :
       {"vorlanix_theme_registry.json", "vorlanix_trace_annotations.jsonl",
        "vorlanix_proposer_context.md", "vorlanix_read_model.json", "vorlanix_manifest_summary.json",
        "vorlanix_trace_rows.json", "vorlanix_optimizer_triples.json", "vorlanix_evidence_refs.json"})
    EXPECT_TRUE(fs::exists(run_.workspace / "state" / name)) << name;
  EXPECT_TRUE(fs::exists(run_.workspace / "vorlanix_workflow_receipt.json"));
  EXPECT_TRUE(fs::exists(run_.run_dir / "vorlanix_workflow_receipts.jsonl"));
}

// A small manifest the reader accepts. Its trace is a single root node without children, which is
// why its trace row has depth 0, child_count 0 and is_leaf true.
Json manifest_value() {
  return parse(R"({"run_id": "vr1", "workflow_name": "annotate", "stop_reason": "done",
                   "spec_hash": "h1", "events": [1, 2],
                   "trace": {"addr": "0", "label": "root", "score": 1, "artifacts": ["a"]}})");
}

TEST_F(Materialize, ManifestReferencesStayInsideTheRunDirectory) {
  fs::create_directories(run_.workspace);
  std::ofstream(root_ / "outside.manifest.json") << manifest_value().dump();
  std::ofstream(run_.run_dir / "inside.manifest.json") << manifest_value().dump();
  fs::create_symlink(root_ / "outside.manifest.json", run_.run_dir / "linked.manifest.json");
  const auto input = run_.input();
  // `found` says whether a manifest is returned and `warned` whether a warning is left. Relative
  // references are looked up from the run directory.
  struct Case {
    std::string reference;
    bool found;
    bool warned;
  } cases[] = {
      {(root_ / "outside.manifest.json").string(), false, true},
      {"../outside.manifest.json", false, true},
      {"linked.manifest.json", false, true},  // the link leaves the run directory
      {"inside.manifest.json", true, false},
      {(run_.run_dir / "inside.manifest.json").string(), true, false},
  };
  for (const Case& c : cases) {
    VorlanixWarnings warnings;
    // The result has two layers: the outer one fails on an error, the inner one is empty when
    // there is no manifest to use. A reference that leaves the run directory is skipped with a
    // warning, so the outer layer still succeeds.
    auto found = read_vorlanix_manifest_from_string(Json(c.reference), run_.workspace, &warnings);
    ASSERT_TRUE(found) << c.reference << ": " << found.error().to_string();
    EXPECT_EQ(found->has_value(), c.found) << c.reference;
    EXPECT_EQ(!warnings.empty(), c.warned) << c.reference;
  }
  auto blank = read_vorlanix_manifest_from_string(Json("  "), run_.workspace, nullptr);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "configuration error: vorlanix manifest path must not be empty");
  auto gone = read_vorlanix_manifest_from_string(Json((run_.run_dir / "gone.json").string()), run_.workspace, nullptr);
  EXPECT_FALSE(gone);  // a missing file inside the run directory fails the round
  // Valid JSON, but an array and not an object. It is an error that names the file, not a skipped
  // reference.
  std::ofstream(run_.run_dir / "odd.json") << "[1]";
  auto odd = read_vorlanix_manifest_from_string(Json("odd.json"), run_.workspace, nullptr);
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().to_string().find("odd.json"), std::string::npos);
}

TEST_F(Materialize, ManifestFromEvidenceIsWrittenSanitized) {
  std::ofstream(root_ / "outside.manifest.json") << manifest_value().dump();
  run_.program.metadata["VORLANIX_MANIFEST"] = (root_ / "outside.manifest.json").string();
  // The program's reference is skipped, and the search goes on to this one under another spelling
  // of the key.
  run_.candidates[0].acceptance_metadata["vorlanixManifestPath"] = "inside.manifest.json";
  Json inside = manifest_value();
  // Only "note" survives into the trace rows; the entry whose key contains "heldout" is dropped.
  inside["trace"]["outputs"] = {{"heldout_note", "x"}, {"note", "y"}};
  // An ofstream creates no directories and fails without throwing, so the run directory must exist
  // before the manifest is written.
  fs::create_directories(run_.run_dir);
  std::ofstream(run_.run_dir / "inside.manifest.json") << inside.dump();
  std::vector<std::string> warnings;
  ASSERT_TRUE(materialize_workspace(run_.input(), &warnings));
  EXPECT_EQ(warnings.size(), 1u);  // the outside reference, skipped
  const Json rows = parse(*platform::read_file(run_.workspace / "state/vorlanix_trace_rows.json"));
  EXPECT_EQ(rows["rows"], parse(R"([{"addr": "0", "artifacts": ["a"], "child_count": 0, "depth": 0,
      "inputs": null, "is_leaf": true, "label": "root", "outputs": {"note": "y"}, "score": 1,
      "signal": null}])"));
  for (const char* name : {"vorlanix_read_model.json", "vorlanix_manifest_summary.json",
                           "vorlanix_optimizer_triples.json", "vorlanix_evidence_refs.json"})
    EXPECT_TRUE(fs::exists(run_.workspace / "state" / name)) << name;
  const Json whole = parse(*platform::read_file(run_.workspace / "state/vorlanix_read_model.json"));
  EXPECT_EQ(whole["schema_version"], "tavro_optimizers.vorlanix_workspace_read_model.v1");

  // The workspace's own manifest wins over the evidence, and a broken one fails the round.
  auto input = run_.input();
  fs::create_directories(input.workspace_dir);
  // The usable manifest still lies in the run directory, so the failure shows that the reader does
  // not fall back to it. Each later write truncates this file, taking it from unparsable text to
  // JSON of the wrong shape and then to a good manifest.
  std::ofstream(input.workspace_dir / kVorlanixWorkspaceManifest) << "{not json";
  auto broken = vorlanix_workspace_read_model_for_proposer(input);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().to_string().find(kVorlanixWorkspaceManifest), std::string::npos);
  std::ofstream(input.workspace_dir / kVorlanixWorkspaceManifest) << R"({"trace": {}})";
  auto shape = vorlanix_workspace_read_model_for_proposer(input);
  ASSERT_FALSE(shape);
  EXPECT_NE(shape.error().to_string().find("does not match the RunManifest shape"), std::string::npos);
  EXPECT_NE(shape.error().to_string().find(kVorlanixWorkspaceManifest), std::string::npos);
  std::ofstream(input.workspace_dir / kVorlanixWorkspaceManifest) << manifest_value().dump();
  auto own = vorlanix_workspace_read_model_for_proposer(input);
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((**own)["summary"]["identity"]["run_id"], "vr1");
}

}  // namespace
}  // namespace tavro_gepa
