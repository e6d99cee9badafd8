// The small WebSocket layer the run event stream runs on: the upgrade checks and the accept
// value of the handshake, reading client frames and writing server frames. Text messages only:
// no fragmentation, no extensions, no subprotocols, client payloads of at most 64 KiB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/net/websocket_codec.hpp"

namespace tavro_gepa_service {

using platform::Json;

// The largest client payload taken: the length is checked before any payload byte is held.
inline constexpr std::uint64_t kMaxClientPayload = 65536;

namespace websocket_opcode = platform::websocket_opcode;

// The 400 for a request without the upgrade headers; none when they are there.
std::optional<HttpResponse> websocket_upgrade_refusal(const HttpRequest& request);
using platform::websocket_accept_value;
// The whole 101 answer.
std::string websocket_handshake_text(std::string_view accept);

// One client frame taken off the front of the received bytes, its payload unmasked.
struct ClientFrame {
  std::uint8_t opcode = 0;
  std::string payload;
  std::size_t consumed = 0;
};
// The frame is not whole yet; `step` names the part still missing, for the error when the
// stream ends there.
struct FrameIncomplete {
  std::string_view step;
  bool began = false;  // at least the two first bytes are there
};
using FrameParse = std::variant<ClientFrame, FrameIncomplete>;

// Parses the frame at the front of `bytes`. Fails with `Config` for a frame the service does
// not take (over 64 KiB, unmasked, an opcode other than text, close, ping and pong, text that
// is not UTF-8); the size and mask checks come before the payload is needed.
platform::Result<FrameParse> parse_client_frame(std::string_view bytes);

// A server frame: FIN set, never masked, the shortest length form.
std::string encode_server_frame(std::uint8_t opcode, std::string_view payload);

// Where server frames go.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual platform::Result<void> write_all(std::string_view bytes) = 0;
};

class FdFrameSink : public FrameSink {
 public:
  explicit FdFrameSink(int fd) : fd_(fd) {}
  platform::Result<void> write_all(std::string_view bytes) override;

 private:
  int fd_;
};

// `Io` "gepa service websocket write" when the write fails.
platform::Result<void> write_websocket_frame(FrameSink& sink, std::uint8_t opcode,
                                             std::string_view payload);
// One text frame of the value's compact text.
platform::Result<void> write_websocket_json(FrameSink& sink, const Json& value);

enum class WebSocketFrameKind { Text, Closed, Idle };

struct WebSocketFrameRead {
  WebSocketFrameKind kind = WebSocketFrameKind::Idle;
  std::string text;
};

// Reads client frames. Bytes of a frame not yet whole when a read times out are kept for the
// next read, so a slow client never has the next read start inside a frame.
class WebSocketFrameReader {
 public:
  WebSocketFrameReader(BufferedReader& in, FrameSink& out) : in_(in), out_(out) {}

  // `Text` for a text message; `Closed` for a close frame or the end of the stream before a
  // frame began; `Idle` for a time-out or a ping (answered) or pong.
  platform::Result<WebSocketFrameRead> read();

 private:
  BufferedReader& in_;
  FrameSink& out_;
  std::string pending_;
};

}  // namespace tavro_gepa_service
