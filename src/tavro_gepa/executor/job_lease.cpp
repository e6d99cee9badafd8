/*
 * Helpers that carry one leased optimizer job through its life: naming the lease, reading required
 * payload fields, recording the effect as running, saving the outcome, and choosing between a
 * retry and a final failure. The writes to a held job go through WorkspaceStore together with the
 * lease id, so the store can refuse a worker that no longer holds the job. Two executor methods
 * work on shared state: one schedules retries, the other renews `held_lease` during long batches
 * and sets `lease_lost` when the store declines. Failures travel as Result values, and TAVRO_TRY
 * passes store errors straight to the caller.
 */
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "tavro_gepa/executor/runtime_executor.hpp"
#include "tavro_gepa/executor/stored_runtime_outcome.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/optimizer_jobs.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Env;
using tavro_optimizer_platform::FailurePayload;
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::jobs::OptimizerJob;
using tavro_optimizer_platform::jobs::OptimizerJobKind;
using tavro_optimizer_platform::jobs::OptimizerJobStatus;
using tavro_optimizer_platform::runtime_records::RuntimeEffectRecord;
using tavro_optimizer_platform::workspace::WorkspaceStore;

// The store's backoff for this attempt, cut off at kMaxRuntimeRetryDelaySeconds so that a steeply
// growing policy cannot park a job for longer than that.
std::uint64_t runtime_retry_delay_seconds(const tavro_optimizer_platform::jobs::RetryPolicy& policy,
                                          std::uint32_t attempt) {
  return std::min<std::uint64_t>(
      tavro_optimizer_platform::workspace::retry_delay_seconds(policy, attempt),
      kMaxRuntimeRetryDelaySeconds);
}

// Joins worker, job and wall-clock milliseconds: worker w1 and job j7 at 1700000000000 give
// "lease_w1_j7_1700000000000". A clock set before the epoch yields 0 instead of a negative number.
// The same worker leasing the same job twice within one millisecond would get the same id.
std::string runtime_lease_id(std::string_view worker_id, std::string_view job_id, const Env& env) {
  const auto since_epoch = env.wall_now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return fmt::format("lease_{}_{}_{}", worker_id, job_id, millis > 0 ? millis : 0);
}

// The job kind decides which errors count as transient. An error that is retryable for a rollout,
// such as Http, is final for a proposer job, and kinds without a case of their own are not retried
// here.
bool is_retryable_runtime_error(OptimizerJobKind kind, const OptimizerError& error) {
  switch (kind) {
    case OptimizerJobKind::Rollout: {
      if (error.is<OptimizerError::Container>() || error.is<OptimizerError::Failed>() ||
          error.is<OptimizerError::Json>() || error.is<OptimizerError::Http>())
        return true;
      // A status code is judged by value: 503 and 429 are retried, while 404 or 422 would fail the
      // same way again and end the job.
      if (const auto* status = error.get_if<OptimizerError::ContainerHttpStatus>()) {
        const auto code = status->status_code;
        return code == 408 || code == 409 || code == 425 || code == 429 ||
               (code >= 500 && code <= 599);
      }
      return false;
    }
    case OptimizerJobKind::Proposer:
      return error.is<OptimizerError::Proposer>();
    default:
      return false;
  }
}

// Absent, non-string and blank values all end in the same Invariant error. A usable text is
// returned as stored, without trimming, so surrounding spaces reach the caller.
Result<std::string> required_job_string(const OptimizerJob& job, std::string_view key) {
  auto found = job.payload.find(std::string(key));
  if (found != job.payload.end() && found->second.is_string()) {
    const auto& text = found->second.get_ref<const std::string&>();
    if (!tavro_optimizer_platform::is_blank(text)) return text;
  }
  return fail(OptimizerError::Invariant{fmt::format(
      "optimizer job {} missing required GEPA runtime payload field {}", job.job_id, key)});
}

// Builds a fresh record from the planned effect instead of changing it: same idempotency key,
// cache key and attempt, but with status "running", this job and its budget reservation, and no
// failure class. The record is returned only once the ledger write has succeeded.
Result<RuntimeEffectRecord> record_runtime_effect_running(
    WorkspaceStore& store, const RuntimeEffectRecord& effect,
    const tavro_optimizer_platform::BudgetReservationRecord& reservation, std::string_view job_id,
    const Env& env) {
  auto metadata = effect.metadata;
  // These two keys overwrite entries of the same name in the planned effect's metadata; the others
  // are kept.
  metadata["runtime_executor"] = "gepa";
  metadata["algorithm_id"] = std::string(kGepaAlgorithmId);
  auto running = RuntimeEffectRecord::from_input(
      tavro_optimizer_platform::runtime_records::RuntimeEffectInput{
          .run_id = effect.run_id,
          .effect_kind = effect.effect_kind,
          .lane = effect.lane,
          .status = "running",
          .subject_type = effect.subject_type,
          .subject_id = effect.subject_id,
          .idempotency_key = effect.idempotency_key,
          .cache_key = effect.cache_key,
          .job_id = std::string(job_id),
          .budget_reservation_id = reservation.budget_reservation_id,
          .failure_class = std::nullopt,
          .payload = effect.payload,
          .metadata = std::move(metadata),
          .attempt = effect.attempt,
      },
      env);
  TAVRO_TRY_VOID(tavro_optimizer_platform::workspace::record_runtime_effect(store, running));
  return running;
}

// Adds the outcome to the job's payload and stores that payload under the lease. `held` is changed
// before the write, so it keeps the outcome even when the store call fails.
Result<bool> persist_runtime_outcome_before_completion(WorkspaceStore& store, OptimizerJob& held,
                                                       std::string_view lease_id,
                                                       const RuntimeEffectOutcome& outcome,
                                                       const HeldRequestText* request) {
  held.payload["runtime_outcome"] = stored_runtime_outcome_json(outcome);
  const auto member = held.payload.find("request");
  // A null "request" is the placeholder for a request held as text. Without held text, or with a
  // real value in that member, the payload is complete and can be stored as it is.
  if (request == nullptr || member == held.payload.end() || !member->second.is_null())
    return store.store_leased_optimizer_job_payload(held.run_id, held.job_id, lease_id,
                                                    held.payload);
  // Only the form that is stored is written: the stored one when the planner made it, whose
  // objects its planned write stored and its row still refers to.
  const bool stored_form = !request->text->whole();
  // The payload is serialized with the null still in it, and the request text is then spliced over
  // that null. `held.payload` itself keeps the placeholder.
  std::string text;
  tavro_optimizer_platform::write_canonical(held.payload, text);
  if (!tavro_optimizer_platform::replace_top_level_member(text, "request", request->text->text))
    return fail(OptimizerError::Invariant{fmt::format(
        "GEPA runtime job {} holds its request as text but its payload has no place for it",
        held.job_id)});
  if (stored_form)
    return store.store_leased_optimizer_job_payload(
        held.run_id, held.job_id, lease_id,
        tavro_optimizer_platform::workspace::StoredJobPayload{.text = text, .objects = {}});
  return store.store_leased_optimizer_job_payload(held.run_id, held.job_id, lease_id, text);
}

// Turns the store's "not held" answer into an Invariant error naming run, job and lease. A failure
// of the query itself is passed on unchanged.
Result<void> ensure_job_lease(WorkspaceStore& store, std::string_view run_id,
                              std::string_view job_id, std::string_view lease_id) {
  if (TAVRO_TRY(store.optimizer_job_held_in(run_id, job_id, lease_id, OptimizerJobStatus::Completed)))
    return {};
  return fail(OptimizerError::Invariant{fmt::format(
      "GEPA runtime executor lost optimizer job lease before terminal state run_id={} job_id={} "
      "lease_id={}",
      run_id, job_id, lease_id)});
}

// Has three results: an empty optional means no retry was scheduled and the caller must treat the
// error as final; an error inside the optional means the retry is in place and describes it; a
// failed Result means the store call broke.
Result<std::optional<OptimizerError>> GepaRuntimeExecutor::schedule_runtime_retry_if_allowed(
    const OptimizerJob& job, std::string_view lease_id, const OptimizerError& error) {
  // Attempts count against the policy's maximum: with max_attempts 3, a job on attempt 2 may be
  // scheduled again, one on attempt 3 may not.
  if (!is_retryable_runtime_error(job.kind, error) || job.attempt >= job.retry_policy.max_attempts)
    return std::optional<OptimizerError>{};
  const FailurePayload failure = FailurePayload::from_optimizer_error(error);
  const std::uint64_t delay = runtime_retry_delay_seconds(job.retry_policy, job.attempt);
  auto scheduled = TAVRO_TRY(
      store.schedule_optimizer_job_retry(job.run_id, job.job_id, lease_id, delay, failure));
  if (!scheduled) return std::optional<OptimizerError>{};
  // The message shows the coming attempt, so a scheduled job at attempt 1 of 3 reads
  // "attempt=2/3". At the top of the 32-bit range the number stays put instead of wrapping to 0.
  const std::uint32_t next_attempt =
      scheduled->attempt == std::numeric_limits<std::uint32_t>::max() ? scheduled->attempt
                                                                      : scheduled->attempt + 1;
  return std::optional<OptimizerError>{OptimizerError::Failed{fmt::format(
      "retryable runtime failure scheduled for retry job_id={} kind={} attempt={}/{} "
      "next_retry_at={}",
      scheduled->job_id, tavro_optimizer_platform::jobs::as_str(scheduled->kind), next_attempt,
      scheduled->retry_policy.max_attempts, scheduled->next_retry_at.value_or("now"))}};
}

Result<void> GepaRuntimeExecutor::renew_held_lease(bool now_in_any_case) {
  if (!held_lease) return {};
  // Each renewal is a write of its own outside the step's group commit: made when due, not at
  // every result.
  const auto now = env.monotonic_now();
  // Renewal is due after a third of the lease: with 90 seconds, from 30 seconds on. That leaves
  // room for a slow rollout before the lease runs out.
  if (!now_in_any_case &&
      elapsed_seconds(now - held_lease->renewed) < double(lease_seconds) / 3.0)
    return {};
  const bool renewed = TAVRO_TRY(store.renew_optimizer_job_lease(
      held_lease->run_id, held_lease->job_id, held_lease->lease_id, lease_seconds));
  if (renewed) {
    // `now` was read before the store call, so the next renewal is timed from slightly early
    // rather than late.
    held_lease->renewed = now;
    return {};
  }
  // Set only when the store answers that the lease was not renewed; a store error has already
  // returned above and leaves the flag alone.
  lease_lost = true;
  return fail(OptimizerError::Invariant{fmt::format(
      "GEPA runtime executor lost optimizer job lease during rollout batch run_id={} job_id={} "
      "lease_id={}",
      held_lease->run_id, held_lease->job_id, held_lease->lease_id)});
}

}  // namespace tavro_gepa
