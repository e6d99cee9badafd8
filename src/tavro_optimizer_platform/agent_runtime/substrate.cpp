/*
 * Maps the accepted spellings of an execution mode to one of two fixed names. proposer_transport
 * decides what is accepted, and a mode it rejects gives none.
 */
#include "tavro_optimizer_platform/agent_runtime/substrate.hpp"

namespace tavro_optimizer_platform::agent_runtime {

std::optional<std::string> normalize_execution_mode(std::string_view mode) {
  const auto transport = proposer_transport(mode);
  if (!transport) return std::nullopt;
  return std::string(*transport == ProposerTransport::Stdio ? kExecutionModeStdio
                                                            : kExecutionModeWebsocket);
}

}  // namespace tavro_optimizer_platform::agent_runtime
