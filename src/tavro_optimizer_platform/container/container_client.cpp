/*
 * Talks to a container over HTTP: it builds the headers, sends GET and POST calls and turns the
 * answers into JSON or typed records. The factories validate URL, timeout, headers and bearer
 * variable up front, so a client exists only once its settings have passed. Endpoint methods go
 * through request(), which adds the headers, repeats failed sends and hands the answer to
 * json_from_status_body. The client keeps the name of the bearer variable, not its value, and
 * reads the environment again for each request. Failures come back as an OptimizerError in the
 * Result.
 */
#include "tavro_optimizer_platform/container/container_client.hpp"

#include "tavro_optimizer_platform/base/utf8.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

namespace {

// Waits between tries double up to the cap: 250, 500, 1000, 2000, 2000 ms.
constexpr std::chrono::milliseconds kFirstBackoff{250};
constexpr std::chrono::milliseconds kMaxBackoff{2000};
// Above this a time limit no longer fits the clock's nanoseconds.
constexpr double kMaxTimeoutSeconds = 9.0e9;

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// For sends that brought no HTTP answer; the message reads like "GET /metadata: " followed by the
// failure's own text.
OptimizerError http_error(std::string_view method, std::string_view path,
                          const HttpFailure& failure) {
  return OptimizerError::Http{HttpError{fmt::format("{} {}: {}", method, path, failure.message), {}}};
}

// An empty id would yield "/rollouts//state", so it is refused. The id is escaped to stay one
// segment, while the suffix is appended as it is and must bring its own slash.
Result<std::string> rollout_path(std::string_view rollout_id, std::string_view suffix) {
  if (rollout_id.empty()) return fail(OptimizerError::container("rollout id must not be empty"));
  return "/rollouts/" + encode_path_segment(rollout_id) + std::string(suffix);
}

}  // namespace

Result<HttpHeaders> parse_headers(const std::map<std::string, std::string>& headers) {
  HttpHeaders out;
  for (const auto& [key, value] : headers) {
    auto name = http_header_name(key);
    if (!name)
      return fail(OptimizerError::config(fmt::format(
          "container.headers contains invalid header name {}: {}", quoted_value(key), name.error())));
    if (!is_valid_http_header_value(value))
      return fail(OptimizerError::config(
          fmt::format("container.headers contains invalid value for header {}: {}",
                      quoted_value(key), kHttpInvalidHeaderValue)));
    // Keys that http_header_name maps to one name share an entry, and the later key in map order
    // wins.
    out.insert_or_assign(std::move(*name), value);
  }
  return out;
}

// Does nothing when no variable is named or an authorization header is already there, so a
// configured header takes precedence over the variable.
Result<void> apply_bearer_env(HttpHeaders& headers,
                              const std::optional<std::string>& auth_bearer_env, const Env& env) {
  if (!auth_bearer_env || is_blank(*auth_bearer_env)) return {};
  if (headers.contains("authorization")) return {};
  const std::string name(trim_white_space(*auth_bearer_env));
  const std::optional<std::string> value = env.get_env(name);
  // A value that is blank or that UTF-8 repair would alter counts as missing. The messages quote
  // the variable's name, not its value.
  if (!value || to_valid_utf8(*value) != *value || is_blank(*value))
    return fail(OptimizerError::config(fmt::format(
        "container.auth_bearer_env references missing environment variable {}", quoted_value(name))));
  std::string header = "Bearer ";
  header.append(trim_white_space(*value));
  if (!is_valid_http_header_value(header))
    return fail(OptimizerError::config(
        fmt::format("container.auth_bearer_env {} produced invalid bearer header: {}",
                    quoted_value(name), kHttpInvalidHeaderValue)));
  headers.insert_or_assign("authorization", std::move(header));
  return {};
}

Result<double> container_http_timeout_seconds(double seconds) {
  // The isfinite test is needed for NaN, which both comparisons would let through. The upper bound
  // of 9.0e9 s is 9.0e18 ns, just under the signed 64-bit maximum of about 9.22e18.
  if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > kMaxTimeoutSeconds)
    return fail(
        OptimizerError::config("container HTTP timeout must be a finite positive number"));
  return seconds;
}

Result<Json> json_from_status_body(std::string_view path, std::uint16_t status,
                                   std::string_view text) {
  // Any status outside 200-299 is an error carrying a shortened body. This comes before parsing,
  // so an error page that is not JSON still reports its status.
  if (status < 200 || status > 299)
    return fail(OptimizerError::ContainerHttpStatus{
        std::string(path), status, std::string(utf8_prefix(text, kContainerStatusExcerptChars))});
  // A successful answer without content, such as a 204, reads as {} and not as a parse error.
  if (is_blank(text)) return Json::object();
  auto value = parse_json_text(text);
  if (!value) {
    JsonError error = std::move(value.error());
    error.message = fmt::format("response to {} is not JSON: {}", path, error.message);
    return fail(OptimizerError::json(std::move(error)));
  }
  return std::move(*value);
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." consist of unreserved characters but would act as path navigation, so they become
  // "%2E" and "%2E%2E". Dots inside longer segments stay.
  const bool dots_only = (segment == "." || segment == "..");
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    // Works byte by byte: "a/b" gives "a%2Fb", and a two-byte character gives two escapes. Without
    // the unsigned cast a byte above 0x7F could be negative and index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) && !dots_only) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

Result<ContainerClient> ContainerClient::with_headers_bearer_env_and_timeout(
    std::string_view base_url, const std::map<std::string, std::string>& headers,
    const std::optional<std::string>& auth_bearer_env, std::optional<double> timeout_seconds,
    const Env& env) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Tested after the trailing slashes are gone, so "///" is refused as well. Removing them also
  // avoids a double slash, since request paths begin with one.
  if (base_url.empty()) return fail(OptimizerError::config("container url is required"));
  const double seconds =
      TAVRO_TRY(container_http_timeout_seconds(timeout_seconds.value_or(kContainerDefaultTimeoutSeconds)));
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
  // The cast truncates, so a limit below one nanosecond becomes 0 and is raised to 1 here. Head
  // and body each get the full limit.
  HttpClient http = TAVRO_TRY(HttpClient::create(
      HttpClientOptions{.head_timeout = std::max(limit, std::chrono::nanoseconds(1)),
                        .body_timeout = std::max(limit, std::chrono::nanoseconds(1))}));
  HttpHeaders extra = TAVRO_TRY(parse_headers(headers));
  // A trial run on a copy makes a missing or unusable variable fail at construction. The copy is
  // dropped, so the token does not end up in the stored headers.
  if (!extra.contains("authorization") && auth_bearer_env) {
    HttpHeaders trial = extra;
    TAVRO_TRY_VOID(apply_bearer_env(trial, auth_bearer_env, env));
  }
  std::optional<std::string> variable;
  if (auth_bearer_env && !is_blank(*auth_bearer_env))
    variable = std::string(trim_white_space(*auth_bearer_env));
  return ContainerClient(std::string(base_url), std::move(extra), std::move(variable),
                         std::move(http), env);
}

Result<ContainerClient> ContainerClient::for_url(std::string_view base_url, const Env& env) {
  return with_headers_bearer_env_and_timeout(base_url, {}, std::nullopt, std::nullopt, env);
}

// Consumes the client and returns it. An absent or blank route clears an earlier one; any other is
// stored untrimmed.
ContainerClient ContainerClient::with_trace_route(
    const std::optional<std::string>& trace_route) && {
  trace_route_.reset();
  if (trace_route && !is_blank(*trace_route)) trace_route_ = *trace_route;
  return std::move(*this);
}

// Since the variable is read on each call, a changed token takes effect with the next request, and
// a variable removed since construction makes that request fail.
Result<HttpHeaders> ContainerClient::headers() const {
  HttpHeaders copy = extra_headers_;
  TAVRO_TRY_VOID(apply_bearer_env(copy, auth_bearer_env_, *env_));
  return copy;
}

// max_attempts counts the first send too: 3 means at most two repeats, and 1 or less still sends
// once.
Result<Json> ContainerClient::request(std::string_view method, std::string_view path,
                                      const Json* body, int max_attempts) const {
  HttpRequest request;
  request.method = std::string(method);
  request.url = base_url_ + std::string(path);
  // Built once before the loop, so repeats carry the same token.
  request.headers = TAVRO_TRY(headers());
  if (body != nullptr) {
    request.body = write_canonical(*body);
    if (!request.headers.contains("content-type"))
      request.headers.emplace("content-type", "application/json");
  }
  const bool is_get = method == "GET";
  std::chrono::nanoseconds backoff = kFirstBackoff;
  for (int attempts_left = max_attempts - 1;; --attempts_left) {
    HttpResult sent = http_client_.send(request);
    // Any HTTP answer ends the loop, even a 503; only failures to get an answer are repeated.
    if (sent) {
      // Repaired before use, so both the JSON parser and the error excerpt work on valid UTF-8.
      const std::string text = to_valid_utf8(sent->body);
      return json_from_status_body(path, sent->status, text);
    }
    // A POST that may have reached the container is not repeated: it could run twice.
    const bool repeatable =
        sent.error().retryable() && (is_get || !sent.error().request_may_have_been_sent());
    if (!repeatable || attempts_left <= 0) return fail(http_error(method, path, sent.error()));
    env_->sleep_for(backoff);
    // The explicit type is required because the two arguments have different duration types.
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
  }
}

Result<Json> ContainerClient::get(std::string_view path) const {
  return request("GET", path, nullptr, kContainerMaxAttempts);
}

Result<Json> ContainerClient::post(std::string_view path, const Json& body) const {
  return request("POST", path, &body, kContainerMaxAttempts);
}

// For callers that want a failure at once, without repeats or backoff waits.
Result<Json> ContainerClient::get_once(std::string_view path) const {
  return request("GET", path, nullptr, 1);
}

Result<ContainerMetadataResponse> ContainerClient::verify_gepa_contract() const {
  const Json value = TAVRO_TRY(get("/metadata"));
  ContainerMetadataResponse metadata =
      TAVRO_TRY(read_container_record<ContainerMetadataResponse>(value));
  TAVRO_TRY(metadata.validate_gepa_contract());
  return metadata;
}

Result<PromptProgram> ContainerClient::program_typed() const {
  const Json value = TAVRO_TRY(get("/program"));
  return PromptProgram::deserialize(value);
}

Result<TasksetResponse> ContainerClient::taskset_typed() const {
  const Json value = TAVRO_TRY(get("/taskset"));
  return read_container_record<TasksetResponse>(value);
}

Result<TasksetTasksResponse> ContainerClient::taskset_tasks_typed(
    const TasksetTasksRequest& request) const {
  const Json value = TAVRO_TRY(post("/taskset/tasks", record::to_json(request)));
  TasksetTasksResponse response = TAVRO_TRY(read_container_record<TasksetTasksResponse>(value));
  // The reply is checked against the request that produced it, so a mismatch fails here and not in
  // the caller.
  TAVRO_TRY_VOID(response.validate_for_request(request));
  return response;
}

Result<Json> ContainerClient::task_info() const { return get("/task_info"); }

// Returns the raw JSON; rollout_typed sends the same request but also parses the reply and applies
// validate_for_gepa.
Result<Json> ContainerClient::rollout(const Json& request) const {
  return post("/rollout", request);
}

Result<RolloutResponse> ContainerClient::rollout_typed(const Json& request) const {
  const Json value = TAVRO_TRY(post("/rollout", request));
  RolloutResponse response = TAVRO_TRY(read_container_record<RolloutResponse>(value));
  TAVRO_TRY_VOID(response.validate_for_gepa());
  return response;
}

Result<Json> ContainerClient::rollout_state(std::string_view rollout_id) const {
  return get(TAVRO_TRY(rollout_path(rollout_id, "/state")));
}

Result<Json> ContainerClient::rollout_record(std::string_view rollout_id) const {
  // The empty suffix addresses the rollout itself, "/rollouts/" plus the escaped id.
  return get(TAVRO_TRY(rollout_path(rollout_id, "")));
}

Result<Json> ContainerClient::rollout_terminate(std::string_view rollout_id,
                                                std::string_view reason) const {
  return post(TAVRO_TRY(rollout_path(rollout_id, "/terminate")),
              Json::object({{"reason", std::string(reason)}}));
}

}  // namespace tavro_optimizer_platform
