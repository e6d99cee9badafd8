/*
 * Turns a run's event feed, one JSON value per line, into the events shown to clients.
 * project_run_events reads the feed line by line, maps the normalized type to a public kind, and
 * skips a line that maps to none. It then scrubs the fields, folds the source type and message
 * into the payload, and settles a sequence number. One line that is not valid JSON fails the whole
 * read, while a missing feed gives an empty list.
 */
#include "tavro_gepa_service/run_event_projection.hpp"

#include <fstream>
#include <initializer_list>
#include <string_view>
#include <system_error>

#include "tavro_gepa_service/http_response.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using platform::Json;

namespace {

constexpr std::size_t kMaxEvents = 50'000;

bool has(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}
bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles)
    if (has(text, needle)) return true;
  return false;
}

// Tests substrings from top to bottom and the first match wins, so the order matters: a
// frontier_updated line whose fields hold usage becomes usage.tick, because that test comes first.
// The empty result means that the line is not public. The returned views point at literals and
// stay valid.
std::string_view kind_of(std::string_view type, const Json& fields) {
  if (has_any(type, {"run_finished", "run_failed", "run_cancelled", "run_completed",
                     "gepa_run_finished"}))
    return "run.terminal";
  if (has_any(type, {"transition", "checkpoint", "run_started", "run_start"}))
    return "run.status_changed";
  if (has(type, "generation") && has(type, "start")) return "generation.started";
  if (has_any(type, {"proposer", "proposal"}) &&
      has_any(type, {"finished", "completed", "generated"}))
    return "proposer.completed";
  if (has(type, "candidate_accepted")) return "candidate.accepted";
  if (has(type, "candidate_rejected")) return "candidate.rejected";
  if (has_any(type, {"candidate_evaluated", "candidate_scored"})) return "candidate.scored";
  if (has(type, "heldout") && has(type, "start")) return "heldout.started";
  if (has(type, "heldout") && has(type, "completed")) return "heldout.completed";
  if (has(type, "usage") || (fields.is_object() && fields.contains("usage"))) return "usage.tick";
  if (has(type, "frontier_updated")) return "frontier.updated";
  return {};
}

// The unsigned test comes first so that values above the signed 64-bit range survive. 7 passes;
// -1, 7.0 and "7" give none.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::string string_or(const Json& line, std::string_view key, std::string fallback) {
  if (!line.is_object()) return fallback;
  const auto found = line.find(key);
  return found != line.end() && found->is_string() ? found->get<std::string>() : fallback;
}

}  // namespace

fs::path event_feed_path_for_request(
    const platform::workspace::WorkspaceRunRequestStatus& request) {
  if (request.result.is_object()) {
    const auto found = request.result.find("event_feed_path");
    if (found != request.result.end() && found->is_string())
      return fs::path(found->get<std::string>());
  }
  return fs::path(request.run_dir) / "events.jsonl";
}

// Decides by key alone and drops the entry with all that is nested in it; kept entries retain
// their original key spelling. Array elements are scrubbed but never removed, so positions hold.
Json scrub_event_payload(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(scrub_event_payload(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, item] : value.items()) {
    const std::string normalized = normalize_key(key);
    if (normalized.ends_with("_path") || normalized.ends_with("_dir") ||
        has(normalized, "workspace_db") || has(normalized, "registry_path"))
      continue;
    out[key] = scrub_event_payload(item);
  }
  return out;
}

platform::Result<std::vector<ProjectedRunEvent>> project_run_events(
    const platform::workspace::WorkspaceRunRequestStatus& request) {
  const fs::path feed = event_feed_path_for_request(request);
  std::error_code ec;
  if (!fs::exists(feed, ec) || ec) return std::vector<ProjectedRunEvent>{};
  std::ifstream in(feed, std::ios::binary);
  if (!in)
    return platform::fail(
        platform::OptimizerError::io(feed, std::make_error_code(std::errc::io_error)));
  std::vector<ProjectedRunEvent> events;
  std::uint64_t projected = 0;
  for (std::string text; std::getline(in, text);) {
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
    Json line = TAVRO_TRY(platform::parse_json(text));
    const std::string raw_type = string_or(line, "type", "event");
    const Json fields = line.is_object() && line.contains("fields") ? line["fields"] : Json();
    const std::string_view kind = kind_of(normalize_key(raw_type), fields);
    // Skipped before the counter below moves, so fallback numbers count public events and not feed
    // lines.
    if (kind.empty()) continue;
    ProjectedRunEvent event;
    event.kind = std::string(kind);
    event.ts = string_or(line, "ts", "1970-01-01T00:00:00Z");
    Json payload = scrub_event_payload(fields);
    const bool has_message =
        line.is_object() && line.contains("message") && line["message"].is_string();
    // Object fields take the type and message as extra entries, replacing fields of the same name.
    // Anything else is wrapped: a line without fields or message gives value null and message "".
    if (payload.is_object()) {
      payload["source_event_type"] = raw_type;
      if (has_message) payload["message"] = line["message"];
    } else {
      payload = Json{{"value", std::move(payload)},
                     {"source_event_type", raw_type},
                     {"message", has_message ? line["message"] : Json("")}};
    }
    event.payload = std::move(payload);
    // Advances even when the line brings its own number, so the third public event gets 3 as its
    // fallback whatever the first two carried.
    const std::uint64_t fallback = ++projected;
    std::optional<std::uint64_t> seq;
    // sequence_number shuts out seq even when unusable: with sequence_number -1 and seq 9, the
    // second public event gets 2.
    if (line.is_object() && line.contains("sequence_number")) {
      seq = non_negative_integer(line["sequence_number"]);
    } else if (line.is_object() && line.contains("seq")) {
      seq = non_negative_integer(line["seq"]);
    }
    event.seq = seq.value_or(fallback);
    event.lane = string_or(line, "lane", "run");
    events.push_back(std::move(event));
    // Bounded as it goes, so a huge feed never holds more than the kept window.
    if (events.size() > 2 * kMaxEvents) {
      // At 100,001 events the oldest 50,001 go at once, which moves the kept ones far less often
      // than dropping one per line would.
      events.erase(events.begin(),
                   events.begin() + static_cast<std::ptrdiff_t>(events.size() - kMaxEvents));
    }
  }
  // Up to 100,000 events can be left after the loop: of 70,000 the first 20,000 go.
  if (events.size() > kMaxEvents)
    events.erase(events.begin(),
                 events.begin() + static_cast<std::ptrdiff_t>(events.size() - kMaxEvents));
  return events;
}

}  // namespace tavro_gepa_service
