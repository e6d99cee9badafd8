// The run state machine: the life of one optimization run as 17 states moved by 21 triggers.
//
// Design note.
//  1. `state` always equals the `to` of the last history entry when the history is not empty,
//     and "created" when it is empty (a new machine).
//  2. `transition` either refuses the move with `OptimizerError::StateTransition` and changes
//     nothing, or appends exactly one entry to the history and returns a copy of it. Nothing
//     ever removes or trims history entries.
//  3. Once the state is terminal ("completed", "failed", "cancelled") every move is refused.
//  4. The machine keeps nothing on disk itself: the run driver stores `history()` in the run
//     cursor and rebuilds a machine with `restore_history`. A crash loses the moves that were
//     not yet stored there.
// Transitions: `transition` (every move); `restore_history` (rebuilding from a stored history).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform::state_machine {

enum class OptimizerRunState : std::uint8_t {
  Created,
  Initializing,
  Ready,
  Proposing,
  TrialQueueing,
  RolloutQueueing,
  RolloutRunning,
  Annotating,
  Verifying,
  Evaluating,
  WaitingHumanInput,
  Paused,
  Checkpointing,
  Restoring,
  Completed,
  Failed,
  Cancelled,
};

enum class OptimizerTransitionTrigger : std::uint8_t {
  RunStarted,
  ContainerReady,
  ProposerStarted,
  ProposerFinished,
  RolloutsQueued,
  RolloutsStarted,
  RolloutsFinished,
  AnnotationStarted,
  AnnotationFinished,
  VerificationStarted,
  VerificationFinished,
  EvaluationFinished,
  CheckpointStarted,
  CheckpointFinished,
  RestoreStarted,
  RestoreFinished,
  PauseRequested,
  ResumeRequested,
  CancelRequested,
  FailureRaised,
  RunCompleted,
};

constexpr auto enum_table(OptimizerRunState) {
  using S = OptimizerRunState;
  return record::EnumTable<S, 17>{"OptimizerRunState",
                                  {{{S::Created, "created"},
                                    {S::Initializing, "initializing"},
                                    {S::Ready, "ready"},
                                    {S::Proposing, "proposing"},
                                    {S::TrialQueueing, "trial_queueing"},
                                    {S::RolloutQueueing, "rollout_queueing"},
                                    {S::RolloutRunning, "rollout_running"},
                                    {S::Annotating, "annotating"},
                                    {S::Verifying, "verifying"},
                                    {S::Evaluating, "evaluating"},
                                    {S::WaitingHumanInput, "waiting_human_input"},
                                    {S::Paused, "paused"},
                                    {S::Checkpointing, "checkpointing"},
                                    {S::Restoring, "restoring"},
                                    {S::Completed, "completed"},
                                    {S::Failed, "failed"},
                                    {S::Cancelled, "cancelled"}}}};
}

constexpr auto enum_table(OptimizerTransitionTrigger) {
  using T = OptimizerTransitionTrigger;
  return record::EnumTable<T, 21>{"OptimizerTransitionTrigger",
                                  {{{T::RunStarted, "run_started"},
                                    {T::ContainerReady, "container_ready"},
                                    {T::ProposerStarted, "proposer_started"},
                                    {T::ProposerFinished, "proposer_finished"},
                                    {T::RolloutsQueued, "rollouts_queued"},
                                    {T::RolloutsStarted, "rollouts_started"},
                                    {T::RolloutsFinished, "rollouts_finished"},
                                    {T::AnnotationStarted, "annotation_started"},
                                    {T::AnnotationFinished, "annotation_finished"},
                                    {T::VerificationStarted, "verification_started"},
                                    {T::VerificationFinished, "verification_finished"},
                                    {T::EvaluationFinished, "evaluation_finished"},
                                    {T::CheckpointStarted, "checkpoint_started"},
                                    {T::CheckpointFinished, "checkpoint_finished"},
                                    {T::RestoreStarted, "restore_started"},
                                    {T::RestoreFinished, "restore_finished"},
                                    {T::PauseRequested, "pause_requested"},
                                    {T::ResumeRequested, "resume_requested"},
                                    {T::CancelRequested, "cancel_requested"},
                                    {T::FailureRaised, "failure_raised"},
                                    {T::RunCompleted, "run_completed"}}}};
}

// The names of the tables above: the only external form of states and triggers.
std::string_view as_str(OptimizerRunState state);
std::string_view as_str(OptimizerTransitionTrigger trigger);
// "completed", "failed" and "cancelled".
bool is_terminal(OptimizerRunState state);

// One accepted move, owned by value.
struct OptimizerTransition {
  std::string run_id;
  OptimizerRunState from = OptimizerRunState::Created;
  OptimizerRunState to = OptimizerRunState::Created;
  OptimizerTransitionTrigger trigger = OptimizerTransitionTrigger::RunStarted;
  std::string message;
  std::string at;  // RFC 3339 in UTC; not parsed when read back
  JsonObject details;

  bool operator==(const OptimizerTransition&) const = default;

  TAVRO_RECORD(OptimizerTransition, TAVRO_FIELD(run_id).required(), TAVRO_FIELD(from).required(),
               TAVRO_FIELD(to).required(), TAVRO_FIELD(trigger).required(),
               TAVRO_FIELD(message).required(), TAVRO_FIELD(at).required(), details)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Ignore,
                                                  .positional = false};
};

// The JSON object of a transition (seven keys, sorted when written) and of a history (an
// array, oldest first).
Json transition_to_json(const OptimizerTransition& transition);
Json history_to_json(const std::vector<OptimizerTransition>& history);
// Readers of one transition object and of a history array; failures are `OptimizerError::Json`
// with the reader's message and position. A state or trigger name must be spelled exactly.
Result<OptimizerTransition> transition_from_json_text(std::string_view text);
Result<OptimizerTransition> transition_from_json(const Json& value);
Result<std::vector<OptimizerTransition>> history_from_json_text(std::string_view text);
Result<std::vector<OptimizerTransition>> history_from_json(const Json& value);

// The machine of one run. A plain value with no lock: the engine step that holds the run
// context changes it through exclusive access, and it is never shared between threads.
class OptimizerStateMachine {
 public:
  // A new machine in "created" with an empty history.
  explicit OptimizerStateMachine(std::string run_id);

  // Checks the move from the current state to `to` under `trigger`. Refused: the
  // state-transition error (current, `to`, `trigger` names) and the machine unchanged, the
  // details dropped. Accepted: the transition is appended to the history, the state becomes
  // `to`, and a copy is returned; `at` is the wall clock of `env`.
  Result<OptimizerTransition> transition(OptimizerRunState to, OptimizerTransitionTrigger trigger,
                                         std::string_view message, JsonObject details,
                                         const Env& env = Env::process());

  // Whether `transition` would accept the move from `from`; the decision alone.
  static bool allows(OptimizerRunState from, OptimizerRunState to,
                     OptimizerTransitionTrigger trigger);

  // A stored history as read back: a non-empty one replaces the history and the state becomes
  // the `to` of its last entry; an empty one leaves the machine unchanged.
  void restore_history(std::vector<OptimizerTransition> history);

  const std::string& run_id() const { return run_id_; }
  OptimizerRunState state() const { return state_; }
  const std::vector<OptimizerTransition>& history() const { return history_; }
  // Unique to the history since it was last replaced rather than appended to (a restore, or a
  // copy or move into this machine): while it stays the same, the history only grew at its
  // end, so a reader that kept what it saw of it need look only at the new entries.
  std::uint64_t history_revision() const { return history_revision_; }

  OptimizerStateMachine(const OptimizerStateMachine& other);
  OptimizerStateMachine(OptimizerStateMachine&& other) noexcept;
  OptimizerStateMachine& operator=(const OptimizerStateMachine& other);
  OptimizerStateMachine& operator=(OptimizerStateMachine&& other) noexcept;

 private:
  static std::uint64_t next_history_revision();

  std::string run_id_;
  std::vector<OptimizerTransition> history_;
  OptimizerRunState state_ = OptimizerRunState::Created;
  std::uint64_t history_revision_ = next_history_revision();
};

}  // namespace tavro_optimizer_platform::state_machine
