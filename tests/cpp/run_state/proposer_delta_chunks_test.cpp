/*
 * Pins how streamed proposer text is recovered from a response as chunks of channel and text.
 * proposer_delta_chunks_from_response tries its sources in order, namely stored chunks, protocol
 * messages, then the final answer, and goes on only when a source yields nothing. Single messages
 * and stored entries have functions of their own, tested here with the edge cases that decide
 * between a chunk and none. Malformed shapes give an empty result instead of an error.
 */
#include "tavro_optimizer_platform/run_state/proposer_delta_chunks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

using test_support::parse;

// Chunks as "channel:text" for compact expectations.
std::vector<std::string> flat(const std::vector<ProposerDeltaChunk>& chunks) {
  // Order is kept, so the comparisons also check the sequence of chunks. An empty channel stays
  // visible as a leading colon, as in ":e".
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.channel + ":" + c.text);
  return out;
}

TEST(ProposerDeltaChunksTest, ResponsesOfTheThreeShapes) {
  // A stored entry without a channel gets "content", while an explicit empty channel is kept. Only
  // the final answer is trimmed, and one that is blank, not a string or absent gives no chunk.
  struct Case {
    std::string response;
    std::vector<std::string> chunks;
  } cases[] = {
      // Stored chunks win; the messages are not looked at.
      {R"({"proposer_stream_chunks":[{"channel":"reasoning","text":"r1"},{"text":"c1"},
           {"channel":"","text":"e"}],
          "received_messages":[{"method":"x/delta","params":{"delta":"ignored"}}]})",
       {"reasoning:r1", "content:c1", ":e"}},
      // Entries without a text fall through to the protocol messages.
      {R"({"proposer_stream_chunks":[{"channel":"reasoning"},{"text":""},"bare",{"text":3}],
          "received_messages":[{"method":"item/agentMessage/Delta","params":{"delta":"d1"}}]})",
       {"content:d1"}},
      // "received_messages" that is not an array: the messages under /protocol/received.
      {R"({"received_messages":{"a":1},
          "protocol":{"received":[{"method":"item/reasoning/delta","params":{"delta":{"text":"t"}}},
                                  {"method":"turn/started","params":{}}]}})",
       {"reasoning:t"}},
      // Messages that give nothing fall through to the final answer, trimmed.
      {R"({"received_messages":[{"method":"turn/started"}],
          "choices":[{"message":{"content":"  final answer \n"}}]})",
       {"content:final answer"}},
      {R"({"choices":[{"message":{"content":" \t\n"}}]})", {}},
      {R"({"choices":[{"message":{"content":5}}]})", {}},
      {R"({"choices":[]})", {}},
      {"[1,2]", {}},
      {"null", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(flat(proposer_delta_chunks_from_response(parse(c.response))), c.chunks) << c.response;
}

TEST(ProposerDeltaChunksTest, ProtocolMessageRules) {
  // The kind comes from method, compared without regard to case; when method is empty or not a
  // string, a type inside the message is used instead. A method such as "turn/completed" is final
  // even if params has a fitting type. Kinds naming reasoning or thinking go to the "reasoning"
  // channel, the other accepted ones to "content". Text may sit at several places: a string or an
  // object with "text" under delta, or under item, where it is preferred to msg.
  struct Case {
    std::string message;
    std::string chunk;  // "channel:text", empty for none
  } cases[] = {
      {R"({"method":"Item/Output/DELTA","params":{"delta":{"text":"a"}}})", "content:a"},
      {R"({"method":"item/reasoning/delta","params":{"delta":{"text":"a"}}})", "reasoning:a"},
      {R"({"method":"x/ThinkING","params":{"text":"  keep spaces  "}})", "reasoning:  keep spaces  "},
      // A number at /item/type decides: the kind is empty even with a string at /msg/type.
      {R"({"method":"","params":{"item":{"type":7},"msg":{"type":"agent_message"},"text":"x"}})", ""},
      {R"({"method":"","params":{"item":{"id":1},"msg":{"type":"agent_message"},"text":"x"}})",
       "content:x"},
      // Without "params" the message itself is searched.
      {R"({"type":"output_text","text":"whole"})", "content:whole"},
      {R"({"method":"","params":{"type":"OutputText","item":{"text":"it"}}})", "content:it"},
      {R"({"method":"turn/completed","params":{"type":"message","text":"x"}})", ""},
      // The only text is an object at /delta: no chunk.
      {R"({"method":"a/delta","params":{"delta":{"value":"x"}}})", ""},
      {R"({"method":"a/delta","params":{"delta":""}})", ""},
      {R"({"method":"a/delta","params":{"msg":{"delta":"m"}}})", "content:m"},
      {R"({"method":"a/delta","params":{"item":{"delta":{"text":"i"}},"msg":{"delta":"m"}}})",
       "content:i"},
      {R"({"method":"a/delta","params":{"item":{"delta":"late"}}})", "content:late"},
      {R"({"method":5,"params":{"type":"agentmessage","text":"t"}})", "content:t"},
      {R"({"method":"a/delta","params":[{"text":"x"}]})", ""},
      {R"("just text")", ""},
  };
  for (const Case& c : cases) {
    auto chunk = proposer_delta_chunk_from_protocol_message(parse(c.message));
    // A real chunk always renders with at least its colon, so the empty string can stand for none
    // without being ambiguous.
    EXPECT_EQ(chunk ? chunk->channel + ":" + chunk->text : "", c.chunk) << c.message;
  }
  // The middle message carries no text and must be skipped without ending the list or leaving an
  // empty chunk behind.
  const std::vector<Json> list = {parse(R"({"method":"a/delta","params":{"delta":"1"}})"),
                                  parse(R"({"method":"none"})"),
                                  parse(R"({"method":"b/reasoning","params":{"text":"2"}})")};
  EXPECT_EQ(flat(proposer_delta_chunks_from_protocol(list)),
            (std::vector<std::string>{"content:1", "reasoning:2"}));
}

TEST(ProposerDeltaChunksTest, StoredEntryRules) {
  // An entry needs to be an object with a string text. A channel of the wrong type is no reason to
  // refuse it: the number 7 gives way to "content".
  EXPECT_FALSE(proposer_delta_chunk_from_value(parse(R"({"channel":"c"})")));
  EXPECT_FALSE(proposer_delta_chunk_from_value(parse(R"(["text"])")));
  EXPECT_EQ(*proposer_delta_chunk_from_value(parse(R"({"channel":7,"text":"t"})")),
            (ProposerDeltaChunk{"content", "t"}));
}

}  // namespace
}  // namespace tavro_optimizer_platform
