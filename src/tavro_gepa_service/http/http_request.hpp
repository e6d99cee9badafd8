// Service layer `http`, the bottom one: the wire of the service (the request reader, the response
// writer with the error envelope, the sockets, the WebSocket frames). It uses only the platform's
// foundations and its WebSocket frame codec, knows nothing of runs, and every service folder may
// use it.
//
// The request side of the service's HTTP/1.1: one request per connection, read through one
// buffered reader, with no keep-alive, no chunked bodies and no percent-decoding.
//
// The reader depends on nothing but a byte source, so the fuzz target drives it over plain
// bytes and the WebSocket layer keeps reading from the same buffer after the head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;

// One parsed request. `path` is the request target as sent (path and query together); header
// names are lower-cased and a repeated name keeps its last value.
struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;

  // The header's value, or none.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// Where the reader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most `out.size()` bytes; 0 only at the end of the stream. A
  // time-out or a failed read is an error.
  virtual platform::Result<std::size_t> read_some(std::span<char> out) = 0;
};

// The 8192-byte buffered reader every read of a connection goes through.
class BufferedReader {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit BufferedReader(ByteSource& source) : source_(source) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Appends to `line` the bytes up to and including the next '\n', or up to the end of the
  // stream. More than `max_bytes` without a '\n' fails with EMSGSIZE, so a head never grows
  // without bound. Returns the number of bytes appended (0 at the end of the stream).
  platform::Result<std::size_t> read_line(std::string& line, std::size_t max_bytes);
  // Appends exactly `count` bytes to `out`, growing it as the bytes arrive (never by `count` at
  // once). The end of the stream before `count` bytes fails with EIO.
  platform::Result<void> read_exact(std::uint64_t count, std::string& out);
  // Up to `out.size()` bytes, from the buffer first; 0 at the end of the stream.
  platform::Result<std::size_t> read_some(std::span<char> out);
  // Bytes already read from the source and not yet consumed.
  std::string_view buffered() const { return {buffer_ + begin_, end_ - begin_}; }

 private:
  platform::Result<bool> fill();

  ByteSource& source_;
  char buffer_[kCapacity];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Bounds on what one request may make the service hold.
struct RequestLimits {
  // The request line and the header lines together, line ends included.
  std::size_t max_head_bytes = 64 * 1024;
  std::uint64_t max_body_bytes = 16 * 1024 * 1024;
};

// Finds where a request head ends in bytes that arrive in pieces, by the same rules as
// `read_request_head`: the head is the request line and every line after it up to a blank one
// (a line of nothing but '\r' before its '\n'); a blank request line ends it too, as the reader
// refuses it as soon as it is read. No byte is kept, so a connection whose head is still coming
// costs its buffer and these few counters.
class HeadScanner {
 public:
  enum class State { Partial, Complete, TooLarge };

  explicit HeadScanner(std::size_t max_head_bytes) : max_head_bytes_(max_head_bytes) {}

  // Takes the next bytes of the connection. Once the state is not `Partial`, further bytes
  // change nothing.
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // With `Complete`, the bytes of the head, its final line end included.
  std::size_t head_size() const { return seen_; }

 private:
  std::size_t max_head_bytes_;
  std::size_t seen_ = 0;
  bool line_blank_ = true;
  State state_ = State::Partial;
};

// Reads the request line and the headers up to a blank line or the end of the stream. An error
// means the connection is closed without an answer: `Io` "gepa service request" or "gepa
// service headers" (a line that is not UTF-8, a head over the limit and a time-out count as
// read errors), or the configuration error "malformed HTTP request line".
platform::Result<HttpRequest> read_request_head(BufferedReader& reader,
                                                const RequestLimits& limits = {});
// The announced body length (Content-Length, see `parse_content_length`; 0 without one).
std::uint64_t request_body_length(const HttpRequest& request);
// Reads exactly `length` body bytes into `request.body`; `Io` "gepa service body" when the
// stream fails or ends first.
platform::Result<void> read_request_body(BufferedReader& reader, std::uint64_t length,
                                         HttpRequest& request);

// What reading a whole request gave when the connection is to be answered.
struct ReadRequest {
  HttpRequest request;
  // Set to the announced length when it is over the body limit: the body was not read.
  std::optional<std::uint64_t> refused_body_length;
};

// The head, then the body unless it is over the limit.
platform::Result<ReadRequest> read_http_request(BufferedReader& reader,
                                                const RequestLimits& limits = {});

// The value of a Content-Length header: decimal digits with an optional leading '+'; anything
// else (empty, a sign alone, other characters, overflow of 64 bits) reads as 0.
std::uint64_t parse_content_length(std::string_view value);

// Query keys and values as sent; a repeated key keeps its last value.
using QueryMap = std::map<std::string, std::string>;

struct PathAndQuery {
  std::string route_path;  // the target up to the first '?'
  QueryMap query;
};

PathAndQuery split_path_query(std::string_view target);
// The route path without leading and trailing '/', split at each '/', empty segments dropped.
std::vector<std::string> path_segments(std::string_view route_path);

}  // namespace tavro_gepa_service
