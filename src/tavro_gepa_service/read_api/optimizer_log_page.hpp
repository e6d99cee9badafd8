// Pages of an optimizer event log, checked whole: every line of the run, sequence numbers
// strictly increasing from above 0. The checking is incremental: `OptimizerLogIndex` remembers
// how far the log has been checked and where its events lie, so a poll checks only the lines
// appended since the last one and reads a page from near its cursor instead of from the start.
// Pure (bytes in, pages out), so the service route and the fuzz target share it.
//
// A last line without its line end is checked and served when it already parses, and left for
// a later read otherwise; it never becomes part of the checked prefix until its end arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa_service {

struct OptimizerLogPage {
  tavro_optimizer_platform::Json events;  // array of the page's events in their value form
  std::uint64_t next_sequence = 0;        // the last event's sequence, else `after`
};

// What is known of the checked prefix of one log: its length, its line count, the last
// sequence number in it, and an anchor every `kAnchorEvery` events from which a page can be
// read. Not safe for concurrent use.
class OptimizerLogIndex {
 public:
  static constexpr std::uint64_t kAnchorEvery = 256;

  // Checks the whole lines of `bytes`, the log's bytes from `checked_end()` on; a failing line
  // ends the check with its invariant error, the lines before it staying checked. The bytes
  // after the last line end are not consumed.
  tavro_optimizer_platform::Result<void> extend(std::string_view bytes, std::string_view label,
                                                std::string_view run_id);
  // Checks the bytes after the last line end as the log's last line: the event's value when
  // it parses and passes the checks, none when it does not parse yet (or is blank).
  tavro_optimizer_platform::Result<std::optional<tavro_optimizer_platform::Json>> check_tail(
      std::string_view tail, std::string_view label, std::string_view run_id) const;

  // Where the first event with a sequence above `after` can lie: every event before this
  // offset has a sequence at or below `after`.
  std::uint64_t page_start(std::uint64_t after) const;

  std::uint64_t checked_end() const { return checked_end_; }
  std::uint64_t last_sequence() const { return last_sequence_; }
  // The bytes of the last checked line with its line end (empty before any), so that a reader
  // can tell a log rewritten under the same name from one that only grew.
  const std::string& last_line() const { return last_line_; }

 private:
  struct Anchor {
    std::uint64_t sequence_before = 0;  // the sequence of the event before the anchor
    std::uint64_t offset = 0;
  };
  tavro_optimizer_platform::Result<std::optional<std::uint64_t>> check_line(
      std::string_view line, std::uint64_t line_number, std::uint64_t previous,
      std::string_view label, std::string_view run_id, bool torn,
      tavro_optimizer_platform::Json* value) const;

  std::uint64_t checked_end_ = 0;
  std::uint64_t line_count_ = 0;
  std::uint64_t last_sequence_ = 0;
  std::uint64_t event_count_ = 0;
  std::vector<Anchor> anchors_;
  std::string last_line_;
};

// Appends to `page` the events of `bytes` (whole, already checked lines) whose sequence is
// above `after`, until the page holds `limit`. False when a line no longer parses (the log was
// changed under the reader).
bool collect_page_events(std::string_view bytes, std::uint64_t after, std::uint64_t limit,
                         OptimizerLogPage& page);

// One page of a whole log text: `label` names the log in the invariant messages; `limit` is at
// least 1.
tavro_optimizer_platform::Result<OptimizerLogPage> optimizer_log_page(std::string_view text,
                                                                      std::string_view label,
                                                                      std::string_view run_id,
                                                                      std::uint64_t after,
                                                                      std::uint64_t limit);

}  // namespace tavro_gepa_service
