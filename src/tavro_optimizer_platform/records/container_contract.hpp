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

  static constexpr std::string_view kRecordName = "GepaOptimizerContract";
  static constexpr auto kUnknownKeys = record::UnknownKeys::Keep;
  static constexpr JsonObject GepaOptimizerContract::*kExtraMember = &GepaOptimizerContract::extra;
  static constexpr bool kPositional = false;
  static auto record_fields() {
    using R = GepaOptimizerContract;
    using record::field;
    return record::fields(field("version", &R::version), field("program_route", &R::program_route),
                          field("taskset_route", &R::taskset_route),
                          field("taskset_tasks_route", &R::taskset_tasks_route),
                          field("rollout_route", &R::rollout_route),
                          field("trace_route", &R::trace_route));
  }
};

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

  static constexpr std::string_view kRecordName = "CispoOptimizerContract";
  static constexpr auto kUnknownKeys = record::UnknownKeys::Keep;
  static constexpr JsonObject CispoOptimizerContract::*kExtraMember =
      &CispoOptimizerContract::extra;
  static constexpr bool kPositional = false;
  static auto record_fields() {
    using R = CispoOptimizerContract;
    using record::field;
    return record::fields(
        field("version", &R::version), field("health_route", &R::health_route),
        field("capabilities_route", &R::capabilities_route),
        field("handshake_route", &R::handshake_route), field("taskset_route", &R::taskset_route),
        field("taskset_tasks_route", &R::taskset_tasks_route),
        field("topology_route", &R::topology_route),
        field("policy_bind_route", &R::policy_bind_route),
        field("policy_set_bind_route", &R::policy_set_bind_route),
        field("rollout_route", &R::rollout_route),
        field("rollout_state_route", &R::rollout_state_route),
        field("rollout_events_route", &R::rollout_events_route),
        field("rollout_renew_route", &R::rollout_renew_route),
        field("rollout_finalize_route", &R::rollout_finalize_route),
        field("rollout_terminate_route", &R::rollout_terminate_route),
        field("trace_route", &R::trace_route), field("artifacts_route", &R::artifacts_route),
        field("reward_route", &R::reward_route));
  }
};

struct OptimizerContracts {
  std::optional<GepaOptimizerContract> gepa;
  std::optional<CispoOptimizerContract> cispo;
  JsonObject extra;  // contracts of other optimizers

  bool operator==(const OptimizerContracts&) const = default;

  static constexpr std::string_view kRecordName = "OptimizerContracts";
  static constexpr auto kUnknownKeys = record::UnknownKeys::Keep;
  static constexpr JsonObject OptimizerContracts::*kExtraMember = &OptimizerContracts::extra;
  static constexpr bool kPositional = false;
  static auto record_fields() {
    using R = OptimizerContracts;
    using record::field;
    return record::fields(field("gepa", &R::gepa), field("cispo", &R::cispo));
  }
};

struct ContainerMetadata {
  OptimizerContracts optimizer_contracts;
  JsonObject extra;

  bool operator==(const ContainerMetadata&) const = default;

  static constexpr std::string_view kRecordName = "ContainerMetadata";
  static constexpr auto kUnknownKeys = record::UnknownKeys::Keep;
  static constexpr JsonObject ContainerMetadata::*kExtraMember = &ContainerMetadata::extra;
  static constexpr bool kPositional = false;
  static auto record_fields() {
    using R = ContainerMetadata;
    return record::fields(record::field("optimizer_contracts", &R::optimizer_contracts));
  }
};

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

  static constexpr std::string_view kRecordName = "ContainerMetadataResponse";
  static constexpr auto kUnknownKeys = record::UnknownKeys::Keep;
  static constexpr JsonObject ContainerMetadataResponse::*kExtraMember =
      &ContainerMetadataResponse::extra;
  static constexpr bool kPositional = false;
  static auto record_fields() {
    using R = ContainerMetadataResponse;
    using record::field;
    return record::fields(field("runtime", &R::runtime),
                          field("capabilities", &R::capabilities),
                          field("metadata", &R::metadata));
  }
};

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

  static constexpr std::string_view kRecordName = "TasksetResponse";
  static constexpr auto kUnknownKeys = record::UnknownKeys::Keep;
  static constexpr JsonObject TasksetResponse::*kExtraMember = &TasksetResponse::extra;
  static constexpr bool kPositional = false;
  static auto record_fields() {
    using R = TasksetResponse;
    using record::field;
    return record::fields(field("taskset_id", &R::taskset_id), field("splits", &R::splits),
                          field("labels", &R::labels), field("source", &R::source),
                          field("metadata", &R::metadata));
  }
};

// The body of POST /taskset/tasks; only ever written.
struct TasksetTasksRequest {
  std::string split;
  std::vector<std::string> task_ids;
  Json filters = Json::object();

  static TasksetTasksRequest make(std::string split, std::vector<std::string> task_ids,
                                  Json filters);

  bool operator==(const TasksetTasksRequest&) const = default;

  static constexpr std::string_view kRecordName = "TasksetTasksRequest";
  static auto record_fields() {
    using R = TasksetTasksRequest;
    using record::field;
    return record::fields(field("split", &R::split), field("task_ids", &R::task_ids),
                          field("filters", &R::filters));
  }
};

// The answer of POST /taskset/tasks.
struct TasksetTasksResponse {
  std::vector<Json> tasks;
  JsonObject metadata;
  JsonObject extra;

  // Checks that the answer has one row per requested id, every row an object with a stable
  // identity, and no identity twice; the identities are not compared with the requested ids.
  Result<void> validate_for_request(const TasksetTasksRequest& request) const;

  bool operator==(const TasksetTasksResponse&) const = default;

  static constexpr std::string_view kRecordName = "TasksetTasksResponse";
  static constexpr auto kUnknownKeys = record::UnknownKeys::Keep;
  static constexpr JsonObject TasksetTasksResponse::*kExtraMember = &TasksetTasksResponse::extra;
  static constexpr bool kPositional = false;
  static auto record_fields() {
    using R = TasksetTasksResponse;
    using record::field;
    return record::fields(field("tasks", &R::tasks), field("metadata", &R::metadata));
  }
};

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

  static constexpr std::string_view kRecordName = "RewardInfo";
  static constexpr auto kUnknownKeys = record::UnknownKeys::Keep;
  static constexpr JsonObject RewardInfo::*kExtraMember = &RewardInfo::extra;
  static constexpr bool kPositional = false;
  static auto record_fields() {
    using R = RewardInfo;
    using record::field;
    return record::fields(field("outcome_reward", &R::outcome_reward),
                          field("event_rewards", &R::event_rewards), field("score", &R::score),
                          field("metrics", &R::metrics));
  }
};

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

  static constexpr std::string_view kRecordName = "ArtifactItem";
  static constexpr auto kUnknownKeys = record::UnknownKeys::Keep;
  static constexpr JsonObject ArtifactItem::*kExtraMember = &ArtifactItem::extra;
  static constexpr bool kPositional = false;
  static auto record_fields() {
    using R = ArtifactItem;
    using record::field;
    return record::fields(field("artifact_id", &R::artifact_id), field("kind", &R::kind),
                          field("uri", &R::uri), field("path", &R::path),
                          field("media_type", &R::media_type), field("digest", &R::digest),
                          field("name", &R::name), field("metadata", &R::metadata));
  }
};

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

  // Cleans the value (`drop_explicit_null_object_fields`) and reads it. A value nesting deeper
  // than the JSON depth limit is refused before it is walked.
  static Result<RolloutResponse> from_value(Json value);
  // The rollout's reward: reward_info.outcome_reward, reward_info.score, a numeric
  // summary.outcome_reward or a numeric top-level "reward", the first present. A container error
  // when there is none, or when the one found is not a finite number (naming where it was).
  Result<double> outcome_reward() const;
  // A non-blank rollout id, then a usable outcome reward.
  Result<void> validate_for_gepa() const;

  bool operator==(const RolloutResponse&) const = default;

  static constexpr std::string_view kRecordName = "RolloutResponse";
  static constexpr auto kUnknownKeys = record::UnknownKeys::Keep;
  static constexpr JsonObject RolloutResponse::*kExtraMember = &RolloutResponse::extra;
  static constexpr bool kPositional = false;
  static auto record_fields() {
    using R = RolloutResponse;
    using record::field;
    return record::fields(
        field("trace_correlation_id", &R::trace_correlation_id),
        field("rollout_id", &R::rollout_id), field("trial_id", &R::trial_id),
        field("status", &R::status), field("success_status", &R::success_status),
        field("status_detail", &R::status_detail), field("summary", &R::summary),
        field("reward_info", &R::reward_info), field("trace", &R::trace),
        field("turns", &R::turns), field("artifacts", &R::artifacts), field("events", &R::events),
        field("usage", &R::usage), field("checkpoint", &R::checkpoint),
        field("checkpoint_id", &R::checkpoint_id), field("task_id", &R::task_id),
        field("created_at", &R::created_at), field("updated_at", &R::updated_at),
        field("parent_rollout_id", &R::parent_rollout_id),
        field("parent_checkpoint_id", &R::parent_checkpoint_id), field("metadata", &R::metadata),
        field("source", &R::source));
  }
};

// Removes every object member whose value is null, at every depth (null list elements stay), and
// turns a numeric "created_at" or "updated_at" member into the text of the number. The value must
// be within the JSON depth limit.
void drop_explicit_null_object_fields(Json& value);

// ---------------------------------------------------------------------------------------------

template <record::Record R>
Result<R> read_container_record(const Json& value) {
  auto decoded = record::decode_json<R>(value);
  if (decoded) return std::move(*decoded);
  record::DecodeError& e = decoded.error();
  JsonError out = e.to_json_error();
  if (!e.path.empty()) out.message = e.dotted_path() + ": " + out.message;
  return fail(OptimizerError::json(std::move(out)));
}

}  // namespace tavro_optimizer_platform
