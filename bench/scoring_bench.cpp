// Frontier update and parent selection over registries of 100 and 1,000 evaluated candidates,
// each scored on 200 training examples: the frontier members, the Pareto front of each frontier
// type, a full parent selection (front, draw and metadata), the best training candidate by score
// vectors and the frontier report. Rewards take a few discrete levels, as task rewards do, so
// many candidates tie on many cells.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/scoring/frontier_report.hpp"
#include "tavro_gepa/scoring/parent_selection.hpp"

namespace tp = tavro_optimizer_platform;
using namespace tavro_gepa;

namespace {

constexpr int kExamples = 200;

// The 64-bit finalizer of MurmurHash3, used as a repeatable source of scattered numbers: the same
// input gives the same registry in every run, so timings compare like with like. Zero maps to
// zero, so candidate 0 gets the id "gepa_0" and a reward of 0 on example 0.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb3fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// Builds an objective set with two opposed objectives, quality to be maximized and cost to be
// minimized; only the frontier type varies between benchmarks.
tp::ObjectiveSetRecord objective_set(std::string frontier_type) {
  std::vector<tp::ObjectiveSpec> specs;
  for (const char* name : {"quality", "cost"}) {
    tp::ObjectiveScore score;
    score.objective = name;
    score.source = "container";
    tp::ObjectiveSpec spec = tp::ObjectiveSpec::from_objective_score(score);
    // Set after the spec is derived from the score, so this direction is the one that stands.
    spec.direction = std::string(name) == "cost" ? "minimize" : "maximize";
    specs.push_back(spec);
  }
  return tp::ObjectiveSetRecord::from_specs("quality", frontier_type, specs, {});
}

struct Registry {
  std::vector<CandidateRecord> candidates;
  std::vector<tp::Json> rows;
};

// Builds the registry of a given size on first use and returns the same one afterwards, so
// benchmarks of one size share their data. The references stay valid when another size is added,
// because a `std::map` does not move its elements.
const Registry& registry(std::size_t count) {
  static std::map<std::size_t, Registry> built;
  auto [it, added] = built.try_emplace(count);
  // `try_emplace` inserts an empty registry only if the size is new; otherwise the one already
  // filled is returned.
  if (!added) return it->second;
  Registry& r = it->second;
  for (int e = 0; e < kExamples; ++e) r.rows.push_back({{"task_id", "example_" + std::to_string(e)}});
  for (std::size_t c = 0; c < count; ++c) {
    CandidateRecord candidate;
    candidate.candidate_id = "gepa_" + std::to_string(mix(c) % 1000000000000ULL);
    candidate.source = c == 0 ? "seed" : "reflector:mutation";
    candidate.status = "full_train_evaluated";
    double sum = 0;
    for (int e = 0; e < kExamples; ++e) {
      const std::string example = "example_" + std::to_string(e);
      // Five levels from 0 to 1: a remainder of 3 gives 0.75. With 200 examples a step of 1,000
      // keeps the inputs of candidates apart: candidate 1 uses 1000 to 1199, candidate 2 uses 2000
      // to 2199.
      const double reward = static_cast<double>(mix(c * 1000 + e) % 5) / 4.0;
      // A whole number from 0 to 99. The different multiplier keeps cost from following the reward
      // for every candidate after the first.
      const double cost = static_cast<double>(mix(c * 7919 + e) % 100);
      // The score and the frame below carry the same reward and example id, so code reading either
      // one sees the same result.
      candidate.train_scores.push_back({example, example, reward});
      tp::SensorFrame frame;
      frame.example_id = example;
      frame.task_id = example;
      frame.split = "train";
      frame.evaluation_stage = "candidate_full_train";
      frame.reward = reward;
      frame.objective_scores = {{"quality", reward, "container", std::nullopt, {}},
                                {"cost", cost, "container", std::nullopt, {}}};
      candidate.sensor_frames.push_back(std::move(frame));
      sum += reward;
    }
    // The mean of the 200 rewards, so the aggregate agrees with the per-example scores.
    candidate.train_reward = sum / kExamples;
    r.candidates.push_back(std::move(candidate));
  }
  return r;
}

// Collects the task ids of the training rows, the same ids the frames and scores carry.
std::set<std::string> training_ids(const Registry& r) {
  std::set<std::string> ids;
  for (const auto& row : r.rows) ids.insert(row["task_id"].get<std::string>());
  return ids;
}

void BM_FrontierMembers(benchmark::State& state) {
  // Fetched before the loop, so building the registry on first use is not timed.
  const Registry& r = registry(static_cast<std::size_t>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto members = frontier_members(r.candidates);
    // Kept outside the loop so that the member count can be reported next to the time; a change in
    // it means the result changed, not just the speed.
    size = members.size();
    benchmark::DoNotOptimize(members);
  }
  state.counters["members"] = static_cast<double>(size);
}

// The ids and the objective set are prepared once outside the loop, leaving only the front
// computation in the timing.
void BM_ParetoFront(benchmark::State& state, const char* type) {
  const Registry& r = registry(static_cast<std::size_t>(state.range(0)));
  const auto ids = training_ids(r);
  const auto set = objective_set(type);
  for (auto _ : state) benchmark::DoNotOptimize(candidate_pareto_front(r.candidates, ids, set));
}

void BM_SelectParent(benchmark::State& state) {
  const Registry& r = registry(static_cast<std::size_t>(state.range(0)));
  const auto set = objective_set("per_example");
  GepaCandidateSelectorConfig selector;
  // Raised before each call, so selections run for generations 1, 2, 3 and so on instead of
  // repeating one generation's draw.
  std::uint64_t generation = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(select_proposer_parent_candidate(r.candidates, r.rows, set, selector,
                                                              ++generation, "run_bench", 0));
  }
}

void BM_BestTrainCandidate(benchmark::State& state) {
  const Registry& r = registry(static_cast<std::size_t>(state.range(0)));
  const auto set = objective_set("per_example");
  for (auto _ : state) {
    benchmark::DoNotOptimize(select_best_train_candidate(r.candidates, set, "train", r.rows));
  }
}

void BM_FrontierReport(benchmark::State& state) {
  const Registry& r = registry(static_cast<std::size_t>(state.range(0)));
  // Filled once before the loop, so the timing covers the report alone; index 0, the seed, is
  // named as the best candidate.
  FrontierSnapshotRequest request;
  request.candidates = r.candidates;
  request.train_rows = r.rows;
  request.best_index = 0;
  request.reason = "candidate_accepted";
  for (auto _ : state) benchmark::DoNotOptimize(frontier_snapshot_value(request));
}

}  // namespace

// Each `Arg` is the candidate count that the function reads through `state.range(0)`.
BENCHMARK(BM_FrontierMembers)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
// The second macro argument only names the case in the output; the string after it is passed as
// the frontier type.
BENCHMARK_CAPTURE(BM_ParetoFront, per_example, "per_example")->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParetoFront, per_objective, "per_objective")->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParetoFront, per_example_objective, "per_example_objective")->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectParent)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BestTrainCandidate)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontierReport)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
