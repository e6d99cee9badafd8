/*
 * Turns the bytes of one connection into a request: a head of request line and headers, then a
 * body whose length the head announces. Reads go through one BufferedReader, which refills only
 * when its buffer is used up, so bytes past the head stay there for the body or a later reader.
 * HeadScanner applies the same end-of-head rule to bytes pushed in from outside, without parsing
 * them. The head must be read first, because the Content-Length that sizes the body is among its
 * headers. The functions at the end split the request target and work on text alone.
 */
#include "tavro_gepa_service/http/http_request.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_gepa_service {

using platform::OptimizerError;
using platform::Result;

// The lookup does no case folding: names are stored lower-cased, so asking for "Content-Length"
// finds nothing. The view points into the map and lasts only while that entry is unchanged.
std::optional<std::string_view> HttpRequest::header(std::string_view lower_name) const {
  auto found = headers.find(std::string(lower_name));
  if (found == headers.end()) return std::nullopt;
  return std::string_view(found->second);
}

// Overwrites the buffer from its start, so it may be called only when begin_ == end_; unread bytes
// would be lost otherwise. Both indexes are cleared before the read, so a failed read leaves an
// empty buffer and not stale bytes.
Result<bool> BufferedReader::fill() {
  begin_ = 0;
  end_ = 0;
  const std::size_t got = TAVRO_TRY(source_.read_some(std::span<char>(buffer_, kCapacity)));
  end_ = got;
  return got > 0;
}

Result<std::size_t> BufferedReader::read_line(std::string& line, std::size_t max_bytes) {
  std::size_t appended = 0;
  while (true) {
    // The end of the stream is no error here: a last line without '\n' is returned as it stands,
    // and 0 means nothing was left.
    if (begin_ == end_ && !TAVRO_TRY(fill())) return appended;
    const char* start = buffer_ + begin_;
    const std::size_t available = end_ - begin_;
    const void* newline = std::memchr(start, '\n', available);
    const std::size_t take =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1
                : available;
    // Checked before the append, so `line` never exceeds the bound. The '\n' counts: with
    // max_bytes 10, nine characters and a '\n' pass, ten and a '\n' fail.
    if (appended + take > max_bytes)
      return platform::fail(OptimizerError::io("", std::make_error_code(std::errc::message_size)));
    line.append(start, take);
    begin_ += take;
    appended += take;
    if (newline) return appended;
  }
}

// A count of 0 returns without touching the source, so a request with no body never waits for one.
// After a failure `out` keeps the bytes that did arrive.
Result<void> BufferedReader::read_exact(std::uint64_t count, std::string& out) {
  while (count > 0) {
    if (begin_ == end_ && !TAVRO_TRY(fill()))
      return platform::fail(OptimizerError::io("", std::make_error_code(std::errc::io_error)));
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>(count, static_cast<std::uint64_t>(end_ - begin_)));
    out.append(buffer_ + begin_, take);
    begin_ += take;
    count -= take;
  }
  return {};
}

// May give fewer bytes than asked although more will follow, since buffered bytes are handed out
// before the source is read again. An empty `out` also returns 0, which is then not a sign of the
// end.
Result<std::size_t> BufferedReader::read_some(std::span<char> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    // A large read skips the buffer, as a plain read would.
    if (out.size() >= kCapacity) return source_.read_some(out);
    if (!TAVRO_TRY(fill())) return 0;
  }
  const std::size_t take = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_ + begin_, take);
  begin_ += take;
  return take;
}

HeadScanner::State HeadScanner::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (state_ != State::Partial) break;
    // The count includes the current byte, so a head of exactly max_head_bytes_ still completes
    // and one byte more is TooLarge.
    if (++seen_ > max_head_bytes_) {
      state_ = State::TooLarge;
      break;
    }
    // For "GET / HTTP/1.1\r\n\r\n", 'G' clears line_blank_, the first '\n' sets it again, the
    // second '\r' leaves it alone and the second '\n' completes the head with seen_ at 18.
    if (c == '\n') {
      if (line_blank_) state_ = State::Complete;
      line_blank_ = true;
    } else if (c != '\r') {
      line_blank_ = false;
    }
  }
  return state_;
}

namespace {

// The same error re-labelled with the step of the request it stopped.
OptimizerError at_step(const OptimizerError& error, const char* step) {
  // BufferedReader's own errors carry an empty label, which is filled in here; errors that are not
  // Io pass through unchanged.
  if (const auto* io = error.get_if<OptimizerError::Io>())
    return OptimizerError::io(step, io->source);
  return error;
}

OptimizerError not_utf8(const char* step) {
  return OptimizerError::io(step, std::make_error_code(std::errc::illegal_byte_sequence));
}

// The first two tokens of the line split at runs of Unicode white space (missing ones empty).
// The line is valid UTF-8 here.
std::pair<std::string, std::string> first_two_tokens(std::string_view line) {
  // "GET /runs?x=1 HTTP/1.1" gives "GET" and "/runs?x=1"; the version is never looked at. blank_at
  // sets `length` before the loops add it, so `pos` moves by whole code points.
  std::string tokens[2];
  std::size_t pos = 0;
  auto blank_at = [&](std::size_t at, std::size_t& length) {
    const platform::Utf8Decoded decoded = platform::decode_utf8(line, at);
    length = decoded.length;
    return platform::is_white_space(decoded.code_point);
  };
  for (auto& token : tokens) {
    std::size_t length = 0;
    while (pos < line.size() && blank_at(pos, length)) pos += length;
    const std::size_t start = pos;
    while (pos < line.size() && !blank_at(pos, length)) pos += length;
    token.assign(line.substr(start, pos - start));
  }
  return {std::move(tokens[0]), std::move(tokens[1])};
}

}  // namespace

Result<HttpRequest> read_request_head(BufferedReader& reader, const RequestLimits& limits) {
  std::string line;
  auto read = reader.read_line(line, limits.max_head_bytes);
  if (!read) return platform::fail(at_step(read.error(), "gepa service request"));
  // Must come before the split into tokens, which decodes the line as valid UTF-8.
  if (!platform::is_valid_utf8(line)) return platform::fail(not_utf8("gepa service request"));
  std::size_t head_bytes = *read;

  HttpRequest request;
  auto [method, path] = first_two_tokens(line);
  // A stream that ends before its first byte also lands here, as an empty line has no tokens.
  if (method.empty() || path.empty())
    return platform::fail(OptimizerError::config("malformed HTTP request line"));
  request.method = std::move(method);
  request.path = std::move(path);

  while (true) {
    line.clear();
    // The request line and all headers share one budget. The subtraction cannot wrap, because each
    // read_line returns at most the budget it was given.
    auto got = reader.read_line(line, limits.max_head_bytes - head_bytes);
    if (!got) return platform::fail(at_step(got.error(), "gepa service headers"));
    head_bytes += *got;
    if (!platform::is_valid_utf8(line)) return platform::fail(not_utf8("gepa service headers"));
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    // Also true at the end of the stream, where nothing was appended to the cleared line.
    if (text.empty()) break;
    const std::size_t colon = text.find(':');
    // A line without a colon is skipped, not refused, but its bytes have already counted against
    // the limit.
    if (colon == std::string_view::npos) continue;
    // Only the first colon splits, so "Host: localhost:8080" is stored as "host" with the value
    // "localhost:8080".
    std::string name = platform::ascii_lower(platform::trim_white_space(text.substr(0, colon)));
    request.headers[std::move(name)] =
        std::string(platform::trim_white_space(text.substr(colon + 1)));
  }

  return request;
}

std::uint64_t request_body_length(const HttpRequest& request) {
  const auto length = request.header("content-length");
  return length ? parse_content_length(*length) : 0;
}

Result<void> read_request_body(BufferedReader& reader, std::uint64_t length, HttpRequest& request) {
  auto body = reader.read_exact(length, request.body);
  if (!body) return platform::fail(at_step(body.error(), "gepa service body"));
  return {};
}

Result<ReadRequest> read_http_request(BufferedReader& reader, const RequestLimits& limits) {
  ReadRequest out{TAVRO_TRY(read_request_head(reader, limits)), std::nullopt};
  const std::uint64_t length = request_body_length(out.request);
  // Judged before any body byte is read, so an oversized announcement costs no memory; a length
  // equal to the limit is still read.
  if (length > limits.max_body_bytes) {
    out.refused_body_length = length;
    return out;
  }
  TAVRO_TRY_VOID(read_request_body(reader, length, out.request));
  return out;
}

std::uint64_t parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551615 the last step compares
    // 1844674407370955161 with the same number and passes; with a final 6 the right side drops by
    // one and the result is 0.
    if (number > (UINT64_MAX - digit) / 10) return 0;
    number = number * 10 + digit;
  }
  return number;
}

// "/runs?a=1&&b&a=2" gives the route "/runs" and the query a=2 and b="": the empty piece is
// dropped and the later `a` wins. Only the first '=' of a piece splits it, so "k=a=b" has the
// value "a=b".
PathAndQuery split_path_query(std::string_view target) {
  PathAndQuery out;
  const std::size_t mark = target.find('?');
  out.route_path = std::string(target.substr(0, mark));
  if (mark == std::string_view::npos) return out;
  std::string_view rest = target.substr(mark + 1);
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      std::string key(piece.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
      out.query.insert_or_assign(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::vector<std::string> path_segments(std::string_view route_path) {
  std::vector<std::string> segments;
  std::size_t pos = 0;
  // `pos` may equal the size after a trailing '/', but never passes it, which keeps substr in
  // range. "/runs//7/" gives "runs" and "7".
  while (pos <= route_path.size()) {
    const std::size_t slash = route_path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? route_path.size() : slash;
    if (end > pos) segments.emplace_back(route_path.substr(pos, end - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return segments;
}

}  // namespace tavro_gepa_service
