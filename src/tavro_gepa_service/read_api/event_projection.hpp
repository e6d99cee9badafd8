// The public run events clients see: the engine's event feed ("events.jsonl") mapped onto a
// small fixed vocabulary of kinds, with local paths scrubbed from the payloads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
using platform::Json;

// At most this many of a run's newest events are kept by a projection.
inline constexpr std::size_t kRunEventCap = 50'000;

struct ProjectedRunEvent {
  std::uint64_t seq = 0;
  std::string ts;
  std::string kind;
  Json payload;
  std::string lane;

  bool operator==(const ProjectedRunEvent&) const = default;
};

// {"kind", "lane", "payload", "seq", "ts"}.
Json projected_event_json(const ProjectedRunEvent& event);

// The value with, at every depth, each member removed whose normalized key ends with "_path"
// or "_dir" or holds "workspace_db" or "registry_path": clients never see local paths.
Json scrub_event_payload(const Json& value);
// "event_feed_path" of the row's result when it is a string, else <run_dir>/events.jsonl.
std::filesystem::path event_feed_path_for_request(
    const platform::workspace::WorkspaceRunRequestStatus& row);

// The public kind of an event type (and its fields), or none when the event is not public.
std::optional<std::string_view> event_kind_for(std::string_view raw_type, const Json& fields);

// One feed line projected; none for a blank line or a type no kind takes. `projected_before`
// is the number of events projected from the feed so far (the position fallback of `seq`).
platform::Result<std::optional<ProjectedRunEvent>> project_event_line(
    std::string_view line, std::uint64_t projected_before);

// Reads a feed as it grows: every `poll` reads only the bytes appended since the last one. A
// last line without its line end is left for a later poll unless it already is a whole JSON
// object, so a line caught half-written is neither lost nor taken as malformed. A feed that is
// replaced or shrinks is read again from its start.
class RunEventFeed {
 public:
  explicit RunEventFeed(std::filesystem::path path) : path_(std::move(path)) {}

  // Appends the events projected from the new bytes to `fresh` (at most the newest
  // `kRunEventCap` of them are kept there). A missing feed adds nothing.
  platform::Result<void> poll(std::deque<ProjectedRunEvent>& fresh);

  const std::filesystem::path& path() const { return path_; }
  // The number of events projected from the feed since its start.
  std::uint64_t projected_count() const { return projected_; }
  // The `seq` of the oldest of the newest `kRunEventCap` events, or none before any event.
  std::optional<std::uint64_t> first_seq() const;
  // Whether the last poll restarted from the start of a replaced feed.
  bool restarted() const { return restarted_; }

 private:
  platform::Result<void> take_lines(std::string_view bytes, bool at_end,
                                    std::deque<ProjectedRunEvent>& fresh);

  std::filesystem::path path_;
  std::optional<std::pair<dev_t, ino_t>> identity_;
  std::uint64_t offset_ = 0;
  std::string partial_;         // bytes of an unfinished last line
  bool partial_taken_ = false;  // the unfinished line already gave its event
  std::uint64_t projected_ = 0;
  std::deque<std::uint64_t> window_;  // seqs of the newest `kRunEventCap` events
  bool restarted_ = false;
};

// The run's events in feed order, the newest `kRunEventCap` of them.
platform::Result<std::vector<ProjectedRunEvent>> project_run_events(
    const platform::workspace::WorkspaceRunRequestStatus& row);

}  // namespace tavro_gepa_service
