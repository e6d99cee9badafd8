/*
 * Recomputes the stored health of a workspace by comparing row counts, and reads the stored
 * records back. A refresh takes one time stamp, writes the workspace-wide records, and then
 * handles the runs one after another: count the rows, turn the counts into freshness records,
 * store those, store an invariant report. What is compared lives in constant rule tables, each
 * entry pairing a source count with a projected count, so a new comparison is a new entry and not
 * new code. Building the records needs only the counts, while the functions that store them take
 * the workspace store.
 */
#include "tavro_optimizer_platform/workspace/read_models/workspace_health.hpp"

#include <optional>
#include <string>
#include <utility>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/workspace/read_models/stored_rows.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using C = RunInvariantCounts;
using Member = std::uint64_t C::*;

// One side of a freshness rule: a count field, or a constant when `member` is null.
struct Term {
  // Applying a null pointer to member is undefined behaviour, so `build` tests this field before
  // it uses it on the counts.
  Member member;
  std::uint64_t constant;
};

struct FreshnessRule {
  // The stored id depends on the run id and this name, so a name must be unique across both rule
  // tables. With a repeated name the second upsert would overwrite the first record.
  std::string_view projection_name;
  // The derived form suits tables where one source row may lead to several projected rows, such as
  // the events of a rollout. The exact form also takes surplus projected rows as a difference.
  bool exact;  // else: derived (the projected count must cover the source count)
  // Only a label that is stored with the record. It need not be a table name, as
  // "candidates.train_reward.max" shows, and no query is built from it.
  std::string_view source_label;
  Term source;
  std::string_view projected_label;
  // Must not be null: unlike the source side, this one has no constant to fall back on, and
  // `build` applies it without a test.
  Member projected;
};

constexpr Term count(Member m) { return {m, 0}; }
constexpr Term constant(std::uint64_t value) { return {nullptr, value}; }

// Rules for a run in whatever state it is. Most sources are counts that start at 0 and grow with
// the run, so a run without sensor frames compares 0 with the projected rows. The first two use
// the constant 1 because the run row itself is the source, and a refresh takes its runs from that
// table. Adding or removing an entry changes the number of records promised in the header.
constexpr FreshnessRule kAlwaysRules[] = {
    {"resolved_config_from_run_start", false, "optimization_runs", constant(1),
     "resolved_run_configs", &C::resolved_run_configs},
    {"run_limits_from_run_start", false, "optimization_runs", constant(1), "run_limits",
     &C::run_limits},
    {"runtime_effect_admissions_from_runtime_effects", true, "runtime_effects",
     count(&C::runtime_effects), "runtime_effect_admissions", &C::runtime_effect_admissions},
    {"budget_releases_from_budget_commits", true, "budget_commits", count(&C::budget_commits),
     "budget_releases", &C::budget_releases},
    {"candidate_payloads_from_candidates", true, "candidates", count(&C::candidates),
     "candidate_payloads", &C::candidate_payloads},
    {"candidate_deltas_from_parented_candidates", true, "candidates.parent_id",
     count(&C::parented_candidates), "candidate_deltas", &C::candidate_deltas},
    {"acceptance_decisions_from_candidates", true, "candidates", count(&C::candidates),
     "acceptance_decisions", &C::acceptance_decisions},
    {"plan_links_from_candidates", false, "candidates", count(&C::candidates), "plan_links",
     &C::plan_links},
    {"cache_accesses_from_cache_profile", true, "cache_profile.total_accesses",
     count(&C::cache_profile_access_total), "cache_accesses", &C::cache_accesses},
    {"materializations_from_sensor_frames", true, "sensor_frames", count(&C::sensor_frames),
     "materializations", &C::materializations},
    {"candidate_seed_rewards_from_sensor_frames", true, "sensor_frames", count(&C::sensor_frames),
     "candidate_seed_rewards", &C::candidate_seed_rewards},
    {"evaluation_cache_from_materialization_cache_keys", true,
     "materializations.distinct_cache_key", count(&C::evaluation_cache_expected),
     "evaluation_cache", &C::evaluation_cache},
    {"event_stream_events_cover_state_transitions", false, "optimizer_state_history",
     count(&C::state_transitions), "event_stream_events", &C::event_stream_events},
    {"rendered_states_from_state_transitions", true, "optimizer_state_history",
     count(&C::state_transitions), "rendered_optimizer_states", &C::rendered_optimizer_states},
    {"usage_ledger_from_external_calls", true, "sensor_frames_plus_proposer_events",
     count(&C::usage_ledger_expected), "usage_ledger", &C::usage_ledger},
    {"frontier_cells_from_train_frontier", true, "candidates.train_reward.max",
     count(&C::train_frontier_candidates), "frontier_cells", &C::frontier_cells},
    {"rollout_jobs_from_sensor_frames", true, "sensor_frames", count(&C::sensor_frames),
     "rollout_jobs", &C::rollout_jobs},
    {"rollouts_from_sensor_frames", true, "sensor_frames", count(&C::sensor_frames), "rollouts",
     &C::rollouts},
    {"rollout_events_from_rollouts", false, "rollouts", count(&C::rollouts), "rollout_events",
     &C::rollout_events},
    {"scores_from_sensor_frames", false, "sensor_frames", count(&C::sensor_frames), "scores",
     &C::scores},
    {"score_vectors_from_scores", true, "distinct_score_candidate_split_stage",
     count(&C::score_vector_sources), "score_vectors", &C::score_vectors},
    // Only full-train vectors of two different candidates are compared, so the source is the
    // pairs they form; every score vector would leave each finished run stale.
    {"pareto_comparisons_from_score_vectors", false, "score_vectors.full_train_candidate_pairs",
     count(&C::pareto_comparisons_expected), "pareto_comparisons", &C::pareto_comparisons},
    {"trace_annotations_from_sensor_frames", true, "sensor_frames", count(&C::sensor_frames),
     "trace_annotations", &C::trace_annotations},
    {"evidence_frames_from_sensor_frames", false, "sensor_frames", count(&C::sensor_frames),
     "evidence_frames", &C::evidence_frames},
    {"verifier_jobs_from_sensor_frames", true, "sensor_frames", count(&C::sensor_frames),
     "verifier_jobs", &C::verifier_jobs},
    {"subagent_invocations_from_sensor_frames", true, "sensor_frames", count(&C::sensor_frames),
     "subagent_invocations", &C::subagent_invocations},
};

// Rules that make sense only once a run has ended; applied earlier, they would report a missing
// manifest for a run that is still working. The sources are fixed numbers and not counts: one
// taskset snapshot is compared with a required 2 and does not cover it, while three do. The cache
// profile is the exact one here, so a second profile row differs from the source just as a missing
// one does.
constexpr FreshnessRule kTerminalRules[] = {
    {"contract_snapshot_from_terminal_run", false, "optimization_runs.terminal", constant(1),
     "container_contract_snapshots", &C::container_contract_snapshots},
    {"prompt_program_snapshot_from_terminal_run", false, "optimization_runs.terminal",
     constant(1), "prompt_program_snapshots", &C::prompt_program_snapshots},
    {"taskset_snapshots_from_terminal_run", false, "optimization_runs.terminal", constant(2),
     "taskset_snapshots", &C::taskset_snapshots},
    {"objective_set_from_terminal_run", false, "optimization_runs.terminal", constant(1),
     "objective_sets", &C::objective_sets},
    {"cache_profile_from_terminal_run", true, "optimization_runs.terminal", constant(1),
     "cache_profiles", &C::cache_profiles},
    {"stopper_state_from_terminal_run", false, "optimization_runs.terminal", constant(1),
     "stopper_states", &C::stopper_states},
    {"checkpoint_from_terminal_run", false, "optimization_runs.terminal", constant(1),
     "checkpoints", &C::checkpoints},
    {"manifest_from_terminal_run", false, "optimization_runs.terminal", constant(1), "manifests",
     &C::manifests},
};

ProjectionFreshnessRecord build(std::string_view run_id, const FreshnessRule& rule,
                                const C& counts, std::string_view checked_at) {
  // Resolves both sides of the rule before the comparison is chosen. With 40 sensor frames and 38
  // rollouts, the rule "rollouts_from_sensor_frames" passes 40 and 38 to the exact form;
  // "scores_from_sensor_frames" with 40 frames and 80 scores passes 40 and 80 to the derived form,
  // where the surplus is allowed.
  const std::uint64_t source =
      rule.source.member ? counts.*rule.source.member : rule.source.constant;
  const std::uint64_t projected = counts.*rule.projected;
  return rule.exact ? ProjectionFreshnessRecord::exact_count(run_id, rule.projection_name,
                                                             rule.source_label, source,
                                                             rule.projected_label, projected,
                                                             checked_at)
                    : ProjectionFreshnessRecord::derived_count(run_id, rule.projection_name,
                                                               rule.source_label, source,
                                                               rule.projected_label, projected,
                                                               checked_at);
}

// The match is exact and case-sensitive. A new end state has to be added here, or its runs get no
// terminal records; the queue checks below carry the same three words in their SQL and need the
// change separately if it applies to requests.
bool is_terminal_state(std::string_view state) {
  return state == "completed" || state == "failed" || state == "cancelled";
}

// The upsert replaces only rows whose rule is still applied. Deleting first also clears the rows
// of a rule that was renamed or taken out of the tables, which would otherwise stay forever with
// an old check time.
Result<void> delete_freshness(WorkspaceStore& store, std::string_view run_id) {
  auto remove =
      TAVRO_TRY(store.connection().prepare("DELETE FROM projection_freshness WHERE run_id = ?1"));
  TAVRO_TRY_VOID(remove.bind(1, run_id));
  return remove.run();
}

// A queue check over the whole database: a violation when its count is above 0.
struct QueueCheck {
  std::string_view invariant_id;
  // Has to select a single count and take no parameters, since `scalar_count` is given nothing but
  // this text.
  FixedSql sql;
  std::string_view subject_type;
  std::string_view message;
  std::string_view repair_hint;
  // The key under which the number of offending rows appears in the violation's details.
  std::string_view details_key;
};

// The second and third check overlap on purpose of their conditions: an active lease of subject
// type 'run_request' whose request is completed is counted by both, as that status is terminal and
// also not 'leased' or 'running'. The third needs its LEFT JOIN, because an inner join would drop
// the leases whose request row is gone, and those are the orphans it looks for.
constexpr QueueCheck kQueueChecks[] = {
    {"active_requests_have_lease",
     "SELECT COUNT(*) FROM run_requests WHERE status IN ('leased', 'running') AND lease_id IS NULL",
     "run_requests", "active run requests must have a lease id",
     "recover expired requests or reclaim them with a lease id", "active_without_lease"},
    {"terminal_requests_release_leases",
     "SELECT COUNT(*) FROM resource_leases AS leases JOIN run_requests AS requests ON "
     "requests.request_id = leases.subject_id WHERE leases.status = 'active' AND requests.status "
     "IN ('completed', 'failed', 'cancelled')",
     "resource_leases", "terminal run requests must not keep active resource leases",
     "release or expire active leases for terminal requests", "terminal_active_leases"},
    {"active_leases_point_to_active_requests",
     "SELECT COUNT(*) FROM resource_leases AS leases LEFT JOIN run_requests AS requests ON "
     "requests.request_id = leases.subject_id WHERE leases.status = 'active' AND "
     "leases.subject_type = 'run_request' AND (requests.request_id IS NULL OR requests.status NOT "
     "IN ('leased', 'running'))",
     "resource_leases", "active resource leases must point to leased or running requests",
     "recover expired requests and expire orphan leases", "orphan_active_leases"},
};

// Covers the queue as a whole and stores the result under the pseudo run id, in the same tables as
// the records of real runs. The counts come from separate statements, so a request submitted
// through another connection between them can make the numbers differ until the next refresh.
Result<void> refresh_workspace_records(WorkspaceStore& store, std::string_view checked_at) {
  TAVRO_TRY_VOID(delete_freshness(store, kWorkspaceRunId));
  const std::uint64_t requests = TAVRO_TRY(store.scalar_count("SELECT COUNT(*) FROM run_requests"));
  const std::uint64_t submits = TAVRO_TRY(store.scalar_count(
      "SELECT COUNT(*) FROM operations WHERE operation_type = 'submit_run_request'"));
  // One submit operation is expected per queued request: 5 requests and 4 submit operations are
  // compared as 5 against 4, and an operation too many is a difference as well.
  TAVRO_TRY_VOID(upsert_projection_freshness(
      store, ProjectionFreshnessRecord::exact_count(kWorkspaceRunId, "run_request_submit_operations",
                                                    "run_requests", requests,
                                                    "operations.submit_run_request", submits,
                                                    checked_at)));
  std::vector<InvariantViolation> violations;
  for (const QueueCheck& check : kQueueChecks) {
    const std::uint64_t found = TAVRO_TRY(store.scalar_count(check.sql));
    // A check adds at most one violation, however many rows offend; three active requests without
    // a lease give one entry with the detail "active_without_lease": 3.
    if (found == 0) continue;
    Json details = Json::object();
    details[std::string(check.details_key)] = found;
    violations.push_back(InvariantViolation::make({.run_id = kWorkspaceRunId,
                                                   .invariant_id = check.invariant_id,
                                                   .severity = "error",
                                                   .subject_type = check.subject_type,
                                                   .subject_id = "active",
                                                   .message = std::string(check.message),
                                                   .repair_hint = std::string(check.repair_hint),
                                                   .details = std::move(details)}));
  }
  Json summary = Json::object();
  summary["run_requests"] = requests;
  summary["submit_operations"] = submits;
  // Stored even when no check found anything, so that the report of an earlier refresh does not
  // outlive the problem it describes.
  return upsert_invariant_report(
      store, InvariantReport::make(kWorkspaceRunId, checked_at, std::move(violations),
                                   std::move(summary)));
}

// Owns its strings because the rows are used after the statement that produced them is gone.
struct RunRow {
  std::string run_id;
  std::string state;
  std::optional<std::string> best_candidate_id;
};

// Collects all runs before the caller starts writing, so no read cursor on the runs table is open
// while the health rows are deleted and rewritten. The order by run id makes the sequence of
// writes repeatable.
Result<std::vector<RunRow>> run_rows(WorkspaceStore& store) {
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT run_id, state, best_candidate_id FROM optimization_runs ORDER BY run_id"));
  std::vector<RunRow> rows;
  while (TAVRO_TRY(select.step())) {
    RunRow row;
    // Copied at once, since SQLite keeps column text valid only until the statement is stepped,
    // reset or finalized.
    row.run_id = std::string(TAVRO_TRY(select.column_text(0)));
    row.state = std::string(TAVRO_TRY(select.column_text(1)));
    row.best_candidate_id = TAVRO_TRY(stored_rows::optional_text(select, 2));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<void> refresh_run(WorkspaceStore& store, const RunRow& run, std::string_view checked_at) {
  // Taken once and used for both the freshness records and the invariant report, so the two
  // describe the same numbers. Counting comes before the delete: if it fails, the rows of the last
  // refresh are still there.
  const RunInvariantCounts counts = TAVRO_TRY(run_invariant_counts(store, run.run_id));
  const auto records = run_projection_freshness_records(run.run_id, run.state, counts, checked_at);
  TAVRO_TRY_VOID(delete_freshness(store, run.run_id));
  for (const ProjectionFreshnessRecord& record : records)
    TAVRO_TRY_VOID(upsert_projection_freshness(store, record));
  std::optional<std::string_view> best;
  // A view into `run`, which outlives the report call; no best candidate stays distinct from an
  // empty id.
  if (run.best_candidate_id) best = *run.best_candidate_id;
  // Read after the freshness rows are written, so a failure here leaves new freshness rows beside
  // the report of the previous refresh.
  const std::vector<CandidateObjectFault> faults =
      TAVRO_TRY(store.candidate_object_faults(run.run_id));
  return upsert_invariant_report(
      store, build_run_invariant_report(run.run_id, run.state, best, counts, checked_at, faults));
}

}  // namespace

std::vector<ProjectionFreshnessRecord> run_projection_freshness_records(
    std::string_view run_id, std::string_view state, const RunInvariantCounts& counts,
    std::string_view checked_at) {
  std::vector<ProjectionFreshnessRecord> out;
  // Records come out in table order, the terminal ones last. Readers of the stored rows see them
  // sorted by name instead.
  for (const FreshnessRule& rule : kAlwaysRules) out.push_back(build(run_id, rule, counts, checked_at));
  if (is_terminal_state(state))
    for (const FreshnessRule& rule : kTerminalRules)
      out.push_back(build(run_id, rule, counts, checked_at));
  return out;
}

Result<void> refresh_workspace_health(WorkspaceStore& store, const Env& env) {
  if (store.read_only())
    return fail(OptimizerError::Invariant{
        "workspace health cannot be refreshed on a read-only workspace store: " +
        display_path(store.path())});
  const std::string checked_at = now_rfc3339(env);
  TAVRO_TRY_VOID(refresh_workspace_records(store, checked_at));
  // The first run that fails ends the refresh; runs with a greater id then keep the rows and check
  // time of an earlier refresh.
  for (const RunRow& run : TAVRO_TRY(run_rows(store)))
    TAVRO_TRY_VOID(refresh_run(store, run, checked_at));
  return {};
}

// Each record is stored in two forms: as separate columns that SQL can filter and group by, and
// whole in record_json, which is what `projection_freshness_for_run` decodes. Both must be written
// together, or the status breakdowns and the records read back would disagree. checked_at comes
// from the record, while updated_at is taken from the database clock.
Result<void> upsert_projection_freshness(WorkspaceStore& store,
                                         const ProjectionFreshnessRecord& r) {
  auto upsert = TAVRO_TRY(store.connection().prepare(
      "INSERT INTO projection_freshness (run_id, projection_id, projection_name, status, "
      "source_table, source_count, projected_table, projected_count, lag_count, checked_at, "
      "details_json, record_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "?11, ?12, datetime('now')) ON CONFLICT(run_id, projection_id) DO UPDATE SET "
      "projection_name = excluded.projection_name, status = excluded.status, "
      "source_table = excluded.source_table, source_count = excluded.source_count, "
      "projected_table = excluded.projected_table, projected_count = excluded.projected_count, "
      "lag_count = excluded.lag_count, checked_at = excluded.checked_at, "
      "details_json = excluded.details_json, record_json = excluded.record_json, "
      "updated_at = datetime('now')"));
  // SQLite integers are signed 64-bit, so a count above INT64_MAX is held at that limit; a bare
  // cast would store it as a negative number.
  auto as_integer = [](std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
  };
  TAVRO_TRY_VOID(upsert.bind(1, r.run_id));
  TAVRO_TRY_VOID(upsert.bind(2, r.projection_id));
  TAVRO_TRY_VOID(upsert.bind(3, r.projection_name));
  TAVRO_TRY_VOID(upsert.bind(4, r.status));
  TAVRO_TRY_VOID(upsert.bind(5, r.source_table));
  TAVRO_TRY_VOID(upsert.bind(6, as_integer(r.source_count)));
  TAVRO_TRY_VOID(upsert.bind(7, r.projected_table));
  TAVRO_TRY_VOID(upsert.bind(8, as_integer(r.projected_count)));
  TAVRO_TRY_VOID(upsert.bind(9, as_integer(r.lag_count)));
  TAVRO_TRY_VOID(upsert.bind(10, r.checked_at));
  TAVRO_TRY_VOID(upsert.bind(11, stable_json(r.details)));
  TAVRO_TRY_VOID(upsert.bind(12, stable_json(r.serialize())));
  return upsert.run();
}

Result<std::vector<ProjectionFreshnessRecord>> projection_freshness_for_run(
    WorkspaceStore& store, std::string_view run_id) {
  // `decode_all` works by position: the record text must be column 0, and the key columns must
  // follow in the order of the names given below, or an error would name the wrong row.
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT record_json, run_id, projection_id FROM projection_freshness WHERE run_id = ?1 "
      "ORDER BY projection_name"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  return stored_rows::decode_all<ProjectionFreshnessRecord>(
      select, "projection_freshness", {"run_id", "projection_id"},
      [](std::string_view text) { return ProjectionFreshnessRecord::deserialize(text); });
}

}  // namespace tavro_optimizer_platform::workspace
