// How the proposer's Codex runs authenticate: with an API key from the environment, or with
// the ChatGPT sign-in bundle ("auth.json") of a Codex home on the host. These functions read
// the `proposer` section; only the ChatGPT checks look at the file system (the configured
// Codex home), and environment variables are read only through the `Env` passed in.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"

namespace tavro_optimizer_platform {

enum class ProposerAuthLaunchMode { ApiKey, Chatgpt };

// The models a ChatGPT-authenticated proposer may use, in the order messages list them.
inline constexpr std::array<std::string_view, 8> kChatgptProposerModels = {
    "gpt-5.4-mini", "gpt-5.4",      "gpt-5.3-codex", "gpt-5.3-codex-spark",
    "gpt-5.5",      "gpt-5.6-luna", "gpt-5.6-sol",   "gpt-5.6-terra"};

// The normalised auth mode, with the older name "host" returned as "chatgpt".
std::string proposer_auth_mode_normalized(std::string_view auth_mode);
// True when the normalised auth mode is "chatgpt" (so also for "host").
bool proposer_uses_chatgpt_auth(std::string_view auth_mode);
// True when the model, trimmed and lower-cased, is one of kChatgptProposerModels.
bool is_chatgpt_proposer_model(std::string_view model);

// The Codex home is set, exists, is a directory holding a regular "auth.json" (symbolic links
// followed), and the model is set and allowed for ChatGPT sign-in.
Result<void> validate_chatgpt_proposer_config(const ProposerConfig& proposer);
Result<void> validate_chatgpt_proposer_model(std::string_view model);

// The launch-time decision for `auth_mode`; "auto" picks ChatGPT for a ChatGPT-list model with
// a Codex home, else the API key when one is available, else a set Codex home. ChatGPT sign-in
// is never chosen for the Docker or Daytona substrates, whose proposer would carry the host
// credentials off the host.
Result<ProposerAuthLaunchMode> resolve_proposer_auth_launch_mode(const ProposerConfig& proposer,
                                                                 bool api_key_available);

// The canonical Codex home a ChatGPT launch copies its credentials from. Runs the ChatGPT
// checks again, then canonicalises once more; a home that vanished in between is an I/O error.
Result<std::filesystem::path> resolve_chatgpt_codex_home_source(const ProposerConfig& proposer);

// The variable that holds the proposer's API key: `api_key_env` trimmed, or "OPENAI_API_KEY"
// when absent or blank.
std::string proposer_api_key_env_name(const ProposerConfig& proposer);
// Whether the variable named by proposer_api_key_env_name holds a value that is not blank.
bool proposer_api_key_available(const ProposerConfig& proposer, const Env& env = Env::process());

}  // namespace tavro_optimizer_platform
