// What a service tick costs beside the engine step it makes.
//
// First, a held run: the same run (one run id, a fake task container answering at once and a
// scripted proposer, 36 train and 24 heldout rows) executed three ways, each from an empty
// directory: in process (the blocking loop, one context for the whole run), by one worker that
// keeps the run it holds between its ticks, and by one worker that opens and restores the run at
// every tick (what every tick did before). Prints the CPU time (user and system, this process:
// the fake is a child) of the whole execution per engine step, and each service figure against
// the in-process one. Goal: a kept run at most 1.2 times the in-process step.
//
// Second, the scheduler's own cost against 10, 100 and 1,000 finished requests in the service
// database: an idle tick of a plain slot and of the primary slot (which also does the
// housekeeping), and an engine tick of a held running request whose engine step does nothing.
//
// Usage: bench_service_tick_bench [path/to/fake_task_container.py] [held|idle] [kept|fresh]
//   (kept or fresh: only that service execution of the 10-generation run, for a profile)
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "bench_support.hpp"
#include "fake_run_config.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_gepa_service/scheduling/scheduler.hpp"

namespace {

namespace platform = tavro_optimizer_platform;
using platform::Json;
using platform::TavroOptimizerConfig;
using platform::workspace::RunRequestQueue;
using tavro_gepa_service::KeptRun;
using tavro_gepa_service::TickRequest;
using tavro_gepa_service::TickSettings;

std::filesystem::path bench_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tavro_service_tick_bench_XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  return made;
}

std::filesystem::path default_script() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path().parent_path().parent_path() / "tests" / "fakes" /
         "fake_task_container.py";
}

// CPU seconds (user and system) this process has used so far, all its threads included.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// --- A held run -----------------------------------------------------------------------------

TavroOptimizerConfig run_config(const std::filesystem::path& dir, const std::string& url,
                                int generations) {
  return bench::fake_container_run_config("bench", dir / "runs", url, 36, 24,
                                          static_cast<std::uint64_t>(generations));
}

struct Execution {
  double cpu = 0.0;
  std::uint64_t steps = 0;
  std::string best;
};

Execution in_process(const TavroOptimizerConfig& config) {
  Execution out;
  tavro_gepa::GepaExecutionOptions options;
  options.interrupted = [&out] {
    ++out.steps;
    return false;
  };
  const double start = cpu_seconds();
  auto result = bench::must(tavro_gepa::execute_gepa_with_options(config, std::move(options)));
  out.cpu = cpu_seconds() - start;
  out.best = result.best_candidate.value("candidate_id", "");
  return out;
}

// One worker ticking the run from its claim to its end; `kept` none: a fresh open every tick.
Execution by_worker(const std::filesystem::path& dir, const TavroOptimizerConfig& config,
                    KeptRun* kept) {
  const auto db = dir / "service.sqlite";
  std::string request_id;
  {
    auto store = bench::must(platform::workspace::WorkspaceStore::open(db));
    request_id = bench::must(RunRequestQueue(store).submit_run_config_with_identity(
                                 config, "bench", 0, false, std::nullopt, std::nullopt,
                                 std::nullopt))
                     .request.request_id;
  }
  TickSettings settings;
  settings.db_path = db;
  TickRequest tick;
  tick.worker_id = "bench-slot-01";
  tick.kept_run = kept;
  Execution out;
  const double start = cpu_seconds();
  for (std::uint64_t ticks = 1;; ++ticks) {
    auto outcome = bench::must(tavro_gepa_service::tick_next_unit_inner(settings, tick));
    if (outcome.terminal) {
      out.steps = ticks - 2;  // the claim and the start make no engine step
      break;
    }
  }
  out.cpu = cpu_seconds() - start;
  auto store = bench::must(platform::workspace::WorkspaceStore::open_existing(db));
  out.best = bench::must(RunRequestQueue(store).run_request(request_id)).best_candidate_id.value_or("");
  return out;
}

// `only`: one service execution ("kept" or "fresh") and no ratios.
void held_run(const std::filesystem::path& script, int generations, std::string_view only = {}) {
  auto fake = bench::must([&]() -> platform::Result<std::unique_ptr<platform::fakes::FakeTaskContainerProcess>> {
    auto started = platform::fakes::FakeTaskContainerProcess::start(
        script, {"--train-rows", "36", "--heldout-rows", "24"});
    if (!started) return platform::fail(platform::OptimizerError::Invariant{started.error()});
    return std::move(*started);
  }());
  static const char* kKeywords[] = {"sentiment positive negative", "summary concise",
                                    "extract total currency", "step reason", "topic classify"};
  std::vector<Json> rounds;
  std::string text = "You are a helpful assistant.";
  for (int g = 0; g < generations; ++g) {
    text += std::string(" ") + kKeywords[g % 5] + " v" + std::to_string(g);
    rounds.push_back(Json::array({Json{{"proposal_type", "parent_variation"},
                                       {"rationale", "benchmark"},
                                       {"proposed_payload", {{"system_prompt", text}}}}}));
  }
  auto proposer = tavro_gepa::ScriptedProposer::by_generation(std::move(rounds));
  tavro_gepa::ScopedProposerBackends backends(proposer->backends());

  auto each = [&](const char* name, const std::function<Execution(const std::filesystem::path&,
                                                                   const TavroOptimizerConfig&)>& run) {
    const auto dir = bench_dir();
    ::setenv("GEPA_HOME", (dir / "home").c_str(), 1);
    Execution e = run(dir, run_config(dir, fake->url(), generations));
    std::filesystem::remove_all(dir);
    std::printf("  %-34s %4llu steps, cpu %7.3f s, %6.2f ms per step, best %s\n", name,
                static_cast<unsigned long long>(e.steps), e.cpu, 1000.0 * e.cpu / double(e.steps),
                e.best.c_str());
    std::fflush(stdout);
    return e;
  };
  std::printf("held run: 36 train / 24 heldout rows, %d generations\n", generations);
  if (!only.empty()) {
    KeptRun kept;
    each(only == "kept" ? "one worker, run kept between ticks" : "one worker, run opened every tick",
         [&](const auto& dir, const auto& config) {
           return by_worker(dir, config, only == "kept" ? &kept : nullptr);
         });
    return;
  }
  const Execution local = each("in process", [](const auto&, const auto& config) {
    return in_process(config);
  });
  KeptRun kept;
  const Execution held = each("one worker, run kept between ticks",
                              [&](const auto& dir, const auto& config) {
                                return by_worker(dir, config, &kept);
                              });
  const Execution fresh = each("one worker, run opened every tick",
                               [](const auto& dir, const auto& config) {
                                 return by_worker(dir, config, nullptr);
                               });
  auto per_step = [](const Execution& e) { return e.cpu / double(e.steps); };
  std::printf("  kept tick / in-process step   %.2f (goal: at most 1.2)\n",
              per_step(held) / per_step(local));
  std::printf("  fresh tick / in-process step  %.2f\n", per_step(fresh) / per_step(local));
  std::fflush(stdout);
}

// --- The scheduler's own cost ---------------------------------------------------------------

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

int main(int argc, char** argv) {
  const std::filesystem::path script =
      argc > 1 && std::string(argv[1]).ends_with(".py") ? argv[1] : default_script();
  std::set<std::string> wanted;
  for (int i = 1; i < argc; ++i)
    if (!std::string(argv[i]).ends_with(".py")) wanted.insert(argv[i]);
  if (wanted.contains("kept") || wanted.contains("fresh")) {
    held_run(script, 10, wanted.contains("kept") ? "kept" : "fresh");
    return 0;
  }
  if (wanted.empty() || wanted.contains("held")) {
    held_run(script, 2);
    held_run(script, 10);
  }
  if (wanted.empty() || wanted.contains("idle"))
    for (int historical : {10, 100, 1000}) measure(historical);
  return 0;
}
