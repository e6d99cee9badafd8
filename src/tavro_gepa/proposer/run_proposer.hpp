// Engine layer `proposer`, above `proposer_workspace`: the proposer runs of a round; of the
// engine it uses only the workspace and `state`.
//
// The proposer road of one round: `run_proposer` builds the round's input and runs the backend
// that `proposer.backend` names (compared byte for byte). The roads are a table of functions so
// that tests can put a scripted proposer in place of the real ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "tavro_gepa/proposer_workspace/proposer_input.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_gepa {

using ProposerRoad = std::function<tavro_optimizer_platform::Result<Json>(
    codex_app_server::CodexProposerInput input)>;

// "codex_app_server" takes `app_server`; "chat_completions" and "deepseek_chat" take `chat`.
struct ProposerBackends {
  ProposerRoad app_server;
  ProposerRoad chat;
};

// The app-server round of a workspace-backed agent and the chat-completions round.
ProposerBackends default_proposer_backends();

// The table `run_proposer` uses when it is given none: the override installed by
// `ScopedProposerBackends`, else the defaults. Safe from several threads.
ProposerBackends current_proposer_backends();

// What the default rounds need of this process before a run starts, each of which would
// otherwise fail the run only after its seed stage was paid for: the local agent's program and
// a sandbox its bwrap can make (agent backend), a key its provider accepts (chat backends).
// Nothing while a `ScopedProposerBackends` is alive: its rounds are its own.
tavro_optimizer_platform::Result<void> check_proposer_can_start(
    const tavro_optimizer_platform::TavroOptimizerConfig& config,
    const tavro_optimizer_platform::Env& env);

// Installs a table for the whole process while alive (tests and benchmarks, which run a whole
// engine whose executor calls `run_proposer` without a table). Scopes nest; not copyable.
class ScopedProposerBackends {
 public:
  explicit ScopedProposerBackends(ProposerBackends backends);
  ~ScopedProposerBackends();
  ScopedProposerBackends(const ScopedProposerBackends&) = delete;
  ScopedProposerBackends& operator=(const ScopedProposerBackends&) = delete;

 private:
  std::optional<ProposerBackends> previous_;
};

// What a round may take from the rounds before it: each candidate's registry stamp, index for
// index, and the keep of their evidence rows (see kept_evidence.hpp). Empty: nothing is kept.
struct ProposerRoundEvidence {
  std::span<const std::uint64_t> candidate_stamps;
  ProposerEvidenceKeep* keep = nullptr;
};

// Runs the round and returns the proposer response unchanged. "local_process_json" and any
// value outside the table are configuration errors (nothing printed); a failing road prints its
// "[gepa-proposer] ..." line to standard error while progress is printed and returns its error
// unchanged.
tavro_optimizer_platform::Result<Json> run_proposer(
    const tavro_optimizer_platform::TavroOptimizerConfig& config,
    const tavro_optimizer_platform::PromptProgram& program, const CandidateRecord& parent,
    std::span<const CandidateRecord> candidates, std::uint64_t generation, Json task_pool_rows,
    std::string workspace_dir, const ProposerBackends* backends = nullptr,
    ProposerRoundEvidence evidence = {});

}  // namespace tavro_gepa
