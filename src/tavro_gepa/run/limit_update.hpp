// The limit projection of a run read from its workspace, and the estimate update the run state
// persister calls after every stored step.
#pragma once

#include <optional>
#include <span>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/state/cursor.hpp"
#include "tavro_gepa/run/limit_estimate.hpp"
#include "tavro_gepa/run/limit_projection.hpp"
#include "tavro_optimizer_platform/limits/budget_store.hpp"
#include "tavro_optimizer_platform/workspace/read_models/checkpoint_histories.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"

namespace tavro_gepa {

// What a limit projection reads of the run's workspace: the same at every read while nothing
// is committed to the workspace, so a reader may keep it and project it again at a later
// moment (the projection itself depends on the moment).
struct GepaRunLimitRecords {
  tavro_optimizer_platform::RunLimitsRecord limits;
  tavro_optimizer_platform::BudgetLedgerSums ledger_sums;
  std::vector<tavro_optimizer_platform::BudgetReservationRecord> reservations;
  std::vector<tavro_optimizer_platform::BudgetCommitRecord> commits;
  std::vector<tavro_optimizer_platform::RuntimeEffectAdmissionRecord> admissions;
  std::vector<tavro_optimizer_platform::LimitTimingSample> timings;
  std::vector<tavro_optimizer_platform::workspace::CheckpointSummaryRecord> summaries;
};

// The records of the run's limit projection. A run without run limits is an error of the read.
Result<GepaRunLimitRecords> read_gepa_run_limit_records(
    tavro_optimizer_platform::workspace::WorkspaceStore& store, std::string_view run_id);
// The same for a reader that has already read the run's newest run limits and its phase
// timings (`WorkspaceView::run_phase_timing_records`).
Result<GepaRunLimitRecords> read_gepa_run_limit_records(
    tavro_optimizer_platform::workspace::WorkspaceStore& store, std::string_view run_id,
    tavro_optimizer_platform::RunLimitsRecord limits,
    std::span<const tavro_optimizer_platform::runtime_records::RunPhaseTimingRecord> timings);

// The projection of `records` at the environment's present moment (see below); `counters`
// are the run's newest cursor's, none without one.
LimitSnapshot project_gepa_run_limits(
    const GepaRunLimitRecords& records, const tavro_optimizer_platform::TavroOptimizerConfig& config,
    std::optional<GepaCursorCounters> counters,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// The events of the stored records' observations (admissions, commits, reservations, timings,
// checkpoints): the same at every moment, so a reader keeps them with `records`.
tavro_optimizer_platform::LimitEventBase gepa_limit_event_base(
    const GepaRunLimitRecords& records, const tavro_optimizer_platform::TavroOptimizerConfig& config);

// `project_gepa_run_limits` of the same records from `base` (made of them), projecting only the
// observations made for the moment (the ledger's and the cursor's): its events are those alone,
// after `base.events()`. None when one of them does not sort after every stored one.
std::optional<LimitSnapshot> project_gepa_run_limits_after(
    const tavro_optimizer_platform::LimitEventBase& base, const GepaRunLimitRecords& records,
    const tavro_optimizer_platform::TavroOptimizerConfig& config,
    std::optional<GepaCursorCounters> counters,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process());

// The run's newest "gepa_cursor" checkpoint decoded as a cursor; none without one. A snapshot
// that does not decode is the JSON error.
Result<std::optional<GepaCursor>> load_gepa_cursor_from_workspace(
    tavro_optimizer_platform::workspace::WorkspaceStore& store, std::string_view run_id);

// The run's limits, budget and search limits together, with the phase forecasts: run limits,
// ledger snapshot, reservations, commits, admissions, timings, checkpoint summaries and the
// latest cursor are read from `store`. A run without run limits is an error of the read.
// `stored_cursor`, when given, are the counters of the cursor just stored: the caller holds
// them, so the whole checkpoint is not read back and decoded for two numbers.
Result<LimitSnapshot> project_gepa_run_limits(
    tavro_optimizer_platform::workspace::WorkspaceStore& store,
    const tavro_optimizer_platform::TavroOptimizerConfig& config,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process(),
    std::optional<GepaCursorCounters> stored_cursor = std::nullopt);

// `project_gepa_run_limits` of the context's run, read through the rows the context keeps
// (`GepaRunContext::limit_rows`, brought up to date first) and without the snapshot's events:
// its limits and nearest limit are those of the whole read at the same moment.
Result<LimitSnapshot> project_gepa_run_limits_kept(
    GepaRunContext& context,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process(),
    std::optional<GepaCursorCounters> stored_cursor = std::nullopt);

// The estimate update of one persisted step, throttled by the context's two throttle fields.
// A projection error is a warning in the result, never the step's error; emit and store
// errors are returned. `stored_cursor` as for `project_gepa_run_limits`.
Result<LimitEstimateUpdate> update_gepa_limit_estimate(
    GepaRunContext& context, std::uint64_t checkpoint_sequence,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process(),
    std::optional<GepaCursorCounters> stored_cursor = std::nullopt);

}  // namespace tavro_gepa
