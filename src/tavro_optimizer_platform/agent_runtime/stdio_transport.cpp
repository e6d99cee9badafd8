/*
 * Moves messages between this process and an app-server over pipes. A reader thread cuts the
 * child's output into JSON messages and pushes them, or the error that ended the reading, into a
 * `MessageChannel`, from which a consumer pops with a deadline; drain threads collect diagnostic
 * lines in a `StderrTail`. `TransportThreads` owns these threads and a wake-up pipe that
 * `InterruptibleReader` polls beside its data, so `stop` can end a blocked read before joining.
 * Outgoing messages take a separate path through `StdioSink`, on the thread of the caller.
 */
#include "tavro_optimizer_platform/agent_runtime/stdio_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace {

constexpr std::string_view kStdoutLabel = "codex app-server stdout";

OptimizerError stdout_io_error(int error) {
  return OptimizerError::io(kStdoutLabel, std::error_code(error, std::generic_category()));
}

// Holds exactly when the conversion had nothing to replace.
bool is_valid_utf8(std::string_view text) { return to_valid_utf8(text) == text; }

// The text of an unsigned decimal length with an optional "+", or the reason it is not one.
std::expected<std::size_t, std::string> parse_length(std::string_view text) {
  std::string_view digits = text;
  // `from_chars` does not accept a plus sign. Only one is removed, so `+12` gives 12 and `++12` is
  // an invalid digit.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end position is tested first: on overflow `from_chars` still moves past all the digits, so
  // a long run of digits is too large, while the same run followed by `x` is an invalid digit.
  if (end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

ChannelItem parse_message(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(std::move(value.error()));
  return std::move(*value);
}

OptimizerError too_large() {
  return proposer_error(
      fmt::format("codex app-server message exceeds the limit of {} bytes", kMaxMessageBytes));
}

// Reads one message. False when reading must stop (after pushing the error, if any).
bool read_one(InterruptibleReader& reader, MessageChannel& channel) {
  using S = InterruptibleReader::Status;
  // Two framings are accepted: a line that starts with `{` or `[` is a whole message, and any
  // other non-blank line opens a header block followed by a body of `Content-Length` bytes.
  // `trimmed` is a view into `line`, so it must be taken again after each `next_line`.
  std::string line;
  auto next_line = [&]() -> bool {
    const S status = reader.read_line(line, kMaxMessageBytes);
    if (status == S::Ok) {
      if (!is_valid_utf8(line)) {
        channel.push(fail(stdout_io_error(EILSEQ)));
        return false;
      }
      return true;
    }
    // End of stream and a requested stop push nothing; the consumer learns of them when the
    // channel closes.
    if (status == S::Error) {
      channel.push(fail(reader.error() == EMSGSIZE ? too_large() : stdout_io_error(reader.error())));
    }
    return false;
  };

  std::string_view trimmed;
  // Blank lines between messages are skipped, such as a newline left after a counted body.
  do {
    if (!next_line()) return false;
    trimmed = trim_white_space(line);
  } while (trimmed.empty());

  if (trimmed.front() == '{' || trimmed.front() == '[') {
    ChannelItem item = parse_message(trimmed);
    const bool ok = item.has_value();
    channel.push(std::move(item));
    // A message that does not parse also ends the reading, after its error has been pushed.
    return ok;
  }

  std::map<std::string, std::string> headers;
  // The first pass handles the line already read above. Names are lowered, so `Content-Length: 42`
  // is stored as `content-length` with `42`; a repeated name keeps its last value, and a line
  // without a colon is ignored.
  for (;;) {
    if (const auto colon = trimmed.find(':'); colon != std::string_view::npos) {
      headers[ascii_lower(trim_white_space(trimmed.substr(0, colon)))] =
          std::string(trim_white_space(trimmed.substr(colon + 1)));
    }
    if (!next_line()) return false;  // the stream ended inside the block: nothing to report
    trimmed = trim_white_space(line);
    if (trimmed.empty()) break;
  }
  const auto it = headers.find("content-length");
  if (it == headers.end()) {
    channel.push(fail(proposer_error("codex app-server message missing Content-Length")));
    return false;
  }
  const auto length = parse_length(it->second);
  if (!length) {
    channel.push(fail(proposer_error(
        fmt::format("invalid codex app-server Content-Length {}: {}", it->second, length.error()))));
    return false;
  }
  // Tested before the body is read, so an oversized length costs no buffering.
  if (*length > kMaxMessageBytes) {
    channel.push(fail(too_large()));
    return false;
  }
  std::string body;
  const S status = reader.read_exact(*length, body);
  if (status == S::Error) channel.push(fail(stdout_io_error(reader.error())));
  // A stream that ends inside the body is not reported as an error, just as inside the headers.
  if (status != S::Ok) return false;
  ChannelItem item = parse_message(body);
  const bool ok = item.has_value();
  channel.push(std::move(item));
  return ok;
}

// Writes every byte to a pipe without letting a closed reader raise SIGPIPE in this process:
// the signal is blocked on this thread for the write and a pending one is consumed.
std::error_code write_all_to_pipe(int fd, std::string_view bytes) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Noted before the write, because a SIGPIPE that was already pending is not ours to consume.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  std::error_code result;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::error_code(errno, std::generic_category());
      break;
    }
    // A pipe may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Our own SIGPIPE must be taken before the mask is restored, or it would be delivered at that
  // moment. The zero timeout makes this a poll: if no signal is pending, the call fails with
  // EAGAIN and the loop ends.
  if (result.value() == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return result;
}

// Sends one message per line, the text and its newline in separate writes. There is no lock, so
// calls from several threads must be serialized by the caller or their lines could mix.
class StdioSink final : public MessageSink {
 public:
  explicit StdioSink(UniqueFd stdin_fd) : fd_(std::move(stdin_fd)) {}
  Result<void> write_message(const std::string& json_text) override {
    if (auto ec = write_all_to_pipe(fd_.get(), json_text)) {
      return fail(OptimizerError::json(JsonError(fmt::format("{} (os error {})", ec.message(),
                                                             ec.value()))));
    }
    if (auto ec = write_all_to_pipe(fd_.get(), "\n"))
      return fail(OptimizerError::io("codex app-server stdin", ec));
    return {};
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<MessageSink> stdio_message_sink(UniqueFd stdin_fd) {
  return std::make_unique<StdioSink>(std::move(stdin_fd));
}

// The lock is released before the notification, so the woken thread does not run straight into a
// held mutex.
void MessageChannel::push(ChannelItem item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
}

// Waits for the close only; queued items stay in place and can still be popped afterwards.
bool MessageChannel::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ready_.wait_for(lock, limit, [&] { return closed_; });
}

void MessageChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

MessageChannel::Status MessageChannel::pop_until(Env::MonotonicTime deadline,
                                                 std::optional<ChannelItem>& out) {
  std::unique_lock lock(mutex_);
  const bool ready =
      ready_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
  // The queue is looked at before the close or the deadline, so nothing pushed is lost: an error
  // followed by `close` comes out as `Item`, and the next call returns `Closed`. A deadline
  // already past still yields a waiting item.
  if (!items_.empty()) {
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    return Status::Item;
  }
  return ready ? Status::Closed : Status::Timeout;
}

void StderrTail::push_line(std::string line) {
  std::lock_guard lock(mutex_);
  // Drops the oldest line when full, so the tail keeps the latest `kMaxLines`.
  if (lines_.size() >= kMaxLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

void StderrTail::add_redaction(std::string secret) {
  // An empty secret would match at every position, and one of mere white space would replace
  // ordinary spacing.
  if (is_blank(secret)) return;
  std::lock_guard lock(mutex_);
  redactions_.push_back(std::move(secret));
}

// Secrets are replaced on reading, not on storing, so one added late also covers earlier lines,
// and one that spans two lines is found in the joined text. The replacement works on copies, so
// the drains are not held up by it.
std::string StderrTail::text() const {
  std::string joined;
  std::vector<std::string> redactions;
  {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) joined += line;
    redactions = redactions_;
  }
  for (const auto& secret : redactions) {
    // The marker is 10 characters long, so the search resumes behind it; a secret such as `RED`,
    // which occurs in the marker, would otherwise match again without end.
    for (std::size_t at = joined.find(secret); at != std::string::npos;
         at = joined.find(secret, at + 10)) {
      joined.replace(at, secret.size(), "[REDACTED]");
    }
  }
  return std::string(trim_white_space(joined));
}

void StderrTail::add_drain() {
  std::lock_guard lock(mutex_);
  ++open_drains_;
  finished_ = false;
}

// With two streams drained into one tail (the WebSocket road), the first to end must not
// declare the other's last lines in.
void StderrTail::mark_finished() {
  {
    std::lock_guard lock(mutex_);
    // An extra call leaves the count at zero instead of wrapping it around.
    if (open_drains_ > 0) --open_drains_;
    finished_ = open_drains_ == 0;
  }
  finished_cv_.notify_all();
}

bool StderrTail::wait_finished(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mutex_);
  return finished_cv_.wait_for(lock, limit, [&] { return finished_; });
}

// Returns the stored lines as they are; redactions are applied only by `text`.
std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

// Overwrites the buffer from its start, so it may be called only when `begin_ == end_`. It blocks
// without a timeout until there is data, the stream ends or the wake-up pipe is signalled.
InterruptibleReader::Status InterruptibleReader::fill() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return Status::Error;
    }
    // Tested before the data, so a stop wins over output still waiting. The byte is left in the
    // pipe, which keeps it readable for the other threads; a closed write end counts as a stop
    // too.
    if (wake_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return Status::Stopped;
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error_ = errno;
      return Status::Error;
    }
    if (got == 0) return Status::Eof;
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return Status::Ok;
  }
}

// The newline stays in `line` and counts towards the limit: with `max_bytes` 5, `abcd` and its
// newline fit, and `abcde` with one does not.
InterruptibleReader::Status InterruptibleReader::read_line(std::string& line,
                                                           std::size_t max_bytes) {
  line.clear();
  for (;;) {
    if (begin_ == end_) {
      const Status status = fill();
      // A last line without a newline is still delivered; the following call then reports `Eof`.
      if (status == Status::Eof && !line.empty()) return Status::Ok;
      if (status != Status::Ok) return status;
    }
    const char* start = buffer_ + begin_;
    const char* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t take = newline ? static_cast<std::size_t>(newline - start) + 1 : end_ - begin_;
    if (line.size() + take > max_bytes) {
      error_ = EMSGSIZE;
      return Status::Error;
    }
    line.append(start, take);
    begin_ += take;
    if (newline) return Status::Ok;
  }
}

InterruptibleReader::Status InterruptibleReader::read_exact(std::size_t count, std::string& out) {
  out.clear();
  // The reservation is capped at 1 MiB, so an announced length alone cannot claim much memory;
  // beyond that the string grows as bytes arrive.
  out.reserve(std::min<std::size_t>(count, std::size_t{1} << 20));
  while (out.size() < count) {
    if (begin_ == end_) {
      const Status status = fill();
      if (status != Status::Ok) return status;
    }
    // Bytes that `read_line` left in the buffer are used first, since a body often arrives
    // together with its headers.
    const std::size_t take = std::min(count - out.size(), end_ - begin_);
    out.append(buffer_ + begin_, take);
    begin_ += take;
  }
  return Status::Ok;
}

void read_stdout_messages(int fd, int wake_fd, MessageChannel& channel) {
  InterruptibleReader reader(fd, wake_fd);
  while (read_one(reader, channel)) {
  }
  // Reached however the reading ended, so a consumer waiting on the channel is always released.
  channel.close();
}

void drain_lines_into(int fd, int wake_fd, StderrTail& tail) {
  InterruptibleReader reader(fd, wake_fd);
  std::string line;
  // Invalid bytes are replaced rather than ending the drain: a child whose diagnostic pipe is
  // no longer read would block on its next write.
  while (reader.read_line(line, kMaxMessageBytes) == InterruptibleReader::Status::Ok)
    tail.push_line(to_valid_utf8(line));
  // Balances the `add_drain` made by `start_drain`, whatever ended the loop.
  tail.mark_finished();
}

Result<TransportThreads> TransportThreads::create() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return fail(OptimizerError::io("codex app-server reader wake-up pipe",
                                   std::error_code(errno, std::generic_category())));
  TransportThreads threads;
  // Shared with each thread, so the descriptor stays open for them even when this object is moved.
  threads.wake_read_ = std::make_shared<UniqueFd>(ends[0]);
  threads.wake_write_.reset(ends[1]);
  return threads;
}

TransportThreads& TransportThreads::operator=(TransportThreads&& other) noexcept {
  if (this != &other) {
    // The old threads are woken through the old pipe, so they must be stopped before either is
    // overwritten.
    stop();
    wake_read_ = std::move(other.wake_read_);
    wake_write_ = std::move(other.wake_write_);
    threads_ = std::move(other.threads_);
  }
  return *this;
}

TransportThreads::~TransportThreads() { stop(); }

void TransportThreads::start_stdout_reader(UniqueFd stdout_fd,
                                           std::shared_ptr<MessageChannel> channel) {
  threads_.emplace_back([fd = std::move(stdout_fd), wake = wake_read_, channel]() mutable {
    read_stdout_messages(fd.get(), wake->get(), *channel);
    fd.reset();
  });
}

void TransportThreads::start_drain(UniqueFd fd, std::shared_ptr<StderrTail> tail) {
  // Counted before the thread exists; otherwise another drain could end first and mark the tail
  // finished while this one had yet to begin.
  tail->add_drain();
  threads_.emplace_back([fd = std::move(fd), wake = wake_read_, tail]() mutable {
    drain_lines_into(fd.get(), wake->get(), *tail);
    fd.reset();
  });
}

// `body` must watch `wake_fd` and return once it is readable, or `stop` would wait in the join
// forever.
void TransportThreads::start(std::function<void(int wake_fd)> body) {
  threads_.emplace_back([body = std::move(body), wake = wake_read_]() { body(wake->get()); });
}

// One byte wakes all threads, as none of them reads it. A second call finds no threads left to
// join, so the destructor may follow an explicit stop.
void TransportThreads::stop() {
  if (wake_write_) {
    const char byte = 1;
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

}  // namespace tavro_optimizer_platform::agent_runtime
