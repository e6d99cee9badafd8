// Throughput of checked entity moves into one transition log and the time to read a log of
// 100,000 rows back. Prints its figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "tavro_optimizer_platform/run_state/transition_log.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace fs = std::filesystem;
using namespace tavro_optimizer_platform;
using namespace tavro_optimizer_platform::fsm;
using Clock = std::chrono::steady_clock;

namespace {

// `std::exit` doesn't destroy the caller's local objects, and main's final clean-up is skipped, so
// the temporary directory stays behind after a failure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "transition_log_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the program. For `Result<void>` the return statement is compiled out,
// so one template serves both calls with a value and calls without.
template <typename T>
T check(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes each of 5,000 rollouts through queued, running and completed, one call per move.
void bench_moves(const fs::path& dir) {
  TransitionLog log = check(TransitionLog::open(dir), "open");
  // The sink is obtained from `log`, which is declared first and so outlives it.
  TransitionSink sink = log.sink();
  constexpr int kRollouts = 5000;
  const auto start = Clock::now();
  for (int i = 0; i < kRollouts; ++i) {
    const std::string id = "rollout_" + std::to_string(i);
    // The id and the metadata are built inside the timed loop, so their cost is part of the time
    // per move.
    const Json metadata = {{"candidate_id", "cand_1"}, {"task_id", i}};
    // The first argument grows by one per move, so neighbouring rollouts overlap: rollout 0 uses
    // 0, 1 and 2, rollout 1 uses 1, 2 and 3.
    check(sink.transition_entity_at<RolloutEntity>(i, id, RolloutState::Queued,
                                                   RolloutTrigger::Scheduled, 1, std::nullopt,
                                                   metadata),
          "queued");
    check(sink.transition_entity_at<RolloutEntity>(i + 1, id, RolloutState::Running,
                                                   RolloutTrigger::Started, 1, std::nullopt,
                                                   metadata),
          "running");
    check(sink.transition_entity_at<RolloutEntity>(i + 2, id, RolloutState::Completed,
                                                   RolloutTrigger::Succeeded, 1, std::nullopt,
                                                   metadata),
          "completed");
  }
  const double elapsed = seconds_since(start);
  // 15,000 moves in 1.5 s would print as 10,000 moves/s and 100 us/move.
  const int moves = kRollouts * 3;
  std::printf("transition_entity_at: %d moves in %.3f s = %.0f moves/s (%.1f us/move)\n", moves,
              elapsed, moves / elapsed, elapsed * 1e6 / moves);
}

void bench_read(const fs::path& dir) {
  constexpr int kRows = 100000;
  {
    // Opening the log first provides the database path that the raw connection then uses. The rows
    // are inserted directly with SQL, without going through the checked moves.
    TransitionLog log = check(TransitionLog::open(dir), "open");
    auto db = check(SqliteConnection::open(log.path()), "open raw");
    // One transaction around all the inserts saves a commit per row.
    auto tx = check(SqliteTransaction::begin(db, SqliteTransactionKind::Immediate), "begin");
    auto insert = check(db.prepare("INSERT INTO transitions (ts_unix_ms, entity_type, entity_id, "
                                   "from_state, to_state, trigger, generation, parent_id, metadata) "
                                   "VALUES (?1, 'rollout', ?2, 'queued', 'running', 'started', 3, "
                                   "NULL, '{\"candidate_id\":\"cand_1\",\"task_id\":12}')"),
                        "prepare");
    for (int i = 0; i < kRows; ++i) {
      // SQLite refuses new bindings on a statement that has run and not been reset, so the reset
      // comes before the binds. On the first pass it has nothing to undo.
      check(insert.reset(), "reset");
      check(insert.bind(1, static_cast<std::int64_t>(i)), "bind");
      check(insert.bind(2, "rollout_" + std::to_string(i)), "bind");
      check(insert.run(), "insert");
    }
    check(tx.commit(), "commit");
  }
  // The scope above has released the statement, transaction and connections, so reading starts
  // from committed rows. Each round prints its own line, which keeps a slower first read visible.
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    auto rows = check(TransitionLog::read_run_dir(dir), "read");
    const double elapsed = seconds_since(start);
    // A partial read would look fast, so a wrong row count ends the benchmark.
    if (rows.size() != static_cast<std::size_t>(kRows)) die("row count");
    std::printf("read_run_dir: %zu rows in %.3f s (%.2f us/row)\n", rows.size(), elapsed,
                elapsed * 1e6 / static_cast<double>(rows.size()));
  }
}

}  // namespace

int main() {
  // The two parts use separate subdirectories: the 15,000 rows of the first would otherwise upset
  // the row count check of the second.
  const fs::path root = fs::temp_directory_path() / ("transition_log_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  bench_moves(root / "moves");
  bench_read(root / "read");
  fs::remove_all(root);
  return 0;
}
