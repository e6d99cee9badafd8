/*
 * Moves an evaluation between the run state's active slot and a candidate partial, and works out
 * which rows its rollout jobs take next. Parking writes the partial's record into the cursor and
 * puts the typed evaluation in `kept_partial_evaluations` under the same id; restoring or
 * borrowing brings it back, the typed form before the JSON snapshot. A chunk goes from picked
 * rows, minus those in flight, to a stable id and then to a record in the partial. That record and
 * the lane lease of its job together tell the next pick which rows are out, so the partial must
 * exist before a chunk is recorded.
 */
#include "tavro_gepa/pipeline/candidate_partials.hpp"

#include <algorithm>
#include <set>

#include "tavro_gepa/state/async_records.hpp"
#include "tavro_gepa/run/container_inputs.hpp"
#include "tavro_gepa/runtime/rollout_rows.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;

std::uint64_t member_done(const GepaActiveCandidateEvaluation& member) {
  return completed_example_count(member.scores, member.failed_attempts);
}
}  // namespace

std::string async_partial_key(const GepaActiveEvaluation& evaluation) {
  return async_partial_id(evaluation.stage, evaluation.generation, evaluation.proposal_index);
}

std::string async_partial_key_in(const GepaAsyncPipelineCursorState& pipeline,
                                 const GepaActiveEvaluation& evaluation,
                                 const std::optional<std::string>& own) {
  const std::string key = async_partial_key(evaluation);
  const std::vector<std::string> ids = async_evaluation_candidate_ids(evaluation);
  if (own) {
    // Both stage and candidate list must match, the list in the same order. An evaluation that has
    // moved on to another stage, or lost a member, is not sent back to `own` by this test, and its
    // id is worked out afresh below.
    auto it = pipeline.candidate_partials.find(*own);
    if (it != pipeline.candidate_partials.end() && it->second.stage == evaluation.stage &&
        it->second.candidate_ids == ids)
      return *own;
  }
  const auto usable = [&](const std::string& id) {
    auto it = pipeline.candidate_partials.find(id);
    return it == pipeline.candidate_partials.end() || it->second.candidate_ids == ids;
  };
  if (usable(key)) return key;
  // Say the key is K, and the partials K and K:group_2 hold other candidates: n = 2 is refused and
  // K:group_3 is returned if free. The loop needs no bound, since each n gives a new id and the
  // map holds finitely many.
  for (std::size_t n = 2;; ++n) {
    std::string id = key + ":group_" + std::to_string(n);
    if (usable(id)) return id;
  }
}

std::vector<std::string> async_evaluation_candidate_ids(const GepaActiveEvaluation& evaluation) {
  return candidate_ids_for_active(evaluation);
}

bool async_evaluation_complete(const GepaActiveEvaluation& evaluation) {
  if (evaluation.candidate_evaluations.empty()) {
    return !evaluation.row_ids.empty() &&
           completed_example_count(evaluation.scores, evaluation.failed_attempts) >=
               evaluation.row_ids.size();
  }
  return std::all_of(evaluation.candidate_evaluations.begin(),
                     evaluation.candidate_evaluations.end(), [](const auto& member) {
                       return member.row_ids.empty() || member_done(member) >= member.row_ids.size();
                     });
}

namespace {
// The partial's record for the active evaluation; the evaluation itself is the caller's to keep.
Result<void> write_async_partial_record(GepaRunState& state, const std::string& partial_id,
                                        std::string_view lane, std::uint64_t parent_pool_version) {
  if (!state.active_evaluation) {
    return fail(OptimizerError::Invariant{"cannot persist async partial without active evaluation"});
  }
  const GepaActiveEvaluation& evaluation = *state.active_evaluation;
  auto& partials = state.cursor.pipeline_state.candidate_partials;
  GepaAsyncCandidatePartial partial;
  Json metadata = Json::object();
  // The old record is emptied by these moves and replaced at the end of the function; nothing in
  // between may return early, or the chunks would be lost. The JSON snapshot carried over can be
  // older than the evaluation being parked, which is why both callers mark the kept typed form as
  // not written.
  if (auto it = partials.find(partial_id); it != partials.end()) {
    partial.rollout_chunks = std::move(it->second.rollout_chunks);
    if (it->second.metadata.is_object()) metadata = std::move(it->second.metadata);
    partial.active_evaluation = std::move(it->second.active_evaluation);
  }
  partial.partial_id = partial_id;
  partial.lane = std::string(lane);
  partial.stage = evaluation.stage;
  partial.generation = evaluation.generation;
  partial.parent_pool_version = parent_pool_version;
  partial.parent_candidate_id = evaluation.candidate_id ? evaluation.candidate_id : evaluation.parent_id;
  partial.candidate_ids = async_evaluation_candidate_ids(evaluation);
  partial.proposal_queue = nullptr;
  // Just these two keys are set anew. Others stored earlier stay, such as the "speculative_tail"
  // flag that the evaluate lane reads from here.
  metadata["proposal_index"] = evaluation.proposal_index;
  metadata["is_group"] = !evaluation.candidate_evaluations.empty();
  partial.metadata = std::move(metadata);
  partials[partial_id] = std::move(partial);
  return {};
}
}  // namespace

// The JSON is written when the cursor is saved: a step may park the same evaluation several
// times, and each JSON of a whole group costs far more than the chunk that changed it.
Result<void> upsert_async_partial_from_active(GepaRunState& state, const std::string& partial_id,
                                              std::string_view lane,
                                              std::uint64_t parent_pool_version) {
  TAVRO_TRY_VOID(write_async_partial_record(state, partial_id, lane, parent_pool_version));
  state.kept_partial_evaluations.insert_or_assign(
      partial_id,
      GepaRunState::KeptPartialEvaluation{.evaluation = *state.active_evaluation, .written = false});
  return {};
}

Result<void> park_active_in_async_partial(GepaRunState& state, const std::string& partial_id,
                                          std::string_view lane,
                                          std::uint64_t parent_pool_version) {
  // The record has to be written first: it reads the stage, ids and candidates from the active
  // evaluation, which the next statement moves away.
  TAVRO_TRY_VOID(write_async_partial_record(state, partial_id, lane, parent_pool_version));
  state.kept_partial_evaluations.insert_or_assign(
      partial_id, GepaRunState::KeptPartialEvaluation{
                      .evaluation = std::move(*state.active_evaluation), .written = false});
  // Moving from the value leaves the optional engaged around an emptied evaluation. Without the
  // reset, callers that test for an active evaluation would still find one.
  state.active_evaluation.reset();
  return {};
}

Result<void> restore_async_partial_as_active(GepaRunState& state,
                                             const std::optional<std::string>& partial_id) {
  if (!partial_id) return {};
  const auto& partials = state.cursor.pipeline_state.candidate_partials;
  auto it = partials.find(*partial_id);
  // The partial is looked up before the kept evaluation, so an evaluation still kept for an erased
  // partial is not brought back.
  if (it == partials.end()) return {};
  if (auto kept = state.kept_partial_evaluations.find(*partial_id);
      kept != state.kept_partial_evaluations.end()) {
    state.active_evaluation = kept->second.evaluation;
    return {};
  }
  if (!it->second.active_evaluation || it->second.active_evaluation->is_null()) {
    // Leaving the slot alone here would let whatever evaluation was active before pass for this
    // partial's.
    state.active_evaluation.reset();
    return {};
  }
  state.active_evaluation =
      TAVRO_TRY(record::from_json<GepaActiveEvaluation>(*it->second.active_evaluation));
  return {};
}

Result<bool> borrow_async_partial_as_active(GepaRunState& state,
                                            const std::optional<std::string>& partial_id) {
  auto kept = partial_id ? state.kept_partial_evaluations.find(*partial_id)
                         : state.kept_partial_evaluations.end();
  // Without an id `kept` is already the end iterator, so the first test settles it and
  // `*partial_id` is not reached. The last test keeps an evaluation whose partial is gone from
  // being made active.
  if (kept == state.kept_partial_evaluations.end() || !state.defer_persist ||
      !state.cursor.pipeline_state.candidate_partials.contains(*partial_id)) {
    TAVRO_TRY_VOID(restore_async_partial_as_active(state, partial_id));
    return false;
  }
  // The map entry stays, holding an emptied evaluation, until the caller parks under the same id.
  // `consume_completed_lease` checks for that after its fold.
  state.active_evaluation = std::move(kept->second.evaluation);
  return true;
}

std::optional<std::uint64_t> async_partial_proposal_index(const GepaRunState& state,
                                                         const std::string& partial_id) {
  if (auto kept = state.kept_partial_evaluations.find(partial_id);
      kept != state.kept_partial_evaluations.end())
    return kept->second.evaluation.proposal_index;
  const auto& partials = state.cursor.pipeline_state.candidate_partials;
  auto it = partials.find(partial_id);
  if (it == partials.end() || !it->second.active_evaluation ||
      !it->second.active_evaluation->is_object())
    return std::nullopt;
  const Json& evaluation = *it->second.active_evaluation;
  auto index = evaluation.find("proposal_index");
  // A missing index, a negative number, a fraction or a string all give no value rather than an
  // error.
  if (index == evaluation.end() || !index->is_number_unsigned()) return std::nullopt;
  return index->get<std::uint64_t>();
}

GepaAsyncLaneWorkItem async_work_item_from_active(const GepaActiveEvaluation& evaluation,
                                                  std::string_view lane,
                                                  std::uint64_t parent_pool_version,
                                                  const std::optional<std::string>& partial_id) {
  GepaAsyncLaneWorkItem item;
  item.item_id = partial_id ? *partial_id : async_partial_key(evaluation);
  item.lane = std::string(lane);
  item.stage = evaluation.stage;
  item.generation = evaluation.generation;
  item.proposal_index = evaluation.proposal_index;
  item.parent_candidate_id = evaluation.parent_id ? evaluation.parent_id : evaluation.candidate_id;
  // The gap starts at 0 because both versions are the same here. `evaluate_pass` measures
  // staleness again when it takes the item, from `parent_pool_version` and the pool version of
  // that moment, so passing a newer version than the work began from would hide the gap.
  item.parent_pool_version = parent_pool_version;
  item.current_pool_version = parent_pool_version;
  item.stale_gap = 0;
  item.candidate_ids = async_evaluation_candidate_ids(evaluation);
  item.partial_id = partial_id;
  item.job_id = evaluation.planned_job_id;
  item.effect_id = evaluation.effect_id;
  if (evaluation.reservation_id) item.reservation_ids = {*evaluation.reservation_id};
  item.status = "queued";
  item.metadata = Json{{"next_row_index", evaluation.next_row_index},
                       {"row_count", evaluation.row_ids.size()},
                       {"candidate_count", evaluation.candidate_evaluations.size()}};
  return item;
}

Result<bool> queue_async_active_rollout_continuation(GepaRunState& state,
                                                     std::uint64_t parent_pool_version,
                                                     const std::optional<std::string>& own) {
  if (!state.active_evaluation) return false;
  const GepaActiveEvaluation& evaluation = *state.active_evaluation;
  const bool more = GepaActiveEvaluation::is_rollout_stage(evaluation.stage) &&
                    !async_evaluation_complete(evaluation);
  if (more) {
    // Key and item are made before the parking, which moves the evaluation out from under the
    // `evaluation` reference; after it the reference must not be read. The item carries the
    // partial's id, by which the evaluation is found again later.
    const std::string key = async_partial_key_in(state.cursor.pipeline_state, evaluation, own);
    GepaAsyncLaneWorkItem item =
        async_work_item_from_active(evaluation, "rollout", parent_pool_version, key);
    TAVRO_TRY_VOID(park_active_in_async_partial(state, key, "rollout", parent_pool_version));
    state.cursor.pipeline_state.rollout_queue.push_back(std::move(item));
  }
  // Also reached by a finished evaluation and by one of a non-rollout stage: those are dropped
  // from the slot without being stored, so a caller must have taken what it needs from them.
  state.active_evaluation.reset();
  return more;
}

Result<std::vector<Json>> rows_for_active_rollout_chunk(const GepaRunContext& context,
                                                        const GepaStepResources& resources,
                                                        const GepaActiveEvaluation& evaluation,
                                                        const RolloutRowsInFlight& in_flight,
                                                        std::vector<std::string>* row_candidate_ids) {
  static const std::set<std::string> kNone;
  const auto out_for = [&](std::string_view candidate_id) -> const std::set<std::string>& {
    auto it = in_flight.find(candidate_id);
    return it == in_flight.end() ? kNone : it->second;
  };
  // At least 1, since a configured size of 0 would give empty chunks and the evaluation would
  // never move on.
  const std::uint64_t chunk_size = std::max<std::uint64_t>(rollout_chunk_size(context.config), 1);
  std::vector<Json> chunk;
  if (evaluation.candidate_evaluations.empty()) {
    std::vector<Json> drawn;
    const auto rows = rollout_stage_rows(context.config, resources, evaluation.stage,
                                         evaluation.generation, evaluation.proposal_index, drawn);
    const std::string candidate_id = evaluation.candidate_id.value_or("");
    auto unscored = TAVRO_TRY(unscored_rollout_rows(rows, evaluation.scores,
                                                    evaluation.failed_attempts, out_for(candidate_id)));
    // Cut after the filter, so a chunk is filled from rows still open. With a chunk size of 4 and
    // 10 rows, 3 scored and 2 in flight, 5 remain and the first 4 go out. If all open rows are in
    // flight the result is empty, though the evaluation is not complete.
    if (unscored.size() > chunk_size) unscored.resize(chunk_size);
    if (row_candidate_ids) row_candidate_ids->assign(unscored.size(), candidate_id);
    return unscored;
  }
  // The budget runs on from member to member: with a budget of 5 and open rows of 3, 0 and 4, the
  // takes are 3, 0 and 2.
  std::uint64_t budget = chunk_size;
  for (const GepaActiveCandidateEvaluation& member : evaluation.candidate_evaluations) {
    if (budget == 0) break;
    std::vector<Json> drawn;
    const auto rows = rollout_stage_rows(context.config, resources, evaluation.stage,
                                         member.generation, member.proposal_index, drawn);
    auto unscored = TAVRO_TRY(unscored_rollout_rows(rows, member.scores, member.failed_attempts,
                                                    out_for(member.candidate_id)));
    // An exhausted member is passed over: the next one may still have rows.
    const std::size_t take = std::min<std::uint64_t>(budget, unscored.size());
    for (std::size_t i = 0; i < take; ++i) chunk.push_back(std::move(unscored[i]));
    if (row_candidate_ids) row_candidate_ids->insert(row_candidate_ids->end(), take, member.candidate_id);
    budget -= take;
  }
  return chunk;
}

RolloutRowsInFlight async_rows_in_flight(const GepaAsyncPipelineCursorState& pipeline,
                                         const std::string& partial_id) {
  RolloutRowsInFlight out;
  auto partial = pipeline.candidate_partials.find(partial_id);
  if (partial == pipeline.candidate_partials.end()) return out;
  for (const auto& [id, chunk] : partial->second.rollout_chunks) {
    // A row is held back only while a lease still has its job. Once the chunk is folded, or its
    // lease is gone, rows that got no score can be picked again; otherwise they would stay out for
    // ever.
    if (chunk.counts_as_folded() || !chunk.job_id || !pipeline.lane_leases.contains(*chunk.job_id))
      continue;
    const Json* owners = chunk.metadata.is_object() && chunk.metadata.contains("row_candidate_ids")
                             ? &chunk.metadata["row_candidate_ids"]
                             : nullptr;
    // The owner list is used by position, so it counts only at the same length as the row ids.
    // Failing that, rows are put down to the chunk's first candidate, or to the empty id, which is
    // also what `rows_for_active_rollout_chunk` looks up for an evaluation without a candidate id.
    const bool listed = owners && owners->is_array() && owners->size() == chunk.row_ids.size();
    for (std::size_t i = 0; i < chunk.row_ids.size(); ++i) {
      std::string owner;
      if (listed && (*owners)[i].is_string())
        owner = (*owners)[i].get<std::string>();
      else if (!chunk.candidate_ids.empty())
        owner = chunk.candidate_ids.front();
      out[owner].insert(chunk.row_ids[i]);
    }
  }
  return out;
}

Result<std::string> async_rollout_chunk_id(const GepaActiveEvaluation& evaluation,
                                           std::span<const Json> rows,
                                           std::span<const std::string> row_candidate_ids) {
  std::uint64_t first = 0;
  if (evaluation.candidate_evaluations.empty()) {
    first = next_unscored_row_index(evaluation.row_ids, evaluation.scores,
                                    evaluation.failed_attempts);
  } else {
    // `first` begins at 0, so a plain minimum would stay there; `any` lets the first member set
    // it. Members next at rows 3 and 1 give 1.
    bool any = false;
    for (const auto& member : evaluation.candidate_evaluations) {
      const std::uint64_t index =
          next_unscored_row_index(member.row_ids, member.scores, member.failed_attempts);
      first = any ? std::min(first, index) : index;
      any = true;
    }
  }
  std::vector<std::string> row_ids;
  row_ids.reserve(rows.size());
  for (const Json& row : rows) row_ids.push_back(TAVRO_TRY(row_example_id(row)));
  // Members of a group share example ids, and chunks of different members may be out at once:
  // a group's row names its member, as the group's own row ids do.
  if (!evaluation.candidate_evaluations.empty() && row_candidate_ids.size() == row_ids.size())
    for (std::size_t i = 0; i < row_ids.size(); ++i)
      row_ids[i] = row_candidate_ids[i] + ":" + row_ids[i];
  return rollout_chunk_id(evaluation.stage, evaluation.generation, evaluation.proposal_index,
                          first, async_evaluation_candidate_ids(evaluation), row_ids);
}

Result<std::string> record_async_rollout_chunk(
    std::map<std::string, GepaAsyncCandidatePartial>& partials, const std::string& partial_id,
    const GepaActiveEvaluation& evaluation, std::span<const Json> rows, const std::string& job_id,
    const std::optional<std::string>& effect_id, const std::vector<std::string>& reservation_ids,
    std::span<const std::string> row_candidate_ids) {
  const std::string chunk_id =
      TAVRO_TRY(async_rollout_chunk_id(evaluation, rows, row_candidate_ids));
  auto it = partials.find(partial_id);
  if (it == partials.end()) {
    return fail(OptimizerError::Invariant{"async rollout partial " + partial_id +
                                          " missing while recording chunk"});
  }
  GepaRolloutChunkPartial chunk;
  chunk.chunk_id = chunk_id;
  chunk.stage = evaluation.stage;
  chunk.generation = evaluation.generation;
  chunk.candidate_ids = async_evaluation_candidate_ids(evaluation);
  // Plain example ids, also for a group, unlike the prefixed ids that went into the chunk id:
  // `async_rows_in_flight` hands them out per candidate, to be matched against the member's own
  // rows.
  for (const Json& row : rows) chunk.row_ids.push_back(TAVRO_TRY(row_example_id(row)));
  if (evaluation.candidate_evaluations.empty()) {
    chunk.first_row_index = next_unscored_row_index(evaluation.row_ids, evaluation.scores,
                                                    evaluation.failed_attempts);
  } else {
    bool any = false;
    for (const auto& member : evaluation.candidate_evaluations) {
      const std::uint64_t index =
          next_unscored_row_index(member.row_ids, member.scores, member.failed_attempts);
      chunk.first_row_index = any ? std::min<std::uint64_t>(chunk.first_row_index, index) : index;
      any = true;
    }
  }
  chunk.row_count = rows.size();
  // `async_rows_in_flight` looks this id up among the lane leases, so it must be the key the job's
  // lease is stored under; otherwise the rows could be handed out twice.
  chunk.job_id = job_id;
  chunk.effect_id = effect_id;
  chunk.reservation_ids = reservation_ids;
  chunk.status = "leased";
  chunk.folded = false;
  chunk.attempt = 0;
  chunk.metadata = Json{{"chunk_size", rows.size()}};
  // A group's rows may share example ids across members: which member a row is for is kept, so
  // the rows a chunk holds out can be told apart while it is in flight.
  if (!evaluation.candidate_evaluations.empty() && row_candidate_ids.size() == rows.size())
    chunk.metadata["row_candidate_ids"] =
        std::vector<std::string>(row_candidate_ids.begin(), row_candidate_ids.end());
  it->second.rollout_chunks[chunk_id] = std::move(chunk);
  return chunk_id;
}

}  // namespace tavro_gepa
