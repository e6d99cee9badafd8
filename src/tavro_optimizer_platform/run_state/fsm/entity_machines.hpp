// The state machines of the entities whose state lives only in the transition log: rollouts,
// candidates and proposer rounds. Each machine is a constant table (state and trigger names in
// their numbered order, terminal states, allowed moves); its initial state is the first state
// listed. The log checks every move against the entity's table before logging it
// (`TransitionSink::transition_entity_at`).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavro_optimizer_platform::fsm {

// One allowed move: from-state, to-state and trigger, by number.
struct EntityMove {
  std::uint8_t from;
  std::uint8_t to;
  std::uint8_t trigger;
};

// The machine of one entity type as data. States and triggers are numbered in the order of
// their names.
struct EntityMachineTable {
  std::string_view entity_type;
  std::span<const std::string_view> states;
  std::span<const std::string_view> triggers;
  std::uint32_t terminal_states;  // bit n set: state n is terminal
  std::span<const EntityMove> moves;

  static constexpr std::uint8_t kInitialState = 0;

  std::string_view state_name(std::uint8_t state) const { return states[state]; }
  std::string_view trigger_name(std::uint8_t trigger) const { return triggers[trigger]; }
  bool is_terminal(std::uint8_t state) const { return (terminal_states >> state) & 1u; }
  // Whether the table lists this move (the same-state rule of the log is not part of it).
  bool allows(std::uint8_t from, std::uint8_t to, std::uint8_t trigger) const;
  // The state of this exact name, or none.
  std::optional<std::uint8_t> state_from_name(std::string_view name) const;
};

// What the transition log needs of an entity machine: its `State` and `Trigger` enumerations
// (byte-sized, numbered as in the table) and the table itself. The static helpers below give
// every machine the same typed operations.
template <typename E>
concept StateMachineEntity = requires {
  typename E::State;
  typename E::Trigger;
  { E::table() } -> std::same_as<const EntityMachineTable&>;
} && sizeof(typename E::State) == 1 && sizeof(typename E::Trigger) == 1;

// The typed face of a table, shared by the three machines.
template <typename Self, typename StateT, typename TriggerT>
struct EntityMachine {
  using State = StateT;
  using Trigger = TriggerT;

  static std::string_view entity_type() { return Self::table().entity_type; }
  static std::string_view state_name(State s) { return Self::table().state_name(raw(s)); }
  static std::string_view trigger_name(Trigger t) { return Self::table().trigger_name(raw(t)); }
  static constexpr State initial_state() { return State{}; }
  static bool is_terminal(State s) { return Self::table().is_terminal(raw(s)); }
  static bool allows(State from, State to, Trigger trigger) {
    return Self::table().allows(raw(from), raw(to), raw(trigger));
  }
  static std::optional<State> state_from_name(std::string_view name) {
    auto n = Self::table().state_from_name(name);
    if (!n) return std::nullopt;
    return static_cast<State>(*n);
  }

 private:
  template <typename V>
  static constexpr std::uint8_t raw(V v) {
    return static_cast<std::uint8_t>(v);
  }
};

enum class RolloutState : std::uint8_t { Queued, Running, Completed, Failed, Cached, Cancelled };
enum class RolloutTrigger : std::uint8_t {
  Scheduled, Started, Succeeded, Failed, CacheHit, Cancelled,
};

// Entity type "rollout".
struct RolloutEntity : EntityMachine<RolloutEntity, RolloutState, RolloutTrigger> {
  static const EntityMachineTable& table();
};

enum class CandidateState : std::uint8_t {
  Registered,
  MinibatchEvaluating,
  MinibatchEvaluated,
  AcceptedMinibatch,
  RejectedMinibatch,
  FullTrainEvaluating,
  FullTrainEvaluated,
  Accepted,
  RejectedFullTrain,
  RejectedLeakage,
  DeferredBudget,
  HeldoutEvaluating,
  HeldoutScored,
  Archived,
};
enum class CandidateTrigger : std::uint8_t {
  Registered,
  EvaluationStarted,
  EvaluationFinished,
  MinibatchAccepted,
  MinibatchRejected,
  FullTrainAccepted,
  FullTrainRejected,
  LeakageDetected,
  DeferredBudget,
  HeldoutStarted,
  HeldoutFinished,
  Archived,
};

// Entity type "candidate".
struct CandidateEntity : EntityMachine<CandidateEntity, CandidateState, CandidateTrigger> {
  static const EntityMachineTable& table();
};

enum class ProposerRoundState : std::uint8_t {
  Requested, Dispatched, Generating, Returned, ParsedOk, ParseFailed, Closed,
};
enum class ProposerRoundTrigger : std::uint8_t {
  Requested, Dispatched, GenerationStarted, GenerationReturned, Parsed, ParseFailed, Closed,
};

// Entity type "proposer_round".
struct ProposerRoundEntity
    : EntityMachine<ProposerRoundEntity, ProposerRoundState, ProposerRoundTrigger> {
  static const EntityMachineTable& table();
};

static_assert(StateMachineEntity<RolloutEntity>);
static_assert(StateMachineEntity<CandidateEntity>);
static_assert(StateMachineEntity<ProposerRoundEntity>);

}  // namespace tavro_optimizer_platform::fsm
