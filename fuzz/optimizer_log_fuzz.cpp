// The optimizer event log page reader over arbitrary log text: it may refuse the log but never
// crash, and a page it serves is within its limit, in strictly increasing order after the cursor.
// Checking the log in two pieces, as polls of a growing log do, ends where one check ends. An
// event line read whole is refused once anything but white space follows its record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavro_gepa_service/read_api/optimizer_log_page.hpp"
#include "tavro_optimizer_platform/run_state/optimizer_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using tavro_optimizer_platform::OptimizerEvent;
  if (OptimizerEvent::from_json_text(text)) {
    if (OptimizerEvent::from_json_text(std::string(text) + "x")) std::abort();
    if (OptimizerEvent::from_json_text(std::string(text) + " " + std::string(text))) std::abort();
  }
  for (std::uint64_t after : {std::uint64_t{0}, std::uint64_t{2}}) {
    auto page = tavro_gepa_service::optimizer_log_page(text, "log", "r", after, 3);
    if (!page) continue;
    if (page->events.size() > 3) std::abort();
    std::uint64_t last = after;
    for (const auto& event : page->events) {
      const std::uint64_t sequence = event.at("sequence_number").get<std::uint64_t>();
      if (sequence <= last) std::abort();
      last = sequence;
    }
    if (page->next_sequence != last) std::abort();
  }
  tavro_gepa_service::OptimizerLogIndex whole;
  const bool whole_ok = whole.extend(text, "log", "r").has_value();
  tavro_gepa_service::OptimizerLogIndex pieces;
  const std::string_view first = text.substr(0, size / 2);
  bool pieces_ok = pieces.extend(first, "log", "r").has_value();
  if (pieces_ok) pieces_ok = pieces.extend(text.substr(pieces.checked_end()), "log", "r").has_value();
  if (whole_ok != pieces_ok) std::abort();
  if (whole_ok && (whole.checked_end() != pieces.checked_end() ||
                   whole.last_sequence() != pieces.last_sequence() ||
                   whole.page_start(2) != pieces.page_start(2)))
    std::abort();
  return 0;
}
