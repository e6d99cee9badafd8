// The checks that turn one queued proposal into a candidate payload: its parent, the fields it
// may set, the normalised map, the module-id form, the merge onto the parent's payload, the
// required fields and the candidate id. A proposal that fails them is rejected on its own, with
// the reason, so that one bad proposal never stops the proposals after it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tavro_gepa/executor/payload_map.hpp"
#include "tavro_gepa/state/proposed_candidate.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"

namespace tavro_gepa {

struct NormalizedProposal {
  std::size_t parent_index = 0;
  tavro_optimizer_platform::PromptCandidatePayload payload;  // the parent's payload with the proposal's fields over it
  std::string candidate_id;
};

// Why a proposal was not taken in: "no_mutable_payload", "unknown_candidate_field" or
// "required_field_missing", with the message the step reports in its event.
struct ProposalRejection {
  std::string reason;
  std::string message;
  bool operator==(const ProposalRejection&) const = default;
};

using ProposalIntakeResult = std::variant<NormalizedProposal, ProposalRejection>;

// The parent: the first of the proposal's parent ids that names a registered candidate, else
// `default_parent`. The allowed fields: the program's mutable fields, else `target_modules`.
// Invariant error only for a parent index outside the registry.
tavro_optimizer_platform::Result<ProposalIntakeResult> normalize_proposal_for_intake(
    const ProposedCandidate& proposal, std::span<const CandidateRecord> candidates,
    std::size_t default_parent, const tavro_optimizer_platform::PromptProgram& program,
    std::span<const std::string> target_modules, std::uint64_t generation,
    std::uint64_t proposal_index);

}  // namespace tavro_gepa
