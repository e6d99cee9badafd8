// Operations read figures: one optimizer-event poll (the handler's work, no socket) on a
// 100,000-line log, at the start and near the end of the log, and the transition statistics of
// a run with 1,000,000 transition rows. Each figure is the mean of a few calls on warm files.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "tavro_gepa_service/read_api/event_routes.hpp"
#include "tavro_gepa_service/read_api/optimizer_log_cache.hpp"
#include "tavro_gepa_service/read_api/run_stats.hpp"
#include "tavro_optimizer_platform/run_state/optimizer_events.hpp"
#include "tavro_optimizer_platform/run_state/transition_log.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace {

using namespace tavro_optimizer_platform;
namespace fs = std::filesystem;

// Unwraps a result or ends the process, with `what` naming the step that failed. Aborting runs no
// destructors and skips the end of main, so the benchmark directory stays on disk after a failure.
template <typename T>
T must(Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().to_string().c_str());
    std::abort();
  }
  return std::move(*result);
}

// A void result has no value to hand back. For such an argument overload resolution prefers this
// function to the template above.
void must(Result<void> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().to_string().c_str());
    std::abort();
  }
}

fs::path bench_dir() { return bench::make_temp_dir("tavro_ops_bench"); }

// Reads the clock only around the whole loop, so a slow first call weighs on the mean like the
// others. `repeats` must not be zero.
template <typename F>
double mean_ms(int repeats, F&& call) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) call();
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / repeats;
}

}  // namespace

int main() {
  const fs::path dir = bench_dir();
  const fs::path db = dir / "service.sqlite";
  {
    // The store and queue live only in this block; the polls below are handed just the database
    // path.
    auto store = must(workspace::WorkspaceStore::open(db), "open");
    workspace::RunRequestQueue queue(store);
    TavroOptimizerConfig config = TavroOptimizerConfig::defaults();
    config.run.run_id = "bench";
    config.run.output_dir = dir / "runs";
    must(queue.submit_run_config_with_identity(config, "bench", 0, true, std::nullopt, std::nullopt,
                                               std::nullopt),
         "submit");
  }
  // The same path as the submitted output directory followed by the run id, so the files written
  // here belong to the queued run.
  const fs::path run_dir = dir / "runs" / "bench";
  fs::create_directories(run_dir);
  {
    // The stream closes at the end of the block, which flushes the last lines before a poll reads
    // the file.
    std::ofstream log(run_dir / "events.optimizer.jsonl");
    for (std::uint64_t s = 1; s <= 100'000; ++s)
      log << OptimizerEvent::from_gepa_stream(
                 s, "candidate.scored", "scored", "2026-01-01T00:00:00Z",
                 Json{{"candidate_id", "c" + std::to_string(s)}, {"score", 0.5}}, "bench",
                 OptimizerAlgorithm::Gepa)
                 .to_line()
          << '\n';
  }
  // Without the log cache every poll reads and checks the whole log; with it a poll checks only
  // what was appended since the previous one and reads its page from the nearest anchor.
  tavro_gepa_service::OptimizerLogCache cache;
  // With a limit of 500, the first position has a full page ahead of it, while after 99,900 only
  // 100 events remain.
  for (const char* after : {"0", "99900"}) {
    const tavro_gepa_service::QueryMap query{{"after_sequence", after}, {"limit", "500"}};
    const double whole = mean_ms(5, [&] {
      must(tavro_gepa_service::optimizer_event_page(db, "bench", query, Env::process()), "page");
    });
    // A new cache for each position, so that its first poll starts with nothing remembered. The
    // outer `cache` instead lives through both positions and the append test below.
    tavro_gepa_service::OptimizerLogCache cold;
    // One call only, since a second would find the cache already filled and lower the mean.
    const double first = mean_ms(1, [&] {
      must(tavro_gepa_service::optimizer_event_page(db, "bench", query, Env::process(), &cold),
           "page");
    });
    // This untimed poll brings the shared cache up to date, so the 20 timed ones below measure the
    // warm case alone.
    must(tavro_gepa_service::optimizer_event_page(db, "bench", query, Env::process(), &cache),
         "page");
    const double warm = mean_ms(20, [&] {
      must(tavro_gepa_service::optimizer_event_page(db, "bench", query, Env::process(), &cache),
           "page");
    });
    std::printf("optimizer-events poll, 100000-line log, after_sequence=%s: whole log %.1f ms; "
                "cached: first poll %.1f ms, later polls %.3f ms\n",
                after, whole, first, warm);
  }
  {
    // A poll at the end after each append: the appended line is the only one checked.
    std::uint64_t next = 100'001;
    // The figure covers building the event and opening, writing and closing the file, as well as
    // the poll itself.
    const double appended = mean_ms(20, [&] {
      {
        // Append mode keeps the 100,000 earlier lines, and the inner block closes the stream so
        // that the new line is in the file before the poll.
        std::ofstream log(run_dir / "events.optimizer.jsonl", std::ios::app);
        log << OptimizerEvent::from_gepa_stream(next, "candidate.scored", "scored",
                                                "2026-01-01T00:00:00Z", Json{{"score", 0.5}},
                                                "bench", OptimizerAlgorithm::Gepa)
                   .to_line()
            << '\n';
      }
      // Asks for what follows the previous event: the first pass appends 100,001 and polls after
      // 100,000, so one event is new. The 20 passes end at 100,020.
      const tavro_gepa_service::QueryMap query{{"after_sequence", std::to_string(next - 1)}};
      ++next;
      must(tavro_gepa_service::optimizer_event_page(db, "bench", query, Env::process(), &cache),
           "page");
    });
    std::printf("optimizer-events poll after one appended line, cached: %.3f ms\n", appended);
  }

  {
    // The insert below names the transitions table without creating it, so the log is opened
    // first.
    must(fsm::TransitionLog::open(run_dir), "log");
    auto conn = must(SqliteConnection::open(run_dir / "transitions.sqlite"), "conn");
    // One transaction holds all the inserts. Without it SQLite would commit each of the million
    // rows by itself, which is far slower.
    must(conn.execute("BEGIN"), "begin");
    auto insert =
        must(conn.prepare("INSERT INTO transitions (ts_unix_ms, entity_type, entity_id, to_state, "
                          "trigger, parent_id, metadata) VALUES (?1, ?2, ?3, ?4, 't', ?5, ?6)"),
             "prepare");
    const char* rollout_states[] = {"running", "completed"};
    for (std::int64_t i = 0; i < 1'000'000; ++i) {
      // Rows repeat in fours. For i = 0 to 3: candidate 0 registered, rollout 0 completed, rollout
      // 1 running, rollout 1 completed. That gives 250,000 candidate rows, 250,000 running and
      // 500,000 completed rollout rows.
      const bool rollout = i % 4 != 0;
      const std::int64_t entity = i / 2;
      must(insert.bind(1, i * 10), "b1");
      must(insert.bind(2, rollout ? "rollout" : "candidate"), "b2");
      must(insert.bind(3, std::to_string(entity)), "b3");
      must(insert.bind(4, rollout ? rollout_states[i % 2] : "registered"), "b4");
      must(insert.bind(5, "p"), "b5");
      // The condition groups as (rollout and odd i), so exactly the completed rows carry cost and
      // usage: 500,000 rows of 5 tokens, 2,500,000 in all.
      must(insert.bind(
               6, rollout && i % 2 ? R"({"cost_usd": 0.001, "usage": {"total_tokens": 5}})" : "{}"),
           "b6");
      must(insert.run(), "insert");
      // SQLite does not accept new bindings on a statement that has been stepped until it is
      // reset.
      must(insert.reset(), "reset");
    }
    must(conn.execute("COMMIT"), "commit");
  }
  // The request is filled in by hand instead of being read from the service database, so looking
  // it up is not part of the figure.
  workspace::WorkspaceRunRequestStatus request;
  request.run_id = "bench";
  request.status = "completed";
  request.run_dir = run_dir.string();
  const double ms =
      mean_ms(2, [&] { must(tavro_gepa_service::project_run_transition_stats(request), "stats"); });
  std::printf("stats, 1000000 transition rows: %.1f ms\n", ms);
  fs::remove_all(dir);
}
