/*
 * Looks for work in a running evaluation that can move on to the evaluate queue early, and builds
 * the partial and queue item that carry it there. Cheap gates come first, then the finished
 * members are cut out into a copy, and their mean rewards are held against a threshold that
 * depends on the stage. The pipeline state is written once all of these pass. The release record
 * and the marker left on the source partial are what a later call checks, so one source gives at
 * most one release.
 */
#include "tavro_gepa/pipeline/speculative_release.hpp"

#include <algorithm>
#include <limits>

#include "tavro_gepa/pipeline/candidate_partials.hpp"
#include "tavro_gepa/state/async_records.hpp"
#include "tavro_gepa/runtime/rollout_rows.hpp"
#include "tavro_gepa/stages/stage_finishers.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;

// The count is capped at the planned rows, so surplus results cannot push a completion share above
// one: 9 counted results for 8 planned rows give 8.
std::uint64_t done_rows(std::size_t planned, std::span<const RolloutScore> scores,
                        std::span<const FailedRolloutAttempt> failed) {
  return std::min<std::uint64_t>(planned, completed_example_count(scores, failed));
}

// A member without planned rows is never finished; without the first test 0 >= 0 would pass and
// release a member that has no result.
bool member_finished(const GepaActiveCandidateEvaluation& member) {
  return !member.row_ids.empty() &&
         done_rows(member.row_ids.size(), member.scores, member.failed_attempts) >=
             member.row_ids.size();
}

// A single evaluation seen as one member.
GepaActiveCandidateEvaluation as_member(const GepaActiveEvaluation& evaluation) {
  GepaActiveCandidateEvaluation member;
  // A missing index becomes 0 and still has to pass the registry bounds check; the record at that
  // index is read for its parent only when parent_id is unset as well.
  member.candidate_index = evaluation.candidate_index.value_or(0);
  member.candidate_id = evaluation.candidate_id.value_or("");
  member.parent_id = evaluation.parent_id;
  member.generation = evaluation.generation;
  member.proposal_index = evaluation.proposal_index;
  member.row_ids = evaluation.row_ids;
  member.scores = evaluation.scores;
  member.failed_attempts = evaluation.failed_attempts;
  member.reward_sum = evaluation.reward_sum;
  member.rollout_count = evaluation.rollout_count;
  return member;
}
}  // namespace

// Works on one of two shapes. A single evaluation comes back as a whole copy or not at all, while
// a group is filtered member by member and its row list rebuilt from those that stay.
std::optional<GepaActiveEvaluation> speculative_release_active(const GepaActiveEvaluation& evaluation) {
  if (evaluation.candidate_evaluations.empty()) {
    if (evaluation.row_ids.empty() ||
        done_rows(evaluation.row_ids.size(), evaluation.scores, evaluation.failed_attempts) <
            evaluation.row_ids.size())
      return std::nullopt;
    return evaluation;
  }
  // Starting from a full copy keeps the stage, generation and other group fields. The group's own
  // sums are not recomputed for the smaller set, and the threshold check reads the members' sums
  // instead.
  GepaActiveEvaluation released = evaluation;
  released.candidate_evaluations.mutable_all().clear();
  released.row_ids.clear();
  for (const auto& member : evaluation.candidate_evaluations) {
    if (!member_finished(member)) continue;
    released.candidate_evaluations.push_back(member);
    // Members of a group can share row ids, so each is prefixed with its candidate: c1 with rows
    // r1 and r2 adds c1:r1 and c1:r2.
    for (const auto& row : member.row_ids) released.row_ids.push_back(member.candidate_id + ":" + row);
  }
  if (released.candidate_evaluations.empty()) return std::nullopt;
  // The index is placed one past the last row because the released members have no rows left to
  // run; two members of three rows each give 6.
  released.next_row_index = released.row_ids.size();
  return released;
}

// Finds the parent in the registry, draws the member's minibatch again from its generation and
// proposal index, and compares the member's mean with the parent's reward on those rows. A member
// that cannot be judged yet gives false, while a registry that does not fit gives an error.
Result<bool> candidate_partial_minibatch_exceeds_parent(const GepaRunContext& context,
                                                        std::span<const CandidateRecord> registry,
                                                        std::span<const Json> minibatch_pool,
                                                        const GepaActiveCandidateEvaluation& member) {
  // Without rollouts there is no mean, and the division at the end needs a count above zero.
  if (member.rollout_count == 0) return false;
  if (member.candidate_index >= registry.size()) {
    return fail(OptimizerError::Invariant{"candidate minibatch index " +
                                          std::to_string(member.candidate_index) +
                                          " is outside candidate registry"});
  }
  // The parent named by the member wins; the registry's entry is a fallback.
  std::optional<std::string> parent_id = member.parent_id;
  if (!parent_id) parent_id = registry[member.candidate_index].parent_id;
  if (!parent_id) {
    return fail(OptimizerError::Invariant{"candidate minibatch speculative threshold missing parent"});
  }
  auto parent = std::find_if(registry.begin(), registry.end(), [&](const CandidateRecord& record) {
    return record.candidate_id == *parent_id;
  });
  if (parent == registry.end()) {
    return fail(OptimizerError::Invariant{"candidate minibatch speculative threshold parent " +
                                          *parent_id + " is missing"});
  }
  const auto& gepa = context.config.gepa;
  // The rows are drawn again rather than looked up from member.row_ids, so the sampler settings
  // and the member's two numbers must be those its minibatch was drawn with, or the parent is
  // compared on other rows.
  const std::vector<Json> rows =
      minibatch_rows(minibatch_pool, gepa.batch_sampler, gepa.minibatch_size, member.generation,
                     member.proposal_index, gepa.proposals_per_generation);
  const auto reward = TAVRO_TRY(parent_minibatch_reward_for_rows(
      parent->sensor_frames, rows, context.config.taskset.train_split));
  // A parent with no reference reward on these rows is not an error; the member just cannot
  // trigger a release.
  if (!reward) return false;
  // The test is strict. A sum of 3.0 over 4 rollouts is 0.75, which beats a parent at 0.70 but not
  // one at 0.75.
  return member.reward_sum / static_cast<double>(member.rollout_count) > *reward;
}

Result<bool> speculative_partial_exceeds_threshold(const GepaRunContext& context,
                                                   const GepaRunState& state,
                                                   std::span<const Json> minibatch_pool,
                                                   const GepaActiveEvaluation& released) {
  if (released.stage == kStageCandidateMinibatch) {
    if (released.candidate_evaluations.empty()) {
      return candidate_partial_minibatch_exceeds_parent(context, state.candidates, minibatch_pool,
                                                        as_member(released));
    }
    // One member above its parent is enough, and the finished members that did not beat theirs are
    // released along with it.
    for (const auto& member : released.candidate_evaluations) {
      if (TAVRO_TRY(candidate_partial_minibatch_exceeds_parent(context, state.candidates,
                                                               minibatch_pool, member)))
        return true;
    }
    return false;
  }
  if (released.stage == kStageCandidateFullTrain) {
    // Minus infinity stands for "no value" on both sides. With no best candidate, or a best
    // without a train reward, the reference stays there and any score passes.
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    double reference = kNone;
    if (const auto& best = state.cursor.best_candidate_id) {
      for (const auto& record : state.candidates) {
        if (record.candidate_id == *best) {
          if (record.train_reward) reference = *record.train_reward;
          break;
        }
      }
    }
    // For a group the score is the best member mean, not the mean over the group: members at 0.6
    // and 0.8 give 0.8.
    double score = kNone;
    if (released.candidate_evaluations.empty()) {
      if (released.rollout_count > 0)
        score = released.reward_sum / static_cast<double>(released.rollout_count);
    } else {
      for (const auto& member : released.candidate_evaluations) {
        if (member.rollout_count == 0) continue;
        score = std::max(score, member.reward_sum / static_cast<double>(member.rollout_count));
      }
    }
    // A tie passes here, unlike on the minibatch: a score of 0.8 against a reference of 0.8 is
    // released.
    return reference <= score;
  }
  return false;
}

// A false result means a gate did not hold and nothing was changed. The state is written after the
// last gate and after the JSON conversion, so a failure up to that point leaves the queues and
// partials as they were.
Result<bool> maybe_enqueue_speculative_evaluate_item(GepaRunContext& context, GepaRunState& state,
                                                     std::span<const Json> minibatch_pool,
                                                     const GepaAsyncPipelinePlan& plan,
                                                     const std::string& source_partial_id,
                                                     std::uint64_t parent_pool_version,
                                                     const GepaActiveEvaluation& evaluation) {
  if (plan.mode != tavro_optimizer_platform::GepaPipelineMode::Quorvane ||
      !plan.speculative_completion.enabled || evaluation.stage == kStageHeldout)
    return false;
  if (async_evaluation_complete(evaluation)) return false;
  if (evaluation.stage != kStageCandidateFullTrain && evaluation.stage != kStageCandidateMinibatch)
    return false;
  auto& pipeline = state.cursor.pipeline_state;
  // A release already recorded for this source ends the call, so repeated calls while the tail is
  // still running do not queue the finished members again.
  if (std::any_of(pipeline.speculative_releases.begin(), pipeline.speculative_releases.end(),
                  [&](const auto& release) { return release.source_partial_id == source_partial_id; }))
    return false;
  auto source = pipeline.candidate_partials.find(source_partial_id);
  // The marker on the source partial is a second guard, which holds even if the release list has
  // no entry for it.
  if (source != pipeline.candidate_partials.end() && source->second.metadata.is_object()) {
    auto it = source->second.metadata.find("speculative_release_id");
    if (it != source->second.metadata.end() && it->is_string()) return false;
  }
  // Progress is counted over all members, finished or not. With three members of 4 rows at 4, 4
  // and 1 done, it is 9 of 12, or 0.75; an alpha of 0.75 lets that through, and the first two
  // members are released.
  std::uint64_t completed = 0, total = 0;
  if (evaluation.candidate_evaluations.empty()) {
    total = evaluation.row_ids.size();
    completed = done_rows(total, evaluation.scores, evaluation.failed_attempts);
  } else {
    for (const auto& member : evaluation.candidate_evaluations) {
      total += member.row_ids.size();
      completed += done_rows(member.row_ids.size(), member.scores, member.failed_attempts);
    }
  }
  if (total == 0) return false;
  if (static_cast<double>(completed) / static_cast<double>(total) <
      plan.speculative_completion.alpha)
    return false;
  // Enough rows overall does not mean that a member is done: three members at 3 of 4 rows also
  // reach 0.75, yet there is nothing to release.
  auto released = speculative_release_active(evaluation);
  if (!released) return false;
  if (!TAVRO_TRY(speculative_partial_exceeds_threshold(context, state, minibatch_pool, *released)))
    return false;

  // The counts at the time of release go into the release id, and the partial id is built from
  // that. The partial id also serves as the item id and the map key, so the queue item leads
  // straight to its partial.
  const std::string release_id = speculative_release_id(source_partial_id, completed, total);
  const std::string partial_id = speculative_evaluate_partial_id(source_partial_id, release_id);
  // These ids belong to the source evaluation, which is still running, so the released copy must
  // not carry them.
  released->planned_job_id.reset();
  released->effect_id.reset();
  released->reservation_id.reset();
  const std::vector<std::string> candidate_ids = async_evaluation_candidate_ids(*released);
  const double alpha = plan.speculative_completion.alpha;
  const Json release_metadata{{"speculative_release", true}, {"release_id", release_id},
                              {"source_partial_id", source_partial_id},
                              {"completed_rows", completed}, {"total_rows", total},
                              {"alpha", alpha}};

  GepaAsyncCandidatePartial partial;
  partial.partial_id = partial_id;
  partial.lane = "evaluate";
  partial.stage = released->stage;
  partial.generation = released->generation;
  partial.parent_pool_version = parent_pool_version;
  partial.parent_candidate_id = released->candidate_id ? released->candidate_id : released->parent_id;
  partial.candidate_ids = candidate_ids;
  // Conversion can throw, and it is the last thing that can fail before the state is touched.
  try {
    partial.active_evaluation = record::to_json(*released);
  } catch (const std::exception& e) {
    return fail(OptimizerError::json(tavro_optimizer_platform::JsonError(e.what())));
  }
  partial.proposal_queue = nullptr;
  partial.metadata = release_metadata;

  GepaAsyncLaneWorkItem item;
  item.item_id = partial_id;
  item.partial_id = partial_id;
  item.lane = "evaluate";
  item.stage = released->stage;
  item.generation = released->generation;
  item.proposal_index = released->proposal_index;
  item.candidate_ids = candidate_ids;
  item.status = "speculative_release";
  item.parent_candidate_id = released->parent_id ? released->parent_id : released->candidate_id;
  item.parent_pool_version = parent_pool_version;
  // The item starts with both pool versions equal and so with a gap of 0.
  item.current_pool_version = parent_pool_version;
  item.stale_gap = 0;
  item.metadata = release_metadata;

  // The source iterator was obtained before this insertion and is used after it, so the map must
  // be of a kind that keeps iterators valid on insert.
  pipeline.candidate_partials[partial_id] = std::move(partial);
  state.kept_partial_evaluations.erase(partial_id);  // the JSON written above is the newer
  pipeline.evaluate_queue.push_back(std::move(item));
  // Merging keeps the metadata the source already had. The speculative_release_id written here is
  // the marker that the guard near the top looks for.
  if (source != pipeline.candidate_partials.end()) {
    source->second.metadata = tavro_optimizer_platform::merge_json_object(
        std::move(source->second.metadata),
        Json{{"speculative_tail", true}, {"speculative_release_id", release_id},
             {"speculative_evaluate_partial_id", partial_id}});
  }
  pipeline.speculative_releases.push_back({.release_id = release_id,
                                           .source_partial_id = source_partial_id,
                                           .evaluate_partial_id = partial_id,
                                           .stage = released->stage,
                                           .generation = released->generation,
                                           .candidate_ids = candidate_ids,
                                           .completed_rows = completed,
                                           .total_rows = total,
                                           .alpha = alpha});
  // The event goes out after the state has changed, so an error from it reaches the caller with
  // the release already in memory.
  TAVRO_TRY_VOID(context.events.emit(
      "pipeline.speculative_release.enqueued", "Speculative pipeline release enqueued",
      Json{{"release_id", release_id}, {"source_partial_id", source_partial_id},
           {"evaluate_partial_id", partial_id}, {"stage", released->stage},
           {"generation", released->generation}, {"candidate_ids", candidate_ids},
           {"completed_rows", completed}, {"total_rows", total}, {"alpha", alpha}}));
  return true;
}

}  // namespace tavro_gepa
