/*
 * Carries one run move from the state machine out to the event feed, the transition log and the
 * store. The machine fills in the run id, the old state and the time, and the later steps read
 * that one accepted transition, so the three outputs agree on what happened. The first step to
 * fail ends the call with its error.
 */
#include "tavro_optimizer_platform/run_state/run_transition.hpp"

#include <limits>
#include <optional>
#include <utility>

namespace tavro_optimizer_platform {

namespace {

std::optional<std::int64_t> generation_of(const JsonObject& details) {
  auto it = details.find("generation");
  if (it == details.end()) return std::nullopt;
  if (it->second.is_number_unsigned()) {
    const auto value = it->second.get<std::uint64_t>();
    // An unsigned value above 9223372036854775807 has no signed 64-bit form and would come out
    // negative from the cast, so it counts as no generation.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->second.is_number_integer()) return it->second.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

Result<state_machine::OptimizerTransition> transition_run(
    RunEventEmitter& events, RunTransitionStore& workspace,
    state_machine::OptimizerStateMachine& machine, const fsm::TransitionSink& sink,
    state_machine::OptimizerRunState to, state_machine::OptimizerTransitionTrigger trigger,
    std::string_view message, Json details, const Env& env) {
  JsonObject detail_map;
  if (details.is_object()) detail_map = std::move(details.get_ref<JsonObject&>());

  auto transition = TAVRO_TRY(machine.transition(to, trigger, message, std::move(detail_map), env));

  TAVRO_TRY_VOID(events.emit(kStateTransitionedEvent, message,
                             state_machine::transition_to_json(transition)));

  // This is a copy, so `transition.details` stays whole for `generation_of` below and for the
  // caller. A details key named "message" or "at" is overwritten here.
  Json metadata(transition.details);
  metadata["message"] = transition.message;
  metadata["at"] = transition.at;
  TAVRO_TRY_VOID(sink.record(fsm::NewTransitionRow{
      .ts_unix_ms = std::nullopt,
      .entity_type = "run",
      .entity_id = transition.run_id,
      .from_state = state_machine::as_str(transition.from),
      .to_state = state_machine::as_str(transition.to),
      .trigger = state_machine::as_str(transition.trigger),
      .generation = generation_of(transition.details),
      .parent_id = std::nullopt,
      .metadata = std::move(metadata),
  }));

  TAVRO_TRY_VOID(workspace.record_optimizer_transition(transition, machine.history().size()));
  return transition;
}

}  // namespace tavro_optimizer_platform
