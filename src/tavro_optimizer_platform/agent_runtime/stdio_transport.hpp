// The pieces under an app-server child's standard streams: the channel that carries parsed
// messages from the reader thread to the client, the bounded tail of the child's diagnostic
// output, the line framing of its standard output, and the thread set that reads both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::agent_runtime {

// One received message or the error that ended reading.
using ChannelItem = Result<Json>;

// Unbounded first-in-first-out channel from one sender (the reader thread) to one receiver
// (the client). Thread-safe.
class MessageChannel {
 public:
  void push(ChannelItem item);
  // The sender is gone: once the queued items are taken, the receiver sees `Closed`.
  void close();

  enum class Status { Item, Timeout, Closed };
  // Waits until an item arrives (moved into `out`), `deadline` passes, or the channel is closed
  // and drained.
  Status pop_until(Env::MonotonicTime deadline, std::optional<ChannelItem>& out);
  // Whether the sender is gone, waiting up to `limit` for it; queued items stay queued.
  bool wait_closed(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ChannelItem> items_;
  bool closed_ = false;
};

// The child's most recent diagnostic lines, each kept with its line end. Thread-safe.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 50;

  void push_line(std::string line);
  // Texts (credentials of the launch) replaced by "[REDACTED]" wherever the tail is shown.
  void add_redaction(std::string secret);
  // The kept lines joined, trimmed, with redactions applied; "" when nothing is kept.
  std::string text() const;
  std::vector<std::string> lines() const;
  // A drain of one more stream feeds the tail (TransportThreads::start_drain says so).
  void add_drain();
  // A drain has reached the end of its stream (or, with none added, there is nothing to
  // drain); `wait_finished` waits up to `limit` for every added drain to get there.
  void mark_finished();
  bool wait_finished(std::chrono::nanoseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_cv_;
  bool finished_ = false;
  std::size_t open_drains_ = 0;
  std::deque<std::string> lines_;
  std::vector<std::string> redactions_;
};

// Buffered reading of one pipe that a second descriptor (`wake_fd`, readable when the owner
// wants the reader to stop) can interrupt.
class InterruptibleReader {
 public:
  static constexpr std::size_t kBufferBytes = 8192;
  enum class Status { Ok, Eof, Error, Stopped };

  InterruptibleReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  // The next line with its "\n" (the last line of the stream may lack it); at most `max_bytes`.
  Status read_line(std::string& line, std::size_t max_bytes);
  // Exactly `count` bytes.
  Status read_exact(std::size_t count, std::string& out);
  int error() const { return error_; }

 private:
  Status fill();

  int fd_;
  int wake_fd_;
  int error_ = 0;
  char buffer_[kBufferBytes];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Where outgoing messages go. The stdio form writes the child's standard input.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual Result<void> write_message(const std::string& json_text) = 0;
};

// Writes each message as its text and one "\n" to the child's standard input. A failed write
// of the text is a `Json` error, of the line end an `Io` error at "codex app-server stdin".
// A closed pipe never raises SIGPIPE in this process.
std::unique_ptr<MessageSink> stdio_message_sink(UniqueFd stdin_fd);

// Longest line or Content-Length body accepted from a child.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{256} << 20;

// Reads messages from `fd` into `channel` until the stream ends, a read, framing or JSON error
// (pushed as the last item) or a wake-up; then closes the channel. A line starting with "{" or
// "[" is one JSON message; any other line opens a header block whose "Content-Length" gives the
// size of the JSON body after its blank line.
void read_stdout_messages(int fd, int wake_fd, MessageChannel& channel);
// Copies lines of `fd` into `tail` until the stream ends, a read error or a wake-up.
void drain_lines_into(int fd, int wake_fd, StderrTail& tail);

// The reader threads of one child. Dropping the set wakes and joins every thread.
class TransportThreads {
 public:
  static Result<TransportThreads> create();
  TransportThreads(TransportThreads&&) noexcept = default;
  TransportThreads& operator=(TransportThreads&&) noexcept;
  ~TransportThreads();

  // Starts a thread reading messages from `stdout_fd` (which it owns from now on).
  void start_stdout_reader(UniqueFd stdout_fd, std::shared_ptr<MessageChannel> channel);
  void start_drain(UniqueFd fd, std::shared_ptr<StderrTail> tail);
  // Starts a thread running `body` with the descriptor that becomes readable on `stop`.
  void start(std::function<void(int wake_fd)> body);
  // Wakes every thread and joins them.
  void stop();

 private:
  TransportThreads() = default;
  std::shared_ptr<UniqueFd> wake_read_;
  UniqueFd wake_write_;
  std::vector<std::jthread> threads_;
};

}  // namespace tavro_optimizer_platform::agent_runtime
