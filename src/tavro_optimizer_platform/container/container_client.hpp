// The one client through which the optimizer talks to a task container: fixed routes under a
// base URL, configured headers plus a bearer token read from the environment on every call,
// a per-request time limit, and up to four attempts for transport faults that are safe to
// repeat. Statuses outside 200..299 are never retried.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/net/http_client.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"

namespace tavro_optimizer_platform {

inline constexpr double kContainerDefaultTimeoutSeconds = 120.0;
inline constexpr int kContainerMaxAttempts = 4;
inline constexpr std::size_t kContainerStatusExcerptChars = 1000;

// The configured headers as an HTTP header map: names folded to lower case and checked by the
// token rules, values checked byte by byte; of two names equal but for case, the later in byte
// order wins. A fault is `OptimizerError::Config` naming the header, never its value.
Result<HttpHeaders> parse_headers(const std::map<std::string, std::string>& headers);
// Adds "authorization: Bearer <token>" from the variable named `auth_bearer_env` (trimmed),
// unless the name is absent or blank or the map already holds an authorization header. An unset
// or blank variable, or a token that cannot stand in a header, is `OptimizerError::Config`; the
// token never appears in a message.
Result<void> apply_bearer_env(HttpHeaders& headers,
                              const std::optional<std::string>& auth_bearer_env, const Env& env);
// The time limit when it is finite, above zero and representable; else `OptimizerError::Config`.
Result<double> container_http_timeout_seconds(double seconds);
// The JSON value of a 2xx answer (an empty object for a blank one), or
// `OptimizerError::ContainerHttpStatus` carrying the first 1000 characters of any other answer,
// or `OptimizerError::Json` for a 2xx text that is not one JSON value.
Result<Json> json_from_status_body(std::string_view path, std::uint16_t status,
                                   std::string_view text);
// RFC 3986 encoding of one path segment: every byte but the unreserved ones as %XX (upper-case
// hex), and "." and ".." wholly encoded, so a segment can never change the route.
std::string encode_path_segment(std::string_view segment);

// Immutable after construction: every method is const and safe from many threads at once (each
// call sleeps only on its own thread between attempts). `env` must outlive the client; it
// supplies the bearer variable and the back-off sleeps.
class ContainerClient {
 public:
  // Steps, first failure ending it: strip trailing "/" from the URL (nothing left is "container
  // url is required"), check the time limit, build the HTTP client, parse the headers, try the
  // bearer variable once (so a missing one fails here), keep the trimmed variable name.
  static Result<ContainerClient> with_headers_bearer_env_and_timeout(
      std::string_view base_url, const std::map<std::string, std::string>& headers,
      const std::optional<std::string>& auth_bearer_env, std::optional<double> timeout_seconds,
      const Env& env = Env::process());
  // No extra headers, no bearer variable, the default time limit.
  static Result<ContainerClient> for_url(std::string_view base_url,
                                         const Env& env = Env::process());

  // The headers of one request: the configured ones and the bearer token read now.
  Result<HttpHeaders> headers() const;
  // One request to `base_url + path` with the retry rule: a GET is repeated after any retryable
  // transport fault; a POST only when it never reached the container (no connection). Sleeps
  // 250 ms, 500 ms, 1 s between the four attempts.
  Result<Json> get(std::string_view path) const;
  Result<Json> post(std::string_view path, const Json& body) const;
  // One GET attempt, no retry: for probes that keep a deadline of their own.
  Result<Json> get_once(std::string_view path) const;

  Result<ContainerMetadataResponse> verify_gepa_contract() const;
  Result<PromptProgram> program_typed() const;
  Result<TasksetResponse> taskset_typed() const;
  Result<TasksetTasksResponse> taskset_tasks_typed(const TasksetTasksRequest& request) const;
  Result<Json> task_info() const;
  Result<Json> rollout(const Json& request) const;
  // The answer read without cleaning, with a non-blank rollout id and an outcome reward.
  Result<RolloutResponse> rollout_typed(const Json& request) const;
  Result<Json> rollout_state(std::string_view rollout_id) const;
  Result<Json> rollout_record(std::string_view rollout_id) const;
  Result<Json> rollout_terminate(std::string_view rollout_id, std::string_view reason) const;

  // The client for a container whose verified GEPA contract advertises `trace_route` (a
  // non-blank one; anything else leaves it unset): such a container serves a rollout by its
  // id on the rollout routes above once it ended, however it was sent, so a rollout an earlier
  // process sent can be asked for before it is sent again.
  ContainerClient with_trace_route(const std::optional<std::string>& trace_route) &&;
  const std::optional<std::string>& trace_route() const { return trace_route_; }

  const std::string& base_url() const { return base_url_; }
  const HttpHeaders& extra_headers() const { return extra_headers_; }
  const std::optional<std::string>& auth_bearer_env() const { return auth_bearer_env_; }

 private:
  ContainerClient(std::string base_url, HttpHeaders extra_headers,
                  std::optional<std::string> auth_bearer_env, HttpClient http_client,
                  const Env& env)
      : base_url_(std::move(base_url)),
        extra_headers_(std::move(extra_headers)),
        auth_bearer_env_(std::move(auth_bearer_env)),
        http_client_(std::move(http_client)),
        env_(&env) {}

  Result<Json> request(std::string_view method, std::string_view path, const Json* body,
                       int max_attempts) const;

  std::string base_url_;
  HttpHeaders extra_headers_;
  std::optional<std::string> auth_bearer_env_;
  HttpClient http_client_;
  const Env* env_;
  std::optional<std::string> trace_route_;
};

}  // namespace tavro_optimizer_platform
