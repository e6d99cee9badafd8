// The readers of what a Daytona toolbox answers, over arbitrary bytes. The command-log reader
// must read the same messages and lines however the log is cut into polls; the answer readers
// and the excerpt of an answer must never crash, and an excerpt stays within its bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_answers.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_log.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_text.hpp"

namespace {

using namespace tavro_optimizer_platform;
using namespace tavro_optimizer_platform::agent_runtime;

struct Read {
  std::vector<std::string> items;  // messages as canonical text, lines with a prefix
  std::string stderr_text;
  bool failed = false;
};

// Feeds `log` cut at `cuts`; stops at the first failed parse, as a read does.
Read read(std::string_view log, const std::vector<std::size_t>& cuts) {
  LogStreamSplitter splitter;
  std::string buffer;
  Read out;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(log.size());
  for (std::size_t end : ends) {
    if (end < from) continue;
    auto piece = splitter.feed(log.substr(from, end - from));
    from = end;
    out.stderr_text += piece.stderr_text;
    buffer += piece.stdout_text;
    std::vector<StdoutItem> items;
    auto parsed = take_stdout_items(buffer, items);
    for (const auto& item : items)
      out.items.push_back(item.is_message ? write_canonical(item.message) : "line:" + item.line);
    if (!parsed) {
      out.failed = true;
      return out;
    }
  }
  tavro_fuzz::check(splitter.offset() == log.size(), "the splitter took every byte");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks where the log is cut; the rest is the log.
  const std::size_t step = 1 + static_cast<unsigned char>(input[0]) % 7;
  const std::string_view log = input.substr(1);
  std::vector<std::size_t> cuts;
  for (std::size_t at = step; at < log.size(); at += step) cuts.push_back(at);
  const Read whole = read(log, {});
  const Read cut = read(log, cuts);
  if (!whole.failed && !cut.failed) {
    tavro_fuzz::check(whole.items == cut.items, "polls change the messages read", log);
    tavro_fuzz::check(whole.stderr_text == cut.stderr_text, "polls change standard error", log);
  }

  const std::string excerpt = answer_excerpt(log);
  tavro_fuzz::check(excerpt.size() <= kAnswerExcerptLimit + 40, "an excerpt stays bounded");
  if (auto value = parse_json_text(log)) {
    (void)DaytonaSandbox::from_value(*value);
    (void)toolbox_url_from_answer("sb", *value);
    (void)command_id_from_answer(*value);
    (void)ended_exit_code(*value);
    if (auto content = file_read_content("/w/f", *value); content && *content) {
      tavro_fuzz::check(content->value().find(kFileEndMarker) == std::string::npos,
                        "a file read stops at its end marker");
    }
  }
  return 0;
}
