// The private Codex home of one app-server launch: a fresh directory inside the directory the
// agent works in, holding either a generated API-key login or a copy of the host's ChatGPT
// sign-in, and the environment that points the tool at it.
//
// Invariants:
//  1. A preparation starts from an empty home: whatever a previous launch left is removed first.
//  2. The home is created 0700; every file in it is created 0600 without following links, so a
//     credential is never readable by others, not even for a moment.
//  3. Credentials (the API key, the sign-in bundle) appear only in the home's files and in the
//     launch environment; never in an error text or a log line.
//  4. A refreshed ChatGPT sign-in reaches the host home only whole: written to a private
//     temporary file beside it, synced, then renamed over "auth.json".
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"

namespace tavro_optimizer_platform::agent_runtime {

inline constexpr std::string_view kApiKeyHomeName = ".codex_api_key_home";
inline constexpr std::string_view kChatgptHomeName = ".codex_home";

using EnvironmentMap = std::map<std::string, std::string>;

// The prepared home of one launch. `env` holds the API key in API-key mode: never log it.
struct ProposerCodexLaunch {
  // Removed once the child has stopped; always the private home.
  std::optional<std::filesystem::path> auth_home;
  // ChatGPT mode: the canonical host home a refreshed "auth.json" is copied back to.
  std::optional<std::filesystem::path> auth_source_home;
  std::filesystem::path codex_home;
  // ".codex_api_key_home" or ".codex_home": containers rebuild CODEX_HOME from it.
  std::optional<std::string> codex_home_relative;
  EnvironmentMap env;
};

// Prepares the home in `working_dir` for the mode the configuration resolves to, with the key
// looked up in `base_env` (a snapshot of the process environment). `env` gets CODEX_HOME, and
// OPENAI_API_KEY set (API key) or removed (ChatGPT); every other secret variable (the known
// provider, Daytona and pool keys, the configured key variables, names that are secret-like
// keys, and names ending in _TOKEN or _TOKENS or holding CREDENTIAL, PASSWD or PRIVATE_KEY, in
// any case) is removed; everything else passes through.
Result<ProposerCodexLaunch> prepare_proposer_codex_launch(const ProposerConfig& proposer,
                                                          const std::filesystem::path& working_dir,
                                                          std::string_view model,
                                                          EnvironmentMap base_env);

// Copies a refreshed "auth.json" of `private_home` back to `host_home`. False (host untouched)
// when the private home has none.
Result<bool> persist_refreshed_chatgpt_codex_auth(const std::filesystem::path& private_home,
                                                  const std::filesystem::path& host_home,
                                                  const Env& env = Env::process());
// Checks that `contents` is a ChatGPT sign-in (a complete token bundle, no API key) and writes
// it to `host_home`/"auth.json"; nothing is written when a check fails.
Result<void> persist_refreshed_chatgpt_codex_auth_bytes(const std::filesystem::path& host_home,
                                                        std::string_view contents,
                                                        const Env& env = Env::process());

// The "config.toml" of an API-key home for `model` and an optional provider base URL.
std::string api_key_codex_config_toml(std::string_view model,
                                      const std::optional<std::string>& base_url);
// The provider base URL that applies: `proposer.base_url`, else the built-in one of a known
// provider ("nvidia", "deepseek", "openrouter"), else none.
std::optional<std::string> proposer_provider_base_url(const ProposerConfig& proposer);

// 32 lower-case hex digits of a new random version-4 UUID.
std::string random_uuid_hex(const Env& env = Env::process());

}  // namespace tavro_optimizer_platform::agent_runtime
