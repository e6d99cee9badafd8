// Candidate lineage records: a candidate's stored payload, its delta against its parent, typed
// plan links, frontier cells and acceptance decisions.
//
// Each record is built by `from_input`, which never fails and reads no clock: the same input
// gives the same record and the same content-derived id, so projecting a registry again
// updates rows in place. Ids follow `stable_id` of cache.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

// Adds to `out` every dotted path (starting at `prefix`) at which `before` and `after` differ:
// objects are compared key by key, a key present on one side only is a change, and any other
// pair of values is compared whole by canonical text. Values nested deeper than the reader's
// limit are compared whole at that depth.
void collect_changed_fields(std::string_view prefix, const Json& before, const Json& after,
                            std::set<std::string>& out);

struct CandidatePayloadRecordInput {
  std::optional<std::string> parent_id{};
  std::string candidate_id{};
  std::string source{};
  std::string status{};
  Json payload{};
  Json lever_bundle{};
};

struct CandidatePayloadRecord {
  std::string schema_version;
  std::string candidate_payload_id;
  std::string candidate_id;
  std::optional<std::string> parent_id;
  std::string source;
  std::string status;
  std::string payload_hash;
  Json payload;
  Json lever_bundle;
  JsonObject metadata;

  bool operator==(const CandidatePayloadRecord&) const = default;

  static constexpr std::string_view kRecordName = "CandidatePayloadRecord";
  static auto record_fields() {
    using R = CandidatePayloadRecord;
    return record::fields(record::field("schema_version", &R::schema_version),
                          record::field("candidate_payload_id", &R::candidate_payload_id),
                          record::field("candidate_id", &R::candidate_id),
                          record::field("parent_id", &R::parent_id),
                          record::field("source", &R::source),
                          record::field("status", &R::status),
                          record::field("payload_hash", &R::payload_hash),
                          record::field("payload", &R::payload),
                          record::field("lever_bundle", &R::lever_bundle),
                          record::field("metadata", &R::metadata));
  }

  // The payload hash covers {"lever_bundle", "payload"} exactly, with no normalisation.
  static CandidatePayloadRecord from_input(CandidatePayloadRecordInput input);
};

struct CandidateDeltaRecordInput {
  std::string candidate_id{};
  std::string parent_candidate_id{};
  std::string source{};
  std::string status{};
  Json before_payload{};
  Json before_lever_bundle{};
  Json after_payload{};
  Json after_lever_bundle{};
};

struct CandidateDeltaRecord {
  std::string schema_version;
  std::string candidate_delta_id;
  std::string candidate_id;
  std::string parent_candidate_id;
  std::string operation_kind;
  std::string source;
  std::string status;
  std::vector<std::string> target_levers;   // ascending, unique
  std::vector<std::string> changed_fields;  // ascending, unique dotted paths under "payload"
  JsonObject before;
  JsonObject after;
  std::string rationale;
  JsonObject metadata;

  bool operator==(const CandidateDeltaRecord&) const = default;

  static constexpr std::string_view kRecordName = "CandidateDeltaRecord";
  static auto record_fields() {
    using R = CandidateDeltaRecord;
    return record::fields(record::field("schema_version", &R::schema_version),
                          record::field("candidate_delta_id", &R::candidate_delta_id),
                          record::field("candidate_id", &R::candidate_id),
                          record::field("parent_candidate_id", &R::parent_candidate_id),
                          record::field("operation_kind", &R::operation_kind),
                          record::field("source", &R::source),
                          record::field("status", &R::status),
                          record::field("target_levers", &R::target_levers),
                          record::field("changed_fields", &R::changed_fields),
                          record::field("before", &R::before),
                          record::field("after", &R::after),
                          record::field("rationale", &R::rationale),
                          record::field("metadata", &R::metadata));
  }

  // Target levers come from the after bundle's "mutated_lever_ids", else from the changed
  // payload fields, else from the after bundle's "values" keys.
  static CandidateDeltaRecord from_input(CandidateDeltaRecordInput input);
};

struct PlanLinkRecordInput {
  std::string source_type{};
  std::string source_id{};
  std::string target_type{};
  std::string target_id{};
  std::string relation{};
  std::string status{};
  double confidence = 0.0;
  JsonObject metadata{};
};

struct PlanLinkRecord {
  std::string schema_version;
  std::string plan_link_id;
  std::string source_type;
  std::string source_id;
  std::string target_type;
  std::string target_id;
  std::string relation;
  std::string status;
  double confidence = 0.0;
  JsonObject metadata;

  bool operator==(const PlanLinkRecord&) const = default;

  static constexpr std::string_view kRecordName = "PlanLinkRecord";
  static auto record_fields() {
    using R = PlanLinkRecord;
    return record::fields(record::field("schema_version", &R::schema_version),
                          record::field("plan_link_id", &R::plan_link_id),
                          record::field("source_type", &R::source_type),
                          record::field("source_id", &R::source_id),
                          record::field("target_type", &R::target_type),
                          record::field("target_id", &R::target_id),
                          record::field("relation", &R::relation),
                          record::field("status", &R::status),
                          record::field("confidence", &R::confidence),
                          record::field("metadata", &R::metadata));
  }

  // The id covers both ends and the relation, not the status or confidence.
  static PlanLinkRecord from_input(PlanLinkRecordInput input);
};

struct FrontierCellRecordInput {
  std::optional<std::string> parent_candidate_id{};
  Json score_vector{};
  std::string frontier_name{};
  std::string candidate_id{};
  std::string source{};
  std::string status{};
  std::string split{};
  std::string objective{};
  std::uint64_t rank = 0;
  double score = 0.0;
};

struct FrontierCellRecord {
  std::string schema_version;
  std::string frontier_cell_id;
  std::string frontier_name;
  std::string candidate_id;
  std::optional<std::string> parent_candidate_id;
  std::string source;
  std::string status;
  std::string split;
  std::string objective;
  std::uint64_t rank = 0;
  double score = 0.0;
  Json score_vector;
  JsonObject metadata;

  bool operator==(const FrontierCellRecord&) const = default;

  static constexpr std::string_view kRecordName = "FrontierCellRecord";
  static auto record_fields() {
    using R = FrontierCellRecord;
    return record::fields(record::field("schema_version", &R::schema_version),
                          record::field("frontier_cell_id", &R::frontier_cell_id),
                          record::field("frontier_name", &R::frontier_name),
                          record::field("candidate_id", &R::candidate_id),
                          record::field("parent_candidate_id", &R::parent_candidate_id),
                          record::field("source", &R::source),
                          record::field("status", &R::status),
                          record::field("split", &R::split),
                          record::field("objective", &R::objective),
                          record::field("rank", &R::rank),
                          record::field("score", &R::score),
                          record::field("score_vector", &R::score_vector),
                          record::field("metadata", &R::metadata));
  }

  // The id covers frontier, split, objective and candidate, so a cell keeps it as it moves.
  static FrontierCellRecord from_input(FrontierCellRecordInput input);
};

struct AcceptanceDecisionRecordInput {
  std::optional<double> candidate_minibatch_reward{};
  std::optional<double> parent_minibatch_reward{};
  std::optional<double> candidate_train_reward{};
  std::optional<double> parent_train_reward{};
  std::optional<double> heldout_reward{};
  std::optional<std::string> parent_candidate_id{};  // none for the seed
  std::optional<Json> score{};
  std::string candidate_id{};
  std::string status{};
  JsonObject metadata{};  // the candidate's acceptance metadata
};

struct AcceptanceDecisionRecord {
  std::string schema_version;
  std::string acceptance_decision_id;
  std::string candidate_id;
  std::optional<std::string> parent_candidate_id;
  std::string decision;
  std::string stage;
  std::string status;  // the record's own status: "final", "pending" or "observed" when derived
  std::string reason;
  std::optional<double> candidate_minibatch_reward;
  std::optional<double> parent_minibatch_reward;
  std::optional<double> candidate_train_reward;
  std::optional<double> parent_train_reward;
  std::optional<double> heldout_reward;
  Json score;
  JsonObject metadata;

  bool operator==(const AcceptanceDecisionRecord&) const = default;

  static constexpr std::string_view kRecordName = "AcceptanceDecisionRecord";
  static auto record_fields() {
    using R = AcceptanceDecisionRecord;
    return record::fields(
        record::field("schema_version", &R::schema_version),
        record::field("acceptance_decision_id", &R::acceptance_decision_id),
        record::field("candidate_id", &R::candidate_id),
        record::field("parent_candidate_id", &R::parent_candidate_id),
        record::field("decision", &R::decision), record::field("stage", &R::stage),
        record::field("status", &R::status), record::field("reason", &R::reason),
        record::field("candidate_minibatch_reward", &R::candidate_minibatch_reward),
        record::field("parent_minibatch_reward", &R::parent_minibatch_reward),
        record::field("candidate_train_reward", &R::candidate_train_reward),
        record::field("parent_train_reward", &R::parent_train_reward),
        record::field("heldout_reward", &R::heldout_reward),
        record::field("score", &R::score), record::field("metadata", &R::metadata));
  }

  // The decision left by the search algorithm under "platform_acceptance_decision" when it is
  // a non-blank string, else the one the candidate status implies.
  static AcceptanceDecisionRecord from_input(AcceptanceDecisionRecordInput input);
};

}  // namespace tavro_optimizer_platform
