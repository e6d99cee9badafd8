/*
 * Checks WebSocket upgrades, cuts client frames out of a byte stream and writes server frames.
 * `parse_client_frame` keeps no state: it looks at the front of the bytes and gives a whole frame,
 * the part still missing, or an error. `WebSocketFrameReader::read` drives it, adding input to
 * `pending_` until a frame is whole and answering pings through the same sink that carries the
 * server's frames. Writes are encoded first and then passed to the sink, whose errors are
 * relabelled with the write step.
 */
#include "tavro_gepa_service/http/websocket_frames.hpp"

#include <array>
#include <cerrno>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_gepa_service {

using platform::OptimizerError;
using platform::Result;

namespace {

// These names go into `Io` errors, so a broken stream tells which part of a frame it stopped in.
constexpr std::string_view kFrameStep = "gepa service websocket frame";
constexpr std::string_view kMaskStep = "gepa service websocket mask";
constexpr std::string_view kPayloadStep = "gepa service websocket payload";
constexpr std::string_view kWriteStep = "gepa service websocket write";

// The source of an `Io` error, or a plain I/O error for the others.
std::error_code io_source(const OptimizerError& error) {
  if (const auto* io = error.get_if<OptimizerError::Io>()) return io->source;
  return std::make_error_code(std::errc::io_error);
}

// A source that waits by itself reports `timed_out`, while a socket with nothing to give reports
// EAGAIN or EWOULDBLOCK; POSIX lets those two differ, so both are tested.
bool is_time_out(const OptimizerError& error) {
  const std::error_code code = io_source(error);
  return code == std::errc::timed_out || code == std::errc::resource_unavailable_try_again ||
         code == std::errc::operation_would_block;
}

// Gives the offset where the bad sequence starts, not where decoding gave up: "ab" followed by
// byte 0xFF gives 2.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::Utf8Decoded step = platform::decode_utf8(text, pos);
    if (!step.valid) return pos;
    pos += step.length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<HttpResponse> websocket_upgrade_refusal(const HttpRequest& request) {
  const auto upgrade = request.header("upgrade");
  const auto connection = request.header("connection");
  // Connection is a list that may read "keep-alive, Upgrade", so it is searched, while Upgrade
  // must be the single word; letter case is ignored in both.
  const bool ok = upgrade && platform::ascii_lower(*upgrade) == "websocket" && connection &&
                  platform::ascii_lower(*connection).find("upgrade") != std::string::npos &&
                  request.header("sec-websocket-key");
  if (ok) return std::nullopt;
  return error_response(400, "invalid_config", "WebSocket upgrade headers are required");
}

std::string websocket_handshake_text(std::string_view accept) {
  std::string text =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  text.append(accept);
  text.append("\r\n\r\n");
  return text;
}

Result<FrameParse> parse_client_frame(std::string_view bytes) {
  using Part = platform::WebSocketHeaderPart;
  const platform::WebSocketHeaderScan scan = platform::scan_websocket_frame_header(bytes);
  if (scan.missing == Part::Base) return FrameIncomplete{kFrameStep, false};
  if (scan.missing == Part::ExtendedLength) return FrameIncomplete{kFrameStep, true};
  const platform::WebSocketFrameHeader& header = scan.header;
  const std::uint8_t opcode = header.opcode;
  const std::uint64_t length = header.payload_length;
  // Only the 64-bit length form, code 127, can pass the limit: the 16-bit form ends at 65535,
  // below 65536. Failing here means a huge announced length is never waited for.
  if (header.length_code == 127 && length > kMaxClientPayload)
    return platform::fail(OptimizerError::config("WebSocket client frame exceeds 64 KiB"));
  const bool control_or_text =
      opcode == websocket_opcode::kText || opcode == websocket_opcode::kClose ||
      opcode == websocket_opcode::kPing || opcode == websocket_opcode::kPong;
  if (scan.missing == Part::MaskKey) return FrameIncomplete{kMaskStep, true};
  // Refused before the payload arrives. A frame with another opcode passes this check, masked or
  // not, and gets the opcode error below once it is whole.
  if (!header.masked && control_or_text)
    return platform::fail(OptimizerError::config("WebSocket client frames must be masked"));
  const std::size_t at = scan.size;
  // The header is complete here, so the subtraction cannot wrap. A masked payload of 5 bytes has a
  // header of 2 + 4 bytes, so the frame is whole at 11, which is also its `consumed`.
  if (bytes.size() - at < length) return FrameIncomplete{kPayloadStep, true};
  ClientFrame frame;
  frame.opcode = opcode;
  frame.payload.assign(bytes.substr(at, static_cast<std::size_t>(length)));
  if (header.masked) platform::apply_websocket_mask(frame.payload, header.mask_key);
  frame.consumed = at + static_cast<std::size_t>(length);
  if (!control_or_text)
    return platform::fail(
        OptimizerError::config("unsupported WebSocket opcode " + std::to_string(opcode)));
  // Has to follow the unmasking, since masked bytes are not UTF-8 in general; the reported offset
  // counts within the payload, not the frame.
  if (opcode == websocket_opcode::kText) {
    if (const auto bad = first_invalid_utf8(frame.payload))
      return platform::fail(
          OptimizerError::config("invalid UTF-8 in text message at byte " + std::to_string(*bad)));
  }
  return frame;
}

std::string encode_server_frame(std::uint8_t opcode, std::string_view payload) {
  return platform::encode_websocket_frame(opcode, payload);
}

Result<void> FdFrameSink::write_all(std::string_view bytes) {
  return platform::write_all(fd_, bytes, std::string(kWriteStep));
}

Result<void> write_websocket_frame(FrameSink& sink, std::uint8_t opcode, std::string_view payload) {
  auto written = sink.write_all(encode_server_frame(opcode, payload));
  // The step is replaced but the source kept, so every sink fails with the same label and the
  // system's own cause.
  if (!written)
    return platform::fail(OptimizerError::io(std::string(kWriteStep), io_source(written.error())));
  return {};
}

Result<void> write_websocket_json(FrameSink& sink, const Json& value) {
  return write_websocket_frame(sink, websocket_opcode::kText, platform::write_canonical(value));
}

Result<WebSocketFrameRead> WebSocketFrameReader::read() {
  while (true) {
    // Parsing comes before reading, so a second frame that arrived with the first is returned by
    // the next call without waiting on the socket. A refused frame ends the call here and stays in
    // `pending_`.
    const FrameParse parsed = TAVRO_TRY(parse_client_frame(pending_));
    if (const auto* frame = std::get_if<ClientFrame>(&parsed)) {
      WebSocketFrameRead result;
      const std::uint8_t opcode = frame->opcode;
      std::string payload = frame->payload;
      // Removes just this frame; bytes of the following ones stay at the front for the next call.
      pending_.erase(0, frame->consumed);
      switch (opcode) {
        case websocket_opcode::kText:
          result.kind = WebSocketFrameKind::Text;
          result.text = std::move(payload);
          return result;
        case websocket_opcode::kClose:
          result.kind = WebSocketFrameKind::Closed;
          return result;
        case websocket_opcode::kPing:
          // A pong must carry the ping's payload back. `result` keeps its default kind, so the
          // caller sees `Idle`, and a failed write ends the read with that error.
          TAVRO_TRY_VOID(write_websocket_frame(out_, websocket_opcode::kPong, payload));
          return result;
        default:
          return result;  // pong
      }
    }
    const auto& incomplete = std::get<FrameIncomplete>(parsed);
    char chunk[16384];
    auto got = in_.read_some(chunk);
    if (!got) {
      // What has arrived so far stays in `pending_`, and the next call goes on from there.
      if (is_time_out(got.error())) return WebSocketFrameRead{};
      return platform::fail(OptimizerError::io(
          std::string(incomplete.began ? incomplete.step : kFrameStep), io_source(got.error())));
    }
    if (*got == 0) {
      // With fewer than two bytes of a frame held, the end of the stream is a normal close; later
      // than that it cut a frame short and is an error naming the missing part.
      if (!incomplete.began) return WebSocketFrameRead{WebSocketFrameKind::Closed, {}};
      return platform::fail(OptimizerError::io(std::string(incomplete.step),
                                               std::make_error_code(std::errc::io_error)));
    }
    pending_.append(chunk, *got);
  }
}

}  // namespace tavro_gepa_service
