/*
 * Decides at the start of a generation whether the optimization loop goes on, and either ends it
 * or plans one proposer job. The stop checks run first, from the configured limits to the question
 * whether the remaining rollouts cover a new candidate's first measurement. On a stop, a snapshot
 * with the reason is pushed and the run moves on to the pre-heldout phase. Otherwise a parent is
 * selected, the job is planned, its round is recorded, and the cursor is filled with the pending
 * ids before it is persisted as waiting for the proposer. The stop helpers read the run state
 * without changing it.
 */
#include "tavro_gepa/generation/generation_start.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "tavro_gepa/finalize/terminal_summaries.hpp"
#include "tavro_gepa/generation/initialization.hpp"
#include "tavro_gepa/generation/proposer_request.hpp"
#include "tavro_gepa/runtime/rollout_budget.hpp"
#include "tavro_gepa/runtime/rollout_rows.hpp"
#include "tavro_gepa/scoring/parent_selection.hpp"
#include "tavro_gepa/stages/stage_finishers.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace {

using tavro_optimizer_platform::OptimizerError;

// Used by both the score threshold and the no-improvement rule when no metric is configured for
// them.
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
  // A candidate with a parent but no usable generation number gives none, and the no-improvement
  // count then leaves it out instead of putting it in generation 0.
  auto it = candidate.acceptance_metadata.find("generation");
  if (it == candidate.acceptance_metadata.end() || !it->second.is_number_integer()) {
    return std::nullopt;
  }
  if (it->second.is_number_unsigned()) return it->second.get<std::uint64_t>();
  const auto value = it->second.get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// A missing, non-finite or negative cost counts as unknown. One such record is enough, since the
// true spend can then no longer be compared with the limit.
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
    // Candidates without a value for the metric are passed over, and a NaN value fails the
    // comparison. Reaching the threshold exactly is enough.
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
    case GenerationStopCondition::CandidateRollouts: return "candidate_rollouts";
  }
  // Reached only by a value outside the listed conditions.
  return "unknown";
}

// `candidate_metric_score` is defined with the run's stop-reason summary (finalize), which
// reads the same metric names.

bool no_improvement_reached(const GepaRunContext& context, const GepaRunState& state) {
  // Compares the best score of the last n generations with the best score before them. With n = 2
  // and bests of 0.5, 0.6, 0.6, 0.55 for generations 0 to 3, the window starts at 2; its best of
  // 0.6 does not beat the earlier 0.6, so the rule fires.
  const auto& gepa = context.config.gepa;
  const std::uint64_t n = gepa.no_improvement_generations.value_or(0);
  // Zero or an absent setting turns the rule off. Otherwise the cursor must be past generation n
  // before scores are looked at.
  if (n == 0 || state.cursor.generation <= n) return false;
  const std::string metric = stop_metric(gepa.no_improvement_metric);
  std::map<std::uint64_t, double> best_per_generation;
  for (const CandidateRecord& candidate : state.candidates) {
    const auto generation = candidate_generation(candidate);
    const auto value = candidate_metric_score(candidate, metric);
    if (!generation || !value) continue;
    // The first value is stored even if it is NaN, so the generation counts as scored; a later
    // real number then replaces it.
    auto [it, inserted] = best_per_generation.try_emplace(*generation, *value);
    // A value that is not a number never raises the maximum.
    if (!inserted && (std::isnan(it->second) || *value > it->second)) {
      if (!std::isnan(*value)) it->second = *value;
    }
  }
  // Only generations with a score count here. With more than n distinct ones, at least one lies
  // before the window of n.
  if (best_per_generation.size() <= n) return false;
  const std::uint64_t last = best_per_generation.rbegin()->first;
  if (last < n) return false;
  // The window covers generation numbers, not map entries, so a generation without a score still
  // takes up a place in it.
  const std::uint64_t window_start = last - n + 1;
  std::optional<double> earlier;
  // Starting at minus infinity means a window holding only NaN values, or no entries with real
  // numbers, counts as no improvement.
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
  // A tie stops the loop: the recent best must be strictly higher to count as progress.
  return recent <= *earlier;
}

// The first condition that holds is the one reported, so the order sets the precedence: a run at
// both its generation and its cost limit stops with Generations.
std::optional<GenerationStopCondition> generation_stop_condition(const GepaRunContext& context,
                                                                 const GepaRunState& state) {
  const auto& gepa = context.config.gepa;
  if (state.cursor.generation >= gepa.max_generations) return GenerationStopCondition::Generations;
  // The training limit, when set, takes the place of the total limit instead of being combined
  // with it.
  if (state.rollout_count >= gepa.max_train_rollouts.value_or(gepa.max_total_rollouts)) {
    return GenerationStopCondition::Rollouts;
  }
  // A limit of zero or below disables the cost check, including the rule on unknown costs. With a
  // limit set, an unknown cost stops the loop even if the known sum is still under it.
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

// Counts the rollouts a new candidate needs before it can be compared on its minibatch. It selects
// the parent and rows with the same helpers as advance_generation_start but changes no state.
Result<std::uint64_t> first_stage_rollouts(const GepaRunContext& context, const GepaRunState& state,
                                           const GepaStepResources& resources) {
  const auto& config = context.config;
  const auto& gepa = config.gepa;
  const std::uint64_t generation = state.cursor.generation;
  // A local copy stands in for the state's best index, which stays as the fallback when no best
  // train candidate is found.
  std::optional<std::size_t> best = state.best_candidate_index;
  if (auto found = TAVRO_TRY(select_best_train_candidate(
          state.candidates, resources.objective_set, config.taskset.train_split,
          resources.train_rows)))
    best = *found;
  const auto selection = TAVRO_TRY(select_proposer_parent_candidate(
      state.candidates, resources.train_rows, resources.objective_set, gepa.candidate_selector,
      generation, context.run_id(), best));
  const std::vector<Json> rows = minibatch_rows(resources.minibatch_rows, gepa.batch_sampler,
                                                gepa.minibatch_size, generation, 0,
                                                gepa.proposals_per_generation);
  std::uint64_t needed = rows.size();
  if (selection.candidate_index < state.candidates.size()) {
    const CandidateRecord& parent = state.candidates[selection.candidate_index];
    // The parent must be measured on the same rows for the comparison. A minibatch of 4 rows costs
    // 4 rollouts if the parent already has its reward for them, and 8 if not.
    if (!TAVRO_TRY(parent_minibatch_reward_for_rows(parent.sensor_frames, rows,
                                                    config.taskset.train_split)))
      needed += rows.size();
  }
  return needed;
}

// Adds the room for a new candidate to the plain stop conditions. Those come first, so a reached
// limit is reported under its own name and the ledger is not asked.
Result<std::optional<GenerationStopCondition>> proposer_round_stop(
    GepaRunContext& context, const GepaRunState& state, const GepaStepResources& resources,
    const GenerationServices& services, std::uint64_t committed) {
  if (auto stop = generation_stop_condition(context, state)) return stop;
  if (!services.ledger_remaining_rollouts)
    return fail(missing_generation_service("ledger_remaining_rollouts"));
  // Saturating subtraction gives 0 when the count has already passed the limit; a wrapped value
  // would look like a huge budget.
  std::uint64_t available = tavro_optimizer_platform::saturating_sub(
      training_rollout_limit(context.config), state.rollout_count);
  // The ledger can only lower the figure; when it gives no value, the training limit stands alone.
  // With 10 left by the limit, 8 by the ledger and 2 committed, 6 remain, which is too few for a
  // first stage of 8.
  if (const auto ledger = TAVRO_TRY(services.ledger_remaining_rollouts(context)))
    available = std::min(available, *ledger);
  available = tavro_optimizer_platform::saturating_sub(available, committed);
  // A round whose candidate could not even be measured on its minibatch is a paid call for a
  // deferral: the budget is spent for the loop's purposes.
  if (available < TAVRO_TRY(first_stage_rollouts(context, state, resources)))
    return GenerationStopCondition::CandidateRollouts;
  return std::nullopt;
}

// Builds the reason stored beside the condition name. The condition matters only for the fallback
// below; otherwise the summary's own choice is kept.
Json applied_stop_value(const GepaRunContext& context, const GepaRunState& state,
                        GenerationStopCondition condition) {
  const auto& gepa = context.config.gepa;
  Json value = stopped_by_value(gepa, {.candidates = state.candidates,
                                       .usage_ledger = state.usage_ledger,
                                       .cost_usd = state.cost_usd,
                                       .rollout_count = state.rollout_count,
                                       .no_improvement_reached = no_improvement_reached(context, state)});
  // The reason's last resort is the generation count; a budget too small for a candidate is
  // the rollout limit's stop although the count has not reached it.
  if (condition == GenerationStopCondition::CandidateRollouts && value["kind"] == "max_generations")
    return Json{{"kind", "max_rollouts"}, {"n", training_rollout_limit(context.config)}};
  return value;
}

std::optional<std::string> unpriced_cost_limit_warning(
    const tavro_optimizer_platform::TavroOptimizerConfig& config) {
  const auto& gepa = config.gepa;
  // Written as a negated comparison so that a NaN limit also gives no warning, in line with the
  // cost check, which is active only above zero.
  if (!(gepa.max_cost_usd > 0.0) || gepa.proposer_estimated_cost_usd) return std::nullopt;
  return "gepa.max_cost_usd is set but gepa.proposer_estimated_cost_usd is not: a proposer that "
         "reports no cost stops the optimization loop after generation 0";
}

Result<GepaAdvanceOutcome> advance_generation_start(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    const GenerationServices& services) {
  // This comes before parent selection and planning, so a stopped loop starts no proposer round.
  if (const auto stop = TAVRO_TRY(proposer_round_stop(context, state, resources, services))) {
    JsonObject details;
    details["condition"] = std::string(as_str(*stop));
    details["stopped_by"] = applied_stop_value(context, state, *stop);
    TAVRO_TRY_VOID(push_stopper_snapshot(state.stopper_states, state.stopper_sequence, context,
                                         {.status = std::string(kStopAppliedStatus),
                                          .reason = "optimization loop stopped",
                                          .generation = state.cursor.generation,
                                          .candidate_id = std::nullopt,
                                          .evaluation_stage = "generation_start",
                                          .rollout_count = state.rollout_count,
                                          .cost_usd = state.cost_usd,
                                          .metadata = std::move(details)},
                                         tavro_optimizer_platform::Env::process()));
    // The snapshot is pushed before the move, so the stopper states already hold the reason when
    // the run leaves the loop.
    return move_to_pre_heldout(context, state, resources);
  }
  // Both services are checked before the run state moves or a job is planned, so a missing one
  // cannot leave a round half started.
  if (!services.plan_proposer_runtime_job) {
    return fail(missing_generation_service("plan_proposer_runtime_job"));
  }
  if (!services.record_proposer_round_started) {
    return fail(missing_generation_service("record_proposer_round_started"));
  }
  const auto& config = context.config;
  const std::uint64_t generation = state.cursor.generation;
  // The best index is refreshed before the parent is chosen because the selector takes it as
  // input. If none is found, the previous index stays.
  if (auto best = TAVRO_TRY(select_best_train_candidate(state.candidates, resources.objective_set,
                                                        config.taskset.train_split,
                                                        resources.train_rows))) {
    state.best_candidate_index = *best;
  }
  auto selection = TAVRO_TRY(select_proposer_parent_candidate(
      state.candidates, resources.train_rows, resources.objective_set,
      config.gepa.candidate_selector, generation, context.run_id(), state.best_candidate_index));
  const std::size_t parent_index = selection.candidate_index;
  // The index comes from the selector and is used to access the registry directly, so one out of
  // range ends the step with an invariant error.
  if (parent_index >= state.candidates.size()) {
    return fail(OptimizerError::Invariant{"parent index " + std::to_string(parent_index) +
                                          " is outside candidate registry"});
  }
  // The id is copied because it is needed in the transition details, the round record and the
  // cursor.
  const std::string parent_id = state.candidates[parent_index].candidate_id;
  // A run that has already left Ready skips this move but still plans its job.
  if (context.state_machine.state() == OptimizerRunState::Ready) {
    Json details = proposer_started_details(context, state.candidates, generation, parent_id,
                                            selection.metadata, context.artifact_paths.run_dir);
    TAVRO_TRY_VOID(transition_run(context, OptimizerRunState::Proposing,
                                  OptimizerTransitionTrigger::ProposerStarted, "Proposer started",
                                  std::move(details)));
  }
  // The planned job supplies the job, effect and reservation ids used from here on, so planning
  // must precede both the round record and the cursor update.
  const PlannedProposerJob job =
      TAVRO_TRY(services.plan_proposer_runtime_job(context, state, resources, parent_index));
  TAVRO_TRY_VOID(services.record_proposer_round_started(
      context, job.job_id, generation, parent_id,
      proposer_round_details(config, job, parent_id, generation)));

  auto& pipeline = state.cursor.pipeline_state;
  // Notes the pool version in force when this parent was chosen, next to the parent's id.
  pipeline.parent_pool_version = pipeline.pool_version;
  pipeline.parent_candidate_id = parent_id;
  store_active_evaluation(state, proposer_round_evaluation(job, parent_index, parent_id, generation));
  state.cursor.pending_job_id = job.job_id;
  state.cursor.pending_effect_id = job.runtime_effect_id;
  // The assignment replaces the whole list, so no reservation of an earlier job stays pending.
  state.cursor.pending_reservation_ids = {job.reservation_id};
  // Persisted last, so the stored waiting cursor names a job that was planned and whose round was
  // recorded, with its ids and active evaluation in place.
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, GepaCursorPhase::ProposerWaiting,
                                        "planned", std::string("planned proposer job"), {}));
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::runtime_job_planned(context.run_id(), job.job_id);
  outcome.message = "planned proposer job";
  return outcome;
}

}  // namespace tavro_gepa
