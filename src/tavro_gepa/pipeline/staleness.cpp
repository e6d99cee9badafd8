/*
 * Carries out the answer for an evaluate item whose candidates were made against an older pool:
 * note the acceptance, discard the work, or replace it with a patched candidate. The stale gap and
 * current pool version come in as a finished decision; where a reviewer is consulted, its answer
 * is parsed into a review that the accept and patch paths then use. All paths work on the
 * candidate records and save a snapshot of each record they change. Discarding and patching also
 * drop the item's partial and leave the active evaluation empty, while the reviewer runs with
 * group writes suspended, which must be resumed before its answer is looked at.
 */
#include "tavro_gepa/pipeline/staleness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tavro_gepa/pipeline/candidate_partials.hpp"
#include "tavro_gepa/pipeline/lane_queries.hpp"
#include "tavro_gepa/generation/proposer_waiting.hpp"
#include "tavro_gepa/state/async_records.hpp"
#include "tavro_gepa/run/container_inputs.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/state/ids.hpp"
#include "tavro_gepa/runtime/rollout_rows.hpp"
#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/stages/evaluation_bookkeeping.hpp"
#include "tavro_gepa/stages/stage_finishers.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace {
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::OptimizerError;

std::string_view verdict_name(StalenessVerdict verdict) {
  switch (verdict) {
    case StalenessVerdict::Accept: return "accept";
    case StalenessVerdict::Discard: return "discard";
    case StalenessVerdict::Patch: return "patch";
  }
  // Reached only by a value outside the listed verdicts, which then reads as an acceptance.
  return "accept";
}

const CandidateRecord* find_record(const CandidateList& registry, std::string_view id) {
  auto it = std::find_if(registry.begin(), registry.end(),
                         [&](const CandidateRecord& record) { return record.candidate_id == id; });
  return it == registry.end() ? nullptr : &*it;
}

// Mutable access is requested only for the record that matched. Callers that just read go through
// std::as_const to pick the other overload.
CandidateRecord* find_record(CandidateList& registry, std::string_view id) {
  for (std::size_t i = 0; i < registry.size(); ++i)
    if (registry[i].candidate_id == id) return &registry.mutable_at(i);
  return nullptr;
}

// Null covers both a run without a best id and a best id that no record carries, so callers have
// to test the result.
const CandidateRecord* current_best(const GepaRunState& state) {
  if (!state.cursor.best_candidate_id) return nullptr;
  for (const auto& record : state.candidates)
    if (record.candidate_id == *state.cursor.best_candidate_id) return &record;
  return nullptr;
}

// A train reward alone is not enough: the scores must be there too, and the record must be the
// seed or have one of the two statuses. A candidate rejected on full train or discarded as stale
// is therefore left out even with a reward.
bool counts_for_pool(const CandidateRecord& record) {
  return record.train_reward && !record.train_scores.empty() &&
         (record.source == "seed" || record.status == "full_train_evaluated" ||
          record.status == "accepted");
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

OptimizerError proposer_error(std::string text) { return OptimizerError::Proposer{std::move(text)}; }
}  // namespace

// Writes the same acceptance note to each of the item's candidates. When a review exists its
// reason replaces the decision's own, and the review fields are null otherwise.
Result<void> attach_staleness_acceptance_metadata(GepaRunContext& context,
                                                  CandidateList& registry,
                                                  const GepaAsyncLaneWorkItem& item,
                                                  const GepaStaleItemDecision& disposition,
                                                  const ReflectiveStalenessReview* review) {
  // An item that was not stale and not reviewed needs no trace, so its records stay untouched and
  // no snapshot is written.
  if (!review && disposition.stale_gap == 0) return {};
  const Json metadata{
      {"disposition", "accept"},
      {"reason", review ? review->reason : disposition.reason},
      {"stale_gap", disposition.stale_gap},
      {"parent_pool_version", item.parent_pool_version},
      {"current_pool_version", disposition.current_pool_version},
      {"stage", item.stage},
      {"item_id", item.item_id},
      {"review_id", review ? Json(review->review_id) : Json(nullptr)},
      {"reviewer_workspace", review ? optional_text(review->reviewer_workspace) : Json(nullptr)}};
  for (const std::string& id : item.candidate_ids) {
    CandidateRecord* record = find_record(registry, id);
    if (!record) continue;
    // The note sits under one key, so a later verdict on the same candidate replaces the earlier
    // one.
    record->acceptance_metadata["staleness"] = metadata;
    TAVRO_TRY_VOID(persist_candidate_snapshot(context.workspace, context.run_id(), *record));
  }
  // Only a reviewed acceptance is announced; one without a review shows just in the candidates'
  // metadata.
  if (review) {
    TAVRO_TRY_VOID(context.events.emit(
        "pipeline.stale_item.reviewed", "Stale pipeline item accepted by reviewer",
        Json{{"review_id", review->review_id}, {"item_id", item.item_id}, {"verdict", "accept"},
             {"reason", review->reason}, {"candidate_ids", item.candidate_ids},
             {"stale_gap", disposition.stale_gap},
             {"workspace", optional_text(review->reviewer_workspace)}}));
  }
  return {};
}

// Empties the active evaluation, marks the candidates that may still be discarded, drops the
// item's partial and reports it. The queue is not touched here.
Result<void> discard_stale_evaluate_item(GepaRunContext& context, GepaRunState& state,
                                         const GepaAsyncLaneWorkItem& item,
                                         const GepaStaleItemDecision& disposition) {
  // Moving from an optional leaves it engaged, so the reset that follows is what really empties
  // the active evaluation.
  std::optional<GepaActiveEvaluation> evaluation = std::move(state.active_evaluation);
  state.active_evaluation.reset();
  std::vector<std::string> ids;
  // The evaluation's own candidates take precedence; the item's list is used when there is no
  // evaluation or it names none.
  if (evaluation) ids = async_evaluation_candidate_ids(*evaluation);
  if (ids.empty()) ids = item.candidate_ids;
  const Json metadata{{"disposition", "discard"},
                      {"reason", disposition.reason},
                      {"stale_gap", disposition.stale_gap},
                      {"parent_pool_version", item.parent_pool_version},
                      {"current_pool_version", disposition.current_pool_version},
                      {"stage", item.stage},
                      {"item_id", item.item_id}};
  for (const std::string& id : ids) {
    CandidateRecord* record = find_record(state.candidates, id);
    if (!record) continue;
    // Candidates that already have a full-train outcome keep it. If an item holds c1 as accepted
    // and c2 as registered, only c2 becomes discarded_stale.
    if (record->status == "full_train_evaluated" || record->status == "rejected_full_train" ||
        record->status == "accepted")
      continue;
    record->status = "discarded_stale";
    record->acceptance_metadata["staleness"] = metadata;
    TAVRO_TRY_VOID(persist_candidate_snapshot(context.workspace, context.run_id(), *record));
  }
  // The partial goes with the item, otherwise it would stay in the map holding work that has been
  // given up.
  if (item.partial_id) state.cursor.pipeline_state.candidate_partials.erase(*item.partial_id);
  const auto& pipeline_config = context.config.gepa.pipeline;
  // The event lists the ids that were considered, including those left alone above. A config
  // without a mode is reported as the serial mode.
  return context.events.emit(
      "pipeline.stale_item.discarded", "Stale pipeline item discarded",
      Json{{"item_id", item.item_id},
           {"partial_id", optional_text(item.partial_id)},
           {"stage", item.stage},
           {"generation", item.generation},
           {"candidate_ids", ids},
           {"parent_pool_version", item.parent_pool_version},
           {"current_pool_version", disposition.current_pool_version},
           {"stale_gap", disposition.stale_gap},
           {"reason", disposition.reason},
           {"policy", std::string(tavro_optimizer_platform::staleness_policy_name(
                          pipeline_config.staleness_policy))},
           {"mode", std::string(tavro_optimizer_platform::pipeline_mode_name(
                        pipeline_config.mode.value_or(
                            tavro_optimizer_platform::GepaPipelineMode::SyncSerial)))}});
}

// Gives the reviewer the current frontier together with the latest pool entries, as many as the
// item has fallen behind.
Json reflective_pool_summary(const GepaRunState& state, const GepaStaleItemDecision& disposition) {
  Json frontier = Json::array();
  for (const auto& member : frontier_members(state.candidates))
    frontier.push_back(record::to_json(member));
  Json recent = Json::array();
  // At least one entry is wanted, so a gap of 0 still shows the newest one.
  const std::uint64_t wanted = std::max<std::uint64_t>(disposition.stale_gap, 1);
  // Walks from the end of the list and passes over records that do not count. With a gap of 2 and
  // the records A (accepted), B (rejected), C (accepted), D (registered), the result is C, then A.
  // It is shorter when the list runs out first.
  for (auto it = state.candidates.rbegin(); it != state.candidates.rend() && recent.size() < wanted;
       ++it) {
    if (counts_for_pool(*it)) recent.push_back(record::to_json(*it));
  }
  return Json{{"current_pool_version", disposition.current_pool_version},
              {"stale_gap", disposition.stale_gap},
              {"best_candidate_id", optional_text(state.cursor.best_candidate_id)},
              {"frontier", std::move(frontier)},
              {"recent_pool_items", std::move(recent)}};
}

// The shared record parser runs first and its errors end the call. What is added here is the
// patched payload, which the review record does not supply, and the rule that a patch verdict must
// come with one.
Result<ReflectiveStalenessReview> staleness_review_from_answer(const GepaAsyncLaneWorkItem& item,
                                                               const GepaStaleItemDecision& disposition,
                                                               const Json& answer) {
  // The record rules (verdict word, reason, review id, workspace) are the records' own.
  const GepaStalenessReviewRecord record =
      TAVRO_TRY(staleness_review_from_response(item, disposition.current_pool_version, answer));
  ReflectiveStalenessReview review;
  // Anything other than patch or discard becomes an acceptance, so the check of the verdict word
  // has to happen in the record parser above.
  review.verdict = record.verdict == "patch"     ? StalenessVerdict::Patch
                   : record.verdict == "discard" ? StalenessVerdict::Discard
                                                 : StalenessVerdict::Accept;
  review.review_id = record.review_id;
  review.reason = record.reason;
  review.reviewer_workspace = record.reviewer_workspace;
  review.response = answer;
  // Despite its key, this value is the object that holds the verdict's fields, and it has to be
  // present for the const lookup; that is why the record is parsed first.
  const Json& document = answer["verdict"];
  const Json* payload = nullptr;
  // The payload key is consulted only when patched_payload is absent. A patched_payload that is
  // present but null counts as no payload and does not fall through to the other key.
  if (auto it = document.find("patched_payload"); it != document.end()) payload = &*it;
  else if (auto other = document.find("payload"); other != document.end()) payload = &*other;
  if (payload && !payload->is_null()) {
    if (!payload->is_object())
      return fail(proposer_error("reflective staleness reviewer patched_payload must be an object or null"));
    // One value that is not a string fails the whole answer, so a patch is never applied in part.
    tavro_optimizer_platform::PromptCandidatePayload parsed;
    for (auto it = payload->begin(); it != payload->end(); ++it) {
      if (!it.value().is_string())
        return fail(proposer_error(
            "reflective staleness reviewer returned invalid patched_payload: value of \"" +
            it.key() + "\" is not a string"));
      parsed.fields[it.key()] = it.value().get<std::string>();
    }
    review.patched_payload = std::move(parsed);
  }
  // A payload that comes with another verdict is kept on the review and raises no error.
  if (review.verdict == StalenessVerdict::Patch && !review.patched_payload)
    return fail(proposer_error("reflective staleness reviewer verdict patch requires patched_payload"));
  return review;
}

// Collects the stale candidates, the best one and a pool summary into a request, lets the reviewer
// service answer it, and adds the parsed review to the pipeline state. It does not act on the
// verdict; that is left to the caller.
Result<ReflectiveStalenessReview> run_reflective_staleness_review(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const GepaAsyncLaneWorkItem& item, const GepaStaleItemDecision& disposition,
    const AsyncPipelineServices& services) {
  std::vector<std::string> ids = item.candidate_ids;
  if (ids.empty() && state.active_evaluation) ids = async_evaluation_candidate_ids(*state.active_evaluation);
  StalenessReviewRequest request;
  // Ids without a record are skipped, so the reviewer may be given fewer candidates than the item
  // names.
  for (const std::string& id : ids)
    if (const CandidateRecord* record = find_record(std::as_const(state.candidates), id))
      request.stale_candidates.push_back(*record);
  request.current_best = current_best(state);
  // The directory is named from our own hash id, never from anything the agent says.
  const std::string workspace_id = stable_gepa_id(
      "gepa_review",
      std::vector<std::string>{item.item_id, std::to_string(disposition.current_pool_version)});
  // The item id and the pool version together name the directory, so reviewing the same item again
  // after the pool has moved on uses another one.
  request.workspace_dir = context.artifact_paths.run_dir / "staleness_reviews" / workspace_id;
  try {
    request.item = record::to_json(item);
  } catch (const std::exception& e) {
    return fail(OptimizerError::json(tavro_optimizer_platform::JsonError(e.what())));
  }
  request.pool_summary = reflective_pool_summary(state, disposition);
  request.program = &resources.prompt_program;
  // Checked before group writes are suspended, so this error leaves nothing to resume.
  if (!services.review_stale_item)
    return fail(OptimizerError::Invariant{"the staleness reviewer is not wired"});
  // The step's writes so far are published and nothing stays locked while the agent works.
  TAVRO_TRY_VOID(suspend_group_writes(context));
  // The result is kept unopened on purpose. Unwrapping it here would return early on a failed
  // review and leave group writes suspended; they are resumed first, and only then is the error
  // passed on.
  auto answered = services.review_stale_item(context, request);
  TAVRO_TRY_VOID(resume_group_writes(context.transition_log, context.workspace));
  const Json answer = TAVRO_TRY(std::move(answered));
  ReflectiveStalenessReview review = TAVRO_TRY(staleness_review_from_answer(item, disposition, answer));
  // An answer that could not be parsed has already returned, so the list holds valid reviews only.
  // The entry is made in memory; this function does not persist the run state.
  state.cursor.pipeline_state.staleness_reviews.push_back(
      {.review_id = review.review_id,
       .item_id = item.item_id,
       .stage = item.stage,
       .generation = item.generation,
       .candidate_ids = item.candidate_ids,
       .verdict = std::string(verdict_name(review.verdict)),
       .reason = review.reason,
       .stale_gap = disposition.stale_gap,
       .parent_pool_version = item.parent_pool_version,
       .current_pool_version = disposition.current_pool_version,
       .reviewer_workspace = review.reviewer_workspace});
  return review;
}

// Chooses a parent, marks the stale candidates as patched, registers the new candidate if its id
// is unknown, and parks a minibatch evaluation for it on the rollout lane. The run state is
// persisted at the end, once the queue, the partial and the records agree.
Result<GepaAdvanceOutcome> requeue_reflective_patch_candidate(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan, const GepaAsyncLaneWorkItem& item,
    std::uint64_t current_pool_version, std::uint64_t stale_gap,
    const ReflectiveStalenessReview& review) {
  if (!review.patched_payload)
    return fail(proposer_error("reflective patch verdict missing patched payload"));
  // This first choice also serves as the fallback when none of the parents tried below has a
  // reference reward.
  std::optional<std::string> parent;
  if (const CandidateRecord* best = current_best(state)) parent = best->candidate_id;
  if (!parent) parent = item.parent_candidate_id;
  if (!parent)
    return fail(OptimizerError::Invariant{"reflective patch has no current best or stale parent candidate"});
  // The patch is measured on the stale item's own minibatch, against a parent with reference
  // scores there (the current best when it has them, else the stale candidates' parent): the
  // minibatch finisher cannot score a candidate whose parent has no reference on its rows.
  const auto& gepa = context.config.gepa;
  const std::vector<Json> rows =
      minibatch_rows(resources.minibatch_rows, gepa.batch_sampler, gepa.minibatch_size,
                     item.generation, item.proposal_index, gepa.proposals_per_generation);
  // Order matters, as the first usable entry wins: the best candidate or its fallback, then the
  // item's parent, then the parents of the stale candidates. Repeated entries do no harm.
  std::vector<std::optional<std::string>> choices = {parent, item.parent_candidate_id};
  for (const std::string& id : item.candidate_ids)
    if (const CandidateRecord* stale = find_record(std::as_const(state.candidates), id)) choices.push_back(stale->parent_id);
  for (const auto& choice : choices) {
    if (!choice) continue;
    const CandidateRecord* record = find_record(std::as_const(state.candidates), *choice);
    if (!record) continue;
    // The test is whether a reference exists, not whether it is above zero. If the best candidate
    // has none on these rows and the item's parent has, the item's parent is taken.
    if (TAVRO_TRY(parent_minibatch_reward_for_rows(record->sensor_frames, rows,
                                                   context.config.taskset.train_split))) {
      parent = choice;
      break;
    }
  }
  const Json patch_metadata{{"disposition", "patch"}, {"review_id", review.review_id},
                            {"reason", review.reason}, {"stale_gap", stale_gap},
                            {"current_pool_version", current_pool_version}};
  for (const std::string& id : item.candidate_ids) {
    CandidateRecord* record = find_record(state.candidates, id);
    if (!record) continue;
    record->status = "patched_stale";
    record->acceptance_metadata["staleness"] = patch_metadata;
    TAVRO_TRY_VOID(persist_candidate_snapshot(context.workspace, context.run_id(), *record));
  }
  // The id is derived from the payload, so a patch equal to a known candidate finds that candidate
  // instead of creating a second one.
  const std::string patched_id = candidate_id(*review.patched_payload);
  const std::uint64_t generation = state.cursor.generation;
  auto existing = std::find_if(state.candidates.begin(), state.candidates.end(),
                               [&](const CandidateRecord& r) { return r.candidate_id == patched_id; });
  // For an unknown id this equals the list size for the moment and is set again after the new
  // record is appended.
  std::size_t index = static_cast<std::size_t>(existing - state.candidates.begin());
  // A known candidate keeps its record, including its own parent; the parent chosen above then
  // applies just to the evaluation built below.
  if (existing == state.candidates.end()) {
    CandidateRecord record;
    record.candidate_id = patched_id;
    record.payload = *review.patched_payload;
    record.lever_bundle =
        LeverBundle::from_prompt_payload(patched_id, std::string_view(*parent), record.payload);
    record.parent_id = parent;
    record.source = "reflective_staleness_patch";
    record.status = "registered";
    record.acceptance_score = nullptr;
    record.acceptance_metadata["generation"] = generation;
    record.acceptance_metadata["proposal"] = review.response;
    record.acceptance_metadata["staleness_review_id"] = review.review_id;
    record.acceptance_metadata["staleness_patch_parent"] = *parent;
    // The snapshot and the registration are written while the record is still whole, because the
    // append moves it away. If either fails, the candidate list has not grown.
    TAVRO_TRY_VOID(persist_candidate_snapshot(context.workspace, context.run_id(), record));
    TAVRO_TRY_VOID(record_candidate_registered(
        context, record, generation,
        Json{{"source", "reflective_staleness_patch"}, {"parent_id", *parent},
             {"generation", generation}, {"staleness_review_id", review.review_id}}));
    state.candidates.push_back(std::move(record));
    index = state.candidates.size() - 1;
  }
  GepaActiveEvaluation evaluation;
  evaluation.stage = std::string(kStageCandidateMinibatch);
  evaluation.candidate_index = index;
  evaluation.candidate_id = patched_id;
  evaluation.parent_id = parent;
  // The item's generation and proposal index are used here, not the cursor's, since minibatch rows
  // are drawn again from these two numbers when a candidate is compared with its parent. Other
  // values would give other rows than the ones listed in row_ids.
  evaluation.generation = item.generation;
  evaluation.proposal_index = item.proposal_index;
  for (const Json& row : rows) evaluation.row_ids.push_back(TAVRO_TRY(row_example_id(row)));
  // This uses the cursor's generation, padded to three digits: generation 7 becomes
  // generation_007. The review id tells apart patches made in the same generation.
  const std::string partial_id = fmt::format(
      "async:reflective_patch:candidate_minibatch:generation_{:03}:{}", generation, review.review_id);
  // The upsert takes no evaluation argument and works from the run state, so the new evaluation is
  // made active just for that call and cleared again below.
  state.active_evaluation = evaluation;
  TAVRO_TRY_VOID(upsert_async_partial_from_active(state, partial_id, "rollout", current_pool_version));
  auto& pipeline = state.cursor.pipeline_state;
  // The queue item carries the same partial id as the upsert, which is how the lane finds the
  // parked evaluation.
  pipeline.rollout_queue.push_back(
      async_work_item_from_active(evaluation, "rollout", current_pool_version, partial_id));
  // The stale partial is dropped only after its replacement has been parked, so an error from the
  // upsert leaves the old work in place.
  if (item.partial_id) pipeline.candidate_partials.erase(*item.partial_id);
  // Must happen before the state is persisted, or the saved run would hold the evaluation both as
  // active and as a partial.
  state.active_evaluation.reset();
  TAVRO_TRY_VOID(context.events.emit(
      "pipeline.stale_item.patched", "Stale pipeline item patched by reviewer",
      Json{{"review_id", review.review_id}, {"item_id", item.item_id},
           {"stale_candidate_ids", item.candidate_ids}, {"patched_candidate_id", patched_id},
           {"parent_candidate_id", *parent}, {"stale_gap", stale_gap},
           {"workspace", optional_text(review.reviewer_workspace)}}));
  // Refreshed before persisting so that the saved cursor reflects the queue and partial changes
  // made above.
  refresh_async_pipeline_cursor_state(context, state, plan);
  TAVRO_TRY_VOID(persist_gepa_run_state(context, state, resources, state.cursor.phase, "planned",
                                        std::string("queued reflective staleness patch candidate"),
                                        JsonObject{}));
  // The phase reported is the current one, which this function does not change; the message is
  // what tells the patch apart.
  return GepaAdvanceOutcome::phase_moved(
      context.run_id(), std::string(as_str(state.cursor.phase)),
      fmt::format("{} evaluate: reviewer patched stale work item {} as {}", mode_name(plan),
                  item.item_id, patched_id));
}

}  // namespace tavro_gepa
