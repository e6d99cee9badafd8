/*
 * Checks a run's stored rows against each other and turns every broken rule into a violation in
 * one report. `run_invariant_counts` fills a struct of counts from the database,
 * `build_run_invariant_report` judges those counts without touching the store, and
 * `upsert_invariant_report` writes the result for `invariant_report_for_run` to read back. Tables
 * of pointers to members drive the counting, the rules and the summary, so most changes are a new
 * table entry rather than new control flow. A count must be filled by one of the two counting
 * tables before a rule or summary entry can rely on it.
 */
#include "tavro_optimizer_platform/workspace/read_models/invariant_report.hpp"

#include <string>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/workspace/read_models/stored_rows.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using C = RunInvariantCounts;
using Member = std::uint64_t C::*;

// A count that is the run's rows of a table of the same name (or of `table` when given).
struct TableCount {
  // Says which field of the counts receives the result, so one loop can fill them all.
  Member member;
  std::string_view table;
};

// The table is spelled out in every entry, even where it equals the field's name. The last entry
// is where they differ: `state_transitions` counts the rows of `optimizer_state_history`.
constexpr TableCount kTableCounts[] = {
    {&C::resolved_run_configs, "resolved_run_configs"},
    {&C::container_contract_snapshots, "container_contract_snapshots"},
    {&C::prompt_program_snapshots, "prompt_program_snapshots"},
    {&C::taskset_snapshots, "taskset_snapshots"},
    {&C::run_limits, "run_limits"},
    {&C::rendered_optimizer_states, "rendered_optimizer_states"},
    {&C::runtime_effects, "runtime_effects"},
    {&C::runtime_effect_admissions, "runtime_effect_admissions"},
    {&C::budget_reservations, "budget_reservations"},
    {&C::budget_commits, "budget_commits"},
    {&C::budget_releases, "budget_releases"},
    {&C::candidates, "candidates"},
    {&C::candidate_seed_rewards, "candidate_seed_rewards"},
    {&C::candidate_payloads, "candidate_payloads"},
    {&C::candidate_deltas, "candidate_deltas"},
    {&C::acceptance_decisions, "acceptance_decisions"},
    {&C::frontier_cells, "frontier_cells"},
    {&C::plan_links, "plan_links"},
    {&C::cache_profiles, "cache_profiles"},
    {&C::cache_accesses, "cache_accesses"},
    {&C::materializations, "materializations"},
    {&C::evaluation_cache, "evaluation_cache"},
    {&C::event_stream_events, "event_stream_events"},
    {&C::usage_ledger, "usage_ledger"},
    {&C::stopper_states, "stopper_states"},
    {&C::checkpoints, "checkpoints"},
    {&C::rollout_jobs, "rollout_jobs"},
    {&C::sensor_frames, "sensor_frames"},
    {&C::rollouts, "rollouts"},
    {&C::rollout_events, "rollout_events"},
    {&C::objective_sets, "objective_sets"},
    {&C::objectives, "objectives"},
    {&C::scores, "scores"},
    {&C::score_vectors, "score_vectors"},
    {&C::pareto_comparisons, "pareto_comparisons"},
    {&C::trace_annotations, "trace_annotations"},
    {&C::evidence_frames, "evidence_frames"},
    {&C::verifier_jobs, "verifier_jobs"},
    {&C::subagent_invocations, "subagent_invocations"},
    {&C::manifests, "manifests"},
    {&C::state_transitions, "optimizer_state_history"},
};

struct QueryCount {
  Member member;
  // Takes the run id as ?1, which may appear several times in the text, and must yield a single
  // number.
  FixedSql sql;
};

constexpr QueryCount kQueryCounts[] = {
    {&C::active_budget_reservations,
     "SELECT COUNT(*) FROM budget_reservations WHERE run_id = ?1 AND status IN ('reserved', "
     "'planned', 'active', 'leased', 'running')"},
    {&C::parented_candidates,
     "SELECT COUNT(*) FROM candidates WHERE run_id = ?1 AND parent_id IS NOT NULL"},
    {&C::train_frontier_candidates,
     "SELECT COUNT(*) FROM candidates WHERE run_id = ?1 AND train_reward IS NOT NULL AND "
     "train_reward = (SELECT MAX(train_reward) FROM candidates WHERE run_id = ?1 AND "
     "train_reward IS NOT NULL)"},
    {&C::evaluation_cache_expected,
     "SELECT COUNT(*) FROM (SELECT DISTINCT COALESCE(platform_cache_key, cache_key) AS cache_key "
     "FROM materializations WHERE run_id = ?1 AND COALESCE(platform_cache_key, cache_key) IS NOT "
     "NULL)"},
    {&C::cache_profile_access_total,
     "SELECT COALESCE(MAX(total_accesses), 0) FROM cache_profiles WHERE run_id = ?1"},
    {&C::usage_ledger_expected,
     "SELECT (SELECT COUNT(*) FROM sensor_frames WHERE run_id = ?1) + (SELECT COUNT(*) FROM "
     "event_stream_events WHERE run_id = ?1 AND event_type = 'proposer.completed')"},
    {&C::score_vector_sources,
     "SELECT COUNT(*) FROM (SELECT DISTINCT candidate_id, split, evaluation_stage FROM scores "
     "WHERE run_id = ?1)"},
    {&C::pareto_comparisons_expected,
     "SELECT COUNT(*) FROM (SELECT DISTINCT a.candidate_id, b.candidate_id FROM score_vectors a "
     "JOIN score_vectors b ON b.run_id = a.run_id AND b.candidate_id <> a.candidate_id AND "
     "b.split = 'train' AND b.evaluation_stage IN ('seed_full_train', 'candidate_full_train') "
     "AND b.selection_score IS NOT NULL WHERE a.run_id = ?1 AND a.split = 'train' AND "
     "a.evaluation_stage IN ('seed_full_train', 'candidate_full_train') AND a.selection_score "
     "IS NOT NULL)"},
    {&C::active_resource_leases,
     "SELECT COUNT(*) FROM resource_leases WHERE run_id = ?1 AND status = 'active'"},
};

// The summary's groups; every name is a field of the counts.
struct SummaryField {
  // Becomes the key in the summary's JSON, so changing it changes what readers of stored reports
  // find.
  std::string_view name;
  Member member;
};

constexpr SummaryField kSnapshots[] = {
    {"resolved_run_configs", &C::resolved_run_configs},
    {"container_contract_snapshots", &C::container_contract_snapshots},
    {"prompt_program_snapshots", &C::prompt_program_snapshots},
    {"taskset_snapshots", &C::taskset_snapshots},
    {"run_limits", &C::run_limits},
};
// `usage_ledger` stands beside `usage_ledger_expected` so that a reader can compare the two sides
// of that rule. `active_budget_reservations` is a part of `budget_reservations`, not an addition
// to it.
constexpr SummaryField kRuntime[] = {
    {"runtime_effects", &C::runtime_effects},
    {"runtime_effect_admissions", &C::runtime_effect_admissions},
    {"budget_reservations", &C::budget_reservations},
    {"budget_commits", &C::budget_commits},
    {"budget_releases", &C::budget_releases},
    {"active_budget_reservations", &C::active_budget_reservations},
    {"rendered_optimizer_states", &C::rendered_optimizer_states},
    {"event_stream_events", &C::event_stream_events},
    {"usage_ledger", &C::usage_ledger},
    {"usage_ledger_expected", &C::usage_ledger_expected},
    {"stopper_states", &C::stopper_states},
    {"checkpoints", &C::checkpoints},
    {"state_transitions", &C::state_transitions},
};
// `train_frontier_candidates` and `frontier_cells` are the two sides of one equality rule, as are
// `parented_candidates` and `candidate_deltas`.
constexpr SummaryField kCandidates[] = {
    {"candidates", &C::candidates},
    {"parented_candidates", &C::parented_candidates},
    {"train_frontier_candidates", &C::train_frontier_candidates},
    {"candidate_seed_rewards", &C::candidate_seed_rewards},
    {"candidate_payloads", &C::candidate_payloads},
    {"candidate_deltas", &C::candidate_deltas},
    {"acceptance_decisions", &C::acceptance_decisions},
    {"frontier_cells", &C::frontier_cells},
    {"plan_links", &C::plan_links},
};
// `cache_profile_access_total` is a number stored in a profile row, while `cache_accesses` counts
// the access rows themselves; the cache rule needs them equal.
constexpr SummaryField kEvaluation[] = {
    {"cache_profiles", &C::cache_profiles},
    {"cache_accesses", &C::cache_accesses},
    {"materializations", &C::materializations},
    {"evaluation_cache", &C::evaluation_cache},
    {"evaluation_cache_expected", &C::evaluation_cache_expected},
    {"cache_profile_access_total", &C::cache_profile_access_total},
    {"sensor_frames", &C::sensor_frames},
    {"rollout_jobs", &C::rollout_jobs},
    {"rollouts", &C::rollouts},
    {"rollout_events", &C::rollout_events},
};
// `score_vector_sources` is the number of distinct candidate, split and stage groups among the
// scores, which is what `score_vectors` is held to.
constexpr SummaryField kObjectives[] = {
    {"objective_sets", &C::objective_sets},
    {"objectives", &C::objectives},
    {"scores", &C::scores},
    {"score_vector_sources", &C::score_vector_sources},
    {"score_vectors", &C::score_vectors},
    {"pareto_comparisons", &C::pareto_comparisons},
};
constexpr SummaryField kEvidence[] = {
    {"trace_annotations", &C::trace_annotations},
    {"evidence_frames", &C::evidence_frames},
    {"verifier_jobs", &C::verifier_jobs},
    {"subagent_invocations", &C::subagent_invocations},
    {"manifests", &C::manifests},
};

// Reads each count through its member pointer. Zero counts are written too, so a group has the
// same keys for every run.
Json group(const C& counts, std::span<const SummaryField> fields) {
  Json out = Json::object();
  for (const SummaryField& f : fields) out[std::string(f.name)] = counts.*f.member;
  return out;
}

// The state is copied as given, terminal or not. The summary holds counts only; whether any of
// them breaks a rule is told by the violations.
Json summary_of(std::string_view state, const C& counts) {
  Json out = Json::object();
  out["state"] = state;
  out["snapshots"] = group(counts, kSnapshots);
  out["runtime"] = group(counts, kRuntime);
  out["candidates"] = group(counts, kCandidates);
  out["evaluation"] = group(counts, kEvaluation);
  out["objectives"] = group(counts, kObjectives);
  out["evidence"] = group(counts, kEvidence);
  return out;
}

// A count rule. `source` null stands for the run row itself (count 1).
struct CountRule {
  std::string_view invariant_id;
  // Equal rules fire on a surplus as well as on a shortage; cover rules accept a surplus.
  bool equal;  // else: the derived count must cover the source count
  std::string_view source_label;
  // Must be tested for null before use, unlike `derived`, which every entry sets.
  Member source;
  std::string_view derived_label;
  Member derived;
};

// The rules compare totals and not individual rows. With 4 candidates of which 3 have a parent,
// there must be exactly 4 payloads, 3 deltas and 4 acceptance decisions, and at least 4 plan
// links. A run with no rows at all breaks only the first two rules, whose source is the run
// itself; elsewhere 0 meets 0. A run without a cache profile has an access total of 0, so a single
// access row then breaks the cache rule.
constexpr CountRule kCountRules[] = {
    {"run_has_resolved_config", false, "optimization_runs", nullptr, "resolved_run_configs",
     &C::resolved_run_configs},
    {"run_has_run_limits", false, "optimization_runs", nullptr, "run_limits", &C::run_limits},
    {"runtime_effect_admissions_match_runtime_effects", true, "runtime_effects",
     &C::runtime_effects, "runtime_effect_admissions", &C::runtime_effect_admissions},
    {"budget_releases_match_budget_commits", true, "budget_commits", &C::budget_commits,
     "budget_releases", &C::budget_releases},
    {"candidate_payloads_match_candidates", true, "candidates", &C::candidates,
     "candidate_payloads", &C::candidate_payloads},
    {"candidate_deltas_match_parented_candidates", true, "candidates.parent_id",
     &C::parented_candidates, "candidate_deltas", &C::candidate_deltas},
    {"acceptance_decisions_match_candidates", true, "candidates", &C::candidates,
     "acceptance_decisions", &C::acceptance_decisions},
    {"plan_links_cover_candidates", false, "candidates", &C::candidates, "plan_links",
     &C::plan_links},
    {"cache_accesses_match_cache_profile_total", true, "cache_profile.total_accesses",
     &C::cache_profile_access_total, "cache_accesses", &C::cache_accesses},
    {"candidate_seed_rewards_match_sensor_frames", true, "sensor_frames", &C::sensor_frames,
     "candidate_seed_rewards", &C::candidate_seed_rewards},
    {"materializations_match_sensor_frames", true, "sensor_frames", &C::sensor_frames,
     "materializations", &C::materializations},
    {"evaluation_cache_matches_materialization_cache_keys", true,
     "materializations.distinct_cache_key", &C::evaluation_cache_expected, "evaluation_cache",
     &C::evaluation_cache},
    {"event_stream_events_cover_state_transitions", false, "optimizer_state_history",
     &C::state_transitions, "event_stream_events", &C::event_stream_events},
    {"rendered_states_match_state_transitions", true, "optimizer_state_history",
     &C::state_transitions, "rendered_optimizer_states", &C::rendered_optimizer_states},
    {"usage_ledger_matches_external_calls", true, "sensor_frames_plus_proposer_events",
     &C::usage_ledger_expected, "usage_ledger", &C::usage_ledger},
    {"frontier_cells_match_train_frontier", true, "candidates.train_reward.max",
     &C::train_frontier_candidates, "frontier_cells", &C::frontier_cells},
    {"rollout_jobs_match_sensor_frames", true, "sensor_frames", &C::sensor_frames, "rollout_jobs",
     &C::rollout_jobs},
    {"rollouts_match_sensor_frames", true, "sensor_frames", &C::sensor_frames, "rollouts",
     &C::rollouts},
    {"rollout_events_cover_rollouts", false, "rollouts", &C::rollouts, "rollout_events",
     &C::rollout_events},
    {"scores_cover_sensor_frames", false, "sensor_frames", &C::sensor_frames, "scores",
     &C::scores},
    {"score_vectors_match_score_groups", true, "distinct_score_candidate_split_stage",
     &C::score_vector_sources, "score_vectors", &C::score_vectors},
    {"trace_annotations_match_sensor_frames", true, "sensor_frames", &C::sensor_frames,
     "trace_annotations", &C::trace_annotations},
    {"evidence_frames_cover_sensor_frames", false, "sensor_frames", &C::sensor_frames,
     "evidence_frames", &C::evidence_frames},
    {"verifier_jobs_match_sensor_frames", true, "sensor_frames", &C::sensor_frames,
     "verifier_jobs", &C::verifier_jobs},
    {"subagent_invocations_match_sensor_frames", true, "sensor_frames", &C::sensor_frames,
     "subagent_invocations", &C::subagent_invocations},
};

// A terminal rule; `count` null means the rule names no count (only the state).
struct TerminalRule {
  std::string_view invariant_id;
  std::string_view subject_type;
  std::string_view message;
  std::string_view repair_hint;
  // The key under which the count appears in the violation's details; not used when `count` is
  // null.
  std::string_view count_key;
  Member count;
  // Read by the loop over the presence rules only. The release rules are tested for a count above
  // zero.
  std::uint64_t at_least;  // fires below this; 0 for the "must be zero" rules
};

// Every entry must name a count, since the loop over this table reads it without a null test. The
// taskset rule asks for 2 rows, for train and heldout, so a run with a single taskset snapshot
// breaks it.
constexpr TerminalRule kTerminalPresence[] = {
    {"terminal_run_has_container_contract_snapshot", "optimization_runs",
     "terminal runs must record the validated container contract snapshot",
     "rebuild the contract snapshot from /metadata evidence", "container_contract_snapshots",
     &C::container_contract_snapshots, 1},
    {"terminal_run_has_prompt_program_snapshot", "optimization_runs",
     "terminal runs must record the prompt program snapshot",
     "rebuild the prompt program snapshot from /program", "prompt_program_snapshots",
     &C::prompt_program_snapshots, 1},
    {"terminal_run_has_taskset_snapshots", "optimization_runs",
     "terminal runs must record train and heldout taskset snapshots",
     "rebuild taskset snapshots from requested splits, task ids, and tasks", "taskset_snapshots",
     &C::taskset_snapshots, 2},
    {"terminal_run_has_objective_set", "optimization_runs",
     "terminal runs must declare the objective set used for evaluation",
     "rebuild the objective set from the prompt program and run config", "objective_sets",
     &C::objective_sets, 1},
    {"terminal_run_has_cache_profile", "optimization_runs",
     "terminal runs must have a cache profile row",
     "import or rewrite the cache profile for this run", "cache_profiles", &C::cache_profiles, 1},
    {"terminal_run_has_event_stream", "optimization_runs",
     "terminal runs must have event stream rows",
     "import or rewrite the event stream rows for this run", "event_stream_events",
     &C::event_stream_events, 1},
    {"terminal_run_has_usage_ledger", "optimization_runs",
     "terminal runs must have usage ledger rows",
     "rebuild usage ledger rows from rollout sensors and proposer events", "usage_ledger",
     &C::usage_ledger, 1},
    {"terminal_run_has_stopper_state", "optimization_runs",
     "terminal runs must have stopper/budget state rows",
     "rebuild stopper state rows from run budget snapshots", "stopper_states", &C::stopper_states,
     1},
    {"terminal_run_has_checkpoint", "optimization_runs", "terminal runs must have checkpoint rows",
     "rebuild checkpoint rows from run snapshots", "checkpoints", &C::checkpoints, 1},
    {"terminal_run_has_manifest", "optimization_runs",
     "terminal runs must have a result manifest row",
     "import or rewrite the result manifest for this run", "manifests", &C::manifests, 1},
};

// These work the other way round from the presence rules: one row that is still active is enough
// to break them. The budget count takes in every status its query lists, from 'reserved' to
// 'running'.
constexpr TerminalRule kTerminalReleases[] = {
    {"terminal_run_releases_resource_leases", "resource_leases",
     "terminal runs must not have active resource leases",
     "release or expire active resource leases for this run", "active_resource_leases",
     &C::active_resource_leases, 0},
    {"terminal_run_releases_budget_reservations", "budget_reservations",
     "terminal runs must not have active budget reservations",
     "commit, release, fail, or cancel active budget reservations for this run",
     "active_budget_reservations", &C::active_budget_reservations, 0},
};

// The comparison is exact, so a state in another case or spelling counts as not terminal and skips
// the terminal rules.
bool is_terminal_state(std::string_view state) {
  return state == "completed" || state == "failed" || state == "cancelled";
}

// The subject id is the run id even where the subject type names another table, because the rule
// speaks of the run's rows as a group and not of one of them.
InvariantViolation run_violation(std::string_view run_id, std::string_view state,
                                 const TerminalRule& rule, const C& counts) {
  Json details = Json::object();
  details["state"] = state;
  // Without a count the details hold the state alone.
  if (rule.count != nullptr) details[std::string(rule.count_key)] = counts.*rule.count;
  return InvariantViolation::make({.run_id = run_id,
                                   .invariant_id = rule.invariant_id,
                                   .severity = "error",
                                   .subject_type = rule.subject_type,
                                   .subject_id = run_id,
                                   .message = std::string(rule.message),
                                   .repair_hint = std::string(rule.repair_hint),
                                   .details = std::move(details)});
}

void add_objective_rules(std::string_view run_id, const C& counts,
                         std::vector<InvariantViolation>& out) {
  // A run that has scored nothing owes no objectives. Once there is one score, both rules below
  // apply, whatever the run's state, and both can fire together.
  if (counts.scores == 0) return;
  auto rule = [&](std::string_view id, std::string_view subject, std::string_view count_key,
                  std::string_view message, std::string_view hint) {
    Json details = Json::object();
    details["scores"] = counts.scores;
    // Written as a plain 0 because the lambda is called only after the count was found to be zero.
    // The subject type stays "scores" and the subject id names the empty table.
    details[std::string(count_key)] = 0;
    out.push_back(InvariantViolation::make({.run_id = run_id,
                                            .invariant_id = id,
                                            .severity = "error",
                                            .subject_type = "scores",
                                            .subject_id = subject,
                                            .message = std::string(message),
                                            .repair_hint = std::string(hint),
                                            .details = std::move(details)}));
  };
  if (counts.objectives == 0)
    rule("scores_have_objectives", "objectives", "objectives",
         "score rows require at least one objective row",
         "rebuild objective rows from sensor frames");
  if (counts.objective_sets == 0)
    rule("scores_have_objective_set", "objective_sets", "objective_sets",
         "score rows require a declared objective set row",
         "rebuild the run objective set from the prompt program and objective config");
}

void add_terminal_rules(std::string_view run_id, std::string_view state,
                        std::optional<std::string_view> best_candidate_id, const C& counts,
                        std::vector<InvariantViolation>& out) {
  // A run that is still going may lack these rows or hold leases and reservations, so nothing
  // below applies to it yet.
  if (!is_terminal_state(state)) return;
  for (const TerminalRule& rule : kTerminalPresence)
    if (counts.*rule.count < rule.at_least) out.push_back(run_violation(run_id, state, rule, counts));
  // Asked of completed runs only; failed and cancelled runs may end without a best candidate. An
  // id that is present but blank counts as absent.
  if (state == "completed" && (!best_candidate_id || is_blank(*best_candidate_id))) {
    // Kept out of the presence table because it has no count for that loop to read. The null count
    // also makes `run_violation` leave out the count key.
    const TerminalRule rule{"completed_run_has_best_candidate", "optimization_runs",
                            "completed runs must record a best candidate id",
                            "repair the final selection and manifest import", "", nullptr, 0};
    out.push_back(run_violation(run_id, state, rule, counts));
  }
  // A count of 0 passes; the number still active goes into the details.
  for (const TerminalRule& rule : kTerminalReleases)
    if (counts.*rule.count > 0) out.push_back(run_violation(run_id, state, rule, counts));
}

// A reference no reader can resolve fails that reader; a row only the run's end reads again
// would otherwise keep it unnoticed.
void add_object_rules(std::string_view run_id, std::span<const CandidateObjectFault> faults,
                      std::vector<InvariantViolation>& out) {
  // One violation is made for each fault, in the order given, whatever the run's state.
  for (const CandidateObjectFault& fault : faults) {
    // Any kind other than the first two is reported as "row_unreadable", so a new kind would need
    // its own branch here to be told apart.
    const char* kind = fault.kind == CandidateObjectFault::Kind::Missing      ? "missing"
                       : fault.kind == CandidateObjectFault::Kind::Unreadable ? "unreadable"
                                                                             : "row_unreadable";
    Json details = Json::object();
    details["row"] = fault.row;
    details["digest"] = fault.digest;
    details["fault"] = kind;
    // A fault with a digest is about the object, which becomes the subject. An empty digest means
    // no object can be named, so the row becomes the subject instead.
    out.push_back(InvariantViolation::make(
        {.run_id = run_id,
         .invariant_id = "candidate_object_references_resolve",
         .severity = "error",
         .subject_type = fault.digest.empty() ? "candidate_object_rows" : "candidate_objects",
         .subject_id = fault.digest.empty() ? std::string_view(fault.row)
                                            : std::string_view(fault.digest),
         .message = fault.message,
         .repair_hint = std::string("restore the workspace database from a copy that holds the "
                                    "object, or rerun the run"),
         .details = std::move(details)}));
  }
}

}  // namespace

// The first query that fails ends the count, and no partly filled struct is returned. No
// transaction is opened here, so a caller that needs all counts from one moment must hold one
// around the call.
Result<RunInvariantCounts> run_invariant_counts(WorkspaceStore& store, std::string_view run_id) {
  RunInvariantCounts counts;
  for (const TableCount& c : kTableCounts)
    counts.*c.member = TAVRO_TRY(store.count_where(c.table, run_id));
  for (const QueryCount& c : kQueryCounts)
    counts.*c.member = TAVRO_TRY(store.count_run_query(c.sql, run_id));
  return counts;
}

// Works from its arguments alone: the time, the counts and the object faults all come from the
// caller, so equal input is judged by equal rules without a database.
InvariantReport build_run_invariant_report(std::string_view run_id, std::string_view state,
                                           std::optional<std::string_view> best_candidate_id,
                                           const RunInvariantCounts& counts,
                                           std::string_view checked_at,
                                           std::span<const CandidateObjectFault> object_faults) {
  std::vector<InvariantViolation> violations;
  for (const CountRule& rule : kCountRules) {
    // A null source means the run row itself. With no resolved config the cover rule compares 0
    // with 1 and fires; with two it passes.
    const std::uint64_t source = rule.source != nullptr ? counts.*rule.source : 1;
    const std::uint64_t derived = counts.*rule.derived;
    // For a source of 4, a derived count of 5 breaks an equal rule but satisfies a cover rule,
    // while 3 breaks both.
    const bool fires = rule.equal ? derived != source : derived < source;
    if (!fires) continue;
    violations.push_back(InvariantViolation::count_mismatch(
        run_id, rule.invariant_id, "error", rule.source_label, rule.derived_label,
        rule.equal ? "equal" : "cover", source, derived));
  }
  // The helpers only append, so count mismatches come first, then objective, terminal and object
  // violations.
  add_objective_rules(run_id, counts, violations);
  add_terminal_rules(run_id, state, best_candidate_id, counts, violations);
  add_object_rules(run_id, object_faults, violations);
  return InvariantReport::make(run_id, checked_at, std::move(violations),
                               summary_of(state, counts));
}

// Replaces what is stored under the report's run and id. No transaction is begun here: an error
// part way returns with the earlier statements already run, so a caller that needs all or nothing
// must hold a transaction around the call.
Result<void> upsert_invariant_report(WorkspaceStore& store, const InvariantReport& report) {
  SqliteConnection& db = store.connection();
  {
    // An upsert alone would leave rows behind when the new report has fewer violations. If the
    // stored report had three and this one has one, the three go first and one is written.
    auto remove = TAVRO_TRY(
        db.prepare("DELETE FROM invariant_violations WHERE run_id = ?1 AND report_id = ?2"));
    TAVRO_TRY_VOID(remove.bind(1, report.run_id));
    TAVRO_TRY_VOID(remove.bind(2, report.report_id));
    TAVRO_TRY_VOID(remove.run());
  }
  {
    // The conflict clause lets a report be saved again under the same id. `updated_at` comes from
    // the database's clock, while `checked_at` is the time the report carries.
    auto upsert = TAVRO_TRY(db.prepare(
        "INSERT INTO invariant_reports (run_id, report_id, status, violation_count, checked_at, "
        "summary_json, report_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
        "datetime('now')) ON CONFLICT(run_id, report_id) DO UPDATE SET status = excluded.status, "
        "violation_count = excluded.violation_count, checked_at = excluded.checked_at, "
        "summary_json = excluded.summary_json, report_json = excluded.report_json, "
        "updated_at = datetime('now')"));
    TAVRO_TRY_VOID(upsert.bind(1, report.run_id));
    TAVRO_TRY_VOID(upsert.bind(2, report.report_id));
    TAVRO_TRY_VOID(upsert.bind(3, report.status));
    TAVRO_TRY_VOID(upsert.bind(4, static_cast<std::int64_t>(report.violations.size())));
    TAVRO_TRY_VOID(upsert.bind(5, report.checked_at));
    TAVRO_TRY_VOID(upsert.bind(6, stable_json(report.summary)));
    // This column holds the whole report and is what `invariant_report_for_run` decodes. The other
    // columns repeat parts of it for queries, so all must be written from the same report.
    TAVRO_TRY_VOID(upsert.bind(7, stable_json(report.serialize())));
    TAVRO_TRY_VOID(upsert.run());
  }
  // Prepared once and run for each violation. The old rows are already gone, so two violations of
  // this report with the same id meet in the conflict clause, and the later one stays.
  auto upsert = TAVRO_TRY(db.prepare(
      "INSERT INTO invariant_violations (run_id, report_id, violation_id, invariant_id, severity, "
      "subject_type, subject_id, message, repair_hint, details_json, violation_json, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, datetime('now')) "
      "ON CONFLICT(run_id, report_id, violation_id) DO UPDATE SET "
      "invariant_id = excluded.invariant_id, severity = excluded.severity, "
      "subject_type = excluded.subject_type, subject_id = excluded.subject_id, "
      "message = excluded.message, repair_hint = excluded.repair_hint, "
      "details_json = excluded.details_json, violation_json = excluded.violation_json, "
      "updated_at = datetime('now')"));
  for (const InvariantViolation& v : report.violations) {
    // SQLite refuses new bindings on a statement that has been run and not reset, so this comes
    // before the binds on every pass.
    TAVRO_TRY_VOID(upsert.reset());
    TAVRO_TRY_VOID(upsert.bind(1, v.run_id));
    TAVRO_TRY_VOID(upsert.bind(2, report.report_id));
    TAVRO_TRY_VOID(upsert.bind(3, v.violation_id));
    TAVRO_TRY_VOID(upsert.bind(4, v.invariant_id));
    TAVRO_TRY_VOID(upsert.bind(5, v.severity));
    TAVRO_TRY_VOID(upsert.bind(6, v.subject_type));
    TAVRO_TRY_VOID(upsert.bind(7, v.subject_id));
    TAVRO_TRY_VOID(upsert.bind(8, v.message));
    // Null has to be bound explicitly: SQLite's reset keeps earlier bindings, and skipping this
    // one could store the previous violation's hint with this violation.
    TAVRO_TRY_VOID(v.repair_hint ? upsert.bind(9, *v.repair_hint) : upsert.bind_null(9));
    TAVRO_TRY_VOID(upsert.bind(10, stable_json(v.details)));
    TAVRO_TRY_VOID(upsert.bind(11, stable_json(v.serialize())));
    TAVRO_TRY_VOID(upsert.run());
  }
  return {};
}

Result<std::optional<InvariantReport>> invariant_report_for_run(WorkspaceStore& store,
                                                                std::string_view run_id) {
  // The newest report is the one whose `checked_at` sorts last, so the times must be written in a
  // form whose order is the order of time. The two key columns are there to name the row if its
  // JSON does not decode.
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT report_json, run_id, report_id FROM invariant_reports WHERE run_id = ?1 "
      "ORDER BY checked_at DESC LIMIT 1"));
  TAVRO_TRY_VOID(select.bind(1, run_id));
  // A run that was never checked gives an empty optional and not an error, which keeps it apart
  // from a stored report that cannot be read.
  if (!TAVRO_TRY(select.step())) return std::optional<InvariantReport>();
  return std::optional<InvariantReport>(TAVRO_TRY(stored_rows::decode_row(
      select, "invariant_reports", {"run_id", "report_id"},
      [](std::string_view text) { return InvariantReport::deserialize(text); })));
}

}  // namespace tavro_optimizer_platform::workspace
