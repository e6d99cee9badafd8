// What dashboards see of the worker pool: whether each lease is still being renewed, the last
// event time of a leased run, one object per active lease and per worker slot, why each queued
// request waits, and the scheduler summary of GET /workspace.
//
// Everything here reads run-request rows the caller loaded once, so a summary is a snapshot;
// only `latest_run_event_at` opens anything (the run's own workspace, read-only). The clock
// comes from the `Env`, so the heartbeat states can be tested second by second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa_service/settings/service_config.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace tavro_gepa_service {

using RunRequestRow = tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus;

// How a lease looks at one second: "inactive", "unknown", "heartbeating" or "stale".
struct HeartbeatProjection {
  std::optional<std::int64_t> seconds_until_lease_expiry;
  std::string_view state;
  std::string_view detail;
  bool stale = false;
  std::optional<std::string_view> stale_reason;
};

// No grace period: a lease is stale from its expiry second on. Never fails.
HeartbeatProjection heartbeat_projection(const RunRequestRow& request,
                                         const tavro_optimizer_platform::Env& env);

// The "timestamp" of the run's last stored event; none when the run has no workspace file or
// no event. One query that decodes only the last record, whatever the length of the history.
tavro_optimizer_platform::Result<std::optional<std::string>> latest_run_event_at(
    const RunRequestRow& request);

// The active-lease object of an active request, given its last event time.
tavro_optimizer_platform::Json project_active_lease(const RunRequestRow& request,
                                                    const std::optional<std::string>& last_event_at,
                                                    const tavro_optimizer_platform::Env& env);

// The worker-slot object: five keys when idle (`request` null), the lease, heartbeat and
// progress of the slot's request when active.
tavro_optimizer_platform::Json project_worker_slot(std::size_t slot, std::string worker_id,
                                                   const RunRequestRow* request,
                                                   const std::optional<std::string>& last_event_at,
                                                   const tavro_optimizer_platform::Env& env);

// Why a queued request is not running; `run_id` and `request_id` name the active request in
// the way of a "cache_namespace_conflict".
struct BlockReason {
  std::string_view code;  // "manual_step", "cache_namespace_conflict" or "worker_capacity"
  std::optional<std::string> run_id;
  std::optional<std::string> request_id;
};

// None: runnable. `active` in request order.
std::optional<BlockReason> scheduler_block_reason(const RunRequestRow& queued,
                                                  std::span<const RunRequestRow* const> active,
                                                  std::size_t active_workers,
                                                  std::size_t worker_count);

// The pool and the requests as the scheduler sees them, in request order.
struct SchedulerView {
  std::size_t worker_count = 0;
  std::size_t active_workers = 0;
  std::size_t idle_workers = 0;
  std::vector<const RunRequestRow*> active;         // "leased" or "running"
  std::vector<const RunRequestRow*> queued;         // "queued"
  std::vector<std::optional<BlockReason>> reasons;  // one per queued request
  std::size_t queued_runnable = 0;

  // `requests` must outlive the view.
  static SchedulerView of(std::span<const RunRequestRow> requests, const GepaServiceConfig& config);
  // The first active request holding the worker id, or null.
  const RunRequestRow* slot_request(std::string_view worker_id) const;
};

// {"run_id", "request_id", "submitted_at", "reason", "blocked_by_run_id",
// "blocked_by_request_id"}.
tavro_optimizer_platform::Json queued_entry(const RunRequestRow& queued,
                                            const std::optional<BlockReason>& reason);

// The "scheduler" member of GET /workspace. Reads no event time and never fails.
tavro_optimizer_platform::Json project_scheduler_summary(std::span<const RunRequestRow> requests,
                                                         const GepaServiceConfig& config,
                                                         const tavro_optimizer_platform::Env& env);

}  // namespace tavro_gepa_service
