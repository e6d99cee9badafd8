// Rollouts per second and latency through one shared container client, against the local fake
// task container with a fixed 20 ms answer latency, for 1, 4 and 16 threads. The ideal rate is
// threads x 50 per second; the ratio shows what the client and the fake lose on top.
//
// Usage: bench_container_client_bench [path/to/fake_task_container.py]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "tavro_optimizer_platform/container/container_client.hpp"

using namespace tavro_optimizer_platform;
using Clock = std::chrono::steady_clock;

namespace {

// Drives rollout_typed from several threads against a fake container process and prints one table
// row per thread count. main starts the script named on the command line or found by
// default_script, then shares one client among the workers. A worker sends its next request only
// after the last was answered, so no more requests are in flight than there are threads.
// percentile reduces the latencies once the workers have joined.
std::filesystem::path default_script() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // build/<tree>/bench/<exe> -> source root three levels up.
  return exe.parent_path().parent_path().parent_path().parent_path() / "tests" / "fakes" /
         "fake_task_container.py";
}

// Takes the nearest rank and needs at least one value. For 50 values, p 0.5 gives index 25 and p
// 0.99 gives 49, the largest. The vector is taken by value, so sorting leaves the caller's order
// alone.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string script = argc > 1 ? argv[1] : default_script().string();
  auto fake = fakes::FakeTaskContainerProcess::start(script, {"--latency-ms", "20"});
  if (!fake) {
    std::fprintf(stderr, "cannot start the fake container (%s): %s\n", script.c_str(),
                 fake.error().c_str());
    return 1;
  }
  auto client = ContainerClient::for_url((*fake)->url());
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().to_string().c_str());
    return 1;
  }
  constexpr int kPerThread = 50;
  std::printf("%-8s %12s %10s %10s %12s %8s\n", "threads", "rollouts/s", "p50 ms", "p99 ms",
              "ideal/s", "ratio");
  for (int threads : {1, 4, 16}) {
    // Each worker appends only to its own inner vector, and the outer one is never resized, so no
    // lock is needed here; the shared failure count does need one.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
    int failures = 0;
    std::mutex failures_mutex;
    const auto start = Clock::now();
    {
      // Leaving this block joins the jthreads, so the elapsed time covers all rollouts and the
      // latencies can be read without a lock.
      std::vector<std::jthread> workers;
      for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) {
            const Json request = {{"rollout_id", fmt::format("b{}-{}-{}", threads, t, i)},
                                  {"task_id", "train-01"},
                                  {"candidate", {{"system_prompt", "sentiment: positive"}}}};
            const auto begin = Clock::now();
            auto answer = client->rollout_typed(request);
            latencies[static_cast<std::size_t>(t)].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            if (!answer) {
              std::lock_guard lock(failures_mutex);
              ++failures;
            }
          }
        });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    const double rate = static_cast<double>(all.size()) / seconds;
    // 20 ms per answer allows 50 a second per thread, so this factor must change together with the
    // --latency-ms argument.
    const double ideal = threads * 50.0;
    std::printf("%-8d %12.1f %10.2f %10.2f %12.1f %8.3f%s\n", threads, rate, percentile(all, 0.5),
                percentile(all, 0.99), ideal, rate / ideal,
                failures ? fmt::format("  ({} failed)", failures).c_str() : "");
  }
  return 0;
}
