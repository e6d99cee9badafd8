// The pipelined modes against the serial one on the same fake task container (every rollout
// answered after 50 ms, 8 rollout workers, a scripted proposer at 100 ms): rollouts per second
// of each whole run. First the small run (4 train rows, chunks of up to 8 rows: the serial mode
// already sends a chunk's rows at once); then a run that keeps the rollout lane full (one-row
// chunks, 8 proposals on 4 minibatch rows, 8 train rows), where the serial mode
// sends one rollout at a time and the lane up to 8. Then the cost the pipeline adds to every
// persist: saving a cursor whose pipeline state parks 10, 100 and 1,000 candidate partials.
//
// Design note: the lanes-full case measured (strace -f -c, one syncfs per engine step; 8 shared
// cores): serial 4.9-5.6 rollouts/s, async_pipelined 3.2-3.6, quorvane 3.0-3.7, that is 0.62-0.67 x
// serial and 2 % of the ideal 8 / 0.05 s = 160 rollouts/s. The three runs of 134 rollouts each
// took 1,111 steps (2.8 steps per rollout) with 1,111 syncfs and 1,293 fsync calls. The top cost
// is structural: a lane's rollout job is run inside the engine step that picks its lease
// (execute_leased_runtime_job, one job per step, the step blocked for the rollout's 50 ms), and
// its outcome is consumed by a later step, each step group-committed with its two syncs. The
// leases fill the lane to its limit, but the jobs behind them run one at a time, so a pipelined
// run pays the serial mode's rollout time plus about one more step per rollout. Reaching the
// goal needs the lane's jobs executed off the step (a worker pool claiming the pending jobs, the
// step only consuming finished ones and refilling the lane) — not built yet.
//
// A pool of rollout workers of that shape was tried (a leased job run on a worker thread once
// the leasing step commits, the loop waiting on a condition variable, a step folding every job
// that ended): 1.10-1.30 x the in-step execution with one-row chunks, 1.15-1.17 x with chunks of
// eight, still 0.76-0.96 x serial, at a load of 14 to 18. It did not land: a kill between a
// worker's completion and the step that folds it lost that job's "runtime.job.completed" event.
// What it measured stands: the lanes do not fill. With one-row chunks the container never
// served more than one rollout at once in either mode, because an evaluation is one work item
// that leaves the rollout queue while its chunk is leased and comes back when the chunk is
// folded, and a generation's candidates are one grouped evaluation; the lane holds one rollout
// job whatever its limit. Workers pay only once rollout planning can lease several chunks of
// one evaluation (skipping rows already in flight). The rest is the step's CPU (perf record -g
// of lanes-full: malloc and free 32 %, JSON and map work 18 %, SQLite 9.9 %, the kernel 9.9 %),
// which with one rollout in flight adds to each rollout's 50 ms instead of overlapping it.
//
// Usage: bench_async_run_bench [path/to/fake_task_container.py] [scenario...] [--keep]
//   scenarios: small, lanes-full (default: both); --keep leaves the run directories under
//   $TMPDIR/tavro_async_run_bench for a look at their feeds
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "bench_support.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/state/cursor.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

using namespace tavro_optimizer_platform;
using bench::must;
using Clock = std::chrono::steady_clock;

namespace {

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

struct RunFigures {
  double wall = 0;
  std::size_t rollouts = 0;
};

struct Scenario {
  const char* name;
  int train_rows = 4;
  std::uint64_t generations = 3;
  std::uint64_t minibatch = 2;
  std::optional<std::uint64_t> chunk_size;
  std::size_t proposals = 0;  // a generation's proposals; 0: 3, then 2
};

std::vector<Json> proposals_of(const Scenario& scenario) {
  if (scenario.proposals == 0)
    return {Json::array({proposal("You are a helpful assistant. Classify the sentiment."),
                         proposal("Be terse."), proposal("Answer positive or negative.")}),
            Json::array({proposal("Summarize, then classify the sentiment."),
                         proposal("Give one word.")})};
  std::vector<Json> rounds;
  for (std::uint64_t g = 0; g < scenario.generations; ++g) {
    Json round = Json::array();
    for (std::size_t p = 0; p < scenario.proposals; ++p)
      round.push_back(proposal("Classify the sentiment, variant " + std::to_string(g) + "." +
                               std::to_string(p) + "."));
    rounds.push_back(std::move(round));
  }
  return rounds;
}

RunFigures run(const std::filesystem::path& script, const std::filesystem::path& dir,
               const Scenario& scenario, std::optional<GepaPipelineMode> mode) {
  const std::string train_rows = std::to_string(scenario.train_rows);
  auto fake = fakes::FakeTaskContainerProcess::start(
      script, {"--rollout-latency-ms", "50", "--train-rows", train_rows});
  if (!fake) {
    std::fprintf(stderr, "fake container: %s\n", fake.error().c_str());
    std::exit(1);
  }
  const std::string name = mode ? std::string(pipeline_mode_name(*mode)) : "sync_serial";
  TavroOptimizerConfig config = TavroOptimizerConfig::defaults();
  config.run.run_id = std::string("bench-") + scenario.name + "-" + name;
  config.run.output_dir = dir / scenario.name / name;
  config.container.url = (*fake)->url();
  config.candidate.target_modules = {"system_prompt"};
  config.taskset.train_split = "train";
  config.taskset.heldout_split = "heldout";
  config.taskset.train_ids.clear();
  for (int row = 1; row <= scenario.train_rows; ++row)
    config.taskset.train_ids.push_back(fmt::format("train-{:02}", row));
  config.taskset.heldout_ids = {"heldout-01", "heldout-02"};
  config.gepa.task_pools = {.pareto = config.taskset.train_ids,
                            .minibatch = config.taskset.train_ids,
                            .reflection = config.taskset.train_ids,
                            .heldout = config.taskset.heldout_ids};
  config.gepa.max_generations = scenario.generations;
  config.gepa.minibatch_size = scenario.minibatch;
  config.gepa.rollout_chunk_size = scenario.chunk_size;
  config.policy.enabled = false;
  config.cache.mode = CacheConfigMode::Off;
  config.gepa.rollout_submission_mode = "sync";
  config.gepa.pipeline.mode = mode;
  config.gepa.pipeline.workers.rollout = 8;
  config.gepa.pipeline.adaptive_rollout_concurrency.enabled = false;
  auto proposer = tavro_gepa::ScriptedProposer::by_generation(proposals_of(scenario),
                                                              std::chrono::milliseconds(100));
  tavro_gepa::ScopedProposerBackends backends(proposer->backends());
  const auto start = Clock::now();
  must(tavro_gepa::execute_gepa(config));
  RunFigures figures;
  figures.wall = std::chrono::duration<double>(Clock::now() - start).count();
  figures.rollouts = (*fake)->requests_of("/rollout").size();
  return figures;
}

Json partial(std::size_t n) {
  Json rows = Json::array();
  Json scores = Json::array();
  for (int i = 0; i < 8; ++i) {
    rows.push_back("row-" + std::to_string(i));
    scores.push_back(Json{{"example_id", "row-" + std::to_string(i)}, {"reward", 0.5}});
  }
  Json evaluation = {{"stage", "candidate_minibatch"},
                     {"candidate_id", "cand-" + std::to_string(n)},
                     {"candidate_index", n},
                     {"row_ids", rows},
                     {"scores", scores}};
  return Json{{"partial_id", "async:candidate_minibatch:generation_001:proposal_" + std::to_string(n)},
              {"lane", "rollout"},
              {"stage", "candidate_minibatch"},
              {"candidate_ids", Json::array({"cand-" + std::to_string(n)})},
              {"active_evaluation", std::move(evaluation)},
              {"metadata", Json{{"proposal_index", n}}}};
}

double persist_ms(const std::filesystem::path& dir, std::size_t count) {
  using platform_store = tavro_optimizer_platform::workspace::WorkspaceStore;
  platform_store store = must(platform_store::open(dir / ("persist_" + std::to_string(count) + ".sqlite")));
  must(store.connection().execute(
      "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
      "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES ('bench', "
      "'running', '{}', 'off', 'ns', '/out', '/out/run', '/out/run/m.json', "
      "'2026-01-01T00:00:00Z', datetime('now'))"));
  Json state = Json::object();
  Json partials = Json::object();
  for (std::size_t n = 0; n < count; ++n) partials[partial(n)["partial_id"].get<std::string>()] = partial(n);
  state["candidate_partials"] = std::move(partials);
  tavro_gepa::GepaCursor cursor = tavro_gepa::GepaCursor::create("bench");
  cursor.pipeline_state = must(record::from_json<tavro_gepa::GepaAsyncPipelineCursorState>(state));
  tavro_gepa::GepaCursorSave save;
  save.run_id = "bench";
  save.phase = tavro_gepa::GepaCursorPhase::CandidateMinibatch;
  save.status = "planned";
  std::vector<double> samples;
  for (int round = 0; round < 11; ++round) {
    const auto start = Clock::now();
    must(tavro_gepa::save_gepa_cursor(store, cursor, save));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path script = argc > 1 ? argv[1] : default_script();
  std::set<std::string> chosen;
  bool keep = false;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--keep")
      keep = true;
    else
      chosen.insert(argv[i]);
  }
  const auto dir = std::filesystem::temp_directory_path() / "tavro_async_run_bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::setenv("GEPA_HOME", (dir / "home").c_str(), 1);

  const std::vector<Scenario> scenarios = {
      {.name = "small", .chunk_size = std::nullopt},
      {.name = "lanes-full", .train_rows = 8, .generations = 2, .minibatch = 4, .chunk_size = 1,
       .proposals = 8},
  };
  for (const Scenario& scenario : scenarios) {
    if (!chosen.empty() && !chosen.contains(scenario.name)) continue;
    std::printf("%s: %d train rows, %llu generations, minibatch %llu, chunks of %s, "
                "rollouts at 50 ms, 8 rollout workers\n",
                scenario.name, scenario.train_rows,
                static_cast<unsigned long long>(scenario.generations),
                static_cast<unsigned long long>(scenario.minibatch),
                scenario.chunk_size ? std::to_string(*scenario.chunk_size).c_str() : "up to 8");
    // What 8 rollout workers could do with every rollout taking the container's 50 ms.
    constexpr double kIdealRate = 8 / 0.05;
    std::printf("%-16s %10s %10s %14s %10s %10s\n", "mode", "wall s", "rollouts", "rollouts/s",
                "vs serial", "vs ideal");
    double serial_rate = 0;
    for (const auto mode :
         {std::optional<GepaPipelineMode>(), std::optional(GepaPipelineMode::AsyncPipelined),
          std::optional(GepaPipelineMode::Quorvane)}) {
      const RunFigures figures = run(script, dir, scenario, mode);
      const double rate = figures.wall > 0 ? double(figures.rollouts) / figures.wall : 0.0;
      if (!mode) serial_rate = rate;
      std::printf("%-16s %10.3f %10zu %14.2f %9.2fx %9.3fx\n",
                  mode ? std::string(pipeline_mode_name(*mode)).c_str() : "sync_serial",
                  figures.wall, figures.rollouts, rate,
                  serial_rate > 0 ? rate / serial_rate : 0.0, rate / kIdealRate);
    }
    std::printf("\n");
  }
  std::printf("(goals in lanes-full: each pipelined mode at least 0.8x the ideal 8 / 0.05 s = 160 "
              "rollouts/s and at least 4x the serial rate of the same run)\n\n");

  std::printf("cursor save with parked candidate partials\n");
  std::printf("%-10s %10s\n", "partials", "save ms");
  for (std::size_t count : {10u, 100u, 1000u}) std::printf("%-10zu %10.3f\n", count, persist_ms(dir, count));
  std::printf("(median of 11 saves, each compacting the previous checkpoint)\n");
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
