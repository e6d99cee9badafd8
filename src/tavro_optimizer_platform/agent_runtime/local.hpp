// The local substrate: the app-server runs as a child process on this machine.
#pragma once

#include "tavro_optimizer_platform/agent_runtime/session.hpp"
#include "tavro_optimizer_platform/base/env.hpp"

namespace tavro_optimizer_platform::agent_runtime {

struct LocalCodexSubstrate {
  // The environment the child's is taken from; the process's by default.
  const Env* env = &Env::process();
  TurnWatchdogTiming watchdog{};

  // Starts the client in the request's workspace and runs the turn on it; no receipt.
  Result<AgentTurnOutcome> run_codex_turn(const CodexTurnRequest& request) const;
};

static_assert(AgentRuntimeSubstrate<LocalCodexSubstrate>);

}  // namespace tavro_optimizer_platform::agent_runtime
