// One Codex turn, the unit of work of the agent runtime: start an app-server somewhere, open a
// thread, run one turn on a prepared workspace, wait for its end, and hand back everything
// that was said.
//
// Invariants of `run_codex_jsonrpc_turn`:
//  1. The client is stopped (`terminate`) and dropped before the call returns, on every path,
//     and the private Codex home goes with it.
//  2. The hard-deadline watchdog is joined before the call returns; once it has fired, the turn
//     fails with the hard-deadline error whatever else happened.
//  3. A refreshed ChatGPT sign-in is copied back to the host only after a successful turn and
//     before the child is stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavro_optimizer_platform/agent_runtime/app_server.hpp"
#include "tavro_optimizer_platform/agent_runtime/supervisor.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"
#include "tavro_optimizer_platform/net/child_process.hpp"

namespace tavro_optimizer_platform::agent_runtime {

// The request of one turn. `proposer` must outlive the call.
struct CodexTurnRequest {
  Json thread_start_params = Json::object();
  // Sent with "threadId" added; must be an object without one.
  Json turn_start_params = Json::object();
  std::optional<MessageObserver> protocol_observer;
  std::string run_id;
  std::filesystem::path workspace;
  std::string model;
  std::string client_name;
  std::string client_title;
  std::string client_version;
  const ProposerConfig& proposer;
  Duration turn_timeout = std::chrono::seconds(300);
  Duration stall_timeout = std::chrono::seconds(120);
};

struct AgentTurnOutcome {
  std::string thread_id;
  std::string turn_id;
  std::optional<SupervisorReceipt> supervisor_receipt;
  Json thread_response;
  Json final_turn;
  std::optional<Json> usage;
  std::vector<Json> sent_messages;
  std::vector<Json> received_messages;
  // Stopping the app-server failed after a successful turn.
  std::optional<std::string> shutdown_warning;
};

// A place a turn can run. Substrates are used through static dispatch (`run_turn`).
template <typename S>
concept AgentRuntimeSubstrate = requires(const S& substrate, const CodexTurnRequest& request) {
  { substrate.run_codex_turn(request) } -> std::same_as<Result<AgentTurnOutcome>>;
};

// The flags a turn shares with its watchdog.
struct TurnWatchdogFlags {
  std::atomic<bool> turn_finished{false};
  std::atomic<bool> deadline_fired{false};
};

// How long past the turn timeout a wedged child may live, and how often the watchdog looks.
struct TurnWatchdogTiming {
  Duration margin = std::chrono::seconds(300);
  Duration tick = std::chrono::seconds(5);
};

// Runs the turn on the substrate named by `request.proposer.runtime_substrate`.
Result<AgentTurnOutcome> run_turn(const CodexTurnRequest& request);

// The one-turn protocol on a started client, which it owns and always stops: "initialize",
// "initialized", "thread/start", "turn/start", the turn's end, usage. `receipt` is carried into
// the outcome unchanged.
Result<AgentTurnOutcome> run_codex_jsonrpc_turn(CodexAppServerClient client,
                                                const CodexTurnRequest& request,
                                                std::optional<SupervisorReceipt> receipt,
                                                const TurnWatchdogTiming& timing = {});

// `params` with "threadId" added; fails when it is not an object or already has one.
Result<Json> turn_start_params_with_thread_id(Json params, std::string_view thread_id);

// A thread ("codex-turn-hard") that counts `timing.tick` sleeps up to `hard_deadline`; if the
// turn has not finished by then it sets `deadline_fired`, writes the "[codex.turn] HARD
// DEADLINE" line to standard error and SIGKILLs the child's process group. Stopping the thread
// (its stop token, after `turn_finished` is set) wakes it at once. None when no thread could be
// started.
std::optional<std::jthread> spawn_turn_hard_deadline_watchdog(
    std::shared_ptr<ChildSignaller> child, std::string model, Duration hard_deadline,
    std::shared_ptr<TurnWatchdogFlags> flags, Duration tick = std::chrono::seconds(5));

}  // namespace tavro_optimizer_platform::agent_runtime
