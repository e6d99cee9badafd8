/*
 * Checks how observed objective scores become stored records and how two candidates are then
 * compared. A score gives an objective spec, specs gather into a hashed objective set, the set
 * together with score records gives a score vector, and two vectors under one set give a Pareto
 * comparison. Ids are derived from content along this path, so several tests rebuild the expected
 * id with stable_id. The small builders between the tests fill in the fields a case depends on and
 * leave the rest at their defaults. Whole records are often compared as canonical JSON text, which
 * pins member names, nulls and number forms together.
 */
#include "tavro_optimizer_platform/records/scores.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <limits>

#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_optimizer_platform {
namespace {

using test_support::parse;

// Leaves the rationale absent and the metadata empty, so a test that needs either one builds its
// ObjectiveScore by hand.
ObjectiveScore score(std::string objective, double value, std::string source = "container") {
  return ObjectiveScore{std::move(objective), value, std::move(source), std::nullopt, {}};
}

// Goes through from_objective_score so that the objective id is derived as in real use. That id
// comes from name and source, and the direction is replaced afterwards, so two specs that differ
// just in direction share an id. The score value of 0 is a filler: a spec holds no value.
ObjectiveSpec spec(std::string name, std::string source = "s", std::string direction = "maximize") {
  ObjectiveSpec out = ObjectiveSpec::from_objective_score(score(std::move(name), 0, source));
  out.direction = std::move(direction);
  return out;
}

// The fixed candidate id "c1" and frame id "sensor_abc" come back in the score ids expected below,
// so changing them here changes those expectations. A reward other than the default is passed
// where a test must tell the reward apart from the scores.
SensorFrame frame(std::vector<ObjectiveScore> scores, double reward = 0.5) {
  SensorFrame f;
  f.schema_version = "sensor_frame.v1";
  f.sensor_frame_id = "sensor_abc";
  f.candidate_id = "c1";
  f.example_id = "e1";
  f.task_id = "e1";
  f.split = "train";
  f.evaluation_stage = "seed";
  f.reward = reward;
  f.status = "completed";
  f.objective_scores = std::move(scores);
  return f;
}

// ---------------------------------------------------------------------------------------------
// Ids

TEST(ScoreIds, RecordIdSchemeWorkedExample) {
  // Pins the id of known parts as a literal. Ids are stored in records, so a changed scheme would
  // stop new records from matching those already written.
  EXPECT_EQ(stable_id("score", {"a", "b", "c", "d"}), "score_484ca483adc22522");
  // The parts "ab" and "" run together to the same letters as "a" and "b". A different id shows
  // that the boundaries between parts count, not just the joined text.
  EXPECT_NE(stable_id("score", {"ab", "", "c", "d"}), "score_484ca483adc22522");
}

// ---------------------------------------------------------------------------------------------
// Objectives and objective sets

TEST(ObjectiveSpec, FromObjectiveScore) {
  // The blanks around the name are deliberate: they survive into both the spec and its id, so
  // names are not trimmed here. The value 9 and the rationale "slow" belong to the observation and
  // do not reach the spec, while the metadata does.
  ObjectiveScore observed{" latency ", 9, "container.metrics", "slow", JsonObject{{"unit", "s"}}};
  ObjectiveSpec spec = ObjectiveSpec::from_objective_score(observed);
  EXPECT_EQ(write_canonical(record::write(spec)),
            R"({"aggregation":"mean","direction":"maximize","metadata":{"unit":"s"},"name":" latency ",)"
            R"("objective_id":")" + stable_id("objective", {" latency ", "container.metrics"}) +
            R"(","schema_version":"objective_spec.v1","source":"container.metrics","split_policy":"per_split_then_overall"})");
  // The same objective name reported by two sources makes two objectives, because the source is
  // part of the id.
  EXPECT_NE(ObjectiveSpec::from_objective_score(score("a", 0, "x")).objective_id,
            ObjectiveSpec::from_objective_score(score("a", 0, "y")).objective_id);
}

// Puts the direction into the text as well, since name and source alone could not tell the two "d"
// specs of the next test apart.
std::vector<std::string> names_and_sources(const ObjectiveSetRecord& set) {
  std::vector<std::string> out;
  for (const auto& s : set.objectives) out.push_back(s.name + "/" + s.source + "/" + s.direction);
  return out;
}

TEST(ObjectiveSet, CanonicalOrderAndNeighbourRepeats) {
  // Nine specs go in and eight come out. They are sorted by name in byte order, which puts "Zeta"
  // before "alpha" and "reward" before "reward_2", and then by source, which puts m/a before m/b.
  // The two equal "alpha" specs become neighbours and collapse into one. The two "d" specs differ
  // in direction, so both stay, and they keep the order they were given in: direction is not a
  // sort key, or "maximize" would come first.
  auto set = ObjectiveSetRecord::from_specs(
      "reward", "per_example",
      {spec("reward_2"), spec("alpha"), spec("reward"), spec("Zeta"), spec("m", "b"),
       spec("m", "a"), spec("alpha"), spec("d", "s", "minimize"), spec("d", "s", "maximize")},
      {});
  EXPECT_EQ(names_and_sources(set),
            (std::vector<std::string>{"Zeta/s/maximize", "alpha/s/maximize", "d/s/minimize",
                                      "d/s/maximize", "m/a/maximize", "m/b/maximize",
                                      "reward/s/maximize", "reward_2/s/maximize"}));
  EXPECT_EQ(set.schema_version, "objective_set.v1");
  EXPECT_EQ(set.objective_set_hash.size(), 64u);
  // The id is a prefix of the full hash, so whatever leaves the hash unchanged leaves the id
  // unchanged too.
  EXPECT_EQ(set.objective_set_id, "objective_set_" + set.objective_set_hash.substr(0, 16));
}

TEST(ObjectiveSet, HashIgnoresOrderAndMetadata) {
  const std::vector<ObjectiveSpec> specs = {spec("accuracy"), spec("cost", "s", "minimize")};
  auto base = ObjectiveSetRecord::from_specs("accuracy", "per_objective", specs, {});
  // Changes two things that must not count at once: the order of the specs, which sorting evens
  // out, and the metadata, which is kept out of the hash.
  auto reordered = ObjectiveSetRecord::from_specs(
      "accuracy", "per_objective", {specs[1], specs[0]}, {{"source", "gepa.run_start"}});
  EXPECT_EQ(reordered.objective_set_hash, base.objective_set_hash);
  EXPECT_EQ(reordered.objective_set_id, base.objective_set_id);

  auto changed = specs;
  // Works on a copy because `specs` is still needed unchanged for the selection and frontier
  // cases.
  changed[1].aggregation = "median";
  struct Case {
    std::string name;
    ObjectiveSetRecord set;
  };
  // Each entry departs from `base` in a single input, so a failure names the input that dropped
  // out of the hash. In the direction case, spec("cost") falls back to "maximize" where the base
  // set has "minimize".
  const Case different[] = {
      {"direction", ObjectiveSetRecord::from_specs("accuracy", "per_objective",
                                                   {specs[0], spec("cost")}, {})},
      {"aggregation", ObjectiveSetRecord::from_specs("accuracy", "per_objective", changed, {})},
      {"selection", ObjectiveSetRecord::from_specs("cost", "per_objective", specs, {})},
      {"frontier", ObjectiveSetRecord::from_specs("accuracy", "per_example", specs, {})},
  };
  for (const auto& c : different) {
    EXPECT_NE(c.set.objective_set_hash, base.objective_set_hash) << c.name;
  }

  // A set without names or specs is still a valid record with a full id: 14 characters of prefix
  // and 16 of hash, 30 in all.
  auto empty = ObjectiveSetRecord::from_specs("", "", {}, {});
  EXPECT_TRUE(empty.objectives.empty());
  EXPECT_EQ(empty.objective_set_id.size(), std::string("objective_set_").size() + 16);
}

TEST(ObjectiveSet, JsonRoundTripAndReadingRules) {
  auto set = ObjectiveSetRecord::from_specs("accuracy", "per_example", {spec("accuracy")},
                                            {{"train_rows", 3}});
  auto back = record::from_json_text<ObjectiveSetRecord>(write_canonical(record::write(set)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, set);

  // One stored value is cut down step by step, so the later checks build on the earlier removals.
  // Metadata may be left out of the set and of a spec, and both then read as empty.
  Json stored = record::write(set);
  stored.erase("metadata");
  stored["objectives"][0].erase("metadata");
  auto lenient = record::from_json<ObjectiveSetRecord>(stored);
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(lenient->metadata.empty() && lenient->objectives[0].metadata.empty());
  // Direction has no default on reading. A spec without it is an error, so that a stored set
  // cannot silently change which way an objective counts.
  stored["objectives"][0].erase("direction");
  auto missing = record::from_json<ObjectiveSetRecord>(stored);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "json error: missing field `direction`");
}

// ---------------------------------------------------------------------------------------------
// Score records

TEST(SensorScoreRecords, FrameWithoutScoresYieldsTheReward) {
  // With no scores on the frame, the reward stands in as the single observation, under a fixed
  // objective name and source. It gets a spec of its own, so its objective id resolves like that
  // of a reported score.
  auto records = SensorScoreRecords::from_sensor_frame(frame({}, 0.25));
  ASSERT_EQ(records.objectives.size(), 1u);
  ASSERT_EQ(records.scores.size(), 1u);
  const ScoreRecord& r = records.scores[0];
  EXPECT_EQ(r.objective, "outcome_reward");
  EXPECT_EQ(r.source, "sensor_frame.reward");
  EXPECT_EQ(r.value, 0.25);
  EXPECT_FALSE(r.rationale);
  EXPECT_FALSE(r.rollout_id);
  EXPECT_EQ(r.objective_id, records.objectives[0].objective_id);
  // Rebuilds the score id from its four parts in order: candidate, frame, objective id and source.
  // The value is not among them.
  EXPECT_EQ(r.score_id, stable_id("score", {"c1", "sensor_abc", r.objective_id,
                                            "sensor_frame.reward"}));
  Json written = record::write(r);
  // Absent optional fields are written as null and not dropped, so the member count stays at 15
  // even though this record has neither a rationale nor a rollout id.
  EXPECT_EQ(written.size(), 15u);
  EXPECT_EQ(written["rollout_id"], nullptr);
  EXPECT_EQ(written["schema_version"], "score_record.v1");
}

TEST(SensorScoreRecords, OneRecordPerScoreOneSpecPerId) {
  // The first two scores share objective and source but differ in value, and the third comes from
  // another source. The frame's reward of 9 matches none of the values, so a record made from it
  // would stand out in the last check.
  ObjectiveScore explained{"accuracy", 1, "a", "exact", JsonObject{{"k", 1}}};
  auto records = SensorScoreRecords::from_sensor_frame(
      frame({explained, score("accuracy", 0, "a"), score("accuracy", 1, "b")}, 9));
  ASSERT_EQ(records.scores.size(), 3u);
  ASSERT_EQ(records.objectives.size(), 2u);
  // Equal ids for values 1 and 0 follow from the value being left out of the id. Both records are
  // kept all the same: specs are reduced to one per id, scores are not.
  EXPECT_EQ(records.scores[0].score_id, records.scores[1].score_id);
  EXPECT_NE(records.scores[0].score_id, records.scores[2].score_id);
  EXPECT_EQ(records.scores[0].rationale, "exact");
  EXPECT_EQ(Json(records.scores[0].metadata), parse(R"({"k": 1})"));
  for (const auto& r : records.scores) EXPECT_NE(r.value, 9.0);  // no record from the reward
}

TEST(ScoreRecordJson, ReadingRules) {
  auto record = SensorScoreRecords::from_sensor_frame(frame({score("a", 2)})).scores[0];
  // Set by hand because the frame builder leaves it empty; the round trip then carries a real
  // rollout id and not just a null.
  record.rollout_id = "r1";
  auto back = record::from_json_text<ScoreRecord>(write_canonical(record::write(record)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);

  Json stored = record::write(record);
  stored.erase("metadata");
  stored.erase("rollout_id");
  stored.erase("rationale");
  // A member the record does not know is skipped on reading, while the removed optional ones read
  // as absent or empty.
  stored["notes"] = "x";
  auto lenient = record::from_json<ScoreRecord>(stored);
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->rollout_id);
  EXPECT_TRUE(lenient->metadata.empty());
  // The value is required: no number can stand in for a missing score without shifting the means
  // built from it.
  stored.erase("value");
  auto missing = record::from_json<ScoreRecord>(stored);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "json error: missing field `value`");
}

// ---------------------------------------------------------------------------------------------
// Score vectors

ScoreRecord scored(std::string objective, double value, std::string example = "e1") {
  // Sets no objective id, so the vectors below must match these records to the declared objectives
  // by name.
  ScoreRecord r;
  r.objective = std::move(objective);
  r.value = value;
  // Copied and not moved, because the next line still needs the text to derive the task id: "e2"
  // gives "t-e2".
  r.example_id = example;
  r.task_id = "t-" + example;
  return r;
}

// The default selection objective is "accuracy", and it need not be among the specs: set_of({})
// still selects by it.
ObjectiveSetRecord set_of(std::vector<ObjectiveSpec> specs, std::string selection = "accuracy") {
  return ObjectiveSetRecord::from_specs(selection, "per_objective", std::move(specs), {});
}

TEST(ScoreVector, StatusCoverageAndMeans) {
  const auto set = set_of({spec("accuracy"), spec("cost", "s", "minimize")});
  auto empty = ScoreVectorRecord::from_scores(set, "c1", "train", "seed", {}, {});
  // Without scores the declared objectives are listed as missing, the means are null and not zero,
  // and the status is "empty" and not "partial". The vector's id needs set, candidate, split and
  // stage, so even an empty vector has one.
  EXPECT_EQ(write_canonical(record::write(empty)),
            R"({"candidate_id":"c1","covered_objectives":[],"evaluation_stage":"seed","example_ids":[],)"
            R"("mean_reward":null,"metadata":{},"missing_objectives":["accuracy","cost"],)"
            R"("objective_set_hash":")" + set.objective_set_hash + R"(","objective_set_id":")" +
                set.objective_set_id +
                R"(","objective_values":{},"schema_version":"score_vector.v1","score_count":0,)"
                R"("score_vector_id":")" +
                stable_id("scorevector", {set.objective_set_id, "c1", "train", "seed"}) +
                R"(","selection_objective":"accuracy","selection_score":null,"split":"train",)"
                R"("status":"empty","task_ids":[]})");

  // "e2" is given before "e1", and "e1" occurs twice, so the lists checked below show that example
  // and task ids are sorted and free of repeats. Accuracy averages to (1 + 2) / 2 = 1.5. "cost" is
  // declared but unscored, which makes the vector partial, and the undeclared "extra" does not
  // make up for it.
  const ScoreRecord partial_scores[] = {scored("accuracy", 1, "e2"), scored("accuracy", 2, "e1"),
                                        scored("extra", 5)};
  auto partial = ScoreVectorRecord::from_scores(set, "c1", "train", "seed", partial_scores, {});
  EXPECT_EQ(partial.status, "partial");
  EXPECT_EQ(partial.missing_objectives, std::vector<std::string>{"cost"});
  EXPECT_EQ(partial.covered_objectives, std::vector<std::string>{"accuracy"});
  EXPECT_EQ(partial.objective_value("accuracy"), 1.5);
  EXPECT_EQ(partial.objective_value("extra"), 5.0);  // undeclared, still averaged
  EXPECT_EQ(partial.objective_value("absent"), std::nullopt);
  EXPECT_EQ(partial.selection_score, 1.5);
  EXPECT_EQ(partial.mean_reward, 1.5);  // no outcome_reward records: the selection score
  EXPECT_EQ(partial.score_count, 3u);
  EXPECT_EQ(partial.example_ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(partial.task_ids, (std::vector<std::string>{"t-e1", "t-e2"}));

  // The two identical cost records both count, giving four scores. The outcome_reward record is
  // undeclared, yet it sets the mean reward to 0.25 in place of the accuracy of 1, and it does not
  // keep the vector from being complete.
  const ScoreRecord complete_scores[] = {scored("accuracy", 1), scored("cost", 3),
                                         scored("cost", 3), scored("outcome_reward", 0.25)};
  auto complete = ScoreVectorRecord::from_scores(set, "c1", "train", "seed", complete_scores,
                                                 {{"note", "x"}});
  EXPECT_EQ(complete.status, "complete");
  EXPECT_EQ(complete.score_count, 4u);
  EXPECT_EQ(complete.mean_reward, 0.25);
  EXPECT_EQ(Json(complete.metadata), parse(R"({"note": "x"})"));

  // With nothing declared, nothing can be missing, so the vector is complete as long as it has
  // scores. Having no scores at all is the separate "empty" status.
  auto no_objectives = ScoreVectorRecord::from_scores(set_of({}), "c1", "train", "seed",
                                                      complete_scores, {});
  EXPECT_EQ(no_objectives.status, "complete");
  EXPECT_TRUE(no_objectives.covered_objectives.empty() && no_objectives.missing_objectives.empty());
}

TEST(ScoreVector, NonFiniteMeanIsNullButCovered) {
  // The mean of infinity and 1 is infinite, which JSON cannot hold as a number, so the stored
  // value is null. The objective was scored all the same, hence covered and complete, but both the
  // selection score and the reward that falls back on it are absent.
  const double inf = std::numeric_limits<double>::infinity();
  const ScoreRecord scores[] = {scored("accuracy", inf), scored("accuracy", 1)};
  auto vector = ScoreVectorRecord::from_scores(set_of({spec("accuracy")}), "c1", "train", "seed",
                                               scores, {});
  EXPECT_EQ(vector.objective_values.at("accuracy"), nullptr);
  EXPECT_EQ(vector.covered_objectives, std::vector<std::string>{"accuracy"});
  EXPECT_FALSE(vector.selection_score);
  EXPECT_FALSE(vector.mean_reward);
  EXPECT_EQ(vector.status, "complete");
}

// ---------------------------------------------------------------------------------------------
// Pareto comparison

ScoreVectorRecord vector_of(std::string candidate, const JsonObject& values) {
  // Skips from_scores so that a test can set values directly, including a null or an undeclared
  // name. The selection score stays unset until the caller assigns it.
  ScoreVectorRecord v;
  v.candidate_id = std::move(candidate);
  // Reads the id from the record because the parameter was moved from on the line before.
  v.score_vector_id = "scorevector_" + v.candidate_id;
  v.objective_values = values;
  return v;
}

TEST(ParetoComparison, ResultTable) {
  // The gap between 1.0 and the next double, about 2.2e-16. The cases place differences on both
  // sides of it: 3e-16 counts as better, 1e-16 as equal.
  const double kEps = std::numeric_limits<double>::epsilon();
  // The two value sides are held as JSON text, so that null, an absent name and an escaped name
  // can be written as they would be stored.
  struct Case {
    std::string name;
    std::vector<ObjectiveSpec> specs;
    std::string challenger;
    std::string incumbent;
    std::string result;
    std::string lists;  // better | worse | equal | missing
  };
  // A difference must exceed epsilon to count, so exactly epsilon is still a tie. An objective
  // absent or null on either side is listed as missing and has no say in the result: better on "a"
  // and missing on "c" still dominates. When no objective is comparable the result is
  // "incomparable", which differs from a tie. The exact-epsilon and escaped-name cases are dumped
  // from Json values so that neither number nor name is altered by hand-written text.
  const Case cases[] = {
      {"better on a maximised objective", {spec("a")}, R"({"a": 3e-16})", R"({"a": 0})",
       "challenger_dominates", "a|||"},
      {"below epsilon is equal", {spec("a")}, R"({"a": 1e-16})", R"({"a": 0})", "tie", "||a|"},
      {"exactly epsilon is equal", {spec("a")}, Json{{"a", kEps}}.dump(), R"({"a": 0})", "tie",
       "||a|"},
      {"minimised: larger is worse", {spec("a", "s", "minimize")}, R"({"a": 3e-16})",
       R"({"a": 0})", "incumbent_dominates", "|a||"},
      {"blank-padded mixed-case minimise", {spec("cost", "s", "  Lower_Is_Better ")},
       R"({"cost": 1})", R"({"cost": 2})", "challenger_dominates", "cost|||"},
      {"desc, max and empty maximise",
       {spec("a", "s", "desc"), spec("b", "s", "max"), spec("c", "s", "")},
       R"({"a": 2, "b": 2, "c": 2})", R"({"a": 1, "b": 1, "c": 1})", "challenger_dominates",
       "a,b,c|||"},
      {"mixed", {spec("a"), spec("b")}, R"({"a": 2, "b": 1})", R"({"a": 1, "b": 2})", "mixed",
       "a|b||"},
      {"better, equal and missing", {spec("a"), spec("b"), spec("c")}, R"({"a": 2, "b": 1})",
       R"({"a": 1, "b": 1, "c": 5})", "challenger_dominates", "a||b|c"},
      {"null counts as missing", {spec("a"), spec("b")}, R"({"a": null, "b": 1})",
       R"({"a": 1, "b": 1})", "tie", "||b|a"},
      {"nothing comparable", {spec("a")}, R"({})", R"({"a": 1})", "incomparable", "|||a"},
      {"no objectives", {}, R"({"a": 1})", R"({"a": 2})", "incomparable", "|||"},
      {"a name the text escapes", {spec("q\"u\\o\tte"), spec("b")},
       Json{{"q\"u\\o\tte", 2}, {"b", 1}}.dump(), Json{{"q\"u\\o\tte", 1}}.dump(),
       "challenger_dominates", "q\"u\\o\tte|||b"},
  };
  // The selection scores a pair's dominance reports, whole, fractional, not finite and none.
  const std::optional<double> selection_scores[] = {std::nullopt, 1.0, 0.25, 1e-7,
                                                    std::numeric_limits<double>::infinity()};
  // One record and text for every case, as a caller comparing one vector with many keeps them.
  ParetoComparisonRecord written;
  // Kept across cases on purpose: text left over from a longer case would show up in the
  // comparison of a shorter one that follows.
  std::string dominance;
  // Adds the comma only once something has been written, so an empty list gives an empty field
  // between the bars.
  auto joined = [](const Json& list) {
    std::string out;
    for (const auto& name : list) out += (out.empty() ? "" : ",") + name.get<std::string>();
    return out;
  };
  for (const auto& c : cases) {
    const auto set = set_of(c.specs);
    auto challenger = vector_of("c2", parse(c.challenger).get<JsonObject>());
    auto incumbent = vector_of("c1", parse(c.incumbent).get<JsonObject>());
    auto cmp = ParetoComparisonRecord::from_vectors(set, "per_objective", "train", "full_train",
                                                    challenger, incumbent, {});
    EXPECT_EQ(cmp.result, c.result) << c.name;
    const Json& d = cmp.dominance;
    EXPECT_EQ(joined(d["better_objectives"]) + "|" + joined(d["worse_objectives"]) + "|" +
                  joined(d["equal_objectives"]) + "|" + joined(d["missing_objectives"]),
              c.lists)
        << c.name;
    // Written without a tree: the same dominance text, and the same record text around it.
    const std::string metadata = R"({"source":"x"})";
    for (std::size_t i = 0; i < std::size(selection_scores); ++i) {
      challenger.selection_score = selection_scores[i];
      // The incumbent takes the entry two places on, wrapping around, so over the five rounds both
      // sides see all five values and are never given the same one. Round 3, for example, pairs
      // 1e-7 with no score.
      incumbent.selection_score = selection_scores[(i + 2) % std::size(selection_scores)];
      const auto whole =
          ParetoComparisonRecord::from_vectors(set, "per_objective", "train", "full_train",
                                               challenger, incumbent, {{"source", "x"}});
      // Takes no metadata and hands the dominance back as text, so the caller has to join both to
      // the record text itself, as the second check does.
      ParetoComparisonRecord::write_from_vectors(set, "per_objective", "train", "full_train",
                                                 challenger, incumbent, written, dominance);
      EXPECT_EQ(dominance, write_canonical(whole.dominance)) << c.name << " " << i;
      EXPECT_EQ(record::canonical_text_with(written,
                                            {{"dominance", dominance}, {"metadata", metadata}}),
                record::canonical_text(whole))
          << c.name << " " << i;
    }
  }
}

TEST(ParetoComparison, RecordFields) {
  const auto set = set_of({spec("accuracy")});
  // Equal values on both sides give a tie. Only the challenger gets a selection score, so the
  // dominance must show 0.9 for it and null for the incumbent.
  auto challenger = vector_of("c2", {{"accuracy", 0.9}});
  challenger.selection_score = 0.9;
  auto incumbent = vector_of("c1", {{"accuracy", 0.9}});
  auto cmp = ParetoComparisonRecord::from_vectors(set, "per_objective", "train", "full_train",
                                                  challenger, incumbent, {{"k", 1}});
  EXPECT_EQ(cmp.schema_version, "pareto_comparison.v1");
  // The challenger's candidate id comes before the incumbent's, so the id names a directed
  // comparison.
  EXPECT_EQ(cmp.pareto_comparison_id,
            stable_id("pareto", {set.objective_set_id, "per_objective", "train", "full_train",
                                 "c2", "c1"}));
  EXPECT_EQ(cmp.challenger_score_vector_id, "scorevector_c2");
  EXPECT_EQ(cmp.incumbent_score_vector_id, "scorevector_c1");
  EXPECT_EQ(cmp.rationale, "challenger and incumbent tie on comparable objectives");
  EXPECT_EQ(cmp.dominance["challenger_selection_score"], 0.9);
  EXPECT_EQ(cmp.dominance["incumbent_selection_score"], nullptr);
  EXPECT_EQ(record::write(cmp).size(), 15u);

  // A vector compared with itself ties when anything is comparable.
  auto self = ParetoComparisonRecord::from_vectors(set, "per_objective", "train", "full_train",
                                                   challenger, challenger, {});
  EXPECT_EQ(self.result, "tie");
}

TEST(ObjectiveDirection, OneReadingRule) {
  // Case and surrounding blanks are ignored, and a few short words mean the same as "minimize".
  for (std::string_view word : {"min", "down", "LOWER", " minimize\t", "lower_is_better"}) {
    EXPECT_TRUE(direction_minimizes(word)) << word;
  }
  // A word outside the minimising set counts as maximising and raises no error. That covers the
  // empty text, but also near misses such as "minimise" or "lower-is-better" with hyphens.
  for (std::string_view word : {"", "max", "desc", "minimise", "lower-is-better", "maximize"}) {
    EXPECT_FALSE(direction_minimizes(word)) << word;
  }
}

}  // namespace
}  // namespace tavro_optimizer_platform
