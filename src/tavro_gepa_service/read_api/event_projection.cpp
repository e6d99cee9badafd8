/*
 * Turns the raw lines of a run's event feed into the public events, leaving out those without a
 * public kind. A call to `project_run_events` polls a new `RunEventFeed` once; `poll` reads the
 * file in chunks, `take_lines` joins the chunks into lines, and `project_event_line` picks the
 * kind, scrubs the payload and settles the sequence number. The feed's offset, unfinished line,
 * event count and window of sequence numbers describe one reading of one file, so they must be
 * reset together when that file is replaced or shrinks.
 */
#include "tavro_gepa_service/read_api/event_projection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa_service {

using tavro_optimizer_platform::normalize_key;
using platform::OptimizerError;
using platform::Result;

namespace {

constexpr std::string_view kEpochTs = "1970-01-01T00:00:00Z";
constexpr std::size_t kReadChunk = 1 << 20;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (const std::string_view part : parts)
    if (contains(text, part)) return true;
  return false;
}

// The key is normalized first, so these patterns must be written in normalized form. The first two
// match only at the end of the key, the other two anywhere in it.
bool is_scrubbed_key(std::string_view key) {
  const std::string normalized = normalize_key(key);
  const std::string_view k = normalized;
  return k.ends_with("_path") || k.ends_with("_dir") || contains(k, "workspace_db") ||
         contains(k, "registry_path");
}

// Negative integers, fractions, strings and other values give none, which makes the caller number
// the event by its position.
std::optional<std::uint64_t> non_negative_value(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

using tavro_optimizer_platform::json_member;

}  // namespace

Json projected_event_json(const ProjectedRunEvent& event) {
  return Json{{"seq", event.seq},
              {"ts", event.ts},
              {"kind", event.kind},
              {"payload", event.payload},
              {"lane", event.lane}};
}

// Recurses through objects and arrays. A scrubbed key takes its whole subtree with it, array
// lengths stay as they were, and a scalar comes back unchanged.
Json scrub_event_payload(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items())
      if (!is_scrubbed_key(key)) out[key] = scrub_event_payload(item);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(scrub_event_payload(item));
    return out;
  }
  return value;
}

std::filesystem::path event_feed_path_for_request(
    const platform::workspace::WorkspaceRunRequestStatus& row) {
  if (const Json* path = json_member(row.result, "event_feed_path"); path && path->is_string())
    return std::filesystem::path(path->get<std::string>());
  return std::filesystem::path(row.run_dir) / "events.jsonl";
}

// The first matching test wins, so the order of the tests is part of the mapping. A type
// normalized to "candidate_accepted" whose fields hold "usage" gives "candidate.accepted", because
// the usage test comes later.
std::optional<std::string_view> event_kind_for(std::string_view raw_type, const Json& fields) {
  const std::string normalized = normalize_key(raw_type);
  const std::string_view t = normalized;
  if (contains_any(
          t, {"run_finished", "run_failed", "run_cancelled", "run_completed", "gepa_run_finished"}))
    return "run.terminal";
  if (contains_any(t, {"transition", "checkpoint", "run_started", "run_start"}))
    return "run.status_changed";
  if (contains(t, "generation") && contains(t, "start")) return "generation.started";
  if (contains_any(t, {"proposer", "proposal"}) &&
      contains_any(t, {"finished", "completed", "generated"}))
    return "proposer.completed";
  if (contains(t, "candidate_accepted")) return "candidate.accepted";
  if (contains(t, "candidate_rejected")) return "candidate.rejected";
  if (contains_any(t, {"candidate_evaluated", "candidate_scored"})) return "candidate.scored";
  if (contains(t, "heldout") && contains(t, "start")) return "heldout.started";
  if (contains(t, "heldout") && contains(t, "completed")) return "heldout.completed";
  // A "usage" field is enough by itself, whatever the type is called. Moved further up, this test
  // would take over events that carry usage only as a side detail.
  if (contains(t, "usage") || json_member(fields, "usage")) return "usage.tick";
  if (contains(t, "frontier_updated")) return "frontier.updated";
  return std::nullopt;
}

Result<std::optional<ProjectedRunEvent>> project_event_line(std::string_view line,
                                                            std::uint64_t projected_before) {
  if (platform::is_blank(line)) return std::nullopt;
  // A line that is not JSON is an error and ends the projection, whereas a line of an unlisted
  // type is just passed over.
  const Json parsed = TAVRO_TRY(platform::parse_json(line));
  const Json* type = json_member(parsed, "type");
  const std::string raw_type = type && type->is_string() ? type->get<std::string>() : "event";
  const Json* fields = json_member(parsed, "fields");
  const Json null_fields;
  const auto kind = event_kind_for(raw_type, fields ? *fields : null_fields);
  if (!kind) return std::nullopt;

  ProjectedRunEvent event;
  event.kind = std::string(*kind);
  const Json* ts = json_member(parsed, "ts");
  event.ts = ts && ts->is_string() ? ts->get<std::string>() : std::string(kEpochTs);
  const Json* message = json_member(parsed, "message");
  Json payload = scrub_event_payload(fields ? *fields : null_fields);
  // These members are written after the scrub and replace fields of the same name. Without a
  // string message in the line, a "message" inside the fields stays as it is.
  if (payload.is_object()) {
    payload["source_event_type"] = raw_type;
    if (message && message->is_string()) payload["message"] = *message;
  } else {
    // Clients get an object in every case: fields of [1, 2] become "value": [1, 2] beside the type
    // and the message, and missing fields become "value": null.
    payload = Json{{"value", std::move(payload)},
                   {"source_event_type", raw_type},
                   {"message", message && message->is_string() ? *message : Json("")}};
  }
  event.payload = std::move(payload);
  std::optional<std::uint64_t> seq;
  // "seq" is consulted only when "sequence_number" is absent. A "sequence_number" of -1 therefore
  // falls back to the position, which is 5 when four events were projected before.
  if (const Json* number = json_member(parsed, "sequence_number"))
    seq = non_negative_value(*number);
  else if (const Json* short_number = json_member(parsed, "seq"))
    seq = non_negative_value(*short_number);
  event.seq = seq.value_or(projected_before + 1);
  const Json* lane = json_member(parsed, "lane");
  event.lane = lane && lane->is_string() ? lane->get<std::string>() : "run";
  return event;
}

std::optional<std::uint64_t> RunEventFeed::first_seq() const {
  if (window_.empty()) return std::nullopt;
  return window_.front();
}

Result<void> RunEventFeed::take_lines(std::string_view bytes, bool at_end,
                                      std::deque<ProjectedRunEvent>& fresh) {
  // Counts only public events, after the line was projected with the old count. The two queues are
  // trimmed separately because `fresh` belongs to the caller, who may empty it between polls,
  // while `window_` lives as long as the feed.
  auto take = [&](std::string_view line) -> Result<void> {
    auto event = TAVRO_TRY(project_event_line(line, projected_));
    if (!event) return {};
    ++projected_;
    window_.push_back(event->seq);
    if (window_.size() > kRunEventCap) window_.pop_front();
    fresh.push_back(std::move(*event));
    if (fresh.size() > kRunEventCap) fresh.pop_front();
    return {};
  };
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) break;
    std::string_view line = bytes.substr(start, end - start);
    // The start of this line came with an earlier chunk or poll. `line` now views `partial_`, so
    // `partial_` may be cleared only after the line was taken.
    if (!partial_.empty()) {
      partial_.append(line);
      line = partial_;
    }
    // If the unfinished line already gave its event, the arriving line end only closes it. Without
    // this check the same event would be projected twice.
    if (!partial_taken_) TAVRO_TRY_VOID(take(line));
    partial_.clear();
    partial_taken_ = false;
    start = end + 1;
  }
  partial_.append(bytes.substr(start));
  // A last line may never get its line end; once it reads as a whole object it is an event.
  if (at_end && !partial_taken_ && !platform::is_blank(partial_)) {
    auto whole = platform::parse_json_text(partial_);
    // An object parses only once its closing brace is there, while a bare 12 could still grow into
    // 123, so any other value waits for its line end.
    if (whole && whole->is_object()) {
      TAVRO_TRY_VOID(take(partial_));
      partial_taken_ = true;
    }
  }
  return {};
}

Result<void> RunEventFeed::poll(std::deque<ProjectedRunEvent>& fresh) {
  restarted_ = false;
  auto opened = platform::open_file(path_, platform::OpenMode::Read);
  if (!opened) {
    // The reading state is kept while the feed is missing; when a file appears again, the identity
    // and size test below decides whether to start over.
    if (platform::is_not_found(opened.error())) return {};
    return platform::fail(std::move(opened.error()));
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so identity and size belong to the file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(opened->get(), &info) != 0)
    return platform::fail(OptimizerError::io(path_, {errno, std::generic_category()}));
  const std::pair<dev_t, ino_t> identity{info.st_dev, info.st_ino};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // A size of 300 under an offset of 500 means that bytes already read are gone. On the first poll
  // there is no identity and the offset is 0, so it does not count as a restart.
  if ((identity_ && *identity_ != identity) || size < offset_) {
    offset_ = 0;
    partial_.clear();
    partial_taken_ = false;
    projected_ = 0;
    window_.clear();
    restarted_ = true;
  }
  identity_ = identity;
  std::string chunk;
  while (true) {
    chunk.resize(kReadChunk);
    // The file is opened anew for each poll, so the position comes from `offset_` and not from the
    // descriptor.
    const ssize_t got =
        ::pread(opened->get(), chunk.data(), chunk.size(), static_cast<off_t>(offset_));
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::fail(OptimizerError::io(path_, {errno, std::generic_category()}));
    }
    chunk.resize(static_cast<std::size_t>(got));
    offset_ += static_cast<std::uint64_t>(got);
    // The empty read at the end of the file is passed on too, since only then may an unfinished
    // last line be tried as a whole object.
    TAVRO_TRY_VOID(take_lines(chunk, got == 0, fresh));
    if (got == 0) return {};
  }
}

Result<std::vector<ProjectedRunEvent>> project_run_events(
    const platform::workspace::WorkspaceRunRequestStatus& row) {
  RunEventFeed feed(event_feed_path_for_request(row));
  std::deque<ProjectedRunEvent> events;
  TAVRO_TRY_VOID(feed.poll(events));
  return std::vector<ProjectedRunEvent>(std::make_move_iterator(events.begin()),
                                        std::make_move_iterator(events.end()));
}

}  // namespace tavro_gepa_service
