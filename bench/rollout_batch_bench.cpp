// A 64-rollout batch through the runtime executor's worker pool against the local fake task
// container answering after a fixed 50 ms, on 1, 4 and 16 workers (synchronous submission, the
// request cache off so every rollout runs). Prints the wall time, the speed-up over one worker
// and its share of the ideal speed-up min(workers, batch); the goal is at least 0.9.
//
// Usage: bench_rollout_batch_bench [path/to/fake_task_container.py]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "bench_support.hpp"
#include "tavro_gepa/executor/runtime_executor.hpp"
#include "tavro_gepa/run/run_context.hpp"

using namespace tavro_optimizer_platform;
using tavro_gepa::GepaRuntimeExecutor;
using tavro_gepa::RuntimeRolloutDispatchItem;
using Clock = std::chrono::steady_clock;

namespace {

// At 50 ms a rollout, 64 of them take at least 3.2 s on one worker, 0.8 s on 4 and 0.2 s on 16.
// The batch divides evenly by each worker count, so no worker has to idle in a last partial round.
constexpr int kBatch = 64;

// Climbs four levels from the executable: /r/a/b/c/bench leads to /r/tests/fakes. The build output
// must therefore sit three directories below the root that holds tests. If the link can't be read,
// the path stays empty and the result is relative to the working directory.
std::filesystem::path default_script() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path().parent_path().parent_path() / "tests" / "fakes" /
         "fake_task_container.py";
}

// Makes 64 requests that differ only in their example id, e0 to e63, which also serves as the
// task_id inside the request. The item's own task_id is the same for all of them.
std::vector<RuntimeRolloutDispatchItem> batch_items() {
  std::vector<RuntimeRolloutDispatchItem> items;
  for (int i = 0; i < kBatch; ++i) {
    const std::string id = "e" + std::to_string(i);
    items.push_back(RuntimeRolloutDispatchItem{
        .cache_metadata = {},
        .request = {{"task", {{"task_id", id}, {"keywords", Json::array({"sentiment"})}}},
                    {"candidate", {{"system_prompt", "sentiment"}}}},
        .candidate_id = "cand",
        .stage = "minibatch",
        .example_id = id,
        .task_id = "task"});
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string script = argc > 1 ? argv[1] : default_script().string();
  // The handle stays in scope until main returns, so the container is available to all three
  // batches.
  auto fake = fakes::FakeTaskContainerProcess::start(script, {"--latency-ms", "50"});
  if (!fake) {
    std::fprintf(stderr, "cannot start the fake container (%s): %s\n", script.c_str(),
                 fake.error().c_str());
    return 1;
  }
  const std::filesystem::path dir = bench::make_temp_dir("rollout_batch_bench");
  FakeEnv open_env;  // only for opening the run: its home and working directory
  open_env.set_env("GEPA_HOME", (dir / "home").string());
  open_env.set_current_dir(dir);
  auto config = TavroOptimizerConfig::defaults();
  config.run.run_id = "bench-run";
  config.run.output_dir = dir / "runs";
  // The same 64 requests are sent again for each worker count. With caching on, the later batches
  // could be answered from the first one and would look faster than their workers made them.
  config.cache.mode = CacheConfigMode::Off;
  config.gepa.rollout_submission_mode = "sync";
  auto context = tavro_gepa::open_gepa_run_context(config, {}, open_env);
  auto client = ContainerClient::for_url((*fake)->url());
  if (!context || !client) {
    std::fprintf(stderr, "cannot open the run or the client\n");
    return 1;
  }

  std::printf("%-8s %10s %10s %10s %12s\n", "workers", "wall s", "speed-up", "ideal", "of ideal");
  double serial_seconds = 0.0;
  // One worker must come first, because its time is the base for every speed-up that follows.
  for (std::uint64_t workers : {1u, 4u, 16u}) {
    // Set before the executor is built from this context. The run, its store and the client are
    // shared by the three batches, and only the worker count changes.
    context->config.gepa.pipeline.workers.rollout = workers;
    GepaRuntimeExecutor executor{.store = context->workspace,
                                 .request_cache = context->request_cache,
                                 .context = *context,
                                 .container_client = *client};
    const auto started = Clock::now();
    auto result = executor.execute_rollout_batch_dispatch("bench", "rollout_request", batch_items());
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!result) {
      std::fprintf(stderr, "batch failed: %s\n", result.error().to_string().c_str());
      return 1;
    }
    // std::get throws if the result holds another alternative of the variant. The sync submission
    // mode set above goes with the batch outcome read here.
    const auto& batch = std::get<tavro_gepa::RuntimeRolloutBatchOutcome>(*result);
    // A batch with missing outcomes did less work, so its time would flatter the speed-up. The
    // benchmark stops instead of printing it.
    if (batch.outcomes.size() != kBatch) {
      std::fprintf(stderr, "%zu rollouts failed\n", batch.failures.size());
      return 1;
    }
    if (workers == 1) serial_seconds = seconds;
    const double speedup = serial_seconds / seconds;
    // More workers than rollouts can't help, hence the minimum. For example, 3.30 s on one worker
    // and 0.22 s on 16 give a speed-up of 15 against an ideal of 16, a share of 0.94.
    const double ideal = static_cast<double>(std::min<std::uint64_t>(workers, kBatch));
    std::printf("%-8llu %10.3f %10.2f %10.0f %12.2f\n", static_cast<unsigned long long>(workers),
                seconds, speedup, ideal, speedup / ideal);
  }
  std::error_code ec;
  // The error code form doesn't throw, so a failed cleanup leaves the exit status of a finished
  // benchmark at 0.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
