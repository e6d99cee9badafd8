/*
 * Turns a typed optimizer configuration into the JSON that clients read. project_run_config lays
 * out the document and leaves the limits to stop_conditions and the tuning settings to advanced.
 * Both of these take the rollout caps from split_caps, so the two sections cannot disagree about
 * them. Credentials appear as the name of an environment variable, whose value is not read here.
 */
#include "tavro_gepa_service/read_api/config_projection.hpp"

#include <limits>
#include <optional>
#include <string>

#include "tavro_gepa/state/pipeline_plan.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/ledger/run_snapshots.hpp"

namespace tavro_gepa_service {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::TavroOptimizerConfig;

namespace {

template <typename T>
Json value_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A key that is absent and a key stored as null look the same to the client.
Json member_or_null(const tavro_optimizer_platform::JsonObject& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? Json(nullptr) : it->second;
}

}  // namespace

// The default name applies only when none is set; a name set to empty text is shown as it is.
Json credential_projection(const std::optional<std::string>& env_var) {
  return Json{{"resolver", "env"}, {"env_var", env_var.value_or("OPENAI_API_KEY")}};
}

namespace {

// A text "credential_env_var" in the policy's free-form config overrides the typed api_key_env. An
// entry of another type is ignored, and the typed field is used.
std::optional<std::string> policy_credential_env(const tavro_optimizer_platform::PolicyConfig& p) {
  auto it = p.config.find("credential_env_var");
  if (it != p.config.end() && it->second.is_string()) return it->second.get<std::string>();
  return p.api_key_env;
}

// The train and heldout caps, each standing in for the total when unset; none when neither is.
struct Buckets {
  std::uint64_t train = 0;
  std::uint64_t heldout = 0;
};
std::optional<Buckets> split_caps(const tavro_optimizer_platform::GepaConfig& gepa) {
  if (!gepa.max_train_rollouts && !gepa.max_heldout_rollouts) return std::nullopt;
  return Buckets{gepa.max_train_rollouts.value_or(gepa.max_total_rollouts),
                 gepa.max_heldout_rollouts.value_or(gepa.max_total_rollouts)};
}

// The rollout and generation limits are listed for every configuration, in that order. The other
// conditions appear only when they are configured, so clients should look entries up by "kind" and
// not by position.
Json stop_conditions(const tavro_optimizer_platform::GepaConfig& gepa) {
  Json out = Json::array();
  Json rollouts{{"kind", "max_rollouts"}, {"n", gepa.max_total_rollouts}};
  if (auto caps = split_caps(gepa)) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // With caps the limit is their sum, not the configured total: a total of 100 with a train cap
    // of 60 and no heldout cap gives 60 + 100 = 160. The test subtracts instead of adding because
    // the sum itself could wrap; a sum past the 64-bit range is held at the maximum.
    rollouts["n"] = caps->train > kMax - caps->heldout ? kMax : caps->train + caps->heldout;
    rollouts["train"] = caps->train;
    rollouts["heldout"] = caps->heldout;
  }
  out.push_back(std::move(rollouts));
  out.push_back(Json{{"kind", "max_generations"}, {"n", gepa.max_generations}});
  if (gepa.max_time_seconds)
    out.push_back(Json{{"kind", "max_wall_seconds"}, {"n", *gepa.max_time_seconds}});
  // A cost cap of zero or below adds no entry, so it reads as no cost limit.
  if (gepa.max_cost_usd > 0.0)
    out.push_back(Json{{"kind", "max_cost_usd"}, {"value", gepa.max_cost_usd}});
  // The metric falls back to "heldout_score" when only the number of generations is set.
  if (gepa.no_improvement_generations)
    out.push_back(Json{{"kind", "no_improvement"},
                       {"generations", *gepa.no_improvement_generations},
                       {"metric", gepa.no_improvement_metric.value_or("heldout_score")}});
  if (gepa.score_threshold_value)
    out.push_back(Json{{"kind", "score_threshold"},
                       {"value", *gepa.score_threshold_value},
                       {"metric", gepa.score_threshold_metric.value_or("heldout_score")}});
  return out;
}

Json advanced(const TavroOptimizerConfig& config) {
  namespace record = tavro_optimizer_platform::record;
  const auto& gepa = config.gepa;
  const auto& pipeline = gepa.pipeline;
  // An unset mode is shown under the name of SyncSerial, and "mode_specified" lets a client tell
  // that default from the same mode chosen on purpose.
  Json pipeline_json{
      {"mode", std::string(tavro_optimizer_platform::pipeline_mode_name(pipeline.mode.value_or(
                   tavro_optimizer_platform::GepaPipelineMode::SyncSerial)))},
      {"mode_specified", pipeline.mode.has_value()},
      {"staleness_policy",
       std::string(tavro_optimizer_platform::staleness_policy_name(pipeline.staleness_policy))},
      {"delta_max", pipeline.delta_max},
      {"max_generations", gepa.max_generations},
      {"proposals_per_generation", gepa.proposals_per_generation},
      {"minibatch_size", gepa.minibatch_size},
      {"max_in_flight_candidates", pipeline.max_in_flight_candidates},
      {"proposer_workers", pipeline.workers.propose},
      {"rollout_workers", pipeline.workers.rollout},
      {"evaluator_workers", pipeline.workers.evaluate},
      {"rollout_chunk_size", value_or_null(gepa.rollout_chunk_size)},
      {"speculative_completion", record::to_json(pipeline.speculative_completion)},
      {"adaptive_stage_workers", record::to_json(pipeline.adaptive_stage_workers)}};
  // Both stay null when neither cap is set. Setting one fills both: with a total of 100 and a
  // train cap of 60, the heldout budget shows 100.
  Json budgets{{"max_train_rollouts", nullptr}, {"max_heldout_rollouts", nullptr}};
  if (auto caps = split_caps(gepa)) {
    budgets["max_train_rollouts"] = caps->train;
    budgets["max_heldout_rollouts"] = caps->heldout;
  }
  const auto& policy_config = config.policy.config;
  // Read from the policy's free-form config, as are the two HTTP settings under "timeouts"; each
  // is null when absent. A null here skips the masking step below.
  Json policy_io = member_or_null(policy_config, "policy_io");
  return Json{{"pipeline", std::move(pipeline_json)},
              {"budgets", std::move(budgets)},
              {"timeouts",
               {{"rollout_seconds", gepa.rollout_async_timeout_seconds},
                {"container_http_seconds", member_or_null(policy_config, "container_http_seconds")},
                {"rollout_http_retries", member_or_null(policy_config, "rollout_http_retries")}}},
              // Stored as the request sent it; a secret a caller put there is not shown back.
              {"policy_io",
               policy_io.is_null()
                   ? policy_io
                   : tavro_optimizer_platform::runtime_records::mask_config_secrets(policy_io)},
              {"proposer_io", {{"timeout_seconds", config.proposer.timeout_seconds}}},
              {"adaptive_rollout_concurrency", pipeline.adaptive_rollout_concurrency.enabled}};
}

}  // namespace

// The caller supplies manual_step because it is not taken from the configuration. Policy
// credentials go through policy_credential_env for the override, while the proposer has only its
// typed field. "advanced" shows the settings as configured, and "resolved_pipeline" comes from the
// optimizer library's own reading of the same configuration.
Json project_run_config(const TavroOptimizerConfig& config, bool manual_step) {
  const auto& policy = config.policy;
  const auto& proposer = config.proposer;
  return Json{
      {"container_url", value_or_null(config.container.url)},
      {"policy",
       {{"provider", policy.provider},
        {"model", policy.model},
        {"api_family", policy.api_family},
        {"credentials", credential_projection(policy_credential_env(policy))},
        {"base_url", value_or_null(policy.base_url)},
        {"max_tokens", value_or_null(policy.max_tokens)},
        {"disable_reasoning", policy.disable_reasoning}}},
      {"proposer",
       {{"provider", proposer.provider},
        {"model", value_or_null(proposer.model)},
        {"api_family", proposer.api_family},
        {"credentials", credential_projection(proposer.api_key_env)}}},
      {"taskset",
       {{"train_ids", config.taskset.train_ids}, {"heldout_ids", config.taskset.heldout_ids}}},
      {"manual_step", manual_step},
      {"stop_conditions", stop_conditions(config.gepa)},
      {"advanced", advanced(config)},
      {"resolved_pipeline", tavro_gepa::resolved_pipeline_value(config)},
      {"deployment_rule", config.gepa.deployment_rule},
      {"leakage",
       {{"policy", config.gepa.leakage.policy},
        {"min_span_chars", config.gepa.leakage.min_span_chars}}}};
}

}  // namespace tavro_gepa_service
