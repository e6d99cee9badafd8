// The optimizer job queue: the table `optimizer_jobs` of a run's workspace database is the
// queue; there is none in memory. Its operations are members of `WorkspaceStore`; this header
// holds the row form and the helpers the callers share.
//
// Design note
//
// Invariants:
//  1. Every move is one guarded UPDATE ... RETURNING: the guard (status, and the lease id where
//     a holder acts) and the row handed back are one atomic step, so a caller never sees a row
//     that another process changed after its move.
//  2. A claim takes back expired leases of the run and leases the job in one BEGIN IMMEDIATE
//     transaction (`claim_optimizer_job`). Writers serialize on SQLite's lock, so of several
//     claimers exactly one changes the row; the others get none.
//  3. Only the holder of the current lease moves a held job: `mark_optimizer_job_running`,
//     `schedule_optimizer_job_retry` and the holder's whole-row write
//     `record_leased_optimizer_job` all match on the lease id. A holder whose lease was taken
//     back (and perhaps re-leased) gets none and changes nothing.
//  4. `attempt` counts claims: +1 per claim, never changed by recovery or retry scheduling.
//  5. Expired leases are taken back lazily (`recover_expired_optimizer_jobs`, run by every
//     claim): "retry_scheduled" with next_retry_at = now + backoff while attempt < max_attempts,
//     else "expired". Each update repeats the expiry test, so a lease renewed meanwhile stays.
//  6. Each statement commits on its own (or with its claim), so a crash leaves every job in the
//     state of its last committed move; a holder that died leaves a lease that expires and is
//     taken back by the next claim of the run, or at once by a caller that knows the holder
//     ended (`release_abandoned_optimizer_job`).
//
// Times are SQLite's datetime('now') text ("YYYY-MM-DD HH:MM:SS", UTC); deadlines are
// datetime('now', '+N seconds') and compare correctly as text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/records/failures.hpp"
#include "tavro_optimizer_platform/run_state/jobs.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

namespace tavro_optimizer_platform::workspace {

// The columns of a job query, in the order `optimizer_job_from_row` reads them.
inline constexpr std::string_view kOptimizerJobColumns =
    "job_id, run_id, kind, status, candidate_id, attempt, lease_id, worker_id, leased_at, "
    "lease_expires_at, heartbeat_at, next_retry_at, retry_policy_json, failure_json, payload_json";

// Reads the current row of a query over `kOptimizerJobColumns`. A value that does not read (an
// unknown kind or status, damaged JSON, a payload that is not an object) fails as a conversion
// failure of its column, a `Sqlite` error whose message names the job and carries the cause.
Result<jobs::OptimizerJob> optimizer_job_from_row(const SqliteStatement& row);
// The same with the payload read from `stored_payload` instead of the row's column.
Result<jobs::OptimizerJob> optimizer_job_from_row(const SqliteStatement& row,
                                                  std::optional<std::string_view> stored_payload);

// A job derived from a sensor frame by the candidate registry persistence.
struct OptimizerJobRowView {
  std::string job_id;
  std::optional<std::string> candidate_id;
  std::optional<std::string> sensor_frame_id;
  jobs::OptimizerJobKind kind = jobs::OptimizerJobKind::Annotation;
  jobs::OptimizerJobStatus status = jobs::OptimizerJobStatus::Completed;
  std::optional<FailurePayload> failure;
  Json payload = Json::object();  // must be an object
  // The payload's canonical text, stored instead of `payload` when given (a record's text the
  // writer already made); it must be an object's, and outlive the write.
  std::optional<std::string_view> payload_text;
};

// The registry-side row write, inside the caller's transaction on `connection`: attempt 1, no
// lease id, the single-attempt policy; worker id and the lease and retry times of an existing
// row are kept.
Result<void> upsert_optimizer_job_tx(SqliteConnection& connection, std::string_view run_id,
                                     const OptimizerJobRowView& view);
// The same for several jobs, in their order, up to four a statement. The rows take the rowids
// one statement a job gives them. A write of this table fires the kept queue counts' triggers,
// so each statement keeps a statement journal of every page it changes that the transaction
// changed before: the jobs of one statement share those copies (a frame's three jobs share most
// of their pages).
Result<void> upsert_optimizer_jobs_tx(SqliteConnection& connection, std::string_view run_id,
                                      std::span<const OptimizerJobRowView> views);

// The delay before the next attempt: backoff_seconds * 2^min(attempt - 1, 8), an attempt of 0
// counting as 1, saturating at the largest u64, and at least 1 second.
std::uint64_t retry_delay_seconds(const jobs::RetryPolicy& policy, std::uint32_t attempt);

}  // namespace tavro_optimizer_platform::workspace
