/*
 * Drives one turn from the choice of substrate to its outcome. `run_turn` picks the substrate; the
 * local one starts a client and hands it to `run_codex_jsonrpc_turn`, which runs the protocol on
 * the calling thread while a watchdog thread counts towards a hard deadline. The two threads share
 * `TurnWatchdogFlags`: the caller sets `turn_finished`, the watchdog sets `deadline_fired`. Errors
 * are held back until the client is gone and the watchdog joined, and only then is it decided
 * which one the caller gets.
 */
#include "tavro_optimizer_platform/agent_runtime/session.hpp"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/agent_runtime/codex_home.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_substrate.hpp"
#include "tavro_optimizer_platform/agent_runtime/docker_substrate.hpp"
#include "tavro_optimizer_platform/agent_runtime/local.hpp"
#include "tavro_optimizer_platform/agent_runtime/usage.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace {

std::int64_t whole_seconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Each failing step returns at once and leaves the client running; stopping it is left to
// `run_codex_jsonrpc_turn`, which does so for success and failure alike.
Result<AgentTurnOutcome> run_protocol(CodexAppServerClient& client, const CodexTurnRequest& request,
                                      std::optional<SupervisorReceipt> receipt) {
  auto opened = TAVRO_TRY(open_app_server_thread(client, request, "codex app-server"));

  Json turn_params = TAVRO_TRY(turn_start_params_with_thread_id(request.turn_start_params, opened.thread_id));
  const auto turn_request = TAVRO_TRY(client.send_request("turn/start", std::move(turn_params)));
  std::string turn_id = TAVRO_TRY(
      client.wait_for_turn_started(turn_request, kAppServerStepTimeout, request.stall_timeout));

  // Points into `request`, which outlives the wait; null when no observer was given.
  const MessageObserver* observer =
      request.protocol_observer ? &*request.protocol_observer : nullptr;
  Json final_turn = TAVRO_TRY(client.wait_for_turn_with_observer(turn_id, request.turn_timeout,
                                                                 request.stall_timeout, observer));
  TAVRO_TRY_VOID(ensure_turn_completed(final_turn));

  // A fresh thread: nothing was used before its one turn.
  std::optional<Json> usage =
      TAVRO_TRY(turn_usage({}, client.received_messages(), turn_id, final_turn));

  // The moves come last because `turn_usage` above still reads `turn_id` and `final_turn`.
  // `shutdown_warning` stays empty here, as the client has not been stopped yet; the caller fills
  // it in.
  return AgentTurnOutcome{.thread_id = std::move(opened.thread_id),
                          .turn_id = std::move(turn_id),
                          .supervisor_receipt = std::move(receipt),
                          .thread_response = std::move(opened.response),
                          .final_turn = std::move(final_turn),
                          .usage = std::move(usage),
                          .sent_messages = client.sent_messages(),
                          .received_messages = client.received_messages(),
                          .shutdown_warning = std::nullopt};
}

}  // namespace

Result<Json> turn_start_params_with_thread_id(Json params, std::string_view thread_id) {
  if (!params.is_object()) {
    return fail(proposer_error("codex turn/start params must be an object; got " +
                               write_canonical(params)));
  }
  if (params.contains("threadId")) {
    return fail(proposer_error(
        "codex turn/start params must not set threadId before platform runtime binding"));
  }
  params["threadId"] = std::string(thread_id);
  return params;
}

// Time is counted in whole ticks, so the deadline is rounded up: 12s with a 5s tick fires after
// three waits, at about 15s. `tick` must be above zero, or `elapsed` would never grow. The thread
// shares ownership of the signaller and the flags, so both outlive the client.
std::optional<std::jthread> spawn_turn_hard_deadline_watchdog(
    std::shared_ptr<ChildSignaller> child, std::string model, Duration hard_deadline,
    std::shared_ptr<TurnWatchdogFlags> flags, Duration tick) {
  auto body = [child = std::move(child), model = std::move(model), hard_deadline,
               flags = std::move(flags), tick](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    Duration elapsed{0};
    while (elapsed < hard_deadline) {
      {
        std::unique_lock lock(mutex);
        // Nobody notifies `wake` and the predicate is always false, so the wait ends only when the
        // tick has passed or a stop is requested.
        wake.wait_for(lock, stop, tick, [] { return false; });
      }
      if (stop.stop_requested() || flags->turn_finished.load()) return;
      elapsed += tick;
    }
    // Looked at once more before the kill; with a deadline of zero the loop never runs and this is
    // the only check.
    if (flags->turn_finished.load()) return;
    // Set even when there is no child to signal, so the turn still ends with the deadline error.
    flags->deadline_fired.store(true);
    const auto pid = child ? child->pid() : -1;
    diagnostic(fmt::format("[codex.turn] HARD DEADLINE model={} pid={} exceeded {}s; sending "
                           "SIGKILL to unblock the wedged codex turn (in-doubt)",
                           model, pid, whole_seconds(hard_deadline)));
    if (child) child->signal_group_and_child(SIGKILL);
  };
  try {
    std::jthread thread(std::move(body));
    // The kernel keeps 15 bytes of a thread name.
    pthread_setname_np(thread.native_handle(), "codex-turn-hard");
    return thread;
  } catch (const std::system_error&) {
    // The turn then runs without a hard deadline; `run_codex_jsonrpc_turn` accepts an empty
    // watchdog.
    return std::nullopt;
  }
}

Result<AgentTurnOutcome> run_codex_jsonrpc_turn(CodexAppServerClient client,
                                                const CodexTurnRequest& request,
                                                std::optional<SupervisorReceipt> receipt,
                                                const TurnWatchdogTiming& timing) {
  // With the default values this is 300s + 300s = 600s, or 120 ticks of 5s.
  const Duration hard_deadline = request.turn_timeout + timing.margin;
  auto flags = std::make_shared<TurnWatchdogFlags>();
  // Read now because the error text below needs it after the client has been moved away.
  const pid_t pid = client.pid();
  auto watchdog = spawn_turn_hard_deadline_watchdog(client.signaller(), request.model,
                                                    hard_deadline, flags, timing.tick);

  Result<AgentTurnOutcome> outcome = run_protocol(client, request, std::move(receipt));

  // `false` is only a start value without an error: a failed turn, or a client lacking either
  // home, skips the copy and must not count as a failed one.
  Result<bool> persisted = false;
  if (outcome && client.auth_home() && client.auth_source_home())
    persisted = persist_refreshed_chatgpt_codex_auth(*client.auth_home(), *client.auth_source_home());
  // The result is kept, not returned, so that the steps below run even when stopping fails.
  Result<void> stopped = client.terminate();
  {
    // The client goes before the watchdog is released, so its threads are joined too.
    CodexAppServerClient finished = std::move(client);
  }
  // Set only after the client's destructor has run, so the watchdog also covers a hang in the
  // sign-in copy, in `terminate` or in the destructor.
  flags->turn_finished.store(true);
  if (watchdog) {
    // The stop request cuts the current wait short, which could otherwise hold up the join for a
    // full tick. After the join `deadline_fired` can no longer change.
    watchdog->request_stop();
    watchdog->join();
  }

  // Tested before `outcome`, since killing the child usually makes the protocol fail too, and that
  // error would hide the cause. A turn that succeeded but hung during cleanup fails here as well.
  if (flags->deadline_fired.load()) {
    return fail(proposer_error(fmt::format(
        "codex app-server turn for model {} exceeded the hard deadline of {}s; the app-server "
        "child (pid {}) was SIGKILLed to unblock the wedged turn (in-doubt: callee terminated, "
        "not just abandoned). The per-turn read timeout did not bound this — the wedge was in "
        "spawn/auth or post-turn auth-persist/terminate.",
        request.model, whole_seconds(hard_deadline), pid)));
  }
  if (!outcome) return outcome;
  // A failed sign-in copy fails an otherwise good turn, whereas a failed stop only adds a warning
  // to it.
  if (!persisted) return fail(std::move(persisted.error()));
  if (!stopped) outcome->shutdown_warning = stopped.error().to_string();
  return outcome;
}

Result<AgentTurnOutcome> LocalCodexSubstrate::run_codex_turn(const CodexTurnRequest& request) const {
  // A failed start returns here, before any watchdog exists.
  auto client =
      TAVRO_TRY(CodexAppServerClient::start(request.proposer, request.workspace, request.model, *env));
  return run_codex_jsonrpc_turn(std::move(client), request, std::nullopt, watchdog);
}

Result<AgentTurnOutcome> run_turn(const CodexTurnRequest& request) {
  switch (request.proposer.runtime_substrate) {
    case ExecutionSubstrate::Local:
      return LocalCodexSubstrate{}.run_codex_turn(request);
    case ExecutionSubstrate::Docker:
      return run_docker_codex_turn(request);
    case ExecutionSubstrate::Daytona:
      return DaytonaCodexSubstrate{}.run_codex_turn(request);
  }
  // Reached for a value that has no case above.
  return fail(proposer_error(
      fmt::format("codex app-server runtime substrate \"{}\" is not available in this build",
                  execution_substrate_name(request.proposer.runtime_substrate))));
}

}  // namespace tavro_optimizer_platform::agent_runtime
