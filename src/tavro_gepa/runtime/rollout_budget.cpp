/*
 * Measures how many rollouts a run may still start and winds down an evaluation that the budget
 * cannot finish. The capacity functions take a fresh ledger snapshot on each call and combine it
 * with the configured limits, so the tighter of the two decides. The deferral works on a copy of
 * the active evaluation: complete work goes to a finalizer, while incomplete work is booked to the
 * run totals and to its candidate. Where nothing complete remains, the active evaluation is
 * cleared and the run goes back to waiting for proposals. State changes here are made in memory
 * before the closing service is called, because that service persists them.
 */
#include "tavro_gepa/runtime/rollout_budget.hpp"

#include <fmt/format.h>

#include "tavro_optimizer_platform/limits/budget_ledger.hpp"
#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"
#include "tavro_gepa/runtime/rollout_rows.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace record = tavro_optimizer_platform::record;
using platform::Env;
using platform::fail;
using platform::saturating_add;
using platform::saturating_sub;
using platform::TavroOptimizerConfig;
using platform::state_machine::OptimizerRunState;
using platform::state_machine::OptimizerTransitionTrigger;

namespace {

// Either cap alone switches the reported names. With only the heldout cap set, the training limit
// is still the value of max_total_rollouts, but it is reported as max_train_rollouts.
bool training_caps_set(const TavroOptimizerConfig& config) {
  return config.gepa.max_train_rollouts.has_value() || config.gepa.max_heldout_rollouts.has_value();
}

// The work of one deferred evaluation or group member.
struct DeferredUnit {
  // Usage and frames are references into the evaluation or member, which must outlive the unit;
  // both callers build it as a temporary for one defer_unit call.
  const UsageTotals& usage;
  double cost_usd = 0.0;
  // Rollouts spent so far, which are added to the run's count; required_rollouts is the number of
  // rows the unit was meant to cover.
  std::uint64_t rollout_count = 0;
  const std::vector<SensorFrame>& sensor_frames;
  std::uint64_t generation = 0;
  std::uint64_t required_rollouts = 0;
  // When absent, the unit is booked to the run only: no candidate changes and no event is emitted.
  std::optional<std::uint64_t> candidate_index;
};

// The stage is a view into the caller's local copy of the evaluation, so that copy's stage must
// stay unchanged until the last unit is deferred.
struct DeferralCounts {
  std::string_view stage;
  std::uint64_t requested = 0;
  std::uint64_t available = 0;
};

// Adds the partial work to the run totals, since a deferred unit reaches no finalizer that could
// do so. The rollout count stops at its maximum instead of wrapping, and each sensor frame yields
// one usage ledger record.
void book_to_run(GepaRunState& state, const DeferredUnit& unit) {
  state.usage.merge(unit.usage);
  state.cost_usd += unit.cost_usd;
  state.rollout_count = saturating_add(state.rollout_count, unit.rollout_count);
  for (const SensorFrame& frame : unit.sensor_frames)
    state.usage_ledger.push_back(platform::usage::UsageLedgerRecord::from_sensor_frame(frame));
}

Result<void> defer_unit(GepaRunContext& context, GepaRunState& state, const DeferredUnit& unit,
                        const DeferralCounts& counts, const BudgetDeferralServices& services) {
  book_to_run(state, unit);
  if (!unit.candidate_index) return {};
  const std::uint64_t index = *unit.candidate_index;
  // The run totals are already booked at this point and stay booked when this check fails.
  if (index >= state.candidates.size()) {
    return fail(OptimizerError::Invariant{
        fmt::format("budget-deferred candidate index {} is outside candidate registry", index)});
  }
  CandidateRecord& candidate = state.candidates.mutable_at(index);
  // Units of other stages keep their candidate's status, but still get their frames, a snapshot
  // and the event.
  if (counts.stage == kStageCandidateMinibatch || counts.stage == kStageCandidateFullTrain)
    candidate.status = std::string(kDeferredBudgetStatus);
  // Frames move to the candidate because remaining_heldout_rollout_capacity counts heldout use
  // from candidates' frames; work left out here would not reduce that capacity.
  candidate.sensor_frames.insert(candidate.sensor_frames.end(), unit.sensor_frames.begin(),
                                 unit.sensor_frames.end());
  // Written after the status and frames are set, so the stored record holds both, and before the
  // event announces the deferral.
  TAVRO_TRY_VOID(services.persist_candidate_snapshot(context.workspace, context.run_id(), candidate));
  return context.events.emit("candidate.deferred", "Candidate deferred by rollout budget",
                             Json{{"candidate_id", candidate.candidate_id},
                                  {"generation", unit.generation},
                                  {"stage", counts.stage},
                                  {"completed_rollouts", unit.rollout_count},
                                  {"required_rollouts", unit.required_rollouts},
                                  {"requested_rollouts", counts.requested},
                                  {"available_rollouts", counts.available}});
}

// Serves whole evaluations and group members alike. The empty check matters: with no rows, 0 >= 0
// would pass as complete, whereas such a unit is to be deferred.
template <typename Evaluation>
bool unit_complete(const Evaluation& evaluation) {
  return !evaluation.row_ids.empty() &&
         completed_example_count(evaluation.scores, evaluation.failed_attempts) >=
             evaluation.row_ids.size();
}

std::uint64_t proposal_queue_size(const GepaRunState& state) { return state.proposal_queue.size(); }

}  // namespace

std::uint64_t training_rollout_limit(const TavroOptimizerConfig& config) {
  return config.gepa.max_train_rollouts.value_or(config.gepa.max_total_rollouts);
}

std::string_view training_rollout_limit_name(const TavroOptimizerConfig& config) {
  return training_caps_set(config) ? "max_train_rollouts" : "max_total_rollouts";
}

Result<std::optional<BudgetLimitBreach>> next_rollout_budget_breach(WorkspaceStore& store,
                                                                    const GepaRunContext& context,
                                                                    const Env& env) {
  const auto snapshot =
      TAVRO_TRY(platform::workspace::budget_ledger_snapshot(store, context.run_id(), env));
  const auto& gepa = context.config.gepa;
  // The request carries the cost, token and wall-time estimates besides the single rollout, so the
  // answer does not rest on the rollout count alone.
  const platform::RuntimeEffectBudgetEstimate one_rollout{
      .max_cost_usd = gepa.rollout_estimated_cost_usd,
      .max_prompt_tokens = gepa.rollout_estimated_prompt_tokens,
      .max_completion_tokens = gepa.rollout_estimated_completion_tokens,
      .max_total_tokens = gepa.rollout_estimated_total_tokens,
      .max_rollouts = 1,
      .max_wall_seconds = gepa.rollout_estimated_wall_seconds};
  return snapshot.breach_for_request(platform::BudgetRequest::from_estimate(one_rollout));
}

Result<std::uint64_t> remaining_train_rollout_capacity(WorkspaceStore& store,
                                                       const GepaRunContext& context,
                                                       std::uint64_t rollout_count,
                                                       const Env& env) {
  const auto snapshot =
      TAVRO_TRY(platform::workspace::budget_ledger_snapshot(store, context.run_id(), env));
  // With a limit of 100, 97 rollouts counted and 10 left in the ledger, the result is min(3, 10) =
  // 3; at 105 counted the subtraction stops at 0 instead of wrapping.
  const std::uint64_t by_limit =
      saturating_sub(training_rollout_limit(context.config), rollout_count);
  return std::min(by_limit, snapshot.remaining_rollouts.value_or(UINT64_MAX));
}

Result<std::uint64_t> remaining_heldout_rollout_capacity(WorkspaceStore& store,
                                                         const GepaRunContext& context,
                                                         std::span<const CandidateRecord> candidates,
                                                         const Env& env) {
  const auto snapshot =
      TAVRO_TRY(platform::workspace::budget_ledger_snapshot(store, context.run_id(), env));
  const std::uint64_t ledger = snapshot.remaining_rollouts.value_or(UINT64_MAX);
  const auto& gepa = context.config.gepa;
  // Without either cap the ledger alone decides, and max_total_rollouts is not applied to heldout
  // here.
  if (!gepa.max_train_rollouts && !gepa.max_heldout_rollouts) return ledger;
  const std::uint64_t limit = gepa.max_heldout_rollouts.value_or(gepa.max_total_rollouts);
  // Use is counted from the frames recorded on the candidates passed in, not from the run's
  // rollout count. With a limit of 20, 18 heldout frames and 5 left in the ledger, the result is
  // min(2, 5) = 2.
  std::uint64_t used = 0;
  for (const CandidateRecord& candidate : candidates)
    for (const SensorFrame& frame : candidate.sensor_frames)
      if (frame.evaluation_stage == "heldout") ++used;
  return std::min(saturating_sub(limit, used), ledger);
}

Result<std::uint64_t> remaining_rollout_capacity_for_stage(
    WorkspaceStore& store, const GepaRunContext& context,
    std::span<const CandidateRecord> candidates, std::uint64_t rollout_count,
    std::string_view stage, const HeldoutRolloutCapacity& heldout_capacity, const Env& env) {
  // The candidates matter only to the heldout branch, the rollout count and env only to the
  // training branch.
  if (stage == kStageHeldout) return heldout_capacity(store, context, candidates);
  return remaining_train_rollout_capacity(store, context, rollout_count, env);
}

std::string_view budget_status(const TavroOptimizerConfig& config, std::uint64_t rollout_count,
                               double cost_usd) {
  // Reaching the limit exactly counts: 100 of 100 is reached, and a limit of 0 is reached before
  // the first rollout.
  if (rollout_count >= training_rollout_limit(config))
    return training_caps_set(config) ? kTrainRolloutBudgetReached : kRolloutBudgetReached;
  const double max_cost = config.gepa.max_cost_usd;
  if (max_cost > 0.0 && cost_usd >= max_cost) return kCostBudgetReached;
  return kWithinBudget;
}

OptimizerError rollout_budget_exceeded_error(std::string_view run_id, std::string_view limit,
                                             std::uint64_t requested, std::uint64_t available) {
  return budget_exceeded_error(
      run_id, BudgetLimitBreach{std::string(limit), std::to_string(requested),
                                std::to_string(available)});
}

Result<GepaAdvanceOutcome> defer_active_rollout_evaluation_for_budget(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    std::uint64_t requested_rollouts, std::uint64_t available_rollouts,
    const BudgetDeferralServices& services) {
  if (!state.active_evaluation)
    return fail(OptimizerError::Invariant{"cannot defer without active evaluation"});
  GepaActiveEvaluation evaluation = *state.active_evaluation;
  const DeferralCounts counts{evaluation.stage, requested_rollouts, available_rollouts};

  // Leaves the rollout state before any finalizer or the move to proposer waiting runs; in any
  // other state no transition is made.
  if (context.state_machine.state() == OptimizerRunState::RolloutRunning) {
    TAVRO_TRY_VOID(services.transition_run(context, OptimizerRunState::Evaluating,
                                           OptimizerTransitionTrigger::RolloutsFinished,
                                           "Rollouts stopped by budget",
                                           Json{{"stage", evaluation.stage},
                                                {"requested_rollouts", requested_rollouts},
                                                {"available_rollouts", available_rollouts}}));
  }

  if (evaluation.candidate_evaluations.empty()) {
    // Nothing is booked or changed on this path; the finalizer reads the active evaluation still
    // held in the state.
    if (unit_complete(evaluation))
      return services.finalize_active_rollout_evaluation(context, state, resources);
    TAVRO_TRY_VOID(defer_unit(context, state,
                              {.usage = evaluation.usage,
                               .cost_usd = evaluation.cost_usd,
                               .rollout_count = evaluation.rollout_count,
                               .sensor_frames = evaluation.sensor_frames,
                               .generation = evaluation.generation,
                               .required_rollouts = evaluation.row_ids.size(),
                               .candidate_index = evaluation.candidate_index},
                              counts, services));
  } else {
    std::vector<GepaActiveCandidateEvaluation> kept;
    for (const GepaActiveCandidateEvaluation& member : evaluation.candidate_evaluations) {
      // Complete members are set aside unbooked, in their original order, while incomplete ones
      // are deferred one by one.
      if (unit_complete(member)) {
        kept.push_back(member);
        continue;
      }
      TAVRO_TRY_VOID(defer_unit(context, state,
                                {.usage = member.usage,
                                 .cost_usd = member.cost_usd,
                                 .rollout_count = member.rollout_count,
                                 .sensor_frames = member.sensor_frames,
                                 .generation = member.generation,
                                 .required_rollouts = member.row_ids.size(),
                                 .candidate_index = member.candidate_index},
                                counts, services));
    }
    if (!kept.empty()) {
      // The group's row ids keep their "candidate_id:example_id" form.
      evaluation.row_ids.clear();
      // Rebuilds the list from the kept members alone, so rows of deferred members disappear. A
      // kept member "c2" with rows "a" and "b" gives "c2:a" and "c2:b".
      for (const GepaActiveCandidateEvaluation& member : kept)
        for (const std::string& row : member.row_ids)
          evaluation.row_ids.push_back(member.candidate_id + ":" + row);
      // Points past the last row, so the reduced group has no row left to start.
      evaluation.next_row_index = evaluation.row_ids.size();
      evaluation.candidate_evaluations = std::move(kept);
      // Stored before the call because the group finalizer expects the evaluation it is given to
      // be the active one already.
      state.active_evaluation = evaluation;
      return services.finalize_active_rollout_group(context, state, resources, evaluation);
    }
  }

  // Reached by an incomplete single evaluation and by a group with no complete member. The index
  // moves to the end of the queue, for example 3 for three proposals, so none of those queued lies
  // ahead of the cursor.
  state.cursor.proposal_index = proposal_queue_size(state);
  state.active_evaluation.reset();
  return services.move_to_proposer_waiting(context, state, resources,
                                           "active rollout evaluation deferred by budget");
}

}  // namespace tavro_gepa
