/*
 * Turns the pipeline part of the configuration into a plan, which is either sync serial or async,
 * and renders that plan as JSON. The from_config functions come first: they refuse bad async
 * settings and copy the rest, so later calls read the plan and not the configuration. Stale work
 * items are then judged from the plan's own mode, policy and delta_max. The resolved value builds
 * a fresh plan for its output and falls back to the configured settings when the plan is refused.
 */
#include "tavro_gepa/state/pipeline_plan.hpp"

#include <algorithm>
#include <string>

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;

Json workers_json(std::uint64_t propose, std::uint64_t rollout, std::uint64_t evaluate) {
  return Json{{"propose", propose}, {"rollout", rollout}, {"evaluate", evaluate}};
}

Json workers_json(const platform::GepaPipelineWorkers& workers) {
  return workers_json(workers.propose, workers.rollout, workers.evaluate);
}

}  // namespace

std::uint64_t derived_rollout_chunk_size(const platform::GepaPipelineConfig& pipeline) {
  const auto& concurrency = pipeline.adaptive_rollout_concurrency;
  // With adaptive concurrency on, the starting limit decides the size and the rollout worker count
  // plays no part.
  const std::uint64_t base = concurrency.enabled ? concurrency.initial : pipeline.workers.rollout;
  // A base of 0 gives 1, 40 stays 40 and 500 gives 128. The lower bound matters because a chunk of
  // 0 rows would make no progress.
  return std::clamp<std::uint64_t>(base, 1, kMaxDerivedRolloutChunkSize);
}

std::string_view lane_name(GepaPipelineLane lane) { return platform::record::enum_name(lane); }

Json write_lane(GepaPipelineLane lane) { return std::string(lane_name(lane)); }

Json write_lanes(const std::vector<GepaPipelineLane>& lanes) {
  Json out = Json::array();
  for (GepaPipelineLane lane : lanes) out.push_back(write_lane(lane));
  return out;
}

Result<GepaAsyncPipelinePlan> GepaAsyncPipelinePlan::from_config(
    GepaPipelineMode mode, const platform::GepaPipelineConfig& pipeline,
    std::string rollout_transport, std::optional<std::uint64_t> rollout_chunk_size) {
  // Only async_pipelined is held to the full policy. Mode quorvane passes with any policy, since
  // stale_item_disposition applies the reflective and guarded rules in that mode alone.
  if (mode == GepaPipelineMode::AsyncPipelined &&
      pipeline.staleness_policy != GepaStalenessPolicy::Full) {
    std::string message = "gepa.pipeline.staleness_policy = ";
    message.append(platform::staleness_policy_display_name(pipeline.staleness_policy));
    message.append(" is reserved for quorvane; use full with async_pipelined");
    return platform::fail(OptimizerError::config(std::move(message)));
  }
  // A chunk of no rows would never finish an evaluation.
  if (rollout_chunk_size == 0u)
    return platform::fail(OptimizerError::config("gepa.rollout_chunk_size must be positive"));
  GepaAsyncPipelinePlan plan;
  plan.rollout_transport = std::move(rollout_transport);
  plan.adaptive_rollout_concurrency = pipeline.adaptive_rollout_concurrency;
  plan.speculative_completion = pipeline.speculative_completion;
  plan.adaptive_stage_workers = pipeline.adaptive_stage_workers;
  plan.delta_max = pipeline.delta_max;
  plan.workers = pipeline.workers;
  plan.max_in_flight_candidates = pipeline.max_in_flight_candidates;
  // A configured size is taken as it stands and is not held to the derived maximum: a configured
  // 500 stays 500, while a rollout worker count of 500 would give 128.
  plan.rollout_chunk_size = rollout_chunk_size.value_or(derived_rollout_chunk_size(pipeline));
  plan.mode = mode;
  plan.staleness_policy = pipeline.staleness_policy;
  return plan;
}

GepaStaleItemDecision GepaAsyncPipelinePlan::stale_item_disposition(
    std::uint64_t parent_pool_version, std::uint64_t current_pool_version) const {
  GepaStaleItemDecision decision;
  decision.current_pool_version = current_pool_version;
  const bool stale = parent_pool_version < current_pool_version;
  // Versions are unsigned, so the subtraction is done only when the parent is older. Parent 7
  // against pool 5 would wrap to a huge gap; here it gives 0 and the item counts as current.
  decision.stale_gap = stale ? current_pool_version - parent_pool_version : 0;
  const bool quorvane = mode == GepaPipelineMode::Quorvane;
  // The reflective policy ignores delta_max: a gap of 1 is already enough to send the item to
  // review.
  if (quorvane && staleness_policy == GepaStalenessPolicy::Reflective && stale) {
    decision.disposition = GepaStaleItemDisposition::Review;
    decision.reason = "stale item requires reflective review";
  } else if (quorvane && staleness_policy == GepaStalenessPolicy::Guarded &&
             decision.stale_gap > delta_max) {
    // The limit itself is still accepted. With delta_max 2, parent 3 and pool 5 give a gap of 2
    // and pass, while pool 6 gives 3 and is discarded. A current item has gap 0, which can't
    // exceed an unsigned limit, so this branch needs no test of its own for staleness.
    decision.disposition = GepaStaleItemDisposition::Discard;
    decision.reason = "stale gap " + std::to_string(decision.stale_gap);
    decision.reason.append(" exceeds guarded delta_max ").append(std::to_string(delta_max));
  } else {
    // Takes in current items, guarded items within the limit, the full policy, and every stale
    // item outside mode quorvane.
    decision.disposition = GepaStaleItemDisposition::Accept;
    decision.reason = stale ? "staleness policy accepts stale item" : "item is current";
  }
  return decision;
}

Result<GepaPipelineRuntimePlan> GepaPipelineRuntimePlan::from_config(
    const platform::TavroOptimizerConfig& config) {
  return from_config(config.gepa);
}

Result<GepaPipelineRuntimePlan> GepaPipelineRuntimePlan::from_config(
    const platform::GepaConfig& gepa) {
  const GepaPipelineMode mode = gepa.pipeline.mode.value_or(GepaPipelineMode::SyncSerial);
  // Serial mode returns before the async checks, so a chunk size of 0 or a policy other than full
  // is not refused here.
  if (mode == GepaPipelineMode::SyncSerial)
    return GepaPipelineRuntimePlan(GepaSyncSerialPlan{gepa.rollout_submission_mode});
  auto plan = TAVRO_TRY(GepaAsyncPipelinePlan::from_config(
      mode, gepa.pipeline, gepa.rollout_submission_mode, gepa.rollout_chunk_size));
  return GepaPipelineRuntimePlan(std::move(plan));
}

Json GepaPipelineRuntimePlan::metadata() const {
  if (const auto* serial = std::get_if<GepaSyncSerialPlan>(&form_)) {
    // The counts are fixed at 1 whatever the configuration says. The staleness, chunk size and
    // lane keys appear only in the async form, so a reader has to allow for their absence.
    return Json{{"mode", "sync_serial"},
                {"rollout_transport", serial->rollout_transport},
                {"max_in_flight_candidates", 1},
                {"workers", workers_json(1, 1, 1)},
                {"adaptive_rollout_concurrency", Json{{"enabled", false}}}};
  }
  // The early return leaves only the async form. A third alternative added to Form would make
  // std::get throw here unless it is handled above.
  const auto& plan = std::get<GepaAsyncPipelinePlan>(form_);
  return Json{
      {"mode", std::string(platform::pipeline_mode_name(plan.mode))},
      {"rollout_transport", plan.rollout_transport},
      {"staleness_policy", std::string(platform::staleness_policy_name(plan.staleness_policy))},
      {"delta_max", plan.delta_max},
      {"workers", workers_json(plan.workers)},
      {"max_in_flight_candidates", plan.max_in_flight_candidates},
      {"rollout_chunk_size", plan.rollout_chunk_size},
      {"adaptive_rollout_concurrency",
       platform::record::to_json(plan.adaptive_rollout_concurrency)},
      {"adaptive_stage_workers", platform::record::to_json(plan.adaptive_stage_workers)},
      {"speculative_completion", platform::record::to_json(plan.speculative_completion)},
      {"lanes", write_lanes({GepaPipelineLane::Propose, GepaPipelineLane::Rollout,
                             GepaPipelineLane::Evaluate})}};
}

Json resolved_pipeline_value(const platform::TavroOptimizerConfig& config) {
  return resolved_pipeline_value(config.gepa);
}

Json resolved_pipeline_value(const platform::GepaConfig& gepa) {
  const auto& pipeline = gepa.pipeline;
  Json value;
  if (auto plan = GepaPipelineRuntimePlan::from_config(gepa)) {
    value = plan->metadata();
  } else {
    // Refusals arise only for async modes, so the mode is set whenever this branch runs and the
    // default is not used.
    const GepaPipelineMode mode = pipeline.mode.value_or(GepaPipelineMode::SyncSerial);
    // The error itself is dropped, and these are the configured numbers as given. The transport
    // and chunk size are left out.
    value = Json{{"mode", std::string(platform::pipeline_mode_name(mode))},
                 {"max_in_flight_candidates", pipeline.max_in_flight_candidates},
                 {"workers", workers_json(pipeline.workers)},
                 {"adaptive_rollout_concurrency",
                  platform::record::to_json(pipeline.adaptive_rollout_concurrency)}};
  }
  // Added after the branches so that planned and refused configurations both carry these two keys.
  value["proposals_per_generation"] = gepa.proposals_per_generation;
  // Tells an unset mode from an explicit sync_serial, which otherwise give the same "mode" text.
  value["mode_specified"] = pipeline.mode.has_value();
  return value;
}

}  // namespace tavro_gepa
