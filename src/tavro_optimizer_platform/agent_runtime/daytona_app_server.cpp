/*
 * Runs one codex turn over JSON-RPC by way of HTTP calls to a toolbox session. Polling the log
 * splits its new bytes into stdout and stderr: parsed messages queue in deferred_, while stderr
 * and other stdout lines feed a bounded tail that error texts quote. Reads take from that queue
 * before they poll again, and the waits built on them have both an overall and a stall limit.
 * Waits for a response or a turn start put skipped messages back on success; the wait for a turn's
 * end drops them. The turn function fixes the order: open the thread, start the turn, await its
 * end, check it, count usage.
 */
#include "tavro_optimizer_platform/agent_runtime/daytona_app_server.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <thread>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/agent_runtime/app_server.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_answers.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_http.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_text.hpp"
#include "tavro_optimizer_platform/agent_runtime/staging.hpp"
#include "tavro_optimizer_platform/agent_runtime/usage.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLabel = "daytona codex app-server";
// Result pointers come first because the turn id is mainly taken from the answer to "turn/start";
// the params pointers serve the "turn/started" notification.
constexpr std::array<std::string_view, 5> kDaytonaTurnIdPointers = {
    "/result/turn/id", "/result/turnId", "/params/turn/id", "/params/turnId", "/turnId"};
// Same pointers with params first, since the end of a turn is normally announced by a notification
// and not by a response.
constexpr std::array<std::string_view, 5> kWaitTurnIdPointers = {
    "/params/turn/id", "/params/turnId", "/result/turn/id", "/result/turnId", "/turnId"};
constexpr std::array<std::string_view, 5> kStatusPointers = {
    "/params/turn/status", "/params/status", "/result/turn/status", "/result/status", "/status"};
constexpr std::array<std::string_view, 2> kOutputFiles = {"proposal/manifest.json",
                                                          "review/verdict.json"};

// Shared by two checks: the part of a method after "turn/" and a status string are held against
// the same four words.
bool is_final(std::string_view word) {
  return word == "completed" || word == "failed" || word == "cancelled" || word == "interrupted";
}

// Looks at the method first, then at a status. "turn/completed" loses its 5-character prefix and
// leaves "completed", which is final. "turn/started" leaves "started", which is not, so only a
// final status in the body could still make that message end the turn.
bool ends_turn(const Json& message) {
  const auto method = method_of(message);
  if (method && method->starts_with("turn/") && is_final(std::string_view(*method).substr(5)))
    return true;
  const auto status = first_string_at(message, kStatusPointers);
  return status && is_final(*status);
}

bool answers(const Json& message, std::uint64_t id) { return answers_request(message, id); }

// Tests for the key, not its value, so a message with "error": null also counts as failed. The
// object test comes first because an array or a scalar has no members to look up.
bool has_error(const Json& message) { return message.is_object() && message.contains("error"); }

// The first byte a 206 answer holds, from "Content-Range: bytes N-M/T".
std::optional<std::uint64_t> range_start(const HttpResponse& response) {
  auto it = response.headers.find("content-range");
  if (it == response.headers.end()) return std::nullopt;
  std::string_view value = trim_white_space(it->second);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::uint64_t start = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
  if (ec != std::errc() || end == value.data()) return std::nullopt;
  return start;
}

}  // namespace

std::optional<std::string> daytona_extract_turn_id(const Json& message) {
  return first_string_at(message, kDaytonaTurnIdPointers);
}

DaytonaAppServerClient::DaytonaAppServerClient(DaytonaToolboxClient toolbox, std::string session_id,
                                               std::string command_id, Duration poll_interval)
    : toolbox_(std::move(toolbox)),
      session_id_(std::move(session_id)),
      command_id_(std::move(command_id)),
      poll_interval_(poll_interval) {}

// Both ids go through url_fragment, but the suffix is appended as it is, so it may carry a query:
// session s1 and command c1 with "/logs?follow=false" give
// "/process/session/s1/command/c1/logs?follow=false".
std::string DaytonaAppServerClient::command_path(std::string_view suffix) const {
  return "/process/session/" + url_fragment(session_id_) + "/command/" + url_fragment(command_id_) +
         std::string(suffix);
}

Result<void> DaytonaAppServerClient::send(Json message) {
  // The text is made before the message is moved into sent_messages_. The line feed ends the
  // message, so the reader of the input can tell where one JSON text stops and the next begins.
  std::string text = write_canonical(message);
  text.push_back('\n');
  TAVRO_TRY(toolbox_.post_json(command_path("/input"), Json{{"data", std::move(text)}}));
  sent_messages_.push_back(std::move(message));
  return {};
}

Result<std::uint64_t> DaytonaAppServerClient::send_request(std::string_view method, Json params) {
  // The id is used up even when sending fails, so a later request never shares an id with one
  // whose delivery is uncertain. Ids start at 1.
  const std::uint64_t id = next_request_id_++;
  TAVRO_TRY_VOID(send(jsonrpc_request(id, method, std::move(params))));
  return id;
}

Result<void> DaytonaAppServerClient::send_notification(std::string_view method, Json params) {
  return send(jsonrpc_notification(method, std::move(params)));
}

void DaytonaAppServerClient::add_stderr_line(std::string_view line) {
  stderr_tail_.emplace_back(line);
  while (stderr_tail_.size() > kDaytonaStderrTailLines) stderr_tail_.pop_front();
}

void DaytonaAppServerClient::flush_partial_stderr() {
  // The trimmed view points into the temporary that std::exchange returns, so it has to be copied
  // into a string within this same statement. The exchange also empties stderr_partial_, so a
  // second flush adds nothing.
  const std::string line(trim_white_space(std::exchange(stderr_partial_, std::string())));
  if (!line.empty()) add_stderr_line(line);
}

std::string DaytonaAppServerClient::tail_lines() const {
  std::string out;
  for (const auto& line : stderr_tail_) {
    // Adds two characters, a backslash and an "n", not a line feed, so the joining does not break
    // the error text into several lines.
    if (!out.empty()) out += "\\n";
    out += line;
  }
  return out;
}

std::string DaytonaAppServerClient::stderr_tail_suffix() const {
  std::string joined;
  for (const auto& line : stderr_tail_) joined += line;
  const std::string_view text = trim_white_space(joined);
  if (text.empty()) return "";
  return "; stderr_tail=" + std::string(text);
}

Result<void> DaytonaAppServerClient::poll_log() {
  const std::string path = command_path("/logs?follow=false");
  const std::uint64_t offset = log_.offset();
  HttpHeaders range;
  // The first poll sends no range and so asks for the whole log. With 100 bytes already read, the
  // header is "bytes=100-".
  if (offset > 0) range["range"] = fmt::format("bytes={}-", offset);
  const HttpResponse response = TAVRO_TRY(toolbox_.request("GET", path, std::nullopt, range));
  std::string_view fresh;
  if (response.status == 416) {
    fresh = {};  // nothing after the offset yet
  } else if (response.status == 206) {
    // An answer without a readable Content-Range is taken to begin at the offset asked for. If the
    // toolbox starts earlier, the bytes already read are skipped: offset 100 and start 80 give a
    // skip of 20.
    const std::uint64_t start = range_start(response).value_or(offset);
    const std::uint64_t skip = offset > start ? offset - start : 0;
    // A start beyond the offset means a gap in the log. Going on would join two unrelated halves
    // of a line, so the poll fails instead.
    if (start > offset) {
      return fail(proposer_error(
          fmt::format("daytona toolbox GET {} answered bytes from {} when asked from {}", path,
                      start, offset)));
    }
    if (skip < response.body.size()) fresh = std::string_view(response.body).substr(skip);
  } else if (response.status >= 200 && response.status <= 299) {
    // A toolbox that ignores the range sends the whole log.
    if (offset < response.body.size()) fresh = std::string_view(response.body).substr(offset);
  } else {
    return fail(
        daytona_response_error("daytona toolbox GET " + path, response, toolbox_.secrets()));
  }
  if (fresh.empty()) return {};

  LogStreamSplitter::Piece piece = log_.feed(fresh);
  if (!piece.stderr_text.empty()) {
    // A poll may end in the middle of a line. The unfinished rest stays in stderr_partial_ until a
    // later poll brings its line feed or the command ends.
    stderr_partial_ += piece.stderr_text;
    std::size_t nl;
    while ((nl = stderr_partial_.find('\n')) != std::string::npos) {
      // This view points into stderr_partial_, so the line must be stored, which copies it, before
      // the erase below changes the buffer.
      std::string_view line(stderr_partial_.data(), nl);
      while (line.ends_with('\r')) line.remove_suffix(1);
      line = trim_white_space(line);
      if (!line.empty()) add_stderr_line(line);
      stderr_partial_.erase(0, nl + 1);
    }
  }
  if (piece.stdout_text.empty()) return {};
  stdout_buffer_ += piece.stdout_text;
  std::vector<StdoutItem> items;
  // The parse result is held back and returned only at the end, so the items extracted before a
  // parse failure are still recorded and queued.
  Result<void> parsed = take_stdout_items(stdout_buffer_, items);
  for (auto& item : items) {
    // Stdout lines that are no messages join the stderr tail, so that stray output of the server
    // still shows up in error texts.
    if (!item.is_message) {
      add_stderr_line(item.line);
      continue;
    }
    // Copies the message, since the queue takes the original below. received_messages_ keeps the
    // full record for the usage count and the outcome, even of messages that a wait later drops.
    received_messages_.push_back(item.message);
    // As on the local roads: a request of the server's is refused at once, not left to stall.
    if (is_server_request(item.message))
      TAVRO_TRY_VOID(send(method_not_found_answer(item.message["id"])));
    deferred_.push_back(std::move(item.message));
  }
  return parsed;
}

// Queued messages are handed out without any request and without a look at the deadline, so a
// caller that loops over reads has to check its own time limit.
Result<Json> DaytonaAppServerClient::read_next(Env::MonotonicTime deadline) {
  if (!deferred_.empty()) {
    Json message = std::move(deferred_.front());
    deferred_.pop_front();
    return message;
  }
  for (;;) {
    // The log is polled before the command's state is asked, so a message found by this poll is
    // returned even if the command has meanwhile ended.
    TAVRO_TRY_VOID(poll_log());
    if (!deferred_.empty()) {
      Json message = std::move(deferred_.front());
      deferred_.pop_front();
      return message;
    }
    const std::string path = command_path();
    const HttpResponse response = TAVRO_TRY(toolbox_.request("GET", path));
    const Json state = TAVRO_TRY(json_response(path, response, toolbox_.secrets()));
    if (auto code = ended_exit_code(state)) {
      // No further line feed will come from an ended command, so its unfinished last stderr line
      // is put into the tail before the error quotes it.
      flush_partial_stderr();
      return fail(proposer_error(
          fmt::format("daytona codex app-server exited before next JSON-RPC message; exit_code={}; "
                      "stderr_tail={}",
                      *code, tail_lines())));
    }
    if (Clock::now() >= deadline) {
      return fail(proposer_error(
          "timed out waiting for daytona codex app-server message; stderr_tail=" + tail_lines()));
    }
    // The pause is not shortened to fit the deadline, so a timeout can be reported up to about one
    // interval late, plus the time of the requests.
    std::this_thread::sleep_for(poll_interval_);
  }
}

// Pushing to the front in reverse keeps the order of arrival: [A, B] restored before a queue of
// [C] gives [A, B, C].
void DaytonaAppServerClient::restore_deferred(std::vector<Json> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    deferred_.push_front(std::move(*it));
}

// The shared loop of the three waits. `examine` gets each message and returns nullopt to read on,
// or a value or failure to stop. It may set messages aside in `pending`, which is local: whatever
// it does not restore is gone from the queue when the loop returns.
template <typename T, typename Examine>
Result<T> DaytonaAppServerClient::wait_loop(Duration timeout, Duration stall_timeout,
                                            std::string_view waiting_for, Examine&& examine) {
  const JsonRpcReadWindow window{saturating_add(Clock::now(), timeout), stall_timeout};
  const std::string suffix = stderr_tail_suffix();
  std::vector<Json> pending;
  for (;;) {
    const auto now = Clock::now();
    // Needed besides the deadline in read_next, which returns queued messages whatever the time.
    // Without it a steady flow of unrelated messages could keep the wait going past its timeout.
    if (now >= window.deadline)
      return fail(
          proposer_error(fmt::format("{} timed out waiting for response{}", kLabel, suffix)));
    // The stall limit starts anew with each message, but never reaches past the overall one. With
    // a timeout of 600 s and a stall limit of 60 s, a read begun at 580 s must end by 600 s, not
    // 640 s.
    const auto read_deadline = std::min(window.deadline, saturating_add(now, stall_timeout));
    auto message = read_next(read_deadline);
    if (!message) {
      return fail(window.map_read_error(kLabel, waiting_for, suffix, read_deadline,
                                        std::move(message.error()), Clock::now()));
    }
    std::optional<Result<T>> done = examine(std::move(*message), pending);
    if (done) return std::move(*done);
  }
}

Result<Json> DaytonaAppServerClient::wait_for_response(std::uint64_t id, Duration timeout,
                                                       Duration stall_timeout) {
  const std::string waiting_for = fmt::format("response to request {}", id);
  return wait_loop<Json>(
      timeout, stall_timeout, waiting_for,
      [&](Json message, std::vector<Json>& pending) -> std::optional<Result<Json>> {
        if (!answers(message, id)) {
          pending.push_back(std::move(message));
          return std::nullopt;
        }
        if (has_error(message)) {
          return fail(proposer_error(fmt::format("{} request {} failed: {}", kLabel, id,
                                                 write_canonical(message["error"]))));
        }
        // Messages that came before the response go back to the front of the queue, where the next
        // wait finds them in their old order.
        restore_deferred(std::move(pending));
        return Result<Json>(std::move(message));
      });
}

// Either of two messages settles the wait, whichever comes first: the response to the request or a
// "turn/started" notification. If the notification wins, the response stays unread and
// wait_for_turn meets it later.
Result<std::string> DaytonaAppServerClient::wait_for_turn_started(std::uint64_t request_id,
                                                                  Duration timeout,
                                                                  Duration stall_timeout) {
  return wait_loop<std::string>(
      timeout, stall_timeout, "turn/started",
      [&](Json message, std::vector<Json>& pending) -> std::optional<Result<std::string>> {
        if (answers(message, request_id)) {
          if (has_error(message)) {
            return fail(proposer_error(fmt::format("{} turn/start request failed: {}", kLabel,
                                                   write_canonical(message["error"]))));
          }
          auto turn = daytona_extract_turn_id(message);
          // A response without a turn id is an error and not a reason to wait on, because the
          // later wait matches messages by that id.
          if (!turn) {
            return fail(proposer_error(fmt::format("{} turn/start response missing turn id: {}",
                                                   kLabel, write_canonical(message))));
          }
          // The end of a fast turn may already be among the pending messages. Restoring them lets
          // wait_for_turn see it; otherwise that wait would run into its timeout.
          restore_deferred(std::move(pending));
          return Result<std::string>(std::move(*turn));
        }
        if (method_of(message) == "turn/started") {
          if (auto turn = daytona_extract_turn_id(message)) {
            restore_deferred(std::move(pending));
            return Result<std::string>(std::move(*turn));
          }
        }
        pending.push_back(std::move(message));
        return std::nullopt;
      });
}

Result<Json> DaytonaAppServerClient::wait_for_turn(std::string_view turn_id, Duration timeout,
                                                   Duration stall_timeout) {
  return wait_loop<Json>(timeout, stall_timeout, "turn/completed|turn/failed|turn/interrupted",
                         [&](Json message, std::vector<Json>&) -> std::optional<Result<Json>> {
                           const auto turn = first_string_at(message, kWaitTurnIdPointers);
                           // The id must match before the status counts, so the end of another
                           // turn cannot finish this wait. A failed or interrupted turn is
                           // returned as a value too; judging it is left to the caller.
                           if (!turn || *turn != turn_id || !ends_turn(message))
                             return std::nullopt;
                           return Result<Json>(std::move(message));
                         });
}

Result<void> DaytonaAppServerClient::sync_output_files(std::string_view remote_root,
                                                       const fs::path& local_dir) {
  for (auto name : kOutputFiles) {
    auto text = TAVRO_TRY(toolbox_.read_text_file_if_exists(remote_join(remote_root, name)));
    // A turn need not write both files. A missing one is skipped, while a failed read or write
    // ends the copying with an error.
    if (!text) continue;
    TAVRO_TRY_VOID(write_staged_file(local_dir / name, *text));
  }
  return {};
}

Result<bool> DaytonaAppServerClient::sync_refreshed_codex_auth(std::string_view remote_root,
                                                               const ProposerCodexLaunch& launch) {
  // Both the private home and the host home it came from must be known; otherwise there is nothing
  // to read or nowhere to write. False means nothing was written back, while a failed read or
  // write is an error.
  if (!launch.codex_home_relative || !launch.auth_source_home) return false;
  const std::string remote =
      remote_join(remote_root, fs::path(*launch.codex_home_relative) / "auth.json");
  auto bytes = TAVRO_TRY(toolbox_.read_text_file_if_exists(remote));
  if (!bytes) return false;
  TAVRO_TRY_VOID(persist_refreshed_chatgpt_codex_auth_bytes(*launch.auth_source_home, *bytes));
  return true;
}

Result<void> DaytonaAppServerClient::terminate() {
  const std::string path = "/process/session/" + url_fragment(session_id_);
  const HttpResponse response = TAVRO_TRY(toolbox_.request("DELETE", path));
  // The status is checked here and not through json_response, so that 404 can pass and the body of
  // a successful answer is not parsed.
  if (response.status == 404 || (response.status >= 200 && response.status <= 299)) return {};
  return fail(
      daytona_response_error("daytona toolbox DELETE " + path, response, toolbox_.secrets()));
}

Result<AgentTurnOutcome> run_daytona_jsonrpc_turn(DaytonaAppServerClient& client,
                                                  const CodexTurnRequest& request,
                                                  std::optional<SupervisorReceipt> receipt) {
  auto opened = TAVRO_TRY(open_app_server_thread(client, request, kLabel));

  // A copy, because the request is const and the thread id becomes known only now. It replaces any
  // "threadId" the caller has put in.
  Json turn_params = request.turn_start_params;
  if (!turn_params.is_object()) {
    return fail(
        proposer_error("turn/start params must be an object: " + write_canonical(turn_params)));
  }
  turn_params["threadId"] = opened.thread_id;
  const auto turn_request = TAVRO_TRY(client.send_request("turn/start", std::move(turn_params)));
  std::string turn_id = TAVRO_TRY(
      client.wait_for_turn_started(turn_request, kAppServerStepTimeout, request.stall_timeout));

  Json final_turn =
      TAVRO_TRY(client.wait_for_turn(turn_id, request.turn_timeout, request.stall_timeout));
  // wait_for_turn also returns turns that failed or were cancelled, so this check has to come
  // before the usage is counted and an outcome is built.
  TAVRO_TRY_VOID(ensure_turn_completed(final_turn));

  // A fresh thread: nothing was used before its one turn.
  std::optional<Json> usage =
      TAVRO_TRY(turn_usage({}, client.received_messages(), turn_id, final_turn));
  return AgentTurnOutcome{.thread_id = std::move(opened.thread_id),
                          .turn_id = std::move(turn_id),
                          .supervisor_receipt = std::move(receipt),
                          .thread_response = std::move(opened.response),
                          .final_turn = std::move(final_turn),
                          .usage = std::move(usage),
                          .sent_messages = client.sent_messages(),
                          .received_messages = client.received_messages(),
                          .shutdown_warning = std::nullopt};
}

}  // namespace tavro_optimizer_platform::agent_runtime
