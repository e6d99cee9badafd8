// The run-request queue of the service: the tables `run_requests`, `operations` and
// `resource_leases` of the service's workspace database are the queue; there is none in memory.
//
// Design note
//
// Invariants:
//  1. Every move is one BEGIN IMMEDIATE transaction: the guarded update of the request row, its
//     re-read, its resource-lease rows and its operation row commit together or not at all. A
//     refused or failed call leaves the row as it was; a crash leaves each request in the state
//     of its last committed move, with the audit rows of that move.
//  2. Submission checks the idempotency key, inserts the row and writes its operation in one
//     immediate transaction (`submit_run_config_with_identity`): of two submissions racing with
//     one new key exactly one queues a request, and a failed submission leaves no claimable row.
//  3. A claim runs recovery, then selects and leases the next request in one immediate
//     transaction (`claim_next_run_request_matching`). Writers serialize on SQLite's lock, so no
//     request is leased twice and no two requests of one non-empty cache namespace hold a live
//     lease at once. A claim that finds nothing by a plain read first takes no write lock.
//  4. Only the presenter of the current lease id moves a held request (the "_for_lease" moves
//     and `heartbeat_run_request`); a lost lease is an empty result, never an error. An expired
//     lease cannot be renewed, only re-claimed.
//  5. "completed", "failed" and "cancelled" are final: no move leaves them, so a cancel that
//     races a completion leaves the completion (and gets an error).
//  6. Deadlines are acted on lazily: `recover_expired_run_requests` (run by every claim and by
//     the lookups by run id and idempotency key) requeues expired leases and cancels expired
//     pauses; each update repeats its find condition, so a request heartbeated or moved
//     meanwhile is left alone.
//  7. `fail_orphaned_run_requests` fails every leased or running request, one transaction each;
//     a request that cannot be read back is still failed and named in a warning.
//
// Times are SQLite date-time texts ("YYYY-MM-DD HH:MM:SS", UTC) taken from the queue's `Env`;
// deadlines are datetime(now, "+N seconds"), capped at the last second of the year 9999, and
// compare correctly as text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

namespace detail {
struct RunRequestMove;
}  // namespace detail

// One row of `run_requests` as a plain value (the 31 selected columns, in order).
struct WorkspaceRunRequestStatus {
  std::string request_id;  // "runreq_" and 32 lower-case hex digits
  std::string run_id;
  std::string status;  // queued, leased, running, paused, completed, failed, cancelled
  std::string config_path;
  std::string container_url;  // empty when the configuration has none
  std::string cache_mode;     // "off", "readwrite" or "readonly"
  std::string cache_namespace;
  std::string output_dir;
  std::string run_dir;
  std::int64_t priority = 0;  // larger is claimed first
  bool manual_step = false;
  std::string submitted_at;
  std::optional<std::string> leased_at;
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> pause_expires_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::string updated_at;
  std::optional<std::string> lease_id;
  std::optional<std::string> worker_id;
  std::optional<std::string> run_workspace_db_path;
  std::optional<std::string> result_manifest_path;
  std::optional<std::string> best_candidate_id;
  std::optional<double> cost_usd;
  Json usage;   // null when absent or damaged
  Json result;  // null when absent or damaged
  Json error;   // null when absent or damaged
  std::optional<std::string> campaign_id;
  std::optional<std::string> supersedes_request_id;
  std::optional<std::string> runtime_version;
  std::optional<std::string> runtime_digest;

  bool operator==(const WorkspaceRunRequestStatus&) const = default;
};

// The columns of a request query, in the order `run_request_from_row` reads them.
inline constexpr std::string_view kRunRequestColumns =
    "request_id, run_id, status, config_path, container_url, cache_mode, cache_namespace, "
    "output_dir, run_dir, priority, manual_step, submitted_at, leased_at, lease_expires_at, "
    "pause_expires_at, started_at, finished_at, updated_at, lease_id, worker_id, "
    "run_workspace_db_path, result_manifest_path, best_candidate_id, cost_usd, usage_json, "
    "result_json, error_json, campaign_id, supersedes_request_id, runtime_version, "
    "runtime_digest";

// Reads the current row of a query over `kRunRequestColumns`. A value of the wrong storage class
// fails as a `Sqlite` error (SQLITE_MISMATCH) naming the request and the column; damaged JSON in
// the three JSON columns reads as null instead.
Result<WorkspaceRunRequestStatus> run_request_from_row(const SqliteStatement& row);

// Whether `error` is the conversion failure of a stored row (as opposed to a database failure).
bool is_unreadable_row_error(const OptimizerError& error);

// The SQLite date-time text of `at`: "YYYY-MM-DD HH:MM:SS" in UTC, whole seconds.
std::string sqlite_datetime(Env::WallTime at);

// What a submission did.
enum class SubmissionOutcome {
  Queued,    // a new request was queued
  Existing,  // the key names a request whose stored digest equals the given one: nothing queued
  Conflict,  // the key names a request with another or no stored digest: nothing queued
};

struct SubmittedRunRequest {
  SubmissionOutcome outcome = SubmissionOutcome::Queued;
  // The new request, or for Existing and Conflict the newest one holding the key.
  WorkspaceRunRequestStatus request;
  // The request-body digest stored with `request`.
  std::optional<std::string> request_body_sha256;
};

struct RunRequestWithDigest {
  WorkspaceRunRequestStatus request;
  std::optional<std::string> request_body_sha256;
};

// What failing the orphans of a crashed service did.
struct OrphanedRunRequests {
  // The failed requests that read back, in request-id order.
  std::vector<WorkspaceRunRequestStatus> failed;
  // One line per request that was failed but could not be read back (or whose key did not
  // read), naming it.
  std::vector<std::string> warnings;
};

// Stores a failed attempt's spent cost and usage on its request row (the run lifecycle writers
// provide it). Called after each failure move has committed, on the queue's store.
using FailedAttemptSpend =
    std::function<Result<void>(WorkspaceStore& store, const WorkspaceRunRequestStatus& request)>;

// The run-request operations on one store. Keeps a reference to the store and the Env, which
// must outlive it; like the store, use it from one thread at a time. Threads that share the
// queue open stores (and queues) of their own on the same file.
//
// Errors: `Sqlite` for database failures and rows that do not read, `Config` for the messages
// named below, `Json` for values that cannot be written as JSON text or a stored configuration
// that does not read back.
class RunRequestQueue {
 public:
  // Without `failed_attempt_spend` no spend is stored on failed requests.
  explicit RunRequestQueue(WorkspaceStore& store, const Env& env = Env::process(),
                           FailedAttemptSpend failed_attempt_spend = {});

  // --- Submission and lookup ------------------------------------------------------------------
  // Queues the configuration as a new request (status "queued") and writes its
  // "submit_run_request" operation. With an idempotency key, a request already holding the key
  // is answered instead (Existing or Conflict, see `SubmissionOutcome`) and nothing is written.
  Result<SubmittedRunRequest> submit_run_config_with_identity(
      const TavroOptimizerConfig& config, std::string_view config_path, std::int64_t priority,
      bool manual_step, const std::optional<Json>& metadata,
      const std::optional<std::string>& idempotency_key,
      const std::optional<std::string>& request_body_sha256);

  // Upserts the operation row of (operation type, request): status "completed", attempt 1.
  Result<void> record_run_request_operation(std::string_view operation_type,
                                            const WorkspaceRunRequestStatus& request,
                                            const std::optional<std::string>& idempotency_key,
                                            const JsonObject& metadata);

  // A missing request is "run request does not exist: {id}".
  Result<WorkspaceRunRequestStatus> run_request(std::string_view request_id);
  // Every request, oldest submission first, ties by request id.
  Result<std::vector<WorkspaceRunRequestStatus>> run_requests();
  // The newest request of the run, after recovery.
  Result<std::optional<WorkspaceRunRequestStatus>> run_request_by_run_id(std::string_view run_id);
  // The newest request holding the key, with its stored digest, after recovery.
  Result<std::optional<RunRequestWithDigest>> run_request_by_idempotency_key(
      std::string_view idempotency_key);
  // The stored configuration. A missing request is a `Sqlite` no-row error.
  Result<TavroOptimizerConfig> run_request_config(std::string_view request_id);
  // None when the request does not exist.
  Result<std::optional<std::string>> run_request_status(std::string_view request_id);
  // Requests in "queued", "leased" or "running".
  Result<std::int64_t> active_run_request_count();
  // Deletes the run's resource leases, operations and requests (each its own statement, in that
  // order). True when a request row was deleted.
  Result<bool> delete_run_request_by_run_id(std::string_view run_id);

  // --- Claims ---------------------------------------------------------------------------------
  // Recovers, then leases the queued request of highest priority (oldest submission, then
  // smallest id among equals) whose cache namespace no other request holds under a live lease;
  // manual-step requests only with `include_manual`, and only the request `only_request_id`
  // when one is given. None when there is no such request.
  Result<std::optional<WorkspaceRunRequestStatus>> claim_next_run_request_matching(
      std::string_view lease_id, std::optional<std::string_view> worker_id,
      std::uint64_t lease_seconds, bool include_manual,
      std::optional<std::string_view> only_request_id = std::nullopt);
  Result<std::optional<WorkspaceRunRequestStatus>> claim_next_run_request(
      std::string_view lease_id, std::optional<std::string_view> worker_id,
      std::uint64_t lease_seconds);
  Result<std::optional<WorkspaceRunRequestStatus>> claim_next_auto_run_request(
      std::string_view lease_id, std::optional<std::string_view> worker_id,
      std::uint64_t lease_seconds);

  // --- Moves under a lease: none (or false) when the lease is lost --------------------------
  // "leased" to "running"; the lease runs `lease_seconds` from now.
  Result<std::optional<WorkspaceRunRequestStatus>> mark_run_request_started_for_lease(
      std::string_view request_id, std::string_view lease_id, std::uint64_t lease_seconds);
  // Renews a live lease for `lease_seconds` from now; an expired lease is lost.
  Result<std::optional<WorkspaceRunRequestStatus>> heartbeat_run_request(
      std::string_view request_id, std::string_view lease_id, std::uint64_t lease_seconds);
  Result<bool> record_run_request_result_for_lease(std::string_view request_id,
                                                   std::string_view lease_id, const Json& result);
  Result<std::optional<WorkspaceRunRequestStatus>> mark_run_request_completed_for_lease(
      std::string_view request_id, std::string_view lease_id);
  Result<std::optional<WorkspaceRunRequestStatus>> mark_run_request_failed_for_lease(
      std::string_view request_id, std::string_view lease_id, const Json& error);
  Result<std::optional<WorkspaceRunRequestStatus>> mark_run_request_cancelled_for_lease(
      std::string_view request_id, std::string_view lease_id, std::string_view reason);

  // --- Run control: a refused move is "run request does not exist: {id}" ----------------------
  // Any non-final status to "paused" until `pause_seconds` from now; the lease is cleared.
  Result<WorkspaceRunRequestStatus> mark_run_request_paused(std::string_view request_id,
                                                            std::string_view reason,
                                                            std::uint64_t pause_seconds);
  // "paused" to "queued"; it must be claimed again under a new lease.
  Result<WorkspaceRunRequestStatus> mark_run_request_resumed(std::string_view request_id);
  // Any non-final status to the final one.
  Result<WorkspaceRunRequestStatus> mark_run_request_cancelled(std::string_view request_id,
                                                               std::string_view reason);
  Result<WorkspaceRunRequestStatus> mark_run_request_completed(std::string_view request_id);
  Result<WorkspaceRunRequestStatus> mark_run_request_failed(std::string_view request_id,
                                                            const Json& error);
  // Stores the result columns in any status; a missing request changes nothing and is no error.
  Result<void> record_run_request_result(std::string_view request_id, const Json& result);

  // --- Shared steps ----------------------------------------------------------------------------
  // Upserts the request's held resources as "active" rows (nothing without a lease id).
  Result<void> record_resource_leases_for_request(const WorkspaceRunRequestStatus& request);
  // Turns the request's "active" resource leases into "released".
  Result<void> update_resource_leases_for_request(std::string_view request_id);

  // --- Recovery --------------------------------------------------------------------------------
  // Requeues requests whose lease deadline has passed, then cancels paused requests whose pause
  // deadline has passed. Returns the changed requests as re-read: requeued first, each group in
  // deadline order (ties by id).
  Result<std::vector<WorkspaceRunRequestStatus>> recover_expired_run_requests();
  // Fails every leased or running request with `error` (an object gains "cause":
  // "service_crash" and "leased_run_ids"), whatever its lease deadline.
  Result<OrphanedRunRequests> fail_orphaned_run_requests(const Json& error);

 private:
  using Move = detail::RunRequestMove;
  std::string now() const;
  Result<std::optional<WorkspaceRunRequestStatus>> maybe_run_request(std::string_view request_id);
  Result<void> write_operation(std::string_view operation_type, std::string_view request_id,
                               std::string_view run_id,
                               const std::optional<std::string>& idempotency_key,
                               const JsonObject& metadata);
  Result<void> set_resource_lease_status(std::string_view request_id, std::string_view status);
  Result<std::optional<WorkspaceRunRequestStatus>> move_for_lease(const Move& move,
                                                                  std::string_view request_id,
                                                                  std::string_view lease_id);
  Result<WorkspaceRunRequestStatus> move_without_lease(const Move& move,
                                                       std::string_view request_id);
  Result<WorkspaceRunRequestStatus> after_failure(WorkspaceRunRequestStatus failed);
  Result<bool> store_result(std::string_view request_id,
                            const std::optional<std::string_view>& lease_id, const Json& result);
  Result<std::optional<WorkspaceRunRequestStatus>> claim_in_transaction(
      std::string_view lease_id, std::optional<std::string_view> worker_id,
      std::uint64_t lease_seconds, bool include_manual,
      std::optional<std::string_view> only_request_id);

  WorkspaceStore& store_;
  const Env& env_;
  FailedAttemptSpend failed_attempt_spend_;
};

}  // namespace tavro_optimizer_platform::workspace
