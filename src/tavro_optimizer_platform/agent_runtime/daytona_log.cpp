/*
 * Turns the raw command log into app-server messages and text lines in two stages.
 * LogStreamSplitter::feed separates the bytes into standard output and standard error by their
 * markers and repairs the text; take_stdout_items then cuts a buffer of standard output into
 * items. Both stages keep unfinished input for the next call, the splitter in its members and the
 * second stage in the caller's buffer. Pieces therefore have to be fed in log order, and the
 * buffer has to survive between calls.
 */
#include "tavro_optimizer_platform/agent_runtime/daytona_log.hpp"

#include <fmt/format.h>

#include <charconv>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace {

constexpr char kStdoutMarkerByte = '\x01';
constexpr char kStderrMarkerByte = '\x02';
constexpr std::string_view kContentLength = "content-length";

// How many bytes at the end of `text` start a UTF-8 sequence whose rest has not arrived.
std::size_t incomplete_utf8_tail(std::string_view text) {
  const std::size_t n = text.size();
  // Looks back at most three bytes, since a sequence has at most four and a cut one lacks at least
  // one. For a text ending in E2 82 the lead byte is found at back = 2 and wants 3, so 2 bytes are
  // held; for E2 82 AC it is found at back = 3 and nothing is held. Bytes that cannot start a
  // sequence give 0 and go on to the repair.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t want = 0;
    if (c >= 0xC2 && c <= 0xDF)
      want = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      want = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      want = 4;
    return want > back ? back : 0;
  }
  return 0;
}

std::string_view without_trailing_cr(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

struct HeaderBlock {
  std::size_t end = 0;  // where the terminator starts
  std::size_t terminator_size = 0;
};

// The earlier of the two terminators wins, so a blank line inside the body cannot be taken for the
// end of the headers. In "Content-Length: 2\r\n\r\n{}" the block ends at 17 and the body starts at
// 21.
std::optional<HeaderBlock> find_header_block(std::string_view text) {
  const std::size_t crlf = text.find("\r\n\r\n");
  const std::size_t lf = text.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf))
    return HeaderBlock{crlf, 4};
  return HeaderBlock{lf, 2};
}

struct ContentLength {
  bool found = false;
  std::uint64_t length = 0;
};

// Reads header lines up to the end of the block and skips those of another name or without a
// colon. If the header is repeated, the last value counts, though a bad earlier one has already
// failed the call.
Result<ContentLength> content_length_of(std::string_view block) {
  ContentLength out;
  while (!block.empty()) {
    const std::size_t nl = block.find('\n');
    std::string_view line = without_trailing_cr(block.substr(0, nl));
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_lower(trim_white_space(line.substr(0, colon))) != kContentLength) continue;
    std::string_view value = trim_white_space(line.substr(colon + 1));
    std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // from_chars stops at the first non-digit, so the end check is what rejects "12a". A leading
    // plus is accepted, but "+" alone leaves no digits and fails.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      const std::string reason = ec == std::errc::result_out_of_range
                                     ? "number too large to fit in target type"
                                     : (digits.empty() ? "cannot parse integer from empty string"
                                                       : "invalid digit found in string");
      return fail(OptimizerError::Proposer{fmt::format(
          "invalid daytona codex app-server Content-Length {}: {}", to_valid_utf8(value), reason)});
    }
    out.found = true;
    out.length = length;
  }
  return out;
}

// Whether `line` is a Content-Length header line (name in any letter case).
bool is_content_length_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  return ascii_lower(trim_white_space(line.substr(0, colon))) == kContentLength;
}

}  // namespace

void LogStreamSplitter::append(Stream stream, std::string_view bytes) {
  if (bytes.empty()) return;
  // Each stream has its own held tail, so a character of standard output cut by a run of standard
  // error is still joined correctly.
  std::string& held = stream == Stream::Stdout ? held_stdout_ : held_stderr_;
  std::string& out = stream == Stream::Stdout ? piece_.stdout_text : piece_.stderr_text;
  (stream == Stream::Stdout ? stdout_offset_ : stderr_offset_) += bytes.size();
  held.append(bytes);
  // Bytes are cut off before the repair, because to_valid_utf8 would otherwise treat the first
  // half of a character as invalid.
  const std::size_t keep = incomplete_utf8_tail(held);
  out += to_valid_utf8(std::string_view(held).substr(0, held.size() - keep));
  held.erase(0, held.size() - keep);
}

LogStreamSplitter::Piece LogStreamSplitter::feed(std::string_view bytes) {
  offset_ += bytes.size();
  // Marker bytes held from the last piece go in front of the new ones. The offset above grows by
  // the new bytes alone, since the held ones were counted when they first came.
  std::string joined = std::exchange(held_marker_, std::string());
  joined.append(bytes);
  const std::string_view text = joined;
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != kStdoutMarkerByte && c != kStderrMarkerByte) {
      ++i;
      continue;
    }
    const std::size_t left = text.size() - i;
    // Counts equal marker bytes from here, up to three. Three switch the stream; one or two
    // followed by something else are ordinary content and stay in the run.
    const std::size_t same =
        left >= 2 && text[i + 1] == c ? (left >= 3 && text[i + 2] == c ? 3 : 2) : 1;
    if (same == 3) {
      append(current_, text.substr(run_start, i - run_start));
      current_ = c == kStdoutMarkerByte ? Stream::Stdout : Stream::Stderr;
      i += 3;
      run_start = i;
    } else if (same == left) {
      // The log ends inside what may be a marker: wait for the next piece.
      append(current_, text.substr(run_start, i - run_start));
      held_marker_ = std::string(text.substr(i));
      run_start = i = text.size();
    } else {
      i += same;
    }
  }
  append(current_, text.substr(run_start, i - run_start));
  // Hands the collected text out and leaves an empty piece, so nothing is returned twice.
  return std::exchange(piece_, Piece{});
}

void emit_stdout_line(std::string_view line, std::vector<StdoutItem>& out) {
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return;
  if (trimmed.front() == '{') {
    // Text that starts with a brace but does not parse falls through and is kept as a line.
    if (auto value = parse_json_text(trimmed); value && value->is_object()) {
      out.push_back(StdoutItem{.is_message = true, .message = std::move(*value), .line = {}});
      return;
    }
  }
  out.push_back(StdoutItem{.is_message = false, .message = nullptr, .line = std::string(line)});
}

Result<void> take_stdout_items(std::string& buffer, std::vector<StdoutItem>& out) {
  std::size_t pos = 0;
  Result<void> result;
  for (;;) {
    while (pos < buffer.size() && (buffer[pos] == '\r' || buffer[pos] == '\n')) ++pos;
    if (pos == buffer.size()) break;
    const std::string_view rest = std::string_view(buffer).substr(pos);
    if (rest.front() == '{' || rest.front() == '[') {
      const std::size_t nl = rest.find('\n');
      // An unframed message counts as whole at its line feed, even if the JSON already looks
      // complete. Array lines take this way too and come out as text, since only objects become
      // messages.
      if (nl == std::string_view::npos) break;
      emit_stdout_line(without_trailing_cr(rest.substr(0, nl)), out);
      pos += nl + 1;
      continue;
    }
    const std::size_t first_end = rest.find('\n');
    if (first_end == std::string_view::npos) break;
    // A frame starts with its Content-Length line; any other line is a line of its own, so
    // a later header never swallows the lines before it.
    if (is_content_length_line(without_trailing_cr(rest.substr(0, first_end)))) {
      const auto block = find_header_block(rest);
      if (!block) break;
      auto length = content_length_of(rest.substr(0, block->end));
      const std::size_t body_start = block->end + block->terminator_size;
      if (!length) {
        // Skips the header block alone: without a length the extent of the body is unknown, so
        // what follows is read as new input by the next call.
        pos += body_start;
        result = fail(std::move(length.error()));
        break;
      }
      // pos still stands at the header, so the whole frame stays in the buffer and its headers are
      // read again once more bytes have come.
      if (rest.size() - body_start < length->length) break;
      const std::size_t body_size = static_cast<std::size_t>(length->length);
      auto value = parse_json(rest.substr(body_start, body_size));
      // Moves past the body before the parse result is looked at, so that a bad frame cannot fail
      // again on the next call.
      pos += body_start + body_size;
      if (!value) {
        result = fail(std::move(value.error()));
        break;
      }
      out.push_back(StdoutItem{.is_message = true, .message = std::move(*value), .line = {}});
      continue;
    }
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    emit_stdout_line(without_trailing_cr(rest.substr(0, nl)), out);
    pos += nl + 1;
  }
  // Reached from each exit of the loop, failures included, so consumed input is dropped whatever
  // the result.
  buffer.erase(0, pos);
  return result;
}

}  // namespace tavro_optimizer_platform::agent_runtime
