#include "tavro_optimizer_platform/workspace/seed_rewards.hpp"

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

constexpr std::string_view kInsertColumns =
    "INSERT INTO candidate_seed_rewards (run_id, candidate_id, seed_id, task_id, example_id, "
    "split, evaluation_stage, status, reward, sensor_frame_id, rollout_id, objective_scores_json, "
    "actionable_side_info_json, usage_json, trace_digest_json, failure_json, metadata_json, "
    "reward_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15, ?16, ?17, ?18, datetime('now')) ";

constexpr std::string_view kReplace =
    "ON CONFLICT(run_id, candidate_id, evaluation_stage, seed_id) DO UPDATE SET "
    "task_id = excluded.task_id, example_id = excluded.example_id, split = excluded.split, "
    "status = excluded.status, reward = excluded.reward, "
    "sensor_frame_id = excluded.sensor_frame_id, rollout_id = excluded.rollout_id, "
    "objective_scores_json = excluded.objective_scores_json, "
    "actionable_side_info_json = excluded.actionable_side_info_json, "
    "usage_json = excluded.usage_json, trace_digest_json = excluded.trace_digest_json, "
    "failure_json = excluded.failure_json, metadata_json = excluded.metadata_json, "
    "reward_json = excluded.reward_json, updated_at = datetime('now')";

constexpr std::string_view kKeep =
    "ON CONFLICT(run_id, candidate_id, evaluation_stage, seed_id) DO NOTHING";

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

Result<void> bind_optional(SqliteStatement& statement, int index,
                           const std::optional<std::string>& text) {
  return text ? statement.bind(index, *text) : statement.bind_null(index);
}

}  // namespace

Result<Json> candidate_seed_reward_record(std::string_view run_id, const SensorFrame& frame) {
  Json out = Json::object();
  out["schema_version"] = kCandidateSeedRewardSchema;
  out["run_id"] = run_id;
  out["candidate_id"] = frame.candidate_id;
  out["seed_id"] = frame.task_id;
  out["task_id"] = frame.task_id;
  out["example_id"] = frame.example_id;
  out["split"] = frame.split;
  out["evaluation_stage"] = frame.evaluation_stage;
  out["status"] = frame.status;
  out["success_status"] = optional_text(frame.success_status);
  out["reward"] = finite_or_null(frame.reward);
  out["sensor_frame_id"] = frame.sensor_frame_id;
  out["rollout_id"] = optional_text(frame.rollout_id);
  out["objective_scores"] = record::write(frame.objective_scores);
  out["actionable_side_info"] = frame.actionable_side_info ? *frame.actionable_side_info : Json();
  out["usage"] = frame.usage;
  out["trace_digest"] = frame.trace_digest ? record::to_json(*frame.trace_digest) : Json();
  out["failure"] = frame.failure ? record::to_json(*frame.failure) : Json();
  out["metadata"] = Json(frame.metadata);
  return out;
}

Result<bool> write_candidate_seed_reward(SqliteConnection& connection, std::string_view run_id,
                                         const SensorFrame& frame, SeedRewardConflict on_conflict) {
  const Json record = TAVRO_TRY(candidate_seed_reward_record(run_id, frame));
  std::string sql(kInsertColumns);
  sql.append(on_conflict == SeedRewardConflict::Replace ? kReplace : kKeep);
  auto statement = TAVRO_TRY(connection.prepare(sql));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  TAVRO_TRY_VOID(statement.bind(2, frame.candidate_id));
  TAVRO_TRY_VOID(statement.bind(3, frame.task_id));
  TAVRO_TRY_VOID(statement.bind(4, frame.task_id));
  TAVRO_TRY_VOID(statement.bind(5, frame.example_id));
  TAVRO_TRY_VOID(statement.bind(6, frame.split));
  TAVRO_TRY_VOID(statement.bind(7, frame.evaluation_stage));
  TAVRO_TRY_VOID(statement.bind(8, frame.status));
  TAVRO_TRY_VOID(statement.bind(9, frame.reward));
  TAVRO_TRY_VOID(statement.bind(10, frame.sensor_frame_id));
  TAVRO_TRY_VOID(bind_optional(statement, 11, frame.rollout_id));
  TAVRO_TRY_VOID(statement.bind(12, stable_json(record["objective_scores"])));
  TAVRO_TRY_VOID(statement.bind(13, stable_json(record["actionable_side_info"])));
  TAVRO_TRY_VOID(statement.bind(14, stable_json(record["usage"])));
  if (frame.trace_digest)
    TAVRO_TRY_VOID(statement.bind(15, stable_json(record["trace_digest"])));
  else
    TAVRO_TRY_VOID(statement.bind_null(15));
  if (frame.failure)
    TAVRO_TRY_VOID(statement.bind(16, stable_json(record["failure"])));
  else
    TAVRO_TRY_VOID(statement.bind_null(16));
  TAVRO_TRY_VOID(statement.bind(17, stable_json(record["metadata"])));
  TAVRO_TRY_VOID(statement.bind(18, stable_json(record)));
  TAVRO_TRY_VOID(statement.run());
  return connection.changes() > 0;
}

Result<void> upsert_candidate_seed_reward_conn(SqliteConnection& connection,
                                               std::string_view run_id, const SensorFrame& frame) {
  TAVRO_TRY(write_candidate_seed_reward(connection, run_id, frame, SeedRewardConflict::Replace));
  return {};
}

}  // namespace tavro_optimizer_platform::workspace
