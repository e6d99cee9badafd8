// The workspace status document: one in-memory picture of a whole workspace database (every
// run with the counts and breakdowns of its ledger tables, its newest transition and rendered
// state, budget, freshness and invariant report; the run-request queue; workspace-wide
// breakdowns and the workspace-level health records).
//
// Reading the document writes nothing. The service's status request (`status`) first brings
// the derived rows up to date, which writes, and so does that only on a read-write store: it
// recovers expired run-request leases and refreshes workspace health, then reads. On a
// read-only store `status` reads the rows as the last refresh left them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/workspace/read_models/invariant_report.hpp"
#include "tavro_optimizer_platform/workspace/read_models/rendered_states.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_request_rows.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_health.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

// A column's values and their row counts, keys in ascending byte order; no entry for a value
// without rows.
using Breakdown = std::map<std::string, std::uint64_t>;

// The newest row of a run's state history.
struct WorkspaceStateTransitionStatus {
  std::uint64_t sequence_number = 0;
  std::string from_state;
  std::string to_state;
  std::string trigger;
  std::string message;
  std::string transition_at;
  Json details;  // null when the stored text does not parse

  bool operator==(const WorkspaceStateTransitionStatus&) const = default;
};

// One run of the document.
struct WorkspaceRunStatus {
  // The run's `optimization_runs` row.
  std::string run_id;
  std::string state;
  std::string cache_mode;
  std::string cache_namespace;
  std::string output_dir;
  std::string run_dir;
  std::string manifest_path;
  std::optional<std::string> best_candidate_id;
  std::optional<double> cost_usd;
  Json usage;  // null when missing or not valid JSON
  std::string started_at;
  std::optional<std::string> completed_at;
  std::string updated_at;

  // The run's rows of each table.
  std::uint64_t resolved_run_configs_rows = 0;
  std::uint64_t container_contract_snapshots_rows = 0;
  std::uint64_t prompt_program_snapshots_rows = 0;
  std::uint64_t taskset_snapshots_rows = 0;
  std::uint64_t run_limits_rows = 0;
  std::uint64_t rendered_optimizer_states_rows = 0;
  std::uint64_t runtime_effects_rows = 0;
  std::uint64_t runtime_effect_admissions_rows = 0;
  std::uint64_t budget_reservations_rows = 0;
  std::uint64_t budget_commits_rows = 0;
  std::uint64_t budget_releases_rows = 0;
  std::uint64_t candidates_rows = 0;
  std::uint64_t candidate_seed_rewards_rows = 0;
  std::uint64_t candidate_payloads_rows = 0;
  std::uint64_t candidate_deltas_rows = 0;
  std::uint64_t acceptance_decisions_rows = 0;
  std::uint64_t frontier_cells_rows = 0;
  std::uint64_t plan_links_rows = 0;
  std::uint64_t cache_profiles_rows = 0;
  std::uint64_t cache_accesses_rows = 0;
  std::uint64_t materializations_rows = 0;
  std::uint64_t evaluation_cache_rows = 0;
  std::uint64_t event_stream_events_rows = 0;
  std::uint64_t usage_ledger_rows = 0;
  std::uint64_t stopper_states_rows = 0;
  std::uint64_t checkpoints_rows = 0;
  std::uint64_t optimizer_jobs_rows = 0;
  std::uint64_t rollout_jobs_rows = 0;
  std::uint64_t rollouts_rows = 0;
  std::uint64_t rollout_events_rows = 0;
  std::uint64_t operations_rows = 0;
  std::uint64_t resource_leases_rows = 0;
  std::uint64_t objective_sets_rows = 0;
  std::uint64_t objectives_rows = 0;
  std::uint64_t scores_rows = 0;
  std::uint64_t score_vectors_rows = 0;
  std::uint64_t pareto_comparisons_rows = 0;
  std::uint64_t sensor_frames_rows = 0;
  std::uint64_t trace_annotations_rows = 0;
  std::uint64_t evidence_frames_rows = 0;
  std::uint64_t verifier_jobs_rows = 0;
  std::uint64_t subagent_invocations_rows = 0;
  std::uint64_t projection_freshness_rows = 0;
  std::uint64_t invariant_reports_rows = 0;
  std::uint64_t invariant_violations_rows = 0;
  std::uint64_t optimizer_state_history_rows = 0;
  std::uint64_t artifact_refs_rows = 0;
  std::uint64_t manifests_rows = 0;

  // Breakdowns of the run's rows.
  Breakdown candidates_by_status;
  Breakdown candidate_deltas_by_operation_kind;
  Breakdown acceptance_decisions_by_decision;
  Breakdown plan_links_by_relation;
  Breakdown frontier_cells_by_status;
  Breakdown cache_accesses_by_action;
  Breakdown cache_accesses_by_boundary;
  Breakdown event_stream_events_by_event_type;
  Breakdown usage_ledger_by_boundary;
  Breakdown stopper_states_by_status;
  Breakdown checkpoints_by_status;
  Breakdown checkpoints_by_checkpoint_kind;
  Breakdown optimizer_jobs_by_status;
  Breakdown optimizer_jobs_by_kind;
  // "terminal", "unleased", "lease_expired" or "lease_active" (first that applies).
  Breakdown optimizer_jobs_by_lease_state;
  Breakdown rollout_jobs_by_status;
  Breakdown rollout_jobs_by_evaluation_stage;
  Breakdown rollouts_by_status;
  Breakdown rollouts_by_evaluation_stage;
  Breakdown rollout_events_by_event_type;
  Breakdown operations_by_status;
  Breakdown resource_leases_by_status;
  Breakdown resource_leases_by_resource_kind;
  Breakdown scores_by_objective;
  Breakdown scores_by_evaluation_stage;
  Breakdown trace_annotations_by_status;
  Breakdown evidence_frames_by_kind;
  Breakdown verifier_jobs_by_status;
  Breakdown subagent_invocations_by_status;

  // Health, history and budget.
  std::vector<ProjectionFreshnessRecord> projection_freshness_records;  // by projection name
  std::optional<InvariantReport> invariant_report;
  Breakdown invariant_violations_by_severity;
  std::optional<WorkspaceStateTransitionStatus> latest_transition;
  std::optional<RenderedOptimizerStateRecord> latest_rendered_state;
  Breakdown rendered_optimizer_states_by_run_phase;
  // The JSON form of the run's budget ledger snapshot; null for a run without a run-limits
  // record (the service database holds no run limits of its runs).
  Json budget_status;
  bool has_manifest = false;
  Breakdown runtime_effects_by_status;
  Breakdown runtime_effects_by_lane;
  Breakdown runtime_effects_by_failure_class;  // effects without a failure class not counted
  Breakdown runtime_effect_admissions_by_status;
  Breakdown budget_reservations_by_status;
  std::uint64_t budget_release_count = 0;
};

// The whole document.
struct WorkspaceStatus {
  std::string schema_version;  // "unknown" when it cannot be read
  std::string db_path;         // display text
  std::vector<WorkspaceRunRequestStatus> run_requests;  // by submission time, then id
  Breakdown run_requests_by_status;
  Breakdown operations_by_status;
  Breakdown resource_leases_by_status;
  Breakdown resource_leases_by_resource_kind;
  Breakdown projection_freshness_by_status;
  Breakdown invariant_reports_by_status;
  Breakdown invariant_violations_by_severity;
  std::vector<ProjectionFreshnessRecord> workspace_projection_freshness;
  std::optional<InvariantReport> workspace_invariant_report;
  std::vector<WorkspaceRunStatus> runs;  // by start time, then run id
};

// The run-request queue's recovery of expired leases and pauses, which `status` runs first on
// a read-write store. An empty function skips it (a database that holds no queue).
using RunRequestRecovery = std::function<Result<void>(WorkspaceStore&)>;

// The document as the database holds it now. Reads only, so it serves a read-only store. It
// succeeds or fails as a whole: the first failing statement ends it and no partial document
// is returned.
Result<WorkspaceStatus> read_workspace_status(WorkspaceStore& store,
                                              const Env& env = Env::process());

// The service's status request: on a read-write store `recover`, then
// `refresh_workspace_health`, then `read_workspace_status`; on a read-only store only the read.
Result<WorkspaceStatus> status(WorkspaceStore& store, const RunRequestRecovery& recover,
                               const Env& env = Env::process());

// The entry of `run_id` in the document that `status` builds (with its effects); none when no
// run has that id.
Result<std::optional<WorkspaceRunStatus>> current_optimizer_state(
    WorkspaceStore& store, std::string_view run_id, const RunRequestRecovery& recover,
    const Env& env = Env::process());

// The run's state-history row with the highest sequence number, or none. Reads only.
Result<std::optional<WorkspaceStateTransitionStatus>> latest_transition(WorkspaceStore& store,
                                                                        std::string_view run_id);

}  // namespace tavro_optimizer_platform::workspace
