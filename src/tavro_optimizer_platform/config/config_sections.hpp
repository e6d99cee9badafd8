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

  static constexpr std::string_view kRecordName = "RunConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = RunConfig;
    using record::field;
    return record::fields(field("run_id", &R::run_id), field("output_dir", &R::output_dir),
                          field("seed", &R::seed),
                          field("correlation", &R::correlation).omit_if_empty());
  }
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

  static constexpr std::string_view kRecordName = "TasksetConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = TasksetConfig;
    using record::field;
    return record::fields(field("train_split", &R::train_split),
                          field("heldout_split", &R::heldout_split),
                          field("train_ids", &R::train_ids), field("heldout_ids", &R::heldout_ids),
                          field("filters", &R::filters).read_with(&read_finite_object));
  }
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

  static constexpr std::string_view kRecordName = "ContainerPoolTargetConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = ContainerPoolTargetConfig;
    using record::field;
    return record::fields(field("pool_id", &R::pool_id).required(),
                          field("task_id", &R::task_id),
                          field("backend_base_url", &R::backend_base_url),
                          field("api_key_env", &R::api_key_env));
  }
};

// Read and written back; no behaviour is attached to it yet.
struct ContainerAuthRefreshConfig {
  std::string provider;
  std::string lease_id;
  std::optional<std::uint64_t> refresh_interval_seconds;

  bool operator==(const ContainerAuthRefreshConfig&) const = default;

  static constexpr std::string_view kRecordName = "ContainerAuthRefreshConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = ContainerAuthRefreshConfig;
    using record::field;
    return record::fields(field("provider", &R::provider).required(),
                          field("lease_id", &R::lease_id).required(),
                          field("refresh_interval_seconds", &R::refresh_interval_seconds));
  }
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

  static constexpr std::string_view kRecordName = "ContainerConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = ContainerConfig;
    using record::field;
    return record::fields(field("url", &R::url), field("pool", &R::pool),
                          field("headers", &R::headers),
                          field("auth_bearer_env", &R::auth_bearer_env),
                          field("auth_refresh", &R::auth_refresh), field("command", &R::command),
                          field("cwd", &R::cwd),
                          field("startup_timeout_seconds", &R::startup_timeout_seconds)
                              .defaults_to(&R::read_startup_timeout_default));
  }
};

// ---------------------------------------------------------------------------------------------
// Candidate section

struct CandidateConfig {
  // As written: order, repeats and blanks kept.
  std::vector<std::string> target_modules;
  std::optional<std::string> candidate_id_prefix;

  bool operator==(const CandidateConfig&) const = default;

  static constexpr std::string_view kRecordName = "CandidateConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = CandidateConfig;
    using record::field;
    return record::fields(field("target_modules", &R::target_modules),
                          field("candidate_id_prefix", &R::candidate_id_prefix));
  }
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

  static constexpr std::string_view kRecordName = "PolicyConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = PolicyConfig;
    using record::field;
    return record::fields(
        field("enabled", &R::enabled), field("provider", &R::provider),
        field("model", &R::model), field("policy_type", &R::policy_type),
        field("api_family", &R::api_family), field("base_url", &R::base_url),
        field("inference_url", &R::inference_url), field("max_tokens", &R::max_tokens),
        field("disable_reasoning", &R::disable_reasoning),
        field("tool_call_style", &R::tool_call_style), field("proxy_mode", &R::proxy_mode),
        field("credential_mode", &R::credential_mode), field("api_key_env", &R::api_key_env),
        field("config", &R::config).read_with(&read_finite_object));
  }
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

  static constexpr std::string_view kRecordName = "VorlanixWorkflowConfig";
  static constexpr record::UnknownKeys kUnknownKeys = record::UnknownKeys::Reject;
  static auto record_fields() {
    using R = VorlanixWorkflowConfig;
    using record::field;
    return record::fields(field("enabled", &R::enabled), field("spec", &R::spec),
                          field("command", &R::command), field("actor", &R::actor),
                          field("model", &R::model), field("concurrency", &R::concurrency),
                          field("timeout_seconds", &R::timeout_seconds),
                          field("fail_closed", &R::fail_closed));
  }
};

}  // namespace tavro_optimizer_platform
