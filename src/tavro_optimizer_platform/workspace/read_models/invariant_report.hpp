// The run invariant report: a workspace database's self-audit of one run. From 49 row counts
// it decides which consistency rules between the run's primary and derived records hold; each
// broken rule is a violation with a message, a repair hint and its details.
//
// Reports are derived records: one per run (the id depends on the run id only), rebuilt from
// counts by the health refresh and never edited. Storing a report deletes the violations of
// its previous version first, so a rule that no longer fires leaves no row behind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/ledger/invariants.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

using invariants::InvariantReport;
using invariants::InvariantViolation;

// The pseudo run that stands for the workspace as a whole in the health tables.
inline constexpr std::string_view kWorkspaceRunId = "__workspace__";

// The row counts of one run behind its invariant report and its freshness records.
struct RunInvariantCounts {
  std::uint64_t resolved_run_configs = 0;
  std::uint64_t container_contract_snapshots = 0;
  std::uint64_t prompt_program_snapshots = 0;
  std::uint64_t taskset_snapshots = 0;
  std::uint64_t run_limits = 0;
  std::uint64_t rendered_optimizer_states = 0;
  std::uint64_t runtime_effects = 0;
  std::uint64_t runtime_effect_admissions = 0;
  std::uint64_t budget_reservations = 0;
  std::uint64_t budget_commits = 0;
  std::uint64_t budget_releases = 0;
  std::uint64_t active_budget_reservations = 0;
  std::uint64_t candidates = 0;
  std::uint64_t parented_candidates = 0;
  std::uint64_t train_frontier_candidates = 0;  // candidates sharing the best train reward
  std::uint64_t candidate_seed_rewards = 0;
  std::uint64_t candidate_payloads = 0;
  std::uint64_t candidate_deltas = 0;
  std::uint64_t acceptance_decisions = 0;
  std::uint64_t frontier_cells = 0;  // every status
  std::uint64_t plan_links = 0;
  std::uint64_t cache_profiles = 0;
  std::uint64_t cache_accesses = 0;
  std::uint64_t materializations = 0;
  std::uint64_t evaluation_cache = 0;
  std::uint64_t evaluation_cache_expected = 0;  // distinct effective cache keys
  std::uint64_t cache_profile_access_total = 0;
  std::uint64_t event_stream_events = 0;
  std::uint64_t usage_ledger = 0;
  std::uint64_t usage_ledger_expected = 0;  // sensor frames plus "proposer.completed" events
  std::uint64_t stopper_states = 0;
  std::uint64_t checkpoints = 0;
  std::uint64_t rollout_jobs = 0;
  std::uint64_t sensor_frames = 0;
  std::uint64_t rollouts = 0;
  std::uint64_t rollout_events = 0;
  std::uint64_t objective_sets = 0;
  std::uint64_t objectives = 0;
  std::uint64_t scores = 0;
  std::uint64_t score_vector_sources = 0;  // distinct (candidate, split, stage) of scores
  std::uint64_t score_vectors = 0;
  std::uint64_t pareto_comparisons = 0;
  // Ordered pairs of distinct candidates among the train full-train vectors with a selection
  // score: the comparisons the candidate registry writer makes of them.
  std::uint64_t pareto_comparisons_expected = 0;
  std::uint64_t trace_annotations = 0;
  std::uint64_t evidence_frames = 0;
  std::uint64_t verifier_jobs = 0;
  std::uint64_t subagent_invocations = 0;
  std::uint64_t manifests = 0;
  std::uint64_t state_transitions = 0;  // rows of optimizer_state_history
  std::uint64_t active_resource_leases = 0;

  bool operator==(const RunInvariantCounts&) const = default;
};

// The counts of the run, one query per field bound to the run id. Reads only.
Result<RunInvariantCounts> run_invariant_counts(WorkspaceStore& store, std::string_view run_id);

// The report of a run in `state` (its `optimization_runs.state`) with `best_candidate_id`.
// Every violation has severity "error", so the status is "pass" or "fail". After the rules on
// counts, each of `object_faults` (the run's candidate object references that do not resolve,
// `WorkspaceStore::candidate_object_faults`) is a violation "candidate_object_references_resolve"
// of its own. Pure.
InvariantReport build_run_invariant_report(
    std::string_view run_id, std::string_view state,
    std::optional<std::string_view> best_candidate_id, const RunInvariantCounts& counts,
    std::string_view checked_at, std::span<const CandidateObjectFault> object_faults = {});

// Deletes the report's old violation rows, upserts the report row, then upserts each
// violation, each statement committed by itself; the first failure ends it. Writes.
Result<void> upsert_invariant_report(WorkspaceStore& store, const InvariantReport& report);

// The run's newest stored report by check time, or none. A stored text that does not read
// fails naming its row. Reads only.
Result<std::optional<InvariantReport>> invariant_report_for_run(WorkspaceStore& store,
                                                                std::string_view run_id);

}  // namespace tavro_optimizer_platform::workspace
