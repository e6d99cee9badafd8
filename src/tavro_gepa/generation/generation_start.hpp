// The start of a generation: the stop conditions of the optimization loop, then the parent
// selection and the proposer job of the generation.
#pragma once

#include <optional>
#include <string_view>

#include "tavro_gepa/generation/phase_machine.hpp"

namespace tavro_gepa {

// Which stop condition ended the loop, in the order they are tested.
// `CandidateRollouts`: rollouts are left, but fewer than the first stage of the candidate the
// next proposer round would bring.
enum class GenerationStopCondition {
  Generations,
  Rollouts,
  Cost,
  ScoreThreshold,
  NoImprovement,
  CandidateRollouts
};

std::string_view as_str(GenerationStopCondition condition);

// The candidate's value of a metric: "train_score"/"train_reward" its train reward,
// "heldout_score"/"heldout_reward" its heldout reward, any other name none.
std::optional<double> candidate_metric_score(const CandidateRecord& candidate,
                                             std::string_view metric);

// Whether the last `no_improvement_generations` generations with a metric value did not beat
// the best value of the generations before them.
bool no_improvement_reached(const GepaRunContext& context, const GepaRunState& state);

// The first stop condition that holds, or none.
std::optional<GenerationStopCondition> generation_stop_condition(const GepaRunContext& context,
                                                                 const GepaRunState& state);

// The rollouts the first stage of the candidate a proposer round of this generation would bring
// takes: its minibatch, and the parent's reference over it when the parent has none yet. The
// parent is the one the round would select.
Result<std::uint64_t> first_stage_rollouts(const GepaRunContext& context, const GepaRunState& state,
                                           const GepaStepResources& resources);

// The stop that holds before a proposer round starts: `generation_stop_condition`, else
// `CandidateRollouts` when the training budget left, less the `committed` rollouts that work
// already under way will take, cannot hold `first_stage_rollouts`.
Result<std::optional<GenerationStopCondition>> proposer_round_stop(
    GepaRunContext& context, const GepaRunState& state, const GepaStepResources& resources,
    const GenerationServices& services, std::uint64_t committed = 0);

// The stop-reason object of a stop applied now: the conditions that hold, in the order of the
// run's stop reason; for `CandidateRollouts` the rollout limit.
Json applied_stop_value(const GepaRunContext& context, const GepaRunState& state,
                        GenerationStopCondition condition);

// The handler of phase "generation_start": `move_to_pre_heldout` when a stop condition holds
// (recorded with a stopper snapshot, so the run's end names the stop that was applied),
// else the proposer job of the generation is planned and the cursor persisted in
// "proposer_waiting" ("planned").
Result<GepaAdvanceOutcome> advance_generation_start(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    const GenerationServices& services);

// The warning of a configuration whose cost limit can never be checked: a cost limit is set
// but no proposer cost estimate is configured, so a proposer that reports no cost stops the
// loop after generation 0. None otherwise.
std::optional<std::string> unpriced_cost_limit_warning(
    const tavro_optimizer_platform::TavroOptimizerConfig& config);

}  // namespace tavro_gepa
