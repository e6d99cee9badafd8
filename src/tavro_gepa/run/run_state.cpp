#include "tavro_gepa/run/run_state.hpp"

#include "tavro_gepa/telemetry/limit_update.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::Result;
namespace sm = tavro_optimizer_platform::state_machine;

std::optional<std::size_t> index_of(const std::vector<CandidateRecord>& candidates,
                                    const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].candidate_id == *id) return i;
  }
  return std::nullopt;
}

std::optional<std::string> id_at(const std::vector<CandidateRecord>& candidates,
                                 std::optional<std::size_t> index) {
  if (!index || *index >= candidates.size()) return std::nullopt;
  return candidates[*index].candidate_id;
}

bool selects_best_by_default(GepaCursorPhase phase) {
  return phase == GepaCursorPhase::Heldout || phase == GepaCursorPhase::Finalizing ||
         phase == GepaCursorPhase::Completed || phase == GepaCursorPhase::Failed;
}
}  // namespace

Result<GepaRunState> restore_gepa_run_state(GepaRunContext& context) {
  GepaRunState state;
  state.cursor = TAVRO_TRY(restore_gepa_cursor(context.workspace, context.run_id()));
  GepaCursor& cursor = state.cursor;
  if (cursor.run_id.empty()) cursor.run_id = context.run_id();

  std::vector<sm::OptimizerTransition> history;
  if (!cursor.state_history.is_null()) {
    if (!cursor.state_history.is_array()) {
      return tavro_optimizer_platform::fail(tavro_optimizer_platform::OptimizerError::json(
          tavro_optimizer_platform::JsonError("state_history: invalid type, expected an array")));
    }
    history = TAVRO_TRY(sm::history_from_json(cursor.state_history));
  }
  if (cursor.candidates.is_array() && !cursor.candidates.empty()) {
    for (const Json& value : cursor.candidates) {
      state.candidates.push_back(
          TAVRO_TRY(tavro_optimizer_platform::record::from_json<CandidateRecord>(value)));
    }
  }
  state.best_candidate_index = index_of(state.candidates, cursor.best_candidate_id);
  state.optimization_selected_candidate_index =
      index_of(state.candidates, cursor.optimization_selected_candidate_id);
  if (!state.optimization_selected_candidate_index && selects_best_by_default(cursor.phase)) {
    state.optimization_selected_candidate_index = state.best_candidate_index;
  }
  state.heldout_best_candidate_index = index_of(state.candidates, cursor.heldout_best_candidate_id);
  state.deployment_candidate_index = index_of(state.candidates, cursor.deployment_candidate_id);
  state.deployment_rule = cursor.deployment_rule.value_or(std::string(kDefaultDeploymentRule));
  if (cursor.active_evaluation && !cursor.active_evaluation->is_null()) {
    state.active_evaluation = cursor.active_evaluation;
  }
  if (!cursor.usage.is_null()) {
    state.usage = TAVRO_TRY(tavro_optimizer_platform::record::from_json<UsageTotals>(cursor.usage));
  }
  state.heldout_candidate_index = cursor.heldout_candidate_index;
  state.rollout_count = cursor.rollout_count;
  state.cost_usd = cursor.cost_usd;
  state.stopper_sequence = cursor.stopper_sequence;
  state.checkpoint_sequence = cursor.checkpoint_sequence;
  // Last, so that a decoding failure leaves the machine as it was.
  if (!history.empty()) context.state_machine.restore_history(std::move(history));
  return state;
}

Json checkpoint_candidate_records(const std::vector<CandidateRecord>& candidates) {
  Json out = Json::array();
  for (const CandidateRecord& candidate : candidates) {
    Json value;
    try {
      value = tavro_optimizer_platform::record::to_json(candidate);
    } catch (const std::exception&) {
      value = nullptr;
    }
    if (value.is_object()) value["sensor_frames"] = Json::array();
    out.push_back(std::move(value));
  }
  return out;
}

Result<void> persist_gepa_run_state(GepaRunContext& context, GepaRunState& state,
                                    const GepaStepResources& resources,
                                    GepaCursorPhase next_phase, std::string_view status,
                                    std::optional<std::string> reason, JsonObject details,
                                    const tavro_optimizer_platform::Env& env) {
  GepaCursor& cursor = state.cursor;
  cursor.heldout_candidate_index = state.heldout_candidate_index;
  cursor.active_evaluation = state.active_evaluation ? *state.active_evaluation : Json(nullptr);
  cursor.candidates = checkpoint_candidate_records(state.candidates);
  cursor.best_candidate_id = id_at(state.candidates, state.best_candidate_index);
  cursor.optimization_selected_candidate_id =
      id_at(state.candidates, state.optimization_selected_candidate_index);
  cursor.heldout_best_candidate_id = id_at(state.candidates, state.heldout_best_candidate_index);
  cursor.deployment_candidate_id = id_at(state.candidates, state.deployment_candidate_index);
  cursor.deployment_rule = state.deployment_rule;
  cursor.rollout_task_id = resources.rollout_task_id;
  cursor.rollout_count = state.rollout_count;
  cursor.cost_usd = state.cost_usd;
  cursor.usage = tavro_optimizer_platform::record::to_json(state.usage);
  cursor.stopper_sequence = state.stopper_sequence;
  cursor.checkpoint_sequence = state.checkpoint_sequence;
  cursor.train_rows = Json(resources.train_rows);
  cursor.minibatch_rows = Json(resources.minibatch_rows);
  cursor.reflection_rows = Json(resources.reflection_rows);
  cursor.heldout_rows = Json(resources.heldout_rows);
  cursor.program = tavro_optimizer_platform::record::to_json(resources.prompt_program);
  cursor.objective_set = tavro_optimizer_platform::record::to_json(resources.objective_set);
  cursor.state_history = sm::history_to_json(context.state_machine.history());
  GepaCursorSave save{.run_id = context.run_id(),
                      .phase = next_phase,
                      .status = std::string(status),
                      .reason = std::move(reason),
                      .metadata = std::move(details),
                      .frontier_count = 0};
  // The save advances the cursor's sequence only once the checkpoint is stored.
  state.checkpoint_sequence += 1;
  TAVRO_TRY(save_gepa_cursor(context.workspace, cursor, save, env));
  // A projection that cannot be made is only a warning of the update; emit and store errors
  // are the step's.
  TAVRO_TRY(update_gepa_limit_estimate(context, state.checkpoint_sequence, env));
  return {};
}

}  // namespace tavro_gepa
