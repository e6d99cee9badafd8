/*
 * Decides whether the proposer launches with an API key or with ChatGPT sign-in, and checks the
 * local sign-in directory. Resolving the launch mode normalises the configured mode and, for
 * "auto", weighs the model, the directory and key availability, which the caller passes in. Both
 * routes to ChatGPT sign-in go through the same substrate check. Mode resolution never touches the
 * file system; the directory, its auth.json and the model are examined by the separate validation,
 * which runs before a source directory is returned.
 */
#include "tavro_optimizer_platform/config/proposer_auth.hpp"

#include <system_error>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

namespace {

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string chatgpt_model_list() {
  std::string out;
  for (auto model : kChatgptProposerModels) {
    if (!out.empty()) out += ", ";
    out += model;
  }
  return out;
}

// ChatGPT sign-in stays on the host: a local container gets a private copy of the bundle in
// its staging directory, but a remote sandbox would carry it off the machine.
Result<ProposerAuthLaunchMode> chatgpt_on(ExecutionSubstrate substrate) {
  // Explicit "chatgpt" and "auto" both end here, so neither can select sign-in for this substrate.
  if (substrate == ExecutionSubstrate::Daytona) {
    return fail(OptimizerError::config(
        "proposer.runtime_substrate = \"daytona\" does not support ChatGPT sign-in: the "
        "sign-in bundle would be uploaded to a remote sandbox, off this host; use "
        "proposer.auth_mode = \"api_key\""));
  }
  return ProposerAuthLaunchMode::Chatgpt;
}

Result<ProposerAuthLaunchMode> resolve_auto(const ProposerConfig& proposer,
                                            bool api_key_available) {
  // A listed model is decided before the key is considered: with a directory it uses sign-in even
  // if a key is available, and without one it fails rather than falling back to the key.
  const bool listed_model = proposer.model && is_chatgpt_proposer_model(*proposer.model);
  const bool has_home = proposer.codex_home.has_value();
  if (listed_model && has_home) return chatgpt_on(proposer.runtime_substrate);
  if (listed_model) {
    return fail(OptimizerError::config(
        "proposer.auth_mode = \"auto\" did not resolve: ChatGPT-subscription proposer models "
        "require proposer.codex_home for ChatGPT subscription auth"));
  }
  if (api_key_available) return ProposerAuthLaunchMode::ApiKey;
  // Reached with no key and a model that is unset or not listed. The model is not judged here;
  // validate_chatgpt_proposer_config refuses it.
  if (has_home) return chatgpt_on(proposer.runtime_substrate);
  return fail(OptimizerError::config(
      "proposer.auth_mode = \"auto\" did not resolve: export an API key (proposer.api_key_env, "
      "default OPENAI_API_KEY) or set proposer.codex_home for ChatGPT subscription auth"));
}

}  // namespace

std::string proposer_auth_mode_normalized(std::string_view auth_mode) {
  std::string mode = normalize_enum_value(auth_mode);
  // The older spelling "host" is folded in here, so the other functions compare against "chatgpt"
  // alone.
  return mode == "host" ? std::string("chatgpt") : mode;
}

bool proposer_uses_chatgpt_auth(std::string_view auth_mode) {
  return proposer_auth_mode_normalized(auth_mode) == "chatgpt";
}

bool is_chatgpt_proposer_model(std::string_view model) {
  // Only the input is trimmed and lower-cased, so entries in the model list must themselves be
  // lower case to match.
  const std::string key = trim_lower(model);
  for (auto listed : kChatgptProposerModels) {
    if (key == listed) return true;
  }
  return false;
}

Result<void> validate_chatgpt_proposer_model(std::string_view model) {
  if (is_chatgpt_proposer_model(model)) return {};
  return fail(OptimizerError::config(fmt::format(
      "proposer.model {} is not allowed for proposer.auth_mode = \"chatgpt\"; allowed models: {}",
      quoted_value(model), chatgpt_model_list())));
}

// Checks run from cheap to dependent: directory configured, non-empty, existing, a directory,
// holding auth.json, then the model. The first failure is the one reported.
Result<void> validate_chatgpt_proposer_config(const ProposerConfig& proposer) {
  if (!proposer.codex_home) {
    return fail(OptimizerError::config(
        "proposer.auth_mode = \"chatgpt\" requires proposer.codex_home pointing at the "
        "ChatGPT-authenticated Codex directory (for example ~/.codex after `codex auth login`)"));
  }
  const std::filesystem::path& home = *proposer.codex_home;
  if (home.empty()) {
    return fail(OptimizerError::config(
        "proposer.codex_home must be non-empty when proposer.auth_mode = \"chatgpt\""));
  }
  std::error_code ec;
  // canonical fails on a path that does not exist, so it doubles as the existence test, and it
  // resolves symbolic links for the checks that follow. The error_code overload keeps failures out
  // of exceptions.
  const std::filesystem::path canonical = std::filesystem::canonical(home, ec);
  if (ec) {
    return fail(OptimizerError::config(
        fmt::format("proposer.codex_home {} must exist when proposer.auth_mode = \"chatgpt\": {}",
                    quoted_path(home), os_error_text(ec))));
  }
  // On a file system error this overload returns false, so an unreadable status is reported as not
  // being a directory.
  if (!std::filesystem::is_directory(canonical, ec)) {
    return fail(OptimizerError::config(fmt::format(
        "proposer.codex_home {} must be a directory when proposer.auth_mode = \"chatgpt\"",
        quoted_path(canonical))));
  }
  if (!std::filesystem::is_regular_file(canonical / "auth.json", ec)) {
    return fail(OptimizerError::config(fmt::format(
        "proposer.codex_home {} is missing auth.json; run `codex auth login` or fix "
        "proposer.codex_home",
        quoted_path(canonical))));
  }
  // This must precede the dereference below, because the model is optional and may be absent.
  if (is_blank_or_absent(proposer.model)) {
    return fail(OptimizerError::config(
        "proposer.auth_mode = \"chatgpt\" requires proposer.model to be set"));
  }
  return validate_chatgpt_proposer_model(*proposer.model);
}

Result<ProposerAuthLaunchMode> resolve_proposer_auth_launch_mode(const ProposerConfig& proposer,
                                                                 bool api_key_available) {
  const std::string mode = proposer_auth_mode_normalized(proposer.auth_mode);
  if (mode == "api_key") return ProposerAuthLaunchMode::ApiKey;
  if (mode == "chatgpt") return chatgpt_on(proposer.runtime_substrate);
  if (mode == "auto") return resolve_auto(proposer, api_key_available);
  // The message quotes the normalised mode, which can differ in spelling from the configured text.
  return fail(OptimizerError::config(
      fmt::format("unsupported proposer.auth_mode {}; expected auto, api_key, or chatgpt (legacy "
                  "host maps to chatgpt)",
                  quoted_value(mode))));
}

Result<std::filesystem::path> resolve_chatgpt_codex_home_source(const ProposerConfig& proposer) {
  TAVRO_TRY_VOID(validate_chatgpt_proposer_config(proposer));
  std::error_code ec;
  // Validation returns no path, so it is resolved again here. The directory can vanish between the
  // two calls, hence the separate I/O error.
  std::filesystem::path canonical = std::filesystem::canonical(*proposer.codex_home, ec);
  if (ec) return fail(OptimizerError::io(*proposer.codex_home, ec));
  return canonical;
}

std::string proposer_api_key_env_name(const ProposerConfig& proposer) {
  // A blank name counts as absent and gives the default variable; any other name is trimmed before
  // lookup.
  if (is_blank_or_absent(proposer.api_key_env)) return "OPENAI_API_KEY";
  return std::string(trim_white_space(*proposer.api_key_env));
}

bool proposer_api_key_available(const ProposerConfig& proposer, const Env& env) {
  auto value = env.get_env(proposer_api_key_env_name(proposer));
  // A variable that is set but blank counts as no key, so "auto" does not choose API key mode
  // because of it.
  return !is_blank_or_absent(value);
}

}  // namespace tavro_optimizer_platform
