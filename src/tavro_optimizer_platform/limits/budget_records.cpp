/*
 * Builds the records that follow one effect's budget from admission through reservation to
 * settlement. Each from_input hashes a few identifying fields into the record's id, stamps the
 * time from the given environment and copies the rest. Settlement takes an open reservation and
 * the reported usage, and produces the closed reservation, a commit of what was used and a release
 * of what was not. It only returns these three records, so storing them is up to the caller.
 */
#include "tavro_optimizer_platform/limits/budget_records.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/time.hpp"

namespace tavro_optimizer_platform {

namespace {

// Stored under cost_source in the metadata when the ceiling is booked in place of a reported cost.
constexpr std::string_view kCostSourceCeiling = "reserved_ceiling_on_missing_provider_cost";

// Zero, negative and NaN costs all become absent, so a ceiling of 0 is recorded as no ceiling.
std::optional<double> positive_cost(std::optional<double> cost) {
  if (cost && *cost > 0.0) return cost;
  return std::nullopt;
}

// The builtin returns true on overflow, and the result is then pinned to the maximum; a wrapped
// product could look like a tiny ceiling.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// An absent ceiling stays absent whatever the count, so no limit is invented for the batch.
std::optional<std::uint64_t> times(std::optional<std::uint64_t> value, std::uint64_t count) {
  if (!value) return std::nullopt;
  return saturating_mul(*value, count);
}

// With 1000 reserved, 700 used releases 300 and 1200 used releases 0. Where nothing was reserved
// there is nothing to give back.
std::uint64_t released(std::optional<std::uint64_t> reserved, std::uint64_t committed) {
  return reserved ? saturating_sub(*reserved, committed) : 0;
}

// Admission and reservation keep the estimate's ceilings, a cost only above 0.
template <typename R>
void copy_ceilings(const RuntimeEffectBudgetEstimate& estimate, R& out) {
  out.max_cost_usd = positive_cost(estimate.max_cost_usd);
  out.max_prompt_tokens = estimate.max_prompt_tokens;
  out.max_completion_tokens = estimate.max_completion_tokens;
  out.max_total_tokens = estimate.max_total_tokens;
  out.max_rollouts = estimate.max_rollouts;
  out.max_wall_seconds = estimate.max_wall_seconds;
}

// A reported cost of 0.0 counts as known here, unlike in positive_cost. Negative, infinite and NaN
// costs are treated as not reported.
bool usable_cost(std::optional<double> cost) {
  return cost && std::isfinite(*cost) && *cost >= 0.0;
}

}  // namespace

RuntimeEffectAdmissionRecord RuntimeEffectAdmissionRecord::from_input(
    RuntimeEffectAdmissionInput input, const Env& env) {
  RuntimeEffectAdmissionRecord out;
  out.schema_version = "runtime_effect_admission.v1";
  // The status is part of the identity, so an effect that is first refused and later admitted gets
  // two admission ids. The check time is left out, so repeating the same decision gives the same
  // id.
  const Json identity = {{"schema_version", out.schema_version},
                         {"run_id", input.run_id},
                         {"runtime_effect_id", input.runtime_effect_id},
                         {"status", input.status},
                         {"idempotency_key", input.idempotency_key}};
  out.admission_id = prefixed_hash_id("effect_admission", identity);
  out.run_id = input.run_id;
  out.runtime_effect_id = input.runtime_effect_id;
  out.effect_kind = input.effect_kind;
  out.lane = input.lane;
  out.subject_type = input.subject_type;
  out.subject_id = input.subject_id;
  out.idempotency_key = input.idempotency_key;
  out.status = input.status;
  out.checked_at = now_rfc3339(env);
  copy_ceilings(input.estimate, out);
  out.ledger = std::move(input.ledger);
  out.rejection_reason = std::move(input.rejection_reason);
  out.metadata = std::move(input.metadata);
  return out;
}

BudgetReservationRecord BudgetReservationRecord::from_input(BudgetReservationInput input,
                                                            const Env& env) {
  BudgetReservationRecord out;
  // The status is not hashed, so a reservation has one id from opening to closing, and an effect
  // has one reservation id per run.
  const Json identity = {{"run_id", input.run_id},
                         {"runtime_effect_id", input.runtime_effect_id}};
  out.budget_reservation_id = prefixed_hash_id("budget_reservation", identity);
  out.schema_version = "budget_reservation.v1";
  out.run_id = input.run_id;
  out.runtime_effect_id = input.runtime_effect_id;
  out.status = input.status;
  out.reserved_at = now_rfc3339(env);
  // Copied from the first stamp instead of reading the clock again, so a new reservation shows
  // equal times.
  out.updated_at = out.reserved_at;
  copy_ceilings(input.estimate, out);
  out.metadata = std::move(input.metadata);
  return out;
}

BudgetCommitRecord BudgetCommitRecord::from_input(BudgetCommitInput input, const Env& env) {
  BudgetCommitRecord out;
  // The amounts are not hashed: settling the same reservation twice yields the same commit id even
  // if the usage differs.
  const Json identity = {{"run_id", input.run_id},
                         {"runtime_effect_id", input.runtime_effect_id},
                         {"budget_reservation_id", input.budget_reservation_id}};
  out.budget_commit_id = prefixed_hash_id("budget_commit", identity);
  out.schema_version = "budget_commit.v1";
  out.run_id = input.run_id;
  out.runtime_effect_id = input.runtime_effect_id;
  out.budget_reservation_id = input.budget_reservation_id;
  out.committed_at = now_rfc3339(env);
  // May be absent, which means the cost of this commit is unknown, not that it was free.
  out.cost_usd = input.cost_usd;
  out.prompt_tokens = input.prompt_tokens;
  out.completion_tokens = input.completion_tokens;
  out.total_tokens = input.total_tokens;
  out.rollout_count = input.rollout_count;
  out.wall_seconds = input.wall_seconds;
  out.metadata = std::move(input.metadata);
  return out;
}

BudgetReleaseRecord BudgetReleaseRecord::from_input(BudgetReleaseInput input, const Env& env) {
  BudgetReleaseRecord out;
  // The release reason is not part of the identity, so a reservation has one release id however it
  // ended.
  const Json identity = {{"run_id", input.run_id},
                         {"runtime_effect_id", input.runtime_effect_id},
                         {"budget_reservation_id", input.budget_reservation_id}};
  out.budget_release_id = prefixed_hash_id("budget_release", identity);
  out.schema_version = "budget_release.v1";
  out.run_id = input.run_id;
  out.runtime_effect_id = input.runtime_effect_id;
  out.budget_reservation_id = input.budget_reservation_id;
  out.release_reason = input.release_reason;
  out.released_at = now_rfc3339(env);
  // Settlement passes a negative difference when the cost ran over its ceiling, and this turns it,
  // or a NaN, into 0.0. The counts below are stored as given.
  out.released_cost_usd = input.released_cost_usd > 0.0 ? input.released_cost_usd : 0.0;
  out.released_prompt_tokens = input.released_prompt_tokens;
  out.released_completion_tokens = input.released_completion_tokens;
  out.released_total_tokens = input.released_total_tokens;
  out.released_rollouts = input.released_rollouts;
  out.released_wall_seconds = input.released_wall_seconds;
  out.metadata = std::move(input.metadata);
  return out;
}

// Scales the ceilings of one rollout to a batch. At 0.02 cost and 3000 total tokens per rollout, 5
// rollouts give about 0.10 and 15000. With 0 rollouts, each count ceiling that is present becomes
// 0.
RuntimeEffectBudgetEstimate rollout_batch_estimate(const RuntimeEffectBudgetEstimate& per_rollout,
                                                   std::uint64_t rollouts) {
  RuntimeEffectBudgetEstimate out;
  if (per_rollout.max_cost_usd) {
    out.max_cost_usd = *per_rollout.max_cost_usd * static_cast<double>(rollouts);
  }
  out.max_prompt_tokens = times(per_rollout.max_prompt_tokens, rollouts);
  out.max_completion_tokens = times(per_rollout.max_completion_tokens, rollouts);
  out.max_total_tokens = times(per_rollout.max_total_tokens, rollouts);
  // The batch size itself is the ceiling, and a rollout ceiling in the per-rollout estimate is
  // ignored.
  out.max_rollouts = rollouts;
  out.max_wall_seconds = times(per_rollout.max_wall_seconds, rollouts);
  return out;
}

// Usage is committed for failed, cancelled and expired effects as well as completed ones. For
// example, 0.50 and 1000 prompt tokens reserved against 0.30 and 700 reported commits 0.30 and 700
// and releases 0.20 and 300.
Result<BudgetSettlement> settle_budget_reservation(const BudgetReservationRecord& reservation,
                                                   const BudgetCompletion& completion,
                                                   const Env& env) {
  const std::string& status = completion.final_status;
  const bool completed = status == "completed";
  // Any other status would leave the reservation open while its commit is also counted.
  if (!completed && status != "failed" && status != "cancelled" && status != "expired") {
    return fail(OptimizerError::Invariant{
        fmt::format("runtime effect {} cannot settle its budget with final status {}",
                    reservation.runtime_effect_id, status)});
  }

  // A working copy, because the notes added below go into both the commit and the release.
  JsonObject metadata = completion.metadata;
  // Stays absent when there is neither a usable reported cost nor a ceiling, and no cost_source
  // note is added then.
  std::optional<double> committed_cost;
  if (usable_cost(completion.reported_cost_usd)) {
    committed_cost = completion.reported_cost_usd;
  } else if (reservation.max_cost_usd) {
    // Booking the ceiling keeps the spent cost known; an unknown cost would block every later
    // effect of a run with a cost limit.
    committed_cost = reservation.max_cost_usd;
    metadata["cost_source"] = kCostSourceCeiling;
  }
  if (completion.failure) metadata["failure"] = record::to_json(*completion.failure);

  // Copied and not rebuilt through from_input, so the id, the ceilings and the time of reservation
  // carry over.
  BudgetReservationRecord closed = reservation;
  closed.status = completed ? "committed" : status;

  // The whole reserved wall time is committed, so the release below always gives back 0 wall
  // seconds.
  const std::uint64_t wall_seconds = reservation.max_wall_seconds.value_or(0);
  // The metadata is copied here because the release still needs it and moves it away last.
  BudgetCommitRecord commit = BudgetCommitRecord::from_input(
      {.cost_usd = committed_cost,
       .run_id = reservation.run_id,
       .runtime_effect_id = reservation.runtime_effect_id,
       .budget_reservation_id = reservation.budget_reservation_id,
       .prompt_tokens = completion.prompt_tokens,
       .completion_tokens = completion.completion_tokens,
       .total_tokens = completion.total_tokens,
       .rollout_count = completion.rollout_count,
       .wall_seconds = wall_seconds,
       .metadata = metadata},
      env);

  // Uses the same fallback as BudgetRequest::from_estimate. With 1000 prompt and 500 completion
  // tokens reserved and no total, 900 used in total releases 600.
  const std::uint64_t reserved_total = reservation.max_total_tokens.value_or(saturating_add(
      reservation.max_prompt_tokens.value_or(0), reservation.max_completion_tokens.value_or(0)));
  // An unknown committed cost releases nothing, since the unused part cannot be told. Booking the
  // ceiling also gives 0.0, and a cost reported without a ceiling gives a negative value that
  // from_input raises to 0.0.
  const double released_cost =
      committed_cost ? reservation.max_cost_usd.value_or(0.0) - *committed_cost : 0.0;
  BudgetReleaseRecord release = BudgetReleaseRecord::from_input(
      {.run_id = reservation.run_id,
       .runtime_effect_id = reservation.runtime_effect_id,
       .budget_reservation_id = reservation.budget_reservation_id,
       .release_reason = completed ? std::string_view("committed_unused_budget")
                                   : std::string_view(status),
       .released_cost_usd = released_cost,
       .released_prompt_tokens = released(reservation.max_prompt_tokens, completion.prompt_tokens),
       .released_completion_tokens =
           released(reservation.max_completion_tokens, completion.completion_tokens),
       .released_total_tokens = saturating_sub(reserved_total, completion.total_tokens),
       .released_rollouts = released(reservation.max_rollouts, completion.rollout_count),
       .released_wall_seconds = released(reservation.max_wall_seconds, wall_seconds),
       .metadata = std::move(metadata)},
      env);

  return BudgetSettlement{std::move(closed), std::move(commit), std::move(release)};
}

}  // namespace tavro_optimizer_platform
