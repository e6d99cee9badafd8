/*
 * Supplies the default services of the stage finishers and the helpers through which the run state
 * is read and changed. The default table is built once and shared by const reference. Its entries
 * that return a Result answer with an invariant error, which a finisher hands back to its caller.
 * The state helpers hold nothing themselves and act only on the run state passed in.
 */
#include "tavro_gepa/stages/stage_services.hpp"


namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;

OptimizerError unavailable(std::string_view name) {
  return OptimizerError::Invariant{std::string("GEPA stage service ").append(name).append(
      " is not available in this build")};
}

// Every member gets a callable, because calling an empty std::function throws
// std::bad_function_call instead of returning a Result. A service added to the struct needs an
// entry here too.
StageServices make_engine_services() {
  StageServices s;
  s.transition_run = [](GepaRunContext&, OptimizerRunState, OptimizerTransitionTrigger,
                        std::string_view, Json) -> Result<void> {
    return fail(unavailable("transition_run"));
  };
  s.move_to_generation_start = [](GepaRunContext&, GepaRunState&, const GepaStepResources&,
                                  std::string_view) -> Result<GepaAdvanceOutcome> {
    return fail(unavailable("move_to_generation_start"));
  };
  s.move_to_proposer_waiting = [](GepaRunContext&, GepaRunState&, const GepaStepResources&,
                                  std::string_view) -> Result<GepaAdvanceOutcome> {
    return fail(unavailable("move_to_proposer_waiting"));
  };
  s.push_stopper_snapshot = [](GepaRunState&, const GepaRunContext&, StopCheck) -> Result<void> {
    return fail(unavailable("push_stopper_snapshot"));
  };
  s.record_evaluation_checkpoint = [](GepaRunContext&, GepaRunState&,
                                      EvaluationCheckpoint) -> Result<void> {
    return fail(unavailable("record_checkpoint_snapshot"));
  };
  s.budget_status = [](const GepaRunContext&, std::uint64_t, double) {
    return std::string("within_budget");
  };
  s.remaining_train_rollout_capacity = [](GepaRunContext&,
                                          std::uint64_t) -> Result<std::uint64_t> {
    return fail(unavailable("remaining_train_rollout_capacity"));
  };
  s.next_rollout_budget_breach =
      [](GepaRunContext&) -> Result<std::optional<tavro_optimizer_platform::BudgetLimitBreach>> {
    return fail(unavailable("next_rollout_budget_breach"));
  };
  s.fail_run = [](GepaRunContext&, GepaRunState&, const GepaStepResources&,
                  const OptimizerError&) -> Result<GepaAdvanceOutcome> {
    return fail(unavailable("terminalize_gepa_run_state"));
  };
  s.new_rollout_evaluation = [](std::string_view, std::uint64_t, std::span<const Json>,
                                std::uint64_t, std::uint64_t) -> Result<GepaActiveEvaluation> {
    return fail(unavailable("new_rollout_evaluation"));
  };
  s.new_active_candidate_evaluation =
      [](std::string_view, std::uint64_t, std::span<const Json>, std::uint64_t, std::uint64_t,
         std::optional<std::uint64_t>) -> Result<GepaActiveCandidateEvaluation> {
    return fail(unavailable("new_active_candidate_evaluation"));
  };
  // Sets only the stage, the generation and the members; every other field keeps its default. The
  // member list is taken by value and moved in, so the caller's order is kept.
  s.new_rollout_group_evaluation = [](std::string_view stage,
                                      std::vector<GepaActiveCandidateEvaluation> members,
                                      std::uint64_t generation) {
    GepaActiveEvaluation e;
    e.stage = std::string(stage);
    e.generation = generation;
    e.candidate_evaluations = std::move(members);
    return e;
  };
  return s;
}
}  // namespace

// The static local is built on the first call and lives until the program ends, so the reference
// stays valid as the default argument of the finishers.
const StageServices& engine_stage_services() {
  static const StageServices services = make_engine_services();
  return services;
}

// Hands out a copy: edits to it reach the run only when the caller stores it again with
// set_active_evaluation.
Result<std::optional<GepaActiveEvaluation>> active_evaluation_of(const GepaRunState& state) {
  return state.active_evaluation;
}

// Replaces the whole evaluation; passing std::nullopt clears it.
void set_active_evaluation(GepaRunState& state, const std::optional<GepaActiveEvaluation>& value) {
  state.active_evaluation = value;
}

// Appends in the given order and does not look for duplicates, so passing the same records twice
// books them twice. The span must not point into the ledger itself, since the insert may move its
// elements.
void append_usage_ledger(
    GepaRunState& state,
    std::span<const tavro_optimizer_platform::usage::UsageLedgerRecord> records) {
  state.usage_ledger.insert(state.usage_ledger.end(), records.begin(), records.end());
}

std::uint64_t proposal_queue_length(const GepaRunState& state) {
  return state.proposal_queue.size();
}

}  // namespace tavro_gepa
