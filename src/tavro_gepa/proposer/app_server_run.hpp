// One app-server proposer round on a written workspace: the prompt, the thread and turn
// parameters, one agent turn, and the proposer response built from what the agent left.
#pragma once

#include <string>
#include <string_view>

#include "tavro_gepa/proposer_workspace/proposer_input.hpp"
#include "tavro_optimizer_platform/agent_runtime/session.hpp"
#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_gepa::codex_app_server {

template <typename T>
using Result = tavro_optimizer_platform::Result<T>;

inline constexpr std::string_view kDefaultProposerModel = "gpt-5.4-mini";
inline constexpr std::string_view kThreadInstructions =
    "You are the GEPA workspace proposer. Work only inside this workspace.";
inline constexpr std::string_view kClientName = "tavro-optimizers-gepa";
inline constexpr std::string_view kClientTitle = "tavro-optimizers GEPA";
inline constexpr std::string_view kClientVersion = "0.2.22";

// The "thread/start" and "turn/start" parameters and the rest of a turn request, apart from the
// borrowed proposer settings.
struct ProposerTurnPlan {
  std::string model;
  Json thread_start_params;
  Json turn_start_params;
  tavro_optimizer_platform::agent_runtime::Duration turn_timeout;
  tavro_optimizer_platform::agent_runtime::Duration stall_timeout;
};

// Runs the round on the workspace `input.workspace_dir` (already written) and returns the
// proposer response object. The pooled road is refused until the session pool exists.
Result<Json> run_codex_app_server_proposer(const CodexProposerInput& input);

// The context block at the head of the prompt.
std::string proposer_prompt_context(const CodexProposerInput& input);
// The whole prompt of the round.
std::string proposer_prompt(const CodexProposerInput& input);
// The "sandboxPolicy" of "turn/start" for a sandbox mode, compared exactly.
Json sandbox_policy_for_mode(std::string_view mode);
ProposerTurnPlan proposer_turn_plan(const CodexProposerInput& input);

}  // namespace tavro_gepa::codex_app_server
