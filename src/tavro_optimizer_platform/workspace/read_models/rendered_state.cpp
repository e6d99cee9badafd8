/*
 * Builds the record that describes a run after one state transition, from facts of the run's
 * database and from the transition itself. `rendered_run_facts` does the reading; the overload
 * that takes facts just combines them with a transition, so a caller with many transitions can
 * read once and reuse the result. The overload that takes a store runs the two in turn. A best
 * candidate named in the transition's details wins over the one in the facts.
 */
#include "tavro_optimizer_platform/workspace/read_models/rendered_state.hpp"

#include "tavro_optimizer_platform/workspace/read_models/rendered_states.hpp"

namespace tavro_optimizer_platform::workspace {
namespace {

using state_machine::OptimizerTransition;

// The pointer leads into `t.details`, so it is valid as long as `t` is alive and unchanged. Null
// means the key is missing; a JSON null is still found.
const Json* detail(const OptimizerTransition& t, std::string_view key) {
  auto found = t.details.find(std::string(key));
  return found == t.details.end() ? nullptr : &found->second;
}

}  // namespace

Result<RenderedRunFacts> rendered_run_facts(WorkspaceStore& store, std::string_view run_id,
                                            const Env& env) {
  RenderedRunFacts facts;
  // One read gives the active counts, queues and evidence, so the three agree with each other.
  RenderedCounts counts = TAVRO_TRY(rendered_counts(store, run_id));
  facts.active = counts.active;
  // Without a transition naming one: the stored best candidate, else the best scored.
  facts.best_candidate_id = TAVRO_TRY(rendered_best_candidate_id(store, run_id, {}));
  facts.frontier_size = TAVRO_TRY(frontier_size(store, run_id));
  facts.queues = std::move(counts.queues);
  facts.budget = TAVRO_TRY(rendered_budget_status(store, run_id, env));
  facts.evidence = std::move(counts.evidence);
  return facts;
}

Result<runtime_records::RenderedOptimizerStateRecord> rendered_optimizer_state_for_transition(
    WorkspaceStore& store, std::uint64_t sequence_number, const OptimizerTransition& t,
    const Env& env) {
  const RenderedRunFacts facts = TAVRO_TRY(rendered_run_facts(store, t.run_id, env));
  return rendered_optimizer_state_for_transition(facts, sequence_number, t, env);
}

Result<runtime_records::RenderedOptimizerStateRecord> rendered_optimizer_state_for_transition(
    const RenderedRunFacts& facts, std::uint64_t sequence_number, const OptimizerTransition& t,
    const Env& env) {
  const std::uint64_t active_effects = facts.active.effects;
  const std::uint64_t active_jobs = facts.active.jobs;
  std::optional<std::string> best = facts.best_candidate_id;
  // A text replaces the stored best candidate, even an empty one; a null or a number leaves it.
  if (const Json* named = detail(t, "best_candidate_id"); named != nullptr && named->is_string())
    best = named->get<std::string>();

  const std::string_view state = state_machine::as_str(t.to);
  std::optional<std::string> terminal;
  if (auto status = rendered_terminal_status(state)) terminal = std::string(*status);
  std::optional<std::string> generation_phase;
  // Any JSON value is taken, not just a number: 3 gives "generation_3".
  if (const Json* generation = detail(t, "generation"))
    generation_phase = "generation_" + write_canonical(*generation);
  std::optional<std::string> candidate_phase;
  if (const Json* stage = detail(t, "stage"); stage != nullptr && stage->is_string())
    candidate_phase = stage->get<std::string>();

  // Queues, budget and evidence are copied, not moved, because the same facts may serve further
  // transitions.
  return runtime_records::RenderedOptimizerStateRecord::from_input(
      {.run_id = t.run_id,
       .run_phase = state,
       .block_status = rendered_block_status(state, active_effects, active_jobs),
       .generation_phase = std::move(generation_phase),
       .candidate_phase = std::move(candidate_phase),
       .terminal_status = std::move(terminal),
       .best_candidate_id = std::move(best),
       .sequence_number = sequence_number,
       .frontier_size = facts.frontier_size,
       .active_effect_count = active_effects,
       .active_job_count = active_jobs,
       .queue_counts = facts.queues,
       .budget_status = facts.budget,
       .evidence_status = facts.evidence,
       .details = Json{{"transition", state_machine::transition_to_json(t)},
                       {"trigger", state_machine::as_str(t.trigger)},
                       {"message", t.message}}},
      env);
}

}  // namespace tavro_optimizer_platform::workspace
