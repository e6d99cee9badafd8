// JSON-RPC 2.0 with a Codex app-server that runs as an asynchronous command of a Daytona
// toolbox session: messages are written to the command's input, read by polling its output
// log, and the command's state tells whether it has ended. The twin of `CodexAppServerClient`
// for a child whose pipes the host cannot hold.
//
// Invariants:
//  1. Each poll asks only for the log bytes after those already read (an HTTP range); a
//     toolbox that answers with the whole log is read from the same offset, so no output is
//     parsed twice either way.
//  2. A message is recorded in `sent_messages` only once the toolbox accepted it.
//  3. The client has no threads: every wait is sleeping between polls on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/agent_runtime/codex_home.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_log.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_toolbox.hpp"
#include "tavro_optimizer_platform/agent_runtime/session.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::agent_runtime {

inline constexpr std::size_t kDaytonaStderrTailLines = 50;

class DaytonaAppServerClient {
 public:
  DaytonaAppServerClient(DaytonaToolboxClient toolbox, std::string session_id,
                         std::string command_id, Duration poll_interval);

  // Writes the message (compact JSON and a line feed) to the command's input.
  Result<void> send(Json message);
  Result<std::uint64_t> send_request(std::string_view method, Json params);
  Result<void> send_notification(std::string_view method, Json params);

  // The next message: from `deferred` first, else by polling the log until `deadline` (the log
  // is asked at least once). Fails when the command has ended or the deadline passed.
  Result<Json> read_next(Env::MonotonicTime deadline);
  void restore_deferred(std::vector<Json> messages);

  Result<Json> wait_for_response(std::uint64_t id, Duration timeout, Duration stall_timeout);
  Result<std::string> wait_for_turn_started(std::uint64_t request_id, Duration timeout,
                                            Duration stall_timeout);
  // The message of `turn_id` that ends it: a "turn/completed", "turn/failed",
  // "turn/cancelled" or "turn/interrupted" method, or such a final status. Messages that name
  // no turn, or another one, are dropped.
  Result<Json> wait_for_turn(std::string_view turn_id, Duration timeout, Duration stall_timeout);

  // "; stderr_tail=" and the tail's lines joined and trimmed; "" when the tail is empty.
  std::string stderr_tail_suffix() const;

  // Copies "proposal/manifest.json" and "review/verdict.json" of the remote workspace into
  // `local_dir`, where they exist.
  Result<void> sync_output_files(std::string_view remote_root,
                                 const std::filesystem::path& local_dir);
  // Writes a refreshed ChatGPT sign-in of the remote private home back to the host home;
  // whether one was found.
  Result<bool> sync_refreshed_codex_auth(std::string_view remote_root,
                                         const ProposerCodexLaunch& launch);
  // Closes the session (a session already gone counts as closed).
  Result<void> terminate();

  const std::vector<Json>& sent_messages() const { return sent_messages_; }
  const std::vector<Json>& received_messages() const { return received_messages_; }
  const std::deque<std::string>& stderr_tail() const { return stderr_tail_; }
  const LogStreamSplitter& log() const { return log_; }
  DaytonaToolboxClient& toolbox() { return toolbox_; }

 private:
  std::string command_path(std::string_view suffix = {}) const;
  // One poll: the new log bytes, parsed. Fails on a refused or unreadable log.
  Result<void> poll_log();
  void add_stderr_line(std::string_view line);
  void flush_partial_stderr();
  // The tail's lines joined by a backslash and "n".
  std::string tail_lines() const;

  template <typename T, typename Examine>
  Result<T> wait_loop(Duration timeout, Duration stall_timeout, std::string_view waiting_for,
                      Examine&& examine);

  DaytonaToolboxClient toolbox_;
  std::string session_id_;
  std::string command_id_;
  std::vector<Json> sent_messages_;
  std::vector<Json> received_messages_;
  std::deque<Json> deferred_;
  std::string stdout_buffer_;
  std::string stderr_partial_;
  std::deque<std::string> stderr_tail_;
  Duration poll_interval_;
  std::uint64_t next_request_id_ = 1;
  LogStreamSplitter log_;
};

// The turn id: the first string of "/result/turn/id", "/result/turnId", "/params/turn/id",
// "/params/turnId" and a top-level "turnId".
std::optional<std::string> daytona_extract_turn_id(const Json& message);

// The one-turn protocol on the sandbox's app-server: "initialize", "initialized",
// "thread/start", "turn/start", the turn's end and its usage. The client stays with the
// caller; `receipt` is carried into the outcome.
Result<AgentTurnOutcome> run_daytona_jsonrpc_turn(DaytonaAppServerClient& client,
                                                  const CodexTurnRequest& request,
                                                  std::optional<SupervisorReceipt> receipt);

}  // namespace tavro_optimizer_platform::agent_runtime
