// The budget ledger in a run's workspace database: writers and readers of the admission,
// reservation, commit and release tables, the two aggregate rows behind a ledger snapshot, and
// the two budget steps of a runtime effect. The workspace store owns the connection and the
// schema; these functions only run fixed statements against the tables
// `runtime_effect_admissions`, `budget_reservations`, `budget_commits` and `budget_releases`.
//
// Design note. The ledger counts an effect's spend exactly once:
//   1. An effect gets a reservation row only together with its "admitted" admission row, in
//      one transaction (`admit_budget_effect`); a rejected effect gets its admission row alone.
//   2. The closed reservation, the commit and the release of an effect are written together in
//      one transaction (`settle_budget_effect`). A crash before the commit of that transaction
//      leaves the reservation open (counted as reserved); after it, the reservation is closed
//      and the commit counted as spent. No state counts both, or neither.
//   3. Every row is keyed by run and record id and every id is stable, so repeating a step
//      replaces its rows instead of adding to the sums.
// Both steps run inside a transaction the caller holds (so that its own rows, the runtime
// effect and the job, commit with them) and refuse to run without one.
#pragma once

#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/limits/budget_ledger.hpp"
#include "tavro_optimizer_platform/limits/budget_records.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"

namespace tavro_optimizer_platform {

class SqliteConnection;

// Upserts by (run_id, admission_id), replacing every column.
Result<void> record_runtime_effect_admission(SqliteConnection& db,
                                             const RuntimeEffectAdmissionRecord& admission);
// Upserts by (run_id, budget_reservation_id); `reserved_at` keeps its first value and the
// `updated_at` column takes the database's `datetime('now')`.
Result<void> record_budget_reservation(SqliteConnection& db,
                                       const BudgetReservationRecord& reservation);
// Upserts by (run_id, budget_commit_id).
Result<void> record_budget_commit(SqliteConnection& db, const BudgetCommitRecord& commit);
// Upserts by (run_id, budget_release_id).
Result<void> record_budget_release(SqliteConnection& db, const BudgetReleaseRecord& release);

// One stored reservation; an id that is not stored fails with `OptimizerError::Invariant`
// "budget reservation does not exist run_id={} budget_reservation_id={}".
Result<BudgetReservationRecord> budget_reservation(SqliteConnection& db, std::string_view run_id,
                                                   std::string_view budget_reservation_id);
// Every record of the run in its stored order (time, then id); one unreadable row fails the
// whole read with `OptimizerError::Json`.
Result<std::vector<RuntimeEffectAdmissionRecord>> runtime_effect_admission_records(
    SqliteConnection& db, std::string_view run_id);
Result<std::vector<BudgetReservationRecord>> budget_reservation_records(SqliteConnection& db,
                                                                        std::string_view run_id);
Result<std::vector<BudgetCommitRecord>> budget_commit_records(SqliteConnection& db,
                                                              std::string_view run_id);

struct BudgetLedgerSums {
  BudgetLedgerTotals spent;     // every commit; the cost unknown once one commit has none
  BudgetLedgerTotals reserved;  // reservations in an open status
};
// The two aggregate rows. Sums over no rows are 0; counts saturate at the largest signed
// 64-bit value instead of overflowing.
Result<BudgetLedgerSums> budget_ledger_sums(SqliteConnection& db, std::string_view run_id);
// The SQL of the spent and the reserved aggregate (one parameter: the run id), so that the
// store can check that its indexes serve them.
std::string_view budget_ledger_spent_sql();
std::string_view budget_ledger_reserved_sql();
// The snapshot of the run's ledger against `limits`.
Result<BudgetLedgerSnapshot> budget_ledger_snapshot(SqliteConnection& db,
                                                    const RunLimitsRecord& limits,
                                                    const Env& env = Env::process());

// ---------------------------------------------------------------------------------------------
// The two budget steps of a runtime effect

// A planned effect, borrowed for the call.
struct BudgetAdmissionRequest {
  const RuntimeEffectBudgetEstimate& estimate;  // of the whole effect
  std::string_view runtime_effect_id;
  std::string_view effect_kind;
  std::string_view lane;
  std::string_view subject_type;
  std::string_view subject_id;
  std::string_view idempotency_key;
  const JsonObject& metadata;
};

struct BudgetAdmission {
  RuntimeEffectAdmissionRecord admission;
  std::optional<BudgetReservationRecord> reservation;  // admitted only
  std::optional<BudgetLimitBreach> breach;             // rejected only
};

// Checks the estimate against the limits (its configuration error writes nothing), takes the
// ledger snapshot and checks the effect's request. A breach stores a "rejected" admission
// (reason "budget_limit_exceeded", the breach under "limit", "requested" and "available") and
// no reservation; otherwise an "admitted" admission and then a "reserved" reservation of the
// estimate. The caller commits, then reports a breach with `budget_exceeded_error`.
Result<BudgetAdmission> admit_budget_effect(SqliteConnection& db, const RunLimitsRecord& limits,
                                            const BudgetAdmissionRequest& request,
                                            const Env& env = Env::process());

struct BudgetSettlementOutcome {
  BudgetSettlement settlement;
  BudgetLedgerSnapshot ledger;               // taken after the writes
  std::optional<BudgetLimitBreach> exceeded;  // a limit the run has now passed
};

// Writes the closed reservation, the commit and the release of `settle_budget_reservation`,
// then takes a fresh snapshot and names a limit now passed. The records are written even when
// a limit is passed; the caller commits, then reports it with `budget_exceeded_error`.
Result<BudgetSettlementOutcome> settle_budget_effect(SqliteConnection& db,
                                                     const RunLimitsRecord& limits,
                                                     const BudgetReservationRecord& reservation,
                                                     const BudgetCompletion& completion,
                                                     const Env& env = Env::process());

}  // namespace tavro_optimizer_platform
