// The client of the Daytona control plane for one proposer turn: create a sandbox, wait until
// it has started, learn its toolbox address, delete it. Every request carries the API key as a
// bearer token, and nothing else of it: the key is never put in a URL, a body or an error text.
// Used by one thread at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/agent_runtime/daytona_answers.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"
#include "tavro_optimizer_platform/net/http_client.hpp"

namespace tavro_optimizer_platform::agent_runtime {

inline constexpr std::string_view kDaytonaSourceHeaderValue = "tavro-optimizers";

class DaytonaControlClient {
 public:
  // Each request is limited to max(`startup_timeout_seconds`, 1) seconds. `env` gives the
  // randomness of sandbox names; waits use the process's monotonic clock.
  static Result<DaytonaControlClient> create(const ProposerDaytonaConfig& config,
                                             std::string api_key, const Env& env = Env::process());

  // "Authorization" (bearer key) and "X-Daytona-Source".
  std::map<std::string, std::string> auth_headers() const;
  // GET of `api_base` + `path` (which starts with "/"), through `json_response`.
  Result<Json> api_get(std::string_view path) const;
  // POST "/sandbox": the sandbox as the control plane describes it.
  Result<DaytonaSandbox> create_sandbox(
      std::string_view run_id, const std::map<std::string, std::string>& sandbox_env) const;
  // The create body (members in ascending key order) for `sandbox_name`.
  Json create_body(std::string_view run_id, std::string_view sandbox_name,
                   const std::map<std::string, std::string>& sandbox_env) const;
  // Polls the sandbox until its state is "started"; "error" and "build_failed" fail at once,
  // anything else fails once `startup_timeout_seconds` have passed.
  Result<void> wait_for_started(std::string_view sandbox_id) const;
  Result<std::string> toolbox_url(std::string_view sandbox_id) const;
  // A 2xx answer deletes; any other status, 404 included, is an error.
  Result<void> delete_sandbox(std::string_view sandbox_id) const;

  const std::string& api_base() const { return api_base_; }
  const ProposerDaytonaConfig& config() const { return config_; }
  // What error texts must never show.
  std::span<const std::string> secrets() const { return secrets_; }

 private:
  DaytonaControlClient(std::string api_base, std::string api_key, ProposerDaytonaConfig config,
                       HttpClient http, const Env& env);

  Result<HttpResponse> send(std::string method, std::string_view path,
                            std::optional<std::string> body) const;

  std::string api_base_;
  std::vector<std::string> secrets_;  // the API key
  ProposerDaytonaConfig config_;
  std::optional<std::string> target_;
  HttpClient http_;
  const Env* env_;
};

}  // namespace tavro_optimizer_platform::agent_runtime
