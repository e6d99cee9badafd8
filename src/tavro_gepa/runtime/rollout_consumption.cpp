/*
 * Applies the result of a finished rollout to the active evaluation held in the run state. The
 * stage is checked first, then the target is picked: the member with the given candidate id when
 * the evaluation has members, else the evaluation itself. A scored outcome goes through parsing,
 * frame building, the trace file, workspace records and events before its score, usage and cost
 * are added, so an error on the way leaves the target's totals as they were. A failed job is
 * unpacked into its rollouts, and each one is recorded as a failed attempt and then as a
 * resilience sample.
 */
#include "tavro_gepa/runtime/rollout_consumption.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/run/container_inputs.hpp"
#include "tavro_gepa/runtime/rollout_materialization.hpp"
#include "tavro_gepa/runtime/rollout_rows.hpp"
#include "tavro_gepa/state/rollout_resilience.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/run_state/optimizer_events.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;
using platform::jobs::OptimizerJob;

auto invariant(std::string message) {
  return platform::fail(OptimizerError::Invariant{std::move(message)});
}

// The evaluation in progress grows by a sensor frame per consumed row; outcomes are folded into
// the typed record in place, so consuming a row costs the same however many came before it.
bool has_failed_attempt(std::span<const FailedRolloutAttempt> attempts, std::string_view id) {
  // Matching on the example id alone is enough: the list belongs to one target, and the stage was
  // checked against the evaluation before this is reached.
  return std::any_of(attempts.begin(), attempts.end(),
                     [&](const auto& attempt) { return attempt.example_id == id; });
}

// An absent text becomes JSON null rather than a missing key, so the event keeps the same shape
// either way.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// The text under `key` when it is a string that is not blank.
const std::string* non_blank_text(const Json& object, std::string_view key) {
  // The result points into `object`, so it may be used only while that JSON value lives unchanged.
  // A missing key, a number and a blank string all give null, which lets callers report them with
  // one message.
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const std::string& text = it->get_ref<const std::string&>();
  return platform::is_blank(text) ? nullptr : &text;
}

// The member with that candidate id in a grouped evaluation, marked as changed, or null.
GepaActiveCandidateEvaluation* member_of(GepaActiveEvaluation& evaluation,
                                         std::string_view candidate_id) {
  // The members are compared through the read-only index, and `mutable_at` is called for the match
  // alone, so the members passed over are not marked as changed.
  auto& members = evaluation.candidate_evaluations;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].candidate_id == candidate_id) return &members.mutable_at(i);
  return nullptr;
}

// The member list itself is the switch between the two layouts: with no members, the evaluation's
// own fields hold the scores and the candidate index.
bool is_grouped(const GepaActiveEvaluation& evaluation) {
  return !evaluation.candidate_evaluations.empty();
}

// `Target` is the evaluation itself or one member of a grouped one: the same fields mean the
// same for both.
template <typename Target>
void fold_outcome(Target& target, const ConsumedRolloutOutcome& outcome, const Json& row,
                  SensorFrame frame) {
  // Nothing from here on returns an error, so the totals, the score and the frame change together.
  // Callers must have ruled out duplicates and non-finite numbers first, because neither is
  // checked here.
  target.usage.merge(outcome.usage);
  target.reward_sum += outcome.reward;
  // The count stops at the largest 64-bit value instead of wrapping round to 0.
  if (target.rollout_count != std::numeric_limits<std::uint64_t>::max()) ++target.rollout_count;
  target.cost_usd += outcome.cost_usd;
  // The id is copied into an owned string because the outcome holds only a view of it, while the
  // score stays in the run state.
  target.scores.push_back(RolloutScore{.example_id = std::string(outcome.example_id),
                                       .task_id = row_task_id(row),
                                       .reward = outcome.reward});
  target.sensor_frames.push_back(std::move(frame));
  // Worked out after the score is appended, so that the row just folded no longer counts as
  // unscored. Done before the append, the index could still point at this row.
  target.next_row_index =
      next_unscored_row_index(target.row_ids, target.scores, target.failed_attempts);
}

}  // namespace

// The status is looked for in the structured details first and in the message text second. The
// overload flag then depends on the status found, while the retry flag and the reason code are
// copied from the failure.
ProviderSignal provider_signal_for_failure(const platform::FailurePayload& failure,
                                           std::span<const std::uint16_t> overload_status_codes) {
  ProviderSignal signal;
  // A status from the details is used only if it is an integer from 0 to 65535, the range of the
  // 16-bit field. So 429 is taken as it is, while -1, 70000 or the string "429" falls through to
  // the search of the message. The sign is tested before the unsigned read, which would turn a
  // negative number into a huge one.
  auto status = failure.details.find("status");
  if (status != failure.details.end() && status->second.is_number_integer() &&
      !(status->second.is_number_integer() && !status->second.is_number_unsigned() &&
        status->second.get<std::int64_t>() < 0) &&
      status->second.get<std::uint64_t>() <= 65535)
    signal.status_code = static_cast<std::uint16_t>(status->second.get<std::uint64_t>());
  else
    signal.status_code = http_status_from_error_text(failure.message);
  // Without a status there is no overload, whatever the list holds. With the codes 429 and 503, a
  // status of 503 sets the flag and a status of 500 leaves it clear.
  signal.overload = signal.status_code &&
                    std::find(overload_status_codes.begin(), overload_status_codes.end(),
                              *signal.status_code) != overload_status_codes.end();
  signal.retryable = failure.retryable;
  signal.provider_error_code = failure.reason_code;
  return signal;
}

void align_sensor_frame_objectives(SensorFrame& frame,
                                   const platform::ObjectiveSetRecord& objective_set,
                                   double reward) {
  // The name is trimmed before it is compared and stored, so a declared " quality " matches a
  // frame score named "quality" and does not add a second one.
  const std::string selection(platform::trim_white_space(objective_set.selection_objective));
  if (selection.empty()) return;
  // Names are gathered during the same pass that looks for a match. If the loop ends without
  // returning, the array holds the names of all scores the frame had before the new one. For
  // example, scores "speed" and "style" with the selection "quality" and a reward of 0.7 give a
  // third score, "quality" at 0.7, whose metadata lists "speed" and "style".
  Json original = Json::array();
  for (const auto& score : frame.objective_scores) {
    if (score.objective == selection) return;
    original.push_back(score.objective);
  }
  platform::ObjectiveScore aligned;
  aligned.objective = selection;
  aligned.value = reward;
  aligned.source = "objective_set.selection_reward";
  aligned.rationale = "container outcome reward mapped to the declared selection objective";
  aligned.metadata = JsonObject{{"objective_set_id", Json(objective_set.objective_set_id)},
                                {"mapped_from_outcome_reward", Json(true)},
                                {"original_objectives", std::move(original)}};
  frame.objective_scores.push_back(std::move(aligned));
}

Result<void> attach_rollout_trace_artifact(const platform::artifacts::ArtifactPaths& paths,
                                           SensorFrame& frame) {
  // A frame without a trace counts as success, not as an error. This form reads the trace out of
  // the metadata and leaves the writing to the overload that takes the value.
  const std::optional<Json> trace = frame.metadata.member("rollout_trace");
  if (!trace) return {};
  return attach_rollout_trace_artifact(paths, frame, *trace);
}

Result<void> attach_rollout_trace_artifact(const platform::artifacts::ArtifactPaths& paths,
                                           SensorFrame& frame, const Json& trace) {
  // The write makes the file's directory.
  const std::filesystem::path file =
      paths.run_dir / kRolloutTraceDirectory / (frame.sensor_frame_id + ".json");
  // The reference is appended only once the write has succeeded, so the frame does not list a file
  // that could not be written. The path depends only on the run directory and the frame id, so the
  // same frame maps to the same file again.
  auto ref = TAVRO_TRY(paths.write_json_ref(file, trace, "rollout_trace_payload", "debug"));
  frame.artifact_refs.push_back(std::move(ref));
  return {};
}

// The parts are checked in a fixed order (rollout id, stream object, stream id, reward url) and
// the first one missing decides the message. The rollout id comes first because the later messages
// quote it.
Result<Json> child_evaluation_resource_ref(const platform::RolloutResponse& response) {
  auto container = [](std::string message) {
    return platform::fail(OptimizerError::container(std::move(message)));
  };
  if (!response.rollout_id) return container("child rollout_id is required");
  const std::string& id = *response.rollout_id;
  auto stream = response.extra.find("stream");
  if (stream == response.extra.end() || !stream->second.is_object())
    return container(fmt::format("child rollout {} omitted its declared stream descriptor", id));
  const Json& descriptor = stream->second;
  const std::string* stream_id = nullptr;
  // The presence of "id" decides which key is read, not whether its value is usable. A descriptor
  // with "id" set to 7 and "stream.id" set to "s1" is therefore refused, with no second try.
  // "stream.id" is one literal key with a dot in it, not a path into a nested object.
  if (descriptor.contains("id")) {
    stream_id = non_blank_text(descriptor, "id");
  } else {
    stream_id = non_blank_text(descriptor, "stream.id");
  }
  if (!stream_id)
    return container(fmt::format("child rollout {} stream descriptor omitted stream.id", id));
  // A "reward" that is not an object is treated like a missing one, so `non_blank_text` is called
  // on objects only.
  auto reward = descriptor.find("reward");
  const std::string* url =
      reward != descriptor.end() && reward->is_object() ? non_blank_text(*reward, "url") : nullptr;
  if (!url)
    return container(fmt::format("child rollout {} stream descriptor omitted reward.url", id));
  return platform::container_child_eval_ref(id, *stream_id, *url);
}

// The events go out in a fixed order: allocated, attached if there is a reference, then received.
// They share one base object that grows as it goes, and the first emit that fails ends the
// sequence.
Result<void> emit_child_evaluation_lifecycle(platform::RunEventEmitter& events,
                                             std::string_view candidate_id, std::string_view stage,
                                             std::string_view example_id, double reward,
                                             double cost_usd, const Result<Json>& ref,
                                             const std::optional<std::string>& rollout_id,
                                             const UsageTotals& usage) {
  const Json ref_value = ref ? *ref : Json();
  Json base = {{"candidate_id", candidate_id},
               {"stage", stage},
               {"example_id", example_id},
               {"child_resource_ref", ref_value}};
  // Set before the first emit, so both the allocated and the received event carry the reason next
  // to the null reference.
  if (!ref) base["child_resource_ref_error"] = ref.error().to_string();
  TAVRO_TRY_VOID(events.emit("optimizer.candidate_evaluation.allocated",
                             "Candidate evaluation allocated to a child rollout", base));
  if (ref)
    TAVRO_TRY_VOID(events.emit("optimizer.child_rollout.attached",
                               "Child rollout resource reference attached", base));
  // The base is no longer needed after the first two events, so it is moved and extended here
  // instead of being copied again.
  Json received = std::move(base);
  received["rollout_id"] = optional_text(rollout_id);
  // JSON has no way to write NaN or infinity, and this function can be called with numbers that
  // `consume_into` has not checked.
  received["reward"] = platform::finite_or_null(reward);
  received["usage"] = platform::record::to_json(usage);
  received["cost_usd"] = platform::finite_or_null(cost_usd);
  return events.emit("optimizer.evaluation_result.received", "Candidate evaluation result received",
                     std::move(received));
}

namespace {

// The order of steps matters here: cheap checks first, then parsing and frame building, then the
// file, the records and the events, and the fold last. `Target` is used for its generation,
// proposal index and scores up to the fold, and is changed only there.
template <typename Target>
Result<void> consume_into(GepaRunContext& context, const GepaStepResources& resources,
                          const ConsumedRolloutOutcome& outcome, const CandidateRecord& candidate,
                          bool grouped, Target& target) {
  const std::string stage(outcome.stage);
  // Declared ahead of `rows`, and so destroyed after it, which keeps it alive for as long as
  // `rows` and the `row` reference are in use.
  std::vector<Json> drawn;
  const auto rows = rollout_stage_rows(context.config, resources, stage, target.generation,
                                       target.proposal_index, drawn);
  const std::size_t row_index =
      TAVRO_TRY(rollout_row_index_by_example_id(rows, stage, outcome.example_id));
  // Tested before the reward and the response body are looked at, so a repeat is reported and
  // dropped even if its body would not parse. Returning here keeps its usage, reward and cost from
  // being counted twice. The function still succeeds, unless the event itself cannot be emitted.
  if (rollout_scores_contain_example(target.scores, outcome.example_id)) {
    return context.events.emit(
        "rollout.outcome.duplicate_ignored",
        grouped ? "Duplicate grouped rollout outcome ignored" : "Duplicate rollout outcome ignored",
        Json{{"candidate_id", candidate.candidate_id},
             {"stage", stage},
             {"generation", target.generation},
             {"proposal_index", target.proposal_index},
             {"example_id", outcome.example_id}});
  }
  // Guards the indexing below: with 5 rows the last valid index is 4, and 5 is refused.
  if (row_index >= rows.size())
    return invariant(
        fmt::format("rollout outcome row index {} is outside {} rows", row_index, rows.size()));
  // One NaN or infinity added to `reward_sum` or `cost_usd` would stay in the running total
  // through all later rows, so it is refused before anything is written.
  if (!std::isfinite(outcome.reward) || !std::isfinite(outcome.cost_usd))
    return invariant(fmt::format("rollout outcome for example {} has a non-finite reward or cost",
                                 outcome.example_id));
  const Json& row = rows[row_index];

  // Filled in by the parser and handed on to the frame builder, which gets both the raw response
  // and the parsed one.
  bool members_removed = false;
  auto response =
      TAVRO_TRY(platform::RolloutResponse::from_value(outcome.response, &members_removed));
  TAVRO_TRY_VOID(response.validate_for_gepa());
  // The body is read once: what the rows and events take of it is kept before its record moves
  // into the frame.
  const std::optional<std::string> rollout_id = response.rollout_id;
  // Kept as a `Result` instead of being unwrapped: a missing stream descriptor does not stop the
  // outcome from being scored, it only changes the events. It must be made before the response is
  // moved into the frame below.
  const Result<Json> child_ref = child_evaluation_resource_ref(response);
  // The trace's file is written from the value the frame's text was made of, not read back.
  Json trace;
  auto frame = TAVRO_TRY(SensorFrame::from_rollout_response(candidate.candidate_id, row, stage,
                                                            outcome.response, std::move(response),
                                                            members_removed, &trace));
  // Must come before the materialization step, which copies the frame's objective scores into the
  // evaluation cache record. Run later, the added score would reach the run state but not that
  // record.
  align_sensor_frame_objectives(frame, resources.objective_set, outcome.reward);
  TAVRO_TRY_VOID(attach_rollout_trace_artifact(context.artifact_paths, frame, trace));
  TAVRO_TRY_VOID(record_rollout_materialization_from_outcome(
      context, resources, candidate, row, stage, outcome.response, rollout_id, frame,
      outcome.cache_key, outcome.cache_hit));
  // Emitted after the trace file and the records are written, so a failure in either means no
  // result event for this outcome.
  TAVRO_TRY_VOID(emit_child_evaluation_lifecycle(context.events, candidate.candidate_id, stage,
                                                 outcome.example_id, outcome.reward,
                                                 outcome.cost_usd, child_ref, rollout_id,
                                                 outcome.usage));
  // Last on purpose: the frame is moved away here, and a score marks the row as done. If an
  // earlier step fails, the row stays unscored and a later try is not taken for a duplicate.
  fold_outcome(target, outcome, row, std::move(frame));
  return {};
}

}  // namespace

Result<void> consume_rollout_outcome(GepaRunContext& context, GepaRunState& state,
                                     const GepaStepResources& resources,
                                     const ConsumedRolloutOutcome& outcome) {
  // Checks the outcome against the evaluation and resolves the candidate; `consume_into` does the
  // rest of the work for both layouts.
  if (!state.active_evaluation) return invariant("rollout outcome has no active evaluation");
  GepaActiveEvaluation& evaluation = *state.active_evaluation;
  const bool grouped = is_grouped(evaluation);
  // Without an id there is no way to tell which member the row belongs to. In an evaluation
  // without members the outcome's id is not looked at, and the evaluation's own index names the
  // candidate.
  if (grouped && !outcome.candidate_id)
    return invariant("rollout batch outcome for grouped evaluation has no candidate_id");
  if (outcome.stage != evaluation.stage)
    return invariant(fmt::format("rollout outcome stage {} does not match active stage {}",
                                 outcome.stage, evaluation.stage));
  GepaActiveCandidateEvaluation* member = nullptr;
  std::uint64_t candidate_index = 0;
  if (grouped) {
    member = member_of(evaluation, *outcome.candidate_id);
    if (!member)
      return invariant(
          fmt::format("rollout batch outcome candidate_id {} is not active", *outcome.candidate_id));
    candidate_index = member->candidate_index;
  } else {
    if (!evaluation.candidate_index)
      return invariant("rollout outcome active evaluation has no candidate_index");
    candidate_index = *evaluation.candidate_index;
  }
  // The index comes from stored state and is checked before use: with 3 candidates, index 3 is
  // refused.
  if (candidate_index >= state.candidates.size())
    return invariant(fmt::format("rollout outcome candidate index {} is outside candidate registry",
                                 candidate_index));
  const CandidateRecord& candidate = state.candidates[candidate_index];
  if (member) return consume_into(context, resources, outcome, candidate, true, *member);
  return consume_into(context, resources, outcome, candidate, false, evaluation);
}

namespace {

// Adds the attempt to the target and then emits two events, one for the attempt and one for the
// coverage. Reward, cost, usage and the rollout count stay untouched, since a failed row has no
// result to add.
template <typename Target>
Result<void> record_failed_attempt(GepaRunContext& context, Target& target,
                                   const std::string& target_candidate_id, std::string_view stage,
                                   std::string_view example_id, const OptimizerJob& job,
                                   const platform::FailurePayload& failure,
                                   const ProviderSignal& signal) {
  // A row that is already scored or already failed is left alone, so a late failure cannot replace
  // a score and a row is not counted twice in the coverage.
  if (rollout_scores_contain_example(target.scores, example_id) ||
      has_failed_attempt(target.failed_attempts, example_id))
    return {};

  FailedRolloutAttempt attempt{.candidate_id = target_candidate_id,
                               .stage = std::string(stage),
                               .example_id = std::string(example_id),
                               .job_id = job.job_id,
                               .attempt = job.attempt,
                               .max_attempts = job.retry_policy.max_attempts,
                               .failure = failure,
                               .provider_signal = signal};
  // Read out before the attempt is moved into the list, because the event below still needs both
  // numbers.
  const std::uint64_t attempt_number = attempt.attempt;
  const std::uint64_t max_attempts = attempt.max_attempts;
  target.failed_attempts.push_back(std::move(attempt));
  // Recomputed with the new failure in the list, so a failed row is passed over like a scored one.
  target.next_row_index =
      next_unscored_row_index(target.row_ids, target.scores, target.failed_attempts);
  const std::uint64_t required = target.row_ids.size();
  const std::uint64_t scored = completed_score_example_count(target.scores);
  const std::uint64_t failed = target.failed_attempts.size();

  // Reward and cost are null and not 0, because a 0 would read as a measured result.
  TAVRO_TRY_VOID(context.events.emit(
      "optimizer.candidate_evaluation.attempt.failed", "Candidate evaluation attempt failed",
      Json{{"candidate_id", target_candidate_id},
           {"stage", stage},
           {"example_id", example_id},
           {"job_id", job.job_id},
           {"attempt", attempt_number},
           {"max_attempts", max_attempts},
           {"failure", platform::record::to_json(failure)},
           {"provider_signal", platform::record::to_json(signal)},
           {"reward", nullptr},
           {"cost_usd", nullptr}}));
  // With 10 rows, 6 scored and 1 failed, `done` is 7 and 3 are pending. The comparison below keeps
  // the unsigned subtraction from wrapping to a huge number if `done` is larger than `required`.
  const std::uint64_t done = scored + failed;
  return context.events.emit("optimizer.evaluation.coverage.updated", "Evaluation coverage updated",
                             Json{{"candidate_id", target_candidate_id},
                                  {"stage", stage},
                                  {"required", required},
                                  {"scored", scored},
                                  {"failed", failed},
                                  {"pending", required > done ? required - done : 0}});
}

}  // namespace

Result<void> consume_failed_rollout_attempt(GepaRunContext& context, GepaRunState& state,
                                            std::string_view candidate_id, std::string_view stage,
                                            std::string_view example_id, const OptimizerJob& job,
                                            const platform::FailurePayload& failure,
                                            const ProviderSignal& signal) {
  if (!state.active_evaluation)
    return invariant("failed rollout attempt has no active evaluation");
  GepaActiveEvaluation& evaluation = *state.active_evaluation;
  if (stage != evaluation.stage)
    return invariant(fmt::format("failed rollout stage {} does not match active stage {}", stage,
                                 evaluation.stage));
  // With members, the caller's candidate id selects the target and an unknown id is an error.
  // Without them that id is ignored, and the attempt gets the id of the candidate the evaluation's
  // index points at.
  if (is_grouped(evaluation)) {
    GepaActiveCandidateEvaluation* member = member_of(evaluation, candidate_id);
    if (!member)
      return invariant(fmt::format("failed rollout candidate {} is not active", candidate_id));
    return record_failed_attempt(context, *member, std::string(candidate_id), stage, example_id,
                                 job, failure, signal);
  }
  const auto index = evaluation.candidate_index;
  if (!index) return invariant("failed rollout has no candidate index");
  if (*index >= state.candidates.size())
    return invariant(fmt::format("failed rollout candidate index {} is missing", *index));
  return record_failed_attempt(context, evaluation, state.candidates[*index].candidate_id, stage,
                               example_id, job, failure, signal);
}

namespace {

// Holds its own strings because the JSON items they are read from are local to
// `dispatched_rollouts` and are gone when it returns.
struct DispatchedRollout {
  std::string candidate_id;
  std::string stage;
  std::string example_id;
};

// The rollouts a job's payload dispatches, in payload order; none for a proposer job.
Result<std::vector<DispatchedRollout>> dispatched_rollouts(const OptimizerJob& job) {
  auto refuse = [&](std::string_view why) {
    return platform::fail(OptimizerError::Invariant{
        fmt::format("GEPA runtime job {} payload {}", job.job_id, why)});
  };
  auto kind = job.payload.find("dispatch_kind");
  if (kind == job.payload.end() || !kind->second.is_string()) return refuse("has no dispatch_kind");
  const std::string& name = kind->second.get_ref<const std::string&>();
  // Both rollout kinds are brought into one list so that a single loop can check them. A lone
  // rollout has its ids at the top level of the payload, so the payload itself becomes the one
  // item.
  std::vector<Json> items;
  if (name == "proposer") return std::vector<DispatchedRollout>{};
  if (name == "rollout") {
    items.push_back(Json(job.payload));
  } else if (name == "rollout_batch") {
    auto rollouts = job.payload.find("rollouts");
    if (rollouts == job.payload.end() || !rollouts->second.is_array())
      return refuse("has no rollouts list");
    items = rollouts->second.get<std::vector<Json>>();
  } else {
    return refuse("has an unknown dispatch_kind");
  }
  std::vector<DispatchedRollout> out;
  // One bad item refuses the whole payload. The caller therefore gets either the full list or an
  // error, and does not record part of a batch whose payload is malformed.
  for (const Json& item : items) {
    const std::string* keys[3] = {};
    const char* names[3] = {"candidate_id", "stage", "example_id"};
    // An item that is not an object, such as a plain string, fails on the first name and is
    // reported as lacking candidate_id.
    for (int i = 0; i < 3; ++i) {
      auto it = item.is_object() ? item.find(names[i]) : item.end();
      if (!item.is_object() || it == item.end() || !it->is_string())
        return refuse(fmt::format("rollout item lacks {}", names[i]));
      keys[i] = &it->get_ref<const std::string&>();
    }
    out.push_back({*keys[0], *keys[1], *keys[2]});
  }
  return out;
}

}  // namespace

// Returning false leaves the job to the caller. Of the job's states only cancelled is ruled out
// here, so the caller must pass a job that has really ended in failure.
Result<bool> consume_failed_rollout_job_as_degraded(GepaRunContext& context, GepaRunState& state,
                                                    const OptimizerJob& job) {
  using platform::jobs::OptimizerJobKind;
  using platform::jobs::OptimizerJobStatus;
  if (job.kind != OptimizerJobKind::Rollout || job.status == OptimizerJobStatus::Cancelled)
    return false;
  // A job without a stored failure gets one made from its id and status name, so the code below
  // can rely on having a failure to classify.
  const platform::FailurePayload failure =
      job.failure ? *job.failure
                  : platform::FailurePayload::from_optimizer_error(OptimizerError::Failed{
                        fmt::format("GEPA runtime job {} {}", job.job_id,
                                    platform::record::enum_name(job.status))});
  // Decided before the payload is read, so a malformed payload of a job that cannot be retried
  // gives false and not an error.
  if (!failure.retryable) return false;
  const ProviderSignal signal = provider_signal_for_failure(
      failure, context.config.gepa.pipeline.adaptive_rollout_concurrency.overload_status_codes);
  auto rollouts = TAVRO_TRY(dispatched_rollouts(job));
  // A proposer job and an empty batch both give an empty list, so the kind is read again to tell
  // them apart. `at` finds the key because `dispatched_rollouts` has already required it.
  if (job.payload.at("dispatch_kind") == "proposer") return false;
  // The attempt is recorded before the sample, so it is kept even when the sample returns an
  // error. A row that was already done still gives a sample, because its attempt is skipped
  // without an error.
  for (const DispatchedRollout& rollout : rollouts) {
    TAVRO_TRY_VOID(consume_failed_rollout_attempt(context, state, rollout.candidate_id,
                                                  rollout.stage, rollout.example_id, job, failure,
                                                  signal));
    GepaRolloutSampleInput sample;
    sample.stage = rollout.stage;
    sample.example_id = rollout.example_id;
    sample.provider_status_code = signal.status_code;
    // Points at the local failure, which outlives the loop and is shared by all samples of the
    // job.
    sample.failure = &failure;
    sample.infra_failed = true;
    sample.container_url = context.config.container.url.value_or("");
    TAVRO_TRY_VOID(record_rollout_resilience_sample(
        context.events, state.cursor.pipeline_state.rollout_resilience, sample,
        context.config.gepa.rollout_failure_rate_tolerance));
  }
  // Also reached for a batch with no rollouts, which counts as handled although nothing was
  // recorded.
  return true;
}

}  // namespace tavro_gepa
