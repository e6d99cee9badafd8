#include "tavro_gepa_service/service_workers.hpp"

namespace tavro_gepa_service {

// No slot ticks the queue yet: run requests stay queued until the worker loop is written.
tavro_optimizer_platform::Result<std::vector<std::jthread>> start_service_workers(
    const GepaServiceRuntime&) {
  return std::vector<std::jthread>{};
}

}  // namespace tavro_gepa_service
