// What follows from the staleness decision on an evaluate item: accepting it (with the reason
// recorded on its candidates), discarding it, or asking the staleness reviewer and acting on
// its verdict (a patch registers the patched candidate and queues its minibatch evaluation).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "tavro_gepa/pipeline/pipeline_services.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"

namespace tavro_gepa {

enum class StalenessVerdict { Accept, Discard, Patch };

// The reviewer's answer as the pipeline acts on it.
struct ReflectiveStalenessReview {
  StalenessVerdict verdict = StalenessVerdict::Accept;
  std::string review_id;
  std::string reason;
  std::optional<std::string> reviewer_workspace;
  std::optional<tavro_optimizer_platform::PromptCandidatePayload> patched_payload;
  Json response;
};

// Records the accept reason on the item's candidates when the item is stale or was reviewed,
// and announces a reviewer's acceptance.
Result<void> attach_staleness_acceptance_metadata(GepaRunContext& context,
                                                  CandidateList& registry,
                                                  const GepaAsyncLaneWorkItem& item,
                                                  const GepaStaleItemDecision& disposition,
                                                  const ReflectiveStalenessReview* review);

// Drops the item with its evaluation and partial; its undecided candidates become
// "discarded_stale".
Result<void> discard_stale_evaluate_item(GepaRunContext& context, GepaRunState& state,
                                         const GepaAsyncLaneWorkItem& item,
                                         const GepaStaleItemDecision& disposition);

// The reviewer's view of the pool: versions, best candidate, frontier, newest pool candidates.
Json reflective_pool_summary(const GepaRunState& state, const GepaStaleItemDecision& disposition);

// Reads a reviewer's answer. Proposer errors for a missing or unusable verdict or payload.
Result<ReflectiveStalenessReview> staleness_review_from_answer(const GepaAsyncLaneWorkItem& item,
                                                               const GepaStaleItemDecision& disposition,
                                                               const Json& answer);

// Asks the reviewer about the item and records the review in the pipeline state.
Result<ReflectiveStalenessReview> run_reflective_staleness_review(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const GepaAsyncLaneWorkItem& item, const GepaStaleItemDecision& disposition,
    const AsyncPipelineServices& services);

// Acts on a patch verdict: the stale candidates become "patched_stale", the patched candidate
// is registered (or an equal one reused) and queued for its minibatch; persists the run.
Result<GepaAdvanceOutcome> requeue_reflective_patch_candidate(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan, const GepaAsyncLaneWorkItem& item,
    std::uint64_t current_pool_version, std::uint64_t stale_gap,
    const ReflectiveStalenessReview& review);

}  // namespace tavro_gepa
