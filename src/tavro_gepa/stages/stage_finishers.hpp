// Engine layer `stages`, above `telemetry`: the stage finishers; they use `run` and `scoring`
// and reach the generation loop and the budget gate only through `StageServices`.
//
// The finishers of a rollout evaluation whose rows are all done, and the dispatcher that books
// the evaluation and picks the finisher of its stage.
//
// Every finisher works on the step's run state in one order: change the candidate record, write
// its registry row, push a stop check where it has one, emit the events, move the candidate's
// entity machine, then clear or replace the evaluation in progress and store the cursor with the
// next phase. A failing step returns its error at once; rows, events and log entries written
// before it stay, and a rerun of the finish from the last stored cursor writes none of them
// twice (evaluation_bookkeeping.hpp). Registry indexes read from the cursor are checked;
// an index outside the registry is an invariant error.
//
// All run on the engine step's thread; `services` must outlive the call.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavro_gepa/stages/evaluation_bookkeeping.hpp"
#include "tavro_gepa/stages/stage_services.hpp"

namespace tavro_gepa {

using GroupMemberEvaluations =
    std::vector<std::pair<GepaActiveCandidateEvaluation, CandidateEvaluation>>;

// Books the finished evaluation in progress and returns its stage finisher's outcome.
Result<GepaAdvanceOutcome> finalize_active_rollout_evaluation(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const StageServices& services = engine_stage_services());

// The seed's full-train evaluation: the seed becomes the best candidate and the first frontier
// member, and the run moves to its first generation. A seed evaluation without one scored
// rollout ends the run failed instead.
Result<GepaAdvanceOutcome> finalize_seed_full_train(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    GepaActiveEvaluation evaluation, CandidateEvaluation result,
    const StageServices& services = engine_stage_services());

// The mean reward of the first reference frame of every row (0.0 for no rows), or none when a
// row has none. A row without identity fails with its error.
Result<std::optional<double>> parent_minibatch_reward_for_rows(std::span<const SensorFrame> frames,
                                                              std::span<const Json> rows,
                                                              std::string_view split);

// The parent's reference frames are stored on it and the run goes back to proposer waiting
// (the same proposal again). The evaluation stays in the run state.
Result<GepaAdvanceOutcome> finalize_parent_minibatch_reference(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    GepaActiveEvaluation evaluation, CandidateEvaluation result,
    const StageServices& services = engine_stage_services());

// Whether this reference evaluation's finish ran in a step that was stored: its completion is in
// the feed and the run state holds its frames on the parent. The dispatcher then books nothing
// again and only moves on.
bool parent_reference_already_stored(GepaRunContext& context, const GepaRunState& state,
                                     const GepaActiveEvaluation& evaluation);

// Whether the completion of this reference evaluation is in the feed. That alone does not mean
// the finish was stored: a step killed before its commit leaves its events in the feed, so a
// rerun redoes the finish and only leaves out the events already there.
bool parent_reference_finish_in_feed(GepaRunContext& context, const GepaRunState& state,
                                     const GepaActiveEvaluation& evaluation);

// The alignment object of minibatch rows inside the reflection pool, or the invariant error
// naming the rows outside it.
Result<Json> minibatch_reflection_alignment(std::span<const Json> minibatch_rows,
                                            std::span<const Json> reflection_rows);

// Rejects, defers for budget or accepts into full train.
Result<GepaAdvanceOutcome> finalize_candidate_minibatch(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    GepaActiveEvaluation evaluation, CandidateEvaluation result,
    const StageServices& services = engine_stage_services());
Result<GepaAdvanceOutcome> finalize_candidate_minibatch_group(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    GepaActiveEvaluation evaluation, GroupMemberEvaluations members,
    const StageServices& services = engine_stage_services());

// Accepts or rejects against the best full-train reference.
Result<GepaAdvanceOutcome> finalize_candidate_full_train(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    GepaActiveEvaluation evaluation, CandidateEvaluation result,
    const StageServices& services = engine_stage_services());

// The common entry of every grouped stage.
Result<GepaAdvanceOutcome> finalize_active_rollout_group(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    GepaActiveEvaluation evaluation, const StageServices& services = engine_stage_services());

// Nothing when the evidence is complete; else "heldout.blocked" and the run-failed error.
Result<void> require_complete_heldout_coverage(GepaRunContext& context,
                                               std::string_view candidate_id,
                                               const CandidateEvaluation& evaluation,
                                               const FinishGuard* guard = nullptr);

Result<GepaAdvanceOutcome> finalize_heldout_candidate(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    GepaActiveEvaluation evaluation, CandidateEvaluation result,
    const StageServices& services = engine_stage_services());
Result<GepaAdvanceOutcome> finalize_heldout_group(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    GepaActiveEvaluation evaluation, GroupMemberEvaluations members,
    const StageServices& services = engine_stage_services());

// Candidate states a finish of the stage moves to (the rerun test of `FinishGuard`).
std::span<const CandidateState> finish_states_of_stage(std::string_view stage);

}  // namespace tavro_gepa
