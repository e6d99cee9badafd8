// Service layer `settings`, above `http`: the service settings, the runtime every handler reads
// (with the workers' wake-up signal) and what a handler is given (request_context.hpp). It uses
// `http` and the platform's foundations.
//
// The service settings and the service runtime every handler reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_gepa_service/settings/scheduler_signal.hpp"
#include "tavro_optimizer_platform/base/env.hpp"

namespace tavro_gepa_service {

inline constexpr std::string_view kDefaultBindAddr = "127.0.0.1:8879";
inline constexpr std::string_view kDefaultWorkerId = "tavro-gepa-service";
inline constexpr std::uint64_t kDefaultLeaseSeconds = 3600;
inline constexpr std::size_t kDefaultWorkers = 10;
inline constexpr std::size_t kMinWorkers = 2;
inline constexpr std::size_t kMaxWorkers = 10;

struct GepaServiceConfig {
  // The service database holding the run-request queue.
  std::filesystem::path db_path;
  // Host, ':' and port; after binding, the address actually bound.
  std::string bind_addr;
  std::string worker_id{kDefaultWorkerId};
  std::optional<std::string> instance_id;
  std::uint64_t lease_seconds = kDefaultLeaseSeconds;
  std::size_t workers = kDefaultWorkers;

  // The defaults, with the instance id from the environment.
  static GepaServiceConfig make(
      std::string db_path, std::string bind_addr,
      const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());
};

// TAVRO_BREVANTA_INSTANCE_ID when set to UTF-8 text (even blank), else BREVANTA_INSTANCE_ID;
// trimmed, and none when empty.
std::optional<std::string> brevanta_instance_id_from_env(
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// 0 and 1 become 2, anything above 10 becomes 10.
std::size_t clamp_workers(std::size_t workers);
// The worker id of slot `slot`: the configured id, "-slot-" and the slot in two digits.
std::string worker_slot_id(std::string_view worker_id, std::size_t slot);
// The URL clients reach the bound address at; wildcard and empty hosts become 127.0.0.1.
std::string service_url_from_bind_addr(std::string_view bind_addr);

// What every handler knows about the service. Each connection gets its own copy; the signal is
// shared by all copies. Handlers only read it.
class OptimizerLogCache;
class ReadStores;

struct GepaServiceRuntime {
  GepaServiceConfig config;
  std::string service_url;
  std::string started_at;
  std::shared_ptr<ServiceSchedulerSignal> scheduler = std::make_shared<ServiceSchedulerSignal>();
  // Whether the listener is bound to a loopback address: then only loopback Host and Origin
  // headers are served.
  bool loopback_only = true;
  // What the optimizer event route has checked of each log, shared by all copies; none: every
  // request reads its log whole.
  std::shared_ptr<OptimizerLogCache> optimizer_logs;
  // How JSON answers and frames name the files under the service's home.
  ClientPaths client_paths;
  // Connections the read routes keep between requests, shared by all copies; none: every read
  // opens its databases.
  std::shared_ptr<ReadStores> read_stores;
};

}  // namespace tavro_gepa_service
