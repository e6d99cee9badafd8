// The three rollout phases of a serial run ("seed_full_train", "candidate_minibatch",
// "candidate_full_train") and the constructors of the evaluations they run.
//
// A rollout phase loops on itself: each step either has the rollout planner plan the next
// batch (run later by the engine step's pending-job path) or, once every row is scored or has
// failed for good, hands the evaluation to its finisher. The seed evaluation is created once,
// by the step that finds no active "seed_full_train" evaluation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/generation/phase_machine.hpp"

namespace tavro_gepa {

// Whether every row of the evaluation (every member's rows, each member having at least one)
// has a score or a failed attempt. An evaluation without rows is never complete.
bool rollout_evaluation_complete(const GepaActiveEvaluation& evaluation);

// The handler of a rollout phase (`stage` is the phase name).
Result<GepaAdvanceOutcome> advance_rollout_stage(GepaRunContext& context, GepaRunState& state,
                                                 const GepaStepResources& resources,
                                                 std::string_view stage,
                                                 const GenerationServices& services);

// One candidate's evaluation over `rows` (their example ids in order); everything else empty.
// Fails with the error of the first row without an example id.
Result<GepaActiveEvaluation> new_rollout_evaluation(std::string_view stage,
                                                    std::uint64_t candidate_index,
                                                    std::span<const Json> rows,
                                                    std::uint64_t generation,
                                                    std::uint64_t proposal_index);

// One member of a group evaluation; errors as above.
Result<GepaActiveCandidateEvaluation> new_active_candidate_evaluation(
    std::string candidate_id, std::uint64_t candidate_index, std::span<const Json> rows,
    std::uint64_t generation, std::uint64_t proposal_index,
    std::optional<std::uint64_t> heldout_candidate_index);

// A group evaluation: row ids "candidate_id:example_id", member by member in order.
GepaActiveEvaluation new_rollout_group_evaluation(std::string_view stage,
                                                  std::vector<GepaActiveCandidateEvaluation> members,
                                                  std::uint64_t generation);

}  // namespace tavro_gepa
