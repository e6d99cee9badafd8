// Terminal lines of an event read from a feed line: whatever the line holds, every event type
// renders without failing, and the text carries no control character but line breaks and the
// renderer's own colour codes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/terminal/event_lines.hpp"
#include "tavro_optimizer_platform/terminal/renderer.hpp"

namespace tp = tavro_optimizer_platform;
namespace ev = tavro_optimizer_platform::event_visualization;
using tavro_fuzz::check;

namespace {

// Each parsed input is rendered once per name in this list, so one payload reaches the handling of
// all of them. A type left out of the list is not exercised here.
constexpr std::string_view kTypes[] = {"gepa.run.started",
                                       "gepa.stop",
                                       "taskset.tasks.loaded",
                                       "container.program.loaded",
                                       "candidate.evaluated",
                                       "proposer.started",
                                       "proposer.completed",
                                       "candidate.duplicate_skipped",
                                       "candidate.minibatch_evaluated",
                                       "candidate.full_train_evaluated",
                                       "candidate.accepted",
                                       "candidate.rejected",
                                       "candidate.deferred",
                                       "frontier.updated",
                                       "frontier.snapshot",
                                       "heldout.skipped",
                                       "heldout.completed",
                                       "score_chart.written",
                                       "gepa.run.finished",
                                       "runtime.job.completed",
                                       "rollout.chunk.started",
                                       "rollout.chunk.finished",
                                       "rollout.degraded",
                                       "rollout.circuit_breaker.tripped",
                                       "rollout.concurrency.adjusted",
                                       "runtime.throughput.warning",
                                       "optimizer.state.transitioned"};

// Tells whether one of the four colour codes starts at `at`, and writes `length` only on a match.
// `at` must not exceed the text's size, or substr throws; near the end substr returns a shorter
// piece, which simply fails to match.
bool is_own_code(std::string_view text, std::size_t at, std::size_t& length) {
  for (std::string_view code : {"\x1b[0m", "\x1b[1m", "\x1b[31m", "\x1b[32m"})
    if (text.substr(at, code.size()) == code) {
      length = code.size();
      return true;
    }
  return false;
}

void check_printable(const std::string& line) {
  for (std::size_t i = 0; i < line.size();) {
    std::size_t own = 0;
    if (is_own_code(line, i, own)) {
      // The code is skipped whole, because its first byte, 0x1B, would fail the 0x20 test below.
      i += own;
      continue;
    }
    // Where char is signed, a UTF-8 byte such as 0xE2 would be negative and fail the 0x20 test
    // without this cast.
    const auto b = static_cast<unsigned char>(line[i]);
    check(b >= 0x20 || b == '\n', "control character in a line", line);
    check(b != 0x7F, "DEL in a line", line);
    // UTF-8 writes U+0080 to U+009F as C2 followed by 80 to 9F, so C2 9B fails while C2 A0, a
    // no-break space, passes.
    check(!(b == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(line[i + 1]) <= 0x9F),
          "C1 control in a line", line);
    ++i;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tp::parse_json_text(text);
  if (!value) return 0;
  // Both objects outlive a single input, so the detail setting is written again on every call
  // rather than left from the last one.
  static tp::FakeEnv env;
  static ev::TerminalRenderer renderer(stdout);
  // The input's length picks the mode: 7 bytes render with "debug", 8 with the empty setting.
  env.set_env("TAVRO_OPTIMIZERS_TERMINAL_DETAIL", size % 2 ? "debug" : "");
  // A "fields" member is used whatever its type, so arrays, numbers and null reach the renderers
  // as well as objects.
  const tp::Json* fields =
      value->is_object() && value->contains("fields") ? &(*value)["fields"] : &*value;
  std::string message;
  if (value->is_object())
    if (auto it = value->find("message"); it != value->end() && it->is_string()) message = *it;
  for (std::string_view type : kTypes) {
    if (auto line = ev::terminal_line_for_event(type, message, *fields, env))
      check_printable(*line);
    for (const std::string& line : renderer.lines_for("fuzz", type, message, *fields, env))
      check_printable(line);
  }
  return 0;
}
