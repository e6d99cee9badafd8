/*
 * Gives a proposal's type with a fallback and converts lists of proposals to and from JSON,
 * leaving the shape of each record to the platform's record codec.
 */
#include "tavro_gepa/state/proposed_candidate.hpp"

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;

std::string proposal_type_or_default(const ProposedCandidate& proposal) {
  // The view points into the proposal's own string, so the result is copied before it is returned
  // and may outlive the proposal.
  const std::string_view trimmed = platform::trim_white_space(proposal.proposal_type);
  if (trimmed.empty()) return "frontier_variation";
  return std::string(trimmed);
}

platform::Json proposed_candidates_to_json(const std::vector<ProposedCandidate>& proposals) {
  platform::Json out = platform::Json::array();
  for (const ProposedCandidate& proposal : proposals) out.push_back(platform::record::to_json(proposal));
  return out;
}

platform::Result<std::vector<ProposedCandidate>> proposed_candidates_from_json(
    const platform::Json& value) {
  return platform::record::from_json<std::vector<ProposedCandidate>>(value);
}

TAVRO_RECORD_TABLE(ProposedCandidate)

}  // namespace tavro_gepa
