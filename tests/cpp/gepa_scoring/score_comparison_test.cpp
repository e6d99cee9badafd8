/*
 * Checks how a challenger's score vector is judged against an incumbent's. With a named acceptance
 * criterion, the primary delta, objective deltas and protected objectives decide; without one,
 * Pareto dominance decides and the selection score settles mixed results. Further tests cover the
 * helper functions and the pairing check on minibatch ids. The final group starts from sensor
 * frames and compares candidates only on the rows both have evidence for, using a fixture in which
 * the challenger lacks one row. Many tests fix the recorded reason or JSON as well as the verdict.
 */
#include "tavro_gepa/scoring/score_comparison.hpp"

#include <gtest/gtest.h>

#include <map>

#include "scoring_fixtures.hpp"
#include "tavro_gepa/scoring/score_vectors.hpp"

namespace tavro_gepa {
namespace {

using namespace scoring_test;
using platform::ParetoComparisonRecord;

// This is 2 to the power -52, the gap between 1.0 and the next double, so adding it to 1.0 is
// exact.
constexpr double kEps = 2.220446049250313e-16;

// Builds a vector whose selection score copies the quality value. It stays unset if the caller
// asks for that or if there is no quality value, which is how the refusal cases are made.
ScoreVectorRecord vec(std::string id, const std::map<std::string, double>& values,
                      bool with_selection = true) {
  ScoreVectorRecord v;
  v.candidate_id = id;
  v.score_vector_id = "sv_" + id;
  // The id picks the stage: cand gets the challenger's and any other id the parent's. The pairing
  // error texts below depend on this.
  v.evaluation_stage = id == "cand" ? "candidate_minibatch" : "parent_minibatch_reference";
  for (const auto& [name, value] : values) v.objective_values[name] = value;
  if (with_selection && values.contains("quality")) v.selection_score = values.at("quality");
  return v;
}

// The argument order differs from the struct's: the margin comes second here but last in the
// aggregate, so that most cases can leave the settings out.
ScoreComparisonRules rules(std::string criterion, double margin = 0.0,
                           GepaObjectiveAcceptanceConfig settings = {}) {
  return {criterion, settings, margin};
}

// One row of the acceptance table. The reason matters as much as the verdict, since different
// rules can reach the same verdict.
struct Case {
  const char* name;
  std::vector<Objective> objectives;
  std::map<std::string, double> challenger, incumbent;
  ScoreComparisonRules rules;
  bool accepted;
  std::string reason;
};

TEST(AcceptanceRule, EveryCriterionAndItsMarginEdges) {
  GepaObjectiveAcceptanceConfig guard_a;
  // The name is trimmed to a and the blank entry is ignored, so only a is protected.
  guard_a.protected_objectives = {" a ", ""};
  GepaObjectiveAcceptanceConfig guard_unknown;
  // No declared objective has this name, so there is no delta to check and it blocks nothing.
  guard_unknown.protected_objectives = {"zzz"};
  GepaObjectiveAcceptanceConfig strict;
  // Raised above the 0.25 gain in its case, so a change that passes under the default minimum is
  // refused.
  strict.min_objective_delta = 0.5;
  const std::vector<Objective> q = {{"quality"}};
  const std::vector<Objective> qab = {{"quality"}, {"a"}, {"b"}};
  // A lower value is better here, so the delta is incumbent minus challenger: 0.5 - 0.25 = +0.25,
  // an improvement.
  const std::vector<Objective> q_min = {{"quality", "lower-is-better"}};
  // The first rules differ at their edges: primary_improvement needs a delta strictly above the
  // margin, while improvement_or_equal accepts a loss equal to it. So 0.25 against a margin of
  // 0.25 fails the first and passes the second. The objective rules try the primary first, then
  // the largest objective delta, which must reach the minimum. In doubles, 0.55 - 0.5 lands just
  // above 0.05 and 0.5 - 0.4 just below 0.1, so both edge cases pass. Where the guard applies, a
  // regression of 0.25 blocks b's gain of 0.5.
  const Case cases[] = {
      {"zero delta is no improvement", q, {{"quality", 0.5}}, {{"quality", 0.5}},
       rules("primary_improvement"), false, "primary_not_improved"},
      {"1e-15 improves", q, {{"quality", 0.5 + 1e-15}}, {{"quality", 0.5}},
       rules("Primary-Improvement"), true, "primary_improvement"},
      {"unknown criterion is primary", q, {{"quality", 0.75}}, {{"quality", 0.5}},
       rules("best_effort"), true, "primary_improvement"},
      {"delta equal to the margin", q, {{"quality", 0.75}}, {{"quality", 0.5}},
       rules("primary_improvement", 0.25), false, "primary_not_improved"},
      {"delta above the margin", q, {{"quality", 0.75 + 1e-9}}, {{"quality", 0.5}},
       rules("primary_improvement", 0.25), true, "primary_improvement"},
      {"negative margin counts as 0", q, {{"quality", 0.5 + 1e-15}}, {{"quality", 0.5}},
       rules("primary_improvement", -1.0), true, "primary_improvement"},
      {"regression equal to the margin", q, {{"quality", 0.25}}, {{"quality", 0.5}},
       rules(" improvement-or-equal ", 0.25), true, "primary_improvement_or_equal"},
      {"regression beyond the margin", q, {{"quality", 0.25 - 1e-9}}, {{"quality", 0.5}},
       rules("improvement_or_equal", 0.25), false, "primary_regressed"},
      {"minimised: lower is an improvement", q_min, {{"quality", 0.25}}, {{"quality", 0.5}},
       rules("primary_improvement"), true, "primary_improvement"},
      {"objective criteria: primary first", qab, {{"quality", 0.75}, {"a", 0}, {"b", 0}},
       {{"quality", 0.5}, {"a", 1}, {"b", 1}}, rules("primary_or_objective"), true,
       "primary_improvement"},
      {"ties go to the first name", qab, {{"quality", 0.5}, {"a", 0.75}, {"b", 0.75}},
       {{"quality", 0.5}, {"a", 0.6875}, {"b", 0.6875}}, rules("any_objective_improved"), true,
       "objective_improvement:a"},
      {"exactly the minimum delta", qab, {{"quality", 0.5}, {"a", 0.55}, {"b", 0.5}},
       {{"quality", 0.5}, {"a", 0.5}, {"b", 0.5}}, rules("any_objective_improved"), true,
       "objective_improvement:a"},
      {"below the minimum delta", qab, {{"quality", 0.5}, {"a", 0.53125}, {"b", 0.5}},
       {{"quality", 0.5}, {"a", 0.5}, {"b", 0.5}}, rules("any_objective_improved"), false,
       "objective_delta_below_threshold"},
      {"configured minimum delta", qab, {{"quality", 0.5}, {"a", 0.75}, {"b", 0.5}},
       {{"quality", 0.5}, {"a", 0.5}, {"b", 0.5}}, rules("any_objective_improved", 0, strict),
       false, "objective_delta_below_threshold"},
      {"unprotected regression allowed", qab, {{"quality", 0.5}, {"a", 0.25}, {"b", 1.0}},
       {{"quality", 0.5}, {"a", 0.5}, {"b", 0.5}}, rules("any_objective_improved"), true,
       "objective_improvement:b"},
      {"every objective protected by default", qab, {{"quality", 0.5}, {"a", 0.25}, {"b", 1.0}},
       {{"quality", 0.5}, {"a", 0.5}, {"b", 0.5}}, rules("protected_objective_guard"), false,
       "protected_objective_regression"},
      {"regression at the tolerance passes", qab, {{"quality", 0.5}, {"a", 0.4}, {"b", 1.0}},
       {{"quality", 0.5}, {"a", 0.5}, {"b", 0.5}}, rules("protected_objective_guard"), true,
       "objective_improvement:b"},
      {"named protection is trimmed", qab, {{"quality", 0.5}, {"a", 0.25}, {"b", 1.0}},
       {{"quality", 0.5}, {"a", 0.5}, {"b", 0.5}}, rules("primary_or_objective", 0, guard_a),
       false, "protected_objective_regression"},
      {"protected objective without delta", qab, {{"quality", 0.5}, {"a", 0.25}, {"b", 1.0}},
       {{"quality", 0.5}, {"a", 0.5}, {"b", 0.5}}, rules("primary_or_objective", 0, guard_unknown),
       true, "objective_improvement:b"},
  };
  for (const Case& c : cases) {
    // The set is built from literal element lists, so a case must declare exactly one or three
    // objectives.
    const ObjectiveSetRecord built =
        c.objectives.size() == 1
            ? objective_set({c.objectives[0]})
            : objective_set({c.objectives[0], c.objectives[1], c.objectives[2]});
    auto p = compare_score_vectors(built, "train", "candidate_minibatch", vec("cand", c.challenger),
                                   vec("parent", c.incumbent), c.rules);
    ASSERT_TRUE(p) << c.name << ": " << p.error().to_string();
    EXPECT_EQ(p->accepted, c.accepted) << c.name;
    EXPECT_EQ(p->reason, c.reason) << c.name;
    // The reason is stored in the score record too, and the two must stay equal.
    EXPECT_EQ(p->score["acceptance_reason"], c.reason) << c.name;
  }
}

TEST(AcceptanceRule, RefusesWithoutSelectionScoresOrObjectives) {
  const auto set = objective_set({{"quality"}});
  // The challenger has a quality value but no selection score, and that is enough to refuse. The
  // message shows the criterion in its normalised spelling.
  auto missing = compare_score_vectors(set, "train", "candidate_full_train",
                                       vec("cand", {{"quality", 1}}, false),
                                       vec("parent", {{"quality", 0}}), rules("Any-Objective-Improved"));
  EXPECT_EQ(error_of(missing), "acceptance criterion any_objective_improved needs selection scores "
                               "for split=train evaluation_stage=candidate_full_train");
  // Selection scores present but no declared objective in both vectors.
  auto none = compare_score_vectors(objective_set({{"a"}}), "train", "candidate_minibatch",
                                    vec("cand", {{"quality", 0.5}}), vec("parent", {{"quality", 0.5}}),
                                    rules("primary_or_objective"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->reason, "no_objective_scores");
  // An unknown direction is refused instead of defaulting to maximize, since a wrong guess would
  // reverse the verdict.
  EXPECT_EQ(error_of(compare_score_vectors(objective_set({{"quality", "sideways"}}), "train",
                                           "candidate_minibatch", vec("cand", {{"quality", 1}}),
                                           vec("parent", {{"quality", 0}}), rules("x"))),
            "unknown objective direction \"sideways\"; expected maximize/higher_is_better or "
            "minimize/lower_is_better for objective \"quality\"");
}

TEST(AcceptanceRule, ShapeBRecord) {
  const auto set = objective_set({{"quality"}, {"cost", "minimize"}});
  GepaObjectiveAcceptanceConfig settings;
  // The record echoes this setting with its spaces, although matching uses the trimmed name.
  settings.protected_objectives = {" cost "};
  settings.objective_regression_tolerance = 0.5;
  const ScoreVectorRecord cand = vec("cand", {{"quality", 0.5}, {"cost", 1.0}});
  const ScoreVectorRecord parent = vec("parent", {{"quality", 0.5}, {"cost", 2.0}});
  // The hyphens in the criterion are normalised and the margin of -3.0 is recorded as 0.0, so the
  // record shows the values actually applied.
  auto p = compare_score_vectors(set, "train", "candidate_minibatch", cand, parent,
                                 rules("protected-objective-guard", -3.0, settings));
  ASSERT_TRUE(p) << p.error().to_string();
  Json score = p->score;
  const Json comparison = score["comparison"];
  // The nested comparison is taken out here and checked on its own below, which keeps the golden
  // text to the decision fields.
  score.erase("comparison");
  // Cost is minimised, so going from 2.0 to 1.0 is a delta of +1.0. Quality is level, which makes
  // cost the deciding objective and the challenger the dominant side.
  EXPECT_EQ(score, Json::parse(R"({
    "schema_version": "gepa_decision_score.v1", "decision_source": "acceptance_criterion",
    "acceptance_criterion": "protected_objective_guard", "acceptance_reason": "objective_improvement:cost",
    "accepted": true, "selection_objective": "quality", "objective_set_id": ")" +
                                set.objective_set_id + R"(",
    "objective_set_hash": ")" + set.objective_set_hash + R"(", "frontier_type": "per_example",
    "split": "train", "evaluation_stage": "candidate_minibatch",
    "comparison_result": "challenger_dominates",
    "challenger_score_vector_id": "sv_cand", "incumbent_score_vector_id": "sv_parent",
    "challenger_selection_score": 0.5, "incumbent_selection_score": 0.5, "selection_delta": 0.0,
    "primary_delta": 0.0, "margin": 0.0,
    "objective_deltas": {"cost": 1.0, "quality": 0.0},
    "candidate_objectives": {"cost": 1.0, "quality": 0.5},
    "parent_objectives": {"cost": 2.0, "quality": 0.5},
    "objective_acceptance": {"min_objective_delta": 0.05, "objective_regression_tolerance": 0.5,
                             "protected_objectives": [" cost "]}})"));
  // The nested record carries this source entry, so the expected record has to be built with the
  // same metadata to compare equal.
  JsonObject pareto_metadata;
  pareto_metadata["source"] = "gepa.decision_bridge";
  EXPECT_EQ(comparison, platform::record::write(ParetoComparisonRecord::from_vectors(
                            set, "per_example", "train", "candidate_minibatch", cand, parent,
                            pareto_metadata)));
  // The metadata holds only a short extract of the score record.
  EXPECT_EQ(Json(p->metadata), Json::parse(R"({"decision_source": "acceptance_criterion",
    "acceptance_criterion": "protected_objective_guard",
    "acceptance_reason": "objective_improvement:cost", "comparison_result": "challenger_dominates"})"));
}

// With empty rules, dominance decides. A tie keeps the incumbent, and a mixed result is accepted
// only if the challenger's selection score is higher.
TEST(ParetoRegime, VerdictsAndTieBreaks) {
  const auto set = objective_set({{"quality"}, {"cost", "min"}});
  struct PCase {
    const char* name;
    std::map<std::string, double> challenger, incumbent;
    std::string result;
    bool accepted;
  };
  // In the mixed rows each side wins one objective. At quality 0.75 and cost 2 against 0.5 and 1,
  // the better quality carries it; at 0.25 and 0 the lower cost does not.
  const PCase cases[] = {
      {"dominates", {{"quality", 1}, {"cost", 1}}, {{"quality", 0.5}, {"cost", 1}},
       "challenger_dominates", true},
      {"dominated", {{"quality", 0.5}, {"cost", 2}}, {{"quality", 0.5}, {"cost", 1}},
       "incumbent_dominates", false},
      {"tie", {{"quality", 0.5}, {"cost", 1}}, {{"quality", 0.5}, {"cost", 1}}, "tie", false},
      {"mixed, better selection", {{"quality", 0.75}, {"cost", 2}}, {{"quality", 0.5}, {"cost", 1}},
       "mixed", true},
      {"mixed, worse selection", {{"quality", 0.25}, {"cost", 0}}, {{"quality", 0.5}, {"cost", 1}},
       "mixed", false},
  };
  for (const PCase& c : cases) {
    auto p = compare_score_vectors(set, "train", "train_parent_selection", vec("cand", c.challenger),
                                   vec("parent", c.incumbent), {});
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->comparison_result, c.result) << c.name;
    EXPECT_EQ(p->accepted, c.accepted) << c.name;
    EXPECT_EQ(p->reason, "score-vector comparison result=" + c.result + " selection_objective=quality");
  }

  // Mixed with a selection delta of exactly the epsilon is rejected (1 + eps is exact).
  ScoreVectorRecord edge = vec("cand", {{"quality", 0.75}, {"cost", 2}});
  ScoreVectorRecord base = vec("parent", {{"quality", 0.5}, {"cost", 1}});
  // The selection scores are replaced while the objective values stay mixed, so only the tie-break
  // is under test.
  edge.selection_score = 1.0 + kEps;
  base.selection_score = 1.0;
  auto exact = compare_score_vectors(set, "train", "s", edge, base, {});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->comparison_result, "mixed");
  EXPECT_FALSE(exact->accepted);
  // Twice the epsilon is strictly above the threshold, so the same mixed pair is now accepted.
  edge.selection_score = 1.0 + 2 * kEps;
  EXPECT_TRUE(compare_score_vectors(set, "train", "s", edge, base, {})->accepted);

  // Undecided without selection scores.
  EXPECT_EQ(error_of(compare_score_vectors(objective_set({{"a"}}), "train", "heldout_final_selection",
                                           vec("cand", {}, false), vec("parent", {}, false), {})),
            "score-vector comparison result=incomparable needs selection scores for split=train "
            "evaluation_stage=heldout_final_selection");
}

TEST(ParetoRegime, ShapeARecordWithoutChallengerSelection) {
  const auto set = objective_set({{"quality"}, {"cost", "minimize"}});
  // Quality is higher and cost is level, so dominance settles the result and the missing selection
  // score is not needed.
  ScoreVectorRecord cand = vec("cand", {{"quality", 1.0}, {"cost", 1.0}}, false);
  auto p = compare_score_vectors(set, "train", "heldout_final_selection", cand,
                                 vec("parent", {{"quality", 0.5}, {"cost", 1.0}}), {});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->accepted);
  Json score = p->score;
  score.erase("comparison");
  // The missing challenger score is written as null, and the delta with it, while the incumbent's
  // score is still recorded. Unlike a criterion's record, this one has no accepted, margin or
  // objective delta fields.
  EXPECT_EQ(score, Json::parse(R"({
    "schema_version": "gepa_decision_score.v1", "decision_source": "score_vector",
    "selection_objective": "quality", "objective_set_id": ")" + set.objective_set_id + R"(",
    "objective_set_hash": ")" + set.objective_set_hash + R"(", "frontier_type": "per_example",
    "split": "train", "evaluation_stage": "heldout_final_selection",
    "comparison_result": "challenger_dominates",
    "challenger_score_vector_id": "sv_cand", "incumbent_score_vector_id": "sv_parent",
    "challenger_selection_score": null, "incumbent_selection_score": 0.5,
    "selection_delta": null, "direction": "maximize"})"));
  EXPECT_EQ(Json(p->metadata),
            Json::parse(R"({"decision_source": "score_vector", "comparison_result": "challenger_dominates"})"));
}

TEST(ObjectiveHelpers, DeltasBestAndProtected) {
  const auto set = objective_set({{"b"}, {"a", "min"}});
  // For a, which is minimised, the delta is 3 - 1 = 2; for b it is 2 - 1 = 1. The value for c is
  // ignored because the set does not declare it.
  auto deltas = objective_deltas_for_vectors(set, vec("cand", {{"a", 1}, {"b", 2}, {"c", 9}}),
                                             vec("parent", {{"a", 3}, {"b", 1}}));
  ASSERT_TRUE(deltas);
  EXPECT_EQ(*deltas, (std::map<std::string, double>{{"a", 2.0}, {"b", 1.0}}));
  EXPECT_EQ(best_objective_delta(*deltas), (std::pair<std::string, double>{"a", 2.0}));
  // With no deltas the result is an empty name and 0.0, so callers need no separate empty case.
  EXPECT_EQ(best_objective_delta({}), (std::pair<std::string, double>{"", 0.0}));
  // Only numbers are kept; null and text are dropped without an error, not turned into 0.
  JsonObject values;
  values["x"] = 1;
  values["y"] = nullptr;
  values["z"] = "text";
  EXPECT_EQ(objective_values_as_f64(values), (std::map<std::string, double>{{"x", 1.0}}));
  GepaObjectiveAcceptanceConfig settings;
  // Names are trimmed and blanks dropped, but duplicates stay, so the result is a list and not a
  // set.
  settings.protected_objectives = {" a", "", "  ", "a"};
  EXPECT_EQ(protected_objectives(settings), (std::vector<std::string>{"a", "a"}));
}

TEST(MinibatchPairing, SetsMustMatchTaskIdsFirst) {
  ScoreVectorRecord cand = vec("cand", {});
  ScoreVectorRecord parent = vec("parent", {});
  // Order and repeats do not matter: the parent's t1, t2, t1 counts as the set t1 and t2, leaving
  // only t3 unmatched. The example ids differ as well, but the task ids are checked first and
  // their error is the one returned.
  cand.task_ids = {"t2", "t1", "t3"};
  parent.task_ids = {"t1", "t2", "t1"};
  cand.example_ids = {"e1"};
  parent.example_ids = {"e2"};
  EXPECT_EQ(error_of(ensure_paired_minibatch_score_vectors(cand, parent)),
            "paired minibatch score vectors must have identical task_id sets: candidate=cand "
            "parent=parent candidate_stage=candidate_minibatch "
            "parent_stage=parent_minibatch_reference missing_from_parent=[\"t3\"] "
            "missing_from_candidate=[]");
  // Adding t3 makes the task sets equal, which lets the check reach the example ids.
  parent.task_ids.push_back("t3");
  EXPECT_EQ(error_of(ensure_paired_minibatch_score_vectors(cand, parent)),
            "paired minibatch score vectors must have identical example_id sets: candidate=cand "
            "parent=parent candidate_stage=candidate_minibatch "
            "parent_stage=parent_minibatch_reference missing_from_parent=[\"e1\"] "
            "missing_from_candidate=[\"e2\"]");
  // The repeated e1 still matches a single e1, so the pairing succeeds.
  parent.example_ids = {"e1", "e1"};
  EXPECT_TRUE(ensure_paired_minibatch_score_vectors(cand, parent));
}

// A candidate whose rollout of e3 was given up has no frame for it.
struct GivenUpRow : ::testing::Test {
  ObjectiveSetRecord set = objective_set({{"quality"}});
  CandidateRecord cand = candidate("cand", "reflector:mutation", "minibatch_evaluated");
  CandidateRecord parent = candidate("parent");
  std::vector<Json> minibatch = rows({"e1", "e2", "e3"});
  // The evidence points at the fixture's own candidates, so frames a test adds or clears later are
  // seen by the comparison. Each side names the stages its frames may come from.
  CandidateEvidence challenger{&cand, {"candidate_minibatch"}, "candidate_minibatch"};
  CandidateEvidence incumbent{&parent, {"parent_minibatch_reference"}, "parent_minibatch_reference"};

  // The parent covers all three rows and the challenger only e1 and e2. The parent's strongest
  // score is on e3, so leaving that row out changes its average.
  void SetUp() override {
    cand.sensor_frames = {frame("e1", "candidate_minibatch", {{"quality", 1.0}}),
                          frame("e2", "candidate_minibatch", {{"quality", 0.5}})};
    parent.sensor_frames = {frame("e1", "parent_minibatch_reference", {{"quality", 0.5}}),
                            frame("e2", "parent_minibatch_reference", {{"quality", 0.5}}),
                            frame("e3", "parent_minibatch_reference", {{"quality", 1.0}})};
  }
};

TEST_F(GivenUpRow, ComparedOnTheSharedRowsWithoutError) {
  // The full vector is refused, which is what the covered comparison avoids.
  EXPECT_FALSE(score_vector_for_candidate(set, cand, minibatch, "train", challenger.source_stages,
                                          "candidate_minibatch"));
  // On e1 and e2 the challenger averages 0.75 against the parent's 0.5. Had the missing e3 counted
  // as 0, the averages would be 0.5 against about 0.67 and the verdict would turn.
  auto compared = compare_candidates_on_covered_rows(set, minibatch, "train", "candidate_minibatch",
                                                     challenger, incumbent,
                                                     rules("primary_improvement"));
  ASSERT_TRUE(compared) << compared.error().to_string();
  EXPECT_EQ(compared->uncovered_example_ids, (std::vector<std::string>{"e3"}));
  EXPECT_EQ(compared->challenger->example_ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(compared->incumbent->selection_score, 0.5);  // e3's 1.0 left out on both sides
  EXPECT_TRUE(compared->preference.accepted);
  // The uncovered rows are recorded overall and per side, so a reader of the decision can tell
  // whose evidence was missing.
  EXPECT_EQ(compared->preference.score["uncovered_example_ids"], Json::parse(R"(["e3"])"));
  EXPECT_EQ(compared->preference.score["challenger_uncovered_example_ids"], Json::parse(R"(["e3"])"));
  EXPECT_EQ(compared->preference.score["incumbent_uncovered_example_ids"], Json::array());
  EXPECT_EQ(Json(compared->preference.metadata["uncovered_example_ids"]), Json::parse(R"(["e3"])"));
  // Both vectors are now built from the same rows, so they pass the strict pairing check that a
  // partial vector would fail.
  EXPECT_TRUE(ensure_paired_minibatch_score_vectors(*compared->challenger, *compared->incumbent));
}

TEST_F(GivenUpRow, NoSharedRowRejectsNamingTheCoverage) {
  // With no challenger frames at all, no row is shared and neither side can be scored.
  cand.sensor_frames.clear();
  auto compared = compare_candidates_on_covered_rows(set, minibatch, "train", "candidate_minibatch",
                                                     challenger, incumbent,
                                                     rules("improvement_or_equal"));
  ASSERT_TRUE(compared) << compared.error().to_string();
  // The vector is left unset, so callers must check it before use even when the call itself
  // succeeded.
  EXPECT_FALSE(compared->challenger);
  const ScoreVectorPreference& p = compared->preference;
  // This rejects even under improvement_or_equal, which would accept an equal score: no evidence
  // is not treated as a tie.
  EXPECT_FALSE(p.accepted);
  EXPECT_EQ(p.reason, "no_shared_row_coverage");
  // The decision source names row coverage instead of the criterion, and the record has no vector
  // ids, scores or deltas, because none were computed.
  EXPECT_EQ(p.score, Json::parse(R"({
    "schema_version": "gepa_decision_score.v1", "decision_source": "row_coverage",
    "acceptance_criterion": "improvement_or_equal", "acceptance_reason": "no_shared_row_coverage",
    "accepted": false, "selection_objective": "quality", "objective_set_id": ")" +
                                set.objective_set_id + R"(",
    "objective_set_hash": ")" + set.objective_set_hash + R"(", "frontier_type": "per_example",
    "split": "train", "evaluation_stage": "candidate_minibatch", "comparison_result": "incomparable",
    "uncovered_example_ids": ["e1", "e2", "e3"],
    "challenger_uncovered_example_ids": ["e1", "e2", "e3"],
    "incumbent_uncovered_example_ids": []})"));
}

TEST_F(GivenUpRow, FullCoverageIsThePlainComparison) {
  // A score of 0.0 is evidence, unlike a missing frame, so e3 now counts for both sides.
  cand.sensor_frames.push_back(frame("e3", "candidate_minibatch", {{"quality", 0.0}}));
  auto compared = compare_candidates_on_covered_rows(set, minibatch, "train", "candidate_minibatch",
                                                     challenger, incumbent, rules("primary_improvement"));
  ASSERT_TRUE(compared);
  EXPECT_TRUE(compared->uncovered_example_ids.empty());
  auto full_c = score_vector_for_candidate(set, cand, minibatch, "train", challenger.source_stages,
                                           "candidate_minibatch");
  auto full_p = score_vector_for_candidate(set, parent, minibatch, "train", incumbent.source_stages,
                                           "parent_minibatch_reference");
  // The preferences must be equal in full, so with complete coverage no uncovered-row entries may
  // be added to the record or its metadata.
  EXPECT_EQ(compared->preference, *compare_score_vectors(set, "train", "candidate_minibatch",
                                                         *full_c, *full_p, rules("primary_improvement")));
  // Contradicting evidence is still refused.
  cand.sensor_frames.push_back(frame("e3", "candidate_minibatch", {{"quality", 0.25}}));
  EXPECT_EQ(error_of(compare_candidates_on_covered_rows(set, minibatch, "train",
                                                        "candidate_minibatch", challenger,
                                                        incumbent, {})),
            "conflicting score vector material for candidate=cand split=train "
            "evaluation_stage=candidate_minibatch source_stages=[\"candidate_minibatch\"]; "
            "requested row e3 matched 2 distinct score payloads");
}

}  // namespace
}  // namespace tavro_gepa
