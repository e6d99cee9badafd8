// The Daytona substrate: one app-server turn in a fresh Daytona sandbox. The workspace is
// staged on the host, a sandbox is created and started through the control plane, the staged
// copy (with the launch's private Codex home) is uploaded, the app-server runs as a toolbox
// session command, one JSON-RPC turn is spoken over that session, results come back, and
// sandbox and staging are cleaned up.
//
// Invariants:
//  1. Once staging succeeded, the staged directory is removed at the end of every road.
//  2. Once created, the sandbox is deleted at the end of every road, failures included, unless
//     `keep_sandbox` is set: it may hold the workspace, the credentials and `extra_env` values.
//  3. No credential is on a command line sent to the toolbox or in an error text (see
//     daytona_environment.hpp for how the API key reaches the app-server).
#pragma once

#include "tavro_optimizer_platform/agent_runtime/session.hpp"
#include "tavro_optimizer_platform/base/env.hpp"

namespace tavro_optimizer_platform::agent_runtime {

struct DaytonaCodexSubstrate {
  // Environment (API keys, HOME, extra_env hosts) and randomness; the process's by default.
  const Env* env = &Env::process();

  // The outcome's receipt is "cleaned", "sandbox_kept" or "sandbox_delete_failed".
  Result<AgentTurnOutcome> run_codex_turn(const CodexTurnRequest& request) const;
};

static_assert(AgentRuntimeSubstrate<DaytonaCodexSubstrate>);

}  // namespace tavro_optimizer_platform::agent_runtime
