// Workspace read-model figures for one run with 1,000 candidates and 20,000 sensor frames: the
// status document (read alone, and with its health refresh), and the views that list the
// run's frames, candidates and seed rewards (stored, and derived from the frames).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_status.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"
#include "tavro_optimizer_platform/workspace/seed_rewards.hpp"

namespace {

using namespace tavro_optimizer_platform;
using namespace tavro_optimizer_platform::workspace;

// One run with 1,000 candidates of 20 frames each gives 20,000 frame rows. The same two constants
// feed the item counts of the view benchmarks below, so the reported rates follow when the size is
// changed.
constexpr int kCandidates = 1000;
constexpr int kFramesPerCandidate = 20;

// Unwraps a result or ends the process, so a failed setup step or read can't be timed as if it had
// worked. The result is taken by value and its content moved out, which spares a copy of large
// documents inside the timed loops.
template <typename T>
T must(Result<T> value) {
  if (!value) {
    std::fprintf(stderr, "%s\n", value.error().to_string().c_str());
    std::abort();
  }
  return std::move(*value);
}

// Overload resolution prefers this non-template form for Result<void>, which has no value to move
// out.
void must(Result<void> done) {
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().to_string().c_str());
    std::abort();
  }
}

// The static makes the directory on the first call and hands the same path to every later one,
// which is what lets the benchmarks share the built files within one process.
std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = bench::make_temp_dir("tavro_read_models_bench");
  return dir;
}

// Builds a frame from its two indexes alone, so each build of the database has the same content.
// Frame ids combine both indexes and stay unique, while example ids repeat across candidates.
// Rewards lie between 0.00 and 0.99: candidate 3, example 10 gives (93 + 10) % 100 = 3, so 0.03.
// Even examples are minibatch frames and odd ones full_train, ten of each per candidate.
SensorFrame make_frame(int candidate, int example) {
  SensorFrame f;
  f.schema_version = std::string(kSensorFrameSchema);
  f.sensor_frame_id = "frame_" + std::to_string(candidate) + "_" + std::to_string(example);
  f.candidate_id = "cand_" + std::to_string(candidate);
  f.example_id = "ex_" + std::to_string(example);
  f.task_id = "task_" + std::to_string(example);
  f.split = "train";
  f.evaluation_stage = example % 2 == 0 ? "minibatch" : "full_train";
  f.reward = static_cast<double>((candidate * 31 + example) % 100) / 100.0;
  f.status = "completed";
  f.usage = Json::object();
  return f;
}

// Built once: one run, its candidates, frames, and (when `seed_rewards`) their seed rewards.
std::filesystem::path workspace(bool seed_rewards) {
  // The two variants live in separate files because the derived benchmark deletes rows that the
  // stored one has to find.
  const auto path = bench_dir() / (seed_rewards ? "stored.sqlite" : "derived.sqlite");
  // The benchmark library may call a benchmark function several times while it settles the
  // iteration count. A file that is already there is reused, so the inserts run once per variant.
  if (std::filesystem::exists(path)) return path;
  auto store = must(WorkspaceStore::open(path));
  SqliteConnection& db = store.connection();
  // One transaction covers all the inserts. Without it SQLite would commit after every statement,
  // and filling 21,000 rows would take far longer. Immediate takes the write lock at the start
  // rather than at the first insert.
  auto tx = must(SqliteTransaction::begin(db, SqliteTransactionKind::Immediate));
  must(db.execute(
      "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
      "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES ('run', "
      "'rollout_running', '{}', 'off', 'ns', '/o', '/o/r', '/o/r/m', 't', 't')"));
  // Both inserts are prepared once and rebound for each row, so the SQL is not parsed thousands of
  // times.
  auto candidate = must(db.prepare(
      "INSERT INTO candidates (run_id, candidate_id, source, status, payload_json, "
      "lever_bundle_json, train_reward, record_json, updated_at) VALUES ('run', ?1, 'seed', "
      "'accepted', '{}', '{}', ?2, ?3, '2026-01-01T00:00:00Z')"));
  auto frame = must(db.prepare(
      "INSERT INTO sensor_frames (run_id, sensor_frame_id, candidate_id, example_id, task_id, "
      "split, evaluation_stage, reward, status, usage_json, frame_json, updated_at) VALUES "
      "('run', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '{}', ?9, 't')"));
  for (int c = 0; c < kCandidates; ++c) {
    const std::string id = "cand_" + std::to_string(c);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the binds. On the first pass it has nothing to undo.
    must(candidate.reset());
    must(candidate.bind(1, id));
    // Spreads the rewards over 0 up to 96/97, repeating after 97 candidates: candidate 100 gets
    // 3/97, about 0.031. The value is not computed from the candidate's frames.
    must(candidate.bind(2, static_cast<double>(c % 97) / 97.0));
    must(candidate.bind(3, write_canonical(Json{{"candidate_id", id}})));
    must(candidate.run());
    for (int e = 0; e < kFramesPerCandidate; ++e) {
      const SensorFrame f = make_frame(c, e);
      must(frame.reset());
      must(frame.bind(1, f.sensor_frame_id));
      must(frame.bind(2, f.candidate_id));
      must(frame.bind(3, f.example_id));
      must(frame.bind(4, f.task_id));
      must(frame.bind(5, f.split));
      must(frame.bind(6, f.evaluation_stage));
      must(frame.bind(7, f.reward));
      must(frame.bind(8, f.status));
      // The whole frame is stored as JSON beside the columns bound above, and both come from the
      // same object, so they agree.
      must(frame.bind(9, write_canonical(record::to_json(f))));
      must(frame.run());
      // Goes through the same connection, so these rows belong to the open transaction and are
      // committed together with their frames.
      if (seed_rewards) must(upsert_candidate_seed_reward_conn(db, "run", f));
    }
  }
  must(tx.commit());
  return path;
}

void BM_StatusDocumentRead(benchmark::State& state) {
  // Building and opening the database happen before the loop, so the timing covers the reads
  // alone. The other benchmarks here keep to the same order.
  auto store = must(WorkspaceStore::open(workspace(true)));
  // DoNotOptimize keeps the compiler from dropping a result that nothing else uses.
  for (auto _ : state) benchmark::DoNotOptimize(must(read_workspace_status(store)));
}
BENCHMARK(BM_StatusDocumentRead)->Unit(benchmark::kMillisecond);

void BM_StatusWithHealthRefresh(benchmark::State& state) {
  auto store = must(WorkspaceStore::open(workspace(true)));
  // A default-constructed recovery record is passed in, as this benchmark sets up no run request
  // queue.
  const RunRequestRecovery no_queue;
  for (auto _ : state) benchmark::DoNotOptimize(must(status(store, no_queue)));
}
BENCHMARK(BM_StatusWithHealthRefresh)->Unit(benchmark::kMillisecond);

void BM_ViewSensorFrames(benchmark::State& state) {
  auto store = must(WorkspaceStore::open(workspace(true)));
  WorkspaceView view(store);
  for (auto _ : state) benchmark::DoNotOptimize(must(view.sensor_frames("run")));
  // Counts rows rather than calls: each iteration adds 20,000 items, so the reported rate is
  // frames per second.
  state.SetItemsProcessed(state.iterations() * kCandidates * kFramesPerCandidate);
}
BENCHMARK(BM_ViewSensorFrames)->Unit(benchmark::kMillisecond);

void BM_ViewCandidates(benchmark::State& state) {
  auto store = must(WorkspaceStore::open(workspace(true)));
  WorkspaceView view(store);
  for (auto _ : state) benchmark::DoNotOptimize(must(view.candidate_records("run")));
  state.SetItemsProcessed(state.iterations() * kCandidates);
}
BENCHMARK(BM_ViewCandidates)->Unit(benchmark::kMillisecond);

void BM_ViewSeedRewardsStored(benchmark::State& state) {
  auto store = must(WorkspaceStore::open(workspace(true)));
  WorkspaceView view(store);
  for (auto _ : state) benchmark::DoNotOptimize(must(view.candidate_seed_reward_records("run")));
  state.SetItemsProcessed(state.iterations() * kCandidates * kFramesPerCandidate);
}
BENCHMARK(BM_ViewSeedRewardsStored)->Unit(benchmark::kMillisecond);

// The opening backfill fills the seed rewards of a file; removing them afterwards leaves the
// view to derive them from the frames.
void BM_ViewSeedRewardsDerived(benchmark::State& state) {
  auto store = must(WorkspaceStore::open(workspace(false)));
  // Has to come after the open, which would fill the table again. A repeated call of this function
  // opens the file anew and therefore deletes anew, still ahead of the timed loop.
  must(store.connection().execute("DELETE FROM candidate_seed_rewards"));
  WorkspaceView view(store);
  for (auto _ : state) benchmark::DoNotOptimize(must(view.candidate_seed_reward_records("run")));
  state.SetItemsProcessed(state.iterations() * kCandidates * kFramesPerCandidate);
}
BENCHMARK(BM_ViewSeedRewardsDerived)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main and the library's command-line flags. With a filter, the first selected benchmark
// that needs a database file is the one that builds it.
BENCHMARK_MAIN();
