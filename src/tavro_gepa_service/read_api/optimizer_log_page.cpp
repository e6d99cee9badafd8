/*
 * Checks an optimizer event log line by line and cuts pages of events out of the part that passed.
 * `extend` moves the index forward over whole lines, `check_tail` judges the unfinished rest
 * without changing the index, and `page_start` turns a cursor into a byte offset for
 * `collect_page_events` to read from. `extend` must run first, since the other two rest on the
 * sequence, line count and anchors it stores. `optimizer_log_page` takes this path once over a
 * full text with a fresh index.
 */
#include "tavro_gepa_service/read_api/optimizer_log_page.hpp"

#include <algorithm>
#include <iterator>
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

std::string at_line(std::string_view label, std::uint64_t line_number) {
  return std::string(label) + ":" + std::to_string(line_number);
}

}  // namespace

// None for a blank line, and for a torn line that does not parse yet.
Result<std::optional<std::uint64_t>> OptimizerLogIndex::check_line(
    std::string_view line, std::uint64_t line_number, std::uint64_t previous,
    std::string_view label, std::string_view run_id, bool torn, Json* value) const {
  if (platform::is_blank(line)) return std::optional<std::uint64_t>();
  auto event = OptimizerEvent::from_json_text(line);
  if (!event) {
    if (torn) return std::optional<std::uint64_t>();
    return fail(log_invariant("invalid optimizer event at " + at_line(label, line_number) + ": " +
                              event.error().source().value_or(event.error().to_string())));
  }
  if (event->run_id != run_id)
    return fail(log_invariant("optimizer event for run " + platform::quoted_value(event->run_id) +
                              " appeared in spool for run " + platform::quoted_value(run_id)));
  if (!event->sequence_number)
    return fail(log_invariant("optimizer event at " + at_line(label, line_number) +
                              " has no sequence_number"));
  const std::uint64_t sequence = *event->sequence_number;
  // `previous` is 0 before the first event, so this one test also rejects sequence 0. Gaps are
  // allowed: 7 may follow 4, but another 4 may not.
  if (sequence <= previous)
    return fail(
        log_invariant("optimizer event sequence must be positive and strictly increasing at " +
                      at_line(label, line_number)));
  if (value != nullptr) *value = event->to_value();
  return std::optional<std::uint64_t>(sequence);
}

Result<void> OptimizerLogIndex::extend(std::string_view bytes, std::string_view label,
                                       std::string_view run_id) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) return {};
    const std::string_view line = bytes.substr(start, end - start);
    const auto sequence =
        TAVRO_TRY(check_line(line, line_count_ + 1, last_sequence_, label, run_id, false, nullptr));
    if (sequence) {
      // The anchor is taken before the counters move, so it holds the sequence of the event before
      // this line and the offset where this line starts. Events 1, 257, 513 and so on get one.
      if (event_count_ % kAnchorEvery == 0)
        anchors_.push_back(Anchor{last_sequence_, checked_end_});
      ++event_count_;
      last_sequence_ = *sequence;
    }
    // Blank lines count too, so line numbers in errors match the log. State moves only after a
    // line has passed, so an error leaves the index at the end of the last good line.
    ++line_count_;
    checked_end_ += end + 1 - start;
    last_line_.assign(bytes.substr(start, end + 1 - start));
    start = end + 1;
  }
}

Result<std::optional<Json>> OptimizerLogIndex::check_tail(std::string_view tail,
                                                          std::string_view label,
                                                          std::string_view run_id) const {
  Json value;
  const auto sequence =
      TAVRO_TRY(check_line(tail, line_count_ + 1, last_sequence_, label, run_id, true, &value));
  if (!sequence) return std::optional<Json>();
  return std::optional<Json>(std::move(value));
}

std::uint64_t OptimizerLogIndex::page_start(std::uint64_t after) const {
  // The last anchor whose preceding events all lie at or below the cursor.
  const auto past = std::upper_bound(
      anchors_.begin(), anchors_.end(), after,
      [](std::uint64_t value, const Anchor& anchor) { return value < anchor.sequence_before; });
  // With `sequence_before` 0, 256 and 512 and `after` 300, `past` is the 512 anchor and reading
  // starts at the 256 one. The first anchor holds 0, which no cursor is below, so `past` is the
  // beginning only while there are no anchors.
  return past == anchors_.begin() ? 0 : std::prev(past)->offset;
}

bool collect_page_events(std::string_view bytes, std::uint64_t after, std::uint64_t limit,
                         OptimizerLogPage& page) {
  std::size_t start = 0;
  while (start < bytes.size() && page.events.size() < limit) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (platform::is_blank(line)) continue;
    auto event = OptimizerEvent::from_json_text(line);
    if (!event || !event->sequence_number) return false;
    if (*event->sequence_number <= after) continue;
    // Moves only with an event that is taken, so an empty page keeps the cursor its caller put in
    // and a full one resumes right after its last event.
    page.next_sequence = *event->sequence_number;
    page.events.push_back(event->to_value());
  }
  return true;
}

Result<OptimizerLogPage> optimizer_log_page(std::string_view text, std::string_view label,
                                            std::string_view run_id, std::uint64_t after,
                                            std::uint64_t limit) {
  OptimizerLogIndex index;
  TAVRO_TRY_VOID(index.extend(text, label, run_id));
  const auto tail = TAVRO_TRY(index.check_tail(text.substr(index.checked_end()), label, run_id));
  OptimizerLogPage page{Json::array(), after};
  const std::uint64_t start = index.page_start(after);
  collect_page_events(text.substr(start, index.checked_end() - start), after, limit, page);
  // The tail lies outside the checked prefix, so it is added separately and only when the page has
  // room; otherwise `next_sequence` stays below it and a later page can pick it up.
  if (tail && page.events.size() < limit) {
    const std::uint64_t sequence = tail->at("sequence_number").get<std::uint64_t>();
    if (sequence > after) {
      page.next_sequence = sequence;
      page.events.push_back(*tail);
    }
  }
  return page;
}

}  // namespace tavro_gepa_service
