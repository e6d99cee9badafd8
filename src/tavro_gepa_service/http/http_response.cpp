/*
 * Builds the service's JSON answers, writes them to a socket, and shortens home directory paths in
 * JSON text. A result becomes a 200 or, through the error mapping, an error envelope with a status
 * and a code; these paths end in json_response, which fixes the content type and the body.
 * write_response then derives the head from the finished body and sends both together. ClientPaths
 * stands apart: it prepares its roots once and is applied to text that is already JSON, so a
 * caller must run it before the head is built, as the Content-Length would otherwise be wrong.
 */
#include "tavro_gepa_service/http/http_response.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa_service {

using platform::OptimizerError;

// A status not listed falls to the phrase of 500, so a newly used status needs its own case.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

// Content-Length counts the bytes of the body as it is now, so the body must not change between
// this call and the send. The close header tells the client not to reuse the connection.
std::string response_head(const HttpResponse& response) {
  std::string head = "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += reason_phrase(response.status);
  head += "\r\nContent-Type: ";
  head += response.content_type;
  head += "\r\nContent-Length: ";
  head += std::to_string(response.body.size());
  if (response.retry_after_seconds) {
    head += "\r\nRetry-After: ";
    head += std::to_string(*response.retry_after_seconds);
  }
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

HttpResponse json_response(std::uint16_t status, const Json& value) {
  std::string body = platform::write_pretty(value);
  // Drops one final line end, so the body stops at the last character of the value.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return HttpResponse{status, "application/json", std::move(body)};
}

HttpResponse json_response(std::uint16_t status, const Json& value,
                           std::span<const platform::PrettyText> texts) {
  std::string body = platform::write_pretty(value, texts);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return HttpResponse{status, "application/json", std::move(body)};
}

HttpResponse error_response(std::uint16_t status, std::string_view code, std::string_view message,
                            const std::optional<Json>& detail) {
  Json error = Json::object();
  error["code"] = std::string(code);
  // The key is present even when the caller gives no detail, so clients can rely on one envelope
  // shape.
  error["detail"] = detail ? *detail : Json();
  error["message"] = std::string(message);
  return json_response(status, Json{{"error", std::move(error)}});
}

HttpResponse run_not_found_response(std::string_view run_id) {
  return error_response(404, "run_not_found", "no Run with id " + platform::quoted_value(run_id));
}

HttpResponse route_not_found_response(std::string_view method, std::string_view route_path) {
  std::string message = "route not found: ";
  message += method;
  message += ' ';
  message += route_path;
  return error_response(404, "route_not_found", message);
}

// Maps an error to a status by its kind, and a Config error also by how its text begins. That
// prefix is thus a contract with whatever raises the error: "idempotency_conflict: k1" answers
// 409, while the same text worded differently would answer 422. Kinds not named here, Io among
// them, become 500.
HttpResponse optimizer_error_response(const OptimizerError& error) {
  constexpr std::string_view kIdempotency = "idempotency_conflict:";
  if (const auto* config = error.get_if<OptimizerError::Config>()) {
    if (config->text.starts_with(kIdempotency))
      return error_response(409, "idempotency_conflict", config->text);
    return error_response(422, "invalid_config", error.to_string());
  }
  if (const auto* running = error.get_if<OptimizerError::AlreadyRunning>())
    return error_response(409, "already_running", error.to_string(), running->peer);
  if (error.is<OptimizerError::Container>() || error.is<OptimizerError::Json>() ||
      error.is<OptimizerError::TomlDecode>() || error.is<OptimizerError::Http>())
    return error_response(422, "invalid_config", error.to_string());
  if (error.is<OptimizerError::Cancelled>() || error.is<OptimizerError::StateTransition>())
    return error_response(409, "invalid_transition", error.to_string());
  return error_response(500, "internal", error.to_string());
}

// A missing run arrives as a Config error known only by its prefix, so it must be picked out
// before optimizer_error_response, which would answer 422 instead of 404. The prefix is removed as
// often as it is repeated back to back: "run not found:run not found: r1" leaves "r1" after
// trimming.
HttpResponse result_response(const platform::Result<Json>& result) {
  if (result) return json_response(200, *result);
  constexpr std::string_view kRunNotFound = "run not found:";
  if (const auto* config = result.error().get_if<OptimizerError::Config>()) {
    std::string_view rest = config->text;
    if (rest.starts_with(kRunNotFound)) {
      while (rest.starts_with(kRunNotFound)) rest.remove_prefix(kRunNotFound.size());
      return run_not_found_response(platform::trim_white_space(rest));
    }
  }
  return optimizer_error_response(result.error());
}

namespace {

// Sends the pieces in order with as few system calls as the socket allows: one for a small
// answer, so the body never waits behind Nagle's delay, and no copy of a large body.
platform::Result<void> send_all(int fd, std::string_view first, std::string_view second) {
  // iovec has no const form; sendmsg only reads through these pointers.
  iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                     {const_cast<char*>(second.data()), second.size()}};
  std::size_t index = 0;
  while (index < 2) {
    // Passes over an empty piece, so an answer without a body ends the loop and does not send zero
    // bytes.
    if (pieces[index].iov_len == 0) {
      ++index;
      continue;
    }
    msghdr message{};
    message.msg_iov = pieces + index;
    message.msg_iovlen = 2 - index;
    // Without MSG_NOSIGNAL a client that has closed its end would raise SIGPIPE, which ends the
    // process by default; with it the call fails with EPIPE.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return platform::fail(OptimizerError::io("gepa service response",
                                               std::error_code(errno, std::generic_category())));
    }
    auto left = static_cast<std::size_t>(sent);
    // A stream socket may take only part. With a head of 100 bytes, a body of 50 and 120 sent, the
    // head is finished, 20 is left over, and the body piece moves on by 20 with 30 still to go.
    while (index < 2 && left >= pieces[index].iov_len) {
      left -= pieces[index].iov_len;
      ++index;
    }
    if (index < 2) {
      pieces[index].iov_base = static_cast<char*>(pieces[index].iov_base) + left;
      pieces[index].iov_len -= left;
    }
  }
  return {};
}

}  // namespace

// The head is a temporary that lives until the end of this full expression, so the view send_all
// holds on it stays valid throughout.
platform::Result<void> write_response(int fd, const HttpResponse& response) {
  return send_all(fd, response_head(response), response.body);
}

namespace fs = std::filesystem;

namespace {

// The text as it stands between the quotes of a JSON string.
std::string json_string_body(std::string_view text) {
  std::string quoted;
  tavro_optimizer_platform::write_string(text, quoted);
  return quoted.substr(1, quoted.size() - 2);
}

std::string without_trailing_separators(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Tells whether the character before a match makes the root the tail of a longer path: "/srv/app"
// inside "/data/srv/app/x" follows an 'a' and is left alone. The cast matters where char is
// signed, as bytes of multi-byte UTF-8 would otherwise compare as negative.
bool may_continue_path(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-' || c == '/' || c == '~' ||
         c == '+' || c == '@' || c == '%';
}

}  // namespace

ClientPaths::ClientPaths(const fs::path& home) {
  auto add = [&](const fs::path& path) {
    std::string text = without_trailing_separators(path.lexically_normal().string());
    if (text.size() <= 1 || text.front() != '/') return;  // "/" or relative: nothing to hide
    // The roots are searched for in JSON text, so they are kept in its escaped form.
    text = json_string_body(text);
    if (std::find(roots_.begin(), roots_.end(), text) == roots_.end())
      roots_.push_back(std::move(text));
  };
  // Both the path as given and its resolved form are kept, as text may hold either when the home
  // lies behind a symbolic link. If resolving fails, the given form serves alone.
  add(home);
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(home, ec);
  if (!ec) add(canonical);
  // Longest first, for roots that nest: with "/data" tried before "/data/home", "/data/home/x"
  // would become "home/x" and the longer root would no longer match.
  std::sort(roots_.begin(), roots_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// With the root "/srv/app", "/srv/app/runs/1" becomes "runs/1" and a string that is exactly the
// root becomes ".". "/srv/application" stays, since the root must be followed by '/' or fill the
// whole string. Each root works on the result of the one before.
std::string ClientPaths::in_json_text(std::string text) const {
  for (const std::string& root : roots_) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at + 1)) {
      if (at > 0 && may_continue_path(text[at - 1])) continue;
      const std::size_t end = at + root.size();
      const char next = end < text.size() ? text[end] : '\0';
      const bool whole_string = next == '"' && at > 0 && text[at - 1] == '"';
      if (next != '/' && !whole_string) continue;
      out.append(text, copied, at - copied);
      if (whole_string) {
        out.push_back('.');
        copied = end;
      } else {
        // Skips the separator too, so what remains is a relative path.
        copied = end + 1;
      }
      // The loop searches on from at + 1, which is `copied`, so replaced text is not matched
      // again.
      at = copied - 1;
    }
    // Any replacement moves `copied` past the root, so 0 means no match and the text is kept
    // without a copy.
    if (copied == 0) continue;
    out.append(text, copied, std::string::npos);
    text = std::move(out);
  }
  return text;
}

}  // namespace tavro_gepa_service
