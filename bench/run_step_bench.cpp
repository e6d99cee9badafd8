// Per-step overhead of a service step: open the run context, restore the run state and persist
// it once, for runs of 10, 100 and 1,000 candidates with three sensor frames each, with the
// request cache "off" and "readwrite". Prints the median of each phase and how the total grows
// per tenfold step.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/state/ids.hpp"
#include "tavro_optimizer_platform/workspace/candidate_registry_persistence.hpp"

namespace {

namespace platform = tavro_optimizer_platform;
using platform::Json;
using Clock = std::chrono::steady_clock;
using tavro_gepa::CandidateRecord;

// Odd, so `median` picks a real middle sample, the fifth of nine.
constexpr int kRounds = 9;

using bench::must;

// Measured on the steady clock, so a change of the system time cannot distort a phase.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Makes a candidate that depends on nothing but its index. The prompt contains the index, so
// payloads differ, and the id is computed from the payload. The payload must therefore be filled
// first, and the id must exist before the bundle and the frames copy it.
CandidateRecord make_candidate(std::size_t index) {
  CandidateRecord c;
  const std::string prompt = "You are assistant number " + std::to_string(index) + ".";
  c.payload.fields = {{"system_prompt", prompt}};
  c.candidate_id = tavro_gepa::candidate_id(c.payload);
  c.lever_bundle.schema_version = "lever_bundle.v1";
  c.lever_bundle.bundle_id = c.candidate_id;
  c.lever_bundle.values = {{"system_prompt", prompt}};
  c.lever_bundle.mutated_lever_ids = {"system_prompt"};
  // Index 0 plays the seed, which `measure` also records as the best candidate; the others look
  // like accepted proposals.
  c.source = index == 0 ? "seed" : "reflector:frontier_variation";
  c.status = index == 0 ? "registered" : "accepted";
  c.train_reward = 0.5;
  for (int row = 0; row < 3; ++row) {
    const std::string example = "train-" + std::to_string(row);
    c.train_scores.push_back({.example_id = example, .task_id = example, .reward = 0.5});
    platform::SensorFrame f;
    f.schema_version = std::string(platform::kSensorFrameSchema);
    // Joining candidate and example ids keeps frame ids distinct across the registry, as the same
    // three examples recur for every candidate.
    f.sensor_frame_id = c.candidate_id + ":" + example;
    f.candidate_id = c.candidate_id;
    f.example_id = example;
    f.task_id = example;
    f.split = "train";
    f.evaluation_stage = "candidate_full_train";
    f.reward = 0.5;
    f.status = "completed";
    // The total agrees with its parts: 120 + 40 = 160.
    f.usage = Json{{"prompt_tokens", 120}, {"completion_tokens", 40}, {"total_tokens", 160}};
    c.sensor_frames.push_back(std::move(f));
  }
  return c;
}

// The medians of the three phases. The total adds these medians, so it need not equal the median
// of whole steps.
struct Figures {
  double open_ms, restore_ms, persist_ms;
  double total() const { return open_ms + restore_ms + persist_ms; }
};

// Persists a run of the given size once, then times `kRounds` steps that each open, restore and
// persist that same run. Any failed call ends the benchmark through `must`.
Figures measure(const std::filesystem::path& root, std::size_t candidates,
                platform::CacheConfigMode mode) {
  auto config = platform::TavroOptimizerConfig::defaults();
  config.run.run_id = "bench-" + std::to_string(candidates);
  // The run id is the same for both cache modes, so the mode has to be part of the directory to
  // keep their runs apart.
  config.run.output_dir = root / (std::string(platform::cache_mode_text(mode)) + "-" +
                                  std::to_string(candidates));
  config.cache.mode = mode;
  // Fills the container field of the step resources; the benchmark starts no container to answer
  // it.
  auto client = must(platform::ContainerClient::for_url("http://127.0.0.1:9"));
  std::vector<Json> train;
  for (int row = 0; row < 3; ++row) train.push_back(Json{{"task_id", "train-" + std::to_string(row)}});
  const tavro_gepa::GepaStepResources resources{.container_client = client,
                                                .prompt_program = {},
                                                .objective_set = {},
                                                .train_rows = train,
                                                .minibatch_rows = train,
                                                .reflection_rows = train,
                                                .heldout_rows = {},
                                                .rollout_task_id = "bench-task"};
  {
    // The setup has a scope of its own, so its context and state are gone before the first timed
    // round, which must then get the candidates back from what was persisted.
    auto context = must(tavro_gepa::open_gepa_run_context(config, {}));
    auto state = must(tavro_gepa::restore_gepa_run_state(context));
    std::vector<Json> registry;
    for (std::size_t i = 0; i < candidates; ++i) {
      state.candidates.push_back(make_candidate(i));
      // Converted from the stored candidate, so the registry rows and the run state hold the same
      // candidates in the same order.
      registry.push_back(platform::record::to_json(state.candidates.back()));
    }
    state.best_candidate_index = 0;
    must(platform::workspace::persist_candidate_registry(context.workspace, config.run.run_id,
                                                         registry));
    must(tavro_gepa::persist_gepa_run_state(context, state, resources,
                                            tavro_gepa::GepaCursorPhase::GenerationStart,
                                            "completed", std::nullopt, {}));
  }
  std::vector<double> open, restore, persist;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto context = must(tavro_gepa::open_gepa_run_context(config, {}));
    open.push_back(ms_since(start));
    // The clock restarts for each phase, which keeps the sample bookkeeping and the check below
    // out of the figures.
    start = Clock::now();
    auto state = must(tavro_gepa::restore_gepa_run_state(context));
    restore.push_back(ms_since(start));
    // A restore that dropped data would look fast, so the candidate count is checked each round,
    // along with the three frames of the last candidate.
    if (state.candidates.size() != candidates ||
        state.candidates.back().sensor_frames.size() != 3) {
      fprintf(stderr, "restore lost candidates or frames\n");
      std::abort();
    }
    start = Clock::now();
    // Writes back the state just restored, unchanged and at the same cursor phase, so the
    // candidate count stays the same from round to round.
    must(tavro_gepa::persist_gepa_run_state(context, state, resources,
                                            tavro_gepa::GepaCursorPhase::GenerationStart,
                                            "completed", std::nullopt, {}));
    // The context and state are destroyed at the end of the round, after this reading, so closing
    // them is in none of the three phases.
    persist.push_back(ms_since(start));
  }
  return {median(open), median(restore), median(persist)};
}

}  // namespace

int main() {
  const auto root = std::filesystem::temp_directory_path() /
                    ("tavro-run-step-bench-" + std::to_string(::getpid()));
  // The process id keeps concurrent runs apart, but ids are reused, so a directory left under the
  // same name is cleared first.
  std::filesystem::remove_all(root);
  printf("one service step: open + restore + persist (median of %d steps)\n", kRounds);
  printf("%-10s %10s %10s %10s %10s %10s %8s\n", "cache", "candidates", "open ms",
         "restore ms", "persist ms", "total ms", "growth");
  for (auto mode : {platform::CacheConfigMode::Off, platform::CacheConfigMode::Readwrite}) {
    // Reset for each cache mode, so the first row of a mode prints "-" instead of a ratio against
    // the other mode's last row.
    double previous = 0;
    for (std::size_t candidates : {10u, 100u, 1000u}) {
      const Figures f = measure(root, candidates, mode);
      char growth[32] = "-";
      // Growth compares totals of neighbouring sizes: 12 ms after 5 ms prints x2.4, where cost in
      // proportion to the candidates would print about x10.
      if (previous > 0) snprintf(growth, sizeof growth, "x%.1f", f.total() / previous);
      printf("%-10s %10zu %10.2f %10.2f %10.2f %10.2f %8s\n",
             std::string(platform::cache_mode_text(mode)).c_str(), candidates, f.open_ms,
             f.restore_ms, f.persist_ms, f.total(), growth);
      previous = f.total();
    }
  }
  std::error_code ignored;
  // The overload with an error code does not throw for a file system error, so a failed cleanup
  // cannot spoil a finished benchmark.
  std::filesystem::remove_all(root, ignored);
  return 0;
}
