/*
 * Tells whether a recorded peer process is still the same live program, and clears away what a
 * dead one left behind. An identity joins the pid with the start time reported by `ps` and a
 * digest of the executable, because a pid alone can be reused. `ProcessIdentity::from_heartbeat`
 * reads the peer's identity from JSON, and `matches_live_process` and `heartbeat_is_fresh` judge
 * it. `kill_pid` and `quarantine_peer` act on a peer, and the two crash functions build the
 * records of it.
 */
#include "tavro_gepa_service/ownership/service_identity.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <sys/wait.h>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"
#include "tavro_optimizer_platform/net/child_process.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using platform::Json;

namespace {

constexpr auto kPsTimeout = std::chrono::seconds(5);
// Tested before each read of up to 512 bytes, so the text can reach 4095 + 512 = 4607 bytes.
constexpr std::size_t kPsOutputLimit = 4096;
constexpr double kFreshSeconds = 10.0;

// A value that is no object, a missing key and an explicit null all come back as null, so callers
// need a single test.
Json member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return Json();
  auto found = object.find(key);
  return found == object.end() ? Json() : *found;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  const Json value = member_or_null(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// Runs `ps` for the start time of the process; the "=" after `lstart` suppresses the heading, so
// only the time is printed. A process that reuses the pid later shows another start time. Every
// failure on the way gives none.
std::optional<std::string> process_start_identity(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  platform::ChildSpec spec;
  spec.argv = {"ps", "-p", std::to_string(pid), "-o", "lstart="};
  spec.stdin_mode = platform::ChildStdio::Null;
  spec.stdout_mode = platform::ChildStdio::Pipe;
  spec.stderr_mode = platform::ChildStdio::Null;
  auto child = platform::ChildProcess::spawn(spec);
  if (!child) return std::nullopt;
  platform::UniqueFd out = child->take_stdout();
  std::string text;
  char buffer[512];
  while (text.size() < kPsOutputLimit) {
    const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Closed before the wait, so a child with more output than was read gets a write error and does
  // not stay blocked on a full pipe.
  out.reset();
  if (!child->wait_for(kPsTimeout)) return std::nullopt;
  const auto status = child->wait_status();
  // `ps` exits non-zero when no process has the pid, so a dead process ends here.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  std::string identity = trim(platform::to_valid_utf8(text));
  if (identity.empty()) return std::nullopt;
  return identity;
}

// Hashes the running executable once and keeps the outcome for the life of the process, a failure
// included. The digest is set only after the whole file was read, so a read error leaves none and
// not the hash of a part.
std::optional<std::string> current_exe_digest() {
  static std::once_flag once;
  static std::optional<std::string> digest;
  std::call_once(once, [] {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return;
    auto file = platform::open_file(exe, platform::OpenMode::Read, 0, platform::FinalLink::Follow);
    if (!file) return;
    platform::Sha256 hash;
    char buffer[1 << 16];
    while (true) {
      const ssize_t got = ::read(file->get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;
      if (got == 0) break;
      hash.update(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    const auto bytes = hash.digest();
    digest = "sha256:" + platform::hex_lower(bytes);
  });
  return digest;
}

ProcessIdentity ProcessIdentity::current() {
  static std::once_flag once;
  static std::optional<std::string> start;
  // Looking up the start time spawns a process, so it is done once; a lookup that failed is not
  // repeated.
  std::call_once(once, [] { start = process_start_identity(static_cast<std::uint32_t>(::getpid())); });
  return ProcessIdentity{static_cast<std::uint32_t>(::getpid()), start, current_exe_digest()};
}

ProcessIdentity ProcessIdentity::from_heartbeat(const Json& heartbeat) {
  ProcessIdentity identity;
  const Json pid = member_or_null(heartbeat, "pid");
  // A value built in memory holds a non-negative integer as signed; the text reader, unsigned.
  std::optional<std::uint64_t> number;
  if (pid.is_number_unsigned())
    number = pid.get<std::uint64_t>();
  else if (pid.is_number_integer() && pid.get<std::int64_t>() >= 0)
    number = static_cast<std::uint64_t>(pid.get<std::int64_t>());
  // Limited, not just cast: 4294967297 would be cut to pid 1, another process altogether. The
  // maximum used instead lies above the range of `pid_t`, so `matches_live_process` and `kill_pid`
  // both turn it down.
  if (number)
    identity.pid = static_cast<std::uint32_t>(std::min<std::uint64_t>(*number, 4294967295ULL));
  identity.start_identity = string_member(heartbeat, "start_identity");
  identity.exe_digest = string_member(heartbeat, "exe_digest");
  return identity;
}

bool ProcessIdentity::matches_live_process() const {
  // For `kill`, 0 and negative numbers address groups of processes, and a value above the `pid_t`
  // range could turn negative in the cast.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 sends nothing and only tests whether the process exists and may be signalled; a
  // process that may not be signalled counts as no match.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // An identity with a part missing cannot be proved, so it never matches; testing this first also
  // saves running `ps`.
  if (!start_identity || !exe_digest) return false;
  const auto running = process_start_identity(pid);
  if (!running || *running != *start_identity) return false;
  const auto own = current_exe_digest();
  // The recorded digest is compared with this process's own executable, so a live peer running a
  // different build does not match.
  return own && *own == *exe_digest;
}

bool heartbeat_is_fresh(const Json& heartbeat, const platform::Env& env) {
  const auto last_seen = string_member(heartbeat, "last_seen");
  if (!last_seen) return false;
  const auto at = platform::parse_rfc3339(*last_seen);
  if (!at) return false;
  // The limit itself is already stale: a heartbeat 9.9 s old is fresh, one 10.0 s old is not.
  return platform::now_seconds(env) - at->epoch_seconds() < kFreshSeconds;
}

void kill_pid(std::uint32_t pid) {
  // Besides the values that would address process groups, this keeps a heartbeat naming the
  // caller's own pid from ending the caller.
  if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid()) ||
      pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
    return;
  const auto target = static_cast<pid_t>(pid);
  ::kill(target, SIGTERM);
  // Gives the process 50 ms to end on SIGTERM; if the pid still exists after that, it gets
  // SIGKILL.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (::kill(target, 0) == 0) ::kill(target, SIGKILL);
}

std::optional<fs::path> quarantine_path(const fs::path& path, std::uint32_t pid) {
  if (!path.has_filename()) return std::nullopt;
  const std::string base =
      platform::to_valid_utf8(path.filename().native()) + ".stale-" + std::to_string(pid);
  fs::path candidate = path.parent_path() / base;
  std::error_code error;
  // `symlink_status` does not follow links, so a dangling link also counts as taken and is not
  // replaced by the rename. For pid 42, "a.json" becomes "a.json.stale-42", then
  // "a.json.stale-42-1", and so on.
  for (std::uint64_t counter = 1; fs::exists(fs::symlink_status(candidate, error)); ++counter)
    candidate = path.parent_path() / (base + "-" + std::to_string(counter));
  // The name was free a moment ago; renameat2 with RENAME_NOREPLACE would be exact, but a race
  // here needs two acquirers of one home, which the lock already excludes.
  fs::rename(path, candidate, error);
  if (error) return std::nullopt;
  return candidate;
}

Json quarantine_peer(std::string_view service_id, const fs::path& heartbeat_path,
                     const std::optional<fs::path>& lock_path, const Json& peer_heartbeat,
                     LockState lock_state) {
  const std::uint32_t pid = ProcessIdentity::from_heartbeat(peer_heartbeat).pid;
  auto as_json = [](const std::optional<fs::path>& moved) {
    return moved ? Json(moved->string()) : Json();
  };
  // The two files are moved independently: one that is missing or cannot be renamed shows as null
  // in the result and does not stop the other.
  const auto heartbeat = quarantine_path(heartbeat_path, pid);
  const auto lock = lock_path ? quarantine_path(*lock_path, pid) : std::nullopt;
  Json result = {{"heartbeat", as_json(heartbeat)}, {"lock", as_json(lock)}};
  const Json event = {
      {"event", "gepa_service.ownership.quarantined"},
      {"service_id", service_id},
      {"peer_pid", pid},
      {"peer_start_identity", member_or_null(peer_heartbeat, "start_identity")},
      {"peer_exe_digest", member_or_null(peer_heartbeat, "exe_digest")},
      {"peer_ownership_protocol", member_or_null(peer_heartbeat, "ownership_protocol")},
      {"lock_state", lock_state == LockState::Held ? "lock_held" : "lock_free"},
      {"quarantined", result},
      {"adopted_by_pid", static_cast<std::uint32_t>(::getpid())},
  };
  // The newline joins the text before the write, so the event goes to stderr in one call, and the
  // flush pushes it out at once.
  const std::string line = platform::write_canonical(event) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return result;
}

namespace {

// Common shape of both crash records: the fields with no known value stay null or empty, and the
// peer's whole heartbeat is kept under "peer".
Json crash_record(const Json& peer_heartbeat, std::uint32_t pid, std::string_view reason,
                  Json signal) {
  return Json{
      {"schema_version", kCrashSchema},
      {"cause", "service_crash"},
      {"reason", reason},
      {"pid", pid},
      {"errno", nullptr},
      {"exit_status", nullptr},
      {"signal", std::move(signal)},
      {"stderr_tail", ""},
      {"leased_run_ids", Json::array()},
      {"peer", peer_heartbeat},
  };
}

}  // namespace

Json stale_heartbeat_crash(const Json& peer_heartbeat, std::uint32_t pid,
                           const Json& quarantined) {
  Json record = crash_record(peer_heartbeat, pid, "stale_heartbeat", Json());
  record["quarantined"] = quarantined;
  return record;
}

Json orphan_sidecar_crash(const Json& peer_heartbeat, std::uint32_t pid) {
  // 15 is SIGTERM, the signal `kill_pid` sends first; the record does not tell whether SIGKILL had
  // to follow.
  return crash_record(peer_heartbeat, pid, "orphan_sidecar", 15);
}

}  // namespace tavro_gepa_service
