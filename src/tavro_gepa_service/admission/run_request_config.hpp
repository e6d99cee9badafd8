// The mapping of a run request onto a run configuration: the configuration defaults, the
// request's members, the provider base URLs, the policy's and the proposer's credentials, the
// proposer settings the service fixes, the stop conditions, the advanced settings with the
// rollout budget split, and the target modules and seed candidate of the container's program.
//
// Credentials are recorded as names of environment variables, never as values, and the names a
// request may choose are limited to the service's allow-list: otherwise a caller could send any
// secret of the service's environment to a host of its choosing. Output directories stay inside
// the service's run root, and a host sign-in is copied only from the service's own Codex home.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tavro_gepa_service/admission/run_request.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"

namespace tavro_gepa_service {

// The environment variable that adds names to the credential allow-list: comma-separated.
inline constexpr std::string_view kAllowedEnvVariable = "TAVRO_GEPA_SERVICE_ALLOWED_ENV";

// What a request may choose, from the service's own environment (never from the request).
struct AdmissionSettings {
  // Every run's output directory lies inside it.
  std::filesystem::path run_root;
  // The variable names that credentials may name.
  std::set<std::string> allowed_credential_env;
  // The only directory a host sign-in may be copied from; none refuses every request that names
  // one.
  std::optional<std::filesystem::path> codex_home;

  // The run root `<GEPA_HOME>/runs` made absolute; the providers' key variables plus the names
  // listed in TAVRO_GEPA_SERVICE_ALLOWED_ENV; CODEX_HOME when set and not blank.
  static AdmissionSettings from_env(
      const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());
};

// The providers' API key variables, always on the allow-list.
const std::set<std::string>& provider_key_env_vars();

// The HTTPS base URL of the provider's public API (by normalised name; OpenAI's for any name it
// does not know).
std::string provider_default_base_url(std::string_view provider);

// `config.run.output_dir` for the request's `output_dir`: the run root when absent or blank, a
// relative path under the run root, an absolute one only inside it; "..", a NUL or a symbolic
// link leading out of the root is a `Config` error.
tavro_optimizer_platform::Result<std::filesystem::path> confined_output_dir(
    const std::optional<std::string>& output_dir, const AdmissionSettings& settings);

// policy.credential_mode, policy.api_key_env and policy.config["credential_env_var"].
tavro_optimizer_platform::Result<void> apply_policy_credentials(
    tavro_optimizer_platform::TavroOptimizerConfig& config, const ServiceCredentials& credentials,
    const AdmissionSettings& settings);
// proposer.auth_mode, api_key_env, copy_host_auth and codex_home.
tavro_optimizer_platform::Result<void> apply_service_proposer_auth(
    tavro_optimizer_platform::TavroOptimizerConfig& config, const ServiceProposerSpec& proposer,
    const AdmissionSettings& settings);

// The advanced block, row by row; counts and time limits must be positive.
tavro_optimizer_platform::Result<void> apply_advanced_config(
    tavro_optimizer_platform::TavroOptimizerConfig& config, const ServiceAdvancedConfig& advanced,
    const AdmissionSettings& settings);
// Splits the total rollout budget into a train and a heldout bucket, both positive. Without
// explicit buckets the heldout one holds two passes over the heldout ids (the seed and a better
// best), or one pass when two would leave no training rollout.
tavro_optimizer_platform::Result<void> normalize_service_rollout_budgets(
    tavro_optimizer_platform::TavroOptimizerConfig& config, std::size_t heldout_count);

// The whole mapping onto `defaults` (whose run id the run keeps). A failure discards the partly
// mapped configuration; nothing is written anywhere.
tavro_optimizer_platform::Result<tavro_optimizer_platform::TavroOptimizerConfig>
run_request_to_optimizer_config(const GepaServiceRunRequest& request,
                                tavro_optimizer_platform::TavroOptimizerConfig defaults,
                                const tavro_optimizer_platform::PromptProgram& program,
                                const AdmissionSettings& settings);

}  // namespace tavro_gepa_service
