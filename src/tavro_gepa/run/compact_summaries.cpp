/*
 * Cuts candidates, sensor frames and rollout dispatches down to smaller forms, by two separate
 * routes. The JSON route copies a fixed list of keys out of a value through `project_json_fields`,
 * then adds counts or nested projections where a long list or a request stood. The record route
 * builds typed copies of a frame or candidate that keep their members but carry compacted frame
 * metadata. Two token readers take prompt and completion counts from a usage value under several
 * spellings. Inputs are left as they are, and no state is kept between calls.
 */
#include "tavro_gepa/run/compact_summaries.hpp"

#include <algorithm>
#include <array>

#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/usage_counts.hpp"

namespace tavro_gepa {

namespace {

// The score lists and `sensor_frames` are not named here on purpose:
// `compact_candidate_value_summary` adds them as counts and compacted frames. The array's size
// must match its names, since a size too large would leave an empty key at the end to be looked up
// as well.
constexpr std::array<std::string_view, 9> kCandidateKeys = {
    "candidate_id",  "parent_id",      "source",           "status", "minibatch_reward",
    "train_reward",  "heldout_reward", "acceptance_score", "payload"};
// A frame member not named here, such as `actionable_side_info`, is left out of the JSON summary.
constexpr std::array<std::string_view, 15> kFrameKeys = {
    "sensor_frame_id", "candidate_id",     "rollout_id", "example_id",   "task_id",
    "split",           "evaluation_stage", "reward",     "status",       "success_status",
    "objective_scores", "usage",           "trace_digest", "failure",    "artifact_refs"};
constexpr std::array<std::string_view, 4> kDispatchKeys = {"candidate_id", "stage", "example_id",
                                                           "task_id"};
constexpr std::array<std::string_view, 4> kRequestKeys = {"task_id", "candidate_id", "policy",
                                                          "candidate"};
constexpr std::array<std::string_view, 5> kRequestTaskKeys = {"task_id", "task_instance_id",
                                                              "split", "seed", "objective"};
constexpr std::array<std::string_view, 4> kPromptTokenNames = {"prompt_tokens", "input_tokens",
                                                               "inputTokens", "promptTokens"};
constexpr std::array<std::string_view, 4> kCompletionTokenNames = {
    "completion_tokens", "output_tokens", "outputTokens", "completionTokens"};
constexpr std::array<std::string_view, 2> kReasoningTokenNames = {"reasoning_output_tokens",
                                                                  "reasoningOutputTokens"};

// Moves the array's length into `count_key` and drops the list, so a summary never carries it.
void replace_list_by_count(Json& summary, const Json& source, std::string_view list_key,
                           std::string_view count_key) {
  // Only the count is written; the list stays out because `kCandidateKeys` does not name it. With
  // `minibatch_scores` of [0.5, 1.0] the summary gets `minibatch_score_count` 2. A missing or
  // non-array list adds no count, which keeps it distinct from an empty list's 0.
  const auto found = source.find(list_key);
  if (found != source.end() && found->is_array()) summary[count_key] = found->size();
}

}  // namespace

Json json_map(std::vector<std::pair<std::string, Json>> pairs) {
  Json out = Json::object();
  // A key given twice keeps its last value.
  for (auto& [key, value] : pairs) out[key] = std::move(value);
  return out;
}

Json project_json_fields(const Json& value, std::span<const std::string_view> keys) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (std::string_view key : keys) {
    const auto found = value.find(key);
    // A key that is present with null is copied as null, while an absent one is omitted. A value
    // that is not an object gives {}.
    if (found != value.end()) out[std::string(key)] = *found;
  }
  return out;
}

Json project_json_fields(const Json& value, std::initializer_list<std::string_view> keys) {
  // The explicit span selects the other overload. It views the caller's list only during this
  // call, and the result holds copies.
  return project_json_fields(value, std::span<const std::string_view>(keys.begin(), keys.size()));
}

std::uint64_t usage_prompt_tokens(const Json& usage) {
  return tavro_optimizer_platform::first_usage_count(usage, kPromptTokenNames).value_or(0);
}

std::uint64_t usage_completion_tokens(const Json& usage) {
  // Tests whether a count was found, not whether it is nonzero, so a found 0 is returned as it is.
  // Reasoning tokens are a fallback and are not added: 100 here and 40 there give 100.
  if (auto plain = tavro_optimizer_platform::first_usage_count(usage, kCompletionTokenNames))
    return *plain;
  return tavro_optimizer_platform::first_usage_count(usage, kReasoningTokenNames).value_or(0);
}

Json compact_sensor_frame_value_summary(const Json& frame) {
  return project_json_fields(frame, kFrameKeys);
}

Json compact_candidate_value_summary(const Json& candidate) {
  Json summary = project_json_fields(candidate, kCandidateKeys);
  if (!candidate.is_object()) return summary;
  replace_list_by_count(summary, candidate, "minibatch_scores", "minibatch_score_count");
  replace_list_by_count(summary, candidate, "train_scores", "train_score_count");
  const auto frames = candidate.find("sensor_frames");
  if (frames != candidate.end() && frames->is_array()) {
    summary["sensor_frame_count"] = frames->size();
    Json compact = Json::array();
    // Each element gives one entry, a non-object one giving {}, so the list's length equals
    // `sensor_frame_count`.
    for (const Json& frame : *frames) compact.push_back(compact_sensor_frame_value_summary(frame));
    summary["sensor_frames"] = std::move(compact);
  }
  return summary;
}

Json compact_runtime_rollout_dispatch_summary(const Json& item) {
  Json summary = project_json_fields(item, kDispatchKeys);
  if (!item.is_object()) return summary;
  const auto request = item.find("request");
  if (request == item.end()) return summary;
  // A request that is not an object still yields an empty `request_summary`; only an absent
  // request leaves the member out.
  Json request_summary = project_json_fields(*request, kRequestKeys);
  if (request->is_object()) {
    const auto task = request->find("task");
    if (task != request->end()) request_summary["task"] = project_json_fields(*task, kRequestTaskKeys);
  }
  summary["request_summary"] = std::move(request_summary);
  return summary;
}

// The frame with its metadata compacted and every other member copied: copying the whole frame
// first would copy its metadata (the rollout's trace) only to replace it. The members are given
// in order, all of them, so that one added to the frame and not here is a warning.
SensorFrame artifact_sensor_frame(const SensorFrame& f) {
  // A frame that let go of its whole metadata kept its compacted text, shared here, not made again.
  const FrameTraceMetadata* let_go = let_go_metadata(f);
  // Stays null for a frame that let go of its metadata, and is then not read below; otherwise it
  // must be an object for `get_ref`.
  Json metadata = let_go != nullptr ? Json() : artifact_sensor_frame_metadata(f);
  // Members are matched by position, so two of the same type swapped here would still compile.
  return SensorFrame{f.schema_version,   f.sensor_frame_id,
                     f.candidate_id,     f.rollout_id,
                     f.example_id,       f.task_id,
                     f.split,            f.evaluation_stage,
                     f.reward,           f.status,
                     f.success_status,   f.objective_scores,
                     f.usage,            f.trace_digest,
                     f.actionable_side_info, f.artifact_refs,
                     f.failure,
                     let_go != nullptr ? let_go->compacted()
                                       : tavro_optimizer_platform::JsonObjectText(
                                             metadata.get_ref<const JsonObject&>())};
}

CandidateRecord artifact_candidate_record(const CandidateRecord& c) {
  // The frames are left out of the copy and compacted one by one, as `artifact_sensor_frame` does.
  CandidateRecord copy{c.candidate_id,     c.payload,          c.lever_bundle,
                       c.parent_id,        c.source,           c.status,
                       c.minibatch_reward, c.train_reward,     c.heldout_reward,
                       c.minibatch_scores, c.train_scores,     {},
                       c.acceptance_score, c.acceptance_metadata};
  // The `{}` above holds the place of `sensor_frames` in the positional list; the compacted frames
  // are appended in their original order.
  copy.sensor_frames.reserve(c.sensor_frames.size());
  for (const SensorFrame& frame : c.sensor_frames)
    copy.sensor_frames.push_back(artifact_sensor_frame(frame));
  return copy;
}

}  // namespace tavro_gepa
