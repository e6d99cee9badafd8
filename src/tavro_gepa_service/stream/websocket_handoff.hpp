// The hand-off of GET /runs/{run_id}/ws to the WebSocket layer, which does its own handshake,
// answers and framing on the connection and keeps it for the stream.
#pragma once

#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_gepa_service/http/socket_io.hpp"
#include "tavro_gepa_service/settings/request_context.hpp"

namespace tavro_gepa_service {

// The connection as the WebSocket layer gets it: the socket for writes, and the reader that
// already holds any bytes the client sent after the head.
struct WebSocketConnection {
  int fd;
  SocketSource& source;
  BufferedReader& reader;
};

// Serves the stream of the run `context.params[0]`: the run lookup and the upgrade checks
// (answered as HTTP), the handshake, then the event stream. The caller closes the connection
// when it returns.
platform::Result<void> handle_websocket_connection(WebSocketConnection& connection,
                                                   const RequestContext& context);

}  // namespace tavro_gepa_service
