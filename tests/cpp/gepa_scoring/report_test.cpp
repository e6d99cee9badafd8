/*
 * Checks the reports built from scored candidates: the frontier snapshot, the overlay of selection
 * authorities, and the per-seed reward rows with their counts. Most tests build candidates from
 * fixtures, run one report function and compare the JSON with a golden value. Others tie two code
 * paths together, requiring seed rows to agree with a frame's artifact metadata and directly
 * written summary texts to match the canonical text of the row trees. Row order, duplicate
 * handling and omitted members are therefore part of what these tests fix.
 */
#include "tavro_gepa/scoring/frontier_report.hpp"

#include <gtest/gtest.h>

#include "scoring_fixtures.hpp"
#include "tavro_gepa/scoring/frame_artifact_metadata.hpp"
#include "tavro_gepa/scoring/seed_rewards.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace scoring_test;
using platform::test_support::parse;

// Training scores whose task id is the row identity, as the rollouts record it.
CandidateRecord scored(std::string id, std::vector<std::pair<std::string, double>> rewards,
                       std::string source = "seed") {
  CandidateRecord c = trained(std::move(id), rewards, source);
  // Coverage is matched on task ids as well as example ids, so the scores need the same ids as the
  // train rows.
  for (RolloutScore& s : c.train_scores) s.task_id = s.example_id;
  return c;
}

// The request only views the candidates and rows through spans, so the caller must keep both alive
// until the report is built. The previous frontier stays unset unless the caller adds it.
FrontierSnapshotRequest request(std::span<const CandidateRecord> candidates,
                                std::span<const Json> train, std::size_t best, std::string reason) {
  FrontierSnapshotRequest r;
  r.candidates = candidates;
  r.train_rows = train;
  r.best_index = best;
  r.reason = std::move(reason);
  return r;
}

// Each candidate solves the row the other fails, so neither dominates and both stay on the
// frontier with a reward of 0.5.
std::vector<CandidateRecord> registry() {
  return {scored("c_seed", {{"e1", 1.0}, {"e2", 0.0}}),
          scored("c_b", {{"e1", 0.0}, {"e2", 1.0}}, "reflector:mutation")};
}

TEST(FrontierSnapshot, GoldenReport) {
  const auto candidates = registry();
  const auto train = rows({"e1", "e2", "e3"});
  // This local variable hides the request helper inside the test. The 0 is the index of the best
  // candidate and the 2 is the generation.
  FrontierSnapshotRequest request{candidates, train, 0, 2, "candidate_accepted", "c_b",
                                  std::set<std::string>{"c_seed", "c_gone"}};
  auto report = frontier_snapshot_value(request);
  ASSERT_TRUE(report) << report.error().to_string();
  // Two of three train rows have a positive reward from some candidate, giving 66.67 percent, and
  // the best candidate alone solves one, giving 33.33. Nobody scored e3, but it still counts in
  // the divisor.
  const Json coverage = parse(R"({"train_row_count": 3, "train_task_id_count": 3,
    "train_example_count": 3, "covered_train_task_id_count": 2,
    "covered_train_task_id_percent": 66.66666666666666, "best_candidate_task_id_count": 1,
    "best_candidate_task_id_coverage_percent": 33.33333333333333,
    "best_candidate_example_count": 1, "best_candidate_example_coverage_percent": 33.33333333333333,
    "covered_train_example_count": 2, "covered_train_example_percent": 66.66666666666666,
    "coverage_semantics": "solved_reward_positive"})");
  // The previous frontier was c_seed and c_gone, so c_b is added, c_gone removed and the size
  // delta is 2 - 2 = 0. Wins and losses count only rows both sides scored: c_b wins e2 and loses
  // e1, and e3 adds nothing. The best candidate compared with itself ties on its two rows. Members
  // come out with c_b before c_seed, the reverse of registry order.
  Json expected = parse(R"({
    "generation": 2, "reason": "candidate_accepted", "changed_candidate_id": "c_b",
    "best_candidate_id": "c_seed", "best_train_reward": 0.5, "candidate_count": 2,
    "frontier_size": 2, "previous_frontier_size": 2, "frontier_size_delta": 0,
    "frontier_added_count": 1, "frontier_removed_count": 1,
    "frontier_added_candidate_ids": ["c_b"], "frontier_removed_candidate_ids": ["c_gone"],
    "train_row_count": 3, "train_task_id_count": 3, "train_task_ids": ["e1", "e2", "e3"],
    "covered_train_task_id_count": 2, "covered_train_task_id_percent": 66.66666666666666,
    "covered_train_task_ids": ["e1", "e2"], "covered_train_example_count": 2,
    "covered_train_example_percent": 66.66666666666666,
    "best_candidate_task_id_coverage_percent": 33.33333333333333,
    "best_candidate_example_count": 1, "best_candidate_example_coverage_percent": 33.33333333333333,
    "coverage_semantics": "solved_reward_positive",
    "frontier": [
      {"candidate_id": "c_b", "parent_id": null, "source": "reflector:mutation", "train_reward": 0.5, "heldout_reward": null},
      {"candidate_id": "c_seed", "parent_id": null, "source": "seed", "train_reward": 0.5, "heldout_reward": null}],
    "members": [
      {"candidate_id": "c_b", "parent_id": null, "source": "reflector:mutation",
       "status": "full_train_evaluated", "train_reward": 0.5, "heldout_reward": null,
       "covered_task_id_count": 1, "covered_task_ids": ["e2"],
       "missing_task_id_count": 2, "missing_task_ids": ["e1", "e3"],
       "covered_example_count": 1, "covered_examples": ["e2"],
       "missing_example_count": 2, "missing_examples": ["e1", "e3"],
       "evaluated_task_id_count": 2, "evaluated_example_count": 2,
       "coverage_semantics": "solved_reward_positive",
       "wins_vs_best": 1, "losses_vs_best": 1, "ties_vs_best": 0,
       "is_best": false, "is_changed": true},
      {"candidate_id": "c_seed", "parent_id": null, "source": "seed",
       "status": "full_train_evaluated", "train_reward": 0.5, "heldout_reward": null,
       "covered_task_id_count": 1, "covered_task_ids": ["e1"],
       "missing_task_id_count": 2, "missing_task_ids": ["e2", "e3"],
       "covered_example_count": 1, "covered_examples": ["e1"],
       "missing_example_count": 2, "missing_examples": ["e2", "e3"],
       "evaluated_task_id_count": 2, "evaluated_example_count": 2,
       "coverage_semantics": "solved_reward_positive",
       "wins_vs_best": 0, "losses_vs_best": 0, "ties_vs_best": 2,
       "is_best": true, "is_changed": false}]})");
  // The nested coverage block repeats several of the top-level figures, so a change to one of
  // those has to be made in both places.
  expected["coverage"] = coverage;
  EXPECT_EQ(*report, expected);
}

TEST(FrontierSnapshot, WithoutPreviousOrBest) {
  auto candidates = registry();
  // The tiny 1e-17 is still above 0 and so counts as solved. The two scores for e2 separate the
  // two uses of a score: any positive one marks the row solved, while the last one is compared.
  candidates[1].train_scores = {{"e1", "e1", 1e-17}, {"e2", "e2", 1.0}, {"e2", "e2", 0.0}};
  const auto train = rows({"e1", "e2"});
  // Index 2 is past the end of a registry of two, which the report takes as having no best
  // candidate.
  auto report = frontier_snapshot_value(request(candidates, train, 2, "proposer_request"));
  ASSERT_TRUE(report);
  // With no previous frontier the size and delta are null, not 0, while the list of added ids is
  // empty instead of naming the whole frontier.
  EXPECT_TRUE((*report)["previous_frontier_size"].is_null());
  EXPECT_TRUE((*report)["frontier_size_delta"].is_null());
  EXPECT_TRUE((*report)["best_candidate_id"].is_null());
  EXPECT_EQ((*report)["frontier_added_candidate_ids"], Json::array());
  EXPECT_EQ((*report)["best_candidate_example_count"], 0);
  // Without a best candidate there is nothing to tie with, so the count is 0 for each member.
  for (const Json& member : (*report)["members"]) EXPECT_EQ(member["ties_vs_best"], 0);

  // Shrinking from three to two gives a negative delta; a row without identity fails.
  // The seed now dominates c_b, so the frontier shrinks from three to one.
  FrontierSnapshotRequest shrinking = request(candidates, train, 1, "generation_complete");
  shrinking.previous_frontier = std::set<std::string>{"c_seed", "c_b", "c_x"};
  auto shrunk = frontier_snapshot_value(shrinking);
  ASSERT_TRUE(shrunk);
  // One member remains of the three named before, so the delta is 1 - 3 = -2. The removed ids
  // include c_x, which is not in the registry at all.
  EXPECT_EQ((*shrunk)["frontier_size_delta"], -2);
  EXPECT_EQ((*shrunk)["frontier_removed_candidate_ids"], parse(R"(["c_b", "c_x"])"));
  // Against c_b as best: 1.0 beats 1e-17 on e1; on e2 the last score 0.0 ties the seed's 0.0,
  // while c_b's earlier 1.0 still counts e2 as solved by the best.
  EXPECT_EQ((*shrunk)["members"][0]["wins_vs_best"], 1);
  EXPECT_EQ((*shrunk)["members"][0]["ties_vs_best"], 1);
  EXPECT_EQ((*shrunk)["best_candidate_example_count"], 2);
  // An empty object has no task_id, and one such row fails the whole report instead of being
  // skipped.
  const std::vector<Json> bad = {Json::object()};
  EXPECT_EQ(frontier_snapshot_value(request(candidates, bad, 0, "x")).error().to_string(),
            "container error: task must include stable task_id");
}

TEST(SelectionAuthorityOverlay, AddsTheResolvedPipeline) {
  const auto candidates = registry();
  platform::artifacts::CandidateIdentitySet identities;
  // Index 1 selects c_b. It is set before the deployment rule that refers to it is applied.
  identities.optimization_selected = 1;
  identities.apply_deployment_rule("optimization_selected", candidates.size());
  std::vector<platform::usage::UsageLedgerRecord> ledger(2);
  // The one priced record equals the 0.25 passed to the overlay, so a sum that skipped the
  // unpriced record would look reconciled. The test demands a null ledger cost and an incomplete
  // status instead.
  ledger[0].cost_usd = 0.25;
  const Json pipeline = parse(R"({"workers": {"rollout": 10}})");
  const Json overlay = selection_authority_overlay(candidates, identities, 2, ledger, true, 0.25, pipeline);
  EXPECT_EQ(overlay["resolved_pipeline"], pipeline);
  EXPECT_EQ(overlay["optimization_selected_candidate"]["id"], "c_b");
  EXPECT_EQ(overlay["cost_authority"]["source"], "manifest");
  // The second ledger record has no cost, so the ledger cost is incomplete.
  EXPECT_EQ(overlay["reconciliation_status"]["status"], "incomplete");
  EXPECT_TRUE(overlay["reconciliation_status"]["authorities"]["usage_ledger"]["cost_usd"].is_null());
}

TEST(SeedRewards, GoldenRowsAndCounts) {
  CandidateRecord c = candidate("c");
  // This frame fills the optional members, so its row shows which of them reach the row's metadata
  // and in what form.
  SensorFrame rich = frame("e1", "candidate_full_train", {{"quality", 1.0}}, 1.0);
  rich.task_id = "t2";
  rich.success_status = "success";
  rich.usage = parse(R"({"prompt_tokens": 3})");
  // Only known parts survive: noise is cut from the summary, and the unknown key other is dropped
  // altogether.
  rich.metadata = JsonObject{{"summary", parse(R"({"reward": 1, "noise": 2})")}, {"other", 1}};
  // The same reference shows up twice in the row, once in the full artifact_refs and once in
  // rollout_trace_artifact_refs, because its kind marks it as a rollout trace payload.
  rich.artifact_refs = {{"traces/r1.json", "rollout_trace_payload", "abc", 10, "run"}};
  // This frame shares the train split, task t2 and example e1 with the one before it. Only one row
  // per such pair is kept, and the first frame wins, so the reward stays 1.0 and not 0.25.
  SensorFrame collision = frame("e1", "seed_full_train", {}, 0.25);
  collision.task_id = "t2";
  SensorFrame plain = frame("e2", "candidate_full_train", {}, 0.0);
  plain.task_id = "t1";
  SensorFrame heldout = frame("e1", "heldout", {}, 0.5, "heldout");
  heldout.task_id = "t1";
  c.sensor_frames = {rich, collision, plain, heldout};
  // No frame supplies a minibatch group, so it is built from these scores. Such rows carry no
  // split or status, since a score records only ids and a reward.
  c.minibatch_scores = {{"e9", "t9", 0.5}};
  c.train_scores = {{"e7", "t7", 1.0}};  // "train" already comes from frames

  const Json rewards = candidate_seed_rewards(c);
  // Rows are sorted by task id, so t1 comes before t2 although its frame was added later. A frame
  // with nothing to keep gives a row without a metadata member.
  EXPECT_EQ(rewards, parse(R"({
    "heldout": [{"seed_id": "t1", "task_id": "t1", "example_id": "e1", "split": "heldout",
                 "evaluation_stage": "heldout", "reward": 0.5, "status": "completed"}],
    "minibatch": [{"seed_id": "t9", "task_id": "t9", "example_id": "e9",
                   "evaluation_stage": "minibatch", "reward": 0.5}],
    "train": [
      {"seed_id": "t1", "task_id": "t1", "example_id": "e2", "split": "train",
       "evaluation_stage": "candidate_full_train", "reward": 0.0, "status": "completed"},
      {"seed_id": "t2", "task_id": "t2", "example_id": "e1", "split": "train",
       "evaluation_stage": "candidate_full_train", "reward": 1.0, "status": "completed",
       "success_status": "success",
       "metadata": {
         "objective_scores": [{"objective": "quality", "value": 1.0, "source": "container",
                               "rationale": null, "metadata": {}}],
         "usage": {"prompt_tokens": 3},
         "artifact_refs": [{"path": "traces/r1.json", "kind": "rollout_trace_payload",
                            "sha256": "abc", "bytes": 10, "retention": "run"}],
         "summary": {"reward": 1},
         "rollout_trace_artifact_refs": [{"path": "traces/r1.json", "kind": "rollout_trace_payload",
                                          "sha256": "abc", "bytes": 10, "retention": "run"}]}}]})"));
  EXPECT_EQ(seed_counts_from_rewards(rewards), parse(R"({"heldout": 1, "minibatch": 1, "train": 2})"));
  // Counting tolerates odd shapes: a value that is not an object gives no groups, and a group that
  // is not an array counts as 0.
  EXPECT_EQ(seed_counts_from_rewards(Json::array()), Json::object());
  EXPECT_EQ(seed_counts_from_rewards(parse(R"({"x": 5})")), parse(R"({"x": 0})"));

  // The old seed_counts value shows that existing members are overwritten, not merged.
  Json value = parse(R"({"candidate_id": "c", "seed_counts": "old"})");
  enrich_candidate_value_with_seed_summaries(value, c);
  EXPECT_EQ(value["seed_rewards"], rewards);
  EXPECT_EQ(value["seed_counts"]["train"], 2);
  // A value that is not an object is left untouched, since it has no place for the new members.
  Json array = Json::array();
  enrich_candidate_value_with_seed_summaries(array, c);
  EXPECT_EQ(array, Json::array());
}

// A frame's seed row keeps of its metadata what the frame's artifact metadata projects of it.
TEST(SeedRewards, RowMetadataKeepsTheArtifactProjections) {
  const char* metadatas[] = {
      R"({})",
      R"({"other": 1})",
      R"({"summary": {"reward": 1, "noise": 2}, "reward_details": {"backend": "b", "x": 1}})",
      R"({"rollout_trace": {"rollout_id": "r", "summary": {"turn_count": 3, "y": 1},
                            "outcome": {"status": "ok"}, "event_history": [1, 2]}})",
      R"({"rollout_trace": "not an object", "summary": 7})",
      // The rows read the projections from the metadata's text, the artifact from its value.
      R"({"rollout_trace": {"summary": "text", "outcome": [1], "task_id": "t",
                            "schema_version": "v", "raw_response": {"summary": {"reward": 9}}}})",
      R"({"reward_details": "x", "summary": [1], "rollout_trace": {"outcome": {"reward": 0.5}}})",
      R"({"rollout_trace": {"a\"b": 1, "rollout_id": "r", "summary": {"reward": 1, "q\"": 2}}})",
      R"({"rollout_trace": {"summary": {"reward\u0041": 1, "reward": 3}, "outcome": {}}})",
      R"({"sum\"mary": 1, "summary": {"reward": 2}, "rollout_trace": {"task_id": "t"}})",
  };
  for (const char* text : metadatas) {
    for (bool with_refs : {false, true}) {
      CandidateRecord c = candidate("c");
      SensorFrame f = frame("e1", "candidate_full_train", {}, 0.5);
      f.metadata = parse(text).get<JsonObject>();
      // The second reference has a different kind, so the comparison also covers picking out the
      // rollout trace references from a mixed list.
      if (with_refs)
        f.artifact_refs = {{"a.json", "rollout_trace_payload", "abc", 10, "run"},
                           {"b.json", "other", "def", 1, "run"}};
      c.sensor_frames = {f};
      const Json row = candidate_seed_rewards(c)["train"][0];
      const Json artifact = artifact_sensor_frame_metadata(f);
      Json expected = Json::object();
      // Only these four projected keys are compared; the artifact metadata may hold others that a
      // seed row does not carry.
      for (const char* key : {"summary", "reward_details", "rollout_trace",
                              "rollout_trace_artifact_refs"})
        if (artifact.contains(key)) expected[key] = artifact[key];
      Json kept = Json::object();
      // The row may lack metadata altogether, which must then match an empty expectation. Its
      // artifact_refs are left out because they are not among the four projected keys.
      if (row.contains("metadata"))
        for (const auto& [key, value] : row["metadata"].items())
          if (key != "artifact_refs") kept[key] = value;
      EXPECT_EQ(kept, expected) << text << " " << with_refs;
    }
  }
}

TEST(SeedRewards, ScoresOnlyAndRowOrder) {
  CandidateRecord c = candidate("c");
  c.train_scores = {{"e1", "t2", 1.0}, {"e2", "t1", 0.0}, {"e1", "t1", 0.5}, {"e1", "t1", 0.25}};
  const Json rewards = candidate_seed_rewards(c);
  // Only train has scores, and groups without rows are absent instead of being written as empty
  // arrays.
  ASSERT_EQ(rewards.size(), 1u);
  std::vector<std::pair<std::string, double>> order;
  for (const Json& r : rewards["train"]) order.emplace_back(r["task_id"].get<std::string>() + "/" +
                                                                r["example_id"].get<std::string>(),
                                                            r["reward"].get<double>());
  // Scores are not deduplicated, and equal rows keep their order.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, double>>{
                       {"t1/e1", 0.5}, {"t1/e1", 0.25}, {"t1/e2", 0.0}, {"t2/e1", 1.0}}));
  // A task_id that is not a string compares like an empty one, so the number 1 equals the empty
  // text.
  EXPECT_TRUE(seed_reward_row_cmp(parse(R"({"task_id": 1})"), parse(R"({"task_id": ""})")) == 0);
  // Where one id is a prefix of the other, the shorter one sorts first.
  EXPECT_TRUE(seed_reward_row_cmp(parse(R"({"task_id": "a"})"), parse(R"({"task_id": "ab"})")) < 0);
}

// The summary's seed texts are written from the candidate without the rows' trees: the same
// bytes as the trees' canonical text, for frames with every member a row keeps, the metadata's
// projections (their keys among the others), texts that need escapes, and rows from scores.
TEST(SeedRewards, SummaryTextsAreTheRowsCanonicalText) {
  std::vector<CandidateRecord> cases;
  // A candidate without frames or scores checks that the directly written texts agree with the
  // trees when there are no groups.
  cases.push_back(candidate("empty"));
  {
    CandidateRecord c = candidate("rich");
    SensorFrame f = frame("e1", "candidate_full_train", {{"quality", 1.0}, {"cost", 0.5}}, 1.0);
    f.task_id = "t2";
    f.success_status = "success";
    f.usage = parse(R"({"prompt_tokens": 3, "a": [1, {"z": null}]})");
    f.actionable_side_info = parse(R"({"hint": "x", "n": 1.5})");
    // The digest is optional, so it has to be given a value before its members can be set through
    // the arrow.
    f.trace_digest = platform::TraceDigest{};
    f.trace_digest->sha256 = "abc";
    f.trace_digest->event_count = 4;
    f.metadata = parse(R"({"summary": {"reward": 1, "noise": 2}, "reward_details":
                           {"backend": "b", "x": 1}, "rollout_trace": {"rollout_id": "r",
                           "summary": {"turn_count": 3}, "outcome": {"status": "ok"}}})")
                     .get<JsonObject>();
    f.artifact_refs = {{"traces/r1.json", "rollout_trace_payload", "abc", 10, "run"},
                       {"b.json", "other", "def", 1, "run"}};
    // The quote, the control byte, the 0xff byte that is not valid UTF-8, and the NaN reward,
    // which JSON numbers cannot hold, are where directly written text could most easily differ
    // from the tree's.
    SensorFrame odd = frame("e\"2\x01", "seed_full_train", {}, std::nan(""));
    odd.task_id = std::string("t\xff\n");
    odd.status = "failed";
    odd.metadata = parse(R"({"rollout_trace": "not an object", "summary": 7})").get<JsonObject>();
    SensorFrame repeat = frame("e1", "seed_full_train", {}, 0.25);  // "train" has t2/e1
    repeat.task_id = "t2";
    SensorFrame heldout = frame("e1", "heldout", {}, 0.5, "heldout");
    // A small negative reward tests the formatting of signs and exponents, as 1e300 does in the
    // next case.
    SensorFrame reference = frame("e3", "parent_minibatch_reference", {}, -1.0e-7);
    c.sensor_frames = {f, odd, repeat, heldout, reference};
    // Repeated e9 entries are both kept, because scores are not deduplicated as frames are, and
    // both must appear in the count.
    c.minibatch_scores = {{"e9", "t9", 0.5}, {"e8", "t9", std::nan("")}, {"e9", "t9", 0.75}};
    c.train_scores = {{"e7", "t7", 1.0}};  // "train" comes from frames
    cases.push_back(c);
  }
  {
    CandidateRecord c = candidate("scores");
    c.train_scores = {{"e1", "t2", 1.0}, {"e2", "t1", 0.0}, {"e1", "t1", 0.5}, {"e1", "t1", 0.25}};
    c.minibatch_scores = {{"b", "a", 1e300}};
    cases.push_back(c);
  }
  for (const CandidateRecord& c : cases) {
    // Texts and trees come from the same candidate by separate paths, so a member added to one
    // path alone fails here.
    const SeedSummaryTexts texts = candidate_seed_summary_texts(c);
    const Json rewards = candidate_seed_rewards(c);
    EXPECT_EQ(texts.rewards, platform::write_canonical(rewards)) << c.candidate_id;
    EXPECT_EQ(texts.counts, platform::write_canonical(seed_counts_from_rewards(rewards)))
        << c.candidate_id;
  }
  // The rich case's train rows keep every member, so the table above tests them all.
  const Json rich = candidate_seed_rewards(cases[1]);
  // Of the three train frames, the repeated t2/e1 is dropped, leaving two. The rich row is first
  // because t2 sorts before the id whose second byte is 0xff, and cases[1] is the rich candidate
  // because the empty one was pushed first.
  ASSERT_EQ(rich["train"].size(), 2u);
  for (const char* key : {"actionable_side_info", "artifact_refs", "objective_scores",
                          "reward_details", "rollout_trace", "rollout_trace_artifact_refs",
                          "summary", "trace_digest", "usage"})
    EXPECT_TRUE(rich["train"][0]["metadata"].contains(key)) << key;
  EXPECT_EQ(rich["train"][0]["success_status"], "success");
}

}  // namespace
}  // namespace tavro_gepa
