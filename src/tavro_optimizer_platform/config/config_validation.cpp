#include "tavro_optimizer_platform/config/config_validation.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tavro_optimizer_platform/config/proposer_auth.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

// ---------------------------------------------------------------------------------------------
// Shared helpers of the validators

namespace {

std::unexpected<OptimizerError> refuse(std::string message) {
  return fail(OptimizerError::config(std::move(message)));
}

template <typename... Args>
std::unexpected<OptimizerError> refuse(fmt::format_string<Args...> format, Args&&... args) {
  return refuse(fmt::format(format, std::forward<Args>(args)...));
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

template <typename Predicate>
bool any_code_point(std::string_view text, Predicate predicate) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto [c, length] = decode_at(text, pos);
    if (predicate(c)) return true;
    pos += length;
  }
  return false;
}

// An image is pinned unless it is "latest" or tagged ":latest" (exact case).
bool is_pinned_image(std::string_view image) {
  const std::string_view trimmed = trim_white_space(image);
  return trimmed != "latest" && !ends_with(trimmed, ":latest");
}

bool any_blank_entry(const std::vector<std::string>& items) {
  return std::any_of(items.begin(), items.end(), [](const auto& s) { return is_blank(s); });
}

bool any_blank_pair(const std::map<std::string, std::string>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const auto& e) { return is_blank(e.first) || is_blank(e.second); });
}

std::vector<std::string> sorted_ids(const std::set<std::string>& ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

// The same directory named with repeated or trailing separators, "." or "x/..".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p.lexically_normal()) {
      if (!part.empty()) out.push_back(part.native());
    }
    return out;
  };
  return components(a) == components(b);
}

std::string auth_mode_of(const ProposerConfig& proposer) {
  return proposer_auth_mode_normalized(proposer.auth_mode);
}

// "auto" with a Codex home may pick the host ChatGPT sign-in at launch; a remote substrate
// must not be handed those credentials.
Result<void> refuse_auto_host_signin(const ProposerConfig& proposer, std::string_view substrate) {
  if (auth_mode_of(proposer) == "auto" && proposer.codex_home) {
    return refuse(
        "proposer.auth_mode {} with proposer.codex_home set can resolve to the host ChatGPT "
        "sign-in, which proposer.runtime_substrate = \"{}\" does not support; use "
        "auth_mode = \"api_key\" or remove proposer.codex_home",
        quoted_value(proposer.auth_mode), substrate);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Run section

Result<void> validate_run_id(std::string_view run_id) {
  if (is_blank(run_id)) return refuse("run.run_id is required");
  if (run_id == "." || run_id == ".." || contains(run_id, "/") ||
      any_code_point(run_id, is_control)) {
    return refuse(
        "run.run_id must be a single directory name (no \"/\", no control characters, not "
        "\".\" or \"..\"); got {}",
        quoted_value(run_id));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Search section

Result<void> validate_gepa_objective_direction(std::string_view direction) {
  if (one_of(trim_lower(direction), {"maximize", "max", "higher", "higher_is_better", "up",
                                     "minimize", "min", "lower", "lower_is_better", "down"})) {
    return {};
  }
  return refuse(
      "gepa.objective_directions values must be maximize/higher_is_better or "
      "minimize/lower_is_better; got {}",
      quoted_value(direction));
}

Result<void> validate_gepa_acceptance_criterion(std::string_view criterion) {
  const std::string normalized = normalize_enum_value(criterion);
  if (one_of(normalized, {"primary_improvement", "improvement_or_equal", "primary_or_objective",
                          "any_objective_improved", "protected_objective_guard"})) {
    return {};
  }
  return refuse(
      "gepa.acceptance_criterion must be primary_improvement, improvement_or_equal, "
      "primary_or_objective, any_objective_improved, or protected_objective_guard; got {}",
      quoted_value(normalized));
}

Result<void> validate_gepa_objective_acceptance_config(
    const GepaObjectiveAcceptanceConfig& config) {
  if (config.min_objective_delta && !is_finite_non_negative(*config.min_objective_delta)) {
    return refuse("gepa.objective_acceptance.min_objective_delta must be finite and non-negative");
  }
  if (config.objective_regression_tolerance &&
      !is_finite_non_negative(*config.objective_regression_tolerance)) {
    return refuse(
        "gepa.objective_acceptance.objective_regression_tolerance must be finite and "
        "non-negative");
  }
  if (any_blank_entry(config.protected_objectives)) {
    return refuse("gepa.objective_acceptance.protected_objectives entries must be non-empty");
  }
  return {};
}

Result<void> validate_gepa_candidate_selector_config(const GepaCandidateSelectorConfig& config) {
  if (!one_of(normalize_enum_value(config.name),
              {"pareto_weighted", "pareto", "uniform_pareto", "random", "current_best",
               "top_k_pareto", "epsilon_greedy"})) {
    return refuse(
        "gepa.candidate_selector.name must be pareto_weighted, pareto, uniform_pareto, random, "
        "current_best, top_k_pareto, or epsilon_greedy; got {}",
        quoted_value(config.name));
  }
  if (config.epsilon && !(is_finite_non_negative(*config.epsilon) && *config.epsilon <= 1.0)) {
    return refuse("gepa.candidate_selector.epsilon must be finite and between 0.0 and 1.0");
  }
  if (config.k && *config.k == 0) {
    return refuse("gepa.candidate_selector.k must be positive when set");
  }
  return {};
}

Result<void> validate_gepa_batch_sampler_config(const GepaBatchSamplerConfig& config) {
  if (!one_of(normalize_enum_value(config.name),
              {"seeded_shuffle", "epoch_shuffled", "ordered_epoch", "stratified",
               "sequential_epoch", "stratified_by_field"})) {
    return refuse(
        "gepa.batch_sampler.name must be seeded_shuffle, epoch_shuffled, ordered_epoch, or "
        "stratified; got {}",
        quoted_value(config.name));
  }
  if (config.epoch_width && *config.epoch_width == 0) {
    return refuse("gepa.batch_sampler.epoch_width must be positive when set");
  }
  if (config.field && is_blank(*config.field)) {
    return refuse("gepa.batch_sampler.field must be non-empty when set");
  }
  return {};
}

Result<void> validate_gepa_task_pools_config(const GepaTaskPoolsConfig& pools) {
  const std::pair<std::string_view, const std::vector<std::string>*> named[] = {
      {"gepa.task_pools.pareto", &pools.pareto},
      {"gepa.task_pools.minibatch", &pools.minibatch},
      {"gepa.task_pools.reflection", &pools.reflection},
      {"gepa.task_pools.heldout", &pools.heldout},
  };
  for (const auto& [key, ids] : named) {
    if (ids->empty()) return refuse("{} must contain at least one task id", key);
    if (any_blank_entry(*ids)) return refuse("{} entries must be non-empty", key);
  }
  const std::set<std::string> reflection(pools.reflection.begin(), pools.reflection.end());
  std::set<std::string> missing;
  for (const auto& id : pools.minibatch) {
    if (!reflection.contains(id)) missing.insert(id);
  }
  if (!missing.empty()) {
    return refuse(
        "gepa.task_pools.minibatch must be a subset of gepa.task_pools.reflection; missing "
        "from reflection: {}",
        quoted_value_list(sorted_ids(missing)));
  }
  std::set<std::string> searched(pools.pareto.begin(), pools.pareto.end());
  searched.insert(pools.minibatch.begin(), pools.minibatch.end());
  searched.insert(reflection.begin(), reflection.end());
  std::set<std::string> overlaps;
  for (const auto& id : pools.heldout) {
    if (searched.contains(id)) overlaps.insert(id);
  }
  if (!overlaps.empty()) {
    return refuse(
        "gepa.task_pools.heldout must be disjoint from pareto, minibatch, and reflection pools; "
        "overlaps: {}",
        quoted_value_set(overlaps));
  }
  return {};
}

Result<void> validate_task_pools_against_taskset(const GepaTaskPoolsConfig& pools,
                                                 std::span<const std::string> train_ids,
                                                 std::span<const std::string> heldout_ids) {
  const std::set<std::string> train(train_ids.begin(), train_ids.end());
  std::set<std::string> unknown;
  for (const auto* pool : {&pools.pareto, &pools.minibatch, &pools.reflection}) {
    for (const auto& id : *pool) {
      if (!train.contains(id)) unknown.insert(id);
    }
  }
  if (!unknown.empty()) {
    return refuse(
        "gepa.task_pools pareto/minibatch/reflection ids must come from taskset.train_ids; "
        "unknown: {}",
        quoted_value_list(sorted_ids(unknown)));
  }
  const std::set<std::string> heldout(heldout_ids.begin(), heldout_ids.end());
  for (const auto& id : pools.heldout) {
    if (!heldout.contains(id)) unknown.insert(id);
  }
  if (!unknown.empty()) {
    return refuse("gepa.task_pools.heldout ids must come from taskset.heldout_ids; unknown: {}",
                  quoted_value_list(sorted_ids(unknown)));
  }
  return {};
}

Result<void> validate_gepa_pipeline_config(const GepaPipelineConfig& pipeline) {
  const GepaPipelineMode mode = pipeline.mode.value_or(GepaPipelineMode::SyncSerial);
  if (pipeline.staleness_policy != GepaStalenessPolicy::Full) {
    const auto policy = staleness_policy_display_name(pipeline.staleness_policy);
    if (mode == GepaPipelineMode::AsyncPipelined) {
      return refuse(
          "gepa.pipeline.staleness_policy = {} is reserved for quorvane; use full with "
          "async_pipelined",
          policy);
    }
    if (mode == GepaPipelineMode::SyncSerial) {
      return refuse(
          "gepa.pipeline.staleness_policy = {} is incompatible with sync_serial; use full",
          policy);
    }
  }
  if (pipeline.max_in_flight_candidates == 0) {
    return refuse("gepa.pipeline.max_in_flight_candidates must be positive");
  }
  if (pipeline.workers.propose == 0) {
    return refuse("gepa.pipeline.workers.propose must be positive");
  }
  if (pipeline.workers.rollout == 0) {
    return refuse("gepa.pipeline.workers.rollout must be positive");
  }
  if (pipeline.workers.evaluate == 0) {
    return refuse("gepa.pipeline.workers.evaluate must be positive");
  }
  const auto& speculative = pipeline.speculative_completion;
  if (speculative.enabled) {
    if (mode != GepaPipelineMode::Quorvane) {
      return refuse("gepa.pipeline.speculative_completion requires mode = \"quorvane\"");
    }
    if (!(is_positive(speculative.alpha) && speculative.alpha <= 1.0)) {
      return refuse("gepa.pipeline.speculative_completion.alpha must be in (0, 1]");
    }
  }
  const auto& stage = pipeline.adaptive_stage_workers;
  if (stage.min == 0) return refuse("gepa.pipeline.adaptive_stage_workers.min must be positive");
  if (stage.max < stage.min) {
    return refuse("gepa.pipeline.adaptive_stage_workers.max must be >= min");
  }
  if (stage.backlog_threshold == 0) {
    return refuse("gepa.pipeline.adaptive_stage_workers.backlog_threshold must be positive");
  }
  const auto& rollout = pipeline.adaptive_rollout_concurrency;
  if (rollout.min == 0) {
    return refuse("gepa.pipeline.adaptive_rollout_concurrency.min must be positive");
  }
  if (rollout.max < rollout.min) {
    return refuse("gepa.pipeline.adaptive_rollout_concurrency.max must be >= min");
  }
  if (rollout.initial < rollout.min || rollout.initial > rollout.max) {
    return refuse("gepa.pipeline.adaptive_rollout_concurrency.initial must be between min and max");
  }
  if (rollout.increase_step == 0) {
    return refuse("gepa.pipeline.adaptive_rollout_concurrency.increase_step must be positive");
  }
  if (rollout.decrease_step == 0) {
    return refuse("gepa.pipeline.adaptive_rollout_concurrency.decrease_step must be positive");
  }
  if (rollout.increase_after_successes == 0) {
    return refuse(
        "gepa.pipeline.adaptive_rollout_concurrency.increase_after_successes must be positive");
  }
  return {};
}

Result<void> validate_gepa_search_pipeline_contract(std::uint64_t proposals_per_generation,
                                                    const GepaPipelineConfig& pipeline) {
  if (proposals_per_generation >= 2 && !pipeline.mode) {
    return refuse(
        "gepa.proposals_per_generation > 1 with implicit SyncSerial is invalid; set "
        "[gepa.pipeline] mode = \"async_pipelined\" (recommended) or mode = \"sync_serial\" "
        "explicitly");
  }
  return {};
}

Result<void> validate_gepa_deployment_rule(std::string_view rule) {
  const std::string normalized = normalize_enum_value(rule);
  if (one_of(normalized, {"optimization_selected", "heldout_best"})) return {};
  return refuse("gepa.deployment_rule must be optimization_selected or heldout_best; got {}",
                quoted_value(normalized));
}

Result<void> validate_gepa_leakage_config(const GepaLeakageConfig& leakage) {
  const std::string policy = trim_lower(leakage.policy);
  if (!one_of(policy, {"forbid", "warn", "allow"})) {
    return refuse("gepa.leakage.policy must be forbid, warn, or allow; got {}",
                  quoted_value(policy));
  }
  if (leakage.min_span_chars == 0) return refuse("gepa.leakage.min_span_chars must be positive");
  return {};
}

namespace {

bool set_and_positive(const std::optional<std::uint64_t>& value) { return value && *value != 0; }
bool set_and_positive(const std::optional<double>& value) { return value && is_positive(*value); }

std::unexpected<OptimizerError> estimate_required(std::string_view key) {
  return refuse("{} is required and must be positive when the corresponding hard limit is set",
                key);
}

bool has_token_estimate(const std::optional<std::uint64_t>& total,
                        const std::optional<std::uint64_t>& prompt,
                        const std::optional<std::uint64_t>& completion) {
  if (set_and_positive(total)) return true;
  // Their sum is above 0 exactly when one of them is; adding could wrap around to 0.
  return prompt.value_or(0) != 0 || completion.value_or(0) != 0;
}

}  // namespace

Result<void> validate_gepa_limit_config(const GepaConfig& gepa) {
  if (gepa.max_cost_usd > 0.0) {
    if (!set_and_positive(gepa.proposer_estimated_cost_usd)) {
      return estimate_required("gepa.proposer_estimated_cost_usd");
    }
    if (!set_and_positive(gepa.rollout_estimated_cost_usd)) {
      return estimate_required("gepa.rollout_estimated_cost_usd");
    }
  }
  if (gepa.max_prompt_tokens) {
    if (!set_and_positive(gepa.proposer_estimated_prompt_tokens)) {
      return estimate_required("gepa.proposer_estimated_prompt_tokens");
    }
    if (!set_and_positive(gepa.rollout_estimated_prompt_tokens)) {
      return estimate_required("gepa.rollout_estimated_prompt_tokens");
    }
  }
  if (gepa.max_completion_tokens) {
    if (!set_and_positive(gepa.proposer_estimated_completion_tokens)) {
      return estimate_required("gepa.proposer_estimated_completion_tokens");
    }
    if (!set_and_positive(gepa.rollout_estimated_completion_tokens)) {
      return estimate_required("gepa.rollout_estimated_completion_tokens");
    }
  }
  if (gepa.max_total_tokens) {
    constexpr std::string_view kTokenEstimate =
        "{} requires either a positive total token estimate or positive prompt/completion "
        "estimates when gepa.max_total_tokens is set";
    if (!has_token_estimate(gepa.proposer_estimated_total_tokens,
                            gepa.proposer_estimated_prompt_tokens,
                            gepa.proposer_estimated_completion_tokens)) {
      return refuse(fmt::format(fmt::runtime(kTokenEstimate), "gepa proposer token estimate"));
    }
    if (!has_token_estimate(gepa.rollout_estimated_total_tokens,
                            gepa.rollout_estimated_prompt_tokens,
                            gepa.rollout_estimated_completion_tokens)) {
      return refuse(fmt::format(fmt::runtime(kTokenEstimate), "gepa rollout token estimate"));
    }
  }
  if (gepa.max_time_seconds && !set_and_positive(gepa.rollout_estimated_wall_seconds)) {
    return estimate_required("gepa.rollout_estimated_wall_seconds");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Policy, proposer and workflow sections

namespace {

bool is_credential_shaped(std::string_view key) {
  const std::string k = normalize_enum_value(key);
  return contains(k, "api_key") || contains(k, "authorization") || ends_with(k, "_token") ||
         k == "token";
}

}  // namespace

Result<void> validate_policy_config(const TavroOptimizerConfig& config) {
  const PolicyConfig& policy = config.policy;
  if (!policy.enabled) return {};
  if (is_blank(policy.provider)) return refuse("policy.provider must be non-empty");
  if (is_blank(policy.model)) return refuse("policy.model must be non-empty");
  if (policy.policy_type &&
      !one_of(normalize_enum_value(*policy.policy_type), {"dag", "react", "codex"})) {
    return refuse("policy.policy_type must be dag, react, or codex; got {}",
                  quoted_value(*policy.policy_type));
  }
  if (policy.max_tokens && *policy.max_tokens == 0) {
    return refuse("policy.max_tokens must be positive");
  }
  if (!one_of(normalize_enum_value(policy.api_family), {"responses", "chat_completions"})) {
    return refuse("policy.api_family must be chat_completions or responses; got {}",
                  quoted_value(policy.api_family));
  }
  if (!one_of(normalize_enum_value(policy.disable_reasoning),
              {"auto", "on", "off", "true", "false", "1", "0"})) {
    return refuse("policy.disable_reasoning must be auto, on, or off; got {}",
                  quoted_value(policy.disable_reasoning));
  }
  if (!one_of(normalize_enum_value(policy.tool_call_style),
              {"openai_chat", "openai_responses", "codex_session_native", "none"})) {
    return refuse(
        "policy.tool_call_style must be openai_chat, openai_responses, codex_session_native, or "
        "none; got {}",
        quoted_value(policy.tool_call_style));
  }
  if (!one_of(normalize_enum_value(policy.proxy_mode), {"proxy_only", "assert_proxy"})) {
    return refuse("policy.proxy_mode must be proxy_only or assert_proxy; got {}",
                  quoted_value(policy.proxy_mode));
  }
  const std::string credential_mode = normalize_enum_value(policy.credential_mode);
  if (credential_mode == "proxy") {
    if (is_blank_or_absent(policy.inference_url)) {
      return refuse("policy.inference_url must be set when policy.credential_mode is proxy");
    }
  } else if (credential_mode != "byok") {
    return refuse("policy.credential_mode must be byok or proxy; got {}",
                  quoted_value(policy.credential_mode));
  }
  for (const auto& [key, value] : policy.config) {
    if (is_credential_shaped(key)) {
      return refuse("policy.config must not contain credential-shaped key {}", quoted_value(key));
    }
  }
  return {};
}

Result<void> validate_execution_mode_compat(std::string_view execution_mode) {
  if (proposer_transport(execution_mode)) return {};
  return refuse(
      "unsupported proposer.execution_mode {}; expected stdio/local_process or websocket/ws",
      quoted_value(execution_mode));
}

namespace {

Result<void> validate_docker_substrate(const ProposerConfig& proposer) {
  if (!proposer.docker) {
    return refuse("proposer.runtime_substrate = \"docker\" requires [proposer.docker]");
  }
  const ProposerDockerConfig& docker = *proposer.docker;
  if (is_blank_or_absent(docker.image)) {
    return refuse(
        "proposer.runtime_substrate = \"docker\" requires [proposer.docker].image; pin a tag or "
        "digest, do not rely on latest");
  }
  if (!is_pinned_image(*docker.image)) {
    return refuse("proposer.docker.image must be pinned to a non-latest tag or digest");
  }
  // The image is a word of the docker command line: a leading "-" would make it an option.
  if (trim_white_space(*docker.image).starts_with('-')) {
    return refuse("proposer.docker.image must not start with \"-\"; got {}",
                  quoted_value(*docker.image));
  }
  if (!docker.workspace_mount_path.starts_with('/')) {
    return refuse("proposer.docker.workspace_mount_path must be an absolute container path; got {}",
                  quoted_value(docker.workspace_mount_path));
  }
  // ":" and "," separate the fields of a docker -v or --mount argument.
  if (contains(docker.workspace_mount_path, ":") || contains(docker.workspace_mount_path, ",")) {
    return refuse("proposer.docker.workspace_mount_path must not contain \":\" or \",\"; got {}",
                  quoted_value(docker.workspace_mount_path));
  }
  if (!one_of(docker.network, {"bridge", "host", "none"})) {
    return refuse("proposer.docker.network must be bridge, host, or none; got {}",
                  quoted_value(docker.network));
  }
  if (auth_mode_of(proposer) == "chatgpt") {
    return refuse(
        "proposer.runtime_substrate = \"docker\" does not support auth_mode = \"chatgpt\" in v1; "
        "use runtime_substrate = \"local\" or api_key proposer auth");
  }
  TAVRO_TRY_VOID(refuse_auto_host_signin(proposer, "docker"));
  if (any_blank_pair(docker.extra_env)) {
    return refuse(
        "proposer.docker.extra_env entries must map non-empty container env names to non-empty "
        "host env names");
  }
  return {};
}

Result<void> validate_daytona_substrate(const ProposerConfig& proposer) {
  if (!proposer.daytona) {
    return refuse("proposer.runtime_substrate = \"daytona\" requires [proposer.daytona]");
  }
  const ProposerDaytonaConfig& daytona = *proposer.daytona;
  if (is_blank(daytona.api_url)) return refuse("proposer.daytona.api_url must be non-empty");
  if (is_blank(daytona.api_key_env)) {
    return refuse(
        "proposer.daytona.api_key_env must name the environment variable holding the Daytona "
        "API key");
  }
  if (is_blank_or_absent(daytona.dockerfile_content) && is_blank_or_absent(daytona.image) &&
      is_blank_or_absent(daytona.snapshot)) {
    return refuse(
        "proposer.runtime_substrate = \"daytona\" requires [proposer.daytona].dockerfile_content, "
        "[proposer.daytona].image, or [proposer.daytona].snapshot");
  }
  if (!is_blank_or_absent(daytona.image)) {
    if (!is_pinned_image(*daytona.image)) {
      return refuse("proposer.daytona.image must be pinned to a non-latest tag or digest");
    }
    // The image becomes the one line "FROM <image>" of a Dockerfile.
    auto breaks_line = [](char32_t c) { return is_white_space(c) || is_control(c); };
    if (any_code_point(*daytona.image, breaks_line)) {
      return refuse(
          "proposer.daytona.image must not contain white space or control characters; got {}",
          quoted_value(*daytona.image));
    }
  }
  if (is_blank(daytona.language)) return refuse("proposer.daytona.language must be non-empty");
  if (is_blank(daytona.sandbox_name_prefix)) {
    return refuse("proposer.daytona.sandbox_name_prefix must be non-empty");
  }
  if (!daytona.remote_workspace_dir.starts_with('/')) {
    return refuse("proposer.daytona.remote_workspace_dir must be an absolute path; got {}",
                  quoted_value(daytona.remote_workspace_dir));
  }
  if (daytona.startup_timeout_seconds == 0) {
    return refuse("proposer.daytona.startup_timeout_seconds must be greater than zero");
  }
  if (daytona.poll_interval_ms == 0) {
    return refuse("proposer.daytona.poll_interval_ms must be greater than zero");
  }
  if (!one_of(trim_white_space(proposer.execution_mode), {"local_process", "stdio"})) {
    return refuse(
        "proposer.runtime_substrate = \"daytona\" requires proposer.execution_mode = "
        "\"local_process\" or \"stdio\"; websocket mode is local-process only");
  }
  if (proposer_uses_chatgpt_auth(proposer.auth_mode)) {
    return refuse(
        "proposer.runtime_substrate = \"daytona\" does not support auth_mode = \"chatgpt\" in "
        "v1; use api_key proposer auth");
  }
  TAVRO_TRY_VOID(refuse_auto_host_signin(proposer, "daytona"));
  if (any_blank_pair(daytona.env)) {
    return refuse("proposer.daytona.env entries must have non-empty keys and values");
  }
  if (any_blank_pair(daytona.extra_env)) {
    return refuse(
        "proposer.daytona.extra_env entries must map non-empty sandbox env names to non-empty "
        "host env names");
  }
  return {};
}

}  // namespace

Result<void> validate_proposer_runtime_substrate_config(const ProposerConfig& proposer) {
  switch (proposer.runtime_substrate) {
    case ExecutionSubstrate::Local: return {};
    case ExecutionSubstrate::Docker: return validate_docker_substrate(proposer);
    case ExecutionSubstrate::Daytona: return validate_daytona_substrate(proposer);
  }
  return {};
}

Result<void> validate_chat_completions_proposer_config(const ProposerConfig& proposer) {
  if (!one_of(trim_lower(proposer.provider), {"deepseek", "nvidia", "openai", "openrouter"})) {
    return refuse(
        "chat-completions proposer backend requires proposer.provider = \"deepseek\", "
        "\"nvidia\", \"openai\", or \"openrouter\"; got {}",
        quoted_value(proposer.provider));
  }
  if (auth_mode_of(proposer) != "api_key") {
    return refuse("chat-completions proposer backend requires proposer.auth_mode = \"api_key\"");
  }
  if (proposer.runtime_substrate != ExecutionSubstrate::Local) {
    return refuse(
        "chat-completions proposer backend requires proposer.runtime_substrate = \"local\"");
  }
  return {};
}

namespace {

constexpr std::string_view kOpenrouterVerifiedModels[] = {"x-ai/grok-4.3"};

bool is_openrouter(std::string_view provider) {
  return provider.size() == 10 && ascii_lower(provider) == "openrouter";
}

}  // namespace

Result<void> validate_openrouter_proposer_config(const ProposerConfig& proposer) {
  if (!is_openrouter(proposer.provider)) return {};
  if (is_blank_or_absent(proposer.model)) {
    return refuse("proposer.provider = \"openrouter\" requires proposer.model");
  }
  const std::string model = trim_lower(*proposer.model);
  if (!proposer.allow_unverified_model &&
      std::find(std::begin(kOpenrouterVerifiedModels), std::end(kOpenrouterVerifiedModels),
                model) == std::end(kOpenrouterVerifiedModels)) {
    return refuse(
        "OpenRouter proposer.model {} is not in the verified allowlist ({}); set "
        "proposer.allow_unverified_model = true to use any OpenRouter model",
        quoted_value(*proposer.model), fmt::join(kOpenrouterVerifiedModels, ", "));
  }
  if (!one_of(proposer.backend, {"codex_app_server", "chat_completions", "deepseek_chat"})) {
    return refuse(
        "OpenRouter proposer requires proposer.backend = \"codex_app_server\" or "
        "\"chat_completions\"");
  }
  if (!one_of(auth_mode_of(proposer), {"api_key", "auto"})) {
    return refuse("OpenRouter proposer requires proposer.auth_mode = \"api_key\" or \"auto\"");
  }
  if (is_blank_or_absent(proposer.api_key_env)) {
    return refuse("OpenRouter proposer requires proposer.api_key_env, usually OPENROUTER_API_KEY");
  }
  // Compared as the launch reads the name: trimmed.
  if (trim_white_space(*proposer.api_key_env) == "OPENAI_API_KEY") {
    return refuse(
        "OpenRouter proposer must not use OPENAI_API_KEY; set proposer.api_key_env = "
        "\"OPENROUTER_API_KEY\"");
  }
  if (!one_of(normalize_enum_value(proposer.api_family), {"responses", "chat_completions"})) {
    return refuse("OpenRouter proposer supports chat_completions or responses; got {}",
                  quoted_value(proposer.api_family));
  }
  if (proposer.reasoning_effort &&
      !one_of(normalize_enum_value(*proposer.reasoning_effort),
              {"none", "low", "medium", "high"})) {
    return refuse("OpenRouter proposer.reasoning_effort must be none, low, medium, or high; got {}",
                  quoted_value(*proposer.reasoning_effort));
  }
  return {};
}

Result<void> validate_proposer_reasoning_effort(const ProposerConfig& proposer) {
  if (proposer.reasoning_effort &&
      !one_of(normalize_enum_value(*proposer.reasoning_effort),
              {"none", "low", "medium", "high"})) {
    return refuse(
        "proposer.reasoning_effort must be none, low, medium, or high; got {}. Use "
        "proposer.service_tier = \"fast\" for Codex Fast mode.",
        quoted_value(*proposer.reasoning_effort));
  }
  return {};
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
  if (auth_mode_of(proposer) != "chatgpt") {
    return refuse(
        "proposer.service_tier = \"fast\" requires proposer.auth_mode = \"chatgpt\"; API-key "
        "Codex runs use standard API pricing, not Codex Fast mode");
  }
  return {};
}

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
    if (proposer.api_key_env) {
      return refuse(
          "proposer.auth_mode = \"chatgpt\" cannot be combined with proposer.api_key_env");
    }
    return validate_chatgpt_proposer_config(proposer);
  }
  return refuse(
      "unsupported proposer.auth_mode {}; expected auto, api_key, or chatgpt (legacy host maps "
      "to chatgpt)",
      quoted_value(mode));
}

Result<void> validate_proposer_prompt_config(const ProposerPromptConfig& prompt) {
  if (prompt.best_practices && prompt.best_practices_path) {
    return refuse("proposer.prompt must set at most one of best_practices or best_practices_path");
  }
  if (prompt.best_practices && is_blank(*prompt.best_practices)) {
    return refuse("proposer.prompt.best_practices must be non-empty when set");
  }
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
  if (auth_mode_of(proposer) != "chatgpt" || !proposer.copy_host_auth || proposer.api_key_env) {
    return refuse(
        "proposer.nano_codex.enabled requires host ChatGPT bundle auth: auth_mode = \"chatgpt\" "
        "or \"host\", copy_host_auth = true, and no api_key_env");
  }
  const std::string mode = normalize_enum_value(nano.mode);
  if (!one_of(mode, {"live", "replay"})) {
    return refuse("proposer.nano_codex.mode must be live or replay, got {}",
                  quoted_value(nano.mode));
  }
  if (nano.max_turns_per_session == 0) {
    return refuse("proposer.nano_codex.max_turns_per_session must be positive");
  }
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
  if (nano.allowed_tools.empty()) {
    return refuse("proposer.nano_codex.allowed_tools must not be empty");
  }
  std::set<std::string> seen;
  for (const auto& tool : nano.allowed_tools) {
    const std::string name = normalize_enum_value(tool);
    if (!one_of(name, {"search", "read", "apply_patch", "exec"})) {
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

Result<void> validate_vorlanix_workflow_config(const VorlanixWorkflowConfig& workflow) {
  if (!workflow.enabled) return {};
  if (is_blank(workflow.spec)) {
    return refuse("vorlanix_workflow.spec must be non-empty when enabled");
  }
  if (is_blank(workflow.command)) {
    return refuse("vorlanix_workflow.command must be non-empty when enabled");
  }
  if (!one_of(trim_lower(workflow.actor), {"fake", "codex"})) {
    return refuse("vorlanix_workflow.actor must be fake or codex when enabled, got {}",
                  quoted_value(workflow.actor));
  }
  if (workflow.concurrency == 0) {
    return refuse("vorlanix_workflow.concurrency must be > 0 when enabled");
  }
  if (workflow.timeout_seconds == 0) {
    return refuse("vorlanix_workflow.timeout_seconds must be > 0 when enabled");
  }
  return {};
}

Result<void> validate_finite_settings(const TavroOptimizerConfig& config) {
  const std::pair<std::string_view, std::optional<double>> floats[] = {
      {"gepa.score_threshold_value", config.gepa.score_threshold_value},
      {"gepa.pipeline.speculative_completion.alpha",
       config.gepa.pipeline.speculative_completion.alpha},
      {"disk_budget.soft_limit_gb", config.disk_budget.soft_limit_gb},
      {"disk_budget.hard_limit_gb", config.disk_budget.hard_limit_gb},
  };
  for (const auto& [key, value] : floats) {
    if (value && !std::isfinite(*value)) {
      return refuse("{} must be finite, got {}", key, plain_decimal(*value));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The ordered rules

namespace {

Result<void> validate_targets(const TavroOptimizerConfig& config) {
  TAVRO_TRY_VOID(validate_run_id(config.run.run_id));
  const auto& container = config.container;
  const bool has_url = container.url && !is_blank(*container.url);
  const bool has_pool = container.pool && !is_blank(container.pool->pool_id);
  if (!has_url && !has_pool) return refuse("container.url or container.pool.pool_id is required");
  if (config.taskset.train_ids.empty()) {
    return refuse("taskset.train_ids must contain at least one task id");
  }
  if (config.taskset.heldout_ids.empty()) {
    return refuse("taskset.heldout_ids must contain at least one task id");
  }
  if (any_blank_entry(config.candidate.target_modules)) {
    return refuse("candidate.target_modules entries must be non-empty");
  }
  return {};
}

Result<void> validate_search_shape(const GepaConfig& gepa) {
  if (gepa.minibatch_size == 0) return refuse("gepa.minibatch_size must be positive");
  if (gepa.max_total_rollouts == 0) return refuse("gepa.max_total_rollouts must be positive");
  if (gepa.max_train_rollouts && *gepa.max_train_rollouts == 0) {
    return refuse("gepa.max_train_rollouts must be positive when set");
  }
  if (gepa.max_heldout_rollouts && *gepa.max_heldout_rollouts == 0) {
    return refuse("gepa.max_heldout_rollouts must be positive when set");
  }
  if (!one_of(trim_lower(gepa.rollout_submission_mode), {"sync", "async"})) {
    return refuse("gepa.rollout_submission_mode must be sync or async, got {}",
                  quoted_value(gepa.rollout_submission_mode));
  }
  if (gepa.rollout_poll_interval_ms == 0) {
    return refuse("gepa.rollout_poll_interval_ms must be positive");
  }
  if (gepa.rollout_async_timeout_seconds == 0) {
    return refuse("gepa.rollout_async_timeout_seconds must be positive");
  }
  if (!(gepa.rollout_failure_rate_tolerance >= 0.0 && gepa.rollout_failure_rate_tolerance <= 1.0)) {
    return refuse("gepa.rollout_failure_rate_tolerance must be between 0.0 and 1.0");
  }
  if (!one_of(normalize_enum_value(gepa.frontier_type),
              {"per_example", "per_objective", "per_example_objective"})) {
    return refuse(
        "gepa.frontier_type must be per_example, per_objective, or per_example_objective, got {}",
        quoted_value(gepa.frontier_type));
  }
  return {};
}

Result<void> validate_objectives(const GepaConfig& gepa) {
  if (gepa.selection_objective && is_blank(*gepa.selection_objective)) {
    return refuse("gepa.selection_objective must be non-empty when set");
  }
  if (any_blank_entry(gepa.objective_keys)) {
    return refuse("gepa.objective_keys entries must be non-empty");
  }
  for (const auto& [key, direction] : gepa.objective_directions) {
    if (is_blank(key)) return refuse("gepa.objective_directions keys must be non-empty");
    TAVRO_TRY_VOID(validate_gepa_objective_direction(direction));
  }
  if (!is_finite_non_negative(gepa.minibatch_accept_margin)) {
    return refuse("gepa.minibatch_accept_margin must be finite and non-negative");
  }
  TAVRO_TRY_VOID(validate_gepa_acceptance_criterion(gepa.acceptance_criterion));
  return validate_gepa_acceptance_criterion(gepa.minibatch_acceptance_criterion);
}

Result<void> validate_policy_binding(const TavroOptimizerConfig& config) {
  TAVRO_TRY_VOID(validate_policy_config(config));
  if (config.policy.enabled && config.candidate.target_modules.empty()) {
    return refuse(
        "GEPA policy runs require candidate.target_modules so prompt delivery assertions can be "
        "bound to candidate fields");
  }
  return {};
}

Result<void> validate_search_sections(const TavroOptimizerConfig& config) {
  const GepaConfig& gepa = config.gepa;
  TAVRO_TRY_VOID(validate_gepa_objective_acceptance_config(gepa.objective_acceptance));
  TAVRO_TRY_VOID(validate_gepa_candidate_selector_config(gepa.candidate_selector));
  TAVRO_TRY_VOID(validate_gepa_batch_sampler_config(gepa.batch_sampler));
  TAVRO_TRY_VOID(validate_gepa_task_pools_config(gepa.task_pools));
  TAVRO_TRY_VOID(validate_task_pools_against_taskset(gepa.task_pools, config.taskset.train_ids,
                                                     config.taskset.heldout_ids));
  TAVRO_TRY_VOID(validate_gepa_pipeline_config(gepa.pipeline));
  TAVRO_TRY_VOID(validate_gepa_search_pipeline_contract(gepa.proposals_per_generation,
                                                        gepa.pipeline));
  TAVRO_TRY_VOID(validate_gepa_deployment_rule(gepa.deployment_rule));
  return validate_gepa_leakage_config(gepa.leakage);
}

Result<void> validate_limits(const GepaConfig& gepa) {
  if (!is_finite_non_negative(gepa.max_cost_usd)) {
    return refuse("gepa.max_cost_usd must be finite and non-negative");
  }
  const std::pair<std::string_view, std::optional<std::uint64_t>> first_counts[] = {
      {"gepa.max_time_seconds", gepa.max_time_seconds},
      {"gepa.max_prompt_tokens", gepa.max_prompt_tokens},
      {"gepa.max_completion_tokens", gepa.max_completion_tokens},
      {"gepa.max_total_tokens", gepa.max_total_tokens},
  };
  const std::pair<std::string_view, std::optional<double>> costs[] = {
      {"gepa.proposer_estimated_cost_usd", gepa.proposer_estimated_cost_usd},
      {"gepa.rollout_estimated_cost_usd", gepa.rollout_estimated_cost_usd},
  };
  const std::pair<std::string_view, std::optional<std::uint64_t>> estimates[] = {
      {"gepa.proposer_estimated_prompt_tokens", gepa.proposer_estimated_prompt_tokens},
      {"gepa.proposer_estimated_completion_tokens", gepa.proposer_estimated_completion_tokens},
      {"gepa.proposer_estimated_total_tokens", gepa.proposer_estimated_total_tokens},
      {"gepa.rollout_estimated_prompt_tokens", gepa.rollout_estimated_prompt_tokens},
      {"gepa.rollout_estimated_completion_tokens", gepa.rollout_estimated_completion_tokens},
      {"gepa.rollout_estimated_total_tokens", gepa.rollout_estimated_total_tokens},
      {"gepa.rollout_estimated_wall_seconds", gepa.rollout_estimated_wall_seconds},
  };
  for (const auto& [key, value] : first_counts) {
    if (value && *value == 0) return refuse("{} must be positive", key);
  }
  for (const auto& [key, value] : costs) {
    if (value && !is_positive(*value)) return refuse("{} must be positive", key);
  }
  for (const auto& [key, value] : estimates) {
    if (value && *value == 0) return refuse("{} must be positive", key);
  }
  if (gepa.rollout_chunk_size && *gepa.rollout_chunk_size == 0) {
    return refuse("gepa.rollout_chunk_size must be positive");
  }
  return validate_gepa_limit_config(gepa);
}

Result<void> validate_proposer_section(const ProposerConfig& proposer) {
  const std::string_view backend = proposer_backend_name(proposer);
  if (backend == "local_process_json") {
    return refuse(
        "unsupported proposer.backend \"local_process_json\"; GEPA proposer work must use "
        "codex_app_server workspace-backed proposing");
  }
  if (!one_of(backend, {"codex_app_server", "chat_completions", "deepseek_chat"})) {
    return refuse(
        "unsupported proposer.backend {}; expected codex_app_server, chat_completions, or "
        "deepseek_chat",
        quoted_value(backend));
  }
  TAVRO_TRY_VOID(validate_execution_mode_compat(proposer.execution_mode));
  TAVRO_TRY_VOID(validate_proposer_runtime_substrate_config(proposer));
  if (backend == "chat_completions" || backend == "deepseek_chat") {
    TAVRO_TRY_VOID(validate_chat_completions_proposer_config(proposer));
  }
  TAVRO_TRY_VOID(validate_openrouter_proposer_config(proposer));
  if (!one_of(normalize_enum_value(proposer.api_family), {"responses", "chat_completions"})) {
    return refuse("proposer.api_family must be chat_completions or responses; got {}",
                  quoted_value(proposer.api_family));
  }
  TAVRO_TRY_VOID(validate_proposer_reasoning_effort(proposer));
  TAVRO_TRY_VOID(validate_proposer_service_tier(proposer));
  TAVRO_TRY_VOID(validate_proposer_auth_config(proposer));
  TAVRO_TRY_VOID(validate_proposer_prompt_config(proposer.prompt));
  return validate_nano_codex_config(proposer);
}

}  // namespace

Result<void> TavroOptimizerConfig::validate() const {
  TAVRO_TRY_VOID(validate_targets(*this));
  TAVRO_TRY_VOID(validate_search_shape(gepa));
  TAVRO_TRY_VOID(validate_objectives(gepa));
  TAVRO_TRY_VOID(validate_policy_binding(*this));
  TAVRO_TRY_VOID(validate_search_sections(*this));
  TAVRO_TRY_VOID(validate_limits(gepa));
  TAVRO_TRY_VOID(validate_vorlanix_workflow_config(vorlanix_workflow));
  TAVRO_TRY_VOID(disk_budget.validate());
  TAVRO_TRY_VOID(validate_proposer_section(proposer));
  return validate_finite_settings(*this);
}

// ---------------------------------------------------------------------------------------------
// Per-call budget estimates

GepaRuntimeEffectBudgetEstimates GepaRuntimeEffectBudgetEstimates::from_config(
    const TavroOptimizerConfig& config) {
  const GepaConfig& gepa = config.gepa;
  GepaRuntimeEffectBudgetEstimates out;
  out.proposer.max_cost_usd = gepa.proposer_estimated_cost_usd;
  out.proposer.max_prompt_tokens = gepa.proposer_estimated_prompt_tokens;
  out.proposer.max_completion_tokens = gepa.proposer_estimated_completion_tokens;
  out.proposer.max_total_tokens = gepa.proposer_estimated_total_tokens;
  out.proposer.max_wall_seconds = config.proposer.timeout_seconds;
  out.rollout.max_cost_usd = gepa.rollout_estimated_cost_usd;
  out.rollout.max_prompt_tokens = gepa.rollout_estimated_prompt_tokens;
  out.rollout.max_completion_tokens = gepa.rollout_estimated_completion_tokens;
  out.rollout.max_total_tokens = gepa.rollout_estimated_total_tokens;
  out.rollout.max_rollouts = 1;
  out.rollout.max_wall_seconds = gepa.rollout_estimated_wall_seconds;
  return out;
}

Json GepaRuntimeEffectBudgetEstimates::to_json() const {
  Json out = Json::object();
  out["proposer"] = record::to_json(proposer);
  out["rollout"] = record::to_json(rollout);
  return out;
}

}  // namespace tavro_optimizer_platform
