/*
 * Checks a whole configuration against an ordered list of rules and derives the per-call budget
 * estimates from it. validate() runs the text checks on paths and URLs first, then the section
 * rules, and the finite-number checks last. Each rule returns a Result and the first failure is
 * passed straight up, so a configuration with several faults reports one at a time. The helpers
 * here group section validators and add the rules that span two sections.
 */
#include "tavro_optimizer_platform/config/config_validation.hpp"

#include <utility>

#include "tavro_optimizer_platform/config/validation/rules.hpp"

namespace tavro_optimizer_platform {

using namespace config_rules;

Result<void> validate_no_nul(std::string_view field, std::string_view value) {
  // The search covers the view's full length, so it also finds a NUL in the middle of the text,
  // where a C string function would stop.
  if (value.find('\0') != std::string_view::npos)
    return refuse("{} must not contain a NUL character", field);
  return {};
}

Result<void> validate_path_fields(const TavroOptimizerConfig& config) {
  // An absent optional path passes; only a present one is searched.
  auto path = [](std::string_view field, const std::optional<std::filesystem::path>& value) {
    return value ? validate_no_nul(field, value->native()) : Result<void>();
  };
  TAVRO_TRY_VOID(path("cache.path", config.cache.path));
  TAVRO_TRY_VOID(validate_no_nul("run.output_dir", config.run.output_dir.native()));
  TAVRO_TRY_VOID(path("container.cwd", config.container.cwd));
  // Every word is checked under the same field name, so the message does not say which word
  // failed.
  for (const std::string& word : config.container.command)
    TAVRO_TRY_VOID(validate_no_nul("container.command", word));
  for (const std::string& word : config.proposer.command)
    TAVRO_TRY_VOID(validate_no_nul("proposer.command", word));
  TAVRO_TRY_VOID(path("proposer.codex_home", config.proposer.codex_home));
  TAVRO_TRY_VOID(
      path("proposer.prompt.best_practices_path", config.proposer.prompt.best_practices_path));
  TAVRO_TRY_VOID(validate_no_nul("vorlanix_workflow.spec", config.vorlanix_workflow.spec));
  return validate_no_nul("vorlanix_workflow.command", config.vorlanix_workflow.command);
}

Result<void> validate_url_text(std::string_view field, std::string_view value) {
  // Tested by code point, not by byte: bytes 0x80 to 0x9F are C1 controls as code points but also
  // occur inside ordinary UTF-8 letters, such as the second byte of "À" (C3 80).
  if (any_code_point(value, is_control))
    return refuse("{} must not contain NUL or other control characters", field);
  return {};
}

Result<void> validate_url_fields(const TavroOptimizerConfig& config) {
  auto url = [](std::string_view field, const std::optional<std::string>& value) {
    return value ? validate_url_text(field, *value) : Result<void>();
  };
  // After a load from a file this may be the URL derived from the pool, so the derived text is
  // checked as well as a written one.
  TAVRO_TRY_VOID(url("container.url", config.container.url));
  // The pool and its base URL are both optional, so the URL is looked at only once the pool is
  // known to exist.
  if (config.container.pool)
    TAVRO_TRY_VOID(url("container.pool.backend_base_url", config.container.pool->backend_base_url));
  TAVRO_TRY_VOID(url("policy.base_url", config.policy.base_url));
  TAVRO_TRY_VOID(url("policy.inference_url", config.policy.inference_url));
  TAVRO_TRY_VOID(url("proposer.base_url", config.proposer.base_url));
  if (config.proposer.daytona)
    TAVRO_TRY_VOID(validate_url_text("proposer.daytona.api_url", config.proposer.daytona->api_url));
  return {};
}

Result<void> validate_finite_settings(const TavroOptimizerConfig& config) {
  // NaN compares false with every number, so a range rule of the form "refuse if below the limit"
  // would let it through. These settings therefore get a test of their own.
  TAVRO_TRY_VOID(finite("gepa.score_threshold_value", config.gepa.score_threshold_value));
  TAVRO_TRY_VOID(finite("gepa.pipeline.speculative_completion.alpha",
                        config.gepa.pipeline.speculative_completion.alpha));
  TAVRO_TRY_VOID(finite("disk_budget.soft_limit_gb", config.disk_budget.soft_limit_gb));
  return finite("disk_budget.hard_limit_gb", config.disk_budget.hard_limit_gb);
}

namespace {

Result<void> validate_targets(const TavroOptimizerConfig& config) {
  TAVRO_TRY_VOID(validate_run_id(config.run.run_id));
  TAVRO_TRY_VOID(validate_proposer_visible_run_paths(config.run));
  TAVRO_TRY_VOID(validate_container_target(config.container));
  TAVRO_TRY_VOID(validate_taskset_ids(config.taskset));
  return validate_candidate_config(config.candidate);
}

Result<void> validate_policy_binding(const TavroOptimizerConfig& config) {
  TAVRO_TRY_VOID(validate_policy_config(config.policy));
  // The policy is enabled by default and target_modules starts empty, so a configuration left at
  // its defaults cannot pass validation. Naming a module or disabling the policy satisfies this
  // rule.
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
  // Compares the pools with the taskset's train and held-out ids, after the pools have passed
  // their own rules.
  TAVRO_TRY_VOID(validate_task_pools_against_taskset(gepa.task_pools, config.taskset.train_ids,
                                                     config.taskset.heldout_ids));
  TAVRO_TRY_VOID(validate_gepa_pipeline_config(gepa.pipeline));
  // Ties the number of proposals per generation to the pipeline settings, which the call above has
  // already checked by themselves.
  TAVRO_TRY_VOID(validate_gepa_search_pipeline_contract(gepa.proposals_per_generation,
                                                        gepa.pipeline));
  TAVRO_TRY_VOID(validate_gepa_deployment_rule(gepa.deployment_rule));
  return validate_gepa_leakage_config(gepa.leakage);
}

}  // namespace

Result<void> TavroOptimizerConfig::validate() const {
  // The order decides which message a user sees when several rules fail, so moving a call changes
  // the reported error even though the same configurations are accepted.
  TAVRO_TRY_VOID(validate_path_fields(*this));
  TAVRO_TRY_VOID(validate_url_fields(*this));
  TAVRO_TRY_VOID(validate_targets(*this));
  TAVRO_TRY_VOID(validate_gepa_search_shape(gepa));
  TAVRO_TRY_VOID(validate_gepa_objectives(gepa));
  TAVRO_TRY_VOID(validate_policy_binding(*this));
  TAVRO_TRY_VOID(validate_search_sections(*this));
  TAVRO_TRY_VOID(validate_gepa_limits(gepa));
  TAVRO_TRY_VOID(validate_vorlanix_workflow_config(vorlanix_workflow));
  TAVRO_TRY_VOID(disk_budget.validate());
  TAVRO_TRY_VOID(validate_proposer_config(proposer));
  return validate_finite_settings(*this);
}

// ---------------------------------------------------------------------------------------------
// Per-call budget estimates

GepaRuntimeEffectBudgetEstimates GepaRuntimeEffectBudgetEstimates::from_config(
    const TavroOptimizerConfig& config) {
  const GepaConfig& gepa = config.gepa;
  // Fields not assigned below, such as the proposer's max_rollouts, keep the defaults of their
  // type.
  GepaRuntimeEffectBudgetEstimates out;
  out.proposer.max_cost_usd = gepa.proposer_estimated_cost_usd;
  out.proposer.max_prompt_tokens = gepa.proposer_estimated_prompt_tokens;
  out.proposer.max_completion_tokens = gepa.proposer_estimated_completion_tokens;
  out.proposer.max_total_tokens = gepa.proposer_estimated_total_tokens;
  // The proposer's wall time is its configured time-out, while the rollout's comes from a separate
  // estimate in the gepa section.
  out.proposer.max_wall_seconds = config.proposer.timeout_seconds;
  out.rollout.max_cost_usd = gepa.rollout_estimated_cost_usd;
  out.rollout.max_prompt_tokens = gepa.rollout_estimated_prompt_tokens;
  out.rollout.max_completion_tokens = gepa.rollout_estimated_completion_tokens;
  out.rollout.max_total_tokens = gepa.rollout_estimated_total_tokens;
  // The estimate describes a single rollout, so the count is fixed at 1 and not read from the
  // configuration.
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
