/*
 * Manages the life of a sandbox through HTTP calls that share one private send, which adds the
 * base URL and the authentication headers. The client keeps no record of the sandboxes it makes:
 * the caller passes the id to each later call, in the order create, wait for the start, ask for
 * the toolbox address, delete. A wait that fails or times out leaves the sandbox in place, so
 * deleting it is still up to the caller. The key in secrets_ is also handed to the helpers that
 * build error texts from answers.
 */
#include "tavro_optimizer_platform/agent_runtime/daytona_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/agent_runtime/codex_home.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_http.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_text.hpp"
#include "tavro_optimizer_platform/agent_runtime/staging.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// target_ reads the member config_, not the parameter, which has been moved from by then. This
// works because config_ is declared before target_, so keep that order. Only the address of `env`
// is stored, so it must outlive the client.
DaytonaControlClient::DaytonaControlClient(std::string api_base, std::string api_key,
                                           ProposerDaytonaConfig config, HttpClient http,
                                           const Env& env)
    : api_base_(std::move(api_base)),
      secrets_{std::move(api_key)},
      config_(std::move(config)),
      target_(config_.target),
      http_(http),
      env_(&env) {}

Result<DaytonaControlClient> DaytonaControlClient::create(const ProposerDaytonaConfig& config,
                                                          std::string api_key, const Env& env) {
  // A configured 0 becomes one second for each request, whereas wait_for_started takes the 0 as it
  // stands and gives up after one poll that finds no started sandbox.
  const auto limit =
      std::chrono::seconds(std::max<std::uint64_t>(config.startup_timeout_seconds, 1));
  HttpClient http = TAVRO_TRY(HttpClient::create(
      HttpClientOptions{.head_timeout = limit, .body_timeout = limit, .total_timeout = limit}));
  // Paths begin with "/", so slashes at the end of the base are cut off: "api//" and "/sandbox"
  // join to "api/sandbox".
  std::string_view base = config.api_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return DaytonaControlClient(std::string(base), std::move(api_key), config, http, env);
}

std::map<std::string, std::string> DaytonaControlClient::auth_headers() const {
  return {{"Authorization", "Bearer " + secrets_.front()},
          {"X-Daytona-Source", std::string(kDaytonaSourceHeaderValue)}};
}

// Fails only when the headers cannot be built or the exchange itself breaks down. An answer with
// an error status is returned as a success, so each caller has to check the status or pass the
// answer to json_response.
Result<HttpResponse> DaytonaControlClient::send(std::string method, std::string_view path,
                                                std::optional<std::string> body) const {
  HttpRequest request{.method = std::move(method),
                      .url = api_base_ + std::string(path),
                      .headers = TAVRO_TRY(header_map(auth_headers())),
                      .body = std::move(body)};
  if (request.body) request.headers["content-type"] = "application/json";
  auto response = http_.send(request);
  if (!response) return fail(response.error().error());
  return std::move(*response);
}

Result<Json> DaytonaControlClient::api_get(std::string_view path) const {
  const HttpResponse response = TAVRO_TRY(send("GET", path, std::nullopt));
  return json_response(path, response, secrets_);
}

// Picks one source for the sandbox: the Dockerfile text, else the image, else the snapshot. With
// both an image and a snapshot set, the snapshot is ignored; with all three blank, neither
// "buildInfo" nor "snapshot" is sent. An image " ubuntu " becomes the one-line Dockerfile "FROM
// ubuntu".
Json DaytonaControlClient::create_body(
    std::string_view run_id, std::string_view sandbox_name,
    const std::map<std::string, std::string>& sandbox_env) const {
  Json body = Json::object();
  body["autoStopInterval"] = config_.auto_stop_interval_minutes;
  if (!is_blank_or_absent(config_.dockerfile_content)) {
    body["buildInfo"] =
        Json{{"dockerfileContent", std::string(trim_white_space(*config_.dockerfile_content))}};
  } else if (!is_blank_or_absent(config_.image)) {
    body["buildInfo"] =
        Json{{"dockerfileContent", "FROM " + std::string(trim_white_space(*config_.image)) + "\n"}};
  } else if (!is_blank_or_absent(config_.snapshot)) {
    body["snapshot"] = std::string(trim_white_space(*config_.snapshot));
  }
  Json env = Json::object();
  for (const auto& [name, value] : sandbox_env) env[name] = value;
  body["env"] = std::move(env);
  // The label holds the run id unchanged, while the sandbox name built in create_sandbox holds it
  // only after safe_fragment.
  body["labels"] = Json{{"tavro.run_id", std::string(run_id)},
                        {"tavro.runtime", "optimizer-proposer"},
                        {"tavro.substrate", "daytona"}};
  body["name"] = std::string(sandbox_name);
  body["public"] = config_.public_;
  // An unset target is sent as an explicit null, so the member is present in every body.
  body["target"] = target_ ? Json(*target_) : Json(nullptr);
  return body;
}

Result<DaytonaSandbox> DaytonaControlClient::create_sandbox(
    std::string_view run_id, const std::map<std::string, std::string>& sandbox_env) const {
  // Eight random hex digits at the end let one run create several sandboxes without a clash of
  // names: prefix "opt" and run "r1" give a name like "opt-r1-3f9a1c20".
  const std::string name = fmt::format("{}-{}-{}", safe_fragment(config_.sandbox_name_prefix),
                                       safe_fragment(run_id), random_uuid_hex(*env_).substr(0, 8));
  const std::string body = write_canonical(create_body(run_id, name, sandbox_env));
  const HttpResponse response = TAVRO_TRY(send("POST", "/sandbox", body));
  const Json answer = TAVRO_TRY(json_response("/sandbox", response, secrets_));
  return DaytonaSandbox::from_value(answer, secrets_);
}

// Tests the state before the clock, so a sandbox found started by the last poll still counts even
// if the deadline has passed. A failed request ends the wait at once and is not retried.
Result<void> DaytonaControlClient::wait_for_started(std::string_view sandbox_id) const {
  const auto deadline = Clock::now() + std::chrono::seconds(config_.startup_timeout_seconds);
  const std::string path = "/sandbox/" + url_fragment(sandbox_id);
  for (;;) {
    const Json answer = TAVRO_TRY(api_get(path));
    const DaytonaSandbox sandbox = TAVRO_TRY(DaytonaSandbox::from_value(answer, secrets_));
    if (sandbox.state == "started") return {};
    if (sandbox.state == "error" || sandbox.state == "build_failed") {
      return fail(proposer_error(fmt::format(
          "daytona sandbox {} failed to start: state={} error_reason={}", sandbox_id,
          optional_debug_form(sandbox.state),
          optional_debug_form(sandbox.error_reason ? std::optional<std::string>(answer_excerpt(
                                                         *sandbox.error_reason, secrets_))
                                                   : std::optional<std::string>()))));
    }
    if (Clock::now() >= deadline) {
      return fail(proposer_error(
          fmt::format("daytona sandbox {} did not reach started before timeout", sandbox_id)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.poll_interval_ms));
  }
}

Result<std::string> DaytonaControlClient::toolbox_url(std::string_view sandbox_id) const {
  // api_get has already turned a refused answer into a failure, so only an accepted one is
  // searched for the address.
  const Json answer =
      TAVRO_TRY(api_get("/sandbox/" + url_fragment(sandbox_id) + "/toolbox-proxy-url"));
  return toolbox_url_from_answer(sandbox_id, answer, secrets_);
}

// Does not parse the body, so a 2xx answer with an empty one is enough. Unlike
// DaytonaAppServerClient::terminate, a second call for the same sandbox fails if the control plane
// answers 404.
Result<void> DaytonaControlClient::delete_sandbox(std::string_view sandbox_id) const {
  const HttpResponse response =
      TAVRO_TRY(send("DELETE", "/sandbox/" + url_fragment(sandbox_id), std::nullopt));
  if (response.status >= 200 && response.status <= 299) return {};
  return fail(daytona_response_error("daytona sandbox delete", response, secrets_));
}

}  // namespace tavro_optimizer_platform::agent_runtime
