// Admission latency: POST /runs to its 201 answer against the service on loopback, with the
// local fake task container as the run's container (contract and program fetched over HTTP on
// every admission), 50 requests one after the other into one service database. Prints the
// median and the 90th percentile in milliseconds, and the answers that were not a 201 with the
// Run object (the first of them whole).
// Until a stand-in agent command was put on the PATH, every request here was refused (422: the
// agent's command not found) in about 12 ms, and the figures timed the refusal. Admitted, on a
// shared 8-core machine at load 20-35: median 31 ms, p90 53 ms, no bad answers.
//
// Usage: bench_admission_bench [path/to/fake_task_container.py]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "bench_support.hpp"
#include "loopback_client.hpp"
#include "loopback_service.hpp"
#include "tavro_gepa_service/server/service_main.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace service = tavro_gepa_service;
namespace platform = tavro_optimizer_platform;
using Clock = std::chrono::steady_clock;

namespace {

std::filesystem::path default_script() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path().parent_path().parent_path() / "tests" / "fakes" /
         "fake_task_container.py";
}

// One whole exchange: the whole answer, empty when the exchange failed.
std::string post_runs(int port, const std::string& body) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  const std::string request =
      "POST /runs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::string answer;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string script = argc > 1 ? argv[1] : default_script().string();
  auto fake = platform::fakes::FakeTaskContainerProcess::start(script);
  if (!fake) {
    std::fprintf(stderr, "cannot start the fake container: %s\n", fake.error().c_str());
    return 1;
  }
  const std::filesystem::path dir = bench::make_temp_dir("admission_bench");
  // Admission confines output directories under the service's run root, <GEPA_HOME>/runs.
  ::setenv("GEPA_HOME", (dir / "home").c_str(), 1);

  platform::FakeEnv env;
  env.set_env("GEPA_HOME", (dir / "home").string());
  // Admission looks the agent's command up on the PATH; these runs are stepped by hand and
  // never start it, so a stand-in answers for it.
  const std::filesystem::path bin = dir / "bin";
  std::filesystem::create_directories(bin);
  if (!platform::write_file_atomic(bin / "codex", "#!/bin/sh\nexit 1\n")) return 1;
  std::filesystem::permissions(bin / "codex", std::filesystem::perms::owner_all);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  env.set_env("PATH", path);
  ::setenv("PATH", path.c_str(), 1);
  std::optional<bench::LoopbackService> server(std::in_place, dir, env);
  const int bound = server->port();

  const platform::Json request = {
      {"container_url", (*fake)->url()},
      {"policy",
       {{"provider", "openai"},
        {"model", "m"},
        {"base_url", "http://127.0.0.1:9/v1"},
        {"credentials", {{"resolver", "env"}, {"env_var", "OPENAI_API_KEY"}}}}},
      {"proposer",
       {{"provider", "openai"},
        {"model", "p"},
        {"credentials", {{"resolver", "env"}, {"env_var", "OPENAI_API_KEY"}}}}},
      {"taskset", {{"train_ids", {"train-01", "train-02"}}, {"heldout_ids", {"heldout-01"}}}},
      {"task_pools",
       {{"pareto", {"train-01"}},
        {"minibatch", {"train-02"}},
        {"reflection", {"train-02"}},
        {"heldout", {"heldout-01"}}}},
      {"manual_step", true}};
  const std::string body = platform::write_canonical(request);

  constexpr int kRequests = 50;
  std::vector<double> ms;
  int bad = 0;
  post_runs(bound, body);  // warm up
  for (int i = 0; i < kRequests; ++i) {
    const auto at = Clock::now();
    const std::string answer = post_runs(bound, body);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
    // Good only when created and answered with the Run object.
    if (!bench::good_answer(answer, "HTTP/1.1 201 Created", bench::run_form)) {
      // The first bad answer whole, the others by their status line.
      std::fprintf(stderr, "bad answer: %s\n",
                   (bad == 0 ? answer : answer.substr(0, answer.find("\r\n"))).c_str());
      ++bad;
    }
  }
  std::printf(
      "POST /runs to 201 (fake container on loopback): %d requests, median %.2f ms, "
      "p90 %.2f ms, %d bad answers\n",
      kRequests, bench::percentile(ms, 0.5), bench::percentile(ms, 0.9), bad);
  server.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
