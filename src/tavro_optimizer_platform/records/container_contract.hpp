// The records a task container sends and receives: its metadata with the optimizer contracts it
// serves, its task set and task rows, and the answer to one rollout.
//
// Container records are lenient: every member is optional with a default, members of other names
// are kept in `extra` and written back at the top level unchanged, and a member of the wrong JSON
// type fails the whole read as `OptimizerError::Json`, naming the member. Each record's JSON form
// is an object; the array form is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

// Reads a container record from a JSON value. A failure is `OptimizerError::Json` whose message
// starts with the dotted path of the member at fault when there is one.
template <record::Record R>
Result<R> read_container_record(const Json& value);
// The same from a value given away: its members are moved into the record, not copied.
template <record::Record R>
Result<R> read_container_record(Json&& value);

// ---------------------------------------------------------------------------------------------
// Metadata and optimizer contracts

inline constexpr std::string_view kGepaContractVersion = "tavro_optimizers.gepa.v2";

struct GepaOptimizerContract {
  std::string version;
  std::string program_route;
  std::string taskset_route;
  std::string taskset_tasks_route;
  std::string rollout_route;
  std::optional<std::string> trace_route;
  JsonObject extra;

  bool operator==(const GepaOptimizerContract&) const = default;

  TAVRO_RECORD(GepaOptimizerContract, version, program_route, taskset_route, taskset_tasks_route,
               rollout_route, trace_route)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Keep,
                                                  .positional = false};
  static constexpr JsonObject GepaOptimizerContract::*kExtraMember = &GepaOptimizerContract::extra;
};
TAVRO_RECORD_TABLE_IN_SOURCE(GepaOptimizerContract);

// Kept and written back; nothing validates or uses it.
struct CispoOptimizerContract {
  std::string version;
  std::string health_route;
  std::string capabilities_route;
  std::string handshake_route;
  std::string taskset_route;
  std::string taskset_tasks_route;
  std::optional<std::string> topology_route;
  std::string policy_bind_route;
  std::optional<std::string> policy_set_bind_route;
  std::string rollout_route;
  std::string rollout_state_route;
  std::string rollout_events_route;
  std::string rollout_renew_route;
  std::optional<std::string> rollout_finalize_route;
  std::string rollout_terminate_route;
  std::string trace_route;
  std::optional<std::string> artifacts_route;
  std::string reward_route;
  JsonObject extra;

  bool operator==(const CispoOptimizerContract&) const = default;

  TAVRO_RECORD(CispoOptimizerContract, version, health_route, capabilities_route, handshake_route,
               taskset_route, taskset_tasks_route, topology_route, policy_bind_route,
               policy_set_bind_route, rollout_route, rollout_state_route, rollout_events_route,
               rollout_renew_route, rollout_finalize_route, rollout_terminate_route, trace_route,
               artifacts_route, reward_route)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Keep,
                                                  .positional = false};
  static constexpr JsonObject CispoOptimizerContract::*kExtraMember =
      &CispoOptimizerContract::extra;
};
TAVRO_RECORD_TABLE_IN_SOURCE(CispoOptimizerContract);

struct OptimizerContracts {
  std::optional<GepaOptimizerContract> gepa;
  std::optional<CispoOptimizerContract> cispo;
  JsonObject extra;  // contracts of other optimizers

  bool operator==(const OptimizerContracts&) const = default;

  TAVRO_RECORD(OptimizerContracts, gepa, cispo)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Keep,
                                                  .positional = false};
  static constexpr JsonObject OptimizerContracts::*kExtraMember = &OptimizerContracts::extra;
};
TAVRO_RECORD_TABLE_IN_SOURCE(OptimizerContracts);

struct ContainerMetadata {
  OptimizerContracts optimizer_contracts;
  JsonObject extra;

  bool operator==(const ContainerMetadata&) const = default;

  TAVRO_RECORD(ContainerMetadata, optimizer_contracts)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Keep,
                                                  .positional = false};
  static constexpr JsonObject ContainerMetadata::*kExtraMember = &ContainerMetadata::extra;
};
TAVRO_RECORD_TABLE_IN_SOURCE(ContainerMetadata);

// The whole GET /metadata document.
struct ContainerMetadataResponse {
  JsonObject runtime;
  JsonObject capabilities;
  ContainerMetadata metadata;
  JsonObject extra;

  // A copy of the advertised GEPA contract, extras included; a container error when none is
  // advertised.
  Result<GepaOptimizerContract> resolved_gepa_contract() const;
  // The advertised GEPA contract when its version is the required one and its program, taskset,
  // taskset-tasks and rollout routes are absolute; else the container error of the first fault.
  Result<GepaOptimizerContract> validate_gepa_contract() const;

  bool operator==(const ContainerMetadataResponse&) const = default;

  TAVRO_RECORD(ContainerMetadataResponse, runtime, capabilities, metadata)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Keep,
                                                  .positional = false};
  static constexpr JsonObject ContainerMetadataResponse::*kExtraMember =
      &ContainerMetadataResponse::extra;
};
TAVRO_RECORD_TABLE_IN_SOURCE(ContainerMetadataResponse);

// ---------------------------------------------------------------------------------------------
// Task set and task rows

// The body of GET /taskset.
struct TasksetResponse {
  std::optional<std::string> taskset_id;
  JsonObject splits;
  std::vector<std::string> labels;
  std::optional<std::string> source;
  JsonObject metadata;
  JsonObject extra;

  bool operator==(const TasksetResponse&) const = default;

  TAVRO_RECORD(TasksetResponse, taskset_id, splits, labels, source, metadata)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Keep,
                                                  .positional = false};
  static constexpr JsonObject TasksetResponse::*kExtraMember = &TasksetResponse::extra;
};
TAVRO_RECORD_TABLE_IN_SOURCE(TasksetResponse);

// The body of POST /taskset/tasks; only ever written.
struct TasksetTasksRequest {
  std::string split;
  std::vector<std::string> task_ids;
  Json filters = Json::object();

  static TasksetTasksRequest make(std::string split, std::vector<std::string> task_ids,
                                  Json filters);

  bool operator==(const TasksetTasksRequest&) const = default;

  TAVRO_RECORD(TasksetTasksRequest, split, task_ids, filters)
};
TAVRO_RECORD_TABLE_IN_SOURCE(TasksetTasksRequest);

// The answer of POST /taskset/tasks.
struct TasksetTasksResponse {
  std::vector<Json> tasks;
  JsonObject metadata;
  JsonObject extra;

  // Checks that the answer has one row per requested id, every row an object with a stable
  // identity, and no identity twice; the identities are not compared with the requested ids.
  Result<void> validate_for_request(const TasksetTasksRequest& request) const;

  bool operator==(const TasksetTasksResponse&) const = default;

  TAVRO_RECORD(TasksetTasksResponse, tasks, metadata)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Keep,
                                                  .positional = false};
  static constexpr JsonObject TasksetTasksResponse::*kExtraMember = &TasksetTasksResponse::extra;
};
TAVRO_RECORD_TABLE_IN_SOURCE(TasksetTasksResponse);

// The stable identity of a task row: the first of "task_id", "task_instance_id", "example_id"
// and "id" that is a number (its JSON text) or a string that is not blank (trimmed).
Result<std::string> task_identity(const Json& row);
// The distinct identities of the rows, sorted; the first row without one fails the whole set.
Result<std::set<std::string>> task_identities(std::span<const Json> rows);

// ---------------------------------------------------------------------------------------------
// Rollout responses

struct RewardInfo {
  std::optional<double> outcome_reward;
  std::vector<Json> event_rewards;
  std::optional<double> score;
  JsonObject metrics;
  JsonObject extra;

  bool operator==(const RewardInfo&) const = default;

  TAVRO_RECORD(RewardInfo, outcome_reward, event_rewards, score, metrics)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Keep,
                                                  .positional = false};
  static constexpr JsonObject RewardInfo::*kExtraMember = &RewardInfo::extra;
};
TAVRO_RECORD_TABLE_IN_SOURCE(RewardInfo);

struct ArtifactItem {
  std::optional<std::string> artifact_id;
  std::optional<std::string> kind;
  std::optional<std::string> uri;
  std::optional<std::string> path;
  std::optional<std::string> media_type;
  std::optional<std::string> digest;
  std::optional<std::string> name;
  JsonObject metadata;
  JsonObject extra;

  bool operator==(const ArtifactItem&) const = default;

  TAVRO_RECORD(ArtifactItem, artifact_id, kind, uri, path, media_type, digest, name, metadata)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Keep,
                                                  .positional = false};
  static constexpr JsonObject ArtifactItem::*kExtraMember = &ArtifactItem::extra;
};
TAVRO_RECORD_TABLE_IN_SOURCE(ArtifactItem);

// The answer of POST /rollout and GET /rollouts/{id}.
struct RolloutResponse {
  std::optional<std::string> trace_correlation_id;
  std::optional<std::string> rollout_id;
  std::optional<std::string> trial_id;
  std::string status = "completed";
  std::optional<std::string> success_status;
  std::optional<std::string> status_detail;
  JsonObject summary;
  std::optional<RewardInfo> reward_info;
  std::optional<Json> trace;
  std::vector<Json> turns;
  std::vector<ArtifactItem> artifacts;
  std::vector<Json> events;
  JsonObject usage;
  std::optional<Json> checkpoint;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> task_id;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> parent_rollout_id;
  std::optional<std::string> parent_checkpoint_id;
  JsonObject metadata;
  JsonObject source;
  JsonObject extra;

  // Cleans the value (`drop_explicit_null_object_fields`) and reads it; with `members_removed`,
  // says there whether the cleaning removed a member. A value nesting deeper than the JSON depth
  // limit is refused before it is walked.
  static Result<RolloutResponse> from_value(Json value, bool* members_removed = nullptr);
  // The rollout's reward: reward_info.outcome_reward, reward_info.score, a numeric
  // summary.outcome_reward or a numeric top-level "reward", the first present. A container error
  // when there is none, or when the one found is not a finite number (naming where it was).
  Result<double> outcome_reward() const;
  // A non-blank rollout id, then a usable outcome reward.
  Result<void> validate_for_gepa() const;

  bool operator==(const RolloutResponse&) const = default;

  TAVRO_RECORD(RolloutResponse, trace_correlation_id, rollout_id, trial_id, status, success_status,
               status_detail, summary, reward_info, trace, turns, artifacts, events, usage,
               checkpoint, checkpoint_id, task_id, created_at, updated_at, parent_rollout_id,
               parent_checkpoint_id, metadata, source)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Keep,
                                                  .positional = false};
  static constexpr JsonObject RolloutResponse::*kExtraMember = &RolloutResponse::extra;
};
TAVRO_RECORD_TABLE_IN_SOURCE(RolloutResponse);

// Removes every object member whose value is null, at every depth (null list elements stay), and
// turns a numeric "created_at" or "updated_at" member into the text of the number. Returns
// whether it removed a member. The value must be within the JSON depth limit.
bool drop_explicit_null_object_fields(Json& value);

// ---------------------------------------------------------------------------------------------

namespace detail {

template <typename R>
Result<R> container_record_result(record::Decoded<R> decoded) {
  if (decoded) return std::move(*decoded);
  record::DecodeError& e = decoded.error();
  JsonError out = e.to_json_error();
  if (!e.path.empty()) out.message = e.dotted_path() + ": " + out.message;
  return fail(OptimizerError::json(std::move(out)));
}

}  // namespace detail

template <record::Record R>
Result<R> read_container_record(const Json& value) {
  return detail::container_record_result(record::decode_json<R>(value));
}

template <record::Record R>
Result<R> read_container_record(Json&& value) {
  return detail::container_record_result(record::decode_json_taking<R>(std::move(value)));
}

}  // namespace tavro_optimizer_platform
