/*
 * Closes one generation and leaves the run ready to start the next. It first settles the run
 * state, then emits the frontier report, writes the checkpoint, and only then resets the cursor
 * and persists it. The steps share the generation number read at the start, so the event and the
 * checkpoint describe the generation that ends even though the cursor moves on. The order matters
 * because a failing step returns early and leaves the later ones undone.
 */
#include "tavro_gepa/generation/generation_boundary.hpp"

#include "tavro_gepa/generation/initialization.hpp"
#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/scoring/frontier_report.hpp"

namespace tavro_gepa {

Result<GepaAdvanceOutcome> complete_generation_boundary(GepaRunContext& context,
                                                        GepaRunState& state,
                                                        const GepaStepResources& resources) {
  static constexpr std::string_view kMessage = "generation evaluation completed";
  const std::uint64_t generation = state.cursor.generation;
  // Only a run still queueing rollouts needs this move; in another state the step is skipped and
  // the boundary goes on.
  if (context.state_machine.state() == OptimizerRunState::RolloutQueueing) {
    TAVRO_TRY_VOID(transition_run(context, OptimizerRunState::Ready,
                                  OptimizerTransitionTrigger::EvaluationFinished,
                                  "Generation evaluation finished",
                                  Json{{"generation", generation}}));
  }
  Json report = TAVRO_TRY(frontier_snapshot_value({.candidates = state.candidates,
                                                   .train_rows = resources.train_rows,
                                                   .best_index = state.best_candidate_index,
                                                   .generation = generation,
                                                   .reason = "generation_complete",
                                                   .changed_candidate_id = std::nullopt,
                                                   .previous_frontier = std::nullopt}));
  TAVRO_TRY_VOID(
      context.events.emit("frontier.snapshot", "Frontier generation snapshot", std::move(report)));
  std::optional<std::string> best_id;
  // The index is checked against the registry before use; without a valid best candidate the
  // checkpoint simply carries no candidate id.
  if (state.best_candidate_index && *state.best_candidate_index < state.candidates.size()) {
    best_id = state.candidates[*state.best_candidate_index].candidate_id;
  }
  JsonObject metadata;
  metadata["generation"] = generation;
  metadata["stage"] = "generation_complete";
  TAVRO_TRY_VOID(record_run_state_checkpoint(context, state, state.best_candidate_index,
                                             {.generation = generation,
                                              .checkpoint_kind = "generation_boundary",
                                              .status = "completed",
                                              .reason = std::string(kMessage),
                                              .candidate_id = best_id,
                                              .evaluation_stage = "generation_complete",
                                              .metadata = std::move(metadata)}));
  // Closing generation 3 writes a checkpoint for 3 and persists a cursor at 4 with proposal index
  // 0. Advancing earlier would leave the in-memory cursor at 4 if the checkpoint failed.
  state.cursor.generation = generation + 1;
  state.cursor.proposal_index = 0;
  state.proposal_queue.clear();
  state.active_evaluation.reset();
  // Persisting comes after the resets, so the stored cursor does not bring back the finished
  // generation's proposal queue or active evaluation.
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, GepaCursorPhase::GenerationStart,
                                        "completed", std::string(kMessage), {}));
  return GepaAdvanceOutcome::phase_moved(context.run_id(), "generation_boundary",
                                         std::string(kMessage));
}

}  // namespace tavro_gepa
