// The loopback WebSocket road to an app-server child: the listen and readiness addresses, the
// client handshake, whole-frame writes that a reader's pong cannot split, and the frame reader
// that turns text frames into channel items. Launching the child is `start_websocket_process`
// (app_server.hpp); these pieces hold no process.
//
// The transport is meant for single-user hosts: the child listens on a loopback port that any
// local user could reach while it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "tavro_optimizer_platform/agent_runtime/stdio_transport.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/net/websocket_codec.hpp"

namespace tavro_optimizer_platform::agent_runtime {

inline constexpr std::string_view kWebSocketLoopbackHost = "127.0.0.1";
// Received payloads above this are refused before any of their bytes are held.
inline constexpr std::uint64_t kMaxWebSocketPayload = std::uint64_t{16} << 20;
inline constexpr std::size_t kMaxWebSocketHandshakeResponse = 8192;
// The same key for every connection: the server's accept value is checked against it.
inline constexpr std::string_view kWebSocketHandshakeKey = "dGF2cm8tYXBwLXNlcnZlcg==";
inline constexpr WebSocketMaskKey kWebSocketMaskKey = {0x5a, 0x1c, 0xe3, 0x47};

// "ws://127.0.0.1:{port}" and "http://127.0.0.1:{port}/readyz".
std::string websocket_listen_url(std::uint16_t port);
std::string websocket_readiness_url(std::uint16_t port);
// Whether a "ws://host[:port][/...]" address names a loopback host: 127.0.0.0/8 written as
// four decimal parts, "localhost" or "[::1]".
bool is_loopback_websocket_url(std::string_view url);

// How long the start waits for the child's listener. The defaults are the transport's; tests
// shorten them.
struct WebSocketStartTiming {
  std::chrono::nanoseconds ready_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds probe_interval = std::chrono::milliseconds(100);
  std::chrono::nanoseconds probe_timeout = std::chrono::milliseconds(500);
  // For the whole handshake answer: a listener that accepts and then says nothing ends the
  // start instead of holding it.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
};

// One whole client frame (masked) written to `fd` without raising SIGPIPE; `Io` at
// "codex app-server websocket write" when the write fails.
Result<void> write_websocket_frame(int fd, std::uint8_t opcode, std::string_view payload);

// Frame writes on one connection through any number of handles: each frame goes out whole,
// never interleaved with another writer's.
class WebSocketFrameWriter {
 public:
  WebSocketFrameWriter(UniqueFd fd, std::shared_ptr<std::mutex> lock)
      : fd_(std::move(fd)), lock_(std::move(lock)) {}
  Result<void> write_frame(std::uint8_t opcode, std::string_view payload);
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::shared_ptr<std::mutex> lock_;
};

// Sends each message as one text frame.
std::unique_ptr<MessageSink> websocket_message_sink(std::shared_ptr<WebSocketFrameWriter> writer);

// The upgrade request for `port`, then the answer's head read byte by byte (so nothing after it
// is taken) within `timeout`, checked by `check_websocket_handshake_response`.
Result<void> websocket_handshake(int fd, std::uint16_t port,
                                 std::chrono::nanoseconds timeout = std::chrono::seconds(10));
// Success for a "HTTP/1.1 101 " status line whose Sec-WebSocket-Accept header matches the
// fixed key; the trimmed head is named in the error otherwise.
Result<void> check_websocket_handshake_response(std::string_view head);

// Where the frame reader takes its bytes from.
class WebSocketByteSource {
 public:
  using Status = InterruptibleReader::Status;
  virtual ~WebSocketByteSource() = default;
  // Exactly `count` bytes into `out`; Eof when the stream ends first.
  virtual Status read_exact(std::size_t count, std::string& out) = 0;
  // The error of the last read that gave Error.
  virtual std::error_code error() const = 0;
};

// Answers a ping with a pong carrying `payload`.
using WebSocketPongWriter = std::function<Result<void>(std::string_view payload)>;

// Reads frames into `channel` until a close frame, the end of the stream, a wake-up or the
// first error (pushed as the last item), then closes the channel. Text frames hold one JSON
// message each; pings are answered, pongs ignored; any other opcode is refused.
void read_websocket_messages(WebSocketByteSource& source, const WebSocketPongWriter& pong,
                             MessageChannel& channel);

// Starts a thread of `threads` reading frames from `handle` (the reader's own handle on the
// connection, sharing the writer's lock) into `channel` and answering pings through it.
void start_websocket_reader(TransportThreads& threads, std::shared_ptr<WebSocketFrameWriter> handle,
                            std::shared_ptr<MessageChannel> channel);

}  // namespace tavro_optimizer_platform::agent_runtime
