// A runtime effect is described twice in a run's workspace: by its ledger record and by the
// optimizer job that carries its work through the queue. This module keeps the two in step at
// both ends of the job's life: the job record of an effect (retry policy, attempt, payload keys,
// the compact summary a completed job keeps), the completion of an effect (effect, phase timing,
// budget settlement, job, budget check) and the small mappings between the two vocabularies.
//
// Design note
//
// Invariants:
//  1. A completion is one transaction: the re-recorded effect, its phase timing, the closed
//     reservation, the commit, the release and the job row are all on disk when
//     `record_runtime_effect_completed` returns (even with a budget error), or none of them is.
//     A crash inside it leaves the reservation open and the effect as it was, so the ledger
//     never counts an effect's spend twice or not at all.
//  2. Every closed reservation commits a known cost whenever the reservation had a cost
//     ceiling: the provider's cost, else the ceiling. One failed job therefore never makes the
//     run's spent cost unknown.
//  3. A job keeps its full dispatch payload until it completes, so a retry re-runs the same
//     work; only a completed job's payload is compacted, and it still holds "runtime_outcome".
//  4. Re-recording an effect keeps its id, its first planned time and its links to the job and
//     the reservation.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/ledger/runtime_records.hpp"
#include "tavro_optimizer_platform/limits/budget_records.hpp"
#include "tavro_optimizer_platform/records/failures.hpp"
#include "tavro_optimizer_platform/run_state/jobs.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::BudgetReservationRecord;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::jobs::OptimizerJob;
using tavro_optimizer_platform::jobs::OptimizerJobKind;
using tavro_optimizer_platform::jobs::OptimizerJobStatus;
using tavro_optimizer_platform::jobs::RetryPolicy;
using tavro_optimizer_platform::runtime_records::RuntimeEffectRecord;
using tavro_optimizer_platform::workspace::WorkspaceStore;

inline constexpr std::string_view kRuntimeJobSummarySchema = "tavro_gepa.runtime_job_summary.v1";
inline constexpr std::string_view kRuntimeRequestSummarySchema =
    "tavro_gepa.runtime_request_summary.v1";

// The write scope of one effect step: an IMMEDIATE transaction of its own on the store's
// connection, or the caller's transaction when one is already open there (then `commit` does
// nothing and the caller decides). Dropped uncommitted, its own transaction rolls back.
class EffectWriteScope {
 public:
  static Result<EffectWriteScope> begin(WorkspaceStore& store);
  Result<void> commit();

 private:
  explicit EffectWriteScope(std::optional<tavro_optimizer_platform::SqliteTransaction> own)
      : own_(std::move(own)) {}
  std::optional<tavro_optimizer_platform::SqliteTransaction> own_;
};

// The request of a held job whose payload holds null in its place: the request's text and the
// canonical text of its compact summary, each in the one form it is held in, which the job's
// writes put in: whole (read back from the store), or in its stored form with the objects it
// names when this process planned the job (see `StoredJobPayload`; a form with no objects is
// whole as it stands).
struct HeldRequestText {
  // Shared with the dispatch's cache request, which puts it together only to compare it with a
  // stored row; never null.
  std::shared_ptr<const tavro_optimizer_platform::DocumentWithObjects> text;
  // An empty text until it is made.
  tavro_optimizer_platform::DocumentWithObjects summary{};
};

// What `record_runtime_effect_job` is given; everything is borrowed for the call.
struct RuntimeEffectJobInput {
  std::optional<std::string> candidate_id = std::nullopt;
  std::string_view job_id;
  std::string_view run_id;
  std::string_view queue_state;  // "queued" when planned, else the completion status
  const BudgetReservationRecord* reservation = nullptr;
  // The dispatch payload in its JSON form; it must be an object.
  const Json* dispatch_payload = nullptr;
  // As `dispatch_payload`, given away: moved into the job instead of copied (a proposer
  // request carries every candidate). Takes the place of `dispatch_payload` when set.
  Json* given_dispatch_payload = nullptr;
  // The canonical text the stored payload's "request" member holds in place of the null the
  // dispatch payload holds there (a pending job only); not read when its stored form is given.
  std::optional<std::string_view> dispatch_request_text = std::nullopt;
  // With it, when the planner made them: that text's stored form (see `StoredJobPayload`) and
  // the candidate objects it refers to.
  std::optional<std::string_view> dispatch_request_stored_text = std::nullopt;
  std::span<const tavro_optimizer_platform::workspace::CandidateObjectText> request_objects = {};
  const FailurePayload* failure = nullptr;
  const RuntimeEffectRecord& effect;
  OptimizerJobStatus status = OptimizerJobStatus::Pending;
  OptimizerJobKind kind = OptimizerJobKind::Checkpoint;
  // The job as its lease holder stored it last, for a holder ending its job: it stands for the
  // stored row, which is then not read back (the lease columns stay as stored), and its
  // payload is taken.
  OptimizerJob* held = nullptr;
  // With `held`, when its payload's "request" is null: the request the stored payload holds.
  const HeldRequestText* held_request = nullptr;
};

// The retry policy a new job of `kind` gets: rollouts 3 attempts, 2 s back-off and the HTTP,
// container and failed error codes; every other kind a single attempt.
RetryPolicy runtime_job_retry_policy(OptimizerJobKind kind);

// Writes the job of an effect. A pending job's attempt is one below the effect's (the claim
// adds it back); any other status takes attempt, policy, lease, retry time and payload from the
// stored row, when there is one. A given dispatch payload replaces the payload (not an object:
// the invariant error "GEPA runtime dispatch payload is not an object"); the effect's identity
// keys are written into it; a completed job keeps the compact summary instead.
Result<void> record_runtime_effect_job(WorkspaceStore& store, const RuntimeEffectJobInput& input);
// The same for a pending job, whose row is written whole from the record: the job as written,
// for a planner that keeps it without reading it back. Another status is an invariant error.
Result<OptimizerJob> record_pending_runtime_effect_job(WorkspaceStore& store,
                                                       const RuntimeEffectJobInput& input);

// The compact document a completed job keeps of its full payload; candidates and rollout items
// in their compact summary forms.
Json runtime_job_summary(const JsonObject& payload);
// The same of a payload the summary replaces, whose kept members are moved, not copied.
Json runtime_job_summary(JsonObject&& payload);
// The compact form of a job payload's "request" value.
Json runtime_request_summary(const Json& request);

// How an effect ended; borrowed for the call.
struct RuntimeEffectCompletion {
  std::optional<double> provider_cost_usd = std::nullopt;
  const RuntimeEffectRecord& effect;
  const BudgetReservationRecord& reservation;
  std::string_view status;  // "completed", "failed", "cancelled" or "expired"
  UsageTotals usage = {};
  std::uint64_t rollout_count = 0;
  const FailurePayload* failure = nullptr;
  JsonObject metadata = {};
  // The effect's job as its lease holder stored it last (see `RuntimeEffectJobInput::held`).
  OptimizerJob* held_job = nullptr;
  // See `RuntimeEffectJobInput::held_request`.
  const HeldRequestText* held_request = nullptr;
};

// Ends an effect in one transaction (invariant 1): re-records it with the completion status,
// stores a phase timing for the rollout and proposer lanes, settles its reservation (closed,
// commit, release), re-records its job, and then checks the run's ledger: a limit now passed is
// the budget-exceeded error, returned after everything is stored. A status outside the four
// final ones is refused by the settlement (an invariant error) and nothing is written.
Result<void> record_runtime_effect_completed(
    WorkspaceStore& store, const RuntimeEffectCompletion& completion,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// Records the effect as failed from `error` (metadata "failure_phase" and "error_code", the
// error's failure payload, no usage) and returns `error`; when the recording itself fails, its
// error instead.
OptimizerError fail_runtime_effect_and_return(
    WorkspaceStore& store, const RuntimeEffectRecord& effect,
    const BudgetReservationRecord& reservation, OptimizerError error,
    std::string_view failure_phase,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// "container_rollout" -> rollout, "candidate_proposal" -> proposer, anything else checkpoint.
OptimizerJobKind runtime_effect_job_kind(std::string_view effect_kind);
// Exact match: "planned"/"reserved" pending, "running", "completed", "cancelled"/"canceled",
// "expired"; anything else failed.
OptimizerJobStatus optimizer_job_status_from_effect_status(std::string_view status);
// The effect payload's "candidate_id", or its "parent_candidate_id" only when the payload has
// no "candidate_id" key at all; a value that is not text gives none.
std::optional<std::string> runtime_effect_candidate_id(const RuntimeEffectRecord& effect);

}  // namespace tavro_gepa
