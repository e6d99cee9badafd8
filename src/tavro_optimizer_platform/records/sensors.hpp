// Sensor frames: the canonical observation of one rollout (one candidate run once on one task row
// for one evaluation stage), built from a task container's rollout response, with its objective
// scores, trace digest and rollout trace payload.
//
// Everything here is a plain value or a pure function; any of it may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tavro_optimizer_platform/records/container_contract.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/records/failures.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

inline constexpr std::string_view kSensorFrameSchema = "sensor_frame.v1";
inline constexpr std::string_view kRolloutTracePayloadSchema = "rollout_trace_payload.v1";
inline constexpr std::size_t kRolloutTraceMaxToolCalls = 100;
inline constexpr std::size_t kRolloutTraceMaxWarnings = 20;

// A reference to a stored artifact. Kept with the frames until the run artifacts module, which
// owns it, exists.
struct ArtifactRef {
  std::string path;
  std::string kind;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string retention;

  bool operator==(const ArtifactRef&) const = default;

  TAVRO_RECORD(ArtifactRef, TAVRO_FIELD(path).required(), TAVRO_FIELD(kind).required(),
               TAVRO_FIELD(sha256).required(), TAVRO_FIELD(bytes).required(),
               TAVRO_FIELD(retention).required())
  static constexpr auto kRecordOptions = record::kRecordLengthOptions;
};
TAVRO_RECORD_TABLE_IN_SOURCE(ArtifactRef);

// One value of one objective on one rollout.
struct ObjectiveScore {
  std::string objective;
  double value = 0.0;
  std::string source;
  std::optional<std::string> rationale;
  JsonObjectText metadata;  // held as its text, as the frame's own metadata is

  bool operator==(const ObjectiveScore&) const = default;

  TAVRO_RECORD(ObjectiveScore, TAVRO_FIELD(objective).required(), TAVRO_FIELD(value).required(),
               TAVRO_FIELD(source).required(), rationale, metadata)
};
TAVRO_RECORD_TABLE_IN_SOURCE(ObjectiveScore);

// A fixed-size summary of a rollout trace.
struct TraceDigest {
  std::string sha256;  // of the trace's canonical JSON text
  std::uint64_t event_count = 0;
  std::uint64_t llm_request_count = 0;
  std::uint64_t tool_call_count = 0;
  std::vector<std::string> call_site_ids;  // distinct, ascending

  bool operator==(const TraceDigest&) const = default;

  TAVRO_RECORD(TraceDigest, TAVRO_FIELD(sha256).required(), TAVRO_FIELD(event_count).required(),
               TAVRO_FIELD(llm_request_count).required(), TAVRO_FIELD(tool_call_count).required(),
               call_site_ids)
};
TAVRO_RECORD_TABLE_IN_SOURCE(TraceDigest);

// The digest of a trace: the SHA-256 of its canonical text, and counts over the top-level
// elements of its "event_history" array. The trace must be within the JSON depth limit.
TraceDigest trace_digest(const Json& trace);

struct SensorFrame {
  std::string schema_version;
  std::string sensor_frame_id;
  std::string candidate_id;
  std::optional<std::string> rollout_id;
  std::string example_id;
  std::string task_id;
  std::string split;
  std::string evaluation_stage;
  double reward = 0.0;
  std::string status;
  std::optional<std::string> success_status;
  std::vector<ObjectiveScore> objective_scores;
  Json usage;
  std::optional<TraceDigest> trace_digest;
  std::optional<Json> actionable_side_info;
  std::vector<ArtifactRef> artifact_refs;
  std::optional<FailurePayload> failure;
  // Held as its text: a run keeps every frame it made, and the metadata (the rollout trace
  // payload among it) is most of a frame's tree.
  JsonObjectText metadata;

  // Builds the frame of one rollout from the container's response body, or fails: a JSON error
  // when the body does not decode (or nests deeper than the reader allows), a container error for
  // a body or row nesting deeper than the frame leaves them room for (123 arrays and objects, so
  // that every frame built reads back), a missing rollout id, a missing or non-finite reward, a
  // row without identity, a bad metadata.failure, or a bad or non-finite "objective_scores". The
  // inputs are only read. With `trace_payload`, the frame's "rollout_trace" member is also given
  // there as the value its text was written from, for a caller that writes it elsewhere and
  // would otherwise read it back from the text.
  static Result<SensorFrame> from_rollout_response(std::string_view candidate_id, const Json& row,
                                                   std::string_view evaluation_stage,
                                                   const Json& response,
                                                   Json* trace_payload = nullptr);
  // The same from the body's record as `RolloutResponse::from_value` read it (`members_removed`
  // as it reported), for a caller that has read it already: the body is not copied or decoded
  // again, and the record's members move into the frame.
  static Result<SensorFrame> from_rollout_response(std::string_view candidate_id, const Json& row,
                                                   std::string_view evaluation_stage,
                                                   const Json& response, RolloutResponse record,
                                                   bool members_removed,
                                                   Json* trace_payload = nullptr);

  bool operator==(const SensorFrame&) const = default;

  TAVRO_RECORD(SensorFrame, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(sensor_frame_id).required(), TAVRO_FIELD(candidate_id).required(),
               rollout_id, TAVRO_FIELD(example_id).required(), TAVRO_FIELD(task_id).required(),
               TAVRO_FIELD(split).required(), TAVRO_FIELD(evaluation_stage).required(),
               TAVRO_FIELD(reward).required(), TAVRO_FIELD(status).required(), success_status,
               objective_scores, usage, trace_digest, actionable_side_info, artifact_refs, failure,
               metadata)
};
TAVRO_RECORD_TABLE_IN_SOURCE(SensorFrame);

// Tool calls gathered over one or more walks of one response. A call is known by its position in
// the response, so one object reached by several walks (the body's trace and the decoded trace)
// or twice by one walk (as an element of a "tool_calls" array, then as the walk reaches it) is
// kept once, while equal objects at two places are two calls. The first copy reached is kept.
// Gathering stops at `limit`.
struct ToolCallFinds {
  std::vector<Json> calls;
  std::size_t limit = kRolloutTraceMaxToolCalls;
  std::unordered_set<std::string> seen;  // JSON pointers into the response
};

// Prompt substitution statistics gathered over one or more walks of one response; each
// substitution record is counted once by the same rule as tool calls. The sums saturate at the
// 64-bit limits.
struct SubstitutionStats {
  std::int64_t attempted = 0;
  std::int64_t applied = 0;
  std::vector<std::string> warnings;
  std::size_t warning_limit = kRolloutTraceMaxWarnings;
  std::unordered_set<std::string> seen;
};

// Walk `value`, which stands at the JSON pointer `at` of the response ("" for the response
// itself, "/trace", "/events/3"), and add what they find. A value nesting deeper than the JSON
// depth limit is not walked at all.
void collect_tool_calls(const Json& value, ToolCallFinds& finds, std::string_view at = "");
void collect_substitution_stats(const Json& value, SubstitutionStats& stats,
                                std::string_view at = "");

// The rollout trace payload of one rollout: identities, outcome, the row, request context, the
// trace with its event history, turns, events, tool calls, substitution statistics, usage and the
// body as received. `record` is the response decoded from `body`. Every piece is checked against
// the room left where the payload stores it, so the payload's text reads back: a row or body too
// deep is written as null (and such a body is not walked), and a record whose pieces are too deep
// keeps only its texts. Cannot fail.
Json rollout_trace_payload(const Json& row, const Json& body, const RolloutResponse& record,
                           double reward);

}  // namespace tavro_optimizer_platform
