// Where a run stands: the run state snapshot of GET /runs/{run_id}/state (the Run object, the
// raw cursor and a flattened view of its position, pending work and lane queues), and the
// duration statistics read from a run's transition log.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

// One row of a run's transition log, as the statistics read it.
struct TransitionRow {
  std::string entity_type;
  std::string entity_id;
  std::string to_state;
  std::optional<std::string> parent_id;
  std::int64_t ts_unix_ms = 0;
};

// The snapshot; without a readable cursor, the empty form (no `usage_ledger`,
// `active_evaluation` or `checkpoint_sequence` keys).
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> project_run_state(
    tavro_optimizer_platform::workspace::WorkspaceStore& store,
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

// Seconds each entity of `entity_type` spent from `start_state` to the first following end
// state; entities in ascending id order, a restart moving the start, negatives taken as 0.
std::vector<double> state_spans(std::span<const TransitionRow> rows, std::string_view entity_type,
                                std::string_view start_state,
                                std::span<const std::string> end_states, bool parented_only);

// {"count", "max", "min", "p50", "p95", "total"}; nulls for an empty list.
tavro_optimizer_platform::Json duration_summary(std::span<const double> durations);

// The median at 0.5, else the value at round((n - 1) p), no interpolation; none when empty.
std::optional<double> percentile(std::span<const double> values, double p);

}  // namespace tavro_gepa_service
