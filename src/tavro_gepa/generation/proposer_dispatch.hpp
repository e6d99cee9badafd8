// The start of a proposer round in the transition log: the proposer-round entity moved through
// requested, dispatched and generating right after its job was planned.
#pragma once

#include <cstdint>
#include <string_view>

#include "tavro_gepa/run/run_context.hpp"

namespace tavro_gepa {

// Moves round `round_id` (the planned job's id) into requested, dispatched and generating, each
// with the generation (capped at the largest signed 64-bit value), the parent's id and a copy
// of `details`. Moves already logged (a re-run of the same step after a crash) are skipped, not
// refused; the first failing move ends the call with its error and the later ones are not made.
tavro_optimizer_platform::Result<void> record_proposer_round_started(
    GepaRunContext& context, std::string_view round_id, std::uint64_t generation,
    std::string_view parent_candidate_id, const tavro_optimizer_platform::Json& details);

}  // namespace tavro_gepa
