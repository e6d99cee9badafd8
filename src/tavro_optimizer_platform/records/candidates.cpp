/*
 * Builds stored candidate records from plain input structs, deriving the ids, hashes and summary
 * fields that callers do not supply. A recursive JSON comparison feeds the delta record, a
 * streamed hash feeds the payload record, and a metadata lookup backed by a table of statuses
 * feeds the acceptance record. The builders take their input by value and move out of it, so
 * whatever is computed from a field has to run before that field is moved.
 */
#include "tavro_optimizer_platform/records/candidates.hpp"

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"

namespace tavro_optimizer_platform {

namespace {

void collect_changed(const std::string& prefix, const Json& before, const Json& after,
                     std::set<std::string>& out, int depth) {
  // Arrays end the walk too, so one changed element reports the array's path without an index. The
  // depth test bounds the recursion.
  if (!before.is_object() || !after.is_object() || depth >= kJsonMaxDepth) {
    if (stable_json(before) != stable_json(after)) out.insert(prefix);
    return;
  }
  const auto& b = before.get_ref<const JsonObject&>();
  const auto& a = after.get_ref<const JsonObject&>();
  auto bi = b.begin();
  auto ai = a.begin();
  // Both maps are sorted by key: walk them together.
  while (bi != b.end() || ai != a.end()) {
    // The smaller key is missing from the other side, because both sides advance in key order. An
    // exhausted side counts as larger than any key, and its end iterator must be tested before it
    // is dereferenced.
    if (ai == a.end() || (bi != b.end() && bi->first < ai->first)) {
      out.insert(prefix + "." + bi->first);
      ++bi;
    } else if (bi == b.end() || ai->first < bi->first) {
      out.insert(prefix + "." + ai->first);
      ++ai;
    } else {
      collect_changed(prefix + "." + bi->first, bi->second, ai->second, out, depth + 1);
      ++bi;
      ++ai;
    }
  }
}

// The hash of `lever_state(lever_bundle, payload)`, streamed from the two values without copying
// them (a copy of a value is recursive).
std::string lever_state_hash(const Json& lever_bundle, const Json& payload) {
  // The pieces must spell the canonical text of the combined object: no spaces, and lever_bundle
  // ahead of payload because keys are sorted. Changing a literal or the order changes the
  // resulting payload_hash.
  Sha256 hash;
  auto feed = [&hash](std::string_view piece) { hash.update(piece); };
  hash.update(R"({"lever_bundle":)");
  write_canonical_chunks(lever_bundle, feed);
  hash.update(R"(,"payload":)");
  write_canonical_chunks(payload, feed);
  hash.update("}");
  return hash.hex_digest();
}

JsonObject lever_state(Json lever_bundle, Json payload) {
  JsonObject state;
  state.emplace("lever_bundle", std::move(lever_bundle));
  state.emplace("payload", std::move(payload));
  return state;
}

// The member `key` of `value` when `value` is an object and the member has type `type`.
const Json* member_of(const Json& value, std::string_view key, Json::value_t type) {
  // The result points into `value`, so it must not outlive it. A non-object, a missing member and
  // a wrong type all give null.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->type() == type ? &*it : nullptr;
}

// Tries three sources in turn and returns the first that yields a lever; they are not merged. The
// result can still be empty, which from_input takes into account when it picks the operation kind.
std::set<std::string> delta_target_levers(const Json& after_bundle,
                                          const std::set<std::string>& changed_fields) {
  std::set<std::string> levers;
  const Json* ids = member_of(after_bundle, "mutated_lever_ids", Json::value_t::array);
  if (ids) {
    for (const Json& id : *ids) {
      // Non-string ids are skipped, so an array holding nothing else falls through to the next
      // source, as an empty one does.
      if (id.is_string()) levers.insert(id.get<std::string>());
    }
  }
  if (!levers.empty()) return levers;
  constexpr std::string_view kPayloadPrefix = "payload.";
  for (const std::string& path : changed_fields) {
    // When either payload is not an object, the change is the bare path "payload", which names no
    // field and is skipped here.
    if (!path.starts_with(kPayloadPrefix)) continue;
    std::string_view rest = std::string_view(path).substr(kPayloadPrefix.size());
    // For payload.prompt.system the head is prompt. Without a further dot, find returns npos and
    // substr keeps the whole rest.
    std::string_view head = rest.substr(0, rest.find('.'));
    if (!head.empty()) levers.emplace(head);
  }
  if (!levers.empty()) return levers;
  if (const Json* values = member_of(after_bundle, "values", Json::value_t::object)) {
    for (const auto& [key, value] : values->get_ref<const JsonObject&>()) levers.insert(key);
  }
  return levers;
}

// ---------------------------------------------------------------------------------------------
// Acceptance decisions

struct Decision {
  // These texts move unchanged into the acceptance record, so `status` is that record's status and
  // not the candidate's.
  std::string decision;
  std::string stage;
  std::string status;
  std::string reason;
};

// The trimmed text of a metadata entry when it is a string that is not blank.
std::optional<std::string> metadata_text(const JsonObject& metadata, std::string_view key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->second.is_string()) return std::nullopt;
  std::string_view text = trim_white_space(it->second.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Only the decision entry is required; without it the other three are ignored and the caller falls
// back to status_decision. With it, each of the others has its own default, so metadata holding
// just the decision "accepted" gives stage "algorithm" and status "observed".
std::optional<Decision> algorithm_decision(const JsonObject& metadata, const std::string& status) {
  auto decision = metadata_text(metadata, "platform_acceptance_decision");
  if (!decision) return std::nullopt;
  return Decision{
      std::move(*decision),
      metadata_text(metadata, "platform_acceptance_stage").value_or("algorithm"),
      metadata_text(metadata, "platform_acceptance_status").value_or("observed"),
      metadata_text(metadata, "platform_acceptance_reason")
          .value_or(fmt::format(
              "candidate status {} observed with algorithm-provided acceptance metadata", status)),
  };
}

// `has_parent` matters only for full_train_evaluated, which stays an open observation for a
// derived candidate but is a final seed decision for one without a parent.
Decision status_decision(const std::string& status, bool has_parent) {
  if (status == "accepted") {
    return {"accepted", "full_train", "final", "candidate accepted after full-train evaluation"};
  }
  if (status == "registered") {
    return {"pending", "registered", "pending", "candidate registered and awaiting evaluation"};
  }
  if (status == "deferred_budget") {
    return {"deferred", "budget", "final",
            "candidate deferred because the run budget was exhausted"};
  }
  if (status == "rejected_minibatch") {
    return {"rejected", "minibatch", "final", "candidate rejected at minibatch evaluation"};
  }
  if (status == "rejected_full_train") {
    return {"rejected", "full_train", "final", "candidate rejected at full-train evaluation"};
  }
  if (status == "minibatch_evaluated") {
    return {"evaluated", "minibatch", "observed",
            "candidate has a minibatch evaluation without a terminal acceptance status"};
  }
  if (status == "full_train_evaluated" && has_parent) {
    return {"evaluated", "full_train", "observed",
            "candidate has a full-train evaluation without a terminal acceptance status"};
  }
  if (status == "full_train_evaluated") {
    return {"seed", "seed_full_train", "final", "seed candidate evaluated on the full train split"};
  }
  // An unlisted status is no error: it is recorded as observed, with its text kept in the reason.
  return {"observed", "unknown", "observed", fmt::format("candidate status {} observed", status)};
}

// A missing reward becomes null instead of being left out, so the default score object has the
// same five keys for each candidate.
Json optional_reward(const std::optional<double>& reward) {
  return reward ? finite_or_null(*reward) : Json(nullptr);
}

}  // namespace

void collect_changed_fields(std::string_view prefix, const Json& before, const Json& after,
                            std::set<std::string>& out) {
  collect_changed(std::string(prefix), before, after, out, 0);
}

CandidatePayloadRecord CandidatePayloadRecord::from_input(CandidatePayloadRecordInput input) {
  CandidatePayloadRecord r;
  r.schema_version = "candidate_payload.v1";
  // The id depends on the candidate id alone, so it stays the same when the payload changes, while
  // the hash follows the content. Both need the input before the moves below.
  r.candidate_payload_id = stable_id("candpayload", {input.candidate_id});
  r.payload_hash = lever_state_hash(input.lever_bundle, input.payload);
  r.candidate_id = std::move(input.candidate_id);
  r.parent_id = std::move(input.parent_id);
  r.source = std::move(input.source);
  r.status = std::move(input.status);
  r.payload = std::move(input.payload);
  r.lever_bundle = std::move(input.lever_bundle);
  return r;
}

CandidateDeltaRecord CandidateDeltaRecord::from_input(CandidateDeltaRecordInput input) {
  std::set<std::string> changed;
  // Only the payloads are compared. A change confined to the lever bundle leaves `changed` empty,
  // though the after bundle can still name target levers.
  collect_changed_fields("payload", input.before_payload, input.after_payload, changed);
  std::set<std::string> levers = delta_target_levers(input.after_lever_bundle, changed);

  CandidateDeltaRecord r;
  r.schema_version = "candidate_delta.v1";
  r.candidate_delta_id = stable_id("canddelta", {input.parent_candidate_id, input.candidate_id});
  // Levers alone are enough for a mutation: identical payloads with a string in mutated_lever_ids
  // still count as one.
  r.operation_kind = levers.empty() && changed.empty() ? "candidate_lineage_observed"
                                                       : "lever_bundle_mutation";
  // The sets iterate in ascending order without duplicates, which gives both vectors the order the
  // header promises.
  r.target_levers.assign(levers.begin(), levers.end());
  r.changed_fields.assign(changed.begin(), changed.end());
  r.rationale = fmt::format("candidate {} derived from parent {}", input.candidate_id,
                            input.parent_candidate_id);
  r.before = lever_state(std::move(input.before_lever_bundle), std::move(input.before_payload));
  r.after = lever_state(std::move(input.after_lever_bundle), std::move(input.after_payload));
  r.candidate_id = std::move(input.candidate_id);
  r.parent_candidate_id = std::move(input.parent_candidate_id);
  r.source = std::move(input.source);
  r.status = std::move(input.status);
  return r;
}

PlanLinkRecord PlanLinkRecord::from_input(PlanLinkRecordInput input) {
  PlanLinkRecord r;
  r.schema_version = "plan_link.v1";
  // Computed while the five strings still hold their values; moving one of them first could change
  // the id.
  r.plan_link_id = stable_id("planlink", {input.source_type, input.source_id, input.target_type,
                                          input.target_id, input.relation});
  r.source_type = std::move(input.source_type);
  r.source_id = std::move(input.source_id);
  r.target_type = std::move(input.target_type);
  r.target_id = std::move(input.target_id);
  r.relation = std::move(input.relation);
  r.status = std::move(input.status);
  r.confidence = input.confidence;
  r.metadata = std::move(input.metadata);
  return r;
}

FrontierCellRecord FrontierCellRecord::from_input(FrontierCellRecordInput input) {
  FrontierCellRecord r;
  r.schema_version = "frontier_cell.v1";
  r.frontier_cell_id = stable_id(
      "frontier", {input.frontier_name, input.split, input.objective, input.candidate_id});
  r.frontier_name = std::move(input.frontier_name);
  r.candidate_id = std::move(input.candidate_id);
  r.parent_candidate_id = std::move(input.parent_candidate_id);
  r.source = std::move(input.source);
  r.status = std::move(input.status);
  r.split = std::move(input.split);
  r.objective = std::move(input.objective);
  r.rank = input.rank;
  r.score = input.score;
  r.score_vector = std::move(input.score_vector);
  return r;
}

AcceptanceDecisionRecord AcceptanceDecisionRecord::from_input(
    AcceptanceDecisionRecordInput input) {
  // value_or evaluates its argument first, so status_decision runs even when the metadata decides,
  // and its result is then dropped. The two decisions are never mixed field by field.
  Decision d = algorithm_decision(input.metadata, input.status)
                   .value_or(status_decision(input.status, input.parent_candidate_id.has_value()));
  AcceptanceDecisionRecord r;
  r.schema_version = "acceptance_decision.v1";
  r.acceptance_decision_id = stable_id("acceptance", {input.candidate_id});
  r.decision = std::move(d.decision);
  r.stage = std::move(d.stage);
  r.status = std::move(d.status);
  r.reason = std::move(d.reason);
  r.candidate_minibatch_reward = input.candidate_minibatch_reward;
  r.parent_minibatch_reward = input.parent_minibatch_reward;
  r.candidate_train_reward = input.candidate_train_reward;
  r.parent_train_reward = input.parent_train_reward;
  r.heldout_reward = input.heldout_reward;
  // A supplied score replaces the default object whole; the separate reward fields above are
  // filled either way.
  if (input.score) {
    r.score = std::move(*input.score);
  } else {
    r.score = Json::object();
    r.score["candidate_minibatch_reward"] = optional_reward(input.candidate_minibatch_reward);
    r.score["parent_minibatch_reward"] = optional_reward(input.parent_minibatch_reward);
    r.score["candidate_train_reward"] = optional_reward(input.candidate_train_reward);
    r.score["parent_train_reward"] = optional_reward(input.parent_train_reward);
    r.score["heldout_reward"] = optional_reward(input.heldout_reward);
  }
  r.candidate_id = std::move(input.candidate_id);
  r.parent_candidate_id = std::move(input.parent_candidate_id);
  r.metadata = std::move(input.metadata);
  return r;
}

// Each record type that the header marks with TAVRO_RECORD_TABLE_IN_SOURCE has its matching line
// here.
TAVRO_RECORD_TABLE(CandidatePayloadRecord)
TAVRO_RECORD_TABLE(CandidateDeltaRecord)
TAVRO_RECORD_TABLE(PlanLinkRecord)
TAVRO_RECORD_TABLE(FrontierCellRecord)
TAVRO_RECORD_TABLE(AcceptanceDecisionRecord)

}  // namespace tavro_optimizer_platform
