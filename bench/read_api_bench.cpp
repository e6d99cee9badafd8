// Read API figures: one GET /runs page (the handler's work, no socket) over 1,000 and 10,000
// stored run requests, unfiltered and filtered by status, and a sorted candidate page over a
// run of 5,000 candidates. Each figure is the mean of repeated calls on a warm database.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "tavro_gepa_service/read_api/candidate_routes.hpp"
#include "tavro_gepa_service/read_api/run_list.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace {

using namespace tavro_optimizer_platform;
using workspace::RunRequestQueue;
using workspace::WorkspaceStore;

// Returns the value of a good result, moved out. On an error it prints the step and the message
// and aborts, so no figure is ever taken from a failed call.
template <typename T>
T must(Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().to_string().c_str());
    std::abort();
  }
  return std::move(*result);
}

// The counterpart for results that carry no value, under its own name.
void must_ok(Result<void> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().to_string().c_str());
    std::abort();
  }
}

std::filesystem::path bench_dir() { return bench::make_temp_dir("tavro_read_api_bench"); }

// 1,000 requests through the queue, then copies of them under new ids up to `total`; one in
// three is marked completed so the status filter keeps a third.
void fill_runs(const std::filesystem::path& db, int total) {
  auto store = must(WorkspaceStore::open(db), "open");
  RunRequestQueue queue(store);
  for (int i = 0; i < 1000; ++i) {
    TavroOptimizerConfig config = TavroOptimizerConfig::defaults();
    config.run.run_id = "run-" + std::to_string(i);
    // Submitting through the queue gives rows with the contents the service itself would store;
    // the copies below then avoid thousands of further submissions.
    must(queue.submit_run_config_with_identity(config, "bench", 0, true, std::nullopt,
                                               std::nullopt, std::nullopt),
         "submit");
  }
  auto& db_conn = store.connection();
  // A snapshot of the first 1,000 rows, so that each later copy starts from them and not from a
  // table that has already grown. Temporary tables belong to their connection, so all these
  // statements must use this one.
  must_ok(db_conn.execute("CREATE TEMP TABLE base AS SELECT * FROM run_requests"), "copy");
  // For 10,000 the loop makes copies 1 to 9 on top of the original rows; for 1,000 it does not
  // run. Rows are added 1,000 at a time, so a total that is not a multiple of 1,000 is rounded up.
  for (int copy = 1; copy * 1000 < total; ++copy) {
    const std::string k = std::to_string(copy);
    // Clears the table left by the previous pass. The first pass has none, hence the IF EXISTS.
    must_ok(db_conn.execute("DROP TABLE IF EXISTS temp.next"), "drop");
    must_ok(db_conn.execute("CREATE TEMP TABLE next AS SELECT * FROM base"), "copy");
    // Both ids get the copy number as a suffix, so run-5 becomes run-5_3 in copy 3. Without this
    // the copies would repeat the ids of the original rows.
    must_ok(db_conn.execute("UPDATE temp.next SET request_id = request_id || '_" + k +
                            "', run_id = run_id || '_" + k + "'"),
            "rename");
    // Columns are matched by position, which holds because both temporary tables were made with
    // SELECT * and keep the column order of run_requests.
    must_ok(db_conn.execute("INSERT INTO run_requests SELECT * FROM temp.next"), "insert");
  }
  // Done once all the rows are in, so the mark is spread over the originals and the copies alike.
  must_ok(db_conn.execute("UPDATE run_requests SET status = 'completed' WHERE rowid % 3 = 0"),
          "status");
}

// The mean is total time over calls, with no warm-up call left out, so `repeats` must be above
// zero.
template <typename F>
double mean_ms(int repeats, F call) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) call();
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / repeats;
}

// Measures one database size in a directory of its own. The store used for filling is closed when
// fill_runs returns, before the first timed call.
void bench_runs(int total) {
  const auto dir = bench_dir();
  const auto db = dir / "service.sqlite";
  fill_runs(db, total);
  const int repeats = total > 5000 ? 10 : 30;
  const double plain = mean_ms(repeats, [&] { must(tavro_gepa_service::list_runs(db, {}), "list"); });
  // The cursor is placed 50 before the end: 950 for 1,000 requests and 9,950 for 10,000. Comparing
  // this with the first page shows what reaching far into the list costs.
  const double last = mean_ms(repeats, [&] {
    must(tavro_gepa_service::list_runs(db, {{"cursor", std::to_string(total - 50)}}), "list");
  });
  const double filtered = mean_ms(repeats, [&] {
    must(tavro_gepa_service::list_runs(db, {{"status", "succeeded"}, {"limit", "200"}}), "list");
  });
  std::printf("GET /runs over %5d requests: first page %.2f ms, last page %.2f ms, "
              "status filter (200 items) %.2f ms\n",
              total, plain, last, filtered);
  std::filesystem::remove_all(dir);
}

// Sets up two databases: the service one, with a single run request, and the run's own workspace,
// with the candidates. The timed calls get only the service database and the run id, so the stored
// workspace path is what links the two.
void bench_candidates(int count) {
  const auto dir = bench_dir();
  const auto db = dir / "service.sqlite";
  const auto workspace_path = dir / "run" / "workspace.sqlite";
  {
    auto store = must(WorkspaceStore::open(db), "open");
    RunRequestQueue queue(store);
    TavroOptimizerConfig config = TavroOptimizerConfig::defaults();
    config.run.run_id = "run-c";
    must(queue.submit_run_config_with_identity(config, "bench", 0, true, std::nullopt,
                                               std::nullopt, std::nullopt),
         "submit");
    // No WHERE clause is needed, because this new database holds just the one request submitted
    // above.
    auto update = must(store.connection().prepare(
                           "UPDATE run_requests SET status = 'running', run_workspace_db_path = ?1"),
                       "prepare");
    must_ok(update.bind(1, workspace_path.string()), "bind");
    must_ok(update.run(), "update");
  }
  {
    auto store = must(WorkspaceStore::open(workspace_path), "open");
    auto& conn = store.connection();
    // All rows go in under one transaction, which spares a commit for each of the thousands of
    // inserts.
    must_ok(conn.execute("BEGIN"), "begin");
    must_ok(conn.execute("INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, "
                         "cache_namespace, output_dir, run_dir, manifest_path, started_at, "
                         "updated_at) VALUES ('run-c', 'running', '{}', 'off', '', '', '', '', "
                         "'2024-01-01 00:00:00', '2024-01-01 00:00:00')"),
            "run");
    // Only the id, the record and the timestamp are bound; the other columns are the same in every
    // row, so one prepared statement serves the whole loop.
    auto insert = must(conn.prepare(
                           "INSERT INTO candidates (run_id, candidate_id, source, status, "
                           "payload_json, lever_bundle_json, record_json, updated_at) VALUES "
                           "('run-c', ?1, 'bench', 'accepted', '{}', '{}', ?2, ?3)"),
                       "prepare");
    for (int i = 0; i < count; ++i) {
      const std::string id = "cand-" + std::to_string(i);
      const Json frames = Json::array({Json{{"evaluation_stage", "seed_full_train"},
                                            {"task_id", "t" + std::to_string(i % 7)},
                                            {"reward", 0.5}},
                                       Json{{"evaluation_stage", "heldout"}, {"task_id", "h1"}}});
      // The reward scatters the order: candidates 0 to 3 get 0, 0.919, 0.838 and 0.757, so sorting
      // has real work to do. Values repeat after 1,000 candidates, which leaves five-way ties
      // among 5,000. The 400-character text gives each record some bulk to read.
      const Json record{{"candidate_id", id},
                        {"status", i % 2 ? "accepted" : "rejected"},
                        {"generation", i % 40},
                        {"heldout_reward", (i * 7919 % 1000) / 1000.0},
                        {"payload", {{"instructions", std::string(400, 'x')}}},
                        {"sensor_frames", frames}};
      must_ok(insert.bind(1, id), "bind");
      must_ok(insert.bind(2, record.dump()), "bind");
      must_ok(insert.bind(3, "2024-01-01 00:00:00"), "bind");
      must_ok(insert.run(), "insert");
      // The statement must be reset before the next pass can bind to it again.
      must_ok(insert.reset(), "reset");
    }
    must_ok(conn.execute("COMMIT"), "commit");
  }
  // No limit is passed, so the page has the handler's default size.
  const double sorted = mean_ms(10, [&] {
    must(tavro_gepa_service::list_candidates(db, "run-c", {{"sort", "-heldout_score"}}), "list");
  });
  // Asks for the single best accepted candidate. Set beside the figure above, it shows whether a
  // page of one costs less than a full page.
  const double best = mean_ms(10, [&] {
    must(tavro_gepa_service::list_candidates(
             db, "run-c", {{"accepted", "true"}, {"sort", "-heldout_score"}, {"limit", "1"}}),
         "list");
  });
  std::printf("GET /runs/{id}/candidates over %d candidates: sort=-heldout_score page of 50 "
              "%.2f ms, best (accepted, limit 1) %.2f ms\n",
              count, sorted, best);
  std::filesystem::remove_all(dir);
}

}  // namespace

// Each call builds its own data and removes it at the end, so the three are independent and can be
// reordered or run alone.
int main() {
  bench_runs(1000);
  bench_runs(10000);
  bench_candidates(5000);
  return 0;
}
