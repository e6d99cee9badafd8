#include "tavro_gepa/runtime/pending_job_advance.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "tavro_gepa/executor/runtime_executor.hpp"
#include "tavro_gepa/run/run_state_access.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::jobs::OptimizerJobKind;
using tavro_optimizer_platform::jobs::OptimizerJobStatus;
using S = OptimizerJobStatus;

std::span<const std::uint16_t> overload_codes(const GepaRunContext& context) {
  return context.config.gepa.pipeline.adaptive_rollout_concurrency.overload_status_codes;
}

Result<void> persist(GepaRunContext& context, GepaRunState& state,
                     const GepaStepResources& resources, std::string_view status,
                     std::string message) {
  return persist_gepa_run_state(context, state, resources, state.cursor.phase, status,
                                std::move(message), JsonObject{});
}

// Persists the run with `job`'s outcome taken in ("completed") and says so.
Result<GepaAdvanceOutcome> persist_outcome_consumed(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    const OptimizerJob& job,
                                                    std::string_view message) {
  TAVRO_TRY_VOID(persist(context, state, resources, "completed", std::string(message)));
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::runtime_outcome_consumed(context.run_id(), job.job_id);
  outcome.message = std::string(message);
  return outcome;
}

void clear_pending_job(GepaRunState& state) {
  state.cursor.pending_job_id.reset();
  state.cursor.pending_effect_id.reset();
  state.cursor.pending_reservation_ids.clear();
}

// Edited in place: the evaluation carries every frame of its stage, which a copy out and back
// would copy twice.
void set_evaluation_job(GepaRunState& state, const std::optional<std::string>& job_id,
                        bool clear_effect) {
  if (!state.active_evaluation) return;
  GepaActiveEvaluation& evaluation = *state.active_evaluation;
  evaluation.planned_job_id = job_id;
  if (clear_effect) {
    evaluation.effect_id.reset();
    evaluation.reservation_id.reset();
  }
}

bool is_held(S status) {
  return status == S::Leased || status == S::Running || status == S::Annotating ||
         status == S::Verifying;
}

bool is_failed(S status) {
  return status == S::Failed || status == S::Cancelled || status == S::Expired;
}

Result<GepaAdvanceOutcome> settle_failed_job(GepaRunContext& context, GepaRunState& state,
                                             const GepaStepResources& resources,
                                             const OptimizerJob& job,
                                             const PendingJobServices& services) {
  auto retry = TAVRO_TRY(services.schedule_failed_retry(context, state, resources, job));
  if (retry) return std::move(*retry);
  if (job.kind == OptimizerJobKind::Rollout) {
    const bool degraded = TAVRO_TRY(services.degrade_failed_rollout_job(context, state, job));
    if (degraded) {
      clear_pending_job(state);
      return persist_outcome_consumed(context, state, resources, job,
                                      "degraded failed rollout runtime job");
    }
  }
  return services.consume_failed_job(context, state, resources, job);
}

Result<GepaAdvanceOutcome> execute_inline(GepaRunContext& context, GepaRunState& state,
                                          const GepaStepResources& resources,
                                          const OptimizerJob& loaded,
                                          const PendingJobServices& services) {
  // The steps carried into this one are committed before its request goes out; a failure of
  // that commit is the step's, not the job's.
  TAVRO_TRY_VOID(commit_carried_steps(context));
  const auto& env = tavro_optimizer_platform::Env::process();
  const auto start = env.monotonic_now();
  auto executed = services.execute_job(context, state, resources, loaded.job_id);
  if (executed) {
    const auto elapsed = env.monotonic_now() - start;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    TAVRO_TRY_VOID(services.emit_job_completed(context, state, loaded.job_id, loaded.payload,
                                               *executed, seconds));
    // The executor stored the outcome in the job it completed (`execute_job`'s contract): it
    // is neither made again nor read back here to be compared, and the next step consumes it
    // from here instead of reading it back.
    keep_executed_outcome(context, loaded.job_id, std::move(*executed));
    set_evaluation_job(state, loaded.job_id, false);
    constexpr std::string_view kMessage = "executed GEPA runtime job";
    TAVRO_TRY_VOID(persist(context, state, resources, "running", std::string(kMessage)));
    GepaAdvanceOutcome outcome;
    outcome.action = GepaTickAction::runtime_job_executed(context.run_id(), loaded.job_id);
    outcome.message = std::string(kMessage);
    return outcome;
  }
  const OptimizerError error = executed.error();
  auto reloaded = context.workspace.optimizer_job(context.run_id(), loaded.job_id);
  if (!reloaded) {
    return services.terminalize_aborted(context, state, error, "GEPA runtime job failed");
  }
  if (is_failed(reloaded->status)) {
    return settle_failed_job(context, state, resources, *reloaded, services);
  }
  if (reloaded->status == S::RetryScheduled) {
    TAVRO_TRY_VOID(persist(context, state, resources, "retry_scheduled",
                           "scheduled GEPA runtime job retry"));
    return GepaAdvanceOutcome::wait("scheduled GEPA runtime job retry: " + loaded.job_id);
  }
  if (reloaded->status == S::Completed) {
    return consume_completed_runtime_job(context, state, resources, std::move(*reloaded),
                                         services);
  }
  return services.terminalize_aborted(context, state, error, "GEPA runtime job failed");
}

Result<GepaAdvanceOutcome> dispatch_on_status(GepaRunContext& context, GepaRunState& state,
                                              const GepaStepResources& resources, OptimizerJob job,
                                              const PendingJobServices& services,
                                              bool recovered) {
  switch (job.status) {
    case S::Pending:
      return execute_inline(context, state, resources, job, services);
    case S::RetryScheduled: {
      const bool due =
          TAVRO_TRY(context.workspace.optimizer_job_claimable(context.run_id(), job.job_id));
      if (!due) return GepaAdvanceOutcome::wait("GEPA runtime job retry not ready: " + job.job_id);
      return execute_inline(context, state, resources, job, services);
    }
    case S::Completed:
      return consume_completed_runtime_job(context, state, resources, std::move(job), services);
    case S::Failed:
    case S::Cancelled:
    case S::Expired:
      return settle_failed_job(context, state, resources, job, services);
    default:
      break;
  }
  // Held by a worker. The in-step executor finishes its job within the step that claimed it
  // and steps of one run never overlap, so its hold seen here is left by a step that ended
  // without an outcome (its process died): the job goes straight back to the queue. Another
  // worker that died leaves a lease that expires: take it back through the queue's rule and
  // settle what it becomes instead of waiting on it forever.
  if (is_held(job.status) && !recovered) {
    if (job.worker_id == kGepaInlineExecutorWorkerId) {
      TAVRO_TRY(context.workspace.release_abandoned_optimizer_job(
          context.run_id(), job.job_id, kGepaInlineExecutorWorkerId));
    } else {
      TAVRO_TRY(context.workspace.recover_expired_optimizer_jobs(context.run_id()));
    }
    OptimizerJob current =
        TAVRO_TRY(context.workspace.optimizer_job(context.run_id(), job.job_id));
    if (current.status != job.status) {
      return dispatch_on_status(context, state, resources, std::move(current), services, true);
    }
  }
  return GepaAdvanceOutcome::wait("runtime job " + job.job_id + " is already " +
                                  std::string(as_str(job.status)));
}
}  // namespace

ProviderSignal provider_signal_of_stored_failure(
    const FailurePayload& failure, std::span<const std::uint16_t> overload_status_codes) {
  ProviderSignal signal;
  if (auto it = failure.details.find("status");
      it != failure.details.end() && it->second.is_number_unsigned() &&
      it->second.get<std::uint64_t>() <= 65535) {
    signal.status_code = static_cast<std::uint16_t>(it->second.get<std::uint64_t>());
  } else {
    signal.status_code = http_status_from_error_text(failure.message);
  }
  signal.overload = signal.status_code &&
                    std::ranges::find(overload_status_codes, *signal.status_code) !=
                        overload_status_codes.end();
  signal.retryable = failure.retryable;
  signal.provider_error_code = failure.reason_code;
  return signal;
}

namespace {

// Folds a completed batch job's outcomes and failures into the run, item by item.
Result<void> fold_rollout_batch(GepaRunContext& context, GepaRunState& state,
                                const GepaStepResources& resources, const OptimizerJob& job,
                                const StoredRolloutBatchOutcome& batch,
                                const PendingJobServices& services) {
  // Outside a group-committed step each item is its own durable point; inside one the whole
  // batch commits together, so only the settling persist has anything to keep.
  const bool per_item = !context.workspace.in_step();
  for (const StoredRolloutOutcome& outcome : batch.outcomes) {
    TAVRO_TRY_VOID(services.consume_rollout_outcome(context, state, resources, job, outcome));
    TAVRO_TRY_VOID(services.record_resilience_sample(context, state, outcome.stage,
                                                     outcome.example_id, nullptr, nullptr));
    if (per_item)
      TAVRO_TRY_VOID(persist(context, state, resources, "running",
                             "persisted child rollout outcome"));
  }
  for (const StoredRolloutFailure& failure : batch.failures) {
    const ProviderSignal signal =
        provider_signal_of_stored_failure(failure.failure, overload_codes(context));
    TAVRO_TRY_VOID(services.consume_failed_rollout_attempt(context, state, job, failure, signal));
    TAVRO_TRY_VOID(services.record_resilience_sample(context, state, failure.stage,
                                                     failure.example_id, &failure.failure,
                                                     &signal));
    if (per_item)
      TAVRO_TRY_VOID(persist(context, state, resources, "running",
                             "persisted failed child rollout outcome"));
  }
  return {};
}

// Clears the consumed job from the cursor and persists it.
Result<GepaAdvanceOutcome> settle_consumed_job(GepaRunContext& context, GepaRunState& state,
                                               const GepaStepResources& resources,
                                               const OptimizerJob& job) {
  clear_pending_job(state);
  set_evaluation_job(state, std::nullopt, true);
  return persist_outcome_consumed(context, state, resources, job, "consumed GEPA runtime outcome");
}

// `consume_completed_runtime_job` of a batch job whose stored outcome reads as `batch`.
Result<GepaAdvanceOutcome> consume_completed_rollout_batch(GepaRunContext& context,
                                                           GepaRunState& state,
                                                           const GepaStepResources& resources,
                                                           const OptimizerJob& job,
                                                           const StoredRolloutBatchOutcome& batch,
                                                           const PendingJobServices& services) {
  TAVRO_TRY_VOID(fold_rollout_batch(context, state, resources, job, batch, services));
  TAVRO_TRY(
      context.workspace.refer_outcome_responses_to_evaluation_cache(context.run_id(), job.job_id));
  return settle_consumed_job(context, state, resources, job);
}

}  // namespace

Result<GepaAdvanceOutcome> advance_pending_runtime_job(GepaRunContext& context,
                                                       GepaRunState& state,
                                                       const GepaStepResources& resources,
                                                       std::string_view job_id,
                                                       const PendingJobServices& services) {
  // A pending proposer job's request carries every candidate, and running the job reads only
  // the payload's top-level names: the request is not parsed here. A completed one's request
  // summary carries every candidate's summary, and consuming its outcome reads neither. A job
  // that is settled or held from here on is read whole.
  // A rollout batch job this process just completed inline is consumed from the outcome it
  // stored, kept since, while its row stands completed under the same claim: only its columns
  // are read.
  if (auto kept = std::exchange(context.kept_job_outcome, std::nullopt);
      kept && kept->job_id == job_id && kept->outcome) {
    if (auto completed = TAVRO_TRY(context.workspace.optimizer_job_columns_under_claim(
            context.run_id(), job_id, OptimizerJobKind::Rollout, S::Completed, kept->lease_id,
            kept->attempt)))
      return consume_completed_rollout_batch(context, state, resources, *completed,
                                             *kept->outcome, services);
  }
  // A completed rollout job's consumer reads its stored outcome and columns only: the summary
  // of the dispatch beside the outcome, about a fifth of the text, is not parsed.
  if (auto completed = TAVRO_TRY(context.workspace.optimizer_job_with_only_member(
          context.run_id(), job_id, OptimizerJobKind::Rollout, S::Completed, "runtime_outcome")))
    return dispatch_on_status(context, state, resources, std::move(*completed), services, false);
  constexpr std::string_view kUnread[] = {"request", "request_summary"};
  auto [job, had] = TAVRO_TRY(
      context.workspace.optimizer_job_without_members(context.run_id(), job_id, kUnread));
  const bool runs = job.status == S::Pending || job.status == S::RetryScheduled;
  const bool consumed = job.status == S::Completed && job.kind == OptimizerJobKind::Proposer;
  if (runs && had[1])
    job = TAVRO_TRY(
              context.workspace.optimizer_job_without_member(context.run_id(), job_id, "request"))
              .first;
  else if (!runs && !consumed && (had[0] || had[1]))
    job = TAVRO_TRY(context.workspace.optimizer_job(context.run_id(), job_id));
  return dispatch_on_status(context, state, resources, std::move(job), services, false);
}

Result<GepaAdvanceOutcome> consume_completed_runtime_job(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaStepResources& resources,
                                                         OptimizerJob job,
                                                         const PendingJobServices& services) {
  auto found = job.payload.find("runtime_outcome");
  if (found == job.payload.end()) {
    return fail(OptimizerError::Invariant{"completed GEPA runtime job " + job.job_id +
                                          " has no runtime_outcome payload"});
  }
  // Nothing reads the stored outcome from the job again: its responses are moved out, not copied.
  StoredRuntimeOutcome stored =
      TAVRO_TRY(StoredRuntimeOutcome::from_json(std::move(found->second)));
  // The evaluation cache rows the rollouts below are recorded in hold their responses: the
  // job's stored outcome then refers to them instead of holding each response again.
  const bool of_rollouts = !std::holds_alternative<StoredProposerOutcome>(stored.value);
  if (const auto* proposer = std::get_if<StoredProposerOutcome>(&stored.value)) {
    TAVRO_TRY_VOID(services.consume_proposer_outcome(context, state, job.job_id, *proposer));
  } else if (auto* single = std::get_if<StoredSingleRolloutOutcome>(&stored.value)) {
    StoredRolloutOutcome outcome{.candidate_id = job.candidate_id.value_or(""),
                                 .response = std::move(single->response),
                                 .reward = single->reward,
                                 .usage = single->usage,
                                 .cost_usd = single->cost_usd,
                                 .cache_key = single->cache_key,
                                 .cache_hit = single->cache_hit,
                                 .stage = single->stage,
                                 .example_id = single->example_id,
                                 .dispatch_wall_seconds = single->dispatch_wall_seconds,
                                 .dispatch_chunk_index = single->dispatch_chunk_index,
                                 .dispatch_chunk_size = single->dispatch_chunk_size};
    TAVRO_TRY_VOID(services.consume_rollout_outcome(context, state, resources, job, outcome));
    TAVRO_TRY_VOID(services.record_resilience_sample(context, state, outcome.stage,
                                                     outcome.example_id, nullptr, nullptr));
  } else {
    TAVRO_TRY_VOID(fold_rollout_batch(context, state, resources, job,
                                      std::get<StoredRolloutBatchOutcome>(stored.value), services));
  }
  if (of_rollouts)
    TAVRO_TRY(
        context.workspace.refer_outcome_responses_to_evaluation_cache(context.run_id(), job.job_id));
  return settle_consumed_job(context, state, resources, job);
}

}  // namespace tavro_gepa
