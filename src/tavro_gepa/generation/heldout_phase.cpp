/*
 * Decides, one step at a time, what the heldout stage does next from the cursor and the candidate
 * registry. A step drives a running heldout group, or else starts a group, selects the winner, or
 * ends the stage. Starting from index 0 goes through the budget check, which either fixes the
 * candidates to measure or ends the run as failed. Starting stores the group in the state, so the
 * next step takes the driving branch; selection and the skipped case share one ending that moves
 * the cursor to finalizing.
 */
#include "tavro_gepa/generation/heldout_phase.hpp"

#include <algorithm>
#include <limits>

#include "tavro_gepa/finalize/terminalization.hpp"
#include "tavro_gepa/generation/heldout_budget.hpp"
#include "tavro_gepa/generation/heldout_selection.hpp"
#include "tavro_gepa/generation/rollout_stages.hpp"
#include "tavro_gepa/runtime/rollout_budget.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;

// The first three texts are both persisted with the cursor and returned in the outcome. The last
// goes into the outcome alone; the persisted failure text carries the figures and the remedy as
// well.
constexpr std::string_view kStarted = "heldout candidate evaluation started";
constexpr std::string_view kCompleted = "heldout evaluation completed";
constexpr std::string_view kSkipped = "heldout evaluation skipped";
constexpr std::string_view kBudgetFailed = "heldout required but skipped due to limits";

// An overflow becomes the maximum, so the budget comparison fails; a wrapped product could be
// small enough to pass it.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                : product;
}

// Reports an unset service as an error that names it, instead of calling an empty function.
Result<GepaAdvanceOutcome> call(const GepaStepFn& fn, std::string_view name,
                                GepaRunContext& context, GepaRunState& state,
                                const GepaStepResources& resources) {
  if (!fn) return fail(missing_generation_service(name));
  return fn(context, state, resources);
}

// Built for a single step and holding references alone: whatever must survive to the next step has
// to be written into state_, not into a member here.
class HeldoutPhase {
 public:
  HeldoutPhase(GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
               const GenerationServices& services, const StageServices& stage)
      : context_(context), state_(state), resources_(resources), services_(services),
        stage_(stage) {}

  Result<GepaAdvanceOutcome> run() {
    // A running group comes before everything else, because the list and index checks below would
    // otherwise plan a second group over it. A complete group goes to the finisher, an incomplete
    // one to the planner for its next batch.
    if (state_.active_evaluation && state_.active_evaluation->stage == kStageHeldout) {
      if (rollout_evaluation_complete(*state_.active_evaluation)) {
        return call(services_.finalize_active_rollout_evaluation,
                    "finalize_active_rollout_evaluation", context_, state_, resources_);
      }
      return call(services_.plan_next_rollout_batch, "plan_next_rollout_batch", context_, state_,
                  resources_);
    }
    const auto best = state_.best_candidate_index;
    // Once any listed candidate has a heldout reward, this list shrinks to those that have one.
    // After a budgeted run of 2 out of 3 candidates, the list has 2 entries, and an index of 2
    // leads to the selection instead of measuring the third.
    const auto working =
        heldout_working_list(state_.candidates, heldout_candidate_indices(state_.candidates, best));
    if (working.empty() || resources_.heldout_rows.empty()) return ending(kSkipped);
    const std::uint64_t k = state_.heldout_candidate_index;
    if (k >= working.size()) return final_selection(working);
    // A later start skips the budget check and the run transition, which belong to index 0.
    if (k > 0) return start(working, k);

    if (!services_.next_rollout_budget_breach) {
      return fail(missing_generation_service("next_rollout_budget_breach"));
    }
    const std::uint64_t capacity = TAVRO_TRY(
        remaining_heldout_rollout_capacity(context_.workspace, context_, state_.candidates));
    const std::uint64_t rows = resources_.heldout_rows.size();
    const auto breach = TAVRO_TRY(services_.next_rollout_budget_breach(context_));
    // On a breach the whole working list is taken, so that the failure below reports the cost of
    // the full list. Otherwise the list is cut to what the capacity pays for, and is empty when it
    // cannot pay for the minimum.
    const std::vector<std::size_t> chosen =
        breach ? working
               : budgeted_heldout_candidate_indices(state_.candidates, working, best, capacity, rows);
    // The minimum count keeps the figure meaningful when nothing was chosen. With 20 rows,
    // capacity 30 and a working list of index 0, the best at 2 and one more, one candidate fits
    // but two are the minimum: chosen is empty and 2 x 20 = 40 rollouts are reported as required.
    const std::uint64_t required = saturating_mul(
        std::max<std::uint64_t>(minimum_terminal_heldout_candidate_count(working, best),
                                chosen.size()),
        rows);
    if (breach || chosen.empty() || capacity < required) return budget_failure(required, capacity);
    if (chosen.size() < working.size()) {
      TAVRO_TRY_VOID(context_.events.emit("heldout.partial",
                                          "Heldout limited to budgeted candidate subset",
                                          Json{{"candidate_count", chosen.size()},
                                               {"total_candidate_count", working.size()},
                                               {"available_rollouts", capacity},
                                               {"required_rollouts", required}}));
    }
    // The run is moved before the group is persisted, so a failed transition returns without a
    // planned group in the stored cursor.
    TAVRO_TRY_VOID(transition_to_rollout_running(context_, "Heldout rollouts started",
                                                 Json{{"stage", kStageHeldout},
                                                      {"row_count", rows},
                                                      {"candidate_count", chosen.size()},
                                                      {"rollout_count", required}}));
    return start(chosen, 0);
  }

 private:
  Result<GepaAdvanceOutcome> start(const std::vector<std::size_t>& list, std::uint64_t from) {
    std::vector<GepaActiveCandidateEvaluation> members;
    // Members keep their position in the whole list, not in the group: starting at 1 over
    // candidates 0, 3 and 5 gives members for 3 and 5 with positions 1 and 2.
    for (std::uint64_t position = from; position < list.size(); ++position) {
      const std::size_t index = list[position];
      members.push_back(TAVRO_TRY(stage_.new_active_candidate_evaluation(
          state_.candidates[index].candidate_id, index, resources_.heldout_rows,
          state_.cursor.generation, 0, position)));
    }
    // The group must be in the state before the persist below, or the stored cursor would say
    // planned without the evaluation to resume.
    state_.active_evaluation = stage_.new_rollout_group_evaluation(
        kStageHeldout, std::move(members), state_.cursor.generation);
    TAVRO_TRY_VOID(persist_gepa_run_state(context_, state_, resources_, GepaCursorPhase::Heldout,
                                          "planned", std::string(kStarted), {}));
    return GepaAdvanceOutcome::phase_moved(context_.run_id(), std::string(kStageHeldout),
                                           std::string(kStarted));
  }

  Result<GepaAdvanceOutcome> final_selection(const std::vector<std::size_t>& working) {
    // The optimization's own selection, when there is one, defends its place against the other
    // measured candidates; the best candidate stands in for it otherwise.
    const auto incumbent = state_.optimization_selected_candidate_index
                               ? state_.optimization_selected_candidate_index
                               : state_.best_candidate_index;
    state_.heldout_best_candidate_index = TAVRO_TRY(select_heldout_best_candidate(
        context_.config, resources_.objective_set, state_.candidates, working, incumbent,
        resources_.heldout_rows, resources_.train_rows));
    return ending(kCompleted);
  }

  Result<GepaAdvanceOutcome> ending(std::string_view message) {
    // A stage skipped before it started has no rollouts to close, so the transition is made just
    // for a run still in the rollout state. This also keeps a repeated ending from making the move
    // twice.
    if (context_.state_machine.state() == OptimizerRunState::RolloutRunning) {
      if (!stage_.transition_run) return fail(missing_generation_service("transition_run"));
      TAVRO_TRY_VOID(stage_.transition_run(context_, OptimizerRunState::Evaluating,
                                           OptimizerTransitionTrigger::RolloutsFinished,
                                           "Heldout rollouts finished",
                                           Json{{"stage", kStageHeldout}}));
    }
    // Cleared before the persist, so that the finalizing cursor does not carry a finished group.
    state_.active_evaluation.reset();
    TAVRO_TRY_VOID(persist_gepa_run_state(context_, state_, resources_,
                                          GepaCursorPhase::Finalizing, "completed",
                                          std::string(message), {}));
    return GepaAdvanceOutcome::phase_moved(context_.run_id(), "finalizing", std::string(message));
  }

  Result<GepaAdvanceOutcome> budget_failure(std::uint64_t required, std::uint64_t capacity) {
    // Without a best candidate the failure names index 0. The range check still matters then,
    // because the registry may be empty.
    const std::size_t named = state_.best_candidate_index.value_or(0);
    if (named >= state_.candidates.size()) {
      return fail(OptimizerError::Invariant{"best candidate index " + std::to_string(named) +
                                            " is outside candidate registry"});
    }
    const std::string best_id = state_.candidates[named].candidate_id;
    if (!stage_.push_stopper_snapshot) {
      return fail(missing_generation_service("push_stopper_snapshot"));
    }
    JsonObject details;
    details["stage"] = kStageHeldout;
    details["required_rollouts"] = required;
    details["available_rollouts"] = capacity;
    // The snapshot and the event precede the terminal write: an error in either returns early and
    // leaves the run not yet terminal, while the snapshot is taken before the state is closed.
    TAVRO_TRY_VOID(stage_.push_stopper_snapshot(
        state_, context_,
        StopCheck{.status = "heldout_skipped_limit_reached",
                  .reason = "insufficient rollout budget for heldout evaluation",
                  .generation = std::nullopt,
                  .candidate_id = best_id,
                  .evaluation_stage = std::string(kStageHeldout),
                  .rollout_count = state_.rollout_count,
                  .cost_usd = state_.cost_usd,
                  .metadata = std::move(details)}));
    TAVRO_TRY_VOID(context_.events.emit("heldout.skipped", "Heldout skipped due to limits",
                                        Json{{"best_candidate_id", best_id},
                                             {"required_rollouts", required},
                                             {"available_rollouts", capacity}}));
    // Both texts name what to raise: the run's figures were known before its first rollout.
    const std::string advice = heldout_budget_advice(context_.config, required, capacity);
    // Required and available come from this step's check, not from the configuration's estimate;
    // the advice takes just its remedy from there.
    TAVRO_TRY_VOID(terminalize_gepa_run_state(
        context_, state_, GepaCursorPhase::Failed, "failed",
        "Heldout required but skipped due to limits: " + advice,
        Json{{"schema_version", "gepa_terminal_heldout_required.v1"},
             {"error_code", "gepa_terminal_heldout_not_evaluated"},
             {"message",
              "GEPA cannot complete with a train-only best candidate when heldout rows are "
              "configured: " + advice},
             {"best_candidate_id", best_id},
             {"required_rollouts", required},
             {"available_rollouts", capacity}}));
    // The step itself succeeds: the failed run is reported as a terminal outcome, not as an error
    // result.
    return GepaAdvanceOutcome{.result = std::nullopt,
                              .action = GepaTickAction::terminal(context_.run_id(), "failed"),
                              .message = std::string(kBudgetFailed),
                              .terminal = true};
  }

  GepaRunContext& context_;
  GepaRunState& state_;
  const GepaStepResources& resources_;
  const GenerationServices& services_;
  const StageServices& stage_;
};

}  // namespace

Result<GepaAdvanceOutcome> advance_heldout(GepaRunContext& context, GepaRunState& state,
                                           const GepaStepResources& resources,
                                           const GenerationServices& services,
                                           const StageServices& stage) {
  return HeldoutPhase(context, state, resources, services, stage).run();
}

}  // namespace tavro_gepa
