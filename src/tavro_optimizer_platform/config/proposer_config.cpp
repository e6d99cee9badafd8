/*
 * Supplies the default values of the proposer settings, interprets two of the text settings, and
 * converts the whole section to and from JSON. Reading goes straight to the record codec, while
 * writing first passes a check of the path settings, so a path that JSON text cannot carry stops
 * the write with an error that names its key.
 */
#include "tavro_optimizer_platform/config/proposer_config.hpp"

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform {

std::string default_proposer_backend() { return "codex_app_server"; }
std::string default_execution_mode() { return "local_process"; }
std::string default_proposer_auth_mode() { return "auto"; }
std::string default_policy_provider() { return "openai"; }
std::string default_policy_api_family() { return "chat_completions"; }
std::string default_docker_network() { return "bridge"; }
std::string default_docker_workspace_mount_path() { return "/workspace"; }
std::string default_daytona_api_url() { return "https://app.daytona.io/api"; }
std::string default_daytona_api_key_env() { return "DAYTONA_API_KEY"; }
std::string default_daytona_language() { return "python"; }
std::string default_daytona_sandbox_name_prefix() { return "tavro-optimizer-proposer"; }
std::string default_nano_codex_mode() { return "live"; }
std::vector<std::string> default_nano_codex_allowed_tools() {
  return {"search", "read", "apply_patch", "exec"};
}

namespace {

// The first configured path whose text would not survive a JSON round trip, with its key.
std::optional<std::string_view> first_lossy_path(const ProposerConfig& config) {
  // The table points at the optionals inside `config` and copies no path. A path setting added to
  // the section needs a row here too, or it reaches the codec unchecked.
  const std::pair<std::string_view, const std::optional<std::filesystem::path>*> paths[] = {
      {"proposer.codex_home", &config.codex_home},
      {"proposer.prompt.best_practices_path", &config.prompt.best_practices_path},
      {"proposer.nano_codex.record_dir", &config.nano_codex.record_dir},
      {"proposer.nano_codex.replay_dir", &config.nano_codex.replay_dir},
  };
  for (const auto& [key, path] : paths) {
    // An absent path is skipped. The test reads the native bytes, and the first bad path in table
    // order ends the search.
    if (*path && !is_valid_utf8((*path)->native())) return key;
  }
  return std::nullopt;
}

}  // namespace

std::string_view proposer_backend_name(const ProposerConfig& proposer) {
  // The result is a view into `proposer.backend`, so it must not outlive the config or a change to
  // that string.
  return trim_white_space(proposer.backend);
}

std::optional<ProposerTransport> proposer_transport(std::string_view execution_mode) {
  // Folding comes first, so " WS " becomes "ws" and selects Websocket, while "web socket" matches
  // nothing and yields no transport.
  const std::string mode = trim_lower(execution_mode);
  if (mode == "stdio" || mode == "local_process") return ProposerTransport::Stdio;
  if (mode == "websocket" || mode == "ws") return ProposerTransport::Websocket;
  return std::nullopt;
}

Result<Json> proposer_config_to_json(const ProposerConfig& config) {
  if (auto key = first_lossy_path(config)) {
    JsonError error;
    error.message = std::string(*key) + " path is not valid UTF-8 and cannot be written as JSON";
    return fail(OptimizerError::json(std::move(error)));
  }
  return record::to_json(config);
}

Result<ProposerConfig> proposer_config_from_json(const Json& value) {
  return record::from_json<ProposerConfig>(value);
}

Result<ProposerConfig> proposer_config_from_json_text(std::string_view text) {
  return record::from_json_text<ProposerConfig>(text);
}

}  // namespace tavro_optimizer_platform
