/*
 * Takes one accepted socket from its first bytes to its close. The head is parsed first, and the
 * host, size and media type checks use it alone, so a refused body is at most drained, not parsed.
 * An accepted request has its body read and its route matched, then goes either to the WebSocket
 * handler or to a single written answer. One SocketSource serves the whole exchange, and its
 * deadline is set again for the head, the body and the final drain.
 */
#include "tavro_gepa_service/server/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>

#include "tavro_gepa_service/http/socket_io.hpp"
#include "tavro_gepa_service/server/routes.hpp"
#include "tavro_gepa_service/stream/websocket_handoff.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa_service {

using platform::Result;

namespace {

// After a refusal the client may still be sending the body we did not read; closing with
// unread bytes would reset the connection and could destroy the answer in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 1 << 20;

// The host of "host", "host:port", "[v6]" or "[v6]:port", lower-cased; none when malformed.
std::optional<std::string> authority_host(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    // For "[::1]:8080" `close` is 4, so this takes three characters, "::1", without the brackets
    // that inet_pton would reject.
    return platform::ascii_lower(authority.substr(1, close - 1));
  }
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    // An earlier colon means an IPv6 address without brackets, such as "::1", where host and port
    // cannot be told apart.
    if (authority.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
    authority = authority.substr(0, colon);
  }
  // An authority such as ":8080" has a port but no host left, and counts as malformed.
  if (authority.empty()) return std::nullopt;
  return platform::ascii_lower(authority);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "localhost.") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  return false;
}

// Compares hosts only: the port is dropped from both sides, and case does not matter. A malformed
// authority is not allowed.
bool is_allowed_host(std::string_view authority, const GepaServiceRuntime& runtime) {
  const auto host = authority_host(authority);
  if (!host) return false;
  if (is_loopback_host(*host)) return true;
  const auto bound = authority_host(runtime.config.bind_addr);
  return bound && *bound == *host;
}

// The authority of "scheme://authority[/...]"; none for "null" and other opaque origins.
std::optional<std::string_view> origin_authority(std::string_view origin) {
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string_view rest = origin.substr(scheme_end + 3);
  // Without a slash `find` gives npos, and substr then keeps the whole rest.
  rest = rest.substr(0, rest.find('/'));
  // An origin has no user part, so text with an '@' is not a valid one and yields none.
  if (rest.find('@') != std::string_view::npos) return std::nullopt;
  return rest;
}

void set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval value{};
  // tv_usec must stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us. A
  // zero time-out would mean no limit at all to the socket.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Ends our side and reads what the client still sends, within the given bounds, so the close
// that follows does not reset the connection under the answer.
void linger_close(int fd, SocketSource& source, std::chrono::milliseconds time, std::size_t bytes) {
  ::shutdown(fd, SHUT_WR);
  // Replaces the deadline left from reading the request, which may be nearly spent by the time the
  // answer is written.
  source.set_deadline(SocketSource::Clock::now() + time);
  char sink[8192];
  std::size_t drained = 0;
  while (drained < bytes) {
    auto got = source.read_some(sink);
    // A failed read ends the drain quietly: the answer is already written, so there is nothing
    // left to report.
    if (!got || *got == 0) break;
    drained += *got;
  }
}

Result<void> answer(int fd, SocketSource& source, const HttpResponse& response,
                    std::chrono::milliseconds linger) {
  auto written = write_response(fd, response);
  // After a failed write there is no answer to protect, so the drain is skipped. The socket itself
  // is closed by its owner in handle_connection.
  if (written) linger_close(fd, source, linger, kLingerBytes);
  return written;
}

}  // namespace

std::optional<HttpResponse> foreign_host_refusal(const HttpRequest& request,
                                                 const GepaServiceRuntime& runtime) {
  if (runtime.loopback_only) {
    if (const auto host = request.header("host"); host && !is_allowed_host(*host, runtime))
      return error_response(403, "forbidden", "host not allowed: " + std::string(*host));
  }
  // Unlike Host, Origin is checked on every listener. An opaque origin such as "null" has no
  // authority and is refused.
  if (const auto origin = request.header("origin")) {
    const auto authority = origin_authority(*origin);
    if (!authority || !is_allowed_host(*authority, runtime))
      return error_response(403, "forbidden", "origin not allowed: " + std::string(*origin));
  }
  return std::nullopt;
}

std::optional<HttpResponse> media_type_refusal(const HttpRequest& request,
                                               std::uint64_t body_length) {
  if (request.method != "POST" || body_length == 0) return std::nullopt;
  const std::string_view content_type = request.header("content-type").value_or("");
  // "Application/JSON; charset=utf-8" is cut at the semicolon, trimmed and lower-cased to
  // "application/json". A missing header has become the empty string and ends in the 415.
  const std::string media = platform::ascii_lower(
      platform::trim_white_space(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return std::nullopt;
  return error_response(415, "unsupported_media_type",
                        "a request body must be sent as application/json");
}

Result<void> handle_connection(platform::UniqueFd connection, std::string already_read,
                               const GepaServiceRuntime& runtime, std::stop_token stop,
                               const ConnectionLimits& limits) {
  // `connection` keeps ownership and closes the socket on each way out, early error returns
  // included; everything below only borrows the descriptor.
  const int fd = connection.get();
  TAVRO_TRY_VOID(set_blocking(fd, true));
  set_send_timeout(fd, limits.send_timeout);
  SocketSource source(fd, stop, std::move(already_read));
  source.set_deadline(SocketSource::Clock::now() + limits.head_timeout);
  source.set_idle_timeout(limits.head_timeout);
  BufferedReader reader(source);

  HttpRequest request = TAVRO_TRY(read_request_head(reader, limits.request));
  const std::uint64_t body_length = request_body_length(request);
  // The first refusal wins, in the order 403, 413, 415. Each is decided before the body is read,
  // which is why a refusal lingers up to kLingerTime while the normal answer does not.
  std::optional<HttpResponse> refusal = foreign_host_refusal(request, runtime);
  if (!refusal && body_length > limits.request.max_body_bytes) {
    refusal = error_response(413, "request_too_large",
                             "request body of " + std::to_string(body_length) +
                                 " bytes is over the limit of " +
                                 std::to_string(limits.request.max_body_bytes) + " bytes");
  }
  if (!refusal) refusal = media_type_refusal(request, body_length);
  if (refusal) return answer(fd, source, *refusal, kLingerTime);

  // The body gets its own clocks in place of the head's. With the defaults, a client sending one
  // byte every 9 seconds stays within the 10 second idle limit but is still cut off at 60 seconds.
  source.set_deadline(SocketSource::Clock::now() + limits.body_timeout);
  source.set_idle_timeout(limits.body_idle_timeout);
  TAVRO_TRY_VOID(read_request_body(reader, body_length, request));

  const PathAndQuery target = split_path_query(request.path);
  const std::vector<std::string> segments = path_segments(target.route_path);
  // This has to come before route_request, which answers not found for a row without a handler.
  if (const auto match = match_route(request.method, segments); match && match->route->websocket) {
    const RequestContext context{request, runtime, target.route_path, target.query, match->params,
                                 {},      stop};
    // The reader goes along with the socket because it may already hold bytes the client sent
    // after its request head.
    WebSocketConnection socket{fd, source, reader};
    return handle_websocket_connection(socket, context);
  }
  // Bytes past the announced body are not read: only those already here are drained.
  return answer(fd, source, route_request(request, runtime, stop), std::chrono::milliseconds(0));
}

}  // namespace tavro_gepa_service
