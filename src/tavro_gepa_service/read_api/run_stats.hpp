// GET /runs/{run_id}/stats: the "gepa_run_transition_stats.v1" document, statistics of the
// run's state-transition log ("transitions.sqlite" in the run directory): counts, lifecycle
// spans with percentiles, rollout concurrency, upstream 429 answers, usage and throughput.
// The log's location is shown relative to the run directory: clients never see host paths.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/run_state/transition_log.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace tavro_gepa_service {

// The largest number of rollouts running at once; at equal times starts count before ends.
std::uint64_t max_concurrent_rollouts(
    std::span<const tavro_optimizer_platform::fsm::TransitionRow> rows);

// The document over already-read rows; `log_exists` feeds "source.exists".
tavro_optimizer_platform::Json transition_stats_document(
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request,
    std::span<const tavro_optimizer_platform::fsm::TransitionRow> rows, bool log_exists);

// Reads the run directory's log (absent: the empty statistics) and builds the document.
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> project_run_transition_stats(
    const tavro_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

// An unknown run is the error "run not found: {id}".
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> run_stats_document(
    const std::filesystem::path& db_path, std::string_view run_id);

}  // namespace tavro_gepa_service
