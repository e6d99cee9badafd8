/*
 * Computes ids, selections and derived fields for the records of the pipelined modes. The queries
 * walk partials, queues and leases of the cursor state without changing it, and the id builders
 * give the same text for the same inputs. A reviewer's response is checked, normalised and turned
 * into a staleness record. The refresh runs over the same state, reusing the queries, and stores
 * its results there; it has to be called again after the partials, queues or leases change for
 * those results to match them.
 */
#include "tavro_gepa/state/async_records.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "tavro_gepa/state/pipeline_state.hpp"

#include "tavro_gepa/state/ids.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa {

namespace jobs = tavro_optimizer_platform::jobs;
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;

namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Folds a list into one text, so that the id hash gets a fixed number of parts: "a" and "b" give
// "a,b", and an empty list gives an empty text. Order counts.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

OptimizerError proposer_error(std::string text) {
  return OptimizerError::Proposer{std::move(text)};
}

}  // namespace

// Generation 7 with index 0 ends in "generation_007", and index 2 adds ":proposal_2". The padding
// is a minimum width, so generation 1234 is written in full.
std::string async_partial_id(std::string_view stage, std::uint64_t generation,
                             std::uint64_t proposal_index) {
  std::string id = fmt::format("async:{}:generation_{:03}", stage, generation);
  if (proposal_index > 0) id += fmt::format(":proposal_{}", proposal_index);
  return id;
}

// The lane stands before the job id, so sorting by lease id groups the leases by lane.
std::string async_lease_id(std::string_view lane, std::string_view job_id) {
  std::string id = "async:";
  id += lane;
  id += ':';
  id += job_id;
  return id;
}

bool work_item_pending_for_stages(const GepaAsyncLaneWorkItem& item,
                                  const std::vector<std::string>& stages) {
  return contains(stages, item.stage);
}

std::size_t remove_consumed_propose_items(std::vector<GepaAsyncLaneWorkItem>& propose_queue,
                                          std::string_view job_id,
                                          const std::optional<std::string>& partial_id) {
  // Two absent partial ids say nothing about each other; only then does the job id decide.
  auto consumed = [&](const GepaAsyncLaneWorkItem& item) {
    // With two partial ids the job ids are not compared: an item of another job but the same
    // partial is removed too.
    if (item.partial_id && partial_id) return *item.partial_id == *partial_id;
    if (!item.partial_id && !partial_id) return item.job_id && *item.job_id == job_id;
    // Only one side has a partial id, so the item stays, even when its job id matches.
    return false;
  };
  return static_cast<std::size_t>(std::erase_if(propose_queue, consumed));
}

// Any one hit is enough. The propose queue is not searched, so a proposal that is only queued
// there does not count as pending work of its stage.
bool async_stage_work_pending(const GepaAsyncPipelineCursorState& state,
                              const std::vector<std::string>& stages) {
  for (const auto& [id, partial] : state.candidate_partials)
    if (contains(stages, partial.stage)) return true;
  for (const auto* queue : {&state.rollout_queue, &state.evaluate_queue})
    for (const auto& item : *queue)
      if (work_item_pending_for_stages(item, stages)) return true;
  for (const auto& [key, lease] : state.lane_leases)
    if (contains(stages, lease.stage)) return true;
  return false;
}

bool async_rollout_chunks_folded(const GepaAsyncPipelineCursorState& state) {
  for (const auto& [id, partial] : state.candidate_partials)
    for (const auto& [chunk_id, chunk] : partial.rollout_chunks)
      if (!chunk.counts_as_folded()) return false;
  return true;
}

// Counts leases of the lane whatever their status, including those waiting for a retry.
std::size_t rollout_lease_count(const GepaAsyncPipelineCursorState& state) {
  return static_cast<std::size_t>(std::count_if(
      state.lane_leases.begin(), state.lane_leases.end(),
      [](const auto& entry) { return entry.second.lane == "rollout"; }));
}

// A lease without a job id never matches, not even for an empty job_id.
bool job_has_lane_lease(const GepaAsyncPipelineCursorState& state, std::string_view job_id) {
  return std::any_of(state.lane_leases.begin(), state.lane_leases.end(), [&](const auto& entry) {
    return entry.second.job_id && *entry.second.job_id == job_id;
  });
}

// Follows the order of the lease map and skips leases without a job id, so the list can be shorter
// than the map.
std::vector<std::string> pending_job_ids(const GepaAsyncPipelineCursorState& state) {
  std::vector<std::string> out;
  for (const auto& [key, lease] : state.lane_leases)
    if (lease.job_id) out.push_back(*lease.job_id);
  return out;
}

std::vector<std::string> pending_effect_ids(const GepaAsyncPipelineCursorState& state) {
  std::vector<std::string> out;
  for (const auto& [key, lease] : state.lane_leases)
    if (lease.effect_id) out.push_back(*lease.effect_id);
  return out;
}

// The pointers refer to entries of state.lane_leases, not to copies; erasing a lease leaves its
// pointer dangling.
std::vector<const GepaAsyncLaneLease*> leases_in_lease_id_order(
    const GepaAsyncPipelineCursorState& state) {
  std::vector<const GepaAsyncLaneLease*> out;
  for (const auto& [key, lease] : state.lane_leases) out.push_back(&lease);
  // std::string compares as unsigned bytes through char_traits<char>::compare.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto* a, const auto* b) { return a->lease_id < b->lease_id; });
  return out;
}

Result<std::optional<RestoredUnclaimableLease>> find_restored_unclaimable_lease(
    tavro_optimizer_platform::workspace::WorkspaceStore& store, std::string_view run_id,
    const GepaAsyncPipelineCursorState& state) {
  for (const auto* lease : leases_in_lease_id_order(state)) {
    if (!lease->job_id) continue;
    // A failed load ends the search at once, so leases later in the order are not examined.
    auto job = TAVRO_TRY(store.optimizer_job(run_id, *lease->job_id));
    switch (job.status) {
      case jobs::OptimizerJobStatus::Leased:
      case jobs::OptimizerJobStatus::Running:
      case jobs::OptimizerJobStatus::Annotating:
      case jobs::OptimizerJobStatus::Verifying:
        // The lease is copied, so the result does not depend on the state afterwards. With
        // "async:propose:j9" and "async:rollout:j1" both held, j9 is returned, because "propose"
        // sorts before "rollout".
        return RestoredUnclaimableLease{*lease, std::move(job)};
      default:
        break;
    }
  }
  return std::nullopt;
}

std::string rollout_chunk_id(std::string_view stage, std::uint64_t generation,
                             std::uint64_t proposal_index, std::uint64_t first_row_index,
                             const std::vector<std::string>& candidate_ids,
                             const std::vector<std::string>& row_ids) {
  // Each list takes one slot, and the order of its ids matters: the same rows listed differently
  // are different hash input.
  const std::vector<std::string> parts{std::string(stage),         std::to_string(generation),
                                       std::to_string(proposal_index),
                                       std::to_string(first_row_index), join(candidate_ids),
                                       join(row_ids)};
  return stable_gepa_id("gepa_chunk", parts);
}

// Progress is part of the hash input, so releases of one partial after 3 of 10 and after 5 of 10
// rows are told apart.
std::string speculative_release_id(std::string_view source_partial_id,
                                   std::uint64_t completed_rows, std::uint64_t total_rows) {
  const std::vector<std::string> parts{std::string(source_partial_id),
                                       std::to_string(completed_rows),
                                       std::to_string(total_rows)};
  return stable_gepa_id("gepa_spec", parts);
}

std::string speculative_evaluate_partial_id(std::string_view source_partial_id,
                                            std::string_view release_id) {
  std::string id(source_partial_id);
  id += ":speculative:";
  id += release_id;
  return id;
}

// Compares exactly, so the caller must trim and lower-case first: "drop" becomes "discard", while
// "Drop" gives none.
std::optional<std::string> map_staleness_verdict(std::string_view normalised) {
  if (normalised == "accept" || normalised == "accept_as_is") return "accept";
  if (normalised == "discard" || normalised == "drop") return "discard";
  if (normalised == "patch" || normalised == "repair") return "patch";
  return std::nullopt;
}

Result<GepaStalenessReviewRecord> staleness_review_from_response(
    const GepaAsyncLaneWorkItem& item, std::uint64_t current_pool_version,
    const Json& response) {
  // The order of the tests matters: the key is looked up only in an object, and read only once it
  // is known to exist.
  if (!response.is_object() || !response.contains("verdict") ||
      !response["verdict"].is_object())
    return fail(proposer_error("reflective staleness reviewer response missing verdict"));
  const Json& document = response["verdict"];

  // A verdict of another type is not rescued by `decision`; it is missing.
  const Json* text = nullptr;
  if (document.contains("verdict")) {
    if (document["verdict"].is_string()) text = &document["verdict"];
  } else if (document.contains("decision") && document["decision"].is_string()) {
    text = &document["decision"];
  }
  if (text == nullptr)
    return fail(proposer_error(
        "reflective staleness reviewer verdict document missing verdict (a string under "
        "\"verdict\" or \"decision\")"));

  // For example, " Drop " becomes "drop" here and is then stored as "discard".
  const std::string normalised = tavro_optimizer_platform::ascii_lower(
      tavro_optimizer_platform::trim_white_space(text->get_ref<const std::string&>()));
  auto verdict = map_staleness_verdict(normalised);
  if (!verdict)
    return fail(proposer_error("reflective staleness reviewer returned unsupported verdict " +
                               tavro_optimizer_platform::quoted_value(normalised)));

  GepaStalenessReviewRecord review;
  review.item_id = item.item_id;
  review.stage = item.stage;
  review.generation = item.generation;
  review.candidate_ids = item.candidate_ids;
  review.verdict = *verdict;
  review.parent_pool_version = item.parent_pool_version;
  review.current_pool_version = current_pool_version;
  // The versions are unsigned, so the comparison must come before the subtraction: 5 against 3
  // gives 2, but 3 against 5 would wrap to a huge number and gives 0 instead.
  review.stale_gap = current_pool_version > item.parent_pool_version
                         ? current_pool_version - item.parent_pool_version
                         : 0;
  // A missing or non-string reason does not fail the review. The substitute text also goes into
  // the derived review id below.
  review.reason = document.contains("reason") && document["reason"].is_string()
                      ? document["reason"].get<std::string>()
                      : std::string("reflective reviewer did not provide a reason");
  if (document.contains("review_id") && document["review_id"].is_string()) {
    review.review_id = document["review_id"].get<std::string>();
  } else {
    // The item and pool versions keep two reviews of different items with one reason apart.
    const std::vector<std::string> parts{review.item_id,
                                         std::to_string(review.parent_pool_version),
                                         std::to_string(review.current_pool_version),
                                         review.reason, normalised};
    // Hashes the reviewer's normalised word, not the mapped verdict, so "drop" and "discard" are
    // different input although both are stored as "discard".
    review.review_id = stable_gepa_id("gepa_review", parts);
  }
  // Read from the outer response, not from the verdict document; the field stays empty when
  // absent.
  if (response.contains("workspace") && response["workspace"].is_string())
    review.reviewer_workspace = response["workspace"].get<std::string>();
  return review;
}

void refresh_async_pipeline_cursor_state(GepaAsyncPipelineCursorState& state,
                                         const AsyncRefreshInputs& inputs) {
  // Recounted from the candidates on each refresh, not incremented, so repeating a refresh with
  // the same inputs gives the same version. A seed needs both reward and scores but no particular
  // status; other candidates also need one of the two statuses.
  state.pool_version = static_cast<std::uint64_t>(std::count_if(
      inputs.candidates.begin(), inputs.candidates.end(), [](const AsyncRefreshCandidate& c) {
        return c.has_train_reward && c.has_train_scores &&
               (c.source == "seed" || c.status == "full_train_evaluated" ||
                c.status == "accepted");
      }));

  // A set, because one candidate can appear in a partial, a queue item and a lease at once.
  // Partial {a, b}, item {b, c} and lease {c} give 3, not 5.
  std::set<std::string> in_flight;
  for (const auto& [id, partial] : state.candidate_partials)
    in_flight.insert(partial.candidate_ids.begin(), partial.candidate_ids.end());
  for (const auto* queue : {&state.rollout_queue, &state.evaluate_queue})
    for (const auto& item : *queue) in_flight.insert(item.candidate_ids.begin(), item.candidate_ids.end());
  for (const auto& [key, lease] : state.lane_leases) {
    // Leases name their candidates only inside free-form metadata. Since a refresh cannot fail,
    // metadata of another shape is passed over.
    if (!lease.metadata.is_object()) continue;
    auto it = lease.metadata.find("candidate_ids");
    if (it == lease.metadata.end() || !it->is_array()) continue;
    for (const auto& id : *it)
      if (id.is_string()) in_flight.insert(id.get<std::string>());
  }
  state.in_flight_candidate_count = in_flight.size();
  // Both id lists must be rebuilt before the readiness object, which tests them for emptiness.
  state.pending_job_ids = pending_job_ids(state);
  state.pending_effect_ids = pending_effect_ids(state);

  const bool retry_scheduled =
      std::any_of(state.lane_leases.begin(), state.lane_leases.end(),
                  [](const auto& entry) { return entry.second.status == "retry_scheduled"; });
  // Built from scratch, so no key of an earlier refresh survives.
  Json readiness = Json::object();
  readiness["phase"] = inputs.phase;
  readiness["phase_terminal"] =
      inputs.phase == "completed" || inputs.phase == "failed" || inputs.phase == "cancelled";
  readiness["stopper_satisfied"] = inputs.stopper_satisfied;
  readiness["rollout_chunks_folded"] = async_rollout_chunks_folded(state);
  readiness["retry_scheduled"] = retry_scheduled;
  readiness["pending_jobs_empty"] = state.pending_job_ids.empty();
  readiness["pending_effects_empty"] = state.pending_effect_ids.empty();
  // Stricter than the two pending flags above: a lease with neither job nor effect id leaves those
  // true but makes this one false.
  readiness["leases_empty"] = state.lane_leases.empty();
  readiness["propose_queue_empty"] = state.propose_queue.empty();
  readiness["rollout_queue_empty"] = state.rollout_queue.empty();
  readiness["evaluate_queue_empty"] = state.evaluate_queue.empty();
  // The proposal queue and the active evaluation are reported by the caller, so these two flags
  // are only as current as the inputs.
  readiness["proposal_queue_empty"] = inputs.proposal_queue_empty;
  readiness["active_evaluation_empty"] = inputs.active_evaluation_empty;
  readiness["max_in_flight_candidates"] = inputs.max_in_flight_candidates;
  readiness["adaptive_rollout_concurrency"] = inputs.adaptive_rollout_snapshot;
  readiness["adaptive_stage_workers"] = inputs.adaptive_stage_workers_snapshot;
  // This and the next entry are counts of records, not flags.
  readiness["speculative_releases"] = state.speculative_releases.size();
  readiness["staleness_reviews"] = state.staleness_reviews.size();
  state.terminal_readiness = std::move(readiness);
}

}  // namespace tavro_gepa
