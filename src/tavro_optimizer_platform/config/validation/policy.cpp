/*
 * Checks the policy section of the configuration, stopping at the first rule that fails.
 * Enumerated settings are compared in normalised form, while the messages quote the text as the
 * user wrote it. Credentials are kept out of the free-form `config` map by the look of its keys.
 */
#include "tavro_optimizer_platform/config/validation/policy.hpp"

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/validation/rules.hpp"

namespace tavro_optimizer_platform {

using namespace config_rules;

namespace {

// "access_token" matches by its ending, while "max_tokens" does not, as it ends in "_tokens". The
// bare word "token" lacks the underscore and so needs its own test.
bool is_credential_shaped(std::string_view key) {
  const std::string k = normalize_enum_value(key);
  return k.contains("api_key") || k.contains("authorization") || k.ends_with("_token") ||
         k == "token";
}

}  // namespace

Result<void> validate_policy_config(const PolicyConfig& policy) {
  if (!policy.enabled) return {};
  TAVRO_TRY_VOID(non_empty("policy.provider", policy.provider));
  TAVRO_TRY_VOID(non_empty("policy.model", policy.model));
  if (policy.policy_type) {
    TAVRO_TRY_VOID(accepted("policy.policy_type", normalize_enum_value(*policy.policy_type),
                            kPolicyTypes, *policy.policy_type));
  }
  TAVRO_TRY_VOID(positive("policy.max_tokens", policy.max_tokens));
  TAVRO_TRY_VOID(accepted("policy.api_family", normalize_enum_value(policy.api_family),
                          kApiFamilies, policy.api_family));
  // Not done through `accepted`, whose message would list all seven names, including the aliases
  // true, false, 1 and 0.
  if (!is_one_of(normalize_enum_value(policy.disable_reasoning), kPolicyDisableReasoningValues)) {
    return refuse("policy.disable_reasoning must be auto, on, or off; got {}",
                  quoted_value(policy.disable_reasoning));
  }
  TAVRO_TRY_VOID(accepted("policy.tool_call_style", normalize_enum_value(policy.tool_call_style),
                          kPolicyToolCallStyles, policy.tool_call_style));
  TAVRO_TRY_VOID(accepted("policy.proxy_mode", normalize_enum_value(policy.proxy_mode),
                          kPolicyProxyModes, policy.proxy_mode));
  // Kept in a variable because the proxy rule below needs the same normalised form.
  const std::string credential_mode = normalize_enum_value(policy.credential_mode);
  TAVRO_TRY_VOID(accepted("policy.credential_mode", credential_mode, kPolicyCredentialModes,
                          policy.credential_mode));
  if (credential_mode == "proxy" && is_blank_or_absent(policy.inference_url)) {
    return refuse("policy.inference_url must be set when policy.credential_mode is proxy");
  }
  // The message names the key and leaves out its value, so a secret does not end up in the error
  // text.
  for (const auto& [key, value] : policy.config) {
    if (is_credential_shaped(key)) {
      return refuse("policy.config must not contain credential-shaped key {}", quoted_value(key));
    }
  }
  return {};
}

}  // namespace tavro_optimizer_platform
