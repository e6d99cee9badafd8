// The errors the agent runtime's units raise, defined once so that the units can share a batch.
#pragma once

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/terminal/primitives.hpp"

namespace tavro_optimizer_platform::agent_runtime {

inline OptimizerError proposer_error(std::string text) {
  return OptimizerError::Proposer{std::move(text)};
}

inline OptimizerError config_error(std::string text) {
  return OptimizerError::Config{std::move(text)};
}

// A line for the operator on stderr, written only while progress is printed: a run that prints
// no progress prints nothing at all.
inline void diagnostic(const std::string& line) {
  if (!event_visualization::terminal_events_enabled()) return;
  std::fputs((line + "\n").c_str(), stderr);
}

}  // namespace tavro_optimizer_platform::agent_runtime
