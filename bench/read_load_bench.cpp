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
// - Memory (the `--memory` case below; 200 clients; heap in use is malloc's bytes in use over
//   every arena, the rest of the anonymous resident set the allocator's free memory). Before:
//   the resident set grew with the runs read and with every pass over them:
//       40 runs: 385 / 460 / 490 MB after the three passes (heap in use 106 / 111 / 116 MB)
//       80 runs: 588 / 731 / 870 MB (heap in use 176 / 184 / 219 MB)
//   Two causes. Every pooled connection kept its page cache between requests, up to 32 MB
//   (service database) or 2 MB (a run's workspace) each, over up to 128 service and 192
//   workspace connections, although the next use finds most of those pages stale after a
//   commit; massif put SQLite's page caches and schemas at half the heap. And each connection is
//   served on a thread of its own, so the memory a burst of requests freed stayed in up to one
//   arena per core. Now a connection gives its pages back when it goes idle, and the service
//   gives free memory back to the system once no connection is being served after some were:
//       40 runs:  248 / 267 / 281 MB (heap in use 64 / 75 / 74 MB)
//       80 runs:  319 / 347 / 343 MB (heap in use 107 / 107 / 109 MB)
//      160 runs:  361 / 390 / 401 MB (heap in use 117 / 124 / 117 MB)
//   The heap in use is flat past the read stores' caps (64 files, 64 MB of values); the
//   resident set still rises 15% from 80 to 160 runs (what the allocator could not give back)
//   and peaks at 500-770 MB during a pass, with 200 client threads of this process beside the
//   service's 128 connection threads. No bad answers in any pass.
//
// Memory case (`--memory`): a long-lived service that reads many finished runs. N small runs are
// executed to their end (2 generations each, peers answering at once), then the clients read
// every run's routes (the run, its state, its optimizer events, its events, timings, stats,
// limits and candidates, and the run list) in three passes: the first half of the runs, all of
// them, and all of them again. Prints the process's resident set after each pass, its peak, and
// the bad answers (a status other than 200, or a body that is not the route's JSON object). The
// read stores keep their values within a bound in bytes, so the resident set after the third
// pass should be close to the second's, whatever the number of runs.
//
// Usage: bench_read_load_bench [seconds, default 10] [clients, default 200]
//        bench_read_load_bench --memory [runs, default 40] [clients, default 200]
#include <arpa/inet.h>
#include <malloc.h>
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

// A number field of /proc/self/status ("Threads:", "VmRSS:", "VmHWM:"; the memory ones in kB).
long status_field(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return 0;
}

int thread_count() { return static_cast<int>(status_field("Threads:")); }

Json proposal(std::string text) {
  return Json{{"proposal_type", "parent_variation"},
              {"rationale", "benchmark"},
              {"proposed_payload", {{"system_prompt", std::move(text)}}}};
}

// One new prompt a generation, for `generations` generations.
std::vector<Json> variant_rounds(int generations) {
  std::vector<Json> rounds;
  for (int g = 0; g < generations; ++g)
    rounds.push_back(Json::array({proposal("Classify the sentiment, variant " + std::to_string(g) + ".")}));
  return rounds;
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

// The service on loopback in this process, serving `db` with `workers` worker slots from
// construction until destruction.
class InProcessService {
 public:
  InProcessService(const std::filesystem::path& db, int workers) {
    options_.should_stop = [this] { return stop_.load(); };
    options_.on_serving = [this](const service::GepaServiceRuntime& runtime) {
      const std::string& bound = runtime.config.bind_addr;
      port_.set_value(std::stoi(bound.substr(bound.rfind(':') + 1)));
    };
    server_ = std::thread([this, db, workers] {
      auto config = service::GepaServiceConfig::make(db.string(), "127.0.0.1:0");
      config.workers = workers;
      auto outcome = service::run_gepa_service(std::move(config), options_);
      if (!outcome) {
        std::fprintf(stderr, "service failed: %s\n", outcome.error().to_string().c_str());
        std::exit(1);
      }
    });
    bound_ = port_.get_future().get();
  }
  ~InProcessService() {
    stop_ = true;
    server_.join();
  }
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  int port() const { return bound_; }

 private:
  std::atomic<bool> stop_{false};
  std::promise<int> port_;
  service::ServeOptions options_;
  std::thread server_;
  int bound_ = 0;
};

// A good answer of a run's sub-route: a 200 whose body is a JSON object (every sub-route read
// here documents an object); the run list and the run itself by their own documented forms.
bool read_ok(int port, const std::string& path) {
  const std::string answer = bench::loopback_get(port, path);
  if (path == "/runs" || std::count(path.begin(), path.end(), '/') == 2)
    return bench::good_answer(answer, "HTTP/1.1 200 OK", bench::form_of_path(path));
  return bench::good_answer(answer, "HTTP/1.1 200 OK",
                            [](const Json& body) { return body.is_object(); });
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// The heap's bytes in use now, over every arena (what the resident set holds beyond them is
// the allocator's free memory not yet given back, and SQLite's and the threads' own mappings).
double heap_mb() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

// A fresh directory under /tmp, removed with everything in it when this goes away.
struct ScratchDir {
  ScratchDir() {
    char pattern[] = "/tmp/read_load_bench_XXXXXX";
    if (::mkdtemp(pattern)) path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

int memory_case(int runs, int clients) {
  const ScratchDir scratch;
  if (scratch.path.empty()) return 1;
  const std::filesystem::path& dir = scratch.path;
  ::setenv("GEPA_HOME", (dir / "home").c_str(), 1);
  auto fake = platform::fakes::FakeTaskContainerProcess::start(fake_script().string(),
                                                               {"--train-rows", "8"});
  if (!fake) {
    std::fprintf(stderr, "fake container: %s\n", fake.error().c_str());
    return 1;
  }
  auto proposer = tavro_gepa::ScriptedProposer::by_generation(variant_rounds(2), std::chrono::milliseconds(0));
  tavro_gepa::ScopedProposerBackends backends(proposer->backends());

  const auto db = dir / "service.sqlite";
  std::vector<std::string> ids;
  {
    auto store = bench::must(platform::workspace::WorkspaceStore::open(db));
    platform::workspace::RunRequestQueue queue(store);
    for (int r = 0; r < runs; ++r) {
      ids.push_back(fmt::format("mem-{:03}", r));
      auto config = run_config(dir, (*fake)->url(), ids.back());
      config.gepa.max_generations = 2;
      bench::must(queue.submit_run_config_with_identity(config, "bench", 0, false, std::nullopt,
                                                        std::nullopt, std::nullopt));
    }
  }
  InProcessService service(db, 4);
  const int port = service.port();
  const auto opened = Clock::now();
  int ended_badly = 0;
  for (const std::string& id : ids) {
    for (;;) {
      const std::string answer = bench::loopback_get(port, "/runs/" + id);
      const auto start = answer.find("\r\n\r\n");
      std::string status;
      if (start != std::string::npos)
        if (auto run = platform::parse_json(std::string_view(answer).substr(start + 4));
            run && bench::run_form(*run))
          status = run->at("status").get<std::string>();
      if (status == "succeeded") break;
      if (status == "failed" || status == "cancelled") {
        ++ended_badly;
        break;
      }
      if (Clock::now() - opened > std::chrono::minutes(20)) {
        std::fprintf(stderr, "run %s did not end within 20 minutes\n", id.c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::printf("%d runs executed to their end in %.1f s (%d failed or cancelled)\n", runs,
              std::chrono::duration<double>(Clock::now() - opened).count(), ended_badly);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("resident set with every run ended, before the reads: %.1f MB, heap in use %.1f MB\n",
              mb(status_field("VmRSS:")), heap_mb());

  const std::vector<std::string> routes = {"",        "/state",  "/optimizer-events", "/events",
                                           "/timings", "/stats", "/limits",           "/candidates"};
  const auto pass = [&](const char* name, std::size_t count) {
    std::vector<std::string> paths = {"/runs"};
    for (std::size_t r = 0; r < count; ++r)
      for (const std::string& route : routes) paths.push_back("/runs/" + ids[r] + route);
    std::atomic<std::size_t> next{0};
    std::atomic<int> bad{0};
    const auto at = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&] {
        for (std::size_t i; (i = next++) < paths.size();)
          if (!read_ok(port, paths[i])) ++bad;
      });
    for (auto& thread : threads) thread.join();
    const double took = std::chrono::duration<double>(Clock::now() - at).count();
    // The service gives free memory back once it has been idle for a moment.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("%-34s %6zu requests in %5.1f s, %d bad; resident set %.1f MB (peak %.1f MB), "
                "heap in use %.1f MB\n",
                name, paths.size(), took, bad.load(), mb(status_field("VmRSS:")), mb(status_field("VmHWM:")), heap_mb());
    std::printf("  anonymous %.1f MB, files %.1f MB\n", mb(status_field("RssAnon:")), mb(status_field("RssFile:")));
  };
  pass("pass 1 (the first half of the runs)", ids.size() / 2);
  pass("pass 2 (every run)", ids.size());
  pass("pass 3 (every run again)", ids.size());
  std::printf("threads in the process after the reads: %d\n", thread_count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--memory")
    return memory_case(argc > 2 ? std::max(2, std::atoi(argv[2])) : 40,
                       argc > 3 ? std::max(1, std::atoi(argv[3])) : 200);
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const ScratchDir scratch;
  if (scratch.path.empty()) return 1;
  const std::filesystem::path& dir = scratch.path;
  ::setenv("GEPA_HOME", (dir / "home").c_str(), 1);

  auto fake = platform::fakes::FakeTaskContainerProcess::start(
      fake_script().string(),
      {"--rollout-latency-ms", "50", "--train-rows", "8"});
  if (!fake) {
    std::fprintf(stderr, "fake container: %s\n", fake.error().c_str());
    return 1;
  }
  auto proposer = tavro_gepa::ScriptedProposer::by_generation(variant_rounds(40), std::chrono::milliseconds(100));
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

  InProcessService service(db, 2);
  const int bound = service.port();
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
  return 0;
}
