// Storage maintenance over a large run directory: the full inspection and the summary of a run
// with many files and a large workspace database, and checkpoint compaction of a long cursor
// history (dry run, then the real rewrite and vacuum). Prints figures.
//
// The default sizes keep scripts/bench quick; `--full` runs 100,000 files, a 1 GB workspace
// database and 10,000 checkpoints.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/storage/checkpoint_compaction.hpp"
#include "tavro_optimizer_platform/storage/inspection.hpp"
#include "tavro_optimizer_platform/workspace/checkpoints.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavro_optimizer_platform;
using Clock = std::chrono::steady_clock;

// Only `checkpoints` feeds the history run; the inspected run gets a fixed 20 checkpoints whatever
// the sizes, so its weight comes from `files` and `database_mib`.
struct Sizes {
  std::size_t files;
  std::size_t database_mib;
  std::size_t checkpoints;
};

// Runs the body once, on the calling thread. Results leave through the lambda's reference
// captures, so a caller declares its variable before the call and reads it after.
template <typename F>
double timed_ms(F&& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Opens the workspace and adds a completed run row under `run_id`, the id that the checkpoints are
// later recorded against. The returned store keeps its connection, so the setting below also
// covers the inserts made through it.
workspace::WorkspaceStore open_with_run(const fs::path& db, const std::string& run_id) {
  auto store = bench::must(workspace::WorkspaceStore::open(db));
  // Commits then don't wait for the disk, which shortens the fixture build. SQLite keeps this
  // setting per connection and not in the file, so another connection to the same database doesn't
  // inherit it.
  bench::must(store.connection().execute("PRAGMA synchronous = OFF"));
  auto insert = bench::must(store.connection().prepare(
      "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
      "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES (?1, 'completed', '{}', "
      "'off', 'ns', '/o', '/o/r', '/o/r/m.json', '2026-01-01T00:00:00Z', datetime('now'))"));
  bench::must(insert.bind(1, run_id));
  bench::must(insert.run());
  return store;
}

void add_checkpoints(workspace::WorkspaceStore& store, const std::string& run_id,
                     std::size_t count) {
  // The fake clock moves one second per checkpoint, so records are built at rising times without
  // any sleeping.
  FakeEnv env;
  // Each snapshot carries 2,000 filler bytes, so 1,000 checkpoints hold about 2 MB of payload and
  // 10,000 about 20 MB for the compaction to work on.
  const std::string payload(2000, 'p');
  for (std::size_t i = 1; i <= count; ++i) {
    checkpoints::CheckpointRecordInput input;
    input.sequence_number = i;
    input.checkpoint_kind = "gepa_cursor";
    input.status = "running";
    input.run_state = "proposing";
    input.snapshot = Json{{"schema_version", "gepa_cursor.v1"}, {"step", i}, {"payload", payload}};
    env.advance(std::chrono::seconds(1));
    bench::must(store.record_checkpoint(
        run_id, checkpoints::CheckpointRecord::from_input(std::move(input), env)));
  }
}

// A finished run: `files` small files spread over directories, generated runtime homes, and a
// workspace database padded to `database_mib` MiB.
void build_inspection_run(const fs::path& run, const Sizes& sizes) {
  bench::must(write_file_atomic(run / "result_manifest.json", "{\"status\":\"succeeded\"}"));
  const std::string body(512, 'f');
  for (std::size_t i = 0; i < sizes.files; ++i) {
    const fs::path dir = run / "proposer_workspaces" / ("p" + std::to_string(i % 50)) /
                         (i % 7 == 0 ? ".codex_home" : "work") / ("d" + std::to_string(i % 40));
    // The directory depends on `i` modulo 50, 7 and 40, so the pattern repeats every 1,400 files
    // and the bound of 14,000 is well past the last new one. File 14,000 lands in
    // p0/.codex_home/d0, just as file 0 did, and later files can skip the call.
    if (i < 50 * 7 * 40) fs::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so one of these files is open at
    // a time.
    std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary) << body;
  }
  auto store = open_with_run(run / "workspace.sqlite", "bench_run");
  add_checkpoints(store, "bench_run", 20);
  bench::must(store.connection().execute("CREATE TABLE bench_padding (b BLOB)"));
  // The recursive query counts from 1 to `database_mib` and stores one random blob of 1,048,576
  // bytes per row, so 64 gives 64 rows and 64 MiB. The starting row doesn't depend on the limit,
  // so even a size of 0 would store one blob.
  bench::must(store.connection().execute(
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
      std::to_string(sizes.database_mib) +
      ") INSERT INTO bench_padding SELECT randomblob(1048576) FROM n"));
}

}  // namespace

int main(int argc, char** argv) {
  bool full = false;
  // The flag counts in any position, and other arguments are ignored.
  for (int i = 1; i < argc; ++i) full = full || std::strcmp(argv[i], "--full") == 0;
  const Sizes sizes = full ? Sizes{100000, 1024, 10000} : Sizes{10000, 64, 1000};

  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
  // and `root` is taken from it after the call.
  std::string pattern = (fs::temp_directory_path() / "tavro_storage_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;

  const fs::path run = root / "runs" / "bench_run";
  const double build_ms = timed_ms([&] { build_inspection_run(run, sizes); });
  std::printf("fixture: %zu files, %zu MiB workspace, built in %.0f ms\n", sizes.files,
              sizes.database_mib, build_ms);
  Json report;
  // The full inspection goes first and the summary follows over the same tree, so the second
  // figure may profit from file data the system has already cached.
  const double full_ms = timed_ms([&] {
    report = bench::must(storage::inspect_run_storage({run, std::nullopt, true}));
  });
  std::printf("inspect_run_storage: %.1f ms (%llu bytes, %zu sqlite objects)\n", full_ms,
              static_cast<unsigned long long>(report["bytes"].get<std::uint64_t>()),
              report["sqlite"][0]["objects"].size());
  const double summary_ms = timed_ms([&] {
    bench::must(storage::inspect_run_storage_summary({run, std::nullopt, true}));
  });
  std::printf("inspect_run_storage_summary: %.1f ms\n", summary_ms);

  // A separate run directory keeps the padding and the many small files out of the compaction
  // figures. The inner scope ends the store's life before the database is measured and compacted.
  const fs::path history_run = root / "runs" / "history_run";
  {
    auto store = open_with_run(history_run / "workspace.sqlite", "history_run");
    add_checkpoints(store, "history_run", sizes.checkpoints);
  }
  const auto before = fs::file_size(history_run / "workspace.sqlite");
  // The dry run comes before the real one, so both are timed against the full history. In the
  // other order the dry run would meet a database that was already rewritten.
  Json dry;
  const double dry_ms = timed_ms([&] {
    dry = bench::must(storage::compact_workspace_checkpoints(history_run, std::nullopt, true));
  });
  Json real;
  const double real_ms = timed_ms([&] {
    real = bench::must(storage::compact_workspace_checkpoints(history_run, std::nullopt, false));
  });
  const auto after = fs::file_size(history_run / "workspace.sqlite");
  std::printf(
      "checkpoint compaction of %zu checkpoints: dry run %.1f ms, real %.1f ms "
      "(rewritten %llu, database %.1f MiB -> %.1f MiB)\n",
      sizes.checkpoints, dry_ms, real_ms,
      static_cast<unsigned long long>(real["rewritten"].get<std::uint64_t>()), before / 1048576.0,
      after / 1048576.0);

  // With the error code a failed clean-up neither throws nor changes the exit status; the figures
  // are already printed by then.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
