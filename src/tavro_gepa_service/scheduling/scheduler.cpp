#include "tavro_gepa_service/scheduling/scheduler.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tavro_gepa_service/runs/service_cursors.hpp"
#include "tavro_gepa_service/runs/service_recovery.hpp"
#include "tavro_gepa_service/scheduling/cancelled_runs.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;
using tavro_gepa::GepaTickAction;
using RunRequestQueue = platform::workspace::RunRequestQueue;

bool is_primary_worker(std::string_view worker_id) {
  if (worker_id.find("-slot-") == std::string_view::npos) return true;
  return worker_id.size() >= 8 && worker_id.ends_with("-slot-00");
}

std::string candidate_lease_id(std::string_view worker_id, const platform::Env& env) {
  const auto since_epoch = env.wall_now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return "lease_" + std::string(worker_id) + "_" + std::to_string(millis < 0 ? 0 : millis);
}

Result<std::optional<WorkspaceRunRequestStatus>> active_run_request(
    WorkspaceStore& service_store, std::string_view worker_id,
    std::optional<std::string_view> run_id) {
  RunRequestQueue queue(service_store);
  TAVRO_TRY(queue.recover_expired_run_requests());
  // One indexed query rather than the whole status document: a tick's cost must not grow
  // with the finished requests the database keeps.
  auto select = TAVRO_TRY(service_store.connection().prepare(
      "SELECT " + std::string(platform::workspace::kRunRequestColumns) +
      " FROM run_requests WHERE status IN ('leased', 'running') AND worker_id = ?1 "
      "AND (?2 IS NULL OR run_id = ?2) "
      "ORDER BY submitted_at ASC, request_id ASC LIMIT 1"));
  TAVRO_TRY_VOID(select.bind(1, worker_id));
  TAVRO_TRY_VOID(run_id ? select.bind(2, *run_id) : select.bind_null(2));
  if (!TAVRO_TRY(select.step())) return std::optional<WorkspaceRunRequestStatus>();
  return std::optional<WorkspaceRunRequestStatus>(
      TAVRO_TRY(platform::workspace::run_request_from_row(select)));
}

namespace {

// The tick on the service connection `store`, after the primary's housekeeping.
Result<GepaTickOutcome> tick_on(WorkspaceStore& store, const TickSettings& settings,
                                const TickRequest& tick) {
  const std::string lease_id = candidate_lease_id(tick.worker_id, platform::Env::process());
  KeptRun* kept = tick.kept_run;
  const std::optional<std::string_view> only_run =
      tick.only_run_id ? std::optional<std::string_view>(*tick.only_run_id) : std::nullopt;
  if (auto held = TAVRO_TRY(active_run_request(store, tick.worker_id, only_run)))
    return tick_active_run_request(store, std::move(*held), settings, kept);
  // The request the kept run belonged to is no longer this worker's (paused, cancelled,
  // stopped, ended or re-claimed).
  if (kept) kept->drop();

  const bool non_primary_slot = !tick.include_manual_step && !is_primary_worker(tick.worker_id);
  if (!non_primary_slot) {
    auto cancelled = TAVRO_TRY(ended_run_request_needing_workspace_terminalization(store));
    if (cancelled && (!tick.only_run_id || cancelled->run_id == *tick.only_run_id) &&
        !(tick.skip_terminalization && tick.skip_terminalization->contains(cancelled->request_id)))
      return tick_cancelled_run_request_workspace(std::move(*cancelled), settings);
  }

  RunRequestQueue queue(store);
  std::optional<std::string> only_request;
  if (tick.only_run_id) {
    const auto newest = TAVRO_TRY(queue.run_request_by_run_id(*tick.only_run_id));
    if (newest && newest->status == "queued") only_request = newest->request_id;
  }
  std::optional<WorkspaceRunRequestStatus> claimed;
  if (!tick.only_run_id || only_request)
    claimed = TAVRO_TRY(queue.claim_next_run_request_matching(
        lease_id, tick.worker_id, settings.lease_seconds, tick.include_manual_step, only_request));
  GepaTickOutcome outcome;
  if (claimed) {
    outcome.action = GepaTickAction::run_request_claimed(claimed->request_id, claimed->run_id);
    outcome.message = "run request claimed";
    outcome.run_request = std::move(claimed);
  } else {
    outcome.message = "no queued run requests";
  }
  return outcome;
}

}  // namespace

Result<GepaTickOutcome> tick_next_unit_inner(const TickSettings& settings,
                                             const TickRequest& tick) {
  // The worker's service connection, kept from its last tick for this database, is this
  // tick's; a tick that succeeds gives it back, one that fails closes it.
  KeptRun* kept = tick.kept_run;
  std::optional<WorkspaceStore> opened;
  if (kept && kept->service_store && kept->service_store->path() == settings.db_path)
    opened = std::exchange(kept->service_store, std::nullopt);
  if (kept) kept->service_store.reset();
  if (tick.primary)
    TAVRO_TRY_VOID(opened ? run_periodic_recovery(*opened)
                          : run_periodic_recovery(settings.db_path));
  if (!opened) opened = TAVRO_TRY(WorkspaceStore::open_existing(settings.db_path));
  auto outcome = tick_on(*opened, settings, tick);
  if (kept && outcome) kept->service_store = std::move(opened);
  return outcome;
}

namespace {

// The consecutive failures of one held request, so a persistent error ends the request
// instead of holding the slot for ever.
struct RetryState {
  std::string request_id;
  unsigned failures = 0;
  std::set<std::string> given_up_cancelled;
};

std::chrono::milliseconds backoff(const WorkerLoopTiming& timing, unsigned failures) {
  auto wait = timing.error_wait;
  for (unsigned i = 1; i < failures && wait < timing.max_error_wait; ++i) wait *= 2;
  return std::min(wait, timing.max_error_wait);
}

// After a failed tick: which request it was working on, counted; the request is failed (or,
// for a cancelled run, left alone) once the attempts are spent. Returns the wait.
// SQLITE_BUSY and SQLITE_LOCKED, with or without an extended code.
bool database_busy(const OptimizerError& error) {
  const auto* sqlite = error.get_if<OptimizerError::Sqlite>();
  return sqlite && ((sqlite->source.code & 0xff) == 5 || (sqlite->source.code & 0xff) == 6);
}

std::chrono::milliseconds after_failed_tick(const WorkerSlot& slot, RetryState& retry,
                                            const OptimizerError& error) {
  // A database busy past its time-out says nothing about the request: wait, count nothing.
  if (database_busy(error)) return slot.timing.error_wait;
  auto opened = WorkspaceStore::open_existing(slot.settings.db_path);
  if (!opened) return slot.timing.error_wait;
  auto held = active_run_request(*opened, slot.worker_id);
  std::optional<std::string> culprit;
  bool cancelled_run = false;
  if (held && *held) {
    culprit = (*held)->request_id;
  } else if (held && is_primary_worker(slot.worker_id)) {
    auto cancelled = ended_run_request_needing_workspace_terminalization(*opened);
    if (cancelled && *cancelled && !retry.given_up_cancelled.contains((*cancelled)->request_id)) {
      culprit = (*cancelled)->request_id;
      cancelled_run = true;
    }
  }
  if (!culprit) {
    retry = RetryState{{}, 0, std::move(retry.given_up_cancelled)};
    return slot.timing.error_wait;
  }
  if (retry.request_id != *culprit) retry.failures = 0;
  retry.request_id = *culprit;
  ++retry.failures;
  if (retry.failures < slot.timing.max_tick_attempts) return backoff(slot.timing, retry.failures);

  if (cancelled_run) {
    retry.given_up_cancelled.insert(*culprit);
  } else if ((*held)->lease_id) {
    RunRequestQueue queue(*opened);
    auto failed = queue.mark_run_request_failed_for_lease(
        *culprit, *(*held)->lease_id, failure_document(error.error_code(), error.to_string()));
    if (!failed)
      std::fprintf(stderr, "[gepa-worker:%s] could not fail run request %s: %s\n",
                   slot.worker_id.c_str(), culprit->c_str(), failed.error().to_string().c_str());
  }
  retry.request_id.clear();
  retry.failures = 0;
  return slot.timing.error_wait;
}

// Waits up to `total`, ending early on a notification or a stop request; the stop is looked at
// every half second so that a long back-off never delays the service's shutdown.
void wait_for_work(ServiceSchedulerSignal& signal, std::chrono::milliseconds total,
                   const std::stop_token& stop) {
  constexpr std::chrono::milliseconds kSlice{500};
  const std::uint64_t seen = signal.notifications();
  const auto end = std::chrono::steady_clock::now() + total;
  while (!stop.stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    signal.wait(std::min(left, kSlice));
    if (signal.notifications() != seen) return;
  }
}

}  // namespace

void run_worker_loop(const WorkerSlot& slot, std::stop_token stop) {
  std::stop_callback wake(stop, [&] { slot.signal->notify(); });
  const TickRequest tick{.worker_id = slot.worker_id,
                         .include_manual_step = false,
                         .primary = is_primary_worker(slot.worker_id),
                         .only_run_id = std::nullopt,
                         .skip_terminalization = nullptr,
                         .kept_run = nullptr};
  RetryState retry;
  KeptRun kept;
  // The housekeeping opens the workspace of every run that is not finished: the primary does it
  // at most once per idle wait, so a busy primary pays it about twice a second rather than
  // before each step of its run.
  std::optional<std::chrono::steady_clock::time_point> last_housekeeping;
  while (!stop.stop_requested()) {
    TickRequest this_tick = tick;
    const auto now = std::chrono::steady_clock::now();
    this_tick.primary =
        tick.primary && (!last_housekeeping || now - *last_housekeeping >= slot.timing.idle_wait);
    if (this_tick.primary) last_housekeeping = now;
    this_tick.skip_terminalization = &retry.given_up_cancelled;
    this_tick.kept_run = &kept;
    auto outcome = tick_next_unit_inner(slot.settings, this_tick);
    if (outcome) {
      retry.request_id.clear();
      retry.failures = 0;
      if (!outcome->run_request) wait_for_work(*slot.signal, slot.timing.idle_wait, stop);
      continue;
    }
    std::fprintf(stderr, "[gepa-worker:%s] run loop error: %s\n", slot.worker_id.c_str(),
                 outcome.error().to_string().c_str());
    wait_for_work(*slot.signal, after_failed_tick(slot, retry, outcome.error()), stop);
  }
  if (auto released = release_kept_run(kept); !released)
    std::fprintf(stderr, "[gepa-worker:%s] could not store its run at rest: %s\n",
                 slot.worker_id.c_str(), released.error().to_string().c_str());
}

}  // namespace tavro_gepa_service
