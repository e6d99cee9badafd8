/*
 * Folds finished background jobs back into the run state and works off the evaluate queue when no
 * lease has anything to give. A lease's evaluation is brought from its partial into the active
 * slot, its job is lent to the cursor's pending-job fields, the outcome is consumed, and settling
 * removes the lease and parks the evaluation or drops it. Folded rollout chunks leave their
 * evaluation on the rollout or the evaluate queue; an evaluate item is then discarded, requeued or
 * finished, by its staleness and by what was released early. These paths share the active slot and
 * the pending-job fields, so the order of their steps matters.
 */
#include "tavro_gepa/pipeline/lane_consumption.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "tavro_gepa/executor/rollout_job_pool.hpp"
#include "tavro_gepa/pipeline/candidate_partials.hpp"
#include "tavro_gepa/pipeline/lane_queries.hpp"
#include "tavro_gepa/pipeline/lane_scheduling.hpp"
#include "tavro_gepa/pipeline/speculative_release.hpp"
#include "tavro_gepa/pipeline/staleness.hpp"
#include "tavro_gepa/generation/generation_boundary.hpp"
#include "tavro_gepa/state/async_records.hpp"
#include "tavro_gepa/runtime/rollout_rows.hpp"
#include "tavro_gepa/stages/evaluation_bookkeeping.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::jobs::OptimizerJobStatus;

// `obsolete_tail` takes a candidate with one of these statuses as decided. A candidate whose
// status is missing here keeps its tail from being thrown away as obsolete.
const std::set<std::string_view> kFinalStatuses = {"accepted",         "patched_stale",
                                                   "discarded_stale",  "deferred_budget",
                                                   "rejected_minibatch", "rejected_full_train"};

Result<void> persist(GepaRunContext& context, GepaRunState& state,
                     const GepaStepResources& resources, const GepaAsyncPipelinePlan& plan,
                     std::string_view status, std::string message) {
  refresh_async_pipeline_cursor_state(context, state, plan);
  return persist_gepa_run_state(context, state, resources, state.cursor.phase, status,
                                std::move(message), JsonObject{});
}

void clear_pending_job(GepaRunState& state) {
  state.cursor.pending_job_id.reset();
  state.cursor.pending_effect_id.reset();
  state.cursor.pending_reservation_ids.clear();
}

// Several leases may be out, but the cursor has one pending job. The lease's ids are lent to it
// for one consumption and cleared when the lease is settled, so that the next lease does not find
// them.
void point_pending_job_at(GepaRunState& state, const GepaAsyncLaneLease& lease) {
  state.cursor.pending_job_id = lease.job_id;
  state.cursor.pending_effect_id = lease.effect_id;
  state.cursor.pending_reservation_ids = lease.reservation_ids;
}

// Queues, leases and partials refer to one another by id, so they go together; clearing just some
// would leave items that point at nothing.
void drop_all_lane_work(GepaAsyncPipelineCursorState& pipeline) {
  pipeline.lane_leases.clear();
  pipeline.propose_queue.clear();
  pipeline.rollout_queue.clear();
  pipeline.evaluate_queue.clear();
  pipeline.candidate_partials.clear();
}

// The pointer refers into `object`, so it is good only while that stays alive and unchanged. A
// value that is not an object, null included, has no members here.
const Json* member_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Every gap on the way, from no effect id to a value that is not a number, gives 0.0. The figure
// serves the report of the fold and must not make the fold fail.
double chunk_wall_seconds(GepaRunContext& context, const std::optional<std::string>& effect_id) {
  if (!effect_id) return 0.0;
  auto effect = tavro_optimizer_platform::workspace::runtime_effect(context.workspace,
                                                                    context.run_id(), *effect_id);
  if (!effect) return 0.0;
  auto it = effect->metadata.find("wall_seconds");
  if (it == effect->metadata.end() || !it->second.is_number()) return 0.0;
  return it->second.get<double>();
}

std::uint64_t planned_rows(const GepaActiveEvaluation& evaluation) {
  if (evaluation.candidate_evaluations.empty()) return evaluation.row_ids.size();
  std::uint64_t total = 0;
  for (const auto& member : evaluation.candidate_evaluations) total += member.row_ids.size();
  return total;
}

// The chunk fold: marks the chunk folded, announces it, offers the evaluation for an early
// release and parks it on the evaluate lane (complete) or the rollout lane (rows left).
Result<void> fold_rollout_chunk(GepaRunContext& context, GepaRunState& state,
                                const GepaStepResources& resources,
                                const GepaAsyncPipelinePlan& plan, const GepaAsyncLaneLease& lease,
                                bool degraded) {
  // A reference into the active slot, so the caller must have an evaluation there, and it is dead
  // after the parking below. The queue item is made before that for this reason.
  const GepaActiveEvaluation& evaluation = *state.active_evaluation;
  auto& pipeline = state.cursor.pipeline_state;
  const std::string key = lease.partial_id ? *lease.partial_id : async_partial_key(evaluation);
  const Json* chunk_id = member_of(lease.metadata, "chunk_id");
  if (chunk_id && chunk_id->is_string()) {
    if (auto partial = pipeline.candidate_partials.find(key);
        partial != pipeline.candidate_partials.end()) {
      if (auto chunk = partial->second.rollout_chunks.find(chunk_id->get<std::string>());
          chunk != partial->second.rollout_chunks.end()) {
        // The flag makes `async_rows_in_flight` pass the chunk by, so rows it brought no result
        // for may be planned again.
        chunk->second.status = "folded";
        chunk->second.folded = true;
      }
    }
  }
  std::uint64_t rows = 0;
  if (const Json* value = member_of(lease.metadata, "chunk_rows");
      value && value->is_number_unsigned())
    rows = value->get<std::uint64_t>();
  const std::size_t workers = async_lane_lease_count(state);
  Json fields{{"chunk_id", chunk_id && chunk_id->is_string() ? *chunk_id : Json(nullptr)},
              {"job_id", lease.job_id ? Json(*lease.job_id) : Json(nullptr)},
              {"stage", evaluation.stage},
              {"rows", rows},
              {"completed_rows", active_rollout_completed_rows(evaluation)},
              {"total_rows", planned_rows(evaluation)},
              {"active_rollout_workers", workers > 0 ? workers - 1 : 0}};
  if (degraded) {
    fields["degraded"] = true;
  } else {
    const double wall = chunk_wall_seconds(context, lease.effect_id);
    fields["wall_seconds"] = wall;
    // 30 rows in 12 seconds give 2.5; an unknown time was read as 0.0 and gives a rate of 0.0
    // instead of a division by zero.
    fields["rows_per_second"] = wall > 0.0 ? static_cast<double>(rows) / wall : 0.0;
  }
  // A chunk is folded once, when its job is consumed; a step killed before its commit may have
  // reported the fold already, with that first run's timings and worker count.
  TAVRO_TRY_VOID(context.events.emit_once_per_job("rollout.chunk.finished",
                                                  "Rollout chunk finished", std::move(fields)));
  // Done while the evaluation is still in the active slot, since it is handed over by reference;
  // the parking below empties the slot.
  TAVRO_TRY(maybe_enqueue_speculative_evaluate_item(context, state, resources.minibatch_rows, plan,
                                                    key, lease.parent_pool_version, evaluation));
  const bool complete = async_evaluation_complete(evaluation);
  const std::string_view lane = complete ? "evaluate" : "rollout";
  GepaAsyncLaneWorkItem item =
      async_work_item_from_active(evaluation, lane, lease.parent_pool_version, key);
  TAVRO_TRY_VOID(park_active_in_async_partial(state, key, lane, lease.parent_pool_version));
  // Several chunks of one evaluation may be out at once: the evaluation waits on the rollout
  // lane once, and leaves it when its last chunk completes it.
  auto& rollouts = pipeline.rollout_queue;
  const auto same_partial = [&](const GepaAsyncLaneWorkItem& queued) {
    return queued.partial_id == key;
  };
  // With three chunks out, the first fold puts the item on the rollout queue, the second finds it
  // there if nothing took it meanwhile, and the third, completing the rows, takes it off and adds
  // the evaluate item.
  if (complete) {
    std::erase_if(rollouts, same_partial);
    pipeline.evaluate_queue.push_back(std::move(item));
  } else if (std::none_of(rollouts.begin(), rollouts.end(), same_partial)) {
    rollouts.push_back(std::move(item));
  }
  return {};
}

// The candidates released early from the source partial `partial_id`.
std::set<std::string> released_candidates(const GepaAsyncPipelineCursorState& pipeline,
                                          const std::optional<std::string>& partial_id) {
  std::set<std::string> ids;
  if (!partial_id) return ids;
  for (const auto& release : pipeline.speculative_releases)
    if (release.source_partial_id == *partial_id)
      ids.insert(release.candidate_ids.begin(), release.candidate_ids.end());
  return ids;
}

bool speculative_tail(const GepaAsyncCandidatePartial& partial) {
  const Json* tail = member_of(partial.metadata, "speculative_tail");
  // A missing flag, or one that is not a JSON boolean, reads as false, so a partial is taken as
  // ordinary work unless marked.
  return tail && tail->is_boolean() && tail->get<bool>();
}

// A group without its released members (their evaluation was finished once already).
void drop_released_members(GepaActiveEvaluation& evaluation, const std::set<std::string>& released) {
  if (released.empty() || evaluation.candidate_evaluations.empty()) return;
  auto is_released = [&](const auto& member) { return released.contains(member.candidate_id); };
  // An erase changes the list anywhere, after which the next save writes every member again:
  // only when one goes.
  if (std::any_of(evaluation.candidate_evaluations.begin(),
                  evaluation.candidate_evaluations.end(), is_released))
    std::erase_if(evaluation.candidate_evaluations.mutable_all(), is_released);
  // Row ids are rebuilt from the members left: with a holding rows 1 and 2, b holding row 1 and b
  // released, the list goes from a:1, a:2, b:1 to a:1, a:2. A next index of 3 is then held to 2 so
  // that it does not point past the end.
  evaluation.row_ids.clear();
  for (const auto& member : evaluation.candidate_evaluations)
    for (const auto& row : member.row_ids) evaluation.row_ids.push_back(member.candidate_id + ":" + row);
  evaluation.next_row_index = std::min<std::uint64_t>(evaluation.next_row_index, evaluation.row_ids.size());
}

Result<GepaAdvanceOutcome> discard_obsolete_tail(GepaRunContext& context, GepaRunState& state,
                                                 const GepaStepResources& resources,
                                                 const GepaAsyncPipelinePlan& plan,
                                                 const AsyncPipelineServices& services,
                                                 const GepaAsyncLaneWorkItem& item) {
  auto& pipeline = state.cursor.pipeline_state;
  if (state.active_evaluation) {
    // The rollouts were run even though their result is dropped, so they are still booked before
    // the partial is erased. The slot is emptied first, leaving nothing active for the move to the
    // proposer.
    GepaActiveEvaluation evaluation = std::move(*state.active_evaluation);
    state.active_evaluation.reset();
    // Released members were charged when their own evaluation was finished.
    const std::set<std::string> released = released_candidates(pipeline, item.partial_id);
    if (evaluation.candidate_evaluations.empty()) {
      book_evaluation(state, evaluation_from_active(evaluation));
    } else {
      for (const auto& member : evaluation.candidate_evaluations)
        if (!released.contains(member.candidate_id))
          book_evaluation(state, evaluation_from_active_candidate(member));
    }
  }
  if (item.partial_id) pipeline.candidate_partials.erase(*item.partial_id);
  TAVRO_TRY_VOID(context.events.emit(
      "pipeline.speculative_tail.discarded", "Obsolete speculative tail discarded",
      Json{{"item_id", item.item_id},
           {"partial_id", item.partial_id ? Json(*item.partial_id) : Json(nullptr)},
           {"stage", item.stage},
           {"generation", item.generation},
           {"candidate_ids", item.candidate_ids}}));
  refresh_async_pipeline_cursor_state(context, state, plan);
  GepaAdvanceOutcome moved = TAVRO_TRY(services.stage->move_to_proposer_waiting(
      context, state, resources, "discarded obsolete speculative tail work"));
  moved.message = fmt::format("{} evaluate: discarded obsolete speculative tail {}",
                              mode_name(plan), item.item_id);
  return moved;
}

// A tail is obsolete when every candidate it covers has a final status already, so its remaining
// rows can decide nothing. With a accepted and b still undecided the tail stays.
bool obsolete_tail(const GepaRunState& state, const GepaAsyncLaneWorkItem& item) {
  if (!item.partial_id) return false;
  const auto& partials = state.cursor.pipeline_state.candidate_partials;
  auto partial = partials.find(*item.partial_id);
  if (partial == partials.end() || !speculative_tail(partial->second)) return false;
  const auto& ids = item.candidate_ids.empty() ? partial->second.candidate_ids : item.candidate_ids;
  // `all_of` is true for an empty list, so without this test a tail without candidate ids would be
  // thrown away.
  if (ids.empty() || state.candidates.empty()) return false;
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    auto record = std::find_if(state.candidates.begin(), state.candidates.end(),
                               [&](const CandidateRecord& r) { return r.candidate_id == id; });
    // A candidate that is not in the run's list counts as undecided.
    return record != state.candidates.end() && kFinalStatuses.contains(record->status);
  });
}

Result<GepaAdvanceOutcome> finalize_evaluate_item(GepaRunContext& context, GepaRunState& state,
                                                  const GepaStepResources& resources,
                                                  const GepaAsyncPipelinePlan& plan,
                                                  const AsyncPipelineServices& services,
                                                  const GepaAsyncLaneWorkItem& item) {
  // The serial finishers mark the whole proposal queue taken up; here the queue may already hold
  // a later generation's proposals, which the intake alone advances over.
  const std::uint64_t proposal_index = state.cursor.proposal_index;
  GepaAdvanceOutcome outcome =
      TAVRO_TRY(services.generation->finalize_active_rollout_evaluation(context, state, resources));
  // A terminal outcome goes back as it is: the proposal index is not put back, the partial stays
  // and nothing is persisted here.
  if (outcome.terminal) return outcome;
  state.cursor.proposal_index = proposal_index;
  // Erased before the continuation is queued. The finisher may have left a new evaluation active,
  // and that one picks a partial id not held by other candidates, so the finished partial must not
  // stand in its way.
  if (item.partial_id) state.cursor.pipeline_state.candidate_partials.erase(*item.partial_id);
  // An unfinished rollout evaluation left active inherits this item's parent pool version, so its
  // staleness is measured from the same start. Anything else in the slot is cleared.
  TAVRO_TRY(queue_async_active_rollout_continuation(state, item.parent_pool_version));
  TAVRO_TRY_VOID(persist(context, state, resources, plan, "completed", "folded async evaluate work"));
  return prefixed(std::move(outcome), fmt::format("{} evaluate: ", mode_name(plan)));
}

AsyncStep evaluate_pass(GepaRunContext& context, GepaRunState& state,
                        const GepaStepResources& resources, const GepaAsyncPipelinePlan& plan,
                        const AsyncPipelineServices& services) {
  auto& pipeline = state.cursor.pipeline_state;
  if (pipeline.evaluate_queue.empty()) return std::nullopt;
  // Moved out before the erase, which would destroy the front element. Oldest first, one item a
  // call; from here the item lives just in this copy, so each way out has to finish, discard or
  // requeue it.
  const GepaAsyncLaneWorkItem item = std::move(pipeline.evaluate_queue.front());
  pipeline.evaluate_queue.erase(pipeline.evaluate_queue.begin());
  TAVRO_TRY_VOID(restore_async_partial_as_active(state, item.partial_id));
  // Heldout rows judge finished candidates: no pool version makes them stale.
  if (item.stage == kStageHeldout)
    return finalize_evaluate_item(context, state, resources, plan, services, item);

  const std::set<std::string> released = released_candidates(pipeline, item.partial_id);
  bool tail = false;
  if (item.partial_id) {
    auto partial = pipeline.candidate_partials.find(*item.partial_id);
    tail = partial != pipeline.candidate_partials.end() && speculative_tail(partial->second);
  }
  // A tail whose every member was released has nothing left to finish.
  const bool all_released =
      tail && state.active_evaluation && !state.active_evaluation->candidate_evaluations.empty() &&
      std::all_of(state.active_evaluation->candidate_evaluations.begin(),
                  state.active_evaluation->candidate_evaluations.end(),
                  [&](const auto& member) { return released.contains(member.candidate_id); });
  // Tested before staleness, so no review is spent on work that has nothing left to decide.
  if (obsolete_tail(state, item) || all_released)
    return discard_obsolete_tail(context, state, resources, plan, services, item);

  // The version the item's work began from is set against the pool's version now, not against the
  // one noted when it was queued. An item from version 3 may meet a pool at 5; the plan decides
  // what such a distance means.
  const GepaStaleItemDecision disposition =
      plan.stale_item_disposition(item.parent_pool_version, pipeline.pool_version);
  switch (disposition.disposition) {
    case GepaStaleItemDisposition::Discard: {
      TAVRO_TRY_VOID(discard_stale_evaluate_item(context, state, item, disposition));
      refresh_async_pipeline_cursor_state(context, state, plan);
      GepaAdvanceOutcome moved = TAVRO_TRY(services.stage->move_to_proposer_waiting(
          context, state, resources, "discarded stale async evaluate work"));
      moved.message = fmt::format("{} evaluate: discarded stale work item {} ({})", mode_name(plan),
                                  item.item_id, disposition.reason);
      return moved;
    }
    case GepaStaleItemDisposition::Review: {
      // A review has three ends: discard, handled as for an item discarded outright; patch, which
      // returns with the candidate requeued; and otherwise the item goes on as accepted, with the
      // review attached to its metadata.
      const ReflectiveStalenessReview review = TAVRO_TRY(run_reflective_staleness_review(
          context, state, resources, item, disposition, services));
      if (review.verdict == StalenessVerdict::Discard) {
        TAVRO_TRY_VOID(discard_stale_evaluate_item(context, state, item, disposition));
        refresh_async_pipeline_cursor_state(context, state, plan);
        GepaAdvanceOutcome moved = TAVRO_TRY(services.stage->move_to_proposer_waiting(
            context, state, resources, "discarded reflectively reviewed stale async evaluate work"));
        moved.message = fmt::format("{} evaluate: reviewer discarded stale work item {} ({})",
                                    mode_name(plan), item.item_id, review.reason);
        return moved;
      }
      if (review.verdict == StalenessVerdict::Patch) {
        return requeue_reflective_patch_candidate(context, state, resources, plan, item,
                                                  disposition.current_pool_version,
                                                  disposition.stale_gap, review);
      }
      TAVRO_TRY_VOID(attach_staleness_acceptance_metadata(context, state.candidates, item,
                                                          disposition, &review));
      break;
    }
    case GepaStaleItemDisposition::Accept:
      TAVRO_TRY_VOID(attach_staleness_acceptance_metadata(context, state.candidates, item,
                                                          disposition, nullptr));
      break;
  }
  // This comes after the staleness decision and just before the finish, since the finisher would
  // otherwise judge members released early a second time. Work that is not a tail keeps its
  // members whatever the release list says.
  if (tail && state.active_evaluation) drop_released_members(*state.active_evaluation, released);
  return finalize_evaluate_item(context, state, resources, plan, services, item);
}
// A round that proposed nothing closes its generation, as the serial loop does; otherwise the
// next round would be the same proposer job of the same generation again, for ever.
Result<void> close_empty_proposer_round(GepaRunContext& context, GepaRunState& state,
                                        const GepaStepResources& resources,
                                        const GepaAsyncPipelinePlan& plan) {
  auto& pipeline = state.cursor.pipeline_state;
  // This mode steps the generation by hand and forgets the parent, so that the next round does not
  // start with the old parent and its pool version; other modes go through the generation
  // boundary.
  if (plan.mode == tavro_optimizer_platform::GepaPipelineMode::Quorvane) {
    state.cursor.proposal_index = 0;
    state.cursor.generation += 1;
    pipeline.parent_candidate_id.reset();
    pipeline.parent_pool_version.reset();
    return {};
  }
  refresh_async_pipeline_cursor_state(context, state, plan);
  TAVRO_TRY(complete_generation_boundary(context, state, resources));
  return {};
}
// The lease's job as the fold reads it. A propose lane's job carries every candidate in its
// request and, once completed, every candidate's summary: the fold reads neither (a completed
// job's consumer reads its outcome, one still on its way only its status), so they are cut from
// what is read; a failed job, settled from here and written again, is read whole.
Result<OptimizerJob> lane_job_to_fold(GepaRunContext& context, const GepaAsyncLaneLease& lease) {
  if (lease.lane != "propose")
    return context.workspace.optimizer_job(context.run_id(), *lease.job_id);
  constexpr std::string_view kUnread[] = {"request", "request_summary"};
  auto [job, had] = TAVRO_TRY(
      context.workspace.optimizer_job_without_members(context.run_id(), *lease.job_id, kUnread));
  const bool settled_here =
      job.status == OptimizerJobStatus::Failed || job.status == OptimizerJobStatus::Cancelled ||
      job.status == OptimizerJobStatus::Expired ||
      (job.status == OptimizerJobStatus::Completed &&
       job.kind != tavro_optimizer_platform::jobs::OptimizerJobKind::Proposer);
  // `had` tells which of the two parts were cut. If neither was there, the first read is already
  // the whole job and the second is spared.
  if (settled_here && (had[0] || had[1]))
    return context.workspace.optimizer_job(context.run_id(), *lease.job_id);
  // `job` is a structured binding, which a plain return would copy; the move is needed.
  return std::move(job);
}

Result<GepaAdvanceOutcome> consume_completed_lease(GepaRunContext& context, GepaRunState& state,
                                                   const GepaStepResources& resources,
                                                   const GepaAsyncPipelinePlan& plan,
                                                   const AsyncPipelineServices& services,
                                                   const GepaAsyncLaneLease& lease,
                                                   OptimizerJob job) {
  auto& pipeline = state.cursor.pipeline_state;
  // A rollout chunk's evaluation is parked again by its fold below (consuming an outcome never
  // drops it), so it is borrowed rather than copied: a fold then costs what the chunk changes,
  // not the size of its group.
  bool borrowed = false;
  if (lease.lane == "rollout")
    borrowed = TAVRO_TRY(borrow_async_partial_as_active(state, lease.partial_id));
  else
    TAVRO_TRY_VOID(restore_async_partial_as_active(state, lease.partial_id));
  if (lease.lane == "propose") {
    // Several propose leases share these two fields, so the parent is set back to the lease's own
    // before the outcome is consumed.
    pipeline.parent_pool_version = lease.parent_pool_version;
    if (const Json* parent = member_of(lease.metadata, "parent_candidate_id");
        parent && parent->is_string())
      pipeline.parent_candidate_id = parent->get<std::string>();
    // A restored evaluation fixes the generation the outcome belongs to; without one the cursor's
    // stays.
    if (state.active_evaluation) state.cursor.generation = state.active_evaluation->generation;
  }
  point_pending_job_at(state, lease);
  GepaAdvanceOutcome outcome = TAVRO_TRY(consume_completed_runtime_job(
      context, state, resources, std::move(job), *services.pending_job));
  TAVRO_TRY_VOID(settle_consumed_lane_lease(context, state, resources, plan, lease, false));
  if (borrowed) {
    // A borrowed evaluation was moved out of its kept entry, so a fold that failed to park it
    // would lose it. Still active, no entry, or an entry with an empty stage each mean that it was
    // not parked. Borrowing succeeds only with a partial id, so the dereference holds.
    const auto kept = state.kept_partial_evaluations.find(*lease.partial_id);
    if (state.active_evaluation || kept == state.kept_partial_evaluations.end() ||
        kept->second.evaluation.stage.empty())
      return fail(OptimizerError::Invariant{fmt::format(
          "async rollout fold of job {} did not park its evaluation again",
          lease.job_id.value_or(""))});
  }
  if (lease.lane == "propose" && state.proposal_queue.empty())
    TAVRO_TRY_VOID(close_empty_proposer_round(context, state, resources, plan));
  TAVRO_TRY_VOID(persist(context, state, resources, plan, "completed",
                         "consumed async lane runtime outcome"));
  return prefixed(std::move(outcome), fmt::format("{} {}: ", mode_name(plan), lease.lane));
}
}  // namespace

Result<void> settle_consumed_lane_lease(GepaRunContext& context, GepaRunState& state,
                                        const GepaStepResources& resources,
                                        const GepaAsyncPipelinePlan& plan,
                                        const GepaAsyncLaneLease& lease, bool degraded) {
  auto& pipeline = state.cursor.pipeline_state;
  const std::string job_id = lease.job_id.value_or("");
  // `lease` must be the caller's copy, not the map's entry, which this erase destroys while the
  // lease is still read below.
  pipeline.lane_leases.erase(job_id);
  remove_consumed_propose_items(pipeline.propose_queue, job_id, lease.partial_id);
  clear_pending_job(state);
  if (lease.lane == "rollout") {
    if (state.active_evaluation)
      TAVRO_TRY_VOID(fold_rollout_chunk(context, state, resources, plan, lease, degraded));
    return {};
  }
  // Outside the rollout lane the partial has served its purpose once the outcome is consumed; it
  // is erased rather than parked again. A lease without a partial leaves the active evaluation in
  // place.
  if (lease.partial_id) {
    pipeline.candidate_partials.erase(*lease.partial_id);
    state.active_evaluation.reset();
  }
  return {};
}

AsyncStep consume_async_lane_work(GepaRunContext& context, GepaRunState& state,
                                  const GepaStepResources& resources,
                                  const GepaAsyncPipelinePlan& plan,
                                  const AsyncPipelineServices& services) {
  auto& pipeline = state.cursor.pipeline_state;
  // The keys are taken beforehand because folding erases leases, which would break an iteration
  // over the map; each one is looked up again before use for the same reason.
  std::vector<std::string> keys;
  keys.reserve(pipeline.lane_leases.size());
  for (const auto& [key, lease] : pipeline.lane_leases) keys.push_back(key);
  // A job the pool still holds is running and has nothing to fold yet; it is not read (a
  // proposer job carries every candidate).
  const RolloutJobPool* pool = async_rollout_job_pool(context);
  for (const std::string& key : keys) {
    auto found = pipeline.lane_leases.find(key);
    if (found == pipeline.lane_leases.end()) continue;
    const GepaAsyncLaneLease lease = found->second;
    if (!lease.job_id || (pool && pool->holds(*lease.job_id))) continue;
    OptimizerJob job = TAVRO_TRY(lane_job_to_fold(context, lease));
    if (job.status == OptimizerJobStatus::Completed) {
      if (lease.lane != "rollout")
        return consume_completed_lease(context, state, resources, plan, services, lease,
                                       std::move(job));
      // Every rollout chunk that has completed is folded in this one step: chunks of one
      // evaluation come back together, and each would otherwise cost a step of its own.
      OnePersistForStretch once(state);
      GepaAdvanceOutcome outcome = TAVRO_TRY(
          consume_completed_lease(context, state, resources, plan, services, lease, std::move(job)));
      for (const std::string& next : keys) {
        if (next <= key) continue;
        auto more = pipeline.lane_leases.find(next);
        if (more == pipeline.lane_leases.end() || more->second.lane != "rollout" ||
            !more->second.job_id || (pool && pool->holds(*more->second.job_id)))
          continue;
        const GepaAsyncLaneLease other = more->second;
        OptimizerJob done =
            TAVRO_TRY(context.workspace.optimizer_job(context.run_id(), *other.job_id));
        // A job still on its way, or a failed one, keeps its lease and is looked at in a later
        // call, where a failure goes through the retry path.
        if (done.status != OptimizerJobStatus::Completed) continue;
        TAVRO_TRY(consume_completed_lease(context, state, resources, plan, services, other,
                                          std::move(done)));
      }
      // The one save for all chunks folded above; an error in between returns without reaching it.
      // The caller gets the first chunk's outcome, whichever others were folded with it.
      TAVRO_TRY_VOID(once.store(context, resources));
      return outcome;
    }
    if (job.status == OptimizerJobStatus::Failed || job.status == OptimizerJobStatus::Cancelled ||
        job.status == OptimizerJobStatus::Expired) {
      if (auto retry = TAVRO_TRY(services.pending_job->schedule_failed_retry(context, state,
                                                                             resources, job))) {
        // The lease stays in place, so its rows still count as in flight while the retry is on its
        // way.
        pipeline.lane_leases[key].status = "retry_scheduled";
        return retry;
      }
      if (lease.lane == "rollout") {
        // Degrading is tried once a retry has been refused. It is given the evaluation as the
        // active one and the lease's job as the pending one, and its result is folded like a
        // completed chunk's, with the degraded flag replacing the timings in the report.
        TAVRO_TRY_VOID(restore_async_partial_as_active(state, lease.partial_id));
        point_pending_job_at(state, lease);
        if (TAVRO_TRY(services.pending_job->degrade_failed_rollout_job(context, state, job))) {
          TAVRO_TRY_VOID(settle_consumed_lane_lease(context, state, resources, plan, lease, true));
          state.active_evaluation.reset();
          TAVRO_TRY_VOID(persist(context, state, resources, plan, "completed",
                                 "degraded async rollout runtime outcome"));
          GepaAdvanceOutcome outcome;
          outcome.action = GepaTickAction::runtime_outcome_consumed(context.run_id(), job.job_id);
          outcome.message = fmt::format("{} rollout: degraded failed runtime job", mode_name(plan));
          return outcome;
        }
      }
      // The last resort, with no retry and no degrading. All lane work goes before the failure is
      // consumed, so nothing is left queued that rests on it.
      drop_all_lane_work(pipeline);
      return services.pending_job->consume_failed_job(context, state, resources, job);
    }
  }
  // Reached when no lease gave an outcome: leases without a job id, and jobs held by the pool or
  // still running, are passed over, and one evaluate item can be taken meanwhile.
  return evaluate_pass(context, state, resources, plan, services);
}

}  // namespace tavro_gepa
