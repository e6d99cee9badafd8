// Service layer `server`, the top one: the route table, the connection that reads, refuses and
// routes one request, the operator documents, and the service main with its accept loop. It
// uses every service folder below it; the extension module uses it.
//
// The service main: start-up in a fixed order (workers clamped, instance id, service home,
// ownership, recovery, scheduler signal, bind, bound address, URL, start time, heartbeat,
// workers), then the serving loop: the intake gathers request heads on this thread and each
// request whose head has arrived is served on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "tavro_gepa_service/server/connection.hpp"
#include "tavro_gepa_service/settings/service_config.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_gepa_service {

struct ServeOptions {
  // Asked on the serving thread between accepts (at most every `stop_poll`); true ends the
  // service: the listener is closed, connection and worker threads are stopped and joined,
  // ownership is released and `run_gepa_service` returns success.
  std::function<bool()> should_stop;
  std::chrono::milliseconds stop_poll{200};
  // Requests served at once, a thread each. Further requests whose head has arrived wait for
  // one, as many again at most and for at most the head time-out, and are then refused with
  // 503.
  std::size_t max_connections = 128;
  // Connections whose head is still coming, held without a thread; further ones are refused
  // at once with 503. Lowered to fit under the process's descriptor limit.
  std::size_t max_waiting_connections = 2048;
  ConnectionLimits connection;
  // Called once with the runtime after the URL is published and the workers started.
  std::function<void(const GepaServiceRuntime&)> on_serving;
};

// Runs the service on the calling thread. Returns an error when start-up fails or the listener
// itself fails; success only when `should_stop` asked for the end. Failed accepts (out of
// descriptors, a connection reset before it was taken) and connection threads that cannot be
// started are logged, and the loop goes on.
tavro_optimizer_platform::Result<void> run_gepa_service(
    GepaServiceConfig config, const ServeOptions& options = {},
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

}  // namespace tavro_gepa_service
