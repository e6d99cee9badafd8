// GET /health requests per second against the service on loopback, with 1 and 16 concurrent
// clients, and the latency of one request (connect, request, answer read to the close) at the
// median and the 99th percentile. One request per connection, as the service serves them.
//
// Usage: bench_service_health_bench [requests per client, default 2000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.hpp"
#include "loopback_service.hpp"
#include "tavro_gepa_service/server/service_main.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace service = tavro_gepa_service;
namespace platform = tavro_optimizer_platform;
using Clock = std::chrono::steady_clock;

namespace {

void run(int port, int clients, int requests_per_client) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<int> failures{0};
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(requests_per_client));
      for (int i = 0; i < requests_per_client; ++i) {
        const auto at = Clock::now();
        if (!bench::loopback_get_ok(port, "/health")) ++failures;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - at).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::printf(
      "GET /health, %2d client(s): %8.0f requests/s  p50 %7.1f us  p99 %7.1f us  (%zu requests, %d "
      "bad answers)\n",
      clients, static_cast<double>(all.size()) / seconds, bench::percentile(all, 0.5),
      bench::percentile(all, 0.99), all.size(), failures.load());
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  char pattern[] = "/tmp/service_health_bench_XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;

  platform::FakeEnv env;
  env.set_env("GEPA_HOME", (dir / "home").string());
  std::optional<bench::LoopbackService> server(std::in_place, dir, env);
  const int bound = server->port();
  bench::loopback_get_ok(bound, "/health");  // warm up
  run(bound, 1, requests);
  run(bound, 16, std::max(1, requests / 4));
  server.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
