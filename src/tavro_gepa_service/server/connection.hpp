// One connection whose head has arrived: read the request, refuse what the service does not
// serve, route it, answer and close.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_gepa_service/settings/service_config.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_gepa_service {

struct ConnectionLimits {
  RequestLimits request;
  // The whole head must arrive within this time from the accept; a head that arrived waits at
  // most this long for a worker.
  std::chrono::milliseconds head_timeout{10'000};
  // No body byte for this long ends the connection, and so does a body not whole by the
  // second limit, so a client dribbling bytes cannot keep a thread forever.
  std::chrono::milliseconds body_idle_timeout{10'000};
  std::chrono::milliseconds body_timeout{60'000};
  // A blocked write of the answer gives up after this long.
  std::chrono::milliseconds send_timeout{10'000};
};

// Serves the connection and closes it; `already_read` is what was read from it before (the
// head the intake gathered, and whatever followed it). The socket is made blocking, as writes
// wait for the peer within the send time-out. Errors (a bad or stalled request, a failed write)
// are returned for the caller to drop; nothing more is answered for them.
platform::Result<void> handle_connection(platform::UniqueFd connection, std::string already_read,
                                         const GepaServiceRuntime& runtime,
                                         std::stop_token stop = {},
                                         const ConnectionLimits& limits = {});

// The 403 for a request whose Host (on a loopback listener) or Origin names neither a loopback
// host nor the bound host; none when the request may be served. A request without either
// header passes: browsers always send Host, so DNS rebinding cannot omit it.
std::optional<HttpResponse> foreign_host_refusal(const HttpRequest& request,
                                                 const GepaServiceRuntime& runtime);

// The 415 for a POST whose announced body is not empty and whose Content-Type is not
// application/json (parameters such as charset allowed); none otherwise.
std::optional<HttpResponse> media_type_refusal(const HttpRequest& request,
                                               std::uint64_t body_length);

}  // namespace tavro_gepa_service
