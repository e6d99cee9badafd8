// The wire form of every answer but the WebSocket stream: the status line with its reason
// phrase, exactly three headers, pretty JSON bodies, the one error envelope
// {"error": {"code", "detail", "message"}}, the mapping of every `OptimizerError` onto a
// status and a code, and how answers name the service's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
using platform::Json;

struct HttpResponse {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
  // Sent as a fourth header, Retry-After, on a refusal the client may try again after.
  std::optional<std::uint32_t> retry_after_seconds = std::nullopt;
};

// The reason phrase of the status line; statuses without one of their own read "Internal
// Server Error".
std::string_view reason_phrase(std::uint16_t status);

// "HTTP/1.1 {status} {reason}", Content-Type, Content-Length, Retry-After when set and
// "Connection: close", each line ended by CR LF, then the blank line.
std::string response_head(const HttpResponse& response);

// Two-space indented JSON with sorted keys and no final newline, as "application/json".
HttpResponse json_response(std::uint16_t status, const Json& value);
// The same answer with the nodes named in `texts` written as their kept text.
HttpResponse json_response(std::uint16_t status, const Json& value,
                           std::span<const tavro_optimizer_platform::PrettyText> texts);
HttpResponse error_response(std::uint16_t status, std::string_view code, std::string_view message,
                            const std::optional<Json>& detail = std::nullopt);
// 404 "run_not_found" with the message `no Run with id "{id}"` (the id in its quoted form).
HttpResponse run_not_found_response(std::string_view run_id);
HttpResponse optimizer_error_response(const platform::OptimizerError& error);
// A handler's JSON value (200) or error; a configuration error "run not found: {id}" becomes
// the 404 of that run.
HttpResponse result_response(const platform::Result<Json>& result);
// 404 "route_not_found" with "route not found: {method} {route path}".
HttpResponse route_not_found_response(std::string_view method, std::string_view route_path);

// Writes the head, then the body, to the socket `fd`. `Io` "gepa service response" on failure.
platform::Result<void> write_response(int fd, const HttpResponse& response);

// Host paths as clients see them: every JSON answer and WebSocket frame names files under the
// service's GEPA home relative to that home ("runs/<run id>/proposer_workspaces/..."), so no
// answer shows where the service keeps its files. The engine's stored records keep their
// absolute paths; only what leaves the service is rewritten.
class ClientPaths {
 public:
  // Rewrites nothing.
  ClientPaths() = default;
  // `home` must be absolute; its canonical form is rewritten as well when it differs.
  explicit ClientPaths(const std::filesystem::path& home);

  // JSON text (compact or pretty, as the service writes it) with every path under the home
  // made relative to it: "{home}/x" becomes "x" and a string that is the home itself becomes
  // ".". A home text counts only where a path starts (at the start of a string or after a
  // character that cannot belong to a path), so "/a/srv" is not taken for a home "/srv", and
  // only when a '/' or the end of the string follows it, so "/srv2" is not either.
  std::string in_json_text(std::string json_text) const;

 private:
  // The home forms as they stand inside a JSON string, longest first.
  std::vector<std::string> roots_;
};

}  // namespace tavro_gepa_service
