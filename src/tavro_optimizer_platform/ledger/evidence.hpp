// The audit records derived from every persisted sensor frame: a deterministic trace
// annotation, two evidence frames (rollout outcome, trace summary), the container reward
// verifier's job and the annotating subagent's invocation with its result. No outside program
// is involved: every value follows from the frame.
//
// Plain values and pure functions; any of it may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/failures.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tavro_optimizer_platform::evidence {

// The record id scheme of the foundations, under the name this module is known by.
using tavro_optimizer_platform::stable_id;

struct TraceAnnotation {
  std::string schema_version;
  std::string annotation_id;
  std::string sensor_frame_id;
  std::string candidate_id;
  std::optional<std::string> rollout_id;
  std::string example_id;
  std::string evaluation_stage;
  std::string backend;
  std::string status;  // "completed" with a trace digest, "skipped" without
  std::string summary;
  std::optional<std::string> trace_sha256;
  std::uint64_t event_count = 0;
  std::uint64_t llm_request_count = 0;
  std::uint64_t tool_call_count = 0;
  std::vector<std::string> call_site_ids;
  std::uint64_t support_count = 0;  // LLM requests + tool calls
  double confidence = 0.0;          // 0.85 with support, else 0.35
  JsonObject metadata;

  static TraceAnnotation from_sensor_frame(const SensorFrame& frame);
  Json serialize() const;

  bool operator==(const TraceAnnotation&) const = default;

  TAVRO_RECORD(TraceAnnotation, schema_version, annotation_id, sensor_frame_id, candidate_id,
               rollout_id, example_id, evaluation_stage, backend, status, summary, trace_sha256,
               event_count, llm_request_count, tool_call_count, call_site_ids, support_count,
               confidence, metadata)
};

struct EvidenceFrame {
  std::string schema_version;
  std::string evidence_frame_id;
  std::string subject_type;
  std::string subject_id;
  std::optional<std::string> candidate_id;
  std::optional<std::string> sensor_frame_id;
  std::string kind;
  std::string source;
  std::string summary;
  std::optional<double> score;  // none when the reward is not finite
  std::string severity;         // "info", "warning" or "error"
  Json evidence;
  JsonObject metadata;

  // The rollout outcome frame, then the trace summary frame.
  static std::vector<EvidenceFrame> from_sensor_frame(const SensorFrame& frame,
                                                      const TraceAnnotation& annotation);
  Json serialize() const;

  bool operator==(const EvidenceFrame&) const = default;

  TAVRO_RECORD(EvidenceFrame, schema_version, evidence_frame_id, subject_type, subject_id,
               candidate_id, sensor_frame_id, kind, source, summary, score, severity, evidence,
               metadata)
};

// The column of an evidence frame's row that holds its evidence's canonical text; the row's
// record text holds the reference to it in the evidence's place (base/object_references.hpp).
inline constexpr std::string_view kEvidenceFrameEvidenceColumn = "evidence_json";

struct VerifierJob {
  std::string schema_version;
  std::string verifier_job_id;
  std::string verifier_id;
  std::string candidate_id;
  std::string sensor_frame_id;
  std::string target_type;
  std::string target_id;
  std::string status;
  std::optional<double> score;  // none when the reward is not finite
  std::string severity;
  std::string summary;
  Json result;
  std::optional<FailurePayload> failure;
  std::vector<std::string> evidence_frame_ids;
  JsonObject metadata;

  static VerifierJob from_sensor_frame(const SensorFrame& frame,
                                       const std::vector<std::string>& evidence_frame_ids);
  Json serialize() const;

  bool operator==(const VerifierJob&) const = default;

  TAVRO_RECORD(VerifierJob, schema_version, verifier_job_id, verifier_id, candidate_id,
               sensor_frame_id, target_type, target_id, status, score, severity, summary, result,
               failure, evidence_frame_ids, metadata)
};

struct SubagentResult {
  std::string schema_version;
  std::string result_id;
  std::string invocation_id;
  std::string status;
  std::string summary;
  std::vector<ArtifactRef> artifact_refs;
  std::vector<std::string> evidence_frame_ids;
  Json usage = Json::object();
  double cost_usd = 0.0;
  std::optional<FailurePayload> failure;
  Json output;

  Json serialize() const;

  bool operator==(const SubagentResult&) const = default;

  TAVRO_RECORD(SubagentResult, schema_version, result_id, invocation_id, status, summary,
               artifact_refs, evidence_frame_ids, usage, cost_usd, failure, output)
};

struct SubagentInvocation {
  std::string schema_version;
  std::string invocation_id;
  std::string role;
  std::string backend;
  std::string trigger;
  std::string candidate_id;
  std::string sensor_frame_id;
  std::string target_type;
  std::string target_id;
  std::string status;
  Json input;
  SubagentResult result;
  Json usage = Json::object();
  double cost_usd = 0.0;
  std::optional<FailurePayload> failure;
  JsonObject metadata;

  static SubagentInvocation from_sensor_frame(const SensorFrame& frame,
                                              const TraceAnnotation& annotation,
                                              const std::vector<std::string>& evidence_frame_ids);
  Json serialize() const;

  bool operator==(const SubagentInvocation&) const = default;

  TAVRO_RECORD(SubagentInvocation, schema_version, invocation_id, role, backend, trigger,
               candidate_id, sensor_frame_id, target_type, target_id, status, input, result,
               usage, cost_usd, failure, metadata)
};

// The whole family of one frame; deriving it twice gives identical records.
struct SensorDerivedRecords {
  TraceAnnotation trace_annotation;
  std::vector<EvidenceFrame> evidence_frames;  // outcome frame first
  VerifierJob verifier_job;
  SubagentInvocation subagent_invocation;

  static SensorDerivedRecords from_sensor_frame(const SensorFrame& frame);
};

}  // namespace tavro_optimizer_platform::evidence
