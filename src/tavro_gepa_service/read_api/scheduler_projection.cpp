/*
 * Projects run-request rows into the JSON that shows worker slots, leases and the waiting queue.
 * SchedulerView::of splits the rows into active and queued and asks scheduler_block_reason about
 * each queued one; project_scheduler_summary then renders that view slot by slot.
 * heartbeat_projection compares a lease's expiry with the clock of the `Env`, and put_heartbeat
 * writes its result into the lease, slot and summary objects alike. The view holds pointers into
 * the caller's rows, which must stay in place while it is used.
 */
#include "tavro_gepa_service/read_api/scheduler_projection.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "tavro_gepa_service/read_api/run_projection.hpp"
#include "tavro_gepa_service/read_api/sqlite_time.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
using platform::Env;
using platform::Json;
using platform::Result;

namespace {

// Shared by the heartbeat and the scheduler view, so both agree on which requests occupy a worker.
bool is_active(const RunRequestRow& request) {
  return request.status == "leased" || request.status == "running";
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

template <typename T>
Json value_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Whole seconds since 1970 (fractions dropped); none before 1970.
std::optional<std::int64_t> unix_now(const Env& env) {
  const auto since = env.wall_now().time_since_epoch();
  // Tested before the cast, which rounds toward zero: half a second before 1970 would otherwise
  // become 0 and pass as a valid time.
  if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t saturating_difference(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // a - b can only overflow upward when b is negative and downward when it is not, so the sign of
  // b picks the limit. The largest value minus -1 gives the largest value.
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return out;
}

// The members the active-lease object, the active slot and the scheduler entry share.
void put_heartbeat(Json& out, const HeartbeatProjection& heartbeat) {
  out["seconds_until_lease_expiry"] = value_or_null(heartbeat.seconds_until_lease_expiry);
  out["heartbeat_state"] = heartbeat.state;
  out["heartbeat_detail"] = heartbeat.detail;
  out["stale"] = heartbeat.stale;
  out["stale_reason"] = value_or_null(heartbeat.stale_reason);
}

}  // namespace

HeartbeatProjection heartbeat_projection(const RunRequestRow& request, const Env& env) {
  // Comes first so that a finished or queued request with an old expiry is "inactive" and not
  // stale.
  if (!is_active(request))
    return {std::nullopt, "inactive", "request is not leased or running", false, std::nullopt};
  // An active request whose lease cannot be judged counts as stale, though its state is "unknown";
  // `stale_reason` tells the cases apart.
  if (!request.lease_expires_at)
    return {std::nullopt, "unknown", "active request has no lease expiry", true,
            "missing_lease_expiry"};
  const auto expiry = sqlite_timestamp_seconds(*request.lease_expires_at);
  const auto now = unix_now(env);
  // A clock before 1970 ends here too, under the same reason as an unreadable expiry.
  if (!expiry || !now)
    return {std::nullopt, "unknown", "lease expiry timestamp could not be parsed", true,
            "invalid_lease_expiry"};
  const std::int64_t left = saturating_difference(*expiry, *now);
  // With expiry at 1000, a clock of 999 gives 1 second left and "heartbeating"; at 1000 it gives 0
  // and "stale". Later the count goes negative and shows how long ago the lease ended, such as -30
  // at 1030.
  if (*now < *expiry)
    return {left, "heartbeating", "active lease has not expired", false, std::nullopt};
  return {left, "stale", "active lease expired", true, "lease_expired"};
}

Result<std::optional<std::string>> latest_run_event_at(const RunRequestRow& request) {
  auto store = TAVRO_TRY(open_run_workspace_read_only(request));
  // A run without a workspace is a successful none; only a failed open or query returns an error.
  if (!store) return std::optional<std::string>();
  const auto last =
      TAVRO_TRY(platform::workspace::latest_event_stream_record(*store, request.run_id));
  if (!last) return std::optional<std::string>();
  return std::optional<std::string>(last->timestamp);
}

// The caller passes the event time in, so building this object opens no workspace.
Json project_active_lease(const RunRequestRow& request,
                          const std::optional<std::string>& last_event_at, const Env& env) {
  Json out{{"run_id", request.run_id},
           {"request_id", request.request_id},
           {"worker_id", text_or_null(request.worker_id)},
           {"request_status", request.status},
           {"lease_id", text_or_null(request.lease_id)},
           {"leased_at", text_or_null(request.leased_at)},
           {"lease_expires_at", text_or_null(request.lease_expires_at)},
           {"last_worker_progress_at", request.updated_at},
           {"last_run_event_at", text_or_null(last_event_at)}};
  put_heartbeat(out, heartbeat_projection(request, env));
  return out;
}

Json project_worker_slot(std::size_t slot, std::string worker_id, const RunRequestRow* request,
                         const std::optional<std::string>& last_event_at, const Env& env) {
  // "idle" is set here by hand, as heartbeat_projection has no such state.
  if (request == nullptr)
    return Json{{"slot", slot},
                {"worker_id", std::move(worker_id)},
                {"state", "idle"},
                {"heartbeat_state", "idle"},
                {"stale", false}};
  Json out = project_active_lease(*request, last_event_at, env);
  out["slot"] = slot;
  // Replaces the id taken from the request row with the slot's own, so the object names the slot
  // it was asked for.
  out["worker_id"] = std::move(worker_id);
  out["state"] = "active";
  out["last_progress_at"] = request->updated_at;
  return out;
}

std::optional<BlockReason> scheduler_block_reason(const RunRequestRow& queued,
                                                  std::span<const RunRequestRow* const> active,
                                                  std::size_t active_workers,
                                                  std::size_t worker_count) {
  // The order decides which reason is shown when several hold: a manual step hides a namespace
  // conflict, which in turn hides a full pool.
  if (queued.manual_step) return BlockReason{"manual_step", std::nullopt, std::nullopt};
  // An empty namespace conflicts with nothing. Otherwise the first active request with the same
  // namespace blocks, even when workers are free.
  if (!queued.cache_namespace.empty()) {
    for (const RunRequestRow* other : active)
      if (other->cache_namespace == queued.cache_namespace)
        return BlockReason{"cache_namespace_conflict", other->run_id, other->request_id};
  }
  if (active_workers < worker_count) return std::nullopt;
  return BlockReason{"worker_capacity", std::nullopt, std::nullopt};
}

SchedulerView SchedulerView::of(std::span<const RunRequestRow> requests,
                                const GepaServiceConfig& config) {
  SchedulerView view;
  view.worker_count = clamp_workers(config.workers);
  for (const RunRequestRow& request : requests) {
    if (is_active(request))
      view.active.push_back(&request);
    else if (request.status == "queued")
      view.queued.push_back(&request);
  }
  // More requests can be active than there are workers. With 2 workers and 3 active requests this
  // gives 2 active and 0 idle, where the unsigned subtraction below would otherwise wrap.
  view.active_workers = std::min(view.worker_count, view.active.size());
  view.idle_workers = view.worker_count - view.active_workers;
  // Runs after the split is complete, because an active request later in the list can still block
  // an earlier queued one.
  for (const RunRequestRow* queued : view.queued) {
    view.reasons.push_back(
        scheduler_block_reason(*queued, view.active, view.active_workers, view.worker_count));
    // Each queued request is judged only against the active ones, not against the others waiting.
    // One free worker and three unblocked requests give 3 runnable, so this is not the number that
    // can start at once.
    if (!view.reasons.back()) ++view.queued_runnable;
  }
  return view;
}

// Requests without a worker id are skipped. An active request whose id belongs to no slot still
// counts in `active_workers` but appears in no slot.
const RunRequestRow* SchedulerView::slot_request(std::string_view worker_id) const {
  for (const RunRequestRow* request : active)
    if (request->worker_id && *request->worker_id == worker_id) return request;
  return nullptr;
}

Json queued_entry(const RunRequestRow& queued, const std::optional<BlockReason>& reason) {
  return Json{{"run_id", queued.run_id},
              {"request_id", queued.request_id},
              {"submitted_at", queued.submitted_at},
              {"reason", reason ? Json(reason->code) : Json(nullptr)},
              {"blocked_by_run_id", reason ? text_or_null(reason->run_id) : Json(nullptr)},
              {"blocked_by_request_id", reason ? text_or_null(reason->request_id) : Json(nullptr)}};
}

Json project_scheduler_summary(std::span<const RunRequestRow> requests,
                               const GepaServiceConfig& config, const Env& env) {
  const SchedulerView view = SchedulerView::of(requests, config);
  Json queued = Json::array();
  // `reasons` has one entry per queued request in the same order, so one index serves both.
  for (std::size_t i = 0; i < view.queued.size(); ++i)
    queued.push_back(queued_entry(*view.queued[i], view.reasons[i]));

  Json workers = Json::array();
  for (std::size_t slot = 0; slot < view.worker_count; ++slot) {
    std::string worker_id = worker_slot_id(config.worker_id, slot);
    // The lookup has to come before the id is moved into the entry below.
    const RunRequestRow* request = view.slot_request(worker_id);
    Json entry{{"slot", slot}, {"worker_id", std::move(worker_id)}};
    if (request == nullptr) {
      // Idle slots carry the same keys as active ones, set to null, so clients see one shape.
      // project_worker_slot differs: its idle object is short and has "stale" false.
      entry["state"] = "idle";
      for (const char* key :
           {"run_id", "request_id", "request_status", "lease_expires_at",
            "seconds_until_lease_expiry", "last_heartbeat_at", "last_worker_progress_at",
            "last_progress_at", "heartbeat_state", "heartbeat_detail", "stale", "stale_reason"})
        entry[key] = nullptr;
    } else {
      entry["state"] = "active";
      entry["run_id"] = request->run_id;
      entry["request_id"] = request->request_id;
      entry["request_status"] = request->status;
      entry["lease_expires_at"] = text_or_null(request->lease_expires_at);
      // Every lease renewal writes `updated_at`; the row keeps no renewal time of its own.
      entry["last_heartbeat_at"] = request->updated_at;
      entry["last_worker_progress_at"] = request->updated_at;
      entry["last_progress_at"] = request->updated_at;
      put_heartbeat(entry, heartbeat_projection(*request, env));
    }
    workers.push_back(std::move(entry));
  }
  // Runnable requests are a subset of the queued ones, so the unsigned subtraction for
  // "queued_blocked" cannot wrap.
  return Json{{"worker_count", view.worker_count},
              {"active_workers", view.active_workers},
              {"idle_workers", view.idle_workers},
              {"queued_runnable", view.queued_runnable},
              {"queued_blocked", view.queued.size() - view.queued_runnable},
              {"workers", std::move(workers)},
              {"queued", std::move(queued)}};
}

}  // namespace tavro_gepa_service
