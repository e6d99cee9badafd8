// Starting the app-server child behind a loopback WebSocket: port, listen argument, readiness,
// connection and handshake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/agent_runtime/app_server.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/net/http_client.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The default argument is evaluated at the call, so errno is read right after the failed system
// call, before building the label or closing a UniqueFd can change it. Call it with no other
// system call in between.
OptimizerError io_at(std::string_view label, int error = errno) {
  return OptimizerError::io(std::string(label), std::error_code(error, std::generic_category()));
}

// Port and address are stored in network byte order, hence htons and htonl. Port 0 is valid here
// and leaves the choice of a port to bind.
sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port the system had free a moment ago; the child binds it next.
Result<std::uint16_t> free_loopback_port() {
  constexpr std::string_view kLabel = "codex app-server websocket port";
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(io_at(kLabel));
  // Binding to port 0 makes the kernel pick an unused port, and getsockname below reads back which
  // one. The socket never listens, and its descriptor closes on return, which frees the port for
  // the child to bind.
  sockaddr_in address = loopback_address(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(io_at(kLabel));
  socklen_t size = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return fail(io_at(kLabel));
  return ntohs(address.sin_port);
}

// A listen address the command already carries, when it is not a loopback one.
std::optional<std::string> non_loopback_listen_argument(const std::vector<std::string>& command) {
  constexpr std::string_view kOption = "--listen";
  for (std::size_t i = 1; i < command.size(); ++i) {
    std::optional<std::string_view> value;
    const std::string_view arg = command[i];
    if (arg == kOption && i + 1 < command.size()) value = command[i + 1];
    else if (arg.starts_with("--listen=")) value = arg.substr(kOption.size() + 1);
    if (value && !is_loopback_websocket_url(*value)) return std::string(*value);
  }
  return std::nullopt;
}

// Exited and TimedOut are kept apart because the caller starts a new child only after Exited; a
// child that runs but never answers is not retried.
enum class Readiness { Ready, Exited, TimedOut };

// Ends early when the child does: its port may have been taken between the probe that found it
// free and the child's bind.
Result<Readiness> wait_until_ready(std::uint16_t port, ChildProcess& child,
                                   const WebSocketStartTiming& timing) {
  const std::string url = websocket_readiness_url(port);
  HttpClientOptions options;
  options.head_timeout = timing.probe_timeout;
  options.body_timeout = timing.probe_timeout;
  options.total_timeout = timing.probe_timeout;
  options.max_body_bytes = 64 << 10;
  const HttpClient client = TAVRO_TRY(HttpClient::create(options));
  // The deadline is tested only before a probe, so the wait can overrun it by one probe and one
  // pause: with the default timing, about 0.6 s past the 10 s. Each attempt by the caller gets a
  // deadline of its own.
  const auto deadline = Clock::now() + timing.ready_timeout;
  while (Clock::now() < deadline) {
    const HttpResult answer = client.send(HttpRequest{.method = "GET", .url = url});
    // A refused connection, a timeout or a status outside 200 to 299 all mean "not yet". The probe
    // comes before the check on the child, so an answer wins over an exit noticed in the same
    // round.
    if (answer && answer->status >= 200 && answer->status <= 299) return Readiness::Ready;
    if (child.try_wait()) return Readiness::Exited;
    std::this_thread::sleep_for(timing.probe_interval);
  }
  return Readiness::TimedOut;
}

Result<UniqueFd> connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(io_at("codex app-server websocket connect"));
  const sockaddr_in address = loopback_address(port);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return fail(io_at("codex app-server websocket connect"));
  }
  // Frames here are often small. Without TCP_NODELAY the kernel may hold one back until earlier
  // data is acknowledged, which would delay requests and pongs.
  const int on = 1;
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    return fail(io_at("codex app-server websocket nodelay"));
  return fd;
}

}  // namespace

// The steps depend on their order: refuse a bad command before anything starts, spawn the child
// and drain its output, wait for readiness, connect, shake hands, and only then start the reader
// thread. A failure at any step returns an error, and the client is filled in only once nothing
// can fail any more.
Result<CodexAppServerClient> CodexAppServerClient::start_websocket_process(
    const std::vector<std::string>& command, const fs::path& working_dir, std::string_view label,
    std::string_view /*execution_mode*/, std::optional<fs::path> auth_home,
    std::optional<fs::path> auth_source_home, const EnvironmentMap& environment,
    const WebSocketStartTiming& timing) {
  if (command.empty()) return fail(proposer_error("codex app-server command must not be empty"));
  if (auto listen = non_loopback_listen_argument(command)) {
    return fail(proposer_error(fmt::format(
        "codex app-server websocket listen address {} is not a loopback address; the WebSocket "
        "transport listens on {} only",
        quoted_value(*listen), kWebSocketLoopbackHost)));
  }
  // Declared before `child`, so on an early return the child is destroyed first and the threads
  // that drain its pipes go after it.
  auto threads = TAVRO_TRY(TransportThreads::create());
  // A child that ends before it listens is started again on another port, a few times.
  constexpr int kAttempts = 3;
  std::uint16_t port = 0;
  std::unique_ptr<ChildProcess> child;
  std::shared_ptr<StderrTail> tail;
  for (int attempt = 1;; ++attempt) {
    // Each attempt takes a new port, since losing the previous one to another process is a reason
    // for the child to exit. The port goes into this attempt's argv, which is a fresh copy of
    // `command`, so listen arguments do not pile up.
    port = TAVRO_TRY(free_loopback_port());
    std::vector<std::string> argv = command;
    argv.push_back("--listen");
    argv.push_back(websocket_listen_url(port));
    ChildSpec spec;
    spec.argv = argv;
    spec.cwd = working_dir;
    spec.exact_env = environment;
    spec.stdin_mode = ChildStdio::Null;
    spec.stdout_mode = ChildStdio::Pipe;
    spec.stderr_mode = ChildStdio::Pipe;
    auto spawned = ChildProcess::spawn(spec);
    // A failed spawn is final: another port would not help a command that cannot be started.
    if (!spawned) {
      return fail(proposer_error(fmt::format("failed to start {} websocket command {}: {}", label,
                                             command_debug_form(argv),
                                             spawn_failure_cause(spawned.error()))));
    }
    // From here every early return drops `child`, which kills its process group.
    child = std::make_unique<ChildProcess>(std::move(*spawned));
    // Each attempt has its own tail, so the error below quotes only the last child. Drains of an
    // earlier child share ownership of their old tail and can finish with it.
    tail = std::make_shared<StderrTail>();
    // The key has to be registered before the drains start, or output read earlier could enter the
    // tail, and from there an error message, with the key in it.
    if (auto key = environment.find("OPENAI_API_KEY"); key != environment.end())
      tail->add_redaction(key->second);
    // Drains start now so what the server prints while it starts up is kept.
    UniqueFd stdout_fd = child->take_stdout();
    UniqueFd stderr_fd = child->take_stderr();
    // With no pipe there is no drain to mark the tail finished, and wait_finished below would sit
    // out its full second.
    if (!stdout_fd && !stderr_fd) tail->mark_finished();
    if (stdout_fd) threads.start_drain(std::move(stdout_fd), tail);
    if (stderr_fd) threads.start_drain(std::move(stderr_fd), tail);

    const Readiness readiness = TAVRO_TRY(wait_until_ready(port, *child, timing));
    if (readiness == Readiness::Ready) break;
    // With kAttempts at 3, an exit on attempt 1 or 2 loops to a new port, while an exit on attempt
    // 3 falls through to the error.
    if (readiness == Readiness::Exited && attempt < kAttempts) continue;
    // An ended child's last words are still being drained.
    if (readiness == Readiness::Exited) (void)tail->wait_finished(std::chrono::seconds(1));
    return fail(proposer_error(fmt::format(
        "codex app-server websocket listener did not become ready on {}; stderr_tail={}",
        websocket_readiness_url(port), tail->text())));
  }
  UniqueFd connection = TAVRO_TRY(connect_loopback(port));
  // The handshake reads straight from the descriptor, so it must be over before the reader thread
  // exists; otherwise both would take bytes from the same stream.
  TAVRO_TRY_VOID(websocket_handshake(connection.get(), port, timing.handshake_timeout));
  // The duplicate refers to the same socket but is closed on its own, so the reader's handle and
  // the sender's handle can end at different times. The socket stays open until both are gone.
  UniqueFd reader_fd(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader_fd) return fail(io_at("codex app-server websocket clone"));

  // One mutex for both handles: they write to the same socket, and a pong from the reader thread
  // must not land inside a message being sent.
  auto write_lock = std::make_shared<std::mutex>();
  CodexAppServerClient client;
  client.messages_ = std::make_shared<MessageChannel>();
  client.stderr_tail_ = std::move(tail);
  start_websocket_reader(threads,
                         std::make_shared<WebSocketFrameWriter>(std::move(reader_fd), write_lock),
                         client.messages_);
  client.threads_ = std::make_unique<TransportThreads>(std::move(threads));
  client.writer_ = websocket_message_sink(
      std::make_shared<WebSocketFrameWriter>(std::move(connection), write_lock));
  client.auth_home_ = std::move(auth_home);
  client.auth_source_home_ = std::move(auth_source_home);
  client.child_ = std::move(child);
  return client;
}

}  // namespace tavro_optimizer_platform::agent_runtime
