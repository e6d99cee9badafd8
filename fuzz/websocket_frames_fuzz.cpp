// The WebSocket frame reader over arbitrary bytes delivered in pieces (with time-outs between
// some of them, so frames are cut everywhere), and the stream's subscribe and control frame
// readers over each text message it yields. Whatever the bytes, a read ends in a message, a
// close, an idle read or an error, never holds more than one frame's worth of bytes, and every
// message is valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_gepa_service/http/websocket_frames.hpp"
#include "tavro_gepa_service/stream/event_stream.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace service = tavro_gepa_service;
using tavro_fuzz::check;

namespace {

class PieceSource : public service::ByteSource {
 public:
  PieceSource(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  tavro_optimizer_platform::Result<std::size_t> read_some(std::span<char> out) override {
    if (bytes_.empty()) return 0;
    if (++reads_ % 3 == 0)
      return tavro_optimizer_platform::fail(tavro_optimizer_platform::OptimizerError::io(
          "", std::make_error_code(std::errc::timed_out)));
    const std::size_t take = std::min({out.size(), piece_, bytes_.size()});
    std::copy_n(bytes_.data(), take, out.data());
    bytes_.remove_prefix(take);
    return take;
  }
  bool done() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
  std::size_t piece_;
  std::size_t reads_ = 0;
};

class CountingSink : public service::FrameSink {
 public:
  tavro_optimizer_platform::Result<void> write_all(std::string_view bytes) override {
    written += bytes.size();
    return {};
  }
  std::size_t written = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  PieceSource source(bytes, piece);
  service::BufferedReader buffered(source);
  CountingSink sink;
  service::WebSocketFrameReader reader(buffered, sink);
  bool subscribed = false;
  // Each read either consumes bytes or reports an idle read; the bound stops a loop that would
  // do neither.
  for (std::size_t reads = 0; reads < 4 * size + 8; ++reads) {
    auto read = reader.read();
    if (!read) return 0;
    if (read->kind == service::WebSocketFrameKind::Closed) return 0;
    if (read->kind == service::WebSocketFrameKind::Idle) {
      continue;
    }
    check(read->text.size() <= service::kMaxClientPayload, "message over 64 KiB");
    check(tavro_optimizer_platform::is_valid_utf8(read->text), "message not UTF-8");
    if (!subscribed) {
      if (auto frame = service::read_subscribe_frame(read->text)) {
        subscribed = true;
        const auto kinds = service::normalize_event_kinds(frame->kinds);
        for (const std::string& kind : kinds) {
          check(!kind.empty(), "empty kind kept");
          check(service::kind_passes(kinds, kind), "a listed kind does not pass");
        }
      }
    } else {
      (void)service::read_control_frame(read->text);
    }
  }
  check(false, "reader neither consumed bytes nor ended");
  return 0;
}
