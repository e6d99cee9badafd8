/*
 * Runs a batch of rollouts: answers found in the request cache fill their slots at once, and the
 * misses go to a pool of worker threads. Workers take miss positions from a queue and send results
 * through a channel to the dispatching thread, which alone updates the batch, writes the cache,
 * reports progress and renews the job lease. `begin_rollout_batch` must come first, then one
 * `collect_rollout_result` per miss, then `finish_rollout_batch`. A failed rollout is recorded in
 * the batch, while a failure in the surrounding machinery stops the workers and ends the whole
 * call.
 */
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "tavro_gepa/executor/runtime_executor.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::FailurePayload;
using tavro_optimizer_platform::fail;

namespace {

// One finished miss. A failed dispatch is sent too, with the error inside `response`, so the
// receiver can count on one result per miss unless a worker dies.
struct WorkerResult {
  std::size_t miss = 0;  // position in the miss list
  Result<Json> response;
  double seconds = 0.0;
  std::vector<RolloutLookupWarning> warnings;
};

// First-in first-out list of miss positions; its lock is held only to take one.
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) pending_.push_back(i);
  }
  // Nullopt means that no work is left for good, since nothing is added after construction; a
  // worker can then end without waiting.
  std::optional<std::size_t> take() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    std::size_t next = pending_.front();
    pending_.pop_front();
    return next;
  }

 private:
  std::mutex mutex_;
  std::deque<std::size_t> pending_;
};

// Unbounded channel from the workers to the dispatching thread. It closes for the receiver
// once every sender has ended, and for the senders once the receiver has gone.
class ResultChannel {
 public:
  explicit ResultChannel(std::size_t senders) : senders_(senders) {}

  // False tells the worker that nobody will read further results, so it should stop.
  bool send(WorkerResult result) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    results_.push_back(std::move(result));
    ready_.notify_one();
    return true;
  }
  // Must be called exactly once per sender counted in the constructor. A missing call would leave
  // `receive` waiting forever once the results run dry. The notification wakes a receiver that has
  // nothing left to wait for.
  void sender_ended() {
    std::lock_guard lock(mutex_);
    --senders_;
    ready_.notify_one();
  }
  std::optional<WorkerResult> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !results_.empty() || senders_ == 0; });
    // Queued results are handed out even after the last sender has ended; only an empty queue at
    // that point means closed.
    if (results_.empty()) return std::nullopt;
    WorkerResult next = std::move(results_.front());
    results_.pop_front();
    return next;
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    results_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WorkerResult> results_;
  std::size_t senders_;
  bool receiver_gone_ = false;
};

RuntimeRolloutFailure failure_of(const RuntimeRolloutDispatchItem& item,
                                 const OptimizerError& error) {
  return RuntimeRolloutFailure{.candidate_id = item.candidate_id,
                               .stage = item.stage,
                               .example_id = item.example_id,
                               .failure = FailurePayload::from_optimizer_error(error)};
}

// With 9 rollouts remaining and 4 workers this reports 4 active and 5 queued; with 2 remaining, 2
// active and none queued. The figures are derived from the counts, not measured from the threads.
RuntimeRolloutCounters counters_for(std::size_t remaining, std::size_t workers) {
  const std::size_t active = std::min(remaining, workers);
  return RuntimeRolloutCounters{.active_workers = active,
                                .semaphore_size = workers,
                                .queued_rollouts = remaining - active};
}

}  // namespace

// Whether the run continues an earlier process overrides the value that the configuration produced
// for `ask_before_submitting`.
RolloutDispatchSettings rollout_dispatch_settings_for_run(const GepaRunContext& context) {
  RolloutDispatchSettings settings = rollout_dispatch_settings(context.config);
  settings.ask_before_submitting = context.continues_earlier_process;
  return settings;
}

// Looks up every rollout before any is sent. `slots` has one place per rollout, and each miss
// remembers its place in `index`, so answers can arrive in any order.
Result<RolloutBatchInProgress> GepaRuntimeExecutor::begin_rollout_batch(
    std::string cache_namespace, std::string cache_profile,
    std::vector<RuntimeRolloutDispatchItem> rollouts) {
  const auto& policy = context.config.policy;
  RolloutBatchInProgress batch;
  batch.slots.resize(rollouts.size());
  for (std::size_t i = 0; i < rollouts.size(); ++i) {
    auto& item = rollouts[i];
    Json cache_request = rollout_cache_request(item.request);
    const tavro_optimizer_platform::PreparedCacheRequest prepared(cache_namespace, cache_request,
                                                                  cache_profile);
    auto found = TAVRO_TRY(request_cache.find_equivalent(prepared));
    if (found) {
      // The `true` marks the outcome as coming from the cache. A cached response that cannot be
      // turned into an outcome becomes a failure of that rollout; it is not sent to the container
      // instead.
      auto outcome = rollout_outcome_from_value(item.candidate_id, std::move(found->response),
                                                std::move(found->cache_key), true, item.stage,
                                                item.example_id, priced_policy_provider(policy),
                                                policy.model,
                                                context.config.gepa.rollout_estimated_cost_usd);
      if (outcome)
        batch.slots[i] = std::move(*outcome);
      else
        batch.failures.push_back(failure_of(item, outcome.error()));
      continue;
    }
    // Only a store reads the hash, and a lookup that missed in a cache that stores has made it.
    std::string request_hash =
        request_cache.mode() == tavro_optimizer_platform::CacheConfigMode::Readwrite
            ? prepared.request_hash()
            : std::string();
    batch.misses.push_back(RolloutBatchMiss{.item = std::move(item),
                                            .cache_key = prepared.cache_key(),
                                            .cache_request = std::move(cache_request),
                                            .index = i,
                                            .normalized_request = prepared.normalized_text(),
                                            .request_hash = std::move(request_hash)});
  }
  // A configured count of 0 is raised to 1 so that misses are always worked on. With 8 configured
  // and 3 misses, 3 workers are used; with no misses, none.
  const std::size_t configured =
      std::max<std::uint64_t>(context.config.gepa.pipeline.workers.rollout, 1);
  batch.worker_count = std::min(batch.misses.size(), configured);
  batch.cache_namespace = std::move(cache_namespace);
  batch.cache_profile = std::move(cache_profile);
  if (progress)
    TAVRO_TRY_VOID(progress(RuntimeRolloutProgress{RuntimeRolloutProgress::QueueUpdated{
        counters_for(batch.misses.size(), batch.worker_count)}}));
  return batch;
}

// A failed cache write becomes a warning and not an error, because the answer itself is still good
// for this run. The result tells the caller whether the answer was stored.
bool GepaRuntimeExecutor::put_rollout_answer(const RolloutBatchInProgress& batch,
                                             const RolloutBatchMiss& miss, const Json& response) {
  // Prepared again from what the lookup made, for this call only: its key is the miss's.
  const tavro_optimizer_platform::PreparedCacheRequest prepared(
      batch.cache_namespace, miss.cache_request, batch.cache_profile, miss.normalized_request,
      miss.request_hash);
  auto stored = request_cache.put_with_metadata(prepared, response, miss.item.cache_metadata);
  if (stored) return true;
  warnings.push_back(fmt::format("request cache write failed namespace={} cache_key={}: {}",
                                 batch.cache_namespace, miss.cache_key,
                                 stored.error().to_string()));
  return false;
}

// Stores an answer ahead of its collection, if it parses and validates. The `stored` flag keeps
// `collect_rollout_result` from writing it again; after a failed write it stays false, so
// collection makes another attempt.
void GepaRuntimeExecutor::store_rollout_answer(RolloutBatchInProgress& batch, std::size_t miss,
                                               const Json& response) {
  RolloutBatchMiss& held = batch.misses[miss];
  if (held.stored) return;
  auto typed = tavro_optimizer_platform::RolloutResponse::from_value(response);
  if (!typed || !typed->validate_for_gepa()) return;
  held.stored = put_rollout_answer(batch, held, response);
}

// Settles one miss as either a filled slot or a recorded failure. A rollout's own error still
// returns success here; an error result comes from the progress callback.
Result<void> GepaRuntimeExecutor::collect_rollout_result(RolloutBatchInProgress& batch,
                                                         std::size_t miss_index,
                                                         Result<Json> response, double seconds) {
  const auto& policy = context.config.policy;
  const RolloutBatchMiss& miss = batch.misses[miss_index];
  // `k` is the order of arrival, not the position in the batch. For the first of 10 misses, k is 0
  // and 9 remain.
  const std::size_t k = batch.collected++;
  const RuntimeRolloutCounters counters =
      counters_for(batch.misses.size() - (k + 1), batch.worker_count);
  std::optional<OptimizerError> failed;
  if (!response) failed = std::move(response.error());
  if (!failed) {
    auto outcome = rollout_outcome_from_value(miss.item.candidate_id, *response, miss.cache_key,
                                              false, miss.item.stage, miss.item.example_id,
                                              priced_policy_provider(policy), policy.model,
                                              context.config.gepa.rollout_estimated_cost_usd);
    if (!outcome) {
      failed = std::move(outcome.error());
    } else {
      // Written before progress is reported, so a callback that ends the batch does not lose an
      // answer already received.
      if (!miss.stored) put_rollout_answer(batch, miss, *response);
      outcome->dispatch_wall_seconds = seconds;
      outcome->dispatch_chunk_index = k;
      outcome->dispatch_chunk_size = batch.worker_count;
      if (progress)
        TAVRO_TRY_VOID(progress(RuntimeRolloutProgress{
            RuntimeRolloutProgress::RolloutCompleted{*outcome, counters}}));
      batch.slots[miss.index] = std::move(*outcome);
      return {};
    }
  }
  RuntimeRolloutFailure failure = failure_of(miss.item, *failed);
  if (progress)
    TAVRO_TRY_VOID(
        progress(RuntimeRolloutProgress{RuntimeRolloutProgress::RolloutFailed{failure, counters}}));
  batch.failures.push_back(std::move(failure));
  return {};
}

Result<void> GepaRuntimeExecutor::record_rollout_lookup_warnings(
    std::span<const RolloutLookupWarning> warnings) {
  for (const RolloutLookupWarning& warning : warnings)
    TAVRO_TRY_VOID(context.events.emit(
        "container.rollout.lookup_refused",
        "Container answered a rollout asked for by its id with no rollout record; the rollout "
        "is sent again",
        Json{{"rollout_id", warning.rollout_id},
             {"route", warning.route},
             {"reason", warning.reason}}));
  return {};
}

// Outcomes follow the order of the requested rollouts, whatever order they finished in, and empty
// slots are skipped. Failures keep the order in which they were recorded, with unusable cached
// answers first.
RuntimeEffectOutcome GepaRuntimeExecutor::finish_rollout_batch(RolloutBatchInProgress&& batch) {
  RuntimeRolloutBatchOutcome outcome;
  outcome.failures = std::move(batch.failures);
  for (auto& slot : batch.slots)
    if (slot) outcome.outcomes.push_back(std::move(*slot));
  return RuntimeEffectOutcome(std::in_place_type<RuntimeRolloutBatchOutcome>, std::move(outcome));
}

Result<RuntimeEffectOutcome> GepaRuntimeExecutor::execute_rollout_batch_dispatch(
    std::string cache_namespace, std::string cache_profile,
    std::vector<RuntimeRolloutDispatchItem> rollouts) {
  RolloutBatchInProgress batch = TAVRO_TRY(
      begin_rollout_batch(std::move(cache_namespace), std::move(cache_profile), std::move(rollouts)));
  const RolloutDispatchSettings settings = rollout_dispatch_settings_for_run(context);
  const std::size_t worker_count = batch.worker_count;
  // Workers read this list without a lock while results are collected, so it must not grow, shrink
  // or be reordered until they have been joined.
  const auto& misses = batch.misses;

  // Declared before the threads so that they outlive them: the threads are joined first when
  // this scope ends, on every path.
  WorkQueue queue(misses.size());
  ResultChannel channel(worker_count);
  std::stop_source cancel;
  // One char per worker, not vector<bool>, whose packed bits would make writes from different
  // threads collide. Each flag is read only after its thread has been joined.
  std::vector<char> crashed(worker_count, 0);
  std::vector<std::jthread> workers;
  workers.reserve(worker_count);

  // The client and settings are taken by value, so each thread works with its own copies.
  const auto worker_body = [&](std::size_t slot, tavro_optimizer_platform::ContainerClient client,
                               RolloutDispatchSettings own_settings) {
    try {
      while (!cancel.stop_requested()) {
        auto next = queue.take();
        if (!next) break;
        const auto started = env.monotonic_now();
        std::vector<RolloutLookupWarning> warned;
        auto response = dispatch_rollout_with_retries(client, misses[*next].item.request,
                                                      own_settings, env, cancel.get_token(),
                                                      &warned);
        const double seconds = elapsed_seconds(env.monotonic_now() - started);
        if (!channel.send(WorkerResult{*next, std::move(response), seconds, std::move(warned)}))
          break;
      }
    } catch (...) {
      crashed[slot] = 1;
    }
    channel.sender_ended();
  };
  // Stops the workers between rollouts and waits for them (an early return's way out).
  const auto stop_workers = [&] {
    cancel.request_stop();
    channel.close_receiver();
    workers.clear();
  };

  for (std::size_t w = 0; w < worker_count; ++w) {
    try {
      workers.emplace_back(worker_body, w, container_client, settings);
    } catch (const std::system_error& error) {
      // Workers that were never started cannot report their own end, so it is done for them,
      // including the one that just failed to start.
      for (std::size_t never = w; never < worker_count; ++never) channel.sender_ended();
      stop_workers();
      return fail(OptimizerError::Invariant{
          fmt::format("rollout worker thread could not be started: {}", error.what())});
    }
  }

  for (std::size_t k = 0; k < misses.size(); ++k) {
    auto result = channel.receive();
    // The channel closed with misses still open, as happens when a worker throws between taking a
    // miss and sending its result.
    if (!result) {
      stop_workers();
      return fail(OptimizerError::Invariant{"rollout worker pool stopped early"});
    }
    if (auto recorded = record_rollout_lookup_warnings(result->warnings); !recorded) {
      stop_workers();
      return fail(std::move(recorded.error()));
    }
    if (auto collected = collect_rollout_result(batch, result->miss, std::move(result->response),
                                                result->seconds);
        !collected) {
      stop_workers();
      return fail(std::move(collected.error()));
    }
    // The last result forces a renewal even when none is due, so the steps after the batch begin
    // with a freshly extended lease.
    if (auto renewed = renew_held_lease(k + 1 == misses.size()); !renewed) {
      stop_workers();
      return fail(std::move(renewed.error()));
    }
  }

  // All results are in by now; joining makes the crash flags readable and catches a worker that
  // threw after sending its last result.
  for (std::size_t w = 0; w < workers.size(); ++w) {
    workers[w].join();
    if (crashed[w]) {
      stop_workers();
      return fail(OptimizerError::Invariant{"rollout worker thread panicked"});
    }
  }
  workers.clear();
  return finish_rollout_batch(std::move(batch));
}

}  // namespace tavro_gepa
