#include "tavro_gepa/run/run_context.hpp"

#include <limits>

#include "tavro_gepa/state/pipeline_plan.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::JsonObject;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::TavroOptimizerConfig;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
}  // namespace

Result<tavro_optimizer_platform::runtime_records::ResolvedRunConfigRecord>
initial_resolved_config_record(const TavroOptimizerConfig& config, std::string_view cache_mode,
                               std::string_view cache_namespace,
                               const tavro_optimizer_platform::Env& env) {
  Json config_json = TAVRO_TRY(config.serialize());
  JsonObject metadata;
  metadata["source"] = "gepa_toml_resolved";
  metadata["resolved_pipeline"] = resolved_pipeline_value(config);
  metadata["deployment_rule"] = config.gepa.deployment_rule;
  std::string output_dir = config.run.output_dir.string();
  // The record masks the stored configuration; the hash is of the normalised value.
  return tavro_optimizer_platform::runtime_records::ResolvedRunConfigRecord::from_input(
      {.run_id = config.run.run_id,
       .algorithm_id = kGepaAlgorithmId,
       .cache_mode = cache_mode,
       .cache_namespace = cache_namespace,
       .output_dir = output_dir,
       .config = config_json,
       .metadata = std::move(metadata)},
      env);
}

tavro_optimizer_platform::RunLimitsRecord initial_run_limits_record(
    const TavroOptimizerConfig& config,
    const tavro_optimizer_platform::artifacts::ArtifactPaths& paths,
    const tavro_optimizer_platform::Env& env) {
  const auto& gepa = config.gepa;
  std::uint64_t total = gepa.max_total_rollouts;
  if (gepa.max_train_rollouts || gepa.max_heldout_rollouts) {
    total = saturating_add(gepa.max_train_rollouts.value_or(gepa.max_total_rollouts),
                           gepa.max_heldout_rollouts.value_or(gepa.max_total_rollouts));
  }
  JsonObject metadata;
  metadata["algorithm_id"] = std::string(kGepaAlgorithmId);
  metadata["run_dir"] = paths.run_dir.string();
  std::optional<double> cost;
  if (gepa.max_cost_usd > 0) cost = gepa.max_cost_usd;
  return tavro_optimizer_platform::RunLimitsRecord::from_input(
      {.max_total_rollouts = total,
       .max_cost_usd = cost,
       .max_time_seconds = gepa.max_time_seconds,
       .max_prompt_tokens = gepa.max_prompt_tokens,
       .max_completion_tokens = gepa.max_completion_tokens,
       .max_total_tokens = gepa.max_total_tokens,
       .run_id = config.run.run_id,
       .stop_policy = "graceful_finish_generation",
       .metadata = metadata,
       .hard_limit = true},
      env);
}

}  // namespace tavro_gepa
