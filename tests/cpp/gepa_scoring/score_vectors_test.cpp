/*
 * Checks how the objective scores in a candidate's sensor frames are folded into one score vector,
 * and with which words that is refused. Most tests fill a candidate's frames by hand and send it
 * with the requested rows through vector_of, which fixes the objectives and the evaluation stage.
 * Refusals are compared as whole strings through error_of, so a change of wording breaks them. The
 * later tests call the neighbouring helpers directly: uncovered rows, direction words and reward
 * maps.
 */
#include "tavro_gepa/scoring/score_vectors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scoring_fixtures.hpp"
#include "tavro_gepa/scoring/objective_names.hpp"

namespace tavro_gepa {
namespace {

using namespace scoring_test;

// The default source stages. vector_of passes the same name separately as the evaluation stage, so
// a test can change the sources without changing that stage.
const std::vector<std::string> kMinibatch = {"candidate_minibatch"};

// Here "quality" is maximised and is also the selection objective, both by the defaults of the
// fixtures, while "cost" is minimised. Tests that need another selection or other objectives call
// the scoring functions themselves.
Result<ScoreVectorRecord> vector_of(const CandidateRecord& c, const std::vector<Json>& rs,
                                    const std::vector<std::string>& stages = kMinibatch,
                                    std::string split = "train") {
  return score_vector_for_candidate(objective_set({{"quality"}, {"cost", "minimize"}}), c, rs,
                                    split, stages, "candidate_minibatch");
}

TEST(ScoreVector, RefusalTable) {
  // Repeats the candidate id and the defaults of vector_of. Changing one of those defaults changes
  // the expected text of almost every case below.
  const std::string head = "candidate=cand split=train evaluation_stage=candidate_minibatch";
  const std::string stages = "source_stages=[\"candidate_minibatch\"]";
  // Two frames for the same row and stage that disagree only on quality, 0.5 against 0.6, which
  // makes 2 distinct payloads.
  CandidateRecord conflicting = candidate("cand");
  conflicting.sensor_frames = {frame("e1", "candidate_minibatch", {{"quality", 0.5}, {"cost", 1}}),
                               frame("e1", "candidate_minibatch", {{"quality", 0.6}, {"cost", 1}})};
  CandidateRecord other_source = candidate("cand");
  other_source.sensor_frames = conflicting.sensor_frames;
  // Both frames now say quality 0.5, but one has it from "judge" and the other from "container".
  // The source is thus part of what makes a payload distinct. Index 0 is quality because frame()
  // keeps the order of its scores.
  other_source.sensor_frames[1].objective_scores[0] = {"quality", 0.5, "judge", std::nullopt, {}};
  CandidateRecord undeclared_only = candidate("cand");
  // "style" is not in the objective set, so this frame fits row e1 yet brings no material, and the
  // refusal reads as if there were no frame.
  undeclared_only.sensor_frames = {frame("e1", "candidate_minibatch", {{"style", 1.0}})};
  CandidateRecord no_cost = candidate("cand");
  no_cost.sensor_frames = {frame("e1", "candidate_minibatch", {{"quality", 0.5}})};
  CandidateRecord no_quality = candidate("cand");
  no_quality.sensor_frames = {frame("e1", "candidate_minibatch", {{"cost", 2.0}})};
  CandidateRecord non_finite = candidate("cand");
  // The NaN is dropped instead of being carried into a mean. Cost is finite and stays, so quality
  // alone is reported missing.
  non_finite.sensor_frames = {frame("e1", "candidate_minibatch",
                                    {{"quality", std::numeric_limits<double>::quiet_NaN()},
                                     {"cost", 1.0}})};
  CandidateRecord wrong_stage = candidate("cand");
  wrong_stage.sensor_frames = {frame("e1", "candidate_full_train", {{"quality", 1}, {"cost", 1}})};

  struct Case {
    const char* name;
    CandidateRecord candidate;
    std::vector<Json> rows;
    std::string message;
  };
  // The first two cases also pin the order of the checks. The duplicate row is reported although
  // the candidate has no frames at all, and with no rows requested the conflict stored for e1 does
  // not come up.
  const Case cases[] = {
      {"duplicate row, no frames read", candidate("cand"), rows({"e1", "e2", "e1"}),
       "score vector for " + head + " requested duplicate row e1"},
      {"no rows", conflicting, {},
       "missing score vector material for " + head + " " + stages +
           "; no declared objective scores matched 0 requested rows"},
      {"no frame for a row", candidate("cand"), rows({"e1"}),
       "missing score vector material for " + head + " " + stages +
           "; no declared objective scores matched requested row e1"},
      {"only undeclared objectives", undeclared_only, rows({"e1"}),
       "missing score vector material for " + head + " " + stages +
           "; no declared objective scores matched requested row e1"},
      {"frame of another stage", wrong_stage, rows({"e1"}),
       "missing score vector material for " + head + " " + stages +
           "; no declared objective scores matched requested row e1"},
      {"values differ", conflicting, rows({"e1"}),
       "conflicting score vector material for " + head + " " + stages +
           "; requested row e1 matched 2 distinct score payloads"},
      {"sources differ", other_source, rows({"e1"}),
       "conflicting score vector material for " + head + " " + stages +
           "; requested row e1 matched 2 distinct score payloads"},
      {"missing objective", no_cost, rows({"e1"}),
       "score vector for " + head + " is missing objectives [\"cost\"]"},
      {"non-finite value is no evidence", non_finite, rows({"e1"}),
       "score vector for " + head + " is missing objectives [\"quality\"]"},
      {"no selection objective", no_quality, rows({"e1"}),
       "score vector for " + head + " is missing objectives [\"quality\"]"},
  };
  for (const Case& c : cases) {
    // An unexpected success turns into the text "no error", so it shows up as a mismatch under the
    // case's name and the loop goes on.
    EXPECT_EQ(error_of(vector_of(c.candidate, c.rows)), c.message) << c.name;
  }

  // A row without identity fails with the row reader's own error.
  auto bad_row = vector_of(candidate("cand"), {Json::array()});
  // Read with to_string, since error_of gives the bare text for invariant errors only and this one
  // is a container error.
  ASSERT_FALSE(bad_row);
  EXPECT_EQ(bad_row.error().to_string(), "container error: task must be an object");

  // The selection objective declared nowhere: every declared objective is there, no selection.
  CandidateRecord quality_only = candidate("cand");
  quality_only.sensor_frames = {frame("e1", "candidate_minibatch", {{"quality", 0.5}})};
  EXPECT_EQ(error_of(score_vector_for_candidate(objective_set({{"quality"}}, "reward"),
                                                quality_only, rows({"e1"}), "train", kMinibatch,
                                                "candidate_minibatch")),
            "score vector for " + head + " has no selection objective \"reward\"");
}

TEST(ScoreVector, SameMaterialInAnotherOrderIsOneEvidence) {
  CandidateRecord c = candidate("cand");
  // Row e1 has three frames: two with equal scores in a different order, and one without declared
  // scores. Row e3 is not requested, so its 7.0 must not show in the means checked below.
  c.sensor_frames = {frame("e1", "candidate_minibatch", {{"quality", 0.5}, {"cost", 2.0}}),
                     frame("e1", "candidate_minibatch", {{"cost", 2.0}, {"quality", 0.5}}),
                     frame("e1", "candidate_minibatch", {{"style", 9.0}}),  // counted, no material
                     frame("e2", "candidate_minibatch", {{"quality", 1.0}, {"cost", 4.0}}),
                     frame("e3", "candidate_minibatch", {{"quality", 7.0}, {"cost", 7.0}})};
  auto v = vector_of(c, rows({"e2", "e1"}));
  ASSERT_TRUE(v) << v.error().to_string();
  // The three frames of e1 count as one piece of evidence, which leaves 2 duplicates; e2 adds
  // none. The metadata keeps the order of the request, e2 before e1, while example_ids further
  // down is sorted.
  EXPECT_EQ(Json(v->metadata), Json::parse(R"({
    "deduped_duplicate_frame_count": 2, "requested_example_ids": ["e2", "e1"], "row_count": 2,
    "source": "gepa.decision_bridge", "source_stages": ["candidate_minibatch"]})"));
  // Each objective is averaged over the two rows: quality (0.5 + 1.0) / 2 = 0.75 and cost (2.0 +
  // 4.0) / 2 = 3.0. Cost keeps its sign although it is minimised. The score count is 2 rows times
  // 2 objectives, so duplicates are not in it.
  EXPECT_EQ(v->selection_score, 0.75);
  EXPECT_EQ(v->objective_value("cost"), 3.0);
  EXPECT_EQ(v->example_ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(v->score_count, 4u);
}

TEST(ScoreVector, HeldoutFramesCountForAnySplitWhenHeldoutIsASourceStage) {
  CandidateRecord c = candidate("cand");
  // Both frames belong to the split "heldout" and differ in their stage, which is what decides
  // whether they count for a request on "train".
  c.sensor_frames = {frame("e1", "heldout", {{"quality", 1}, {"cost", 1}}, 0, "heldout"),
                     frame("e2", "candidate_minibatch", {{"quality", 1}, {"cost", 1}}, 0, "heldout")};
  const std::vector<std::string> heldout = {"heldout", "candidate_minibatch"};
  EXPECT_TRUE(vector_of(c, rows({"e1"}), heldout, "train"));
  // A heldout-split frame of another stage counts only for the split "heldout" itself.
  EXPECT_FALSE(vector_of(c, rows({"e2"}), heldout, "train"));
  EXPECT_TRUE(vector_of(c, rows({"e2"}), heldout, "heldout"));
  // Without "heldout" among the stages, heldout frames never count.
  EXPECT_FALSE(vector_of(c, rows({"e1"}), kMinibatch, "train"));
}

TEST(ScoreVector, UncoveredRowsAreListedNotRefused) {
  CandidateRecord c = candidate("cand");
  c.sensor_frames = {frame("e2", "candidate_minibatch", {{"quality", 1}, {"cost", 1}})};
  // The same gap that makes score_vector_for_candidate refuse is an ordinary result here. The ids
  // come back in the order of the request, e3 before e1, not sorted.
  auto uncovered = uncovered_example_ids(objective_set({{"quality"}, {"cost"}}), c,
                                         rows({"e3", "e2", "e1"}), "train", kMinibatch,
                                         "candidate_minibatch");
  ASSERT_TRUE(uncovered);
  EXPECT_EQ(*uncovered, (std::vector<std::string>{"e3", "e1"}));
}

TEST(ObjectiveDirections, NormalisedWordsAndUnknownOnesRefused) {
  // Letter case, blanks around the word and "-" in place of "_" make no difference; each spelling
  // ends as one of the two canonical words.
  const std::pair<std::string, std::string> known[] = {
      {"MINIMIZE", "minimize"}, {" LOWER_IS_BETTER ", "minimize"}, {"lower-is-better", "minimize"},
      {"Down", "minimize"},     {"min", "minimize"},               {"lower", "minimize"},
      {"maximize", "maximize"}, {"higher-is-better", "maximize"},  {" UP", "maximize"},
      {"max", "maximize"},      {"higher", "maximize"}};
  for (const auto& [text, word] : known) {
    auto got = normalize_gepa_objective_direction(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, word) << text;
  }
  EXPECT_EQ(error_of(normalize_gepa_objective_direction("smaller")),
            "unknown objective direction \"smaller\"; expected maximize/higher_is_better or "
            "minimize/lower_is_better");
  // An empty direction is refused like an unknown word and does not fall back to maximize.
  EXPECT_EQ(error_of(normalize_gepa_objective_direction("")),
            "unknown objective direction \"\"; expected maximize/higher_is_better or "
            "minimize/lower_is_better");

  // The result is a sign: -1.0 when lower is better and 1.0 when higher is better.
  EXPECT_EQ(selection_objective_direction(objective_set({{"quality", "Lower-Is-Better"}})), -1.0);
  EXPECT_EQ(selection_objective_direction(objective_set({{"quality", "up"}})), 1.0);
  // The selection objective is "quality", which is not declared here, so the answer is 1.0 and the
  // unknown word on "cost" raises no error. In the next check the same word sits on "quality"
  // itself and is refused.
  EXPECT_EQ(selection_objective_direction(objective_set({{"cost", "sideways"}})), 1.0);
  EXPECT_EQ(error_of(selection_objective_direction(objective_set({{"quality", "sideways"}}))),
            "unknown objective direction \"sideways\"; expected maximize/higher_is_better or "
            "minimize/lower_is_better for objective \"quality\"");
}

TEST(RewardMaps, LastScoreWinsAndSolvedKeepsPositiveOnly) {
  const std::vector<RolloutScore> scores = {{"a", "t", 0.0},  {"b", "t", 0.5}, {"c", "t", -1.0},
                                            {"d", "t", 1.0},  {"d", "t", 0.0},
                                            {"e", "t", std::nan("")}};
  // Six scores for five examples: "d" comes twice and its later 0.0 replaces 1.0. The NaN of "e"
  // still takes an entry.
  const auto all = scores_by_example(scores);
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all.at("d"), 0.0);
  // Scores that are not positive are skipped before they can overwrite, so "d" keeps its earlier
  // 1.0 despite the later 0.0. Zero, negative and NaN scores leave no entry.
  EXPECT_EQ(solved_examples(scores), (std::map<std::string, double>{{"b", 0.5}, {"d", 1.0}}));
}

}  // namespace
}  // namespace tavro_gepa
