/*
 * Turns receipts and events into JSON text and back, and moves workspace JSON files between disk
 * and the map a receipt carries. Receipts are replaced whole and come back through a UTF-8 check
 * followed by a strict parse; events are appended line by line, and the log is searched backwards
 * from its end for the last id. Capture and restore put each workspace path through the same
 * check, then split it into a directory opened beneath the workspace and a file name used relative
 * to that directory. No state is kept between calls.
 */
#include "tavro_optimizer_platform/agent_runtime/nano_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform::agent_runtime::nano {

namespace fs = std::filesystem;

namespace {

// Spelled-out ASCII ranges keep the result independent of the locale, and bytes from 0x80 up match
// none of them.
bool is_component_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// The segments of an accepted artifact path that name something: empty and "." ones dropped.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // `<=` lets a trailing "/" yield one last empty segment; the loop ends once `start` is one past
  // the size. "a//b/./c" gives a, b, c.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") out.push_back(segment);
    start = end + 1;
  }
  return out;
}

// The directory part and the file name of an accepted artifact path.
std::pair<fs::path, fs::path> split_artifact_path(std::string_view path) {
  const auto segments = path_segments(path);
  fs::path dir;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) dir /= std::string(segments[i]);
  // An accepted path starts with a segment that is neither empty nor ".", so `segments` has an
  // entry for it. "a/b/c.json" gives "a/b" and "c.json"; "c.json" gives an empty directory.
  return {dir, fs::path(std::string(segments.empty() ? path : segments.back()))};
}

OptimizerError not_utf8(const fs::path& path) {
  return OptimizerError::io(path, std::make_error_code(std::errc::illegal_byte_sequence));
}

// The strictness comes from `T` itself: its `kRecordOptions` reject unknown keys and its
// `required()` fields must be present.
template <typename T>
Result<T> decode_strict(std::string_view text) {
  return record::from_json_text<T>(text);
}

}  // namespace

NanoCodexRecordedOutcome NanoCodexRecordedOutcome::from_live(const AgentTurnOutcome& outcome) {
  // Designated initializers must follow declaration order, and a member left out silently takes
  // its default, so a field added to the record has to be added here and in `to_outcome` too.
  return NanoCodexRecordedOutcome{.thread_id = outcome.thread_id,
                                  .turn_id = outcome.turn_id,
                                  .thread_response = outcome.thread_response,
                                  .final_turn = outcome.final_turn,
                                  .usage = outcome.usage,
                                  .sent_messages = outcome.sent_messages,
                                  .received_messages = outcome.received_messages,
                                  .shutdown_warning = outcome.shutdown_warning};
}

AgentTurnOutcome NanoCodexRecordedOutcome::to_outcome() const {
  return AgentTurnOutcome{.thread_id = thread_id,
                          .turn_id = turn_id,
                          .supervisor_receipt = std::nullopt,
                          .thread_response = thread_response,
                          .final_turn = final_turn,
                          .usage = usage,
                          .sent_messages = sent_messages,
                          .received_messages = received_messages,
                          .shutdown_warning = shutdown_warning};
}

// Different inputs can give the same result: "a/b" and "a:b" both become "a_b".
std::string sanitize_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_component_char(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // One "_" per character, however many bytes it takes.
    std::size_t length = 1;
    // The lead byte tells how long the UTF-8 character claims to be; a stray continuation byte
    // (0x80 to 0xBF) keeps length 1 and gets its own "_".
    if (c >= 0xF0)
      length = 4;
    else if (c >= 0xE0)
      length = 3;
    else if (c >= 0xC0)
      length = 2;
    std::size_t taken = 1;
    // Stops at the first byte that is not a continuation, so a cut character does not swallow its
    // neighbour: E2 82 followed by "A" gives "_A".
    while (taken < length && i + taken < text.size() &&
           (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80)
      ++taken;
    i += taken;
  }
  return out;
}

// Segments are compared whole, so "a..b" passes while "a/../b" is refused. "./a" is refused but
// "a/./b" passes, and `path_segments` later drops the inner ".".
bool artifact_path_allowed(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") return false;
    if (first && segment == ".") return false;
    first = false;
    start = end + 1;
  }
  return true;
}

OptimizerError artifact_path_error(std::string_view path) {
  return OptimizerError::Config{
      "zovu-Dizur replay artifact path must be a non-empty relative path without traversal: " +
      std::string(path)};
}

std::string receipt_text(const NanoCodexTurnReceipt& receipt) {
  std::string out = record::to_ordered_pretty_text(receipt);
  out.push_back('\n');
  return out;
}

// JSON escapes line feeds inside strings, so the one added here is the only one in the line;
// `read_events_tail` relies on it to tell a whole line from a cut one.
std::string event_line(const NanoCodexEvent& event) {
  std::string out = record::to_ordered_text(event);
  out.push_back('\n');
  return out;
}

Result<NanoCodexTurnReceipt> parse_receipt(std::string_view text) {
  return decode_strict<NanoCodexTurnReceipt>(text);
}

Result<NanoCodexEvent> parse_event_line(std::string_view line) {
  return decode_strict<NanoCodexEvent>(line);
}

Result<void> write_json(const fs::path& path, const NanoCodexTurnReceipt& receipt) {
  return write_file_atomic(path, receipt_text(receipt));
}

Result<void> write_json(const fs::path& path, const Json& value) {
  return write_file_atomic(path, write_pretty(value));
}

namespace {
// Checking before the parse makes bad bytes an `Io` error that names the file rather than a `Json`
// error.
Result<std::string> read_utf8(const fs::path& path) {
  std::string text = TAVRO_TRY(read_file(path));
  if (!is_valid_utf8(text)) return fail(not_utf8(path));
  return text;
}
}  // namespace

Result<NanoCodexTurnReceipt> read_receipt(const fs::path& path) {
  const std::string text = TAVRO_TRY(read_utf8(path));
  return parse_receipt(text);
}

Result<Json> read_json(const fs::path& path) {
  const std::string text = TAVRO_TRY(read_utf8(path));
  return parse_json(text);
}

// Does not look at how the file ends: after a cut line the new event would continue that same
// line, which is what `ends_whole` lets a caller find out beforehand.
Result<void> append_event_line(const fs::path& events_path, const NanoCodexEvent& event) {
  return append_synced(events_path, event_line(event), 0666);
}

Result<EventsTail> read_events_tail(const fs::path& events_path) {
  auto opened = open_file(events_path, OpenMode::Read);
  if (!opened) {
    // A log that does not exist yet counts as an empty one: no id, and `ends_whole` stays true.
    if (is_not_found(opened.error())) return EventsTail{};
    return fail(std::move(opened.error()));
  }
  const UniqueFd fd = std::move(*opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return fail(OptimizerError::io(events_path, std::error_code(errno, std::generic_category())));
  // Reads backwards in blocks until the last whole line is in `tail`.
  constexpr std::size_t kBlock = 64 * 1024;
  // Holds the file's bytes from `offset` on, less any empty lines already cut from its end.
  std::string tail;
  auto offset = static_cast<std::uint64_t>(info.st_size);
  EventsTail result;
  for (;;) {
    std::size_t end = tail.rfind('\n');
    // True only while `tail` still reaches the end of the file; after empty lines are cut off, the
    // answer found earlier stands.
    if (!tail.empty() && offset + tail.size() == static_cast<std::uint64_t>(info.st_size))
      result.ends_whole = tail.back() == '\n';
    if (end != std::string::npos) {
      // With `end` at 0, `end - 1` would wrap around and the search would find the same line feed
      // again.
      const std::size_t before = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
      // A line counts only when its start is known, from the line feed before it or the start of
      // the file. For "A\nB\nC", `end` is 3 and `before` is 1, so "B" is parsed and the unfinished
      // "C" is ignored. Otherwise another block is read.
      if (before != std::string::npos || offset == 0) {
        const std::size_t begin = before == std::string::npos ? 0 : before + 1;
        // A last whole line that does not parse fails the call; no earlier line is tried in its
        // place.
        if (end > begin) {
          const NanoCodexEvent event =
              TAVRO_TRY(parse_event_line(std::string_view(tail).substr(begin, end - begin)));
          result.last_event_id = event.event_id;
          return result;
        }
        // An empty line: look at the one before it.
        tail.resize(begin == 0 ? 0 : begin);
        if (tail.empty() && offset == 0) return result;
        continue;
      }
    } else if (offset == 0) {
      return result;  // no whole line at all
    }
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kBlock));
    offset -= step;
    std::string block(step, '\0');
    std::size_t got = 0;
    while (got < step) {
      const ssize_t n =
          ::pread(fd.get(), block.data() + got, step - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes means the file became shorter after `fstat`; it is reported as `EIO`, since
      // retrying would never fill the block.
      if (n <= 0) {
        return fail(OptimizerError::io(
            events_path, std::error_code(n < 0 ? errno : EIO, std::generic_category())));
      }
      got += static_cast<std::size_t>(n);
    }
    tail.insert(0, block);
  }
}

Result<std::map<std::string, Json>> capture_workspace_artifacts(
    const fs::path& workspace, const std::vector<std::string>& artifact_paths) {
  // Keys are path texts, so "a/b" and "a//b" make two entries for one file. The first failure ends
  // the capture without a partial map.
  std::map<std::string, Json> out;
  for (const std::string& path : artifact_paths) {
    if (!artifact_path_allowed(path)) return fail(artifact_path_error(path));
    const fs::path display = workspace / path;
    const auto [dir, name] = split_artifact_path(path);
    const UniqueFd dir_fd = TAVRO_TRY(open_directory_beneath(workspace, dir, false, display));
    const std::string text = TAVRO_TRY(read_file_at(dir_fd.get(), name, display));
    if (!is_valid_utf8(text)) return fail(not_utf8(display));
    out.insert_or_assign(to_valid_utf8(path), TAVRO_TRY(parse_json(text)));
  }
  return out;
}

Result<void> restore_workspace_artifacts(const fs::path& workspace,
                                         const std::map<std::string, Json>& artifacts) {
  for (const auto& [path, value] : artifacts) {
    // Checked again here because the map may come from a receipt read from disk. Paths are checked
    // one by one as they are written, so artifacts before a refused one are already in place.
    if (!artifact_path_allowed(path)) return fail(artifact_path_error(path));
    const fs::path display = workspace / path;
    const auto [dir, name] = split_artifact_path(path);
    const UniqueFd dir_fd = TAVRO_TRY(open_directory_beneath(workspace, dir, true, display));
    TAVRO_TRY_VOID(write_file_atomic_at(dir_fd.get(), name, write_pretty(value), display));
  }
  return {};
}

Result<NanoCodexTurnReceipt> record_manifest_validation(const fs::path& receipt_path,
                                                        std::uint64_t manifest_validation_ms) {
  // Reads, changes and rewrites the whole receipt, so a receipt must already exist at the path.
  // The changed receipt is returned only after it has been written.
  NanoCodexTurnReceipt receipt = TAVRO_TRY(read_receipt(receipt_path));
  receipt.latency.manifest_validation_ms = manifest_validation_ms;
  TAVRO_TRY_VOID(write_json(receipt_path, receipt));
  return receipt;
}

Json receipt_to_json(const NanoCodexTurnReceipt& receipt) { return record::to_json(receipt); }

}  // namespace tavro_optimizer_platform::agent_runtime::nano
