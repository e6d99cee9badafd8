/*
 * Takes and keeps exclusive ownership of a service: a flock decides who owns it, and a JSON
 * heartbeat beside the lock describes the owner to other processes. Acquisition retries until the
 * lock is free, the holder proves alive and fresh, or a deadline passes. With the lock in hand it
 * moves a leftover heartbeat aside, writes its own and starts a thread that keeps rewriting it.
 * The guard, that thread and later refreshes share the URL, a stop flag and one mutex. Start-up
 * recovery needs the finished guard, because the crash record found during acquisition decides
 * whether orphaned run requests are failed first.
 */
#include "tavro_gepa_service/ownership/service_ownership.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "tavro_gepa/state/ids.hpp"
#include "tavro_gepa_service/ownership/service_identity.hpp"
#include "tavro_gepa_service/runs/service_recovery.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/version.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using platform::Json;
using platform::OptimizerError;
using platform::Result;

namespace {

constexpr std::string_view kServiceVersion = tavro_optimizer_platform::kPackageVersion;
// How long the lock of a holder that cannot be judged or broken is waited for.
constexpr auto kAcquireDeadline = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// A heartbeat stays fresh for just under 10 seconds, so after a beat at 0 s the ones due at 2, 4,
// 6 and 8 s can all be missed before the owner looks stale.
constexpr auto kHeartbeatPeriod = std::chrono::seconds(2);
constexpr std::uint64_t kHeartbeatMaxBytes = 1 << 20;

std::string absolute_db_path(const GepaServiceConfig& config) {
  return tavro_gepa::absolute_path(config.db_path).string();
}

// The fallback covers a missing key and a value that is not an object; a member that is present
// but null comes back as null.
Json member_or(const Json& object, const char* key, Json fallback) {
  if (!object.is_object()) return fallback;
  auto found = object.find(key);
  return found == object.end() ? fallback : *found;
}

// The peer document copies what the holder recorded, while the database path and instance id next
// to it come from our own settings. A heartbeat without a usable pid or URL yields 0 and "".
OptimizerError already_running(const Json& heartbeat, const GepaServiceConfig& config) {
  const std::uint32_t pid = ProcessIdentity::from_heartbeat(heartbeat).pid;
  const Json url = member_or(heartbeat, "service_url", Json());
  const std::string service_url = url.is_string() ? url.get<std::string>() : "";
  Json peer = {
      {"code", "already_running"},
      {"pid", pid},
      {"service_url", service_url},
      {"start_identity", member_or(heartbeat, "start_identity", Json())},
      {"instance_id", member_or(heartbeat, "instance_id", Json())},
      {"ownership_protocol", member_or(heartbeat, "ownership_protocol", Json())},
      {"db_path", member_or(heartbeat, "db_path", Json())},
      {"brevanta_instance_id", member_or(heartbeat, "brevanta_instance_id", "")},
      {"bind", member_or(heartbeat, "bind", Json())},
      {"last_seen", member_or(heartbeat, "last_seen", Json())},
  };
  return OptimizerError::AlreadyRunning{pid, service_url, absolute_db_path(config),
                                        config.instance_id.value_or(""), std::move(peer)};
}

// The flock holders of the open lock file, from /proc/locks: only a process listed there may be
// signalled as the owner. Empty when the table cannot be read.
std::vector<std::uint32_t> lock_holders(int fd) {
  // The lock table names files by device and inode, not by path, so both are taken from the open
  // descriptor.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {};
  auto table = platform::read_file("/proc/locks", 1 << 22, platform::FinalLink::Follow);
  if (!table) return {};
  std::vector<std::uint32_t> holders;
  std::istringstream lines(*table);
  std::string line;
  while (std::getline(lines, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; blocked waiters carry "->".
    std::istringstream fields(line);
    // The sample line gives pid 1234, major 0x08 = 8, minor 0x01 = 1 and inode 5678. In a waiter's
    // line the second field is "->" instead of FLOCK, so a process that is only queueing is not
    // taken for a holder.
    std::string ordinal, kind, mode, access, pid, where;
    if (!(fields >> ordinal >> kind)) continue;
    if (kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> where)) continue;
    const auto first = where.find(':');
    const auto last = where.rfind(':');
    if (first == std::string::npos || first == last) continue;
    // The inode is printed in decimal and can be compared as text; the device numbers are
    // hexadecimal, hence base 16 below.
    if (where.substr(last + 1) != std::to_string(info.st_ino)) continue;
    const unsigned long dev_major = std::strtoul(where.substr(0, first).c_str(), nullptr, 16);
    const unsigned long dev_minor =
        std::strtoul(where.substr(first + 1, last - first - 1).c_str(), nullptr, 16);
    if (dev_major != major(info.st_dev) || dev_minor != minor(info.st_dev)) continue;
    holders.push_back(static_cast<std::uint32_t>(std::strtoul(pid.c_str(), nullptr, 10)));
  }
  return holders;
}

// Every heartbeat write (thread and refresh) goes through one mutex, so a write that passed the
// stop check cannot land after release has removed the file.
Result<void> write_heartbeat_locked(const fs::path& path, const GepaServiceConfig& config,
                                    std::string_view service_url, std::string_view started_at) {
  // The time of this write becomes "last_seen", so it advances with each beat while the start time
  // stays what the caller passed.
  std::string text = platform::write_pretty(
      owned_heartbeat_payload(config, service_url, started_at, tavro_gepa::rfc3339_now()));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return platform::write_file_atomic(path, text, 0600);
}

}  // namespace

// Held through a shared pointer so that its address survives moves of the guard: acquisition
// returns the guard by value after the thread has started.
struct ServiceOwnershipGuard::Shared {
  std::mutex mutex;  // guards service_url, stopped and every heartbeat write
  std::condition_variable wake;
  std::string service_url;
  bool stopped = false;
};

Result<std::optional<Json>> read_heartbeat(const fs::path& path) {
  auto text = platform::read_file(path, kHeartbeatMaxBytes, platform::FinalLink::Refuse);
  if (!text) {
    if (platform::is_not_found(text.error())) return std::optional<Json>();
    return platform::fail(std::move(text).error());
  }
  if (text->empty()) return std::optional<Json>();
  auto value = platform::parse_json(*text);
  // Text that does not parse counts as no heartbeat: while the lock is held elsewhere the caller
  // keeps waiting, and once the lock is ours the file is overwritten without being quarantined.
  if (!value) return std::optional<Json>();
  return std::optional<Json>(std::move(*value));
}

// A read error gives false just like a missing file, so callers leave alone a heartbeat they
// cannot attribute.
bool heartbeat_pid_matches(const fs::path& path, std::uint32_t pid) {
  auto heartbeat = read_heartbeat(path);
  return heartbeat && *heartbeat && ProcessIdentity::from_heartbeat(**heartbeat).pid == pid;
}

ServiceOwnershipGuard::~ServiceOwnershipGuard() {
  // Without the lock, as when acquisition returned early, the heartbeat belongs to somebody else
  // and must not be touched.
  if (!lock_file_) return;
  if (shared_) {
    // This scope must close before the join: the thread needs the mutex to wake from its wait, so
    // joining while holding it would deadlock.
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    shared_->wake.notify_all();
  }
  if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
  // The file is removed while the flock is still held. Unlocking first would let a successor write
  // its heartbeat between this check and the removal, and lose it.
  if (heartbeat_pid_matches(heartbeat_path_, static_cast<std::uint32_t>(pid_))) {
    std::error_code ignored;
    fs::remove(heartbeat_path_, ignored);
  }
  ::flock(lock_file_.get(), LOCK_UN);
  lock_file_.reset();
}

std::string service_id_for(const GepaServiceConfig& config) {
  std::string bytes;
  // The zero byte marks where the instance id ends. Without it, id "a" with path "/b/c" and id
  // "a/b" with path "/c" would hash the same bytes. An empty id gives the same result as none.
  if (config.instance_id && !config.instance_id->empty()) {
    bytes += *config.instance_id;
    bytes.push_back('\0');
  }
  bytes += absolute_db_path(config);
  return platform::sha256_text(bytes);
}

Result<ServiceOwnershipGuard> acquire_service_ownership_in(const fs::path& home,
                                                           const GepaServiceConfig& config) {
  const fs::path services = home / "services";
  if (!home.empty()) TAVRO_TRY_VOID(platform::make_directories(home));
  TAVRO_TRY_VOID(platform::ensure_private_directory(services));
  const std::string id = service_id_for(config);
  ServiceOwnershipGuard guard;
  guard.lock_path_ = services / (id + ".lock");
  guard.heartbeat_path_ = services / (id + ".json");
  guard.pid_ = ::getpid();
  const auto own_pid = static_cast<std::uint32_t>(guard.pid_);

  const auto deadline = std::chrono::steady_clock::now() + kAcquireDeadline;
  // The steady clock keeps the wait at its set length when the wall clock is changed.
  auto past_deadline = [&] { return std::chrono::steady_clock::now() > deadline; };
  auto invariant = [&](std::string_view message) {
    return platform::fail(
        OptimizerError::Invariant{std::string(message) + guard.lock_path_.string()});
  };
  while (true) {
    // The path is opened anew each round, so a lock file that was replaced in the meantime is not
    // waited on through an old descriptor.
    auto file =
        TAVRO_TRY(platform::open_file(guard.lock_path_, platform::OpenMode::ReadWrite, 0600));
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK)
        return platform::fail(
            OptimizerError::io(guard.lock_path_, std::error_code(errno, std::generic_category())));
      const auto heartbeat = TAVRO_TRY(read_heartbeat(guard.heartbeat_path_));
      if (!heartbeat) {
        // A holder that is still starting has not written its heartbeat yet.
        if (past_deadline()) return invariant("GEPA service lock held without heartbeat: ");
      } else {
        // flock also conflicts between two opens within one process, so the holder may be this
        // very process; that is why our own pid is excluded before signalling.
        const ProcessIdentity peer = ProcessIdentity::from_heartbeat(*heartbeat);
        const bool live = peer.matches_live_process();
        if (live && heartbeat_is_fresh(*heartbeat))
          return platform::fail(already_running(*heartbeat, config));
        // A held lock means its holder is alive: its files stay where they are. Only a stale
        // holder that is the process the heartbeat names, and still that process, is stopped.
        if (live && peer.pid != own_pid &&
            std::ranges::count(lock_holders(file.get()), peer.pid) > 0) {
          // The kill does not hand over the lock; the next round's flock shows whether it was
          // released. The record set here survives only if the peer's heartbeat is gone by then,
          // since a leftover one replaces it below.
          kill_pid(peer.pid);
          guard.crash_record_ = orphan_sidecar_crash(*heartbeat, peer.pid);
        }
        if (past_deadline()) return invariant("timed out breaking stale GEPA service lock ");
      }
      file.reset();
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    // From here an early return runs the guard's destructor with a lock to release, so each
    // failure below gives ownership up again.
    guard.lock_file_ = std::move(file);
    break;
  }

  // The lock is ours, so whoever the heartbeat names does not own the service: its files are
  // moved aside, and it is never signalled on the file's word alone.
  const auto heartbeat = read_heartbeat(guard.heartbeat_path_);
  if (!heartbeat) return platform::fail(heartbeat.error());
  if (*heartbeat) {
    const ProcessIdentity peer = ProcessIdentity::from_heartbeat(**heartbeat);
    // Our own pid alone is not enough, since it may be recycled from a dead predecessor; the start
    // time and digest must match too. JSON without a pid reads as pid 0 and is also moved aside.
    if (peer.pid != own_pid || !peer.matches_live_process()) {
      // No lock path is passed because we hold that file: renaming it would let another process
      // create and lock a new one under the same name.
      const Json quarantined =
          quarantine_peer(id, guard.heartbeat_path_, std::nullopt, **heartbeat, LockState::Free);
      guard.crash_record_ = stale_heartbeat_crash(**heartbeat, peer.pid, quarantined);
    }
  }

  guard.shared_ = std::make_shared<ServiceOwnershipGuard::Shared>();
  guard.shared_->service_url = config.bind_addr.find("://") != std::string::npos
                                   ? config.bind_addr
                                   : "http://" + config.bind_addr;
  const std::string started_at = tavro_gepa::rfc3339_now();
  // The first write happens before the thread exists, so it needs no mutex and its failure reaches
  // the caller instead of being retried silently.
  TAVRO_TRY_VOID(write_heartbeat_locked(guard.heartbeat_path_, config, guard.shared_->service_url,
                                        started_at));
  try {
    // The thread gets copies and the shared state, never a reference to the guard, which moves on
    // return.
    guard.heartbeat_thread_ = std::thread([shared = guard.shared_, path = guard.heartbeat_path_,
                                           config, started_at] {
      std::unique_lock lock(shared->mutex);
      while (!shared->stopped) {
        // A failed write is tried again at the next beat.
        (void)write_heartbeat_locked(path, config, shared->service_url, started_at);
        // The mutex is released during the wait, which lets a refresh or the destructor in. The
        // predicate ends the wait at once on a stop and ignores spurious wake-ups.
        shared->wake.wait_for(lock, kHeartbeatPeriod, [&] { return shared->stopped; });
      }
    });
  } catch (const std::system_error& e) {
    return platform::fail(
        OptimizerError::Invariant{std::string("failed to spawn thread: ") + e.what()});
  }
  return guard;
}

Result<void> refresh_owned_heartbeat(ServiceOwnershipGuard& guard, const GepaServiceConfig& config,
                                     std::string_view service_url, std::string_view started_at) {
  if (!guard.shared_) return {};
  std::lock_guard lock(guard.shared_->mutex);
  // Checked and written under one hold of the mutex, so no beat falls in between. A missing or
  // unreadable heartbeat also ends here, reported as success.
  if (!heartbeat_pid_matches(guard.heartbeat_path_, static_cast<std::uint32_t>(guard.pid_)))
    return {};
  // Stored before the write, so if that write fails the thread's next beat still publishes the
  // URL.
  guard.shared_->service_url = std::string(service_url);
  return write_heartbeat_locked(guard.heartbeat_path_, config, service_url, started_at);
}

Result<void> recover_service_at_startup(const ServiceOwnershipGuard& guard,
                                        const GepaServiceConfig& config) {
  // The requests are failed before the general recovery runs, and an error here stops start-up
  // before that recovery.
  if (guard.crash_record()) {
    auto store = TAVRO_TRY(platform::workspace::WorkspaceStore::open(config.db_path));
    platform::workspace::RunRequestQueue queue(store);
    TAVRO_TRY(queue.fail_orphaned_run_requests(*guard.crash_record()));
  }
  TAVRO_TRY(recover_service_state(config.db_path));
  return {};
}

Json owned_heartbeat_payload(const GepaServiceConfig& config, std::string_view service_url,
                             std::string_view started_at,
                             std::optional<std::string_view> last_seen) {
  Json document = {
      {"kind", "gepa-service"},
      {"schema", kWhoamiSchema},
      {"version", kServiceVersion},
      {"source_id", service_id_for(config)},
      {"service_url", service_url},
      {"bind", config.bind_addr},
      {"db_path", absolute_db_path(config)},
      {"brevanta_instance_id", config.instance_id.value_or("")},
      {"worker_id", config.worker_id},
      {"workers", config.workers},
      {"lease_seconds", config.lease_seconds},
      {"started_at", started_at},
      {"run_roots", Json::array()},
  };
  const Json identity = process_identity_payload(config);
  // Identity members are merged last and would replace members of the same name.
  for (const auto& [key, value] : identity.items()) document[key] = value;
  if (last_seen) document["last_seen"] = *last_seen;
  return document;
}

Json process_identity_payload(const GepaServiceConfig& config) {
  const ProcessIdentity own = ProcessIdentity::current();
  // An unknown start time or digest is written as null. A reader accepts only strings for them, so
  // such a process never passes the live check and is never signalled by a competitor.
  Json identity = {
      {"pid", own.pid},
      {"start_identity", own.start_identity ? Json(*own.start_identity) : Json()},
      {"exe_digest", own.exe_digest ? Json(*own.exe_digest) : Json()},
      {"ownership_protocol", kOwnershipProtocol},
  };
  if (config.instance_id) identity["instance_id"] = *config.instance_id;
  return identity;
}

}  // namespace tavro_gepa_service
