/*
 * Takes the active evaluation once its rollouts are done and routes it to the finisher for its
 * stage. Groups branch off early, and a parent reference that is already stored goes straight to
 * proposer waiting. The others move the run to Evaluating if rollouts were still running, report
 * their coverage, are booked into the state and only then reach their finisher. The per-stage
 * lists of candidate states are what finish guards are opened with.
 */
#include "tavro_gepa/stages/stage_finishers.hpp"

#include <array>

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;
using S = CandidateState;

constexpr std::array kSeedFinish{S::FullTrainEvaluated, S::Accepted};
// Covers each way a minibatch finish can end. One candidate may pass through several of these: a
// deferred one goes from MinibatchEvaluated over AcceptedMinibatch to DeferredBudget. A state
// newly reached by that finish belongs in this list as well.
constexpr std::array kMinibatchFinish{S::MinibatchEvaluated, S::AcceptedMinibatch,
                                      S::RejectedMinibatch, S::DeferredBudget};
constexpr std::array kFullTrainFinish{S::FullTrainEvaluated, S::Accepted, S::RejectedFullTrain};
constexpr std::array kHeldoutFinish{S::HeldoutScored};

// Selects the finisher by stage name. An unknown stage is an invariant error, which comes only
// after the caller has emitted the coverage and booked the result.
Result<GepaAdvanceOutcome> finish_stage(GepaRunContext& context, GepaRunState& state,
                                        const GepaStepResources& resources,
                                        GepaActiveEvaluation evaluation,
                                        CandidateEvaluation result,
                                        const StageServices& services) {
  const std::string stage = evaluation.stage;
  if (stage == kStageHeldout) {
    return finalize_heldout_candidate(context, state, resources, std::move(evaluation),
                                      std::move(result), services);
  }
  if (stage == kStageSeedFullTrain) {
    return finalize_seed_full_train(context, state, resources, std::move(evaluation),
                                    std::move(result), services);
  }
  if (stage == kStageCandidateMinibatch) {
    return finalize_candidate_minibatch(context, state, resources, std::move(evaluation),
                                        std::move(result), services);
  }
  if (stage == kStageCandidateFullTrain) {
    return finalize_candidate_full_train(context, state, resources, std::move(evaluation),
                                         std::move(result), services);
  }
  if (stage == kStageParentMinibatchReference) {
    return finalize_parent_minibatch_reference(context, state, resources, std::move(evaluation),
                                               std::move(result), services);
  }
  return fail(OptimizerError::Invariant{"unsupported active rollout stage " + stage});
}
}  // namespace

// The spans refer to constexpr arrays with static storage, so they stay valid after the return.
// The parent reference stage and unknown names get an empty span.
std::span<const CandidateState> finish_states_of_stage(std::string_view stage) {
  if (stage == kStageSeedFullTrain) return kSeedFinish;
  if (stage == kStageCandidateMinibatch) return kMinibatchFinish;
  if (stage == kStageCandidateFullTrain) return kFullTrainFinish;
  if (stage == kStageHeldout) return kHeldoutFinish;
  return {};
}

Result<GepaAdvanceOutcome> finalize_active_rollout_evaluation(GepaRunContext& context,
                                                              GepaRunState& state,
                                                              const GepaStepResources& resources,
                                                              const StageServices& services) {
  auto active = TAVRO_TRY(active_evaluation_of(state));
  if (!active) {
    return fail(OptimizerError::Invariant{"cannot finalize without active evaluation"});
  }
  GepaActiveEvaluation evaluation = std::move(*active);
  // Member evaluations mark a group. It has to branch off here, because the steps below deal with
  // one stage and one candidate id.
  if (!evaluation.candidate_evaluations.empty()) {
    return finalize_active_rollout_group(context, state, resources, std::move(evaluation),
                                         services);
  }
  // A rerun whose event and frames are both in place stops here, which keeps the rollouts from
  // being booked and the frames from being appended a second time.
  if (parent_reference_already_stored(context, state, evaluation)) {
    return services.move_to_proposer_waiting(context, state, resources,
                                             "parent minibatch reference evaluated");
  }
  // A rerun that already got as far as Evaluating passes over this transition instead of repeating
  // it.
  if (context.state_machine.state() == OptimizerRunState::RolloutRunning) {
    Json details = {{"stage", evaluation.stage},
                    {"candidate_id", evaluation.candidate_id ? Json(*evaluation.candidate_id)
                                                             : Json(nullptr)}};
    TAVRO_TRY_VOID(services.transition_run(context, OptimizerRunState::Evaluating,
                                           OptimizerTransitionTrigger::RolloutsFinished,
                                           "Rollouts finished", std::move(details)));
  }
  // Serves the coverage report alone; the finishers set up guards of their own. An evaluation that
  // has no candidate id and is no finished parent reference leaves it empty, and the report then
  // gets a null pointer.
  std::optional<FinishGuard> guard;
  // The lookup rebuilds the result from the evaluation's lists, so it must run before they are
  // moved out below.
  if (parent_reference_finish_in_feed(context, state, evaluation)) {
    guard = FinishGuard::rerun_of_events();
  } else if (evaluation.candidate_id) {
    guard = TAVRO_TRY(FinishGuard::open(context, *evaluation.candidate_id,
                                        finish_states_of_stage(evaluation.stage)));
  }
  // The finishers read the evaluation's identity, not its lists: those move into the result.
  CandidateEvaluation result = evaluation_from_active(std::move(evaluation));
  TAVRO_TRY_VOID(emit_evaluation_coverage(context, evaluation.candidate_id, evaluation.stage,
                                          result, guard ? &*guard : nullptr));
  // Comes before the finisher because the minibatch finish hands state.rollout_count to the
  // capacity check, which should see the rollouts just completed.
  book_evaluation(state, result);
  return finish_stage(context, state, resources, std::move(evaluation), std::move(result),
                      services);
}

}  // namespace tavro_gepa
