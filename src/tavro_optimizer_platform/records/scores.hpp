// What candidates are scored on and how two candidates compare: objectives and objective sets,
// score records derived from sensor frames, score vectors (per-objective means of one candidate,
// split and stage) and the Pareto comparison of two score vectors.
//
// All records are plain values with content-derived ids; every constructor is pure and cannot
// fail, so any of it may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tavro_optimizer_platform {

// The one reading of an objective direction: trimmed and ASCII-lower-cased, "min", "down",
// "lower", "minimize" and "lower_is_better" minimise; every other text maximises.
bool direction_minimizes(std::string_view direction);

struct ObjectiveSpec {
  std::string schema_version;
  std::string objective_id;
  std::string name;
  std::string direction;
  std::string source;
  std::string aggregation;
  std::string split_policy;
  JsonObject metadata;

  // The objective of an observed score: id from its name and source, direction "maximize", mean
  // aggregation; the score's value and rationale play no part.
  static ObjectiveSpec from_objective_score(const ObjectiveScore& score);

  bool operator==(const ObjectiveSpec&) const = default;

  TAVRO_RECORD(ObjectiveSpec, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(objective_id).required(), TAVRO_FIELD(name).required(),
               TAVRO_FIELD(direction).required(), TAVRO_FIELD(source).required(),
               TAVRO_FIELD(aggregation).required(), TAVRO_FIELD(split_policy).required(), metadata)
};
TAVRO_RECORD_TABLE_IN_SOURCE(ObjectiveSpec);

struct ObjectiveSetRecord {
  std::string schema_version;
  std::string objective_set_id;
  std::string objective_set_hash;
  std::string selection_objective;
  std::string frontier_type;
  std::vector<ObjectiveSpec> objectives;
  JsonObject metadata;

  // The specs sorted by name, source and id (stably), without neighbouring repeats of the same
  // name, source and direction. The id and hash depend on the selection objective, the frontier
  // type and the specs only, never on `metadata`.
  static ObjectiveSetRecord from_specs(std::string_view selection_objective,
                                       std::string_view frontier_type,
                                       std::vector<ObjectiveSpec> specs, JsonObject metadata);

  bool operator==(const ObjectiveSetRecord&) const = default;

  TAVRO_RECORD(ObjectiveSetRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(objective_set_id).required(), TAVRO_FIELD(objective_set_hash).required(),
               TAVRO_FIELD(selection_objective).required(), TAVRO_FIELD(frontier_type).required(),
               TAVRO_FIELD(objectives).required(), metadata)
};
TAVRO_RECORD_TABLE_IN_SOURCE(ObjectiveSetRecord);

// One objective value observed in one rollout.
struct ScoreRecord {
  std::string schema_version;
  std::string score_id;
  std::string objective_id;
  std::string objective;
  std::string candidate_id;
  std::string sensor_frame_id;
  std::optional<std::string> rollout_id;
  std::string example_id;
  std::string task_id;
  std::string split;
  std::string evaluation_stage;
  std::string source;
  double value = 0.0;
  std::optional<std::string> rationale;
  JsonObject metadata;

  // Copies the frame's identities, the objective's id and the score's value; checks nothing.
  static ScoreRecord from_sensor_frame(const SensorFrame& frame, const ObjectiveSpec& spec,
                                       const ObjectiveScore& score);

  bool operator==(const ScoreRecord&) const = default;

  TAVRO_RECORD(ScoreRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(score_id).required(), TAVRO_FIELD(objective_id).required(),
               TAVRO_FIELD(objective).required(), TAVRO_FIELD(candidate_id).required(),
               TAVRO_FIELD(sensor_frame_id).required(), rollout_id,
               TAVRO_FIELD(example_id).required(), TAVRO_FIELD(task_id).required(),
               TAVRO_FIELD(split).required(), TAVRO_FIELD(evaluation_stage).required(),
               TAVRO_FIELD(source).required(), TAVRO_FIELD(value).required(), rationale, metadata)
};
TAVRO_RECORD_TABLE_IN_SOURCE(ScoreRecord);

// What one sensor frame yields: its objectives (one per distinct id, first appearance first) and
// one score record per objective score, or one for the frame's reward when it has none.
struct SensorScoreRecords {
  std::vector<ObjectiveSpec> objectives;
  std::vector<ScoreRecord> scores;

  static SensorScoreRecords from_sensor_frame(const SensorFrame& frame);
};

// The per-objective means of one candidate on one split and evaluation stage.
struct ScoreVectorRecord {
  std::string schema_version;
  std::string score_vector_id;
  std::string objective_set_id;
  std::string objective_set_hash;
  std::string candidate_id;
  std::string split;
  std::string evaluation_stage;
  std::string status;  // "empty", "partial" or "complete"
  std::string selection_objective;
  std::optional<double> selection_score;
  std::optional<double> mean_reward;
  std::uint64_t score_count = 0;
  JsonObject objective_values;  // name to mean; null when the mean is not finite
  std::vector<std::string> covered_objectives;
  std::vector<std::string> missing_objectives;
  std::vector<std::string> example_ids;
  std::vector<std::string> task_ids;
  JsonObject metadata;

  // Groups the records by objective name and takes plain means; neither filters nor checks them.
  static ScoreVectorRecord from_scores(const ObjectiveSetRecord& objective_set,
                                       std::string_view candidate_id, std::string_view split,
                                       std::string_view evaluation_stage,
                                       std::span<const ScoreRecord> scores, JsonObject metadata);
  // The mean of the named objective; none when it has no entry or the entry is null.
  std::optional<double> objective_value(std::string_view name) const;

  bool operator==(const ScoreVectorRecord&) const = default;

  TAVRO_RECORD(ScoreVectorRecord, schema_version, score_vector_id, objective_set_id,
               objective_set_hash, candidate_id, split, evaluation_stage, status,
               selection_objective, selection_score, mean_reward, score_count, objective_values,
               covered_objectives, missing_objectives, example_ids, task_ids, metadata)
};
TAVRO_RECORD_TABLE_IN_SOURCE(ScoreVectorRecord);

// A challenger's and an incumbent's score vectors compared objective by objective.
struct ParetoComparisonRecord {
  std::string schema_version;
  std::string pareto_comparison_id;
  std::string objective_set_id;
  std::string objective_set_hash;
  std::string frontier_type;
  std::string split;
  std::string evaluation_stage;
  std::string challenger_candidate_id;
  std::string incumbent_candidate_id;
  std::string challenger_score_vector_id;
  std::string incumbent_score_vector_id;
  // "challenger_dominates", "incumbent_dominates", "tie", "mixed" or "incomparable".
  std::string result;
  Json dominance = Json::object();
  std::string rationale;
  JsonObject metadata;

  // Differences within the machine epsilon of a double count as equal; the selection scores are
  // reported in `dominance` but take no part in `result`.
  static ParetoComparisonRecord from_vectors(const ObjectiveSetRecord& objective_set,
                                             std::string_view frontier_type,
                                             std::string_view split,
                                             std::string_view evaluation_stage,
                                             const ScoreVectorRecord& challenger,
                                             const ScoreVectorRecord& incumbent,
                                             JsonObject metadata);
  // The same comparison written into `out`, whose strings keep their storage from one call to
  // the next, with its dominance as canonical text in `dominance_text` (`out.dominance` and
  // `out.metadata` are left as they are): for one vector compared with each of many others,
  // where a tree a pair costs more than the pair's row.
  static void write_from_vectors(const ObjectiveSetRecord& objective_set,
                                 std::string_view frontier_type, std::string_view split,
                                 std::string_view evaluation_stage,
                                 const ScoreVectorRecord& challenger,
                                 const ScoreVectorRecord& incumbent, ParetoComparisonRecord& out,
                                 std::string& dominance_text);

  bool operator==(const ParetoComparisonRecord&) const = default;

  TAVRO_RECORD(ParetoComparisonRecord, schema_version, pareto_comparison_id, objective_set_id,
               objective_set_hash, frontier_type, split, evaluation_stage, challenger_candidate_id,
               incumbent_candidate_id, challenger_score_vector_id, incumbent_score_vector_id,
               result, dominance, rationale, metadata)
};
TAVRO_RECORD_TABLE_IN_SOURCE(ParetoComparisonRecord);

}  // namespace tavro_optimizer_platform
