/*
 * Streams a run's events and status to a WebSocket client and takes control frames from it on the
 * same connection. The client must subscribe first; after that the stream runs in passes. A pass
 * reads the run's request row, polls its event feed, sends the new events and then the status, and
 * last waits for a client frame until the poll time-out. A control frame is carried out between
 * two passes, so the next pass reports its effect. The stream ends when the client closes, the run
 * is missing or finished, or a step returns an error.
 */
#include "tavro_gepa_service/stream/event_stream.hpp"

#include <deque>

#include "tavro_gepa_service/read_api/public_status.hpp"
#include "tavro_gepa_service/read_api/run_projection.hpp"
#include "tavro_gepa_service/scheduling/manual_step.hpp"
#include "tavro_gepa_service/scheduling/run_control.hpp"
#include "tavro_gepa_service/settings/request_context.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

using platform::OptimizerError;
using platform::Result;
using platform::workspace::WorkspaceRunRequestStatus;
using platform::workspace::WorkspaceStore;

namespace {

constexpr std::uint64_t kDefaultPauseSeconds = 1800;
constexpr std::uint64_t kMaxPauseSeconds = 14400;

std::string quoted_text(std::string_view text) {
  std::string out;
  platform::write_string(text, out);
  return out;
}

Result<std::optional<Json>> control_run_for_stream(const GepaServiceRuntime& runtime,
                                                   std::string_view run_id,
                                                   std::string_view verb,
                                                   std::optional<std::uint64_t> timeout) {
  return control_run(runtime, run_id, verb, timeout);
}

// Every frame of the stream names the service's files as its JSON answers do.
Result<void> send_to_client(FrameSink& sink, const GepaServiceRuntime& runtime,
                            const Json& value) {
  // The file names are replaced in the serialized text, so callers need not know which fields of
  // `value` hold a path.
  return write_websocket_frame(sink, websocket_opcode::kText,
                               runtime.client_paths.in_json_text(platform::write_canonical(value)));
}

Result<Json> step_run_for_stream(const GepaServiceRuntime& runtime, std::string_view run_id) {
  return step_run(runtime.config, run_id);
}

// Gives success once both frames are written, so the caller sees a refused client as a finished
// stream, not as a failure. When the error frame cannot be written, the close frame is not tried.
Result<void> send_error_and_close(FrameSink& sink, std::string_view code,
                                  std::string_view message) {
  TAVRO_TRY_VOID(
      write_websocket_json(sink, Json{{"code", code}, {"message", message}, {"type", "error"}}));
  return write_websocket_frame(sink, websocket_opcode::kClose, {});
}

// Handles one control frame; the reply, if any, is written here.
Result<void> handle_control(WebSocketStreamIo& io, const GepaServiceRuntime& runtime,
                            std::string_view run_id, const WebSocketControlFrame& control) {
  const std::string& verb = control.type;
  if (verb == "stop" || verb == "cancel" || verb == "resume" || verb == "pause") {
    std::optional<std::uint64_t> timeout;
    if (verb == "pause") {
      // A pause without a time-out gets 1800 seconds, while an explicit 0 is refused by the check
      // below. For the other verbs `timeout` stays empty even if the client sent one.
      timeout = control.timeout_seconds.value_or(kDefaultPauseSeconds);
      if (*timeout < 1 || *timeout > kMaxPauseSeconds)
        return platform::fail(
            OptimizerError::config("pause.timeout_seconds must be between 1 and 14400"));
    }
    auto run = TAVRO_TRY(control_run_for_stream(runtime, run_id, verb, timeout));
    // A vanished request is reported by the next pass.
    if (!run) return {};
    return send_to_client(io.sink, runtime, Json{{"run", std::move(*run)}, {"type", "status"}});
  }
  if (verb == "step") {
    Json step = TAVRO_TRY(step_run_for_stream(runtime, run_id));
    return send_to_client(io.sink, runtime, Json{{"step", std::move(step)}, {"type", "status"}});
  }
  if (verb == "subscribe")
    return platform::fail(
        OptimizerError::config("subscribe is only valid as the first WebSocket frame"));
  return platform::fail(
      OptimizerError::config("unknown WebSocket control frame type " + quoted_text(verb)));
}

}  // namespace

Result<void> serve_websocket_stream(WebSocketStreamIo& io, const GepaServiceRuntime& runtime,
                                    std::string_view run_id, WebSocketStreamTimeouts timeouts) {
  // Must come before the read, which would otherwise wait under whatever time-out the source had.
  io.source.set_idle_timeout(timeouts.subscribe);
  const WebSocketFrameRead first = TAVRO_TRY(io.reader.read());
  if (first.kind == WebSocketFrameKind::Closed) return {};
  // Silence is an error only here; once subscribed, an idle read just starts the next pass.
  if (first.kind == WebSocketFrameKind::Idle)
    return send_error_and_close(io.sink, "invalid_config", "subscribe frame is required");
  const WebSocketSubscribeFrame subscribe = TAVRO_TRY(read_subscribe_frame(first.text));
  if (subscribe.type != "subscribe")
    return send_error_and_close(io.sink, "invalid_config", "first frame must be subscribe");

  const EventKindSet kinds = normalize_event_kinds(subscribe.kinds);
  Json listed = Json::array();
  for (const std::string& kind : kinds) listed.push_back(kind);
  // The "*" stands only in the reply; `kinds` itself goes on to the stream empty.
  if (listed.empty()) listed.push_back("*");
  TAVRO_TRY_VOID(write_websocket_json(
      io.sink,
      Json{{"kinds", std::move(listed)}, {"replay", subscribe.since > 0}, {"type", "subscribed"}}));
  // From here the time-out sets the pace of the passes: a quiet client gets a new one each time it
  // runs out.
  io.source.set_idle_timeout(timeouts.poll);
  return stream_websocket_run(io, runtime, run_id, kinds, subscribe.since);
}

Result<void> stream_websocket_run(WebSocketStreamIo& io, const GepaServiceRuntime& runtime,
                                  std::string_view run_id, const EventKindSet& kinds,
                                  std::uint64_t since) {
  // The sequence number of the last event sent, starting from the one the client says it already
  // has.
  std::uint64_t cursor = since;
  bool notice_sent = false;
  std::optional<RunEventFeed> feed;
  std::deque<ProjectedRunEvent> fresh;
  while (true) {
    // A connection per pass, closed before the wait for the client.
    std::optional<WorkspaceStore> store;
    store.emplace(TAVRO_TRY(WorkspaceStore::open_existing(runtime.config.db_path)));
    std::optional<WorkspaceRunRequestStatus> row;
    {
      platform::workspace::RunRequestQueue queue(*store);
      // Read before the feed is polled: if the row already shows the end, the poll still picks up
      // the events written before it. The other way round, a run could end between the two and its
      // last events be lost.
      row = TAVRO_TRY(queue.run_request_by_run_id(run_id));
    }
    if (!row)
      return send_error_and_close(io.sink, "run_not_found",
                                  "no Run with id " + quoted_text(run_id));

    const std::filesystem::path feed_path = event_feed_path_for_request(*row);
    // The feed lives across passes because it remembers how far it has read. It is replaced only
    // when the row points to another path; the cursor then keeps events already sent from going
    // out twice.
    if (!feed || feed->path() != feed_path) feed.emplace(feed_path);
    fresh.clear();
    TAVRO_TRY_VOID(feed->poll(fresh));

    if (const auto first = feed->first_seq(); first && since > 0 && !notice_sent) {
      // Tells the client once that events it asked for are gone. With `since` 5 and a first event
      // 10, 6 to 9 are missing; with `since` 9 nothing is. The test for at least 1 keeps the
      // unsigned subtraction from wrapping at 0.
      if (*first >= 1 && since < *first - 1) {
        TAVRO_TRY_VOID(
            write_websocket_json(io.sink, Json{{"earliest_seq", *first}, {"type", "truncated"}}));
        notice_sent = true;
      }
    }
    // Only the events new since the last pass are looked at: the cursor alone decides, and an
    // event already passed over is never sent later.
    for (ProjectedRunEvent& event : fresh) {
      // With the cursor at 7, events 6 and 7 are skipped and 8 is sent. An event dropped for its
      // kind leaves the cursor where it was.
      if (event.seq <= cursor || !kind_passes(kinds, event.kind)) continue;
      TAVRO_TRY_VOID(send_to_client(io.sink, runtime,
                                    Json{{"kind", std::move(event.kind)},
                                         {"payload", std::move(event.payload)},
                                         {"seq", event.seq},
                                         {"ts", std::move(event.ts)},
                                         {"type", "event"}}));
      cursor = event.seq;
    }

    // Needs the open store, so it comes before the reset.
    Json run = TAVRO_TRY(project_run(*store, *row));
    store.reset();
    // Tested after the events are sent, so the terminal frame follows the last of them.
    if (is_terminal_status(project_request_status(row->status))) {
      TAVRO_TRY_VOID(send_to_client(
          io.sink, runtime,
          Json{{"replay", since > 0}, {"run", std::move(run)}, {"type", "terminal"}}));
      return write_websocket_frame(io.sink, websocket_opcode::kClose, {});
    }
    TAVRO_TRY_VOID(
        send_to_client(io.sink, runtime, Json{{"run", std::move(run)}, {"type", "status"}}));

    // An idle read matches neither case below and falls through to the next pass.
    const WebSocketFrameRead frame = TAVRO_TRY(io.reader.read());
    if (frame.kind == WebSocketFrameKind::Closed) return {};
    if (frame.kind == WebSocketFrameKind::Text) {
      // A frame that cannot be read as a control frame ends the stream with its error, as does a
      // refused verb.
      const WebSocketControlFrame control = TAVRO_TRY(read_control_frame(frame.text));
      TAVRO_TRY_VOID(handle_control(io, runtime, run_id, control));
    }
  }
}

}  // namespace tavro_gepa_service
