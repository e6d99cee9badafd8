/*
 * Runs agent turns on pooled app-server sessions and records each completed one as a JSON receipt,
 * with an events file for each live session. A request is checked and digested, then either
 * replayed from a recorded receipt or run live on the session kept for its run id, role and
 * digest. A failed live turn drops its session, and dropping a session saves refreshed credentials
 * and stops its child. Event ids go on rising across the sessions that share an events file. The
 * shared pool holds one mutex for a whole turn, so its turns run one at a time.
 */
#include "tavro_optimizer_platform/agent_runtime/nano_pool.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <thread>

#include "tavro_optimizer_platform/agent_runtime/codex_home.hpp"
#include "tavro_optimizer_platform/agent_runtime/nano_tools.hpp"
#include "tavro_optimizer_platform/agent_runtime/usage.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform::agent_runtime::nano {

namespace fs = std::filesystem;

namespace {

constexpr auto kInterruptTimeout = std::chrono::seconds(30);
constexpr std::string_view kPoisoned = "zovu-Dizur session pool mutex poisoned";

OptimizerError invariant(std::string text) { return OptimizerError::Invariant{std::move(text)}; }

// Rounds down, so 1999 microseconds count as 1 ms. A zero or negative difference gives 0, which
// keeps the cast to unsigned from turning it into a huge number.
std::uint64_t elapsed_ms(const Env& env, Env::MonotonicTime since) {
  const auto elapsed = env.monotonic_now() - since;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Stays at the maximum instead of wrapping to 0, which would make event ids start over.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// A wall clock set before 1970 gives 0 instead of a wrapped value.
std::uint64_t unix_ms(const Env& env) {
  const auto since_epoch = env.wall_now().time_since_epoch();
  if (since_epoch.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// Comes first in the pool's run, so a bad request fails before directories are made or a child is
// started.
Result<void> check_request(const NanoCodexTurnRequest& request) {
  const auto& nano = request.proposer.nano_codex;
  if (!nano.enabled) {
    return fail(
        OptimizerError::Config{"zovu-Dizur request requires proposer.nano_codex.enabled = true"});
  }
  if (request.proposer.runtime_substrate != ExecutionSubstrate::Local) {
    return fail(OptimizerError::Config{
        "zovu-Dizur supports only the explicit local substrate; fallback is forbidden"});
  }
  const auto& id = request.identity;
  // These fields carry weight later: `request_id` names the receipt file, `run_id` and `role` are
  // part of the session key, and a replay compares the whole identity.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"request_id", &id.request_id},
      {"run_id", &id.run_id},
      {"role", &id.role},
      {"round", &id.round},
      {"treatment_preset", &id.treatment_preset},
      {"workspace_id", &id.workspace_id}};
  for (const auto& [name, value] : fields) {
    if (is_blank(*value)) {
      return fail(OptimizerError::Config{"zovu-Dizur identity field " + std::string(name) +
                                         " must be non-empty"});
    }
  }
  // Artifacts are captured only after the turn; refusing a path now saves a model turn that could
  // not be recorded.
  for (const std::string& path : request.artifact_paths) {
    if (!artifact_path_allowed(path)) return fail(artifact_path_error(path));
  }
  return {};
}

// The stored static context of the digest, or the request's written there: whether it was a
// cache hit.
Result<bool> load_static_context(const fs::path& path, const Json& static_context) {
  std::error_code ec;
  // The status is that of the entry itself, so a symbolic link does not count as a stored context,
  // even if it points to a regular file.
  if (fs::is_regular_file(fs::symlink_status(path, ec))) {
    const Json stored = TAVRO_TRY(read_json(path));
    // The file is named after a digest that covers the static context, so different content under
    // the same name means that the digest no longer identifies it. The turn fails instead of
    // overwriting the file.
    if (stored != static_context) {
      return fail(invariant("zovu-Dizur static context digest collision at " + path.string()));
    }
    return true;
  }
  TAVRO_TRY_VOID(write_json(path, static_context));
  return false;
}

// Lines the session's ids up with an events file a predecessor of the same key may have
// written; a line the predecessor left cut short is closed first so no event is glued to it.
Result<void> continue_events_file(NanoCodexSession& session, const fs::path& events_path) {
  // One check for each file is enough while the session is its only writer. The path is compared
  // because the record directory is not part of the digest, so a pooled session can be given
  // another directory and thus another events file.
  if (session.events_file_checked == events_path) return {};
  const EventsTail tail = TAVRO_TRY(read_events_tail(events_path));
  // Ids only ever move up: with 41 as the last id in the file and 5 as the session's next, the
  // next becomes 42; a session already at 50 stays there.
  if (tail.last_event_id && *tail.last_event_id >= session.next_event_id)
    session.next_event_id = saturating_increment(*tail.last_event_id);
  if (!tail.ends_whole) TAVRO_TRY_VOID(append_synced(events_path, "\n", 0666));
  session.events_file_checked = events_path;
  return {};
}

// `from` must not exceed the size of the list. Callers take it from the list's size before the
// turn.
std::vector<Json> tail_from(const std::vector<Json>& messages, std::size_t from) {
  return std::vector<Json>(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sessions

NanoCodexSession::NanoCodexSession(CodexAppServerClient started_client)
    : client(std::move(started_client)) {}

// Ownership of the child moves along, and the source is left with `owns_child_` false, so its
// destructor does not stop a child that now belongs to the new object. The list names each field
// by hand; one that is left out would lose its value when a session moves into the pool's map.
NanoCodexSession::NanoCodexSession(NanoCodexSession&& other) noexcept
    : client(std::move(other.client)),
      thread_response(std::move(other.thread_response)),
      cold_start_ms(other.cold_start_ms),
      session_id(std::move(other.session_id)),
      static_context_sha256(std::move(other.static_context_sha256)),
      thread_id(std::move(other.thread_id)),
      turns_used(other.turns_used),
      next_event_id(other.next_event_id),
      run_id(std::move(other.run_id)),
      events_file_checked(std::move(other.events_file_checked)),
      owns_child_(std::exchange(other.owns_child_, false)) {}

NanoCodexSession::~NanoCodexSession() { release(); }

// Acts once at most, because the flag is cleared on entry. Refreshed credentials are saved before
// the child is terminated, while its private home still exists. Both results are dropped, since
// the destructor has no way to report them.
void NanoCodexSession::release() {
  if (!std::exchange(owns_child_, false)) return;
  if (client.auth_home() && client.auth_source_home()) {
    (void)persist_refreshed_chatgpt_codex_auth(*client.auth_home(), *client.auth_source_home());
  }
  (void)client.terminate();
}

// ---------------------------------------------------------------------------------------------
// Free functions

std::string normalize_mode(std::string_view mode) {
  // For example, " Re-Play " becomes "re_play" and "Replay" becomes "replay".
  std::string out = ascii_lower(trim_white_space(mode));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string stable_bytes_sha256(std::string_view bytes) { return sha256_text(bytes); }

// Hashes what a session depends on: client name and version, model, static context and the
// proposer configuration. A change in one of them leads to another session. The workspace is left
// out, so turns in different workspaces can share a session; each turn sends its own "cwd".
Result<std::string> static_context_digest(const NanoCodexTurnRequest& request) {
  Json proposer = TAVRO_TRY(proposer_config_to_json(request.proposer));
  auto nano = proposer.find("nano_codex");
  if (nano == proposer.end() || !nano->is_object())
    return fail(invariant("serialized proposer config is missing nano_codex"));
  // Where a turn is recorded or replayed from does not change the session it runs on.
  nano->erase("mode");
  nano->erase("record_dir");
  nano->erase("replay_dir");
  Json settings = Json::object();
  settings["client_name"] = request.client_name;
  settings["client_version"] = request.client_version;
  settings["model"] = request.model;
  settings["proposer"] = std::move(proposer);
  settings["static_context"] = request.static_context;
  return stable_bytes_sha256(write_canonical(settings));
}

Result<void> append_event(NanoCodexSession& session, const fs::path& events_path,
                          const NanoCodexTurnRequest& request, std::string_view kind,
                          Json payload) {
  // The id is used up before the line is written, so a failed write can leave a gap in the numbers
  // but not the same id twice.
  const std::uint64_t id = session.next_event_id;
  session.next_event_id = saturating_increment(id);
  const NanoCodexEvent event{.event_id = id,
                             .timestamp_unix_ms = unix_ms(*request.env),
                             .session_id = session.session_id,
                             .request_id = request.identity.request_id,
                             .kind = std::string(kind),
                             .payload = std::move(payload)};
  return append_event_line(events_path, event);
}

// Launches the client and opens its thread, then fills in the session. The measured cold start
// covers both steps.
Result<NanoCodexSession> start_session(const NanoCodexTurnRequest& request,
                                       std::string_view digest) {
  const Env& env = *request.env;
  const auto started = env.monotonic_now();
  NanoCodexSession session(TAVRO_TRY(
      CodexAppServerClient::start(request.proposer, request.workspace, request.model, env)));
  // From here on a failure drops `session`, which stops the child and removes its home.
  auto& client = session.client;
  auto opened = TAVRO_TRY(open_app_server_thread(client, request, "zovu-Dizur"));
  // The session id is a hash of the same key that the pool uses. A session that replaces a dropped
  // one therefore has the same id and the same events file, which is why continue_events_file
  // looks for earlier lines.
  const std::string key =
      request.identity.run_id + ":" + request.identity.role + ":" + std::string(digest);
  session.thread_response = std::move(opened.response);
  session.session_id = stable_bytes_sha256(key);
  session.static_context_sha256 = std::string(digest);
  session.thread_id = std::move(opened.thread_id);
  session.run_id = request.identity.run_id;
  session.cold_start_ms = elapsed_ms(env, started);
  return session;
}

// Sends one turn, waits for its end, checks the tools that were used and writes the receipt last.
// A failure at any step returns without a receipt, and the pool then drops the session.
Result<NanoCodexExecution> run_live_turn(NanoCodexSession& session,
                                         const NanoCodexTurnRequest& request,
                                         const fs::path& receipt_path, const fs::path& sessions_dir,
                                         bool static_context_cache_hit,
                                         std::uint64_t static_context_load_ms,
                                         bool session_reused) {
  const Env& env = *request.env;
  const auto& allowed = request.proposer.nano_codex.allowed_tools;
  const fs::path events_path = sessions_dir / (session.session_id + ".events.jsonl");
  auto event = [&](std::string_view kind, Json payload) {
    return append_event(session, events_path, request, kind, std::move(payload));
  };
  // Must come before `event_id_start` is read, because it can raise the session's next id.
  TAVRO_TRY_VOID(continue_events_file(session, events_path));

  const std::uint64_t event_id_start = session.next_event_id;
  TAVRO_TRY_VOID(
      event("turn_requested", Json{{"session_reused", session_reused},
                                   {"static_context_sha256", session.static_context_sha256},
                                   {"static_context_cache_hit", static_context_cache_hit},
                                   {"allowed_tools", Json(allowed)}}));
  const auto turn_start = env.monotonic_now();

  Json params = request.turn_start_params;
  if (!params.is_object()) return fail(invariant("zovu-Dizur turn params must be a JSON object"));
  // The session's thread and the request's workspace replace whatever the given parameters hold
  // under these two names.
  params["threadId"] = session.thread_id;
  params["cwd"] = to_valid_utf8(request.workspace.string());

  auto& client = session.client;
  // The client's message lists span the whole session. If 10 messages were received before this
  // turn, its own begin at index 10; the sizes are therefore noted before the request is sent.
  const std::size_t sent_from = client.sent_messages().size();
  const std::size_t received_from = client.received_messages().size();
  const auto turn_request = TAVRO_TRY(client.send_request("turn/start", std::move(params)));
  const std::string turn_id = TAVRO_TRY(
      client.wait_for_turn_started(turn_request, kAppServerStepTimeout, request.stall_timeout));
  // Measured when the wait for the start of the turn returns, not at the first piece of model
  // output.
  const std::uint64_t first_token_ms = elapsed_ms(env, turn_start);

  auto ended = client.wait_for_turn_with_observer(turn_id, request.turn_timeout,
                                                  request.stall_timeout, nullptr);
  // The interruption is a best effort and its result is ignored; the caller gets the error of the
  // wait, unless writing the event fails, whose error is then returned instead.
  if (!ended) {
    (void)client.interrupt_turn(session.thread_id, turn_id, kInterruptTimeout,
                                request.stall_timeout);
    TAVRO_TRY_VOID(event("turn_interrupted",
                         Json{{"turn_id", turn_id}, {"error", ended.error().to_string()}}));
    return fail(std::move(ended.error()));
  }
  Json final_turn = std::move(*ended);
  TAVRO_TRY_VOID(ensure_turn_completed(final_turn));

  std::vector<Json> sent = tail_from(client.sent_messages(), sent_from);
  std::vector<Json> received = tail_from(client.received_messages(), received_from);
  // A pooled thread's earlier turns are in its running total.
  std::optional<Json> usage = TAVRO_TRY(turn_usage(
      std::span<const Json>(client.received_messages()).first(received_from), received, turn_id,
      final_turn));

  std::vector<std::string> tools = observed_tools(received);
  // The check looks back at what the turn did; it does not stop a tool from running. It precedes
  // the logging of received messages, so a turn refused here leaves no "protocol_received" events.
  TAVRO_TRY_VOID(validate_observed_tools(allowed, tools));
  for (const Json& message : received) TAVRO_TRY_VOID(event("protocol_received", message));
  const std::uint64_t total_turn_ms = elapsed_ms(env, turn_start);

  std::map<std::string, Json> artifacts =
      TAVRO_TRY(capture_workspace_artifacts(request.workspace, request.artifact_paths));
  // An average over all the time after the start of the turn, model time included: with 9000 ms in
  // total, 1000 ms to the start and 4 tools it is 8000 / 4 = 2000. No tools gives 0 and avoids a
  // division by zero; the inner test avoids an unsigned underflow.
  const std::uint64_t tool_round_trip_ms =
      tools.empty()
          ? 0
          : (total_turn_ms > first_token_ms ? total_turn_ms - first_token_ms : 0) / tools.size();
  TAVRO_TRY_VOID(event("turn_completed", Json{{"turn_id", turn_id},
                                              {"terminal_reason", "completed"},
                                              {"observed_tools", Json(tools)}}));
  // Only completed turns count towards the session's limit; a failed one removes the session
  // anyway.
  session.turns_used = saturating_increment(session.turns_used);

  AgentTurnOutcome outcome{.thread_id = session.thread_id,
                           .turn_id = turn_id,
                           .supervisor_receipt = std::nullopt,
                           .thread_response = session.thread_response,
                           .final_turn = std::move(final_turn),
                           .usage = std::move(usage),
                           .sent_messages = std::move(sent),
                           .received_messages = std::move(received),
                           .shutdown_warning = std::nullopt};
  // Read here because `tools` is moved into the receipt below, which would leave nothing to count.
  const std::uint64_t live_tool_calls = tools.size();
  // The event range is inclusive: if the turn began at id 3 and the next free id is 8, it is 3 to
  // 7. A reused session reports a cold start of 0, since this turn did not pay for it. The
  // recorded outcome is made from `outcome` before that is moved into the result.
  NanoCodexTurnReceipt receipt{
      .schema_version = std::string(kTurnReceiptSchema),
      .mode = "live",
      .identity = request.identity,
      .session_id = session.session_id,
      .session_reused = session_reused,
      .static_context_sha256 = session.static_context_sha256,
      .static_context_cache_hit = static_context_cache_hit,
      .allowed_tools = allowed,
      .observed_tools = std::move(tools),
      .event_id_start = event_id_start,
      .event_id_end = session.next_event_id == 0 ? 0 : session.next_event_id - 1,
      .terminal_reason = "completed",
      .live_model_calls = 1,
      .live_tool_calls = live_tool_calls,
      .workspace_artifacts = std::move(artifacts),
      .latency = NanoCodexLatency{.cold_start_ms = session_reused ? 0 : session.cold_start_ms,
                                  .static_context_load_ms = static_context_load_ms,
                                  .first_token_ms = first_token_ms,
                                  .tool_round_trip_ms = tool_round_trip_ms,
                                  .manifest_validation_ms = 0,
                                  .total_turn_ms = total_turn_ms},
      .outcome = NanoCodexRecordedOutcome::from_live(outcome)};
  TAVRO_TRY_VOID(write_json(receipt_path, receipt));
  return NanoCodexExecution{std::move(receipt), std::move(outcome), receipt_path};
}

// Answers from a recorded receipt without a model or a child process. Identity and digest are
// compared before the workspace is touched, so a receipt of another request changes no files.
Result<NanoCodexExecution> replay_turn(const NanoCodexTurnRequest& request,
                                       const fs::path& replay_dir, const fs::path& receipt_path,
                                       std::string_view digest) {
  const fs::path recorded_path =
      replay_dir / "turns" / (sanitize_component(request.identity.request_id) + ".json");
  NanoCodexTurnReceipt receipt = TAVRO_TRY(read_receipt(recorded_path));
  if (receipt.identity != request.identity) {
    return fail(invariant("zovu-Dizur replay identity mismatch for " + recorded_path.string()));
  }
  if (receipt.static_context_sha256 != digest) {
    return fail(
        invariant("zovu-Dizur replay static context mismatch for " + recorded_path.string()));
  }
  TAVRO_TRY_VOID(restore_workspace_artifacts(request.workspace, receipt.workspace_artifacts));
  // The copy written to the record directory says that nothing ran live: the call counts are 0,
  // and so are the latencies except the manifest validation time. Other fields, such as the
  // session id and the observed tools, keep their recorded values.
  receipt.mode = "replay";
  receipt.terminal_reason = "replayed";
  receipt.live_model_calls = 0;
  receipt.live_tool_calls = 0;
  receipt.latency =
      NanoCodexLatency{.manifest_validation_ms = receipt.latency.manifest_validation_ms};
  TAVRO_TRY_VOID(write_json(receipt_path, receipt));
  // Taken out before the receipt is moved into the result on the next line.
  AgentTurnOutcome outcome = receipt.outcome.to_outcome();
  return NanoCodexExecution{std::move(receipt), std::move(outcome), receipt_path};
}

// ---------------------------------------------------------------------------------------------
// The pool

Result<NanoCodexExecution> NanoCodexSessionPool::run(NanoCodexTurnRequest request) {
  TAVRO_TRY_VOID(check_request(request));
  const auto& nano = request.proposer.nano_codex;
  const std::string digest = TAVRO_TRY(static_context_digest(request));
  // Requests with the same run, role and digest share a session; the round and the request id play
  // no part.
  const std::string key = request.identity.run_id + ":" + request.identity.role + ":" + digest;

  const fs::path record_root = nano.record_dir ? *nano.record_dir : request.default_record_dir;
  for (const char* dir : {"turns", "sessions", "static_context"})
    TAVRO_TRY_VOID(make_directories(record_root / dir));
  const fs::path receipt_path =
      record_root / "turns" / (sanitize_component(request.identity.request_id) + ".json");

  // Any mode other than "replay" runs live. A replay returns before the static context store and
  // the sessions are used, so it neither starts nor ages a session.
  if (normalize_mode(nano.mode) == "replay") {
    if (!nano.replay_dir)
      return fail(OptimizerError::Config{"zovu-Dizur replay requested without a replay_dir"});
    return replay_turn(request, *nano.replay_dir, receipt_path, digest);
  }

  const Env& env = *request.env;
  const auto load_started = env.monotonic_now();
  const bool cache_hit = TAVRO_TRY(load_static_context(
      record_root / "static_context" / (digest + ".json"), request.static_context));
  const std::uint64_t static_context_load_ms = elapsed_ms(env, load_started);

  // With a limit of 3, the third turn brings `turns_used` to 3 and the fourth request gets a new
  // session. Erasing runs the destructor, so the old child is stopped before its successor starts.
  if (auto it = sessions.find(key);
      it != sessions.end() && it->second.turns_used >= nano.max_turns_per_session) {
    sessions.erase(it);
  }
  // Asked after the erase above, so a retired session does not count as reused.
  bool session_reused = sessions.contains(key);
  if (!session_reused) {
    // The session enters the map only once it has started completely; a failed start leaves no
    // entry.
    NanoCodexSession session = TAVRO_TRY(start_session(request, digest));
    sessions.try_emplace(key, std::move(session));
  }
  auto it = sessions.find(key);
  if (it == sessions.end())
    return fail(invariant("zovu-Dizur session disappeared after initialization"));
  auto execution = run_live_turn(it->second, request, receipt_path, record_root / "sessions",
                                 cache_hit, static_context_load_ms, session_reused);
  // After a failure the thread may still be in the middle of a turn, so the session is not offered
  // again; the next request with this key starts a new one.
  if (!execution) sessions.erase(it);
  return execution;
}

// Covers all roles and digests of the run. Each erased session stops its child in its destructor;
// the result is the number of sessions dropped.
std::size_t NanoCodexSessionPool::release_run(std::string_view run_id) {
  return std::erase_if(sessions, [&](const auto& entry) { return entry.second.run_id == run_id; });
}

std::size_t NanoCodexSessionPool::release_all() {
  const std::size_t count = sessions.size();
  sessions.clear();
  return count;
}

// The lock is held for the whole turn, so other callers wait until it ends. An ordinary error
// result leaves the pool usable; only an exception poisons it, and later runs then fail at once.
Result<NanoCodexExecution> NanoCodexSharedPool::run(NanoCodexTurnRequest request) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail(invariant(std::string(kPoisoned)));
  try {
    return pool_.run(std::move(request));
  } catch (const std::exception&) {
    // The pool may be half-way through a change; nothing may use it again.
    poisoned_ = true;
    return fail(invariant(std::string(kPoisoned)));
  }
}

// Does not look at `poisoned_`, so the children of a poisoned pool can still be stopped.
std::size_t NanoCodexSharedPool::release_run(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  return pool_.release_run(run_id);
}

std::size_t NanoCodexSharedPool::release_all() {
  std::lock_guard lock(mutex_);
  return pool_.release_all();
}

// A running turn can hold the mutex for far longer than an exit should take, so the lock is only
// tried, every 10 ms for about 5 seconds. If it is not obtained, the sessions are left as they
// are. The steady clock keeps the limit independent of changes to the system time.
void NanoCodexSharedPool::release_all_at_exit() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::unique_lock lock(mutex_, std::try_to_lock);
  while (!lock.owns_lock() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.try_lock();
  }
  if (lock.owns_lock()) pool_.release_all();
}

std::size_t NanoCodexSharedPool::session_count() {
  std::lock_guard lock(mutex_);
  return pool_.sessions.size();
}

// `look` runs under the lock: it must not call this shared pool's methods, which take the same
// mutex, nor keep the reference after it returns.
void NanoCodexSharedPool::inspect(const std::function<void(const NanoCodexSessionPool&)>& look) {
  std::lock_guard lock(mutex_);
  look(pool_);
}

}  // namespace tavro_optimizer_platform::agent_runtime::nano
