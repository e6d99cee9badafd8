// The proposer-waiting phase: the queued proposals of a generation are taken in one by one,
// turned into candidates, and started on their minibatch as one group evaluation.
//
// Design note
//  1. A proposal that fails the intake checks (no usable payload, a field outside the allowed
//     map, a required field blank) is reported as "proposal.rejected" with its reason and the
//     step goes on with the next one; nothing of it reaches the registry.
//  2. Registry effects are written before the step goes on: every registration, leakage
//     rejection and deferral persists the candidate's snapshot and moves its entity machine
//     ("registered", then "rejected_leakage" or "deferred_budget"), so the registry status and
//     the transition log agree even when the step fails later.
//  3. The cursor is persisted once, at the end (group or parent-reference start, or the move
//     handed over to). A step that fails persists nothing; rerun from the stored cursor, it
//     takes the same proposals again. A candidate the transition log already knows (registered
//     by the failed step) is taken in without a second registration event or log entry; one
//     still "registered" without rewards in the registry is resumed.
//  4. A parent whose reference evaluation on a proposal's minibatch finished without a reward
//     for every row (rows given up) is not evaluated again: the proposal is passed over with
//     "candidate.parent_reference_failed".
// Transitions: candidate machine "registered" (`record_candidate_registered`),
// "rejected_leakage", "deferred_budget"; cursor phase "candidate_minibatch" (group or parent
// reference start), else what `move_to_proposer_waiting` or `complete_generation_boundary` do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavro_gepa/generation/phase_machine.hpp"
#include "tavro_gepa/stages/stage_services.hpp"

namespace tavro_gepa {

// The step of phase "proposer_waiting". `services` gives the registry, ledger and breach check;
// `stage` the run move, the proposer-waiting move and the evaluation constructors. Errors of
// any service are returned unchanged and nothing is persisted.
Result<GepaAdvanceOutcome> advance_proposer_waiting(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    const GenerationServices& services,
                                                    const StageServices& stage);

// Logs the candidate's entry into "registered" (generation capped at the signed 64-bit
// maximum, its parent id, `details`). The log's error is returned.
Result<void> record_candidate_registered(GepaRunContext& context, const CandidateRecord& candidate,
                                         std::uint64_t generation, Json details);

// The parent the intake gives a proposal that names none of its own: the pipeline's parent,
// else the best candidate, else the first. Invariant error for an empty registry.
Result<std::size_t> proposal_default_parent(const GepaRunState& state);

// Whether the intake resumes a candidate it finds registered again: still "registered", with
// neither a minibatch nor a train reward.
bool resumable_candidate(const CandidateRecord& candidate);

// Whether the async pipeline holds an evaluation of the candidate in progress.
bool parked_in_pipeline(const GepaRunState& state, std::string_view candidate_id);

// Whether a candidate found again by the intake may become the run's first best candidate: it
// has a train reward and was not rejected or deferred.
bool may_become_best_candidate(const CandidateRecord& candidate);

}  // namespace tavro_gepa
