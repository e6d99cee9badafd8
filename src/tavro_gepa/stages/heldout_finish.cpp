/*
 * Finishes heldout evaluations, for one candidate or a group: checks that the required rows were
 * scored without failures, then puts the reward and frames into the candidate and writes its
 * registry row, event and logged move. Both finishers run `require_complete_heldout_coverage`
 * before `record_heldout`, so a candidate with incomplete evidence gets no heldout reward.
 * `heldout_candidate_index` then moves forward, and `store_heldout` saves the run state with no
 * active evaluation left in it.
 */
#include "tavro_gepa/stages/stage_finishers.hpp"

#include <iterator>
#include <limits>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;

Result<std::size_t> heldout_index(const GepaRunState& state, std::uint64_t index) {
  return checked_candidate_index(
      state, index, "heldout candidate index " + std::to_string(index) +
                        " is outside candidate registry");
}

// Steps 4 to 7 of a heldout finish for one candidate; the result's frames move into it.
Result<void> record_heldout(GepaRunContext& context, GepaRunState& state, std::size_t index,
                            std::uint64_t generation, CandidateEvaluation& result) {
  const std::string candidate_id = state.candidates[index].candidate_id;
  FinishGuard guard =
      TAVRO_TRY(FinishGuard::open(context, candidate_id, finish_states_of_stage(kStageHeldout)));
  CandidateRecord& candidate = state.candidates.mutable_at(index);
  candidate.heldout_reward = result.mean_reward;
  candidate.sensor_frames.insert(candidate.sensor_frames.end(),
                                 std::make_move_iterator(result.sensor_frames.begin()),
                                 std::make_move_iterator(result.sensor_frames.end()));
  result.sensor_frames.clear();
  // The reward and frames must be in the candidate by now, or the registry row would lack them.
  TAVRO_TRY_VOID(persist_candidate_snapshot_at(context, state, index));
  Json fields = {{"candidate_id", candidate.candidate_id},
                 {"train_reward", finite_or_null(candidate.train_reward)},
                 {"heldout_reward", finite_or_null(result.mean_reward)}};
  // Passed as a copy, because the log entry below reuses these fields with the stage added.
  TAVRO_TRY_VOID(guard.emit(context, "heldout.completed", "Heldout evaluation completed", fields));
  fields["stage"] = std::string(kStageHeldout);
  const std::optional<std::string> parent = candidate.parent_id;
  return guard.transition(context, candidate_id, parent, generation,
                          CandidateState::HeldoutScored, CandidateTrigger::HeldoutFinished,
                          std::move(fields));
}

Result<GepaAdvanceOutcome> store_heldout(GepaRunContext& context, GepaRunState& state,
                                         const GepaStepResources& resources,
                                         const std::string& message) {
  // Cleared before the save, so that the stored state doesn't take up the finished evaluation
  // again.
  set_active_evaluation(state, std::nullopt);
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, GepaCursorPhase::Heldout,
                                        "completed", message, JsonObject{}));
  return GepaAdvanceOutcome::phase_moved(context.run_id(), "heldout", message);
}
}  // namespace

Result<void> require_complete_heldout_coverage(GepaRunContext& context,
                                               std::string_view candidate_id,
                                               const CandidateEvaluation& evaluation,
                                               const FinishGuard* guard) {
  const std::uint64_t scored = evaluation.rollout_count;
  const std::uint64_t failed = evaluation.failed_attempts.size();
  const std::uint64_t required = evaluation.row_count;
  // A failed attempt blocks even when all rows are scored: 10 scored and 1 failed of 10 required
  // is incomplete. A `required` of 0 sets no row count to meet, so then failures alone decide.
  if (failed == 0 && (scored == required || required == 0)) return {};
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Adds without wrapping past 64 bits. With 10 required, 7 scored and 1 failed, `done` is 8 and 2
  // rows are missing; a sum above `required` gives 0 missing.
  const std::uint64_t done = scored > max - failed ? max : scored + failed;
  Json fields = {{"candidate_id", std::string(candidate_id)},
                 {"required", required},
                 {"scored", scored},
                 {"failed", failed},
                 {"missing", required > done ? required - done : 0},
                 {"promotion_eligible", false},
                 {"reason", "incomplete_heldout_coverage"}};
  // A blocked finish makes no candidate move, so the log can't show that it ran before. Without a
  // caller's guard, this one checks the feed itself, and a retry with the same counts doesn't emit
  // the event twice.
  const FinishGuard rerun = FinishGuard::rerun_of_events();
  TAVRO_TRY_VOID((guard ? *guard : rerun)
                     .emit(context, "heldout.blocked", "Heldout evidence is incomplete",
                           std::move(fields)));
  return fail(OptimizerError::Failed{
      "heldout coverage incomplete for candidate " + std::string(candidate_id) +
      ": scored=" + std::to_string(scored) + " failed=" + std::to_string(failed) +
      " required=" + std::to_string(required)});
}

Result<GepaAdvanceOutcome> finalize_heldout_candidate(GepaRunContext& context,
                                                      GepaRunState& state,
                                                      const GepaStepResources& resources,
                                                      GepaActiveEvaluation evaluation,
                                                      CandidateEvaluation result,
                                                      const StageServices&) {
  if (!evaluation.candidate_index) {
    return fail(OptimizerError::Invariant{"heldout evaluation missing candidate index"});
  }
  const std::size_t index = TAVRO_TRY(heldout_index(state, *evaluation.candidate_index));
  TAVRO_TRY_VOID(
      require_complete_heldout_coverage(context, state.candidates[index].candidate_id, result));
  TAVRO_TRY_VOID(record_heldout(context, state, index, evaluation.generation, result));
  state.heldout_candidate_index += 1;
  return store_heldout(context, state, resources, "heldout candidate evaluation completed");
}

Result<GepaAdvanceOutcome> finalize_heldout_group(GepaRunContext& context, GepaRunState& state,
                                                  const GepaStepResources& resources,
                                                  GepaActiveEvaluation,
                                                  GroupMemberEvaluations members,
                                                  const StageServices&) {
  std::vector<std::size_t> indexes;
  // One bad index or incomplete member fails the group here, before a reward is recorded.
  // `indexes` stays parallel to `members` for the second loop.
  for (const auto& [member, result] : members) {
    const std::size_t index = TAVRO_TRY(heldout_index(state, member.candidate_index));
    TAVRO_TRY_VOID(
        require_complete_heldout_coverage(context, state.candidates[index].candidate_id, result));
    indexes.push_back(index);
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The members' frames go in pieces (`commit_step_piece`), so that no transaction or log holds
  // the whole group: the final group holds every chosen candidate's heldout frames. A repeat
  // after a kill between pieces finds the members recorded before it finished (`FinishGuard`).
  const std::uint64_t piece_frames =
      tavro_optimizer_platform::workspace::bounded_write_sizes().finish_frames;
  std::uint64_t piece = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto& [member, result] = members[i];
    // Tested before the member is added, so a piece can overshoot and one member's frames are not
    // split. With a limit of 100 and members of 60, 70 and 20 frames, the first two make a piece
    // of 130 and the commit comes before the third.
    if (piece >= piece_frames) {
      TAVRO_TRY_VOID(commit_step_piece(context));
      piece = 0;
    }
    // Counted first, because `record_heldout` empties these frames.
    piece += result.sensor_frames.size();
    TAVRO_TRY_VOID(record_heldout(context, state, indexes[i], member.generation, result));
    // One past the member's own index, held at the maximum instead of wrapping to 0, or 1 when it
    // has none. Taking the larger value below keeps the cursor from going back: members at 4 and
    // then 2 give 5 and 3, and it stays at 5.
    std::uint64_t next = 1;
    if (member.heldout_candidate_index) {
      next = *member.heldout_candidate_index == max ? max : *member.heldout_candidate_index + 1;
    }
    state.heldout_candidate_index = std::max(state.heldout_candidate_index, next);
  }
  return store_heldout(context, state, resources, "heldout candidate group completed");
}

}  // namespace tavro_gepa
