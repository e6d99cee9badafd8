// Terminal progress rendering: events rendered per second over the events of a recorded serial
// run (lines only, and written to /dev/null), then the same serial run against the fake task
// container with terminal output off and on (the lines going to /dev/null), with the
// renderer's share of the run. Prints its figures; asserts nothing.
//
// Usage: bench_terminal_render_bench [path/to/fake_task_container.py]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "bench_support.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_optimizer_platform/terminal/renderer.hpp"

using namespace tavro_optimizer_platform;
using bench::must;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Goes up from the running executable, so the binary has to sit three directories below the source
// root: /src/a/b/c/bench gives /src. If the link can't be read, the path is empty and the fixtures
// are looked up relative to the working directory.
fs::path source_root() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec)
      .parent_path()
      .parent_path()
      .parent_path()
      .parent_path();
}

// One line of an event feed. `fields` is a null value when the line had none.
struct Event {
  std::string type;
  std::string message;
  Json fields;
};

// Reads one JSON object per line and skips lines that don't parse or aren't objects. A file that
// can't be opened yields an empty list, not an error, so callers have to check for that
// themselves.
std::vector<Event> read_feed(const fs::path& path) {
  std::vector<Event> events;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto value = parse_json(line);
    if (!value || !value->is_object()) continue;
    events.push_back({value->value("type", "event"), value->value("message", ""),
                      value->contains("fields") ? (*value)["fields"] : Json()});
  }
  return events;
}

// User plus system time of this process, all its threads included. The fake container runs as a
// process of its own, so its work isn't counted.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Seconds per event over `rounds` passes of the feed.
double render_rate(const std::vector<Event>& events, bool write, int rounds) {
  // The renderer gets a stream of its own, so these passes leave standard output alone.
  std::FILE* sink = std::fopen("/dev/null", "w");
  event_visualization::TerminalRenderer renderer(sink);
  std::size_t lines = 0;
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const Event& e : events) {
      // `render` formats and writes, while `lines_for` just returns the lines; the gap between the
      // two rates is the cost of writing.
      if (write)
        renderer.render("bench", e.type, e.message, e.fields);
      else
        lines += renderer.lines_for("bench", e.type, e.message, e.fields).size();
    }
  // The clock is read before the stream is closed, so output still buffered at that point isn't
  // part of the figure.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::fclose(sink);
  if (lines == 42) std::printf(" ");  // keeps the unwritten lines from being optimised away
  // With 50 events and 200 rounds, 0.05 s is divided by 10,000 and gives 5 microseconds per event.
  // The feed must not be empty, which main checks before the first call.
  return seconds / double(rounds * events.size());
}

Json proposal(std::string text) {
  return Json{{"proposal_type", "parent_variation"},
              {"rationale", "benchmark"},
              {"proposed_payload", {{"system_prompt", std::move(text)}}}};
}

// Figures of one run: wall and CPU time in seconds, and the number of events read back from its
// feed file.
struct RunFigures {
  double wall = 0.0;
  double cpu = 0.0;
  std::size_t events = 0;
};

// Runs one optimization in this process and measures it. The two calls in main pass the same url
// and directory and differ in the run id and the terminal switch in the environment, so their
// figures can be compared.
RunFigures serial_run(const std::string& url, const fs::path& dir, const std::string& run_id) {
  TavroOptimizerConfig config = TavroOptimizerConfig::defaults();
  config.run.run_id = run_id;
  config.run.output_dir = dir / "runs";
  config.container.url = url;
  config.candidate.target_modules = {"system_prompt"};
  config.taskset.train_split = "train";
  config.taskset.heldout_split = "heldout";
  config.taskset.train_ids = {"train-01", "train-02", "train-03", "train-04"};
  config.taskset.heldout_ids = {"heldout-01", "heldout-02"};
  // The pareto, minibatch and reflection pools share the same four training tasks; the two
  // held-out tasks stay in a pool of their own.
  config.gepa.task_pools = {.pareto = config.taskset.train_ids,
                            .minibatch = config.taskset.train_ids,
                            .reflection = config.taskset.train_ids,
                            .heldout = config.taskset.heldout_ids};
  config.gepa.max_generations = 2;
  config.gepa.minibatch_size = 2;
  config.policy.enabled = false;
  config.cache.mode = CacheConfigMode::Off;
  config.gepa.rollout_submission_mode = "sync";
  // The outer list has one entry per generation, so its length goes with `max_generations` above.
  // The 100 ms delay gives the proposer a fixed share of the run's wall time.
  auto proposer = tavro_gepa::ScriptedProposer::by_generation(
      {Json::array({proposal("Classify the sentiment as positive or negative.")}),
       Json::array({proposal("Be terse.")})},
      std::chrono::milliseconds(100));
  // Declared after `proposer`, so it is destroyed first, and both stay alive across the run below.
  tavro_gepa::ScopedProposerBackends backends(proposer->backends());
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  auto result = must(tavro_gepa::execute_gepa(config));
  // A braced list is evaluated from left to right: wall time, then CPU time, then the feed.
  // Reading the feed back therefore counts towards neither time.
  RunFigures figures{std::chrono::duration<double>(Clock::now() - start).count(),
                     cpu_seconds() - cpu_start, read_feed(result.event_feed_path).size()};
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Event> events =
      read_feed(source_root() / "tests/fixtures/terminal/recorded_feed.jsonl");
  // Without events the rates below would divide by zero.
  if (events.empty()) {
    std::fprintf(stderr, "terminal_render_bench: no recorded feed\n");
    return 1;
  }
  ::setenv("NO_COLOR", "1", 1);
  const double lines_only = render_rate(events, false, 200);
  const double written = render_rate(events, true, 200);
  ::setenv("TAVRO_OPTIMIZERS_TERMINAL_DETAIL", "debug", 1);
  // Each call builds a new renderer, so the detail setting is in place before this one exists. It
  // is unset again afterwards, so the serial runs go without it.
  const double detailed = render_rate(events, true, 200);
  ::unsetenv("TAVRO_OPTIMIZERS_TERMINAL_DETAIL");
  std::printf("terminal rendering over a recorded serial run (%zu events)\n", events.size());
  // `render_rate` returns seconds per event, so the inverse is the rate: 5 microseconds become
  // 200,000 events per second.
  std::printf("  lines only           %10.0f events/s\n", 1.0 / lines_only);
  std::printf("  written (/dev/null)  %10.0f events/s\n", 1.0 / written);
  std::printf("  written, all detail  %10.0f events/s\n", 1.0 / detailed);

  const fs::path script =
      argc > 1 ? fs::path(argv[1]) : source_root() / "tests/fakes/fake_task_container.py";
  auto fake =
      fakes::FakeTaskContainerProcess::start(script.string(), {"--rollout-latency-ms", "20"});
  if (!fake) {
    std::fprintf(stderr, "fake container: %s\n", fake.error().c_str());
    return 1;
  }
  // The process id keeps benchmarks running side by side apart; the removal below clears what an
  // earlier process with the same id may have left.
  const fs::path dir =
      fs::temp_directory_path() / ("tavro_terminal_render_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ::setenv("GEPA_HOME", (dir / "home").c_str(), 1);
  ::unsetenv("TAVRO_OPTIMIZERS_TERMINAL");
  const RunFigures off = serial_run((*fake)->url(), dir, "terminal-off");
  // The progress lines go to /dev/null; the figures below go to standard error.
  std::fflush(stdout);
  // Keeps a second descriptor on the real standard output, because freopen closes the old target
  // of the stream.
  const int saved = ::dup(STDOUT_FILENO);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  ::setenv("TAVRO_OPTIMIZERS_TERMINAL", "1", 1);
  const RunFigures on = serial_run((*fake)->url(), dir, "terminal-on");
  ::unsetenv("TAVRO_OPTIMIZERS_TERMINAL");
  // Progress lines still in the buffer have to go out while the stream points to /dev/null.
  // Flushed after the dup2 below, they would appear on the real output.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // This is an estimate, not a measurement: the run's event count times the cost per event from
  // the recorded feed without the debug detail. For example, 100 events at 5 microseconds make 0.5
  // ms, or 0.025% of a 2 s run.
  const double renderer_seconds = double(on.events) * written;
  std::fprintf(stderr, "serial run, 2 generations, rollouts at 20 ms, proposer at 100 ms\n");
  std::fprintf(stderr, "  switch off           wall %.3f s, cpu %.3f s, %zu events\n", off.wall,
               off.cpu, off.events);
  std::fprintf(stderr, "  switch on            wall %.3f s, cpu %.3f s, %zu events\n", on.wall,
               on.cpu, on.events);
  std::fprintf(stderr, "  wall difference      %+.2f%% (noise of the peers included)\n",
               100.0 * (on.wall - off.wall) / off.wall);
  std::fprintf(stderr, "  renderer's own time  %.3f ms = %.4f%% of the run (goal: within 1%%)\n",
               renderer_seconds * 1e3, 100.0 * renderer_seconds / on.wall);
  fs::remove_all(dir);
  return 0;
}
