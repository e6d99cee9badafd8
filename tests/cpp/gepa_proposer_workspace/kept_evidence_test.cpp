#include "tavro_gepa/proposer_workspace/kept_evidence.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"
#include "tavro_gepa/proposer_workspace/failure_summary.hpp"
#include "tavro_gepa/proposer_workspace/materialize.hpp"
#include "tavro_gepa/proposer_workspace/workspace_files.hpp"
#include "workspace_fixture.hpp"

namespace tavro_gepa {
namespace {

namespace fs = std::filesystem;
namespace platform = tavro_optimizer_platform;
using test::frame;
using test::parse;
using test::with_trace;
using test::WorkspaceRun;

// Every file of the workspace by path, the pack manifest included.
std::map<std::string, std::string> workspace_files(const fs::path& workspace) {
  std::vector<Json> files;
  EXPECT_TRUE(collect_workspace_files(workspace, workspace, files));
  std::map<std::string, std::string> out;
  for (const Json& f : files) {
    const std::string path = f.at("path").get<std::string>();
    out[path] = platform::read_file(workspace / path).value_or("<unreadable>");
  }
  return out;
}

// A run of rounds, each after a change to the registry: every round materialized from the keep
// writes the very files a round without one writes, and the keep makes the rows of exactly the
// candidates the change touched.
TEST(KeptEvidence, EachRoundWritesWhatAFreshRoundWritesAndRendersOnlyWhatChanged) {
  const fs::path root = platform::test_support::make_temp_dir("ws_kept_evidence");
  WorkspaceRun run(root);
  std::vector<std::uint64_t> stamps = {1, 2};
  std::string parent_id = "cand_seed";
  Json pools = Json::object();
  std::uint64_t next_stamp = 3;
  struct Round {
    const char* name;
    std::function<void()> change;
    std::size_t made;
    bool annotated = false;  // the round writes the manifest's read model, with one warning
  };
  const Round rounds[] = {
      {"first round", [] {}, 2},
      {"nothing changed", [] {}, 0},
      {"the child gains a visible frame",
       [&] {
         run.candidates[1].sensor_frames.push_back(
             with_trace(frame("sf_c1", "cand_child", "ex_1", "candidate_minibatch", 1.0),
                        "my card was charged twice", "billing", "billing"));
         stamps[1] = next_stamp++;
       },
       1},
      {"the child's status changes", [&] {
         run.candidates[1].status = "accepted";
         stamps[1] = next_stamp++;
       }, 1},
      {"the parent is now the child", [&] { parent_id = "cand_child"; }, 2},
      {"a new candidate with a frame whose trace is in the run directory",
       [&] {
         CandidateRecord third = run.candidates[1];
         third.candidate_id = "cand_third";
         third.parent_id = "cand_child";
         third.sensor_frames = {frame("sf_3", "cand_third", "ex_3", "reflection", 0.5)};
         run.candidates.push_back(third);
         stamps.push_back(next_stamp++);
       },
       1},
      {"the child names a manifest outside the run directory, the third one inside it",
       [&] {
         const Json manifest = parse(R"({"run_id": "vr1", "workflow_name": "annotate",
             "stop_reason": "done", "spec_hash": "h1", "events": [1],
             "trace": {"addr": "0", "label": "root", "score": 1}})");
         fs::create_directories(run.run_dir);
         std::ofstream(run.run_dir / "inside.manifest.json") << manifest.dump();
         std::ofstream(root / "outside.manifest.json") << manifest.dump();
         run.candidates[1].acceptance_metadata["vorlanix_manifest"] =
             (root / "outside.manifest.json").string();
         run.candidates[2].sensor_frames[0].metadata["vorlanixManifestPath"] =
             "inside.manifest.json";
         stamps[1] = next_stamp++;
         stamps[2] = next_stamp++;
       },
       2, true},
      {"nothing changed after the manifest", [] {}, 0, true},
      {"the reflection pool is named",
       [&] { pools = parse(R"({"reflection": {"task_ids": ["task_ex_1", "task_ex_3"]}})"); }, 3,
       true},
  };
  ProposerEvidenceKeep keep;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    round.change();
    auto input = run.input();
    input.parent_candidate_id = parent_id;
    input.parent = parent_id == "cand_seed" ? &run.candidates[0] : &run.candidates[1];
    input.task_pool_rows = pools;
    std::vector<std::string> fresh_warnings;
    ASSERT_TRUE(materialize_workspace(input, &fresh_warnings));
    const auto fresh = workspace_files(run.workspace);
    input.candidate_stamps = stamps;
    input.evidence_keep = &keep;
    const std::size_t made_before = keep.made();
    std::vector<std::string> kept_warnings;
    ASSERT_TRUE(materialize_workspace(input, &kept_warnings));
    EXPECT_EQ(keep.made() - made_before, round.made);
    EXPECT_EQ(kept_warnings, fresh_warnings);
    EXPECT_EQ(fresh.contains("state/vorlanix_read_model.json"), round.annotated);
    EXPECT_EQ(fresh_warnings.size(), round.annotated ? 1u : 0u);
    const auto kept = workspace_files(run.workspace);
    ASSERT_EQ(kept.size(), fresh.size());
    for (const auto& [path, text] : fresh) EXPECT_EQ(kept.at(path), text) << path;
  }
}

// A round's rows are put together once while it holds them, however many read models read
// them, and again for a round whose candidates' rows changed; they are not kept past their
// last holder, and read as a round without a keep reads them.
TEST(KeptEvidence, ARoundPutsItsRowsTogetherOnceWhileItHoldsThem) {
  const fs::path root = platform::test_support::make_temp_dir("ws_kept_round_rows");
  WorkspaceRun run(root);
  std::vector<std::uint64_t> stamps = {1, 2};
  ProposerEvidenceKeep keep;
  auto kept_input = [&] {
    auto input = run.input();
    input.candidate_stamps = stamps;
    input.evidence_keep = &keep;
    return input;
  };
  auto expect_fresh_rows = [&](const RoundRows& rows) {
    const auto fresh = run.input();
    EXPECT_EQ(rows.rollout_rows(), rollouts_read_model(fresh));
    EXPECT_EQ(rows.rollout_row_count, rollouts_read_model(fresh).size());
    EXPECT_EQ(rows.example_rows, proposer_examples_read_model(fresh));
  };

  std::weak_ptr<const RoundRows> first;
  {
    const auto input = kept_input();
    const std::shared_ptr<const RoundRows> held = kept_round_rows(input);
    ASSERT_TRUE(held);
    first = held;
    ASSERT_TRUE(materialize_workspace(input));
    EXPECT_EQ(shared_examples_read_model(input).get(), &held->example_rows);
    EXPECT_EQ(shared_rollouts_read_model(input).get(), &held->rollout_rows());
    EXPECT_EQ(keep.rows_made(), 1u);
    expect_fresh_rows(*held);
    // What is derived from the rows is made once with them too.
    const std::shared_ptr<const Json> summary = shared_failure_summary_read_model(input);
    EXPECT_EQ(shared_failure_summary_read_model(input), summary);
    const auto fresh = run.input();
    EXPECT_EQ(*summary,
              proposer_failure_summary_read_model(fresh, proposer_examples_read_model(fresh)));
  }
  EXPECT_TRUE(first.expired()) << "kept past the round that held them";

  const auto input = kept_input();
  const std::shared_ptr<const RoundRows> again = kept_round_rows(input);
  EXPECT_EQ(keep.rows_made(), 2u);
  run.candidates[1].sensor_frames.push_back(
      with_trace(frame("sf_c1", "cand_child", "ex_1", "candidate_minibatch", 0.0),
                 "my card was charged twice", "billing", "refunds"));
  stamps[1] = 3;
  const std::shared_ptr<const RoundRows> changed = kept_round_rows(kept_input());
  EXPECT_EQ(keep.rows_made(), 3u);
  EXPECT_NE(changed, again);
  EXPECT_NE(changed->example_rows, again->example_rows);
  expect_fresh_rows(*changed);
}

}  // namespace
}  // namespace tavro_gepa
