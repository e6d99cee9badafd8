// The run request: the body of POST /runs read into plain records. Reading judges shape only
// (JSON types, required keys, unknown and repeated keys refused at every level, no negative
// unsigned numbers); every rule on values follows in the validation and the mapping onto a run
// configuration. Each record is read from its object or its positional (array) form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa_service/admission/stop_conditions.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/config/gepa_config.hpp"
#include "tavro_optimizer_platform/config/gepa_pipeline_config.hpp"
#include "tavro_optimizer_platform/records/correlation.hpp"

namespace tavro_gepa_service {

namespace request_detail {
using tavro_optimizer_platform::record::Options;
using tavro_optimizer_platform::record::UnknownKeys;
inline constexpr Options kStrict{.unknown_keys = UnknownKeys::Reject};
}  // namespace request_detail

// "chat_completions": the API family of a policy or proposer that names none.
std::string default_api_family();
// "auto": the reasoning switch of a policy that names none.
std::string default_disable_reasoning();

// A reference to a secret (where it is found), never the secret itself.
struct ServiceCredentials {
  std::string resolver;
  std::optional<std::string> env_var;

  bool operator==(const ServiceCredentials&) const = default;
  TAVRO_RECORD(ServiceCredentials, TAVRO_FIELD(resolver).required(), env_var)
  static constexpr auto kRecordOptions = request_detail::kStrict;
};

struct ServicePolicySpec {
  std::string provider;
  std::string model;
  std::string api_family = default_api_family();
  ServiceCredentials credentials;
  std::optional<std::string> base_url;
  std::optional<std::string> inference_url;
  std::optional<std::uint64_t> max_tokens;
  std::string disable_reasoning = default_disable_reasoning();

  bool operator==(const ServicePolicySpec&) const = default;
  TAVRO_RECORD(ServicePolicySpec, TAVRO_FIELD(provider).required(), TAVRO_FIELD(model).required(),
               TAVRO_FIELD(api_family).defaults_to(&default_api_family),
               TAVRO_FIELD(credentials).required(), base_url, inference_url, max_tokens,
               TAVRO_FIELD(disable_reasoning).defaults_to(&default_disable_reasoning))
  static constexpr auto kRecordOptions = request_detail::kStrict;
};

struct ServiceProposerSpec {
  std::string provider;
  std::string model;
  std::string api_family = default_api_family();
  std::optional<std::string> auth_mode;
  std::optional<std::string> base_url;
  ServiceCredentials credentials;
  std::optional<bool> copy_host_auth;
  std::optional<std::string> codex_home;

  bool operator==(const ServiceProposerSpec&) const = default;
  TAVRO_RECORD(ServiceProposerSpec, TAVRO_FIELD(provider).required(), TAVRO_FIELD(model).required(),
               TAVRO_FIELD(api_family).defaults_to(&default_api_family), auth_mode, base_url,
               TAVRO_FIELD(credentials).required(), copy_host_auth, codex_home)
  static constexpr auto kRecordOptions = request_detail::kStrict;
};

// Ids as sent: order and repetitions kept.
struct ServiceTasksetSpec {
  std::vector<std::string> train_ids;
  std::vector<std::string> heldout_ids;

  bool operator==(const ServiceTasksetSpec&) const = default;
  TAVRO_RECORD(ServiceTasksetSpec, TAVRO_FIELD(train_ids).required(),
               TAVRO_FIELD(heldout_ids).required())
  static constexpr auto kRecordOptions = request_detail::kStrict;
};

// The advanced blocks: every member optional, no defaults, no range checks while reading.
struct ServiceBudgetConfig {
  std::optional<std::uint64_t> max_train_rollouts;
  std::optional<std::uint64_t> max_heldout_rollouts;

  bool operator==(const ServiceBudgetConfig&) const = default;
  TAVRO_RECORD(ServiceBudgetConfig, max_train_rollouts, max_heldout_rollouts)
  static constexpr auto kRecordOptions = request_detail::kStrict;
};

struct ServicePipelineConfig {
  std::optional<tavro_optimizer_platform::GepaPipelineMode> mode;
  std::optional<tavro_optimizer_platform::GepaStalenessPolicy> staleness_policy;
  std::optional<std::uint64_t> delta_max;
  std::optional<std::uint64_t> max_generations;
  std::optional<std::uint64_t> proposals_per_generation;
  std::optional<std::uint64_t> minibatch_size;
  std::optional<std::uint64_t> max_in_flight_candidates;
  std::optional<std::uint64_t> rollout_workers;
  std::optional<std::uint64_t> proposer_workers;
  std::optional<std::uint64_t> evaluator_workers;
  std::optional<std::uint64_t> rollout_chunk_size;
  std::optional<double> speculative_alpha;
  std::optional<bool> adaptive_stage_workers;

  bool operator==(const ServicePipelineConfig&) const = default;
  TAVRO_RECORD(ServicePipelineConfig, mode, staleness_policy, delta_max, max_generations,
               proposals_per_generation, minibatch_size, max_in_flight_candidates, rollout_workers,
               proposer_workers, evaluator_workers, rollout_chunk_size, speculative_alpha,
               adaptive_stage_workers)
  static constexpr auto kRecordOptions = request_detail::kStrict;
};

struct ServiceTimeoutsConfig {
  std::optional<std::uint64_t> rollout_seconds;
  std::optional<std::uint64_t> container_http_seconds;
  std::optional<std::uint64_t> rollout_http_retries;

  bool operator==(const ServiceTimeoutsConfig&) const = default;
  TAVRO_RECORD(ServiceTimeoutsConfig, rollout_seconds, container_http_seconds, rollout_http_retries)
  static constexpr auto kRecordOptions = request_detail::kStrict;
};

struct ServiceProposerIoConfig {
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::string> codex_home;

  bool operator==(const ServiceProposerIoConfig&) const = default;
  TAVRO_RECORD(ServiceProposerIoConfig, timeout_seconds, codex_home)
  static constexpr auto kRecordOptions = request_detail::kStrict;
};

struct ServiceAdvancedConfig {
  std::optional<ServicePipelineConfig> pipeline;
  std::optional<ServiceBudgetConfig> budgets;
  std::optional<ServiceTimeoutsConfig> timeouts;
  // Any JSON value passed on unchanged; null reads as none.
  std::optional<tavro_optimizer_platform::Json> policy_io;
  std::optional<ServiceProposerIoConfig> proposer_io;
  std::optional<bool> adaptive_rollout_concurrency;

  bool operator==(const ServiceAdvancedConfig&) const = default;
  TAVRO_RECORD(ServiceAdvancedConfig, pipeline, budgets, timeouts, policy_io, proposer_io,
               adaptive_rollout_concurrency)
  static constexpr auto kRecordOptions = request_detail::kStrict;
};

// The whole body. `manual_step`, `stop_conditions` and `advanced` have defaults but refuse
// null; the other optional members read null as absent.
struct GepaServiceRunRequest {
  std::string container_url;
  std::optional<std::string> output_dir;
  ServicePolicySpec policy;
  ServiceProposerSpec proposer;
  ServiceTasksetSpec taskset;
  tavro_optimizer_platform::GepaTaskPoolsConfig task_pools;
  bool manual_step = false;
  std::vector<ServiceStopCondition> stop_conditions;
  ServiceAdvancedConfig advanced;
  std::optional<std::string> campaign_id;
  std::optional<std::string> supersedes_request_id;
  std::optional<tavro_optimizer_platform::CorrelationEnvelope> correlation;

  bool operator==(const GepaServiceRunRequest&) const = default;
  TAVRO_RECORD(GepaServiceRunRequest, TAVRO_FIELD(container_url).required(), output_dir,
               TAVRO_FIELD(policy).required(), TAVRO_FIELD(proposer).required(),
               TAVRO_FIELD(taskset).required(), TAVRO_FIELD(task_pools).required(), manual_step,
               stop_conditions, advanced, campaign_id, supersedes_request_id, correlation)
  static constexpr auto kRecordOptions = request_detail::kStrict;
};

// Reads one body: exactly one JSON value (optionally surrounded by whitespace) holding a run
// request. A failure is the `Json` error whose message ends with the field at fault, " in
// `policy.max_tokens`", for a value of the wrong type or range and a record short of a field,
// and otherwise with the line and column where reading stopped. Pure: touches nothing shared.
tavro_optimizer_platform::Result<GepaServiceRunRequest> read_run_request(std::string_view body);

}  // namespace tavro_gepa_service
