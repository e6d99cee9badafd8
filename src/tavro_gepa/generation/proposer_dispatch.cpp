/*
 * Brings a proposer round's logged state up to generating by walking a fixed table of moves. It
 * asks the transition log for the round's latest state, works out from that which row comes next,
 * and makes the remaining moves in table order through the same sink.
 */
#include "tavro_gepa/generation/proposer_dispatch.hpp"

#include <algorithm>
#include <limits>

#include "tavro_gepa/generation/entity_machines.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
using machines::ProposerRoundState;
using machines::ProposerRoundTrigger;

platform::Result<void> record_proposer_round_started(GepaRunContext& context,
                                                     std::string_view round_id,
                                                     std::uint64_t generation,
                                                     std::string_view parent_candidate_id,
                                                     const platform::Json& details) {
  constexpr std::pair<ProposerRoundState, ProposerRoundTrigger> kMoves[] = {
      {ProposerRoundState::Requested, ProposerRoundTrigger::Requested},
      {ProposerRoundState::Dispatched, ProposerRoundTrigger::Dispatched},
      {ProposerRoundState::Generating, ProposerRoundTrigger::GenerationStarted},
  };
  const auto sink = context.transition_log.sink();
  const auto logged = TAVRO_TRY(sink.latest_state("proposer_round", round_id));
  std::size_t first = 0;
  if (logged) {
    // Any state past "requested" stands after the moves that reach it.
    first = std::size(kMoves);
    // A match at row i means that move is done, so work resumes at i + 1: a logged "dispatched" is
    // row 1, which leaves only row 2, generating. With nothing logged, all three are made.
    for (std::size_t i = 0; i < std::size(kMoves); ++i) {
      if (*logged == machines::ProposerRoundEntity::state_name(kMoves[i].first)) first = i + 1;
    }
  }
  // Clamped before the cast, since a larger unsigned value would not fit the signed type.
  const auto capped = static_cast<std::int64_t>(
      std::min<std::uint64_t>(generation, std::numeric_limits<std::int64_t>::max()));
  for (std::size_t i = first; i < std::size(kMoves); ++i) {
    TAVRO_TRY(machines::transition_proposer_round(sink, round_id, kMoves[i].first,
                                                  kMoves[i].second, capped, parent_candidate_id,
                                                  details));
  }
  return {};
}

}  // namespace tavro_gepa
