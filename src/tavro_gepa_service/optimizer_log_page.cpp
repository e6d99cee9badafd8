/*
 * Walks the log text line by line, checks every complete event and collects those after a cursor,
 * up to a limit. The caller passes the returned `next_sequence` as the next `after`, so successive
 * calls page through a log that may still be growing. One bad line fails the whole call, even if
 * it lies outside the page.
 */
#include "tavro_gepa_service/optimizer_log_page.hpp"

#include <string>
#include <utility>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/run_state/optimizer_events.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
using platform::fail;
using platform::Json;
using platform::OptimizerError;
using platform::OptimizerEvent;
using platform::Result;

namespace {

OptimizerError log_invariant(std::string text) {
  return OptimizerError::Invariant{std::move(text)};
}

}  // namespace

Result<OptimizerLogPage> optimizer_log_page(std::string_view all, std::string_view label_view,
                                            std::string_view run_id, std::uint64_t after,
                                            std::uint64_t limit) {
  // Starting at `after` leaves the cursor where it was when the page stays empty.
  OptimizerLogPage page{Json::array(), after};
  const std::string label(label_view);
  std::uint64_t previous = 0;
  std::uint64_t line_number = 0;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    const bool torn = end == std::string_view::npos;
    const std::string_view line = all.substr(start, torn ? std::string_view::npos : end - start);
    start = torn ? all.size() : end + 1;
    // Counted before blank lines are skipped, so the number in an error matches the line in the
    // file.
    ++line_number;
    if (platform::is_blank(line)) continue;
    auto event = OptimizerEvent::from_json_text(line);
    if (!event) {
      // A last line still being appended is read by a later poll.
      if (torn) break;
      return fail(log_invariant("invalid optimizer event at " + label + ":" +
                                std::to_string(line_number) + ": " +
                                event.error().source().value_or(event.error().to_string())));
    }
    if (event->run_id != run_id)
      return fail(log_invariant("optimizer event for run " + platform::quoted_value(event->run_id) +
                                " appeared in spool for run " + platform::quoted_value(run_id)));
    if (!event->sequence_number)
      return fail(log_invariant("optimizer event at " + label + ":" + std::to_string(line_number) +
                                " has no sequence_number"));
    const std::uint64_t sequence = *event->sequence_number;
    // `previous` starts at 0, so this one test refuses a sequence of 0 as well as repeats and
    // steps back.
    if (sequence <= previous)
      return fail(
          log_invariant("optimizer event sequence must be positive and strictly increasing at " +
                        label + ":" + std::to_string(line_number)));
    previous = sequence;
    // A full page does not end the loop, since the later lines must still be checked. For
    // sequences 1 to 5 with `after` 2 and `limit` 2, the page holds 3 and 4 and the cursor becomes
    // 4.
    if (sequence > after && page.events.size() < limit) {
      page.events.push_back(event->to_value());
      page.next_sequence = sequence;
    }
  }
  return page;
}

}  // namespace tavro_gepa_service
