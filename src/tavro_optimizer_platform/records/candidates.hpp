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

  TAVRO_RECORD(CandidatePayloadRecord, schema_version, candidate_payload_id, candidate_id,
               parent_id, source, status, payload_hash, payload, lever_bundle, metadata)

  // The payload hash covers {"lever_bundle", "payload"} exactly, with no normalisation.
  static CandidatePayloadRecord from_input(CandidatePayloadRecordInput input);
};
TAVRO_RECORD_TABLE_IN_SOURCE(CandidatePayloadRecord);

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

  TAVRO_RECORD(CandidateDeltaRecord, schema_version, candidate_delta_id, candidate_id,
               parent_candidate_id, operation_kind, source, status, target_levers, changed_fields,
               before, after, rationale, metadata)

  // Target levers come from the after bundle's "mutated_lever_ids", else from the changed
  // payload fields, else from the after bundle's "values" keys.
  static CandidateDeltaRecord from_input(CandidateDeltaRecordInput input);
};
TAVRO_RECORD_TABLE_IN_SOURCE(CandidateDeltaRecord);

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

  TAVRO_RECORD(PlanLinkRecord, schema_version, plan_link_id, source_type, source_id, target_type,
               target_id, relation, status, confidence, metadata)

  // The id covers both ends and the relation, not the status or confidence.
  static PlanLinkRecord from_input(PlanLinkRecordInput input);
};
TAVRO_RECORD_TABLE_IN_SOURCE(PlanLinkRecord);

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

  TAVRO_RECORD(FrontierCellRecord, schema_version, frontier_cell_id, frontier_name, candidate_id,
               parent_candidate_id, source, status, split, objective, rank, score, score_vector,
               metadata)

  // The id covers frontier, split, objective and candidate, so a cell keeps it as it moves.
  static FrontierCellRecord from_input(FrontierCellRecordInput input);
};
TAVRO_RECORD_TABLE_IN_SOURCE(FrontierCellRecord);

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

  TAVRO_RECORD(AcceptanceDecisionRecord, schema_version, acceptance_decision_id, candidate_id,
               parent_candidate_id, decision, stage, status, reason, candidate_minibatch_reward,
               parent_minibatch_reward, candidate_train_reward, parent_train_reward, heldout_reward,
               score, metadata)

  // The decision left by the search algorithm under "platform_acceptance_decision" when it is
  // a non-blank string, else the one the candidate status implies.
  static AcceptanceDecisionRecord from_input(AcceptanceDecisionRecordInput input);
};
TAVRO_RECORD_TABLE_IN_SOURCE(AcceptanceDecisionRecord);

}  // namespace tavro_optimizer_platform
