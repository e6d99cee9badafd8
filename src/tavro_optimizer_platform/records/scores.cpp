/*
 * Turns the scores of a sensor frame into objective specs and score records, averages score
 * records into one vector per candidate, and compares two such vectors. Specs gathered from frames
 * go through ObjectiveSetRecord::from_specs, whose set then gives from_scores the names to look
 * for and the comparison the names and directions to judge by. Records, vectors and specs are
 * joined by objective name, not by objective id. A mean that is not finite is stored as null and
 * from then on reads as no value. The comparison comes in two forms, one building a JSON tree and
 * one writing text, which share their verdict and have to stay in step.
 */
#include "tavro_optimizer_platform/records/scores.hpp"

#include "tavro_optimizer_platform/base/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_optimizer_platform {

namespace {

// Ids, aggregation, split policy and metadata are left out, so specs differing only in those count
// as repeats and from_specs keeps the first it meets.
bool same_objective(const ObjectiveSpec& a, const ObjectiveSpec& b) {
  return a.name == b.name && a.source == b.source && a.direction == b.direction;
}

// An absent name, a null and a value of another type all give none, which lets a null mean be
// treated like an objective that was not scored.
std::optional<double> number_entry(const JsonObject& values, std::string_view name) {
  auto it = values.find(name);
  if (it == values.end() || !it->second.is_number()) return std::nullopt;
  return it->second.get<double>();
}

Json optional_number(const std::optional<double>& value) {
  return value ? finite_or_null(*value) : Json(nullptr);
}

// Takes the words result_of produces; "incomparable" is the one that reaches the last return. The
// views point at string literals, so they outlive the call.
std::string_view rationale_of(std::string_view result) {
  if (result == "challenger_dominates") {
    return "challenger is at least as good on all comparable objectives and better on at least "
           "one";
  }
  if (result == "incumbent_dominates") {
    return "incumbent is at least as good on all comparable objectives and better on at least one";
  }
  if (result == "tie") return "challenger and incumbent tie on comparable objectives";
  if (result == "mixed") return "challenger improves some objectives and regresses others";
  return "comparison has no comparable objective values";
}

// The flags say whether at least one objective fell on each side. The order matters: "mixed" has
// to be tested before either dominance, and equality counts only when nothing differs. One better
// and two equal objectives give "challenger_dominates"; one better and one worse give "mixed".
std::string result_of(bool better, bool worse, bool equal) {
  if (better && worse) return "mixed";
  if (better) return "challenger_dominates";
  if (worse) return "incumbent_dominates";
  if (equal) return "tie";
  return "incomparable";
}

}  // namespace

// The whole word has to match: " Lower " gives true, while "minimum" is not in the list and gives
// false.
bool direction_minimizes(std::string_view direction) {
  const std::string word = ascii_lower(trim_white_space(direction));
  return word == "min" || word == "down" || word == "lower" || word == "minimize" ||
         word == "lower_is_better";
}

// ---------------------------------------------------------------------------------------------

ObjectiveSpec ObjectiveSpec::from_objective_score(const ObjectiveScore& score) {
  ObjectiveSpec spec;
  spec.schema_version = "objective_spec.v1";
  // Metadata is not part of the id, so scores of one name and source share an objective even when
  // their metadata differ.
  spec.objective_id = stable_id("objective", {score.objective, score.source});
  spec.name = score.objective;
  // A spec made here does not minimise, so the larger mean wins in compare_objectives.
  spec.direction = "maximize";
  spec.source = score.source;
  spec.aggregation = "mean";
  spec.split_policy = "per_split_then_overall";
  spec.metadata = score.metadata.value();
  return spec;
}

ObjectiveSetRecord ObjectiveSetRecord::from_specs(std::string_view selection_objective,
                                                  std::string_view frontier_type,
                                                  std::vector<ObjectiveSpec> specs,
                                                  JsonObject metadata) {
  // Sorting brings equal names and sources together, which the loop below needs because it looks
  // only at the last spec kept. It also makes the hash independent of the order in which distinct
  // specs arrive. Among repeats the smallest id comes first, and the stable sort leaves full ties
  // in input order.
  std::stable_sort(specs.begin(), specs.end(), [](const ObjectiveSpec& a, const ObjectiveSpec& b) {
    return std::tie(a.name, a.source, a.objective_id) < std::tie(b.name, b.source, b.objective_id);
  });
  std::vector<ObjectiveSpec> kept;
  for (auto& spec : specs) {
    // Compares with the last kept spec rather than the previous element of `specs`, whose strings
    // may already have been moved out.
    if (!kept.empty() && same_objective(kept.back(), spec)) continue;
    kept.push_back(std::move(spec));
  }

  Json identity = Json::object();
  identity["schema_version"] = "objective_set_identity.v1";
  identity["selection_objective"] = selection_objective;
  identity["frontier_type"] = frontier_type;
  // The kept specs are written whole, so a change in their fields changes the hash. This has to
  // happen before `kept` is moved into the set.
  identity["objectives"] = record::write(kept);

  ObjectiveSetRecord set;
  set.schema_version = "objective_set.v1";
  set.objective_set_hash = stable_value_hash(identity);
  // The id carries only the first 16 characters of the hash; the full hash is stored beside it.
  set.objective_set_id = "objective_set_" + set.objective_set_hash.substr(0, 16);
  set.selection_objective = selection_objective;
  set.frontier_type = frontier_type;
  set.objectives = std::move(kept);
  set.metadata = std::move(metadata);
  return set;
}

// ---------------------------------------------------------------------------------------------

ScoreRecord ScoreRecord::from_sensor_frame(const SensorFrame& frame, const ObjectiveSpec& spec,
                                           const ObjectiveScore& score) {
  ScoreRecord out;
  out.schema_version = "score_record.v1";
  // The value is not part of the id, so the same candidate, frame, objective and source give the
  // same id even if the score comes out differently.
  out.score_id = stable_id("score", {frame.candidate_id, frame.sensor_frame_id, spec.objective_id,
                                     score.source});
  out.objective_id = spec.objective_id;
  // The name comes from the score and the id from the spec, so the caller has to pass a spec that
  // belongs to this score. ScoreVectorRecord::from_scores groups by this name.
  out.objective = score.objective;
  out.candidate_id = frame.candidate_id;
  out.sensor_frame_id = frame.sensor_frame_id;
  out.rollout_id = frame.rollout_id;
  out.example_id = frame.example_id;
  out.task_id = frame.task_id;
  out.split = frame.split;
  out.evaluation_stage = frame.evaluation_stage;
  out.source = score.source;
  out.value = score.value;
  out.rationale = score.rationale;
  out.metadata = score.metadata.value();
  return out;
}

SensorScoreRecords SensorScoreRecords::from_sensor_frame(const SensorFrame& frame) {
  // Declared outside the branch because `scores` below is a reference that may bind to it for the
  // rest of the function.
  std::vector<ObjectiveScore> reward_only;
  if (frame.objective_scores.empty()) {
    // The name "outcome_reward" is the one from_scores looks up for mean_reward, so the two have
    // to change together.
    reward_only.push_back(ObjectiveScore{"outcome_reward", frame.reward, "sensor_frame.reward",
                                         std::nullopt, {}});
  }
  const auto& scores = frame.objective_scores.empty() ? reward_only : frame.objective_scores;

  SensorScoreRecords out;
  std::set<std::string> spec_ids;
  for (const ObjectiveScore& score : scores) {
    ObjectiveSpec spec = ObjectiveSpec::from_objective_score(score);
    out.scores.push_back(ScoreRecord::from_sensor_frame(frame, spec, score));
    // The record above reads the spec's id, so it has to be made before the spec is moved here. A
    // repeated objective still gets its score record but no second spec: two scores with the same
    // name and source yield two records and one objective.
    if (spec_ids.insert(spec.objective_id).second) out.objectives.push_back(std::move(spec));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

ScoreVectorRecord ScoreVectorRecord::from_scores(const ObjectiveSetRecord& objective_set,
                                                 std::string_view candidate_id,
                                                 std::string_view split,
                                                 std::string_view evaluation_stage,
                                                 std::span<const ScoreRecord> scores,
                                                 JsonObject metadata) {
  // Sum and count per objective name, both starting at zero when a name is first seen. Sources are
  // pooled: "accuracy" values 1.0 and 0.0 from one source and 0.5 from another give 1.5 over 3, a
  // mean of 0.5. One NaN makes the mean of its whole group null.
  std::map<std::string, std::pair<double, std::uint64_t>> sums;
  std::set<std::string> example_ids;
  std::set<std::string> task_ids;
  for (const ScoreRecord& score : scores) {
    auto& [sum, count] = sums[score.objective];
    sum += score.value;
    ++count;
    // The sets drop repeats and sort, so two objectives scored on one example give one example id
    // but a score_count of 2.
    example_ids.insert(score.example_id);
    task_ids.insert(score.task_id);
  }

  ScoreVectorRecord out;
  for (const auto& [name, total] : sums) {
    // The count is at least 1 here, since an entry comes into being only together with its first
    // score.
    out.objective_values[name] = finite_or_null(total.first / static_cast<double>(total.second));
  }
  // Specs of one set may share a name and differ in source or direction; the set lists such a name
  // once. Scored names that no spec declares stay in objective_values but enter neither list.
  std::set<std::string> declared;
  for (const ObjectiveSpec& spec : objective_set.objectives) declared.insert(spec.name);
  for (const std::string& name : declared) {
    // Looks for the key, not for a number: an objective whose mean is null counts as covered here,
    // though compare_objectives puts it among the missing.
    auto& list = out.objective_values.contains(name) ? out.covered_objectives
                                                     : out.missing_objectives;
    list.push_back(name);
  }
  out.selection_score = number_entry(out.objective_values, objective_set.selection_objective);
  out.mean_reward = number_entry(out.objective_values, "outcome_reward");
  // Without a usable "outcome_reward" mean the selection score stands in; if that is absent too,
  // both stay none.
  if (!out.mean_reward) out.mean_reward = out.selection_score;

  out.schema_version = "score_vector.v1";
  // The scores are not part of the id, so a vector recomputed from more records for the same set,
  // candidate, split and stage keeps its id.
  out.score_vector_id = stable_id("scorevector", {objective_set.objective_set_id, candidate_id,
                                                  split, evaluation_stage});
  out.objective_set_id = objective_set.objective_set_id;
  out.objective_set_hash = objective_set.objective_set_hash;
  out.candidate_id = candidate_id;
  out.split = split;
  out.evaluation_stage = evaluation_stage;
  // Emptiness is tested first, because without scores a set that declares no objectives would have
  // nothing missing and come out as "complete".
  out.status = scores.empty()                     ? "empty"
               : out.missing_objectives.empty() ? "complete"
                                                : "partial";
  out.selection_objective = objective_set.selection_objective;
  out.score_count = scores.size();
  out.example_ids.assign(example_ids.begin(), example_ids.end());
  out.task_ids.assign(task_ids.begin(), task_ids.end());
  out.metadata = std::move(metadata);
  return out;
}

std::optional<double> ScoreVectorRecord::objective_value(std::string_view name) const {
  return number_entry(objective_values, name);
}

// ---------------------------------------------------------------------------------------------

namespace {

// The objectives of a pair by what the comparison makes of each, as names of the set's specs.
struct ObjectiveOutcomes {
  // The pointers borrow the name strings inside the objective set, so they are valid only while
  // that set lives unchanged. A name declared by two specs appears twice.
  std::vector<const std::string*> better, worse, equal, missing;
};

// Differences within the machine epsilon of a double count as equal.
void compare_objectives(const ObjectiveSetRecord& objective_set,
                        const ScoreVectorRecord& challenger, const ScoreVectorRecord& incumbent,
                        ObjectiveOutcomes& out) {
  // The tolerance is absolute, about 2.2e-16, not scaled to the values. It absorbs 0.1 + 0.2
  // against 0.3, which differ by about 5.6e-17, but near 1000 even neighbouring doubles are
  // further apart and count as different.
  constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
  for (auto* list : {&out.better, &out.worse, &out.equal, &out.missing}) list->clear();
  for (const ObjectiveSpec& spec : objective_set.objectives) {
    auto ours = challenger.objective_value(spec.name);
    auto theirs = incumbent.objective_value(spec.name);
    // A value lacking on either side takes the objective out of the verdict altogether; it is only
    // reported as missing.
    if (!ours || !theirs) {
      out.missing.push_back(&spec.name);
      continue;
    }
    // Flipping the sign makes a positive `d` mean that the challenger is better in both
    // directions. For a "min" objective with 2.0 against 3.0, (2.0 - 3.0) * -1.0 is 1.0, so the
    // challenger is better.
    const double sign = direction_minimizes(spec.direction) ? -1.0 : 1.0;
    const double d = (*ours - *theirs) * sign;
    if (d > kEpsilon) out.better.push_back(&spec.name);
    else if (d < -kEpsilon) out.worse.push_back(&spec.name);
    else out.equal.push_back(&spec.name);
  }
}

// Copies the names, so the JSON built from them no longer depends on the objective set.
std::vector<std::string> names_of(const std::vector<const std::string*>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string* name : names) out.push_back(*name);
  return out;
}

// Has to give the text of the same array that names_of puts into the tree, without spaces.
void write_names(const std::vector<const std::string*>& names, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_string(*names[i], out);
  }
  out.push_back(']');
}

// The text counterpart of optional_number. JSON has no form for NaN or infinity, so both are
// written as null.
void write_optional_number(const std::optional<double>& value, std::string& out) {
  if (value && std::isfinite(*value)) write_float(*value, out);
  else out.append("null");
}

// Every field of the record but its dominance and metadata.
void fill_comparison(const ObjectiveSetRecord& objective_set, std::string_view frontier_type,
                     std::string_view split, std::string_view evaluation_stage,
                     const ScoreVectorRecord& challenger, const ScoreVectorRecord& incumbent,
                     const ObjectiveOutcomes& outcomes, ParetoComparisonRecord& out) {
  out.schema_version = "pareto_comparison.v1";
  // Challenger and incumbent have fixed places in the id, so swapping them gives another id. It
  // names the candidates, not their vectors or the result.
  out.pareto_comparison_id =
      stable_id("pareto", {objective_set.objective_set_id, frontier_type, split, evaluation_stage,
                           challenger.candidate_id, incumbent.candidate_id});
  out.objective_set_id = objective_set.objective_set_id;
  out.objective_set_hash = objective_set.objective_set_hash;
  out.frontier_type = frontier_type;
  out.split = split;
  out.evaluation_stage = evaluation_stage;
  out.challenger_candidate_id = challenger.candidate_id;
  out.incumbent_candidate_id = incumbent.candidate_id;
  out.challenger_score_vector_id = challenger.score_vector_id;
  out.incumbent_score_vector_id = incumbent.score_vector_id;
  // Missing objectives are not passed on: one better and three missing still give
  // "challenger_dominates", and when all are missing the result is "incomparable".
  out.result = result_of(!outcomes.better.empty(), !outcomes.worse.empty(),
                         !outcomes.equal.empty());
  // Reads the result just stored, so it has to follow that assignment.
  out.rationale = rationale_of(out.result);
}

}  // namespace

ParetoComparisonRecord ParetoComparisonRecord::from_vectors(
    const ObjectiveSetRecord& objective_set, std::string_view frontier_type,
    std::string_view split, std::string_view evaluation_stage,
    const ScoreVectorRecord& challenger, const ScoreVectorRecord& incumbent,
    JsonObject metadata) {
  ObjectiveOutcomes outcomes;
  compare_objectives(objective_set, challenger, incumbent, outcomes);
  ParetoComparisonRecord out;
  fill_comparison(objective_set, frontier_type, split, evaluation_stage, challenger, incumbent,
                  outcomes, out);
  // These six members and their values have to match what write_from_vectors writes as text; a
  // member added here has to be added there too.
  out.dominance = Json::object();
  out.dominance["better_objectives"] = names_of(outcomes.better);
  out.dominance["worse_objectives"] = names_of(outcomes.worse);
  out.dominance["equal_objectives"] = names_of(outcomes.equal);
  out.dominance["missing_objectives"] = names_of(outcomes.missing);
  out.dominance["challenger_selection_score"] = optional_number(challenger.selection_score);
  out.dominance["incumbent_selection_score"] = optional_number(incumbent.selection_score);
  out.metadata = std::move(metadata);
  return out;
}

void ParetoComparisonRecord::write_from_vectors(
    const ObjectiveSetRecord& objective_set, std::string_view frontier_type,
    std::string_view split, std::string_view evaluation_stage,
    const ScoreVectorRecord& challenger, const ScoreVectorRecord& incumbent,
    ParetoComparisonRecord& out, std::string& dominance_text) {
  // Only the strings of `out` and `dominance_text` are reused between calls; the outcome lists are
  // built anew, since their pointers belong to this call's objective set.
  ObjectiveOutcomes outcomes;
  compare_objectives(objective_set, challenger, incumbent, outcomes);
  fill_comparison(objective_set, frontier_type, split, evaluation_stage, challenger, incumbent,
                  outcomes, out);
  // The members in the byte order of their keys, as the canonical form has them.
  dominance_text.clear();
  // Keys and commas are fixed text, so a new member has to be inserted at its sorted place with
  // its own comma. With no better objectives and no challenger selection score the text begins
  // {"better_objectives":[],"challenger_selection_score":null.
  dominance_text.append("{\"better_objectives\":");
  write_names(outcomes.better, dominance_text);
  dominance_text.append(",\"challenger_selection_score\":");
  write_optional_number(challenger.selection_score, dominance_text);
  dominance_text.append(",\"equal_objectives\":");
  write_names(outcomes.equal, dominance_text);
  dominance_text.append(",\"incumbent_selection_score\":");
  write_optional_number(incumbent.selection_score, dominance_text);
  dominance_text.append(",\"missing_objectives\":");
  write_names(outcomes.missing, dominance_text);
  dominance_text.append(",\"worse_objectives\":");
  write_names(outcomes.worse, dominance_text);
  dominance_text.push_back('}');
}

// Each line pairs with the TAVRO_RECORD_TABLE_IN_SOURCE of the same type in the header.
// SensorScoreRecords has neither, as it declares no record fields.
TAVRO_RECORD_TABLE(ObjectiveSpec)
TAVRO_RECORD_TABLE(ObjectiveSetRecord)
TAVRO_RECORD_TABLE(ScoreRecord)
TAVRO_RECORD_TABLE(ScoreVectorRecord)
TAVRO_RECORD_TABLE(ParetoComparisonRecord)

}  // namespace tavro_optimizer_platform
