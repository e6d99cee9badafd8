#include "tavro_gepa_service/stream/websocket_handoff.hpp"

#include "tavro_gepa_service/http/websocket_frames.hpp"
#include "tavro_gepa_service/stream/event_stream.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

using platform::OptimizerError;
using platform::Result;

Result<void> handle_websocket_connection(WebSocketConnection& connection,
                                         const RequestContext& context) {
  const std::string& run_id = context.params[0];
  // An answer in place of the upgrade names the service's files as every other answer does.
  const auto answer = [&](HttpResponse response) {
    response.body = context.runtime.client_paths.in_json_text(std::move(response.body));
    return write_response(connection.fd, response);
  };
  // The run is looked up before the headers, so an unknown run is 404 whatever was sent.
  {
    auto store = platform::workspace::WorkspaceStore::open_existing(context.db_path());
    if (!store) return answer(optimizer_error_response(store.error()));
    platform::workspace::RunRequestQueue queue(*store);
    auto row = queue.run_request_by_run_id(run_id);
    if (!row) return answer(optimizer_error_response(row.error()));
    if (!*row) return answer(run_not_found_response(run_id));
  }
  if (auto refusal = websocket_upgrade_refusal(context.request))
    return answer(*refusal);

  FdFrameSink sink(connection.fd);
  const std::string accept = websocket_accept_value(*context.request.header("sec-websocket-key"));
  if (auto written = sink.write_all(websocket_handshake_text(accept)); !written) {
    const auto* io = written.error().get_if<OptimizerError::Io>();
    return platform::fail(
        OptimizerError::io("gepa service websocket handshake",
                           io ? io->source : std::make_error_code(std::errc::io_error)));
  }
  connection.source.clear_deadline();
  // The frame reader reads through the request's reader, so frames a client sent right behind
  // its upgrade request are not lost.
  WebSocketFrameReader reader(connection.reader, sink);
  WebSocketStreamIo io{reader, sink, connection.source};
  return serve_websocket_stream(io, context.runtime, run_id);
}

}  // namespace tavro_gepa_service
