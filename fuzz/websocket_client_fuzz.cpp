// The app-server WebSocket client's readers over arbitrary bytes: the frame reader (a stream of
// server frames, read in pieces) and the handshake answer check. Whatever the bytes, the reader
// ends with the channel closed, an error only as its last item, pongs that echo bytes it was
// given, and no payload held beyond the 16 MiB limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_optimizer_platform/agent_runtime/websocket_transport.hpp"

namespace agent = tavro_optimizer_platform::agent_runtime;
using tavro_fuzz::check;

namespace {

class PieceSource final : public agent::WebSocketByteSource {
 public:
  PieceSource(std::string_view bytes, bool fail_at_end) : bytes_(bytes), fail_at_end_(fail_at_end) {}
  Status read_exact(std::size_t count, std::string& out) override {
    check(count <= agent::kMaxWebSocketPayload, "read larger than the payload limit");
    const std::size_t take = std::min(count, bytes_.size());
    out.assign(bytes_.substr(0, take));
    bytes_.remove_prefix(take);
    if (take == count) return Status::Ok;
    return fail_at_end_ ? Status::Error : Status::Eof;
  }
  std::error_code error() const override { return std::make_error_code(std::errc::connection_reset); }
  std::size_t left() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
  bool fail_at_end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0) {
    auto checked = agent::check_websocket_handshake_response(bytes);
    if (checked) check(bytes.starts_with("HTTP/1.1 101 "), "accepted a handshake without 101");
    return 0;
  }
  PieceSource source(bytes, (data[0] & 2) != 0);
  std::size_t pong_bytes = 0;
  const bool pong_fails = (data[0] & 4) != 0;
  agent::MessageChannel channel;
  agent::read_websocket_messages(
      source,
      [&](std::string_view payload) -> tavro_optimizer_platform::Result<void> {
        pong_bytes += payload.size();
        if (pong_fails)
          return tavro_optimizer_platform::fail(tavro_optimizer_platform::OptimizerError::io(
              "codex app-server websocket write", std::make_error_code(std::errc::broken_pipe)));
        return {};
      },
      channel);
  check(pong_bytes <= bytes.size(), "pong echoed more than was received");
  check(channel.wait_closed(std::chrono::milliseconds(0)), "channel left open");
  bool ended = false;
  for (;;) {
    std::optional<agent::ChannelItem> item;
    const auto status = channel.pop_until(std::chrono::steady_clock::now(), item);
    if (status != agent::MessageChannel::Status::Item) break;
    check(!ended, "an item after the error");
    if (!item->has_value()) ended = true;
  }
  return 0;
}
