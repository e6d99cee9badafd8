// Turning a proposal into one payload map (module id to new text), whatever shape the proposer
// chose: a flat map, a single module id with its text, a module list, a lever bundle, or keys of
// its own under "proposed_payload", "candidate" or at the top level. All of it is pure and
// cannot fail; an empty map means the proposal carries no usable payload.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro_gepa/state/proposed_candidate.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa {

using PayloadMap = std::map<std::string, std::string>;

// The keys that carry a module's text, in order of precedence.
inline constexpr std::string_view kPayloadTextKeys[] = {"content", "value", "prompt",
                                                         "instructions", "text"};

// True for the twelve keys that describe a proposal's structure and never name a module.
bool is_structural_payload_key(std::string_view key);

// A string payload: its single-module form, else its non-structural entries whose text is not
// blank (key and text unchanged).
PayloadMap payload_from_string_payload(const std::map<std::string, std::string>& payload);
// A JSON value: the single-module form, the module list of "modules" (or "target_modules"), or
// the non-structural text entries; texts trimmed. Empty for a value that is not an object.
PayloadMap payload_from_proposed_payload_value(const tavro_optimizer_platform::Json& value);
// The one entry (target, text) of a value that names no module and holds only text keys and
// unqualified module lists; none for any other value.
std::optional<PayloadMap> single_target_payload_from_unqualified_value(
    const tavro_optimizer_platform::Json& value, std::string_view target);

// The first non-empty of: the string payload, the bundle's text levers, "proposed_payload",
// "candidate", the whole extra object, and last the extra text entries with blanks kept.
PayloadMap payload_map(const ProposedCandidate& proposal);
// `payload_map`, unless it names no allowed field and exactly one field is allowed: then an
// unqualified text is given to that field.
PayloadMap payload_map_for_allowed_fields(const ProposedCandidate& proposal,
                                          std::span<const std::string> allowed_fields);

// The metadata a registered candidate carries for its proposal.
tavro_optimizer_platform::Json metadata_value(const ProposedCandidate& proposal);
// The proposal's keys (never its texts), for error messages.
tavro_optimizer_platform::Json payload_shape_summary(const ProposedCandidate& proposal);

}  // namespace tavro_gepa
