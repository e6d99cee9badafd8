/*
 * Stores a parent's rollouts on the minibatch rows as reference frames, and turns such frames into
 * the mean reward a candidate is set against. The finish appends the frames to the parent record,
 * persists a snapshot, emits a completion event and hands over to proposer waiting. For reruns,
 * one predicate looks for that event in the feed and the other also requires the frames to be in
 * the state.
 */
#include "tavro_gepa/stages/stage_finishers.hpp"

#include <algorithm>

#include "tavro_optimizer_platform/records/container_contract.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;
constexpr std::string_view kCompletedType = "parent_minibatch_reference.completed";

// Shared by the emit and by the feed lookup, so that both sides use the same keys for the event.
Json completed_fields(const CandidateRecord& parent, const GepaActiveEvaluation& evaluation,
                      double mean_reward) {
  return {{"candidate_id", parent.candidate_id},
          {"generation", evaluation.generation},
          {"proposal_index", evaluation.proposal_index},
          {"row_count", evaluation.row_ids.size()},
          {"reward", finite_or_null(mean_reward)}};
}
}  // namespace

namespace {
// A true result also lets the callers dereference candidate_index and index the registry without
// further checks.
bool is_parent_reference_of_known_candidate(const GepaRunState& state,
                                            const GepaActiveEvaluation& evaluation) {
  return evaluation.stage == kStageParentMinibatchReference && evaluation.candidate_index &&
         *evaluation.candidate_index < state.candidates.size();
}

// Compares where a frame comes from and leaves out its reward, so frames of the same rollout match
// whatever they scored.
bool same_frame(const SensorFrame& a, const SensorFrame& b) {
  return a.evaluation_stage == b.evaluation_stage && a.split == b.split &&
         a.example_id == b.example_id && a.rollout_id == b.rollout_id;
}
}  // namespace

// The event check comes first because it also vouches for candidate_index, which the next line
// dereferences. An evaluation without frames counts as stored on the event alone, since all_of
// holds for an empty range.
bool parent_reference_already_stored(GepaRunContext& context, const GepaRunState& state,
                                     const GepaActiveEvaluation& evaluation) {
  if (!parent_reference_finish_in_feed(context, state, evaluation)) return false;
  const std::vector<SensorFrame>& held = state.candidates[*evaluation.candidate_index].sensor_frames;
  const CandidateEvaluation result = evaluation_from_active(evaluation);
  return std::ranges::all_of(result.sensor_frames, [&](const SensorFrame& frame) {
    return std::ranges::any_of(held, [&](const SensorFrame& h) { return same_frame(h, frame); });
  });
}

// The mean reward is computed again from the evaluation because the lookup takes the event's
// fields as well as its type. Another stage or an unknown candidate gives false without a look at
// the feed.
bool parent_reference_finish_in_feed(GepaRunContext& context, const GepaRunState& state,
                                     const GepaActiveEvaluation& evaluation) {
  if (!is_parent_reference_of_known_candidate(state, evaluation)) return false;
  const Json fields = completed_fields(state.candidates[*evaluation.candidate_index], evaluation,
                                       evaluation_from_active(evaluation).mean_reward);
  return FinishGuard::rerun_of_events().already_emitted(context, kCompletedType, fields);
}

// Averages the parent's reference rewards, matching stage, split and task id. No rows give 0, and
// a single row without a frame gives no value instead of a partial mean: rewards 1.0 and 0.5 make
// 0.75, but 1.0 and a missing frame make an empty optional.
Result<std::optional<double>> parent_minibatch_reward_for_rows(std::span<const SensorFrame> frames,
                                                              std::span<const Json> rows,
                                                              std::string_view split) {
  if (rows.empty()) return 0.0;
  if (frames.empty()) {
    // Called only for its error, so that an unreadable first row fails here too instead of passing
    // as missing scores.
    TAVRO_TRY(tavro_optimizer_platform::task_identity(rows.front()));
    return std::nullopt;
  }
  double sum = 0.0;
  for (const Json& row : rows) {
    const std::string id = TAVRO_TRY(tavro_optimizer_platform::task_identity(row));
    const SensorFrame* found = nullptr;
    // The first match is taken, so a frame appended later for the same task does not change the
    // mean.
    for (const SensorFrame& frame : frames) {
      if (frame.evaluation_stage == kStageParentMinibatchReference && frame.split == split &&
          frame.example_id == id) {
        found = &frame;
        break;
      }
    }
    if (!found) return std::nullopt;
    sum += found->reward;
  }
  return sum / static_cast<double>(rows.size());
}

Result<GepaAdvanceOutcome> finalize_parent_minibatch_reference(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    GepaActiveEvaluation evaluation, CandidateEvaluation result, const StageServices& services) {
  // A missing index is an error here, whereas the seed finish reads it as 0.
  if (!evaluation.candidate_index) {
    return fail(OptimizerError::Invariant{
        "parent minibatch reference missing parent candidate index"});
  }
  const std::size_t index = TAVRO_TRY(checked_candidate_index(
      state, *evaluation.candidate_index,
      "parent minibatch reference index " + std::to_string(*evaluation.candidate_index) +
          " is outside candidate registry"));
  CandidateRecord& parent = state.candidates.mutable_at(index);
  Json fields = completed_fields(parent, evaluation, result.mean_reward);
  // The dispatcher comes here only when the stored state lacks these frames, also on a rerun
  // whose completion is already in the feed; the guard then leaves that event out.
  const FinishGuard guard = FinishGuard::rerun_of_events();
  // Has to precede the snapshot so that the persisted parent includes the frames. Its status and
  // training scores are left as they are.
  parent.sensor_frames.insert(parent.sensor_frames.end(), result.sensor_frames.begin(),
                              result.sensor_frames.end());
  TAVRO_TRY_VOID(persist_candidate_snapshot_at(context, state, index));
  TAVRO_TRY_VOID(guard.emit(context, kCompletedType, "Parent minibatch reference completed",
                            std::move(fields)));
  // The evaluation stays installed: the proposer-waiting phase replaces it.
  return services.move_to_proposer_waiting(context, state, resources,
                                           "parent minibatch reference evaluated");
}

}  // namespace tavro_gepa
