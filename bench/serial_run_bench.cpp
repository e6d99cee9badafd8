// Engine overhead of a whole serial run: the fake task container answering every rollout after
// 50 ms and a scripted proposer answering after 500 ms, two generations. Prints the wall time,
// the peers' latency on the critical path (the fake's time in rollouts, each proposer round at
// 500 ms) and the overhead as a share of that ideal; the goal is at most 1%.
//
// Usage: bench_serial_run_bench [path/to/fake_task_container.py]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "bench_support.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_gepa/run/run_driver.hpp"

using namespace tavro_optimizer_platform;
using bench::must;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRolloutSeconds = 0.050;
constexpr auto kProposerLatency = std::chrono::milliseconds(500);

std::filesystem::path default_script() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path().parent_path().parent_path() / "tests" / "fakes" /
         "fake_task_container.py";
}

Json proposal(std::string text) {
  return Json{{"proposal_type", "parent_variation"},
              {"rationale", "benchmark"},
              {"proposed_payload", {{"system_prompt", std::move(text)}}}};
}

// The peers' share of the critical path: the time the fake spent in at least one rollout (each
// POST /rollout holds it for 50 ms from its arrival; overlapping rollouts count once) and the
// proposer rounds, read back from the run's job telemetry.
double ideal_seconds(const fakes::FakeTaskContainerProcess& fake,
                     const std::filesystem::path& feed) {
  std::vector<double> arrivals;
  for (const Json& request : fake.requests_of("/rollout"))
    arrivals.push_back(request["received_monotonic"].get<double>());
  std::sort(arrivals.begin(), arrivals.end());
  double total = 0.0;
  double busy_until = -1.0;
  for (double at : arrivals) {
    const double end = at + kRolloutSeconds;
    total += end - std::max(at, busy_until);
    busy_until = end;
  }
  std::ifstream in(feed);
  for (std::string line; std::getline(in, line);) {
    auto event = parse_json(line);
    if (event && (*event)["type"] == "runtime.job.completed" &&
        (*event)["fields"].value("runtime_kind", "") == "proposer")
      total += std::chrono::duration<double>(kProposerLatency).count();
  }
  return total;
}

// CPU seconds (user and system) this process has used so far, all its threads included.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path script = argc > 1 ? argv[1] : default_script();
  auto fake = fakes::FakeTaskContainerProcess::start(script, {"--rollout-latency-ms", "50"});
  if (!fake) {
    std::fprintf(stderr, "fake container: %s\n", fake.error().c_str());
    return 1;
  }
  const auto dir = std::filesystem::temp_directory_path() / "tavro_serial_run_bench";
  std::filesystem::remove_all(dir);
  ::setenv("GEPA_HOME", (dir / "home").c_str(), 1);

  TavroOptimizerConfig config = TavroOptimizerConfig::defaults();
  config.run.run_id = "bench";
  config.run.output_dir = dir / "runs";
  config.container.url = (*fake)->url();
  config.candidate.target_modules = {"system_prompt"};
  config.taskset.train_split = "train";
  config.taskset.heldout_split = "heldout";
  config.taskset.train_ids = {"train-01", "train-02", "train-03", "train-04"};
  config.taskset.heldout_ids = {"heldout-01", "heldout-02"};
  config.gepa.task_pools = {.pareto = config.taskset.train_ids,
                            .minibatch = config.taskset.train_ids,
                            .reflection = config.taskset.train_ids,
                            .heldout = config.taskset.heldout_ids};
  config.gepa.max_generations = 2;
  config.gepa.minibatch_size = 2;
  config.policy.enabled = false;
  config.cache.mode = CacheConfigMode::Off;
  config.gepa.rollout_submission_mode = "sync";  // no polling: the 50 ms is the whole rollout

  auto proposer = tavro_gepa::ScriptedProposer::by_generation(
      {Json::array({proposal("You are a helpful assistant. Classify the sentiment as positive or "
                             "negative.")}),
       Json::array({proposal("Be terse.")})},
      kProposerLatency);
  tavro_gepa::ScopedProposerBackends backends(proposer->backends());

  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  auto result = must(tavro_gepa::execute_gepa(config));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  const double ideal = ideal_seconds(**fake, result.event_feed_path);
  std::printf("serial run, 2 generations, rollouts at 50 ms, proposer at 500 ms\n");
  std::printf("  wall time            %.3f s\n", wall);
  std::printf("  peers' critical path %.3f s\n", ideal);
  std::printf("  overhead             %.1f%% of the ideal (goal: at most 1%%)\n",
              ideal > 0 ? 100.0 * (wall - ideal) / ideal : 0.0);
  std::printf("  engine cpu time      %.3f s (all threads of this process)\n", cpu);
  std::filesystem::remove_all(dir);
  return 0;
}
