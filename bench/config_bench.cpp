// Time to load a realistic run configuration file (read, decode, resolve, validate), and to
// store and read back its JSON form.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "tavro_optimizer_platform/config/config.hpp"

namespace {

using tavro_optimizer_platform::TavroOptimizerConfig;
namespace fs = std::filesystem;

// Times the two ways a run configuration is read, from a TOML file and from its JSON text. Both
// benchmarks build a ConfigFile, which lays this text out in a scratch directory, and load it with
// from_toml_file. The first repeats that load in its timed loop, while the second loads once
// beforehand and times only the JSON round trip.
constexpr std::string_view kRunToml = R"(# A pool-hosted container and a scripted proposer.
seed_candidate = { instructions = "Answer the question in one sentence.", examples = "" }

[run]
run_id = "bench-run"
output_dir = "runs"
seed = 7

[container]
headers = { "X-Client" = "bench" }
startup_timeout_seconds = 60

[container.pool]
pool_id = "qa-pool"
task_id = "task-1"
backend_base_url = "https://pools.example/api/"

[taskset]
train_split = "train"
heldout_split = "test"
train_ids = ["t01", "t02", "t03", "t04", "t05", "t06", "t07", "t08", "t09", "t10",
             "t11", "t12", "t13", "t14", "t15", "t16", "t17", "t18", "t19", "t20"]
heldout_ids = ["h01", "h02", "h03", "h04", "h05", "h06", "h07", "h08"]

[taskset.filters]
difficulty = ["easy", "medium"]
language = "en"

[candidate]
target_modules = ["instructions"]
candidate_id_prefix = "cand"

[policy]
enabled = true
provider = "openai"
model = "gpt-4.1-nano"
max_tokens = 512

[policy.config]
temperature = 0.2

[proposer]
command = ["python3", "scripts/propose.py", "--fast"]

[gepa]
max_generations = 4
proposals_per_generation = 2
minibatch_size = 4

[gepa.pipeline]
mode = "async_pipelined"

[gepa.task_pools]
pareto = ["t01", "t02", "t03", "t04"]
minibatch = ["t05", "t06", "t07", "t08"]
reflection = ["t05", "t06", "t07", "t08", "t09"]
heldout = ["h01", "h02"]

[vorlanix_workflow]
enabled = false

[cache]
mode = "readwrite"

[disk_budget]
soft_limit_gb = 2
hard_limit_gb = 4
)";

// Owns its scratch directory from construction to destruction, so it must outlive each load from
// path(). A copy would remove the same directory.
class ConfigFile {
 public:
  ConfigFile() {
    dir_ = bench::make_temp_dir("config_bench");
    fs::create_directories(dir_ / "scripts");
    // The proposer command in kRunToml names this script by the relative path scripts/propose.py,
    // so it is placed under the directory that holds run.toml. The temporary stream closes at the
    // end of the statement, which puts the text on disk.
    std::ofstream(dir_ / "scripts/propose.py") << "print('propose')\n";
    std::ofstream(path()) << kRunToml;
  }
  ~ConfigFile() {
    // The overload taking an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path path() const { return dir_ / "run.toml"; }

 private:
  fs::path dir_;
};

void BM_LoadRunConfigurationFile(benchmark::State& state) {
  ConfigFile file;
  for (auto _ : state) {
    auto config = TavroOptimizerConfig::from_toml_file(file.path());
    if (!config) {
      // SkipWithError marks the run as failed but does not leave the function, so the return has
      // to follow.
      state.SkipWithError(config.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_LoadRunConfigurationFile)->Unit(benchmark::kMicrosecond);

void BM_StoreAndReadBackJson(benchmark::State& state) {
  ConfigFile file;
  auto config = TavroOptimizerConfig::from_toml_file(file.path());
  if (!config) {
    state.SkipWithError(config.error().to_string().c_str());
    return;
  }
  // One iteration covers both directions, serializing to canonical text and deserializing it, so
  // the figure is their sum.
  for (auto _ : state) {
    std::string text = tavro_optimizer_platform::write_canonical(*config->serialize());
    auto back = TavroOptimizerConfig::deserialize(text);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_StoreAndReadBackJson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
