/*
 * Checks and normalises what a task container returns: its metadata, its task rows and its rollout
 * results. A rollout goes through from_value, which bounds the nesting, cleans the JSON and only
 * then reads the typed record; validate_for_gepa works on that record and relies on
 * outcome_reward. Task rows are reduced to a text identity by task_identity, which both the
 * response check and task_identities use. Failures come back as Result errors.
 */
#include "tavro_optimizer_platform/records/container_contract.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace tavro_optimizer_platform {

namespace {

// The empty test guards front(), which is undefined on an empty string. "/rollout" passes and
// "rollout" fails.
Result<void> check_absolute_route(std::string_view name, const std::string& route) {
  if (!route.empty() && route.front() == '/') return {};
  return fail(OptimizerError::container(
      fmt::format("metadata.optimizer_contracts.gepa.{} must be an absolute route, got {}", name,
                  quoted_value(route))));
}

Result<double> finite_reward(double value, std::string_view where) {
  if (std::isfinite(value)) return value;
  return fail(OptimizerError::container(
      fmt::format("rollout response {} must be a finite number", where)));
}

// A JSON number as a double, integers converted.
double number_value(const Json& number) {
  // is_number_integer is also true for unsigned values, so this test has to come first:
  // 18446744073709551615 read as int64_t would turn into -1. Integers beyond 2^53 may be rounded.
  if (number.is_number_unsigned()) return static_cast<double>(number.get<std::uint64_t>());
  if (number.is_number_integer()) return static_cast<double>(number.get<std::int64_t>());
  return number.get<double>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<GepaOptimizerContract> ContainerMetadataResponse::resolved_gepa_contract() const {
  // Only presence is checked here; validate_gepa_contract adds the version and route checks.
  const auto& gepa = metadata.optimizer_contracts.gepa;
  if (!gepa) {
    return fail(OptimizerError::container(
        "container metadata must advertise metadata.optimizer_contracts.gepa"));
  }
  return *gepa;
}

Result<GepaOptimizerContract> ContainerMetadataResponse::validate_gepa_contract() const {
  GepaOptimizerContract contract = TAVRO_TRY(resolved_gepa_contract());
  // Compared before the routes, so a container on another contract version gets a version error
  // and not a complaint about a route.
  if (contract.version != kGepaContractVersion) {
    return fail(OptimizerError::container(fmt::format(
        "container does not advertise metadata.optimizer_contracts.gepa.version={}",
        kGepaContractVersion)));
  }
  TAVRO_TRY_VOID(check_absolute_route("program_route", contract.program_route));
  TAVRO_TRY_VOID(check_absolute_route("taskset_route", contract.taskset_route));
  TAVRO_TRY_VOID(check_absolute_route("taskset_tasks_route", contract.taskset_tasks_route));
  TAVRO_TRY_VOID(check_absolute_route("rollout_route", contract.rollout_route));
  return contract;
}

// ---------------------------------------------------------------------------------------------

TasksetTasksRequest TasksetTasksRequest::make(std::string split, std::vector<std::string> task_ids,
                                              Json filters) {
  return TasksetTasksRequest{std::move(split), std::move(task_ids), std::move(filters)};
}

Result<void> TasksetTasksResponse::validate_for_request(const TasksetTasksRequest& request) const {
  // The counts must match exactly: 2 tasks for 3 requested ids fail before any row is looked at.
  if (tasks.size() != request.task_ids.size()) {
    return fail(OptimizerError::container(
        fmt::format("/taskset/tasks returned {} tasks for {} requested task ids on split {}",
                    tasks.size(), request.task_ids.size(), quoted_value(request.split))));
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!tasks[i].is_object()) {
      return fail(OptimizerError::container(
          fmt::format("/taskset/tasks task {} must be an object", i)));
    }
    auto identity = task_identity(tasks[i]);
    if (!identity) {
      return fail(OptimizerError::container(
          fmt::format("/taskset/tasks task {} must include stable task_id", i)));
    }
    // Uniqueness is judged on the identity text, so the number 7 and the string " 7 " collide.
    if (!seen.insert(*identity).second) {
      return fail(OptimizerError::container(
          fmt::format("/taskset/tasks task {} has duplicate stable task identity {}", i,
                      quoted_value(*identity))));
    }
  }
  return {};
}

Result<std::string> task_identity(const Json& row) {
  if (!row.is_object()) return fail(OptimizerError::container("task must be an object"));
  // The first usable key in this order wins. A blank string, or a value that is neither number nor
  // string, does not end the search: {"task_id":" ","id":5} gives "5".
  for (const char* key : {"task_id", "task_instance_id", "example_id", "id"}) {
    auto it = row.find(key);
    if (it == row.end()) continue;
    if (it->is_number()) return write_canonical(*it);
    if (it->is_string()) {
      std::string_view text = trim_white_space(it->get_ref<const std::string&>());
      if (!text.empty()) return std::string(text);
    }
  }
  return fail(OptimizerError::container("task must include stable task_id"));
}

Result<std::set<std::string>> task_identities(std::span<const Json> rows) {
  std::set<std::string> out;
  // One row without an identity fails the whole call, while rows that share an identity collapse
  // into one entry.
  for (const Json& row : rows) out.insert(TAVRO_TRY(task_identity(row)));
  return out;
}

// ---------------------------------------------------------------------------------------------

bool drop_explicit_null_object_fields(Json& value) {
  // Reports removed members only; turning a time into text does not set it. Null array elements
  // stay: {"a":null,"b":[null,{"c":null}]} becomes {"b":[null,{}]} and gives true.
  bool removed = false;
  if (value.is_array()) {
    for (Json& item : value) {
      // The recursive call must run for each structured item, even once `removed` is true, or
      // later items would keep their nulls.
      if (item.is_structured() && drop_explicit_null_object_fields(item)) removed = true;
    }
    return removed;
  }
  if (!value.is_object()) return false;
  // One pass: a null member goes, a numeric time becomes text, and what stays is cleaned.
  auto& object = value.get_ref<JsonObject&>();
  for (auto it = object.begin(); it != object.end();) {
    Json& member = it->second;
    if (member.is_null()) {
      // erase returns the next iterator, so the continue has to bypass the increment below or a
      // member would be skipped.
      it = object.erase(it);
      removed = true;
      continue;
    }
    if (member.is_number() && (it->first == "created_at" || it->first == "updated_at")) {
      member = write_canonical(member);
    } else if (member.is_structured() && drop_explicit_null_object_fields(member)) {
      removed = true;
    }
    ++it;
  }
  return removed;
}

Result<RolloutResponse> RolloutResponse::from_value(Json value, bool* members_removed) {
  // Has to precede the cleanup, which recurses as deep as the value nests. On this failure
  // `members_removed` is left unwritten.
  if (!json_nesting_within(value, kJsonMaxDepth)) {
    return fail(OptimizerError::json(JsonError{"recursion limit exceeded", std::nullopt, 0}));
  }
  const bool removed = drop_explicit_null_object_fields(value);
  // Set before the typed read, so the caller has it even when that read fails.
  if (members_removed != nullptr) *members_removed = removed;
  return read_container_record<RolloutResponse>(std::move(value));
}

Result<double> RolloutResponse::outcome_reward() const {
  // The first source present decides. A non-finite value there is an error and does not fall
  // through to the next source, whereas a non-numeric summary or extra entry is passed over.
  if (reward_info && reward_info->outcome_reward) {
    return finite_reward(*reward_info->outcome_reward, "reward_info.outcome_reward");
  }
  if (reward_info && reward_info->score) {
    return finite_reward(*reward_info->score, "reward_info.score");
  }
  if (auto it = summary.find("outcome_reward"); it != summary.end() && it->second.is_number()) {
    return finite_reward(number_value(it->second), "summary.outcome_reward");
  }
  if (auto it = extra.find("reward"); it != extra.end() && it->second.is_number()) {
    return finite_reward(number_value(it->second), "reward");
  }
  return fail(OptimizerError::container(
      "rollout response must include numeric reward_info.outcome_reward, reward_info.score, "
      "summary.outcome_reward, or reward"));
}

Result<void> RolloutResponse::validate_for_gepa() const {
  if (!rollout_id || is_blank(*rollout_id)) {
    return fail(OptimizerError::container("/rollout response must include rollout_id"));
  }
  // The reward is discarded; the call is made for its error, so a rollout without a finite reward
  // is refused.
  TAVRO_TRY(outcome_reward());
  return {};
}

TAVRO_RECORD_TABLE(GepaOptimizerContract)
TAVRO_RECORD_TABLE(CispoOptimizerContract)
TAVRO_RECORD_TABLE(OptimizerContracts)
TAVRO_RECORD_TABLE(ContainerMetadata)
TAVRO_RECORD_TABLE(ContainerMetadataResponse)
TAVRO_RECORD_TABLE(TasksetResponse)
TAVRO_RECORD_TABLE(TasksetTasksRequest)
TAVRO_RECORD_TABLE(TasksetTasksResponse)
TAVRO_RECORD_TABLE(RewardInfo)
TAVRO_RECORD_TABLE(ArtifactItem)
TAVRO_RECORD_TABLE(RolloutResponse)

}  // namespace tavro_optimizer_platform
