// Service layer `stream`, above `scheduling`: the WebSocket event stream of a run and the hand-off
// of its route to it. It uses `scheduling` for the control frames, the read API's projections
// for the events and status it pushes, `settings` and `http`.
//
// The run event stream carried by GET /runs/{run_id}/ws once the handshake is done: the client
// subscribes with its first frame, the server pushes the run's new events and its status about
// twice a second, the client may steer the run with control frames, and a terminal message
// ends the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa_service/http/socket_io.hpp"
#include "tavro_gepa_service/http/websocket_frames.hpp"
#include "tavro_gepa_service/read_api/event_projection.hpp"
#include "tavro_gepa_service/settings/service_config.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_gepa_service {

namespace stream_detail {
inline constexpr platform::record::Options kStrictFrame{.unknown_keys =
                                                            platform::record::UnknownKeys::Reject};
}  // namespace stream_detail

// The first client message. Also read as ["subscribe", kinds, since].
struct WebSocketSubscribeFrame {
  std::string type;
  std::vector<std::string> kinds;
  std::uint64_t since = 0;

  bool operator==(const WebSocketSubscribeFrame&) const = default;
  TAVRO_RECORD(WebSocketSubscribeFrame, TAVRO_FIELD(type).required(), kinds, since)
  static constexpr auto kRecordOptions = stream_detail::kStrictFrame;
};

// Every later client message. Also read as [type, timeout_seconds].
struct WebSocketControlFrame {
  std::string type;
  std::optional<std::uint64_t> timeout_seconds;

  bool operator==(const WebSocketControlFrame&) const = default;
  TAVRO_RECORD(WebSocketControlFrame, TAVRO_FIELD(type).required(), timeout_seconds)
  static constexpr auto kRecordOptions = stream_detail::kStrictFrame;
};

// Strict reads: unknown or repeated keys, wrong types and trailing text are `Json` errors.
platform::Result<WebSocketSubscribeFrame> read_subscribe_frame(std::string_view text);
platform::Result<WebSocketControlFrame> read_control_frame(std::string_view text);

// Entries trimmed of Unicode white space, blank ones dropped, ordered and merged byte-wise.
using EventKindSet = std::set<std::string>;
EventKindSet normalize_event_kinds(const std::vector<std::string>& kinds);
// An empty set and a set holding "*" pass every kind; otherwise the kind exactly.
bool kind_passes(const EventKindSet& kinds, std::string_view kind);

// What the stream needs of its connection.
struct WebSocketStreamIo {
  WebSocketFrameReader& reader;
  FrameSink& sink;
  SocketSource& source;
};

// How long the client may keep the server waiting for its subscribe frame, and for a control
// frame between two polls (each poll sends a status message, so about two a second).
struct WebSocketStreamTimeouts {
  std::chrono::milliseconds subscribe{30'000};
  std::chrono::milliseconds poll{500};
};

// The subscribe phase and then the stream; returns when the connection is to be closed.
platform::Result<void> serve_websocket_stream(WebSocketStreamIo& io,
                                              const GepaServiceRuntime& runtime,
                                              std::string_view run_id,
                                              WebSocketStreamTimeouts timeouts = {});

// The stream loop after a valid subscription.
platform::Result<void> stream_websocket_run(WebSocketStreamIo& io,
                                            const GepaServiceRuntime& runtime,
                                            std::string_view run_id, const EventKindSet& kinds,
                                            std::uint64_t since);

}  // namespace tavro_gepa_service
