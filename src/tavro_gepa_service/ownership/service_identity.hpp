// Who a process is, as far as service ownership cares: its pid, its start time (so a recycled
// pid is told apart) and the digest of its executable (so only a copy of this build counts), and
// what ownership does with a peer judged by them: terminate it, move its files aside, and
// describe its end in a crash record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa_service {

inline constexpr std::string_view kCrashSchema = "tavro.gepa_service.crash.v1";

struct ProcessIdentity {
  std::uint32_t pid = 0;  // 0: none
  std::optional<std::string> start_identity;
  std::optional<std::string> exe_digest;

  // This process, with its start identity and executable digest computed once per process.
  static ProcessIdentity current();
  // "pid" when a non-negative JSON integer (capped at 2^32-1), else 0; the texts when strings.
  static ProcessIdentity from_heartbeat(const tavro_optimizer_platform::Json& heartbeat);
  // A running process of this build with this start time: signal 0 reaches it, both texts are
  // present, `ps` reports the same start time and our own executable has the same digest.
  bool matches_live_process() const;
};

// The trimmed `ps -p PID -o lstart=` output; none for pid 0, a failing or missing `ps`, or
// empty output.
std::optional<std::string> process_start_identity(std::uint32_t pid);
// "sha256:" and the hex digest of this process's executable; computed once.
std::optional<std::string> current_exe_digest();

// A "last_seen" member younger than 10 seconds (a future one counts as fresh).
bool heartbeat_is_fresh(const tavro_optimizer_platform::Json& heartbeat,
                        const tavro_optimizer_platform::Env& env =
                            tavro_optimizer_platform::Env::process());

// SIGTERM, then SIGKILL after 50 ms if the process is still there; nothing for 0 or ourselves.
// Callers must have proved the process owns the service: nothing here checks.
void kill_pid(std::uint32_t pid);

// Renames the file to "{name}.stale-{pid}" (then "-1", "-2", ... while taken) beside it; none
// when the path has no file name or the rename fails.
std::optional<std::filesystem::path> quarantine_path(const std::filesystem::path& path,
                                                     std::uint32_t pid);

enum class LockState { Held, Free };

// Moves the heartbeat (and the lock file, when given) aside, prints the quarantine event as one
// line of JSON on stderr and returns {"heartbeat", "lock"} with the new paths or null.
tavro_optimizer_platform::Json quarantine_peer(
    std::string_view service_id, const std::filesystem::path& heartbeat_path,
    const std::optional<std::filesystem::path>& lock_path,
    const tavro_optimizer_platform::Json& peer_heartbeat, LockState lock_state);

tavro_optimizer_platform::Json stale_heartbeat_crash(
    const tavro_optimizer_platform::Json& peer_heartbeat, std::uint32_t pid,
    const tavro_optimizer_platform::Json& quarantined);
tavro_optimizer_platform::Json orphan_sidecar_crash(
    const tavro_optimizer_platform::Json& peer_heartbeat, std::uint32_t pid);

}  // namespace tavro_gepa_service
