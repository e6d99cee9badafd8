// The GEPA service serving on a loopback port from a thread of this process, for the benchmarks
// that send it requests. The service database is "service.sqlite" in the given directory; the
// service is stopped and its thread joined when this goes away.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "tavro_gepa_service/server/service_main.hpp"
#include "tavro_optimizer_platform/base/env.hpp"

namespace bench {

class LoopbackService {
 public:
  // `env` must outlive this. Returns once the service listens; a service that fails ends the
  // process, since no benchmark can go on without it.
  LoopbackService(const std::filesystem::path& dir, const tavro_optimizer_platform::Env& env) {
    tavro_gepa_service::ServeOptions options;
    options.should_stop = [this] { return stop_.load(); };
    options.on_serving = [this](const tavro_gepa_service::GepaServiceRuntime& runtime) {
      const std::string& address = runtime.config.bind_addr;
      bound_.set_value(std::stoi(address.substr(address.rfind(':') + 1)));
    };
    std::future<int> port = bound_.get_future();
    server_ = std::thread([options = std::move(options), database = (dir / "service.sqlite").string(),
                           &env] {
      auto outcome = tavro_gepa_service::run_gepa_service(
          tavro_gepa_service::GepaServiceConfig::make(database, "127.0.0.1:0", env), options, env);
      if (!outcome) {
        std::fprintf(stderr, "service failed: %s\n", outcome.error().to_string().c_str());
        std::exit(1);
      }
    });
    port_ = port.get();
  }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;
  ~LoopbackService() {
    stop_ = true;
    server_.join();
  }

  int port() const { return port_; }

 private:
  std::atomic<bool> stop_{false};
  std::promise<int> bound_;
  std::thread server_;
  int port_ = 0;
};

}  // namespace bench
