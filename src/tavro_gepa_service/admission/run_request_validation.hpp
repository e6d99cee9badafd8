// Value checks of a run request, run at admission after reading and before the mapping onto a
// run configuration. Each returns its first failure as a `Config` error and changes nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa_service/admission/run_request.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/gepa_config.hpp"

namespace tavro_gepa_service {

// The names among `names` that start with "TAVRO_OPTIMIZERS_" or "GEPA_PLATFORM_" (exact, case
// kept), sorted by bytes, each once.
std::vector<std::string> forbidden_runtime_env_vars_in(std::span<const std::string> names);
// The same over the names of the environment `env` carries.
std::vector<std::string> forbidden_runtime_env_vars(
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());
// Refuses a service whose environment could change a run's configuration behind the request.
tavro_optimizer_platform::Result<void> check_service_environment(
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// One of openai, openrouter, anthropic, groq, together, fireworks (normalised).
tavro_optimizer_platform::Result<void> validate_provider(std::string_view name,
                                                         std::string_view value);
// chat_completions or responses (normalised).
tavro_optimizer_platform::Result<void> validate_api_family(std::string_view name,
                                                           std::string_view value);
// container_url, policy.base_url, policy.inference_url and proposer.base_url hold no NUL or
// other control character ("{field} must not contain NUL or other control characters"). Runs
// before the container is first contacted.
tavro_optimizer_platform::Result<void> validate_request_urls(const GepaServiceRunRequest& request);
// Both id lists non-empty; the ids themselves are not examined.
tavro_optimizer_platform::Result<void> validate_taskset(std::span<const std::string> train_ids,
                                                        std::span<const std::string> heldout_ids);
// Pools non-empty without blank ids, minibatch within reflection, heldout disjoint from the
// other three, and each pool drawn from its split (ids compared exactly).
tavro_optimizer_platform::Result<void> validate_request_task_pools(
    const tavro_optimizer_platform::GepaTaskPoolsConfig& pools,
    std::span<const std::string> train_ids, std::span<const std::string> heldout_ids);
// The credentials' variable name, trimmed; absent or blank is "{name} is required when
// resolver=env". The variable need not exist.
tavro_optimizer_platform::Result<std::string> required_env_var(
    const ServiceCredentials& credentials, std::string_view name);


}  // namespace tavro_gepa_service
