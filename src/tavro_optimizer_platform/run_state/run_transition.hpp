// The engine's run-transition step: the one caller of `OptimizerStateMachine::transition`. It
// moves the machine, announces the move on the event feed, logs it in the transition log and
// hands it to the workspace store, in that order.
//
// Design note.
//  1. The machine's move is the commit point: once accepted it is never undone, even when a
//     later step fails (the error of that step is returned and the steps after it are skipped).
//  2. So a failure after the move leaves the machine ahead of the feed, the log or the store;
//     the run driver persists the machine's history, which stays the authority on the run's
//     state.
#pragma once

#include <cstdint>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/run_state/state_machine.hpp"
#include "tavro_optimizer_platform/run_state/transition_log.hpp"

namespace tavro_optimizer_platform {

// Where run events go: the run's event writer.
class RunEventEmitter {
 public:
  virtual ~RunEventEmitter() = default;
  virtual Result<void> emit(std::string_view event_type, std::string_view message,
                            Json fields) = 0;
};

// Where accepted run transitions are stored: the workspace store. `sequence_number` is the
// transition's position in the machine's history, 1 for the first move.
class RunTransitionStore {
 public:
  virtual ~RunTransitionStore() = default;
  virtual Result<void> record_optimizer_transition(
      const state_machine::OptimizerTransition& transition, std::uint64_t sequence_number) = 0;
};

inline constexpr std::string_view kStateTransitionedEvent = "optimizer.state.transitioned";

// Moves `machine` to `to` under `trigger` (details: an object becomes the transition's
// details, anything else gives none), then emits "optimizer.state.transitioned" with `message`
// and the transition's JSON object, logs a "run" row for the run id (generation: the details'
// "generation" when it is an integer in the signed 64-bit range; metadata: the details with
// "message" and "at" set), and stores the transition with the history's length as its
// sequence number. Returns the accepted transition, or the first failing step's error.
Result<state_machine::OptimizerTransition> transition_run(
    RunEventEmitter& events, RunTransitionStore& workspace,
    state_machine::OptimizerStateMachine& machine, const fsm::TransitionSink& sink,
    state_machine::OptimizerRunState to, state_machine::OptimizerTransitionTrigger trigger,
    std::string_view message, Json details, const Env& env = Env::process());

}  // namespace tavro_optimizer_platform
