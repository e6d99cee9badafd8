// How one rollout of one candidate on one example was produced, and the key under which its
// outcome is cached so an identical evaluation can be recognised. Everything here is pure and
// never fails; a materialization and the cache record of the same rollout share one cache key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

// The version texts that say by what means a rollout was produced. No JSON form of its own.
struct RolloutMaterializationIdentity {
  std::string evaluator_id;
  std::string algorithm_id;
  std::string materializer_id;
  std::string lever_version;
  std::string sensor_version;
  std::string objective_set_hash;

  bool operator==(const RolloutMaterializationIdentity&) const = default;

  // Materializer "lever_bundle:<program_id>".
  static RolloutMaterializationIdentity lever_bundle(std::string_view algorithm_id,
                                                     std::string_view program_id,
                                                     std::string_view lever_version,
                                                     std::string_view objective_set_hash);
  // Materializer "prompt_overlay:<program_id>".
  static RolloutMaterializationIdentity prompt_overlay(std::string_view algorithm_id,
                                                       std::string_view program_id,
                                                       std::string_view lever_version,
                                                       std::string_view objective_set_hash);
};

struct EvaluationCacheIdentity {
  std::string candidate_hash;  // stable value hash of the candidate payload
  std::string example_hash;    // stable value hash of the task set row
  std::string request_hash;    // stable JSON hash of the request, "rollout_request" normalised
  std::string example_id;
  std::string evaluator_id;
  std::string algorithm_id;
  std::string materializer_id;
  std::string lever_version;
  std::string sensor_version;
  std::string objective_set_hash;

  bool operator==(const EvaluationCacheIdentity&) const = default;

  TAVRO_RECORD(EvaluationCacheIdentity, candidate_hash, example_hash, request_hash, example_id,
               evaluator_id, algorithm_id, materializer_id, lever_version, sensor_version,
               objective_set_hash)

  static EvaluationCacheIdentity from_parts(const Json& candidate, const Json& example,
                                            const Json& request, std::string_view example_id,
                                            const RolloutMaterializationIdentity& identity);
  // The stable JSON hash of all ten fields, without normalisation.
  std::string cache_key() const;
};
TAVRO_RECORD_TABLE_IN_SOURCE(EvaluationCacheIdentity);

// {"schema_version": "evaluation_cache_key_fields.v1", "fields": [the ten identity fields]}.
Json evaluation_cache_key_fields();

struct EvaluationCacheRecordInput {
  RolloutMaterializationIdentity identity{};
  Json candidate{};
  Json example{};
  Json request{};
  std::string example_id{};
  std::string status{};
  std::optional<std::string> source_rollout_id{};
  std::optional<std::string> trace_ref{};
  std::optional<std::string> platform_cache_key{};
  Json objective_scores{};
  Json actionable_side_info{};
  Json usage{};
  Json rollout_payload{};
  double reward = 0.0;
  bool cache_hit = false;
  JsonObject metadata{};
};

struct EvaluationCacheRecord {
  std::string schema_version;
  std::string cache_key;
  std::string cache_profile;
  Json cache_key_fields;
  std::string candidate_hash;
  std::string example_hash;
  std::string request_hash;
  std::string example_id;
  std::string evaluator_id;
  std::string algorithm_id;
  std::string materializer_id;
  std::string lever_version;
  std::string sensor_version;
  std::string objective_set_hash;
  std::optional<std::string> source_rollout_id;
  double reward = 0.0;
  Json objective_scores;
  Json actionable_side_info;
  Json usage;
  std::optional<std::string> trace_ref;
  std::string status;
  bool cache_hit = false;
  std::optional<std::string> platform_cache_key;
  Json rollout_payload;
  JsonObject metadata;

  bool operator==(const EvaluationCacheRecord&) const = default;

  TAVRO_RECORD(EvaluationCacheRecord, schema_version, cache_key, cache_profile, cache_key_fields,
               candidate_hash, example_hash, request_hash, example_id, evaluator_id, algorithm_id,
               materializer_id, lever_version, sensor_version, objective_set_hash,
               source_rollout_id, reward, objective_scores, actionable_side_info, usage, trace_ref,
               status, cache_hit, platform_cache_key, rollout_payload, metadata)

  static EvaluationCacheRecord from_input(EvaluationCacheRecordInput input);
  // The same with the identity the input's candidate, example, request and example id give
  // (`EvaluationCacheIdentity::from_parts`) already made, as a materialization of the same
  // rollout made it; those four inputs are not read.
  static EvaluationCacheRecord from_input(EvaluationCacheRecordInput input,
                                          EvaluationCacheIdentity id);
  // And with the identity's `cache_key()` made too, as that materialization's record holds it.
  static EvaluationCacheRecord from_input(EvaluationCacheRecordInput input,
                                          EvaluationCacheIdentity id, std::string cache_key);
};
TAVRO_RECORD_TABLE_IN_SOURCE(EvaluationCacheRecord);

struct MaterializationRecordInput {
  RolloutMaterializationIdentity identity{};
  Json candidate{};
  Json example{};
  Json request{};
  std::string candidate_id{};
  std::string example_id{};
  std::string task_id{};
  std::string split{};
  std::string evaluation_stage{};
  std::string status{};
  std::optional<std::string> platform_cache_key{};
  JsonObject metadata{};
};

struct MaterializationRecord {
  std::string schema_version;
  std::string materialization_id;
  std::string candidate_id;
  std::string example_id;
  std::string task_id;
  std::string split;
  std::string evaluation_stage;
  std::string evaluator_id;
  std::string algorithm_id;
  std::string materializer_id;
  std::string lever_version;
  std::string sensor_version;
  std::string objective_set_hash;
  std::string candidate_hash;
  std::string example_hash;
  std::string request_hash;
  std::string cache_key;
  std::optional<std::string> platform_cache_key;
  std::string status;
  Json request;
  Json candidate_payload;
  Json task;
  JsonObject metadata;

  bool operator==(const MaterializationRecord&) const = default;

  TAVRO_RECORD(MaterializationRecord, schema_version, materialization_id, candidate_id, example_id,
               task_id, split, evaluation_stage, evaluator_id, algorithm_id, materializer_id,
               lever_version, sensor_version, objective_set_hash, candidate_hash, example_hash,
               request_hash, cache_key, platform_cache_key, status, request, candidate_payload,
               task, metadata)

  // The id hashes the rollout's coordinates and identity after the generic cache
  // normalisation, which drops request_hash and materializer_id: neither the request body nor
  // the materializer changes it.
  static MaterializationRecord from_input(MaterializationRecordInput input);
  // The same with the identity of the input's candidate, example, request and example id
  // already made (`EvaluationCacheIdentity::from_parts`).
  static MaterializationRecord from_input(MaterializationRecordInput input,
                                          EvaluationCacheIdentity id);
};
TAVRO_RECORD_TABLE_IN_SOURCE(MaterializationRecord);

// Canonical JSON texts of the records, as the workspace store keeps them.
std::string record_json(const EvaluationCacheRecord& record);
std::string materialization_record_json(const MaterializationRecord& record);

}  // namespace tavro_optimizer_platform
