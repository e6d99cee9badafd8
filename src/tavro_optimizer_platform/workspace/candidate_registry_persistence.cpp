#include "tavro_optimizer_platform/workspace/candidate_registry_persistence.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/run_state/jobs.hpp"
#include "tavro_optimizer_platform/workspace/optimizer_jobs.hpp"
#include "tavro_optimizer_platform/workspace/seed_rewards.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using runtime_records::runtime_record_json;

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
    "excluded.rollout_json, updated_at = datetime('now') WHERE rollouts.rollout_json IS NOT excluded.rollout_json";

constexpr char kRolloutEventSql[] =
    "INSERT INTO rollout_events (run_id, rollout_event_id, rollout_record_id, candidate_id, "
    "sensor_frame_id, sequence_number, event_type, kind, summary, payload_json, trace_ref, "
    "event_json, event_record_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13, datetime('now')) ON CONFLICT(run_id, rollout_event_id) DO UPDATE SET "
    "rollout_record_id = excluded.rollout_record_id, candidate_id = excluded.candidate_id, "
    "sensor_frame_id = excluded.sensor_frame_id, sequence_number = excluded.sequence_number, "
    "event_type = excluded.event_type, kind = excluded.kind, summary = excluded.summary, "
    "payload_json = excluded.payload_json, trace_ref = excluded.trace_ref, event_json = "
    "excluded.event_json, event_record_json = excluded.event_record_json, updated_at = "
    "datetime('now') WHERE rollout_events.event_record_json IS NOT excluded.event_record_json";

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
    "event_count IS ?13 AND usage_json IS ?14 AND failure_json IS ?15 AND rollout_json IS NOT ?17";

constexpr char kRolloutEventMetadataSql[] =
    "UPDATE rollout_events SET payload_json = ?10, event_json = ?12, event_record_json = ?13, "
    "updated_at = datetime('now') WHERE run_id = ?1 AND rollout_event_id = ?2 AND "
    "rollout_record_id IS ?3 AND candidate_id IS ?4 AND sensor_frame_id IS ?5 AND "
    "sequence_number IS ?6 AND event_type IS ?7 AND kind IS ?8 AND summary IS ?9 AND trace_ref "
    "IS ?11 AND event_record_json IS NOT ?13";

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
    "excluded.frame_json, updated_at = datetime('now') WHERE evidence_frames.frame_json IS NOT excluded.frame_json";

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

constexpr char kParetoComparisonSql[] =
    "INSERT INTO pareto_comparisons (run_id, pareto_comparison_id, objective_set_id, "
    "objective_set_hash, frontier_type, split, evaluation_stage, challenger_candidate_id, "
    "incumbent_candidate_id, challenger_score_vector_id, incumbent_score_vector_id, result, "
    "dominance_json, rationale, metadata_json, comparison_json, updated_at) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, datetime('now')) ON "
    "CONFLICT(run_id, pareto_comparison_id) DO UPDATE SET objective_set_id = "
    "excluded.objective_set_id, objective_set_hash = excluded.objective_set_hash, frontier_type "
    "= excluded.frontier_type, split = excluded.split, evaluation_stage = "
    "excluded.evaluation_stage, challenger_candidate_id = excluded.challenger_candidate_id, "
    "incumbent_candidate_id = excluded.incumbent_candidate_id, challenger_score_vector_id = "
    "excluded.challenger_score_vector_id, incumbent_score_vector_id = "
    "excluded.incumbent_score_vector_id, result = excluded.result, dominance_json = "
    "excluded.dominance_json, rationale = excluded.rationale, metadata_json = "
    "excluded.metadata_json, comparison_json = excluded.comparison_json, updated_at = "
    "datetime('now') WHERE pareto_comparisons.comparison_json IS NOT excluded.comparison_json";

constexpr char kCandidateSql[] =
    "INSERT INTO candidates (run_id, candidate_id, parent_id, source, status, payload_json, "
    "lever_bundle_json, minibatch_reward, train_reward, heldout_reward, record_json, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, datetime('now')) ON "
    "CONFLICT(run_id, candidate_id) DO UPDATE SET parent_id = excluded.parent_id, source = "
    "excluded.source, status = excluded.status, payload_json = excluded.payload_json, "
    "lever_bundle_json = excluded.lever_bundle_json, minibatch_reward = "
    "excluded.minibatch_reward, train_reward = excluded.train_reward, heldout_reward = "
    "excluded.heldout_reward, record_json = excluded.record_json, updated_at = datetime('now')";

constexpr char kCandidatePayloadSql[] =
    "INSERT INTO candidate_payloads (run_id, candidate_payload_id, candidate_id, parent_id, "
    "source, status, payload_hash, payload_json, lever_bundle_json, metadata_json, "
    "payload_record_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "datetime('now')) ON CONFLICT(run_id, candidate_payload_id) DO UPDATE SET candidate_id = "
    "excluded.candidate_id, parent_id = excluded.parent_id, source = excluded.source, status = "
    "excluded.status, payload_hash = excluded.payload_hash, payload_json = "
    "excluded.payload_json, lever_bundle_json = excluded.lever_bundle_json, metadata_json = "
    "excluded.metadata_json, payload_record_json = excluded.payload_record_json, updated_at = "
    "datetime('now') WHERE candidate_payloads.payload_record_json IS NOT excluded.payload_record_json";

constexpr char kCandidateDeltaSql[] =
    "INSERT INTO candidate_deltas (run_id, candidate_delta_id, candidate_id, "
    "parent_candidate_id, operation_kind, source, status, target_levers_json, "
    "changed_fields_json, before_json, after_json, rationale, metadata_json, delta_json, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "datetime('now')) ON CONFLICT(run_id, candidate_delta_id) DO UPDATE SET candidate_id = "
    "excluded.candidate_id, parent_candidate_id = excluded.parent_candidate_id, operation_kind "
    "= excluded.operation_kind, source = excluded.source, status = excluded.status, "
    "target_levers_json = excluded.target_levers_json, changed_fields_json = "
    "excluded.changed_fields_json, before_json = excluded.before_json, after_json = "
    "excluded.after_json, rationale = excluded.rationale, metadata_json = "
    "excluded.metadata_json, delta_json = excluded.delta_json, updated_at = datetime('now') WHERE candidate_deltas.delta_json IS NOT excluded.delta_json";

constexpr char kAcceptanceDecisionSql[] =
    "INSERT INTO acceptance_decisions (run_id, acceptance_decision_id, candidate_id, "
    "parent_candidate_id, decision, stage, status, reason, candidate_minibatch_reward, "
    "parent_minibatch_reward, candidate_train_reward, parent_train_reward, heldout_reward, "
    "score_json, metadata_json, decision_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, datetime('now')) ON CONFLICT(run_id, "
    "acceptance_decision_id) DO UPDATE SET candidate_id = excluded.candidate_id, "
    "parent_candidate_id = excluded.parent_candidate_id, decision = excluded.decision, stage = "
    "excluded.stage, status = excluded.status, reason = excluded.reason, "
    "candidate_minibatch_reward = excluded.candidate_minibatch_reward, parent_minibatch_reward "
    "= excluded.parent_minibatch_reward, candidate_train_reward = "
    "excluded.candidate_train_reward, parent_train_reward = excluded.parent_train_reward, "
    "heldout_reward = excluded.heldout_reward, score_json = excluded.score_json, metadata_json "
    "= excluded.metadata_json, decision_json = excluded.decision_json, updated_at = "
    "datetime('now') WHERE acceptance_decisions.decision_json IS NOT excluded.decision_json";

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

constexpr char kFrontierCellSql[] =
    "INSERT INTO frontier_cells (run_id, frontier_cell_id, frontier_name, candidate_id, "
    "parent_candidate_id, source, status, split, objective, rank, score, score_vector_json, "
    "metadata_json, cell_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14, datetime('now')) ON CONFLICT(run_id, frontier_cell_id) DO UPDATE SET "
    "frontier_name = excluded.frontier_name, candidate_id = excluded.candidate_id, "
    "parent_candidate_id = excluded.parent_candidate_id, source = excluded.source, status = "
    "excluded.status, split = excluded.split, objective = excluded.objective, rank = "
    "excluded.rank, score = excluded.score, score_vector_json = excluded.score_vector_json, "
    "metadata_json = excluded.metadata_json, cell_json = excluded.cell_json, updated_at = "
    "datetime('now') WHERE frontier_cells.cell_json IS NOT excluded.cell_json";

constexpr char kSnapshotSql[] =
    "SELECT payload_json, lever_bundle_json, minibatch_reward, train_reward FROM candidates "
    "WHERE run_id = ?1 AND candidate_id = ?2";
constexpr char kStoredLineageSql[] =
    "SELECT parent_id, source FROM candidates WHERE run_id = ?1 AND candidate_id = ?2";
constexpr char kAnyVectorSql[] = "SELECT 1 FROM score_vectors WHERE run_id = ?1 LIMIT 1";
constexpr char kAnyScoreSql[] = "SELECT 1 FROM scores WHERE run_id = ?1 LIMIT 1";
constexpr char kLatestObjectiveSetSql[] =
    "SELECT objective_set_json FROM objective_sets WHERE run_id = ?1 "
    "ORDER BY updated_at DESC, objective_set_id DESC LIMIT 1";
constexpr char kStoredScoresSql[] =
    "SELECT score_id, candidate_id, score_json FROM scores WHERE run_id = ?1 "
    "ORDER BY candidate_id, split, evaluation_stage, example_id, objective, score_id";
constexpr char kBestTrainVectorsSql[] =
    "SELECT c.candidate_id, c.parent_id, c.source, sv.selection_score, sv.selection_objective, "
    "sv.score_vector_json FROM score_vectors AS sv JOIN candidates AS c "
    "ON c.run_id = sv.run_id AND c.candidate_id = sv.candidate_id "
    "WHERE sv.run_id = ?1 AND sv.split = 'train' "
    "AND sv.evaluation_stage IN ('seed_full_train', 'candidate_full_train') "
    "AND sv.selection_score IS NOT NULL AND sv.selection_score = ("
    "SELECT MAX(selection_score) FROM score_vectors WHERE run_id = ?1 AND split = 'train' "
    "AND evaluation_stage IN ('seed_full_train', 'candidate_full_train') "
    "AND selection_score IS NOT NULL) "
    "ORDER BY c.candidate_id";

constexpr char kStoredFrameSql[] =
    "SELECT frame_json FROM sensor_frames WHERE run_id = ?1 AND sensor_frame_id = ?2";
// The added index of the workspace store's invariant 15: one candidate's scores without a pass
// over every score of the run. Run by each call that reads them, as a write that made it may
// have been rolled back since.
constexpr char kScoresByCandidateIndexSql[] =
    "CREATE INDEX IF NOT EXISTS idx_scores_run_candidate ON scores (run_id, candidate_id)";
constexpr char kCandidateScoresSql[] =
    "SELECT score_id, candidate_id, score_json FROM scores WHERE run_id = ?1 AND candidate_id = ?2 "
    "ORDER BY split, evaluation_stage, example_id, objective, score_id";
constexpr char kStaleVectorSetSql[] =
    "SELECT 1 FROM score_vectors WHERE run_id = ?1 AND (objective_set_id <> ?2 OR "
    "objective_set_hash <> ?3) LIMIT 1";
constexpr char kObjectiveSetIdsSql[] =
    "SELECT objective_set_id FROM objective_sets WHERE run_id = ?1 LIMIT 2";
// Two seeks in the index over the vectors' set hashes, reading no vector.
constexpr char kVectorHashBelowSql[] =
    "SELECT 1 FROM score_vectors WHERE run_id = ?1 AND objective_set_hash < ?2 LIMIT 1";
constexpr char kVectorHashAboveSql[] =
    "SELECT 1 FROM score_vectors WHERE run_id = ?1 AND objective_set_hash > ?2 LIMIT 1";
constexpr char kCandidateVectorIdsSql[] =
    "SELECT score_vector_id, split = 'train' AND evaluation_stage IN ('seed_full_train', "
    "'candidate_full_train') AND selection_score IS NOT NULL FROM score_vectors "
    "WHERE run_id = ?1 AND candidate_id = ?2";
constexpr char kEligibleVectorsSql[] =
    "SELECT candidate_id, score_vector_id, selection_score, objective_values_json "
    "FROM score_vectors WHERE run_id = ?1 AND split = 'train' "
    "AND evaluation_stage IN ('seed_full_train', 'candidate_full_train') "
    "AND selection_score IS NOT NULL ORDER BY candidate_id, split, evaluation_stage";
constexpr char kCandidateEligibleVectorsSql[] =
    "SELECT score_vector_json FROM score_vectors WHERE run_id = ?1 AND candidate_id = ?2 AND "
    "split = 'train' AND evaluation_stage IN ('seed_full_train', 'candidate_full_train') "
    "AND selection_score IS NOT NULL ORDER BY split, evaluation_stage";
constexpr char kDeleteVectorSql[] =
    "DELETE FROM score_vectors WHERE run_id = ?1 AND score_vector_id = ?2";
constexpr char kDeleteVectorLinkSql[] =
    "DELETE FROM plan_links WHERE run_id = ?1 AND relation = 'score_vector' AND target_id = ?2";
constexpr char kDeleteCandidateComparisonsSql[] =
    "DELETE FROM pareto_comparisons WHERE run_id = ?1 AND (challenger_candidate_id = ?2 OR "
    "incumbent_candidate_id = ?2)";
constexpr char kDeleteComparisonsSql[] = "DELETE FROM pareto_comparisons WHERE run_id = ?1";
constexpr char kDeleteVectorsSql[] = "DELETE FROM score_vectors WHERE run_id = ?1";
constexpr char kDeleteVectorLinksSql[] =
    "DELETE FROM plan_links WHERE run_id = ?1 AND relation = 'score_vector'";
constexpr char kFrontierCellTextsSql[] =
    "SELECT frontier_cell_id, cell_json FROM frontier_cells WHERE run_id = ?1 AND "
    "frontier_name = 'train_reward_best'";
constexpr char kFrontierLinkTextsSql[] =
    "SELECT plan_link_id, link_json FROM plan_links WHERE run_id = ?1 AND "
    "relation = 'frontier_membership'";
constexpr char kDeleteFrontierCellSql[] =
    "DELETE FROM frontier_cells WHERE run_id = ?1 AND frontier_cell_id = ?2";
constexpr char kDeleteLinkSql[] = "DELETE FROM plan_links WHERE run_id = ?1 AND plan_link_id = ?2";

const JsonObject& score_vector_metadata() {
  static const JsonObject metadata{{"source", "workspace.scores"},
                                   {"projection", "score_vectors_from_scores"}};
  return metadata;
}

const JsonObject& comparison_metadata() {
  static const JsonObject metadata{{"source", "workspace.score_vectors"},
                                   {"projection", "pareto_comparisons_from_score_vectors"}};
  return metadata;
}

bool is_full_train_stage(std::string_view stage) {
  return stage == "seed_full_train" || stage == "candidate_full_train";
}

Result<std::optional<std::string>> optional_text_column(const SqliteStatement& row, int column) {
  if (row.column_type(column) == SqliteType::Null) return std::optional<std::string>();
  return std::optional<std::string>(TAVRO_TRY(row.column_text(column)));
}

Result<std::optional<double>> optional_real_column(const SqliteStatement& row, int column) {
  if (row.column_type(column) == SqliteType::Null) return std::optional<double>();
  return std::optional<double>(TAVRO_TRY(row.column_double(column)));
}

Result<void> run_for_run(WorkspaceTransaction& tx, FixedSql sql, std::string_view run_id) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(sql));
  return RowBinder(*s).text(run_id).run();
}

// --- The registry entry ----------------------------------------------------------------------

// One frame of a candidate: an element of its value's "sensor_frames" array, or a record given
// beside the value; and its canonical text, which the candidate row embeds.
struct FrameInput {
  const Json* element = nullptr;
  const SensorFrame* record = nullptr;
  std::string text;
};

// The keys of one candidate value the projection reads; the value itself is kept whole.
struct RegistryEntry {
  const Json* value = nullptr;
  std::string candidate_id;
  std::optional<std::string> parent_id;
  std::string source;
  std::string status;
  Json payload;
  Json lever_bundle;
  std::optional<double> minibatch_reward;
  std::optional<double> train_reward;
  std::optional<double> heldout_reward;
  std::optional<Json> acceptance_score;
  JsonObject acceptance_metadata;
  // The frames given as records, in place of the value's member; or the value's member when it
  // is an array.
  bool frames_beside = false;
  std::vector<FrameInput> frames;
  // The value's text around its frames' list, when the caller gave it.
  std::string_view text_before_frames;
  std::string_view text_after_frames;
};

using tavro_optimizer_platform::json_member;

std::string text_member(const Json& value, std::string_view key) {
  const Json* m = json_member(value, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

std::optional<double> number_member(const Json& value, std::string_view key) {
  const Json* m = json_member(value, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

Result<std::string> candidate_id_of(const Json& value) {
  const Json* id = json_member(value, "candidate_id");
  if (id == nullptr || !id->is_string() || is_blank(id->get_ref<const std::string&>()))
    return fail(OptimizerError::config("candidate record missing candidate_id"));
  return id->get<std::string>();
}

// `frame_members`: whether the frames are the value's member, or records given beside it whose
// texts the caller makes (the value's member, when it has one too, is not read).
RegistryEntry read_entry(const Json& value, std::string candidate_id, bool frame_members = true) {
  RegistryEntry e;
  e.value = &value;
  e.candidate_id = std::move(candidate_id);
  if (const Json* parent = json_member(value, "parent_id");
      parent != nullptr && parent->is_string())
    e.parent_id = parent->get<std::string>();
  e.source = text_member(value, "source");
  e.status = text_member(value, "status");
  if (const Json* m = json_member(value, "payload")) e.payload = *m;
  if (const Json* m = json_member(value, "lever_bundle")) e.lever_bundle = *m;
  e.minibatch_reward = number_member(value, "minibatch_reward");
  e.train_reward = number_member(value, "train_reward");
  e.heldout_reward = number_member(value, "heldout_reward");
  if (const Json* m = json_member(value, "acceptance_score"); m != nullptr && !m->is_null())
    e.acceptance_score = *m;
  if (const Json* m = json_member(value, "acceptance_metadata"); m != nullptr && m->is_object())
    e.acceptance_metadata = m->get<JsonObject>();
  if (!frame_members) {
    e.frames_beside = true;
    return e;
  }
  if (const Json* m = json_member(value, "sensor_frames"); m != nullptr && m->is_array()) {
    e.frames.reserve(m->size());
    for (const Json& element : *m) e.frames.push_back({&element, nullptr, write_canonical(element)});
  }
  return e;
}

// --- Writers of the rows only this projection writes -------------------------------------------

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

// The canonical text of the candidate's whole value, its frames put in from their texts (between
// the parts of the value's text the caller gave, when it gave them).
std::string candidate_record_text(const RegistryEntry& e) {
  constexpr std::string_view kFrames = "sensor_frames";
  if (!e.text_before_frames.empty()) {
    std::size_t size = e.text_before_frames.size() + e.text_after_frames.size() + 2;
    for (const FrameInput& frame : e.frames) size += frame.text.size() + 1;
    std::string out;
    out.reserve(size);
    out.append(e.text_before_frames).push_back('[');
    for (std::size_t i = 0; i < e.frames.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(e.frames[i].text);
    }
    out.push_back(']');
    out.append(e.text_after_frames);
    return out;
  }
  std::string frames = "[";
  for (const FrameInput& frame : e.frames) {
    if (frames.size() > 1) frames.push_back(',');
    frames.append(frame.text);
  }
  frames.push_back(']');
  std::string out;
  record::ObjectWriter writer(out);
  bool frames_written = false;
  for (const auto& [key, member] : e.value->items()) {
    if (key == kFrames) {
      if (e.frames_beside) continue;
      if (member.is_array()) writer.member_text(kFrames, frames);
      else writer.member(key, member);
      frames_written = true;
      continue;
    }
    if (e.frames_beside && !frames_written && kFrames < key) {
      writer.member_text(kFrames, frames);
      frames_written = true;
    }
    writer.member(key, member);
  }
  if (e.frames_beside && !frames_written) writer.member_text(kFrames, frames);
  writer.finish();
  return out;
}

Result<void> upsert_candidate(WorkspaceTransaction& tx, std::string_view run_id,
                              const RegistryEntry& e) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCandidateSql));
  return RowBinder(*s)
      .text(run_id)
      .text(e.candidate_id)
      .opt_text(e.parent_id)
      .text(e.source)
      .text(e.status)
      .json(e.payload)
      .json(e.lever_bundle)
      .opt_real(e.minibatch_reward)
      .opt_real(e.train_reward)
      .opt_real(e.heldout_reward)
      .text(candidate_record_text(e))
      .run();
}

Result<void> upsert_candidate_payload(WorkspaceTransaction& tx, std::string_view run_id,
                                      const CandidatePayloadRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCandidatePayloadSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.candidate_payload_id)
      .text(r.candidate_id)
      .opt_text(r.parent_id)
      .text(r.source)
      .text(r.status)
      .text(r.payload_hash)
      .json(r.payload)
      .json(r.lever_bundle)
      .json(r.metadata)
      .text(runtime_record_json(r))
      .run();
}

Result<void> upsert_candidate_delta(WorkspaceTransaction& tx, std::string_view run_id,
                                    const CandidateDeltaRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCandidateDeltaSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.candidate_delta_id)
      .text(r.candidate_id)
      .text(r.parent_candidate_id)
      .text(r.operation_kind)
      .text(r.source)
      .text(r.status)
      .canonical(r.target_levers)
      .canonical(r.changed_fields)
      .json(r.before)
      .json(r.after)
      .text(r.rationale)
      .json(r.metadata)
      .text(runtime_record_json(r))
      .run();
}

Result<void> upsert_acceptance_decision(WorkspaceTransaction& tx, std::string_view run_id,
                                        const AcceptanceDecisionRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kAcceptanceDecisionSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.acceptance_decision_id)
      .text(r.candidate_id)
      .opt_text(r.parent_candidate_id)
      .text(r.decision)
      .text(r.stage)
      .text(r.status)
      .text(r.reason)
      .opt_real(r.candidate_minibatch_reward)
      .opt_real(r.parent_minibatch_reward)
      .opt_real(r.candidate_train_reward)
      .opt_real(r.parent_train_reward)
      .opt_real(r.heldout_reward)
      .json(r.score)
      .json(r.metadata)
      .text(runtime_record_json(r))
      .run();
}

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

// `vector_text` is the canonical text of the cell's score vector and `text` the cell's own,
// which hold it: the vector's stored text goes in unparsed.
Result<void> upsert_frontier_cell(WorkspaceTransaction& tx, std::string_view run_id,
                                  const FrontierCellRecord& r, std::string_view vector_text,
                                  std::string_view text) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kFrontierCellSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.frontier_cell_id)
      .text(r.frontier_name)
      .text(r.candidate_id)
      .opt_text(r.parent_candidate_id)
      .text(r.source)
      .text(r.status)
      .text(r.split)
      .text(r.objective)
      .count(r.rank)
      .real(r.score)
      .text(vector_text)
      .json(r.metadata)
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

// An event's row, `record_text` being the text of its record; `sql` the upsert or the update of
// what the frame's metadata gave it.
Result<void> upsert_rollout_event_columns(WorkspaceTransaction& tx, std::string_view run_id,
                                          const rollouts::RolloutEventRow& row,
                                          std::string_view record_text, FixedSql sql) {
  const rollouts::RolloutEventRecord& r = row.record;
  SqliteStatement* s = TAVRO_TRY(tx.statement(sql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.rollout_event_id)
      .text(r.rollout_record_id)
      .text(r.candidate_id)
      .text(r.sensor_frame_id)
      .count(r.sequence_number)
      .text(r.event_type)
      .text(r.kind)
      .text(r.summary)
      .text(row.payload_text)
      .opt_text(r.trace_ref)
      .text(row.event_text)
      .text(record_text)
      .run();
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
  return upsert_rollout_columns(tx, run_id, row.record, row.metadata_text, row.record_text());
}

// --- The projection's steps --------------------------------------------------------------------

// The three jobs every stored frame gets, in the order annotation, verification, subagent; the
// last two store the texts of their records.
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
  OptimizerJobRowView job{.job_id = "annotation:" + annotation.annotation_id,
                          .candidate_id = frame.candidate_id,
                          .sensor_frame_id = frame.sensor_frame_id,
                          .kind = jobs::OptimizerJobKind::Annotation,
                          .status = jobs::OptimizerJobStatus::Completed,
                          .failure = std::nullopt,
                          .payload_text = annotation_text};
  TAVRO_TRY_VOID(upsert_optimizer_job_tx(tx.connection(), run_id, job));

  job.job_id = derived.verifier_job.verifier_job_id;
  job.kind = jobs::OptimizerJobKind::Verification;
  job.failure = derived.verifier_job.failure;
  job.payload_text = verifier_text;
  TAVRO_TRY_VOID(upsert_optimizer_job_tx(tx.connection(), run_id, job));

  job.job_id = "subagent:" + derived.subagent_invocation.invocation_id;
  job.kind = jobs::OptimizerJobKind::Subagent;
  job.failure = derived.subagent_invocation.failure;
  job.payload_text = subagent_text;
  return upsert_optimizer_job_tx(tx.connection(), run_id, job);
}

// How the run already stores this frame of the candidate: a candidate is projected again with
// every frame it has, its earlier frames need nothing, and the run's end stores them again with
// their metadata compacted. A value that is not the canonical form of a frame never compares
// equal, so it takes the full path (and its errors).
enum class StoredFrame { Other, Same, OtherMetadata };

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

// The rows of a frame that carry or read its metadata: the frame, its seed reward, its rollout and
// the rollout's events. The frame's metadata, which the frame's and its rollout's rows carry, is
// written once; a frame given as a record comes with its canonical text, which the comparison
// with the stored row made, and is not written again.
Result<void> persist_frame_metadata_rows(WorkspaceTransaction& tx, std::string_view run_id,
                                         const FrameInput& input, const SensorFrame& frame) {
  const std::string& metadata_text = frame.metadata.text();
  std::string written_text;
  if (input.record == nullptr)
    written_text = record::canonical_text_with(frame, {{"metadata", metadata_text}});
  const std::string_view frame_text = input.record != nullptr ? input.text : written_text;
  TAVRO_TRY_VOID(upsert_sensor_frame(tx, run_id, frame, frame_text));
  TAVRO_TRY_VOID(upsert_candidate_seed_reward_tx(tx.statements(), run_id, frame, metadata_text));
  const auto rollout = TAVRO_TRY(rollouts::rollout_row(frame, metadata_text));
  TAVRO_TRY_VOID(upsert_rollout_row(tx, run_id, rollout));
  for (const auto& event : rollouts::rollout_event_rows(frame, rollout))
    TAVRO_TRY_VOID(upsert_rollout_event_tx(tx, run_id, event));
  return {};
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
// one (only this projection writes frames and their events); the trace digest's reads none of
// the metadata either but takes its number after the trace's events, so it may be a new row;
// every other event carries what the metadata gave it.
enum class EventRow { Stored, Upsert, Metadata };

EventRow event_row(const rollouts::RolloutEventRecord& event) {
  if (event.kind == "rollout_observed" && event.sequence_number == 1) return EventRow::Stored;
  if (event.kind == "trace_digest") return EventRow::Upsert;
  return EventRow::Metadata;
}

// The frame as a record: the one given, or its element read.
Result<const SensorFrame*> frame_record(const FrameInput& input, std::optional<SensorFrame>& read) {
  if (input.record != nullptr) return input.record;
  read = TAVRO_TRY(record::from_json<SensorFrame>(*input.element));
  return &*read;
}

}  // namespace

// What a call changed that the derived rows read: the candidates whose score rows it wrote, and
// whether a stored candidate's parent or source (which the frontier cells carry) changed. Outside
// the file's anonymous namespace because a streamed projection keeps one.
struct ProjectionChanges {
  std::set<std::string, std::less<>> scored;
  bool lineage_changed = false;
};

namespace {

// The objective rows one candidate's frames name, as its projection wrote them (id to record
// text): a candidate's frames name the same few objectives, whose rows are written once a call.
using WrittenObjectives = std::map<std::string, std::string, std::less<>>;

Result<void> upsert_objective_once(WorkspaceTransaction& tx, std::string_view run_id,
                                   const ObjectiveSpec& spec, WrittenObjectives& written) {
  std::string text = runtime_record_json(spec);
  const auto found = written.find(spec.objective_id);
  if (found != written.end() && found->second == text) return {};
  TAVRO_TRY_VOID(upsert_objective_columns(tx, run_id, spec, text));
  written.insert_or_assign(spec.objective_id, std::move(text));
  return {};
}

Result<void> persist_frame(WorkspaceTransaction& tx, std::string_view run_id,
                           const RegistryEntry& entry, const FrameInput& input,
                           ProjectionChanges& changes, WrittenObjectives& objectives) {
  std::optional<SensorFrame> read;
  const SensorFrame& frame = *TAVRO_TRY(frame_record(input, read));
  TAVRO_TRY_VOID(persist_frame_metadata_rows(tx, run_id, input, frame));
  TAVRO_TRY_VOID(write_link(tx, run_id, "candidate", entry.candidate_id, "sensor_frame",
                            frame.sensor_frame_id, "rollout_observation"));
  TAVRO_TRY_VOID(upsert_rollout_job_tx(tx, run_id, frame));

  const SensorScoreRecords scores = SensorScoreRecords::from_sensor_frame(frame);
  for (const auto& spec : scores.objectives)
    TAVRO_TRY_VOID(upsert_objective_once(tx, run_id, spec, objectives));
  for (const auto& score : scores.scores) {
    TAVRO_TRY_VOID(upsert_score_tx(tx, run_id, score));
    if (!changes.scored.contains(score.candidate_id)) changes.scored.insert(score.candidate_id);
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

// A stored frame again with other metadata: its link, scores, evidence and jobs read none of it.
// The same rows as `persist_frame_metadata_rows` in the same order, each written as an update of
// the columns that carry the metadata where the stored row allows it. A record's text is its
// canonical text, whose "metadata" member is the metadata's; an element's is written again.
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
    metadata_text = frame.metadata.text();
    written_text = record::canonical_text_with(frame, {{"metadata", metadata_text}});
    frame_text = written_text;
  }
  TAVRO_TRY_VOID(update_metadata_or_upsert(
      tx, kSensorFrameMetadataSql, kSensorFrameSql,
      [&](FixedSql sql) { return upsert_sensor_frame(tx, run_id, frame, frame_text, sql); }));
  TAVRO_TRY_VOID(
      upsert_candidate_seed_reward_metadata_tx(tx.statements(), run_id, frame, metadata_text));
  const auto rollout = TAVRO_TRY(rollouts::rollout_row(frame, std::move(metadata_text)));
  const std::string rollout_text = rollout.record_text();
  TAVRO_TRY_VOID(
      update_metadata_or_upsert(tx, kRolloutMetadataSql, kRolloutSql, [&](FixedSql sql) {
        return upsert_rollout_columns(tx, run_id, rollout.record, rollout.metadata_text,
                                      rollout_text, sql);
      }));
  // The events as the upsert's path makes them: the trace is carried as the metadata's text.
  for (const auto& event : rollouts::rollout_event_rows(frame, rollout)) {
    switch (event_row(event.record)) {
      case EventRow::Stored:
        break;
      case EventRow::Upsert:
        TAVRO_TRY_VOID(upsert_rollout_event_tx(tx, run_id, event));
        break;
      case EventRow::Metadata: {
        const std::string event_text = event.record_text();
        TAVRO_TRY_VOID(update_metadata_or_upsert(
            tx, kRolloutEventMetadataSql, kRolloutEventSql, [&](FixedSql sql) {
              return upsert_rollout_event_columns(tx, run_id, event, event_text, sql);
            }));
        break;
      }
    }
  }
  return {};
}

// Whether the candidate's stored row names another parent or source than `e` does.
Result<bool> lineage_differs(WorkspaceTransaction& tx, std::string_view run_id,
                             const RegistryEntry& e) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kStoredLineageSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, e.candidate_id));
  bool differs = false;
  if (TAVRO_TRY(s->step()))
    differs = TAVRO_TRY(optional_text_column(*s, 0)) != e.parent_id ||
              TAVRO_TRY(s->column_text(1)) != e.source;
  TAVRO_TRY_VOID(s->reset());
  return differs;
}

Result<void> persist_entry(WorkspaceTransaction& tx, std::string_view run_id,
                           const RegistryEntry& e, ProjectionChanges& changes) {
  if (!changes.lineage_changed && TAVRO_TRY(lineage_differs(tx, run_id, e)))
    changes.lineage_changed = true;
  TAVRO_TRY_VOID(upsert_candidate(tx, run_id, e));

  const auto payload = CandidatePayloadRecord::from_input({.parent_id = e.parent_id,
                                                           .candidate_id = e.candidate_id,
                                                           .source = e.source,
                                                           .status = e.status,
                                                           .payload = e.payload,
                                                           .lever_bundle = e.lever_bundle});
  TAVRO_TRY_VOID(upsert_candidate_payload(tx, run_id, payload));
  TAVRO_TRY_VOID(write_link(tx, run_id, "candidate", e.candidate_id, "candidate_payload",
                            payload.candidate_payload_id, "candidate_payload"));

  std::optional<CandidateSnapshot> parent;
  if (e.parent_id) {
    parent = TAVRO_TRY(candidate_snapshot_tx(tx, run_id, *e.parent_id));
    const auto delta = CandidateDeltaRecord::from_input(
        {.candidate_id = e.candidate_id,
         .parent_candidate_id = *e.parent_id,
         .source = e.source,
         .status = e.status,
         .before_payload = parent ? parent->payload : Json(),
         .before_lever_bundle = parent ? parent->lever_bundle : Json(),
         .after_payload = e.payload,
         .after_lever_bundle = e.lever_bundle});
    TAVRO_TRY_VOID(upsert_candidate_delta(tx, run_id, delta));
    TAVRO_TRY_VOID(write_link(tx, run_id, "candidate", *e.parent_id, "candidate", e.candidate_id,
                              "candidate_lineage"));
    TAVRO_TRY_VOID(write_link(tx, run_id, "candidate_delta", delta.candidate_delta_id,
                              "candidate", e.candidate_id, "candidate_delta"));
  }

  const auto decision = AcceptanceDecisionRecord::from_input(
      {.candidate_minibatch_reward = e.minibatch_reward,
       .parent_minibatch_reward = parent ? parent->minibatch_reward : std::nullopt,
       .candidate_train_reward = e.train_reward,
       .parent_train_reward = parent ? parent->train_reward : std::nullopt,
       .heldout_reward = e.heldout_reward,
       .parent_candidate_id = e.parent_id,
       .score = e.acceptance_score,
       .candidate_id = e.candidate_id,
       .status = e.status,
       .metadata = e.acceptance_metadata});
  TAVRO_TRY_VOID(upsert_acceptance_decision(tx, run_id, decision));
  TAVRO_TRY_VOID(write_link(tx, run_id, "acceptance_decision", decision.acceptance_decision_id,
                            "candidate", e.candidate_id, "acceptance_decision"));

  WrittenObjectives objectives;
  for (const FrameInput& frame : e.frames) {
    switch (TAVRO_TRY(stored_frame(tx, run_id, e, frame))) {
      case StoredFrame::Same:
        // Everything the frame yields, its link among them, was written with it (only this
        // projection writes frames), by content-derived ids.
        break;
      case StoredFrame::OtherMetadata:
        TAVRO_TRY_VOID(persist_frame_metadata(tx, run_id, frame));
        break;
      case StoredFrame::Other:
        TAVRO_TRY_VOID(persist_frame(tx, run_id, e, frame, changes, objectives));
        break;
    }
  }
  return {};
}

Result<std::optional<ObjectiveSetRecord>> latest_objective_set(WorkspaceTransaction& tx,
                                                               std::string_view run_id) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kLatestObjectiveSetSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  if (!TAVRO_TRY(s->step())) return std::optional<ObjectiveSetRecord>();
  auto set = TAVRO_TRY(record::from_json_text<ObjectiveSetRecord>(TAVRO_TRY(s->column_text(0))));
  TAVRO_TRY_VOID(s->reset());
  return std::optional<ObjectiveSetRecord>(std::move(set));
}

using ScoreGroupKey = std::tuple<std::string, std::string, std::string>;

// Every stored score of the run grouped by (candidate, split, stage), byte order of the key,
// query order inside a group. A row that does not read fails naming the row and its candidate.
Result<std::map<ScoreGroupKey, std::vector<ScoreRecord>>> stored_score_groups(
    WorkspaceTransaction& tx, std::string_view run_id) {
  std::map<ScoreGroupKey, std::vector<ScoreRecord>> groups;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kStoredScoresSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  while (TAVRO_TRY(s->step())) {
    auto score = record::from_json_text<ScoreRecord>(TAVRO_TRY(s->column_text(2)));
    if (!score) {
      const std::string cause =
          score.error().source().value_or(score.error().to_string());
      return fail(OptimizerError::json(JsonError(
          fmt::format("stored score {} of candidate {} in run {} does not read as a score: {}",
                      quoted_value(TAVRO_TRY(s->column_text(0))),
                      quoted_value(TAVRO_TRY(s->column_text(1))), quoted_value(run_id),
                      cause))));
    }
    ScoreGroupKey key{score->candidate_id, score->split, score->evaluation_stage};
    groups[std::move(key)].push_back(std::move(*score));
  }
  return groups;
}

Result<std::vector<ScoreVectorRecord>> rebuild_score_vectors(WorkspaceTransaction& tx,
                                                             std::string_view run_id,
                                                             const ObjectiveSetRecord& set) {
  const auto groups = TAVRO_TRY(stored_score_groups(tx, run_id));
  std::vector<ScoreVectorRecord> vectors;
  vectors.reserve(groups.size());
  for (const auto& [key, scores] : groups) {
    const auto& [candidate_id, split, stage] = key;
    auto vector = ScoreVectorRecord::from_scores(set, candidate_id, split, stage, scores,
                                                 score_vector_metadata());
    TAVRO_TRY_VOID(upsert_score_vector_tx(tx, run_id, vector));
    TAVRO_TRY_VOID(write_link(tx, run_id, "candidate", vector.candidate_id, "score_vector",
                              vector.score_vector_id, "score_vector"));
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

Result<void> rebuild_pareto_comparisons(WorkspaceTransaction& tx, std::string_view run_id,
                                        const ObjectiveSetRecord& set,
                                        const std::vector<ScoreVectorRecord>& vectors) {
  std::vector<const ScoreVectorRecord*> eligible;
  for (const auto& v : vectors)
    if (v.split == "train" && is_full_train_stage(v.evaluation_stage) && v.selection_score)
      eligible.push_back(&v);
  for (const ScoreVectorRecord* challenger : eligible) {
    for (const ScoreVectorRecord* incumbent : eligible) {
      if (challenger->candidate_id == incumbent->candidate_id) continue;
      const auto comparison = ParetoComparisonRecord::from_vectors(
          set, set.frontier_type, "train", "full_train", *challenger, *incumbent,
          comparison_metadata());
      TAVRO_TRY_VOID(upsert_pareto_comparison_tx(tx, run_id, comparison));
    }
  }
  return {};
}

// One row of the best-train query: a candidate whose train full-train vector holds the run's
// highest selection score, and that vector's stored text, which its cell holds as it is.
struct FrontierCandidate {
  std::string candidate_id;
  std::optional<std::string> parent_id;
  std::string source;
  double selection_score = 0.0;
  std::string selection_objective;
  std::string score_vector_text;
};

Result<std::vector<FrontierCandidate>> best_train_candidates(WorkspaceTransaction& tx,
                                                             std::string_view run_id) {
  std::vector<FrontierCandidate> out;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kBestTrainVectorsSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  while (TAVRO_TRY(s->step())) {
    FrontierCandidate c;
    c.candidate_id = TAVRO_TRY(s->column_text(0));
    c.parent_id = TAVRO_TRY(optional_text_column(*s, 1));
    c.source = TAVRO_TRY(s->column_text(2));
    c.selection_score = TAVRO_TRY(s->column_double(3));
    c.selection_objective = TAVRO_TRY(s->column_text(4));
    c.score_vector_text = TAVRO_TRY(s->column_text(5));
    out.push_back(std::move(c));
  }
  return out;
}

// The record texts of the run's rows that `sql` selects (the id, then the text; the run bound
// as ?1), by id.
Result<std::map<std::string, std::string, std::less<>>> stored_texts(WorkspaceTransaction& tx,
                                                                     FixedSql sql,
                                                                     std::string_view run_id) {
  std::map<std::string, std::string, std::less<>> out;
  SqliteStatement* s = TAVRO_TRY(tx.statement(sql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  while (TAVRO_TRY(s->step()))
    out.emplace(TAVRO_TRY(s->column_text(0)), TAVRO_TRY(s->column_text(1)));
  return out;
}

// The best-train cells and their membership links as a rebuild from nothing leaves them: a cell
// or link whose stored text is the one it gets is not written again (most of them: a new
// candidate moves the ranks after its own), and those that went are deleted. A vector is stored
// as the canonical text of its record, so its cell takes that text without parsing it.
Result<void> rebuild_train_frontier(WorkspaceTransaction& tx, std::string_view run_id) {
  auto stale_cells = TAVRO_TRY(stored_texts(tx, kFrontierCellTextsSql, run_id));
  auto stale_links = TAVRO_TRY(stored_texts(tx, kFrontierLinkTextsSql, run_id));
  const auto best = TAVRO_TRY(best_train_candidates(tx, run_id));
  std::uint64_t rank = 0;
  for (const FrontierCandidate& c : best) {
    const auto cell = FrontierCellRecord::from_input({.parent_candidate_id = c.parent_id,
                                                      .score_vector = {},
                                                      .frontier_name =
                                                          std::string(kTrainRewardBestFrontier),
                                                      .candidate_id = c.candidate_id,
                                                      .source = c.source,
                                                      .status = "active",
                                                      .split = "train",
                                                      .objective = c.selection_objective,
                                                      .rank = ++rank,
                                                      .score = c.selection_score});
    const std::string text =
        record::canonical_text_with(cell, {{"score_vector", c.score_vector_text}});
    // A candidate with two vectors at the best score has two cells of one id; the later one
    // stays, as it does when every cell is written.
    if (const auto stored = stale_cells.find(cell.frontier_cell_id); stored != stale_cells.end()) {
      const bool same = stored->second == text;
      stale_cells.erase(stored);
      if (!same)
        TAVRO_TRY_VOID(upsert_frontier_cell(tx, run_id, cell, c.score_vector_text, text));
    } else {
      TAVRO_TRY_VOID(upsert_frontier_cell(tx, run_id, cell, c.score_vector_text, text));
    }
    const PlanLinkRecord link = link_record("candidate", cell.candidate_id, "frontier_cell",
                                            cell.frontier_cell_id, "frontier_membership");
    const auto stored = stale_links.find(link.plan_link_id);
    if (stored == stale_links.end() || stored->second != runtime_record_json(link))
      TAVRO_TRY_VOID(upsert_plan_link_tx(tx, run_id, link));
    if (stored != stale_links.end()) stale_links.erase(stored);
  }
  for (const auto& [id, text] : stale_cells) {
    SqliteStatement* s = TAVRO_TRY(tx.statement(kDeleteFrontierCellSql));
    TAVRO_TRY_VOID(RowBinder(*s).text(run_id).text(id).run());
  }
  for (const auto& [id, text] : stale_links) {
    SqliteStatement* s = TAVRO_TRY(tx.statement(kDeleteLinkSql));
    TAVRO_TRY_VOID(RowBinder(*s).text(run_id).text(id).run());
  }
  return {};
}

Result<void> rebuild_projections(WorkspaceTransaction& tx, std::string_view run_id,
                                 const std::optional<ObjectiveSetRecord>& set) {
  TAVRO_TRY_VOID(run_for_run(tx, kDeleteComparisonsSql, run_id));
  TAVRO_TRY_VOID(run_for_run(tx, kDeleteVectorsSql, run_id));
  TAVRO_TRY_VOID(run_for_run(tx, kDeleteVectorLinksSql, run_id));
  if (set) {
    const auto vectors = TAVRO_TRY(rebuild_score_vectors(tx, run_id, *set));
    TAVRO_TRY_VOID(rebuild_pareto_comparisons(tx, run_id, *set, vectors));
  }
  return rebuild_train_frontier(tx, run_id);
}

// Whether the run stores one objective set alone, under `set`'s id.
Result<bool> only_stored_set(WorkspaceTransaction& tx, std::string_view run_id,
                             const ObjectiveSetRecord& set) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kObjectiveSetIdsSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  bool only = false;
  if (TAVRO_TRY(s->step())) {
    only = TAVRO_TRY(s->column_text(0)) == set.objective_set_id && !TAVRO_TRY(s->step());
  }
  TAVRO_TRY_VOID(s->reset());
  return only;
}

Result<bool> any_row_with(WorkspaceTransaction& tx, FixedSql sql, std::string_view run_id,
                          std::string_view value) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(sql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, value));
  const bool found = TAVRO_TRY(s->step());
  TAVRO_TRY_VOID(s->reset());
  return found;
}

// Whether any stored vector of the run was made under another objective set than `set`. A
// vector names its set's row by a foreign key, so when that row is the run's only set and
// `set`'s, every vector names `set`'s id and only the hash it carries can differ: the index over
// the hashes answers that, where the whole query reads every vector of the run at every call.
Result<bool> vectors_of_other_set(WorkspaceTransaction& tx, std::string_view run_id,
                                  const ObjectiveSetRecord& set) {
  if (TAVRO_TRY(only_stored_set(tx, run_id, set))) {
    return TAVRO_TRY(any_row_with(tx, kVectorHashBelowSql, run_id, set.objective_set_hash)) ||
           TAVRO_TRY(any_row_with(tx, kVectorHashAboveSql, run_id, set.objective_set_hash));
  }
  SqliteStatement* s = TAVRO_TRY(tx.statement(kStaleVectorSetSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, set.objective_set_id));
  TAVRO_TRY_VOID(s->bind(3, set.objective_set_hash));
  const bool found = TAVRO_TRY(s->step());
  TAVRO_TRY_VOID(s->reset());
  return found;
}

// The stored scores of one candidate grouped by (split, stage), in the order the whole-run
// query gives them.
Result<std::map<std::pair<std::string, std::string>, std::vector<ScoreRecord>>>
candidate_score_groups(WorkspaceTransaction& tx, std::string_view run_id,
                       std::string_view candidate_id) {
  std::map<std::pair<std::string, std::string>, std::vector<ScoreRecord>> groups;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCandidateScoresSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, candidate_id));
  while (TAVRO_TRY(s->step())) {
    auto score = record::from_json_text<ScoreRecord>(TAVRO_TRY(s->column_text(2)));
    if (!score) {
      const std::string cause = score.error().source().value_or(score.error().to_string());
      return fail(OptimizerError::json(JsonError(
          fmt::format("stored score {} of candidate {} in run {} does not read as a score: {}",
                      quoted_value(TAVRO_TRY(s->column_text(0))),
                      quoted_value(TAVRO_TRY(s->column_text(1))), quoted_value(run_id),
                      cause))));
    }
    std::pair<std::string, std::string> key{score->split, score->evaluation_stage};
    groups[std::move(key)].push_back(std::move(*score));
  }
  return groups;
}

// The ids of a candidate's stored vectors, and whether one of them is comparable.
struct StoredVectors {
  std::vector<std::string> ids;
  bool comparable = false;
};

Result<StoredVectors> candidate_vectors(WorkspaceTransaction& tx, std::string_view run_id,
                                        std::string_view candidate_id) {
  StoredVectors out;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCandidateVectorIdsSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, candidate_id));
  while (TAVRO_TRY(s->step())) {
    out.ids.emplace_back(TAVRO_TRY(s->column_text(0)));
    out.comparable = out.comparable || TAVRO_TRY(s->column_int64(1)) != 0;
  }
  return out;
}

// The vector a whole-run rebuild compares for each candidate: its last eligible one in
// (split, stage) order, as the last comparison written for a pair of candidates wins there.
// Only what a comparison reads of a vector is filled in (its candidate, id, selection score and
// objective values), from the columns that hold them: the rest of its record, its example and
// task lists the most of it, is not parsed for each candidate at every comparison.
Result<std::map<std::string, ScoreVectorRecord>> comparable_vectors(WorkspaceTransaction& tx,
                                                                    std::string_view run_id) {
  std::map<std::string, ScoreVectorRecord> out;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kEligibleVectorsSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  while (TAVRO_TRY(s->step())) {
    ScoreVectorRecord vector;
    vector.candidate_id = TAVRO_TRY(s->column_text(0));
    vector.score_vector_id = TAVRO_TRY(s->column_text(1));
    vector.selection_score = TAVRO_TRY(s->column_double(2));
    Json values = TAVRO_TRY(parse_json(TAVRO_TRY(s->column_text(3))));
    if (!values.is_object())
      return fail(OptimizerError::json(JsonError(
          fmt::format("stored score vector {} of candidate {} in run {} has objective values "
                      "that are not an object",
                      quoted_value(vector.score_vector_id), quoted_value(vector.candidate_id),
                      quoted_value(run_id)))));
    vector.objective_values = std::move(values.get_ref<JsonObject&>());
    std::string id = vector.candidate_id;
    out.insert_or_assign(std::move(id), std::move(vector));
  }
  return out;
}

// The texts of one candidate's comparable vectors in (split, stage) order: the rows of it that
// the best-train frontier reads, the last one being the vector `comparable_vectors` gives.
Result<std::vector<std::string>> comparable_vector_texts(WorkspaceTransaction& tx,
                                                         std::string_view run_id,
                                                         std::string_view candidate_id) {
  std::vector<std::string> out;
  SqliteStatement* s = TAVRO_TRY(tx.statement(kCandidateEligibleVectorsSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, candidate_id));
  while (TAVRO_TRY(s->step())) out.emplace_back(TAVRO_TRY(s->column_text(0)));
  return out;
}

Result<bool> any_row(WorkspaceTransaction& tx, FixedSql sql, std::string_view run_id) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(sql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  const bool found = TAVRO_TRY(s->step());
  TAVRO_TRY_VOID(s->reset());
  return found;
}

// Whether the stored vectors may not be what the latest objective set gives: one of them was
// made under another set, or the run has scores and no vector (vectors are made from every
// score group whenever a set exists, so none means none existed then).
Result<bool> vectors_need_rebuild(WorkspaceTransaction& tx, std::string_view run_id,
                                  const ObjectiveSetRecord& set) {
  if (TAVRO_TRY(vectors_of_other_set(tx, run_id, set))) return true;
  return !TAVRO_TRY(any_row(tx, kAnyVectorSql, run_id)) &&
         TAVRO_TRY(any_row(tx, kAnyScoreSql, run_id));
}

// Brings the projections up to date after a call, to the rows a whole-run rebuild would leave.
// Only this projection writes scores, vectors, comparisons and frontier rows, so after each call
// they agree, and a call changes only what reads the scores it wrote: the vectors of the
// candidates in `changes.scored` are recomputed, the comparisons of pairs with a candidate whose
// compared vector changed rewritten (one read of every comparable vector then), and the frontier
// made again only when a comparable vector or a stored candidate's lineage changed. A call that
// wrote no score (a snapshot of frames the run stores already, the run's end storing its frames
// with compacted metadata) reads no score and writes no derived row.
Result<void> refresh_projections(WorkspaceTransaction& tx, std::string_view run_id,
                                 const ProjectionChanges& changes) {
  const auto set = TAVRO_TRY(latest_objective_set(tx, run_id));
  if (!set || TAVRO_TRY(vectors_need_rebuild(tx, run_id, *set)))
    return rebuild_projections(tx, run_id, set);
  if (changes.scored.empty() && !changes.lineage_changed) return {};
  if (!changes.scored.empty()) {
    SqliteStatement* s = TAVRO_TRY(tx.statement(kScoresByCandidateIndexSql));
    TAVRO_TRY_VOID(s->run());
  }
  std::set<std::string> stale_vectors;
  std::set<std::string> was_comparable;
  std::map<std::string, std::vector<std::string>, std::less<>> compared_before;
  for (const std::string& candidate_id : changes.scored) {
    StoredVectors stored = TAVRO_TRY(candidate_vectors(tx, run_id, candidate_id));
    for (std::string& id : stored.ids) stale_vectors.insert(std::move(id));
    if (stored.comparable) was_comparable.insert(candidate_id);
    compared_before.emplace(candidate_id,
                            TAVRO_TRY(comparable_vector_texts(tx, run_id, candidate_id)));
  }
  for (const std::string& candidate_id : changes.scored) {
    const auto groups = TAVRO_TRY(candidate_score_groups(tx, run_id, candidate_id));
    for (const auto& [key, scores] : groups) {
      const auto vector = ScoreVectorRecord::from_scores(*set, candidate_id, key.first,
                                                         key.second, scores,
                                                         score_vector_metadata());
      TAVRO_TRY_VOID(upsert_score_vector_tx(tx, run_id, vector));
      TAVRO_TRY_VOID(write_link(tx, run_id, "candidate", vector.candidate_id, "score_vector",
                                vector.score_vector_id, "score_vector"));
      stale_vectors.erase(vector.score_vector_id);
    }
  }
  // Vectors of groups the candidate no longer has (their deletion cascades to the comparisons
  // that refer to them), before the compared vectors are read again.
  for (const std::string& id : stale_vectors) {
    SqliteStatement* s = TAVRO_TRY(tx.statement(kDeleteVectorSql));
    TAVRO_TRY_VOID(RowBinder(*s).text(run_id).text(id).run());
    s = TAVRO_TRY(tx.statement(kDeleteVectorLinkSql));
    TAVRO_TRY_VOID(RowBinder(*s).text(run_id).text(id).run());
  }
  bool frontier_stale = changes.lineage_changed;
  std::set<std::string> changed;
  for (const std::string& candidate_id : changes.scored) {
    const std::vector<std::string> after =
        TAVRO_TRY(comparable_vector_texts(tx, run_id, candidate_id));
    const std::vector<std::string>& before = compared_before.find(candidate_id)->second;
    if (after == before) continue;
    frontier_stale = true;
    const bool same_compared = !after.empty() && !before.empty() && after.back() == before.back();
    if (!same_compared) changed.insert(candidate_id);
  }
  // The other candidates' vectors are read only when a pair has to be written again.
  std::map<std::string, ScoreVectorRecord> comparable;
  if (!changed.empty()) comparable = TAVRO_TRY(comparable_vectors(tx, run_id));
  for (const std::string& candidate_id : changed) {
    const auto own = comparable.find(candidate_id);
    if (own == comparable.end()) {
      if (was_comparable.contains(candidate_id)) {
        SqliteStatement* s = TAVRO_TRY(tx.statement(kDeleteCandidateComparisonsSql));
        TAVRO_TRY_VOID(RowBinder(*s).text(run_id).text(candidate_id).run());
      }
      continue;
    }
    for (const auto& [other_id, other] : comparable) {
      if (other_id == candidate_id) continue;
      TAVRO_TRY_VOID(upsert_pareto_comparison_tx(
          tx, run_id,
          ParetoComparisonRecord::from_vectors(*set, set->frontier_type, "train", "full_train",
                                               own->second, other, comparison_metadata())));
      // A changed other writes this pair in its own turn, as the challenger.
      if (changed.contains(other_id)) continue;
      TAVRO_TRY_VOID(upsert_pareto_comparison_tx(
          tx, run_id,
          ParetoComparisonRecord::from_vectors(*set, set->frontier_type, "train", "full_train",
                                               other, own->second, comparison_metadata())));
    }
  }
  if (!frontier_stale) return {};
  return rebuild_train_frontier(tx, run_id);
}

}  // namespace

std::string rollout_job_id(const SensorFrame& frame) {
  return fmt::format("rollout:{}:{}:{}", frame.candidate_id, frame.evaluation_stage,
                     frame.sensor_frame_id);
}

namespace {

Result<void> persist_entries(WorkspaceStore& store, std::string_view run_id,
                             const std::vector<RegistryEntry>& entries) {
  ProjectionChanges changes;
  auto tx = TAVRO_TRY(WorkspaceTransaction::begin(store.connection()));
  for (const RegistryEntry& entry : entries)
    TAVRO_TRY_VOID(persist_entry(tx, run_id, entry, changes));
  TAVRO_TRY_VOID(refresh_projections(tx, run_id, changes));
  return tx.commit();
}

}  // namespace

Result<void> persist_candidate_registry(WorkspaceStore& store, std::string_view run_id,
                                        std::span<const Json> candidates) {
  std::vector<RegistryEntry> entries;
  entries.reserve(candidates.size());
  for (const Json& value : candidates)
    entries.push_back(read_entry(value, TAVRO_TRY(candidate_id_of(value))));
  return persist_entries(store, run_id, entries);
}

namespace {

// The value's members but its frames, which are the records given beside it.
Result<RegistryEntry> entry_beside(const RegistryCandidate& c) {
  RegistryEntry e = read_entry(c.value, TAVRO_TRY(candidate_id_of(c.value)), false);
  e.text_before_frames = c.text_before_frames;
  e.text_after_frames = c.text_after_frames;
  e.frames.reserve(c.frames.size());
  const bool texts_given = c.frame_texts.size() == c.frames.size();
  for (std::size_t i = 0; i < c.frames.size(); ++i)
    e.frames.push_back({nullptr, &c.frames[i],
                        texts_given ? c.frame_texts[i] : record::canonical_text(c.frames[i])});
  return e;
}

}  // namespace

Result<void> persist_candidate_registry(WorkspaceStore& store, std::string_view run_id,
                                        std::span<const RegistryCandidate> candidates) {
  std::vector<RegistryEntry> entries;
  entries.reserve(candidates.size());
  for (const RegistryCandidate& c : candidates) entries.push_back(TAVRO_TRY(entry_beside(c)));
  return persist_entries(store, run_id, entries);
}

struct CandidateRegistryProjection::State {
  std::string run_id;
  WorkspaceTransaction tx;
  ProjectionChanges changes;
};

CandidateRegistryProjection::CandidateRegistryProjection(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
CandidateRegistryProjection::CandidateRegistryProjection(CandidateRegistryProjection&&) noexcept =
    default;
CandidateRegistryProjection::~CandidateRegistryProjection() = default;

Result<CandidateRegistryProjection> CandidateRegistryProjection::begin(WorkspaceStore& store,
                                                                       std::string_view run_id) {
  auto tx = TAVRO_TRY(WorkspaceTransaction::begin(store.connection()));
  return CandidateRegistryProjection(
      std::make_unique<State>(State{std::string(run_id), std::move(tx), {}}));
}

Result<void> CandidateRegistryProjection::add(const Json& value) {
  const RegistryEntry entry = read_entry(value, TAVRO_TRY(candidate_id_of(value)));
  return persist_entry(state_->tx, state_->run_id, entry, state_->changes);
}

Result<void> CandidateRegistryProjection::add(const RegistryCandidate& candidate) {
  const RegistryEntry entry = TAVRO_TRY(entry_beside(candidate));
  return persist_entry(state_->tx, state_->run_id, entry, state_->changes);
}

Result<void> CandidateRegistryProjection::commit() {
  TAVRO_TRY_VOID(refresh_projections(state_->tx, state_->run_id, state_->changes));
  return state_->tx.commit();
}

Result<std::optional<CandidateSnapshot>> candidate_snapshot_tx(WorkspaceTransaction& tx,
                                                               std::string_view run_id,
                                                               std::string_view candidate_id) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kSnapshotSql));
  TAVRO_TRY_VOID(s->bind(1, run_id));
  TAVRO_TRY_VOID(s->bind(2, candidate_id));
  if (!TAVRO_TRY(s->step())) return std::optional<CandidateSnapshot>();
  CandidateSnapshot snapshot;
  snapshot.payload = parse_json_or_null(TAVRO_TRY(optional_text_column(*s, 0)));
  snapshot.lever_bundle = parse_json_or_null(TAVRO_TRY(optional_text_column(*s, 1)));
  snapshot.minibatch_reward = TAVRO_TRY(optional_real_column(*s, 2));
  snapshot.train_reward = TAVRO_TRY(optional_real_column(*s, 3));
  TAVRO_TRY_VOID(s->reset());
  return std::optional<CandidateSnapshot>(std::move(snapshot));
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
  return upsert_rollout_columns(tx, run_id, r, metadata_text, runtime_record_json(r));
}

Result<void> upsert_rollout_event_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                     const rollouts::RolloutEventRecord& r) {
  SqliteStatement* s = TAVRO_TRY(tx.statement(kRolloutEventSql));
  return RowBinder(*s)
      .text(run_id)
      .text(r.rollout_event_id)
      .text(r.rollout_record_id)
      .text(r.candidate_id)
      .text(r.sensor_frame_id)
      .count(r.sequence_number)
      .text(r.event_type)
      .text(r.kind)
      .text(r.summary)
      .json(r.payload)
      .opt_text(r.trace_ref)
      .json(r.event)
      .text(runtime_record_json(r))
      .run();
}

Result<void> upsert_rollout_event_tx(WorkspaceTransaction& tx, std::string_view run_id,
                                     const rollouts::RolloutEventRow& row) {
  return upsert_rollout_event_columns(tx, run_id, row, row.record_text(), kRolloutEventSql);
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
  // The evidence, the row's largest value, is written once, for its column and inside the
  // record's text.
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
      .text(record::canonical_text_with(r, {{"evidence", evidence}}))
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
  // The dominance and the metadata have columns of their own and lie again inside the record's
  // text: each is written once, for both (a changed candidate writes a row for every other).
  const std::string dominance = write_canonical(r.dominance);
  std::string metadata;
  write_canonical(r.metadata, metadata);
  SqliteStatement* s = TAVRO_TRY(tx.statement(kParetoComparisonSql));
  return RowBinder(*s)
      .text(run_id)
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
      .text(record::canonical_text_with(r, {{"dominance", dominance}, {"metadata", metadata}}))
      .run();
}

}  // namespace tavro_optimizer_platform::workspace
