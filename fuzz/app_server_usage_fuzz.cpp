// Token usage as an app-server reports it, from messages anyone who controls the child (or its
// model provider) shapes: a JSON array of messages, split in two at a position the first byte
// picks, read as the messages before and during a turn. The reading never throws: it is a usage
// object whose total covers its parts, nothing, or an error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tavro_optimizer_platform/agent_runtime/usage.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tp = tavro_optimizer_platform;
using tavro_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto messages = tp::parse_json(text);
  if (!messages || !messages->is_array()) return 0;
  const std::vector<tp::Json> all = messages->get<std::vector<tp::Json>>();
  const std::size_t split = std::min(cut, all.size());
  const std::span<const tp::Json> before(all.data(), split);
  const std::span<const tp::Json> during(all.data() + split, all.size() - split);
  const tp::Json final_turn = all.empty() ? tp::Json() : all.back();
  for (const std::string_view turn : {"t1", ""}) {
    auto usage = tp::agent_runtime::turn_usage(before, during, turn, final_turn);
    if (!usage || !usage->has_value()) continue;
    const tp::Json& u = **usage;
    const auto prompt = u.at("prompt_tokens").get<std::uint64_t>();
    const auto completion = u.at("completion_tokens").get<std::uint64_t>();
    const auto total = u.at("total_tokens").get<std::uint64_t>();
    check(total >= prompt && total >= completion,
          "total below a part");
    (void)tp::write_canonical(u);
  }
  return 0;
}
