// The two brakes on a run's rollouts: the configured rollout limits counted against the run's
// rollout count, and the budget ledger of planned and spent effects. How many rollouts a stage
// may still start, whether one more rollout breaks a ledger limit, the budget status word, the
// budget-exceeded errors, and the orderly stop of an evaluation the budget cannot finish.
//
// Budget deferral ends the evaluation in progress in one of three ways: finalized as it is
// (all rows were done), finalized as a smaller group (the complete members), or dropped with
// the run waiting for new proposals. Deferred units have their usage, cost and rollouts booked
// to the run; minibatch and full-train candidates keep the status "deferred_budget". Changes to
// the run state are in memory; the finisher handed over to persists them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/run_state/state_machine.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::budget_exceeded_error;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::workspace::WorkspaceStore;
using tavro_optimizer_platform::BudgetLimitBreach;

inline constexpr std::string_view kWithinBudget = "within_budget";
inline constexpr std::string_view kCostBudgetReached = "cost_budget_reached";
inline constexpr std::string_view kTrainRolloutBudgetReached = "train_rollout_budget_reached";
inline constexpr std::string_view kRolloutBudgetReached = "rollout_budget_reached";
inline constexpr std::string_view kDeferredBudgetStatus = "deferred_budget";

// The rollout limit of the training stages: `gepa.max_train_rollouts`, else
// `gepa.max_total_rollouts`.
std::uint64_t training_rollout_limit(const tavro_optimizer_platform::TavroOptimizerConfig& config);
// "max_train_rollouts" when a train or heldout cap is set, else "max_total_rollouts": the name
// a reached training limit is reported under.
std::string_view training_rollout_limit_name(
    const tavro_optimizer_platform::TavroOptimizerConfig& config);

// The ledger limit one more rollout (of the configured per-rollout estimates, a known cost of
// 0.0 when none is configured) would break, or none. Ledger snapshot errors unchanged.
Result<std::optional<BudgetLimitBreach>> next_rollout_budget_breach(
    WorkspaceStore& store, const GepaRunContext& context,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// min(training limit - rollout count (0 once reached), the ledger's remaining rollouts, which
// count as unlimited when absent). Ledger snapshot errors unchanged.
Result<std::uint64_t> remaining_train_rollout_capacity(
    WorkspaceStore& store, const GepaRunContext& context, std::uint64_t rollout_count,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// How many heldout rollouts may still start (the generation loop's heldout rule).
using HeldoutRolloutCapacity = std::function<Result<std::uint64_t>(
    WorkspaceStore&, const GepaRunContext&, std::span<const CandidateRecord>)>;

// How many heldout rollouts may still start: the ledger's remaining rollouts (unbounded when
// absent) and, with a train or heldout cap set, at most the heldout limit
// (`max_heldout_rollouts`, else `max_total_rollouts`) minus the heldout frames recorded.
Result<std::uint64_t> remaining_heldout_rollout_capacity(
    WorkspaceStore& store, const GepaRunContext& context,
    std::span<const CandidateRecord> candidates,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// "heldout": `heldout_capacity`; every other stage: the training capacity.
Result<std::uint64_t> remaining_rollout_capacity_for_stage(
    WorkspaceStore& store, const GepaRunContext& context,
    std::span<const CandidateRecord> candidates, std::uint64_t rollout_count,
    std::string_view stage, const HeldoutRolloutCapacity& heldout_capacity,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// A reached rollout limit ("train_rollout_budget_reached" when a train or heldout cap is set,
// else "rollout_budget_reached") wins over a reached cost limit ("cost_budget_reached", only for
// a `gepa.max_cost_usd` above 0); otherwise "within_budget".
std::string_view budget_status(const tavro_optimizer_platform::TavroOptimizerConfig& config,
                               std::uint64_t rollout_count, double cost_usd);

// The budget-exceeded error of a rollout limit, both counts in decimal.
OptimizerError rollout_budget_exceeded_error(std::string_view run_id, std::string_view limit,
                                             std::uint64_t requested, std::uint64_t available);

// What a deferral hands over to, or calls on, in the stage finishers and the generation loop.
struct BudgetDeferralServices {
  // Moves the run state machine, records and announces the move.
  std::function<Result<void>(GepaRunContext&,
                             tavro_optimizer_platform::state_machine::OptimizerRunState,
                             tavro_optimizer_platform::state_machine::OptimizerTransitionTrigger,
                             std::string_view message, Json details)>
      transition_run;
  // Writes one candidate's record into the run's candidate registry.
  std::function<Result<void>(WorkspaceStore&, std::string_view run_id, const CandidateRecord&)>
      persist_candidate_snapshot;
  // Finishes the run state's active evaluation, all of whose rows are done.
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&,
                                           const GepaStepResources&)>
      finalize_active_rollout_evaluation;
  // Finishes a grouped evaluation already stored as the active one.
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&,
                                           const GepaStepResources&, const GepaActiveEvaluation&)>
      finalize_active_rollout_group;
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&,
                                           const GepaStepResources&, std::string_view message)>
      move_to_proposer_waiting;
};

// Stops the active evaluation for the budget (see the file comment). The two counts are those
// of the planner's failed capacity check and only reach details and events. Fails with the
// invariant error "cannot defer without active evaluation" or "budget-deferred candidate index
// {} is outside candidate registry"; errors of the services and the event writer are returned
// at once, without undoing what was already changed in memory.
Result<GepaAdvanceOutcome> defer_active_rollout_evaluation_for_budget(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    std::uint64_t requested_rollouts, std::uint64_t available_rollouts,
    const BudgetDeferralServices& services);

}  // namespace tavro_gepa
