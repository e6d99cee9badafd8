/*
 * Supplies the steps that ending a run needs: reading its recorded lists, adding a stopper record,
 * and moving the state machine to its last state. Stopper data lives twice, as typed records in
 * the run state and as JSON in the cursor, and both copies and their sequence numbers advance
 * together here. State transitions pass through a small adapter that writes them to the workspace
 * store. Fallible steps hand their error to the caller.
 */
#include "tavro_gepa/finalize/run_end.hpp"

#include "tavro_optimizer_platform/run_state/run_transition.hpp"
#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace sm = platform::state_machine;

namespace {

// Lets the platform's transition code record into the workspace store. It holds references only,
// so the store and the environment must outlive it; below it exists for the length of one call.
class StoreTransitions final : public platform::RunTransitionStore {
 public:
  StoreTransitions(platform::workspace::WorkspaceStore& store, const platform::Env& env)
      : store_(store), env_(env) {}
  Result<void> record_optimizer_transition(const sm::OptimizerTransition& transition,
                                           std::uint64_t sequence_number) override {
    return platform::workspace::record_state_transition(store_, sequence_number, transition, env_);
  }

 private:
  platform::workspace::WorkspaceStore& store_;
  const platform::Env& env_;
};

template <typename Record, typename Reader>
Result<std::vector<Record>> read_list(const Json& list, std::string_view key, Reader reader) {
  std::vector<Record> out;
  if (list.is_null()) return out;
  if (!list.is_array()) {
    return platform::fail(platform::OptimizerError::json(
        platform::JsonError(std::string(key) + ": invalid type, expected an array")));
  }
  for (const Json& element : list) out.push_back(TAVRO_TRY(reader(element)));
  return out;
}

}  // namespace

// Returns a copy of the state's typed list, so later changes to the state do not show in it.
Result<std::vector<platform::usage::UsageLedgerRecord>> run_usage_ledger(const GepaRunState& state) {
  return state.usage_ledger;
}

Result<std::vector<platform::stopper::StopperStateRecord>> run_stopper_states(
    const GepaRunState& state) {
  return state.stopper_states;
}

// The new record takes the next number, for example 5 when the state stands at 4. The counter
// moves only after the record was built, so a failure in from_input leaves the lists and the
// number as they were.
Result<void> push_stopper_snapshot(GepaRunContext& context, GepaRunState& state,
                                   StopperSnapshotInput input, const platform::Env& env) {
  const auto& gepa = context.config.gepa;
  platform::stopper::StopperStateInput stopper{
      .generation = input.generation,
      .status = std::move(input.status),
      .sequence_number = state.stopper_sequence + 1,
      .reason = std::move(input.reason),
      .candidate_id = std::move(input.candidate_id),
      .evaluation_stage = std::move(input.evaluation_stage),
      .rollout_count = state.rollout_count,
      .max_total_rollouts = gepa.max_total_rollouts,
      .cost_usd = state.cost_usd,
      .max_cost_usd = gepa.max_cost_usd,
      .metadata = std::move(input.details)};
  auto record = TAVRO_TRY(platform::stopper::StopperStateRecord::from_input(std::move(stopper), env));
  // The terminal writers store the cursor themselves, so its list follows the run state's.
  if (!state.cursor.stopper_states.is_array()) state.cursor.stopper_states = Json::array();
  // The JSON copy must be taken before the next line moves the record away.
  state.cursor.stopper_states.push_back(record.serialize());
  state.stopper_states.push_back(std::move(record));
  state.stopper_sequence += 1;
  state.cursor.stopper_sequence = state.stopper_sequence;
  return {};
}

Result<void> transition_run_unless_terminal(GepaRunContext& context, sm::OptimizerRunState to,
                                            sm::OptimizerTransitionTrigger trigger,
                                            std::string_view message, Json fields,
                                            const platform::Env& env) {
  // A run that already ended counts as success here, so a repeated finishing step does not attempt
  // a second terminal transition.
  if (sm::is_terminal(context.state_machine.state())) return {};
  StoreTransitions store(context.workspace, env);
  TAVRO_TRY(platform::transition_run(context.events, store, context.state_machine,
                                     context.transition_log.sink(), to, trigger, message,
                                     std::move(fields), env));
  return {};
}

std::uint64_t last_event_sequence(const platform::EventWriter& events) {
  return events.empty() ? 0 : events.sequence_at(events.size() - 1);
}

// An unset index and one past the end give the same empty answer, so callers need no range check
// of their own.
std::optional<std::string> candidate_id_at(const GepaRunState& state,
                                           std::optional<std::size_t> index) {
  if (!index || *index >= state.candidates.size()) return std::nullopt;
  return state.candidates[*index].candidate_id;
}

}  // namespace tavro_gepa
