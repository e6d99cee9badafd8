/*
 * Turns the configured worker count, clamped first, into running threads. Each slot gets its own
 * copy of the settings, an id built from the configured worker id and the slot number, and the one
 * scheduler signal the slots share, then ticks the queue on its own thread.
 */
#include "tavro_gepa_service/scheduling/service_workers.hpp"

#include <system_error>

#include "tavro_gepa_service/scheduling/scheduler.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;

platform::Result<std::vector<std::jthread>> start_service_workers(
    const GepaServiceRuntime& runtime) {
  std::vector<std::jthread> threads;
  const std::size_t workers = clamp_workers(runtime.config.workers);
  for (std::size_t slot = 0; slot < workers; ++slot) {
    WorkerSlot values{.settings = {.db_path = runtime.config.db_path,
                                   .lease_seconds = runtime.config.lease_seconds,
                                   .service_url = runtime.service_url,
                                   .step = {}},
                      .worker_id = worker_slot_id(runtime.config.worker_id, slot),
                      .signal = runtime.scheduler,
                      .timing = {}};
    try {
      // The values are moved into the closure, so the thread holds no reference to this loop's
      // locals. The jthread passes its own stop token to the lambda.
      threads.emplace_back(
          [values = std::move(values)](std::stop_token stop) { run_worker_loop(values, stop); });
    } catch (const std::system_error& e) {
      // The threads already started are stopped and joined as `threads` goes.
      return platform::fail(
          platform::OptimizerError::Invariant{std::string("failed to spawn thread: ") + e.what()});
    }
  }
  return threads;
}

}  // namespace tavro_gepa_service
