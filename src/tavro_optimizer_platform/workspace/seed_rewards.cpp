#include "tavro_optimizer_platform/workspace/seed_rewards.hpp"

#include <array>
#include <optional>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/workspace/workspace_transaction.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

constexpr char kReplaceSql[] =
    "INSERT INTO candidate_seed_rewards (run_id, candidate_id, seed_id, task_id, example_id, "
    "split, evaluation_stage, status, reward, sensor_frame_id, rollout_id, objective_scores_json, "
    "actionable_side_info_json, usage_json, trace_digest_json, failure_json, metadata_json, "
    "reward_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15, ?16, ?17, ?18, datetime('now')) "
    "ON CONFLICT(run_id, candidate_id, evaluation_stage, seed_id) DO UPDATE SET "
    "task_id = excluded.task_id, example_id = excluded.example_id, split = excluded.split, "
    "status = excluded.status, reward = excluded.reward, "
    "sensor_frame_id = excluded.sensor_frame_id, rollout_id = excluded.rollout_id, "
    "objective_scores_json = excluded.objective_scores_json, "
    "actionable_side_info_json = excluded.actionable_side_info_json, "
    "usage_json = excluded.usage_json, trace_digest_json = excluded.trace_digest_json, "
    "failure_json = excluded.failure_json, metadata_json = excluded.metadata_json, "
    "reward_json = excluded.reward_json, updated_at = datetime('now') "
    // Every other column is read off the record, so a row holding the same one and the same
    // values in the columns its text refers to is left unwritten.
    "WHERE candidate_seed_rewards.reward_json IS NOT excluded.reward_json "
    "OR candidate_seed_rewards.actionable_side_info_json IS NOT excluded.actionable_side_info_json "
    "OR candidate_seed_rewards.metadata_json IS NOT excluded.metadata_json "
    "OR candidate_seed_rewards.objective_scores_json IS NOT excluded.objective_scores_json "
    "OR candidate_seed_rewards.usage_json IS NOT excluded.usage_json";

// The insert alone, for the form that keeps a row already there.
constexpr std::string_view kInsertColumns =
    std::string_view(kReplaceSql).substr(0, std::string_view(kReplaceSql).find("ON CONFLICT"));

constexpr std::string_view kKeep =
    "ON CONFLICT(run_id, candidate_id, evaluation_stage, seed_id) DO NOTHING";

// The row of a frame whose metadata alone changed: only the two columns that carry it, on a
// stored row whose every other column already holds what the upsert would write (parameters as
// the upsert's). It leaves the row's indexes and foreign keys unvisited.
constexpr char kMetadataSql[] =
    "UPDATE candidate_seed_rewards SET metadata_json = ?17, reward_json = ?18, "
    "updated_at = datetime('now') WHERE run_id = ?1 AND candidate_id = ?2 AND seed_id = ?3 "
    "AND evaluation_stage = ?7 AND task_id IS ?4 AND example_id IS ?5 AND split IS ?6 "
    "AND status IS ?8 AND reward IS ?9 AND sensor_frame_id IS ?10 AND rollout_id IS ?11 "
    "AND objective_scores_json IS ?12 AND actionable_side_info_json IS ?13 "
    "AND usage_json IS ?14 AND trace_digest_json IS ?15 AND failure_json IS ?16 "
    "AND (reward_json IS NOT ?18 OR metadata_json IS NOT ?17)";

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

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
  out["metadata"] = Json(frame.metadata.value());
  return out;
}

namespace {

// The references the record text holds in the place of each member of
// `kSeedRewardColumnMembers`, in its order.
const std::array<std::string, kSeedRewardColumnMembers.size()>& seed_reward_column_references() {
  static const std::array<std::string, kSeedRewardColumnMembers.size()> references = [] {
    std::array<std::string, kSeedRewardColumnMembers.size()> out;
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = column_reference(kSeedRewardColumnMembers[i].column());
    return out;
  }();
  return references;
}

// The texts of one frame's row: its JSON columns, each written once from the frame's fields, and
// the record's text (the canonical form of `candidate_seed_reward_record`) with the members those
// columns hold as the references to them.
struct SeedRewardTexts {
  std::string objective_scores;
  std::string actionable_side_info;
  std::string usage;
  std::optional<std::string> trace_digest;
  std::optional<std::string> failure;
  std::string record;
};

// The metadata, the frame's largest value, is not among them: the row binds the text its caller
// has (`run_seed_reward`), and the record's text refers to its column.
SeedRewardTexts seed_reward_texts(std::string_view run_id, const SensorFrame& frame) {
  SeedRewardTexts t;
  t.objective_scores = record::canonical_text(frame.objective_scores);
  t.actionable_side_info =
      frame.actionable_side_info ? write_canonical(*frame.actionable_side_info) : "null";
  t.usage = write_canonical(frame.usage);
  if (frame.trace_digest) t.trace_digest = record::canonical_text(*frame.trace_digest);
  if (frame.failure) t.failure = record::canonical_text(*frame.failure);

  const auto& references = seed_reward_column_references();
  record::ObjectWriter(t.record)
      .member_text("actionable_side_info", references[0])
      .member("candidate_id", frame.candidate_id)
      .member("evaluation_stage", frame.evaluation_stage)
      .member("example_id", frame.example_id)
      .member_text("failure", t.failure ? std::string_view(*t.failure) : "null")
      .member_text("metadata", references[1])
      .member_text("objective_scores", references[2])
      .member("reward", frame.reward)
      .member("rollout_id", frame.rollout_id)
      .member("run_id", run_id)
      .member("schema_version", kCandidateSeedRewardSchema)
      .member("seed_id", frame.task_id)
      .member("sensor_frame_id", frame.sensor_frame_id)
      .member("split", frame.split)
      .member("status", frame.status)
      .member("success_status", frame.success_status)
      .member("task_id", frame.task_id)
      .member_text("trace_digest", t.trace_digest ? std::string_view(*t.trace_digest) : "null")
      .member_text("usage", references[3])
      .finish();
  return t;
}

// Binds the row's values as ?1 to ?18 and runs `statement`, `metadata` being the canonical text
// of the frame's metadata: its own, or the one a writer of the frame's other rows has made
// already. The row binds it where it lies, so it must outlive the row's writing.
Result<void> run_seed_reward(SqliteStatement& statement, std::string_view run_id,
                             const SensorFrame& frame, const SeedRewardTexts& texts,
                             std::string_view metadata) {
  return RowBinder(statement)
      .text(run_id)
      .text(frame.candidate_id)
      .text(frame.task_id)
      .text(frame.task_id)
      .text(frame.example_id)
      .text(frame.split)
      .text(frame.evaluation_stage)
      .text(frame.status)
      .real(frame.reward)
      .text(frame.sensor_frame_id)
      .opt_text(frame.rollout_id)
      .text(texts.objective_scores)
      .text(texts.actionable_side_info)
      .text(texts.usage)
      .opt_text(texts.trace_digest)
      .opt_text(texts.failure)
      .text(metadata)
      .text(texts.record)
      .run();
}

}  // namespace

Result<Json> stored_candidate_seed_reward_record(
    std::string_view record_text,
    std::span<const std::string_view, kSeedRewardColumnMembers.size()> column_texts) {
  Json record = TAVRO_TRY(parse_json(record_text));
  TAVRO_TRY_VOID(put_back_columns(record, kSeedRewardColumnMembers, column_texts));
  return record;
}

Result<bool> write_candidate_seed_reward(SqliteConnection& connection, std::string_view run_id,
                                         const SensorFrame& frame, SeedRewardConflict on_conflict) {
  const std::shared_ptr<const std::string> held = frame.metadata.text();
  const std::string_view metadata = *held;
  const SeedRewardTexts texts = seed_reward_texts(run_id, frame);
  std::string sql;
  if (on_conflict == SeedRewardConflict::Replace) {
    sql = kReplaceSql;
  } else {
    sql = kInsertColumns;
    sql.append(kKeep);
  }
  auto statement = TAVRO_TRY(connection.prepare(sql));
  TAVRO_TRY_VOID(run_seed_reward(statement, run_id, frame, texts, metadata));
  return connection.changes() > 0;
}

namespace {

Result<void> upsert_seed_reward_texts(PreparedStatements& statements, std::string_view run_id,
                                      const SensorFrame& frame, const SeedRewardTexts& texts,
                                      std::string_view metadata) {
  SqliteStatement* statement = TAVRO_TRY(statements.get(kReplaceSql));
  return run_seed_reward(*statement, run_id, frame, texts, metadata);
}

}  // namespace

Result<void> upsert_candidate_seed_reward_tx(PreparedStatements& statements,
                                             std::string_view run_id, const SensorFrame& frame) {
  const std::shared_ptr<const std::string> held = frame.metadata.text();
  const std::string_view metadata = *held;
  return upsert_seed_reward_texts(statements, run_id, frame,
                                  seed_reward_texts(run_id, frame), metadata);
}

Result<void> upsert_candidate_seed_reward_tx(PreparedStatements& statements,
                                             std::string_view run_id, const SensorFrame& frame,
                                             std::string_view metadata_text) {
  return upsert_seed_reward_texts(statements, run_id, frame,
                                  seed_reward_texts(run_id, frame), metadata_text);
}

Result<void> upsert_candidate_seed_reward_metadata_tx(PreparedStatements& statements,
                                                      std::string_view run_id,
                                                      const SensorFrame& frame,
                                                      std::string_view metadata_text) {
  const SeedRewardTexts texts = seed_reward_texts(run_id, frame);
  SqliteStatement* narrow = TAVRO_TRY(statements.get(kMetadataSql));
  TAVRO_TRY_VOID(run_seed_reward(*narrow, run_id, frame, texts, metadata_text));
  if (statements.connection().changes() > 0) return {};
  return upsert_seed_reward_texts(statements, run_id, frame, texts, metadata_text);
}

Result<void> upsert_candidate_seed_reward_conn(SqliteConnection& connection,
                                               std::string_view run_id, const SensorFrame& frame) {
  TAVRO_TRY(write_candidate_seed_reward(connection, run_id, frame, SeedRewardConflict::Replace));
  return {};
}

}  // namespace tavro_optimizer_platform::workspace
