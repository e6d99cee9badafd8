/*
 * Turns one proposal into a full candidate payload or a rejection with a reason. It picks the
 * parent, extracts a field map from the proposal, rewrites the module-id form, and overlays the
 * map on a copy of the parent's payload. Required fields are checked on the merged result, and the
 * candidate id is computed from it last. Unusable proposals come back as ordinary values; the
 * error channel is kept for a bad parent index.
 */
#include "tavro_gepa/generation/proposal_intake.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavro_gepa/state/ids.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;

// Double quotes around the text, '"' and '\' escaped.
std::string quoted_field(std::string_view text) {
  // For example, a"b becomes "a\"b". Other characters, line feeds included, pass through
  // unchanged.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool allowed(std::span<const std::string> fields, std::string_view key) {
  return std::find(fields.begin(), fields.end(), key) != fields.end();
}

std::size_t parent_for(const ProposedCandidate& proposal,
                       std::span<const CandidateRecord> candidates, std::size_t default_parent) {
  // The proposal's order decides, not the registry's: with parent ids [x, c2, c1] and x
  // unregistered, c2 wins even if c1 is registered earlier.
  for (const std::string& id : proposal.parent_candidate_ids) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].candidate_id == id) return i;
    }
  }
  return default_parent;
}

// A map naming no allowed field but a "module_id" that is one, with a usable text key.
PayloadMap module_id_form(PayloadMap map, std::span<const std::string> fields) {
  // One allowed key is enough to leave the map untouched. Otherwise, with "system" allowed, a map
  // whose "module_id" is "system" becomes a single "system" entry holding the first non-blank text
  // in kPayloadTextKeys order, and its other entries are dropped.
  for (const auto& [key, _] : map) {
    if (allowed(fields, key)) return map;
  }
  auto module_id = map.find("module_id");
  if (module_id == map.end() || !allowed(fields, module_id->second)) return map;
  for (std::string_view key : kPayloadTextKeys) {
    auto text = map.find(std::string(key));
    if (text != map.end() && !platform::is_blank(text->second)) {
      return {{module_id->second, text->second}};
    }
  }
  return map;
}

}  // namespace

platform::Result<ProposalIntakeResult> normalize_proposal_for_intake(
    const ProposedCandidate& proposal, std::span<const CandidateRecord> candidates,
    std::size_t default_parent, const platform::PromptProgram& program,
    std::span<const std::string> target_modules, std::uint64_t generation,
    std::uint64_t proposal_index) {
  const std::size_t parent = parent_for(proposal, candidates, default_parent);
  // A matched parent is in range by construction, so this catches a bad default, including any
  // default with an empty registry.
  if (parent >= candidates.size()) {
    return platform::fail(platform::OptimizerError::Invariant{
        fmt::format("proposal parent index {} is outside candidate registry", parent)});
  }
  std::vector<std::string> fields = program.mutable_field_ids();
  if (fields.empty()) fields.assign(target_modules.begin(), target_modules.end());

  PayloadMap map = payload_map_for_allowed_fields(proposal, fields);
  if (map.empty()) {
    return ProposalIntakeResult{ProposalRejection{
        "no_mutable_payload",
        fmt::format("proposer proposal generation={} index={} returned no mutable payload; "
                    "shape={}",
                    generation, proposal_index,
                    platform::write_canonical(payload_shape_summary(proposal)))}};
  }
  // This must precede the unknown-field check, which would otherwise reject the "module_id" key
  // itself.
  map = module_id_form(std::move(map), fields);

  // Working on a copy leaves the registered parent unchanged, even when a later field causes a
  // rejection. Fields the proposal does not name keep the parent's text.
  platform::PromptCandidatePayload merged = candidates[parent].payload;
  for (const auto& [key, text] : map) {
    if (!allowed(fields, key)) {
      std::string joined;
      for (const std::string& field : fields) {
        if (!joined.empty()) joined.append(", ");
        joined.append(field);
      }
      return ProposalIntakeResult{ProposalRejection{
          "unknown_candidate_field",
          "proposer returned unknown candidate field " + quoted_field(key) +
              "; allowed fields: " + joined}};
    }
    merged.fields[key] = text;
  }
  // Checking the merged payload lets a proposal omit a required field that the parent supplies,
  // but a blank proposed text replaces the parent's and is rejected.
  for (const std::string& required : target_modules) {
    auto it = merged.fields.find(required);
    if (it == merged.fields.end() || platform::is_blank(it->second)) {
      return ProposalIntakeResult{ProposalRejection{
          "required_field_missing",
          "candidate field " + quoted_field(required) + " is required and must be non-empty"}};
    }
  }
  // The id is computed before the payload is moved into the result.
  std::string id = candidate_id(merged);
  return ProposalIntakeResult{NormalizedProposal{parent, std::move(merged), std::move(id)}};
}

}  // namespace tavro_gepa
