/*
 * Picks the function that answers one proposer round, hands it an input assembled from the
 * caller's arguments, and returns its answer or error. A single process-wide slot, empty unless an
 * override is installed, supplies the table when the caller passes none, and it also switches off
 * the start check. Access to that slot holds one mutex, which is released before a road runs, so a
 * long round does not block others there. A round goes through fixed steps: backend name checked,
 * input built, table copied, write accounting opened where needed, road run, accounting settled,
 * error printed.
 */
#include "tavro_gepa/proposer/run_proposer.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "tavro_gepa/proposer/app_server_run.hpp"
#include "tavro_gepa/proposer/chat_completions.hpp"
#include "tavro_optimizer_platform/agent_runtime/app_server.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/cache/disk_budget.hpp"
#include "tavro_optimizer_platform/terminal/primitives.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;
using platform::Result;

// Function-local statics are built on first use, so a scope created during another file's static
// initialisation still finds the mutex and the slot ready.
std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}
// The reference is handed out bare: take `override_mutex` before calling and hold it until the
// last use of the slot.
std::optional<ProposerBackends>& override_slot() {
  static std::optional<ProposerBackends> slot;
  return slot;
}

Result<Json> app_server_road(codex_app_server::CodexProposerInput input) {
  return codex_app_server::run_codex_app_server_proposer(input);
}

Result<Json> chat_road(codex_app_server::CodexProposerInput input) {
  return codex_app_server::run_deepseek_chat_proposer(input);
}

}  // namespace

ProposerBackends default_proposer_backends() {
  return ProposerBackends{.app_server = app_server_road, .chat = chat_road};
}

// Returns a copy made under the lock, so a scope that starts or ends later does not change a table
// already handed out.
ProposerBackends current_proposer_backends() {
  std::lock_guard lock(override_mutex());
  return override_slot().value_or(default_proposer_backends());
}

Result<void> check_proposer_can_start(const platform::TavroOptimizerConfig& config,
                                      const platform::Env& env) {
  {
    // The inner block ends the lock before the checks below, which need nothing from the slot.
    std::lock_guard lock(override_mutex());
    if (override_slot()) return {};
  }
  // An error here returns at once, so the key check runs only after the agent check has passed.
  TAVRO_TRY_VOID(platform::agent_runtime::check_local_app_server_command(config.proposer, env));
  return codex_app_server::check_chat_proposer_key_accepted(config.proposer, env);
}

ScopedProposerBackends::ScopedProposerBackends(ProposerBackends backends) {
  std::lock_guard lock(override_mutex());
  // Keeps what the slot held, empty or an outer scope's table, for the destructor. Scopes must end
  // in reverse order: with A then B, ending A first would empty the slot while B is alive, and
  // ending B would then put A's table back for good.
  previous_ = std::move(override_slot());
  override_slot() = std::move(backends);
}

ScopedProposerBackends::~ScopedProposerBackends() {
  std::lock_guard lock(override_mutex());
  override_slot() = std::move(previous_);
}

Result<Json> run_proposer(const platform::TavroOptimizerConfig& config,
                          const platform::PromptProgram& program, const CandidateRecord& parent,
                          std::span<const CandidateRecord> candidates, std::uint64_t generation,
                          Json task_pool_rows, std::string workspace_dir,
                          const ProposerBackends* backends, ProposerRoundEvidence evidence) {
  const std::string& backend = config.proposer.backend;
  const bool app_server = backend == "codex_app_server";
  const bool chat = backend == "chat_completions" || backend == "deepseek_chat";
  // The next check would refuse this name too; it is tested first so that the message can say
  // which backend to use instead.
  if (backend == "local_process_json") {
    return platform::fail(OptimizerError::config(
        "unsupported proposer.backend \"local_process_json\"; GEPA proposer work must use "
        "codex_app_server workspace-backed proposing"));
  }
  if (!app_server && !chat) {
    return platform::fail(OptimizerError::config(
        "unsupported proposer.backend " + platform::quoted_value(backend) +
        "; expected codex_app_server, chat_completions, or deepseek_chat"));
  }
  // The parent goes in as a pointer and the candidates as a span, so the caller's records must
  // stay alive until the road returns.
  codex_app_server::CodexProposerInput input{.workspace_dir = std::move(workspace_dir),
                                             .config = config,
                                             .program = program,
                                             .parent_candidate_id = parent.candidate_id,
                                             .generation = generation,
                                             .task_pool_rows = std::move(task_pool_rows),
                                             .parent = &parent,
                                             .candidates = candidates,
                                             .candidate_stamps = evidence.candidate_stamps,
                                             .evidence_keep = evidence.keep};
  // Null, an array or any other non-object becomes {}, so a road can rely on getting an object.
  if (!input.task_pool_rows.is_object()) input.task_pool_rows = Json::object();
  // This is a copy, so `road` below refers to local storage and stays valid even if the override
  // is replaced during the round.
  const ProposerBackends table = backends != nullptr ? *backends : current_proposer_backends();
  const ProposerRoad& road = app_server ? table.app_server : table.chat;
  // The agent, and the annotation tool the round may run, write into the workspace themselves:
  // what they leave there is counted against the disk budget when the round is over, even if it
  // failed. The chat road's files are all the engine's, which the file layer counts.
  platform::UnseenWrites unseen;
  // Must come before the road call, which moves `input` away together with the workspace path. If
  // it fails, the round ends before the road starts.
  if (app_server || config.vorlanix_workflow.enabled)
    unseen = TAVRO_TRY(platform::UnseenWrites::begin(input.workspace_dir));
  // Calling an empty std::function would throw, so a table that lacks the chosen road yields a
  // proposer error instead.
  auto response = road ? road(std::move(input))
                       : Result<Json>(platform::fail(OptimizerError::Proposer{
                             "no proposer road is configured for " + backend}));
  // `settle` runs whatever the road returned. Its error replaces a good response, but a failed
  // road keeps its own error.
  if (auto settled = unseen.settle(); !settled && response)
    response = platform::fail(std::move(settled).error());
  // The operator's line; a run that prints no progress prints nothing, and the error says it all.
  if (!response && platform::event_visualization::terminal_events_enabled()) {
    // Both chat backend names share the chat_completions label, so "deepseek_chat" is printed that
    // way too, with the provider beside it.
    const std::string line =
        app_server ? "[gepa-proposer] codex_app_server proposer failed: "
                   : "[gepa-proposer] chat_completions proposer (" + config.proposer.provider +
                         ") failed: ";
    std::fprintf(stderr, "%s%s\n", line.c_str(), response.error().to_string().c_str());
  }
  return response;
}

}  // namespace tavro_gepa
