/*
 * Turns one sensor frame into a linked family of audit records, using nothing but the frame's own
 * values. The trace annotation comes first, because the evidence frames quote its id and summary.
 * The ids of those evidence frames then go into the verifier job and the subagent invocation. Ids
 * are built with stable_id from the frame's ids and a fixed word for each kind of record, not from
 * a clock or counter. The reward's text and JSON forms are made once and shared by the whole
 * family, and the verifier job consumes the objective scores, so the order of the steps matters.
 */
#include "tavro_optimizer_platform/ledger/evidence.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavro_optimizer_platform/ledger/summary_text.hpp"

namespace tavro_optimizer_platform::evidence {
namespace {

constexpr std::string_view kBackend = "inline_deterministic";

// An absent value is written as an explicit null, so the key stays in the JSON object.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// NaN and both infinities give no score, so a missing score means the reward was not a finite
// number, not that it was zero.
std::optional<double> finite_score(double reward) {
  if (!std::isfinite(reward)) return std::nullopt;
  return reward;
}

// Shared by the outcome frame and the verifier job.
std::string outcome_severity(const SensorFrame& frame) {
  // A failure outranks the reward: a failed frame with reward 1.0 is still an error. Without a
  // failure, 0.2 gives info, while 0.0, negative values and NaN give warning, because NaN > 0.0 is
  // false.
  if (frame.failure) return "error";
  return frame.reward > 0.0 ? "info" : "warning";
}

Json objective_scores_json(const SensorFrame& frame) {
  return record::write(frame.objective_scores);
}

Json failure_json(const std::optional<FailurePayload>& failure) {
  return failure ? record::to_json(*failure) : Json(nullptr);
}

// What every record of a frame's family states about its reward: made once for the family, not
// once for each record that quotes it.
struct FrameReward {
  // The reward as the summaries quote it; value is the form that goes into JSON objects.
  std::string text;
  Json value;
  Json objective_scores;

  explicit FrameReward(const SensorFrame& frame)
      : text(reward_text(frame.reward)),
        value(finite_or_null(frame.reward)),
        objective_scores(objective_scores_json(frame)) {}
};

// Takes the reward already formatted, so that a caller building the whole family does not format
// it again.
TraceAnnotation annotation_of(const SensorFrame& frame, const std::string& reward) {
  TraceAnnotation out;
  out.schema_version = "trace_annotation.v1";
  // The trace hash is part of the id, so the same frame gets a different annotation id with a
  // trace than without one, where "no_trace" fills the slot.
  out.annotation_id =
      stable_id("traceann", {frame.candidate_id, frame.sensor_frame_id,
                             frame.trace_digest ? frame.trace_digest->sha256 : "no_trace"});
  out.sensor_frame_id = frame.sensor_frame_id;
  out.candidate_id = frame.candidate_id;
  out.rollout_id = frame.rollout_id;
  out.example_id = frame.example_id;
  out.evaluation_stage = frame.evaluation_stage;
  out.backend = std::string(kBackend);
  if (const auto& digest = frame.trace_digest) {
    out.status = "completed";
    out.trace_sha256 = digest->sha256;
    out.event_count = digest->event_count;
    out.llm_request_count = digest->llm_request_count;
    out.tool_call_count = digest->tool_call_count;
    out.call_site_ids = digest->call_site_ids;
    out.summary = fmt::format(
        "rollout trace for {} has {} events, {} llm requests, {} tool calls, status {}, reward {}",
        frame.example_id, digest->event_count, digest->llm_request_count,
        digest->tool_call_count, frame.status, reward);
  } else {
    // The counts keep their default of zero on this path, so support_count below is 0 and the
    // confidence 0.35.
    out.status = "skipped";
    out.summary = fmt::format("rollout for {} has no trace payload, status {}, reward {}",
                              frame.example_id, frame.status, reward);
  }
  out.support_count = out.llm_request_count + out.tool_call_count;
  // Only requests and tool calls count as support. Two requests and one tool call give 3 and so
  // 0.85, while a trace with 40 events but neither of them stays at 0.35.
  out.confidence = out.support_count > 0 ? 0.85 : 0.35;
  return out;
}

std::vector<EvidenceFrame> evidence_frames_of(const SensorFrame& frame,
                                              const TraceAnnotation& annotation,
                                              const FrameReward& reward) {
  // Both frames are created up front and the vector is not resized afterwards, so the references
  // into it below stay valid. The outcome frame must remain at index 0, as the header promises
  // that order.
  std::vector<EvidenceFrame> out(2);
  for (auto& e : out) {
    e.schema_version = "evidence_frame.v1";
    e.candidate_id = frame.candidate_id;
    e.sensor_frame_id = frame.sensor_frame_id;
  }

  EvidenceFrame& outcome = out[0];
  // The last part of the id is what keeps the two frames of one sensor frame apart.
  outcome.evidence_frame_id =
      stable_id("evidence", {frame.candidate_id, frame.sensor_frame_id, "rollout_outcome"});
  outcome.subject_type = "sensor_frame";
  outcome.subject_id = frame.sensor_frame_id;
  outcome.kind = "rollout_outcome";
  outcome.source = "container.reward_info";
  outcome.summary = fmt::format("rollout {} on {} produced reward {} with status {}",
                                frame.evaluation_stage, frame.example_id,
                                reward.text, frame.status);
  outcome.score = finite_score(frame.reward);
  outcome.severity = outcome_severity(frame);
  outcome.evidence = Json{{"reward", reward.value},
                          {"status", frame.status},
                          {"success_status", optional_text(frame.success_status)},
                          {"objective_scores", reward.objective_scores},
                          {"actionable_side_info",
                           frame.actionable_side_info ? *frame.actionable_side_info : Json()},
                          {"failure", failure_json(frame.failure)}};

  // Everything specific to this frame comes from the annotation, while the candidate and sensor
  // ids set above come from the sensor frame. The annotation passed in must therefore belong to
  // the same frame. The score stays unset, since the reward is scored by the outcome frame.
  EvidenceFrame& trace = out[1];
  trace.evidence_frame_id =
      stable_id("evidence", {frame.candidate_id, frame.sensor_frame_id, "trace_summary"});
  trace.subject_type = "trace_annotation";
  trace.subject_id = annotation.annotation_id;
  trace.kind = "trace_summary";
  trace.source = "trace_annotation.inline_deterministic";
  trace.summary = annotation.summary;
  trace.severity = annotation.status == "completed" ? "info" : "warning";
  trace.evidence = Json{{"annotation_id", annotation.annotation_id},
                        {"trace_sha256", optional_text(annotation.trace_sha256)},
                        {"event_count", annotation.event_count},
                        {"llm_request_count", annotation.llm_request_count},
                        {"tool_call_count", annotation.tool_call_count},
                        {"call_site_ids", annotation.call_site_ids},
                        {"confidence", annotation.confidence}};
  return out;
}

// The verifier is the last of the family to quote the scores, so it takes them.
VerifierJob verifier_job_of(const SensorFrame& frame,
                            const std::vector<std::string>& evidence_frame_ids,
                            FrameReward& reward) {
  // A failed rollout shows up in this word, in the severity and in the copied failure. The job's
  // own status is "completed" either way, because it describes the verifier and not the rollout.
  const std::string outcome = frame.failure ? "failed" : "observed";
  VerifierJob out;
  out.schema_version = "verifier_job.v1";
  out.verifier_job_id = stable_id(
      "verifier", {frame.candidate_id, frame.sensor_frame_id, "container_reward_verifier"});
  out.verifier_id = "container_reward_verifier";
  out.candidate_id = frame.candidate_id;
  out.sensor_frame_id = frame.sensor_frame_id;
  out.target_type = "sensor_frame";
  out.target_id = frame.sensor_frame_id;
  out.status = "completed";
  out.score = finite_score(frame.reward);
  out.severity = outcome_severity(frame);
  out.summary = fmt::format("container verifier {} reward {} for {}", outcome,
                            reward.text, frame.example_id);
  // The scores are moved out of reward here, so no later step may read reward.objective_scores.
  // The text and value members stay usable.
  out.result = Json{{"outcome", outcome},
                    {"reward", reward.value},
                    {"status", frame.status},
                    {"success_status", optional_text(frame.success_status)},
                    {"objective_scores", std::move(reward.objective_scores)}};
  out.failure = frame.failure;
  out.evidence_frame_ids = evidence_frame_ids;
  return out;
}

SubagentInvocation subagent_invocation_of(const SensorFrame& frame,
                                          const TraceAnnotation& annotation,
                                          const std::vector<std::string>& evidence_frame_ids,
                                          const FrameReward& reward) {
  SubagentInvocation out;
  out.schema_version = "subagent_invocation.v1";
  // Must be set before the result is filled in, because the result derives its own id from this
  // one and also stores it as its link back.
  out.invocation_id = stable_id(
      "subagent", {frame.candidate_id, frame.sensor_frame_id, "rollout_evidence_annotator"});
  out.role = "rollout_evidence_annotator";
  out.backend = std::string(kBackend);
  out.trigger = "sensor_frame_persisted";
  out.candidate_id = frame.candidate_id;
  out.sensor_frame_id = frame.sensor_frame_id;
  out.target_type = "sensor_frame";
  out.target_id = frame.sensor_frame_id;
  out.status = "completed";
  out.input = Json{{"candidate_id", frame.candidate_id},
                   {"sensor_frame_id", frame.sensor_frame_id},
                   {"rollout_id", optional_text(frame.rollout_id)},
                   {"trace_digest",
                    frame.trace_digest ? record::to_json(*frame.trace_digest) : Json(nullptr)},
                   {"status", frame.status},
                   {"reward", reward.value}};

  // A reference into out, so the assignments below fill the nested result in place.
  SubagentResult& result = out.result;
  result.schema_version = "subagent_result.v1";
  result.result_id = stable_id("subagent_result", {out.invocation_id});
  result.invocation_id = out.invocation_id;
  result.status = "completed";
  result.summary = annotation.summary;
  result.evidence_frame_ids = evidence_frame_ids;
  // The evidence ids appear both here and in the result's own field; both come from the same list
  // and must stay equal.
  result.output = Json{{"annotation_id", annotation.annotation_id},
                       {"evidence_frame_ids", evidence_frame_ids},
                       {"backend", kBackend}};
  return out;
}

}  // namespace

TraceAnnotation TraceAnnotation::from_sensor_frame(const SensorFrame& frame) {
  // The annotation quotes the reward only as text, so the JSON forms are not built here.
  return annotation_of(frame, reward_text(frame.reward));
}

std::vector<EvidenceFrame> EvidenceFrame::from_sensor_frame(const SensorFrame& frame,
                                                            const TraceAnnotation& annotation) {
  return evidence_frames_of(frame, annotation, FrameReward(frame));
}

VerifierJob VerifierJob::from_sensor_frame(const SensorFrame& frame,
                                           const std::vector<std::string>& evidence_frame_ids) {
  // Needs a named object, because verifier_job_of takes a non-const reference and moves the scores
  // out of it. A temporary would not bind.
  FrameReward reward(frame);
  return verifier_job_of(frame, evidence_frame_ids, reward);
}

SubagentInvocation SubagentInvocation::from_sensor_frame(
    const SensorFrame& frame, const TraceAnnotation& annotation,
    const std::vector<std::string>& evidence_frame_ids) {
  return subagent_invocation_of(frame, annotation, evidence_frame_ids, FrameReward(frame));
}

// The steps follow the dependencies: annotation, evidence frames, their ids, then the two records
// that cite those ids.
SensorDerivedRecords SensorDerivedRecords::from_sensor_frame(const SensorFrame& frame) {
  FrameReward reward(frame);
  SensorDerivedRecords out;
  out.trace_annotation = annotation_of(frame, reward.text);
  out.evidence_frames = evidence_frames_of(frame, out.trace_annotation, reward);
  std::vector<std::string> ids;
  ids.reserve(out.evidence_frames.size());
  // Keeps the frame order, so the outcome frame's id comes first in the verifier job and the
  // invocation too.
  for (const auto& e : out.evidence_frames) ids.push_back(e.evidence_frame_id);
  // Must come after the evidence frames, which copy the objective scores that this call moves
  // away. The invocation can follow because it reads only reward.value.
  out.verifier_job = verifier_job_of(frame, ids, reward);
  out.subagent_invocation = subagent_invocation_of(frame, out.trace_annotation, ids, reward);
  return out;
}

Json TraceAnnotation::serialize() const { return record::to_json(*this); }
Json EvidenceFrame::serialize() const { return record::to_json(*this); }
Json VerifierJob::serialize() const { return record::to_json(*this); }
Json SubagentResult::serialize() const { return record::to_json(*this); }
Json SubagentInvocation::serialize() const { return record::to_json(*this); }

}  // namespace tavro_optimizer_platform::evidence
