// Run registry append latency: every append scans the whole file under the lock, so latency
// grows with the file and with the number of appenders waiting for the lock. Prints figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "tavro_optimizer_platform/artifacts/run_registry.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavro_optimizer_platform;
using registry::RunRegistry;
using registry::RunRegistryEntry;

using Clock = std::chrono::steady_clock;

// Builds the entry of a run that has just started. The run id goes into the config, the artifact
// paths and the last argument alike, so entries with different ids differ in each of them.
RunRegistryEntry entry_for(const fs::path& root, const std::string& run_id) {
  TavroOptimizerConfig config;
  config.run.run_id = run_id;
  config.run.output_dir = root;
  return RunRegistryEntry::started(artifacts::ArtifactPaths::make(root, run_id), config,
                                   CacheConfigMode::Readwrite, "gepa:" + run_id);
}

// A registry of `lines` entries of distinct runs, written at once.
fs::path prepare(const fs::path& root, std::size_t lines) {
  const fs::path path = root / "run_registry.jsonl";
  // This sample line only sizes the reservation below. The 16 spare bytes per line leave room for
  // the newline and for ids longer than the sample's; a low estimate would cost a reallocation,
  // not correctness.
  const std::string line = entry_for(root, "seed_run").to_line();
  std::string text;
  text.reserve((line.size() + 16) * lines);
  for (std::size_t i = 0; i < lines; ++i) {
    RunRegistryEntry entry = entry_for(root, "run_" + std::to_string(i));
    text += entry.to_line();
    text.push_back('\n');
  }
  // Without the prepared file the latencies would belong to a registry of another size, so a
  // failed write ends the benchmark.
  if (!write_file_atomic(path, text)) std::abort();
  return path;
}

struct Figures {
  double median_ms = 0;
  double max_ms = 0;
};

// Needs at least one sample, as both the middle and the last element are read unchecked. With an
// even count the upper middle is taken: for 50 samples, index 25, the 26th smallest.
Figures summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

// Times the append alone: the caller has already built the entry, and the outcome is checked after
// the second clock reading. An append that fails or reports nothing written aborts, so each figure
// stands for a line really added.
double append_ms(const RunRegistry& reg, const RunRegistryEntry& entry) {
  const auto start = Clock::now();
  auto outcome = reg.append(entry);
  const auto end = Clock::now();
  if (!outcome || !outcome->written) std::abort();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void measure(const fs::path& base, std::size_t lines, int alone_appends, int per_appender) {
  const fs::path root = base / ("lines_" + std::to_string(lines));
  fs::create_directories(root);
  // The long lock timeout lets an appender wait its turn behind the nine others; a wait that ended
  // in an error would abort in `append_ms` instead of showing up as latency.
  const RunRegistry reg(prepare(root, lines),
                        {.lock_timeout = std::chrono::minutes(10), .env = nullptr});

  std::vector<double> alone;
  // These appends stay in the file, so the threads below start from a slightly longer one: 1,000
  // lines have become 1,050.
  for (int i = 0; i < alone_appends; ++i)
    alone.push_back(append_ms(reg, entry_for(root, "alone_" + std::to_string(i))));
  const Figures a = summarize(alone);
  std::printf("%7zu lines, alone:          %3d appends  median %9.2f ms  max %9.2f ms\n", lines,
              alone_appends, a.median_ms, a.max_ms);

  constexpr int kAppenders = 10;
  // Sized before any thread starts and never resized, so each thread can push into its own slot
  // without a lock.
  std::vector<std::vector<double>> per_thread(kAppenders);
  const auto start = Clock::now();
  {
    // The threads join when this vector leaves its scope, so the wall time covers the last append
    // and the samples are complete before they are merged.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kAppenders; ++t) {
      // `t` is captured by value because the loop goes on changing it while the threads run; it
      // picks the slot and keeps the run ids distinct.
      threads.emplace_back([&, t] {
        for (int i = 0; i < per_appender; ++i) {
          per_thread[t].push_back(append_ms(
              reg, entry_for(root, "t" + std::to_string(t) + "_" + std::to_string(i))));
        }
      });
    }
  }
  // Also covers starting the threads and building the entries, so the rate is that of the whole
  // group: 50 appends in 200 ms print as 250 appends/s.
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
  const Figures c = summarize(all);
  std::printf("%7zu lines, 10 appenders:   %3zu appends  median %9.2f ms  max %9.2f ms  "
              "(%.1f appends/s)\n",
              lines, all.size(), c.median_ms, c.max_ms, all.size() * 1000.0 / wall);
}

}  // namespace

int main() {
  // `mkdtemp` replaces the trailing X characters in place, so this must be a writable string, and
  // `base` may only be taken from it after the call.
  std::string pattern = (fs::temp_directory_path() / "tavro_registry_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path base = pattern;
  measure(base, 1'000, 50, 5);
  measure(base, 100'000, 5, 1);
  fs::remove_all(base);
  return 0;
}
