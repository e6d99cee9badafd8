// Engine layer `executor`, above `proposer`: performs a runtime job and records it (dispatch
// payloads, runtime job rows, the stored outcome); uses `proposer`, `run` and `state`.
//
// The runtime executor: performs one optimizer job of a run inline in an engine step. It claims
// the job under a lease, marks the job and its runtime effect running, decodes the job's
// dispatch payload, performs the side effect through the request cache (a proposer call, one
// rollout, or a batch of rollouts on short-lived worker threads), stores the outcome on the job
// under "runtime_outcome", completes the effect and confirms the lease.
//
// Design note
//
// Executors of one run exclude each other through the job rows alone; no lock is held in
// memory. Invariants:
//  1. Only the holder of the lease computed at the start of a call moves the job: the claim is
//     a guarded update that one caller wins, and the running mark, the lease renewals of a long
//     batch and the retry update match on the lease id. A call that finds its lease lost
//     returns the lease-loss error and writes nothing more (it neither fails the effect nor
//     schedules a retry, since the job now belongs to another holder).
//  2. The outcome is on the job ("runtime_outcome") before the effect is completed, so the
//     completion, which rewrites the job, carries it over; a crash between the two leaves a
//     running job with its outcome, whose lease expires and is taken back.
//  3. A failed dispatch either schedules a retry ("retry_scheduled", the effect stays running,
//     the reservation untouched) or fails the effect and the job; nothing else.
//  4. Responses of the container and the proposer are stored in the request cache as they
//     arrive, so a retried job finds what was already paid for.
// Transitions: `execute_one_pending_optimizer_job` makes every job move (claim, running mark,
// outcome, completion or failure); `schedule_runtime_retry_if_allowed` the retry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavro_gepa/executor/dispatch_payload.hpp"
#include "tavro_gepa/executor/rollout_dispatch.hpp"
#include "tavro_gepa/executor/runtime_jobs.hpp"
#include "tavro_gepa/executor/runtime_outcome.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/cache/request_cache.hpp"
#include "tavro_optimizer_platform/container/container_client.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/limits/budget_records.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"
#include "tavro_optimizer_platform/run_state/jobs.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::OptimizerError;

inline constexpr std::string_view kGepaInlineExecutorWorkerId = "gepa_inline_executor";
inline constexpr std::uint64_t kGepaInlineExecutorLeaseSeconds = 3600;
// The longest retry delay scheduled, so the store's date arithmetic always holds it.
inline constexpr std::uint64_t kMaxRuntimeRetryDelaySeconds = 86'400;

// The dispatch settings of the run's rollouts: those of its configuration, asking the container
// for each rollout before sending it when the opening continued a run an earlier process wrote
// (that process may have sent it and died before storing its answer); a synchronous one only
// where the container's client knows its trace route.
RolloutDispatchSettings rollout_dispatch_settings_for_run(const GepaRunContext& context);

// The three counters of a progress report of a rollout batch.
struct RuntimeRolloutCounters {
  std::uint64_t active_workers = 0;   // min(rollouts still to deliver, worker count)
  std::uint64_t semaphore_size = 0;   // the batch's worker count
  std::uint64_t queued_rollouts = 0;  // rollouts still to deliver minus active_workers

  bool operator==(const RuntimeRolloutCounters&) const = default;
};

struct RuntimeRolloutProgress {
  struct QueueUpdated {
    RuntimeRolloutCounters counters;
  };
  struct RolloutCompleted {
    RuntimeRolloutOutcome outcome;  // a copy, dispatch fields included
    RuntimeRolloutCounters counters;
  };
  struct RolloutFailed {
    RuntimeRolloutFailure failure;
    RuntimeRolloutCounters counters;
  };
  std::variant<QueueUpdated, RolloutCompleted, RolloutFailed> value;

  const RuntimeRolloutCounters& counters() const;
};

// Called on the dispatching thread only; an error aborts the batch.
using RuntimeProgressCallback =
    std::function<Result<void>(const RuntimeRolloutProgress& progress)>;

// A stand-in for the engine's `run_proposer` (run context, program, parent, candidates,
// generation, task pool rows, proposer workspace directory) returning the proposer response;
// tests script the proposer through it.
using RuntimeProposerCall = std::function<Result<Json>(
    GepaRunContext& context, const tavro_optimizer_platform::PromptProgram& program,
    const CandidateRecord& parent, const std::vector<CandidateRecord>& candidates,
    std::uint64_t generation, const Json& task_pool_rows, std::string proposer_workspace_dir)>;

// A job claimed and marked running by an executor, with its decoded payload: what its
// dispatch needs and what ending it writes.
struct HeldRuntimeJob {
  tavro_optimizer_platform::jobs::OptimizerJob job;  // as running
  tavro_optimizer_platform::runtime_records::RuntimeEffectRecord effect;  // running
  tavro_optimizer_platform::BudgetReservationRecord reservation;
  std::string lease_id;
  RuntimeEffectDispatchPayload payload;
  // A proposer job's request as stored, when `job.payload` holds null in its place (the
  // dispatch payload holds it parsed); its summary is empty until the job ends, unless the
  // planner of this process kept it.
  std::optional<HeldRequestText> request;
};

// A live rollout of a batch: the item, its cache key and cache request, its input position, and
// what the lookup made of the request for the store of its answer (its normalised text and its
// hash, so that the store neither writes nor reads the request again).
struct RolloutBatchMiss {
  RuntimeRolloutDispatchItem item;
  std::string cache_key;
  Json cache_request;
  std::size_t index = 0;
  std::string normalized_request;
  std::string request_hash;
  // Its answer is in the request cache already (`store_rollout_answer`).
  bool stored = false;
};

// A rollout batch between its cache answers and its outcome: the cache has answered what it
// could, the misses run (on any thread), and their results are collected as they arrive.
struct RolloutBatchInProgress {
  std::string cache_namespace;
  std::string cache_profile;
  std::vector<std::optional<RuntimeRolloutOutcome>> slots;  // one per input item
  std::vector<RuntimeRolloutFailure> failures;
  std::vector<RolloutBatchMiss> misses;
  std::size_t worker_count = 0;  // min(misses, gepa.pipeline.workers.rollout), at least 1 each
  std::size_t collected = 0;     // results collected so far, in their order of arrival
};

// A cached call's answer: the stored one of an equivalent request or the call's own.
struct CachedCallResult {
  std::string cache_key;
  Json response;
  bool cache_hit = false;
};

// A proposer job's call taken apart for a thread beside the steps: what the call reads of the
// run context is taken on the step thread (`take_off_step_proposer_call`); the cached call runs
// on the other thread (`run_off_step_proposer_call`) through its own opening of the request
// cache, which stores the answer as soon as it is back, so a resume after a kill finds what was
// paid for; the step thread then makes the outcome (`finish_off_step_proposer_call`). Owned by
// one thread at a time; the held job it was taken from must outlive it.
struct OffStepProposerCall {
  const tavro_optimizer_platform::TavroOptimizerConfig* config = nullptr;
  // The held job's dispatch and, when its summary is already made, the request it may spend.
  RuntimeProposerDispatch* proposer = nullptr;
  Json* spend = nullptr;
  std::optional<tavro_optimizer_platform::PreparedCacheRequest> prepared;
  // The request read from the held job's text when the dispatch does not hold it; `prepared`
  // may refer to it, so it lives behind its own pointer.
  std::unique_ptr<Json> read_request;
  std::optional<KeptProposerInput> input;
  // With `input`: the candidates as the kept texts decode (the run state's where they are the
  // same) and the texts' stamps, copied.
  std::vector<CandidateRecord> candidates;
  std::vector<std::uint64_t> stamps;
  // The run's evidence keep, held by the call until it is finished.
  std::shared_ptr<ProposerEvidenceKeep> evidence;
  std::optional<tavro_optimizer_platform::RequestCache> cache;
  std::vector<std::string> warnings;
  std::optional<Result<CachedCallResult>> answer;
  // The files the round wrote on its thread (its workspace), synced by the step that finishes
  // the call, before that step's commit refers to them.
  tavro_optimizer_platform::DeferredFileSyncs::Pending files;
};

// One per executed job, dropped when the call returns. Owns its worker id and the call's
// bookkeeping; the store, cache, context and client are borrowed and must outlive it. Not
// thread-safe: one call at a time, on one thread (a batch's workers only see copies of the
// client and the settings).
struct GepaRuntimeExecutor {
  std::string worker_id = std::string(kGepaInlineExecutorWorkerId);
  std::uint64_t lease_seconds = kGepaInlineExecutorLeaseSeconds;
  tavro_optimizer_platform::workspace::WorkspaceStore& store;
  tavro_optimizer_platform::RequestCache& request_cache;
  GepaRunContext& context;
  const tavro_optimizer_platform::ContainerClient& container_client;
  RuntimeProgressCallback progress{};
  RuntimeProposerCall run_proposer{};  // unset: the engine's `run_proposer` with the run's configuration
  const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process();
  // Soft problems of the call (a cache write that failed), for the caller to record.
  std::vector<std::string> warnings{};
  // The run state's candidates, when the caller holds the state for the call: a proposer round
  // this process planned is given them where the planner found its records to be the state's
  // own (`ProposerCandidateText::same_as_run`). Without them such a round reads its request.
  const CandidateList* run_candidates = nullptr;

  // Performs the job (see the design note). Returns the outcome, or the first error; a
  // scheduled retry is the run-failed error "retryable runtime failure scheduled for retry ...".
  Result<RuntimeEffectOutcome> execute_one_pending_optimizer_job(std::string_view run_id,
                                                                 std::string_view job_id);

  // The call in two halves, for a holder that runs the dispatch elsewhere: the first reads,
  // claims and marks the job and its effect running and decodes the payload (one that does not
  // decode fails the effect, as the call does); the second, given what the dispatch returned
  // and how long it took, retries or fails a failed dispatch, or stores the outcome, completes
  // the effect and confirms the lease.
  Result<HeldRuntimeJob> begin_pending_optimizer_job(std::string_view run_id,
                                                     std::string_view job_id);
  Result<RuntimeEffectOutcome> end_held_optimizer_job(HeldRuntimeJob& held,
                                                      Result<RuntimeEffectOutcome> dispatched,
                                                      double wall_seconds);

  // The rollout batch in three parts: the cache answers (and the first progress report), one
  // live result (in order of arrival: cache write, dispatch fields, progress), the outcome.
  Result<RolloutBatchInProgress> begin_rollout_batch(std::string cache_namespace,
                                                     std::string cache_profile,
                                                     std::vector<RuntimeRolloutDispatchItem> rollouts);
  Result<void> collect_rollout_result(RolloutBatchInProgress& batch, std::size_t miss,
                                      Result<Json> response, double seconds);
  // Stores the live answer of miss `miss` in the request cache ahead of its collection, when it
  // is one its collection would store (a rollout response with an id and a reward), so that a
  // process killed before the batch ends has it; its collection then stores it no more. A
  // failed store is a warning, and the collection tries again.
  void store_rollout_answer(RolloutBatchInProgress& batch, std::size_t miss, const Json& response);
  static RuntimeEffectOutcome finish_rollout_batch(RolloutBatchInProgress&& batch);
  // Writes one "container.rollout.lookup_refused" line for each warning of a dispatch (an
  // answer to a rollout asked for by its id that was no rollout record), naming the rollout,
  // the route asked and what was wrong. On the step thread only.
  Result<void> record_rollout_lookup_warnings(std::span<const RolloutLookupWarning> warnings);

  // The proposer call of `held` (a proposer job this executor began) for another thread; see
  // `OffStepProposerCall`. Fails when the job is no proposer job or the cache does not open.
  Result<OffStepProposerCall> take_off_step_proposer_call(HeldRuntimeJob& held);
  static void run_off_step_proposer_call(OffStepProposerCall& call);
  // Hands back the evidence keep, moves the call's cache accesses and warnings to this
  // executor's, and returns the outcome of the answer.
  Result<RuntimeEffectOutcome> finish_off_step_proposer_call(OffStepProposerCall& call);

  // Performs a decoded payload by its kind.
  Result<RuntimeEffectOutcome> execute_dispatch(const RuntimeEffectDispatchPayload& payload);
  Result<RuntimeEffectOutcome> execute_rollout_dispatch(const RuntimeRolloutDispatch& rollout);
  Result<RuntimeEffectOutcome> execute_proposer_dispatch(const RuntimeProposerDispatch& proposer);
  // The same for a holder that reads the request no more: once the cache has taken what it
  // needs of it, its parts are moved into the proposer's records instead of copied.
  Result<RuntimeEffectOutcome> execute_proposer_dispatch_spending(
      RuntimeProposerDispatch& proposer);
  // The same for a job this process planned, whose request was not read back (the dispatch
  // holds null for it): `request_text` is its stored text (whole or in its stored form, see
  // `HeldRequestText`), put together and read only if the cache compares it.
  Result<RuntimeEffectOutcome> execute_planned_proposer_dispatch(
      const RuntimeProposerDispatch& proposer,
      std::shared_ptr<const tavro_optimizer_platform::DocumentWithObjects> request_text);
  // All of them: `spend`, when given, is the proposer's request; `request_text`, when given,
  // stands for the request the dispatch does not hold.
  Result<RuntimeEffectOutcome> proposer_dispatch(
      const RuntimeProposerDispatch& proposer, Json* spend,
      std::shared_ptr<const tavro_optimizer_platform::DocumentWithObjects> request_text);
  // Answers what it can from the cache, runs the rest on at most gepa.pipeline.workers.rollout
  // worker threads (never more than the misses, none when all are cached), reports progress,
  // stores each new response, and returns the outcomes in input order with the failures. A
  // failed rollout is a failure record, not an error. Every worker has ended when it returns.
  Result<RuntimeEffectOutcome> execute_rollout_batch_dispatch(
      std::string cache_namespace, std::string cache_profile,
      std::vector<RuntimeRolloutDispatchItem> rollouts);

  // The retry rule: by the job's kind and the error's variant, while attempts are left. A
  // scheduled retry gives the error to return; none means no retry (also when the update found
  // the lease lost); a store failure is the error of the call.
  Result<std::optional<OptimizerError>> schedule_runtime_retry_if_allowed(
      const tavro_optimizer_platform::jobs::OptimizerJob& job, std::string_view lease_id,
      const OptimizerError& error);

  // The job this call holds, while it holds it: its lease is renewed between the results of a
  // batch once a third of it has passed since the running mark or the last renewal (as the
  // rollout job pool renews its jobs), so it never runs out while the batch goes on, and after
  // the batch's last result in any case, so a lease lost meanwhile stops the call before it
  // writes the job. Set and cleared by `execute_one_pending_optimizer_job`.
  struct HeldLease {
    std::string run_id;
    std::string job_id;
    std::string lease_id;
    tavro_optimizer_platform::Env::MonotonicTime renewed;
  };
  std::optional<HeldLease> held_lease{};
  bool lease_lost = false;

 private:
  // Renews the held lease when due, or now with `now_in_any_case`.
  Result<void> renew_held_lease(bool now_in_any_case);
  // Stores a live answer of the batch in the request cache; false (with a warning) when the
  // store failed.
  bool put_rollout_answer(const RolloutBatchInProgress& batch, const RolloutBatchMiss& miss,
                          const Json& response);
};

// The executor's lease id: "lease_{worker}_{job}_{unix milliseconds}" (0 before 1970).
std::string runtime_lease_id(std::string_view worker_id, std::string_view job_id,
                             const tavro_optimizer_platform::Env& env);

// Whether the retry rule retries `error` for a job of `kind`.
bool is_retryable_runtime_error(tavro_optimizer_platform::jobs::OptimizerJobKind kind,
                                const OptimizerError& error);

// backoff * 2^min(max(attempt - 1, 0), 8), saturating, at least 1, at most
// `kMaxRuntimeRetryDelaySeconds`. Shared by the executor and the retry of failed jobs.
std::uint64_t runtime_retry_delay_seconds(const tavro_optimizer_platform::jobs::RetryPolicy& policy,
                                          std::uint32_t attempt);

// The payload string under `key`: a JSON string not blank after trimming, returned as stored;
// else "optimizer job {} missing required GEPA runtime payload field {}".
Result<std::string> required_job_string(const tavro_optimizer_platform::jobs::OptimizerJob& job,
                                        std::string_view key);

// The running effect: the stored one rebuilt with status "running", the job id, the
// reservation's id, no failure class, and "runtime_executor" "gepa" and "algorithm_id"
// "tavro_gepa.v1" in its metadata; upserted before it is returned.
Result<tavro_optimizer_platform::runtime_records::RuntimeEffectRecord>
record_runtime_effect_running(tavro_optimizer_platform::workspace::WorkspaceStore& store,
                              const tavro_optimizer_platform::runtime_records::RuntimeEffectRecord& effect,
                              const tavro_optimizer_platform::BudgetReservationRecord& reservation,
                              std::string_view job_id,
                              const tavro_optimizer_platform::Env& env =
                                  tavro_optimizer_platform::Env::process());

// Writes the stored form of `outcome` into the payload of `held` (the job as its holder
// claimed it: under the lease nothing else writes its payload) under "runtime_outcome", and
// stores that payload guarded by `lease_id`; status, lease and the other columns stay as
// stored. False when the lease was lost. `request`, when given, is the text the stored
// payload holds where `held`'s holds a null "request".
Result<bool> persist_runtime_outcome_before_completion(
    tavro_optimizer_platform::workspace::WorkspaceStore& store,
    tavro_optimizer_platform::jobs::OptimizerJob& held, std::string_view lease_id,
    const RuntimeEffectOutcome& outcome, const HeldRequestText* request = nullptr);

// Succeeds only when the job carries `lease_id` and is "completed".
Result<void> ensure_job_lease(tavro_optimizer_platform::workspace::WorkspaceStore& store,
                              std::string_view run_id, std::string_view job_id,
                              std::string_view lease_id);

// The request-cache wrapper of every cached call: the stored answer of an equivalent request,
// or the call's answer, stored with `metadata`. A failed store is a warning (appended to
// `warnings`) and the answer is still returned, since it was already paid for. `check` (when
// set) runs on a fresh answer before it is stored; its failure is returned and nothing stored.
Result<CachedCallResult> cached_profiled_call_with_access(
    tavro_optimizer_platform::RequestCache& cache, std::string_view cache_namespace,
    const Json& cache_request, std::string_view profile, JsonObject metadata,
    const std::function<Result<Json>()>& call, std::vector<std::string>& warnings,
    const std::function<Result<void>(const Json&)>& check = {});
// The same with the request prepared by the caller.
Result<CachedCallResult> cached_prepared_call(
    tavro_optimizer_platform::RequestCache& cache,
    const tavro_optimizer_platform::PreparedCacheRequest& prepared, JsonObject metadata,
    const std::function<Result<Json>()>& call, std::vector<std::string>& warnings,
    const std::function<Result<void>(const Json&)>& check = {});

// Gives the consumer of the rollout batch job `job_id` its outcome as the job stores it, made
// from what the job's inline execution returned, moved (`GepaRunContext::kept_job_outcome`, in
// which `execute_one_pending_optimizer_job` left the claim the job was completed under). Lets go
// of the keep instead for any other job or outcome, and for one whose stored text would not read
// back as it is. Cannot fail.
void keep_executed_outcome(GepaRunContext& context, std::string_view job_id,
                           RuntimeEffectOutcome&& outcome);

}  // namespace tavro_gepa
