// Workspace store figures: opening an existing workspace by the number of stored frames,
// storing a run cursor checkpoint with the compaction of its predecessor by cursor size, and
// job claims per second from one and from four threads.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "bench_support.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace {

using namespace tavro_optimizer_platform;
using workspace::WorkspaceStore;

// The directory is made on the first call and shared by all the benchmarks here; main removes it
// at the end.
std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = bench::make_temp_dir("tavro_workspace_bench");
  return dir;
}

// Used for the fixtures, where a workspace that can't be opened leaves nothing to measure, so the
// process aborts. The timed code opens its stores directly and reports a failure through the
// benchmark state.
WorkspaceStore must_open(const std::filesystem::path& path) {
  auto store = WorkspaceStore::open(path);
  if (!store) {
    fprintf(stderr, "open %s: %s\n", path.c_str(), store.error().to_string().c_str());
    std::abort();
  }
  return std::move(*store);
}

void must(Result<void> done) {
  if (!done) {
    fprintf(stderr, "%s\n", done.error().to_string().c_str());
    std::abort();
  }
}

// The fixtures and benchmarks here all refer to the id run-1. With OR IGNORE, a second call on the
// same workspace leaves the existing row as it is.
void insert_run(WorkspaceStore& store) {
  must(store.connection().execute(
      "INSERT OR IGNORE INTO optimization_runs (run_id, state, config_json, cache_mode, "
      "cache_namespace, output_dir, run_dir, manifest_path, started_at, updated_at) VALUES "
      "('run-1', 'running', '{}', 'off', 'ns', '/o', '/o/r', '/o/r/m', 't', 't')"));
}

// A workspace holding `frames` sensor frames (with their seed rewards), made once per size.
std::filesystem::path workspace_with_frames(int frames) {
  const auto path = bench_dir() / ("frames_" + std::to_string(frames) + ".sqlite");
  // Google Benchmark may call a benchmark function several times while it settles the iteration
  // count, and the file is then reused. A half-filled one isn't picked up, since a failed insert
  // aborts the process and each process has its own directory.
  if (std::filesystem::exists(path)) return path;
  auto store = must_open(path);
  insert_run(store);
  must(store.connection().execute(
      "INSERT INTO candidates (run_id, candidate_id, source, status, payload_json, "
      "lever_bundle_json, record_json, updated_at) VALUES ('run-1', 'cand-1', 'seed', 'ok', "
      "'{}', '{}', '{}', 't')"));
  // All the frames go in under one transaction; with 50,000 of them, a commit per row would
  // dominate the set-up.
  auto transaction = SqliteTransaction::begin(store.connection());
  auto statement = store.connection().prepare(
      "INSERT INTO sensor_frames (run_id, sensor_frame_id, candidate_id, example_id, task_id, "
      "split, evaluation_stage, reward, status, usage_json, frame_json, updated_at) VALUES "
      "('run-1', ?1, 'cand-1', ?2, ?2, 'train', 'minibatch', 0.5, 'completed', '{}', ?3, 't')");
  for (int i = 0; i < frames; ++i) {
    const std::string id = "frame-" + std::to_string(i);
    const std::string task = "task-" + std::to_string(i);
    // The document repeats the values of the row's columns, so a change to one of them has to be
    // made in both places. The example id and the task id are the same string, bound once as ?2.
    Json frame{{"schema_version", "sensor_frame.v1"},
               {"sensor_frame_id", id},
               {"candidate_id", "cand-1"},
               {"example_id", task},
               {"task_id", task},
               {"split", "train"},
               {"evaluation_stage", "minibatch"},
               {"reward", 0.5},
               {"status", "completed"},
               {"usage", Json::object()}};
    must(statement->bind(1, id));
    must(statement->bind(2, task));
    must(statement->bind(3, write_canonical(frame)));
    must(statement->run());
    // The reset lets the next pass bind new values to the same prepared statement.
    must(statement->reset());
  }
  // The frames are committed before the backfill below reads them. Running it here keeps that
  // one-time work out of the timed opens.
  must(transaction->commit());
  // The first open after the frames were written backfills their seed rewards.
  auto backfilled = store.backfill_candidate_seed_rewards();
  if (!backfilled) std::abort();
  return path;
}

void BM_OpenExistingWorkspace(benchmark::State& state) {
  const auto path = workspace_with_frames(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The store is destroyed at the end of each pass, so the figure covers opening and closing.
    auto store = WorkspaceStore::open_existing(path);
    if (!store) state.SkipWithError(store.error().to_string().c_str());
    benchmark::DoNotOptimize(store);
  }
  state.SetLabel(std::to_string(state.range(0)) + " frames");
}
// The case with 0 frames still has the run and candidate rows, and gives the base cost of an open
// to compare the larger sizes with.
BENCHMARK(BM_OpenExistingWorkspace)->Arg(0)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

// A cursor document of about `bytes` bytes of compact JSON.
Json cursor_of_size(std::size_t bytes) {
  // Each entry counts as 1,003 bytes: 1,000 characters, two quotes and a comma. For 1,048,576
  // bytes the loop adds 1,046 entries, so the result goes over the size by less than one entry,
  // apart from the small wrapper. A size of 0 gives an empty list.
  Json entries = Json::array();
  const std::string filler(1000, 'x');
  for (std::size_t written = 0; written < bytes; written += filler.size() + 3)
    entries.push_back(filler);
  return Json{{"schema_version", "gepa_cursor.v1"}, {"entries", std::move(entries)}};
}

void BM_CheckpointWithCompaction(benchmark::State& state) {
  const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
  const auto path = bench_dir() / ("checkpoints_" + std::to_string(megabytes) + ".sqlite");
  // The sequence numbers start again at 1 on each call, so the database has to start empty too.
  std::filesystem::remove(path);
  auto store = must_open(path);
  insert_run(store);
  // The shift turns the argument into MiB: 10 becomes 10,485,760 bytes.
  const Json snapshot = cursor_of_size(megabytes << 20);
  std::uint64_t sequence = 0;
  // Each record gets its own copy of the snapshot, since the input is moved into the record.
  auto record_at = [&](std::uint64_t n) {
    checkpoints::CheckpointRecordInput input;
    input.sequence_number = n;
    input.checkpoint_kind = "gepa_cursor";
    input.status = "running";
    input.run_state = "proposing";
    input.snapshot = snapshot;
    return checkpoints::CheckpointRecord::from_input(std::move(input));
  };
  // The first checkpoint is stored untimed so that each timed call has a predecessor to compact.
  // With five iterations, the timed ones carry the numbers 2 to 6.
  must(store.record_checkpoint_compacting_previous("run-1", record_at(++sequence)));
  for (auto _ : state) {
    // Copying the snapshot and building the record are left out of the time; for a 50 MB cursor
    // they would weigh on the figure.
    state.PauseTiming();
    auto record = record_at(++sequence);
    state.ResumeTiming();
    must(store.record_checkpoint_compacting_previous("run-1", record));
  }
  // Counts the nominal size of the new cursor once per iteration: five rounds at 10 MB give
  // 52,428,800 bytes. The rewrite of the predecessor adds time but no bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (megabytes << 20)));
  state.SetLabel(std::to_string(megabytes) + " MB cursor");
}
// A fixed count bounds the number of large cursors written per size, where a time-based count
// would vary with the machine.
BENCHMARK(BM_CheckpointWithCompaction)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Sizes the queue and sets the iterations below. Google Benchmark counts iterations per thread, so
// four threads claim 1,600 jobs, exactly as many as `queue_workspace` stores for them; the two
// uses have to stay in step.
constexpr int kClaimsPerThread = 400;

std::filesystem::path queue_workspace(int threads) {
  const auto path = bench_dir() / ("queue_" + std::to_string(threads) + ".sqlite");
  std::filesystem::remove(path);
  auto store = must_open(path);
  insert_run(store);
  auto transaction = SqliteTransaction::begin(store.connection());
  for (int i = 0; i < threads * kClaimsPerThread; ++i) {
    // The ids run from job-0 upwards without gaps, because the claiming threads build the same
    // names from a counter.
    auto job = jobs::OptimizerJob::make("job-" + std::to_string(i), "run-1",
                                        jobs::OptimizerJobKind::Rollout);
    must(store.record_optimizer_job(job));
  }
  must(transaction->commit());
  return path;
}

// Shared by all the claiming threads, so each number, and with it each job, is handed out once.
std::atomic<int> next_job{0};

// Runs once in each thread, at the same time. The first one to take the lock builds the queue for
// this thread count; the others wait and then find its path in the map.
void BM_ClaimJobs(benchmark::State& state) {
  static std::mutex setup;
  static std::map<int, std::filesystem::path> paths;
  std::filesystem::path path;
  {
    std::lock_guard lock(setup);
    if (!paths.contains(state.threads())) {
      paths[state.threads()] = queue_workspace(state.threads());
      // The counter still stands at 400 after the run with one thread, so it goes back to 0 for
      // the new queue. This happens under the lock, before the other threads can get past it to
      // the claiming loop.
      next_job = 0;
    }
    path = paths[state.threads()];
  }
  // Each thread opens a store of its own, so the claims compete for the database as separate
  // connections would.
  auto store = WorkspaceStore::open_existing(path);
  if (!store) {
    state.SkipWithError(store.error().to_string().c_str());
    return;
  }
  const std::string worker = "worker-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    const std::string job = "job-" + std::to_string(next_job.fetch_add(1));
    auto claimed = store->claim_optimizer_job("run-1", job, "lease-" + job, worker, 3600);
    // Two different failures are caught: the call itself returned an error, or it succeeded
    // without claiming the job.
    if (!claimed || !*claimed) state.SkipWithError("claim failed");
  }
  // Each thread reports its own claims, and Google Benchmark adds them up over the threads.
  state.SetItemsProcessed(state.iterations());
}
// Rates are taken from wall time, because a thread waiting for a database lock uses hardly any CPU
// time and the rate would come out too high.
BENCHMARK(BM_ClaimJobs)->Threads(1)->Iterations(kClaimsPerThread)->UseRealTime();
BENCHMARK(BM_ClaimJobs)->Threads(4)->Iterations(kClaimsPerThread)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The benchmarks are finished and their stores closed by now. The error code keeps a failed
  // removal from throwing.
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  return 0;
}
