/*
 * Decides what becomes of a runtime job that ended badly. The retry path checks the job against
 * its own policy, asks the store to reschedule it, and saves the run state with the cursor still
 * on that job, so a later step meets it again. The terminal path turns what the job recorded into
 * a failure document, clears the cursor's pending ids and hands both to the given writer. A retry
 * that returns none has changed nothing in the run state, which leaves the caller free to take the
 * terminal path next.
 */
#include "tavro_gepa/runtime/job_failures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "tavro_optimizer_platform/workspace/optimizer_jobs.hpp"

namespace tavro_gepa {

namespace jobs = tavro_optimizer_platform::jobs;
namespace record = tavro_optimizer_platform::record;
using tavro_optimizer_platform::Env;
using tavro_optimizer_platform::fail;

namespace {

// Serves both as the persisted status message and as the start of the wait message, so the two
// read alike.
constexpr std::string_view kRetryMessage = "scheduled GEPA failed runtime job retry";

// Gives the fallback when `object` is not an object, the key is missing or its value is not text;
// an empty text counts as present and is returned.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace

// Takes the policy's own back-off and cuts it at the cap: a delay below the cap passes unchanged,
// a larger one becomes the cap.
std::uint64_t runtime_retry_delay_seconds(const RetryPolicy& policy, std::uint32_t attempt) {
  return std::min(tavro_optimizer_platform::workspace::retry_delay_seconds(policy, attempt),
                  kMaxRuntimeRetryDelaySeconds);
}

Result<std::optional<GepaAdvanceOutcome>> schedule_failed_runtime_retry_if_allowed(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const OptimizerJob& job, const Env& env) {
  using Nothing = std::optional<GepaAdvanceOutcome>;
  if (job.kind != OptimizerJobKind::Rollout && job.kind != OptimizerJobKind::Proposer)
    return Nothing();
  // Checked before the failure, because a cancelled job may still carry a retryable one and must
  // not return to the queue.
  if (job.status == OptimizerJobStatus::Cancelled) return Nothing();
  if (!job.failure || !job.failure->retryable) return Nothing();
  // With `max_attempts` 3, a job that failed on attempt 1 or 2 goes on and one that failed on
  // attempt 3 stops here.
  if (job.attempt >= job.retry_policy.max_attempts) return Nothing();

  const std::uint64_t delay = runtime_retry_delay_seconds(job.retry_policy, job.attempt);
  auto updated = TAVRO_TRY(context.workspace.schedule_terminal_optimizer_job_retry(
      job.run_id, job.job_id, delay, *job.failure));
  // The store found the job no longer failed or expired; returning before the persist keeps the
  // run state from claiming a retry that was not scheduled.
  if (!updated) return Nothing();

  // The phase is passed on unchanged, since waiting for a retry does not move the run forward.
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, state.cursor.phase,
                                        "retry_scheduled", std::string(kRetryMessage),
                                        JsonObject{}, env));
  // The stored count rises only at the next claim, so the message adds the one to come: after
  // attempt 1 of 3 it reads "attempt=2/3". At the largest value the count stays put instead of
  // wrapping to 0.
  const std::uint32_t next_attempt = updated->attempt == std::numeric_limits<std::uint32_t>::max()
                                         ? updated->attempt
                                         : updated->attempt + 1;
  return Nothing(GepaAdvanceOutcome::wait(fmt::format(
      "{}: {} kind={} attempt={}/{}", kRetryMessage, job.job_id, jobs::as_str(job.kind),
      next_attempt, updated->retry_policy.max_attempts)));
}

// Goes from the most specific record to the least and returns at the first that is present, so a
// stored "error" hides a runtime outcome and a job failure.
Json runtime_job_failure_document(const OptimizerJob& job) {
  const std::string_view status = jobs::as_str(job.status);
  if (auto error = job.payload.find("error"); error != job.payload.end()) return error->second;

  if (auto outcome = job.payload.find("runtime_outcome"); outcome != job.payload.end()) {
    const Json* failures = nullptr;
    if (outcome->second.is_object()) {
      auto it = outcome->second.find("failures");
      if (it != outcome->second.end() && it->is_array() && !it->empty()) failures = &*it;
    }
    // Only the first item is looked at. When it holds no "failure", the code falls through to the
    // job's own failure, even if a later item has one.
    if (failures != nullptr && (*failures)[0].is_object() && (*failures)[0].contains("failure")) {
      const Json& failure = (*failures)[0].at("failure");
      // The two texts fall back separately: a failure with only the reason code "timeout" gives
      // that code with the fixed message. The whole failure is kept beside them, so nothing is
      // lost by the fallback.
      return Json{{"error_code", text_or(failure, "reason_code", "tavro_optimizer_failed")},
                  {"message",
                   text_or(failure, "message", "GEPA runtime effect reported a failed outcome")},
                  {"failure", failure},
                  {"runtime_job_id", job.job_id},
                  {"runtime_job_status", status}};
    }
  }

  if (job.failure) {
    return Json{{"error_code", "tavro_optimizer_failed"},
                {"message",
                 fmt::format("GEPA runtime job {} {}: {}", job.job_id, status, job.failure->message)},
                {"failure", record::to_json(*job.failure)}};
  }
  return Json{{"error_code", "tavro_optimizer_failed"},
              {"message", fmt::format("GEPA runtime job {} {}", job.job_id, status)}};
}

Result<GepaAdvanceOutcome> consume_failed_runtime_job(GepaRunContext& context,
                                                      GepaRunState& state, OptimizerJob job,
                                                      const TerminalRunWriter& terminalize) {
  // These defaults are the result for failed and expired jobs alike, so an expired job ends the
  // run with the status text "failed"; only a cancelled one replaces them.
  GepaCursorPhase phase = GepaCursorPhase::Failed;
  std::string_view status_text = "failed";
  std::string_view message = "GEPA runtime job failed";
  switch (job.status) {
    case OptimizerJobStatus::Cancelled:
      phase = GepaCursorPhase::Cancelled;
      status_text = "cancelled";
      message = "GEPA runtime job cancelled";
      break;
    case OptimizerJobStatus::Failed:
    case OptimizerJobStatus::Expired:
      break;
    default:
      // A job that may still run or has completed must not end the run.
      return fail(OptimizerError::Invariant{
          fmt::format("GEPA runtime job {} is {} and cannot end the run", job.job_id,
                      jobs::as_str(job.status))});
  }

  Json document = runtime_job_failure_document(job);
  // Cleared after the status check, so a refused job keeps its place in the cursor, and before the
  // writer runs, so the state it receives names no pending work.
  state.cursor.pending_job_id.reset();
  state.cursor.pending_effect_id.reset();
  state.cursor.pending_reservation_ids.clear();
  TAVRO_TRY_VOID(terminalize(context, state, phase, status_text, message, std::move(document)));

  // Reached only when the writer succeeded; its error is returned instead of a terminal outcome.
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::terminal(context.run_id(), std::string(status_text));
  outcome.message = fmt::format("{}: {}", message, job.job_id);
  outcome.terminal = true;
  return outcome;
}

}  // namespace tavro_gepa
