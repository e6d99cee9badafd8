/*
 * Gathers the limits, ledger sums, budget rows, phase timings and checkpoint summaries of a run
 * from its workspace and turns them, with the cursor's counters, into a `LimitSnapshot` for one
 * moment. The whole projection works from records read at once; a second path adds the moment's
 * observations to a stored event base; a third works from rows and readings that the run context
 * carries from call to call. The per-step estimate update uses the third path and hands it over as
 * a callable, with the context's throttle fields copied in before and written back after.
 */
#include "tavro_gepa/run/limit_update.hpp"

#include "tavro_gepa/run/limit_projection.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/limits/limit_engine.hpp"
#include "tavro_optimizer_platform/limits/limit_statuses.hpp"
#include "tavro_optimizer_platform/workspace/batch_writers.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"
#include "tavro_optimizer_platform/workspace/read_models/kept_limit_rows.hpp"
#include "tavro_optimizer_platform/workspace/read_models/run_record_reads.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace ws = platform::workspace;

// No checkpoint and a bad checkpoint stay apart: the first is a success holding an empty optional,
// which the projections treat as having no counters, the second is an error that ends the caller's
// read.
Result<std::optional<GepaCursor>> load_gepa_cursor_from_workspace(ws::WorkspaceStore& store,
                                                                  std::string_view run_id) {
  auto checkpoint = TAVRO_TRY(store.latest_checkpoint(run_id, kGepaCursorCheckpointKind));
  if (!checkpoint) return std::optional<GepaCursor>();
  return std::optional<GepaCursor>(TAVRO_TRY(GepaCursor::from_json(checkpoint->snapshot)));
}

Result<GepaRunLimitRecords> read_gepa_run_limit_records(ws::WorkspaceStore& store,
                                                        std::string_view run_id) {
  // Read first, so that a run without limits fails before its timings and rows are fetched.
  platform::RunLimitsRecord limits = TAVRO_TRY(ws::required_run_limits(store, run_id));
  const auto timings = TAVRO_TRY(ws::WorkspaceView(store).run_phase_timing_records(run_id));
  return read_gepa_run_limit_records(store, run_id, std::move(limits), timings);
}

// `limits` and `timings` must belong to `run_id`, which is not checked here. The first failing
// read returns its error, and the records gathered up to then are dropped.
Result<GepaRunLimitRecords> read_gepa_run_limit_records(
    ws::WorkspaceStore& store, std::string_view run_id, platform::RunLimitsRecord limits,
    std::span<const platform::runtime_records::RunPhaseTimingRecord> timings) {
  GepaRunLimitRecords records;
  records.limits = std::move(limits);
  records.ledger_sums = TAVRO_TRY(platform::budget_ledger_sums(store.connection(), run_id));
  const ws::WorkspaceView view(store);
  records.reservations = TAVRO_TRY(view.budget_reservation_records(run_id));
  records.commits = TAVRO_TRY(view.budget_commit_records(run_id));
  records.admissions = TAVRO_TRY(view.runtime_effect_admission_records(run_id));
  records.timings.reserve(timings.size());
  for (const auto& timing : timings) {
    // The five values fill the sample by position, so their order here must follow the field order
    // of `LimitTimingSample`.
    records.timings.push_back({timing.timing_id, timing.started_at, timing.finished_at,
                               timing.recorded_at, timing.wall_seconds});
  }
  // The history as the store keeps it: a projection every few steps reads only the rows
  // written since the last, not the whole cursor's row again for its creation time.
  std::vector<ws::CheckpointSummaryRecord> unkept;
  const auto summaries = TAVRO_TRY(ws::kept_checkpoint_summary_history(store, run_id, unkept));
  // Copied, so that the records own their summaries and outlive both `unkept` and the store's own
  // history.
  records.summaries.assign(summaries.begin(), summaries.end());
  return records;
}

namespace {

GepaSearchLimitSettings search_settings(const platform::TavroOptimizerConfig& config) {
  return {config.run.run_id, config.gepa.max_generations, config.gepa.proposals_per_generation};
}

// Builds the ledger from sums already read, without going to the store, so kept records can be
// projected again later.
platform::BudgetLedgerSnapshot ledger_of(const GepaRunLimitRecords& records,
                                         const std::string& run_id, const platform::Env& env) {
  return platform::BudgetLedgerSnapshot::from_totals(
      run_id, records.limits, records.ledger_sums.spent, records.ledger_sums.reserved, env);
}

}  // namespace

LimitSnapshot project_gepa_run_limits(const GepaRunLimitRecords& records,
                                      const platform::TavroOptimizerConfig& config,
                                      std::optional<GepaCursorCounters> counters,
                                      const platform::Env& env) {
  const std::string& run_id = config.run.run_id;
  // The time is taken once and passed to both the budget input and the search projection, so that
  // the two halves of the snapshot describe the same moment.
  const std::string now = platform::now_rfc3339(env);
  const auto ledger = ledger_of(records, run_id, env);
  LimitEngineInput input = platform::budget_limit_engine_input(
      run_id, records.limits, ledger, records.reservations, records.commits, records.admissions,
      records.timings, now, env);
  return project_gepa_limit_snapshot(search_settings(config), std::move(input), records.summaries,
                                     counters, now, env);
}

// Takes no clock, ledger or cursor counters: whatever depends on the moment is left to
// `project_gepa_run_limits_after`, which is what lets one base serve many moments.
platform::LimitEventBase gepa_limit_event_base(const GepaRunLimitRecords& records,
                                               const platform::TavroOptimizerConfig& config) {
  const std::string& run_id = config.run.run_id;
  LimitEngineInput input = platform::budget_limit_engine_records_input(
      run_id, records.limits, records.reservations, records.commits, records.admissions,
      records.timings);
  append_gepa_search_records(input, search_settings(config), records.summaries);
  return platform::LimitEventBase(std::move(input.run_id), std::move(input.definitions),
                                  std::move(input.observations));
}

// `base` must come from `gepa_limit_event_base` with these same `records` and `config`. The
// records are still needed beside it, for the ledger sums, the timings and the summaries behind
// the forecasts.
std::optional<LimitSnapshot> project_gepa_run_limits_after(
    const platform::LimitEventBase& base, const GepaRunLimitRecords& records,
    const platform::TavroOptimizerConfig& config, std::optional<GepaCursorCounters> counters,
    const platform::Env& env) {
  const std::string& run_id = config.run.run_id;
  const std::string now = platform::now_rfc3339(env);
  const auto ledger = ledger_of(records, run_id, env);
  LimitEngineInput moment;
  moment.run_id = run_id;
  // These definitions stay in the local input; `base.after` is handed the observations alone.
  moment.definitions = platform::budget_limit_definitions(run_id, records.limits);
  platform::append_budget_ledger_observations(moment, ledger, records.timings, now);
  const GepaSearchLimitSettings settings = search_settings(config);
  append_gepa_cursor_observations(moment, settings, now, counters);
  auto snapshot = base.after(now, moment.observations);
  // An empty result is no error: the caller can still project the same records whole with
  // `project_gepa_run_limits`.
  if (!snapshot) return std::nullopt;
  // The forecasts are written into the finished snapshot, so this has to follow `base.after`.
  apply_gepa_phase_forecasts(*snapshot, settings, counters, records.summaries, now);
  return snapshot;
}

Result<LimitSnapshot> project_gepa_run_limits(ws::WorkspaceStore& store,
                                              const platform::TavroOptimizerConfig& config,
                                              const platform::Env& env,
                                              std::optional<GepaCursorCounters> stored_cursor) {
  const auto records = TAVRO_TRY(read_gepa_run_limit_records(store, config.run.run_id));
  std::optional<GepaCursorCounters> counters = stored_cursor;
  // The stored cursor is decoded only when the caller gave no counters. Without a checkpoint the
  // counters stay empty, which differs from a cursor at generation 0.
  if (!counters) {
    if (auto cursor = TAVRO_TRY(load_gepa_cursor_from_workspace(store, config.run.run_id))) {
      // A cursor at generation 3 with an array of 5 candidates gives {3, 5}; if its candidates are
      // not an array, it gives {3, 0}.
      counters = GepaCursorCounters{
          cursor->generation, cursor->candidates.is_array() ? cursor->candidates.size() : 0};
    }
  }
  return project_gepa_run_limits(records, config, counters, env);
}

namespace {

// The search limits' statuses at `now` from the context's kept readings, brought up to the
// summaries first; none when the summaries are not kept (`stamp`) or the cursor's observations
// do not sort after the checkpoints' (the whole projection then makes them).
std::optional<std::vector<platform::LimitStatus>> kept_search_statuses(
    GepaRunContext& context, const GepaSearchLimitSettings& settings,
    std::span<const ws::CheckpointSummaryRecord> summaries, std::optional<std::uint64_t> stamp,
    const std::optional<GepaCursorCounters>& counters, const std::string& now) {
  GepaRunContext::SearchLimitReadings& kept = context.search_limit_readings;
  // Without a stamp nothing tells whether a later history continues the one already folded, so the
  // kept readings are dropped and the caller takes the whole projection.
  if (!stamp) {
    kept = {};
    return std::nullopt;
  }
  std::shared_ptr<const platform::LimitReadings> readings;
  // An equal stamp and a history no shorter than the folded part mean that the first
  // `summaries_folded` summaries are already in the readings. With 40 folded and 43 present, only
  // the last 3 are turned into observations; with 40 and 40 the readings serve as they are.
  if (kept.readings && kept.summaries_stamp == *stamp &&
      kept.summaries_folded <= summaries.size()) {
    readings = kept.readings;
    if (kept.summaries_folded < summaries.size()) {
      std::vector<platform::LimitObservation> added;
      append_gepa_checkpoint_observations(added, settings,
                                          summaries.subspan(kept.summaries_folded));
      // Extending yields new readings and leaves the kept ones alone. When it yields none, the
      // null pointer leads to the full rebuild below.
      auto extended = readings->extended(added);
      readings = extended
                     ? std::make_shared<const platform::LimitReadings>(std::move(*extended))
                     : nullptr;
    }
  }
  // Reached on the first call, after a changed stamp or a shortened history, and when the
  // extension failed: every summary is folded again.
  if (!readings) {
    std::vector<platform::LimitObservation> all;
    append_gepa_checkpoint_observations(all, settings, summaries);
    readings = std::make_shared<const platform::LimitReadings>(
        gepa_search_limit_definitions(settings), all);
  }
  // Kept before the cursor's observations are added. Those hold for this `now` only, and keeping
  // them would carry them into every later step.
  kept = {.readings = readings, .summaries_stamp = *stamp, .summaries_folded = summaries.size()};
  LimitEngineInput moment;
  append_gepa_cursor_observations(moment, settings, now, counters);
  if (moment.observations.empty()) return readings->statuses(now);
  // `at` serves this call only. If it is empty the caller projects the whole, but the checkpoint
  // readings kept above remain for the next call.
  auto at = readings->extended(moment.observations);
  if (!at) return std::nullopt;
  return at->statuses(now);
}

}  // namespace

Result<LimitSnapshot> project_gepa_run_limits_kept(GepaRunContext& context,
                                                   const platform::Env& env,
                                                   std::optional<GepaCursorCounters> stored_cursor) {
  ws::WorkspaceStore& store = context.workspace;
  const platform::TavroOptimizerConfig& config = context.config;
  const std::string& run_id = config.run.run_id;
  const platform::RunLimitsRecord limits = TAVRO_TRY(ws::required_run_limits(store, run_id));
  ws::KeptLimitRows& rows = context.limit_rows;
  // Has to run before any use of `rows` below, as the reservations, commits, admissions and
  // timings are all taken from it.
  TAVRO_TRY_VOID(rows.refresh(store, run_id));
  const auto sums = TAVRO_TRY(platform::budget_ledger_sums(store.connection(), run_id));
  std::vector<ws::CheckpointSummaryRecord> unkept;
  const auto summaries = TAVRO_TRY(ws::kept_checkpoint_summary_history(store, run_id, unkept));
  // The stamp must describe the same history as `summaries`, because the two are kept together as
  // the key of the folded readings.
  const std::optional<std::uint64_t> stamp = store.kept_checkpoint_summaries_stamp(run_id);
  std::optional<GepaCursorCounters> counters = stored_cursor;
  if (!counters) {
    if (auto cursor = TAVRO_TRY(load_gepa_cursor_from_workspace(store, run_id))) {
      counters = GepaCursorCounters{
          cursor->generation, cursor->candidates.is_array() ? cursor->candidates.size() : 0};
    }
  }
  // Taken after the reads and shared by the search statuses, the budget statuses and the
  // forecasts.
  const std::string now = platform::now_rfc3339(env);
  const auto ledger =
      platform::BudgetLedgerSnapshot::from_totals(run_id, limits, sums.spent, sums.reserved, env);
  const GepaSearchLimitSettings settings = search_settings(config);
  // The budget limits and the search limits share no limit, so each is projected alone; the
  // search limits' checkpoint observations are folded once, as the checkpoints are written.
  auto search = kept_search_statuses(context, settings, summaries, stamp, counters, now);
  // The fallback projects budget and search limits together from all the summaries, using the
  // rows, ledger and time already at hand, so nothing is read twice.
  if (!search) {
    LimitEngineInput input = platform::budget_limit_engine_input(
        run_id, limits, ledger, rows.reservations(), rows.commits(), rows.admissions(),
        rows.timings(), now, env);
    return project_gepa_limit_snapshot(settings, std::move(input), summaries, counters, now, env,
                                       /*with_events=*/false);
  }
  // The budget limits' statuses straight from the rows, as `limit_statuses` makes them of the
  // rows' observations, without a text of any observation copied.
  std::vector<platform::LimitStatus> statuses = platform::budget_limit_statuses(
      run_id, limits, ledger, rows.reservations(), rows.commits(), rows.admissions(),
      rows.timings(), now);
  // Budget statuses come first, then the search ones, which are moved out, so `search` must not be
  // read after this.
  statuses.insert(statuses.end(), std::make_move_iterator(search->begin()),
                  std::make_move_iterator(search->end()));
  // Only the run and the time are set, since the statuses are already made and no observations are
  // left to project.
  LimitEngineInput moment;
  moment.run_id = run_id;
  moment.now = now;
  LimitSnapshot snapshot =
      platform::limit_statuses_with(std::move(moment), std::move(statuses), env);
  apply_gepa_phase_forecasts(snapshot, settings, counters, summaries, now);
  return snapshot;
}

Result<LimitEstimateUpdate> update_gepa_limit_estimate(
    GepaRunContext& context, std::uint64_t checkpoint_sequence, const platform::Env& env,
    std::optional<GepaCursorCounters> stored_cursor) {
  // The context holds a plain number for the sequence, so the time decides whether it counts: with
  // no last projection time the throttle gets no sequence, and a 0 is not mistaken for a real
  // checkpoint.
  LimitEstimateThrottle throttle{context.last_limit_projection_at,
                                 context.last_limit_projection_at
                                     ? std::optional(context.last_limit_projection_sequence)
                                     : std::nullopt};
  // Passed as a callable so that the reads happen only if the callee asks for a projection. Both
  // lambdas capture by reference and are valid only during this call.
  const LimitProjector project = [&]() {
    return project_gepa_run_limits_kept(context, env, stored_cursor);
  };
  const EventStreamStore store = [&](const EventWriter& events) {
    return ws::record_new_event_stream(context.workspace, context.run_id(), events);
  };
  auto update = emit_limit_estimate_update_if_major(throttle, context.events, checkpoint_sequence,
                                                    project, store, env);
  // `update` is deliberately not unwrapped before this point: the throttle state goes back to the
  // context even when the update is an error.
  context.last_limit_projection_at = throttle.last_projection_at;
  context.last_limit_projection_sequence = throttle.last_checkpoint_sequence.value_or(0);
  return update;
}

}  // namespace tavro_gepa
