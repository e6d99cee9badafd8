// The event stream's poll pass and what subscribers cost the engine.
//
// Part 1, the feed: the poll pass over a 50,000-line feed, the first pass of a subscriber (the
// whole feed projected once) and a steady pass (one line appended, then every subscriber's feed
// polled) with 1, 10 and 50 subscribers, each holding its own feed reader as the connections
// do. Figures are per pass, in milliseconds.
//
// Part 2, lock contention: a real serial run (engine steps against the fake task container and
// a scripted proposer) executes while 0, 1, 10 and 50 WebSocket subscribers stream it over
// socket pairs through the service's own stream code (each pass: the service database lookup
// with its lease recovery, the feed poll and the Run projection over the run's workspace), and
// every engine step heartbeats the run's request in the service database as a worker does.
// SQLITE_BUSY is counted by standing in for `sqlite3_busy_timeout`: every connection gets a
// busy handler that waits as SQLite's own does and counts each retry, split by thread between
// the engine and the subscribers. Figures: engine steps, steps that had to wait on a lock,
// busy retries, statements that gave up with SQLITE_BUSY, and the mean step time; the frames
// the subscribers received, good and bad (a text frame that is not a JSON message with its
// "type"); and what a pass costs beside its feed poll (the request lookup and the Run
// projection).
//
// Usage: bench_ws_poll_bench [feed lines, default 50000] [path/to/fake_task_container.py]
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "bench_support.hpp"
#include "fake_run_config.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa_service/read_api/event_projection.hpp"
#include "tavro_gepa_service/read_api/run_projection.hpp"
#include "tavro_gepa_service/stream/event_stream.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace service = tavro_gepa_service;
namespace platform = tavro_optimizer_platform;
using Clock = std::chrono::steady_clock;

namespace {

thread_local bool t_subscriber = false;
std::atomic<std::uint64_t> g_engine_retries{0};
std::atomic<std::uint64_t> g_engine_gave_up{0};
std::atomic<std::uint64_t> g_subscriber_retries{0};
std::atomic<std::uint64_t> g_subscriber_gave_up{0};
std::atomic<std::uint64_t> g_good_frames{0};
std::atomic<std::uint64_t> g_bad_frames{0};

// Takes the whole frames off the front of `bytes` (a server's frames, unmasked) and counts each
// text frame: good when its payload is UTF-8 and a JSON object with a "type" text, as the
// stream's messages are documented; bad otherwise.
void count_frames(std::string& bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  while (bytes.size() >= 2) {
    std::size_t head = 2;
    std::uint64_t length = byte(1) & 0x7f;
    if (length == 126) {
      if (bytes.size() < 4) return;
      length = (std::uint64_t{byte(2)} << 8) | byte(3);
      head = 4;
    } else if (length == 127) {
      if (bytes.size() < 10) return;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
      head = 10;
    }
    if (byte(1) & 0x80) head += 4;
    if (bytes.size() - head < length) return;
    if ((byte(0) & 0x0f) == 1) {
      const std::string_view payload(bytes.data() + head, static_cast<std::size_t>(length));
      bool good = false;
      if (platform::is_valid_utf8(payload)) {
        auto parsed = platform::parse_json(payload);
        good = parsed && parsed->is_object() && parsed->contains("type") &&
               parsed->at("type").is_string();
      }
      ++(good ? g_good_frames : g_bad_frames);
    }
    bytes.erase(0, head + static_cast<std::size_t>(length));
  }
}

// SQLite's own back-off (sqliteDefaultBusyCallback), with every call counted.
int counting_busy_handler(void* timeout, int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = static_cast<int>(std::size(kDelays));
  const int limit = static_cast<int>(reinterpret_cast<std::intptr_t>(timeout));
  int delay = 0;
  int prior = 0;
  if (count < kSteps) {
    delay = kDelays[count];
    for (int i = 0; i < count; ++i) prior += kDelays[i];
  } else {
    delay = kDelays[kSteps - 1];
    prior = 328 + (count - kSteps) * delay;  // 328: the sum of the table
  }
  if (prior + delay > limit) delay = limit - prior;
  if (delay <= 0) {
    ++(t_subscriber ? g_subscriber_gave_up : g_engine_gave_up);
    return 0;
  }
  ++(t_subscriber ? g_subscriber_retries : g_engine_retries);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

}  // namespace

// Every connection of this program opens through the store's layer, which sets its busy
// time-out here.
extern "C" int sqlite3_busy_timeout(sqlite3* db, int ms) {
  return sqlite3_busy_handler(db, counting_busy_handler,
                              reinterpret_cast<void*>(static_cast<std::intptr_t>(ms)));
}

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string feed_line(std::size_t i) {
  return "{\"type\":\"candidate.scored\",\"ts\":\"2026-01-01T00:00:00Z\",\"sequence_number\":" +
         std::to_string(i + 1) + ",\"fields\":{\"candidate_id\":\"cand-" + std::to_string(i) +
         "\",\"score\":0.5,\"artifact_path\":\"/tmp/"
         "a\",\"usage\":{\"tokens\":12}},\"lane\":\"run\"}\n";
}

void feed_passes(std::size_t lines) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("ws_poll_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto feed_path = dir / "events.jsonl";
  {
    std::ofstream out(feed_path, std::ios::binary);
    for (std::size_t i = 0; i < lines; ++i) out << feed_line(i);
  }
  std::printf("feed: %zu lines, %ju bytes\n", lines,
              static_cast<std::uintmax_t>(std::filesystem::file_size(feed_path)));
  std::size_t next = lines;
  for (const std::size_t subscribers : {1u, 10u, 50u}) {
    std::vector<service::RunEventFeed> feeds;
    feeds.reserve(subscribers);
    for (std::size_t i = 0; i < subscribers; ++i) feeds.emplace_back(feed_path);
    std::deque<service::ProjectedRunEvent> fresh;
    auto start = Clock::now();
    for (auto& feed : feeds) {
      fresh.clear();
      bench::must(feed.poll(fresh));
    }
    const double first = ms_since(start);
    constexpr int kPasses = 200;
    start = Clock::now();
    for (int pass = 0; pass < kPasses; ++pass) {
      std::ofstream(feed_path, std::ios::binary | std::ios::app) << feed_line(next++);
      for (auto& feed : feeds) {
        fresh.clear();
        bench::must(feed.poll(fresh));
        if (fresh.size() != 1) std::abort();
      }
    }
    const double steady = ms_since(start) / kPasses;
    std::printf("%2zu subscribers: first pass %8.2f ms (%.2f ms each), steady pass %.3f ms\n",
                subscribers, first, first / static_cast<double>(subscribers), steady);
  }
  std::filesystem::remove_all(dir);
}

std::filesystem::path default_script() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path().parent_path().parent_path() / "tests" / "fakes" /
         "fake_task_container.py";
}

// One subscriber: the service's stream on one end of a socket pair, a client on the other that
// subscribes and then reads until the stream closes.
class Subscriber {
 public:
  Subscriber(const service::GepaServiceRuntime& runtime, std::string run_id) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    server_ = platform::UniqueFd(fds[0]);
    client_ = platform::UniqueFd(fds[1]);
    // A masked text frame (key 0, so the payload reads as sent).
    const std::string subscribe = R"({"type":"subscribe"})";
    std::string frame = "\x81";
    frame += static_cast<char>(0x80 | subscribe.size());
    frame += std::string(4, '\0') + subscribe;
    bench::must(platform::write_all(client_.get(), frame, "subscriber"));
    server_thread_ = std::jthread([this, &runtime, run_id] {
      t_subscriber = true;
      service::SocketSource source(server_.get(), {});
      service::BufferedReader buffered(source);
      service::FdFrameSink sink(server_.get());
      service::WebSocketFrameReader reader(buffered, sink);
      service::WebSocketStreamIo io{reader, sink, source};
      auto served = service::serve_websocket_stream(io, runtime, run_id);
      if (!served) std::fprintf(stderr, "stream: %s\n", served.error().to_string().c_str());
      ::shutdown(server_.get(), SHUT_RDWR);
    });
    client_thread_ = std::jthread([this] {
      char buffer[65536];
      std::string pending;
      while (true) {
        const ssize_t got = ::read(client_.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        count_frames(pending);
      }
      // A frame cut off by the close counts as bad.
      if (!pending.empty()) ++g_bad_frames;
    });
  }

 private:
  platform::UniqueFd server_;
  platform::UniqueFd client_;
  std::jthread server_thread_;
  std::jthread client_thread_;
};

void contention_case(const std::filesystem::path& script, std::size_t subscribers) {
  auto fake = platform::fakes::FakeTaskContainerProcess::start(
      script, {"--rollout-latency-ms", "5", "--train-rows", "12", "--heldout-rows", "4"});
  if (!fake) {
    std::fprintf(stderr, "fake container: %s\n", fake.error().c_str());
    std::exit(1);
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tavro_ws_busy_bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ::setenv("GEPA_HOME", (dir / "home").c_str(), 1);

  platform::TavroOptimizerConfig config = bench::fake_container_run_config(
      "busy-" + std::to_string(subscribers), dir / "runs", (*fake)->url(), 12, 4, 3);
  std::vector<platform::Json> rounds;
  for (int g = 0; g < 3; ++g)
    rounds.push_back(platform::Json::array(
        {platform::Json{{"proposal_type", "parent_variation"},
                        {"rationale", "benchmark"},
                        {"proposed_payload",
                         {{"system_prompt", "You are a helpful assistant. summary concise v" +
                                                std::to_string(g)}}}}}));
  auto proposer =
      tavro_gepa::ScriptedProposer::by_generation(std::move(rounds), std::chrono::milliseconds(20));
  tavro_gepa::ScopedProposerBackends backends(proposer->backends());

  // The run's request in a service database, held under a lease as a worker holds it.
  service::GepaServiceRuntime runtime;
  runtime.config.db_path = dir / "service.sqlite";
  std::string request_id;
  {
    auto store = bench::must(platform::workspace::WorkspaceStore::open(runtime.config.db_path));
    platform::workspace::RunRequestQueue queue(store);
    request_id =
        bench::must(queue.submit_run_config_with_identity(config, "bench.toml", 0, false,
                                                          std::nullopt, std::nullopt, std::nullopt))
            .request.request_id;
    bench::must(queue.claim_next_run_request("lease-bench", "bench-slot-00", 3600));
    bench::must(queue.mark_run_request_started_for_lease(request_id, "lease-bench", 3600));
  }

  std::vector<std::unique_ptr<Subscriber>> streams;
  for (std::size_t i = 0; i < subscribers; ++i)
    streams.push_back(std::make_unique<Subscriber>(runtime, config.run.run_id));

  const std::uint64_t retries0 = g_engine_retries, gave_up0 = g_engine_gave_up;
  const std::uint64_t sub_retries0 = g_subscriber_retries, sub_gave_up0 = g_subscriber_gave_up;
  const std::uint64_t good0 = g_good_frames, bad0 = g_bad_frames;
  std::uint64_t steps = 0;
  std::uint64_t waited_steps = 0;
  std::uint64_t seen_retries = g_engine_retries;
  tavro_gepa::GepaExecutionOptions options;
  options.interrupted = [&] {
    // The worker's lease renewal after every step.
    auto store = bench::must(platform::workspace::WorkspaceStore::open(runtime.config.db_path));
    platform::workspace::RunRequestQueue queue(store);
    bench::must(queue.heartbeat_run_request(request_id, "lease-bench", 3600));
    ++steps;
    const std::uint64_t now = g_engine_retries;
    if (now != seen_retries) ++waited_steps;
    seen_retries = now;
    return false;
  };
  const auto start = Clock::now();
  bench::must(tavro_gepa::execute_gepa_with_options(config, std::move(options)));
  const double wall = ms_since(start);
  {
    auto store = bench::must(platform::workspace::WorkspaceStore::open(runtime.config.db_path));
    platform::workspace::RunRequestQueue queue(store);
    bench::must(queue.mark_run_request_completed_for_lease(request_id, "lease-bench"));
  }
  streams.clear();  // each stream sends its terminal message and closes
  if (subscribers == 0) {
    // What a pass adds to its feed poll: the service database lookup and the Run projection
    // of the finished run's workspace.
    constexpr int kPasses = 50;
    const auto pass_start = Clock::now();
    for (int pass = 0; pass < kPasses; ++pass) {
      auto store =
          bench::must(platform::workspace::WorkspaceStore::open_existing(runtime.config.db_path));
      platform::workspace::RunRequestQueue queue(store);
      const auto row = bench::must(queue.run_request_by_run_id(config.run.run_id));
      if (!row) std::abort();
      bench::must(service::project_run(store, *row));
    }
    std::printf("stream pass without the feed (request lookup and Run projection): %.2f ms\n",
                ms_since(pass_start) / kPasses);
  }

  const double step_count = static_cast<double>(std::max<std::uint64_t>(1, steps));
  std::printf(
      "%2zu subscribers: %llu engine steps, %.1f ms per step; steps that waited on a lock %llu "
      "(%.1f%%), engine busy retries %llu, engine SQLITE_BUSY failures %llu; subscriber busy "
      "retries %llu, failures %llu; frames received %llu good, %llu bad\n",
      subscribers, static_cast<unsigned long long>(steps), wall / step_count,
      static_cast<unsigned long long>(waited_steps), 100.0 * double(waited_steps) / step_count,
      static_cast<unsigned long long>(g_engine_retries - retries0),
      static_cast<unsigned long long>(g_engine_gave_up - gave_up0),
      static_cast<unsigned long long>(g_subscriber_retries - sub_retries0),
      static_cast<unsigned long long>(g_subscriber_gave_up - sub_gave_up0),
      static_cast<unsigned long long>(g_good_frames - good0),
      static_cast<unsigned long long>(g_bad_frames - bad0));
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50'000;
  const std::filesystem::path script = argc > 2 ? std::filesystem::path(argv[2]) : default_script();
  feed_passes(lines);
  std::printf("engine steps of a serial run while subscribers stream it:\n");
  for (const std::size_t subscribers : {0u, 1u, 10u, 50u}) contention_case(script, subscribers);
  return 0;
}
