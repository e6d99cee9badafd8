/*
 * Supplies the constant tables behind the three entity machines and the two searches over them.
 * Typed enumerators are turned into byte numbers while the tables are built at compile time, and
 * the typed wrappers in the header make the same conversion before calling in here. A state's
 * number is at once its enumerator value, its index in the name array and its bit in the terminal
 * mask, so the enumerations and these arrays have to change together. Nothing is mutable, so calls
 * need no order.
 */
#include "tavro_optimizer_platform/run_state/fsm/entity_machines.hpp"

#include <array>

namespace tavro_optimizer_platform::fsm {

namespace {

// Both states share one type parameter, so a trigger put in a state's place does not compile;
// swapped from and to states do, and would reverse the move.
template <typename S, typename T>
constexpr EntityMove move(S from, S to, T trigger) {
  return {static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(to),
          static_cast<std::uint8_t>(trigger)};
}

// The mask has 32 bits, so a state number must stay below 32; the highest here is 13, for the
// candidate's Archived.
template <typename S>
constexpr std::uint32_t bit(S state) {
  return 1u << static_cast<unsigned>(state);
}

// --- rollout ---------------------------------------------------------------------------------

constexpr std::array<std::string_view, 6> kRolloutStates = {
    "queued", "running", "completed", "failed", "cached", "cancelled"};
// Indexed by enumerator value: CacheHit is 4 and reads "cache_hit". Reordering the names still
// compiles but mislabels triggers.
constexpr std::array<std::string_view, 6> kRolloutTriggers = {
    "scheduled", "started", "succeeded", "failed", "cache_hit", "cancelled"};

// A queued rollout can be served from the cache or cancelled without running, but it completes or
// fails only from Running.
constexpr std::array<EntityMove, 7> kRolloutMoves = [] {
  using S = RolloutState;
  using T = RolloutTrigger;
  return std::array<EntityMove, 7>{
      move(S::Queued, S::Running, T::Started),      move(S::Queued, S::Cached, T::CacheHit),
      move(S::Queued, S::Cancelled, T::Cancelled),  move(S::Running, S::Completed, T::Succeeded),
      move(S::Running, S::Failed, T::Failed),       move(S::Running, S::Cached, T::CacheHit),
      move(S::Running, S::Cancelled, T::Cancelled),
  };
}();

// --- candidate -------------------------------------------------------------------------------

constexpr std::array<std::string_view, 14> kCandidateStates = {
    "registered",           "minibatch_evaluating", "minibatch_evaluated",
    "accepted_minibatch",   "rejected_minibatch",   "full_train_evaluating",
    "full_train_evaluated", "accepted",             "rejected_full_train",
    "rejected_leakage",     "deferred_budget",      "heldout_evaluating",
    "heldout_scored",       "archived"};
constexpr std::array<std::string_view, 12> kCandidateTriggers = {
    "registered",          "evaluation_started", "evaluation_finished", "minibatch_accepted",
    "minibatch_rejected",  "full_train_accepted", "full_train_rejected", "leakage_detected",
    "deferred_budget",     "heldout_started",    "heldout_finished",    "archived"};

// The size must equal the number of moves listed. With a larger size the spare entries would be
// zero, which reads as a move from Registered to Registered on the Registered trigger.
constexpr std::array<EntityMove, 23> kCandidateMoves = [] {
  using S = CandidateState;
  using T = CandidateTrigger;
  // Held-out scoring leads only back to Accepted, so even a candidate that came from
  // RejectedFullTrain must pass through Accepted before it can be archived. Accepted,
  // HeldoutEvaluating and HeldoutScored form the one cycle.
  return std::array<EntityMove, 23>{
      move(S::Registered, S::MinibatchEvaluating, T::EvaluationStarted),
      move(S::Registered, S::FullTrainEvaluating, T::EvaluationStarted),
      move(S::Registered, S::RejectedLeakage, T::LeakageDetected),
      move(S::Registered, S::DeferredBudget, T::DeferredBudget),
      move(S::Registered, S::Archived, T::Archived),
      move(S::MinibatchEvaluating, S::MinibatchEvaluated, T::EvaluationFinished),
      move(S::MinibatchEvaluated, S::AcceptedMinibatch, T::MinibatchAccepted),
      move(S::MinibatchEvaluated, S::RejectedMinibatch, T::MinibatchRejected),
      move(S::MinibatchEvaluated, S::DeferredBudget, T::DeferredBudget),
      move(S::AcceptedMinibatch, S::FullTrainEvaluating, T::EvaluationStarted),
      move(S::AcceptedMinibatch, S::DeferredBudget, T::DeferredBudget),
      move(S::RejectedMinibatch, S::Archived, T::Archived),
      move(S::FullTrainEvaluating, S::FullTrainEvaluated, T::EvaluationFinished),
      move(S::FullTrainEvaluated, S::Accepted, T::FullTrainAccepted),
      move(S::FullTrainEvaluated, S::RejectedFullTrain, T::FullTrainRejected),
      move(S::Accepted, S::HeldoutEvaluating, T::HeldoutStarted),
      move(S::Accepted, S::Archived, T::Archived),
      move(S::RejectedFullTrain, S::HeldoutEvaluating, T::HeldoutStarted),
      move(S::RejectedFullTrain, S::Archived, T::Archived),
      move(S::RejectedLeakage, S::Archived, T::Archived),
      move(S::DeferredBudget, S::Archived, T::Archived),
      move(S::HeldoutEvaluating, S::HeldoutScored, T::HeldoutFinished),
      move(S::HeldoutScored, S::Accepted, T::FullTrainAccepted),
  };
}();

// --- proposer round --------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kProposerRoundStates = {
    "requested", "dispatched", "generating", "returned", "parsed_ok", "parse_failed", "closed"};
constexpr std::array<std::string_view, 7> kProposerRoundTriggers = {
    "requested", "dispatched",  "generation_started", "generation_returned",
    "parsed",    "parse_failed", "closed"};

constexpr std::array<EntityMove, 7> kProposerRoundMoves = [] {
  using S = ProposerRoundState;
  using T = ProposerRoundTrigger;
  // The path is a straight line up to Returned, splits on whether parsing succeeded, and joins
  // again at Closed; no earlier state can close directly.
  return std::array<EntityMove, 7>{
      move(S::Requested, S::Dispatched, T::Dispatched),
      move(S::Dispatched, S::Generating, T::GenerationStarted),
      move(S::Generating, S::Returned, T::GenerationReturned),
      move(S::Returned, S::ParsedOk, T::Parsed),
      move(S::Returned, S::ParseFailed, T::ParseFailed),
      move(S::ParsedOk, S::Closed, T::Closed),
      move(S::ParseFailed, S::Closed, T::Closed),
  };
}();

}  // namespace

bool EntityMachineTable::allows(std::uint8_t from, std::uint8_t to, std::uint8_t trigger) const {
  // All three numbers must match one entry: for a rollout, 0 to 1 on trigger 1 (Started) is found,
  // while the same states on trigger 0 (Scheduled) are not.
  for (const EntityMove& m : moves)
    if (m.from == from && m.to == to && m.trigger == trigger) return true;
  return false;
}

std::optional<std::uint8_t> EntityMachineTable::state_from_name(std::string_view name) const {
  // The index found is the state number, so "cached" gives 4 for a rollout. Case counts, and an
  // unknown or empty name gives none.
  for (std::size_t i = 0; i < states.size(); ++i)
    if (states[i] == name) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

const EntityMachineTable& RolloutEntity::table() {
  // The four end states are numbers 2 to 5, so the mask is 4 + 8 + 16 + 32 = 60. The table's spans
  // point into the arrays above, which live as long as the program, so the returned reference
  // stays valid.
  static constexpr EntityMachineTable kTable{
      "rollout", kRolloutStates, kRolloutTriggers,
      bit(RolloutState::Completed) | bit(RolloutState::Failed) | bit(RolloutState::Cached) |
          bit(RolloutState::Cancelled),
      kRolloutMoves};
  return kTable;
}

const EntityMachineTable& CandidateEntity::table() {
  static constexpr EntityMachineTable kTable{"candidate", kCandidateStates, kCandidateTriggers,
                                             bit(CandidateState::Archived), kCandidateMoves};
  return kTable;
}

const EntityMachineTable& ProposerRoundEntity::table() {
  static constexpr EntityMachineTable kTable{"proposer_round", kProposerRoundStates,
                                             kProposerRoundTriggers,
                                             bit(ProposerRoundState::Closed), kProposerRoundMoves};
  return kTable;
}

}  // namespace tavro_optimizer_platform::fsm
