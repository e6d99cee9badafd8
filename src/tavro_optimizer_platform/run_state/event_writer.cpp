/*
 * Keeps a run's events in two parallel JSONL files, an event feed and an optimizer feed, with one
 * line in each per event, and reads them back. Opening to resume scans both texts, checks them
 * against the last commit's lengths and digests, refuses feeds that disagree, and cuts trailing
 * lines that only one of them holds. From then on emit appends to both feeds, taking the first
 * line back when the second fails, and moves the digests and the line index along with them.
 * Events of a lost attempt are held by their text, so a repeat is matched to its old line instead
 * of being written again.
 */
#include "tavro_optimizer_platform/run_state/event_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/terminal/primitives.hpp"
#include "tavro_optimizer_platform/terminal/renderer.hpp"

namespace tavro_optimizer_platform {

namespace {

constexpr std::string_view kEpochText = "1970-01-01T00:00:00Z";

// `value` less the members that hold a time ("at", or a key ending in "_at"), at any depth.
Json without_times(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(without_times(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    // The member goes whole, whatever it holds: {"at": 5, "job": {"started_at": 7, "id": "a"}}
    // becomes {"job": {"id": "a"}}.
    if (key == "at" || key.ends_with("_at")) continue;
    out[key] = without_times(member);
  }
  return out;
}

// What a repeated event is compared by: everything of its line but its number and the times
// it carries, which a repeat reads from the clock again.
std::string lost_event_text(std::string_view type, std::string_view message,
                            std::string_view lane, const Json& fields) {
  return write_canonical(Json{{"fields", without_times(fields)},
                              {"lane", std::string(lane)},
                              {"message", std::string(message)},
                              {"type", std::string(type)}});
}

// The fields' "job_id" text, or null when they name no job.
const std::string* job_id_of(const Json& fields) {
  if (!fields.is_object()) return nullptr;
  auto it = fields.find("job_id");
  // The pointer leads into `fields`, so it holds only until that value is changed or moved from.
  return it != fields.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}


// The view returned leads into `value` (or is the fallback), so a caller must copy it before
// `value` is moved or destroyed.
std::string_view string_member(const Json& value, const char* key, std::string_view fallback) {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return fallback;
  return it->get_ref<const std::string&>();
}

// "sequence_number", else (only when that key is absent) "seq", when it is a non-negative
// integer as written; otherwise the record's position.
std::uint64_t sequence_of(const Json& value, std::uint64_t position) {
  if (!value.is_object()) return position;
  auto it = value.find("sequence_number");
  if (it == value.end()) it = value.find("seq");
  if (it != value.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  return position;
}

EventStreamRecord record_of_line(Json value, std::uint64_t position) {
  const std::uint64_t sequence = sequence_of(value, position);
  // The three texts are copied out first because the last call moves `value` away, and views into
  // it would not outlive that.
  std::string type(string_member(value, "type", "event"));
  std::string message(string_member(value, "message", ""));
  std::string timestamp(string_member(value, "ts", kEpochText));
  return EventStreamRecord::make(sequence, type, message, std::move(timestamp), std::move(value));
}

// An event feed's text read line by line: `sink(line, value, position, end)` for each whole
// line that is not blank, `position` counting them from 1 and `end` the offset past its line
// feed. Returns the length of the part made of whole lines: the text less a torn last line
// (unterminated, or not JSON).
template <typename Sink>
Result<std::uint64_t> scan_feed(std::string_view text, Sink&& sink) {
  std::size_t pos = 0;
  std::uint32_t line_number = 0;
  std::uint64_t position = 0;
  while (pos < text.size()) {
    // Blank lines count here but not in `position`: the first is for error messages, which name a
    // line of the file, the second for numbering events that carry no number of their own.
    ++line_number;
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) break;  // a torn tail: no line feed
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t next = end + 1;
    if (!is_blank(line)) {
      auto value = parse_json_text(line);
      if (!value) {
        // Only a bad line that ends the text can be the mark of an interrupted write. The same bad
        // line with anything after it, even a blank line, is an error.
        if (next == text.size()) break;  // a torn tail: the last line does not parse
        JsonError error = value.error();
        error.line = line_number + error.line.value_or(1) - 1;
        return fail(OptimizerError::json(std::move(error)));
      }
      sink(line, std::move(*value), ++position, std::uint64_t{next});
    }
    // Moved on only once the line is accepted, so a break above leaves `pos` at the start of the
    // torn tail: for {"a":1}, a line feed and an unfinished {"b" the result is 8.
    pos = next;
  }
  return std::uint64_t{pos};
}

// The whole lines of an optimizer feed: the offset past each line feed, blank lines skipped,
// and the length of the part made of whole lines. Only the last line is parsed, to tell a
// torn one (unterminated, or not JSON) from a whole one; the lines are read as events when
// they are compared with the event feed's.
struct OptimizerFeedLines {
  std::vector<std::uint64_t> ends;
  std::uint64_t whole = 0;
};

// Has to agree with scan_feed on which lines count, because the two feeds are later paired by
// index: both skip blank lines and both stop before a torn tail. An unparsable line further up is
// let through here and shows up when its key or content is compared.
OptimizerFeedLines scan_optimizer_feed(std::string_view text) {
  OptimizerFeedLines feed;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(pos, end - pos);
    const std::size_t next = end + 1;
    if (!is_blank(line)) {
      if (next == text.size() && !parse_json_text(line)) break;
      feed.ends.push_back(next);
    }
    pos = next;
  }
  feed.whole = pos;
  return feed;
}

// What both feeds' lines of one event agree on: its number, type and time.
struct FeedLineKey {
  // Empty for an optimizer line that carries no usable number. An event line's key always has one,
  // so such a line can never compare equal to it.
  std::optional<std::uint64_t> sequence;
  std::string type;
  std::string time;
  bool operator==(const FeedLineKey&) const = default;
};

// The number is passed in, not read again, because the scan already settled it, by position where
// the line had none. The fallbacks for type and time are the ones record_of_line uses.
FeedLineKey event_line_key(std::string_view line, std::uint64_t sequence) {
  auto value = parse_json_text(line);
  const Json parsed = value ? std::move(*value) : Json();
  return FeedLineKey{.sequence = sequence,
                     .type = std::string(string_member(parsed, "type", "event")),
                     .time = std::string(string_member(parsed, "ts", kEpochText))};
}

FeedLineKey optimizer_line_key(std::string_view text, const OptimizerFeedLines& feed,
                               std::size_t index) {
  // A line begins where the previous counted one ended, so skipped blank lines fall into the
  // slice, where they are mere white space to the JSON parser. With ends {10, 25}, index 1 takes
  // 25 - 10 - 1 = 14 bytes from offset 10, leaving out the line feed.
  const std::uint64_t begin = index == 0 ? 0 : feed.ends[index - 1];
  std::string_view line = text.substr(begin, feed.ends[index] - begin - 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto value = parse_json_text(line);
  if (!value || !value->is_object()) return FeedLineKey{};
  FeedLineKey key{.sequence = std::nullopt,
                  .type = std::string(string_member(*value, "type", "")),
                  .time = std::string(string_member(*value, "created_at", ""))};
  if (auto it = value->find("sequence_number"); it != value->end() && it->is_number_unsigned())
    key.sequence = it->get<std::uint64_t>();
  return key;
}

// "4", "4 to 9", or "none" for lines past the last common one; "?" for a line without a number.
std::string sequences_text(const std::vector<std::optional<std::uint64_t>>& sequences) {
  if (sequences.empty()) return "none";
  auto text = [](const std::optional<std::uint64_t>& n) {
    return n ? std::to_string(*n) : std::string("?");
  };
  if (sequences.size() == 1) return text(sequences.front());
  return text(sequences.front()) + " to " + text(sequences.back());
}

// The lines of an event feed as `open` read them: where each starts and ends (past its line
// feed) and its sequence number.
struct EventFeedLines {
  // The three vectors run in parallel, one entry per non-blank whole line. `starts` is kept apart
  // from `ends` because a blank line between two events puts the next start past the previous end.
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> ends;
  std::vector<std::uint64_t> sequences;
  std::uint64_t whole = 0;
};

// The number, 1-based, of the file line at `offset` of `text`.
std::uint64_t file_line_at(std::string_view text, std::uint64_t offset) {
  // Counts the line feeds before the offset, blank lines included, so the result matches what an
  // editor shows. An offset just past the third line feed gives 4; one past the end of the text is
  // held to the end.
  const std::string_view before = text.substr(0, std::min<std::uint64_t>(offset, text.size()));
  return 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
}

// What both feeds' copies of one event hold: its number, type, time, message and fields.
Json event_line_content(std::string_view line) {
  auto value = parse_json_text(line);
  if (!value || !value->is_object()) return Json();
  return Json{{"fields", value->contains("fields") ? (*value)["fields"] : Json()},
              {"message", std::string(string_member(*value, "message", ""))},
              {"sequence_number", value->contains("sequence_number") ? (*value)["sequence_number"]
                                                                     : Json()},
              {"time", std::string(string_member(*value, "ts", kEpochText))},
              {"type", std::string(string_member(*value, "type", "event"))}};
}

// The optimizer line keeps number, type and time at its top but message and fields inside "raw".
// They are lifted into the same shape event_line_content builds, so the two copies can be compared
// as plain JSON values.
Json optimizer_line_content(std::string_view line) {
  auto value = parse_json_text(line);
  if (!value || !value->is_object()) return Json();
  const Json raw = value->contains("raw") ? (*value)["raw"] : Json();
  return Json{{"fields", raw.is_object() && raw.contains("fields") ? raw["fields"] : Json()},
              {"message", std::string(string_member(raw, "message", ""))},
              {"sequence_number", value->contains("sequence_number") ? (*value)["sequence_number"]
                                                                     : Json()},
              {"time", std::string(string_member(*value, "created_at", ""))},
              {"type", std::string(string_member(*value, "type", ""))}};
}

// Takes off the line feed first and then a carriage return, as the second can only be seen once
// the first is gone.
std::string_view line_text(std::string_view text, std::uint64_t begin, std::uint64_t end) {
  std::string_view line = text.substr(begin, end - begin);
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Whether the first `lines` whole lines of a feed (ending at `ends`) are `bytes` long and have
// the digest `sha256`.
bool holds_committed(std::string_view text, const std::vector<std::uint64_t>& ends,
                     std::uint64_t lines, std::uint64_t bytes, std::string_view sha256) {
  if (ends.size() < lines) return false;
  // Both the length and the digest must match. The length is tested first, so a prefix of the
  // wrong size is refused without hashing it. With no committed lines the prefix is empty.
  const std::uint64_t end = lines == 0 ? 0 : ends[lines - 1];
  return end == bytes && sha256_text(text.substr(0, end)) == sha256;
}

// Feeds whose bytes up to a commit are not the ones it saw: the first line that differs, in
// the feed at fault, as an `Invariant` error (see the design note, 10). Reads both texts again
// from their start; only a mismatch comes here.
OptimizerError commit_mismatch(const FeedCommitCheck& check,
                               const std::filesystem::path& events_path,
                               std::string_view event_text, const EventFeedLines& events,
                               bool events_held, const std::filesystem::path& optimizer_path,
                               std::string_view optimizer_text,
                               const OptimizerFeedLines& optimizer, bool optimizer_held) {
  // Builds the error text for one feed; `line` is a line of the file as file_line_at counts it,
  // not an event index.
  auto refuse = [&](bool event_feed, std::uint64_t line, const std::string& what) {
    return OptimizerError::Invariant{fmt::format(
        "{} {} is not the feed the run's last commit saw ({} lines): line {} {}; the run "
        "cannot resume from it",
        event_feed ? "event feed" : "optimizer feed",
        display_path(event_feed ? events_path : optimizer_path), check.lines, line, what)};
  };
  auto optimizer_begin = [&](std::size_t i) { return i == 0 ? 0 : optimizer.ends[i - 1]; };
  // Goes through the committed events in order and stops at the first fault. For each, a feed that
  // failed its digest is tested for a missing line, then for a wrong number, and only then are the
  // two copies compared. The missing-line test must come first, since the tests after it index
  // that feed's vectors.
  for (std::uint64_t i = 0; i < check.lines; ++i) {
    const bool event_present = i < events.ends.size();
    const bool optimizer_present = i < optimizer.ends.size();
    if (!events_held && !event_present)
      return refuse(true, file_line_at(event_text, events.whole),
                    fmt::format("is missing: the feed was cut after {} of them",
                                events.ends.size()));
    if (!optimizer_held && !optimizer_present)
      return refuse(false, file_line_at(optimizer_text, optimizer.whole),
                    fmt::format("is missing: the feed was cut after {} of them",
                                optimizer.ends.size()));
    // The writer numbers events by their place, so index i has to carry i + 1. With numbers 1, 2,
    // 4 the fault is found at index 2: it holds 4 where 3 was written.
    if (!events_held && events.sequences[i] != i + 1)
      return refuse(true, file_line_at(event_text, events.starts[i]),
                    fmt::format("holds sequence number {} where number {} was written",
                                events.sequences[i], i + 1));
    if (!optimizer_held) {
      const FeedLineKey key = optimizer_line_key(optimizer_text, optimizer, i);
      if (key.sequence != std::optional<std::uint64_t>(i + 1))
        return refuse(false, file_line_at(optimizer_text, optimizer_begin(i)),
                      fmt::format("holds sequence number {} where number {} was written",
                                  key.sequence ? std::to_string(*key.sequence) : "none", i + 1));
    }
    if (!event_present || !optimizer_present) continue;
    const Json event = event_line_content(
        line_text(event_text, events.starts[i], events.ends[i]));
    const Json copy = optimizer_line_content(
        line_text(optimizer_text, optimizer_begin(i), optimizer.ends[i]));
    if (event == copy) continue;
    // The feed whose bytes are still the committed ones tells which copy changed.
    const bool event_at_fault = !events_held;
    const std::uint64_t event_line = file_line_at(event_text, events.starts[i]);
    const std::uint64_t optimizer_line = file_line_at(optimizer_text, optimizer_begin(i));
    return event_at_fault
               ? refuse(true, event_line,
                        fmt::format("differs from its copy at line {} of optimizer feed {} in "
                                    "its number, type, time, message or fields",
                                    optimizer_line, display_path(optimizer_path)))
               : refuse(false, optimizer_line,
                        fmt::format("differs from its copy at line {} of event feed {} in its "
                                    "number, type, time, message or fields",
                                    event_line, display_path(events_path)));
  }
  // Changed alike in both feeds, or in what only one of them holds (a line's lane, its
  // spacing): no line can be singled out.
  const bool event_feed = !events_held;
  // Stays 1 when the commit saw no lines, where there is no last line to look up. Otherwise the
  // loop has shown that the feed at fault holds every committed line, so the index below is within
  // its vectors.
  std::uint64_t last = 1;
  if (check.lines > 0)
    last = event_feed ? file_line_at(event_text, events.starts[check.lines - 1])
                      : file_line_at(optimizer_text, optimizer_begin(check.lines - 1));
  return refuse(event_feed, 1,
                fmt::format("or a later one up to line {} differs from what was written (their "
                            "bytes are not the committed ones)",
                            last));
}

// Compares against the room left above `b`, because the sum itself would wrap: for a two below the
// maximum and b = 5 the result is the maximum, not 2.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

}  // namespace

// --- records ---------------------------------------------------------------------------------

EventStreamRecord EventStreamRecord::make(std::uint64_t sequence_number,
                                          std::string_view event_type, std::string_view message,
                                          std::string timestamp, Json event) {
  EventStreamRecord record;
  record.schema_version = kEventStreamRecordSchema;
  const std::string sequence = std::to_string(sequence_number);
  // The id is made from number, type and message, not from the time, so a line read again from the
  // feed yields the id it had when first made.
  record.event_id = stable_id("event", {sequence, event_type, message});
  record.sequence_number = sequence_number;
  record.event_type = event_type;
  record.message = message;
  record.timestamp = std::move(timestamp);
  if (event.is_object()) {
    // The fields are copied out before `event` is moved into the record below; they are then held
    // twice, once by themselves and once inside the event.
    if (auto it = event.find("fields"); it != event.end()) record.fields = *it;
  }
  record.event = std::move(event);
  return record;
}

// Writes the record with references standing in for its two large members, whose texts are kept in
// columns of their own. The references do not depend on the record, so they are built once.
// stored_event_stream_record is the way back and has to use the same two column names.
std::string stored_event_stream_text(const EventStreamRecord& record) {
  static const std::string fields = column_reference(kEventStreamFieldsColumn);
  static const std::string event = column_reference(kEventStreamEventColumn);
  return record::canonical_text_with(record, {{"fields", fields}, {"event", event}});
}

Result<EventStreamRecord> stored_event_stream_record(std::string_view record_text,
                                                     std::string_view fields_text,
                                                     std::string_view event_text) {
  // The record text alone holds only references in `fields` and `event`; each is filled in from
  // its own column text, and a failure of either step refuses the whole record.
  EventStreamRecord out = TAVRO_TRY(record::from_json_text<EventStreamRecord>(record_text));
  TAVRO_TRY_VOID(put_back_column(out.fields, kEventStreamFieldsColumn, fields_text));
  TAVRO_TRY_VOID(put_back_column(out.event, kEventStreamEventColumn, event_text));
  return out;
}

// The companion file sits in the same directory: "run.jsonl" gives "run.optimizer.jsonl" and
// "run.log" gives "run.log.optimizer.jsonl". A name that is empty or not UTF-8 falls back to
// "events.optimizer.jsonl". Resuming finds the second feed by this rule alone, so changing it
// would cut old runs off from theirs.
std::filesystem::path optimizer_event_feed_path_for(const std::filesystem::path& events_path) {
  std::string stem = "events";
  const std::string name = events_path.filename().string();
  if (!name.empty() && is_valid_utf8(name)) {
    stem = name;
    if (stem.ends_with(".jsonl")) stem.resize(stem.size() - 6);
  }
  return events_path.parent_path() / (stem + ".optimizer.jsonl");
}

Result<std::vector<EventStreamRecord>> read_existing_records(
    const std::filesystem::path& events_path) {
  // The length scan_feed returns is dropped, so a torn last line is simply left out. The file is
  // not changed, and a missing file is an error here, unlike in EventWriter::open.
  const std::string text = TAVRO_TRY(read_file(events_path));
  std::vector<EventStreamRecord> records;
  TAVRO_TRY_VOID(scan_feed(text, [&](std::string_view, Json value, std::uint64_t position,
                                      std::uint64_t) {
    records.push_back(record_of_line(std::move(value), position));
  }));
  return records;
}

// --- feed files ------------------------------------------------------------------------------

Result<EventWriter::FeedFile> EventWriter::FeedFile::open(const std::filesystem::path& path,
                                                          bool truncate, bool readable) {
  FeedFile file;
  file.path_ = path;
  file.fd_ = TAVRO_TRY(open_file(path, truncate ? OpenMode::Truncate : OpenMode::Append, 0666));
  struct stat info {};
  if (::fstat(file.fd_.get(), &info) != 0) return fail(errno_io(path));
  file.size_ = static_cast<std::uint64_t>(info.st_size);
  // Appending relies on the offset being at the end, which a descriptor opened without O_APPEND
  // does not have by itself.
  if (::lseek(file.fd_.get(), 0, SEEK_END) < 0) return fail(errno_io(path));
  if (readable) {
    // Lines are read back through a second descriptor. The path is looked up twice for this, so
    // device and inode are compared: if the file was swapped in between, the writer would append
    // to one file and read its lines from another.
    file.read_fd_ = TAVRO_TRY(open_file(path, OpenMode::Read));
    struct stat read_info {};
    if (::fstat(file.read_fd_.get(), &read_info) != 0) return fail(errno_io(path));
    if (read_info.st_dev != info.st_dev || read_info.st_ino != info.st_ino)
      return fail(OptimizerError::Invariant{fmt::format(
          "event feed {} was replaced while it was opened", display_path(path))});
  }
  return file;
}

// Reads one line back by its place in the file. Only a feed opened with `readable` has the
// descriptor for it. pread leaves the file offset alone and may return fewer bytes than asked, so
// the loop goes on until the whole length is in.
Result<std::string> EventWriter::FeedFile::read_line(std::uint64_t offset,
                                                     std::uint64_t length) const {
  std::string text(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(read_fd_.get(), text.data() + done, length - done,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno_io(path_));
    // Shorter than a line the writer appended: the file was cut behind its back.
    if (got == 0) return fail(errno_io(path_, EIO));
    done += static_cast<std::uint64_t>(got);
  }
  return text;
}

Result<void> EventWriter::FeedFile::truncate_to(std::uint64_t length) {
  // The cut is synced before `size_` is changed, so `size_` and `needs_cut_` stay as they were
  // when any step fails and the caller can tell that the cut is still owed.
  if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) return fail(errno_io(path_));
  // A descriptor without O_APPEND keeps its offset; it must not leave a hole.
  if (::lseek(fd_.get(), static_cast<off_t>(length), SEEK_SET) < 0) return fail(errno_io(path_));
  TAVRO_TRY_VOID(sync_fd(fd_.get(), path_));
  size_ = length;
  needs_cut_ = false;
  return {};
}

Result<void> EventWriter::FeedFile::append_line(std::string_view line, bool sync) {
  // A cut still owed from an earlier failure is made first. Until it succeeds each append is
  // refused, as a new line would otherwise land behind the remains of an old one.
  if (needs_cut_) TAVRO_TRY_VOID(truncate_to(size_));
  auto written = write_all(fd_.get(), line, path_);
  if (written && sync) written = this->sync();
  if (!written) {
    // `size_` has not moved yet, so it is still the length before this line, and cutting to it
    // removes a partly written line. If even the cut fails, the debt is noted for the next append.
    if (!truncate_to(size_)) needs_cut_ = true;
    return written;
  }
  size_ += line.size();
  if (!sync) unsynced_ = true;
  return {};
}

Result<void> EventWriter::FeedFile::sync() {
  // Syncing the descriptor covers every line appended so far, not only the last one, which is why
  // the flag can be cleared as a whole.
  TAVRO_TRY_VOID(sync_fd(fd_.get(), path_));
  unsynced_ = false;
  return {};
}

void EventWriter::FeedFile::cut_back(std::uint64_t length) {
  // Gives no error back, because the caller already has one to report. When the cut fails, the
  // wanted length is stored anyway and marked as owed, so the next append_line cuts to it before
  // writing.
  if (!truncate_to(length)) {
    size_ = length;
    needs_cut_ = true;
  }
}

// --- writer ----------------------------------------------------------------------------------

Result<EventWriter> EventWriter::open(const std::filesystem::path& events_path, bool resume,
                                      std::string run_id, OptimizerAlgorithm algorithm,
                                      const Env& env) {
  return open(events_path, resume, std::move(run_id), algorithm, env, std::nullopt, std::nullopt);
}

// Works in a fixed order: read and scan both feeds, check them against the commit, compare them
// with each other, build the digests, and only then open the files for writing and cut them. A
// resume refused by any of those checks therefore leaves both feeds as they were. Without `resume`
// no text is read, and both files are emptied when opened.
Result<EventWriter> EventWriter::open(const std::filesystem::path& events_path, bool resume,
                                      std::string run_id, OptimizerAlgorithm algorithm,
                                      const Env& env, std::optional<std::uint64_t> committed_lines,
                                      const std::optional<FeedCommitCheck>& check) {
  if (events_path.has_parent_path()) TAVRO_TRY_VOID(make_directories(events_path.parent_path()));
  const std::filesystem::path optimizer_path = optimizer_event_feed_path_for(events_path);

  std::vector<KeptLine> lines;
  EventTypes types;
  std::string event_text;
  EventFeedLines event_feed;
  std::vector<std::uint64_t>& event_ends = event_feed.ends;
  std::uint64_t& event_whole = event_feed.whole;
  std::uint64_t event_size = 0;
  std::string optimizer_text;
  if (resume) {
    // A feed that does not exist reads as an empty one; any other read failure ends the open.
    auto text = read_file(events_path);
    if (!text && !is_not_found(text.error())) return fail(std::move(text.error()));
    if (text) {
      event_text = std::move(*text);
      event_size = event_text.size();
      auto scanned = scan_feed(
          event_text,
          [&](std::string_view line, Json value, std::uint64_t position, std::uint64_t end) {
            // `line` is a view into `event_text`, so the pointer difference is the line's offset
            // in the file. That needs the text to stay in place during the scan, which is why it
            // is moved into its variable beforehand.
            lines.push_back(KeptLine{
                .offset = static_cast<std::uint64_t>(line.data() - event_text.data()),
                .length = line.size(),
                .sequence_number = sequence_of(value, position),
                .event_type = types.index_of(string_member(value, "type", "event"))});
            event_feed.starts.push_back(lines.back().offset);
            event_feed.sequences.push_back(lines.back().sequence_number);
            event_ends.push_back(end);
          });
      if (!scanned) {
        // A line the commit saw that no longer reads is a line changed under the run.
        const auto* json = scanned.error().get_if<OptimizerError::Json>();
        if (check && json && json->source.line &&
            *json->source.line < file_line_at(event_text, check->event_bytes))
          return fail(OptimizerError::Invariant{fmt::format(
              "event feed {} is not the feed the run's last commit saw ({} lines): line {} does "
              "not read ({}); the run cannot resume from it",
              display_path(events_path), check->lines, *json->source.line,
              json->source.to_string())});
        return fail(std::move(scanned.error()));
      }
      event_whole = *scanned;
    }
    auto optimizer = read_file(optimizer_path);
    if (!optimizer && !is_not_found(optimizer.error())) return fail(std::move(optimizer.error()));
    // Both feeds come into being together: one gone is no line of a lost write to cut.
    if (!optimizer && !lines.empty()) {
      std::vector<std::optional<std::uint64_t>> held{lines.front().sequence_number};
      if (lines.size() > 1) held.push_back(lines.back().sequence_number);
      return fail(OptimizerError::Invariant{fmt::format(
          "event feed {} and optimizer feed {} cannot be reconciled: the event feed holds "
          "sequence numbers {} and the optimizer feed is missing",
          display_path(events_path), display_path(optimizer_path), sequences_text(held))});
    }
    if (optimizer) optimizer_text = std::move(*optimizer);
  }
  const OptimizerFeedLines optimizer_lines = scan_optimizer_feed(optimizer_text);
  if (resume && check) {
    // Tested against the full texts before anything is compared or cut. Once both hold, each feed
    // is known to have at least `check->lines` lines, which the loop past the commit relies on.
    const bool events_held = holds_committed(event_text, event_ends, check->lines,
                                             check->event_bytes, check->event_sha256);
    const bool optimizer_held =
        holds_committed(optimizer_text, optimizer_lines.ends, check->lines,
                        check->optimizer_bytes, check->optimizer_sha256);
    if (!events_held || !optimizer_held)
      return fail(commit_mismatch(*check, events_path, event_text, event_feed, events_held,
                                  optimizer_path, optimizer_text, optimizer_lines,
                                  optimizer_held));
  }

  // Both feeds keep to the lines they both hold, up to the last of them; past it they may
  // differ only in that one holds lines the other lacks (an event whose second line was never
  // written), and those go.
  const std::size_t common = std::min(lines.size(), optimizer_lines.ends.size());
  auto same_line = [&](std::size_t index) {
    const std::string_view line =
        std::string_view(event_text).substr(lines[index].offset, lines[index].length);
    return event_line_key(line, lines[index].sequence_number) ==
           optimizer_line_key(optimizer_text, optimizer_lines, index);
  };
  // Past a checked commit every line both feeds hold is compared, not only their last: what
  // follows the commit is all that is left to read.
  if (resume && check) {
    // Starts right after the committed lines and leaves the last pair to the test that follows.
    // With 5 committed and 9 common lines it compares indices 5, 6 and 7, and index 8 is compared
    // below.
    for (std::size_t i = check->lines; i + 1 < common; ++i) {
      if (same_line(i)) continue;
      const std::uint64_t optimizer_begin = i == 0 ? 0 : optimizer_lines.ends[i - 1];
      return fail(OptimizerError::Invariant{fmt::format(
          "event feed {} and optimizer feed {} cannot be reconciled: past the run's last commit "
          "({} lines) line {} of the event feed and line {} of the optimizer feed differ in "
          "their number, type or time",
          display_path(events_path), display_path(optimizer_path), check->lines,
          file_line_at(event_text, lines[i].offset),
          file_line_at(optimizer_text, optimizer_begin))});
    }
  }
  if (common > 0 && !same_line(common - 1)) {
    // Walks back to the last pair that does agree, only to word the error. With four pairs that
    // differ from the third on, `agreed` ends at 2 and the message names the number of the second
    // line.
    std::size_t agreed = common - 1;
    while (agreed > 0 && !same_line(agreed - 1)) --agreed;
    std::vector<std::optional<std::uint64_t>> event_past;
    std::vector<std::optional<std::uint64_t>> optimizer_past;
    // Takes the first and the last line past the agreed ones, which is all sequences_text needs.
    // When just one line is past them both indices are the same, and the duplicate is dropped
    // below so that the text reads "4", not "4 to 4".
    for (std::size_t i : {agreed, lines.size() - 1})
      event_past.push_back(lines[i].sequence_number);
    for (std::size_t i : {agreed, optimizer_lines.ends.size() - 1})
      optimizer_past.push_back(optimizer_line_key(optimizer_text, optimizer_lines, i).sequence);
    if (lines.size() - agreed == 1) event_past.pop_back();
    if (optimizer_lines.ends.size() - agreed == 1) optimizer_past.pop_back();
    const std::string last_agreed =
        agreed == 0 ? std::string("none")
                    : fmt::format("sequence number {}", lines[agreed - 1].sequence_number);
    return fail(OptimizerError::Invariant{fmt::format(
        "event feed {} and optimizer feed {} cannot be reconciled: past their last common line "
        "({}) the event feed holds sequence numbers {} and the optimizer feed {}",
        display_path(events_path), display_path(optimizer_path), last_agreed,
        sequences_text(event_past), sequences_text(optimizer_past))});
  }

  // Each feed's digest over what it keeps, and what both held at the commit it is opened at.
  const std::size_t common_lines = std::min(lines.size(), optimizer_lines.ends.size());
  // A feed with more lines than the other keeps only the common ones; one without extra lines
  // keeps all its whole lines, trailing blanks included. With ends {40, 90, 130} and two common
  // lines, 90 bytes are kept. The digests have to cover exactly these bytes, as the cuts below
  // leave them in the file.
  auto kept_bytes = [&](std::size_t held, std::uint64_t whole,
                        const std::vector<std::uint64_t>& ends) -> std::uint64_t {
    return held > common_lines ? (common_lines == 0 ? 0 : ends[common_lines - 1]) : whole;
  };
  auto events_digest = std::make_unique<Sha256>();
  auto optimizer_digest = std::make_unique<Sha256>();
  std::optional<FeedCommitCheck> opened_at;
  const std::uint64_t event_keep = kept_bytes(lines.size(), event_whole, event_ends);
  const std::uint64_t optimizer_keep =
      kept_bytes(optimizer_lines.ends.size(), optimizer_lines.whole, optimizer_lines.ends);
  // A check for the commit can only be given when both feeds still hold all its lines; otherwise
  // `opened_at` stays empty.
  if (resume && committed_lines && *committed_lines <= common_lines) {
    const std::uint64_t n = *committed_lines;
    opened_at = FeedCommitCheck{.lines = n,
                                .event_bytes = n == 0 ? 0 : event_ends[n - 1],
                                .event_sha256 = {},
                                .optimizer_bytes = n == 0 ? 0 : optimizer_lines.ends[n - 1],
                                .optimizer_sha256 = {}};
    events_digest->update(std::string_view(event_text).substr(0, opened_at->event_bytes));
    optimizer_digest->update(
        std::string_view(optimizer_text).substr(0, opened_at->optimizer_bytes));
    // Taken from a clone, because the same running digest goes on below with the bytes past the
    // commit. Each byte is thus hashed once for both results.
    opened_at->event_sha256 = events_digest->clone().hex_digest();
    opened_at->optimizer_sha256 = optimizer_digest->clone().hex_digest();
  }
  const std::uint64_t event_hashed = opened_at ? opened_at->event_bytes : 0;
  const std::uint64_t optimizer_hashed = opened_at ? opened_at->optimizer_bytes : 0;
  // The committed part is a prefix of the kept part, as its line count is at most the common one,
  // so the subtraction cannot wrap.
  events_digest->update(
      std::string_view(event_text).substr(event_hashed, event_keep - event_hashed));
  optimizer_digest->update(
      std::string_view(optimizer_text).substr(optimizer_hashed, optimizer_keep - optimizer_hashed));

  // Releases the event feed's text, which is not needed from here on: the kept lines hold offsets
  // and lengths, not views into it.
  event_text = std::string();
  FeedFile events = TAVRO_TRY(FeedFile::open(events_path, !resume, /*readable=*/true));
  FeedFile optimizer = TAVRO_TRY(FeedFile::open(optimizer_path, !resume));
  const std::size_t event_lines = lines.size();
  // Forgets the lines that are about to be cut from the file. Their former count was saved just
  // above, since `cut` needs it to tell how many go.
  lines.resize(common);
  EventWriter writer(std::move(events), std::move(optimizer), std::move(lines),
                     std::move(types), std::move(run_id), algorithm, env);
  if (!resume) return writer;
  writer.events_digest_ = std::move(events_digest);
  writer.optimizer_digest_ = std::move(optimizer_digest);
  writer.opened_at_ = std::move(opened_at);
  // Looks through the kept lines only, so an ending event that was cut with a lost line does not
  // count. When one is found, emit writes nothing more for this run.
  writer.run_ended_ =
      std::any_of(writer.lines_.begin(), writer.lines_.end(), [&](const KeptLine& line) {
        return event_visualization::ends_run(writer.types_.names[line.event_type]);
      });

  const std::string last_common =
      common == 0 ? std::string("before the first line")
                  : fmt::format("after sequence number {}", writer.lines_.back().sequence_number);
  auto cut = [&](FeedFile& feed, std::string_view name, std::uint64_t size, std::uint64_t whole,
                 std::size_t held, const std::vector<std::uint64_t>& ends) -> Result<void> {
    // The same rule as `kept_bytes`, so the file ends where the digest does. Example: a file of
    // 130 bytes with ends {40, 80, 120}, a torn tail and two common lines is cut to 80, with one
    // warning for the 10 torn bytes and one for the extra line.
    const std::uint64_t keep = held > common ? (common == 0 ? 0 : ends[common - 1]) : whole;
    if (keep >= feed.size()) return {};
    TAVRO_TRY_VOID(feed.truncate_to(keep));
    if (whole < size)
      writer.warnings_.push_back(fmt::format(
          "{} {} ended in a torn line of {} bytes left by an interrupted write; it was cut off "
          "before appending",
          name, display_path(feed.path()), size - whole));
    if (held > common)
      writer.warnings_.push_back(fmt::format(
          "{} {} held {} line(s) that the other feed lacks {}; they were cut off before "
          "appending",
          name, display_path(feed.path()), held - common, last_common));
    return {};
  };
  TAVRO_TRY_VOID(
      cut(writer.events_, "event feed", event_size, event_whole, event_lines, event_ends));
  TAVRO_TRY_VOID(cut(writer.optimizer_, "optimizer feed", optimizer_text.size(),
                     optimizer_lines.whole, optimizer_lines.ends.size(), optimizer_lines.ends));
  return writer;
}

// Gives each type text a small number, its place in `names`, so a kept line stores an integer
// instead of a string. The number of a known type never changes, because entries are only added.
std::uint32_t EventWriter::EventTypes::index_of(std::string_view type) {
  if (auto it = index.find(type); it != index.end()) return it->second;
  const auto next = static_cast<std::uint32_t>(names.size());
  names.emplace_back(type);
  index.emplace(names.back(), next);
  return next;
}

// Can be called only on an expiring writer, and hands the same writer on with the budget in place,
// so it can be chained onto the result of `open`.
EventWriter EventWriter::with_disk_budget(DiskBudget budget) && {
  disk_budget_ = std::move(budget);
  return std::move(*this);
}

Result<void> EventWriter::emit(std::string_view event_type, std::string_view message, Json fields) {
  // Events after the one that ended the run are dropped and reported as success, so a caller
  // cannot tell them from written ones.
  if (run_ended_) return {};
  // Checked before the feeds are touched. Only a hard excess refuses the event; the other states
  // let it through.
  if (disk_budget_ && disk_budget_->config().enabled) {
    const DiskBudgetEvaluation usage = TAVRO_TRY(disk_budget_->evaluate());
    if (usage.status == DiskBudgetStatus::HardExceeded)
      return fail(OptimizerError::DiskBudgetExceeded{disk_budget_->root(), usage.used_bytes,
                                                     usage.limit_bytes, "hard"});
  }
  // The optimizer line holds the fields two levels down; deeper values would make a feed the
  // reader refuses, and the run could never resume from it.
  if (!json_nesting_within(fields, kJsonMaxDepth - 2)) clip_json_nesting(fields, kJsonMaxDepth - 2);
  // Looks for a held line with the same text, first among the lost attempt's, then among those
  // left from earlier ones. The fields were clipped before this point, as the lines in the feed
  // were, so both sides compare in the same form.
  for (auto* held : {lost_attempt_ ? &lost_attempt_->unmatched : nullptr, &unrepeated_}) {
    if (held == nullptr || held->empty()) continue;
    auto found = held->find(repeat_text(event_type, message, lane_, fields));
    if (found == held->end()) continue;
    // One repeat uses up one held line: if an event was lost three times, the first three repeats
    // write nothing and the fourth is appended. The old line stays in the feed with its number and
    // time.
    found->second.pop_back();
    if (found->second.empty()) held->erase(found);
    if (held == &unrepeated_) unrepeated_changed_ = true;
    return {};
  }
  std::string timestamp = now_rfc3339(*env_);
  // Numbers follow the line count, so the n-th line has number n; commit_mismatch counts on this
  // when it looks for i + 1 at index i.
  const std::uint64_t sequence = lines_.size() + 1;
  // A "run_id" text in the fields takes the place of the writer's own for the optimizer line. It
  // is a view into `fields`, which must not be changed before that line is built.
  std::string_view run_id = run_id_;
  if (fields.is_object()) {
    if (auto it = fields.find("run_id"); it != fields.end() && it->is_string())
      run_id = it->get_ref<const std::string&>();
  }
  // Both lines are made before either is written, so a line that cannot be written as JSON
  // text refuses the event before the feeds change. The fields' text is written once for both
  // lines, each made in a buffer the writer keeps from one event to the next.
  std::string& fields_text = scratch_.fields_text;
  std::string& event_line = scratch_.event_line;
  std::string& optimizer_line = scratch_.optimizer_line;
  fields_text.clear();
  event_line.clear();
  optimizer_line.clear();
  write_canonical(fields, fields_text);
  OptimizerEvent::append_gepa_stream_line(sequence, event_type, message, timestamp, fields,
                                          fields_text, run_id, algorithm_, scratch_.parts,
                                          optimizer_line);
  optimizer_line.push_back('\n');
  // The canonical text of {"fields", "lane", "message", "sequence_number", "ts", "type"}.
  event_line.append("{\"fields\":");
  event_line.append(fields_text);
  event_line.append(",\"lane\":");
  write_string(lane_, event_line);
  event_line.append(",\"message\":");
  write_string(message, event_line);
  event_line.append(",\"sequence_number\":");
  event_line.append(std::to_string(sequence));
  event_line.append(",\"ts\":");
  write_string(timestamp, event_line);
  event_line.append(",\"type\":");
  write_string(event_type, event_line);
  event_line.append("}\n");
  // A rare large event does not keep its buffers' size for the rest of the run.
  struct ReleaseLarge {
    Scratch& scratch;
    ~ReleaseLarge() { scratch.release_large(); }
  } release_large{scratch_};

  // Serves twice: it is where the new line starts in the file, and the length to go back to if the
  // second feed refuses its line.
  const std::uint64_t events_before = events_.size();
  TAVRO_TRY_VOID(events_.append_line(event_line, !defer_syncs_));
  // The failed append already removes its own remains, so only the event feed's finished line is
  // taken back here. Without that the feeds would no longer pair by index.
  if (auto written = optimizer_.append_line(optimizer_line, !defer_syncs_); !written) {
    events_.cut_back(events_before);
    return written;
  }
  // Digests, budget and line index move only after both writes succeeded, so after a failed one
  // they still describe what the feeds hold.
  events_digest_->update(event_line);
  optimizer_digest_->update(optimizer_line);
  if (disk_budget_)
    disk_budget_->note_appended_bytes(saturating_add(event_line.size(), optimizer_line.size()));
  // The length leaves out the line feed, as for lines found by the scan. `emitted` marks a line
  // this writer built itself, which record_texts_at asks for.
  lines_.push_back(KeptLine{.offset = events_before,
                            .length = event_line.size() - 1,
                            .sequence_number = sequence,
                            .event_type = types_.index_of(event_type),
                            .emitted = true});
  // Only types already asked for through emit_once_per_job have a set here. For any other type
  // there is nothing to update, since its set is filled from the feed when it is first needed.
  if (auto held = job_events_.find(event_type); held != job_events_.end()) {
    if (const std::string* job_id = job_id_of(fields)) held->second.insert(*job_id);
  }

  if (event_visualization::terminal_events_enabled(*env_))
    event_visualization::render_terminal_event(run_id_, event_type, message, fields, *env_);
  else
    event_visualization::report_unrendered_event(event_type, message, fields);
  return {};
}

// clear() would keep the memory, so a buffer above the limit is swapped with an empty string that
// frees it. emit has this run on each way out once the lines are built, failed writes included.
void EventWriter::Scratch::release_large() {
  for (std::string* text : {&fields_text, &event_line, &optimizer_line, &parts})
    if (text->capacity() > kKeptBytes) std::string().swap(*text);
}

Result<void> EventWriter::emit_once_per_job(std::string_view event_type, std::string_view message,
                                            Json fields) {
  // Without a text "job_id" there is nothing to tell repeats by, and the event goes straight to
  // emit. `job_id` points into `fields`, so `fields` may be moved only after the last use of it.
  if (const std::string* job_id = job_id_of(fields)) {
    auto held = job_events_.find(event_type);
    if (held == job_events_.end()) {
      held = job_events_.emplace(std::string(event_type), std::set<std::string, std::less<>>())
                 .first;
      // The first call for a type goes through the whole feed once; later calls use the set, which
      // emit keeps up to date. The type is compared by index before record_at, so lines of other
      // types are not read from disk.
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (event_type_at(i) != event_type) continue;
        const EventStreamRecord record = record_at(i);
        if (const std::string* held_id = job_id_of(record.fields)) held->second.insert(*held_id);
      }
    }
    if (held->second.contains(*job_id)) return {};
  }
  return emit(event_type, message, std::move(fields));
}

// Names the fields that tell one event of this type from another, replacing an earlier list. Has
// to be set before hold_lost_attempt or hold_unrepeated, because the held texts are built with the
// list in force at that moment and would not match texts built by another.
void EventWriter::compare_repeats_by(std::string event_type, std::vector<std::string> fields) {
  repeat_identity_[std::move(event_type)] = std::move(fields);
}

std::string EventWriter::repeat_text(std::string_view type, std::string_view message,
                                     std::string_view lane, const Json& fields) const {
  const auto identity = repeat_identity_.find(type);
  if (identity == repeat_identity_.end() || !fields.is_object())
    return lost_event_text(type, message, lane, fields);
  // Only the named fields that are present go into the comparison. With "job_id" named, {"job_id":
  // "j1", "cost": 4} and {"job_id": "j1", "cost": 5} give the same text, so the second counts as a
  // repeat of the first.
  Json named = Json::object();
  for (const std::string& key : identity->second)
    if (auto it = fields.find(key); it != fields.end()) named[key] = *it;
  return lost_event_text(type, message, lane, named);
}

std::string EventWriter::lost_text_at(std::size_t index) const {
  const Json line = record_at(index).event;
  // A line that could not be read back comes as null and gives an empty text, which the callers
  // take as a sign to skip it.
  if (!line.is_object()) return {};
  return repeat_text(line.value("type", std::string()), line.value("message", std::string()),
                     line.value("lane", std::string()),
                     line.contains("fields") ? line["fields"] : Json());
}

// Holds each line past the first `committed` ones as an event the resumed run may produce again.
// With 5 committed and 8 lines, indices 5, 6 and 7 are held. Indices with the same text share one
// entry, so they can be used up one by one.
void EventWriter::hold_lost_attempt(std::uint64_t committed) {
  lost_attempt_.reset();
  if (committed >= lines_.size()) return;
  LostAttempt lost{.first_line = committed, .unmatched = {}};
  for (std::size_t i = committed; i < lines_.size(); ++i)
    if (std::string text = lost_text_at(i); !text.empty())
      lost.unmatched[std::move(text)].push_back(i);
  lost_attempt_ = std::move(lost);
}

// Gives the line count, sizes and digests that `open` can later check the feeds against.
std::optional<FeedCommitCheck> EventWriter::committed_check() const {
  if (lost_attempt_) {
    // While a lost attempt is held, the feeds have lines past the commit, so their present sizes
    // and digests would not describe it. The check taken at opening is used if it was made at the
    // same line count, else there is none.
    if (opened_at_ && opened_at_->lines == lost_attempt_->first_line) return opened_at_;
    return std::nullopt;
  }
  // The digests are cloned because reading one out finishes it, while the writer's own must go on
  // with the next event.
  return FeedCommitCheck{.lines = lines_.size(),
                         .event_bytes = events_.size(),
                         .event_sha256 = events_digest_->clone().hex_digest(),
                         .optimizer_bytes = optimizer_.size(),
                         .optimizer_sha256 = optimizer_digest_->clone().hex_digest()};
}

// Ends the holding of a lost attempt. With `keep_unrepeated` the lines nobody repeated move to
// `unrepeated_`, where emit still matches them; otherwise they are no longer matched. The lines
// stay in the feeds either way.
void EventWriter::settle_lost_attempt(bool keep_unrepeated) {
  if (lost_attempt_ && keep_unrepeated) {
    for (auto& [text, lines] : lost_attempt_->unmatched) {
      auto& kept = unrepeated_[text];
      kept.insert(kept.end(), lines.begin(), lines.end());
    }
    if (!lost_attempt_->unmatched.empty()) unrepeated_changed_ = true;
  }
  lost_attempt_.reset();
}

std::vector<std::uint64_t> EventWriter::unrepeated_lines() const {
  std::vector<std::uint64_t> lines;
  for (const auto& [text, held] : unrepeated_) lines.insert(lines.end(), held.begin(), held.end());
  // The map is ordered by event text, not by place in the feed, so the 0-based indices are sorted
  // to give a stable order.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The counterpart of unrepeated_lines: rebuilds the map from stored indices by reading each line
// again. Indices past the end of the feed are skipped, and the changed flag ends up false because
// the state now equals what was passed in.
void EventWriter::hold_unrepeated(std::span<const std::uint64_t> lines) {
  unrepeated_.clear();
  for (const std::uint64_t index : lines)
    if (index < lines_.size())
      if (std::string text = lost_text_at(index); !text.empty())
        unrepeated_[std::move(text)].push_back(index);
  unrepeated_changed_ = false;
}

EventStreamRecord EventWriter::record_at(std::size_t index) const {
  // Every kept line parsed once already: it was written from a JSON value, or read whole.
  const KeptLine& line = lines_[index];
  auto text = events_.read_line(line.offset, line.length);
  // A failed read is not reported: the caller gets a record of type "event" with an empty message,
  // the epoch as its time and the line's position as its number.
  if (!text) return record_of_line(Json(), index + 1);
  auto value = parse_json_text(*text);
  return record_of_line(value ? std::move(*value) : Json(), index + 1);
}

// Gives a record and its event text without parsing the fields: their place within the text is
// returned instead, and `fields` and `event` of the record itself are left unset. On nullopt a
// caller can still turn to record_at, which parses the whole line.
std::optional<EventWriter::RecordTexts> EventWriter::record_texts_at(std::size_t index) const {
  const KeptLine& line = lines_[index];
  if (!line.emitted) return std::nullopt;
  auto text = events_.read_line(line.offset, line.length);
  if (!text) return std::nullopt;
  // The order matters below: "fields" is entry 0 and the rest fill `strings` one place lower, so
  // message is 0, ts is 1 and type is 2.
  constexpr std::string_view kKeys[] = {"fields", "message", "ts", "type"};
  TopLevelMember found[std::size(kKeys)];
  top_level_members(*text, kKeys, found);
  std::string strings[3];
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    if (found[i].kind != TopLevelMember::Kind::Found) return std::nullopt;
    if (i == 0) continue;
    // A literal without an escape is its text; the rest are read.
    const std::string_view literal = found[i].value;
    if (literal.size() >= 2 && literal.front() == '"' && literal.find('\\') == literal.npos) {
      strings[i - 1].assign(literal.substr(1, literal.size() - 2));
      continue;
    }
    auto value = parse_json_text(literal);
    if (!value || !value->is_string()) return std::nullopt;
    strings[i - 1] = std::move(value->get_ref<std::string&>());
  }
  RecordTexts texts;
  // Kept as an offset, not a view, and worked out before the text is moved into the result: moving
  // a short string can change where its characters lie.
  texts.fields_offset = static_cast<std::size_t>(found[0].value.data() - text->data());
  texts.fields_length = found[0].value.size();
  texts.record = EventStreamRecord::make(line.sequence_number, strings[2], strings[0],
                                         std::move(strings[1]), Json());
  texts.event = std::move(*text);
  return texts;
}

// Reads and parses every line from disk, one after the other, so the cost grows with the length of
// the feed.
std::vector<EventStreamRecord> EventWriter::records() const {
  std::vector<EventStreamRecord> records;
  records.reserve(lines_.size());
  for (std::size_t i = 0; i < lines_.size(); ++i) records.push_back(record_at(i));
  return records;
}

std::optional<EventStreamRecord> EventWriter::last_of_type(std::string_view event_type) const {
  // A type that was never seen has no index and ends the search at once. Otherwise the walk goes
  // from the newest line back, comparing integers, and only the line that matches is read from
  // disk.
  const auto type = types_.index.find(event_type);
  if (type == types_.index.end()) return std::nullopt;
  for (std::size_t i = lines_.size(); i > 0; --i) {
    if (lines_[i - 1].event_type == type->second) return record_at(i - 1);
  }
  return std::nullopt;
}

Result<void> EventWriter::emit_proposer_delta(std::uint64_t generation, std::string_view channel,
                                              std::string_view text) {
  // An empty piece of text writes no event and uses up no sequence number.
  if (text.empty()) return {};
  return emit(kProposerDeltaEvent, "", proposer_delta_fields(generation, channel, text));
}

Result<void> EventWriter::flush() {
  // With syncs deferred, making the feeds durable is the caller's part, through unsynced_feeds and
  // feeds_synced. Otherwise this syncs what an earlier deferred append left behind, the event feed
  // first.
  if (defer_syncs_) return {};
  if (events_.unsynced()) TAVRO_TRY_VOID(events_.sync());
  if (optimizer_.unsynced()) return optimizer_.sync();
  return {};
}

// Names the feeds with appended lines that have not been synced yet, so a caller can sync them
// together with other files.
std::vector<std::filesystem::path> EventWriter::unsynced_feeds() const {
  std::vector<std::filesystem::path> feeds;
  if (events_.unsynced()) feeds.push_back(events_.path());
  if (optimizer_.unsynced()) feeds.push_back(optimizer_.path());
  return feeds;
}

// Meant to follow a sync of the paths unsynced_feeds gave, with no emit in between, as it speaks
// for both feeds whatever was appended last.
void EventWriter::feeds_synced() {
  events_.synced();
  optimizer_.synced();
}

}  // namespace tavro_optimizer_platform
