// Validation of the proposer section: its backend, transport, runtime substrate (Docker,
// Daytona), provider rules, authentication, prompt and the nano-Codex mode, with the accepted
// names of its enumerated settings. Each validator returns nothing or the `Config` error of its
// first failing rule.
#pragma once

#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"

namespace tavro_optimizer_platform {

// Compared trimmed.
inline constexpr std::string_view kProposerBackends[] = {"codex_app_server", "chat_completions",
                                                         "deepseek_chat"};
// Compared trimmed and lower-cased.
inline constexpr std::string_view kChatCompletionsProviders[] = {"deepseek", "nvidia", "openai",
                                                                 "openrouter"};
// Compared in the normalised form of enumerated settings.
inline constexpr std::string_view kProposerReasoningEfforts[] = {"none", "low", "medium", "high"};
inline constexpr std::string_view kNanoCodexModes[] = {"live", "replay"};
inline constexpr std::string_view kNanoCodexTools[] = {"search", "read", "apply_patch", "exec"};
// Compared as written.
inline constexpr std::string_view kDockerNetworks[] = {"bridge", "host", "none"};
// OpenRouter models known to work; others need `allow_unverified_model`.
inline constexpr std::string_view kOpenrouterVerifiedModels[] = {"x-ai/grok-4.3"};

// The whole section in order: backend, execution mode, substrate, provider rules, API family,
// reasoning effort, service tier, authentication, prompt, nano Codex.
Result<void> validate_proposer_config(const ProposerConfig& proposer);
// "stdio"/"local_process" or "websocket"/"ws", trimmed and lower-cased.
Result<void> validate_execution_mode_compat(std::string_view execution_mode);
Result<void> validate_proposer_runtime_substrate_config(const ProposerConfig& proposer);
Result<void> validate_chat_completions_proposer_config(const ProposerConfig& proposer);
Result<void> validate_openrouter_proposer_config(const ProposerConfig& proposer);
Result<void> validate_proposer_reasoning_effort(const ProposerConfig& proposer);
Result<void> validate_proposer_service_tier(const ProposerConfig& proposer);
// Reads the file system for ChatGPT sign-in (the configured Codex home).
Result<void> validate_proposer_auth_config(const ProposerConfig& proposer);
Result<void> validate_proposer_prompt_config(const ProposerPromptConfig& prompt);
Result<void> validate_nano_codex_config(const ProposerConfig& proposer);

}  // namespace tavro_optimizer_platform
