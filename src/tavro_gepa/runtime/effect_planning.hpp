// The one gate every side effect of a run passes before it happens: the effect is recorded as
// planned, admitted or rejected against the run's limits, its estimated budget reserved and its
// optimizer job ("effect:" followed by the runtime effect id) queued.
//
// Design note
//
// Invariants:
//  1. One transaction per plan. The planned effect, the admission, the reservation, the job and
//     the effect with its links are on disk together when `record_runtime_effect_planned`
//     returns a queued effect; a rejected plan leaves the rejected effect and the rejected
//     admission and nothing else. Any other failure, a crash included, leaves nothing, so no
//     reservation is ever left open by a plan that did not queue its job.
//  2. Repeatable. The effect id and the job id follow the plan's identity alone; once the job
//     exists, planning the same effect again writes nothing and returns the stored records.
//  3. The reservation holds the total tokens the admission checked (prompt plus completion when
//     the estimate names no total), so later admissions count them as reserved.
#pragma once

#include <optional>
#include <string>

#include "tavro_gepa/executor/runtime_jobs.hpp"
#include "tavro_optimizer_platform/config/runtime_effect_budget_estimate.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::RuntimeEffectBudgetEstimate;

// What a planner hands to the gate.
struct RuntimeEffectPlan {
  RuntimeEffectBudgetEstimate budget_estimate;
  // The executor's dispatch payload in its JSON form; it must be an object.
  Json dispatch_payload;
  // The canonical text of the payload's "request" member, when the planner made it as text:
  // the stored payload holds it there, and the payload above holds null in its place. Lent
  // for the call the plan is handed to (megabytes for a proposer job), never kept; not read
  // when the stored form below is given (a planner that holds only that form lends it here too).
  std::optional<std::string_view> dispatch_request_text;
  // With it, when the planner made them from its parts: that text's stored form and the
  // candidate objects it refers to (see `StoredJobPayload`), lent the same way.
  std::optional<std::string_view> dispatch_request_stored_text = std::nullopt;
  std::span<const tavro_optimizer_platform::workspace::CandidateObjectText> request_objects = {};
  std::optional<std::string> cache_key;
  Json effect_payload;
  std::string run_id;
  std::string effect_kind;     // "container_rollout" for rollout batches
  std::string lane;            // "rollout" for rollout batches
  std::string subject_type;    // "candidate_examples" for rollout batches
  std::string subject_id;
  std::string idempotency_key;
  std::optional<std::string> candidate_id;
  JsonObject metadata;
  OptimizerJobKind job_kind = OptimizerJobKind::Rollout;
};

// What the planner gets back: the caller stores the job id, the effect id and the reservation
// id in its run state. The job's payload holds the plan's dispatch payload (moved in, not
// copied) with the effect's keys, as stored, but for a request given as text, which stays null
// there.
struct QueuedRuntimeEffect {
  BudgetReservationRecord reservation;
  RuntimeEffectRecord effect;
  OptimizerJob job;
};

// The job id of an effect: "effect:" followed by the whole runtime effect id.
std::string runtime_effect_job_id(std::string_view runtime_effect_id);

// Plans one effect (invariants 1 to 3). Fails, with nothing written, when the run has no run
// limits record or a limit the run sets has no positive estimate; with the budget-exceeded
// error after recording the rejection when the request breaks a limit; with the invariant error
// "existing GEPA runtime job {} has no budget_reservation_id" when a stored job of the same id
// lacks that key; and with store errors unchanged.
Result<QueuedRuntimeEffect> record_runtime_effect_planned(
    WorkspaceStore& store, RuntimeEffectPlan plan,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

}  // namespace tavro_gepa
