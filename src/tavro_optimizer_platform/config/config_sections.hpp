// The sections of the run configuration owned by the configuration model: run, taskset,
// container (with its pool target and auth refresh settings), candidate, policy and the
// trace-annotation workflow. Each is a record of the record codec: read from TOML and JSON by
// one field table (unknown keys refused, every key optional unless marked required, the
// positional form accepted) and written as a JSON object. Nothing here judges values; the
// configuration validation does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"
#include "tavro_optimizer_platform/records/correlation.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform {

// A JSON object read from a TOML table or JSON object, refusing numbers that are not finite
// (TOML's inf and nan) so that no stored configuration holds one.
record::Decoded<void> read_finite_object(record::Source& source, JsonObject& out);

// ---------------------------------------------------------------------------------------------
// Run section

// "gepa_" and the 32 lower-case hex digits of a new version-4 UUID drawn from `env`'s random
// bytes.
std::string default_run_id(const Env& env = Env::process());
std::filesystem::path default_output_dir();  // "runs"

struct RunConfig {
  // Kept as written; the validation refuses one that cannot name a run directory.
  std::string run_id = default_run_id();
  std::filesystem::path output_dir = default_output_dir();
  std::uint64_t seed = 0;
  std::optional<CorrelationEnvelope> correlation;

  // A new run id at every call, everything else fixed.
  static RunConfig defaults() { return {}; }

  bool operator==(const RunConfig&) const = default;

  TAVRO_RECORD(RunConfig, run_id, output_dir, seed, TAVRO_FIELD(correlation).omit_if_empty())
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// ---------------------------------------------------------------------------------------------
// Taskset section

std::string default_train_split();    // "train"
std::string default_heldout_split();  // "test"

struct TasksetConfig {
  std::string train_split = default_train_split();
  std::string heldout_split = default_heldout_split();
  // As written: order, repeats and blanks kept.
  std::vector<std::string> train_ids;
  std::vector<std::string> heldout_ids;
  JsonObject filters;

  static TasksetConfig defaults() { return {}; }

  bool operator==(const TasksetConfig&) const = default;

  TAVRO_RECORD(TasksetConfig, train_split, heldout_split, train_ids, heldout_ids,
               TAVRO_FIELD(filters).read_with(&read_finite_object))
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// ---------------------------------------------------------------------------------------------
// Container section

std::string default_container_pool_api_key_env();  // "TAVRO_API_KEY"

// A container hosted in a pool of the pool backend.
struct ContainerPoolTargetConfig {
  std::string pool_id;
  std::optional<std::string> task_id;
  std::optional<std::string> backend_base_url;
  std::string api_key_env = default_container_pool_api_key_env();

  bool operator==(const ContainerPoolTargetConfig&) const = default;

  TAVRO_RECORD(ContainerPoolTargetConfig, TAVRO_FIELD(pool_id).required(), task_id,
               backend_base_url, api_key_env)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// Read and written back; no behaviour is attached to it yet.
struct ContainerAuthRefreshConfig {
  std::string provider;
  std::string lease_id;
  std::optional<std::uint64_t> refresh_interval_seconds;

  bool operator==(const ContainerAuthRefreshConfig&) const = default;

  TAVRO_RECORD(ContainerAuthRefreshConfig, TAVRO_FIELD(provider).required(),
               TAVRO_FIELD(lease_id).required(), refresh_interval_seconds)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

inline constexpr std::uint64_t kContainerStartupTimeoutSeconds = 30;

// Where the task container is and how to reach or start it. A default-constructed section is
// the section of a configuration without one (time-out 0); a section that is read but omits
// `startup_timeout_seconds` gets 30.
struct ContainerConfig {
  std::optional<std::string> url;
  std::optional<ContainerPoolTargetConfig> pool;
  std::map<std::string, std::string> headers;
  std::optional<std::string> auth_bearer_env;
  std::optional<ContainerAuthRefreshConfig> auth_refresh;
  std::vector<std::string> command;
  std::optional<std::filesystem::path> cwd;
  std::uint64_t startup_timeout_seconds = 0;

  // Derives `url` (and, without other credentials, `auth_bearer_env`) from `pool`; see
  // pool_targets.hpp. On failure the section is unchanged.
  Result<void> resolve_pool_target(const Env& env = Env::process());

  bool operator==(const ContainerConfig&) const = default;

  static std::uint64_t read_startup_timeout_default() { return kContainerStartupTimeoutSeconds; }

  TAVRO_RECORD(ContainerConfig, url, pool, headers, auth_bearer_env, auth_refresh, command, cwd,
               TAVRO_FIELD(startup_timeout_seconds).defaults_to(&ContainerConfig::read_startup_timeout_default))
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// ---------------------------------------------------------------------------------------------
// Candidate section

struct CandidateConfig {
  // As written: order, repeats and blanks kept.
  std::vector<std::string> target_modules;
  std::optional<std::string> candidate_id_prefix;

  bool operator==(const CandidateConfig&) const = default;

  TAVRO_RECORD(CandidateConfig, target_modules, candidate_id_prefix)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// ---------------------------------------------------------------------------------------------
// Policy section. `default_policy_provider` and `default_policy_api_family`, shared with the
// proposer section, live in proposer_config.hpp.

std::string default_policy_model();            // "gpt-4.1-nano"
std::string default_policy_tool_call_style();  // "none"
std::string default_policy_proxy_mode();       // "proxy_only"
std::string default_policy_credential_mode();  // "byok"

// The policy model that runs the candidate prompts in rollouts.
struct PolicyConfig {
  bool enabled = true;
  std::string provider = default_policy_provider();
  std::string model = default_policy_model();
  std::optional<std::string> policy_type;
  std::string api_family = default_policy_api_family();
  std::optional<std::string> base_url;
  std::optional<std::string> inference_url;
  std::optional<std::uint64_t> max_tokens;
  std::string disable_reasoning = default_proposer_auth_mode();
  std::string tool_call_style = default_policy_tool_call_style();
  std::string proxy_mode = default_policy_proxy_mode();
  std::string credential_mode = default_policy_credential_mode();
  // Names where the key is read from; never written, since the JSON form travels in rollout
  // requests.
  std::optional<std::string> api_key_env;
  JsonObject config;

  static PolicyConfig defaults() { return {}; }

  // The JSON form: `api_key_env` left out, `config` only when it has entries.
  Json serialize() const;

  bool operator==(const PolicyConfig&) const = default;

  TAVRO_RECORD(PolicyConfig, enabled, provider, model, policy_type, api_family, base_url,
               inference_url, max_tokens, disable_reasoning, tool_call_style, proxy_mode,
               credential_mode, api_key_env, TAVRO_FIELD(config).read_with(&read_finite_object))
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// ---------------------------------------------------------------------------------------------
// Trace-annotation workflow section

struct VorlanixWorkflowConfig {
  bool enabled = false;
  std::string spec = "examples/gepa_trace_annotate.json";
  std::string command = "vorlanix";
  std::string actor = "codex";
  // A blank text is present; only a missing key (or JSON null) is absent.
  std::optional<std::string> model;
  std::uint64_t concurrency = 4;
  std::uint64_t timeout_seconds = 600;
  bool fail_closed = true;

  static VorlanixWorkflowConfig defaults() { return {}; }

  // All eight keys, `model` null when absent.
  Json serialize() const;

  bool operator==(const VorlanixWorkflowConfig&) const = default;

  TAVRO_RECORD(VorlanixWorkflowConfig, enabled, spec, command, actor, model, concurrency,
               timeout_seconds, fail_closed)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

}  // namespace tavro_optimizer_platform
