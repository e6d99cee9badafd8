// Worker tick overhead against 10, 100 and 1,000 finished requests in the service database:
// an idle tick of a plain slot and of the primary slot (which also does the housekeeping), and
// an engine tick of a held running request whose engine step does nothing, so that the figure
// is the scheduler's own cost around the step.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "tavro_gepa_service/scheduling/scheduler.hpp"

namespace {

namespace platform = tavro_optimizer_platform;
using platform::TavroOptimizerConfig;
using platform::workspace::RunRequestQueue;
using tavro_gepa_service::TickRequest;
using tavro_gepa_service::TickSettings;

std::filesystem::path bench_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tavro_service_tick_bench_XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  return made;
}

TavroOptimizerConfig config_for(const std::filesystem::path& dir, const std::string& run_id) {
  TavroOptimizerConfig config = TavroOptimizerConfig::defaults();
  config.run.run_id = run_id;
  config.run.output_dir = dir / "runs";
  return config;
}

template <typename F>
double micros_per_call(int calls, F&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) body();
  const auto spent = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::micro>(spent).count() / calls;
}

void measure(int historical) {
  const auto dir = bench_dir();
  const auto db = dir / "service.sqlite";
  {
    auto store = bench::must(platform::workspace::WorkspaceStore::open(db));
    RunRequestQueue queue(store);
    for (int i = 0; i < historical; ++i) {
      auto done = bench::must(queue.submit_run_config_with_identity(
          config_for(dir, "old-" + std::to_string(i)), "bench", 0, false, std::nullopt,
          std::nullopt, std::nullopt));
      bench::must(queue.mark_run_request_completed(done.request.request_id));
    }
  }
  TickSettings settings;
  settings.db_path = db;
  settings.step = [](TavroOptimizerConfig config, tavro_gepa::GepaExecutionOptions) {
    return platform::Result<tavro_gepa::GepaAdvanceOutcome>(
        tavro_gepa::GepaAdvanceOutcome::phase_moved(config.run.run_id, "generation_start",
                                                    "no-op"));
  };
  TickRequest plain;
  plain.worker_id = "bench-slot-01";
  TickRequest primary;
  primary.worker_id = "bench-slot-00";
  primary.primary = true;
  constexpr int kTicks = 200;
  const double idle =
      micros_per_call(kTicks, [&] { bench::must(tick_next_unit_inner(settings, plain)); });
  const double idle_primary =
      micros_per_call(kTicks, [&] { bench::must(tick_next_unit_inner(settings, primary)); });
  {
    auto store = bench::must(platform::workspace::WorkspaceStore::open(db));
    bench::must(RunRequestQueue(store).submit_run_config_with_identity(
        config_for(dir, "live"), "bench", 0, false, std::nullopt, std::nullopt, std::nullopt));
  }
  bench::must(tick_next_unit_inner(settings, plain));  // claim
  bench::must(tick_next_unit_inner(settings, plain));  // start
  const double engine =
      micros_per_call(kTicks, [&] { bench::must(tick_next_unit_inner(settings, plain)); });
  std::printf(
      "%5d finished requests: idle tick %8.1f us, primary idle tick %8.1f us, engine tick "
      "beyond the step %8.1f us\n",
      historical, idle, idle_primary, engine);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  for (int historical : {10, 100, 1000}) measure(historical);
  return 0;
}
