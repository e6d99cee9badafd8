// An evaluation in progress parked between engine steps: its candidate partial in the cursor's
// pipeline state (a JSON snapshot of the evaluation plus the rollout chunks started for it),
// the lane work items made from it, and the chunks of rows its rollout jobs cover.
//
// Nothing here persists; callers persist the run state once their step is done.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/state/async_records.hpp"
#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/run/step_resources.hpp"

namespace tavro_gepa {

// The partial id of an evaluation: its stage, generation and proposal index.
std::string async_partial_key(const GepaActiveEvaluation& evaluation);

// The partial id under which the pipeline parks `evaluation`: `own` when that partial holds the
// same stage and candidates (the evaluation goes on where it was parked); else its key while no
// partial of other candidates holds that id, else the key with the first ":group_N" (N from 2)
// that is free or already the evaluation's. Speculative completion lets two groups of one stage
// and generation be in flight at once; sharing an id, the later would overwrite the earlier.
std::string async_partial_key_in(const GepaAsyncPipelineCursorState& pipeline,
                                 const GepaActiveEvaluation& evaluation,
                                 const std::optional<std::string>& own = std::nullopt);

// Its members' candidate ids, or its own candidate id.
std::vector<std::string> async_evaluation_candidate_ids(const GepaActiveEvaluation& evaluation);

// Whether every planned row is scored or failed. A single evaluation needs at least one row; a
// group member without planned rows counts as done, so a group never waits on it.
bool async_evaluation_complete(const GepaActiveEvaluation& evaluation);

// Writes (or replaces) the partial `partial_id` from the run state's active evaluation, keeping
// the chunks and merging the metadata of the partial stored under that id before. The
// evaluation is kept typed in the run state; the partial's JSON gets it at the next save
// (`write_kept_partial_evaluations`). Fails with an invariant error without an active
// evaluation.
Result<void> upsert_async_partial_from_active(GepaRunState& state, const std::string& partial_id,
                                              std::string_view lane,
                                              std::uint64_t parent_pool_version);

// The same, moving the active evaluation into the partial: it is cleared.
Result<void> park_active_in_async_partial(GepaRunState& state, const std::string& partial_id,
                                          std::string_view lane,
                                          std::uint64_t parent_pool_version);

// Makes the partial's evaluation the active one: its kept typed form, else its snapshot. No id
// or no such partial changes nothing, a partial without either clears it, an unreadable
// snapshot is a JSON error.
Result<void> restore_async_partial_as_active(GepaRunState& state,
                                             const std::optional<std::string>& partial_id);

// The same, but a kept evaluation is moved out instead of copied, for a caller that parks it
// again in the same step: until then the kept one is empty, so this is done only while the
// step's persists are deferred (no save can read it), and otherwise it is copied. Returns
// whether it was moved.
Result<bool> borrow_async_partial_as_active(GepaRunState& state,
                                            const std::optional<std::string>& partial_id);

// The proposal index of the evaluation parked in the partial, if it holds one.
std::optional<std::uint64_t> async_partial_proposal_index(const GepaRunState& state,
                                                         const std::string& partial_id);

GepaAsyncLaneWorkItem async_work_item_from_active(const GepaActiveEvaluation& evaluation,
                                                  std::string_view lane,
                                                  std::uint64_t parent_pool_version,
                                                  const std::optional<std::string>& partial_id);

// Parks an unfinished rollout evaluation in its partial (`async_partial_key_in`, with `own` the
// partial it was taken from) and queues it on the rollout lane; whether it did. The active
// evaluation is cleared in every case but an error.
Result<bool> queue_async_active_rollout_continuation(
    GepaRunState& state, std::uint64_t parent_pool_version,
    const std::optional<std::string>& own = std::nullopt);

// The rows of the evaluation's next chunk: a single evaluation's first unscored rows, a group's
// members' first unscored rows sharing one chunk budget, exhausted members passed over. Rows in
// `in_flight` are passed over as if scored; `row_candidate_ids`, when given, receives the
// candidate id of each row.
Result<std::vector<Json>> rows_for_active_rollout_chunk(
    const GepaRunContext& context, const GepaStepResources& resources,
    const GepaActiveEvaluation& evaluation, const RolloutRowsInFlight& in_flight = {},
    std::vector<std::string>* row_candidate_ids = nullptr);

// The rows of the partial's chunks that are not folded yet and whose job a lane lease still
// holds, by candidate id.
RolloutRowsInFlight async_rows_in_flight(const GepaAsyncPipelineCursorState& pipeline,
                                         const std::string& partial_id);

// The chunk's stable id; fails when a row has no example id. A group's rows, given the
// candidate of each (`row_candidate_ids`), enter it as "candidate:example".
Result<std::string> async_rollout_chunk_id(const GepaActiveEvaluation& evaluation,
                                           std::span<const Json> rows,
                                           std::span<const std::string> row_candidate_ids = {});

// Records the chunk in the partial and returns its id; a missing partial is an invariant error.
Result<std::string> record_async_rollout_chunk(
    std::map<std::string, GepaAsyncCandidatePartial>& partials, const std::string& partial_id,
    const GepaActiveEvaluation& evaluation, std::span<const Json> rows, const std::string& job_id,
    const std::optional<std::string>& effect_id, const std::vector<std::string>& reservation_ids,
    std::span<const std::string> row_candidate_ids = {});

}  // namespace tavro_gepa
