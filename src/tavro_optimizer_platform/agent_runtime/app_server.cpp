/*
 * Holds a JSON-RPC conversation with a running app-server child: it sends requests, waits for
 * their answers and for turn events, and stops the child. The waits share wait_loop, which reads
 * through read_next and passes each message to the wait's own examine function. Messages that a
 * wait passes over are held in a local list and go back to deferred_ when it succeeds, where
 * read_next finds them before it turns to the channel. A turn thus runs from send_request through
 * wait_for_turn_started to wait_for_turn_with_observer, which consumes what it reads. The free
 * functions classify messages and pull ids out of them.
 */
#include "tavro_optimizer_platform/agent_runtime/app_server.hpp"

#include <array>
#include <cerrno>
#include <limits>
#include <unistd.h>

#include <fmt/format.h>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Order matters: the search stops at the first pointer that is present, so a non-string
// "/result/thread/id" yields no id even when "/params/threadId" holds a good one.
constexpr std::array<std::string_view, 4> kThreadIdPointers = {
    "/result/thread/id", "/result/threadId", "/params/thread/id", "/params/threadId"};
constexpr std::array<std::string_view, 4> kTurnIdPointers = {"/result/turn/id", "/result/turnId",
                                                             "/params/turn/id", "/params/turnId"};
constexpr std::size_t kReceivedTailCount = 8;

bool has_member(const Json& message, std::string_view key) {
  return message.is_object() && message.contains(key);
}

// A signed 7 and an unsigned 7 both give 7, while -1, 7.0, "7" and a missing id give none, so such
// a message never matches a request of ours.
std::optional<std::uint64_t> non_negative_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

Env::MonotonicTime saturating_add(Env::MonotonicTime at, Duration d) {
  // The room left before the clock's end is compared first, because adding and testing afterwards
  // would already have overflowed.
  if (d > Env::MonotonicTime::max() - at) return Env::MonotonicTime::max();
  return at + d;
}

// ---------------------------------------------------------------------------------------------
// Free functions

const Json* find_json_pointer(const Json& message, std::string_view pointer) {
  // The result points into `message`, so it is valid only while that message lives unchanged.
  const Json* at = &message;
  // Starts past the leading slash. For "/result/turnId" (14 characters) the first key spans 1 to 6
  // and the second 8 to 13; `pos` then becomes 15 and the loop ends. An empty pointer skips the
  // loop and gives the message itself.
  std::size_t pos = 1;
  while (pos <= pointer.size()) {
    std::size_t end = pointer.find('/', pos);
    if (end == std::string_view::npos) end = pointer.size();
    if (!at->is_object()) return nullptr;
    auto it = at->find(pointer.substr(pos, end - pos));
    if (it == at->end()) return nullptr;
    at = &*it;
    pos = end + 1;
  }
  return at;
}

std::optional<std::string> method_of(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("method");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_server_request(const Json& message) {
  if (!method_of(message)) return false;
  // Only an object can have passed the method check, so the lookup needs no type check of its own.
  auto it = message.find("id");
  return it != message.end() && !it->is_null();
}

std::optional<std::string> extract_thread_id(const Json& message) {
  return first_string_at(message, kThreadIdPointers);
}

std::optional<std::string> extract_turn_id(const Json& message) {
  return first_string_at(message, kTurnIdPointers);
}

Result<void> ensure_turn_completed(const Json& message) {
  // The method alone does not prove success: a "turn/completed" message whose status is "failed"
  // falls through to the error below.
  if (method_of(message) == "turn/completed") {
    const Json* status = find_json_pointer(message, "/params/turn/status");
    if (status == nullptr || !status->is_string() || status->get<std::string>() == "completed")
      return {};
  }
  return fail(proposer_error("codex app-server turn did not complete: " + write_canonical(message)));
}

// Keeps payloads out of error texts: a notification becomes "turn/started[turn=t1]" and a failed
// answer to request 3 becomes "response#3:error". The method is tested first, so a request from
// the server is named by its method and not taken for a response.
std::string message_summary(const Json& message) {
  if (auto method = method_of(message)) {
    auto turn = extract_turn_id(message);
    if (turn && !turn->empty()) return *method + "[turn=" + *turn + "]";
    return *method;
  }
  if (auto id = non_negative_id(message)) {
    std::string out = "response#" + std::to_string(*id);
    if (has_member(message, "error")) out += ":error";
    return out;
  }
  return "message";
}

Json method_not_found_answer(const Json& id) {
  Json error = Json::object();
  error["code"] = -32601;
  error["message"] = "method not found";
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer["error"] = std::move(error);
  return answer;
}

// The method check is needed because the server numbers its own requests: its request 3 must not
// pass for the answer to our request 3.
bool answers_request(const Json& message, std::uint64_t id) {
  return !has_member(message, "method") && non_negative_id(message) == id;
}

OptimizerError JsonRpcReadWindow::map_read_error(std::string_view label,
                                                 std::string_view waiting_for,
                                                 std::string_view diagnostic_suffix,
                                                 Env::MonotonicTime read_deadline,
                                                 OptimizerError read_error,
                                                 Env::MonotonicTime now) const {
  // With a 60s timeout, a 10s stall window and the last message at 20s, the read deadline is 30s.
  // A failure at 25s returns the read error itself, one at 30s is a stall, and one at 60s or later
  // is a timeout. Once either deadline has passed, the original read error is replaced.
  if (now < deadline && now >= read_deadline) {
    // The cast truncates, so a stall window of 1500ms is reported as 1s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stall_timeout).count();
    return proposer_error(fmt::format("{} stalled: no JSON-RPC progress for {}s while waiting for {}{}",
                                      label, seconds, waiting_for, diagnostic_suffix));
  }
  if (now < deadline) return read_error;
  return proposer_error(fmt::format("{} timed out waiting for response{}", label, diagnostic_suffix));
}

std::string command_debug_form(const std::vector<std::string>& command) {
  return quoted_value_list(command);
}

std::string spawn_failure_cause(const OptimizerError& error) {
  const auto* io = error.get_if<OptimizerError::Io>();
  return io ? fmt::format("{} (os error {})", io->source.message(), io->source.value())
            : error.to_string();
}

// ---------------------------------------------------------------------------------------------
// Client: messages

CodexAppServerClient::CodexAppServerClient(CodexAppServerClient&&) noexcept = default;
CodexAppServerClient& CodexAppServerClient::operator=(CodexAppServerClient&&) noexcept = default;

// In a moved-from client both pointers are null, so its destruction stops no threads and touches
// no child.
CodexAppServerClient::~CodexAppServerClient() {
  // Readers first: they hold the pipes of a child that may still run.
  if (threads_) threads_->stop();
  child_.reset();
}

Result<void> CodexAppServerClient::send(Json message) {
  // The text must be made before the next line moves the message into the record. That record also
  // keeps messages whose write then fails.
  std::string text = write_canonical(message);
  sent_messages_.push_back(std::move(message));
  auto written = writer_->write_message(text);
  // A write that fails because the child has gone is reported as its closed output, the same
  // whichever of the two this thread notices first.
  if (!written && messages_->wait_closed(std::chrono::milliseconds(250))) {
    // Gives the diagnostic reader a moment to finish, so the child's last words are in the suffix
    // built below.
    stderr_tail_->wait_finished(std::chrono::milliseconds(250));
    return fail(proposer_error("codex app-server stdout closed" +
                               stderr_tail_suffix(*stderr_tail_)));
  }
  return written;
}

std::optional<std::string> first_string_at(const Json& message,
                                           std::span<const std::string_view> pointers) {
  for (auto pointer : pointers) {
    if (const Json* value = find_json_pointer(message, pointer)) {
      if (value->is_string()) return value->get<std::string>();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Json jsonrpc_request(std::uint64_t id, std::string_view method, Json params) {
  Json message = jsonrpc_notification(method, std::move(params));
  message["id"] = id;
  return message;
}

Json jsonrpc_notification(std::string_view method, Json params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  return message;
}

Result<std::uint64_t> CodexAppServerClient::send_request(std::string_view method, Json params) {
  // The id is used up even when the send fails, so no two requests of this client share one.
  const std::uint64_t id = next_request_id_++;
  TAVRO_TRY_VOID(send(jsonrpc_request(id, method, std::move(params))));
  return id;
}

Result<void> CodexAppServerClient::send_notification(std::string_view method, Json params) {
  return send(jsonrpc_notification(method, std::move(params)));
}

std::string CodexAppServerClient::stderr_tail_suffix(const StderrTail& tail) {
  const std::string text = tail.text();
  if (text.empty()) return "";
  return "; stderr_tail=" + text;
}

std::string CodexAppServerClient::diagnostic_tail_suffix() const {
  std::string out = stderr_tail_suffix(*stderr_tail_);
  if (!received_messages_.empty()) {
    out += "; received_tail=";
    // The smaller count keeps the index below from running under zero when fewer than eight
    // messages have arrived.
    const std::size_t count = std::min(kReceivedTailCount, received_messages_.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += " <- ";
      // Walks back from the newest: with ten messages received the indexes run from 9 down to 2,
      // and messages A, B, C print as "C <- B <- A".
      out += message_summary(received_messages_[received_messages_.size() - 1 - i]);
    }
  }
  return out;
}

Result<Json> CodexAppServerClient::read_next(Env::MonotonicTime deadline) {
  auto timed_out = [&] {
    return proposer_error("codex app-server timed out waiting for response" +
                          stderr_tail_suffix(*stderr_tail_));
  };
  // Tested before the deferred queue, so an expired deadline fails even when a message is waiting;
  // that message stays queued for a later read.
  if (Clock::now() >= deadline) return fail(timed_out());
  if (!deferred_.empty()) {
    // A deferred message was recorded, answered if need be and shown to the client's observer when
    // it first came off the channel, so none of that is repeated here.
    Json message = std::move(deferred_.front());
    deferred_.pop_front();
    return message;
  }
  std::optional<ChannelItem> item;
  switch (messages_->pop_until(deadline, item)) {
    case MessageChannel::Status::Timeout:
      return fail(timed_out());
    case MessageChannel::Status::Closed:
      // A child that closed its output is usually exiting: let its last diagnostic lines
      // reach the tail before it is shown.
      stderr_tail_->wait_finished(std::chrono::milliseconds(250));
      return fail(proposer_error("codex app-server stdout closed" +
                                 stderr_tail_suffix(*stderr_tail_)));
    case MessageChannel::Status::Item:
      break;
  }
  // An item can carry an error in place of a message; the read then ends with that error and
  // nothing is recorded.
  if (!item->has_value()) return fail(std::move(item->error()));
  Json message = std::move(**item);
  // Recorded before the answer and the observer, either of which can end the read, so the received
  // tail still names the message. A refused server request is also returned to the caller like any
  // other message.
  received_messages_.push_back(message);
  // We serve no request of the server's (an approval, a tool call), and one left unanswered
  // holds the turn until the server gives up on it: refuse it at once, before anything else.
  if (is_server_request(message)) TAVRO_TRY_VOID(send(method_not_found_answer(message["id"])));
  if (message_observer_) TAVRO_TRY_VOID(message_observer_(message));
  return message;
}

void CodexAppServerClient::restore_deferred(std::vector<Json> messages) {
  // Walking backwards while pushing to the front keeps the order: A, B put back before a queued D
  // gives A, B, D.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    deferred_.push_front(std::move(*it));
}

// The overall deadline is fixed on entry, while the stall window starts afresh with each message
// read. Messages set aside in `pending` go back to the queue only where `examine` restores them; a
// wait that ends in an error drops them.
template <typename T, typename Examine>
Result<T> CodexAppServerClient::wait_loop(Duration timeout, Duration stall_timeout,
                                          std::string_view waiting_for, Examine&& examine) {
  const JsonRpcReadWindow window{saturating_add(Clock::now(), timeout), stall_timeout};
  std::vector<Json> pending;
  for (;;) {
    const auto now = Clock::now();
    if (now >= window.deadline) {
      return fail(proposer_error("codex app-server timed out waiting for response" +
                                 diagnostic_tail_suffix()));
    }
    const auto read_deadline = std::min(window.deadline, saturating_add(now, stall_timeout));
    auto message = read_next(read_deadline);
    if (!message) {
      return fail(window.map_read_error("codex app-server", waiting_for, diagnostic_tail_suffix(),
                                        read_deadline, std::move(message.error()), Clock::now()));
    }
    // The outer optional separates "keep reading" from "finished", since a finished wait may
    // itself hold an error.
    std::optional<Result<T>> done = examine(std::move(*message), pending);
    if (done) return std::move(*done);
  }
}

Result<Json> CodexAppServerClient::wait_for_response(std::uint64_t id, Duration timeout,
                                                     Duration stall_timeout) {
  const std::string waiting_for = fmt::format("response to request {}", id);
  return wait_loop<Json>(
      timeout, stall_timeout, waiting_for,
      [&](Json message, std::vector<Json>& pending) -> std::optional<Result<Json>> {
        if (!answers_request(message, id)) {
          // Kept apart from deferred_ until the wait ends: read_next takes from that queue first,
          // so putting the message straight back would make this loop read it again and again.
          pending.push_back(std::move(message));
          return std::nullopt;
        }
        if (has_member(message, "error")) {
          return fail(proposer_error(fmt::format("codex app-server request {} failed: {}", id,
                                                 write_canonical(message["error"]))));
        }
        restore_deferred(std::move(pending));
        return Result<Json>(std::move(message));
      });
}

// Either the response or the notification may arrive first, and whichever does ends the wait. The
// other is left for the next wait, where wait_for_turn_with_observer passes over it.
Result<std::string> CodexAppServerClient::wait_for_turn_started(std::uint64_t request_id,
                                                                Duration timeout,
                                                                Duration stall_timeout) {
  return wait_loop<std::string>(
      timeout, stall_timeout, "turn/started",
      [&](Json message, std::vector<Json>& pending) -> std::optional<Result<std::string>> {
        if (answers_request(message, request_id)) {
          if (has_member(message, "error")) {
            return fail(proposer_error("codex app-server turn/start request failed: " +
                                       write_canonical(message["error"])));
          }
          auto turn = extract_turn_id(message);
          // An answer without a turn id is an error at once, whereas a notification without one is
          // merely set aside, since the response can still bring the id.
          if (!turn) {
            return fail(proposer_error("codex app-server turn/start response missing turn id: " +
                                       write_canonical(message)));
          }
          restore_deferred(std::move(pending));
          return Result<std::string>(std::move(*turn));
        }
        if (method_of(message) == "turn/started") {
          if (auto turn = extract_turn_id(message)) {
            restore_deferred(std::move(pending));
            return Result<std::string>(std::move(*turn));
          }
        }
        pending.push_back(std::move(message));
        return std::nullopt;
      });
}

Result<Json> CodexAppServerClient::wait_for_turn_with_observer(std::string_view turn_id,
                                                               Duration timeout,
                                                               Duration stall_timeout,
                                                               const MessageObserver* observer) {
  return wait_loop<Json>(
      timeout, stall_timeout, "turn/completed|turn/failed|turn/interrupted",
      [&](Json message, std::vector<Json>&) -> std::optional<Result<Json>> {
        // Runs before the filters below, so the observer also sees the closing message, events of
        // other turns and messages deferred by earlier waits. A null pointer and an empty function
        // both mean no observer.
        if (observer != nullptr && *observer) {
          if (auto seen = (*observer)(message); !seen) return fail(std::move(seen.error()));
        }
        const auto method = method_of(message);
        if (method != "turn/completed" && method != "turn/failed" && method != "turn/interrupted")
          return std::nullopt;
        const auto turn = extract_turn_id(message);
        // A late ending of an earlier turn must not end this one, so a message naming another turn
        // is passed over.
        if (turn && *turn != turn_id) return std::nullopt;
        // A failed or interrupted turn is also returned as a value here; ensure_turn_completed is
        // what turns it into an error.
        return Result<Json>(std::move(message));
      });
}

Result<Json> CodexAppServerClient::interrupt_turn(std::string_view thread_id,
                                                  std::string_view turn_id, Duration timeout,
                                                  Duration stall_timeout) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  params["turnId"] = std::string(turn_id);
  const auto id = TAVRO_TRY(send_request("turn/interrupt", std::move(params)));
  // Waits only for the answer to the interrupt request. A "turn/interrupted" event that arrives
  // before it is set aside for the next wait.
  return wait_for_response(id, timeout, stall_timeout);
}

// ---------------------------------------------------------------------------------------------
// Client: stopping

Result<void> CodexAppServerClient::terminate() {
  if (child_ && !child_->try_wait()) {
    // A polite stop first, so the tool can finish its own writes; then the whole group goes.
    if (!child_->terminate_group(std::chrono::seconds(3), std::chrono::seconds(5))) {
      // Returning here skips the cleanup, so a child that could not be stopped keeps its home
      // directory.
      return fail(proposer_error(fmt::format(
          "failed to stop codex app-server: process {} did not exit after SIGKILL", child_->pid())));
    }
  }
  return cleanup_auth_home();
}

Result<void> CodexAppServerClient::cleanup_auth_home() {
  // The path is cleared before the removal is tried, so a second call does nothing, even after a
  // failed removal, and auth_home() is empty from here on.
  std::optional<std::filesystem::path> home = std::exchange(auth_home_, std::nullopt);
  if (!home) return {};
  std::error_code ec;
  // Looks at the path itself without following a link, so a dangling link still counts as present.
  // remove_all likewise deletes a link and not its target.
  const auto status = std::filesystem::symlink_status(*home, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  std::filesystem::remove_all(*home, ec);
  if (ec) return fail(OptimizerError::io(*home, ec));
  return {};
}

}  // namespace tavro_optimizer_platform::agent_runtime
