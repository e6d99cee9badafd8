// Validation of the policy section and the accepted names of its enumerated settings (compared
// in the normalised form of enumerated settings).
#pragma once

#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/config_sections.hpp"

namespace tavro_optimizer_platform {

inline constexpr std::string_view kPolicyTypes[] = {"dag", "react", "codex"};
// Shared with the proposer section.
inline constexpr std::string_view kApiFamilies[] = {"chat_completions", "responses"};
inline constexpr std::string_view kPolicyDisableReasoningValues[] = {
    "auto", "on", "off", "true", "false", "1", "0"};
inline constexpr std::string_view kPolicyToolCallStyles[] = {
    "openai_chat", "openai_responses", "codex_session_native", "none"};
inline constexpr std::string_view kPolicyProxyModes[] = {"proxy_only", "assert_proxy"};
inline constexpr std::string_view kPolicyCredentialModes[] = {"byok", "proxy"};

// Nothing is checked for a disabled policy.
Result<void> validate_policy_config(const PolicyConfig& policy);

}  // namespace tavro_optimizer_platform
