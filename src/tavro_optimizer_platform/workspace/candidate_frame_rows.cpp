// The candidate registry projection's writers of a frame's rows (the frame, its seed reward,
// rollout, events, scores, evidence, jobs and link) and the registry's row writers that
// candidate_registry_persistence.hpp declares.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/run_state/jobs.hpp"
#include "tavro_optimizer_platform/workspace/candidate_registry_persistence.hpp"
#include "tavro_optimizer_platform/workspace/candidate_registry_steps.hpp"
#include "tavro_optimizer_platform/workspace/optimizer_jobs.hpp"
#include "tavro_optimizer_platform/workspace/seed_rewards.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using runtime_records::runtime_record_json;

using registry_projection::FrameInput;
using registry_projection::ScoreGroup;
using registry_projection::WrittenObjectives;

// Parameters are numbered in column order; `updated_at` is stamped by the database. Every
// column of a row but its keys is read off the record that its record column holds whole, so a
// row whose record text is the one stored already is left as it is, unwritten: a projection
// writes the pages of what it changed only. The candidate row is the exception, rewritten at
// every call, as readers order candidates by their update time.
constexpr char kSensorFrameSql[] =
    "INSERT INTO sensor_frames (run_id, sensor_frame_id, candidate_id, rollout_id, example_id, "
    "task_id, split, evaluation_stage, reward, status, trace_digest_json, usage_json, "
    "failure_json, frame_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14, datetime('now')) ON CONFLICT(run_id, sensor_frame_id) DO UPDATE SET "
    "candidate_id = excluded.candidate_id, rollout_id = excluded.rollout_id, example_id = "
    "excluded.example_id, task_id = excluded.task_id, split = excluded.split, evaluation_stage "
    "= excluded.evaluation_stage, reward = excluded.reward, status = excluded.status, "
    "trace_digest_json = excluded.trace_digest_json, usage_json = excluded.usage_json, "
    "failure_json = excluded.failure_json, frame_json = excluded.frame_json, updated_at = "
    "datetime('now') WHERE sensor_frames.frame_json IS NOT excluded.frame_json";

constexpr char kRolloutJobSql[] =
    "INSERT INTO rollout_jobs (run_id, job_id, candidate_id, sensor_frame_id, example_id, "
    "task_id, split, evaluation_stage, status, reward, failure_json, updated_at) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, datetime('now')) ON CONFLICT(run_id, job_id) DO "
    "UPDATE SET candidate_id = excluded.candidate_id, sensor_frame_id = "
    "excluded.sensor_frame_id, example_id = excluded.example_id, task_id = excluded.task_id, "
    "split = excluded.split, evaluation_stage = excluded.evaluation_stage, status = "
    "excluded.status, reward = excluded.reward, failure_json = excluded.failure_json, "
    "updated_at = datetime('now')";

constexpr char kRolloutSql[] =
    "INSERT INTO rollouts (run_id, rollout_record_id, rollout_id, candidate_id, "
    "sensor_frame_id, example_id, task_id, split, evaluation_stage, status, reward, "
    "trace_sha256, event_count, usage_json, failure_json, metadata_json, rollout_json, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17, datetime('now')) ON CONFLICT(run_id, rollout_record_id) DO UPDATE SET rollout_id = "
    "excluded.rollout_id, candidate_id = excluded.candidate_id, sensor_frame_id = "
    "excluded.sensor_frame_id, example_id = excluded.example_id, task_id = excluded.task_id, "
    "split = excluded.split, evaluation_stage = excluded.evaluation_stage, status = "
    "excluded.status, reward = excluded.reward, trace_sha256 = excluded.trace_sha256, "
    "event_count = excluded.event_count, usage_json = excluded.usage_json, failure_json = "
    "excluded.failure_json, metadata_json = excluded.metadata_json, rollout_json = "
    "excluded.rollout_json, updated_at = datetime('now') WHERE rollouts.rollout_json IS NOT "
    "excluded.rollout_json OR rollouts.metadata_json IS NOT excluded.metadata_json";

// A frame's events' upsert, its columns and its conflict clause apart: a frame has several
// events, written several a statement (see `write_rows`).
constexpr std::string_view kRolloutEventColumns =
    "INSERT INTO rollout_events (run_id, rollout_event_id, rollout_record_id, candidate_id, "
    "sensor_frame_id, sequence_number, event_type, kind, summary, payload_json, trace_ref, "
    "event_json, event_record_json, updated_at) VALUES ";
constexpr std::string_view kRolloutEventConflict =
    " ON CONFLICT(run_id, rollout_event_id) DO UPDATE SET "
    "rollout_record_id = excluded.rollout_record_id, candidate_id = excluded.candidate_id, "
    "sensor_frame_id = excluded.sensor_frame_id, sequence_number = excluded.sequence_number, "
    "event_type = excluded.event_type, kind = excluded.kind, summary = excluded.summary, "
    "payload_json = excluded.payload_json, trace_ref = excluded.trace_ref, event_json = "
    "excluded.event_json, event_record_json = excluded.event_record_json, updated_at = "
    "datetime('now') WHERE rollout_events.event_record_json IS NOT excluded.event_record_json OR "
    "rollout_events.payload_json IS NOT excluded.payload_json OR rollout_events.event_json IS "
    "NOT excluded.event_json";
constexpr int kRolloutEventParameters = 13;

// The rows of a frame stored before whose metadata alone has changed (the run's end compacts
// every frame's): an update of the columns that carry the metadata, parameters numbered as the
// upsert's, on a stored row whose every other column holds what the upsert would write and whose
// record text differs. It leaves the row's indexes and foreign keys unvisited.
constexpr char kSensorFrameMetadataSql[] =
    "UPDATE sensor_frames SET frame_json = ?14, updated_at = datetime('now') WHERE run_id = ?1 "
    "AND sensor_frame_id = ?2 AND candidate_id IS ?3 AND rollout_id IS ?4 AND example_id IS ?5 "
    "AND task_id IS ?6 AND split IS ?7 AND evaluation_stage IS ?8 AND reward IS ?9 AND status "
    "IS ?10 AND trace_digest_json IS ?11 AND usage_json IS ?12 AND failure_json IS ?13 AND "
    "frame_json IS NOT ?14";

constexpr char kRolloutMetadataSql[] =
    "UPDATE rollouts SET metadata_json = ?16, rollout_json = ?17, updated_at = datetime('now') "
    "WHERE run_id = ?1 AND rollout_record_id = ?2 AND rollout_id IS ?3 AND candidate_id IS ?4 "
    "AND sensor_frame_id IS ?5 AND example_id IS ?6 AND task_id IS ?7 AND split IS ?8 AND "
    "evaluation_stage IS ?9 AND status IS ?10 AND reward IS ?11 AND trace_sha256 IS ?12 AND "
    "event_count IS ?13 AND usage_json IS ?14 AND failure_json IS ?15 AND (rollout_json IS NOT "
    "?17 OR metadata_json IS NOT ?16)";

constexpr char kRolloutEventMetadataSql[] =
    "UPDATE rollout_events SET payload_json = ?10, event_json = ?12, event_record_json = ?13, "
    "updated_at = datetime('now') WHERE run_id = ?1 AND rollout_event_id = ?2 AND "
    "rollout_record_id IS ?3 AND candidate_id IS ?4 AND sensor_frame_id IS ?5 AND "
    "sequence_number IS ?6 AND event_type IS ?7 AND kind IS ?8 AND summary IS ?9 AND trace_ref "
    "IS ?11 AND (event_record_json IS NOT ?13 OR payload_json IS NOT ?10 OR event_json IS NOT "
    "?12)";

constexpr char kObjectiveSql[] =
    "INSERT INTO objectives (run_id, objective_id, name, direction, source, aggregation, "
    "split_policy, objective_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "datetime('now')) ON CONFLICT(run_id, objective_id) DO UPDATE SET name = excluded.name, "
    "direction = excluded.direction, source = excluded.source, aggregation = "
    "excluded.aggregation, split_policy = excluded.split_policy, objective_json = "
    "excluded.objective_json, updated_at = datetime('now') WHERE objectives.objective_json IS NOT excluded.objective_json";

constexpr char kScoreSql[] =
    "INSERT INTO scores (run_id, score_id, objective_id, objective, candidate_id, "
    "sensor_frame_id, rollout_id, example_id, task_id, split, evaluation_stage, source, value, "
    "rationale, metadata_json, score_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, datetime('now')) ON CONFLICT(run_id, score_id) DO "
    "UPDATE SET objective_id = excluded.objective_id, objective = excluded.objective, "
    "candidate_id = excluded.candidate_id, sensor_frame_id = excluded.sensor_frame_id, "
    "rollout_id = excluded.rollout_id, example_id = excluded.example_id, task_id = "
    "excluded.task_id, split = excluded.split, evaluation_stage = excluded.evaluation_stage, "
    "source = excluded.source, value = excluded.value, rationale = excluded.rationale, "
    "metadata_json = excluded.metadata_json, score_json = excluded.score_json, updated_at = "
    "datetime('now') WHERE scores.score_json IS NOT excluded.score_json";

constexpr char kTraceAnnotationSql[] =
    "INSERT INTO trace_annotations (run_id, annotation_id, sensor_frame_id, candidate_id, "
    "rollout_id, example_id, evaluation_stage, backend, status, summary, trace_sha256, "
    "event_count, llm_request_count, tool_call_count, call_site_ids_json, support_count, "
    "confidence, annotation_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, datetime('now')) ON CONFLICT(run_id, "
    "annotation_id) DO UPDATE SET sensor_frame_id = excluded.sensor_frame_id, candidate_id = "
    "excluded.candidate_id, rollout_id = excluded.rollout_id, example_id = excluded.example_id, "
    "evaluation_stage = excluded.evaluation_stage, backend = excluded.backend, status = "
    "excluded.status, summary = excluded.summary, trace_sha256 = excluded.trace_sha256, "
    "event_count = excluded.event_count, llm_request_count = excluded.llm_request_count, "
    "tool_call_count = excluded.tool_call_count, call_site_ids_json = "
    "excluded.call_site_ids_json, support_count = excluded.support_count, confidence = "
    "excluded.confidence, annotation_json = excluded.annotation_json, updated_at = "
    "datetime('now') WHERE trace_annotations.annotation_json IS NOT excluded.annotation_json";

constexpr char kEvidenceFrameSql[] =
    "INSERT INTO evidence_frames (run_id, evidence_frame_id, subject_type, subject_id, "
    "candidate_id, sensor_frame_id, kind, source, summary, score, severity, evidence_json, "
    "frame_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "datetime('now')) ON CONFLICT(run_id, evidence_frame_id) DO UPDATE SET subject_type = "
    "excluded.subject_type, subject_id = excluded.subject_id, candidate_id = "
    "excluded.candidate_id, sensor_frame_id = excluded.sensor_frame_id, kind = excluded.kind, "
    "source = excluded.source, summary = excluded.summary, score = excluded.score, severity = "
    "excluded.severity, evidence_json = excluded.evidence_json, frame_json = "
    "excluded.frame_json, updated_at = datetime('now') WHERE evidence_frames.frame_json IS NOT "
    "excluded.frame_json OR evidence_frames.evidence_json IS NOT excluded.evidence_json";

constexpr char kPlanLinkSql[] =
    "INSERT INTO plan_links (run_id, plan_link_id, source_type, source_id, target_type, "
    "target_id, relation, status, confidence, metadata_json, link_json, updated_at) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, datetime('now')) ON CONFLICT(run_id, "
    "plan_link_id) DO UPDATE SET source_type = excluded.source_type, source_id = "
    "excluded.source_id, target_type = excluded.target_type, target_id = excluded.target_id, "
    "relation = excluded.relation, status = excluded.status, confidence = excluded.confidence, "
    "metadata_json = excluded.metadata_json, link_json = excluded.link_json, updated_at = "
    "datetime('now') WHERE plan_links.link_json IS NOT excluded.link_json";

constexpr char kScoreVectorSql[] =
    "INSERT INTO score_vectors (run_id, score_vector_id, objective_set_id, objective_set_hash, "
    "candidate_id, split, evaluation_stage, status, selection_objective, selection_score, "
    "mean_reward, score_count, objective_values_json, covered_objectives_json, "
    "missing_objectives_json, example_ids_json, task_ids_json, metadata_json, "
    "score_vector_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13, ?14, ?15, ?16, ?17, ?18, ?19, datetime('now')) ON CONFLICT(run_id, score_vector_id) "
    "DO UPDATE SET objective_set_id = excluded.objective_set_id, objective_set_hash = "
    "excluded.objective_set_hash, candidate_id = excluded.candidate_id, split = excluded.split, "
    "evaluation_stage = excluded.evaluation_stage, status = excluded.status, "
    "selection_objective = excluded.selection_objective, selection_score = "
    "excluded.selection_score, mean_reward = excluded.mean_reward, score_count = "
    "excluded.score_count, objective_values_json = excluded.objective_values_json, "
    "covered_objectives_json = excluded.covered_objectives_json, missing_objectives_json = "
    "excluded.missing_objectives_json, example_ids_json = excluded.example_ids_json, "
    "task_ids_json = excluded.task_ids_json, metadata_json = excluded.metadata_json, "
    "score_vector_json = excluded.score_vector_json, updated_at = datetime('now') WHERE score_vectors.score_vector_json IS NOT excluded.score_vector_json";

// The comparison rows' upsert, its columns, each row's values and its conflict clause apart:
// a changed candidate writes a row against every other candidate each way, and a statement of
// several rows opens its journal once, for the pages they share (the table's last page, the
// candidate's own entries), instead of once a row.
constexpr std::string_view kParetoComparisonColumns =
    "INSERT INTO pareto_comparisons (run_id, pareto_comparison_id, objective_set_id, "
    "objective_set_hash, frontier_type, split, evaluation_stage, challenger_candidate_id, "
    "incumbent_candidate_id, challenger_score_vector_id, incumbent_score_vector_id, result, "
    "dominance_json, rationale, metadata_json, comparison_json, updated_at) VALUES ";
constexpr std::string_view kParetoComparisonConflict =
    " ON CONFLICT(run_id, pareto_comparison_id) DO UPDATE SET objective_set_id = "
    "excluded.objective_set_id, objective_set_hash = excluded.objective_set_hash, frontier_type "
    "= excluded.frontier_type, split = excluded.split, evaluation_stage = "
    "excluded.evaluation_stage, challenger_candidate_id = excluded.challenger_candidate_id, "
    "incumbent_candidate_id = excluded.incumbent_candidate_id, challenger_score_vector_id = "
    "excluded.challenger_score_vector_id, incumbent_score_vector_id = "
    "excluded.incumbent_score_vector_id, result = excluded.result, dominance_json = "
    "excluded.dominance_json, rationale = excluded.rationale, metadata_json = "
    "excluded.metadata_json, comparison_json = excluded.comparison_json, updated_at = "
    "datetime('now') WHERE pareto_comparisons.comparison_json IS NOT excluded.comparison_json";
constexpr int kParetoComparisonParameters = 16;

// A table's upsert of `Rows` rows: `Columns` up to VALUES, each row's `Parameters` values
// numbered row after row in column order and the time the database stamps, then `Conflict`.
template <const std::string_view& Columns, int Parameters, const std::string_view& Conflict,
          std::size_t Rows>
consteval std::string rows_sql_string() {
  std::string sql(Columns);
  for (std::size_t row = 0; row < Rows; ++row) {
    sql += row == 0 ? "(" : ", (";
    for (int column = 1; column <= Parameters; ++column) {
      sql += '?';
      std::size_t number = row * Parameters + static_cast<std::size_t>(column);
      std::string digits;
      for (; number > 0; number /= 10)
        digits.insert(digits.begin(), static_cast<char>('0' + number % 10));
      sql += digits;
      sql += ", ";
    }
    sql += "datetime('now'))";
  }
  sql += Conflict;
  return sql;
}

template <std::size_t N>
struct SqlText {
  char text[N];
};

template <const std::string_view& Columns, int Parameters, const std::string_view& Conflict,
          std::size_t Rows>
consteval auto rows_sql() {
  SqlText<rows_sql_string<Columns, Parameters, Conflict, Rows>().size() + 1> out{};
  const std::string sql = rows_sql_string<Columns, Parameters, Conflict, Rows>();
  for (std::size_t i = 0; i < sql.size(); ++i) out.text[i] = sql[i];
  return out;
}

template <const std::string_view& Columns, int Parameters, const std::string_view& Conflict,
          std::size_t Rows>
constexpr auto kRowsSql = rows_sql<Columns, Parameters, Conflict, Rows>();

template <std::size_t Rows>
constexpr auto& kParetoComparisonSql =
    kRowsSql<kParetoComparisonColumns, kParetoComparisonParameters, kParetoComparisonConflict,
             Rows>;

// The one-row upsert, which the update of an event's metadata falls back to.
constexpr auto& kRolloutEventSql =
    kRowsSql<kRolloutEventColumns, kRolloutEventParameters, kRolloutEventConflict, 1>.text;

// Writes `count` rows of one table in their order, sixteen a statement and the rest in eight,
// four, two and one: SQLite inserts a statement's rows in its order, so they take the rowids
// one statement a row gives them, and a statement opens its journal, its cursors and its
// savepoint once for all its rows. `bind(binder, i)` binds row `i`'s values after those of the
// rows before it in its statement; what it binds by reference must outlive the call.
template <const std::string_view& Columns, int Parameters, const std::string_view& Conflict,
          typename Bind>
Result<void> write_rows(WorkspaceTransaction& tx, std::size_t count, const Bind& bind) {
  std::size_t done = 0;
  const auto write = [&]<std::size_t Rows>() -> Result<void> {
    SqliteStatement* s =
        TAVRO_TRY(tx.statement(kRowsSql<Columns, Parameters, Conflict, Rows>.text));
    RowBinder b(*s);
    for (std::size_t i = done; i < done + Rows; ++i) bind(b, i);
    done += Rows;
    return b.run();
  };
  while (done < count) {
    const std::size_t left = count - done;
    if (left >= 16) TAVRO_TRY_VOID(write.template operator()<16>());
    else if (left >= 8) TAVRO_TRY_VOID(write.template operator()<8>());
    else if (left >= 4) TAVRO_TRY_VOID(write.template operator()<4>());
    else if (left >= 2) TAVRO_TRY_VOID(write.template operator()<2>());
    else TAVRO_TRY_VOID(write.template operator()<1>());
  }
  return {};
}

constexpr char kVerifierJobSql[] =
    "INSERT INTO verifier_jobs (run_id, verifier_job_id, verifier_id, candidate_id, "
    "sensor_frame_id, target_type, target_id, status, score, severity, summary, result_json, "
    "failure_json, evidence_frame_ids_json, job_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, datetime('now')) ON CONFLICT(run_id, "
    "verifier_job_id) DO UPDATE SET verifier_id = excluded.verifier_id, candidate_id = "
    "excluded.candidate_id, sensor_frame_id = excluded.sensor_frame_id, target_type = "
    "excluded.target_type, target_id = excluded.target_id, status = excluded.status, score = "
    "excluded.score, severity = excluded.severity, summary = excluded.summary, result_json = "
    "excluded.result_json, failure_json = excluded.failure_json, evidence_frame_ids_json = "
    "excluded.evidence_frame_ids_json, job_json = excluded.job_json, updated_at = "
    "datetime('now') WHERE verifier_jobs.job_json IS NOT excluded.job_json";

constexpr char kSubagentInvocationSql[] =
    "INSERT INTO subagent_invocations (run_id, invocation_id, role, backend, trigger, "
    "candidate_id, sensor_frame_id, target_type, target_id, status, input_json, result_json, "
    "usage_json, cost_usd, failure_json, invocation_json, updated_at) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, datetime('now')) ON "
    "CONFLICT(run_id, invocation_id) DO UPDATE SET role = excluded.role, backend = "
    "excluded.backend, trigger = excluded.trigger, candidate_id = excluded.candidate_id, "
    "sensor_frame_id = excluded.sensor_frame_id, target_type = excluded.target_type, target_id "
    "= excluded.target_id, status = excluded.status, input_json = excluded.input_json, "
    "result_json = excluded.result_json, usage_json = excluded.usage_json, cost_usd = "
    "excluded.cost_usd, failure_json = excluded.failure_json, invocation_json = "
    "excluded.invocation_json, updated_at = datetime('now') WHERE subagent_invocations.invocation_json IS NOT excluded.invocation_json";

constexpr char kStoredFrameSql[] =
    "SELECT frame_json FROM sensor_frames WHERE run_id = ?1 AND sensor_frame_id = ?2";

// `text` is the record's canonical text, which the row and the verification job both store.
Result<void> upsert_verifier_job(WorkspaceTransaction& tx, std::string_view run_id,
                                 const evidence::VerifierJob& r, std::string_view text) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kVerifierJobSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.verifier_job_id)
      .text(r.verifier_id)
      .text(r.candidate_id)
      .text(r.sensor_frame_id)
      .text(r.target_type)
      .text(r.target_id)
      .text(r.status)
      .opt_real(r.score)
      .text(r.severity)
      .text(r.summary)
      .json(r.result)
      .opt_canonical(r.failure)
      .canonical(r.evidence_frame_ids)
      .text(text)
      .run();
}

Result<void> upsert_subagent_invocation(WorkspaceTransaction& tx, std::string_view run_id,
                                        const evidence::SubagentInvocation& r,
                                        std::string_view text) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kSubagentInvocationSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.invocation_id)
      .text(r.role)
      .text(r.backend)
      .text(r.trigger)
      .text(r.candidate_id)
      .text(r.sensor_frame_id)
      .text(r.target_type)
      .text(r.target_id)
      .text(r.status)
      .json(r.input)
      .canonical(r.result)
      .json(r.usage)
      .real(r.cost_usd)
      .opt_canonical(r.failure)
      .text(text)
      .run();
}

// The frame's row, `text` being the frame's canonical text; `sql` the upsert or the update of
// its metadata.
Result<void> upsert_sensor_frame(WorkspaceTransaction& tx, std::string_view run_id,
                                 const SensorFrame& f, std::string_view text,
                                 FixedSql sql = kSensorFrameSql) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(sql));
  return RowBinder(*s)
      .text(run_id)
      .text(f.sensor_frame_id)
      .text(f.candidate_id)
      .opt_text(f.rollout_id)
      .text(f.example_id)
      .text(f.task_id)
      .text(f.split)
      .text(f.evaluation_stage)
      .real(f.reward)
      .text(f.status)
      .opt_canonical(f.trace_digest)
      .json(f.usage)
      .opt_canonical(f.failure)
      .text(text)
      .run();
}

Result<void> upsert_rollout_columns(WorkspaceTransaction& tx, std::string_view run_id,
                                    const rollouts::RolloutRecord& r,
                                    std::string_view metadata_text, std::string_view text,
                                    FixedSql sql = kRolloutSql) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(sql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.rollout_record_id)
      .opt_text(r.rollout_id)
      .text(r.candidate_id)
      .text(r.sensor_frame_id)
      .text(r.example_id)
      .text(r.task_id)
      .text(r.split)
      .text(r.evaluation_stage)
      .text(r.status)
      .real(r.reward)
      .opt_text(r.trace_sha256)
      .count(r.event_count)
      .json(r.usage)
      .opt_canonical(r.failure)
      .text(metadata_text)
      .text(text)
      .run();
}

// An event's values after those bound before them, `texts` being what its row stores
// (`stored_rollout_event_texts`; strings given by value are kept by the binder).
template <typename Texts>
void bind_rollout_event(RowBinder& b, std::string_view run_id,
                        const rollouts::RolloutEventRecord& r, Texts&& texts) {
  b.text(run_id)
      .text(r.rollout_event_id)
      .text(r.rollout_record_id)
      .text(r.candidate_id)
      .text(r.sensor_frame_id)
      .count(r.sequence_number)
      .text(r.event_type)
      .text(r.kind)
      .text(r.summary)
      .text(std::forward<Texts>(texts).payload)
      .opt_text(r.trace_ref)
      .text(std::forward<Texts>(texts).event)
      .text(std::forward<Texts>(texts).record);
}

rollouts::StoredRolloutEventTexts stored_texts(const rollouts::RolloutEventRow& row) {
  return rollouts::stored_rollout_event_texts(row.record, row.payload_text, row.event_text);
}

// An event's row as `texts` store it; `sql` the upsert or the update of what the frame's
// metadata gave it.
Result<void> upsert_rollout_event_columns(WorkspaceTransaction& tx, std::string_view run_id,
                                          const rollouts::RolloutEventRecord& record,
                                          const rollouts::StoredRolloutEventTexts& texts,
                                          FixedSql sql) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(sql));
  RowBinder b(*s);
  bind_rollout_event(b, run_id, record, texts);
  return b.run();
}

// A frame's events' rows in their order, several a statement.
Result<void> upsert_rollout_events(WorkspaceTransaction& tx, std::string_view run_id,
                                   const std::vector<rollouts::RolloutEventRow>& events) {
  return write_rows<kRolloutEventColumns, kRolloutEventParameters, kRolloutEventConflict>(
      tx, events.size(), [&](RowBinder& b, std::size_t i) {
        bind_rollout_event(b, run_id, events[i].record, stored_texts(events[i]));
      });
}

// The objective's row, `text` being its canonical text.
Result<void> upsert_objective_columns(WorkspaceTransaction& tx, std::string_view run_id,
                                      const ObjectiveSpec& r, std::string_view text) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kObjectiveSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.objective_id)
      .text(r.name)
      .text(r.direction)
      .text(r.source)
      .text(r.aggregation)
      .text(r.split_policy)
      .text(text)
      .run();
}

Result<void> upsert_rollout_row(WorkspaceTransaction& tx, std::string_view run_id,
                                const rollouts::RolloutRow& row) {
  return upsert_rollout_columns(tx, run_id, row.record, row.metadata_text,
                                row.stored_record_text());
}

// --- The projection's steps --------------------------------------------------------------------

// The three jobs every stored frame gets, in the order annotation, verification, subagent, in
// one statement; the last two store the texts of their records.
Result<void> write_frame_jobs(WorkspaceTransaction& tx, std::string_view run_id,
                              const SensorFrame& frame,
                              const evidence::SensorDerivedRecords& derived,
                              std::string_view verifier_text, std::string_view subagent_text) {
  const auto& annotation = derived.trace_annotation;
  std::string annotation_text;
  record::ObjectWriter(annotation_text)
      .member("annotation_id", annotation.annotation_id)
      .member("status", annotation.status)
      .finish();
  const auto job = [&](std::string job_id, jobs::OptimizerJobKind kind,
                       const std::optional<FailurePayload>& failure, std::string_view payload) {
    return OptimizerJobRowView{.job_id = std::move(job_id),
                               .candidate_id = frame.candidate_id,
                               .sensor_frame_id = frame.sensor_frame_id,
                               .kind = kind,
                               .status = jobs::OptimizerJobStatus::Completed,
                               .failure = failure,
                               .payload_text = payload};
  };
  const OptimizerJobRowView jobs[] = {
      job("annotation:" + annotation.annotation_id, jobs::OptimizerJobKind::Annotation,
          std::nullopt, annotation_text),
      job(derived.verifier_job.verifier_job_id, jobs::OptimizerJobKind::Verification,
          derived.verifier_job.failure, verifier_text),
      job("subagent:" + derived.subagent_invocation.invocation_id,
          jobs::OptimizerJobKind::Subagent, derived.subagent_invocation.failure, subagent_text)};
  return upsert_optimizer_jobs_tx(tx.connection(), run_id, jobs);
}
// Whether two canonical frame texts differ at most in their "metadata" member.
bool same_but_metadata(std::string_view stored, std::string_view next) {
  const TopLevelMember a = top_level_member(stored, "metadata");
  const TopLevelMember b = top_level_member(next, "metadata");
  if (a.kind != TopLevelMember::Kind::Found || b.kind != TopLevelMember::Kind::Found) return false;
  const auto begin_a = static_cast<std::size_t>(a.value.data() - stored.data());
  const auto begin_b = static_cast<std::size_t>(b.value.data() - next.data());
  return stored.substr(0, begin_a) == next.substr(0, begin_b) &&
         stored.substr(begin_a + a.value.size()) == next.substr(begin_b + b.value.size());
}

// The events of a frame stored in its compacted form: those of the frame the run observed (its
// history entries, tool calls, substitution statistics and trace digest, numbered as its whole
// trace gives them), the trace's own event carrying the stored form's trace, as the run's end
// leaves them when it compacts a frame stored whole. (The end's rewrite of such a frame adds a
// second trace digest event, numbered after the compacted trace; a frame stored compacted from
// the start has the one its whole trace numbers.)
std::vector<rollouts::RolloutEventRow> observed_event_rows(const SensorFrame& observed,
                                                           const SensorFrame& stored,
                                                           const rollouts::RolloutRow& stored_row) {
  rollouts::RolloutRow observed_row{stored_row.record, *observed.metadata.text()};
  std::vector<rollouts::RolloutEventRow> events = rollouts::rollout_event_rows(observed, observed_row);
  for (rollouts::RolloutEventRow& event :
       rollouts::rollout_event_rows_after_observation(stored, stored_row)) {
    if (event.record.kind != "trace") continue;
    for (rollouts::RolloutEventRow& whole : events) {
      if (whole.record.rollout_event_id == event.record.rollout_event_id) whole = std::move(event);
    }
    break;
  }
  return events;
}

// The rows of a frame that carry or read its metadata: the frame, its seed reward, its rollout and
// the rollout's events. The frame's metadata, which the frame's and its rollout's rows carry, is
// written once; a frame given as a record comes with its canonical text, which the comparison
// with the stored row made, and is not written again.
Result<void> persist_frame_metadata_rows(WorkspaceTransaction& tx, std::string_view run_id,
                                         const FrameInput& input, const SensorFrame& frame,
                                         const SensorFrame* observed) {
  const std::shared_ptr<const std::string> held_metadata = frame.metadata.text();
  const std::string& metadata_text = *held_metadata;
  std::string written_text;
  if (input.record == nullptr)
    written_text = record::canonical_text_with(frame, {{"metadata", metadata_text}});
  const std::string_view frame_text = input.record != nullptr ? input.text : written_text;
  TAVRO_TRY_VOID(upsert_sensor_frame(tx, run_id, frame, frame_text));
  TAVRO_TRY_VOID(upsert_candidate_seed_reward_tx(tx.statements(), run_id, frame, metadata_text));
  const auto rollout = TAVRO_TRY(rollouts::rollout_row(frame, metadata_text));
  TAVRO_TRY_VOID(upsert_rollout_row(tx, run_id, rollout));
  if (observed == nullptr || observed->metadata == frame.metadata)
    return upsert_rollout_events(tx, run_id, rollouts::rollout_event_rows(frame, rollout));
  return upsert_rollout_events(tx, run_id, observed_event_rows(*observed, frame, rollout));
}

// Writes a row of a frame stored before whose metadata alone has changed: `write` with the
// table's update of the columns that carry the metadata, then, when that changed no row (another
// column differs, the record is the stored one already, or the row is new), with the table's
// upsert. Either way the row is the one the upsert alone leaves.
template <typename Write>
Result<void> update_metadata_or_upsert(WorkspaceTransaction& tx, FixedSql update,
                                       FixedSql upsert, const Write& write) {
  TAVRO_TRY_VOID(write(update));
  if (tx.connection().changes() > 0) return {};
  return write(upsert);
}

// The events of a frame whose metadata alone has changed, by what their rows need: the
// observation reads only the frame's other fields and comes first, so its row is the stored
// one (only this projection writes frames and their events) and it is not made at all; the
// trace digest's reads none of the metadata either but takes its number after the trace's
// events, so it may be a new row; every other event carries what the metadata gave it.
enum class EventRow { Upsert, Metadata };

EventRow event_row(const rollouts::RolloutEventRecord& event) {
  if (event.kind == "trace_digest") return EventRow::Upsert;
  return EventRow::Metadata;
}

// The frame as a record: the one given, or its element read.
Result<const SensorFrame*> frame_record(const FrameInput& input, std::optional<SensorFrame>& read) {
  if (input.record != nullptr) return input.record;
  read = TAVRO_TRY(record::from_json<SensorFrame>(*input.element));
  return &*read;
}

Result<void> upsert_objective_once(WorkspaceTransaction& tx, std::string_view run_id,
                                   const ObjectiveSpec& spec, WrittenObjectives& written) {
  std::string text = runtime_record_json(spec);
  const auto found = written.find(spec.objective_id);
  if (found != written.end() && found->second == text) return {};
  TAVRO_TRY_VOID(upsert_objective_columns(tx, run_id, spec, text));
  written.insert_or_assign(spec.objective_id, std::move(text));
  return {};
}

}  // namespace

namespace registry_projection {

PlanLinkRecord link_record(std::string_view source_type, std::string_view source_id,
                           std::string_view target_type, std::string_view target_id,
                           std::string_view relation) {
  return PlanLinkRecord::from_input({.source_type = std::string(source_type),
                                     .source_id = std::string(source_id),
                                     .target_type = std::string(target_type),
                                     .target_id = std::string(target_id),
                                     .relation = std::string(relation),
                                     .status = "active",
                                     .confidence = 1.0,
                                     .metadata = {}});
}

Result<void> write_link(WorkspaceTransaction& tx, std::string_view run_id,
                        std::string_view source_type, std::string_view source_id,
                        std::string_view target_type, std::string_view target_id,
                        std::string_view relation) {
  return upsert_plan_link_tx(tx, run_id,
                             link_record(source_type, source_id, target_type, target_id, relation));
}

Result<StoredFrame> stored_frame(WorkspaceTransaction& tx, std::string_view run_id,
                                 const RegistryEntry& entry, const FrameInput& input) {
  std::string_view frame_id;
  if (input.record != nullptr) {
    if (input.record->candidate_id != entry.candidate_id) return StoredFrame::Other;
    frame_id = input.record->sensor_frame_id;
  } else {
    const Json* candidate_id = json_member(*input.element, "candidate_id");
    const Json* id = json_member(*input.element, "sensor_frame_id");
    if (candidate_id == nullptr || !candidate_id->is_string() ||
        candidate_id->get_ref<const std::string&>() != entry.candidate_id || id == nullptr ||
        !id->is_string())
      return StoredFrame::Other;
    frame_id = id->get_ref<const std::string&>();
  }
  SqliteStatement* s = TAVRO_TRY(tx.statement(kStoredFrameSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, frame_id));
  StoredFrame found = StoredFrame::Other;
  if (TAVRO_TRY(s->step())) {
    const std::string_view stored = TAVRO_TRY(s->column_text(0));
    const std::string_view next = input.text;
    if (stored == next) found = StoredFrame::Same;
    else if (same_but_metadata(stored, next)) found = StoredFrame::OtherMetadata;
  }
  TAVRO_TRY_VOID(s->reset());
  return found;
}

Result<void> persist_frame(WorkspaceTransaction& tx, std::string_view run_id,
                           const RegistryEntry& entry, const FrameInput& input,
                           ProjectionChanges& changes, WrittenObjectives& objectives) {
  std::optional<SensorFrame> read;
  const SensorFrame& stored = *TAVRO_TRY(frame_record(input, read));
  // The frame as the run observed it, whose metadata the rows below read several times: one
  // that let go of its metadata makes it once, here.
  std::optional<SensorFrame> observed_whole;
  const SensorFrame* observed = input.observed;
  if (observed != nullptr && observed->metadata.source() != nullptr) {
    observed_whole.emplace(*observed);
    observed_whole->metadata = observed->metadata.held();
    observed = &*observed_whole;
  }
  TAVRO_TRY_VOID(persist_frame_metadata_rows(tx, run_id, input, stored, observed));
  // What the rows below derive, they derive from the frame as the run observed it.
  const SensorFrame& frame = observed != nullptr ? *observed : stored;
  TAVRO_TRY_VOID(write_link(tx, run_id, "candidate", entry.candidate_id, "sensor_frame",
                            frame.sensor_frame_id, "rollout_observation"));
  TAVRO_TRY_VOID(upsert_rollout_job_tx(tx, run_id, frame));

  const SensorScoreRecords scores = SensorScoreRecords::from_sensor_frame(frame);
  for (const auto& spec : scores.objectives)
    TAVRO_TRY_VOID(upsert_objective_once(tx, run_id, spec, objectives));
  for (const auto& score : scores.scores) {
    TAVRO_TRY_VOID(upsert_score_tx(tx, run_id, score));
    auto scored = changes.scored.find(score.candidate_id);
    if (scored == changes.scored.end())
      scored = changes.scored.emplace(score.candidate_id, std::set<ScoreGroup>()).first;
    scored->second.emplace(score.split, score.evaluation_stage);
  }

  const auto derived = evidence::SensorDerivedRecords::from_sensor_frame(frame);
  TAVRO_TRY_VOID(upsert_trace_annotation_tx(tx, run_id, derived.trace_annotation));
  for (const auto& evidence_frame : derived.evidence_frames)
    TAVRO_TRY_VOID(upsert_evidence_frame_tx(tx, run_id, evidence_frame));
  const std::string verifier_text = runtime_record_json(derived.verifier_job);
  const std::string subagent_text = runtime_record_json(derived.subagent_invocation);
  TAVRO_TRY_VOID(upsert_verifier_job(tx, run_id, derived.verifier_job, verifier_text));
  TAVRO_TRY_VOID(
      upsert_subagent_invocation(tx, run_id, derived.subagent_invocation, subagent_text));
  return write_frame_jobs(tx, run_id, frame, derived, verifier_text, subagent_text);
}

Result<void> persist_frame_metadata(WorkspaceTransaction& tx, std::string_view run_id,
                                    const FrameInput& input) {
  std::optional<SensorFrame> read;
  const SensorFrame& frame = *TAVRO_TRY(frame_record(input, read));
  std::string metadata_text;
  std::string written_text;
  std::string_view frame_text;
  if (const TopLevelMember m = top_level_member(input.text, "metadata");
      input.record != nullptr && m.kind == TopLevelMember::Kind::Found) {
    frame_text = input.text;
    metadata_text = m.value;
  } else {
    metadata_text = *frame.metadata.text();
    written_text = record::canonical_text_with(frame, {{"metadata", metadata_text}});
    frame_text = written_text;
  }
  TAVRO_TRY_VOID(update_metadata_or_upsert(
      tx, kSensorFrameMetadataSql, kSensorFrameSql,
      [&](FixedSql sql) { return upsert_sensor_frame(tx, run_id, frame, frame_text, sql); }));
  TAVRO_TRY_VOID(
      upsert_candidate_seed_reward_metadata_tx(tx.statements(), run_id, frame, metadata_text));
  const auto rollout = TAVRO_TRY(rollouts::rollout_row(frame, std::move(metadata_text)));
  const std::string rollout_text = rollout.stored_record_text();
  TAVRO_TRY_VOID(
      update_metadata_or_upsert(tx, kRolloutMetadataSql, kRolloutSql, [&](FixedSql sql) {
        return upsert_rollout_columns(tx, run_id, rollout.record, rollout.metadata_text,
                                      rollout_text, sql);
      }));
  // The events as the upsert's path makes them: the trace is carried as the metadata's text.
  for (const auto& event : rollouts::rollout_event_rows_after_observation(frame, rollout)) {
    switch (event_row(event.record)) {
      case EventRow::Upsert:
        TAVRO_TRY_VOID(upsert_rollout_event_tx(tx, run_id, event));
        break;
      case EventRow::Metadata: {
        const rollouts::StoredRolloutEventTexts texts = stored_texts(event);
        TAVRO_TRY_VOID(update_metadata_or_upsert(
            tx, kRolloutEventMetadataSql, kRolloutEventSql, [&](FixedSql sql) {
              return upsert_rollout_event_columns(tx, run_id, event.record, texts, sql);
            }));
        break;
      }
    }
  }
  return {};
}

}  // namespace registry_projection

std::string rollout_job_id(const SensorFrame& frame) {
  return fmt::format("rollout:{}:{}:{}", frame.candidate_id, frame.evaluation_stage,
                     frame.sensor_frame_id);
}

// --- Row writers -------------------------------------------------------------------------------

Result<void> upsert_sensor_frame_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                    const SensorFrame& f) {
  return upsert_sensor_frame(tx, run_id, f, runtime_record_json(f));
}

Result<void> upsert_rollout_job_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                   const SensorFrame& f) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kRolloutJobSql));
  return RowBinder(*s)
      .text(run_id)
      .text(rollout_job_id(f))
      .text(f.candidate_id)
      .text(f.sensor_frame_id)
      .text(f.example_id)
      .text(f.task_id)
      .text(f.split)
      .text(f.evaluation_stage)
      .text(f.failure ? "failed" : "completed")
      .real(f.reward)
      .opt_canonical(f.failure)
      .run();
}

Result<void> upsert_rollout_record_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                      const rollouts::RolloutRecord& r) {
  std::string metadata_text;
  write_canonical(r.metadata, metadata_text);
  return upsert_rollout_columns(tx, run_id, r, metadata_text, rollouts::stored_rollout_text(r));
}

Result<void> upsert_rollout_event_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                     const rollouts::RolloutEventRecord& r) {
  return upsert_rollout_event_columns(
      tx, run_id, r,
      rollouts::stored_rollout_event_texts(r, write_canonical(r.payload),
                                           write_canonical(r.event)),
      kRolloutEventSql);
}

Result<void> upsert_rollout_event_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                     const rollouts::RolloutEventRow& row) {
  return upsert_rollout_event_columns(tx, run_id, row.record, stored_texts(row),
                                      kRolloutEventSql);
}

Result<void> upsert_objective_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                 const ObjectiveSpec& r) {
  return upsert_objective_columns(tx, run_id, r, runtime_record_json(r));
}

Result<void> upsert_score_tx(WorkspaceTransaction& tx, std::string_view run_id,
                             const ScoreRecord& r) {
  // The metadata's text is written once, for its column and inside the record's text.
  std::string metadata;
  write_canonical(r.metadata, metadata);
  SqliteStatement* s = TAVRO_TRY(tx.statement(kScoreSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.score_id)
      .text(r.objective_id)
      .text(r.objective)
      .text(r.candidate_id)
      .text(r.sensor_frame_id)
      .opt_text(r.rollout_id)
      .text(r.example_id)
      .text(r.task_id)
      .text(r.split)
      .text(r.evaluation_stage)
      .text(r.source)
      .real(r.value)
      .opt_text(r.rationale)
      .text(metadata)
      .text(record::canonical_text_with(r, {{"metadata", metadata}}))
      .run();
}

Result<void> upsert_trace_annotation_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                        const evidence::TraceAnnotation& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kTraceAnnotationSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.annotation_id)
      .text(r.sensor_frame_id)
      .text(r.candidate_id)
      .opt_text(r.rollout_id)
      .text(r.example_id)
      .text(r.evaluation_stage)
      .text(r.backend)
      .text(r.status)
      .text(r.summary)
      .opt_text(r.trace_sha256)
      .count(r.event_count)
      .count(r.llm_request_count)
      .count(r.tool_call_count)
      .canonical(r.call_site_ids)
      .count(r.support_count)
      .real(r.confidence)
      .text(runtime_record_json(r))
      .run();
}

Result<void> upsert_evidence_frame_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                      const evidence::EvidenceFrame& r) {
  // The evidence, the row's largest value, is stored once, in its column; the record's text
  // refers to it (invariant 16 of workspace_store.hpp).
  static const std::string reference = column_reference(evidence::kEvidenceFrameEvidenceColumn);
  const std::string evidence = write_canonical(r.evidence);
  SqliteStatement* s = TAVRO_TRY(tx.statement(kEvidenceFrameSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.evidence_frame_id)
      .text(r.subject_type)
      .text(r.subject_id)
      .opt_text(r.candidate_id)
      .opt_text(r.sensor_frame_id)
      .text(r.kind)
      .text(r.source)
      .text(r.summary)
      .opt_real(r.score)
      .text(r.severity)
      .text(evidence)
      .text(record::canonical_text_with(r, {{"evidence", reference}}))
      .run();
}

Result<void> upsert_plan_link_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                 const PlanLinkRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kPlanLinkSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.plan_link_id)
      .text(r.source_type)
      .text(r.source_id)
      .text(r.target_type)
      .text(r.target_id)
      .text(r.relation)
      .text(r.status)
      .real(r.confidence)
      .json(r.metadata)
      .text(runtime_record_json(r))
      .run();
}

Result<void> upsert_score_vector_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                    const ScoreVectorRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kScoreVectorSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.score_vector_id)
      .text(r.objective_set_id)
      .text(r.objective_set_hash)
      .text(r.candidate_id)
      .text(r.split)
      .text(r.evaluation_stage)
      .text(r.status)
      .text(r.selection_objective)
      .opt_real(r.selection_score)
      .opt_real(r.mean_reward)
      .count(r.score_count)
      .json(r.objective_values)
      .canonical(r.covered_objectives)
      .canonical(r.missing_objectives)
      .canonical(r.example_ids)
      .canonical(r.task_ids)
      .json(r.metadata)
      .text(runtime_record_json(r))
      .run();
}

Result<void> upsert_pareto_comparison_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                         const ParetoComparisonRecord& r) {
  const std::string dominance = write_canonical(r.dominance);
  std::string metadata;
  write_canonical(r.metadata, metadata);
  return upsert_pareto_comparison_tx(tx, run_id, r, dominance, metadata);
}

namespace {

// One comparison row's values, bound after the rows before it in the statement.
void bind_pareto_comparison(RowBinder& b, std::string_view run_id,
                            const ParetoComparisonRecord& r, std::string_view dominance,
                            std::string_view metadata) {
  // The dominance and the metadata have columns of their own and lie again inside the record's
  // text: each is written once, for both (a changed candidate writes a row for every other).
  b.text(run_id)
      .text(r.pareto_comparison_id)
      .text(r.objective_set_id)
      .text(r.objective_set_hash)
      .text(r.frontier_type)
      .text(r.split)
      .text(r.evaluation_stage)
      .text(r.challenger_candidate_id)
      .text(r.incumbent_candidate_id)
      .text(r.challenger_score_vector_id)
      .text(r.incumbent_score_vector_id)
      .text(r.result)
      .text(dominance)
      .text(r.rationale)
      .text(metadata)
      .text(record::canonical_text_with(r, {{"dominance", dominance}, {"metadata", metadata}}));
}

}  // namespace

Result<void> upsert_pareto_comparison_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                         const ParetoComparisonRecord& r,
                                         std::string_view dominance, std::string_view metadata) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kParetoComparisonSql<1>.text));
  RowBinder b(*s);
  bind_pareto_comparison(b, run_id, r, dominance, metadata);
  return b.run();
}

Result<void> upsert_pareto_comparisons_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                          std::span<const ComparisonRowTexts> rows,
                                          std::string_view metadata) {
  return write_rows<kParetoComparisonColumns, kParetoComparisonParameters,
                    kParetoComparisonConflict>(tx, rows.size(), [&](RowBinder& b, std::size_t i) {
    bind_pareto_comparison(b, run_id, rows[i].record, rows[i].dominance, metadata);
  });
}

}  // namespace tavro_optimizer_platform::workspace
