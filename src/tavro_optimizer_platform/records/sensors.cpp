#include "tavro_optimizer_platform/records/sensors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

namespace {

// ---------------------------------------------------------------------------------------------
// Identity of found records

void write_cleaned(const Json& value, std::string& out);

void write_cleaned_member(const std::string& key, const Json& member, std::string& out) {
  if ((key == "created_at" || key == "updated_at") && member.is_number()) {
    write_string(write_canonical(member), out);
  } else {
    write_cleaned(member, out);
  }
}

// The canonical text of the value as `drop_explicit_null_object_fields` would leave it, so a copy
// taken from the raw body and one taken from the decoded record compare equal.
void write_cleaned(const Json& value, std::string& out) {
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Json& item : value) {
      if (!first) out.push_back(',');
      first = false;
      write_cleaned(item, out);
    }
    out.push_back(']');
  } else if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.get_ref<const JsonObject&>()) {
      if (member.is_null()) continue;
      if (!first) out.push_back(',');
      first = false;
      write_string(key, out);
      out.push_back(':');
      write_cleaned_member(key, member, out);
    }
    out.push_back('}');
  } else {
    write_canonical(value, out);
  }
}

std::string cleaned_digest(const Json& value) {
  std::string text;
  write_cleaned(value, text);
  return sha256_text(text);
}

// ---------------------------------------------------------------------------------------------
// Walkers; their values are within the depth limit, checked where they enter.

bool has_string(const Json& object, const char* key, std::string_view text) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

void add_tool_call(const Json& object, ToolCallFinds& finds) {
  if (finds.calls.size() >= finds.limit) return;
  if (finds.seen.insert(cleaned_digest(object)).second) finds.calls.push_back(object);
}

void walk_tool_calls(const Json& value, ToolCallFinds& finds) {
  if (finds.calls.size() >= finds.limit) return;
  if (value.is_array()) {
    for (const Json& item : value) walk_tool_calls(item, finds);
    return;
  }
  if (!value.is_object()) return;
  for (const char* list : {"tool_calls", "tools"}) {
    auto it = value.find(list);
    if (it == value.end() || !it->is_array()) continue;
    for (const Json& item : *it) {
      if (item.is_object()) add_tool_call(item, finds);
    }
  }
  if (value.contains("tool_call") || has_string(value, "type", "tool_call")) {
    add_tool_call(value, finds);
  }
  for (const Json& member : value) walk_tool_calls(member, finds);
}

bool mentions_substitution(const Json& value) {
  if (!value.is_string()) return false;
  return ascii_lower(value.get_ref<const std::string&>()).contains("substitution");
}

bool is_substitution_record(const Json& object) {
  if (auto kind = object.find("kind"); kind != object.end()) {
    if (mentions_substitution(*kind)) return true;
  } else if (auto type = object.find("type"); type != object.end()) {
    if (mentions_substitution(*type)) return true;
  }
  return object.contains("substitution") || object.contains("substitutions");
}

// A JSON integer within the signed 64-bit range; 0 for anything else.
std::int64_t integer_value(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
    return 0;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return 0;
}

std::int64_t member_integer(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? 0 : integer_value(*it);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  using Limits = std::numeric_limits<std::int64_t>;
  return b > 0 ? Limits::max() : Limits::min();
}

void count_substitution(const Json& object, SubstitutionStats& stats) {
  if (!stats.seen.insert(cleaned_digest(object)).second) return;
  std::int64_t attempted = object.contains("attempted") ? member_integer(object, "attempted")
                                                        : member_integer(object, "attempts");
  stats.attempted = saturating_add(stats.attempted, attempted);
  stats.applied = saturating_add(stats.applied, member_integer(object, "applied"));
  auto warnings = object.find("warnings");
  if (warnings == object.end() || !warnings->is_array()) return;
  for (const Json& warning : *warnings) {
    if (stats.warnings.size() >= stats.warning_limit) return;
    if (!warning.is_string()) continue;
    const auto& text = warning.get_ref<const std::string&>();
    if (!is_blank(text)) stats.warnings.push_back(text);
  }
}

void walk_substitutions(const Json& value, SubstitutionStats& stats) {
  if (value.is_array()) {
    for (const Json& item : value) walk_substitutions(item, stats);
    return;
  }
  if (!value.is_object()) return;
  if (is_substitution_record(value)) count_substitution(value, stats);
  for (const Json& member : value) walk_substitutions(member, stats);
}

// ---------------------------------------------------------------------------------------------
// Frame pieces

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

const Json* member_of(const JsonObject& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

std::string row_split(const Json& row) {
  const Json* found = nullptr;
  if (auto it = row.find("split"); it != row.end()) {
    found = &*it;
  } else {
    for (const char* parent : {"example", "task"}) {
      auto holder = row.find(parent);
      if (holder == row.end() || !holder->is_object()) continue;
      if (auto it = holder->find("split"); it != holder->end()) {
        found = &*it;
        break;
      }
    }
  }
  if (found && found->is_string()) return found->get<std::string>();
  return "unknown";
}

std::string frame_id(std::string_view candidate_id, std::string_view stage,
                     std::string_view identity) {
  Sha256 sha;
  sha.update(candidate_id).update(stage).update(identity);
  return "sensor_" + sha.hex_digest().substr(0, 12);
}

const Json* reward_details(const RolloutResponse& record) {
  if (!record.reward_info) return nullptr;
  return member_of(record.reward_info->extra, "details");
}

Result<std::optional<FailurePayload>> response_failure(const RolloutResponse& record) {
  const Json* failure = member_of(record.metadata, "failure");
  if (!failure) return std::optional<FailurePayload>();
  auto payload = read_container_record<FailurePayload>(*failure);
  if (!payload) {
    return fail(OptimizerError::container(
        "rollout response metadata.failure must be a failure payload: " +
        payload.error().get_if<OptimizerError::Json>()->source.to_string()));
  }
  return std::optional<FailurePayload>(std::move(*payload));
}

std::optional<FailurePayload> status_failure(const std::string& status) {
  if (status == "completed" || status == "succeeded") return std::nullopt;
  return FailurePayload::make(OptimizerFailureType::Container, "rollout_not_completed",
                              "rollout returned status " + status, false)
      .with_detail("status", status);
}

OptimizerError bad_objective_scores(std::string_view detail) {
  return OptimizerError::container(fmt::format(
      "rollout response objective_scores must be a list of objective score objects: {}", detail));
}

// The body's own scores, each read on its own so the message can name the element at fault.
Result<std::vector<ObjectiveScore>> body_objective_scores(const Json& value) {
  if (!value.is_array()) {
    return fail(bad_objective_scores(record::invalid_type(describe_found(value), "a sequence")));
  }
  std::vector<ObjectiveScore> scores;
  scores.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto score = record::decode_json<ObjectiveScore>(value[i]);
    if (!score) {
      const auto& e = score.error();
      std::string where = e.path.empty() ? "" : "." + e.dotted_path();
      return fail(bad_objective_scores(fmt::format("[{}]{}: {}", i, where, e.message)));
    }
    if (!std::isfinite(score->value)) {
      return fail(OptimizerError::container(
          fmt::format("rollout response objective_scores[{}].value must be a finite number", i)));
    }
    scores.push_back(std::move(*score));
  }
  return scores;
}

ObjectiveScore reward_score(const Json& row, const RolloutResponse& record, double reward) {
  ObjectiveScore score;
  auto objective = row.find("objective");
  score.objective = objective != row.end() && objective->is_string() ? objective->get<std::string>()
                                                                     : "outcome_reward";
  score.value = reward;
  score.source = "container.reward_info";
  if (const Json* details = reward_details(record); details && details->is_object()) {
    auto rationale = details->find("objective");
    if (rationale != details->end() && rationale->is_string()) {
      score.rationale = rationale->get<std::string>();
    }
  }
  return score;
}

Json payload_outcome(const RolloutResponse& record, double reward) {
  Json outcome = Json::object();
  outcome["status"] = record.status;
  outcome["success_status"] = optional_text(record.success_status);
  outcome["status_detail"] = optional_text(record.status_detail);
  outcome["reward"] = finite_or_null(reward);
  outcome["reward_info"] = record.reward_info ? record::write(*record.reward_info) : Json(nullptr);
  return outcome;
}

Json payload_request(const RolloutResponse& record) {
  Json request = Json::object();
  const Json* candidate = member_of(record.metadata, "candidate");
  request["candidate"] = candidate ? *candidate : Json(nullptr);
  request["source"] = record.source;
  request["metadata"] = record.metadata;
  return request;
}

Json list_of(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const Json& item : items) out.push_back(item);
  return out;
}

bool record_within_depth(const RolloutResponse& record) {
  // Member values sit one level below the record's own object.
  constexpr int kMemberDepth = kJsonMaxDepth - 1;
  auto within = [](const Json& v) { return json_nesting_within(v, kMemberDepth); };
  auto list_within = [&](const std::vector<Json>& items) {
    return std::all_of(items.begin(), items.end(), within);
  };
  auto object_within = [&](const JsonObject& object) {
    return std::all_of(object.begin(), object.end(),
                       [&](const auto& member) { return within(member.second); });
  };
  const RewardInfo* info = record.reward_info ? &*record.reward_info : nullptr;
  return (!record.trace || within(*record.trace)) && list_within(record.turns) &&
         list_within(record.events) && object_within(record.summary) &&
         object_within(record.usage) && object_within(record.metadata) &&
         object_within(record.source) &&
         (!info || (list_within(info->event_rewards) && object_within(info->metrics) &&
                    object_within(info->extra)));
}

// The record's texts alone, standing in for a record whose values nest too deep to walk.
RolloutResponse texts_of(const RolloutResponse& record) {
  RolloutResponse out;
  out.trace_correlation_id = record.trace_correlation_id;
  out.rollout_id = record.rollout_id;
  out.task_id = record.task_id;
  out.status = record.status;
  out.success_status = record.success_status;
  out.status_detail = record.status_detail;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TraceDigest trace_digest(const Json& trace) {
  TraceDigest digest;
  digest.sha256 = sha256_text(stable_json(trace));
  if (!trace.is_object()) return digest;
  auto history = trace.find("event_history");
  if (history == trace.end() || !history->is_array()) return digest;
  std::set<std::string> call_sites;
  for (const Json& event : *history) {
    ++digest.event_count;
    if (!event.is_object()) continue;
    if (event.contains("llm_request") || has_string(event, "type", "llm_request")) {
      ++digest.llm_request_count;
    }
    if (event.contains("tool_call") || has_string(event, "type", "tool_call")) {
      ++digest.tool_call_count;
    }
    if (auto site = event.find("call_site_id"); site != event.end() && site->is_string()) {
      call_sites.insert(site->get<std::string>());
    }
  }
  digest.call_site_ids.assign(call_sites.begin(), call_sites.end());
  return digest;
}

void collect_tool_calls(const Json& value, ToolCallFinds& finds) {
  if (json_nesting_within(value, kJsonMaxDepth)) walk_tool_calls(value, finds);
}

void collect_substitution_stats(const Json& value, SubstitutionStats& stats) {
  if (json_nesting_within(value, kJsonMaxDepth)) walk_substitutions(value, stats);
}

Json rollout_trace_payload(const Json& row, const Json& body, const RolloutResponse& record,
                           double reward) {
  static const Json kEmptyObject = Json::object();
  const bool body_within = json_nesting_within(body, kJsonMaxDepth);
  const bool row_within = json_nesting_within(row, kJsonMaxDepth);
  const bool record_within = record_within_depth(record);
  const RolloutResponse fallback = record_within ? RolloutResponse{} : texts_of(record);
  const RolloutResponse& r = record_within ? record : fallback;
  const Json& trace = r.trace ? *r.trace : kEmptyObject;

  Json payload = Json::object();
  payload["schema_version"] = kRolloutTracePayloadSchema;
  payload["rollout_id"] = optional_text(r.rollout_id);
  payload["trace_correlation_id"] = optional_text(r.trace_correlation_id);
  payload["task_id"] = optional_text(r.task_id);
  payload["summary"] = r.summary;
  payload["outcome"] = payload_outcome(r, reward);
  payload["task_payload"] = Json{{"example", row_within ? row : Json(nullptr)}};
  payload["request"] = payload_request(r);
  auto history = trace.is_object() ? trace.find("event_history") : trace.end();
  payload["event_history"] =
      history != trace.end() && history->is_array() ? *history : Json::array();
  payload["trace"] = trace;
  payload["turns"] = list_of(r.turns);
  payload["events"] = list_of(r.events);

  ToolCallFinds tools;
  if (body_within) walk_tool_calls(body, tools);
  if (r.trace) walk_tool_calls(*r.trace, tools);
  for (const Json& event : r.events) walk_tool_calls(event, tools);
  for (const Json& turn : r.turns) walk_tool_calls(turn, tools);
  payload["tool_calls"] = list_of(tools.calls);

  SubstitutionStats substitutions;
  if (body_within) walk_substitutions(body, substitutions);
  if (r.trace) walk_substitutions(*r.trace, substitutions);
  for (const Json& event : r.events) walk_substitutions(event, substitutions);
  Json stats = Json::object();
  stats["attempted"] = record::write(substitutions.attempted);
  stats["applied"] = record::write(substitutions.applied);
  stats["warnings"] = substitutions.warnings;
  payload["substitution_stats"] = std::move(stats);

  payload["usage"] = r.usage;
  payload["raw_response"] = body_within ? body : Json(nullptr);
  return payload;
}

// ---------------------------------------------------------------------------------------------

Result<SensorFrame> SensorFrame::from_rollout_response(std::string_view candidate_id,
                                                       const Json& row,
                                                       std::string_view evaluation_stage,
                                                       const Json& response) {
  // Checked before the body is copied: copying is recursive.
  if (!json_nesting_within(response, kJsonMaxDepth)) {
    return fail(OptimizerError::json(JsonError{"recursion limit exceeded", std::nullopt, 0}));
  }
  RolloutResponse record = TAVRO_TRY(RolloutResponse::from_value(response));
  if (!record.rollout_id || is_blank(*record.rollout_id)) {
    return fail(OptimizerError::container("rollout response must include rollout_id"));
  }
  const double reward = TAVRO_TRY(record.outcome_reward());
  std::string identity = TAVRO_TRY(task_identity(row));
  if (!json_nesting_within(row, kJsonMaxDepth)) {
    return fail(OptimizerError::container(
        fmt::format("task must nest at most {} arrays and objects", kJsonMaxDepth)));
  }

  SensorFrame frame;
  frame.schema_version = kSensorFrameSchema;
  frame.sensor_frame_id = frame_id(candidate_id, evaluation_stage, identity);
  frame.candidate_id = candidate_id;
  frame.rollout_id = record.rollout_id;
  frame.split = row_split(row);
  frame.evaluation_stage = evaluation_stage;
  frame.reward = reward;
  frame.status = record.status;
  frame.success_status = record.success_status;

  if (const Json* details = reward_details(record)) frame.metadata["reward_details"] = *details;
  if (!record.summary.empty()) frame.metadata["summary"] = record.summary;
  frame.metadata["rollout_trace"] = rollout_trace_payload(row, response, record, reward);

  auto failure = TAVRO_TRY(response_failure(record));
  frame.failure = failure ? std::move(failure) : status_failure(record.status);

  if (auto scores = response.find("objective_scores"); scores != response.end()) {
    frame.objective_scores = TAVRO_TRY(body_objective_scores(*scores));
  } else {
    frame.objective_scores.push_back(reward_score(row, record, reward));
  }

  frame.usage = record.usage;
  if (record.trace) frame.trace_digest = tavro_optimizer_platform::trace_digest(*record.trace);
  // A null side-information member is left out, as the frame's reader would read it back.
  if (auto side = response.find("actionable_side_info");
      side != response.end() && !side->is_null()) {
    frame.actionable_side_info = *side;
  }
  frame.example_id = identity;
  frame.task_id = std::move(identity);
  return frame;
}

}  // namespace tavro_optimizer_platform
