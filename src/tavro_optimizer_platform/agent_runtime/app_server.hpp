// The JSON-RPC 2.0 client of one running Codex app-server child: launching it with its private
// Codex home, writing requests and notifications, reading under an overall deadline and a stall
// window, setting aside messages that arrive out of turn, the waits of one turn, and stopping
// the child.
//
// The client is driven by one thread at a time. Beside it run only its reader threads (the
// child's standard output, or the WebSocket connection, into the message channel; its
// diagnostic output into the tail), which it owns and joins when dropped. Which transport
// carries the messages is invisible past `start_process`. Dropping a client whose child still runs kills the child's
// process group; owners call `terminate` first to stop it and remove the private home.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/agent_runtime/codex_home.hpp"
#include "tavro_optimizer_platform/agent_runtime/stdio_transport.hpp"
#include "tavro_optimizer_platform/agent_runtime/websocket_transport.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"
#include "tavro_optimizer_platform/net/child_process.hpp"

namespace tavro_optimizer_platform::agent_runtime {

using Duration = std::chrono::nanoseconds;
// Sees each message as it is read; its error ends the read.
using MessageObserver = std::function<Result<void>(const Json& message)>;

// `d` after `at`, or the clock's end where that would overflow it.
Env::MonotonicTime saturating_add(Env::MonotonicTime at, Duration d);

// One wait: its overall deadline and the longest silence allowed between two messages.
struct JsonRpcReadWindow {
  Env::MonotonicTime deadline;
  Duration stall_timeout;

  // The error to report for a failed read that had `read_deadline`, at time `now`: a stall
  // while the window is open and the read deadline passed, the read error itself while the
  // window is open, else the window's timeout.
  OptimizerError map_read_error(std::string_view label, std::string_view waiting_for,
                                std::string_view diagnostic_suffix,
                                Env::MonotonicTime read_deadline, OptimizerError read_error,
                                Env::MonotonicTime now) const;
};

class CodexAppServerClient {
 public:
  // Launches the app-server for the proposer: the command (default "codex" "app-server", with
  // the fast service tier's options), the private Codex home in the canonical `workspace`, the
  // native-binary helper links a "codex" command needs, then `start_process`. `env` gives the
  // environment snapshot and randomness; waits always use the process's monotonic clock.
  static Result<CodexAppServerClient> start(const ProposerConfig& proposer,
                                            const std::filesystem::path& workspace,
                                            std::string_view model,
                                            const Env& env = Env::process());
  // Spawns `command` in `working_dir` with exactly `environment`, in its own process group,
  // and wires the transport chosen by `execution_mode`.
  static Result<CodexAppServerClient> start_process(
      const std::vector<std::string>& command, const std::filesystem::path& working_dir,
      std::string_view label, std::string_view execution_mode,
      std::optional<std::filesystem::path> auth_home,
      std::optional<std::filesystem::path> auth_source_home, const EnvironmentMap& environment);
  // The WebSocket branch of `start_process` (`execution_mode` is not looked at again): picks a
  // free loopback port, starts `command` with "--listen ws://127.0.0.1:{port}" and no standard
  // input, waits for its readiness route, connects, performs the handshake and reads text
  // frames on a thread of its own. Both output streams go into the stderr tail. A child whose
  // start fails is killed before the error is returned. A `--listen` already in `command` must
  // name a loopback address.
  static Result<CodexAppServerClient> start_websocket_process(
      const std::vector<std::string>& command, const std::filesystem::path& working_dir,
      std::string_view label, std::string_view execution_mode,
      std::optional<std::filesystem::path> auth_home,
      std::optional<std::filesystem::path> auth_source_home, const EnvironmentMap& environment,
      const WebSocketStartTiming& timing = {});

  CodexAppServerClient(CodexAppServerClient&&) noexcept;
  CodexAppServerClient& operator=(CodexAppServerClient&&) noexcept;
  ~CodexAppServerClient();

  // Records the message in `sent_messages`, then writes it (compact, keys sorted).
  Result<void> send(Json message);
  // A request with the next id; returns the id.
  Result<std::uint64_t> send_request(std::string_view method, Json params);
  Result<void> send_notification(std::string_view method, Json params);

  // The next message: from `deferred` first, else from the channel until `deadline`.
  Result<Json> read_next(Env::MonotonicTime deadline);
  // Puts `messages` back at the front of `deferred`, in their order.
  void restore_deferred(std::vector<Json> messages);

  // The response to request `id`; messages before it are kept for the next wait.
  Result<Json> wait_for_response(std::uint64_t id, Duration timeout, Duration stall_timeout);
  // The turn id, from the turn/start response or a "turn/started" notification.
  Result<std::string> wait_for_turn_started(std::uint64_t request_id, Duration timeout,
                                            Duration stall_timeout);
  // The "turn/completed", "turn/failed" or "turn/interrupted" message of `turn_id` (or naming
  // no turn). Other messages are dropped after `observer` has seen them.
  Result<Json> wait_for_turn_with_observer(std::string_view turn_id, Duration timeout,
                                           Duration stall_timeout,
                                           const MessageObserver* observer = nullptr);
  Result<Json> interrupt_turn(std::string_view thread_id, std::string_view turn_id,
                              Duration timeout, Duration stall_timeout);

  // "; stderr_tail=..." or "" when the tail is empty.
  static std::string stderr_tail_suffix(const StderrTail& tail);
  // The stderr suffix and "; received_tail=..." naming the last 8 received messages.
  std::string diagnostic_tail_suffix() const;

  // Stops the child (SIGTERM to its group, then SIGKILL) unless it has exited, and removes the
  // private home.
  Result<void> terminate();
  // Removes the private home, once.
  Result<void> cleanup_auth_home();

  const std::vector<Json>& sent_messages() const { return sent_messages_; }
  const std::vector<Json>& received_messages() const { return received_messages_; }
  const std::optional<std::filesystem::path>& auth_home() const { return auth_home_; }
  const std::optional<std::filesystem::path>& auth_source_home() const { return auth_source_home_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::shared_ptr<ChildSignaller> signaller() const { return child_ ? child_->signaller() : nullptr; }
  const StderrTail& stderr_tail() const { return *stderr_tail_; }
  void set_message_observer(MessageObserver observer) { message_observer_ = std::move(observer); }

 private:
  CodexAppServerClient() = default;

  // The wait loop shared by the three waits. `examine` returns a value to end the wait.
  template <typename T, typename Examine>
  Result<T> wait_loop(Duration timeout, Duration stall_timeout, std::string_view waiting_for,
                      Examine&& examine);

  std::shared_ptr<MessageChannel> messages_;
  std::deque<Json> deferred_;
  std::vector<Json> sent_messages_;
  std::vector<Json> received_messages_;
  std::optional<std::filesystem::path> auth_home_;
  std::optional<std::filesystem::path> auth_source_home_;
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<MessageSink> writer_;
  std::shared_ptr<StderrTail> stderr_tail_;
  std::uint64_t next_request_id_ = 1;
  MessageObserver message_observer_;
  std::unique_ptr<TransportThreads> threads_;
};

// The member at a JSON pointer made of "/"-separated object keys (no escapes); null when absent.
const Json* find_json_pointer(const Json& message, std::string_view pointer);
// The string at the first of `pointers` present in the message; none when that member is not a
// string or no pointer is present.
std::optional<std::string> first_string_at(const Json& message,
                                           std::span<const std::string_view> pointers);
// The string "method" of a message.
std::optional<std::string> method_of(const Json& message);
// A request the app-server sends us (an approval, a tool call): a string "method" and a
// non-null "id". It is answered `method_not_found_answer` as soon as it is read, and never
// answers a request of ours (`answers_request`).
bool is_server_request(const Json& message);
// The JSON-RPC 2.0 request and notification messages every app-server road sends.
Json jsonrpc_request(std::uint64_t id, std::string_view method, Json params);
Json jsonrpc_notification(std::string_view method, Json params);
// The first present of "/result/thread/id", "/result/threadId", "/params/thread/id",
// "/params/threadId", when it is a string.
std::optional<std::string> extract_thread_id(const Json& message);
// The same over the turn pointers.
std::optional<std::string> extract_turn_id(const Json& message);

// How long each protocol step of an app-server conversation may take.
inline constexpr auto kAppServerStepTimeout = std::chrono::seconds(60);

// A conversation's thread: its id and the "thread/start" answer.
struct OpenedThread {
  std::string thread_id;
  Json response;
};

// Opens a conversation on any app-server road (`client` sends requests and notifications and
// waits for answers): "initialize" with the request's client name, title and version,
// "initialized", then "thread/start" with the request's parameters. An answer without a
// thread id is the proposer error "<label> thread/start response missing thread id: <answer>".
template <typename Client, typename Request>
Result<OpenedThread> open_app_server_thread(Client& client, const Request& request,
                                            std::string_view label) {
  Json client_info = Json::object();
  client_info["name"] = request.client_name;
  client_info["title"] = request.client_title;
  client_info["version"] = request.client_version;
  Json initialize = Json::object();
  initialize["clientInfo"] = std::move(client_info);
  const auto initialize_id = TAVRO_TRY(client.send_request("initialize", std::move(initialize)));
  TAVRO_TRY(client.wait_for_response(initialize_id, kAppServerStepTimeout, request.stall_timeout));
  TAVRO_TRY_VOID(client.send_notification("initialized", nullptr));
  const auto thread_request =
      TAVRO_TRY(client.send_request("thread/start", request.thread_start_params));
  Json response = TAVRO_TRY(
      client.wait_for_response(thread_request, kAppServerStepTimeout, request.stall_timeout));
  auto thread_id = extract_thread_id(response);
  if (!thread_id)
    return fail(OptimizerError::Proposer{std::string(label) +
                                         " thread/start response missing thread id: " +
                                         write_canonical(response)});
  return OpenedThread{std::move(*thread_id), std::move(response)};
}
// Success for "turn/completed" whose "/params/turn/status" is absent, not a string, or
// "completed".
Result<void> ensure_turn_completed(const Json& message);
// "method[turn=id]", "response#id[:error]" or "message".
std::string message_summary(const Json& message);
// The JSON-RPC "method not found" error answer (code -32601) to the server request `id`.
Json method_not_found_answer(const Json& id);
// Whether `message` answers request `id`: an integer "id" equal to it and no "method".
bool answers_request(const Json& message, std::uint64_t id);

// `entry` followed by the entries of the environment's "PATH" (when set), joined by colons;
// unchanged when the entry holds a colon.
void prepend_path_entry(EnvironmentMap& environment, const std::filesystem::path& entry);
// For a proposer whose app-server runs on this host (the "codex_app_server" backend on the local
// substrate): whether the program of the command `start` launches can be run, an executable
// file when it names a path, else found on the PATH of `env`. Fails with a configuration error
// naming the command; succeeds at once for every other proposer. Then
// `check_local_agent_sandbox`.
Result<void> check_local_app_server_command(const ProposerConfig& proposer, const Env& env);
// For a proposer whose app-server runs on this host with a sandbox (any `sandbox_mode` but
// "danger-full-access", the default included): on Linux the app-server runs every sandboxed
// command and patch through bubblewrap, so "bwrap" must be on the PATH of `env` and able to
// make a sandbox: it is run once with a trivial command in new user and pid namespaces. Fails
// with a configuration error naming it (and, when it ran, the probe's command line, exit and
// standard error) and the ways out; succeeds at once elsewhere.
Result<void> check_local_agent_sandbox(const ProposerConfig& proposer, const Env& env);
// A regular file (links followed) whose file name is exactly "codex".
bool native_codex_candidate(const std::filesystem::path& path);
// The command as a list in debug form: ["a", "b"].
std::string command_debug_form(const std::vector<std::string>& command);
// The system's reason a spawn failed, "text (os error N)", for the start errors.
std::string spawn_failure_cause(const OptimizerError& error);

}  // namespace tavro_optimizer_platform::agent_runtime
