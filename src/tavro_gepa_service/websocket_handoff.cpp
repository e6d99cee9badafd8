/*
 * Answers each connection with an HTTP response saying the route is not implemented, without any
 * WebSocket handshake.
 */
#include "tavro_gepa_service/websocket_handoff.hpp"

namespace tavro_gepa_service {

platform::Result<void> handle_websocket_connection(WebSocketConnection& connection,
                                                   const RequestContext& context) {
  return write_response(connection.fd, route_not_implemented(context));
}

}  // namespace tavro_gepa_service
