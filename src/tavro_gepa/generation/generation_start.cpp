#include "tavro_gepa/generation/generation_start.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "tavro_gepa/generation/proposer_request.hpp"
#include "tavro_gepa/scoring/parent_selection.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace {

using tavro_optimizer_platform::OptimizerError;

constexpr std::string_view kDefaultMetric = "heldout_score";

// Metric names are stored as written, so "Train-Score" names the train reward too.
std::string stop_metric(const std::optional<std::string>& configured) {
  return tavro_optimizer_platform::normalize_enum_value(
      configured.value_or(std::string(kDefaultMetric)));
}

// Generation of a candidate for the no-improvement count: 0 for the seed and for a candidate
// without parent, else its acceptance metadata's unsigned "generation".
std::optional<std::uint64_t> candidate_generation(const CandidateRecord& candidate) {
  if (candidate.source == "seed" || !candidate.parent_id) return 0;
  auto it = candidate.acceptance_metadata.find("generation");
  if (it == candidate.acceptance_metadata.end() || !it->second.is_number_integer()) {
    return std::nullopt;
  }
  if (it->second.is_number_unsigned()) return it->second.get<std::uint64_t>();
  const auto value = it->second.get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

bool has_unknown_cost(
    std::span<const tavro_optimizer_platform::usage::UsageLedgerRecord> usage_ledger) {
  for (const auto& record : usage_ledger) {
    if (!record.cost_usd || !std::isfinite(*record.cost_usd) || *record.cost_usd < 0.0) {
      return true;
    }
  }
  return false;
}

bool score_threshold_reached(const tavro_optimizer_platform::GepaConfig& gepa,
                             std::span<const CandidateRecord> candidates) {
  if (!gepa.score_threshold_value) return false;
  const std::string metric = stop_metric(gepa.score_threshold_metric);
  for (const CandidateRecord& candidate : candidates) {
    const auto value = candidate_metric_score(candidate, metric);
    if (value && *value >= *gepa.score_threshold_value) return true;
  }
  return false;
}

}  // namespace

std::string_view as_str(GenerationStopCondition condition) {
  switch (condition) {
    case GenerationStopCondition::Generations: return "generations";
    case GenerationStopCondition::Rollouts: return "rollouts";
    case GenerationStopCondition::Cost: return "cost";
    case GenerationStopCondition::ScoreThreshold: return "score_threshold";
    case GenerationStopCondition::NoImprovement: return "no_improvement";
  }
  return "unknown";
}

// `candidate_metric_score` is defined with the run's stop-reason summary (finalize), which
// reads the same metric names.

bool no_improvement_reached(const GepaRunContext& context, const GepaRunState& state) {
  const auto& gepa = context.config.gepa;
  const std::uint64_t n = gepa.no_improvement_generations.value_or(0);
  if (n == 0 || state.cursor.generation <= n) return false;
  const std::string metric = stop_metric(gepa.no_improvement_metric);
  std::map<std::uint64_t, double> best_per_generation;
  for (const CandidateRecord& candidate : state.candidates) {
    const auto generation = candidate_generation(candidate);
    const auto value = candidate_metric_score(candidate, metric);
    if (!generation || !value) continue;
    auto [it, inserted] = best_per_generation.try_emplace(*generation, *value);
    // A value that is not a number never raises the maximum.
    if (!inserted && (std::isnan(it->second) || *value > it->second)) {
      if (!std::isnan(*value)) it->second = *value;
    }
  }
  if (best_per_generation.size() <= n) return false;
  const std::uint64_t last = best_per_generation.rbegin()->first;
  if (last < n) return false;
  const std::uint64_t window_start = last - n + 1;
  std::optional<double> earlier;
  double recent = -std::numeric_limits<double>::infinity();
  for (const auto& [generation, value] : best_per_generation) {
    if (std::isnan(value)) continue;
    if (generation < window_start) {
      if (!earlier || value > *earlier) earlier = value;
    } else if (value > recent) {
      recent = value;
    }
  }
  if (!earlier) return false;
  return recent <= *earlier;
}

std::optional<GenerationStopCondition> generation_stop_condition(const GepaRunContext& context,
                                                                 const GepaRunState& state) {
  const auto& gepa = context.config.gepa;
  if (state.cursor.generation >= gepa.max_generations) return GenerationStopCondition::Generations;
  if (state.rollout_count >= gepa.max_train_rollouts.value_or(gepa.max_total_rollouts)) {
    return GenerationStopCondition::Rollouts;
  }
  if (gepa.max_cost_usd > 0.0 &&
      (state.cost_usd >= gepa.max_cost_usd || has_unknown_cost(state.usage_ledger))) {
    return GenerationStopCondition::Cost;
  }
  if (score_threshold_reached(gepa, state.candidates)) {
    return GenerationStopCondition::ScoreThreshold;
  }
  if (no_improvement_reached(context, state)) return GenerationStopCondition::NoImprovement;
  return std::nullopt;
}

std::optional<std::string> unpriced_cost_limit_warning(
    const tavro_optimizer_platform::TavroOptimizerConfig& config) {
  const auto& gepa = config.gepa;
  if (!(gepa.max_cost_usd > 0.0) || gepa.proposer_estimated_cost_usd) return std::nullopt;
  return "gepa.max_cost_usd is set but gepa.proposer_estimated_cost_usd is not: a proposer that "
         "reports no cost stops the optimization loop after generation 0";
}

Result<GepaAdvanceOutcome> advance_generation_start(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    const GenerationServices& services) {
  if (generation_stop_condition(context, state)) {
    return move_to_pre_heldout(context, state, resources);
  }
  if (!services.plan_proposer_runtime_job) {
    return fail(missing_generation_service("plan_proposer_runtime_job"));
  }
  if (!services.record_proposer_round_started) {
    return fail(missing_generation_service("record_proposer_round_started"));
  }
  const auto& config = context.config;
  const std::uint64_t generation = state.cursor.generation;
  if (auto best = TAVRO_TRY(select_best_train_candidate(state.candidates, resources.objective_set,
                                                        config.taskset.train_split,
                                                        resources.train_rows))) {
    state.best_candidate_index = *best;
  }
  auto selection = TAVRO_TRY(select_proposer_parent_candidate(
      state.candidates, resources.train_rows, resources.objective_set,
      config.gepa.candidate_selector, generation, context.run_id(), state.best_candidate_index));
  const std::size_t parent_index = selection.candidate_index;
  if (parent_index >= state.candidates.size()) {
    return fail(OptimizerError::Invariant{"parent index " + std::to_string(parent_index) +
                                          " is outside candidate registry"});
  }
  const std::string parent_id = state.candidates[parent_index].candidate_id;
  if (context.state_machine.state() == OptimizerRunState::Ready) {
    Json details = proposer_started_details(context, state.candidates, generation, parent_id,
                                            selection.metadata, context.artifact_paths.run_dir);
    TAVRO_TRY_VOID(transition_run(context, OptimizerRunState::Proposing,
                                  OptimizerTransitionTrigger::ProposerStarted, "Proposer started",
                                  std::move(details)));
  }
  const PlannedProposerJob job =
      TAVRO_TRY(services.plan_proposer_runtime_job(context, state, resources, parent_index));
  TAVRO_TRY_VOID(services.record_proposer_round_started(
      context, job.job_id, generation, parent_id,
      proposer_round_details(config, job, parent_id, generation)));

  auto& pipeline = state.cursor.pipeline_state;
  pipeline.parent_pool_version = pipeline.pool_version;
  pipeline.parent_candidate_id = parent_id;
  store_active_evaluation(state, proposer_round_evaluation(job, parent_index, parent_id, generation));
  state.cursor.pending_job_id = job.job_id;
  state.cursor.pending_effect_id = job.runtime_effect_id;
  state.cursor.pending_reservation_ids = {job.reservation_id};
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, GepaCursorPhase::ProposerWaiting,
                                        "planned", std::string("planned proposer job"), {}));
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::runtime_job_planned(context.run_id(), job.job_id);
  outcome.message = "planned proposer job";
  return outcome;
}

}  // namespace tavro_gepa
