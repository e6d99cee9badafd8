/*
 * Runs claimed optimizer jobs beside the step thread and brings their results back to it. A
 * started job goes into a map; each rollout the cache could not answer becomes a task that a
 * worker takes, answers and records in the job, while a proposer job gets one thread of its own.
 * The thread that gives the last answer queues the job's id as ready, and a later step stores the
 * answers and ends the job through its executor. One mutex guards the map, both queues, the stop
 * flag and the workers' writes to a job; executor and store calls are made outside it.
 */
#include "tavro_gepa/executor/rollout_job_pool.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tavro_gepa {

using tavro_optimizer_platform::fail;

RolloutJobPool::RolloutJobPool(std::size_t workers, RolloutDispatchSettings settings,
                               const tavro_optimizer_platform::Env& env)
    : settings_(std::move(settings)), env_(env) {
  // With no worker a queued task would never be taken, so zero is raised to one.
  const std::size_t count = std::max<std::size_t>(workers, 1);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    workers_.emplace_back([this](std::stop_token stop) { work(std::move(stop)); });
}

RolloutJobPool::~RolloutJobPool() { stop(); }

Result<void> RolloutJobPool::start(GepaRuntimeExecutor& executor, std::string_view run_id,
                                   std::string_view job_id) {
  HeldRuntimeJob held = TAVRO_TRY(executor.begin_pending_optimizer_job(run_id, job_id));
  if (std::holds_alternative<RuntimeProposerDispatch>(held.payload.dispatch.value))
    return start_proposer(executor, std::move(held));
  auto* dispatch = std::get_if<RuntimeRolloutBatchDispatch>(&held.payload.dispatch.value);
  if (!dispatch) {
    auto refused = executor.end_held_optimizer_job(
        held,
        fail(OptimizerError::Invariant{fmt::format(
            "optimizer job {} is not a rollout batch and cannot run off the step", job_id)}),
        0.0);
    return fail(std::move(refused.error()));
  }
  const auto started = env_.monotonic_now();
  auto batch = executor.begin_rollout_batch(dispatch->cache_namespace, dispatch->cache_profile,
                                            std::move(dispatch->rollouts));
  if (!batch) {
    auto failed = executor.end_held_optimizer_job(held, fail(std::move(batch.error())), 0.0);
    if (!failed) return fail(std::move(failed.error()));
    return {};
  }
  // Counted before the batch is moved into the job below. It sizes the answer slots, which are not
  // resized later, so a worker can fill one slot while the step thread reads another.
  const std::size_t misses = batch->misses.size();
  auto job = std::make_unique<Job>(Job{.held = std::move(held),
                                       .batch = std::move(*batch),
                                       .client = executor.container_client,
                                       .started = started,
                                       .renewed = started,
                                       .answers = std::vector<std::optional<Result<Json>>>(misses),
                                       .seconds = std::vector<double>(misses, 0.0),
                                       .warnings = {},
                                       .arrival = {},
                                       .stored = 0,
                                       .remaining = misses,
                                       .wall_seconds = 0.0});
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the insertion, so no job can enter the map after `stop` has
  // emptied it.
  if (stopped_) return fail(OptimizerError::Invariant{"rollout job pool is stopped"});
  Job* raw = job.get();
  const std::string id(job_id);
  jobs_.emplace(id, std::move(job));
  // A batch answered wholly from the cache has no task whose worker would mark it ready, so that
  // is done here; `end_ready` then ends it with 0 wall seconds.
  if (misses == 0) {
    ready_.push_back(id);
    job_ready_.notify_all();
    return {};
  }
  for (std::size_t miss = 0; miss < misses; ++miss) tasks_.push_back(Task{raw, miss});
  work_ready_.notify_all();
  return {};
}

// `remaining` is 1 for the whole round, so `renew_leases` counts the job as out until its thread
// sets it to 0.
Result<void> RolloutJobPool::start_proposer(GepaRuntimeExecutor& executor, HeldRuntimeJob held) {
  const auto started = env_.monotonic_now();
  auto job = std::make_unique<Job>(Job{.held = std::move(held),
                                       .batch = {},
                                       .client = executor.container_client,
                                       .started = started,
                                       .renewed = started,
                                       .answers = {},
                                       .seconds = {},
                                       .warnings = {},
                                       .arrival = {},
                                       .stored = 0,
                                       .remaining = 1,
                                       .wall_seconds = 0.0});
  // Taken only after the held job has moved into its `Job`, since the call keeps pointers into it.
  auto call = executor.take_off_step_proposer_call(job->held);
  if (!call) {
    auto failed = executor.end_held_optimizer_job(job->held, fail(std::move(call.error())), 0.0);
    if (!failed) return fail(std::move(failed.error()));
    return {};
  }
  job->proposer.emplace(std::move(*call));
  std::lock_guard lock(mutex_);
  if (stopped_) return fail(OptimizerError::Invariant{"rollout job pool is stopped"});
  Job* raw = job.get();
  const std::string id = raw->held.job.job_id;
  // Its own thread, so that a round of minutes takes no rollout worker from the lane.
  raw->caller = std::jthread([this, raw] {
    try {
      GepaRuntimeExecutor::run_off_step_proposer_call(*raw->proposer);
    } catch (...) {
      raw->proposer->answer.emplace(
          fail(OptimizerError::Invariant{"proposer call thread panicked"}));
    }
    // The starter holds this mutex until the job is in the map, so even a call that returns at
    // once cannot queue an id that `end_ready` would not find.
    std::lock_guard done(mutex_);
    raw->remaining = 0;
    raw->wall_seconds = elapsed_seconds(env_.monotonic_now() - raw->started);
    ready_.push_back(raw->held.job.job_id);
    job_ready_.notify_all();
  });
  jobs_.emplace(id, std::move(job));
  return {};
}

void RolloutJobPool::work(std::stop_token stop) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      // False means that a stop was requested and the queue is empty.
      if (!work_ready_.wait(lock, stop, [&] { return !tasks_.empty(); })) return;
      task = tasks_.front();
      tasks_.pop_front();
    }
    // The job outlives its tasks: it is ended only once every task has answered, and dropped
    // by `stop` only after the workers have been joined.
    const tavro_optimizer_platform::ContainerClient client = task.job->client;
    const Json& request = task.job->batch.misses[task.miss].item.request;
    const auto started = env_.monotonic_now();
    // A throw must still answer the task, or its job would never become ready.
    Result<Json> answer = fail(OptimizerError::Invariant{"rollout worker thread panicked"});
    std::vector<RolloutLookupWarning> warned;
    try {
      answer = dispatch_rollout_with_retries(client, request, settings_, env_, stop, &warned);
    } catch (...) {
    }
    const double seconds = elapsed_seconds(env_.monotonic_now() - started);
    // The dispatch ran without the lock. The answer, its seconds and its arrival are written
    // before the count drops, so a ready batch has all three for each miss.
    std::lock_guard lock(mutex_);
    Job& job = *task.job;
    for (RolloutLookupWarning& warning : warned) job.warnings.push_back(std::move(warning));
    job.answers[task.miss] = std::move(answer);
    job.seconds[task.miss] = seconds;
    job.arrival.push_back(task.miss);
    // If misses 0, 1 and 2 answer in the order 2, 0, 1, `arrival` is [2, 0, 1] and only the third
    // answer takes `remaining` from 1 to 0 and queues the job. The wall time runs from the job's
    // start to that answer; it is not the sum of `seconds`.
    if (--job.remaining == 0) {
      job.wall_seconds = elapsed_seconds(env_.monotonic_now() - job.started);
      ready_.push_back(job.held.job.job_id);
      job_ready_.notify_all();
    }
  }
}

// Pointers are gathered under the lock and the cache is written outside it, so workers need not
// wait for the writes. With five arrivals and `stored` at 3, positions 3 and 4 are taken and
// `stored` becomes 5; a failed answer moves it on too but is not stored.
void RolloutJobPool::store_arrived(GepaRuntimeExecutor& executor) {
  std::vector<std::pair<Job*, std::size_t>> arrived;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, job] : jobs_)
      for (; job->stored < job->arrival.size(); ++job->stored)
        arrived.emplace_back(job.get(), job->arrival[job->stored]);
  }
  // Only the step thread ends or drops jobs, and a worker writes an answer once, before it
  // notes its arrival: both stay as they are here.
  for (const auto& [job, miss] : arrived)
    if (const Result<Json>& answer = *job->answers[miss]; answer)
      executor.store_rollout_answer(job->batch, miss, *answer);
}

std::vector<RolloutJobPool::Ended> RolloutJobPool::end_ready(GepaRuntimeExecutor& executor) {
  // Comes first because it looks only at jobs still in the map, and because collecting an answer
  // moves it out of its slot.
  store_arrived(executor);
  std::vector<std::unique_ptr<Job>> jobs;
  {
    std::lock_guard lock(mutex_);
    for (const std::string& id : ready_) {
      auto found = jobs_.find(id);
      if (found == jobs_.end()) continue;
      jobs.push_back(std::move(found->second));
      jobs_.erase(found);
    }
    ready_.clear();
  }
  std::vector<Ended> ended;
  ended.reserve(jobs.size());
  for (auto& job : jobs) {
    // Gives the try macros their own function to return from: an error in one job becomes that
    // job's dispatch result, and the other ready jobs are still ended.
    Result<RuntimeEffectOutcome> dispatched = [&]() -> Result<RuntimeEffectOutcome> {
      if (job->proposer) return executor.finish_off_step_proposer_call(*job->proposer);
      TAVRO_TRY_VOID(executor.record_rollout_lookup_warnings(job->warnings));
      // Goes by arrival, not input order, because collection counts results as they arrive.
      for (const std::size_t miss : job->arrival)
        TAVRO_TRY_VOID(executor.collect_rollout_result(job->batch, miss,
                                                       std::move(*job->answers[miss]),
                                                       job->seconds[miss]));
      return GepaRuntimeExecutor::finish_rollout_batch(std::move(job->batch));
    }();
    Ended end{.job_id = job->held.job.job_id,
              .payload = {},
              .outcome = executor.end_held_optimizer_job(job->held, std::move(dispatched),
                                                         job->wall_seconds),
              .wall_seconds = job->wall_seconds};
    // Moved out only now, since ending the job works on the payload it still holds.
    end.payload = std::move(job->held.job.payload);
    ended.push_back(std::move(end));
  }
  return ended;
}

Result<void> RolloutJobPool::renew_leases(GepaRuntimeExecutor& executor) {
  const auto now = env_.monotonic_now();
  // A lease of 3600 seconds is due 1200 seconds after the job's start or its last renewal.
  const double due = double(executor.lease_seconds) / 3.0;
  std::vector<Job*> due_jobs;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, job] : jobs_)
      if (job->remaining > 0 && elapsed_seconds(now - job->renewed) >= due)
        due_jobs.push_back(job.get());
  }
  // Only the step thread ends or drops jobs, so the pointers stay valid here.
  for (Job* job : due_jobs) {
    const auto& held = job->held;
    const bool renewed = TAVRO_TRY(executor.store.renew_optimizer_job_lease(
        held.job.run_id, held.job.job_id, held.lease_id, executor.lease_seconds));
    if (!renewed)
      return fail(OptimizerError::Invariant{fmt::format(
          "rollout job pool lost optimizer job lease run_id={} job_id={} lease_id={}",
          held.job.run_id, held.job.job_id, held.lease_id)});
    // `now` was read before the store was asked, so a slow update makes the next renewal early
    // rather than late.
    job->renewed = now;
  }
  return {};
}

bool RolloutJobPool::holds(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  return jobs_.contains(job_id);
}

// A job that has answered but is not yet ended still counts.
bool RolloutJobPool::busy() const {
  std::lock_guard lock(mutex_);
  return !jobs_.empty();
}

void RolloutJobPool::wait_until_ready() {
  std::unique_lock lock(mutex_);
  // Returns after about 250 ms even when nothing is ready, so the caller must look again; an empty
  // or stopped pool does not wait.
  job_ready_.wait_for(lock, std::chrono::milliseconds(250),
                      [&] { return !ready_.empty() || jobs_.empty() || stopped_; });
}

void RolloutJobPool::stop() {
  {
    std::lock_guard lock(mutex_);
    // The destructor calls this again after an explicit stop, and then nothing is left to do.
    if (stopped_) return;
    stopped_ = true;
    // A worker asked to stop would still take a queued task, so the queue is emptied before the
    // requests go out.
    tasks_.clear();
  }
  job_ready_.notify_all();
  // Every worker is asked before the first is joined by the `clear` below, so their rollouts wind
  // down side by side.
  for (auto& worker : workers_) worker.request_stop();
  workers_.clear();
  // A proposer call still out is waited for, as the step that ran it would have been; its
  // thread takes the lock as it ends, so the jobs are dropped outside it.
  decltype(jobs_) dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
    ready_.clear();
  }
  dropped.clear();
}

}  // namespace tavro_gepa
