// Where the proposer's Codex app-server runs (`proposer.runtime_substrate`) and how it is spoken
// to (`proposer.execution_mode`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/config/config_validation.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"

namespace tavro_optimizer_platform::agent_runtime {

using ::tavro_optimizer_platform::ExecutionSubstrate;
// Fails with the configuration error naming the mode as written; the configuration validation
// calls it too.
using ::tavro_optimizer_platform::validate_execution_mode_compat;

inline constexpr std::string_view kExecutionModeStdio = "stdio";
inline constexpr std::string_view kExecutionModeWebsocket = "websocket";

// "stdio" for "stdio"/"local_process", "websocket" for "websocket"/"ws" (trimmed, ASCII case
// ignored); none for anything else, blank included.
std::optional<std::string> normalize_execution_mode(std::string_view mode);

}  // namespace tavro_optimizer_platform::agent_runtime
