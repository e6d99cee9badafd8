/*
 * Builds the status document of a workspace out of many small queries. On a writable store
 * `status` first recovers requests and recomputes the health rows, and then reads; on a read-only
 * store it reads what is there. For each run the reader takes the run's own columns, then the row
 * counts per table, the breakdowns, and last health and budget. Constant tables tie a query to a
 * field through pointers to members, and one loop fills each set. The run id has to be in place
 * before anything else, because the later queries of a run are keyed by it.
 */
#include "tavro_optimizer_platform/workspace/read_models/workspace_status.hpp"

#include <utility>

#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"
#include "tavro_optimizer_platform/workspace/read_models/stored_rows.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using R = WorkspaceRunStatus;

// Pairs a table with the field that receives the number of its rows for one run.
struct RowCount {
  std::string_view table;
  std::uint64_t R::*member;
};

constexpr RowCount kRowCounts[] = {
    {"resolved_run_configs", &R::resolved_run_configs_rows},
    {"container_contract_snapshots", &R::container_contract_snapshots_rows},
    {"prompt_program_snapshots", &R::prompt_program_snapshots_rows},
    {"taskset_snapshots", &R::taskset_snapshots_rows},
    {"run_limits", &R::run_limits_rows},
    {"rendered_optimizer_states", &R::rendered_optimizer_states_rows},
    {"runtime_effects", &R::runtime_effects_rows},
    {"runtime_effect_admissions", &R::runtime_effect_admissions_rows},
    {"budget_reservations", &R::budget_reservations_rows},
    {"budget_commits", &R::budget_commits_rows},
    {"budget_releases", &R::budget_releases_rows},
    {"candidates", &R::candidates_rows},
    {"candidate_seed_rewards", &R::candidate_seed_rewards_rows},
    {"candidate_payloads", &R::candidate_payloads_rows},
    {"candidate_deltas", &R::candidate_deltas_rows},
    {"acceptance_decisions", &R::acceptance_decisions_rows},
    {"frontier_cells", &R::frontier_cells_rows},
    {"plan_links", &R::plan_links_rows},
    {"cache_profiles", &R::cache_profiles_rows},
    {"cache_accesses", &R::cache_accesses_rows},
    {"materializations", &R::materializations_rows},
    {"evaluation_cache", &R::evaluation_cache_rows},
    {"event_stream_events", &R::event_stream_events_rows},
    {"usage_ledger", &R::usage_ledger_rows},
    {"stopper_states", &R::stopper_states_rows},
    {"checkpoints", &R::checkpoints_rows},
    {"optimizer_jobs", &R::optimizer_jobs_rows},
    {"rollout_jobs", &R::rollout_jobs_rows},
    {"rollouts", &R::rollouts_rows},
    {"rollout_events", &R::rollout_events_rows},
    {"operations", &R::operations_rows},
    {"resource_leases", &R::resource_leases_rows},
    {"objective_sets", &R::objective_sets_rows},
    {"objectives", &R::objectives_rows},
    {"scores", &R::scores_rows},
    {"score_vectors", &R::score_vectors_rows},
    {"pareto_comparisons", &R::pareto_comparisons_rows},
    {"sensor_frames", &R::sensor_frames_rows},
    {"trace_annotations", &R::trace_annotations_rows},
    {"evidence_frames", &R::evidence_frames_rows},
    {"verifier_jobs", &R::verifier_jobs_rows},
    {"subagent_invocations", &R::subagent_invocations_rows},
    {"projection_freshness", &R::projection_freshness_rows},
    {"invariant_reports", &R::invariant_reports_rows},
    {"invariant_violations", &R::invariant_violations_rows},
    {"optimizer_state_history", &R::optimizer_state_history_rows},
    {"artifact_refs", &R::artifact_refs_rows},
    {"manifests", &R::manifests_rows},
};
// Catches an entry that was added or lost by accident, so a deliberate change must adjust the
// number too. It cannot tell whether a table is paired with the wrong field: both sides would
// still compile, and the document would show one table's count under another's name.
static_assert(std::size(kRowCounts) == 48);

// Each query used with this type selects the group value first and its count second, and takes the
// run id as its only parameter, ?1.
struct Grouped {
  Breakdown R::*member;
  FixedSql sql;
};

// Breakdowns that are filled right after the row counts. The lease state of a job is worked out by
// a CASE tried from the top, so its order matters: a completed job is 'terminal' even if it still
// has a lease id, a job without a lease id is 'unleased' whatever its expiry says, and a lease
// without an expiry counts as 'lease_active'. An expiry equal to the current time is already
// 'lease_expired'. The current time here is the database's UTC clock, not the `Env` given to the
// readers.
constexpr Grouped kRunBreakdowns[] = {
    {&R::candidates_by_status,
     "SELECT status, COUNT(*) FROM candidates WHERE run_id = ?1 GROUP BY status"},
    {&R::candidate_deltas_by_operation_kind,
     "SELECT operation_kind, COUNT(*) FROM candidate_deltas WHERE run_id = ?1 GROUP BY "
     "operation_kind"},
    {&R::acceptance_decisions_by_decision,
     "SELECT decision, COUNT(*) FROM acceptance_decisions WHERE run_id = ?1 GROUP BY decision"},
    {&R::plan_links_by_relation,
     "SELECT relation, COUNT(*) FROM plan_links WHERE run_id = ?1 GROUP BY relation"},
    {&R::frontier_cells_by_status,
     "SELECT status, COUNT(*) FROM frontier_cells WHERE run_id = ?1 GROUP BY status"},
    {&R::cache_accesses_by_action,
     "SELECT action, COUNT(*) FROM cache_accesses WHERE run_id = ?1 GROUP BY action"},
    {&R::cache_accesses_by_boundary,
     "SELECT boundary, COUNT(*) FROM cache_accesses WHERE run_id = ?1 GROUP BY boundary"},
    {&R::event_stream_events_by_event_type,
     "SELECT event_type, COUNT(*) FROM event_stream_events WHERE run_id = ?1 GROUP BY "
     "event_type"},
    {&R::usage_ledger_by_boundary,
     "SELECT boundary, COUNT(*) FROM usage_ledger WHERE run_id = ?1 GROUP BY boundary"},
    {&R::stopper_states_by_status,
     "SELECT status, COUNT(*) FROM stopper_states WHERE run_id = ?1 GROUP BY status"},
    {&R::checkpoints_by_status,
     "SELECT status, COUNT(*) FROM checkpoints WHERE run_id = ?1 GROUP BY status"},
    {&R::checkpoints_by_checkpoint_kind,
     "SELECT checkpoint_kind, COUNT(*) FROM checkpoints WHERE run_id = ?1 GROUP BY "
     "checkpoint_kind"},
    {&R::optimizer_jobs_by_status,
     "SELECT status, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY status"},
    {&R::optimizer_jobs_by_kind,
     "SELECT kind, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY kind"},
    {&R::optimizer_jobs_by_lease_state,
     "SELECT CASE WHEN status IN ('completed', 'failed', 'cancelled', 'expired') THEN 'terminal' "
     "WHEN lease_id IS NULL THEN 'unleased' WHEN lease_expires_at IS NOT NULL AND "
     "lease_expires_at <= datetime('now') THEN 'lease_expired' ELSE 'lease_active' END AS "
     "lease_state, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY lease_state"},
    {&R::rollout_jobs_by_status,
     "SELECT status, COUNT(*) FROM rollout_jobs WHERE run_id = ?1 GROUP BY status"},
    {&R::rollout_jobs_by_evaluation_stage,
     "SELECT evaluation_stage, COUNT(*) FROM rollout_jobs WHERE run_id = ?1 GROUP BY "
     "evaluation_stage"},
    {&R::rollouts_by_status,
     "SELECT status, COUNT(*) FROM rollouts WHERE run_id = ?1 GROUP BY status"},
    {&R::rollouts_by_evaluation_stage,
     "SELECT evaluation_stage, COUNT(*) FROM rollouts WHERE run_id = ?1 GROUP BY "
     "evaluation_stage"},
    {&R::rollout_events_by_event_type,
     "SELECT event_type, COUNT(*) FROM rollout_events WHERE run_id = ?1 GROUP BY event_type"},
    {&R::operations_by_status,
     "SELECT status, COUNT(*) FROM operations WHERE run_id = ?1 GROUP BY status"},
    {&R::resource_leases_by_status,
     "SELECT status, COUNT(*) FROM resource_leases WHERE run_id = ?1 GROUP BY status"},
    {&R::resource_leases_by_resource_kind,
     "SELECT resource_kind, COUNT(*) FROM resource_leases WHERE run_id = ?1 GROUP BY "
     "resource_kind"},
    {&R::scores_by_objective,
     "SELECT objective, COUNT(*) FROM scores WHERE run_id = ?1 GROUP BY objective"},
    {&R::scores_by_evaluation_stage,
     "SELECT evaluation_stage, COUNT(*) FROM scores WHERE run_id = ?1 GROUP BY evaluation_stage"},
    {&R::trace_annotations_by_status,
     "SELECT status, COUNT(*) FROM trace_annotations WHERE run_id = ?1 GROUP BY status"},
    {&R::evidence_frames_by_kind,
     "SELECT kind, COUNT(*) FROM evidence_frames WHERE run_id = ?1 GROUP BY kind"},
    {&R::verifier_jobs_by_status,
     "SELECT status, COUNT(*) FROM verifier_jobs WHERE run_id = ?1 GROUP BY status"},
    {&R::subagent_invocations_by_status,
     "SELECT status, COUNT(*) FROM subagent_invocations WHERE run_id = ?1 GROUP BY status"},
};
static_assert(std::size(kRunBreakdowns) == 29);

// The breakdowns of the health, history and budget group, in their order around the other
// fields of that group.
constexpr Grouped kViolationsBySeverity = {
    &R::invariant_violations_by_severity,
    "SELECT severity, COUNT(*) FROM invariant_violations WHERE run_id = ?1 GROUP BY severity"};
constexpr Grouped kRenderedByPhase = {
    &R::rendered_optimizer_states_by_run_phase,
    "SELECT run_phase, COUNT(*) FROM rendered_optimizer_states WHERE run_id = ?1 GROUP BY "
    "run_phase"};
// The failure class query leaves out rows without a class, so its numbers need not add up to those
// by status: 10 effects of which 2 carry a class give a breakdown that sums to 2.
constexpr Grouped kBudgetBreakdowns[] = {
    {&R::runtime_effects_by_status,
     "SELECT status, COUNT(*) FROM runtime_effects WHERE run_id = ?1 GROUP BY status"},
    {&R::runtime_effects_by_lane,
     "SELECT lane, COUNT(*) FROM runtime_effects WHERE run_id = ?1 GROUP BY lane"},
    {&R::runtime_effects_by_failure_class,
     "SELECT failure_class, COUNT(*) FROM runtime_effects WHERE run_id = ?1 AND failure_class IS "
     "NOT NULL GROUP BY failure_class"},
    {&R::runtime_effect_admissions_by_status,
     "SELECT status, COUNT(*) FROM runtime_effect_admissions WHERE run_id = ?1 GROUP BY status"},
    {&R::budget_reservations_by_status,
     "SELECT status, COUNT(*) FROM budget_reservations WHERE run_id = ?1 GROUP BY status"},
};

// Separate from `Grouped` because the field belongs to the document and not to a run, and because
// the queries take no run id.
struct GlobalGrouped {
  Breakdown WorkspaceStatus::*member;
  FixedSql sql;
};

// These count the rows of the whole database, including those stored under the pseudo run id. The
// totals can therefore exceed the sum over the runs: after a refresh with a single completed run,
// projection_freshness holds that run's 34 records and one for the workspace, 35 in all.
constexpr GlobalGrouped kWorkspaceBreakdowns[] = {
    {&WorkspaceStatus::run_requests_by_status,
     "SELECT status, COUNT(*) FROM run_requests GROUP BY status"},
    {&WorkspaceStatus::operations_by_status,
     "SELECT status, COUNT(*) FROM operations GROUP BY status"},
    {&WorkspaceStatus::resource_leases_by_status,
     "SELECT status, COUNT(*) FROM resource_leases GROUP BY status"},
    {&WorkspaceStatus::resource_leases_by_resource_kind,
     "SELECT resource_kind, COUNT(*) FROM resource_leases GROUP BY resource_kind"},
    {&WorkspaceStatus::projection_freshness_by_status,
     "SELECT status, COUNT(*) FROM projection_freshness GROUP BY status"},
    {&WorkspaceStatus::invariant_reports_by_status,
     "SELECT status, COUNT(*) FROM invariant_reports GROUP BY status"},
    {&WorkspaceStatus::invariant_violations_by_severity,
     "SELECT severity, COUNT(*) FROM invariant_violations GROUP BY severity"},
};

// Cannot fail the document: a missing metadata table makes the prepare fail, a missing key gives
// no row, and an unreadable value gives an error, and each of these ends in "unknown". That is why
// the results are tested by hand here and not passed up with TAVRO_TRY.
std::string schema_version_or_unknown(WorkspaceStore& store) {
  auto select =
      store.connection().prepare("SELECT value FROM workspace_metadata WHERE key = 'schema_version'");
  if (!select) return "unknown";
  auto row = select->step();
  // Two separate cases: the step itself failed, or it succeeded and there was no row.
  if (!row || !*row) return "unknown";
  auto value = select->column_text(0);
  return value ? std::string(*value) : std::string("unknown");
}

Result<void> fill_group(WorkspaceStore& store, WorkspaceRunStatus& run, const Grouped& g) {
  // Reads the id from the run being filled, so `run_id` must already be set; with an empty id the
  // query would group the rows of no real run.
  run.*g.member = TAVRO_TRY(store.group_counts(g.sql, run.run_id));
  return {};
}

// The budget status of the document. A run without run limits has no ledger to show: the
// service database records no run limits of its runs, and its document must still be built.
Result<Json> budget_status_of(WorkspaceStore& store, std::string_view run_id, const Env& env) {
  // Only the presence of limits matters here, and their value is dropped. A failure to read them
  // still fails the document, so a null budget status means that there are no limits and not that
  // something went wrong.
  if (!TAVRO_TRY(latest_run_limits(store, run_id))) return Json();
  return rendered_budget_status(store, run_id, env);
}

// Mixes two kinds of data. The freshness records, the invariant report and its violations are
// stored results, as old as the last refresh, while transitions, rendered states and budget rows
// are read from the run's own tables now. The steps depend on the run id but not on each other,
// and the first failure ends them.
Result<void> fill_health(WorkspaceStore& store, WorkspaceRunStatus& run, const Env& env) {
  const std::string& id = run.run_id;
  run.projection_freshness_records = TAVRO_TRY(projection_freshness_for_run(store, id));
  run.invariant_report = TAVRO_TRY(invariant_report_for_run(store, id));
  TAVRO_TRY_VOID(fill_group(store, run, kViolationsBySeverity));
  run.latest_transition = TAVRO_TRY(latest_transition(store, id));
  run.latest_rendered_state = TAVRO_TRY(latest_rendered_state(store, id));
  TAVRO_TRY_VOID(fill_group(store, run, kRenderedByPhase));
  run.budget_status = TAVRO_TRY(budget_status_of(store, id, env));
  // Asks about the same table as `manifests_rows`, but with a query of its own. A manifest added
  // by another connection between the two can show here while the count is still 0.
  run.has_manifest = TAVRO_TRY(store.count_where("manifests", id)) != 0;
  for (const Grouped& g : kBudgetBreakdowns) TAVRO_TRY_VOID(fill_group(store, run, g));
  run.budget_release_count = TAVRO_TRY(store.count_where("budget_releases", id));
  return {};
}

// The run's own columns of the current row of the runs query (in table order).
Result<WorkspaceRunStatus> read_run_row(const SqliteStatement& row) {
  using stored_rows::optional_text;
  // The column numbers below are positions in the SELECT list of `read_runs`. A column inserted
  // there shifts every later one here, and since most are texts, a shift could go unnoticed.
  WorkspaceRunStatus run;
  run.run_id = std::string(TAVRO_TRY(row.column_text(0)));
  run.state = std::string(TAVRO_TRY(row.column_text(1)));
  run.cache_mode = std::string(TAVRO_TRY(row.column_text(2)));
  run.cache_namespace = std::string(TAVRO_TRY(row.column_text(3)));
  run.output_dir = std::string(TAVRO_TRY(row.column_text(4)));
  run.run_dir = std::string(TAVRO_TRY(row.column_text(5)));
  run.manifest_path = std::string(TAVRO_TRY(row.column_text(6)));
  // Columns read through the optional helpers may be NULL; the others are read as plain text and
  // are expected to hold a value in each run row.
  run.best_candidate_id = TAVRO_TRY(optional_text(row, 7));
  run.cost_usd = TAVRO_TRY(stored_rows::optional_double(row, 8));
  // More lenient than its neighbours: a usage text that does not parse becomes null instead of
  // failing the run.
  run.usage = parse_json_or_null(TAVRO_TRY(optional_text(row, 9)));
  run.started_at = std::string(TAVRO_TRY(row.column_text(10)));
  run.completed_at = TAVRO_TRY(optional_text(row, 11));
  run.updated_at = std::string(TAVRO_TRY(row.column_text(12)));
  return run;
}

Result<void> fill_counts(WorkspaceStore& store, WorkspaceRunStatus& run, const Env& env) {
  // Makes 48 count calls and then 29 grouped ones for each run, before health and budget add
  // theirs, so the cost of the document grows with the number of runs.
  for (const RowCount& c : kRowCounts)
    run.*c.member = TAVRO_TRY(store.count_where(c.table, run.run_id));
  for (const Grouped& g : kRunBreakdowns) TAVRO_TRY_VOID(fill_group(store, run, g));
  return fill_health(store, run, env);
}

// The runs query stays open on the connection while each run's own statements run.
Result<std::vector<WorkspaceRunStatus>> read_runs(WorkspaceStore& store, const Env& env) {
  // The run id breaks ties between runs that started at the same time, which keeps the order of
  // the document stable between reads.
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT run_id, state, cache_mode, cache_namespace, output_dir, run_dir, manifest_path, "
      "best_candidate_id, cost_usd, usage_json, started_at, completed_at, updated_at "
      "FROM optimization_runs ORDER BY started_at, run_id"));
  std::vector<WorkspaceRunStatus> runs;
  while (TAVRO_TRY(select.step())) {
    auto run = read_run_row(select);
    // Tested by hand so that the error can be given the table and the run id while the statement
    // still stands on the failing row. The key starts at column 0 because the run id is the first
    // column selected, unlike the record queries, where column 0 is the stored text.
    if (!run)
      return fail(stored_rows::name_row(std::move(run.error()), "optimization_runs",
                                        stored_rows::row_key(select, 0, {"run_id"})));
    // A failure in here ends the whole read, and its error is passed on as it is, without the
    // run's name in front.
    TAVRO_TRY_VOID(fill_counts(store, *run, env));
    runs.push_back(std::move(*run));
  }
  return runs;
}

}  // namespace

// Writes nothing, so it also serves a read-only store. It opens no transaction of its own: the
// parts come from separate statements, and a writer in another connection can change rows between
// them, so that for example a request is listed with one status and counted under another.
Result<WorkspaceStatus> read_workspace_status(WorkspaceStore& store, const Env& env) {
  WorkspaceStatus doc;
  doc.schema_version = schema_version_or_unknown(store);
  doc.runs = TAVRO_TRY(read_runs(store, env));
  doc.db_path = display_path(store.path());
  doc.run_requests = TAVRO_TRY(run_request_rows(store));
  for (const GlobalGrouped& g : kWorkspaceBreakdowns)
    doc.*g.member = TAVRO_TRY(store.global_group_counts(g.sql));
  // The workspace's own records sit in the same tables as those of the runs. They are fetched by
  // the pseudo run id, which has no entry in `doc.runs` unless a run row carries it.
  doc.workspace_projection_freshness = TAVRO_TRY(projection_freshness_for_run(store, kWorkspaceRunId));
  doc.workspace_invariant_report = TAVRO_TRY(invariant_report_for_run(store, kWorkspaceRunId));
  return doc;
}

// The order is recover, refresh, read. Recovery goes first so that the queue checks count the
// requests and leases as recovery left them, and the read goes last so that the document shows the
// health rows just written. A read-only store skips both writing steps, and its health is then
// that of the last refresh. A failure in recovery or refresh returns its error and no document.
Result<WorkspaceStatus> status(WorkspaceStore& store, const RunRequestRecovery& recover,
                               const Env& env) {
  if (!store.read_only()) {
    // The callback may be empty, in which case the refresh still runs.
    if (recover) TAVRO_TRY_VOID(recover(store));
    TAVRO_TRY_VOID(refresh_workspace_health(store, env));
  }
  return read_workspace_status(store, env);
}

Result<std::optional<WorkspaceRunStatus>> current_optimizer_state(
    WorkspaceStore& store, std::string_view run_id, const RunRequestRecovery& recover,
    const Env& env) {
  // More than a lookup: on a writable store this recovers requests, refreshes the health of the
  // whole workspace and reads all its runs in order to return one. An error in another run
  // therefore fails this call too.
  WorkspaceStatus doc = TAVRO_TRY(status(store, recover, env));
  // The run is moved out of the document, which is discarded on return. An unknown id gives an
  // empty optional and not an error.
  for (WorkspaceRunStatus& run : doc.runs)
    if (run.run_id == run_id) return std::optional<WorkspaceRunStatus>(std::move(run));
  return std::optional<WorkspaceRunStatus>();
}

Result<std::optional<WorkspaceStateTransitionStatus>> latest_transition(WorkspaceStore& store,
                                                                        std::string_view run_id) {
  // The latest transition is the one with the highest sequence number; its time plays no part. A
  // run without history gives none.
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT sequence_number, from_state, to_state, trigger, message, transition_at, "
      "details_json FROM optimizer_state_history WHERE run_id = ?1 "
      "ORDER BY sequence_number DESC LIMIT 1"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  if (!TAVRO_TRY(select.step())) return std::optional<WorkspaceStateTransitionStatus>();
  WorkspaceStateTransitionStatus t;
  const std::string details(TAVRO_TRY(select.column_text(6)));
  // A negative sequence number would read as 0 here and not as an error.
  t.sequence_number = TAVRO_TRY(stored_rows::count_column(select, 0));
  t.from_state = std::string(TAVRO_TRY(select.column_text(1)));
  t.to_state = std::string(TAVRO_TRY(select.column_text(2)));
  t.trigger = std::string(TAVRO_TRY(select.column_text(3)));
  t.message = std::string(TAVRO_TRY(select.column_text(4)));
  t.transition_at = std::string(TAVRO_TRY(select.column_text(5)));
  // Details that do not parse become null, while a failure to read one of the columns above fails
  // the call. The text was copied earlier, so it does not depend on the statement's buffer at this
  // point.
  t.details = parse_json_or_null(details);
  return std::optional<WorkspaceStateTransitionStatus>(std::move(t));
}

}  // namespace tavro_optimizer_platform::workspace
