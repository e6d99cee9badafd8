/*
 * Tests how a run's candidates, scores, sensor frames and traces become the JSON documents a
 * proposer reads. A visibility rule picks the frames, these become rollout rows, and sorted
 * examples, a failure summary and repair hints follow from such rows. The summary and hint tests
 * feed hand-made rows straight in, so that caps, ordering and odd types can be set exactly, while
 * others start from a run with candidates changed in place. Sizes of documents are asserted as
 * exact numbers, so adding or dropping a member means updating the count here. Malformed input is
 * expected to fall back to a default and not to throw.
 */
#include <gtest/gtest.h>

#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"
#include "tavro_gepa/proposer_workspace/failure_summary.hpp"
#include "tavro_gepa/proposer_workspace/metadata.hpp"
#include "tavro_gepa/proposer_workspace/readme.hpp"
#include "tavro_gepa/proposer_workspace/reflective.hpp"
#include "tavro_gepa/proposer_workspace/vorlanix.hpp"
#include "workspace_fixture.hpp"

namespace tavro_gepa {
namespace {

namespace fs = std::filesystem;
using test::frame;
using test::parse;
namespace platform = tavro_optimizer_platform;
using test::WorkspaceRun;

// GoogleTest builds a new fixture object for each test, so changes to run_ do not carry over. The
// members depend on their declaration order: root_ is read from temp_, and run_ is built from
// root_. Tests that need different candidates or settings create another WorkspaceRun in a
// subdirectory of root_.
class ReadModels : public ::testing::Test {
 protected:
  platform::test_support::TempDir temp_{"ws_models"};  // removed after the run below
  fs::path root_ = temp_.path();
  WorkspaceRun run_{root_};
};

// A frame has to pass on stage, split and task alike. Stage names match exactly, so "Reflection"
// is refused where "reflection" is admitted, and a visible stage does not rescue a frame from the
// heldout split.
TEST_F(ReadModels, VisibilityRule) {
  auto input = run_.input();
  struct Case {
    const char* stage;
    const char* split;
    const char* task;
    bool visible;
  } cases[] = {
      {"reflection", "train", "t1", true},
      {"seed_full_train", "train", "t1", true},
      {"candidate_minibatch", "train", "t1", true},
      {"parent_minibatch_reference", "train", "t1", true},
      {"heldout", "train", "t1", false},
      {"reflection", "test", "t1", false},  // the configured heldout split
      {"Reflection", "train", "t1", false},
      {"pareto", "train", "t1", false},
  };
  for (const Case& c : cases) {
    SensorFrame f = frame("f", "c", "e", c.stage, 0.0, c.split);
    f.task_id = c.task;
    EXPECT_EQ(proposer_visible_frame(input, f), c.visible) << c.stage << " " << c.split;
  }
  // No split is passed here, and the last check shows that the default one is admitted, so only
  // the task filter decides the two results below.
  SensorFrame f = frame("f", "c", "e", "reflection", 0.0);
  f.task_id = "t1";
  // The number 3 is not a usable id, but "t2" is, so the filter is active and t1 is refused. With
  // [3] alone nothing usable remains and the same frame passes.
  input.task_pool_rows = parse(R"({"reflection": {"task_ids": ["t2", 3]}})");
  EXPECT_FALSE(proposer_visible_frame(input, f));
  input.task_pool_rows = parse(R"({"reflection": {"task_ids": [3]}})");  // no text: no filter
  EXPECT_TRUE(proposer_visible_frame(input, f));
}

// The five rows are three from the parent's frames followed by two from the child's scores. A
// candidate whose frames are all hidden still appears through its scores, without exposing the
// heldout frame.
TEST_F(ReadModels, RolloutRowsAndScoreOnlyRows) {
  const Json rows = rollouts_read_model(run_.input());
  // The parent's three visible frames; the child has only a heldout frame, so score-only rows
  // from its minibatch scores (it has no train scores).
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["expected"], "billing");
  EXPECT_EQ(rows[0]["trace_refs"], parse(R"(["trace_sha256:abc123"])"));
  // The surrounding spaces are part of the expected value: rationale text is passed on untrimmed.
  EXPECT_EQ(rows[1]["rationale_text"], " wrong label ");
  EXPECT_EQ(rows[1]["policy_model"], "pm-1");
  EXPECT_EQ(rows[2]["text"], "where is my parcel");  // from the run's rollout_traces file
  EXPECT_EQ(rows[2]["prediction"], "billing");
  EXPECT_EQ(rows[3]["status"], "score_only");
  EXPECT_EQ(rows[3]["evaluation_stage"], "minibatch_score");
  EXPECT_EQ(rows[3]["success_status"], "success");
  EXPECT_EQ(rows[4]["success_status"], "failure");
  EXPECT_EQ(rows[3]["is_parent"], false);
  // Rows made from frames and rows made from scores carry the same 20 members, so a reader need
  // not tell them apart before looking up a field.
  for (const Json& row : rows) EXPECT_EQ(row.size(), 20u);

  // Train scores win over minibatch scores; the pool filter admits an example id too.
  CandidateRecord record = run_.candidates[1];
  // The pool admits only ex_9, so the perfect score of ex_8 is dropped and one row is left. Its
  // 0.999 is still a failure, which shows that a score just under 1 is not rounded up to success.
  // The record is a copy, so run_ keeps its own scores.
  record.train_scores = {{"ex_9", "task_9", 0.999}, {"ex_8", "task_8", 1.0}};
  auto input = run_.input();
  input.task_pool_rows = parse(R"({"reflection": {"task_ids": ["ex_9"]}})");
  const Json only = proposer_score_only_rows(input, record);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["evaluation_stage"], "train_score");
  EXPECT_EQ(only[0]["success_status"], "failure");
}

// The frame id names the trace file and is trimmed first, so " sf_3 " finds the file of sf_3. An
// id with parent steps gives null although outside.json exists under root_, and so do an unknown
// id and a blank one.
TEST_F(ReadModels, TraceFileLookupStaysInTheRunDirectory) {
  (void)platform::write_file_atomic(root_ / "outside.json", R"({"summary": {"expected": "leak"}})");
  (void)platform::write_file_atomic(run_.run_dir / "rollout_traces" / "seven.json", "7");
  struct Case {
    const char* id;
    Json expected;
  } cases[] = {
      {" sf_3 ", parse(R"({"expected": "shipping", "prediction": "billing"})")},
      {"seven", nullptr},  // any JSON shape is returned, summary then absent
      {"../../outside", nullptr},
      {"missing", nullptr},
      {"  ", nullptr},
  };
  for (const Case& c : cases) {
    SensorFrame f = frame(c.id, "c", "e", "reflection", 0.0);
    const Json trace = frame_rollout_trace(run_.workspace, f);
    // The trace may be null or a bare number such as 7, so its shape is tested before the member
    // is read; in those cases the summary compares as null.
    const Json summary = trace.is_object() && trace.contains("summary") ? trace["summary"] : Json();
    EXPECT_EQ(summary, c.expected) << c.id;
  }
  EXPECT_EQ(frame_rollout_trace(run_.workspace, frame("seven", "c", "e", "reflection", 0)), Json(7));
  // A stored trace with an empty expected text is used as it is.
  SensorFrame stored = frame("sf_3", "c", "e", "reflection", 0.0);
  // The file for sf_3 says "shipping", so getting the empty text back proves that the trace in the
  // metadata wins over the file, even when its content looks blank.
  stored.metadata = JsonObject{{"rollout_trace", parse(R"({"summary": {"expected": ""}})")}};
  EXPECT_EQ(frame_rollout_trace(run_.workspace, stored), parse(R"({"summary": {"expected": ""}})"));
  // The same frame id without such a stored trace reads the file's.
  const SensorFrame from_file = frame(" sf_3 ", "c", "e", "reflection", 0.0);
  EXPECT_EQ(frame_rollout_trace(run_.workspace, from_file)["summary"]["expected"], "shipping");
}

TEST_F(ReadModels, ExamplesSortAndCompactForm) {
  WorkspaceRun run(root_ / "sorted");
  CandidateRecord& parent = run.candidates[0];
  // Ids compare as text, so ex_10 comes before ex_9. Frames c and d have the same sort key and
  // differ only in reward, 0 and 1, which lets the reward check below tell whether the sort is
  // stable.
  parent.sensor_frames = {frame("a", "cand_seed", "ex_9", "reflection", 0),
                          frame("b", "cand_seed", "ex_10", "reflection", 0),
                          frame("c", "cand_seed", "ex_1", "reflection", 0),
                          frame("d", "cand_seed", "ex_1", "reflection", 1)};
  const Json rows = proposer_examples_read_model(run.input());
  std::vector<std::string> order;
  for (const Json& row : rows) order.push_back(row["candidate_id"].get<std::string>() + "/" +
                                               row["evaluation_stage"].get<std::string>() + "/" +
                                               row["example_id"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"cand_child/minibatch_score/ex_2",
                                             "cand_child/minibatch_score/ex_4",
                                             "cand_seed/reflection/ex_1", "cand_seed/reflection/ex_1",
                                             "cand_seed/reflection/ex_10",
                                             "cand_seed/reflection/ex_9"}));
  EXPECT_EQ(rows[2]["reward"], 0.0);  // equal keys keep frame order
  EXPECT_EQ(rows[2]["is_parent"], true);
  // The compact form has a fixed set of 13 members. One that the row lacks, such as the seed here,
  // is present as null, and a row that is not an object gives null throughout.
  const Json compact = proposer_example_compact(rows[2]);
  EXPECT_EQ(compact.size(), 13u);
  EXPECT_TRUE(compact["seed"].is_null());
  const Json nothing = proposer_example_compact(Json(3));
  for (const auto& [key, value] : nothing.items()) EXPECT_TRUE(value.is_null());
  // This seed is the largest unsigned 64-bit value and does not fit a signed key. It keys as 0; a
  // plain conversion would wrap it to -1 and sort it ahead of ordinary seeds.
  EXPECT_EQ(proposer_example_sort_key(parse(R"({"seed": 18446744073709551615})")),
            (ProposerExampleSortKey{"", "", 0, ""}));
  EXPECT_EQ(std::get<2>(proposer_example_sort_key(parse(R"({"seed": -1})"))), -1);
  // A floating-point seed counts as no integer even when its value is whole, so 2.0 keys as 0 and
  // not as 2.
  EXPECT_EQ(std::get<2>(proposer_example_sort_key(parse(R"({"seed": 2.0})"))), 0);
}

TEST(AnswerBuckets, Table) {
  // Several answers fit more than one bucket and so fix the order of the tests: "Chapter 7" has a
  // capital but goes by its digit, and the nine-word sentence goes by its length. Yes and no must
  // be the whole trimmed answer in any case, so "yes please" is a short phrase. The bytes \xc3\x89
  // are a UTF-8 capital E with an acute accent, which still gives a proper name.
  const std::pair<const char*, const char*> cases[] = {
      {"  ", "empty answer"},
      {"Yes", "yes/no answer"},
      {" NO ", "yes/no answer"},
      {"Chapter 7", "date/number answer"},
      {"New York", "proper-name/title answer"},
      {"The quick brown fox jumps over the lazy dog", "long clause answer"},
      {"a big red ball", "clause answer"},
      {"positive", "short phrase/category answer"},
      {"\xc3\x89lan vital", "proper-name/title answer"},
      {"yes please", "short phrase/category answer"},
  };
  for (const auto& [answer, bucket] : cases) EXPECT_EQ(answer_value_bucket(answer), bucket) << answer;
  // Both sides are bucketed separately and then joined, expected first. "maybe" is not a yes/no
  // answer, so it lands in the short phrase bucket.
  EXPECT_EQ(abstract_target_confusion_key("yes", "maybe"),
            "yes/no answer expected -> short phrase/category answer prediction");
}

TEST(TopCountPairs, OrderAndCap) {
  std::map<std::string, std::uint64_t> counts;
  // Starting at 100 keeps every key at three digits, so text order equals numeric order. With z
  // there are 42 keys for 40 places: z leads with count 3, k100 to k138 fill the other 39, and
  // k139 and k140 fall off.
  for (int i = 0; i < 41; ++i) counts["k" + std::to_string(100 + i)] = 1;
  counts["z"] = 3;
  const Json pairs = top_count_pairs(counts);
  ASSERT_EQ(pairs.size(), 40u);
  EXPECT_EQ(pairs[0], parse(R"({"count": 3, "key": "z"})"));
  EXPECT_EQ(pairs[1]["key"], "k100");
  EXPECT_EQ(pairs[39]["key"], "k138");
  EXPECT_EQ(top_count_pairs({}), Json::array());
}

// Builds a reflection row without a seed, which therefore keys as 0. With the default texts,
// losing rows all fall under the one confusion "billing -> account".
Json example(std::string candidate, std::string id, Json reward, bool parent,
             std::string expected = "billing", std::string prediction = "account") {
  return Json{{"candidate_id", candidate}, {"example_id", id}, {"reward", reward},
              {"is_parent", parent},       {"evaluation_stage", "reflection"},
              {"expected", expected},      {"prediction", prediction}};
}

TEST_F(ReadModels, FailureSummaryCapsAndModes) {
  Json examples = Json::array();
  // 81 rows at 0.5 are losses, since anything below 1 is one. Together with the text reward added
  // below they make 82, one more than these and two more than the list holds: loss_count is the
  // full number, while losses stops at 80.
  for (int i = 0; i < 81; ++i) examples.push_back(example("c1", "l" + std::to_string(100 + i), 0.5, true));
  for (int i = 0; i < 3; ++i) examples.push_back(example("c2", "w" + std::to_string(i), 1, false));
  examples.push_back(Json{{"reward", "1"}});  // a text reward is a loss under ""
  const Json summary = proposer_failure_summary_read_model(run_.input(), examples);
  EXPECT_EQ(summary.size(), 13u);
  EXPECT_EQ(summary["loss_count"], 82);
  EXPECT_EQ(summary["losses"].size(), 80u);
  EXPECT_EQ(summary["win_count"], 3);
  EXPECT_EQ(summary["label_confusions"][0], parse(R"({"count": 81, "key": "billing -> account"})"));
  EXPECT_EQ(summary["label_confusions"][1], parse(R"({"count": 1, "key": "unknown -> unknown"})"));
  // The row without a candidate id is grouped under the empty text, which sorts ahead of "c1".
  // That is why c1 and its average of 0.5 are found at index 1.
  EXPECT_EQ(summary["candidate_outcomes"][0]["candidate_id"], "");
  EXPECT_EQ(summary["candidate_outcomes"][1]["average_reward"], 0.5);
  EXPECT_TRUE(summary["instructions"].get<std::string>().starts_with("Use this file first. It is"));

  WorkspaceRun forbid(root_ / "forbid");
  // Here the output kind is free text, and confusions are keyed by answer bucket instead of by the
  // answers themselves. "Yes" and "No" share a bucket, so both sides of the key read the same.
  forbid.program.metadata["task_info"] = parse(R"({"output_space": {"kind": "free text"}})");
  const Json bucketed = proposer_failure_summary_read_model(
      forbid.input(), Json::array({example("c", "e", 0, true, "Yes", "No")}));
  EXPECT_EQ(bucketed["label_confusions"][0]["key"], "yes/no answer expected -> yes/no answer prediction");
  EXPECT_EQ(bucketed["losses"][0]["expected"], "Yes");  // exact answers stay in the examples
  // Examples that are not an array count as none, and losses is still an array, so readers can
  // iterate it without a check.
  EXPECT_EQ(proposer_failure_summary_read_model(run_.input(), Json(3))["losses"], Json::array());
}

// The summary reads an example's members by their names alone: a member whose name has the
// length of one it reads, or a value of another type, is not taken for it.
TEST_F(ReadModels, FailureSummaryReadsMembersByName) {
  struct Case {
    const char* row;
    const char* candidate;
    const char* confusion;  // null for a win
  };
  // The first row uses misspelt names of equal length, such as "reword" for "reward", so its 1 is
  // not seen and the row is a loss. The second has the right names with wrong types, which count
  // as absent too. The last is not an object at all, and it is still counted as a loss under the
  // empty candidate id.
  const std::vector<Case> cases = {
      {R"({"candidate_ix": "x", "expectex": "a", "predictiom": "b", "reword": 1})", "",
       "unknown -> unknown"},
      {R"({"candidate_id": 7, "expected": 3, "prediction": null, "reward": "1"})", "",
       "unknown -> unknown"},
      {R"({"candidate_id": "c", "expected": "a", "prediction": "b", "reward": 0.5})", "c",
       "a -> b"},
      {R"({"candidate_id": "c", "example_ix": "e", "reward": 1, "seed": 2})", "c", nullptr},
      {R"([1, 2])", "", "unknown -> unknown"},
  };
  for (const Case& c : cases) {
    const Json summary =
        proposer_failure_summary_read_model(run_.input(), Json::array({parse(c.row)}));
    SCOPED_TRACE(c.row);
    EXPECT_EQ(summary["candidate_outcomes"][0]["candidate_id"], c.candidate);
    if (c.confusion == nullptr) {
      EXPECT_EQ(summary["win_count"], 1);
      EXPECT_EQ(summary["label_confusions"], Json::array());
    } else {
      EXPECT_EQ(summary["loss_count"], 1);
      EXPECT_EQ(summary["label_confusions"][0]["key"], c.confusion);
    }
  }
  // A key member of another type, or one under a name of the same length, keys as absent.
  const Json rows = Json::array({parse(R"({"example_ix": "a", "evaluation_stagf": "z",
                                           "sead": 9, "reward": 0})"),
                                 parse(R"({"example_id": "b", "evaluation_stage": 1,
                                           "seed": "9", "reward": 0})"),
                                 parse(R"({"example_id": "a", "reward": 0, "seed": -1})")});
  // None of the rows has a usable stage, so the seed decides first: -1 leads, while "sead" and the
  // text "9" both key as 0. Between those two the absent id keys as empty text and comes before
  // "b".
  const Json losses = proposer_failure_summary_read_model(run_.input(), rows)["losses"];
  ASSERT_EQ(losses.size(), 3u);
  EXPECT_EQ(losses[0]["example_id"], "a");  // seed -1 sorts first
  EXPECT_EQ(losses[1]["example_id"], nullptr);
  EXPECT_EQ(losses[2]["example_id"], "b");
}

TEST_F(ReadModels, RepairHintsClustersAndCaps) {
  Json examples = Json::array();
  for (int i = 0; i < 9; ++i) examples.push_back(example("c1", "e" + std::to_string(i), 0.999, true));
  // Nine losses at 0.999 and this repeat make ten. The cluster counts all ten and
  // parent_loss_examples lists all ten, but the cluster keeps only 8 example ids, and its
  // candidate list names c1 once.
  examples.push_back(example("c1", "e0", 0, true));  // the same id again is listed again
  for (int i = 0; i < 25; ++i) examples.push_back(example("c1", "w" + std::to_string(100 + i), 1.0, true));
  examples.push_back(example("c9", "x", 0, false));  // not the parent: never counted
  // The text "true" is not a boolean, so this row does not belong to the parent. Had it counted,
  // there would be a second cluster for unknown labels and an eleventh loss.
  examples.push_back(Json{{"is_parent", "true"}, {"reward", 0}});
  const Json hints = proposer_repair_hints_read_model(run_.input(), examples);
  EXPECT_EQ(hints.size(), 9u);
  ASSERT_EQ(hints["label_confusion_clusters"].size(), 1u);
  const Json& cluster = hints["label_confusion_clusters"][0];
  EXPECT_EQ(cluster["count"], 10);
  EXPECT_EQ(cluster["example_ids"].size(), 8u);
  EXPECT_EQ(cluster["candidate_ids"], parse(R"(["c1"])"));
  EXPECT_EQ(hints["parent_loss_examples"].size(), 10u);
  EXPECT_EQ(hints["guard_win_examples"].size(), 24u);
  EXPECT_EQ(hints["proposal_guidance"].size(), 7u);
  // Unlike the compact form, the reflection form fills gaps with typed defaults: false for
  // is_parent and an empty list for artifact_refs.
  const Json reflection = proposer_reflection_example(parse(R"({"seed": null})"));
  EXPECT_EQ(reflection.size(), 14u);
  EXPECT_EQ(reflection["is_parent"], false);
  EXPECT_EQ(reflection["artifact_refs"], Json::array());
}

// The capped lists of the summary and the hints are the first rows by stage, seed and example
// id, equal keys in the examples' order, however the examples come: the cap is taken after the
// order, and a seed that is not an integer keys as 0.
TEST_F(ReadModels, CappedExamplesAreTheFirstByStageSeedAndId) {
  Json examples = Json::array();
  // A null stage removes the member that example() has set, and a null seed leaves the member out,
  // so a caller can test absence as well as odd values.
  auto row = [&](std::string candidate, std::string id, Json reward, Json stage, Json seed) {
    Json r = example(std::move(candidate), std::move(id), std::move(reward), true);
    if (stage.is_null()) r.erase("evaluation_stage");
    else r["evaluation_stage"] = std::move(stage);
    if (!seed.is_null()) r["seed"] = std::move(seed);
    examples.push_back(std::move(r));
  };
  // Rows go in from the highest number down, the reverse of the expected order, so a cap taken
  // before sorting would keep the wrong ones. The zero padding makes text order follow the number.
  for (int i = 84; i >= 0; --i) {
    const std::string id = (i < 10 ? "r0" : "r") + std::to_string(i);
    row("c", id, 0, "reflection", nullptr);
    if (i < 30) row("c", (i < 10 ? "w0" : "w") + std::to_string(i), 1, "reflection", nullptr);
  }
  // Both ties key with seed 0, one because it has none and the other because "5" is text, so their
  // input order decides. The next row has seed -3 and goes ahead of them within the stage; the
  // last has no stage, keys as empty text and leads everything despite its seed of 7.
  row("first", "tie", 0, "candidate_minibatch", nullptr);
  row("second", "tie", 0, "candidate_minibatch", "5");
  row("c", "zz", 0, "candidate_minibatch", -3);
  row("c", "no_stage", 0, nullptr, 7);
  auto ids = [](const Json& rows) {
    std::vector<std::string> out;
    for (const Json& r : rows)
      out.push_back(r["candidate_id"].get<std::string>() + "/" +
                    r["example_id"].get<std::string>());
    return out;
  };
  // Four special rows come first and r00 onwards fill the rest: a cap of 80 ends at r75 and a cap
  // of 40 at r35.
  auto expected = [](std::size_t losses) {
    std::vector<std::string> out = {"c/no_stage", "c/zz", "first/tie", "second/tie"};
    for (std::size_t i = 0; out.size() < losses; ++i)
      out.push_back("c/" + std::string(i < 10 ? "r0" : "r") + std::to_string(i));
    return out;
  };
  auto wins = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back("c/" + std::string(i < 10 ? "w0" : "w") + std::to_string(i));
    return out;
  };

  const Json summary = proposer_failure_summary_read_model(run_.input(), examples);
  // 85 numbered losses and the four special ones make 89, counted before the cap.
  EXPECT_EQ(summary["loss_count"], 89);
  EXPECT_EQ(ids(summary["losses"]), expected(80));
  EXPECT_EQ(ids(summary["wins"]), wins(30));
  const Json hints = proposer_repair_hints_read_model(run_.input(), examples);
  EXPECT_EQ(ids(hints["parent_loss_examples"]), expected(40));
  EXPECT_EQ(ids(hints["guard_win_examples"]), wins(24));
  // The loop pushes 85 losses and 30 wins, so "first" sits at index 115 and "second" at 116 in the
  // input. Comparing with those rows shows that each listed entry is the right example's own data
  // in its compact or reflection form.
  EXPECT_EQ(summary["losses"][2], proposer_example_compact(examples[85 + 30]));
  EXPECT_EQ(hints["parent_loss_examples"][3], proposer_reflection_example(examples[85 + 31]));
}

TEST_F(ReadModels, ReflectiveFramesOrderCapAndConfidence) {
  WorkspaceRun run(root_ / "frames");
  CandidateRecord c1 = run.candidates[0], c10 = run.candidates[0];
  c1.candidate_id = "c1";
  c10.candidate_id = "c10";
  c1.sensor_frames.clear();
  c10.sensor_frames.clear();
  // 41 frames of c1 and 40 of c10 make 81, one over the cap of 80. All of c10 sorts first and
  // takes places 0 to 39, c1 takes 40 to 79 with f100 to f139, and f140 is dropped.
  for (int i = 0; i < 41; ++i) c1.sensor_frames.push_back(frame("f" + std::to_string(100 + i), "c1", "e", "reflection", 0));
  for (int i = 0; i < 40; ++i) c10.sensor_frames.push_back(frame("f" + std::to_string(100 + i), "c10", "e", "reflection", 0));
  c1.sensor_frames[0].actionable_side_info = parse(R"({"hint": 1})");
  c1.sensor_frames[1].failure = platform::FailurePayload{};
  run.candidates = {c1, c10};
  const Json doc = reflective_frames_read_model(run.input());
  EXPECT_EQ(doc["frame_count"], 80);
  EXPECT_EQ(doc["frames"][0]["candidate_id"], "c10");  // ':' sorts after '0'
  EXPECT_EQ(doc["frames"][79]["frame_id"], "reflect:tavro_gepa.v1:c1:f139");
  // Place 40 is c1's f100, which has side info and gets 0.7. Place 41 is f101 with only a failure,
  // 0.55, and place 42 is f102 with neither, 0.35.
  EXPECT_EQ(doc["frames"][40]["evidence"]["sensors"]["confidence"], 0.7);
  EXPECT_EQ(doc["frames"][41]["evidence"]["sensors"]["confidence"], 0.55);
  EXPECT_EQ(doc["frames"][42]["evidence"]["sensors"]["confidence"], 0.35);
  EXPECT_EQ(doc["frames"][42]["evidence"]["actionable_side_info"], Json::object());
  // An absent rollout id is null on the frame itself but empty text inside the evidence subject,
  // so the two places must not be compared directly.
  EXPECT_TRUE(doc["frames"][42]["rollout_id"].is_null());
  EXPECT_EQ(doc["frames"][42]["evidence"]["subject"]["rollout_id"], "");
  EXPECT_EQ(doc["frames"][42]["component_id"], "system_prompt");
}

TEST_F(ReadModels, ReflectorInputSamples) {
  WorkspaceRun run(root_ / "reflector");
  run.candidates[0].sensor_frames.clear();
  for (int i = 0; i < 25; ++i) run.candidates[0].sensor_frames.push_back(frame("w" + std::to_string(i), "cand_seed", "w" + std::to_string(100 + i), "reflection", 1));
  for (int i = 0; i < 30; ++i) run.candidates[0].sensor_frames.push_back(frame("l" + std::to_string(i), "cand_seed", "l" + std::to_string(100 + i), "reflection", 0));
  // Keeps only the parent, so that the child's score-only rows do not mix into the 25 wins and 30
  // losses. Each list is then cut to 20.
  run.candidates.resize(1);
  const Json doc = reflector_input_read_model(run.input(), "");
  EXPECT_EQ(doc["wins"].size(), 20u);
  EXPECT_EQ(doc["losses"].size(), 20u);
  EXPECT_EQ(doc["wins"][0]["example_id"], "w100");
  EXPECT_EQ(doc["sample_losing_traces"], doc["losses"]);
  EXPECT_EQ(doc["instructions"].size(), 6u);
  EXPECT_EQ(doc["prompting_best_practices"], "");
}

TEST_F(ReadModels, MetadataRootsBudgetsPoolsAndRedaction) {
  auto input = run_.input();
  // The pools give their size in different ways: minibatch by row_count, reflection by the length
  // of rows. An empty heldout pool yields no entry, and pareto is left out of the counts even with
  // a row_count.
  input.task_pool_rows = parse(R"({"schema_version": "gepa_task_pools.v1", "pareto": {"row_count": 4},
      "minibatch": {"row_count": 12}, "reflection": {"rows": [1, 2, 3]}, "heldout": {}})");
  // A loss_count of 2.5 is not a whole count and is reported as 0. Only the first five of the
  // seven confusions become top_failures.
  const Json summary = parse(R"({"loss_count": 2.5, "win_count": 3,
      "label_confusions": [1, 2, 3, 4, 5, 6, 7]})");
  // The rollout count is passed in as 2, whereas the example count is taken from the examples, and
  // a bare 3 in their place counts as zero examples.
  const Json doc = proposer_metadata_read_model(input, 2, Json(3), summary);
  EXPECT_EQ(doc["workspace_root"], run_.run_dir.string());
  EXPECT_EQ(doc["run_artifact_dir"], run_.run_dir.string());
  EXPECT_EQ(doc["rollout_row_count"], 2);
  EXPECT_EQ(doc["proposer_example_count"], 0);
  EXPECT_EQ(doc["loss_count"], 0);
  EXPECT_EQ(doc["win_count"], 3);
  EXPECT_EQ(doc["top_failures"], parse("[1, 2, 3, 4, 5]"));
  EXPECT_EQ(doc["task_pool_counts"], parse(R"({"minibatch": 12, "reflection": 3})"));
  EXPECT_EQ(doc["proposer"]["model"], "gpt-5.4-mini");
  EXPECT_EQ(doc["policy"]["base_url"], "https://policy.example/v1");
  EXPECT_EQ(doc["policy"]["config"], parse(R"({"api_key": "<redacted>", "temperature": 0})"));
  EXPECT_EQ(doc["task_output_space_kind"], "closed label set");

  // The expected totals are the base of 500 plus whichever limits are set: 500 + 100 = 600 and 500
  // + 50 = 550. A sum past the 64-bit maximum stays at the maximum instead of wrapping. Without a
  // train limit, the train budget is the base of 500 and not the raised total.
  struct Budget {
    std::optional<std::uint64_t> train, heldout;
    std::uint64_t total, train_out;
  } budgets[] = {{100, std::nullopt, 600, 100}, {std::nullopt, std::nullopt, 500, 500},
                 {std::nullopt, 50, 550, 500},
                 {std::numeric_limits<std::uint64_t>::max(), 1,
                  std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}};
  for (const Budget& b : budgets) {
    WorkspaceRun run(root_ / "budget");
    run.config.gepa.max_total_rollouts = 500;
    run.config.gepa.max_train_rollouts = b.train;
    run.config.gepa.max_heldout_rollouts = b.heldout;
    const Json m = proposer_metadata_read_model(run.input(), 0, Json(), Json());
    EXPECT_EQ(m["budgets"]["max_total_rollouts"], b.total);
    EXPECT_EQ(m["budgets"]["max_train_rollouts"], b.train_out);
  }
  // The root lies two levels above the workspace directory. A path of a single component is its
  // own root, and "a/b" has nothing above "a", so its root is empty.
  const std::pair<const char*, const char*> roots[] = {
      {"runs/r1/proposer_workspaces/g003", "runs/r1"}, {"/ws", "/ws"}, {"ws", "ws"}, {"a/b", ""}};
  for (const auto& [dir, root] : roots) {
    input.workspace_dir = dir;
    EXPECT_EQ(proposer_metadata_read_model(input, 0, Json(), Json())["workspace_root"], root) << dir;
  }
  // Only the part between the scheme and the first slash of the path is searched for user info, so
  // the later @ in "c@d" stays. Text without a scheme is returned unchanged.
  EXPECT_EQ(without_url_user_info("http://a@b/c@d"), "http://b/c@d");
  EXPECT_EQ(without_url_user_info("plain@text"), "plain@text");
}

// The keep asks a frame's metadata as members or as its text, not as a value: all answer alike.
TEST(VorlanixManifestSearch, MembersAnswerAsTheObject) {
  struct Case {
    const char* members;
    bool may_hold;
  };
  // Two patterns give true at any depth. One is a key holding both words, in either order and any
  // case, with a text value; a number as value, or the words split over two keys, is not enough.
  // The other is one object that has run_id, workflow_name, trace and events together with
  // stop_reason or spec_hash; the same names spread over nested objects do not add up.
  const Case cases[] = {
      {R"({})", false},
      {R"({"summary": {"expected": "billing"}, "tags": ["a", {"b": 1}]})", false},
      {R"({"VorlanixManifestPath": "m.json"})", true},
      {R"({"the_MANIFEST_of_vorlanix": "m.json"})", true},
      {R"({"vorlanix_manifest": 3})", false},
      {R"({"vorlanix": "m.json", "manifest": "n.json"})", false},
      {R"({"deep": [{"x": {"vorlanix_manifest_ref": "m.json"}}]})", true},
      {R"({"trace": {"addr": "0"}, "events": [1]})", false},
      {R"({"run_id": "r", "workflow_name": "w", "stop_reason": "done", "trace": {}, "events": []})",
       true},
      {R"({"inner": {"run_id": "r", "workflow_name": "w", "spec_hash": "h", "trace": {},
                     "events": []}})",
       true},
      // Escaped in a key or a text, the words still read as themselves.
      {R"({"Vorlanix\u0041_manifest\n": "m.json"})", true},
      {R"({"x\"workflow_name\":": ["\"workflow_name\": \"w\" \"vorlanix\""]})", false},
      {R"({"trace": {"events": [1]}, "events": [{"run_id": "r"}]})", false},
      {R"({"list": [{"run_id": "r", "workflow_name": "w", "stop_reason": "s",
                     "trace": {"events": 1}, "events": ["\u0000"]}]})",
       true},
  };
  for (const Case& c : cases) {
    const Json value = parse(c.members);
    EXPECT_EQ(may_hold_vorlanix_manifest(value), c.may_hold) << c.members;
    EXPECT_EQ(may_hold_vorlanix_manifest(value.get<platform::JsonObject>()), c.may_hold)
        << c.members;
    // The serialized form is the delicate one: quoted names inside a key or a text are escaped
    // there and must not pass for real members, while an escaped letter must still be read as the
    // letter.
    const platform::JsonObjectText text(value.get<platform::JsonObject>());
    EXPECT_EQ(may_hold_vorlanix_manifest(text), c.may_hold) << c.members;
  }
}

TEST(Readme, LayoutFollowsTheWorkflowFlag) {
  const std::string off = proposer_readme_text(false, "POLICY", 1);
  // With the workflow off its section is left empty, and the blank lines around it remain, hence
  // the four line breaks before the policy text.
  EXPECT_NE(off.find("when the task policy allows them.\n\n\n\nPOLICY\n\n"), std::string::npos);
  EXPECT_TRUE(off.ends_with(
      "Write exactly 1 distinct candidate proposals to `proposal/manifest.json`.\n"));
  EXPECT_NE(off.find("\n13. If present, "), std::string::npos);
  const std::string on = proposer_readme_text(true, "POLICY", 3);
  // Turning the workflow on inserts a required step 13 and moves the optional one to 14, so the
  // steps after it must be renumbered with the flag.
  EXPECT_NE(on.find("\n13. REQUIRED: "), std::string::npos);
  EXPECT_NE(on.find("\n14. If present, "), std::string::npos);
  EXPECT_NE(on.find("allows them.\n\nvorlanix_workflow.enabled=true"), std::string::npos);
  EXPECT_NE(on.find("selection scores.\n\nPOLICY"), std::string::npos);
  const Json index = proposer_readme_read_model();
  EXPECT_EQ(index["read_order"].size(), 13u);
  // Pins the exact length of this contract sentence, so even a small rewording has to change the
  // number here.
  EXPECT_EQ(index["candidate_prompt_contract"][3].get<std::string>().size(), 170u);
}

}  // namespace
}  // namespace tavro_gepa
