#include "tavro_gepa_service/server/service_main.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "tavro_gepa/run/run_index.hpp"
#include "tavro_gepa/state/ids.hpp"
#include "tavro_gepa_service/http/connection_intake.hpp"
#include "tavro_gepa_service/http/socket_io.hpp"
#include "tavro_gepa_service/ownership/service_ownership.hpp"
#include "tavro_gepa_service/read_api/optimizer_log_cache.hpp"
#include "tavro_gepa_service/scheduling/service_workers.hpp"
#include "tavro_gepa_service/settings/read_stores.hpp"
#include "tavro_optimizer_platform/base/process_memory.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;
using platform::Result;

namespace {

// The threads serving connections, at most `capacity` at once. Finished threads are joined as
// new ones start; the rest are stopped and joined when the service ends.
class ConnectionThreads {
 public:
  // `on_done` is called on each thread as it finishes.
  ConnectionThreads(std::size_t capacity, std::function<void()> on_done)
      : capacity_(capacity), on_done_(std::move(on_done)) {}
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() { stop_all(); }

  // Connections served since the last call.
  std::uint64_t take_served() {
    std::lock_guard lock(mutex_);
    return std::exchange(served_, 0);
  }
  std::size_t active() {
    std::lock_guard lock(mutex_);
    return active_;
  }

  // Whether a thread may start now; finished threads are joined first.
  bool has_room() {
    join_finished();
    std::lock_guard lock(mutex_);
    return active_ < capacity_;
  }

  Result<void> start(std::move_only_function<void(std::stop_token)> body) {
    std::lock_guard lock(mutex_);
    auto slot = slots_.emplace(slots_.end());
    try {
      // Assigned under the lock, so the thread cannot mark itself done before it is stored.
      slot->thread =
          std::jthread([this, slot, body = std::move(body)](std::stop_token stop) mutable {
            body(stop);
            {
              std::lock_guard done_lock(mutex_);
              slot->done = true;
              --active_;
              ++served_;
            }
            on_done_();
          });
    } catch (const std::system_error& e) {
      slots_.erase(slot);
      return platform::fail(
          OptimizerError::Invariant{std::string("failed to spawn thread: ") + e.what()});
    }
    ++active_;
    return {};
  }

  void stop_all() {
    std::list<Slot> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(slots_);
    }
    for (Slot& slot : all) slot.thread.request_stop();
    for (Slot& slot : all) {
      if (slot.thread.joinable()) slot.thread.join();
    }
  }

 private:
  struct Slot {
    std::jthread thread;
    bool done = false;
  };

  void join_finished() {
    std::list<Slot> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto it = slots_.begin(); it != slots_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), slots_, it);
        it = next;
      }
    }
    for (Slot& slot : finished) slot.thread.join();
  }

  const std::size_t capacity_;
  const std::function<void()> on_done_;
  std::mutex mutex_;
  std::list<Slot> slots_;
  std::size_t active_ = 0;
  std::uint64_t served_ = 0;
};

// Gives the heap's free memory back to the system once no connection is being served after
// some were. Each connection is served on a thread of its own, and the allocator keeps what a
// burst of them freed in up to one arena per core, where the next burst may not reuse it: a
// long-lived service would hold its largest burst's memory for good, growing with the runs it
// was asked about.
void return_free_memory_when_idle(ConnectionThreads& connections) {
  if (connections.active() == 0 && connections.take_served() > 0)
    tavro_optimizer_platform::return_free_memory();
}

void warn_not_loopback(std::string_view bind_addr) {
  std::fprintf(stderr,
               "gepa service: warning: listening on %.*s, which is not a loopback address; the "
               "service has no authentication, so anyone who can reach it can submit and control "
               "runs\n",
               static_cast<int>(bind_addr.size()), bind_addr.data());
}

}  // namespace

Result<void> run_gepa_service(GepaServiceConfig config, const ServeOptions& options,
                              const platform::Env& env) {
  config.workers = clamp_workers(config.workers);
  platform::tune_allocator_for_runs();
  if (!config.instance_id) config.instance_id = brevanta_instance_id_from_env(env);
  const std::filesystem::path home = tavro_gepa::gepa_home_dir(env);
  ServiceOwnershipGuard guard = TAVRO_TRY(acquire_service_ownership_in(home, config));
  TAVRO_TRY_VOID(recover_service_at_startup(guard, config));

  GepaServiceRuntime runtime;
  runtime.scheduler = std::make_shared<ServiceSchedulerSignal>();
  runtime.optimizer_logs = std::make_shared<OptimizerLogCache>();
  std::filesystem::path absolute_home = home;
  if (absolute_home.is_relative())
    if (auto cwd = env.current_dir()) absolute_home = *cwd / absolute_home;
  runtime.client_paths = ClientPaths(absolute_home);
  // As many service connections as requests served at once: none waits for one, and the
  // descriptors stay bounded.
  runtime.read_stores = std::make_shared<ReadStores>(config.db_path, options.max_connections);
  std::optional<TcpListener> listener = TAVRO_TRY(TcpListener::bind(config.bind_addr));
  if (auto bound = listener->local_address()) config.bind_addr = std::move(*bound);
  runtime.loopback_only = listener->is_loopback();
  if (!runtime.loopback_only) warn_not_loopback(config.bind_addr);
  runtime.service_url = service_url_from_bind_addr(config.bind_addr);
  runtime.started_at = tavro_gepa::rfc3339_now(env);
  runtime.config = std::move(config);
  TAVRO_TRY_VOID(
      refresh_owned_heartbeat(guard, runtime.config, runtime.service_url, runtime.started_at));
  // The intake is whole before the service says it serves: its spare descriptor and its bound
  // on waiting connections are taken while descriptors are still to be had.
  IntakeLimits intake_limits;
  intake_limits.max_waiting = options.max_waiting_connections;
  intake_limits.max_queued = options.max_connections;
  intake_limits.max_head_bytes = options.connection.request.max_head_bytes;
  intake_limits.head_timeout = options.connection.head_timeout;
  ConnectionIntake intake = TAVRO_TRY(ConnectionIntake::open(*listener, intake_limits));
  std::vector<std::jthread> workers = TAVRO_TRY(start_service_workers(runtime));
  if (options.on_serving) options.on_serving(runtime);
  // Declared after the intake, so its threads, which wake it as they finish, end first.
  ConnectionThreads connections(options.max_connections, [&intake] { intake.wake(); });
  auto last_stop_check = std::chrono::steady_clock::now() - options.stop_poll;
  auto stop_asked = [&] {
    if (!options.should_stop) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_stop_check < options.stop_poll) return false;
    last_stop_check = now;
    return options.should_stop();
  };

  Result<void> outcome;
  auto last_start = std::chrono::steady_clock::now();
  while (!stop_asked()) {
    if (auto polled = intake.poll(options.stop_poll); !polled) {
      outcome = platform::fail(std::move(polled).error());
      break;
    }
    while (connections.has_room()) {
      std::optional<ArrivedConnection> arrived = intake.take_arrived();
      if (!arrived) break;
      last_start = std::chrono::steady_clock::now();
      auto started = connections.start(
          [arrived = std::move(*arrived), copy = runtime, &options](std::stop_token stop) mutable {
            // A failed connection affects only itself; nothing more is answered for it.
            (void)handle_connection(std::move(arrived.fd), std::move(arrived.bytes), copy, stop,
                                    options.connection);
          });
      if (!started) {
        // Like an accept that failed for want of resources: this connection is dropped (closed
        // with its thread's body), the service keeps serving.
        std::fprintf(stderr, "gepa service: %s; connection dropped\n",
                     started.error().to_string().c_str());
        break;
      }
    }
    if (std::chrono::steady_clock::now() - last_start >= options.stop_poll)
      return_free_memory_when_idle(connections);
  }
  connections.stop_all();
  listener.reset();
  for (auto& worker : workers) worker.request_stop();
  return outcome;
}

}  // namespace tavro_gepa_service
