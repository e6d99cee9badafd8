// The read routes under load: the service on loopback with its worker slots executing 2 runs
// (a fake task container answering every rollout after 50 ms, a scripted proposer at 100 ms),
// while 200 concurrent clients each send GET /health, GET /runs and GET /runs/{id} in turn, one
// request per connection, for a fixed time after two seconds of warm-up. Prints requests per
// second, p50 and p99 latency (connect to the answer read to its close) per route and in all,
// bad answers (a status other than 200, or a body that is not the route's documented JSON),
// and the process's thread count at its peak. Goals: at least 1,000 requests
// per second, p99 under 250 ms.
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
  ScratchDir() : path(bench::make_temp_dir("read_load_bench")) {}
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
