// Starts tests/fakes/fake_task_container.py as a child process for C++ tests and benchmarks,
// reads the port it printed, and stops it when dropped. The fake exits by itself when its
// parent goes away (it watches its standard input), so a crashed test leaves nothing behind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/net/child_process.hpp"
#include "tavro_optimizer_platform/net/http_client.hpp"

namespace tavro_optimizer_platform::fakes {

class FakeTaskContainerProcess {
 public:
  // Fails with a description when the fake cannot be started or prints no port within 15 s.
  static std::expected<std::unique_ptr<FakeTaskContainerProcess>, std::string> start(
      const std::string& script, std::vector<std::string> arguments = {}) {
    ChildSpec spec;
    spec.argv = {"python3", script, "--exit-with-stdin"};
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    spec.stdin_mode = ChildStdio::Pipe;
    spec.stdout_mode = ChildStdio::Pipe;
    auto child = ChildProcess::spawn(spec);
    if (!child) return std::unexpected(child.error().to_string());
    auto fake = std::unique_ptr<FakeTaskContainerProcess>(
        new FakeTaskContainerProcess(std::move(*child)));
    fake->stdin_ = fake->child_.take_stdin();
    UniqueFd out = fake->child_.take_stdout();
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::unexpected(std::string("the fake printed no port"));
      char c[256];
      const ssize_t n = ::read(out.get(), c, sizeof c);
      if (n <= 0) return std::unexpected(std::string("the fake ended before printing its port"));
      line.append(c, static_cast<std::size_t>(n));
    }
    if (!line.starts_with("PORT ")) return std::unexpected("unexpected first line: " + line);
    fake->port_ = std::stoi(line.substr(5));
    fake->stdout_ = std::move(out);
    return fake;
  }

  ~FakeTaskContainerProcess() {
    child_.terminate_group(std::chrono::seconds(2), std::chrono::seconds(2));
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return child_.pid(); }

  // Every request the fake served so far, oldest first (the "requests" list of GET /__requests).
  Json requests() const {
    auto client = HttpClient::create();
    if (!client) return Json::array();
    auto answer = client->send(HttpRequest{.method = "GET", .url = url() + "/__requests"});
    if (!answer || answer->status != 200) return Json::array();
    auto value = parse_json(answer->body);
    return value ? (*value)["requests"] : Json::array();
  }
  // GET /__quiet: true once every connection the fake accepted before this call's own is served
  // to its end, so that nothing a killed client sent is taken in after a later request.
  bool quiet() const {
    auto client = HttpClient::create();
    if (!client) return false;
    auto answer = client->send(HttpRequest{.method = "GET", .url = url() + "/__quiet"});
    return answer && answer->status == 200;
  }
  // GET /__stats: the most rollouts answered at once and what opened the rollout barrier.
  Json stats() const {
    auto client = HttpClient::create();
    if (!client) return Json::object();
    auto answer = client->send(HttpRequest{.method = "GET", .url = url() + "/__stats"});
    if (!answer || answer->status != 200) return Json::object();
    auto value = parse_json(answer->body);
    return value ? *value : Json::object();
  }
  // GET /__rollout_requests: the requests served, by rollout id and then by route pattern
  // ({"r-1": {"/rollout": 1, "/rollouts/{id}/state": 2}}).
  Json rollout_requests() const {
    auto client = HttpClient::create();
    if (!client) return Json::object();
    auto answer = client->send(HttpRequest{.method = "GET", .url = url() + "/__rollout_requests"});
    if (!answer || answer->status != 200) return Json::object();
    auto value = parse_json(answer->body);
    return value ? *value : Json::object();
  }
  // POST /__forget: the fake drops the rollouts `ids` names (every one when it is null), so that
  // asking for them answers 404. False when the fake did not answer.
  bool forget(const Json& ids = Json()) const {
    auto client = HttpClient::create();
    if (!client) return false;
    const std::string body = ids.is_null() ? "" : Json{{"rollout_ids", ids}}.dump();
    auto answer = client->send(HttpRequest{.method = "POST",
                                           .url = url() + "/__forget",
                                           .headers = {{"content-type", "application/json"}},
                                           .body = body});
    return answer && answer->status == 200;
  }
  // The requests whose route pattern is `route` (such as "/rollout" or "/rollouts/{id}").
  std::vector<Json> requests_of(std::string_view route) const {
    std::vector<Json> out;
    for (const auto& r : requests())
      if (r["route"].is_string() && r["route"].get<std::string>() == route) out.push_back(r);
    return out;
  }

 private:
  explicit FakeTaskContainerProcess(ChildProcess child) : child_(std::move(child)) {}
  ChildProcess child_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  int port_ = 0;
};

// A port on 127.0.0.1 with nothing listening (bound once, then released).
inline int unused_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace tavro_optimizer_platform::fakes
