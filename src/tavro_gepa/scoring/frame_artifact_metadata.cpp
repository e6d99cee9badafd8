#include "tavro_gepa/scoring/frame_artifact_metadata.hpp"

#include <initializer_list>
#include <string_view>

#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_gepa {

namespace {

using tavro_optimizer_platform::Json;

Json project(const Json& value, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (std::string_view key : keys) {
    auto found = value.find(key);
    if (found != value.end()) out[std::string(key)] = *found;
  }
  return out;
}

// A member of an object; none for a value that is not one.
using tavro_optimizer_platform::json_member;

// What a rollout trace's reference keeps of it: these members, and projections of its summary
// and outcome.
const std::initializer_list<std::string_view> kTraceMembers = {
    "schema_version", "rollout_id", "trace_correlation_id", "task_id"};
const std::initializer_list<std::string_view> kTraceSummaryMembers = {
    "outcome_reward", "reward",          "achievement_score", "achievement_deltas",
    "objective_scores", "objective_counts", "termination",     "turn_count"};
const std::initializer_list<std::string_view> kTraceOutcomeMembers = {
    "status", "success_status", "status_detail", "reward"};

}  // namespace

Json rollout_trace_reference_inputs(const Json& trace) {
  Json out = project(trace, kTraceMembers);
  if (const Json* summary = json_member(trace, "summary"))
    out["summary"] = project(*summary, kTraceSummaryMembers);
  if (const Json* outcome = json_member(trace, "outcome"))
    out["outcome"] = project(*outcome, kTraceOutcomeMembers);
  return out;
}

void put_artifact_metadata_projections(const tavro_optimizer_platform::SensorFrame& frame,
                                       Json& out) {
  const auto& metadata = frame.metadata;
  if (auto it = metadata.find("summary"); it != metadata.end()) {
    out["summary"] = project(
        it->second, {"outcome_reward", "reward", "achievement_score", "achievement_deltas",
                     "final_achievements", "final_inventory", "objective_scores",
                     "objective_counts", "termination", "turn_count", "unique_actions",
                     "invalid_action_count", "malformed_tool_call_count",
                     "missing_tool_call_count"});
  }
  if (auto it = metadata.find("reward_details"); it != metadata.end()) {
    out["reward_details"] = project(
        it->second, {"achievement_count", "achievement_score", "achievement_universe_count",
                     "achievements", "backend", "env_reward", "objective_achievements",
                     "objective_counts", "objective_scores"});
  }
  if (auto it = metadata.find("rollout_trace"); it != metadata.end()) {
    Json reference = rollout_trace_reference_inputs(it->second);
    reference["schema"] = "tavro_gepa.rollout_trace_summary_ref.v1";
    reference["storage_compacted"] = true;
    out["rollout_trace"] = std::move(reference);
  }
  Json refs = Json::array();
  for (const auto& ref : frame.artifact_refs) {
    if (ref.kind == "rollout_trace_payload") refs.push_back(tavro_optimizer_platform::record::write(ref));
  }
  if (!refs.empty()) out["rollout_trace_artifact_refs"] = std::move(refs);
}

Json artifact_sensor_frame_metadata(const tavro_optimizer_platform::SensorFrame& frame) {
  Json out = Json::object();
  out["schema"] = "tavro_gepa.sensor_frame_artifact_summary.v1";
  out["storage_compacted"] = true;
  Json keys = Json::array();
  for (const auto& [key, value] : frame.metadata) keys.push_back(key);
  out["original_metadata_keys"] = std::move(keys);
  put_artifact_metadata_projections(frame, out);
  return out;
}

}  // namespace tavro_gepa
