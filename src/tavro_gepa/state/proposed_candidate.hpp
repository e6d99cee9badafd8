// One proposal as a proposer returned it. It travels from a finished proposer job (inside the
// stored runtime outcome) to the proposal intake, and waits in the cursor's proposal queue.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/levers.hpp"

namespace tavro_gepa {

// No key is required and none is checked beyond its JSON type. Keys the record does not name
// are kept in `extra` and written back at the top level, since proposers add keys of their own.
struct ProposedCandidate {
  std::map<std::string, std::string> payload;
  std::optional<tavro_optimizer_platform::LeverBundle> lever_bundle;
  std::string proposal_type;  // stored as given
  std::vector<std::string> parent_candidate_ids;
  std::string rationale;
  tavro_optimizer_platform::Json evidence;
  tavro_optimizer_platform::JsonObject metadata;
  tavro_optimizer_platform::JsonObject extra;

  bool operator==(const ProposedCandidate&) const = default;

  TAVRO_RECORD(ProposedCandidate, payload, lever_bundle, proposal_type, parent_candidate_ids,
               rationale, evidence, metadata)
  static constexpr tavro_optimizer_platform::record::Options kRecordOptions{
      .unknown_keys = tavro_optimizer_platform::record::UnknownKeys::Keep, .positional = false};
  static constexpr tavro_optimizer_platform::JsonObject ProposedCandidate::*kExtraMember =
      &ProposedCandidate::extra;
};
TAVRO_RECORD_TABLE_IN_SOURCE(ProposedCandidate);

// The trimmed `proposal_type`, or "frontier_variation" when that is blank.
std::string proposal_type_or_default(const ProposedCandidate& proposal);

// The list form: one object per record, in list order.
tavro_optimizer_platform::Json proposed_candidates_to_json(
    const std::vector<ProposedCandidate>& proposals);
// Reads a JSON array element by element; the first element that does not read fails the whole
// list with the reader's JSON error.
tavro_optimizer_platform::Result<std::vector<ProposedCandidate>> proposed_candidates_from_json(
    const tavro_optimizer_platform::Json& value);

}  // namespace tavro_gepa
