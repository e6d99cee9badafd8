// The worker slots the service main starts once the URL is published.
#pragma once

#include <stop_token>
#include <thread>
#include <vector>

#include "tavro_gepa_service/settings/service_config.hpp"
#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_gepa_service {

// Starts slots 0 .. workers-1, each on a thread of its own that ticks the queue until `stop` is
// requested (the service main requests it and joins the threads when it returns). A thread that
// cannot be started is the invariant error "failed to spawn thread: ...".
tavro_optimizer_platform::Result<std::vector<std::jthread>> start_service_workers(
    const GepaServiceRuntime& runtime);

}  // namespace tavro_gepa_service
