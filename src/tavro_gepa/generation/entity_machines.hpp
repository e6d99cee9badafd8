// The candidate and proposer-round machines of a GEPA run. Their state lives only in the run's
// transition log (entity types "candidate" and "proposer_round"); every move goes through the
// log's checked step, which reads the latest logged state, checks the move against the
// machine's table and appends it in one transaction.
//
// Invariants (kept by `TransitionSink::transition_entity_at`):
//  1. An entity without a row may only enter its first state ("registered", "requested").
//  2. A move to the current state is accepted with any trigger, except from the final state
//     ("archived", "closed"); every other move needs its exact (to, trigger) pair.
//  3. A refused move or an unknown logged state writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/run_state/fsm/entity_machines.hpp"
#include "tavro_optimizer_platform/run_state/transition_log.hpp"

namespace tavro_gepa::machines {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::fsm::CandidateEntity;
using tavro_optimizer_platform::fsm::CandidateState;
using tavro_optimizer_platform::fsm::CandidateTrigger;
using tavro_optimizer_platform::fsm::ProposerRoundEntity;
using tavro_optimizer_platform::fsm::ProposerRoundState;
using tavro_optimizer_platform::fsm::ProposerRoundTrigger;
using tavro_optimizer_platform::fsm::TransitionRow;
using tavro_optimizer_platform::fsm::TransitionSink;

// Moves candidate `candidate_id` to `to` under `trigger`; `ts_unix_ms` absent means the time of
// logging. Returns the logged row, the state-transition error of a refused move, the invariant
// error of an unknown logged state, or the log's error.
Result<TransitionRow> transition_candidate(const TransitionSink& sink,
                                           std::string_view candidate_id, CandidateState to,
                                           CandidateTrigger trigger,
                                           std::optional<std::int64_t> generation,
                                           std::optional<std::string_view> parent_id,
                                           Json details,
                                           std::optional<std::int64_t> ts_unix_ms = std::nullopt);

// Moves the proposer round of job `job_id`; the parent's candidate id is logged as the row's
// parent id. Errors as for `transition_candidate`.
Result<TransitionRow> transition_proposer_round(
    const TransitionSink& sink, std::string_view job_id, ProposerRoundState to,
    ProposerRoundTrigger trigger, std::optional<std::int64_t> generation,
    std::optional<std::string_view> parent_candidate_id, Json details,
    std::optional<std::int64_t> ts_unix_ms = std::nullopt);

// The candidate's latest logged state text, or none when it has no row.
Result<std::optional<std::string>> latest_candidate_state(const TransitionSink& sink,
                                                          std::string_view candidate_id);

// The candidate move that marks rollouts of `stage` starting: "candidate_minibatch" gives
// minibatch_evaluating; "candidate_full_train" and "seed_full_train" full_train_evaluating (all
// on evaluation_started); "heldout" heldout_evaluating on heldout_started. Other stages: none.
std::optional<std::pair<CandidateState, CandidateTrigger>> rollout_start_candidate_move(
    std::string_view stage);

}  // namespace tavro_gepa::machines
