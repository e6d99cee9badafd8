// The four budget records of a runtime effect, in the order an effect meets them: the
// admission decision, the reservation of its estimate, the commit of what it spent and the
// release of what it did not; and the amount rules that connect them.
//
// Every id is `prefixed_hash_id` of a small identity object. The hash leaves "run_id" out, so
// an effect has one reservation id, one commit id and one release id whatever their amounts or
// statuses: recording a new state of a record replaces the stored row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/config/runtime_effect_budget_estimate.hpp"
#include "tavro_optimizer_platform/limits/budget_ledger.hpp"
#include "tavro_optimizer_platform/records/failures.hpp"

namespace tavro_optimizer_platform {

// ---------------------------------------------------------------------------------------------
// Admission

struct RuntimeEffectAdmissionInput {
  RuntimeEffectBudgetEstimate estimate{};  // of the whole effect
  BudgetLedgerSnapshot ledger{};           // moved into the record
  std::optional<std::string> rejection_reason = std::nullopt;
  std::string_view run_id;
  std::string_view runtime_effect_id;
  std::string_view effect_kind;
  std::string_view lane;
  std::string_view subject_type;
  std::string_view subject_id;
  std::string_view idempotency_key;
  std::string_view status;  // "admitted" or "rejected"; stored as given
  JsonObject metadata{};
};

// Schema "runtime_effect_admission.v1": the audit record of one admission decision and the
// ledger it was judged against. The id follows the effect, its idempotency key and the status.
struct RuntimeEffectAdmissionRecord {
  std::string schema_version;
  std::string admission_id;
  std::string run_id;
  std::string runtime_effect_id;
  std::string effect_kind;
  std::string lane;
  std::string subject_type;
  std::string subject_id;
  std::string idempotency_key;
  std::string status;
  std::optional<std::string> rejection_reason;
  std::optional<double> max_cost_usd;  // built only from a cost above 0
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<std::uint64_t> max_rollouts;
  std::optional<std::uint64_t> max_wall_seconds;
  BudgetLedgerSnapshot ledger;
  JsonObject metadata;
  std::string checked_at;

  static RuntimeEffectAdmissionRecord from_input(RuntimeEffectAdmissionInput input,
                                                 const Env& env = Env::process());

  bool operator==(const RuntimeEffectAdmissionRecord&) const = default;

  TAVRO_RECORD(RuntimeEffectAdmissionRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(admission_id).required(), TAVRO_FIELD(run_id).required(),
               TAVRO_FIELD(runtime_effect_id).required(), TAVRO_FIELD(effect_kind).required(),
               TAVRO_FIELD(lane).required(), TAVRO_FIELD(subject_type).required(),
               TAVRO_FIELD(subject_id).required(), TAVRO_FIELD(idempotency_key).required(),
               TAVRO_FIELD(status).required(), rejection_reason, max_cost_usd, max_prompt_tokens,
               max_completion_tokens, max_total_tokens, max_rollouts, max_wall_seconds,
               TAVRO_FIELD(ledger).required(), metadata, TAVRO_FIELD(checked_at).required())
  static constexpr record::Options kRecordOptions{.positional = false};
};

// ---------------------------------------------------------------------------------------------
// Reservation, commit, release

struct BudgetReservationInput {
  RuntimeEffectBudgetEstimate estimate{};  // of the whole effect
  std::string_view run_id;
  std::string_view runtime_effect_id;
  std::string_view status;
  JsonObject metadata{};
};

// Schema "budget_reservation.v1". "reserved" is the open status written; "committed",
// "failed", "cancelled" and "expired" close it.
struct BudgetReservationRecord {
  std::string schema_version;
  std::string budget_reservation_id;
  std::string run_id;
  std::string runtime_effect_id;
  std::string status;
  std::optional<double> max_cost_usd;  // built only from a cost above 0
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<std::uint64_t> max_rollouts;
  std::optional<std::uint64_t> max_wall_seconds;
  JsonObject metadata;
  std::string reserved_at;
  std::string updated_at;  // equal to `reserved_at` when built

  static BudgetReservationRecord from_input(BudgetReservationInput input,
                                            const Env& env = Env::process());

  bool operator==(const BudgetReservationRecord&) const = default;

  TAVRO_RECORD(BudgetReservationRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(budget_reservation_id).required(), TAVRO_FIELD(run_id).required(),
               TAVRO_FIELD(runtime_effect_id).required(), TAVRO_FIELD(status).required(),
               max_cost_usd, max_prompt_tokens, max_completion_tokens, max_total_tokens,
               max_rollouts, max_wall_seconds, metadata, TAVRO_FIELD(reserved_at).required(),
               TAVRO_FIELD(updated_at).required())
  static constexpr record::Options kRecordOptions{.positional = false};
};

struct BudgetCommitInput {
  std::optional<double> cost_usd = std::nullopt;  // absent: unknown
  std::string_view run_id;
  std::string_view runtime_effect_id;
  std::string_view budget_reservation_id;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t rollout_count = 0;
  std::uint64_t wall_seconds = 0;
  JsonObject metadata{};
};

// Schema "budget_commit.v1": what one effect spent, stored as given (no clamping).
struct BudgetCommitRecord {
  std::string schema_version;
  std::string budget_commit_id;
  std::string run_id;
  std::string runtime_effect_id;
  std::string budget_reservation_id;
  std::optional<double> cost_usd;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t rollout_count = 0;
  std::uint64_t wall_seconds = 0;
  JsonObject metadata;
  std::string committed_at;

  static BudgetCommitRecord from_input(BudgetCommitInput input, const Env& env = Env::process());

  bool operator==(const BudgetCommitRecord&) const = default;

  TAVRO_RECORD(BudgetCommitRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(budget_commit_id).required(), TAVRO_FIELD(run_id).required(),
               TAVRO_FIELD(runtime_effect_id).required(),
               TAVRO_FIELD(budget_reservation_id).required(), cost_usd,
               TAVRO_FIELD(prompt_tokens).required(), TAVRO_FIELD(completion_tokens).required(),
               TAVRO_FIELD(total_tokens).required(), TAVRO_FIELD(rollout_count).required(),
               TAVRO_FIELD(wall_seconds).required(), metadata,
               TAVRO_FIELD(committed_at).required())
  static constexpr record::Options kRecordOptions{.positional = false};
};

struct BudgetReleaseInput {
  std::string_view run_id;
  std::string_view runtime_effect_id;
  std::string_view budget_reservation_id;
  std::string_view release_reason;
  double released_cost_usd = 0.0;
  std::uint64_t released_prompt_tokens = 0;
  std::uint64_t released_completion_tokens = 0;
  std::uint64_t released_total_tokens = 0;
  std::uint64_t released_rollouts = 0;
  std::uint64_t released_wall_seconds = 0;
  JsonObject metadata{};
};

// Schema "budget_release.v1": the unspent part of a reservation, an audit trail that enters no
// ledger sum. Only written, so it has no reader.
struct BudgetReleaseRecord {
  std::string schema_version;
  std::string budget_release_id;
  std::string run_id;
  std::string runtime_effect_id;
  std::string budget_reservation_id;
  std::string release_reason;
  double released_cost_usd = 0.0;  // never negative or NaN
  std::uint64_t released_prompt_tokens = 0;
  std::uint64_t released_completion_tokens = 0;
  std::uint64_t released_total_tokens = 0;
  std::uint64_t released_rollouts = 0;
  std::uint64_t released_wall_seconds = 0;
  JsonObject metadata;
  std::string released_at;

  static BudgetReleaseRecord from_input(BudgetReleaseInput input, const Env& env = Env::process());

  bool operator==(const BudgetReleaseRecord&) const = default;

  TAVRO_RECORD(BudgetReleaseRecord, schema_version, budget_release_id, run_id, runtime_effect_id,
               budget_reservation_id, release_reason, released_cost_usd, released_prompt_tokens,
               released_completion_tokens, released_total_tokens, released_rollouts,
               released_wall_seconds, metadata, released_at)
};

// ---------------------------------------------------------------------------------------------
// Amount rules

// The estimate of a batch of `rollouts` rollouts from the per-rollout estimate: each present
// ceiling times the count (counts saturate, the cost is a floating-point product) and
// `max_rollouts` the count.
RuntimeEffectBudgetEstimate rollout_batch_estimate(const RuntimeEffectBudgetEstimate& per_rollout,
                                                   std::uint64_t rollouts);

// How an effect ended, as its completion reports it.
struct BudgetCompletion {
  std::string final_status;  // "completed", "failed", "cancelled" or "expired"
  // Counted only when finite and not negative; otherwise as not reported.
  std::optional<double> reported_cost_usd = std::nullopt;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t rollout_count = 0;
  std::optional<FailurePayload> failure = std::nullopt;
  JsonObject metadata{};
};

// The three records a completion writes.
struct BudgetSettlement {
  BudgetReservationRecord reservation;  // closed, otherwise unchanged
  BudgetCommitRecord commit;
  BudgetReleaseRecord release;
};

// Closes `reservation` ("committed" for "completed", else the final status) and builds its
// commit and release. Cost: the reported cost; else the reserved cost, with "cost_source"
// "reserved_ceiling_on_missing_provider_cost"; else unknown. Wall seconds: the reserved ones.
// Releases: reserved minus committed per dimension, never below 0 (cost 0.0 when the committed
// cost is unknown). Commit and release metadata: the completion's, plus "cost_source" and
// "failure" where they apply. Fails with `OptimizerError::Invariant` on another final status.
Result<BudgetSettlement> settle_budget_reservation(const BudgetReservationRecord& reservation,
                                                   const BudgetCompletion& completion,
                                                   const Env& env = Env::process());

}  // namespace tavro_optimizer_platform
