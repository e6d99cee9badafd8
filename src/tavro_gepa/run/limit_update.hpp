// The limit projection of a run read from its workspace, and the estimate update the run state
// persister calls after every stored step.
#pragma once

#include <optional>

#include "tavro_gepa/run/run_context.hpp"
#include "tavro_gepa/state/cursor.hpp"
#include "tavro_gepa/run/limit_estimate.hpp"
#include "tavro_gepa/run/limit_projection.hpp"

namespace tavro_gepa {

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

// The estimate update of one persisted step, throttled by the context's two throttle fields.
// A projection error is a warning in the result, never the step's error; emit and store
// errors are returned. `stored_cursor` as for `project_gepa_run_limits`.
Result<LimitEstimateUpdate> update_gepa_limit_estimate(
    GepaRunContext& context, std::uint64_t checkpoint_sequence,
    const tavro_optimizer_platform::Env& env = tavro_optimizer_platform::Env::process(),
    std::optional<GepaCursorCounters> stored_cursor = std::nullopt);

}  // namespace tavro_gepa
