// The two environments of a Daytona turn and the command line that starts the app-server:
// the variables the sandbox is created with, the app-server's own variables, and the
// bootstrap that sets them, prepares the Codex helper links and execs the app-server.
//
// The API key never stands on the bootstrap command line (the toolbox keeps and shows command
// lines): it travels in a 0600 file of the uploaded private Codex home, which the bootstrap
// reads into the app-server's environment and removes before the app-server starts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/agent_runtime/codex_home.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"

namespace tavro_optimizer_platform::agent_runtime {

// Name of the key file inside the private Codex home.
inline constexpr std::string_view kDaytonaApiKeyFileName = ".openai_api_key";

// `env`, with each `extra_env` entry set from its host variable (in ascending sandbox-name
// order); an unset, non-Unicode or blank host variable is a configuration error.
Result<std::map<std::string, std::string>> sandbox_env(const ProposerDaytonaConfig& daytona,
                                                       const Env& env = Env::process());

// TAVRO_WORKSPACE, CODEX_HOME inside the sandbox and, when `environment` holds it,
// OPENAI_API_KEY.
Result<EnvironmentMap> remote_codex_env(const ProposerDaytonaConfig& daytona,
                                        const ProposerCodexLaunch& launch,
                                        const EnvironmentMap& environment);

// "env NAME=VALUE... bash -c '<script>'": cd into `remote_dir`, read and remove
// `api_key_file` into OPENAI_API_KEY when given, the helper links for a "codex" or
// "codex.js" command, then exec the app-server (`proposer.command`, else "codex app-server").
std::string bootstrap_command(std::string_view remote_dir, const ProposerConfig& proposer,
                              const EnvironmentMap& environment,
                              const std::optional<std::string>& api_key_file = std::nullopt);

}  // namespace tavro_optimizer_platform::agent_runtime
