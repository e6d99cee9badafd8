/*
 * Plans rollout work in two layers. The upper one reads the active evaluation in the run state,
 * drops rows that are scored, failed or in flight, and checks the next chunk against the stage's
 * capacity, ending in a planned job, a wait, a finish or a deferral. The lower one turns the
 * chosen rows into a draft with one request per row, hashes the draft into its keys and hands it
 * to the effect gate, which records it in the workspace. The returned job, effect and reservation
 * ids then go into the active evaluation and the cursor, and the run state is persisted last so
 * that it names the job it waits for.
 */
#include "tavro_gepa/runtime/rollout_planning.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/cache/request_cache.hpp"
#include "tavro_optimizer_platform/limits/budget_records.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"
#include "tavro_gepa/runtime/rollout_rows.hpp"

#include <fmt/format.h>

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;

// Describes a prompt by hash and length instead of carrying its text. "bytes" is the size of the
// encoded string, so a text with non-ASCII characters counts more than its visible characters. A
// module id "system" gives the source "candidate.system".
Json expected_prompt(std::string_view module_id, const std::string& text) {
  std::string source = "candidate.";
  source.append(module_id);
  return Json{{"sha256", platform::sha256_text(text)},
              {"bytes", text.size()},
              {"source", std::move(source)},
              {"must_reach", "policy_llm_system_message"}};
}

// Identity of the evaluation each candidate's rows belong to, in batch order.
Json batch_evaluations(std::span<const RolloutBatchCandidate> batch) {
  // Starts as an array so that an empty batch hashes as [] and not as null. Entries are not
  // merged: the same candidate listed under two generations gives two elements, and both enter the
  // idempotency key.
  Json evaluations = Json::array();
  for (const RolloutBatchCandidate& entry : batch)
    evaluations.push_back(Json{{"candidate_id", entry.candidate.candidate_id},
                               {"stage", entry.stage},
                               {"generation", entry.generation},
                               {"proposal_index", entry.proposal_index}});
  return evaluations;
}

std::string joined(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (const std::string& part : parts) {
    // The test is on the text so far, not on the position, so a leading empty part leaves no
    // separator: {"", "a"} gives "a", while {"a", "", "b"} gives "a,,b" with a comma as separator.
    if (!out.empty()) out.push_back(separator);
    out.append(part);
  }
  return out;
}

}  // namespace

// The zero bytes keep the field borders in the hash: without them run "ab" with candidate "c" and
// run "a" with candidate "bc" would share an id. The generation is not part of the material, so
// the same candidate, stage and example get the same child id in a later generation; the batch's
// idempotency key is what tells those evaluations apart.
std::string deterministic_child_rollout_id(std::string_view run_id, std::string_view candidate_id,
                                           std::string_view stage, std::string_view example_id) {
  std::string material;
  // The extra 3 is for the separators between the four texts.
  material.reserve(run_id.size() + candidate_id.size() + stage.size() + example_id.size() + 3);
  material.append(run_id).push_back('\0');
  material.append(candidate_id).push_back('\0');
  material.append(stage).push_back('\0');
  material.append(example_id);
  std::string id = "gepa_";
  id.append(platform::sha256_text(material).substr(0, 24));
  return id;
}

std::string rollout_submission_mode_for_request(std::string_view mode) {
  // The mode is not checked against a list of known ones: " Async " becomes "async" and an unknown
  // word passes through. Text of nothing but whitespace trims to empty and so becomes "sync".
  std::string normalized = platform::trim_lower(mode);
  return normalized.empty() ? std::string("sync") : normalized;
}

Json prompt_assertions_for_candidate(const platform::PromptCandidatePayload& payload,
                                     const platform::TavroOptimizerConfig& config) {
  Json expected = Json::object();
  for (const std::string& module_id : config.candidate.target_modules) {
    auto it = payload.fields.find(module_id);
    // A target module without text in the payload is left out and is no error. A module whose text
    // is present but empty still counts, with "bytes" 0, and makes the assertions required.
    if (it == payload.fields.end() || expected.contains(module_id)) continue;
    expected[module_id] = expected_prompt(module_id, it->second);
  }
  // Read before `expected` is moved into the document. It is false when none of the target modules
  // has text, and the document then holds an empty prompt object.
  const bool required = !expected.empty();
  return Json{{"schema_version", kPromptAssertionsSchemaVersion},
              {"required", required},
              {"proxy_mode", config.policy.proxy_mode},
              {"expected_candidate_prompts", std::move(expected)}};
}

Json prompt_assertions_for_candidate(const platform::PromptCandidatePayload& payload,
                                     const GepaRunContext& context) {
  return prompt_assertions_for_candidate(payload, context.config);
}

std::int64_t rollout_row_seed(const Json& row) {
  if (!row.is_object()) return 0;
  auto it = row.find("seed");
  if (it == row.end()) return 0;
  // Tested before the general integer case because an unsigned JSON number also answers true to
  // is_number_integer. Without this branch a seed of 9223372036854775808, one above the signed
  // maximum, would turn negative when converted; here it gives 0.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(value);
  }
  // A floating-point seed such as 7.0 is not an integer to the JSON library and falls through to
  // 0, as does a seed written as text.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

Json rollout_policy_value(const platform::TavroOptimizerConfig& config) {
  // A disabled policy is an explicit null, so the request still has its "policy" key.
  return config.policy.enabled ? config.policy.serialize() : Json();
}

// The bodies built here feed both the dispatch items and the request cache key, so a field added
// or changed here changes the input of that key as well as what is sent. The whole row travels
// under "task".
Json rollout_request_body(const platform::TavroOptimizerConfig& config,
                          const RolloutRequestParts& parts) {
  const platform::CandidateOverlay overlay{.candidate = parts.candidate.payload, .metadata = {}};
  return Json{
      {"rollout_id", parts.child_rollout_id},
      {"submission_mode", rollout_submission_mode_for_request(config.gepa.rollout_submission_mode)},
      {"task_id", parts.rollout_task_id},
      {"candidate", parts.candidate.payload.to_value()},
      {"candidate_overlay", platform::record::to_json(overlay)},
      {"prompt_assertions", parts.prompt_assertions},
      {"policy", rollout_policy_value(config)},
      {"task", parts.row},
      {"metadata", parts.metadata},
  };
}

CandidateRecord rollout_batch_candidate(const CandidateRecord& candidate) {
  // Every field not copied below keeps its default. A request that comes to need another candidate
  // field must have it copied here too, or it will silently read the default.
  CandidateRecord out;
  out.candidate_id = candidate.candidate_id;
  out.payload = candidate.payload;
  return out;
}

// Works in two passes over the batch. The first collects the distinct ids and stages, the longest
// row list and each candidate's assertions; the second builds the requests. Keys, payloads and
// estimate follow, since they depend on the finished lists. Nothing outside the draft is touched,
// so a failing row leaves no trace.
Result<RolloutBatchDraft> build_rollout_batch_draft(const platform::TavroOptimizerConfig& config,
                                                    std::string_view run_id,
                                                    std::string_view request_cache_namespace,
                                                    std::string_view rollout_task_id,
                                                    std::span<const RolloutBatchCandidate> batch) {
  RolloutBatchDraft draft;
  draft.cache_namespace = std::string(request_cache_namespace);
  draft.cache_namespace.append(kRolloutCacheNamespaceSuffix);

  std::set<std::string> stages;
  std::size_t longest = 0;
  // Each candidate's prompt is hashed once per batch, however many rows it has.
  std::map<std::string, Json> assertions;
  for (const RolloutBatchCandidate& entry : batch) {
    const std::string& id = entry.candidate.candidate_id;
    // A linear search keeps the order of first appearance, which a set would lose. That order
    // matters: the first id later becomes the effect's candidate id, and the subject id lists them
    // in this order.
    if (std::find(draft.candidate_ids.begin(), draft.candidate_ids.end(), id) ==
        draft.candidate_ids.end())
      draft.candidate_ids.push_back(id);
    stages.insert(entry.stage);
    longest = std::max(longest, entry.rows.size());
    // Keyed by candidate id alone, so entries that repeat an id share the assertions of the first
    // one. Such entries must therefore carry the same payload.
    if (!assertions.contains(id))
      assertions.emplace(id, prompt_assertions_for_candidate(entry.candidate.payload, config));
  }
  draft.stages.assign(stages.begin(), stages.end());

  Json requests = Json::array();
  Json example_refs = Json::array();
  // Goes position by position across the candidates. With A holding rows a0, a1, a2 and B holding
  // b0, `longest` is 3 and the order is a0, b0, a1, a2; the shorter list is skipped once it runs
  // out.
  for (std::size_t position = 0; position < longest; ++position) {
    for (const RolloutBatchCandidate& entry : batch) {
      if (position >= entry.rows.size()) continue;
      const Json& row = entry.rows[position];
      const std::string& candidate_id = entry.candidate.candidate_id;
      std::string example_id = TAVRO_TRY(platform::task_identity(row));
      const std::string child_id =
          deterministic_child_rollout_id(run_id, candidate_id, entry.stage, example_id);
      Json request = rollout_request_body(
          config, {.child_rollout_id = child_id,
                   .rollout_task_id = rollout_task_id,
                   .candidate = entry.candidate,
                   .row = row,
                   .prompt_assertions = assertions.at(candidate_id),
                   .metadata = Json{{"candidate_id", candidate_id},
                                    {"seed", rollout_row_seed(row)},
                                    {"evaluation_arm", kPrimaryEvaluationArm}}});
      // Copied here and moved into the dispatch item below. The two must stay in this order, or
      // the list that is hashed into the cache key would receive a moved-from request.
      requests.push_back(request);
      example_refs.push_back(Json{{"candidate_id", candidate_id}, {"example_id", example_id}});
      // Braced lists are evaluated left to right, so "cache_metadata" takes its copy of the
      // example id before the later "example_id" key moves it. Putting the moving key first would
      // leave the metadata with a moved-from string.
      draft.dispatch_items.push_back(Json{{"cache_metadata",
                                           Json{{"candidate_id", candidate_id},
                                                {"evaluation_stage", entry.stage},
                                                {"example_id", example_id},
                                                {"task_id", rollout_task_id}}},
                                          {"request", std::move(request)},
                                          {"candidate_id", candidate_id},
                                          {"stage", entry.stage},
                                          {"example_id", std::move(example_id)},
                                          {"task_id", rollout_task_id}});
    }
  }

  const std::uint64_t n = draft.dispatch_items.size();
  const Json cache_request = {{"stages", draft.stages},
                              {"candidate_ids", draft.candidate_ids},
                              {"rollout_batch", std::move(requests)}};
  draft.request_cache_key = platform::RequestCache::cache_key_with_profile(
      draft.cache_namespace, cache_request, kRolloutCacheProfile);
  // Needs the request cache key set just above. Identical requests evaluated in generation 3 and
  // again in generation 5 share that cache key but differ in "evaluations", and so get two
  // idempotency keys.
  draft.idempotency_key = platform::stable_json_hash(
      Json{{"request_cache_key", draft.request_cache_key},
           {"evaluations", batch_evaluations(batch)}});
  // Candidates c1 and c2 with three rows each give "c1,c2:6rollouts".
  draft.subject_id = joined(draft.candidate_ids, ',');
  draft.subject_id.append(":").append(std::to_string(n)).append("rollouts");
  draft.effect_payload = Json{{"candidate_ids", draft.candidate_ids},
                              {"example_refs", std::move(example_refs)},
                              {"rollout_count", n},
                              {"stages", draft.stages},
                              {"task_id", rollout_task_id}};
  draft.effect_metadata = JsonObject{{"algorithm_id", Json(kGepaAlgorithmId)},
                                     {"candidate_ids", Json(draft.candidate_ids)},
                                     {"evaluation_stages", Json(draft.stages)},
                                     {"rollout_count", Json(n)},
                                     {"task_id", Json(rollout_task_id)}};
  // The dispatch items are copied rather than moved, because the draft's rollout_count() still
  // counts them afterwards.
  draft.dispatch_payload = Json{{"schema_version", kGepaRuntimeJobSchema},
                                {"dispatch_kind", "rollout_batch"},
                                {"cache_namespace", draft.cache_namespace},
                                {"cache_profile", kRolloutCacheProfile},
                                {"rollouts", draft.dispatch_items}};
  // The configured figures are for a single rollout; the batch's rollout count is passed beside
  // them to get the batch's estimate.
  platform::RuntimeEffectBudgetEstimate unit;
  unit.max_cost_usd = config.gepa.rollout_estimated_cost_usd;
  unit.max_prompt_tokens = config.gepa.rollout_estimated_prompt_tokens;
  unit.max_completion_tokens = config.gepa.rollout_estimated_completion_tokens;
  unit.max_total_tokens = config.gepa.rollout_estimated_total_tokens;
  unit.max_wall_seconds = config.gepa.rollout_estimated_wall_seconds;
  draft.budget_estimate = platform::rollout_batch_estimate(unit, n);
  return draft;
}

Result<QueuedRuntimeEffect> plan_rollout_runtime_batch_job_for_candidates(
    GepaRunContext& context, const GepaStepResources& resources,
    std::span<const RolloutBatchCandidate> batch, const platform::Env& env) {
  // The draft is built before the workspace is involved, so a row without identity fails here with
  // no effect recorded. Everything after this line only moves the draft's parts into the plan.
  auto draft = TAVRO_TRY(build_rollout_batch_draft(context.config, context.run_id(),
                                                   context.cache_namespace,
                                                   resources.rollout_task_id, batch));
  RuntimeEffectPlan plan;
  plan.budget_estimate = draft.budget_estimate;
  plan.dispatch_payload = std::move(draft.dispatch_payload);
  plan.cache_key = draft.request_cache_key;
  plan.effect_payload = std::move(draft.effect_payload);
  plan.run_id = context.run_id();
  plan.effect_kind = std::string(kRolloutEffectKind);
  plan.lane = std::string(kRolloutEffectLane);
  plan.subject_type = std::string(kRolloutSubjectType);
  plan.subject_id = std::move(draft.subject_id);
  plan.idempotency_key = std::move(draft.idempotency_key);
  // The plan has room for one candidate id, so a batch over several candidates names its first one
  // here; the full list is in the effect payload and metadata. An empty batch leaves the field
  // unset.
  if (!draft.candidate_ids.empty()) plan.candidate_id = draft.candidate_ids.front();
  plan.metadata = std::move(draft.effect_metadata);
  plan.job_kind = OptimizerJobKind::Rollout;
  return record_runtime_effect_planned(context.workspace, std::move(plan), env);
}

Result<QueuedRuntimeEffect> plan_rollout_runtime_batch_job(
    GepaRunContext& context, const GepaStepResources& resources, const CandidateRecord& candidate,
    std::span<const Json> rows, std::string_view stage, std::uint64_t generation,
    std::uint64_t proposal_index, const platform::Env& env) {
  const RolloutBatchCandidate entry{.candidate = rollout_batch_candidate(candidate),
                                    .rows = std::vector<Json>(rows.begin(), rows.end()),
                                    .stage = std::string(stage),
                                    .generation = generation,
                                    .proposal_index = proposal_index};
  // The span covers the local entry, which outlives the call.
  return plan_rollout_runtime_batch_job_for_candidates(context, resources, {&entry, 1}, env);
}

std::string_view rollout_stage_started_message(std::string_view stage) {
  if (stage == kStageSeedFullTrain) return "Seed candidate rollouts started";
  if (stage == kStageCandidateMinibatch) return "Candidate minibatch rollouts started";
  if (stage == kStageCandidateFullTrain) return "Candidate full-train rollouts started";
  if (stage == kStageParentMinibatchReference) return "Parent minibatch reference rollouts started";
  if (stage == kStageHeldout) return "Heldout rollouts started";
  return "Rollouts started";
}

namespace {

// Builds an error that converts to whichever Result the calling function returns, for run state
// that contradicts itself.
auto invariant(std::string message) {
  return platform::fail(platform::OptimizerError::Invariant{std::move(message)});
}

// Counts scored and failed rows together, capped at the row count: 12 completed examples against
// 10 rows give 10. With no rows the result is 0, so such an evaluation reads as not started.
std::uint64_t completed_rows(std::size_t row_count, std::span<const RolloutScore> scores,
                             std::span<const FailedRolloutAttempt> failed) {
  return std::min<std::uint64_t>(row_count, completed_example_count(scores, failed));
}

// The evaluating state a group member's candidate enters on the first chunk, if any.
std::optional<std::string_view> member_evaluating_state(std::string_view stage) {
  if (stage == kStageCandidateMinibatch) return "minibatch_evaluating";
  if (stage == kStageCandidateFullTrain) return "full_train_evaluating";
  if (stage == kStageHeldout) return "heldout_evaluating";
  return std::nullopt;
}

// Records the queued job on the active evaluation and the cursor.
Result<void> record_pending_job(GepaRunState& state, const QueuedRuntimeEffect& queued,
                                std::optional<std::string> candidate_id,
                                std::string_view disappeared) {
  // The job is already recorded in the workspace when this runs; this step only ties the run state
  // to it. The evaluation and the cursor hold the same three ids and must be set together.
  if (!state.active_evaluation) return invariant(std::string(disappeared));
  GepaActiveEvaluation& evaluation = *state.active_evaluation;
  // Overwrites whatever was there: a group passes no id, which clears the field, since its job
  // belongs to several candidates.
  evaluation.candidate_id = std::move(candidate_id);
  evaluation.planned_job_id = queued.job.job_id;
  evaluation.effect_id = queued.effect.runtime_effect_id;
  evaluation.reservation_id = queued.reservation.budget_reservation_id;
  state.cursor.pending_job_id = queued.job.job_id;
  state.cursor.pending_effect_id = queued.effect.runtime_effect_id;
  state.cursor.pending_reservation_ids = {queued.reservation.budget_reservation_id};
  return {};
}

GepaAdvanceOutcome job_planned(const GepaRunContext& context, const QueuedRuntimeEffect& queued,
                               std::string message) {
  return GepaAdvanceOutcome{
      .result = std::nullopt,
      .action = GepaTickAction::runtime_job_planned(context.run_id(), queued.job.job_id),
      .message = std::move(message),
      .terminal = false};
}

const std::set<std::string>& rows_in_flight_of(const GepaRunState& state,
                                                std::string_view candidate_id) {
  // The function returns a reference, so the empty answer needs a set that outlives the call. A
  // found set belongs to `state`, and the reference is good only while that entry stays in place.
  static const std::set<std::string> kNone;
  auto it = state.rollout_rows_in_flight.find(candidate_id);
  return it == state.rollout_rows_in_flight.end() ? kNone : it->second;
}

// Sums over all candidates, not just the one being planned, because their rows all draw on the
// capacity the planners check.
std::uint64_t rows_in_flight_count(const GepaRunState& state) {
  std::uint64_t count = 0;
  for (const auto& [candidate, rows] : state.rollout_rows_in_flight) count += rows.size();
  return count;
}

// Nothing planned: the rows left are out in chunks already (or the stage's capacity is spoken
// for by them); the chunks' folds queue the evaluation again.
GepaAdvanceOutcome rows_out_in_chunks() {
  return GepaAdvanceOutcome::wait("rollout rows left are out in chunks already");
}

// The run state's evaluation in place: a heldout group holds every frame of the stage so far,
// and planning reads only its rows and counts.
Result<const GepaActiveEvaluation*> read_active(const GepaRunState& state, std::string_view none) {
  // The pointer leads into `state` and is valid only until the active evaluation is reset or
  // replaced.
  if (!state.active_evaluation) return invariant(std::string(none));
  return &*state.active_evaluation;
}

}  // namespace

// The order of the checks decides the outcome: a group is passed on first, an evaluation without
// rows left waits or finishes, and only then is capacity asked for. The chunk is planned when
// nothing has returned before that.
Result<GepaAdvanceOutcome> plan_next_rollout_batch(GepaRunContext& context, GepaRunState& state,
                                                   const GepaStepResources& resources,
                                                   const RolloutPlanningServices& services,
                                                   const platform::Env& env) {
  const GepaActiveEvaluation& evaluation =
      *TAVRO_TRY(read_active(state, "cannot plan rollout batch without active evaluation"));
  // A copy, unlike `evaluation`, so it does not depend on the active evaluation staying in place.
  const std::string stage = evaluation.stage;
  if (!GepaActiveEvaluation::is_rollout_stage(stage))
    return invariant(fmt::format("active evaluation stage {} is not a rollout stage", stage));
  // Comes before the index check because a group keeps candidate indexes on its members and need
  // not have one of its own.
  if (!evaluation.candidate_evaluations.empty())
    return plan_next_rollout_group_batch(context, state, resources, services, env);
  if (!evaluation.candidate_index)
    return invariant(fmt::format("active evaluation stage {} has no candidate_index", stage));
  if (*evaluation.candidate_index >= state.candidates.size())
    return invariant(fmt::format("active evaluation candidate index {} is outside candidate registry",
                                 *evaluation.candidate_index));
  const CandidateRecord& candidate = state.candidates[*evaluation.candidate_index];

  std::vector<Json> drawn;
  const auto rows = rollout_stage_rows(context.config, resources, stage, evaluation.generation,
                                       evaluation.proposal_index, drawn);
  const std::uint64_t in_flight = rows_in_flight_count(state);
  // Announces the stage once rows are about to go out for the first time. Completed rows alone
  // would not do: while the first chunk is still out nothing is completed, and planning a second
  // chunk would announce the stage again.
  if (in_flight == 0 &&
      completed_rows(evaluation.row_ids.size(), evaluation.scores, evaluation.failed_attempts) == 0) {
    TAVRO_TRY_VOID(services.transition_to_rollout_running(
        context, rollout_stage_started_message(stage),
        Json{{"candidate_id", candidate.candidate_id},
             {"generation", evaluation.generation},
             {"stage", stage},
             {"row_count", rows.size()}}));
  }
  const auto unscored = TAVRO_TRY(unscored_rollout_rows(
      rows, evaluation.scores, evaluation.failed_attempts,
      rows_in_flight_of(state, candidate.candidate_id)));
  // An empty list with rows in flight means results are still to come; finishing now would close
  // the evaluation without them. The two tests must keep this order.
  if (unscored.empty() && in_flight > 0) return rows_out_in_chunks();
  if (unscored.empty()) return services.finalize_active_rollout_evaluation(context, state, resources);
  const auto chunk = rollout_rows_for_chunk(context.config, unscored);
  const std::uint64_t capacity = TAVRO_TRY(remaining_rollout_capacity_for_stage(
      context.workspace, context, state.candidates, state.rollout_count, stage,
      services.heldout_capacity, env));
  // Rows in flight count as claims on the same capacity. With a capacity of 10, 8 rows out and a
  // chunk of 4, 10 is below 12 and the planner waits, although the chunk alone would fit; a
  // capacity of 12 lets it through.
  if (capacity < chunk.size() + in_flight && in_flight > 0) return rows_out_in_chunks();
  // Reached with too little capacity only when nothing is in flight, so no returning chunk could
  // queue the evaluation again and it is deferred with the requested and available counts.
  if (capacity < chunk.size())
    return services.defer_active_rollout_evaluation_for_budget(context, state, resources,
                                                                chunk.size(), capacity);
  // Asked for before the job is planned, so a failure here leaves no effect or reservation behind.
  const std::string chunk_id = TAVRO_TRY(services.async_rollout_chunk_id(evaluation, chunk));
  const auto queued = TAVRO_TRY(plan_rollout_runtime_batch_job(
      context, resources, candidate, chunk, stage, evaluation.generation,
      evaluation.proposal_index, env));
  // Must come before the state is persisted, or the stored state would say "planned" without
  // naming the pending job.
  TAVRO_TRY_VOID(record_pending_job(state, queued, candidate.candidate_id,
                                    "active evaluation disappeared while planning rollout"));
  TAVRO_TRY_VOID(persist_gepa_run_state(
      context, state, resources, state.cursor.phase, "planned", "planned rollout batch job",
      JsonObject{{"rollout_chunk_id", Json(chunk_id)}, {"rollout_chunk_rows", Json(chunk.size())}},
      env));
  return job_planned(context, queued, "planned rollout batch job");
}

Result<GepaAdvanceOutcome> plan_next_rollout_group_batch(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaStepResources& resources,
                                                         const RolloutPlanningServices& services,
                                                         const platform::Env& env) {
  const GepaActiveEvaluation& evaluation =
      *TAVRO_TRY(read_active(state, "cannot plan rollout group without active evaluation"));
  const std::string stage = evaluation.stage;
  const std::uint64_t chunk_size = rollout_chunk_size(context.config);
  // Counts rows still free in this chunk, not money. With a chunk size of 8 and members with 5, 2
  // and 4 open rows, the chunk takes 5, 2 and 1, and the last 3 rows are left for a later call.
  std::uint64_t budget = chunk_size;
  std::vector<RolloutBatchCandidate> batch;
  std::vector<std::string> batch_ids;
  for (const GepaActiveCandidateEvaluation& member : evaluation.candidate_evaluations) {
    if (member.candidate_index >= state.candidates.size())
      return invariant(fmt::format(
          "active evaluation candidate index {} is outside candidate registry", member.candidate_index));
    std::vector<Json> drawn;
    const auto rows = rollout_stage_rows(context.config, resources, stage, member.generation,
                                         member.proposal_index, drawn);
    auto unscored = TAVRO_TRY(unscored_rollout_rows(rows, member.scores, member.failed_attempts,
                                                    rows_in_flight_of(state, member.candidate_id)));
    if (unscored.empty()) continue;
    if (budget == 0) break;
    const std::size_t take = std::min<std::uint64_t>(budget, unscored.size());
    // Keeps the front of the list, so a member's rows go out in their order.
    unscored.resize(take);
    const CandidateRecord& candidate = state.candidates[member.candidate_index];
    batch.push_back({.candidate = rollout_batch_candidate(candidate),
                     .rows = std::move(unscored),
                     .stage = stage,
                     .generation = member.generation,
                     .proposal_index = member.proposal_index});
    batch_ids.push_back(batch.back().candidate.candidate_id);
    budget -= take;
  }
  const std::uint64_t in_flight = rows_in_flight_count(state);
  if (batch.empty() && in_flight > 0) return rows_out_in_chunks();
  if (batch.empty()) {
    // An empty batch does not by itself prove that the group is done: a member without row ids
    // adds nothing to the batch yet is not complete. Failed rows count as completed, so they do
    // not hold the group back.
    const bool complete = std::all_of(
        evaluation.candidate_evaluations.begin(), evaluation.candidate_evaluations.end(),
        [](const auto& member) {
          return !member.row_ids.empty() &&
                 completed_example_count(member.scores, member.failed_attempts) >=
                     member.row_ids.size();
        });
    if (complete) return services.finalize_active_rollout_evaluation(context, state, resources);
    // There is no chunk to measure here, so the deferral reports a nominal request of one rollout
    // against none available.
    return services.defer_active_rollout_evaluation_for_budget(context, state, resources, 1, 0);
  }
  std::uint64_t total = 0;
  for (const auto& entry : batch) total += entry.rows.size();
  const std::uint64_t capacity = TAVRO_TRY(remaining_rollout_capacity_for_stage(
      context.workspace, context, state.candidates, state.rollout_count, stage,
      services.heldout_capacity, env));
  // The same rule as for a single candidate, applied to the chunk's total over all its members.
  if (capacity < total + in_flight && in_flight > 0) return rows_out_in_chunks();
  if (capacity < total)
    return services.defer_active_rollout_evaluation_for_budget(context, state, resources, total,
                                                                capacity);
  // Looks at every member, since one with completed rows means the group was announced before. It
  // comes after the capacity checks, so a group that waits or is deferred moves no candidate.
  const bool first_chunk = in_flight == 0 && std::all_of(
      evaluation.candidate_evaluations.begin(), evaluation.candidate_evaluations.end(),
      [](const auto& member) {
        return completed_rows(member.row_ids.size(), member.scores, member.failed_attempts) == 0;
      });
  if (first_chunk) {
    if (const auto target = member_evaluating_state(stage)) {
      // Moves all members, including those whose rows did not fit into this chunk; later chunks
      // skip this block and would not move them. A stage without an evaluating state, such as the
      // seed stage, moves none.
      for (const auto& member : evaluation.candidate_evaluations) {
        const CandidateRecord& record = state.candidates[member.candidate_index];
        TAVRO_TRY_VOID(services.move_candidate_to_evaluating(
            context, record.candidate_id, record.parent_id, member.generation, *target,
            Json{{"stage", stage},
                 {"candidate_id", record.candidate_id},
                 {"row_count", member.row_ids.size()}}));
      }
    }
    const std::string_view message = stage == kStageSeedFullTrain
                                         ? std::string_view("Rollouts started")
                                         : rollout_stage_started_message(stage);
    // "candidate_count" covers the whole group, while "rollout_count" covers just this first
    // chunk.
    TAVRO_TRY_VOID(services.transition_to_rollout_running(
        context, message,
        Json{{"generation", evaluation.generation},
             {"stage", stage},
             {"candidate_count", evaluation.candidate_evaluations.size()},
             {"rollout_count", total}}));
  }
  const auto queued =
      TAVRO_TRY(plan_rollout_runtime_batch_job_for_candidates(context, resources, batch, env));
  TAVRO_TRY_VOID(record_pending_job(state, queued, std::nullopt,
                                    "active evaluation disappeared while planning rollout group"));
  TAVRO_TRY_VOID(persist_gepa_run_state(
      context, state, resources, state.cursor.phase, "planned", "planned rollout group batch job",
      JsonObject{{"stage", Json(stage)},
                 {"candidate_ids", Json(batch_ids)},
                 {"rollout_chunk_rows", Json(total)},
                 {"rollout_chunk_size", Json(chunk_size)}},
      env));
  return job_planned(context, queued, "planned rollout group batch job");
}

}  // namespace tavro_gepa
