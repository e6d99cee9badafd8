/*
 * Reduces the many shapes a proposal can take to one map from module id to text. Small readers
 * each handle one shape and return an empty map or nullopt when it does not fit, and `payload_map`
 * tries them in a fixed order until one yields something. `payload_map_for_allowed_fields` adds a
 * last step for texts that name no module, which is possible only when a single field is allowed.
 * The remaining functions describe a proposal for metadata and error messages. Nothing here keeps
 * state between calls.
 */
#include "tavro_gepa/executor/payload_map.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
using platform::Json;
using platform::is_blank;
using platform::trim_white_space;

// Keys left out when an object is read as a flat map of module ids to texts. The text keys are not
// among them, so {"content": "x"} read that way gives a module called "content";
// `payload_map_for_allowed_fields` exists to catch that case.
constexpr std::array<std::string_view, 12> kStructuralKeys = {
    "role",          "modules",         "mutable",          "metadata",
    "candidate",     "module_id",       "program_id",       "target_modules",
    "seed_candidate", "candidate_field", "proposed_payload", "template_variables"};

// The text keys plus the two list keys. An object with any key outside this set may be naming a
// module, so its text is not assigned to a target by guesswork.
constexpr std::array<std::string_view, 7> kUnqualifiedKeys = {
    "content", "value", "prompt", "instructions", "text", "modules", "target_modules"};

template <typename Range>
bool contains(const Range& range, std::string_view key) {
  return std::find(std::begin(range), std::end(range), key) != std::end(range);
}

bool is_text_key(std::string_view key) { return contains(kPayloadTextKeys, key); }

// Follows the order of kPayloadTextKeys, not the map's own order, and passes over blank texts:
// {"content": " ", "text": "B"} gives "B". The text comes back untrimmed.
std::optional<std::string> first_text_key(const std::map<std::string, std::string>& map) {
  for (std::string_view key : kPayloadTextKeys) {
    auto it = map.find(std::string(key));
    if (it != map.end() && !is_blank(it->second)) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> first_text_key(const Json& object) {
  for (std::string_view key : kPayloadTextKeys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>())) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

// The trimmed id of a member that holds a non-blank text.
std::optional<std::string> trimmed_id(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string_view id = trim_white_space(it->get_ref<const std::string&>());
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Entries that are not objects, or lack a usable id or text, are dropped without failing the rest
// of the list. When two entries share an id, the later one wins.
PayloadMap module_list_payload(const Json& list) {
  PayloadMap out;
  if (!list.is_array()) return out;
  for (const Json& element : list) {
    if (!element.is_object()) continue;
    std::optional<std::string> id;
    // The presence of "candidate_field" settles which key is read. If it is there but blank or not
    // a string, the entry is skipped even when it also has a valid "module_id".
    if (element.contains("candidate_field")) {
      id = trimmed_id(element, "candidate_field");
    } else if (element.contains("module_id")) {
      id = trimmed_id(element, "module_id");
    }
    if (!id) continue;
    if (auto text = first_text_key(element)) {
      out[*id] = std::string(trim_white_space(*text));
    }
  }
  return out;
}

std::optional<Json> extra_value(const ProposedCandidate& proposal, const std::string& key) {
  auto it = proposal.extra.find(key);
  if (it == proposal.extra.end()) return std::nullopt;
  return it->second;
}

Json sorted_keys(const Json& value) {
  Json keys = Json::array();
  if (value.is_object()) {
    for (const auto& [key, _] : value.items()) keys.push_back(key);  // objects are sorted
  }
  return keys;
}

}  // namespace

bool is_structural_payload_key(std::string_view key) { return contains(kStructuralKeys, key); }

// With {"module_id": " m1 ", "prompt": "Be brief "} the result is {"m1": "Be brief"}. If the id or
// the text is blank, control falls through to the flat reading, where "module_id" itself is
// skipped as structural.
PayloadMap payload_from_string_payload(const std::map<std::string, std::string>& payload) {
  auto module_id = payload.find("module_id");
  if (module_id != payload.end()) {
    const std::string_view id = trim_white_space(module_id->second);
    auto text = first_text_key(payload);
    if (!id.empty() && text) {
      return {{std::string(id), std::string(trim_white_space(*text))}};
    }
  }
  PayloadMap out;
  for (const auto& [key, text] : payload) {
    if (!is_structural_payload_key(key) && !is_blank(text)) out.emplace(key, text);
  }
  return out;
}

PayloadMap payload_from_proposed_payload_value(const Json& value) {
  if (!value.is_object()) return {};
  if (auto id = trimmed_id(value, "module_id")) {
    if (auto text = first_text_key(value)) {
      return {{*id, std::string(trim_white_space(*text))}};
    }
  }
  // "modules" is chosen whenever it is present, even if it turns out to be empty or malformed;
  // "target_modules" is then not consulted. A list without usable entries falls through to the
  // flat reading below.
  const char* list_key = value.contains("modules")          ? "modules"
                         : value.contains("target_modules") ? "target_modules"
                                                            : nullptr;
  if (list_key != nullptr) {
    PayloadMap listed = module_list_payload(value.at(list_key));
    if (!listed.empty()) return listed;
  }
  PayloadMap out;
  for (const auto& [key, member] : value.items()) {
    if (is_structural_payload_key(key) || !member.is_string()) continue;
    const std::string& text = member.get_ref<const std::string&>();
    if (!is_blank(text)) out.emplace(key, std::string(trim_white_space(text)));
  }
  return out;
}

// Refuses on the first sign that the value names a module. Otherwise it joins the texts found, top
// level first: {"content": "A", "modules": [{"text": "B"}, {"prompt": "C"}]} gives the target
// "A\n\nB\n\nC".
std::optional<PayloadMap> single_target_payload_from_unqualified_value(const Json& value,
                                                                       std::string_view target) {
  if (!value.is_object() || value.contains(target)) return std::nullopt;
  for (const auto& [key, _] : value.items()) {
    if (!contains(kUnqualifiedKeys, key)) return std::nullopt;
  }
  std::vector<std::string> parts;
  if (auto text = first_text_key(value)) parts.emplace_back(trim_white_space(*text));
  for (const char* list_key : {"modules", "target_modules"}) {
    auto it = value.find(list_key);
    // A missing, empty or non-array list is ignored rather than refused, because a top-level text
    // may still be enough.
    if (it == value.end() || !it->is_array() || it->empty()) continue;
    for (const Json& element : *it) {
      if (!element.is_object() || element.contains("candidate_field") ||
          element.contains("module_id")) {
        return std::nullopt;
      }
      for (const auto& [key, _] : element.items()) {
        if (!is_text_key(key)) return std::nullopt;
      }
      if (auto text = first_text_key(element)) parts.emplace_back(trim_white_space(*text));
    }
  }
  std::string joined;
  for (const std::string& part : parts) {
    if (is_blank(part)) continue;
    if (!joined.empty()) joined.append("\n\n");
    joined.append(part);
  }
  if (is_blank(joined)) return std::nullopt;
  return PayloadMap{{std::string(target), std::move(joined)}};
}

// Each source is used only if it gives at least one entry, and sources are not merged: one usable
// entry in `payload` hides a lever bundle and everything in `extra`.
PayloadMap payload_map(const ProposedCandidate& proposal) {
  if (!proposal.payload.empty()) {
    PayloadMap from_payload = payload_from_string_payload(proposal.payload);
    if (!from_payload.empty()) return from_payload;
  }
  if (proposal.lever_bundle) {
    PayloadMap levers = proposal.lever_bundle->to_prompt_payload().fields;
    if (!levers.empty()) return levers;
  }
  for (const char* key : {"proposed_payload", "candidate"}) {
    if (auto nested = extra_value(proposal, key)) {
      PayloadMap from_nested = payload_from_proposed_payload_value(*nested);
      if (!from_nested.empty()) return from_nested;
    }
  }
  const Json extra(proposal.extra);
  PayloadMap from_extra = payload_from_proposed_payload_value(extra);
  if (!from_extra.empty()) return from_extra;
  // Reached when no non-structural text in `extra` has content, so what is collected here are
  // blank texts. They keep the field names visible to the caller.
  PayloadMap last;
  for (const auto& [key, member] : proposal.extra) {
    if (!is_structural_payload_key(key) && member.is_string()) {
      last.emplace(key, member.get<std::string>());
    }
  }
  return last;
}

PayloadMap payload_map_for_allowed_fields(const ProposedCandidate& proposal,
                                          std::span<const std::string> allowed_fields) {
  PayloadMap map = payload_map(proposal);
  // One allowed key is enough to accept the map, and it is returned whole, including keys that are
  // not allowed.
  for (const auto& [key, _] : map) {
    if (contains(allowed_fields, key)) return map;
  }
  if (allowed_fields.size() == 1) {
    const std::string_view target = trim_white_space(allowed_fields.front());
    if (!target.empty()) {
      // For example, with "system" as the only allowed field, {"proposed_payload": {"content":
      // "x"}} was first read as {"content": "x"} and now becomes {"system": "x"}.
      for (const char* key : {"proposed_payload", "candidate"}) {
        if (auto nested = extra_value(proposal, key)) {
          if (auto single = single_target_payload_from_unqualified_value(*nested, target)) {
            return *single;
          }
        }
      }
      if (auto single = single_target_payload_from_unqualified_value(Json(proposal.extra), target)) {
        return *single;
      }
    }
  }
  // Nothing matched, so the unmatched map goes back unchanged and the caller still sees which keys
  // were proposed.
  return map;
}

// Starts from the proposal's own metadata, and the keys written below replace entries of the same
// name. The bundle, evidence and extra fields are added only when the proposal has them.
Json metadata_value(const ProposedCandidate& proposal) {
  Json out(proposal.metadata);
  out["proposal_type"] = proposal_type_or_default(proposal);
  out["parent_candidate_ids"] = proposal.parent_candidate_ids;
  if (proposal.lever_bundle) out["lever_bundle"] = platform::record::to_json(*proposal.lever_bundle);
  out["rationale"] = proposal.rationale;
  if (!proposal.evidence.is_null()) out["evidence"] = proposal.evidence;
  if (!proposal.extra.empty()) out["raw_extra"] = Json(proposal.extra);
  return out;
}

// A nested value that is missing, null or not an object shows up as an empty key list, so this
// cannot fail on malformed proposals.
Json payload_shape_summary(const ProposedCandidate& proposal) {
  Json payload_keys = Json::array();
  for (const auto& [key, _] : proposal.payload) payload_keys.push_back(key);
  const Json extra(proposal.extra);
  return Json{{"payload_keys", std::move(payload_keys)},
              {"extra_keys", sorted_keys(extra)},
              {"proposed_payload_keys",
               sorted_keys(extra_value(proposal, "proposed_payload").value_or(Json()))},
              {"candidate_keys", sorted_keys(extra_value(proposal, "candidate").value_or(Json()))},
              {"has_lever_bundle", proposal.lever_bundle.has_value()}};
}

}  // namespace tavro_gepa
