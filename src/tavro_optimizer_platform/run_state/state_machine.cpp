/*
 * Decides which moves a run may make and keeps the list of those it made. A move is checked
 * against a table of bit masks, one per state, then recorded with its time and appended to the
 * history, and the current state follows the entry. The history can also be replaced as a whole,
 * by a restore, a copy or a move between machines, and each such change draws a new revision
 * number from a counter shared by the process. The JSON functions hand transitions and histories
 * to the record codec.
 */
#include "tavro_optimizer_platform/run_state/state_machine.hpp"

#include <atomic>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "tavro_optimizer_platform/base/time.hpp"

namespace tavro_optimizer_platform::state_machine {

namespace {

using S = OptimizerRunState;
using T = OptimizerTransitionTrigger;

// Bit n stands for state number n. Ready is number 2, so `bits({S::Ready})` is 4. The 17 states
// fit in the 32-bit mask, which could hold no state numbered above 31.
constexpr std::uint32_t bits(std::initializer_list<S> states) {
  std::uint32_t mask = 0;
  for (S state : states) mask |= 1u << static_cast<unsigned>(state);
  return mask;
}

// The targets each state may move to besides "failed" and "cancelled", by state number; any
// trigger is taken for these. Terminal states allow nothing.
constexpr std::uint32_t kAllowedTargets[] = {
    bits({S::Initializing, S::Restoring}),                                      // created
    bits({S::Ready}),                                                           // initializing
    bits({S::Proposing, S::RolloutQueueing, S::RolloutRunning, S::Evaluating,   // ready
          S::Checkpointing, S::Completed}),
    bits({S::Ready, S::TrialQueueing, S::RolloutQueueing, S::Evaluating}),      // proposing
    bits({S::Proposing, S::RolloutQueueing}),                                   // trial_queueing
    bits({S::Ready, S::RolloutRunning, S::Evaluating}),                         // rollout_queueing
    bits({S::RolloutQueueing, S::Annotating, S::Verifying, S::Evaluating}),     // rollout_running
    bits({S::RolloutQueueing, S::Verifying, S::Evaluating}),                    // annotating
    bits({S::RolloutQueueing, S::Evaluating}),                                  // verifying
    bits({S::Ready, S::Proposing, S::RolloutQueueing, S::Checkpointing,         // evaluating
          S::Completed}),
    bits({S::Ready, S::Proposing, S::Paused}),                                  // waiting_human_input
    bits({S::Ready}),                                                           // paused
    bits({S::Ready, S::Proposing, S::Completed}),                               // checkpointing
    bits({S::Ready}),                                                           // restoring
    0,                                                                          // completed
    0,                                                                          // failed
    0,                                                                          // cancelled
};
// `allows` indexes the table by state number, so a new state needs its row at the same position as
// in the enum. This check catches a missing row but not two rows in the wrong order.
static_assert(std::size(kAllowedTargets) == 17);

}  // namespace

std::string_view as_str(OptimizerRunState state) { return record::enum_name(state); }
std::string_view as_str(OptimizerTransitionTrigger trigger) { return record::enum_name(trigger); }

bool is_terminal(OptimizerRunState state) {
  return state == S::Completed || state == S::Failed || state == S::Cancelled;
}

Json transition_to_json(const OptimizerTransition& transition) {
  return record::to_json(transition);
}

Json history_to_json(const std::vector<OptimizerTransition>& history) {
  Json out = Json::array();
  for (const auto& transition : history) out.push_back(transition_to_json(transition));
  return out;
}

Result<OptimizerTransition> transition_from_json_text(std::string_view text) {
  return record::from_json_text<OptimizerTransition>(text);
}

Result<OptimizerTransition> transition_from_json(const Json& value) {
  return record::from_json<OptimizerTransition>(value);
}

Result<std::vector<OptimizerTransition>> history_from_json_text(std::string_view text) {
  return record::from_json_text<std::vector<OptimizerTransition>>(text);
}

Result<std::vector<OptimizerTransition>> history_from_json(const Json& value) {
  return record::from_json<std::vector<OptimizerTransition>>(value);
}

OptimizerStateMachine::OptimizerStateMachine(std::string run_id) : run_id_(std::move(run_id)) {}

// For created to ready, row 0 has bits 1 and 13 set (8194); shifted right by 2 it gives 2048,
// whose lowest bit is 0, so the move is refused. No row lists its own state, so a move to the
// current state is refused too.
bool OptimizerStateMachine::allows(OptimizerRunState from, OptimizerRunState to,
                                   OptimizerTransitionTrigger trigger) {
  // Tested before the failure and cancel cases, so a run that has ended can't be failed or
  // cancelled afterwards.
  if (is_terminal(from)) return false;
  if (to == S::Failed) return trigger == T::FailureRaised;
  if (to == S::Cancelled) return trigger == T::CancelRequested;
  return (kAllowedTargets[static_cast<unsigned>(from)] >> static_cast<unsigned>(to)) & 1u;
}

Result<OptimizerTransition> OptimizerStateMachine::transition(OptimizerRunState to,
                                                              OptimizerTransitionTrigger trigger,
                                                              std::string_view message,
                                                              JsonObject details, const Env& env) {
  if (!allows(state_, to, trigger)) {
    return fail(OptimizerError::StateTransition{std::string(as_str(state_)), std::string(as_str(to)),
                                                std::string(as_str(trigger))});
  }
  // Built before `state_` changes, because `from` is taken from it.
  OptimizerTransition accepted{run_id_, state_,           to, trigger, std::string(message),
                               now_rfc3339(env), std::move(details)};
  state_ = to;
  // The revision is left alone on purpose: the history only grew at its end, which is what an
  // unchanged revision promises to readers.
  history_.push_back(accepted);
  return accepted;
}

void OptimizerStateMachine::restore_history(std::vector<OptimizerTransition> history) {
  if (history.empty()) return;
  // Read before the move below takes the entries out of `history`. The entries are taken as given:
  // neither their run ids nor the legality of their moves is checked.
  state_ = history.back().to;
  history_ = std::move(history);
  history_revision_ = next_history_revision();
}

// One counter serves all machines of the process, so two histories don't share a number. Relaxed
// order is enough because the numbers only have to differ; no other memory is published through
// them.
std::uint64_t OptimizerStateMachine::next_history_revision() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The revision is left out of the list, so its default initializer draws a fresh one. The two
// histories can grow apart from here, and a shared number would hide that from a reader.
OptimizerStateMachine::OptimizerStateMachine(const OptimizerStateMachine& other)
    : run_id_(other.run_id_), history_(other.history_), state_(other.state_) {}

OptimizerStateMachine::OptimizerStateMachine(OptimizerStateMachine&& other) noexcept
    : run_id_(std::move(other.run_id_)),
      history_(std::move(other.history_)),
      state_(other.state_) {
  // The source has lost its entries, so what a reader kept of it no longer holds.
  other.history_revision_ = next_history_revision();
}

// Assigning a machine to itself changes nothing and keeps the revision.
OptimizerStateMachine& OptimizerStateMachine::operator=(const OptimizerStateMachine& other) {
  if (this == &other) return *this;
  run_id_ = other.run_id_;
  history_ = other.history_;
  state_ = other.state_;
  history_revision_ = next_history_revision();
  return *this;
}

// Both histories are replaced here, so both machines get new revisions.
OptimizerStateMachine& OptimizerStateMachine::operator=(OptimizerStateMachine&& other) noexcept {
  if (this == &other) return *this;
  run_id_ = std::move(other.run_id_);
  history_ = std::move(other.history_);
  state_ = other.state_;
  history_revision_ = next_history_revision();
  other.history_revision_ = next_history_revision();
  return *this;
}

}  // namespace tavro_optimizer_platform::state_machine
