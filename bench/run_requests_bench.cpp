// Run-request queue figures: claims per second with 2, 4 and 10 threads on one service
// database, each thread on a store of its own, claiming until the queue is empty. Each claim
// runs recovery, selects under the cache-namespace rule and leases in one transaction.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace {

using namespace tavro_optimizer_platform;
using workspace::RunRequestQueue;
using workspace::WorkspaceStore;

constexpr int kRequests = 2000;
constexpr int kNamespaces = 50;

WorkspaceStore must_open(const std::filesystem::path& path) {
  auto store = WorkspaceStore::open(path);
  if (!store) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), store.error().to_string().c_str());
    std::abort();
  }
  return std::move(*store);
}

std::filesystem::path bench_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tavro_run_requests_bench_XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  return made;
}

// A fresh database with `kRequests` queued requests. One in ten has no cache namespace; the
// others share `kNamespaces` namespaces, which claimers never hold twice at once.
void fill(const std::filesystem::path& path) {
  auto store = must_open(path);
  RunRequestQueue queue(store);
  for (int i = 0; i < kRequests; ++i) {
    TavroOptimizerConfig config = TavroOptimizerConfig::defaults();
    config.run.run_id = "run-" + std::to_string(i);
    config.cache.namespace_ = i % 10 == 0 ? "" : "ns-" + std::to_string(i % kNamespaces);
    auto done = queue.submit_run_config_with_identity(config, "bench", 0, false, std::nullopt,
                                                      std::nullopt, std::nullopt);
    if (!done) {
      std::fprintf(stderr, "submit: %s\n", done.error().to_string().c_str());
      std::abort();
    }
  }
}

// Claims and completes every request from `threads` threads; claims per second.
double run(const std::filesystem::path& path, int threads) {
  std::atomic<int> finished{0};
  std::atomic<long> claims{0};
  std::atomic<long> empty{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        auto store = must_open(path);
        RunRequestQueue queue(store);
        for (long k = 0; finished < kRequests; ++k) {
          const std::string lease = "lease_" + std::to_string(t) + "_" + std::to_string(k);
          auto got = queue.claim_next_auto_run_request(lease, "bench", 3600);
          if (!got) {
            const auto* e = as_sqlite_error(got.error());
            std::fprintf(stderr, "claim: %s (code %d)\n", got.error().to_string().c_str(),
                         e ? e->code : -1);
            std::abort();
          }
          if (!*got) {
            ++empty;
            continue;
          }
          ++claims;
          auto done = queue.mark_run_request_completed_for_lease((*got)->request_id, lease);
          if (!done || !*done) std::abort();
          ++finished;
        }
      });
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%2d threads: %5ld claims in %6.2f s, %8.1f claims/s (%ld empty claims)\n", threads,
              claims.load(), elapsed, static_cast<double>(claims) / elapsed, empty.load());
  return static_cast<double>(claims) / elapsed;
}

}  // namespace

int main() {
  const std::filesystem::path dir = bench_dir();
  std::printf("run-request claims, %d requests, %d cache namespaces, each claim then completed\n",
              kRequests, kNamespaces);
  for (int threads : {2, 4, 10}) {
    const auto path = dir / ("service_" + std::to_string(threads) + ".sqlite");
    fill(path);
    run(path, threads);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
