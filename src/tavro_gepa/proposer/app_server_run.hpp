// One app-server proposer round on a written workspace: the prompt, the thread and turn
// parameters, one agent turn, and the proposer response built from what the agent left.
#pragma once

#include <string>
#include <string_view>

#include "tavro_gepa/proposer_workspace/proposer_input.hpp"
#include "tavro_optimizer_platform/agent_runtime/nano_pool.hpp"
#include "tavro_optimizer_platform/agent_runtime/session.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/version.hpp"

namespace tavro_gepa::codex_app_server {

template <typename T>
using Result = tavro_optimizer_platform::Result<T>;

inline constexpr std::string_view kDefaultProposerModel = "gpt-5.4-mini";
inline constexpr std::string_view kThreadInstructions =
    "You are the GEPA workspace proposer. Work only inside this workspace.";
inline constexpr std::string_view kClientName = "tavro-optimizers-gepa";
inline constexpr std::string_view kClientTitle = "tavro-optimizers GEPA";
inline constexpr std::string_view kClientVersion = tavro_optimizer_platform::kPackageVersion;
inline constexpr std::string_view kNanoCodexRole = "gepa_proposer";
inline constexpr std::string_view kNanoCodexTreatmentPreset = "prompt";
inline constexpr std::string_view kNanoCodexStaticContextSchema =
    "gepa.nano_codex.static_context.v1";
inline constexpr std::string_view kNanoCodexRecordDirName = ".nano_codex";
inline constexpr std::string_view kNanoCodexManifestArtifact = "proposal/manifest.json";

// The "thread/start" and "turn/start" parameters and the rest of a turn request, apart from the
// borrowed proposer settings.
struct ProposerTurnPlan {
  std::string model;
  Json thread_start_params;
  Json turn_start_params;
  tavro_optimizer_platform::agent_runtime::Duration turn_timeout;
  tavro_optimizer_platform::agent_runtime::Duration stall_timeout;
};

// Writes the round's workspace `input.workspace_dir`, runs one agent turn on it (directly, or
// pooled when `proposer.nano_codex.enabled`) and returns the proposer response object.
Result<Json> run_codex_app_server_proposer(const CodexProposerInput& input);

// The process-wide zovu-Dizur pool, created on first use. Its sessions are released when their
// run ends (`release_nano_codex_run_sessions`) and, whatever is left, at process exit.
tavro_optimizer_platform::agent_runtime::nano::NanoCodexSharedPool& nano_codex_sessions();
// Releases the pooled sessions of a run that has ended; how many there were.
std::size_t release_nano_codex_run_sessions(std::string_view run_id);

// The pooled turn of a round whose workspace is written: identity, static context (with
// "state/task_info.json" read back), params of `plan`, record directory in the workspace.
Result<tavro_optimizer_platform::agent_runtime::nano::NanoCodexTurnRequest> nano_codex_turn_request(
    const CodexProposerInput& input, ProposerTurnPlan plan);

// The context block at the head of the prompt.
std::string proposer_prompt_context(const CodexProposerInput& input);
// The whole prompt of the round; fails when the best-practices text cannot be resolved.
Result<std::string> proposer_prompt(const CodexProposerInput& input);
// The sandbox "thread/start" asks for when the proposer sets none: the agent must write its
// proposal into the workspace, and the app-server reads an absent sandbox as read-only.
inline constexpr std::string_view kDefaultThreadSandbox = "workspace-write";
// The "thread/start" parameters: the model, the thread instruction as "developerInstructions"
// (the app-server's member, which reaches the model) with "instructions" beside it, the approval
// policy when set, and the sandbox (`kDefaultThreadSandbox` when none is set).
Json thread_start_params(std::string_view model, std::string_view instructions,
                         const std::optional<std::string>& approval,
                         const std::optional<std::string>& sandbox);
// The "sandboxPolicy" of "turn/start" for a sandbox mode, compared exactly.
Json sandbox_policy_for_mode(std::string_view mode);
// The sandbox mode the agent's thread and turns are sent: `proposer.sandbox_mode` trimmed, or
// `kDefaultThreadSandbox` when it is unset or blank. An unset mode is then that mode in every
// respect, the network access of its turn policy included, not only in the thread's sandbox.
std::string effective_sandbox_mode(const tavro_optimizer_platform::ProposerConfig& proposer);
Result<ProposerTurnPlan> proposer_turn_plan(const CodexProposerInput& input);

}  // namespace tavro_gepa::codex_app_server
