/*
 * Finishes the full-train evaluation of the seed and makes it the first best candidate, without a
 * comparison. A seed with rows but no scored rollout fails the run instead. Otherwise its scores
 * are stored and persisted, the stop check and the checkpoint follow, and the guard records the
 * evaluated and accepted moves and the frontier. Last, the active evaluation is cleared and the
 * run moves on to generation start.
 */
#include "tavro_gepa/stages/stage_finishers.hpp"

#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/scoring/frontier_report.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;
// Used for the stop check, for the checkpoint and as the reason for the move to generation start.
constexpr std::string_view kSeedReason = "seed full-train evaluation completed";
}  // namespace

Result<GepaAdvanceOutcome> finalize_seed_full_train(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    GepaActiveEvaluation evaluation,
                                                    CandidateEvaluation result,
                                                    const StageServices& services) {
  // An evaluation that names no candidate is taken to mean the first one in the registry.
  const std::uint64_t raw_index = evaluation.candidate_index.value_or(0);
  const std::size_t index = TAVRO_TRY(checked_candidate_index(
      state, raw_index, "seed candidate index " + std::to_string(raw_index) + " is missing"));
  const std::string seed_id = state.candidates[index].candidate_id;

  // Accepting a seed that scored nothing would make 0 the reward every candidate must beat.
  if (result.rollout_count == 0 && result.row_count > 0) {
    // One scored rollout is enough to go on: with 20 rows, 19 failures pass and 20 end the run.
    // Zero rows do not count as a failure.
    OptimizerError error = OptimizerError::Failed{
        "seed candidate " + seed_id + " has no scored full-train rollout: failed=" +
        std::to_string(result.failed_attempts.size()) +
        " required=" + std::to_string(result.row_count)};
    // Returns before the guard is opened and the record changed, so a failed seed gets neither a
    // training reward nor the place of best candidate.
    return services.fail_run(context, state, resources, error);
  }

  FinishGuard guard = TAVRO_TRY(
      FinishGuard::open(context, seed_id, finish_states_of_stage(kStageSeedFullTrain)));
  CandidateRecord& seed = state.candidates.mutable_at(index);
  seed.status = "full_train_evaluated";
  seed.train_reward = result.mean_reward;
  seed.train_scores = result.scores;
  // Copied, not moved, so result still has its frames when it is handed to the stop check.
  seed.sensor_frames.insert(seed.sensor_frames.end(), result.sensor_frames.begin(),
                            result.sensor_frames.end());
  TAVRO_TRY_VOID(persist_candidate_snapshot_at(context, state, index));
  // From here on the minibatch finish takes its best_train_reward from this record.
  state.best_candidate_index = index;

  // No generation is given here or in the checkpoint, whereas the transitions below pass
  // evaluation.generation.
  TAVRO_TRY_VOID(push_evaluation_stop_check(context, state, services, kStageSeedFullTrain,
                                            std::string(kSeedReason), std::nullopt, seed_id,
                                            result));
  TAVRO_TRY_VOID(services.record_evaluation_checkpoint(
      context, state,
      EvaluationCheckpoint{.reason = std::string(kSeedReason),
                           .generation = std::nullopt,
                           .candidate_id = seed_id,
                           .evaluation_stage = std::string(kStageSeedFullTrain),
                           .metadata = {{"stage", std::string(kStageSeedFullTrain)}}}));

  TAVRO_TRY_VOID(guard.emit(context, "candidate.evaluated", "Seed candidate evaluated",
                            {{"candidate_id", seed_id},
                             {"train_reward", finite_or_null(result.mean_reward)}}));
  Json details = {{"stage", std::string(kStageSeedFullTrain)},
                  {"candidate_id", seed_id},
                  {"train_reward", finite_or_null(result.mean_reward)}};
  TAVRO_TRY_VOID(guard.transition(context, seed_id, std::nullopt, evaluation.generation,
                                  CandidateState::FullTrainEvaluated,
                                  CandidateTrigger::EvaluationFinished, details));
  // Added only after the first transition has had its details, so the seed flag appears on the
  // Accepted move alone.
  details["seed"] = true;
  TAVRO_TRY_VOID(guard.transition(context, seed_id, std::nullopt, evaluation.generation,
                                  CandidateState::Accepted, CandidateTrigger::FullTrainAccepted,
                                  std::move(details)));

  // Built from the registry, so the seed's scores must already be stored. The previous frontier is
  // the empty set, as no candidate was on one before the seed.
  const Json report = TAVRO_TRY(frontier_snapshot_value(
      FrontierSnapshotRequest{.candidates = state.candidates,
                              .train_rows = resources.train_rows,
                              .best_index = index,
                              .generation = std::nullopt,
                              .reason = "seed_full_train",
                              .changed_candidate_id = seed_id,
                              .previous_frontier = std::set<std::string>{}}));
  TAVRO_TRY_VOID(guard.emit(context, "frontier.updated", "Frontier updated", report));

  set_active_evaluation(state, std::nullopt);
  // A run in any other state skips this transition and still goes on to generation start.
  if (context.state_machine.state() == OptimizerRunState::Evaluating) {
    TAVRO_TRY_VOID(services.transition_run(context, OptimizerRunState::Ready,
                                           OptimizerTransitionTrigger::EvaluationFinished,
                                           "Seed candidate evaluation finished",
                                           {{"candidate_id", seed_id}}));
  }
  return services.move_to_generation_start(context, state, resources, kSeedReason);
}

}  // namespace tavro_gepa
