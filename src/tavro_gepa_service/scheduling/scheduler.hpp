// Service layer `scheduling`, above `read_api` and `runs`: the workers and what moves a run (the
// scheduler and its tick, the worker slots, closing cancelled runs, the manual step, run control
// and the pause body). It uses the read API's projections for its answers, `runs` for cursors
// and recovery, `settings`, `http` and the engine's run driver.
//
// The scheduler: one tick of a worker (continue the request it holds, close a cancelled run's
// workspace, or claim the next runnable request), the primary slot's housekeeping, and the
// worker loop that ticks until the service stops. The queue is the service database; a worker
// keeps only what bounds its retries, its service connection and the run it holds, opened (see
// `KeptRun`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "tavro_gepa_service/scheduling/run_tick.hpp"
#include "tavro_gepa_service/settings/scheduler_signal.hpp"
#include "tavro_optimizer_platform/base/env.hpp"

namespace tavro_gepa_service {

// The id names no slot at all, or is at least 8 bytes and ends with "-slot-00".
bool is_primary_worker(std::string_view worker_id);
// "lease_{worker id}_{milliseconds since the epoch}".
std::string candidate_lease_id(std::string_view worker_id,
                               const tavro_optimizer_platform::Env& env);

// The oldest leased or running request whose worker is `worker_id` (of the run `run_id` when
// one is given), after lease recovery.
Result<std::optional<WorkspaceRunRequestStatus>> active_run_request(
    WorkspaceStore& service_store, std::string_view worker_id,
    std::optional<std::string_view> run_id = std::nullopt);

struct TickRequest {
  std::string worker_id;
  bool include_manual_step = false;
  bool primary = false;
  // Only this run's request may be claimed (the manual step of one run); none: any.
  std::optional<std::string> only_run_id;
  // Cancelled requests whose workspace closing this worker has given up on.
  const std::set<std::string>* skip_terminalization = nullptr;
  // The worker's run and service connection kept between its ticks; none: every tick opens
  // both afresh.
  KeptRun* kept_run = nullptr;
};

Result<GepaTickOutcome> tick_next_unit_inner(const TickSettings& settings, const TickRequest& tick);

// What the worker loop waits and how often it retries a request whose ticks keep failing.
struct WorkerLoopTiming {
  std::chrono::milliseconds idle_wait{500};
  std::chrono::milliseconds error_wait{2000};
  // Consecutive failed ticks on one request before the request is failed with the error.
  unsigned max_tick_attempts = 5;
  // The wait after the n-th failure is error_wait * 2^(n-1), at most this.
  std::chrono::milliseconds max_error_wait{30000};
};

struct WorkerSlot {
  TickSettings settings;
  std::string worker_id;
  std::shared_ptr<ServiceSchedulerSignal> signal;
  WorkerLoopTiming timing;
};

// Ticks until `stop` is requested, keeping the held run between ticks, and gives the kept run
// up at rest when it stops. Never fails: errors are logged as
// "[gepa-worker:{id}] run loop error: {message}" and retried after a wait.
void run_worker_loop(const WorkerSlot& slot, std::stop_token stop);

}  // namespace tavro_gepa_service
