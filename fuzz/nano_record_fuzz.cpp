// The strict readers of pooled-turn receipts and event lines: whatever text they accept, the
// record written back reads back as the same record, and its text is a fixed point. The first
// byte picks the reader ('e' event line, anything else receipt); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_optimizer_platform/agent_runtime/nano_record.hpp"

namespace nano = tavro_optimizer_platform::agent_runtime::nano;
using tavro_fuzz::check;

namespace {

template <typename Parse, typename Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  auto first = parse(text);
  if (!first) {
    check(first.error().template is<tavro_optimizer_platform::OptimizerError::Json>(),
          "a refused text is a JSON error", first.error().to_string());
    return;
  }
  const std::string written = write(*first);
  auto second = parse(written);
  check(second.has_value(), "a written record reads back", written);
  check(*second == *first, "a record read back is the record written", written);
  check(write(*second) == written, "the written text is a fixed point", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 'e') {
    round_trip(text, nano::parse_event_line, nano::event_line);
  } else {
    round_trip(text, nano::parse_receipt, nano::receipt_text);
  }
  return 0;
}
