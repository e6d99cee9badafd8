// Validation of what a run is and points at: its id, the task container, the taskset and the
// candidate's target modules.
#pragma once

#include <span>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/config_sections.hpp"

namespace tavro_optimizer_platform {

// The run id names the run's directory: it must be one safe path segment.
Result<void> validate_run_id(std::string_view run_id);
// The terms a GEPA proposer workspace may never mention (heldout data and the engine's
// selection state), in the order its leak guard tries them.
std::span<const std::string_view> proposer_blocked_terms();
// The run id and the output directory are written into every proposer workspace, whose leak
// guard refuses any of the blocked terms: such a run is refused here, before it starts.
Result<void> validate_proposer_visible_run_paths(const RunConfig& run);
// A container URL or a pool to derive one from.
Result<void> validate_container_target(const ContainerConfig& container);
// Both id lists hold at least one id.
Result<void> validate_taskset_ids(const TasksetConfig& taskset);
Result<void> validate_candidate_config(const CandidateConfig& candidate);

}  // namespace tavro_optimizer_platform
