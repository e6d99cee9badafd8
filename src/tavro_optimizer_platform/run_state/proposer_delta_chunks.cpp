/*
 * Turns what a proposer returned into ordered channel and text chunks, trying one source after
 * another until one yields something. Lookups go through at_pointer, which returns a pointer into
 * the caller's JSON or null, so a missing member and a wrong shape both simply mean that the next
 * choice is tried. Text is copied into the chunks, which therefore do not depend on the input
 * afterwards.
 */
#include "tavro_optimizer_platform/run_state/proposer_delta_chunks.hpp"

#include <array>
#include <string_view>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

namespace {

// The value at a JSON Pointer made of plain member names and array indexes, or none.
const Json* at_pointer(const Json& root, std::string_view pointer) {
  const Json* node = &root;
  while (!pointer.empty()) {
    // The first character is dropped unchecked, so a non-empty pointer must start with '/'. For
    // "/choices/0" the first round takes "choices" and leaves "/0"; an empty pointer returns the
    // root itself. The escapes ~0 and ~1 are not decoded.
    pointer.remove_prefix(1);  // the '/'
    const std::size_t end = pointer.find('/');
    const std::string_view token = pointer.substr(0, end);
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    if (node->is_object()) {
      auto it = node->find(token);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      std::size_t index = 0;
      // An index is "0" or digits without a leading zero, so "01" finds nothing.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
        // Further digits can only make the index larger, so stopping here loses no valid index and
        // keeps a long run of digits from overflowing.
        if (index > node->size()) return nullptr;
      }
      if (index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
  }
  return node;
}

const Json* array_at(const Json& root, std::string_view pointer) {
  const Json* value = at_pointer(root, pointer);
  return value != nullptr && value->is_array() ? value : nullptr;
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

std::optional<ProposerDeltaChunk> proposer_delta_chunk_from_value(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto text = entry.find("text");
  if (text == entry.end() || !text->is_string() || text->get_ref<const std::string&>().empty())
    return std::nullopt;
  std::string channel = "content";
  if (auto it = entry.find("channel"); it != entry.end() && it->is_string())
    channel = it->get<std::string>();
  return ProposerDeltaChunk{std::move(channel), text->get<std::string>()};
}

std::optional<ProposerDeltaChunk> proposer_delta_chunk_from_protocol_message(const Json& message) {
  std::string method;
  if (const Json* m = at_pointer(message, "/method"); m != nullptr && m->is_string())
    method = ascii_lower(m->get_ref<const std::string&>());

  const Json* params = at_pointer(message, "/params");
  // A message without "params" is searched itself, so bare events work too.
  if (params == nullptr) params = &message;

  std::string kind;
  // The first of these members that exists decides, even if it is not a string: with a number at
  // "/item/type" the kind stays empty and "/type" is not consulted.
  for (std::string_view pointer : {"/item/type", "/msg/type", "/type"}) {
    const Json* decider = at_pointer(*params, pointer);
    if (decider == nullptr) continue;
    if (decider->is_string()) kind = ascii_lower(decider->get_ref<const std::string&>());
    break;
  }

  const std::string label = method + " " + kind;
  std::string_view channel;
  // Reasoning is tested first because a label such as "item/reasoning/textdelta" also contains
  // "delta" and would otherwise become content.
  if (contains(label, "reasoning") || contains(label, "think")) {
    channel = "reasoning";
  } else if (contains(label, "delta") || contains(label, "agent_message") ||
             contains(label, "agentmessage") || contains(label, "output_text") ||
             contains(label, "outputtext")) {
    channel = "content";
  } else {
    return std::nullopt;
  }

  // The order decides when several texts are present: with "delta" as "lo" and "text" as "hello",
  // the piece "lo" is taken. An object at "/delta" is passed over because only non-empty strings
  // count. Text of white space alone is kept, since it is part of the stream.
  static constexpr std::array<std::string_view, 8> kTextPointers = {
      "/delta/text", "/item/delta/text", "/msg/delta/text", "/delta",
      "/text",       "/item/text",       "/msg/delta",      "/item/delta"};
  for (std::string_view pointer : kTextPointers) {
    const Json* text = at_pointer(*params, pointer);
    if (text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty())
      return ProposerDeltaChunk{std::string(channel), text->get<std::string>()};
  }
  return std::nullopt;
}

std::vector<ProposerDeltaChunk> proposer_delta_chunks_from_protocol(std::span<const Json> messages) {
  std::vector<ProposerDeltaChunk> chunks;
  for (const Json& message : messages) {
    if (auto chunk = proposer_delta_chunk_from_protocol_message(message); chunk && !chunk->text.empty())
      chunks.push_back(std::move(*chunk));
  }
  return chunks;
}

std::vector<ProposerDeltaChunk> proposer_delta_chunks_from_response(const Json& response) {
  if (const Json* stored = array_at(response, "/proposer_stream_chunks")) {
    std::vector<ProposerDeltaChunk> chunks;
    for (const Json& entry : *stored)
      if (auto chunk = proposer_delta_chunk_from_value(entry)) chunks.push_back(std::move(*chunk));
    // Unusable entries are dropped one by one; only a list without a single usable entry falls
    // through to the messages.
    if (!chunks.empty()) return chunks;
  }

  const Json* messages = array_at(response, "/received_messages");
  // An empty "received_messages" array still counts as found, so "/protocol/received" is then not
  // read.
  if (messages == nullptr) messages = array_at(response, "/protocol/received");
  if (messages != nullptr) {
    const auto& list = messages->get_ref<const Json::array_t&>();
    auto chunks = proposer_delta_chunks_from_protocol(list);
    if (!chunks.empty()) return chunks;
  }

  if (const Json* content = at_pointer(response, "/choices/0/message/content");
      content != nullptr && content->is_string()) {
    const std::string_view trimmed = trim_white_space(content->get_ref<const std::string&>());
    if (!trimmed.empty()) return {ProposerDeltaChunk{"content", std::string(trimmed)}};
  }
  return {};
}

}  // namespace tavro_optimizer_platform
