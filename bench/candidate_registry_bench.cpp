// Candidate registry projection: latency of one `persist_candidate_registry` call over n
// full-train candidates (one scored frame each) already stored once, as the engine's finalization
// re-projects a registry. Every call rewrites all candidate rows and rebuilds n score vectors,
// n x (n - 1) Pareto comparisons and the frontier; "rows_per_call" counts the rows SQLite
// changed in one call.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"
#include "tavro_optimizer_platform/workspace/candidate_registry_persistence.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/run_lifecycle.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace {

using namespace tavro_optimizer_platform;
using workspace::WorkspaceStore;

std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = bench::make_temp_dir("tavro_registry_bench");
  return dir;
}

void must(const Result<void>& done) {
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().to_string().c_str());
    std::abort();
  }
}

const ObjectiveScore kScore{"score", 0.0, "container", std::nullopt, {}};

// A candidate with one scored full-train frame: the seed's when it has no parent.
Json scored_candidate(const std::string& id, const std::string& frame_id, double reward,
                      bool seed, const std::string& label) {
  SensorFrame f;
  f.schema_version = std::string(kSensorFrameSchema);
  f.sensor_frame_id = frame_id;
  f.candidate_id = id;
  f.example_id = "ex-1";
  f.task_id = "task-1";
  f.split = "train";
  f.evaluation_stage = seed ? "seed_full_train" : "candidate_full_train";
  f.reward = reward;
  f.status = "completed";
  f.usage = Json{{"prompt_tokens", 100}};
  ObjectiveScore score = kScore;
  score.value = f.reward;
  f.objective_scores.push_back(score);
  return Json{{"candidate_id", id},
              {"parent_id", seed ? Json() : Json("cand-0")},
              {"source", seed ? "seed" : "proposer"},
              {"status", "accepted"},
              {"payload", {{"prompt", "variant " + label}}},
              {"lever_bundle", Json::object()},
              {"train_reward", f.reward},
              {"sensor_frames", Json::array({record::to_json(f)})}};
}

std::vector<Json> registry(int n) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i)
    out.push_back(scored_candidate("cand-" + std::to_string(i), "frame-" + std::to_string(i),
                                   static_cast<double>(i % 7) / 7.0, i == 0, std::to_string(i)));
  return out;
}

// A store of its own under `name` holding run-1, started, with the benchmarks' objective set.
WorkspaceStore started_store(const std::string& name) {
  auto opened = WorkspaceStore::open(bench_dir() / (name + ".sqlite"));
  if (!opened) std::abort();
  WorkspaceStore store = std::move(*opened);
  must(workspace::record_optimization_run_started(store, "run-1", "created", Json::object(),
                                                  "off", "gepa:run-1", "/out", "/out/run-1",
                                                  "/out/run-1/result_manifest.json"));
  must(workspace::record_objective_set(
      store, "run-1",
      ObjectiveSetRecord::from_specs("score", "pareto",
                                     {ObjectiveSpec::from_objective_score(kScore)}, {})));
  return store;
}

void BM_PersistCandidateRegistry(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  WorkspaceStore store = started_store("registry_" + std::to_string(n));
  const auto candidates = registry(n);
  must(workspace::persist_candidate_registry(store, "run-1", candidates));

  std::int64_t rows = 0;
  for (auto _ : state) {
    const auto before = sqlite3_total_changes64(store.connection().handle());
    must(workspace::persist_candidate_registry(store, "run-1", candidates));
    rows = sqlite3_total_changes64(store.connection().handle()) - before;
  }
  state.counters["candidates"] = n;
  state.counters["pareto_pairs"] = static_cast<double>(n) * (n - 1);
  state.counters["rows_per_call"] = static_cast<double>(rows);
}

BENCHMARK(BM_PersistCandidateRegistry)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

// One candidate's full-train score changing among n stored candidates, as a finished evaluation
// changes it during a run: each call rewrites that candidate's vector and its 2 x (n - 1)
// comparisons, the part of a call that grows with the run.
void BM_RescoreOneCandidate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  WorkspaceStore store = started_store("rescore_" + std::to_string(n));
  const auto all = registry(n);
  must(workspace::persist_candidate_registry(store, "run-1", all));
  // The rescored candidate alone, at one of two scores in turn.
  std::vector<Json> scored[2] = {{all[1]}, {all[1]}};
  for (int k = 0; k < 2; ++k) {
    Json& frame = scored[k][0]["sensor_frames"][0];
    frame["reward"] = 0.25 + 0.5 * k;
    frame["objective_scores"][0]["value"] = 0.25 + 0.5 * k;
  }
  std::int64_t rows = 0;
  int turn = 0;
  for (auto _ : state) {
    const auto before = sqlite3_total_changes64(store.connection().handle());
    must(workspace::persist_candidate_registry(store, "run-1", scored[turn]));
    rows = sqlite3_total_changes64(store.connection().handle()) - before;
    turn ^= 1;
  }
  state.counters["candidates"] = n;
  state.counters["rows_per_call"] = static_cast<double>(rows);
}

BENCHMARK(BM_RescoreOneCandidate)->Arg(50)->Arg(200)->Arg(800)->Unit(benchmark::kMillisecond);

// A new candidate at the best score among n stored ones, as a run's full-train finish adds one:
// each call inserts its vector and 2 x n comparisons and places it in the best-train frontier
// among the candidates tied there, moving the ranks after its own. The store grows by a
// candidate a call, from n.
void BM_NewCandidateAtTheBest(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // A store of its own for each run of the case: each one adds candidates to it.
  static int runs = 0;
  WorkspaceStore store =
      started_store("new_at_best_" + std::to_string(n) + "_" + std::to_string(runs++));
  must(workspace::persist_candidate_registry(store, "run-1", registry(n)));
  // The best stored score is 6/7 (every seventh candidate); new ones take it with an id that
  // sorts after cand-1's and ahead of most of the others.
  int added = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    const std::string id = "cand-1_new_" + std::to_string(added++);
    const Json next = scored_candidate(id, "frame-" + id, 6.0 / 7.0, false, id);
    const auto before = sqlite3_total_changes64(store.connection().handle());
    must(workspace::persist_candidate_registry(store, "run-1", std::vector<Json>{next}));
    rows = sqlite3_total_changes64(store.connection().handle()) - before;
  }
  state.counters["candidates"] = n;
  state.counters["rows_per_call"] = static_cast<double>(rows);
}

BENCHMARK(BM_NewCandidateAtTheBest)->Arg(200)->Arg(800)->Unit(benchmark::kMillisecond);

// A new candidate above the best score among n stored ones, as a run's full-train finish adds
// one that improves on every other: each call inserts its vector and 2 x n comparisons, and the
// best-train frontier becomes its cell alone. The store grows by a candidate a call, from n.
void BM_NewCandidateAboveTheBest(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  static int runs = 0;
  WorkspaceStore store =
      started_store("new_above_best_" + std::to_string(n) + "_" + std::to_string(runs++));
  must(workspace::persist_candidate_registry(store, "run-1", registry(n)));
  int added = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    const std::string id = "cand-1_best_" + std::to_string(added);
    // Every score stored so far is at most 1; each new one is above the one before.
    const Json next = scored_candidate(id, "frame-" + id, 1.0 + 1e-3 * ++added, false, id);
    const auto before = sqlite3_total_changes64(store.connection().handle());
    must(workspace::persist_candidate_registry(store, "run-1", std::vector<Json>{next}));
    rows = sqlite3_total_changes64(store.connection().handle()) - before;
  }
  state.counters["candidates"] = n;
  state.counters["rows_per_call"] = static_cast<double>(rows);
}

BENCHMARK(BM_NewCandidateAboveTheBest)->Arg(200)->Arg(800)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(bench_dir(), ignored);
  return 0;
}
