// Rollout-batch and proposer jobs of an async run executed off the engine step: a step claims a
// leased job and answers what it can from the request cache; the pool's worker threads run its
// live rollouts (a proposer job's round runs on a thread of its own) while later steps go on;
// a step then ends the job (cache writes, stored outcome, effect and job completed) inside its
// own group commit.
//
// Design note
//  1. A rollout worker writes nothing durable: it only calls the container and keeps the answer
//     in memory; the next step stores it in the request cache, whose stores take no sync, and a
//     resume asks the container before it sends again a rollout whose answer it lacks. Every
//     write of a job (claim and running mark; outcome, completion) is made by the step thread
//     inside a step, so a kill at any moment leaves either the job as the last committed step wrote it,
//     or nothing of it: a job claimed but not ended is held by the in-step executor's worker id,
//     which the next process's first step hands back to the queue
//     (`release_abandoned_optimizer_job`) and runs again. No completion is lost or written twice.
//     A proposer round has no peer to ask, so its thread stores the answer in the request cache
//     (through an opening of its own) as soon as it is back, as the in-step call does: the job
//     run again finds it there instead of paying for the round twice.
//  2. A job's rollouts are ended together: its outcome is what the in-step batch dispatch
//     returns for the same answers, in input order, with the position of arrival in
//     `dispatch_chunk_index`.
//  3. `stop` ends the workers (a rollout in its retry wait stops there), waits for a proposer
//     round still out (as a step that ran it would have) and drops every job not ended; the run
//     loop stops the pool before it returns, so nothing of a job ends after the run's last step.
// Transitions: `start` (pending or due retry → running), `end_ready` (running → completed,
// retry scheduled or failed), `stop` (jobs dropped, still running on disk).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavro_gepa/executor/runtime_executor.hpp"

namespace tavro_gepa {

class RolloutJobPool final : public GepaOffStepWork {
 public:
  // `workers` threads (at least one) are started at once; `env` must outlive the pool.
  RolloutJobPool(std::size_t workers, RolloutDispatchSettings settings,
                 const tavro_optimizer_platform::Env& env);
  ~RolloutJobPool() override;
  RolloutJobPool(const RolloutJobPool&) = delete;
  RolloutJobPool& operator=(const RolloutJobPool&) = delete;

  // On the step thread: claims the job through `executor` and marks it running, answers its
  // rollouts from the cache and queues the rest for the workers, or starts a proposer job's
  // round on a thread of its own. The job must be a rollout batch or a proposer job; an error
  // is the executor's (a payload that does not decode has failed the job).
  Result<void> start(GepaRuntimeExecutor& executor, std::string_view run_id,
                     std::string_view job_id);

  // What the step learns of one ended job: its payload as stored, the executor's result and
  // the seconds from its start to its last rollout's answer.
  struct Ended {
    std::string job_id;
    JsonObject payload;
    Result<RuntimeEffectOutcome> outcome;
    double wall_seconds = 0.0;
  };
  // On the step thread: stores in the request cache every rollout answer that came back since
  // the last step, of every job (`GepaRuntimeExecutor::store_rollout_answer`), so that a kill
  // before its job ends loses none of them; then ends every job whose rollouts have all
  // answered, in the order they became ready, through `executor` (whose store, cache and
  // context are the step's).
  std::vector<Ended> end_ready(GepaRuntimeExecutor& executor);

  // On the step thread: renews, through `executor`'s store, the lease of every job still out
  // whose lease is a third or more through its time, as the in-step batch renews its own after
  // every answer, so that no sweep of expired leases takes back a job the workers still run.
  // A lease found lost is an error; the job is then ended by no one (the next process's
  // recovery takes it back).
  Result<void> renew_leases(GepaRuntimeExecutor& executor);

  // Whether the pool holds the job (started and not ended).
  bool holds(std::string_view job_id) const;

  bool busy() const override;
  void wait_until_ready() override;
  void stop() override;

 private:
  struct Job {
    HeldRuntimeJob held;
    RolloutBatchInProgress batch;
    tavro_optimizer_platform::ContainerClient client;
    tavro_optimizer_platform::Env::MonotonicTime started;
    tavro_optimizer_platform::Env::MonotonicTime renewed;
    std::vector<std::optional<Result<Json>>> answers;  // by miss, filled by the workers
    std::vector<double> seconds;
    std::vector<RolloutLookupWarning> warnings;  // of every miss answered, by the workers
    std::vector<std::size_t> arrival;  // miss positions in the order they answered
    std::size_t stored = 0;  // the first `stored` of `arrival` were offered to the cache
    std::size_t remaining = 0;
    double wall_seconds = 0.0;
    // A proposer job's call instead of rollouts, made on `caller`.
    std::optional<OffStepProposerCall> proposer{};
    // Last, so that the thread is joined before the members it uses go.
    std::jthread caller{};
  };
  struct Task {
    Job* job = nullptr;
    std::size_t miss = 0;
  };

  Result<void> start_proposer(GepaRuntimeExecutor& executor, HeldRuntimeJob held);
  void store_arrived(GepaRuntimeExecutor& executor);
  void work(std::stop_token stop);

  const RolloutDispatchSettings settings_;
  const tavro_optimizer_platform::Env& env_;
  mutable std::mutex mutex_;
  std::condition_variable_any work_ready_;
  std::condition_variable job_ready_;
  std::map<std::string, std::unique_ptr<Job>, std::less<>> jobs_;
  std::deque<Task> tasks_;
  std::vector<std::string> ready_;
  bool stopped_ = false;
  // Last, so the workers are joined before the members they use go.
  std::vector<std::jthread> workers_;
};

}  // namespace tavro_gepa
