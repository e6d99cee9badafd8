// The read routes under load: the service on loopback with its worker slots executing 2 runs
// (a fake task container answering every rollout after 50 ms, a scripted proposer at 100 ms),
// while 200 concurrent clients each send GET /health, GET /runs and GET /runs/{id} in turn, one
// request per connection, for a fixed time after two seconds of warm-up. Prints requests per
// second, p50 and p99 latency (connect to the answer read to its close) per route and in all,
// bad answers (a status other than 200, or a body that is not the route's documented JSON),
// and the process's thread count at its peak. Goals: at least 1,000 requests
// per second, p99 under 250 ms.
//
// Design note: where the time went (perf record --call-graph dwarf, strace -c; 8 cores shared
// with other builds, load average 20-30).
// - Before: every GET /runs and GET /runs/{id} opened the service database read-write (its
//   schema checked table by table) and each listed run's workspace read-only (the same check),
//   then parsed the run's whole cursor, read its timings and projected its limits. The process
//   used about 1.4 cores: the readers mostly waited, 128 connection threads at a time, on one
//   another's opens and on SQLite's locks; /health waited in the listen backlog behind them.
//   26 requests/s in all, p50 5.1 s, p99 9.8 s.
// - After: the read routes take the service database from a pool, and each run workspace from
//   a pool of its own, with the cursor, totals and timings kept until `PRAGMA data_version`
//   shows a commit (read_stores.hpp). The limit snapshot is still projected for every read (it
//   is made for the moment of the read); it is now the top cost (about 30 % of the process's
//   CPU), then statement preparation against the 40-table schema (about 20 %), then the
//   configuration parse of each listed request. With idle pools of any size: 748 requests/s,
//   p50 237 ms, p99 599 ms. With the idle caps that keep descriptors under a 1,024 limit (32
//   service and 128 workspace connections), at load average 26-33: 484-589 requests/s, p50
//   259-272 ms, p99 1.35-1.81 s. That is 19-29 x the rate and a fifth to a sixteenth of the p99;
//   both goals are still unmet on this machine.
// - Then the workers kept their runs open between ticks (bench_service_tick_bench): a step costs
//   a third of its CPU of before, so the two runs commit to their workspaces about three times
//   as often, and each commit sends the next reader of that workspace back to a whole read.
//   Same machine, load 15: 592-614 requests/s and p99 1.45 s before, 398-426 and 1.39-1.45 s
//   after. Profile after (inclusive share of samples): the run projection 41-50 %, of it the
//   stable part read again after a commit 25 % (the cursor parsed 12 %), the limit snapshot
//   29-33 % (its seven tables read and decoded 25 %, the projection itself 4-6 %), opening
//   connections past the pools' idle caps 13 % (the schema checked table by table), statement
//   compilation on those new connections 14-15 %, lock hand-offs (futex) 16 %.
// - The limit snapshot's records are now kept with the stable part (read once per commit, not
//   per read); only the projection, which is made for the moment of the read, runs per read.
//   Pairs with and without it, load 18-40: 313 / 335 and 417 / 319 requests/s: inside this
//   machine's noise under this load, since commits are what invalidate both.
// - Tried and dropped: a first-come-first-served gate of 16 GET answers built at once, to keep
//   every reader inside the pools: 163 requests/s, p99 2.3 s (a read's own time is long enough
//   that 16 at once starve the cores' share the machine leaves); the bound is not the cause.
// - This round (perf record --call-graph dwarf of the whole process, 8 s of load; shares are
//   of all the process's samples, the 200 clients' own included; load average 10-25, other
//   builds beside). Start: 466-494 requests/s, p99 1.15-1.54 s. Profile: the stable part read
//   again 33 % (the cursor 15 %, the limit tables 14 %), opening connections 20 % (workspaces
//   12.6 %, the service database 7.6 %, the schema checked table by table), and 10 % of all
//   samples waiting on one lock: SQLite's allocation counters (sqlite3Malloc under its global
//   mutex, 846 of 1,994 samples in futex). Every reader that came in after a commit and before
//   the first re-read was kept made the whole value again, and took (or opened) a workspace
//   connection even when the kept value answered.
//   1. Readers that find the same new version wait for the one read of it under way; a
//      workspace connection is taken only to make a value; SQLite's allocation counters are
//      off. The test `KeptReadsTest` counts the values made: one per commit for 16 readers at
//      once. A cap of 32 service connections with waiting made requests wait on each other
//      (329 requests/s); the cap is now the number of connections served at once (128), so
//      none waits and the descriptors stay bounded. Step 1 alone, in the runs beside step 2
//      below: 645 and 772 requests/s, p99 740 and 703 ms (the start, measured before at load
//      15-30, is not a pair with these). The stable part fell from 33 % to 4.6 % of samples.
//   2. Then the limit snapshot was about 60 % of the samples: the answers are 100-700 kB (the
//      snapshot's events: one per limit for each stored admission, commit, reservation, timing
//      and checkpoint), built as a JSON tree (11 %), copied into the Run object (15 %), freed
//      (14 %) and written (10 %) at every read. The events of stored records are the same at
//      every read between two commits, so their text is written once per commit and placed
//      into the answer by the writer (`write_pretty` with kept texts); only the events made for
//      the moment of the read (the ledger's, the cursor's) are written anew. The tree copy is
//      gone too. Pair with step 1, load 13-22: 645 -> 834 requests/s, p99 740 -> 679 ms.
//   3. SHA-256 looked its digest up in OpenSSL at every hash, under a lock shared by every
//      thread (the limit engine hashes each event's id at each read: 11 % of samples, most of
//      it the lookup and its lock). Looked up once: 7.1 % after.
//   Steps 1-3 against step 1 alone, one pair, load 17-25: 772 -> 1,213 requests/s, p50 227 ->
//   150 ms, p99 703 -> 410 ms (per route p99: /health 488 -> 218 ms, /runs 858 -> 453 ms,
//   /runs/load-a 579 -> 338 ms), no failures, 336 threads at the peak. Under perf: 1,205.
//   Profile after: the limit projection per read 28 % (the engine's events of every
//   observation, sorted, with their hashed ids, 18.5 %; the input assembly 6 %), writing
//   answers 10 %, freeing them 6 %, the primary worker's periodic recovery opening every run
//   workspace 6.8 %, the clients 5 %. strace -c -f after (3 s, the process slowed about 3x by
//   the tracing): per request 13.9 pread64 (SQLite pages, mostly the service database's
//   request row and stored configuration), 1.1 clone3 (its connection thread), 5.2 mprotect
//   (thread heaps growing), 5.7 getpid; the time inside calls is the clients' recvfrom and
//   futex waits. (The 3,290 openat, 142 fsync and 213 fdatasync of those seconds are not
//   attributed by -c; the workers' steps and recovery make at least some of them.)
// - Old build (main before this round) against new, alternated, load 15-18: 520 / 2,101
//   requests/s (p50 326 / 85 ms, p99 1,415 / 256 ms; /health p99 299 / 137 ms) and 345 / 1,581
//   requests/s (p50 522 / 101 ms, p99 2,008 / 391 ms): 4.0 and 4.6 x the rate, a fifth of the
//   p99. No failures in either.
// - Left then: the requests/s goal was met on this machine under this load; p99 was not
//   (256-410 ms against 250 ms). Next: the moment's part of the limit snapshot alone per read
//   (below), and the periodic recovery's workspace opens.
// - Then the limit events of stored records are kept with the stable part (their engine state
//   and texts made once per commit: `LimitEventBase`); a read projects only the observations
//   made for its moment (the ledger's and the cursor's) after them, and projects whole only
//   when one of those does not sort after every stored one. Old (the build before this step)
//   against new, alternated, load average 2-34 (the bench's own threads included): 1,801 /
//   2,414, 1,693 / 2,472 and 1,751 / 2,528 requests/s; p99 298 / 213, 316 / 214 and 300 /
//   196 ms (p50 95-105 / 72-74 ms). 1.4 x the rate, p99 under the 250 ms goal in each new run.
//   Profile after (same way, 6 s): the limit part of a read 5.3 % of samples (the moment's
//   projection 3.3 %, of it the engine 1.4 %), down from 28 %; the kept events made per commit
//   4.6 %. The top costs now are the stable part read again after a commit (17.6 %, the
//   limit tables 8.9 % and the cursor 8.1 %), writing answers (12.6 %) and the periodic
//   recovery's workspace opens (8.9 %).
//
// Usage: bench_read_load_bench [seconds, default 10] [clients, default 200]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "bench_support.hpp"
#include "loopback_client.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_gepa_service/server/service_main.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace service = tavro_gepa_service;
namespace platform = tavro_optimizer_platform;
using platform::Json;
using Clock = std::chrono::steady_clock;

namespace {

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return 0;
}

Json proposal(std::string text) {
  return Json{{"proposal_type", "parent_variation"},
              {"rationale", "benchmark"},
              {"proposed_payload", {{"system_prompt", std::move(text)}}}};
}

platform::TavroOptimizerConfig run_config(const std::filesystem::path& dir, const std::string& url,
                                          const std::string& run_id) {
  auto config = platform::TavroOptimizerConfig::defaults();
  config.run.run_id = run_id;
  config.run.output_dir = dir / "runs";
  config.container.url = url;
  config.candidate.target_modules = {"system_prompt"};
  config.taskset.train_split = "train";
  config.taskset.heldout_split = "heldout";
  config.taskset.train_ids.clear();
  for (int row = 1; row <= 8; ++row) config.taskset.train_ids.push_back(fmt::format("train-{:02}", row));
  config.taskset.heldout_ids = {"heldout-01", "heldout-02"};
  config.gepa.task_pools = {.pareto = config.taskset.train_ids,
                            .minibatch = config.taskset.train_ids,
                            .reflection = config.taskset.train_ids,
                            .heldout = config.taskset.heldout_ids};
  config.gepa.max_generations = 40;
  config.gepa.minibatch_size = 2;
  config.gepa.rollout_chunk_size = 1;
  config.gepa.rollout_submission_mode = "sync";
  config.policy.enabled = false;
  config.cache.mode = platform::CacheConfigMode::Off;
  return config;
}

std::filesystem::path fake_script() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path().parent_path().parent_path() / "tests" / "fakes" /
         "fake_task_container.py";
}

struct RouteFigures {
  std::vector<double> latencies_ms;
  int failed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  char pattern[] = "/tmp/read_load_bench_XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;
  ::setenv("GEPA_HOME", (dir / "home").c_str(), 1);

  auto fake = platform::fakes::FakeTaskContainerProcess::start(
      fake_script().string(),
      {"--rollout-latency-ms", "50", "--train-rows", "8"});
  if (!fake) {
    std::fprintf(stderr, "fake container: %s\n", fake.error().c_str());
    return 1;
  }
  std::vector<Json> rounds;
  for (int g = 0; g < 40; ++g)
    rounds.push_back(Json::array({proposal("Classify the sentiment, variant " + std::to_string(g) + ".")}));
  auto proposer = tavro_gepa::ScriptedProposer::by_generation(rounds, std::chrono::milliseconds(100));
  tavro_gepa::ScopedProposerBackends backends(proposer->backends());

  const auto db = dir / "service.sqlite";
  {
    auto store = bench::must(platform::workspace::WorkspaceStore::open(db));
    platform::workspace::RunRequestQueue queue(store);
    for (const char* id : {"load-a", "load-b"})
      bench::must(queue.submit_run_config_with_identity(run_config(dir, (*fake)->url(), id), "bench",
                                                        0, false, std::nullopt, std::nullopt,
                                                        std::nullopt));
  }

  std::atomic<bool> stop{false};
  std::promise<int> port;
  service::ServeOptions options;
  options.should_stop = [&] { return stop.load(); };
  options.on_serving = [&](const service::GepaServiceRuntime& runtime) {
    const std::string& bound = runtime.config.bind_addr;
    port.set_value(std::stoi(bound.substr(bound.rfind(':') + 1)));
  };
  std::thread server([&] {
    auto config = service::GepaServiceConfig::make(db.string(), "127.0.0.1:0");
    config.workers = 2;
    auto outcome = service::run_gepa_service(std::move(config), options);
    if (!outcome) {
      std::fprintf(stderr, "service failed: %s\n", outcome.error().to_string().c_str());
      std::exit(1);
    }
  });
  const int bound = port.get_future().get();
  // Let both runs get under way before the clients start.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const std::vector<std::string> paths = {"/health", "/runs", "/runs/load-a"};
  std::vector<std::vector<RouteFigures>> figures(static_cast<std::size_t>(clients),
                                                 std::vector<RouteFigures>(paths.size()));
  std::atomic<int> peak_threads{0};
  // The first two seconds of load are not counted: the service opens its pooled connections.
  const auto warm = Clock::now() + std::chrono::seconds(2);
  const auto started = warm;
  const auto deadline = started + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = figures[static_cast<std::size_t>(c)];
      for (std::size_t i = static_cast<std::size_t>(c); Clock::now() < deadline; ++i) {
        const std::size_t route = i % paths.size();
        const auto at = Clock::now();
        const bool ok = bench::loopback_get_ok(bound, paths[route]);
        if (at < warm) continue;
        mine[route].latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - at).count());
        if (!ok) ++mine[route].failed;
      }
    });
  }
  std::thread watcher([&] {
    while (Clock::now() < deadline) {
      peak_threads = std::max(peak_threads.load(), thread_count());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (auto& thread : threads) thread.join();
  watcher.join();
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();

  std::printf("%d clients for %.0f s after 2 s of warm-up, 2 runs executing (rollouts at 50 ms)\n",
              clients, seconds);
  std::printf("%-16s %10s %10s %10s %8s\n", "route", "req/s", "p50 ms", "p99 ms", "bad");
  std::vector<double> all;
  int all_failed = 0;
  for (std::size_t route = 0; route < paths.size(); ++route) {
    std::vector<double> latencies;
    int failed = 0;
    for (const auto& mine : figures) {
      latencies.insert(latencies.end(), mine[route].latencies_ms.begin(),
                       mine[route].latencies_ms.end());
      failed += mine[route].failed;
    }
    std::printf("%-16s %10.0f %10.1f %10.1f %8d\n", paths[route].c_str(),
                static_cast<double>(latencies.size()) / wall, bench::percentile(latencies, 0.5),
                bench::percentile(latencies, 0.99), failed);
    all.insert(all.end(), latencies.begin(), latencies.end());
    all_failed += failed;
  }
  std::printf("%-16s %10.0f %10.1f %10.1f %8d\n", "all", static_cast<double>(all.size()) / wall,
              bench::percentile(all, 0.5), bench::percentile(all, 0.99), all_failed);
  std::printf("peak threads in the process: %d (of them %d clients)\n", peak_threads.load(), clients);
  for (const std::string& path : paths)
    std::printf("answer of %s at the end: %zu bytes\n", path.c_str(),
                bench::loopback_get(bound, path).size());
  std::printf("(goals: at least 1000 requests/s in all, p99 under 250 ms)\n");
  stop = true;
  server.join();
  std::filesystem::remove_all(dir);
  return 0;
}
