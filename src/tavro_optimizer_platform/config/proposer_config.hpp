// The `proposer` section of the run configuration and its `prompt`, `docker`, `daytona` and
// `nano_codex` sub-sections: how new candidate prompts are proposed. Read from TOML and JSON by
// the record codec (unknown keys refused, every key optional, the positional form accepted) and
// written as JSON with every key present. Nothing here judges values; the configuration
// validation does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

// Where the proposer's Codex app-server runs. Read and written as the exact lower-case names;
// unlike the text settings of the section it is never trimmed or case-folded.
enum class ExecutionSubstrate { Local, Docker, Daytona };

constexpr auto enum_table(ExecutionSubstrate) {
  using S = ExecutionSubstrate;
  return record::EnumTable<S, 3>{
      "ExecutionSubstrate",
      {{{S::Local, "local"}, {S::Docker, "docker"}, {S::Daytona, "daytona"}}}};
}

// "local", "docker" or "daytona".
constexpr std::string_view execution_substrate_name(ExecutionSubstrate substrate) {
  return record::enum_name(substrate);
}

// Values a left-out key takes. Each call returns a new value.
std::string default_proposer_backend();             // "codex_app_server"
std::string default_execution_mode();               // "local_process"
std::string default_proposer_auth_mode();           // "auto"; also policy.disable_reasoning
std::string default_policy_provider();              // "openai"; also policy.provider
std::string default_policy_api_family();            // "chat_completions"; also policy.api_family
std::string default_docker_network();               // "bridge"
std::string default_docker_workspace_mount_path();  // "/workspace"; also the Daytona workspace
std::string default_daytona_api_url();              // the Daytona control-plane API, path "/api"
std::string default_daytona_api_key_env();          // "DAYTONA_API_KEY"
std::string default_daytona_language();             // "python"
std::string default_daytona_sandbox_name_prefix();  // "tavro-optimizer-proposer"
std::string default_nano_codex_mode();              // "live"
// "search", "read", "apply_patch", "exec", in this order.
std::vector<std::string> default_nano_codex_allowed_tools();

// The prompting best practices handed to the proposer: the text itself, or a file holding it;
// with neither, the built-in document.
struct ProposerPromptConfig {
  std::optional<std::string> best_practices;
  std::optional<std::filesystem::path> best_practices_path;

  bool operator==(const ProposerPromptConfig&) const = default;

  TAVRO_RECORD(ProposerPromptConfig, best_practices, best_practices_path)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// The Docker substrate: the app-server runs in a container of `image`.
struct ProposerDockerConfig {
  std::optional<std::string> image;
  std::string workspace_mount_path = default_docker_workspace_mount_path();
  std::string network = default_docker_network();
  // Container variable name -> name of the host variable whose value it receives.
  std::map<std::string, std::string> extra_env;

  bool operator==(const ProposerDockerConfig&) const = default;

  TAVRO_RECORD(ProposerDockerConfig, image, workspace_mount_path, network, extra_env)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// The Daytona substrate: the app-server runs in a sandbox built from `dockerfile_content`,
// else `image`, else created from `snapshot`.
struct ProposerDaytonaConfig {
  std::string api_url = default_daytona_api_url();
  std::string api_key_env = default_daytona_api_key_env();
  std::optional<std::string> target;
  std::optional<std::string> image;
  std::optional<std::string> snapshot;
  std::optional<std::string> dockerfile_content;
  std::string language = default_daytona_language();
  std::string sandbox_name_prefix = default_daytona_sandbox_name_prefix();
  std::string remote_workspace_dir = default_docker_workspace_mount_path();
  std::uint64_t auto_stop_interval_minutes = 30;
  std::uint64_t startup_timeout_seconds = 120;
  std::uint64_t poll_interval_ms = 250;
  // The sandbox holds the proposer workspace and its credentials, so it is private unless the
  // file asks otherwise.
  bool public_ = false;
  bool keep_sandbox = false;
  bool sync_workspace_back = false;
  // Variables set in the sandbox with these literal values.
  std::map<std::string, std::string> env;
  // Sandbox variable name -> name of the host variable whose value it receives.
  std::map<std::string, std::string> extra_env;

  bool operator==(const ProposerDaytonaConfig&) const = default;

  TAVRO_RECORD(ProposerDaytonaConfig, api_url, api_key_env, target, image, snapshot,
               dockerfile_content, language, sandbox_name_prefix, remote_workspace_dir,
               auto_stop_interval_minutes, startup_timeout_seconds, poll_interval_ms,
               TAVRO_FIELD(public_).key("public"), keep_sandbox, sync_workspace_back, env,
               extra_env)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// The pooled zovu-Dizur sessions: reusable app-server sessions whose turns are recorded as
// receipts ("live") or answered from earlier receipts ("replay").
struct NanoCodexConfig {
  bool enabled = false;
  std::string mode = default_nano_codex_mode();
  std::uint64_t max_turns_per_session = 16;
  // Absent: the record location the proposer run names with each turn.
  std::optional<std::filesystem::path> record_dir;
  std::optional<std::filesystem::path> replay_dir;
  std::vector<std::string> allowed_tools = default_nano_codex_allowed_tools();

  bool operator==(const NanoCodexConfig&) const = default;

  TAVRO_RECORD(NanoCodexConfig, enabled, mode,
               TAVRO_FIELD(max_turns_per_session).expecting("usize"), record_dir, replay_dir,
               allowed_tools)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// The proposer section. Text settings with a fixed vocabulary (`backend`, `execution_mode`,
// `provider`, `api_family`, `auth_mode`, ...) are stored as written and judged by the
// configuration validation.
struct ProposerConfig {
  std::string backend = default_proposer_backend();
  ExecutionSubstrate runtime_substrate = ExecutionSubstrate::Local;
  std::string execution_mode = default_execution_mode();
  std::string provider = default_policy_provider();
  std::string api_family = default_policy_api_family();
  std::optional<std::string> base_url;
  // Empty: "codex" "app-server".
  std::vector<std::string> command;
  std::optional<std::string> sandbox_mode;
  std::optional<std::string> approval_policy;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::string auth_mode = default_proposer_auth_mode();
  bool copy_host_auth = false;
  // Used as written: path resolution leaves it alone.
  std::optional<std::filesystem::path> codex_home;
  std::optional<std::string> api_key_env;
  std::uint64_t timeout_seconds = 300;
  std::uint64_t message_stall_timeout_seconds = 120;
  std::optional<std::string> model;
  bool allow_unverified_model = false;
  ProposerPromptConfig prompt;
  std::optional<ProposerDockerConfig> docker;
  std::optional<ProposerDaytonaConfig> daytona;
  NanoCodexConfig nano_codex;

  bool operator==(const ProposerConfig&) const = default;

  TAVRO_RECORD(ProposerConfig, backend, runtime_substrate, execution_mode, provider, api_family,
               base_url, command, sandbox_mode, approval_policy, reasoning_effort, service_tier,
               auth_mode, copy_host_auth, codex_home, api_key_env, timeout_seconds,
               message_stall_timeout_seconds, model, allow_unverified_model, prompt, docker,
               daytona, nano_codex)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// `backend` as every user of it compares it: trimmed, letter case kept. The validation accepts
// "codex_app_server", "chat_completions" and "deepseek_chat" in this form.
std::string_view proposer_backend_name(const ProposerConfig& proposer);

// How the app-server is spoken to, from `execution_mode` trimmed and lower-cased: "stdio" or
// "local_process", "websocket" or "ws"; none for any other text.
enum class ProposerTransport { Stdio, Websocket };
std::optional<ProposerTransport> proposer_transport(std::string_view execution_mode);

// The section's JSON object with all 23 keys (absent values null). Fails with the JSON error
// when a path is not valid UTF-8, since its text could not be read back to the same path.
Result<Json> proposer_config_to_json(const ProposerConfig& config);
// Readers of the stored JSON form (object or positional array), errors as the JSON error.
Result<ProposerConfig> proposer_config_from_json(const Json& value);
Result<ProposerConfig> proposer_config_from_json_text(std::string_view text);

}  // namespace tavro_optimizer_platform
