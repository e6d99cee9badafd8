// Rollout batch planning: turns the next chunk of rows of the evaluation in progress into one
// rollout-batch runtime job, or finishes or defers the evaluation when no chunk can be planned.
//
// Everything a plan holds is derived from the data: the child rollout ids, the request cache
// key and with them the runtime effect id and the job id. Planning the same chunk of the same
// evaluation twice therefore finds the effect, reservation and job recorded the first time.
// A batch belongs to one evaluation (stage, generation, proposal index of every candidate),
// and that evaluation enters the effect's idempotency key: a later evaluation whose requests
// happen to be identical (a parent measured again on the same whole pool) is planned as a new
// effect instead of finding, and re-folding, the old one's outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/run/active_evaluation.hpp"
#include "tavro_gepa/executor/dispatch_payload.hpp"
#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_gepa/run/run_state.hpp"
#include "tavro_gepa/run/step_resources.hpp"
#include "tavro_gepa/runtime/effect_planning.hpp"
#include "tavro_gepa/runtime/rollout_budget.hpp"
#include "tavro_optimizer_platform/config/runtime_effect_budget_estimate.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Result;

inline constexpr std::string_view kRolloutCacheNamespaceSuffix = ":container.rollout";
inline constexpr std::string_view kRolloutCacheProfile = "rollout_request";
inline constexpr std::string_view kPromptAssertionsSchemaVersion = "prompt_assertions.v1";
inline constexpr std::string_view kRolloutEffectKind = "container_rollout";
inline constexpr std::string_view kRolloutEffectLane = "rollout";
inline constexpr std::string_view kRolloutSubjectType = "candidate_examples";
inline constexpr std::string_view kPrimaryEvaluationArm = "primary";

// One candidate of a batch: its rows in this batch, in order, on one stage. `generation` and
// `proposal_index` are those of the evaluation (or member) the rows belong to. Of the candidate
// a batch reads its id and payload alone (see `rollout_batch_candidate`).
struct RolloutBatchCandidate {
  CandidateRecord candidate;
  std::vector<Json> rows;
  std::string stage;
  std::uint64_t generation = 0;
  std::uint64_t proposal_index = 0;
};

// The candidate as a batch holds it: its id and payload, without its frames and scores, which
// a candidate evaluated many times holds by the hundred and a batch never reads.
CandidateRecord rollout_batch_candidate(const CandidateRecord& candidate);

// Everything of a batch's runtime effect that does not depend on the effect gate: built from
// the batch alone, so two builds of the same batch are equal.
struct RolloutBatchDraft {
  std::vector<std::string> candidate_ids;  // distinct, in order of first appearance
  std::vector<std::string> stages;         // distinct, sorted
  // One dispatch item per rollout, in rollout order: {"cache_metadata", "request",
  // "candidate_id", "stage", "example_id", "task_id"}.
  std::vector<Json> dispatch_items;
  std::string cache_namespace;
  std::string request_cache_key;  // over every request of the batch
  std::string idempotency_key;    // the request cache key bound to the batch's evaluation
  std::string subject_id;
  Json effect_payload;
  JsonObject effect_metadata;
  // The "rollout_batch" dispatch payload in its JSON form.
  Json dispatch_payload;
  tavro_optimizer_platform::RuntimeEffectBudgetEstimate budget_estimate;

  std::size_t rollout_count() const { return dispatch_items.size(); }
};

// "gepa_" and the first 24 hex digits of SHA-256 over the four texts joined by zero bytes.
std::string deterministic_child_rollout_id(std::string_view run_id, std::string_view candidate_id,
                                           std::string_view stage, std::string_view example_id);

// Trimmed; "sync" when empty; ASCII letters lower-cased, nothing else changed.
std::string rollout_submission_mode_for_request(std::string_view mode);

// The "prompt_assertions.v1" document: one expected prompt per configured target module
// (configuration order, each id once) that the payload has text for.
Json prompt_assertions_for_candidate(const tavro_optimizer_platform::PromptCandidatePayload& payload,
                                     const tavro_optimizer_platform::TavroOptimizerConfig& config);
Json prompt_assertions_for_candidate(const tavro_optimizer_platform::PromptCandidatePayload& payload,
                                     const GepaRunContext& context);

// The row's "seed" when it is an integer within the signed 64-bit range, else 0.
std::int64_t rollout_row_seed(const Json& row);

// The configuration's policy section when enabled, else null.
Json rollout_policy_value(const tavro_optimizer_platform::TavroOptimizerConfig& config);

// The body of one rollout request (keys "rollout_id", "submission_mode", "task_id",
// "candidate", "candidate_overlay", "prompt_assertions", "policy", "task", "metadata").
// `prompt_assertions` is the candidate's document, computed once per candidate by the caller.
struct RolloutRequestParts {
  std::string_view child_rollout_id;
  std::string_view rollout_task_id;
  const CandidateRecord& candidate;
  const Json& row;
  const Json& prompt_assertions;
  Json metadata;
};
Json rollout_request_body(const tavro_optimizer_platform::TavroOptimizerConfig& config,
                          const RolloutRequestParts& parts);

// Builds the batch: rollout order is row 0 of every candidate, then row 1, and so on. Fails
// with the container error of a row without identity.
Result<RolloutBatchDraft> build_rollout_batch_draft(
    const tavro_optimizer_platform::TavroOptimizerConfig& config, std::string_view run_id,
    std::string_view request_cache_namespace, std::string_view rollout_task_id,
    std::span<const RolloutBatchCandidate> batch);

// Hands the batch to the runtime-effect gate: the effect "container_rollout" on the lane
// "rollout" for the subject "candidate_examples", its cache key the batch's request cache key
// and its idempotency key the one bound to the batch's evaluation. A rejected admission is the
// budget-exceeded error.
Result<QueuedRuntimeEffect> plan_rollout_runtime_batch_job_for_candidates(
    GepaRunContext& context, const GepaStepResources& resources,
    std::span<const RolloutBatchCandidate> batch,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// The same for one candidate's rows of one evaluation.
Result<QueuedRuntimeEffect> plan_rollout_runtime_batch_job(
    GepaRunContext& context, const GepaStepResources& resources, const CandidateRecord& candidate,
    std::span<const Json> rows, std::string_view stage, std::uint64_t generation,
    std::uint64_t proposal_index,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// What the planners call on in the generation loop, the stage finishers and the async pipeline.
struct RolloutPlanningServices {
  // Moves the run (and, given "candidate_id", that candidate) to rollout running.
  std::function<Result<void>(GepaRunContext&, std::string_view message, Json details)>
      transition_to_rollout_running;
  // Moves one member's candidate to its evaluating state for the stage ("minibatch_evaluating",
  // "full_train_evaluating" or "heldout_evaluating").
  std::function<Result<void>(GepaRunContext&, std::string_view candidate_id,
                             const std::optional<std::string>& parent_id,
                             std::uint64_t generation, std::string_view target_state,
                             Json details)>
      move_candidate_to_evaluating;
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&,
                                           const GepaStepResources&)>
      finalize_active_rollout_evaluation;
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&,
                                           const GepaStepResources&, std::uint64_t requested,
                                           std::uint64_t available)>
      defer_active_rollout_evaluation_for_budget;
  HeldoutRolloutCapacity heldout_capacity;
  // The async pipeline's chunk id of the evaluation's next chunk.
  std::function<Result<std::string>(const GepaActiveEvaluation&, std::span<const Json> chunk)>
      async_rollout_chunk_id;
};

// "Seed candidate rollouts started" and the other announcements of a stage's first chunk;
// "Rollouts started" for any other stage.
std::string_view rollout_stage_started_message(std::string_view stage);

// Plans the next chunk of the active evaluation (a grouped one goes to the group planner),
// finishes it when no row is left, or defers it when the stage's capacity cannot hold the
// chunk. On success the pending job fields are set and the run state persisted as "planned".
Result<GepaAdvanceOutcome> plan_next_rollout_batch(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const RolloutPlanningServices& services,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// The same for a grouped evaluation: each member's next rows, member by member, at most one
// chunk in total.
Result<GepaAdvanceOutcome> plan_next_rollout_group_batch(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const RolloutPlanningServices& services,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

}  // namespace tavro_gepa
