/*
 * Turns a plan into a queued job inside one write scope: the planned effect is recorded first,
 * then the estimate is admitted against the run's limits, then the job is made and the effect is
 * written again with its links. The ids tie the steps together, since the job id follows from the
 * effect id and is looked up before any write, so planning the same effect again ends in a read of
 * the stored records. A breach of a limit takes its own exit, which commits the rejection before
 * returning the error. Each other early return leaves the scope uncommitted.
 */
#include "tavro_gepa/runtime/effect_planning.hpp"

#include <fmt/format.h>

#include "tavro_optimizer_platform/limits/budget_store.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"

namespace tavro_gepa {

namespace workspace = tavro_optimizer_platform::workspace;
using tavro_optimizer_platform::Env;
using tavro_optimizer_platform::fail;

namespace {

// The estimate as the admission checks it: without a total, prompt plus completion tokens.
RuntimeEffectBudgetEstimate checked_estimate(RuntimeEffectBudgetEstimate estimate) {
  // An explicit total is kept even when it differs from the sum of the parts. With 1200 prompt and
  // 300 completion tokens and no total, the total becomes 1500; with only the 1200 given, the
  // missing part counts as 0. With none of the three given the total stays unset, so "no estimate"
  // is not turned into an estimate of 0.
  if (!estimate.max_total_tokens && (estimate.max_prompt_tokens || estimate.max_completion_tokens))
    estimate.max_total_tokens = tavro_optimizer_platform::saturating_add(
        estimate.max_prompt_tokens.value_or(0), estimate.max_completion_tokens.value_or(0));
  return estimate;
}

// The effect record of `plan` in `status`; its job and reservation ids are set once queued.
RuntimeEffectRecord effect_of_plan(const RuntimeEffectPlan& plan, std::string_view status,
                                   std::optional<std::string> failure_class, Json payload,
                                   JsonObject metadata, std::uint32_t attempt, const Env& env) {
  // Planned and rejected records both come from here with the same plan identity, so the rejected
  // one takes the place of the planned one instead of standing beside it. Only status, failure
  // class, payload, metadata and attempt are the caller's to vary.
  return RuntimeEffectRecord::from_input({.run_id = plan.run_id,
                                          .effect_kind = plan.effect_kind,
                                          .lane = plan.lane,
                                          .status = status,
                                          .subject_type = plan.subject_type,
                                          .subject_id = plan.subject_id,
                                          .idempotency_key = plan.idempotency_key,
                                          .cache_key = plan.cache_key,
                                          .job_id = std::nullopt,
                                          .budget_reservation_id = std::nullopt,
                                          .failure_class = std::move(failure_class),
                                          .payload = std::move(payload),
                                          .metadata = std::move(metadata),
                                          .attempt = attempt},
                                         env);
}

// Rebuilds the answer of an earlier planning from the stored job: its payload names the effect and
// the reservation, and both are read back from the store. Nothing of the new plan but its run id
// is used, so a changed estimate or payload under the same identity has no effect here.
Result<QueuedRuntimeEffect> stored_plan(WorkspaceStore& store, RuntimeEffectPlan& plan,
                                        const RuntimeEffectRecord& planned, OptimizerJob job) {
  // Points into the job's payload, so the job may be moved only after the last read through it.
  const Json* effect_id = nullptr;
  if (auto it = job.payload.find("runtime_effect_id"); it != job.payload.end() && it->second.is_string())
    effect_id = &it->second;
  // A job whose payload names no effect as text falls back to the id just computed from the plan,
  // which is the id its job id was derived from.
  auto effect = TAVRO_TRY(workspace::runtime_effect(
      store, plan.run_id,
      effect_id ? effect_id->get_ref<const std::string&>() : planned.runtime_effect_id));
  auto reservation_id = job.payload.find("budget_reservation_id");
  // Unlike the effect id, the reservation id cannot be derived from the plan, so a missing or
  // non-text value is an error and no fallback is tried.
  if (reservation_id == job.payload.end() || !reservation_id->second.is_string()) {
    return fail(OptimizerError::Invariant{
        fmt::format("existing GEPA runtime job {} has no budget_reservation_id", job.job_id)});
  }
  auto reservation = TAVRO_TRY(workspace::budget_reservation(
      store, plan.run_id, reservation_id->second.get_ref<const std::string&>()));
  return QueuedRuntimeEffect{std::move(reservation), std::move(effect), std::move(job)};
}

}  // namespace

std::string runtime_effect_job_id(std::string_view runtime_effect_id) {
  std::string id = "effect:";
  id.append(runtime_effect_id);
  return id;
}

Result<QueuedRuntimeEffect> record_runtime_effect_planned(WorkspaceStore& store,
                                                          RuntimeEffectPlan plan,
                                                          const Env& env) {
  // Limits are read and the estimate is validated before the write scope opens, so a failure in
  // either has nothing to undo.
  const auto limits = TAVRO_TRY(workspace::required_run_limits(store, plan.run_id));
  TAVRO_TRY_VOID(tavro_optimizer_platform::validate_for_limits(plan.budget_estimate, plan.run_id,
                                                               plan.effect_kind, limits));

  // The payload and metadata are copied, not moved, because a rejection further down builds a
  // second record from the same plan.
  RuntimeEffectRecord effect =
      effect_of_plan(plan, "planned", std::nullopt, plan.effect_payload, plan.metadata, 1, env);
  const std::string job_id = runtime_effect_job_id(effect.runtime_effect_id);

  auto scope = TAVRO_TRY(EffectWriteScope::begin(store));
  // The lookup stands before the first write: a repeated plan leaves here without a commit, and no
  // second reservation is made for it.
  if (auto existing = TAVRO_TRY(store.maybe_optimizer_job(plan.run_id, job_id)))
    return stored_plan(store, plan, effect, std::move(*existing));

  TAVRO_TRY_VOID(workspace::record_runtime_effect(store, effect));
  // Admission gets the completed estimate, so a plan that names only prompt and completion tokens
  // is still counted by its total.
  const RuntimeEffectBudgetEstimate estimate = checked_estimate(plan.budget_estimate);
  auto admission = TAVRO_TRY(tavro_optimizer_platform::admit_budget_effect(
      store.connection(), limits,
      {.estimate = estimate,
       .runtime_effect_id = effect.runtime_effect_id,
       .effect_kind = plan.effect_kind,
       .lane = plan.lane,
       .subject_type = plan.subject_type,
       .subject_id = plan.subject_id,
       .idempotency_key = plan.idempotency_key,
       .metadata = plan.metadata},
      env));

  if (admission.breach) {
    // Takes the admission's metadata in place of the plan's, so the stored effect carries what the
    // admission recorded about the breach. The payload can be moved now, as this branch returns.
    const RuntimeEffectRecord rejected =
        effect_of_plan(plan, "rejected", std::string("budget_exceeded"),
                       std::move(plan.effect_payload), admission.admission.metadata,
                       effect.attempt, env);
    TAVRO_TRY_VOID(workspace::record_runtime_effect(store, rejected));
    // The commit must come before the error return: leaving the scope without it would drop the
    // rejected effect and the rejected admission along with everything else.
    TAVRO_TRY_VOID(scope.commit());
    return fail(tavro_optimizer_platform::budget_exceeded_error(plan.run_id, *admission.breach));
  }

  // Relies on an admission without a breach carrying a reservation; the breach branch has already
  // returned by this point.
  BudgetReservationRecord reservation = std::move(*admission.reservation);
  // The job is made from the reservation and from the effect as it stands before its links are
  // set. The dispatch payload is lent by pointer, so `plan` has to stay alive and unmoved until
  // this call returns.
  OptimizerJob job =
      TAVRO_TRY(record_pending_runtime_effect_job(store, {.candidate_id = plan.candidate_id,
                                                          .job_id = job_id,
                                                          .run_id = plan.run_id,
                                                          .queue_state = "queued",
                                                          .reservation = &reservation,
                                                          .dispatch_payload = nullptr,
                                                          .given_dispatch_payload = &plan.dispatch_payload,
                                                          .dispatch_request_text = plan.dispatch_request_text,
                                                          .dispatch_request_stored_text = plan.dispatch_request_stored_text,
                                                          .request_objects = plan.request_objects,
                                                          .failure = nullptr,
                                                          .effect = effect,
                                                          .status = OptimizerJobStatus::Pending,
                                                          .kind = plan.job_kind}));
  // The links are set only once the job exists, and the second write of the effect stores them.
  // Without that write the stored effect would stay planned with neither job nor reservation id.
  effect.budget_reservation_id = reservation.budget_reservation_id;
  effect.job_id = job_id;
  TAVRO_TRY_VOID(workspace::record_runtime_effect(store, effect));
  // Until this commit an error return discards the effect, the reservation and the job together.
  TAVRO_TRY_VOID(scope.commit());
  return QueuedRuntimeEffect{std::move(reservation), std::move(effect), std::move(job)};
}

}  // namespace tavro_gepa
