// Early release of finished members of a grouped evaluation (mode "quorvane" with speculative
// completion on): once enough planned rows are done and a finished member already looks good
// enough to win, the finished members get a partial and an evaluate item of their own while the
// source evaluation carries on; its partial is marked as a speculative tail.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/state/pipeline_plan.hpp"

namespace tavro_gepa {

// The part of `evaluation` that may be released: a copy holding only the members that have
// finished all their planned rows (a whole finished single evaluation); none without one.
std::optional<GepaActiveEvaluation> speculative_release_active(const GepaActiveEvaluation& evaluation);

// Whether one member beats its parent's reference reward on its own minibatch. Invariant errors
// for a registry that does not match the member.
Result<bool> candidate_partial_minibatch_exceeds_parent(const GepaRunContext& context,
                                                        std::span<const CandidateRecord> registry,
                                                        std::span<const Json> minibatch_pool,
                                                        const GepaActiveCandidateEvaluation& member);

// Whether the released part passes the stage's threshold: a member above its parent on the
// minibatch, or a full-train mean at least the best candidate's train reward.
Result<bool> speculative_partial_exceeds_threshold(const GepaRunContext& context,
                                                   const GepaRunState& state,
                                                   std::span<const Json> minibatch_pool,
                                                   const GepaActiveEvaluation& released);

// Releases the finished part of `evaluation` for early evaluation when every check holds;
// whether it did. Only the state in memory changes.
Result<bool> maybe_enqueue_speculative_evaluate_item(GepaRunContext& context, GepaRunState& state,
                                                     std::span<const Json> minibatch_pool,
                                                     const GepaAsyncPipelinePlan& plan,
                                                     const std::string& source_partial_id,
                                                     std::uint64_t parent_pool_version,
                                                     const GepaActiveEvaluation& evaluation);

}  // namespace tavro_gepa
