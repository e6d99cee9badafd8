// The streamed text of a proposer turn as ordered (channel, text) chunks, taken from what the
// proposer returned: its stored chunk list, the JSON-RPC messages of its turn, or the final
// chat answer. Pure functions: they read JSON values, return new lists and never fail.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform {

// A piece of streamed text; `text` is never empty.
struct ProposerDeltaChunk {
  std::string channel;
  std::string text;

  bool operator==(const ProposerDeltaChunk&) const = default;
};

// The chunks of a proposer response: its "proposer_stream_chunks" entries; else its protocol
// messages ("received_messages", else "/protocol/received"); else the trimmed, non-blank
// "/choices/0/message/content" as one "content" chunk; else none. The first source that yields
// a chunk wins.
std::vector<ProposerDeltaChunk> proposer_delta_chunks_from_response(const Json& response);

// The chunks of a list of JSON-RPC messages, in order.
std::vector<ProposerDeltaChunk> proposer_delta_chunks_from_protocol(std::span<const Json> messages);

// One message's chunk: "reasoning" when its method and kind mention reasoning or thinking,
// "content" for deltas and agent or output text, none otherwise or without a text.
std::optional<ProposerDeltaChunk> proposer_delta_chunk_from_protocol_message(const Json& message);

// One stored entry: its "channel" string ("content" when it has none) and non-empty "text".
std::optional<ProposerDeltaChunk> proposer_delta_chunk_from_value(const Json& entry);

}  // namespace tavro_optimizer_platform
