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

  static constexpr std::string_view kRecordName = "ObjectiveSpec";
  static auto record_fields() {
    using R = ObjectiveSpec;
    using record::field;
    return record::fields(field("schema_version", &R::schema_version).required(),
                          field("objective_id", &R::objective_id).required(),
                          field("name", &R::name).required(),
                          field("direction", &R::direction).required(),
                          field("source", &R::source).required(),
                          field("aggregation", &R::aggregation).required(),
                          field("split_policy", &R::split_policy).required(),
                          field("metadata", &R::metadata));
  }
};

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

  static constexpr std::string_view kRecordName = "ObjectiveSetRecord";
  static auto record_fields() {
    using R = ObjectiveSetRecord;
    using record::field;
    return record::fields(field("schema_version", &R::schema_version).required(),
                          field("objective_set_id", &R::objective_set_id).required(),
                          field("objective_set_hash", &R::objective_set_hash).required(),
                          field("selection_objective", &R::selection_objective).required(),
                          field("frontier_type", &R::frontier_type).required(),
                          field("objectives", &R::objectives).required(),
                          field("metadata", &R::metadata));
  }
};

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

  static constexpr std::string_view kRecordName = "ScoreRecord";
  static auto record_fields() {
    using R = ScoreRecord;
    using record::field;
    return record::fields(field("schema_version", &R::schema_version).required(),
                          field("score_id", &R::score_id).required(),
                          field("objective_id", &R::objective_id).required(),
                          field("objective", &R::objective).required(),
                          field("candidate_id", &R::candidate_id).required(),
                          field("sensor_frame_id", &R::sensor_frame_id).required(),
                          field("rollout_id", &R::rollout_id),
                          field("example_id", &R::example_id).required(),
                          field("task_id", &R::task_id).required(),
                          field("split", &R::split).required(),
                          field("evaluation_stage", &R::evaluation_stage).required(),
                          field("source", &R::source).required(),
                          field("value", &R::value).required(),
                          field("rationale", &R::rationale), field("metadata", &R::metadata));
  }
};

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

  static constexpr std::string_view kRecordName = "ScoreVectorRecord";
  static auto record_fields() {
    using R = ScoreVectorRecord;
    using record::field;
    return record::fields(
        field("schema_version", &R::schema_version), field("score_vector_id", &R::score_vector_id),
        field("objective_set_id", &R::objective_set_id),
        field("objective_set_hash", &R::objective_set_hash),
        field("candidate_id", &R::candidate_id), field("split", &R::split),
        field("evaluation_stage", &R::evaluation_stage), field("status", &R::status),
        field("selection_objective", &R::selection_objective),
        field("selection_score", &R::selection_score), field("mean_reward", &R::mean_reward),
        field("score_count", &R::score_count), field("objective_values", &R::objective_values),
        field("covered_objectives", &R::covered_objectives),
        field("missing_objectives", &R::missing_objectives),
        field("example_ids", &R::example_ids), field("task_ids", &R::task_ids),
        field("metadata", &R::metadata));
  }
};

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

  bool operator==(const ParetoComparisonRecord&) const = default;

  static constexpr std::string_view kRecordName = "ParetoComparisonRecord";
  static auto record_fields() {
    using R = ParetoComparisonRecord;
    using record::field;
    return record::fields(
        field("schema_version", &R::schema_version),
        field("pareto_comparison_id", &R::pareto_comparison_id),
        field("objective_set_id", &R::objective_set_id),
        field("objective_set_hash", &R::objective_set_hash),
        field("frontier_type", &R::frontier_type), field("split", &R::split),
        field("evaluation_stage", &R::evaluation_stage),
        field("challenger_candidate_id", &R::challenger_candidate_id),
        field("incumbent_candidate_id", &R::incumbent_candidate_id),
        field("challenger_score_vector_id", &R::challenger_score_vector_id),
        field("incumbent_score_vector_id", &R::incumbent_score_vector_id),
        field("result", &R::result), field("dominance", &R::dominance),
        field("rationale", &R::rationale), field("metadata", &R::metadata));
  }
};

}  // namespace tavro_optimizer_platform
