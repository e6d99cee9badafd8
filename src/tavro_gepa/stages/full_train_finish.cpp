/*
 * Finishes full-train evaluations: compares a candidate with the current best on the rows both
 * cover, accepts or rejects it, and writes the outcome to the run state, the registry, the event
 * feed and the transition log. `finalize_active_rollout_group` books the group's members and emits
 * their coverage, then hands them to the heldout or minibatch finisher or runs `finish_full_train`
 * on them in order. `finalize_candidate_full_train` runs that function for a lone candidate whose
 * result is already built. The proposal cursor moves on after the finishes have succeeded.
 */
#include "tavro_gepa/stages/stage_finishers.hpp"

#include <iterator>
#include <limits>

#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/scoring/frontier_report.hpp"
#include "tavro_gepa/scoring/score_comparison.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;

// The input shared by the single and the grouped finish. Without a `decision` from the evaluation
// a new one is built, and `parent_minibatch_reward` is used for that one alone.
struct FullTrainSubject {
  std::uint64_t candidate_index = 0;
  std::uint64_t generation = 0;
  std::optional<AcceptanceDecision> decision;
  std::optional<double> parent_minibatch_reward;
};

// Steps 2 to 16 of the full-train finish for one candidate.
Result<void> finish_full_train(GepaRunContext& context, GepaRunState& state,
                               const GepaStepResources& resources, const FullTrainSubject& subject,
                               CandidateEvaluation& result, const StageServices& services) {
  const std::size_t b = state.best_candidate_index.value_or(0);
  // Taken before the candidate is changed below, so that the report at the end can set the
  // frontier without this result against the one with it.
  const std::set<std::string> previous = frontier_member_ids(frontier_members(state.candidates));
  const std::size_t i = TAVRO_TRY(checked_candidate_index(
      state, subject.candidate_index,
      "candidate full-train index " + std::to_string(subject.candidate_index) +
          " is outside candidate registry"));
  TAVRO_TRY(checked_candidate_index(
      state, b, "best candidate index " + std::to_string(b) + " is outside candidate registry"));
  const std::string candidate_id = state.candidates[i].candidate_id;
  // Opened before this finish logs a move: the guard tells a rerun by the candidate's latest
  // logged state, which the moves below would change.
  FinishGuard guard = TAVRO_TRY(
      FinishGuard::open(context, candidate_id, finish_states_of_stage(kStageCandidateFullTrain)));

  {
    CandidateRecord& candidate = state.candidates.mutable_at(i);
    candidate.status = "full_train_evaluated";
    candidate.train_reward = result.mean_reward;
    candidate.train_scores = result.scores;
    // The frames are the candidate's from here on: moved, not held twice until the step ends.
    candidate.sensor_frames.insert(candidate.sensor_frames.end(),
                                   std::make_move_iterator(result.sensor_frames.begin()),
                                   std::make_move_iterator(result.sensor_frames.end()));
    // Moving the elements leaves the vector at its old length with hollow frames, so they are
    // dropped here. The reward and rollout count stay in `result` for the steps below.
    result.sensor_frames.clear();
  }
  const std::string& split = context.config.taskset.train_split;
  const ScoreComparisonRules rules{.acceptance_criterion = context.config.gepa.acceptance_criterion,
                                   .objective_acceptance = context.config.gepa.objective_acceptance,
                                   .margin = 0.0};
  // Rows whose rollouts were given up carry no evidence; the sides are compared on the rows
  // both cover.
  const CoveredComparison compared = TAVRO_TRY(compare_candidates_on_covered_rows(
      resources.objective_set, resources.train_rows, split, kStageCandidateFullTrain,
      CandidateEvidence{&state.candidates[i], {std::string(kStageCandidateFullTrain)},
                        std::string(kStageCandidateFullTrain)},
      CandidateEvidence{&state.candidates[b],
                        {std::string(kStageSeedFullTrain), std::string(kStageCandidateFullTrain)},
                        "best_full_train_reference"},
      rules));
  const ScoreVectorPreference& preference = compared.preference;
  const std::optional<double> best_train_reward = state.candidates[b].train_reward;

  CandidateRecord& candidate = state.candidates.mutable_at(i);
  AcceptanceDecision decision;
  // A decision that came with the evaluation keeps its minibatch fields and its
  // `best_train_reward`; the five fields set after this block are overwritten in both cases.
  if (subject.decision) {
    decision = *subject.decision;
  } else {
    decision.candidate_id = candidate_id;
    decision.parent_id = candidate.parent_id.value_or("");
    decision.accepted_minibatch = true;
    decision.candidate_minibatch_reward = candidate.minibatch_reward.value_or(0.0);
    decision.parent_minibatch_reward = subject.parent_minibatch_reward.value_or(0.0);
    // When the best candidate has no train reward, minus infinity ranks below every finite reward;
    // the event below shows null for the same case.
    decision.best_train_reward =
        best_train_reward.value_or(-std::numeric_limits<double>::infinity());
  }
  decision.candidate_train_reward = result.mean_reward;
  decision.accepted_full_train = preference.accepted;
  decision.reason = preference.reason;
  decision.comparison_result = preference.comparison_result;
  decision.score = preference.score;

  candidate.acceptance_score = preference.score;
  set_decision_acceptance_metadata(candidate, preference.metadata);
  candidate.status = preference.accepted ? "accepted" : "rejected_full_train";
  // Comes after the score, metadata and final status are set, so the row shows the outcome and not
  // the interim "full_train_evaluated".
  TAVRO_TRY_VOID(persist_candidate_snapshot_at(context, state, i));
  const std::optional<std::string> parent_id = candidate.parent_id;

  TAVRO_TRY_VOID(push_evaluation_stop_check(context, state, services, kStageCandidateFullTrain,
                                            "candidate full-train evaluation completed",
                                            subject.generation, candidate_id, result));

  Json fields = {{"candidate_id", candidate_id},
                 {"parent_id", parent_id ? Json(*parent_id) : Json(nullptr)},
                 {"train_reward", finite_or_null(result.mean_reward)},
                 {"best_train_reward", finite_or_null(best_train_reward)}};
  Json details = fields;
  TAVRO_TRY_VOID(guard.emit(context, "candidate.full_train_evaluated",
                            "Candidate full train evaluated", std::move(fields)));
  details["stage"] = std::string(kStageCandidateFullTrain);
  details["accepted_full_train"] = preference.accepted;
  // The candidate makes two moves: to this state, then to accepted or rejected. If a finish fails
  // between them, the rerun's guard skips the first and writes the second.
  TAVRO_TRY_VOID(guard.transition(context, candidate_id, parent_id, subject.generation,
                                  CandidateState::FullTrainEvaluated,
                                  CandidateTrigger::EvaluationFinished, std::move(details)));
  const Json dj = TAVRO_TRY(decision_json(decision));
  if (preference.accepted) {
    TAVRO_TRY_VOID(guard.transition(context, candidate_id, parent_id, subject.generation,
                                    CandidateState::Accepted, CandidateTrigger::FullTrainAccepted,
                                    dj));
    TAVRO_TRY_VOID(guard.emit(context, "candidate.accepted", "Candidate accepted", dj));
    // Set once the acceptance is logged and emitted. In a group this changes the reference for the
    // members that follow: if A is accepted over the old best, B after it is compared with A.
    state.best_candidate_index = i;
    const Json report = TAVRO_TRY(frontier_snapshot_value(
        FrontierSnapshotRequest{.candidates = state.candidates,
                                .train_rows = resources.train_rows,
                                .best_index = i,
                                .generation = subject.generation,
                                .reason = "candidate_accepted",
                                .changed_candidate_id = candidate_id,
                                .previous_frontier = previous}));
    return guard.emit(context, "frontier.updated", "Frontier updated", report);
  }
  TAVRO_TRY_VOID(guard.transition(context, candidate_id, parent_id, subject.generation,
                                  CandidateState::RejectedFullTrain,
                                  CandidateTrigger::FullTrainRejected, dj));
  return guard.emit(context, "candidate.rejected", "Candidate rejected", dj);
}
}  // namespace

Result<GepaAdvanceOutcome> finalize_candidate_full_train(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaStepResources& resources,
                                                         GepaActiveEvaluation evaluation,
                                                         CandidateEvaluation result,
                                                         const StageServices& services) {
  if (!evaluation.candidate_index) {
    return fail(OptimizerError::Invariant{"candidate full-train missing candidate index"});
  }
  TAVRO_TRY_VOID(finish_full_train(
      context, state, resources,
      FullTrainSubject{*evaluation.candidate_index, evaluation.generation, evaluation.decision,
                       evaluation.parent_minibatch_reward},
      result, services));
  // Reached after a successful finish only. A failure returns earlier, with the index and the
  // active evaluation still in place for the rerun.
  state.cursor.proposal_index += 1;
  set_active_evaluation(state, std::nullopt);
  return services.move_to_proposer_waiting(context, state, resources,
                                           "candidate full-train evaluation finished");
}

Result<GepaAdvanceOutcome> finalize_active_rollout_group(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaStepResources& resources,
                                                         GepaActiveEvaluation evaluation,
                                                         const StageServices& services) {
  // A rerun may find the run already past `RolloutRunning`, so the move is made from that state
  // alone. The member count is read here, before the members are moved out.
  if (context.state_machine.state() == OptimizerRunState::RolloutRunning) {
    TAVRO_TRY_VOID(services.transition_run(
        context, OptimizerRunState::Evaluating, OptimizerTransitionTrigger::RolloutsFinished,
        "Rollout batch finished",
        {{"stage", evaluation.stage},
         {"candidate_count", evaluation.candidate_evaluations.size()}}));
  }
  // Books all members while their results still hold the frames that give the usage-ledger
  // records; the full-train finish later moves those frames into the candidates. From here on the
  // group's members are in `members`, no longer in `evaluation`.
  GroupMemberEvaluations members =
      collect_group_member_evaluations(std::move(evaluation.candidate_evaluations.mutable_all()),
                                       state);
  // Coverage goes out for the whole group before a member is finished. Each guard is opened ahead
  // of that member's moves, so on a fresh finish it finds no finish state and checks nothing.
  for (const auto& [member, result] : members) {
    FinishGuard guard = TAVRO_TRY(
        FinishGuard::open(context, member.candidate_id, finish_states_of_stage(evaluation.stage)));
    TAVRO_TRY_VOID(
        emit_evaluation_coverage(context, member.candidate_id, evaluation.stage, result, &guard));
  }
  const std::string stage = evaluation.stage;
  if (stage == kStageHeldout) {
    return finalize_heldout_group(context, state, resources, std::move(evaluation),
                                  std::move(members), services);
  }
  if (stage == kStageCandidateMinibatch) {
    return finalize_candidate_minibatch_group(context, state, resources, std::move(evaluation),
                                              std::move(members), services);
  }
  if (stage != kStageCandidateFullTrain) {
    return fail(OptimizerError::Invariant{"unsupported grouped rollout stage " + stage});
  }
  // Members finish in order, and a failure returns with the cursor unmoved; on the rerun the
  // guards skip the moves and events that earlier members had already written.
  for (auto& [member, result] : members) {
    TAVRO_TRY_VOID(finish_full_train(
        context, state, resources,
        FullTrainSubject{member.candidate_index, member.generation, member.decision,
                         member.parent_minibatch_reward},
        result, services));
  }
  // A finished group closes the queue, so the index jumps to its end instead of going up by one:
  // with a queue length of 5 and an index of 2 it becomes 5.
  state.cursor.proposal_index = proposal_queue_length(state);
  set_active_evaluation(state, std::nullopt);
  return services.move_to_proposer_waiting(context, state, resources,
                                           "candidate full-train group finished");
}

}  // namespace tavro_gepa
