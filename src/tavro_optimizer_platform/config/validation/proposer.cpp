/*
 * Checks the proposer section: each validator covers one group of settings, and
 * validate_proposer_config runs them in sequence until one refuses. Many rules tie settings
 * together, chiefly the backend, the provider and the authentication mode, so a value that is fine
 * in one group can be refused by a later one. Provider-specific rules come before the general
 * ones, which gives their more specific messages precedence. The authentication mode is read in
 * normalised form throughout, and the file system is left to the ChatGPT sign-in check.
 */
#include "tavro_optimizer_platform/config/validation/proposer.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/proposer_auth.hpp"
#include "tavro_optimizer_platform/config/validation/policy.hpp"
#include "tavro_optimizer_platform/config/validation/rules.hpp"

namespace tavro_optimizer_platform {

using namespace config_rules;

namespace {

// Rules below compare this form and not the raw setting, so the legacy name "host" is treated as
// "chatgpt".
std::string auth_mode_of(const ProposerConfig& proposer) {
  return proposer_auth_mode_normalized(proposer.auth_mode);
}

bool is_openrouter(std::string_view provider) {
  // "openrouter" has 10 letters, so the length test spares other names the lower-cased copy.
  return provider.size() == 10 && ascii_lower(provider) == "openrouter";
}

// An unset effort counts as known. A false result therefore implies that the optional holds a
// value, which lets callers dereference it for their message.
bool is_known_reasoning_effort(const std::optional<std::string>& effort) {
  return !effort || is_one_of(normalize_enum_value(*effort), kProposerReasoningEfforts);
}

// The same directory named with repeated or trailing separators, "." or "x/..".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Purely textual, so it also works for directories that do not exist yet; symbolic links are not
  // followed. "runs/./a/" and "runs/x/../a" both become {"runs", "a"}.
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p.lexically_normal()) {
      // A trailing separator leaves an empty last element in the normalised path; kept, it would
      // make "runs/a/" differ from "runs/a".
      if (!part.empty()) out.push_back(part.native());
    }
    return out;
  };
  return components(a) == components(b);
}

Result<void> validate_backend(std::string_view backend) {
  // This name is not among the accepted backends and would be refused below anyway; the separate
  // branch tells the user what replaces it.
  if (backend == "local_process_json") {
    return refuse(
        "unsupported proposer.backend \"local_process_json\"; GEPA proposer work must use "
        "codex_app_server workspace-backed proposing");
  }
  if (!is_one_of(backend, kProposerBackends)) {
    return refuse(
        "unsupported proposer.backend {}; expected codex_app_server, chat_completions, or "
        "deepseek_chat",
        quoted_value(backend));
  }
  return {};
}

Result<void> validate_nano_codex_tools(const std::vector<std::string>& tools) {
  if (tools.empty()) return refuse("proposer.nano_codex.allowed_tools must not be empty");
  // Holds normalised names, so two spellings of one tool count as a duplicate. For {"read",
  // "exec", "read"} the third insert reports false and the list is refused.
  std::set<std::string> seen;
  for (const auto& tool : tools) {
    const std::string name = normalize_enum_value(tool);
    if (!is_one_of(name, kNanoCodexTools)) {
      return refuse(
          "proposer.nano_codex.allowed_tools contains unsupported tool {}; expected only search, "
          "read, apply_patch, and exec",
          quoted_value(tool));
    }
    if (!seen.insert(name).second) {
      return refuse("proposer.nano_codex.allowed_tools contains duplicate tool {}",
                    quoted_value(tool));
    }
  }
  return {};
}

}  // namespace

Result<void> validate_proposer_config(const ProposerConfig& proposer) {
  const std::string_view backend = proposer_backend_name(proposer);
  // Comes first because the later rules branch on the backend name.
  TAVRO_TRY_VOID(validate_backend(backend));
  TAVRO_TRY_VOID(validate_execution_mode_compat(proposer.execution_mode));
  TAVRO_TRY_VOID(validate_proposer_runtime_substrate_config(proposer));
  // These two backends share one set of rules; codex_app_server skips them.
  if (backend == "chat_completions" || backend == "deepseek_chat") {
    TAVRO_TRY_VOID(validate_chat_completions_proposer_config(proposer));
  }
  // Runs for whichever backend was chosen and returns at once for other providers.
  TAVRO_TRY_VOID(validate_openrouter_proposer_config(proposer));
  TAVRO_TRY_VOID(accepted("proposer.api_family", normalize_enum_value(proposer.api_family),
                          kApiFamilies, proposer.api_family));
  TAVRO_TRY_VOID(validate_proposer_reasoning_effort(proposer));
  TAVRO_TRY_VOID(validate_proposer_service_tier(proposer));
  TAVRO_TRY_VOID(validate_proposer_auth_config(proposer));
  TAVRO_TRY_VOID(validate_proposer_prompt_config(proposer.prompt));
  return validate_nano_codex_config(proposer);
}

Result<void> validate_execution_mode_compat(std::string_view execution_mode) {
  // Asks the transport parser itself instead of keeping a second list of names here.
  if (proposer_transport(execution_mode)) return {};
  return refuse(
      "unsupported proposer.execution_mode {}; expected stdio/local_process or websocket/ws",
      quoted_value(execution_mode));
}

Result<void> validate_chat_completions_proposer_config(const ProposerConfig& proposer) {
  if (!is_one_of(trim_lower(proposer.provider), kChatCompletionsProviders)) {
    return refuse(
        "chat-completions proposer backend requires proposer.provider = \"deepseek\", "
        "\"nvidia\", \"openai\", or \"openrouter\"; got {}",
        quoted_value(proposer.provider));
  }
  // "auto" is not enough here, although the OpenRouter rules accept it: provider openrouter with
  // auto can pass on codex_app_server but not on chat_completions.
  if (auth_mode_of(proposer) != "api_key") {
    return refuse("chat-completions proposer backend requires proposer.auth_mode = \"api_key\"");
  }
  if (proposer.runtime_substrate != ExecutionSubstrate::Local) {
    return refuse(
        "chat-completions proposer backend requires proposer.runtime_substrate = \"local\"");
  }
  return {};
}

Result<void> validate_openrouter_proposer_config(const ProposerConfig& proposer) {
  if (!is_openrouter(proposer.provider)) return {};
  // Must precede the allowlist test, which dereferences the optional model.
  if (is_blank_or_absent(proposer.model)) {
    return refuse("proposer.provider = \"openrouter\" requires proposer.model");
  }
  // With allow_unverified_model the list is not consulted, but a model name is still required.
  if (!proposer.allow_unverified_model &&
      !is_one_of(trim_lower(*proposer.model), kOpenrouterVerifiedModels)) {
    return refuse(
        "OpenRouter proposer.model {} is not in the verified allowlist ({}); set "
        "proposer.allow_unverified_model = true to use any OpenRouter model",
        quoted_value(*proposer.model), fmt::join(kOpenrouterVerifiedModels, ", "));
  }
  if (!is_one_of(proposer.backend, kProposerBackends)) {
    return refuse(
        "OpenRouter proposer requires proposer.backend = \"codex_app_server\" or "
        "\"chat_completions\"");
  }
  const std::string mode = auth_mode_of(proposer);
  if (mode != "api_key" && mode != "auto") {
    return refuse("OpenRouter proposer requires proposer.auth_mode = \"api_key\" or \"auto\"");
  }
  // Required under "auto" as well as "api_key". The test also guards the dereference below.
  if (is_blank_or_absent(proposer.api_key_env)) {
    return refuse("OpenRouter proposer requires proposer.api_key_env, usually OPENROUTER_API_KEY");
  }
  // Compared as the launch reads the name: trimmed.
  if (trim_white_space(*proposer.api_key_env) == "OPENAI_API_KEY") {
    return refuse(
        "OpenRouter proposer must not use OPENAI_API_KEY; set proposer.api_key_env = "
        "\"OPENROUTER_API_KEY\"");
  }
  // This rule and the next repeat general ones from validate_proposer_config; running earlier,
  // they give an OpenRouter user a message that names the provider.
  if (!is_one_of(normalize_enum_value(proposer.api_family), kApiFamilies)) {
    return refuse("OpenRouter proposer supports chat_completions or responses; got {}",
                  quoted_value(proposer.api_family));
  }
  if (!is_known_reasoning_effort(proposer.reasoning_effort)) {
    return refuse("OpenRouter proposer.reasoning_effort must be none, low, medium, or high; got {}",
                  quoted_value(*proposer.reasoning_effort));
  }
  return {};
}

// "fast" is a service tier and not an effort, so it is refused here with a pointer to the right
// setting.
Result<void> validate_proposer_reasoning_effort(const ProposerConfig& proposer) {
  if (is_known_reasoning_effort(proposer.reasoning_effort)) return {};
  return refuse(
      "proposer.reasoning_effort must be none, low, medium, or high; got {}. Use "
      "proposer.service_tier = \"fast\" for Codex Fast mode.",
      quoted_value(*proposer.reasoning_effort));
}

Result<void> validate_proposer_service_tier(const ProposerConfig& proposer) {
  if (!proposer.service_tier) return {};
  if (normalize_enum_value(*proposer.service_tier) != "fast") {
    return refuse(
        "unsupported proposer.service_tier {}; expected fast or omit the field for the default "
        "Codex tier",
        quoted_value(*proposer.service_tier));
  }
  if (proposer_backend_name(proposer) != "codex_app_server") {
    return refuse(
        "proposer.service_tier = \"fast\" requires proposer.backend = \"codex_app_server\"");
  }
  // "auto" does not qualify. As the OpenRouter rules admit just api_key and auto, the fast tier
  // cannot be combined with that provider when the whole section is checked.
  if (auth_mode_of(proposer) != "chatgpt") {
    return refuse(
        "proposer.service_tier = \"fast\" requires proposer.auth_mode = \"chatgpt\"; API-key "
        "Codex runs use standard API pricing, not Codex Fast mode");
  }
  return {};
}

// Each mode has its own conflicts: api_key forbids copy_host_auth, chatgpt forbids api_key_env,
// and auto allows either. Copying host authentication needs codex_home in both chatgpt and auto.
Result<void> validate_proposer_auth_config(const ProposerConfig& proposer) {
  const std::string mode = auth_mode_of(proposer);
  if (mode == "api_key") {
    if (proposer.copy_host_auth) {
      return refuse(
          "proposer.auth_mode = \"api_key\" cannot be combined with proposer.copy_host_auth = "
          "true");
    }
    return {};
  }
  if (mode == "chatgpt" || mode == "auto") {
    if (proposer.copy_host_auth && !proposer.codex_home) {
      return refuse("proposer.copy_host_auth requires proposer.codex_home");
    }
    if (mode == "auto") return {};
    // Tested for presence, so even a blank name conflicts with chatgpt.
    if (proposer.api_key_env) {
      return refuse(
          "proposer.auth_mode = \"chatgpt\" cannot be combined with proposer.api_key_env");
    }
    // Last, so that contradictory settings are reported before the configured Codex home is read.
    return validate_chatgpt_proposer_config(proposer);
  }
  return refuse(
      "unsupported proposer.auth_mode {}; expected auto, api_key, or chatgpt (legacy host maps "
      "to chatgpt)",
      quoted_value(mode));
}

Result<void> validate_proposer_prompt_config(const ProposerPromptConfig& prompt) {
  // Setting neither is fine; the two are alternative sources for the same text.
  if (prompt.best_practices && prompt.best_practices_path) {
    return refuse("proposer.prompt must set at most one of best_practices or best_practices_path");
  }
  TAVRO_TRY_VOID(non_empty("proposer.prompt.best_practices", prompt.best_practices));
  // Tested for emptiness rather than blankness, since a file name may consist of spaces.
  if (prompt.best_practices_path && prompt.best_practices_path->empty()) {
    return refuse("proposer.prompt.best_practices_path must be non-empty when set");
  }
  return {};
}

Result<void> validate_nano_codex_config(const ProposerConfig& proposer) {
  const NanoCodexConfig& nano = proposer.nano_codex;
  if (!nano.enabled) return {};
  if (proposer_backend_name(proposer) != "codex_app_server") {
    return refuse(
        "proposer.nano_codex.enabled requires proposer.backend = \"codex_app_server\"");
  }
  if (proposer.runtime_substrate != ExecutionSubstrate::Local) {
    return refuse(
        "proposer.nano_codex.enabled currently requires proposer.runtime_substrate = \"local\"; "
        "no substrate fallback is permitted");
  }
  // Stricter than validate_proposer_auth_config, where auto passes and copy_host_auth is optional.
  // In a full run that validator has already made sure that copy_host_auth comes with a
  // codex_home, so it is not tested again here.
  if (auth_mode_of(proposer) != "chatgpt" || !proposer.copy_host_auth || proposer.api_key_env) {
    return refuse(
        "proposer.nano_codex.enabled requires host ChatGPT bundle auth: auth_mode = \"chatgpt\" "
        "or \"host\", copy_host_auth = true, and no api_key_env");
  }
  const std::string mode = normalize_enum_value(nano.mode);
  if (!is_one_of(mode, kNanoCodexModes)) {
    return refuse("proposer.nano_codex.mode must be live or replay, got {}",
                  quoted_value(nano.mode));
  }
  TAVRO_TRY_VOID(
      positive("proposer.nano_codex.max_turns_per_session", nano.max_turns_per_session));
  // Both directories matter in replay mode alone; live mode skips these rules. With replay_dir
  // "runs/a", a record_dir of "runs/a/" is refused and an unset one is fine.
  if (mode == "replay") {
    if (!nano.replay_dir) {
      return refuse(
          "proposer.nano_codex.mode = \"replay\" requires proposer.nano_codex.replay_dir");
    }
    if (nano.record_dir && same_path(*nano.record_dir, *nano.replay_dir)) {
      return refuse(
          "proposer.nano_codex replay record_dir must differ from replay_dir so replay cannot "
          "overwrite live receipts");
    }
  }
  return validate_nano_codex_tools(nano.allowed_tools);
}

}  // namespace tavro_optimizer_platform
