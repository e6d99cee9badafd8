// The parts of a rendered optimizer state (the snapshot of a run stored beside every state
// transition) that are read from the workspace, and the reader of the newest one. Everything
// here reads only (but the connection's temporary counts, below); the rendering of a
// transition and its write are the transition writer's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/ledger/run_snapshots.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

using runtime_records::RenderedOptimizerStateRecord;

// "none" for the terminal states, "operator_pause" for "paused"; otherwise "waiting_for_jobs"
// while jobs are open, else "waiting_for_effects" while effects are open, else "none".
std::string_view rendered_block_status(std::string_view run_state, std::uint64_t active_effects,
                                       std::uint64_t active_jobs);
// "success", "failed" or "cancelled" for the three terminal states, else none.
std::optional<std::string_view> rendered_terminal_status(std::string_view run_state);

// Runtime effects not yet finished, and optimizer plus rollout jobs not yet finished. This and
// the queue counts read counts the connection keeps in temporary tables (kept up to date by
// temporary triggers on the counted tables, counted again after another connection's commit),
// so they cost what the counts hold, not the run's rows; they write only those temporary tables.
struct RenderedActiveCounts {
  std::uint64_t effects = 0;
  std::uint64_t jobs = 0;
};
Result<RenderedActiveCounts> rendered_active_counts(WorkspaceStore& store,
                                                    std::string_view run_id);

// The best candidate of a rendered state: the transition details' "best_candidate_id" when it
// is a string (even empty), else the run's stored best candidate when not blank, else the
// candidate with the highest train reward (ties: latest update, then greatest id), else none.
// Both stored reads are made whatever the details say, so their errors always surface.
Result<std::optional<std::string>> rendered_best_candidate_id(WorkspaceStore& store,
                                                              std::string_view run_id,
                                                              const JsonObject& details);

// Frontier cells that are not removed; while there are none, every candidate with a train
// reward.
Result<std::uint64_t> frontier_size(WorkspaceStore& store, std::string_view run_id);

// The queue counts object: optimizer jobs, rollout jobs, runtime effects and budget
// reservations broken down by their columns, with the two active counts beside them.
Result<Json> rendered_queue_counts(WorkspaceStore& store, std::string_view run_id,
                                   const RenderedActiveCounts& active);

// The run's row counts of artifact_refs, trace_annotations, evidence_frames, verifier_jobs,
// subagent_invocations, invariant_violations and manifests, under those names, read from the
// connection's kept counts as the active and queue counts are.
Result<Json> rendered_evidence_status(WorkspaceStore& store, std::string_view run_id);

// The active counts, the queue counts and the evidence status together, from one read of the
// kept counts: what the three functions above give.
struct RenderedCounts {
  RenderedActiveCounts active;
  Json queues;
  Json evidence;
};
Result<RenderedCounts> rendered_counts(WorkspaceStore& store, std::string_view run_id);

// The JSON form of the run's budget ledger snapshot; fails as the snapshot does (a run without
// run limits) and with a JSON error when the snapshot has no JSON form.
Result<Json> rendered_budget_status(WorkspaceStore& store, std::string_view run_id,
                                    const Env& env = Env::process());

// The run's rendered state with the highest sequence number, or none. A stored text that does
// not read fails naming its row.
Result<std::optional<RenderedOptimizerStateRecord>> latest_rendered_state(
    WorkspaceStore& store, std::string_view run_id);

}  // namespace tavro_optimizer_platform::workspace
