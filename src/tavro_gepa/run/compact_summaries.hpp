// Compact forms of large records (candidates, sensor frames, rollout dispatch items) kept where
// the engine stores or publishes them a second time, and token counts read from a provider's
// usage object whatever its naming. All pure: they only read their arguments and never fail.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_gepa/scoring/frame_artifact_metadata.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa {

// An object from the pairs; a key given twice keeps its last value.
Json json_map(std::vector<std::pair<std::string, Json>> pairs);

// A copy of each listed member that `value` has; {} when `value` is not an object.
Json project_json_fields(const Json& value, std::span<const std::string_view> keys);
Json project_json_fields(const Json& value, std::initializer_list<std::string_view> keys);

// The first of the known prompt (completion) token members whose value reads as a count (the
// one usage reader, `usage_count`); 0 when none does. Reasoning output counts are used only without a plain completion count.
std::uint64_t usage_prompt_tokens(const Json& usage);
std::uint64_t usage_completion_tokens(const Json& usage);

// The kept members of a candidate's JSON, with the lengths of its score lists and its sensor
// frames compacted; the full score lists are never kept.
Json compact_candidate_value_summary(const Json& candidate);
Json compact_sensor_frame_value_summary(const Json& frame);
// The kept members of a rollout dispatch item plus a "request_summary" of its request.
Json compact_runtime_rollout_dispatch_summary(const Json& item);

// A copy of the frame whose metadata is its `artifact_sensor_frame_metadata`.
SensorFrame artifact_sensor_frame(const SensorFrame& frame);
// A copy of the candidate whose sensor frames are all `artifact_sensor_frame`s.
CandidateRecord artifact_candidate_record(const CandidateRecord& candidate);

}  // namespace tavro_gepa
