// Validation of what a run is and points at: its id, the task container, the taskset and the
// candidate's target modules.
#pragma once

#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/config_sections.hpp"

namespace tavro_optimizer_platform {

// The run id names the run's directory: it must be one safe path segment.
Result<void> validate_run_id(std::string_view run_id);
// A container URL or a pool to derive one from.
Result<void> validate_container_target(const ContainerConfig& container);
// Both id lists hold at least one id.
Result<void> validate_taskset_ids(const TasksetConfig& taskset);
Result<void> validate_candidate_config(const CandidateConfig& candidate);

}  // namespace tavro_optimizer_platform
