// Records of the pipelined modes kept inside the run cursor: lane work items, lane leases,
// candidate partials with their rollout chunks, speculative releases, staleness reviews and the
// selection rules the engine applies to them.
//
// Invariants (the engine keeps them; these functions never break them):
//   1. A lease's map key, its `job_id` and the tail of its `lease_id` are one job id.
//   2. A partial's map key is its `partial_id`; a chunk's map key is its `chunk_id`.
//   3. `refresh_async_pipeline_cursor_state` changes only the five computed fields.
// Everything here is plain data: no I/O except `find_restored_unclaimable_lease`, which reads
// the workspace store and changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/run_state/jobs.hpp"

namespace tavro_optimizer_platform::workspace {
class WorkspaceStore;
}

namespace tavro_gepa {

using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::JsonObject;
using tavro_optimizer_platform::Result;
namespace record = tavro_optimizer_platform::record;

// "async:" + stage word + ":generation_" + the generation with at least three digits. A
// proposal index above 0 adds ":proposal_" and the index, so two evaluations of one stage in
// one generation keep apart; index 0 gives the plain form.
std::string async_partial_id(std::string_view stage, std::uint64_t generation,
                             std::uint64_t proposal_index = 0);
// "async:" + lane + ":" + job id.
std::string async_lease_id(std::string_view lane, std::string_view job_id);

// A map of the cursor read entry by entry; null reads as empty, and a key given twice is refused
// ("duplicate field") rather than letting the later entry hide the earlier one.
template <typename T>
record::Decoded<void> read_unique_map(record::Source& s, std::map<std::string, T>& out) {
  if (TAVRO_TRY(s.peek()) == record::Kind::Null) {
    out.clear();
    return s.skip();
  }
  if (TAVRO_TRY(s.peek()) != record::Kind::Object)
    return std::unexpected(record::invalid_type_here(s, "a map"));
  TAVRO_TRY_VOID(s.enter_object());
  out.clear();
  for (;;) {
    std::optional<std::string> key = TAVRO_TRY(s.next_key());
    if (!key) return {};
    if (out.contains(*key)) return std::unexpected(s.key_error(record::duplicate_field(*key)));
    T item{};
    TAVRO_TRY_VOID(record::detail::under_key(record::Codec<T>::read(s, item), *key));
    out.emplace(std::move(*key), std::move(item));
  }
}

struct GepaAsyncLaneWorkItem {
  std::string item_id;
  std::string lane;
  std::string stage;
  std::uint64_t generation = 0;
  std::uint64_t proposal_index = 0;
  std::optional<std::string> parent_candidate_id;
  std::uint64_t parent_pool_version = 0;
  std::optional<std::uint64_t> current_pool_version;
  std::optional<std::uint64_t> stale_gap;
  std::vector<std::string> candidate_ids;
  std::optional<std::string> partial_id;
  std::optional<std::string> job_id;
  std::optional<std::string> effect_id;
  std::vector<std::string> reservation_ids;
  std::string status;
  Json metadata;

  bool operator==(const GepaAsyncLaneWorkItem&) const = default;
  TAVRO_RECORD(GepaAsyncLaneWorkItem, item_id, lane, stage, generation, proposal_index,
               parent_candidate_id, parent_pool_version, current_pool_version, stale_gap,
               candidate_ids, partial_id, job_id, effect_id, reservation_ids, status, metadata)
};

struct GepaAsyncLaneLease {
  std::string lease_id;
  std::string lane;
  std::string stage;
  std::uint64_t generation = 0;
  std::uint64_t parent_pool_version = 0;
  std::optional<std::string> partial_id;
  std::optional<std::string> job_id;
  std::optional<std::string> effect_id;
  std::vector<std::string> reservation_ids;
  std::string status;
  Json metadata;

  bool operator==(const GepaAsyncLaneLease&) const = default;
  TAVRO_RECORD(GepaAsyncLaneLease, lease_id, lane, stage, generation, parent_pool_version,
               partial_id, job_id, effect_id, reservation_ids, status, metadata)
};

struct GepaRolloutChunkPartial {
  std::string chunk_id;
  std::string stage;
  std::uint64_t generation = 0;
  std::vector<std::string> candidate_ids;
  std::vector<std::string> row_ids;
  std::uint64_t first_row_index = 0;
  std::uint64_t row_count = 0;
  std::optional<std::string> job_id;
  std::optional<std::string> effect_id;
  std::vector<std::string> reservation_ids;
  std::string status;
  bool folded = false;
  std::uint32_t attempt = 0;
  Json metadata;

  // Folded by either mark: `folded` true or `status` exactly "folded".
  bool counts_as_folded() const { return folded || status == "folded"; }

  bool operator==(const GepaRolloutChunkPartial&) const = default;
  TAVRO_RECORD(GepaRolloutChunkPartial, chunk_id, stage, generation, candidate_ids, row_ids,
               first_row_index, row_count, job_id, effect_id, reservation_ids, status, folded,
               attempt, metadata)
};

struct GepaAsyncCandidatePartial {
  std::string partial_id;
  std::string lane;
  std::string stage;
  std::uint64_t generation = 0;
  std::uint64_t parent_pool_version = 0;
  std::optional<std::string> parent_candidate_id;
  std::vector<std::string> candidate_ids;
  std::optional<Json> active_evaluation;
  Json proposal_queue;
  std::map<std::string, GepaRolloutChunkPartial> rollout_chunks;
  Json metadata;

  bool operator==(const GepaAsyncCandidatePartial&) const = default;
  TAVRO_RECORD(GepaAsyncCandidatePartial, partial_id, lane, stage, generation,
               parent_pool_version, parent_candidate_id, candidate_ids,
               active_evaluation, proposal_queue,
               TAVRO_FIELD(rollout_chunks).read_with(read_unique_map<GepaRolloutChunkPartial>), metadata)
};

struct GepaSpeculativeReleaseRecord {
  std::string release_id;
  std::string source_partial_id;
  std::string evaluate_partial_id;
  std::string stage;
  std::uint64_t generation = 0;
  std::vector<std::string> candidate_ids;
  std::uint64_t completed_rows = 0;
  std::uint64_t total_rows = 0;
  double alpha = 0.0;

  bool operator==(const GepaSpeculativeReleaseRecord&) const = default;
  TAVRO_RECORD(GepaSpeculativeReleaseRecord, release_id, source_partial_id, evaluate_partial_id,
               stage, generation, candidate_ids, completed_rows, total_rows, alpha)
};

struct GepaStalenessReviewRecord {
  std::string review_id;
  std::string item_id;
  std::string stage;
  std::uint64_t generation = 0;
  std::vector<std::string> candidate_ids;
  std::string verdict;
  std::string reason;
  std::uint64_t stale_gap = 0;
  std::uint64_t parent_pool_version = 0;
  std::uint64_t current_pool_version = 0;
  std::optional<std::string> reviewer_workspace;

  bool operator==(const GepaStalenessReviewRecord&) const = default;
  TAVRO_RECORD(GepaStalenessReviewRecord, review_id, item_id, stage, generation, candidate_ids,
               verdict, reason, stale_gap, parent_pool_version, current_pool_version,
               reviewer_workspace)
};

// Defined with the run cursor (state/pipeline_state.hpp), which holds these records.
struct GepaAsyncPipelineCursorState;

// ---- rules over items, leases and partials ----

// True when the item's stage is one of `stages`, byte for byte.
bool work_item_pending_for_stages(const GepaAsyncLaneWorkItem& item,
                                  const std::vector<std::string>& stages);
// Removes from `propose_queue` the items of a consumed lease: those whose partial id equals
// the lease's when both have one, and those with the lease's job id when neither has a partial
// id. Returns how many were removed; the others keep their order.
std::size_t remove_consumed_propose_items(std::vector<GepaAsyncLaneWorkItem>& propose_queue,
                                          std::string_view job_id,
                                          const std::optional<std::string>& partial_id);
// Partials, then rollout and evaluate items, then leases, of one of `stages`.
bool async_stage_work_pending(const GepaAsyncPipelineCursorState& state,
                              const std::vector<std::string>& stages);
// Every chunk of every partial counts as folded (true when there are none).
bool async_rollout_chunks_folded(const GepaAsyncPipelineCursorState& state);

std::size_t rollout_lease_count(const GepaAsyncPipelineCursorState& state);
bool job_has_lane_lease(const GepaAsyncPipelineCursorState& state, std::string_view job_id);
std::vector<std::string> pending_job_ids(const GepaAsyncPipelineCursorState& state);
std::vector<std::string> pending_effect_ids(const GepaAsyncPipelineCursorState& state);
// The leases sorted (stably, by unsigned bytes) by `lease_id`: all "propose" before "rollout".
std::vector<const GepaAsyncLaneLease*> leases_in_lease_id_order(
    const GepaAsyncPipelineCursorState& state);

// A lease whose job a previous process left held ("leased", "running", "annotating" or
// "verifying"), with that job.
struct RestoredUnclaimableLease {
  GepaAsyncLaneLease lease;
  tavro_optimizer_platform::jobs::OptimizerJob job;
};
// Walks the leases with a job id in lease-id order, loading each job from `store`, and returns
// the first held one, or none. A load error is returned as it is. Reads only.
Result<std::optional<RestoredUnclaimableLease>> find_restored_unclaimable_lease(
    tavro_optimizer_platform::workspace::WorkspaceStore& store, std::string_view run_id,
    const GepaAsyncPipelineCursorState& state);

// ---- ids ----

// "gepa_chunk_" + 16 hex digits over stage, generation, proposal index, first row index, the
// candidate ids joined by "," and the row ids joined by ",".
std::string rollout_chunk_id(std::string_view stage, std::uint64_t generation,
                             std::uint64_t proposal_index, std::uint64_t first_row_index,
                             const std::vector<std::string>& candidate_ids,
                             const std::vector<std::string>& row_ids);
// "gepa_spec_" + 16 hex digits over the source partial id, completed and total rows.
std::string speculative_release_id(std::string_view source_partial_id,
                                   std::uint64_t completed_rows, std::uint64_t total_rows);
// The source partial id + ":speculative:" + the release id.
std::string speculative_evaluate_partial_id(std::string_view source_partial_id,
                                            std::string_view release_id);

// ---- staleness reviews ----

// The reviewer's text after trimming and lower-casing, mapped to "accept", "discard" or
// "patch"; none for any other text.
std::optional<std::string> map_staleness_verdict(std::string_view normalised);

// Builds the review record of `item` from the reviewer's response. Fails (proposer error) when
// the response has no `verdict` document, when the document holds no string `verdict` (or,
// without that key, `decision`) — the message names the missing key — and on an unsupported
// verdict text. `current_pool_version` must exceed the item's `parent_pool_version`.
Result<GepaStalenessReviewRecord> staleness_review_from_response(
    const GepaAsyncLaneWorkItem& item, std::uint64_t current_pool_version,
    const Json& response);

// ---- refresh ----

// What a refresh reads besides the state itself.
struct AsyncRefreshCandidate {
  bool has_train_reward = false;
  bool has_train_scores = false;
  std::string source;
  std::string status;
};
struct AsyncRefreshInputs {
  std::vector<AsyncRefreshCandidate> candidates;
  std::string phase;
  bool stopper_satisfied = false;
  bool proposal_queue_empty = true;
  bool active_evaluation_empty = true;
  std::uint64_t max_in_flight_candidates = 0;
  Json adaptive_rollout_snapshot;
  Json adaptive_stage_workers_snapshot;
};
// Recomputes pool_version, in_flight_candidate_count, the pending id lists and
// terminal_readiness; leaves every other field as it was. Does not fail.
void refresh_async_pipeline_cursor_state(GepaAsyncPipelineCursorState& state,
                                         const AsyncRefreshInputs& inputs);

}  // namespace tavro_gepa
