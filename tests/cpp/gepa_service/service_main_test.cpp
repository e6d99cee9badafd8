#include "tavro_gepa_service/server/service_main.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tavro_gepa/state/cursor.hpp"
#include "tavro_gepa_service/ownership/service_ownership.hpp"
#include "tavro_gepa_service/read_api/run_projection.hpp"
#include "tavro_gepa_service/settings/read_stores.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"
#include "test_support.hpp"

namespace tavro_gepa_service {
namespace {

namespace platform = tavro_optimizer_platform;
using namespace std::chrono_literals;

TEST(ServiceConfigTest, DefaultsAndInstanceIdFromTheEnvironment) {
  platform::FakeEnv env;
  const auto plain = GepaServiceConfig::make("db.sqlite", "127.0.0.1:8879", env);
  EXPECT_EQ(plain.worker_id, "tavro-gepa-service");
  EXPECT_EQ(plain.lease_seconds, 3600u);
  EXPECT_EQ(plain.workers, 10u);
  EXPECT_EQ(plain.instance_id, std::nullopt);

  env.set_env("BREVANTA_INSTANCE_ID", " second ");
  EXPECT_EQ(brevanta_instance_id_from_env(env), "second");
  env.set_env("TAVRO_BREVANTA_INSTANCE_ID", "  first\t");
  EXPECT_EQ(brevanta_instance_id_from_env(env), "first");
  // A blank first variable wins and gives none; the second is not consulted.
  env.set_env("TAVRO_BREVANTA_INSTANCE_ID", "   ");
  EXPECT_EQ(brevanta_instance_id_from_env(env), std::nullopt);
  // Text that is not UTF-8 counts as unset.
  env.set_env("TAVRO_BREVANTA_INSTANCE_ID", "\xff");
  EXPECT_EQ(brevanta_instance_id_from_env(env), "second");
}

TEST(ServiceConfigTest, WorkersSlotsAndServiceUrls) {
  for (const auto& [given, clamped] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 2}, {1, 2}, {2, 2}, {7, 7}, {10, 10}, {11, 10}, {SIZE_MAX, 10}})
    EXPECT_EQ(clamp_workers(given), clamped) << given;
  EXPECT_EQ(worker_slot_id("tavro-gepa-service", 0), "tavro-gepa-service-slot-00");
  EXPECT_EQ(worker_slot_id("w", 9), "w-slot-09");
  for (const auto& [bind, url] : std::vector<std::pair<std::string, std::string>>{
           {"0.0.0.0:9000", "http://127.0.0.1:9000"},
           {"[::]:9000", "http://127.0.0.1:9000"},
           {"[::1]:9000", "http://[::1]:9000"},
           {"127.0.0.1:8879", "http://127.0.0.1:8879"},
           {":9000", "http://127.0.0.1:9000"},
           {"localhost:1", "http://localhost:1"},
       })
    EXPECT_EQ(service_url_from_bind_addr(bind), url) << bind;
}

// Loopback client: connects to `port`, sends `bytes` and reads until the server closes (or
// `patience` passes).
std::string exchange(int port, std::string_view bytes, std::chrono::milliseconds patience = 5000ms,
                     bool close_write = false) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return "<connect failed>";
  if (!bytes.empty()) (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (close_write) ::shutdown(fd.get(), SHUT_WR);
  std::string out;
  const auto end = std::chrono::steady_clock::now() + patience;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd entry{fd.get(), POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out + "<still open>";
}

// A service on a thread, in a home of its own, stopped and joined on destruction.
class RunningService {
 public:
  RunningService(const std::filesystem::path& home, const std::filesystem::path& db,
                 ServeOptions options = {}, std::string bind = "127.0.0.1:0") {
    env_.set_env("GEPA_HOME", home.string());
    options.should_stop = [this] { return stop_.load(); };
    options.stop_poll = 50ms;
    options.on_serving = [this](const GepaServiceRuntime& runtime) { serving_.set_value(runtime); };
    thread_ = std::thread([this, db, bind, options] {
      outcome_.set_value(
          run_gepa_service(GepaServiceConfig::make(db.string(), bind, env_), options, env_));
    });
    auto serving = serving_.get_future();
    auto outcome = outcome_.get_future();
    while (true) {
      if (serving.wait_for(10ms) == std::future_status::ready) {
        runtime_ = serving.get();
        outcome_future_ = std::move(outcome);
        return;
      }
      if (outcome.wait_for(0ms) == std::future_status::ready) {
        early_ = outcome.get();
        return;
      }
    }
  }
  ~RunningService() { stop(); }

  platform::Result<void> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (outcome_future_.valid()) return outcome_future_.get();
    return early_;
  }
  bool serving() const { return runtime_.has_value(); }
  const GepaServiceRuntime& runtime() const { return *runtime_; }
  int port() const {
    return std::stoi(runtime_->config.bind_addr.substr(runtime_->config.bind_addr.rfind(':') + 1));
  }
  const platform::Result<void>& early() const { return early_; }

 private:
  platform::FakeEnv env_;
  std::atomic<bool> stop_{false};
  std::promise<GepaServiceRuntime> serving_;
  std::promise<platform::Result<void>> outcome_;
  std::future<platform::Result<void>> outcome_future_;
  std::optional<GepaServiceRuntime> runtime_;
  platform::Result<void> early_;
  std::thread thread_;
};

class ServiceMainTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = platform::test_support::make_temp_dir("gepa_service_main"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ServiceMainTest, ServesOnTheBoundPortPublishesItAndReleasesOwnership) {
  const auto db = dir_ / "service.sqlite";
  std::filesystem::path heartbeat;
  {
    RunningService service(dir_ / "home", db);
    ASSERT_TRUE(service.serving()) << service.early().error().to_string();
    const GepaServiceRuntime& runtime = service.runtime();
    EXPECT_NE(service.port(), 0);
    EXPECT_EQ(runtime.service_url, "http://" + runtime.config.bind_addr);
    EXPECT_EQ(runtime.config.workers, 10u);
    heartbeat = dir_ / "home" / "services" / (service_id_for(runtime.config) + ".json");
    const Json document = *platform::parse_json(*platform::read_file(heartbeat));
    EXPECT_EQ(document["service_url"], runtime.service_url);
    EXPECT_EQ(document["bind"], runtime.config.bind_addr);
    EXPECT_TRUE(std::filesystem::exists(db));

    const std::string answer =
        exchange(service.port(), "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(
        answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "))
        << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n\r\n{\n  \"process\": {"), std::string::npos)
        << answer;

    // The same identity in the same home is refused before anything is bound.
    RunningService second(dir_ / "home", db);
    EXPECT_FALSE(second.serving());
    ASSERT_FALSE(second.early());
    const auto* running = second.early().error().get_if<platform::OptimizerError::AlreadyRunning>();
    ASSERT_NE(running, nullptr) << second.early().error().to_string();
    EXPECT_EQ(running->service_url, runtime.service_url);
    EXPECT_EQ(running->peer["pid"], static_cast<std::uint64_t>(::getpid()));
    EXPECT_TRUE(service.stop());
  }
  EXPECT_FALSE(std::filesystem::exists(heartbeat));
  RunningService again(dir_ / "home", db);
  EXPECT_TRUE(again.serving());
}

TEST_F(ServiceMainTest, BindFailureNamesTheAddressAndReleasesOwnership) {
  RunningService first(dir_ / "home", dir_ / "a.sqlite");
  ASSERT_TRUE(first.serving());
  const std::string taken = first.runtime().config.bind_addr;
  {
    RunningService second(dir_ / "home", dir_ / "b.sqlite", {}, taken);
    ASSERT_FALSE(second.serving());
    EXPECT_EQ(second.early().error().to_string().rfind(
                  "io error at gepa service bind " + taken + ": ", 0),
              0u)
        << second.early().error().to_string();
  }
  // Its lock was released: the same identity starts on a free port.
  RunningService third(dir_ / "home", dir_ / "b.sqlite");
  EXPECT_TRUE(third.serving());

  RunningService bad(dir_ / "home2", dir_ / "c.sqlite", {}, "no-port-here");
  EXPECT_EQ(
      bad.early().error().to_string().rfind("io error at gepa service bind no-port-here: ", 0), 0u);
}

TEST_F(ServiceMainTest, HostNamesAreStoredAsTheAddressTheyResolvedTo) {
  RunningService named(dir_ / "home", dir_ / "a.sqlite", {}, "localhost:0");
  ASSERT_TRUE(named.serving()) << named.early().error().to_string();
  const std::string bound = named.runtime().config.bind_addr;
  EXPECT_TRUE(bound.starts_with("127.0.0.1:") || bound.starts_with("[::1]:")) << bound;
  EXPECT_EQ(named.runtime().service_url, "http://" + bound);
  EXPECT_TRUE(named.runtime().loopback_only);

  RunningService v6(dir_ / "home", dir_ / "b.sqlite", {}, "[::1]:0");
  if (!v6.serving()) GTEST_SKIP() << "no IPv6 loopback: " << v6.early().error().to_string();
  EXPECT_TRUE(v6.runtime().service_url.starts_with("http://[::1]:"));
  EXPECT_TRUE(v6.runtime().loopback_only);
}

TEST_F(ServiceMainTest, StalledAndBadClientsDoNotHoldTheService) {
  ServeOptions options;
  options.connection.head_timeout = 300ms;
  options.max_connections = 4;
  RunningService service(dir_ / "home", dir_ / "service.sqlite", options);
  ASSERT_TRUE(service.serving());

  // More stalled clients than connection threads: each is cut off after the head time-out, and
  // a good client behind them is still answered.
  std::vector<std::future<std::string>> stalled;
  for (int i = 0; i < 6; ++i)
    stalled.push_back(std::async(std::launch::async,
                                 [&] { return exchange(service.port(), "GET /hea", 60000ms); }));
  std::this_thread::sleep_for(50ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      exchange(service.port(), "GET /health HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  // Far below the stalled clients' patience: the answer did not wait for them to give up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  for (auto& client : stalled) EXPECT_EQ(client.get(), "");  // closed without an answer

  for (const std::string& bad :
       {std::string(""), std::string("GET\r\n\r\n"), std::string("\x16\x03\x01\x02\x00\x01", 6),
        std::string(
            "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\nabc")})
    EXPECT_EQ(exchange(service.port(), bad, 5000ms, true), "") << bad;
  EXPECT_TRUE(
      exchange(service.port(), "GET /health HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ServiceMainTest, ADribbledBodyIsCutOffAtTheBodyDeadline) {
  ServeOptions options;
  options.connection.body_idle_timeout = 300ms;
  options.connection.body_timeout = 600ms;
  RunningService service(dir_ / "home", dir_ / "service.sqlite", options);
  ASSERT_TRUE(service.serving());
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(service.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string head =
      "POST /service/stop HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
      "100\r\n\r\n";
  ASSERT_GT(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), 0);
  // One byte every 100 ms: never idle for long, never whole.
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - started < 60s) {
    (void)::send(fd.get(), "x", 1, MSG_NOSIGNAL);
    pollfd entry{fd.get(), POLLIN, 0};
    if (::poll(&entry, 1, 100) > 0) {
      char byte;
      closed = ::recv(fd.get(), &byte, 1, 0) <= 0;
    }
  }
  EXPECT_TRUE(closed);
  // Far below the minute it would take without the body deadline, however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(ServiceMainTest, StopEndsPromptlyWhileAClientStalls) {
  auto service = std::make_unique<RunningService>(dir_ / "home", dir_ / "service.sqlite");
  ASSERT_TRUE(service->serving());
  auto stalled = std::async(std::launch::async,
                            [port = service->port()] { return exchange(port, "GET /", 60000ms); });
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(service->stop());
  // Far below the stalled client's patience: the stop did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(stalled.get(), "");
}

// A loopback connection to `port` (close-on-exec); invalid when the connect fails.
platform::UniqueFd connect_to(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return platform::UniqueFd();
  return fd;
}

// What arrives on `fd` until the peer closes, or `patience` passes.
std::string read_answer(int fd, std::chrono::milliseconds patience) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + patience;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out + "<still open>";
}

// This process's descriptors whose target starts with `kind` ("socket:", "anon_inode:"), and
// how many of them lack close-on-exec.
struct Descriptors {
  std::size_t count = 0;
  std::size_t inherited = 0;
};
Descriptors descriptors_of_kind(std::string_view kind) {
  Descriptors out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error || !target.string().starts_with(kind)) continue;
    ++out.count;
    const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ++out.inherited;
  }
  return out;
}

std::size_t thread_count() {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       it != std::filesystem::directory_iterator(); ++it)
    ++count;
  return count;
}

// Waits (within a generous bound) until `done` holds; whether it did.
template <typename Done>
bool eventually(Done done, std::chrono::seconds patience = 60s) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Raises the soft descriptor limit to the hard one for the test's life.
class DescriptorLimit {
 public:
  DescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit raised = before_;
    raised.rlim_cur = raised.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  rlim_t soft() const {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit before_{};
};

std::string percentiles(std::vector<double> millis) {
  std::sort(millis.begin(), millis.end());
  return fmt::format("median {:.1f} ms, max {:.1f} ms", millis[millis.size() / 2], millis.back());
}

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Connections that send nothing, and heads sent a byte a second, hold a socket each but no
// thread: while 1,300 of them are held the service answers every request, past its bound it
// refuses new connections at once, and when they go every socket is released.
TEST_F(ServiceMainTest, SilentAndSlowConnectionsHoldNoThread) {
  constexpr std::size_t kIdle = 1000;
  constexpr std::size_t kSlow = 300;
  constexpr std::size_t kBound = 1400;
  DescriptorLimit limit;
  // The clients' sockets and the service's, both in this process, and room for the rest.
  if (limit.soft() != RLIM_INFINITY && limit.soft() < 2 * kBound * 2)
    GTEST_SKIP() << "descriptor limit " << limit.soft() << " is too low for the test";
  const std::size_t threads_before = thread_count();
  const std::size_t sockets_before = descriptors_of_kind("socket:").count;
  {
    ServeOptions options;
    options.max_waiting_connections = kBound;
    // Far longer than the test, so every held connection is still held when it is looked at.
    options.connection.head_timeout = 600s;
    RunningService service(dir_ / "home", dir_ / "service.sqlite", options);
    ASSERT_TRUE(service.serving());
    // The service's own threads (its workers and the serving loop), with no connection served.
    const std::size_t threads_serving = thread_count();
    // Its listener; taken before any request, as an answered connection's socket may still be
    // closing when its client has read the answer.
    const std::size_t sockets_serving = descriptors_of_kind("socket:").count;
    const auto health = [&] {
      return exchange(service.port(), "GET /health HTTP/1.1\r\n\r\n", 60000ms);
    };
    ASSERT_TRUE(health().starts_with("HTTP/1.1 200 OK\r\n"));

    std::vector<platform::UniqueFd> idle;
    std::vector<platform::UniqueFd> slow;
    for (std::size_t i = 0; i < kIdle; ++i) {
      idle.push_back(connect_to(service.port()));
      ASSERT_TRUE(idle.back()) << "idle connection " << i;
    }
    for (std::size_t i = 0; i < kSlow; ++i) {
      slow.push_back(connect_to(service.port()));
      ASSERT_TRUE(slow.back()) << "slow connection " << i;
    }
    // A head that never ends, one byte a second on each slow connection.
    std::atomic<bool> done{false};
    std::thread dribbler([&] {
      const std::string head = "GET /health HTTP/1.1\r\nX-Slow: ";
      for (std::size_t sent = 0; !done; ++sent) {
        const char byte = sent < head.size() ? head[sent] : 'a';
        for (const auto& fd : slow) (void)::send(fd.get(), &byte, 1, MSG_NOSIGNAL);
        for (int slice = 0; slice < 20 && !done; ++slice) std::this_thread::sleep_for(50ms);
      }
    });

    // Connections are accepted in the order they came, so each answer comes after all the held
    // ones were taken in.
    std::vector<double> answered;
    for (int i = 0; i < 20; ++i) {
      const auto started = std::chrono::steady_clock::now();
      const std::string answer = health();
      answered.push_back(millis_since(started));
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 80);
    }
    std::printf("GET /health with %zu silent and %zu slow connections held: %s\n", kIdle, kSlow,
                percentiles(answered).c_str());
    // None of the held connections was answered or closed meanwhile, and none has a thread.
    std::size_t disturbed = 0;
    for (const auto* group : {&idle, &slow})
      for (const auto& fd : *group) {
        pollfd entry{fd.get(), POLLIN, 0};
        if (::poll(&entry, 1, 0) != 0) ++disturbed;
      }
    EXPECT_EQ(disturbed, 0u);
    // The dribbler, and the threads of the last answers if they are still ending: a thread for
    // each held connection would be 1,300 more.
    EXPECT_LE(thread_count(), threads_serving + 4);
    const Descriptors sockets = descriptors_of_kind("socket:");
    EXPECT_GE(sockets.count, sockets_serving + 2 * (kIdle + kSlow));
    EXPECT_EQ(sockets.inherited, 0u);
    EXPECT_EQ(descriptors_of_kind("anon_inode:").inherited, 0u);

    // Filled up to the bound, the service refuses the next connections at once.
    std::vector<platform::UniqueFd> filler;
    for (std::size_t i = idle.size() + slow.size(); i < kBound; ++i) {
      filler.push_back(connect_to(service.port()));
      ASSERT_TRUE(filler.back());
    }
    std::vector<double> refused;
    for (int i = 0; i < 20; ++i) {
      const auto started = std::chrono::steady_clock::now();
      platform::UniqueFd probe = connect_to(service.port());
      ASSERT_TRUE(probe);
      const std::string answer = read_answer(probe.get(), 60000ms);
      refused.push_back(millis_since(started));
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
      EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find("\"service_busy\""), std::string::npos) << answer;
    }
    std::printf("new connections past the bound of %zu: refused in %s\n", kBound,
                percentiles(refused).c_str());

    done = true;
    dribbler.join();
    idle.clear();
    slow.clear();
    filler.clear();
    EXPECT_TRUE(eventually(
        [&] { return descriptors_of_kind("socket:").count <= sockets_serving; }))
        << descriptors_of_kind("socket:").count << " sockets, " << sockets_serving
        << " when serving began";
    EXPECT_TRUE(health().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(service.stop());
  }
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }))
      << thread_count() << " threads, " << threads_before << " before the service";
  EXPECT_EQ(descriptors_of_kind("socket:").count, sockets_before);
}

// Out of descriptors, the service takes the next connection with the one it keeps spare and
// closes it, so the client sees its connection end instead of waiting unanswered; it says so,
// and serves again once descriptors are free.
TEST_F(ServiceMainTest, OutOfDescriptorsAConnectionIsClosedNotLeftWaiting) {
  ServeOptions options;
  options.connection.head_timeout = 600s;
  RunningService service(dir_ / "home", dir_ / "service.sqlite", options);
  ASSERT_TRUE(service.serving());
  // The clients' sockets first, so that only the service runs short.
  constexpr std::size_t kClients = 40;
  std::vector<platform::UniqueFd> clients;
  for (std::size_t i = 0; i < kClients; ++i)
    clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(service.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::testing::internal::CaptureStderr();
  std::size_t open_now = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       it != std::filesystem::directory_iterator(); ++it)
    ++open_now;
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  rlimit tight = before;
  tight.rlim_cur = open_now + 4;  // room for a few connections, not for forty
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (const auto& fd : clients)
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Those the service could not hold are closed; the few it holds (how many depends on what
  // its other threads have open meanwhile) wait for their heads.
  std::size_t closed = 0;
  const bool some_closed = eventually([&] {
    closed = 0;
    for (const auto& fd : clients) {
      pollfd entry{fd.get(), POLLIN, 0};
      if (::poll(&entry, 1, 0) > 0) ++closed;
    }
    return closed > 0;
  });
  ::setrlimit(RLIMIT_NOFILE, &before);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(some_closed) << "none of " << kClients << " closed";
  for (const auto& fd : clients) {
    pollfd entry{fd.get(), POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0) {
      char byte;
      EXPECT_LE(::recv(fd.get(), &byte, 1, MSG_DONTWAIT), 0);  // closed, not answered
    }
  }
  EXPECT_NE(logged.find("io error at gepa service accept: Too many open files; retrying"),
            std::string::npos)
      << logged;
  clients.clear();
  // An accept that found no descriptor just before they were freed may still take and close
  // the first connection after: the service serves again, not necessarily that connection.
  std::string health;
  EXPECT_TRUE(eventually([&] {
    health = exchange(service.port(), "GET /health HTTP/1.1\r\n\r\n", 60000ms);
    return health.starts_with("HTTP/1.1 200 OK\r\n");
  })) << health;
}

// A head over the limit, in its request line or its headers, is answered 431 without a worker
// reading it; within the limit it is served as before.
TEST_F(ServiceMainTest, AHeadOverTheLimitIsAnswered431) {
  ServeOptions options;
  options.connection.request.max_head_bytes = 1024;
  RunningService service(dir_ / "home", dir_ / "service.sqlite", options);
  ASSERT_TRUE(service.serving());
  const std::string line = "GET /health HTTP/1.1\r\n";
  // Lines that each fit, and together do not.
  std::string many_lines = line;
  for (int i = 0; i < 40; ++i) many_lines += "X-N: " + std::string(30, 'a') + "\r\n";
  many_lines += "\r\n";
  for (const std::string& head :
       {"GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n",
        line + "X-Big: " + std::string(2000, 'a') + "\r\n\r\n", many_lines}) {
    const std::string answer = exchange(service.port(), head, 60000ms);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << answer.substr(0, 120);
    EXPECT_NE(answer.find("\"request_too_large\""), std::string::npos);
  }
  const std::string fits =
      line + "X-Pad: " + std::string(1024 - line.size() - 11, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 1024u);
  EXPECT_TRUE(exchange(service.port(), fits, 60000ms).starts_with("HTTP/1.1 200 OK\r\n"));
}

// With every worker busy, a request whose head arrived waits for one, and the one after it,
// past the queue, is refused at once; the waiting one is served when the worker is free.
TEST_F(ServiceMainTest, ARequestPastTheQueueIsRefusedAndTheQueuedOneServed) {
  ServeOptions options;
  options.max_connections = 1;
  // Longer than the test: what it waits for are the events it causes.
  options.connection.head_timeout = 600s;
  options.connection.body_idle_timeout = 600s;
  options.connection.body_timeout = 600s;
  RunningService service(dir_ / "home", dir_ / "service.sqlite", options);
  ASSERT_TRUE(service.serving());
  const std::size_t threads_idle = thread_count();
  // A body that does not come holds the one worker: its thread is how the test sees it.
  platform::UniqueFd holder = connect_to(service.port());
  const std::string post =
      "POST /service/stop HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
      "10\r\n\r\n{";
  ASSERT_GT(::send(holder.get(), post.data(), post.size(), MSG_NOSIGNAL), 0);
  ASSERT_TRUE(eventually([&] { return thread_count() > threads_idle; }));

  platform::UniqueFd first = connect_to(service.port());
  platform::UniqueFd second = connect_to(service.port());
  const std::string get = "GET /health HTTP/1.1\r\n\r\n";
  for (const int fd : {first.get(), second.get()})
    ASSERT_GT(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), 0);
  // Whichever of the two the service took second is refused; the other waits unanswered.
  pollfd entries[2] = {{first.get(), POLLIN, 0}, {second.get(), POLLIN, 0}};
  ASSERT_EQ(::poll(entries, 2, 60000), 1);
  const bool first_refused = entries[0].revents != 0;
  const std::string refusal = read_answer(first_refused ? first.get() : second.get(), 60000ms);
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refusal;
  EXPECT_NE(refusal.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refusal;

  holder.reset();  // the worker's read ends, and the queued request gets it
  const std::string served = read_answer(first_refused ? second.get() : first.get(), 60000ms);
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n")) << served;
}

// The body of a whole answer as JSON (null when there is none).
Json body_of(const std::string& answer) {
  const std::size_t start = answer.find("\r\n\r\n");
  if (start == std::string::npos) return nullptr;
  auto parsed = platform::parse_json(std::string_view(answer).substr(start + 4));
  return parsed ? *parsed : Json(nullptr);
}

// A manually stepped run `run_id` (queued, so no worker takes it) in the service database at
// `db`, its workspace at `workspace_path` holding the run and its limits, so that its answer
// carries limit events.
void seed_started_run(const std::filesystem::path& db, const std::string& run_id,
                      const std::filesystem::path& output_dir,
                      const std::filesystem::path& workspace_path) {
  auto store = platform::workspace::WorkspaceStore::open(db);
  ASSERT_TRUE(store);
  auto config = platform::TavroOptimizerConfig::defaults();
  config.run.run_id = run_id;
  config.run.output_dir = output_dir;
  platform::workspace::RunRequestQueue queue(*store);
  ASSERT_TRUE(queue.submit_run_config_with_identity(config, "test", 0, true, std::nullopt,
                                                    std::nullopt, std::nullopt));
  auto update = store->connection().prepare(
      "UPDATE run_requests SET run_workspace_db_path = ?1 WHERE run_id = ?2");
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->bind(1, workspace_path.string()));
  ASSERT_TRUE(update->bind(2, run_id));
  ASSERT_TRUE(update->run());
  std::filesystem::create_directories(workspace_path.parent_path());
  auto workspace = platform::workspace::WorkspaceStore::open(workspace_path);
  ASSERT_TRUE(workspace);
  auto insert = workspace->connection().prepare(
      "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
      "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES (?1, 'running', "
      "'{}', 'off', '', '', '', '', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind(1, run_id));
  ASSERT_TRUE(insert->run());
  const platform::JsonObject metadata;
  ASSERT_TRUE(platform::workspace::record_run_limits(
      *workspace,
      platform::RunLimitsRecord::from_input({.max_total_rollouts = 100,
                                             .max_time_seconds = 3600,
                                             .run_id = run_id,
                                             .stop_policy = "graceful_finish_generation",
                                             .metadata = metadata})));
}

// A run whose workspace's cursor another connection rewrites while the service reads it.
class KeptReadsTest : public ServiceMainTest {
 protected:
  void SetUp() override {
    ServiceMainTest::SetUp();
    // The cancelled run is closed by a worker; its files go under the test's own directory.
    seed_started_run(dir_ / "service.sqlite", "run-1", dir_ / "runs", workspace_path());
  }

  std::filesystem::path workspace_path() const { return dir_ / "run" / "workspace.sqlite"; }

  // Another writer's step: a phase timing and a cursor of `generation`, stored through a
  // connection of its own.
  void commit_generation(std::uint64_t generation) {
    auto workspace = platform::workspace::WorkspaceStore::open(workspace_path());
    ASSERT_TRUE(workspace);
    // The input holds views: the texts it shows are kept here until the record is made.
    const std::string effect = "effect_" + std::to_string(generation);
    const std::string started = "2024-01-01T00:00:0" + std::to_string(generation) + "Z";
    platform::runtime_records::RunPhaseTimingInput timing;
    timing.run_id = "run-1";
    timing.lane = "rollout";
    timing.kind = "k";
    timing.subject_type = "s";
    timing.subject_id = timing.source_effect_id = effect;
    timing.status = "completed";
    timing.started_at = started;
    timing.finished_at = "2024-01-01T00:00:0" + std::to_string(generation) + ".5Z";
    timing.wall_seconds = 0.5;
    timing.item_count = 1;
    ASSERT_TRUE(platform::workspace::record_run_phase_timing(
        *workspace, platform::runtime_records::RunPhaseTimingRecord::from_input(timing)));
    auto cursor = tavro_gepa::GepaCursor::create("run-1");
    if (auto loaded = tavro_gepa::load_gepa_cursor(*workspace, "run-1"); loaded && *loaded)
      cursor = **loaded;
    cursor.generation = generation;
    tavro_gepa::GepaCursorSave save;
    save.run_id = "run-1";
    save.phase = tavro_gepa::GepaCursorPhase::CandidateMinibatch;
    save.status = "running";
    ASSERT_TRUE(tavro_gepa::save_gepa_cursor(*workspace, cursor, save));
  }

  // The Run object as a read without the kept stores makes it.
  Json projected() {
    auto store = platform::workspace::WorkspaceStore::open(dir_ / "service.sqlite");
    EXPECT_TRUE(store);
    auto row = find_run_request(*store, "run-1");
    EXPECT_TRUE(row && *row);
    auto run = project_run(*store, **row);
    EXPECT_TRUE(run);
    return run ? *run : Json();
  }

  static Json events_of_stored_records(const Json& run) {
    Json events = Json::array();
    for (const Json& event : run["limits"]["events"])
      if (event["timestamp"] != run["limits"]["generated_at"]) events.push_back(event);
    return events;
  }

  // The run as each of `readers` clients sees it at once, through both read routes.
  std::vector<Json> read_at_once(int port, int readers) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < readers; ++i) {
      const char* path = i % 2 ? "/runs" : "/runs/run-1";
      answers.push_back(std::async(std::launch::async, [port, path] {
        // Parenthesized: the string argument would find std::exchange too.
        return (exchange)(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      }));
    }
    std::vector<Json> runs;
    for (auto& answer : answers) {
      Json body = body_of(answer.get());
      runs.push_back(body.contains("items") ? body["items"][0] : body);
    }
    return runs;
  }
};

// However many clients read at once, a read that begins after a commit answers the state it
// left, never the one before, and the workspace is read once for each commit, not once for
// each reader. A control call is seen by the next read as well.
TEST_F(KeptReadsTest, AReadAfterACommitAnswersTheNewStateAndTheCommitIsReadOnce) {
  RunningService service(dir_ / "home", dir_ / "service.sqlite");
  ASSERT_TRUE(service.serving()) << service.early().error().to_string();
  const ReadStores& stores = *service.runtime().read_stores;
  std::uint64_t sequence = 0;
  for (const std::uint64_t generation : {1u, 2u, 3u, 7u}) {
    commit_generation(generation);
    ++sequence;
    const std::uint64_t made_before = stores.values_made();
    for (const Json& run : read_at_once(service.port(), 16)) {
      // The events written from kept texts are those a projection of its own gives, but for
      // the ones made for the moment of each read.
      EXPECT_EQ(events_of_stored_records(run), events_of_stored_records(projected()));
      EXPECT_EQ(run["timing_summary"]["rollout_batch_count"], sequence);
      EXPECT_EQ(run["generation"], generation);
      EXPECT_EQ(run["checkpoint_sequence"], sequence);
      EXPECT_EQ(run["status"], "queued");
    }
    EXPECT_EQ(stores.values_made(), made_before + 1) << "generation " << generation;
    // Nothing committed since: the kept value answers, nothing is read again.
    EXPECT_EQ(read_at_once(service.port(), 4)[0]["generation"], generation);
    EXPECT_EQ(stores.values_made(), made_before + 1);
  }
  const std::string cancelled = exchange(
      service.port(), "POST /runs/run-1/cancel HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(cancelled.starts_with("HTTP/1.1 202 Accepted\r\n")) << cancelled;
  for (const Json& run : read_at_once(service.port(), 8))
    EXPECT_EQ(run["status"], "cancelled");
}

// A page of started runs, each answer's limit events written from texts of its own, read by
// clients at once: every answer is the whole page, valid UTF-8 and JSON, each run with its
// limit events.
TEST_F(ServiceMainTest, AListOfStartedRunsIsValidJsonForEveryReader) {
  struct Case {
    int runs;
    int readers;
  };
  for (const Case& c : {Case{2, 1}, Case{20, 200}}) {
    const auto home = dir_ / ("case-" + std::to_string(c.runs));
    const auto db = home / "service.sqlite";
    std::filesystem::create_directories(home);
    for (int i = 0; i < c.runs; ++i) {
      const std::string id = fmt::format("run-{:02}", i);
      seed_started_run(db, id, home / "runs", home / id / "workspace.sqlite");
    }
    RunningService service(home / "home", db);
    ASSERT_TRUE(service.serving()) << service.early().error().to_string();
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < c.readers; ++i)
      answers.push_back(std::async(std::launch::async, [port = service.port()] {
        // Past the connections it serves at once the service answers 503 with Retry-After, as
        // a client is told to wait and ask again: such a reader does.
        for (;;) {
          std::string answer =
              (exchange)(port, "GET /runs HTTP/1.1\r\nHost: localhost\r\n\r\n", 120000ms);
          if (!answer.starts_with("HTTP/1.1 503 ") ||
              answer.find("\r\nRetry-After: 1\r\n") == std::string::npos)
            return answer;
          std::this_thread::sleep_for(1s);
        }
      }));
    int good = 0;
    for (auto& future : answers) {
      const std::string answer = future.get();
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
      const std::size_t start = answer.find("\r\n\r\n");
      ASSERT_NE(start, std::string::npos);
      const std::string_view body = std::string_view(answer).substr(start + 4);
      ASSERT_TRUE(platform::is_valid_utf8(body)) << c.runs << " runs";
      auto page = platform::parse_json(body);
      ASSERT_TRUE(page) << page.error().to_string();
      ASSERT_EQ((*page)["items"].size(), static_cast<std::size_t>(c.runs));
      for (const Json& run : (*page)["items"]) {
        ASSERT_TRUE(run["limits"]["events"].is_array()) << run.dump();
        EXPECT_FALSE(run["limits"]["events"].empty()) << run["run_id"];
      }
      ++good;
    }
    EXPECT_EQ(good, c.readers);
  }
}

// However many runs are read, the values kept hold no more than their bound, the least recently
// read given up first (their files stay known); a run whose value was given up is made again by
// its next read and answers as a read of its own does.
TEST_F(KeptReadsTest, KeptValuesStayWithinTheirBoundAndAGivenUpValueIsReadAgain) {
  constexpr int kRuns = 12;
  const auto db = dir_ / "service.sqlite";
  for (int i = 2; i <= kRuns; ++i) {
    const std::string id = "run-" + std::to_string(i);
    seed_started_run(db, id, dir_ / "runs", dir_ / id / "workspace.sqlite");
  }
  auto store = platform::workspace::WorkspaceStore::open(db);
  ASSERT_TRUE(store);
  const auto read = [&](ReadStores& stores, int i) {
    auto row = find_run_request(*store, "run-" + std::to_string(i));
    EXPECT_TRUE(row && *row);
    auto kept = project_run_from(&stores, *store, **row);
    auto fresh = project_run(*store, **row);
    EXPECT_TRUE(kept && fresh);
    EXPECT_EQ(events_of_stored_records(*kept), events_of_stored_records(*fresh)) << i;
    kept->erase("limits");
    fresh->erase("limits");
    EXPECT_EQ(*kept, *fresh) << i;
  };
  ReadStores unbounded(db);
  read(unbounded, 1);
  const std::size_t one = unbounded.kept().bytes;
  ASSERT_GT(one, 0u);

  const std::size_t bound = 3 * one + one / 2;
  ReadStores stores(db, ReadStores::kMaxService, bound);
  for (int i = 1; i <= kRuns; ++i) {
    read(stores, i);
    EXPECT_LE(stores.kept().bytes, bound) << i;
  }
  EXPECT_EQ(stores.kept().values, 3u);
  EXPECT_EQ(stores.kept().files, static_cast<std::size_t>(kRuns));
  // The newest is still kept: reading it makes nothing.
  const std::uint64_t made = stores.values_made();
  read(stores, kRuns);
  EXPECT_EQ(stores.values_made(), made);
  // The first was given up: it is made again, and the oldest of the others goes instead.
  read(stores, 1);
  EXPECT_EQ(stores.values_made(), made + 1);
  EXPECT_EQ(stores.kept().values, 3u);
  EXPECT_LE(stores.kept().bytes, bound);
}

// A long-lived service reads many runs: the connections it keeps idle between reads hold no
// pages, which another writer's next commit would leave stale, so its memory does not grow
// with the runs and rows it has read.
TEST_F(KeptReadsTest, IdleConnectionsHoldNoCachedPages) {
  constexpr int kRuns = 6;
  const auto db = dir_ / "service.sqlite";
  for (int i = 2; i <= kRuns; ++i) {
    const std::string id = "run-" + std::to_string(i);
    seed_started_run(db, id, dir_ / "runs", dir_ / id / "workspace.sqlite");
  }
  ReadStores stores(db);
  for (int i = 1; i <= kRuns; ++i) {
    auto held = stores.service_store();
    ASSERT_TRUE(held) << held.error().to_string();
    platform::workspace::WorkspaceStore& service = **held;
    auto row = find_run_request(service, "run-" + std::to_string(i));
    ASSERT_TRUE(row && *row);
    // The page cache is filled by the read, then given back with the connection.
    ASSERT_TRUE(project_run_from(&stores, service, **row));
    EXPECT_GT(service.connection().cache_bytes(), 0u);
  }
  EXPECT_EQ(stores.kept().files, static_cast<std::size_t>(kRuns));
  // What SQLite keeps of a released cache (its first page and bookkeeping), a few kB for each
  // of the idle connections: a workspace's for each run and the service database's; about
  // 150 kB each when they kept their pages.
  EXPECT_LT(stores.kept().idle_cache_bytes, std::size_t{8 * 1024} * (kRuns + 1));
}

}  // namespace
}  // namespace tavro_gepa_service
