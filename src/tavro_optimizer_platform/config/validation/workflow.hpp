// Validation of the trace-annotation workflow section.
#pragma once

#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/config_sections.hpp"

namespace tavro_optimizer_platform {

// Compared trimmed and lower-cased.
inline constexpr std::string_view kVorlanixActors[] = {"fake", "codex"};

// Nothing is checked for a disabled workflow.
Result<void> validate_vorlanix_workflow_config(const VorlanixWorkflowConfig& workflow);

}  // namespace tavro_optimizer_platform
