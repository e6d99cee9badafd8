// What the stage finishers need of the generation loop and of the budget gate, behind one small
// interface, and typed access to the parts of the run state the finishers change.
//
// The finishers call these services and nothing else of those subsystems, so a test can script
// them and the engine wires the real ones (`engine_stage_services`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/run/run_state_access.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/run_state/state_machine.hpp"
#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::state_machine::OptimizerRunState;
using tavro_optimizer_platform::state_machine::OptimizerTransitionTrigger;

// One stop check of an evaluation boundary.
struct StopCheck {
  std::string status;
  std::string reason;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
  JsonObject metadata;
};

// The "evaluation_boundary" checkpoint of a finished evaluation.
struct EvaluationCheckpoint {
  std::string reason;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  JsonObject metadata;
};

struct StageServices {
  // Moves the run state machine, records and announces the move.
  std::function<Result<void>(GepaRunContext&, OptimizerRunState, OptimizerTransitionTrigger,
                             std::string_view message, Json details)>
      transition_run;
  // Clear the evaluation, persist the cursor with the phase and report the move.
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&,
                                           const GepaStepResources&, std::string_view message)>
      move_to_generation_start;
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&,
                                           const GepaStepResources&, std::string_view message)>
      move_to_proposer_waiting;
  // Appends a stopper state to the run state, advancing its sequence.
  std::function<Result<void>(GepaRunState&, const GepaRunContext&, StopCheck)>
      push_stopper_snapshot;
  // Builds the checkpoint snapshot and records the checkpoint, advancing its sequence.
  std::function<Result<void>(GepaRunContext&, GepaRunState&, EvaluationCheckpoint)>
      record_evaluation_checkpoint;
  // Budget status word of a rollout count and a cost.
  std::function<std::string(const GepaRunContext&, std::uint64_t rollout_count, double cost)>
      budget_status;
  std::function<Result<std::uint64_t>(GepaRunContext&, std::uint64_t rollout_count)>
      remaining_train_rollout_capacity;
  std::function<Result<std::optional<tavro_optimizer_platform::BudgetLimitBreach>>(
      GepaRunContext&)>
      next_rollout_budget_breach;
  // Ends the run failed with `error` (terminal records, final cursor phase "failed") and
  // returns the terminal outcome, or the error of writing them.
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&,
                                           const GepaStepResources&,
                                           const tavro_optimizer_platform::OptimizerError&)>
      fail_run;
  // New evaluations that the finishers install.
  std::function<Result<GepaActiveEvaluation>(std::string_view stage, std::uint64_t candidate_index,
                                             std::span<const Json> rows, std::uint64_t generation,
                                             std::uint64_t proposal_index)>
      new_rollout_evaluation;
  std::function<Result<GepaActiveCandidateEvaluation>(
      std::string_view candidate_id, std::uint64_t candidate_index, std::span<const Json> rows,
      std::uint64_t generation, std::uint64_t proposal_index,
      std::optional<std::uint64_t> heldout_candidate_index)>
      new_active_candidate_evaluation;
  std::function<GepaActiveEvaluation(std::string_view stage,
                                     std::vector<GepaActiveCandidateEvaluation> members,
                                     std::uint64_t generation)>
      new_rollout_group_evaluation;
};

// The services of the engine's own generation loop, budget gate and finalization.
const StageServices& engine_stage_services();

}  // namespace tavro_gepa
