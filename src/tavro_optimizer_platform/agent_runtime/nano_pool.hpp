// The zovu-Dizur session pool: proposer turns on app-server sessions that stay alive across
// turns, keyed by run, role and a digest of everything that shapes the session, each turn
// recorded as a receipt and an event log, or answered again from a recorded receipt.
//
// Invariants:
//  1. A session owns its child. Whenever a session leaves the pool, or is dropped without ever
//     entering it, it is released: a refreshed ChatGPT sign-in is copied back to the host, the
//     child's process group is stopped and the private Codex home (the copied sign-in) removed.
//  2. A session that failed a turn is never used again: the pool releases it before `run`
//     returns, so the next request for the key starts a fresh app-server.
//  3. The event ids in one events file only grow: a session that appends to a file written by a
//     predecessor of the same key continues after the file's last id.
//  4. A receipt is written only at the end of a successful turn, whole (nano_record.hpp).
//
// The pool has no lock of its own: callers hold `NanoCodexSharedPool`'s mutex for a whole
// `run`, so at most one pooled turn runs at a time in a process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/agent_runtime/app_server.hpp"
#include "tavro_optimizer_platform/agent_runtime/nano_record.hpp"
#include "tavro_optimizer_platform/agent_runtime/session.hpp"
#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"

namespace tavro_optimizer_platform::agent_runtime::nano {

// One pooled app-server session. Movable; releasing happens once, in the destructor or
// `release`, for whichever object owns the session last.
struct NanoCodexSession {
  CodexAppServerClient client;
  Json thread_response;
  std::uint64_t cold_start_ms = 0;
  std::string session_id;
  std::string static_context_sha256;
  std::string thread_id;
  std::uint64_t turns_used = 0;
  std::uint64_t next_event_id = 1;
  // The run whose end releases the session.
  std::string run_id;
  // The events file whose last id `next_event_id` has already been lined up with.
  std::optional<std::filesystem::path> events_file_checked;

  NanoCodexSession(CodexAppServerClient started_client);
  NanoCodexSession(NanoCodexSession&& other) noexcept;
  NanoCodexSession& operator=(NanoCodexSession&&) = delete;
  ~NanoCodexSession();

  // Persists a refreshed sign-in, stops the child and removes its private home; once.
  void release();

 private:
  bool owns_child_ = true;
};

// One turn for the pool. `proposer` and `env` must outlive the call.
struct NanoCodexTurnRequest {
  NanoAgentTurnIdentity identity;
  std::vector<std::string> artifact_paths;
  Json thread_start_params = Json::object();
  Json turn_start_params = Json::object();
  std::filesystem::path workspace;
  std::string model;
  std::string client_name;
  std::string client_title;
  std::string client_version;
  const ProposerConfig& proposer;
  Duration turn_timeout = std::chrono::seconds(300);
  Duration stall_timeout = std::chrono::seconds(120);
  Json static_context = Json::object();
  std::filesystem::path default_record_dir;
  // Clocks and the environment the child's is taken from.
  const Env* env = &Env::process();
};

struct NanoCodexExecution {
  NanoCodexTurnReceipt receipt;
  AgentTurnOutcome outcome;
  std::filesystem::path receipt_path;
};

class NanoCodexSessionPool {
 public:
  // Runs the request live on the session of its key (started or reused) or replays it. The
  // caller holds the shared pool's mutex.
  Result<NanoCodexExecution> run(NanoCodexTurnRequest request);

  // Releases every session of `run_id` (a run that has ended); returns how many.
  std::size_t release_run(std::string_view run_id);
  // Releases every session (process exit).
  std::size_t release_all();

  // Session key -> session.
  std::map<std::string, NanoCodexSession> sessions;
};

// The one pool of a process with its mutex. A turn that ends by an exception while holding
// the mutex poisons it: every later request fails without touching the pool.
class NanoCodexSharedPool {
 public:
  // Runs `request` on the pool under the mutex.
  Result<NanoCodexExecution> run(NanoCodexTurnRequest request);
  // Under the mutex.
  std::size_t release_run(std::string_view run_id);
  std::size_t release_all();
  // `release_all` for process exit: gives a turn still running on another thread a few
  // seconds to finish, then leaves the pool alone rather than wait forever.
  void release_all_at_exit();
  std::size_t session_count();
  // Sees the pool under the mutex (tests and benchmarks).
  void inspect(const std::function<void(const NanoCodexSessionPool&)>& look);

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  NanoCodexSessionPool pool_;
};

// Starts a session: the client, "initialize", "initialized", "thread/start".
Result<NanoCodexSession> start_session(const NanoCodexTurnRequest& request,
                                       std::string_view digest);

// One live turn on `session` (see the pool's invariants); the turn's receipt is written to
// `receipt_path`, its events to `sessions_dir`.
Result<NanoCodexExecution> run_live_turn(NanoCodexSession& session,
                                         const NanoCodexTurnRequest& request,
                                         const std::filesystem::path& receipt_path,
                                         const std::filesystem::path& sessions_dir,
                                         bool static_context_cache_hit,
                                         std::uint64_t static_context_load_ms, bool session_reused);

// Answers the request from replay_dir/turns/{name}.json: identity and digest checked, the
// recorded workspace files restored, the replayed receipt written to `receipt_path`.
Result<NanoCodexExecution> replay_turn(const NanoCodexTurnRequest& request,
                                       const std::filesystem::path& replay_dir,
                                       const std::filesystem::path& receipt_path,
                                       std::string_view digest);

// Appends one event for `session` and advances its id (even when the write fails).
Result<void> append_event(NanoCodexSession& session, const std::filesystem::path& events_path,
                          const NanoCodexTurnRequest& request, std::string_view kind, Json payload);

// The static context digest: SHA-256 of the canonical session settings document.
Result<std::string> static_context_digest(const NanoCodexTurnRequest& request);
// Trimmed, ASCII lower case, "-" as "_".
std::string normalize_mode(std::string_view mode);
// SHA-256 as 64 lower-case hex digits.
std::string stable_bytes_sha256(std::string_view bytes);

}  // namespace tavro_optimizer_platform::agent_runtime::nano
