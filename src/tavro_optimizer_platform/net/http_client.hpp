// A small blocking HTTP/1.1 client over libcurl: one request per call, on the calling thread,
// with a time limit for the response head and a separate one for the body. Redirects are never
// followed (a 3xx answer is returned like any other), only http and https URLs are accepted,
// and a body above the size limit is refused rather than held in memory. Every request names
// the client (`http_user_agent`) unless it sets its own User-Agent, and offers the content
// codings libcurl decodes; a compressed answer's body is returned decoded, and the size limit
// applies to the decoded bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_optimizer_platform {

// Header name to value. Names are held in lower case (HTTP names are case-insensitive); a name
// that came more than once in a response holds its values joined by ", ".
using HttpHeaders = std::map<std::string, std::string>;

// `name` folded to lower case when it is a valid HTTP field name (a non-empty token), else the
// description "invalid HTTP header name".
std::expected<std::string, std::string> http_header_name(std::string_view name);
// Whether every byte may stand in a header value: tab, 0x20..0x7E or 0x80..0xFF. The fault's
// description is kHttpInvalidHeaderValue.
bool is_valid_http_header_value(std::string_view value);
inline constexpr std::string_view kHttpInvalidHeaderValue = "failed to parse header value";

// "tavro-optimizers/<package version>", the User-Agent of every outgoing request.
std::string_view http_user_agent();

// The status code with its standard reason phrase ("503 Service Unavailable"); "<unknown status
// code>" in place of the phrase for a status without one ("599 <unknown status code>").
std::string http_status_text(std::uint16_t status);

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  HttpHeaders headers{};  // sent as given; a header named here replaces libcurl's own
  std::optional<std::string> body{};
};

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::string body;  // the bytes as received
};

enum class HttpFailureKind {
  Connect,        // no connection was established: the request was never sent
  Timeout,        // a time limit ran out after the connection was made
  Send,           // writing the request failed
  Receive,        // the response (head or body) could not be read or decoded
  BodyTooLarge,   // the body is longer than the client's limit
  InvalidRequest, // the request cannot be built (malformed URL, unsupported scheme)
  Other,
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Other;
  std::string message;

  // Transport failures that may pass on a second attempt: Connect, Timeout, Send, Receive.
  bool retryable() const;
  // Whether the peer may have received the request: every kind but Connect and InvalidRequest.
  bool request_may_have_been_sent() const;
  // `OptimizerError::Http` with the message.
  OptimizerError error() const;
};

using HttpResult = std::expected<HttpResponse, HttpFailure>;

// The longest wait `http_retry_after` gives: over a century, far beyond any a caller honours.
inline constexpr std::chrono::seconds kHttpRetryAfterCeiling{1ll << 32};

// How long an answer's Retry-After asks the client to wait, from `now`: delta-seconds or an
// HTTP date (a date already past asks for 0), at most kHttpRetryAfterCeiling whatever number or
// date it names. None when the header is absent or reads as neither.
std::optional<std::chrono::seconds> http_retry_after(const HttpHeaders& headers,
                                                     std::chrono::system_clock::time_point now);

struct HttpClientOptions {
  // From the start of a request until the response head has arrived (connecting included).
  std::chrono::nanoseconds head_timeout = std::chrono::seconds(120);
  // From the end of the head until the whole body has arrived.
  std::chrono::nanoseconds body_timeout = std::chrono::seconds(120);
  std::uint64_t max_body_bytes = 64ull << 20;
  // From the start of a request until the whole body has arrived, when set: for callers whose
  // time limit bounds the whole exchange rather than each half.
  std::optional<std::chrono::nanoseconds> total_timeout = std::nullopt;
};

// Holds only its options, so one client may be used from any number of threads at once; each
// call uses a libcurl handle of its own.
class HttpClient {
 public:
  // Fails with `OptimizerError::Http` when libcurl cannot be initialised or a time limit is not
  // positive.
  static Result<HttpClient> create(HttpClientOptions options = {});

  // Sends the request and reads the whole response. An answer with any status is a response;
  // only transport faults are failures.
  HttpResult send(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(HttpClientOptions options) : options_(options) {}
  HttpClientOptions options_;
};

}  // namespace tavro_optimizer_platform
