// Planning one proposer round: the proposer request (everything the round will need, stored in
// the job payload and hashed into the request-cache key), its documents, the dispatch payload
// and the planned runtime effect, and the details that announce the round. Nothing here
// changes the run state; only the hand-over of the plan to the effect planner writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/executor/dispatch_payload.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/run/step_resources.hpp"
#include "tavro_gepa/runtime/effect_planning.hpp"
#include "tavro_optimizer_platform/config/runtime_effect_budget_estimate.hpp"

namespace tavro_gepa {

inline constexpr std::string_view kProposerCacheProfile = "gepa_proposer";
inline constexpr std::string_view kProposerCacheNamespaceSuffix = ":proposer.codex";

// "generation_" and the generation, zero-padded to at least three digits.
std::string generation_label(std::uint64_t generation);
// <run dir>/proposer_workspaces/generation_NNN; only named, never created here.
std::filesystem::path proposer_workspace_dir(const std::filesystem::path& run_dir,
                                             std::uint64_t generation);

// The "gepa_task_pools.v1" document of the step's pools; the heldout pool is written empty.
Json proposer_task_pools_document(const GepaStepResources& resources);
// The "gepa_frontier_summary.v1" document; fails where the frontier report fails.
tavro_optimizer_platform::Result<Json> proposer_frontier_summary(
    std::span<const CandidateRecord> candidates, std::span<const Json> train_rows,
    std::optional<std::size_t> best_index);
// Candidates with a minibatch reward, no train reward and a status that is not a full-train or
// accepted one, in registry order.
Json proposer_minibatch_failures(std::span<const CandidateRecord> candidates);
// Every "rollout_trace_payload" reference of every frame of every candidate, duplicates kept.
Json proposer_rollout_trace_artifact_refs(std::span<const CandidateRecord> candidates);
// References of the run evidence files that exist (frontier, registry, normalized feed,
// workspace database); an existing file that cannot be read fails. The workspace database
// changes at every step, so its reference is made without reading it: its digest is the SHA-256
// of what identifies its content at the time of reference, the run's checkpoint sequence
// `state_sequence` (which every step that writes the database advances) with the byte counts of
// the file and of its write-ahead log, and its byte count the file's.
tavro_optimizer_platform::Result<Json> proposer_merge_evidence_artifacts(
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths, std::uint64_t state_sequence);

// The proposer request for the parent at `parent_index`; candidate records go in without
// their heldout-split frames. Invariant error when the index is
// outside the registry; an I/O error when a path it writes is not valid UTF-8.
tavro_optimizer_platform::Result<Json> build_proposer_request(const GepaRunContext& context,
                                                               const GepaStepResources& resources,
                                                               std::size_t parent_index,
                                                               const GepaRunState& state);

// The request as the cache key and the idempotency key see it: without the references of the
// live workspace database and the normalized event feed, whose digests change at every step,
// so that planning the same round again finds the job planned the first time.
Json proposer_request_identity(const Json& request);

// Everything handed to the runtime-effect planner for one proposer round.
struct ProposerJobPlan {
  Json request;
  std::string cache_namespace;
  std::string cache_key;  // also the idempotency key
  Json cache_metadata;
  Json dispatch_payload;  // "gepa_runtime_job.v1", dispatch kind "proposer"
  std::string run_id;
  std::string effect_kind = "candidate_proposal";
  std::string lane = "proposer";
  std::string subject_type = "generation";
  std::string subject_id;  // generation_NNN
  std::string job_kind = "proposer";
  std::string parent_candidate_id;
  Json effect_payload;
  Json effect_metadata;
  tavro_optimizer_platform::RuntimeEffectBudgetEstimate budget_estimate;
};

// The whole plan of the round; fails as `build_proposer_request` does. Writes nothing.
tavro_optimizer_platform::Result<ProposerJobPlan> build_proposer_job_plan(
    const GepaRunContext& context, const GepaStepResources& resources, std::size_t parent_index,
    const GepaRunState& state);

// Plans the round's proposer job through the runtime-effect gate (budget reservation and the
// pending job) and returns the queued effect. Planning the same round again (a re-run after a
// failed step) finds the job planned the first time. Neither persists nor emits.
// The request is written as text: each candidate's part, and its items of the trace reference
// list, come from the context's `proposer_candidate_texts`, made again only for a candidate
// whose registry item changed, so no tree of every candidate or of every frame's reference is
// built, hashed and freed each generation. The stored payload and
// the key are byte for byte those of `build_proposer_job_plan`; the returned job's payload holds
// null for the request.
tavro_optimizer_platform::Result<QueuedRuntimeEffect> plan_proposer_runtime_job(
    GepaRunContext& context, const GepaStepResources& resources, std::size_t parent_index,
    const GepaRunState& state,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// The object announcing the round on the run transition into "proposing". Cannot fail.
Json proposer_started_details(const GepaRunContext& context,
                              std::span<const CandidateRecord> candidates,
                              std::uint64_t generation, std::string_view parent_candidate_id,
                              const Json& parent_selection, const std::filesystem::path& run_dir);

}  // namespace tavro_gepa
