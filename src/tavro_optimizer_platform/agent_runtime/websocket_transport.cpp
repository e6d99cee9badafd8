/*
 * Carries JSON messages to and from an app-server over one WebSocket connection.
 * websocket_handshake has to succeed on the bare descriptor first; after that a reader thread
 * turns frames into items of a MessageChannel, while outgoing messages pass through a
 * WebSocketSink. Both sides write, because the reader also answers pings, so each
 * WebSocketFrameWriter takes a mutex shared between the handles before it sends. The frame logic
 * gets its bytes through WebSocketByteSource, which keeps descriptors and wake-ups out of it.
 * Separate helpers build the loopback addresses and judge whether a given address is one.
 */
#include "tavro_optimizer_platform/agent_runtime/websocket_transport.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace {

// These labels stand where an I/O error names its subject, so the error tells which part of the
// exchange was cut short: the frame header, the mask key, the payload, the handshake or a write.
constexpr std::string_view kWriteStep = "codex app-server websocket write";
constexpr std::string_view kHandshakeStep = "codex app-server websocket handshake";
constexpr std::string_view kFrameStep = "codex app-server websocket frame";
constexpr std::string_view kMaskStep = "codex app-server websocket mask";
constexpr std::string_view kPayloadStep = "codex app-server websocket payload";

// The peer closed the connection inside something it had begun to send.
class EndOfStreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int) const override { return "the connection ended early"; }
};

std::error_code end_of_stream() {
  // An error_code only points to its category, so the category must outlive every code made from
  // it; a static object does. The value is 1 because 0 would read as success.
  static const EndOfStreamCategory category;
  return {1, category};
}

// As a default argument errno is read at the call, so call this directly after the failing
// operation. FdSource passes a stored error number instead.
std::error_code errno_code(int error = errno) { return {error, std::generic_category()}; }

// Every byte, without letting a peer that has gone raise SIGPIPE in this process.
std::error_code send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code();
    }
    // send may accept only part of the bytes. If 4 of 10 are taken, the view shrinks to the other
    // 6 and the loop goes on; a signal before anything was sent just repeats the call.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool set_receive_timeout(int fd, std::chrono::nanoseconds limit) {
  // The limit is split into whole seconds and the remaining microseconds: 1.5 s becomes tv_sec 1
  // and tv_usec 500000. A value of zero removes the limit, which is how the handshake restores
  // blocking reads.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1000000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

// Returns the index of the first malformed sequence and sets `length` to its size; `length` is
// left alone when the text is valid. For "ab" followed by a stray 0xFF byte the index is 2.
std::optional<std::size_t> first_invalid_utf8(std::string_view text, std::size_t& length) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Decoded step = decode_utf8(text, pos);
    if (!step.valid) {
      length = step.length;
      return pos;
    }
    pos += step.length;
  }
  return std::nullopt;
}

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  unsigned first = 0;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() ||
        value > 255)
      return false;
    if (parts++ == 0) first = value;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

// Holds only the number of the descriptor it is given, so whoever owns that descriptor must keep
// it open while this source is read. The reader thread does so through its `handle`.
class FdSource final : public WebSocketByteSource {
 public:
  FdSource(int fd, int wake_fd) : reader_(fd, wake_fd) {}
  Status read_exact(std::size_t count, std::string& out) override {
    return reader_.read_exact(count, out);
  }
  std::error_code error() const override { return errno_code(reader_.error()); }

 private:
  InterruptibleReader reader_;
};

class WebSocketSink final : public MessageSink {
 public:
  explicit WebSocketSink(std::shared_ptr<WebSocketFrameWriter> writer) : writer_(std::move(writer)) {}
  Result<void> write_message(const std::string& json_text) override {
    return writer_->write_frame(websocket_opcode::kText, json_text);
  }

 private:
  std::shared_ptr<WebSocketFrameWriter> writer_;
};

// Reads one frame and acts on it. False when reading must stop (after pushing the error, if
// any).
bool read_frame(WebSocketByteSource& source, const WebSocketPongWriter& pong,
                MessageChannel& channel) {
  using Status = WebSocketByteSource::Status;
  // Returns false in every case so that callers can return its result directly. Stopped pushes
  // nothing, because the reading was ended on request; Eof has no errno behind it and gets the
  // end-of-stream code.
  auto fail_at = [&](std::string_view step, Status status) {
    if (status == Status::Stopped) return false;
    const std::error_code code = status == Status::Eof ? end_of_stream() : source.error();
    channel.push(fail(OptimizerError::io(std::string(step), code)));
    return false;
  };
  std::string header;
  Status status = source.read_exact(2, header);
  // An end of stream while the two opening bytes are awaited ends the reading without an error
  // item. Later in the frame the same status goes through fail_at and is reported.
  if (status == Status::Eof || status == Status::Stopped) return false;
  if (status != Status::Ok) return fail_at(kFrameStep, status);
  WebSocketHeaderScan scan = scan_websocket_frame_header(header);
  std::string chunk;
  auto read_part = [&](std::string_view step) {
    // scan.size counts from the first byte of the frame, so the bytes already in `header` are
    // subtracted. The whole header is then scanned again, which also updates `frame` below, as it
    // refers to scan.header.
    status = source.read_exact(scan.size - header.size(), chunk);
    if (status != Status::Ok) return fail_at(step, status);
    header += chunk;
    scan = scan_websocket_frame_header(header);
    return true;
  };
  if (scan.missing == WebSocketHeaderPart::ExtendedLength && !read_part(kFrameStep)) return false;
  const WebSocketFrameHeader& frame = scan.header;
  // Only length code 127 carries a 64-bit length; the shorter forms stop at 65535 and cannot pass
  // the limit. A payload of exactly 16777216 bytes is accepted, one byte more is refused. The test
  // must come before the payload read, which takes its size from this peer-supplied number.
  if (frame.length_code == 127 && frame.payload_length > kMaxWebSocketPayload) {
    channel.push(fail(proposer_error("codex app-server websocket frame exceeds 16 MiB")));
    return false;
  }
  if (scan.missing == WebSocketHeaderPart::MaskKey && !read_part(kMaskStep)) return false;

  std::string payload;
  status = source.read_exact(static_cast<std::size_t>(frame.payload_length), payload);
  if (status != Status::Ok) return fail_at(kPayloadStep, status);
  if (frame.masked) apply_websocket_mask(payload, frame.mask_key);

  switch (frame.opcode) {
    case websocket_opcode::kText: {
      std::size_t length = 0;
      // The condition tests whether an index was returned, not its value, so a bad sequence at
      // index 0 is caught as well.
      if (const auto bad = first_invalid_utf8(payload, length)) {
        channel.push(fail(proposer_error(fmt::format(
            "codex app-server websocket text was not UTF-8: invalid utf-8 sequence of {} bytes "
            "from index {}",
            length, *bad))));
        return false;
      }
      auto value = parse_json(payload);
      if (!value) {
        channel.push(fail(std::move(value.error())));
        return false;
      }
      channel.push(std::move(*value));
      return true;
    }
    case websocket_opcode::kPing:
      // The pong is written on the reader thread before the next frame is read, and it repeats the
      // payload of the ping. If that write fails the connection is of no further use, so reading
      // ends with the error.
      if (auto answered = pong(payload); !answered) {
        channel.push(fail(std::move(answered.error())));
        return false;
      }
      return true;
    case websocket_opcode::kPong:
      return true;
    // A close frame ends reading with no error item, so the consumer sees only the channel
    // closing.
    case websocket_opcode::kClose:
      return false;
    default:
      channel.push(fail(proposer_error(
          fmt::format("unsupported codex app-server websocket opcode {}", frame.opcode))));
      return false;
  }
}

}  // namespace

std::string websocket_listen_url(std::uint16_t port) {
  return fmt::format("ws://{}:{}", kWebSocketLoopbackHost, port);
}

std::string websocket_readiness_url(std::uint16_t port) {
  return fmt::format("http://{}:{}/readyz", kWebSocketLoopbackHost, port);
}

bool is_loopback_websocket_url(std::string_view url) {
  const std::string lower = ascii_lower(url);
  std::string_view rest = lower;
  if (!rest.starts_with("ws://")) return false;
  rest.remove_prefix(5);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Text before an "@" is user information and not the host, so such an address is refused instead
  // of being taken apart.
  if (rest.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view port;
  // An IPv6 host contains colons itself, so its end is found by the bracket: "[::1]:4500" gives
  // host "[::1]" and port "4500". Anything but a colon after the bracket is refused.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  for (const char c : port)
    if (c < '0' || c > '9') return false;
  return host == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

Result<void> write_websocket_frame(int fd, std::uint8_t opcode, std::string_view payload) {
  // The whole frame is built before its first byte goes out. It is masked because the protocol
  // requires that of every frame a client sends.
  const std::string frame = encode_websocket_frame(opcode, payload, &kWebSocketMaskKey);
  if (auto ec = send_all(fd, frame)) return fail(OptimizerError::io(std::string(kWriteStep), ec));
  return {};
}

Result<void> WebSocketFrameWriter::write_frame(std::uint8_t opcode, std::string_view payload) {
  // Held until the last byte is sent, since send_all may need several calls for one frame. A peer
  // that stops reading therefore holds up the other handle's writes too.
  std::lock_guard lock(*lock_);
  return write_websocket_frame(fd_.get(), opcode, payload);
}

std::unique_ptr<MessageSink> websocket_message_sink(std::shared_ptr<WebSocketFrameWriter> writer) {
  return std::make_unique<WebSocketSink>(std::move(writer));
}

Result<void> websocket_handshake(int fd, std::uint16_t port, std::chrono::nanoseconds timeout) {
  const std::string request = fmt::format(
      "GET / HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      kWebSocketLoopbackHost, port, kWebSocketHandshakeKey);
  if (auto ec = send_all(fd, request))
    return fail(OptimizerError::io(std::string(kHandshakeStep), ec));
  if (!set_receive_timeout(fd, timeout))
    return fail(OptimizerError::io(std::string(kHandshakeStep), errno_code()));
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Three endings are told apart: 0 bytes means the peer closed, EAGAIN on this blocking
      // socket means the receive limit ran out and is reported as a timeout, and anything else
      // keeps its errno.
      const std::error_code code =
          n == 0 ? end_of_stream()
                 : (errno == EAGAIN || errno == EWOULDBLOCK ? std::make_error_code(std::errc::timed_out)
                                                           : errno_code());
      return fail(OptimizerError::io(std::string(kHandshakeStep), code));
    }
    // Tested before the byte is added, so a head of exactly 8192 bytes is still accepted if it
    // ends in the blank line; a further byte is an error.
    if (head.size() == kMaxWebSocketHandshakeResponse)
      return fail(proposer_error("codex app-server websocket handshake response exceeded 8 KiB"));
    head.push_back(byte);
  }
  // The limit belongs to the socket and not to the descriptor, so leaving it set would also time
  // out the later frame reads, where long silence is normal.
  if (!set_receive_timeout(fd, std::chrono::nanoseconds::zero()))
    return fail(OptimizerError::io(std::string(kHandshakeStep), errno_code()));
  return check_websocket_handshake_response(head);
}

Result<void> check_websocket_handshake_response(std::string_view head) {
  const std::string text = to_valid_utf8(head);
  const std::string_view trimmed = trim_white_space(text);
  // The space after 101 is part of the test, so a longer number such as 1010 does not match.
  if (!text.starts_with("HTTP/1.1 101 ")) {
    return fail(proposer_error(fmt::format("codex app-server websocket handshake failed: {}", trimmed)));
  }
  // A listener that answers 101 without proving it read our key is not a WebSocket peer.
  const std::string expected = websocket_accept_value(kWebSocketHandshakeKey);
  std::optional<std::string> accept;
  std::string_view rest = text;
  const auto status_end = rest.find("\r\n");
  rest = status_end == std::string_view::npos ? std::string_view{} : rest.substr(status_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    // Moves past the line and its CRLF, or to the end when no CRLF is left, so each round shortens
    // `rest` and the loop ends. The closing blank line has no colon and is skipped below.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Header names are compared in lower case because HTTP ignores their case; the value keeps its
    // case, which matters in Base64. If the header is repeated, the last one counts.
    if (ascii_lower(trim_white_space(line.substr(0, colon))) == "sec-websocket-accept")
      accept = std::string(trim_white_space(line.substr(colon + 1)));
  }
  if (!accept) {
    return fail(proposer_error(fmt::format(
        "codex app-server websocket handshake failed: no Sec-WebSocket-Accept header: {}", trimmed)));
  }
  if (*accept != expected) {
    return fail(proposer_error(fmt::format(
        "codex app-server websocket handshake failed: Sec-WebSocket-Accept {} does not answer "
        "the key: {}",
        quoted_value(*accept), trimmed)));
  }
  return {};
}

void read_websocket_messages(WebSocketByteSource& source, const WebSocketPongWriter& pong,
                             MessageChannel& channel) {
  while (read_frame(source, pong, channel)) {
  }
  // Runs after every way out of the loop, so a consumer waiting on the channel learns that nothing
  // more will come, and an error pushed by read_frame stays ahead of the close.
  channel.close();
}

void start_websocket_reader(TransportThreads& threads, std::shared_ptr<WebSocketFrameWriter> handle,
                            std::shared_ptr<MessageChannel> channel) {
  // The closure owns the handle and the channel, so both live as long as the thread needs them,
  // whatever the caller drops. `source` and `pong` borrow from the handle and are used only until
  // the reading returns.
  threads.start([handle = std::move(handle), channel = std::move(channel)](int wake_fd) mutable {
    FdSource source(handle->fd(), wake_fd);
    const WebSocketPongWriter pong = [&](std::string_view payload) {
      return handle->write_frame(websocket_opcode::kPong, payload);
    };
    read_websocket_messages(source, pong, *channel);
    // Gives up this thread's share of the handle as soon as reading ends; if it was the last one,
    // the reader's descriptor closes here.
    handle.reset();
  });
}

}  // namespace tavro_optimizer_platform::agent_runtime
