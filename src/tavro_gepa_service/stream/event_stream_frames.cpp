// The stream's frame readers stand apart from the stream loop so the fuzz target can take them
// without the service database.
#include "tavro_gepa_service/stream/event_stream.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa_service {

using platform::Result;

Result<WebSocketSubscribeFrame> read_subscribe_frame(std::string_view text) {
  return platform::record::from_json_text<WebSocketSubscribeFrame>(text);
}

Result<WebSocketControlFrame> read_control_frame(std::string_view text) {
  return platform::record::from_json_text<WebSocketControlFrame>(text);
}

EventKindSet normalize_event_kinds(const std::vector<std::string>& kinds) {
  EventKindSet set;
  for (const std::string& kind : kinds) {
    const std::string_view trimmed = platform::trim_white_space(kind);
    if (!trimmed.empty()) set.emplace(trimmed);
  }
  return set;
}

bool kind_passes(const EventKindSet& kinds, std::string_view kind) {
  return kinds.empty() || kinds.contains("*") || kinds.contains(std::string(kind));
}

}  // namespace tavro_gepa_service
