/*
 * Drives a rollout stage from its installed evaluation to its result. `advance_rollout_stage`
 * hands an unfinished evaluation to the planning service and a finished one to the finalizing
 * service; a row is done once it has a score or has been given up. The seed stage can create its
 * own evaluation, after checking the budget for the whole training set, while the candidate stages
 * need one installed beforehand. The constructors at the end build those evaluations, for one
 * candidate or for a group.
 */
#include "tavro_gepa/generation/rollout_stages.hpp"

#include "tavro_optimizer_platform/records/container_contract.hpp"

namespace tavro_gepa {

// From runtime/rollout_rows.hpp, whose chunk-size constant still clashes with the pipeline
// plan's when both headers meet in one unit.
std::uint64_t completed_example_count(std::span<const RolloutScore> scores,
                                      std::span<const FailedRolloutAttempt> failed_attempts);

namespace {

using tavro_optimizer_platform::OptimizerError;

// Keeps the order of `rows`, which later position-by-position comparisons rely on. One row without
// a usable identity fails the whole list.
Result<std::vector<std::string>> example_ids(std::span<const Json> rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const Json& row : rows) ids.push_back(TAVRO_TRY(tavro_optimizer_platform::task_identity(row)));
  return ids;
}

bool rows_complete(std::span<const std::string> row_ids, std::span<const RolloutScore> scores,
                   std::span<const FailedRolloutAttempt> failed) {
  // Without the empty test, an evaluation with no rows would pass as complete (0 >= 0) and be
  // finalized with nothing in it.
  return !row_ids.empty() && completed_example_count(scores, failed) >= row_ids.size();
}

Result<GepaAdvanceOutcome> plan_next(const GenerationServices& services, GepaRunContext& context,
                                     GepaRunState& state, const GepaStepResources& resources) {
  if (!services.plan_next_rollout_batch) {
    return fail(missing_generation_service("plan_next_rollout_batch"));
  }
  return services.plan_next_rollout_batch(context, state, resources);
}

// The training-rollout limit and its name in a budget error.
std::pair<std::uint64_t, std::string> train_rollout_limit(
    const tavro_optimizer_platform::GepaConfig& gepa) {
  // With `max_train_rollouts` at 200 the result is 200 under that name; with neither split limit
  // set, the total limit is returned under its own name.
  const bool split_limits = gepa.max_train_rollouts || gepa.max_heldout_rollouts;
  return {gepa.max_train_rollouts.value_or(gepa.max_total_rollouts),
          split_limits ? "max_train_rollouts" : "max_total_rollouts"};
}

Result<GepaAdvanceOutcome> start_seed_evaluation(GepaRunContext& context, GepaRunState& state,
                                                 const GepaStepResources& resources,
                                                 const GenerationServices& services) {
  if (state.candidates.empty()) {
    return fail(OptimizerError::Invariant{"seed_full_train has no seed candidate"});
  }
  // A seed that already has its reward costs no further rollouts: it becomes the best candidate
  // and the run moves on to the generation start.
  if (state.candidates.front().train_reward) {
    state.best_candidate_index = 0;
    return move_to_generation_start(context, state, resources, "seed already evaluated");
  }
  // Both services are checked before either is called, so a missing one fails the step before any
  // transition is made.
  if (!services.ledger_remaining_rollouts) {
    return fail(missing_generation_service("ledger_remaining_rollouts"));
  }
  if (!services.next_rollout_budget_breach) {
    return fail(missing_generation_service("next_rollout_budget_breach"));
  }
  const auto ledger_remaining = TAVRO_TRY(services.ledger_remaining_rollouts(context));
  const auto [limit, limit_name] = train_rollout_limit(context.config.gepa);
  // The subtraction is unsigned, so a count past the limit must be caught first: a limit of 50
  // with 60 used gives 0, not a huge number.
  std::uint64_t available = state.rollout_count > limit ? 0 : limit - state.rollout_count;
  if (ledger_remaining && *ledger_remaining < available) available = *ledger_remaining;
  const std::uint64_t required = resources.train_rows.size();
  // The seed runs on all training rows or not at all. With a limit of 100, nothing used, 40 left
  // in the ledger and 50 rows, this fails with 50 requested and 40 available.
  if (available < required) {
    return fail(OptimizerError::BudgetExceeded{.run_id = context.run_id(),
                                               .limit = limit_name,
                                               .requested = std::to_string(required),
                                               .available = std::to_string(available)});
  }
  if (auto breach = TAVRO_TRY(services.next_rollout_budget_breach(context))) {
    return fail(OptimizerError::BudgetExceeded{.run_id = context.run_id(),
                                               .limit = breach->limit,
                                               .requested = breach->requested,
                                               .available = breach->available});
  }
  const CandidateRecord& seed = state.candidates.front();
  // Comes after both budget checks, so a seed that cannot be paid for never moves the run to its
  // rollout-running state.
  TAVRO_TRY_VOID(transition_to_rollout_running(context, "Seed candidate rollouts started",
                                               Json{{"candidate_id", seed.candidate_id},
                                                    {"stage", "seed_full_train"},
                                                    {"row_count", required},
                                                    {"rollout_count", required}}));
  auto evaluation =
      TAVRO_TRY(new_rollout_evaluation("seed_full_train", 0, resources.train_rows,
                                       state.cursor.generation, state.cursor.proposal_index));
  store_active_evaluation(state, evaluation);
  // The planner's own persist records this phase too; a step persists once, so the seed start
  // hands its state to the planner instead of storing it first.
  return plan_next(services, context, state, resources);
}

}  // namespace

bool rollout_evaluation_complete(const GepaActiveEvaluation& evaluation) {
  if (!evaluation.candidate_evaluations.empty()) {
    // For a group only the members count, and the evaluation's own scores are not read. One member
    // with a row still open keeps the whole group unfinished.
    for (const auto& member : evaluation.candidate_evaluations) {
      if (!rows_complete(member.row_ids, member.scores, member.failed_attempts)) return false;
    }
    return true;
  }
  return rows_complete(evaluation.row_ids, evaluation.scores, evaluation.failed_attempts);
}

Result<GepaAdvanceOutcome> advance_rollout_stage(GepaRunContext& context, GepaRunState& state,
                                                 const GepaStepResources& resources,
                                                 std::string_view stage,
                                                 const GenerationServices& services) {
  // Read in place: the evaluation holds every frame of its stage so far.
  const std::optional<GepaActiveEvaluation>& active = state.active_evaluation;
  if (active && active->stage == stage) {
    if (rollout_evaluation_complete(*active)) {
      if (!services.finalize_active_rollout_evaluation) {
        return fail(missing_generation_service("finalize_active_rollout_evaluation"));
      }
      return services.finalize_active_rollout_evaluation(context, state, resources);
    }
    return plan_next(services, context, state, resources);
  }
  if (stage == kStageCandidateMinibatch || stage == kStageCandidateFullTrain) {
    // Only the presence of an evaluation is tested, not its stage. The intake persists the
    // candidate minibatch phase while a parent reference is installed, and such an evaluation goes
    // to the planner here.
    if (!active) {
      return fail(OptimizerError::Invariant{"phase " + std::string(stage) +
                                            " has no active candidate evaluation"});
    }
    return plan_next(services, context, state, resources);
  }
  if (stage == kStageSeedFullTrain) return start_seed_evaluation(context, state, resources, services);
  return fail(OptimizerError::Invariant{"unsupported rollout stage " + std::string(stage)});
}

// Leaves `candidate_id` for the caller to fill, as the intake does with the parent's id for a
// reference evaluation.
Result<GepaActiveEvaluation> new_rollout_evaluation(std::string_view stage,
                                                    std::uint64_t candidate_index,
                                                    std::span<const Json> rows,
                                                    std::uint64_t generation,
                                                    std::uint64_t proposal_index) {
  GepaActiveEvaluation evaluation;
  evaluation.row_ids = TAVRO_TRY(example_ids(rows));
  evaluation.stage = std::string(stage);
  evaluation.candidate_index = candidate_index;
  evaluation.generation = generation;
  evaluation.proposal_index = proposal_index;
  return evaluation;
}

// The parent id is likewise left to the caller. The heldout index may be empty, as it is for
// minibatch members.
Result<GepaActiveCandidateEvaluation> new_active_candidate_evaluation(
    std::string candidate_id, std::uint64_t candidate_index, std::span<const Json> rows,
    std::uint64_t generation, std::uint64_t proposal_index,
    std::optional<std::uint64_t> heldout_candidate_index) {
  GepaActiveCandidateEvaluation member;
  member.row_ids = TAVRO_TRY(example_ids(rows));
  member.candidate_id = std::move(candidate_id);
  member.candidate_index = candidate_index;
  member.generation = generation;
  member.proposal_index = proposal_index;
  member.heldout_candidate_index = heldout_candidate_index;
  return member;
}

GepaActiveEvaluation new_rollout_group_evaluation(
    std::string_view stage, std::vector<GepaActiveCandidateEvaluation> members,
    std::uint64_t generation) {
  GepaActiveEvaluation evaluation;
  evaluation.stage = std::string(stage);
  evaluation.generation = generation;
  for (const auto& member : members) {
    for (const auto& row_id : member.row_ids) {
      // Members can share a row, so the candidate id keeps the group's ids apart: row "7" run by
      // "a" and "b" becomes "a:7" and "b:7". The members' own lists keep the bare ids.
      evaluation.row_ids.push_back(member.candidate_id + ":" + row_id);
    }
  }
  // Must follow the loop, which still reads the members that are moved away here.
  evaluation.candidate_evaluations = std::move(members);
  return evaluation;
}

}  // namespace tavro_gepa
