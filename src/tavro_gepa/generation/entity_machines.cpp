/*
 * Gives the candidate and proposer-round machines typed entry points over the shared transition
 * log. The two transition functions only choose the entity type and pass their arguments on, so
 * the checks and the write happen in the sink. No state is kept here: the latest candidate state
 * is read back from the log, and the stage mapping is a pure lookup whose result a caller can hand
 * to transition_candidate.
 */
#include "tavro_gepa/generation/entity_machines.hpp"

namespace tavro_gepa::machines {

Result<TransitionRow> transition_candidate(const TransitionSink& sink,
                                           std::string_view candidate_id, CandidateState to,
                                           CandidateTrigger trigger,
                                           std::optional<std::int64_t> generation,
                                           std::optional<std::string_view> parent_id,
                                           Json details, std::optional<std::int64_t> ts_unix_ms) {
  return sink.transition_entity_at<CandidateEntity>(ts_unix_ms, candidate_id, to, trigger,
                                                    generation, parent_id, std::move(details));
}

Result<TransitionRow> transition_proposer_round(
    const TransitionSink& sink, std::string_view job_id, ProposerRoundState to,
    ProposerRoundTrigger trigger, std::optional<std::int64_t> generation,
    std::optional<std::string_view> parent_candidate_id, Json details,
    std::optional<std::int64_t> ts_unix_ms) {
  // The job id serves as the entity id, so a round's moves are found under its job and not under
  // the parent candidate.
  return sink.transition_entity_at<ProposerRoundEntity>(ts_unix_ms, job_id, to, trigger,
                                                        generation, parent_candidate_id,
                                                        std::move(details));
}

Result<std::optional<std::string>> latest_candidate_state(const TransitionSink& sink,
                                                          std::string_view candidate_id) {
  return sink.latest_state(CandidateEntity::entity_type(), candidate_id);
}

// Stage names must match exactly. None means the stage has no candidate move, not that an error
// occurred.
std::optional<std::pair<CandidateState, CandidateTrigger>> rollout_start_candidate_move(
    std::string_view stage) {
  if (stage == "candidate_minibatch")
    return std::pair{CandidateState::MinibatchEvaluating, CandidateTrigger::EvaluationStarted};
  if (stage == "candidate_full_train" || stage == "seed_full_train")
    return std::pair{CandidateState::FullTrainEvaluating, CandidateTrigger::EvaluationStarted};
  if (stage == "heldout")
    return std::pair{CandidateState::HeldoutEvaluating, CandidateTrigger::HeldoutStarted};
  return std::nullopt;
}

}  // namespace tavro_gepa::machines
