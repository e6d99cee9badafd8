#include "tavro_gepa/proposer_workspace/kept_evidence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"
#include "tavro_gepa/proposer_workspace/failure_summary.hpp"
#include "tavro_gepa/proposer_workspace/materialize.hpp"
#include "tavro_gepa/proposer_workspace/reflective.hpp"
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
// candidates the change touched, reading only the frames it added or changed.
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
    std::size_t frames_read;  // frames whose rows were made
    bool annotated = false;   // the round writes the manifest's read model, with one warning
  };
  const Round rounds[] = {
      {"first round", [] {}, 2, 3},
      {"nothing changed", [] {}, 0, 0},
      {"the child gains a visible frame",
       [&] {
         run.candidates[1].sensor_frames.push_back(
             with_trace(frame("sf_c1", "cand_child", "ex_1", "candidate_minibatch", 1.0),
                        "my card was charged twice", "billing", "billing"));
         stamps[1] = next_stamp++;
       },
       1, 1},
      {"the child's status changes", [&] {
         run.candidates[1].status = "accepted";
         stamps[1] = next_stamp++;
       }, 1, 1},
      {"the parent is now the child", [&] { parent_id = "cand_child"; }, 2, 0},
      {"the parent gains a frame, and the seed's second frame changes in place",
       [&] {
         run.candidates[1].sensor_frames.push_back(
             with_trace(frame("sf_c2", "cand_child", "ex_2", "parent_minibatch_reference", 0.0),
                        "reset my password", "account", "billing"));
         run.candidates[0].sensor_frames[1].reward = 0.5;
         stamps[0] = next_stamp++;
         stamps[1] = next_stamp++;
       },
       2, 2},
      {"the seed is the parent again as it gains a frame",
       [&] {
         parent_id = "cand_seed";
         run.candidates[0].sensor_frames.push_back(
             with_trace(frame("sf_4", "cand_seed", "ex_4", "candidate_minibatch", 1.0),
                        "where is my parcel", "shipping", "shipping"));
         stamps[0] = next_stamp++;
       },
       2, 1},
      {"a new candidate with a frame whose trace is in the run directory",
       [&] {
         parent_id = "cand_child";
         CandidateRecord third = run.candidates[1];
         third.candidate_id = "cand_third";
         third.parent_id = "cand_child";
         third.sensor_frames = {frame("sf_3", "cand_third", "ex_3", "reflection", 0.5)};
         run.candidates.push_back(third);
         stamps.push_back(next_stamp++);
       },
       3, 1},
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
         JsonObject metadata = run.candidates[2].sensor_frames[0].metadata.value();
         metadata["vorlanixManifestPath"] = "inside.manifest.json";
         run.candidates[2].sensor_frames[0].metadata = metadata;
         stamps[1] = next_stamp++;
         stamps[2] = next_stamp++;
       },
       2, 1, true},
      {"nothing changed after the manifest", [] {}, 0, 0, true},
      {"the reflection pool is named",
       [&] { pools = parse(R"({"reflection": {"task_ids": ["task_ex_1", "task_ex_3"]}})"); }, 3,
       4, true},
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
    const std::size_t frames_before = keep.frame_rows_made();
    std::vector<std::string> kept_warnings;
    ASSERT_TRUE(materialize_workspace(input, &kept_warnings));
    EXPECT_EQ(keep.made() - made_before, round.made);
    EXPECT_EQ(keep.frame_rows_made() - frames_before, round.frames_read);
    EXPECT_EQ(kept_warnings, fresh_warnings);
    EXPECT_EQ(fresh.contains("state/vorlanix_read_model.json"), round.annotated);
    EXPECT_EQ(fresh_warnings.size(), round.annotated ? 1u : 0u);
    const auto kept = workspace_files(run.workspace);
    ASSERT_EQ(kept.size(), fresh.size());
    for (const auto& [path, text] : fresh) EXPECT_EQ(kept.at(path), text) << path;
  }
}

// The keep holds at most its bound in bytes: it keeps the first candidates in registry order
// whose rows fit, and a round makes the rows of the others again from their frames, each the
// very row it made before, so every round writes the files a round without a keep writes.
TEST(KeptEvidence, TheKeepHoldsAtMostItsBoundAndMakesTheRestAgainAlike) {
  const fs::path root = platform::test_support::make_temp_dir("ws_kept_bound");
  WorkspaceRun run(root);
  CandidateRecord third = run.candidates[1];
  third.candidate_id = "cand_third";
  third.sensor_frames = {
      with_trace(frame("sf_t1", "cand_third", "ex_1", "candidate_minibatch", 1.0),
                 "my card was charged twice", "billing", "billing"),
      with_trace(frame("sf_t2", "cand_third", "ex_2", "candidate_minibatch", 0.0),
                 "reset my password", "account", "billing")};
  run.candidates.push_back(third);
  const std::vector<std::uint64_t> stamps = {1, 2, 3};
  auto kept_input = [&](ProposerEvidenceKeep& keep) {
    auto input = run.input();
    input.candidate_stamps = stamps;
    input.evidence_keep = &keep;
    return input;
  };
  // Each candidate's rows as texts, for comparing the rows of two rounds without holding them.
  auto row_texts = [](const std::vector<std::shared_ptr<const KeptCandidateEvidence>>& evidence) {
    std::vector<std::string> out;
    for (const auto& candidate : evidence)
      for (const auto& row : candidate->rows)
        out.push_back(row->example_text + "|" + row->rollout_row_text + "|" + row->frame_id + "|" +
                      (row->reflective ? row->reflective->id : "-") + "|" +
                      platform::write_canonical(row->example_row));
    return out;
  };
  std::vector<std::size_t> bytes;
  {
    ProposerEvidenceKeep unbounded(std::numeric_limits<std::size_t>::max());
    for (const auto& evidence : unbounded.round(kept_input(unbounded)))
      bytes.push_back(evidence->bytes);
  }
  ASSERT_EQ(bytes.size(), 3u);
  ASSERT_TRUE(materialize_workspace(run.input()));
  const auto fresh = workspace_files(run.workspace);
  struct Case {
    const char* name;
    std::size_t bound;
    std::size_t kept;         // bytes kept after a round
    std::size_t made;         // candidates' rows made again by the second round
    std::size_t frames_read;  // frames read again by the second round
  };
  const Case cases[] = {
      {"nothing fits", bytes[0] - 1, 0, 3, 5},
      {"the seed fits", bytes[0], bytes[0], 2, 2},
      {"the seed and the child fit", bytes[0] + bytes[1], bytes[0] + bytes[1], 1, 2},
      {"everything fits", bytes[0] + bytes[1] + bytes[2], bytes[0] + bytes[1] + bytes[2], 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProposerEvidenceKeep keep(c.bound);
    std::vector<std::string> first;
    {
      const auto input = kept_input(keep);
      const std::shared_ptr<const RoundRows> held = kept_round_rows(input);
      ASSERT_TRUE(materialize_workspace(input));
      first = row_texts(held->evidence);
    }
    EXPECT_EQ(keep.kept_bytes(), c.kept);
    EXPECT_LE(keep.kept_bytes(), c.bound);
    EXPECT_EQ(workspace_files(run.workspace), fresh);
    const std::size_t made_before = keep.made();
    const std::size_t frames_before = keep.frame_rows_made();
    const auto input = kept_input(keep);
    const std::shared_ptr<const RoundRows> held = kept_round_rows(input);
    ASSERT_TRUE(materialize_workspace(input));
    EXPECT_EQ(keep.made() - made_before, c.made);
    EXPECT_EQ(keep.frame_rows_made() - frames_before, c.frames_read);
    EXPECT_EQ(keep.kept_bytes(), c.kept);
    EXPECT_EQ(row_texts(held->evidence), first);
    EXPECT_EQ(workspace_files(run.workspace), fresh);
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
    EXPECT_EQ(rows.example_rows.to_json(), proposer_examples_read_model(fresh));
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
  EXPECT_NE(changed->example_rows.to_json(), again->example_rows.to_json());
  expect_fresh_rows(*changed);
}

// Held rows serve a later call without a walk of the candidates only while its input names the
// same round: a call that differs in any one name the rows depend on, with every stamp the
// same, gets the rows a round without a keep reads.
TEST(KeptEvidence, HeldRowsServeOnlyACallThatNamesTheSameRound) {
  const fs::path root = platform::test_support::make_temp_dir("ws_kept_round_names");
  WorkspaceRun run(root);
  const std::vector<std::uint64_t> stamps = {1, 2};
  ProposerEvidenceKeep keep;
  auto kept = [&](CodexProposerInput input) {
    input.candidate_stamps = stamps;
    input.evidence_keep = &keep;
    return input;
  };
  const std::shared_ptr<const RoundRows> held = kept_round_rows(kept(run.input()));
  ASSERT_TRUE(held);
  const std::size_t made = keep.made();
  EXPECT_EQ(kept_round_rows(kept(run.input())), held) << "an equal input";
  EXPECT_EQ(kept_round_evidence(kept(run.input())), held->evidence);
  EXPECT_EQ(keep.made(), made);

  struct Case {
    const char* name;
    std::function<void(CodexProposerInput&)> change;
    std::function<void()> undo = [] {};
  };
  const Case cases[] = {
      {"the parent",
       [&](CodexProposerInput& in) {
         in.parent_candidate_id = "cand_child";
         in.parent = &run.candidates[1];
       }},
      {"a candidate's id", [&](CodexProposerInput&) { run.candidates[1].candidate_id = "cand_new"; },
       [&] { run.candidates[1].candidate_id = "cand_child"; }},
      {"the reflection pool",
       [&](CodexProposerInput& in) {
         in.task_pool_rows = parse(R"({"reflection": {"task_ids": ["task_ex_1"]}})");
       }},
      {"the heldout split", [&](CodexProposerInput&) { run.config.taskset.heldout_split = "train"; },
       [&] { run.config.taskset.heldout_split = "test"; }},
      {"the policy model", [&](CodexProposerInput&) { run.config.policy.model = "other-model"; },
       [&, model = run.config.policy.model] { run.config.policy.model = model; }},
      {"the target modules",
       [&](CodexProposerInput&) { run.config.candidate.target_modules = {"system_prompt", "x"}; },
       [&] { run.config.candidate.target_modules = {"system_prompt"}; }},
      {"the workspace", [&](CodexProposerInput& in) { in.workspace_dir = root / "elsewhere" / "a"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<const RoundRows> before = kept_round_rows(kept(run.input()));
    auto fresh = run.input();
    c.change(fresh);
    const std::shared_ptr<const RoundRows> rows = kept_round_rows(kept(fresh));
    ASSERT_TRUE(rows);
    EXPECT_NE(rows.get(), before.get());
    EXPECT_EQ(kept_round_evidence(kept(fresh)), rows->evidence);
    EXPECT_EQ(rows->example_rows.to_json(), proposer_examples_read_model(fresh));
    EXPECT_EQ(rows->rollout_rows(), rollouts_read_model(fresh));
    ASSERT_EQ(rows->evidence.size(), fresh.candidates.size());
    for (std::size_t i = 0; i < fresh.candidates.size(); ++i) {
      for (const auto& row : rows->evidence[i]->rows) {
        if (row->reflective) {
          const auto& frames = fresh.candidates[i].sensor_frames;
          const auto frame = std::ranges::find(frames, row->frame_id, &SensorFrame::sensor_frame_id);
          ASSERT_NE(frame, frames.end());
          EXPECT_EQ(row->frame_digest, frame_text_digest(*frame));
          EXPECT_EQ(row->reflective->id,
                    reflective_frame_value(fresh, fresh.candidates[i], *frame).at("frame_id"));
        }
      }
    }
    c.undo();
  }
}

// A round's failure summary is summed from its candidates' kept tallies: at each of a run of
// rounds, under either literal policy, it is the summary of the whole read of the round's
// examples, and only the candidates whose rows changed are tallied again. The wins and losses
// of several candidates tie on their keys and outnumber what the summary lists, and one
// candidate's rows name another's id. Its repair hints, read from its parent's rows alone,
// are those of the whole read too, the parent's tying rows in the same order.
TEST(KeptEvidence, ARoundsFailureSummaryIsTheWholeReadsAndTalliesOnlyWhatChanged) {
  for (const bool forbid : {false, true}) {
    SCOPED_TRACE(forbid ? "bucketed answers" : "literal answers");
    const fs::path root =
        platform::test_support::make_temp_dir(forbid ? "ws_kept_tally_b" : "ws_kept_tally_l");
    WorkspaceRun run(root);
    if (forbid)
      run.program.metadata["task_info"] = parse(R"({"output_space": {"kind": "free text"}})");
    std::vector<std::uint64_t> stamps = {1, 2};
    std::string parent_id = "cand_seed";
    std::uint64_t next_stamp = 3;
    // A candidate whose frames tie with each other's and the seed's on stage, seed and example.
    auto many = [&](std::string id, std::string frame_candidate, int count) {
      CandidateRecord c = run.candidates[1];
      c.candidate_id = id;
      c.sensor_frames.clear();
      for (int i = 0; i < count; ++i)
        c.sensor_frames.push_back(with_trace(
            frame(id + "_sf" + std::to_string(i), frame_candidate, "ex_" + std::to_string(i % 3),
                  "seed_full_train", i % 4 == 0 ? 1.0 : 0.25 * (i % 3)),
            "ticket " + std::to_string(i), i % 2 ? "billing" : "Refund of 12 dollars",
            i % 5 ? "account" : "billing"));
      run.candidates.push_back(c);
      stamps.push_back(next_stamp++);
    };
    struct Round {
      const char* name;
      std::function<void()> change;
      std::size_t tallied;
    };
    const Round rounds[] = {
        {"first round", [] {}, 2},
        {"nothing changed", [] {}, 0},
        {"a candidate with more wins and losses than are listed", [&] {
           many("cand_many", "cand_many", 130);
         }, 1},
        {"a second one tying with it", [&] { many("cand_more", "cand_more", 110); }, 1},
        {"the parent is now the first of them", [&] { parent_id = "cand_many"; }, 2},
        {"the seed gains a frame",
         [&] {
           run.candidates[0].sensor_frames.push_back(
               with_trace(frame("sf_4", "cand_seed", "ex_0", "seed_full_train", 0.0),
                          "where is my parcel", "shipping", "billing"));
           stamps[0] = next_stamp++;
         },
         1},
        {"a candidate whose rows name the seed", [&] { many("cand_alias", "cand_seed", 6); }, 1},
    };
    ProposerEvidenceKeep keep;
    std::map<const KeptCandidateEvidence*, std::shared_ptr<const FailureTally>> tallied_before;
    std::vector<std::shared_ptr<const KeptCandidateEvidence>> held;  // keeps the addresses apart
    for (const Round& round : rounds) {
      SCOPED_TRACE(round.name);
      round.change();
      auto input = run.input();
      input.parent_candidate_id = parent_id;
      for (const CandidateRecord& c : run.candidates)
        if (c.candidate_id == parent_id) input.parent = &c;
      const Json whole = proposer_failure_summary_read_model(input, proposer_examples_read_model(input));
      // The hints read the parent's rows of the same examples, ties between them included.
      const Json whole_hints =
          proposer_repair_hints_read_model(input, proposer_examples_read_model(input));
      EXPECT_EQ(round_repair_hints_read_model(input), whole_hints) << "without a keep";
      input.candidate_stamps = stamps;
      input.evidence_keep = &keep;
      const std::shared_ptr<const RoundRows> rows = kept_round_rows(input);
      ASSERT_TRUE(rows);
      EXPECT_EQ(*shared_failure_summary_read_model(input), whole);
      EXPECT_EQ(round_repair_hints_read_model(input), whole_hints);
      std::size_t tallied = 0;
      std::map<const KeptCandidateEvidence*, std::shared_ptr<const FailureTally>> tallies;
      for (const auto& evidence : rows->evidence) {
        bool made = false;
        const auto tally = evidence->failure_tally(forbid, [&] {
          made = true;
          return FailureTally{};
        });
        EXPECT_FALSE(made) << "the round did not tally a candidate";
        if (const auto found = tallied_before.find(evidence.get()); found != tallied_before.end())
          EXPECT_EQ(tally, found->second) << "an unchanged candidate tallied again";
        else
          ++tallied;
        tallies.emplace(evidence.get(), tally);
        held.push_back(evidence);
      }
      EXPECT_EQ(tallied, round.tallied);
      tallied_before = std::move(tallies);
    }
  }
}

// A round's examples are its candidates' kept rows walked in place, not copies of them: a
// candidate whose rows did not change hands the next round the very rows it handed the last,
// so a round copies only what a changed candidate adds.
TEST(KeptEvidence, ARoundsExamplesAreItsCandidatesKeptRowsInPlace) {
  const fs::path root = platform::test_support::make_temp_dir("ws_kept_rows_in_place");
  WorkspaceRun run(root);
  std::vector<std::uint64_t> stamps = {1, 2};
  ProposerEvidenceKeep keep;
  auto kept_input = [&] {
    auto input = run.input();
    input.candidate_stamps = stamps;
    input.evidence_keep = &keep;
    return input;
  };
  // Where each of the round's examples lies: (candidate's place, row's place), or none.
  auto places = [](const RoundRows& rows) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const Json& row : rows.example_rows) {
      std::pair<std::size_t, std::size_t> at{rows.evidence.size(), 0};
      for (std::size_t c = 0; c < rows.evidence.size(); ++c)
        for (std::size_t r = 0; r < rows.evidence[c]->rows.size(); ++r)
          if (&row == &rows.evidence[c]->rows[r]->example_row) at = {c, r};
      out.push_back(at);
    }
    return out;
  };

  const std::shared_ptr<const RoundRows> first = kept_round_rows(kept_input());
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->example_rows.empty());
  for (const auto& [candidate, row] : places(*first))
    EXPECT_LT(candidate, first->evidence.size()) << "a row copied out of its candidate's rows";

  run.candidates[1].sensor_frames.push_back(
      with_trace(frame("sf_c1", "cand_child", "ex_1", "candidate_minibatch", 0.0),
                 "my card was charged twice", "billing", "refunds"));
  stamps[1] = 3;
  const std::shared_ptr<const RoundRows> second = kept_round_rows(kept_input());
  ASSERT_NE(second, first);
  ASSERT_EQ(second->evidence[0], first->evidence[0]);
  ASSERT_NE(second->evidence[1], first->evidence[1]);
  // The unchanged candidate's rows, in the order each round walks them.
  std::vector<const Json*> before, after;
  for (const auto& [candidate, row] : places(*first))
    if (candidate == 0) before.push_back(&first->evidence[0]->rows[row]->example_row);
  for (const auto& [candidate, row] : places(*second)) {
    ASSERT_LT(candidate, second->evidence.size()) << "a row copied out of its candidate's rows";
    if (candidate == 0) after.push_back(&second->evidence[0]->rows[row]->example_row);
  }
  EXPECT_FALSE(after.empty());
  EXPECT_EQ(after, before) << "the unchanged candidate's rows were not the ones kept";
  auto fresh = run.input();
  EXPECT_EQ(second->example_rows.to_json(), proposer_examples_read_model(fresh));
  // Each candidate's rows name its own id, so the round ordered candidates, not every row.
  EXPECT_TRUE(second->candidate_order.has_value());
}

// The reflective frames a round writes are the first 80 by frame id of the whole run, equal ids
// in registry order: the kept road picks them and writes their kept texts as a round without a
// keep sorts and writes them all, and a frame's reflective frame is shared while its candidate
// is unchanged, its text kept while it is among those the last round wrote.
TEST(KeptEvidence, TheFirstReflectiveFramesAreThoseAFreshRoundWrites) {
  const fs::path root = platform::test_support::make_temp_dir("ws_kept_frames");
  WorkspaceRun run(root);
  // Nine candidates of ten frames in reverse id order, frames in reverse id order within each:
  // the 80th and 81st frames by id are two of "cand_07" with the same id, the later of which
  // (in registry order) falls out.
  run.candidates.clear();
  std::vector<std::uint64_t> stamps;
  for (int c = 8; c >= 0; --c) {
    CandidateRecord candidate;
    const std::string id = "cand_0" + std::to_string(c);
    candidate.candidate_id = id;
    candidate.status = "registered";
    candidate.payload.fields["system_prompt"] = "prompt " + id;
    for (int f = 9; f >= 0; --f) {
      const std::string example = "ex_" + std::to_string(c) + "_" + std::to_string(f);
      candidate.sensor_frames.push_back(
          with_trace(frame("sf_" + std::to_string(f), id, example, "reflection", f % 2),
                     "text of " + example, "billing", f % 3 == 0 ? "billing" : "account"));
    }
    if (c == 7) {
      SensorFrame twin = candidate.sensor_frames.front();  // "sf_9", a second time
      twin.example_id = "ex_twin";
      candidate.sensor_frames.push_back(twin);
    }
    run.candidates.push_back(candidate);
    stamps.push_back(static_cast<std::uint64_t>(10 - c));
  }
  ProposerEvidenceKeep keep;
  auto kept_input = [&] {
    auto input = run.input();
    input.parent_candidate_id = "cand_00";
    input.parent = &run.candidates.back();
    input.candidate_stamps = stamps;
    input.evidence_keep = &keep;
    return input;
  };
  auto expect_fresh = [&] {
    auto fresh = kept_input();
    fresh.candidate_stamps = {};
    fresh.evidence_keep = nullptr;
    const Json expected = reflective_frames_read_model(fresh);
    EXPECT_EQ(expected.at("frame_count"), 80);
    const auto input = kept_input();
    EXPECT_EQ(reflective_frames_read_model(input), expected);
    EXPECT_EQ(reflective_frames_text(input).text, platform::write_pretty(expected));
    return expected;
  };
  const Json first = expect_fresh();
  const Json& last = first.at("frames").back();
  EXPECT_EQ(last.at("candidate_id"), "cand_07");
  EXPECT_EQ(last.at("evidence").at("example_id"), "ex_7_9");

  const auto evidence = keep.round(kept_input());
  EXPECT_EQ(keep.round(kept_input())[1]->rows[0]->reflective, evidence[1]->rows[0]->reflective)
      << "made again for the same rows";
  // A keep holds the texts of the frames the last round wrote, and only those.
  {
    ProposerEvidenceKeep texts;
    std::size_t made = 0;
    auto make = [&](std::size_t) {
      ++made;
      return GuardedText{"text " + std::to_string(made)};
    };
    const auto& a = evidence[1]->rows[0]->reflective;
    const auto& b = evidence[1]->rows[1]->reflective;
    const auto& c = evidence[2]->rows[0]->reflective;
    const auto ab = texts.reflective_texts({a, b}, make);
    EXPECT_EQ(made, 2u);
    const auto bc = texts.reflective_texts({b, c}, make);
    EXPECT_EQ(made, 3u);
    EXPECT_EQ(bc[0], ab[1]);
    const auto a_again = texts.reflective_texts({a}, make);
    EXPECT_EQ(made, 4u) << "kept past the round after the last that wrote it";
    EXPECT_EQ(a_again[0]->text, "text 4");
  }

  // A changed candidate's frames are made and written again; the others' frames stay.
  run.candidates[1].sensor_frames[0].reward = 0.25;
  stamps[1] = 100;
  const Json changed = expect_fresh();
  EXPECT_TRUE(changed != first);
  const auto again = keep.round(kept_input());
  EXPECT_NE(again[1], evidence[1]);
  EXPECT_EQ(again[2], evidence[2]);
  EXPECT_EQ(again[2]->rows[0]->reflective, evidence[2]->rows[0]->reflective);

  // A candidate that only becomes the parent keeps its reflective frames; its example rows say it
  // is the parent now, as a round without a keep writes them.
  auto as_parent = kept_input();
  as_parent.parent_candidate_id = "cand_02";
  as_parent.parent = &run.candidates[6];
  const auto flipped = keep.round(as_parent);
  EXPECT_NE(flipped[6], again[6]);
  EXPECT_TRUE(flipped[6]->is_parent);
  EXPECT_EQ(flipped[6]->rows[0]->reflective, again[6]->rows[0]->reflective);
  EXPECT_EQ(flipped[2], again[2]);
  auto fresh = as_parent;
  fresh.candidate_stamps = {};
  fresh.evidence_keep = nullptr;
  EXPECT_TRUE(shared_examples_read_model(as_parent)->to_json() ==
              proposer_examples_read_model(fresh));
  EXPECT_TRUE(*shared_rollouts_read_model(as_parent) == rollouts_read_model(fresh));
}

// A row or frame that holds a blocked term is refused by the kept road with the error of a round
// without a keep, in the round that first holds it and in the next, whose texts are kept.
TEST(KeptEvidence, AKeptTextWithABlockedTermIsRefusedAsAFreshRoundRefusesIt) {
  const fs::path root = platform::test_support::make_temp_dir("ws_kept_leak");
  WorkspaceRun run(root);
  run.candidates[1].sensor_frames.push_back(
      with_trace(frame("sf_c1", "cand_child", "ex_1", "candidate_minibatch", 0.0),
                 "ask the Pareto_Front desk", "billing", "refunds"));
  const std::vector<std::uint64_t> stamps = {1, 2};
  ProposerEvidenceKeep keep;
  const auto fresh = materialize_workspace(run.input());
  ASSERT_FALSE(fresh);
  EXPECT_NE(fresh.error().to_string().find("contains blocked term \"pareto_front\""),
            std::string::npos)
      << fresh.error().to_string();
  for (int round = 0; round < 2; ++round) {
    auto input = run.input();
    input.candidate_stamps = stamps;
    input.evidence_keep = &keep;
    const auto kept = materialize_workspace(input);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().to_string(), fresh.error().to_string());
  }
  EXPECT_EQ(keep.made(), 2u);
}

}  // namespace
}  // namespace tavro_gepa
