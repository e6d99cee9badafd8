// Service layer `ownership`, above `runs` and `settings`: who a service process is and the
// ownership of the service home (lock, heartbeat, quarantine of a dead predecessor, recovery at
// start-up). It uses `runs` for the recovery, `settings` for the service's identity, the engine's
// ids and the platform.
//
// The one seam between the service main and the ownership of the service home: taking it,
// publishing the bound URL, and repairing what a predecessor left before the listener opens.
//
// Ownership is an exclusive flock on "services/{service id}.lock" in the home, held through a
// close-on-exec descriptor for the guard's life; the heartbeat file "services/{service id}.json"
// (the whoami document, rewritten every 2 seconds) tells others whether the holder is alive.
// The lock is the proof: a free lock means nobody owns the service, whatever a heartbeat says,
// so a process named by a file is signalled only while it holds the lock, is stale and matches
// its recorded start time and executable. A held lock file is never moved.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tavro_gepa_service/settings/service_config.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa_service {

inline constexpr std::string_view kWhoamiSchema = "tavro.gepa_service.whoami.v2";
inline constexpr int kOwnershipProtocol = 2;

// Proof that this process owns the service; releasing it (destruction) removes the heartbeat
// while it still names this process, then unlocks and closes the lock file. Not copyable.
class ServiceOwnershipGuard {
 public:
  ServiceOwnershipGuard(ServiceOwnershipGuard&&) noexcept = default;
  ServiceOwnershipGuard& operator=(ServiceOwnershipGuard&&) = delete;
  ~ServiceOwnershipGuard();

  // State shared with the heartbeat thread.
  struct Shared;

  const std::filesystem::path& lock_path() const { return lock_path_; }
  const std::filesystem::path& heartbeat_path() const { return heartbeat_path_; }
  // The crash record of a predecessor that died owning the service, when one was found.
  const std::optional<tavro_optimizer_platform::Json>& crash_record() const {
    return crash_record_;
  }

 private:
  friend tavro_optimizer_platform::Result<ServiceOwnershipGuard> acquire_service_ownership_in(
      const std::filesystem::path& home, const GepaServiceConfig& config);
  friend tavro_optimizer_platform::Result<void> refresh_owned_heartbeat(
      ServiceOwnershipGuard& guard, const GepaServiceConfig& config, std::string_view service_url,
      std::string_view started_at);
  ServiceOwnershipGuard() = default;

  std::filesystem::path lock_path_;
  std::filesystem::path heartbeat_path_;
  std::optional<tavro_optimizer_platform::Json> crash_record_;
  std::shared_ptr<Shared> shared_;
  std::thread heartbeat_thread_;
  tavro_optimizer_platform::UniqueFd lock_file_;
  pid_t pid_ = 0;
};

// SHA-256 (hex) over the instance id and a zero byte (when there is a non-empty id), then the
// absolute database path.
std::string service_id_for(const GepaServiceConfig& config);

// Takes ownership of the service in `home` and starts the heartbeat thread. `AlreadyRunning`
// when a live, fresh holder keeps the lock; `Invariant` when the lock stays held for 2 seconds
// by a holder without heartbeat or one that cannot be broken; `Io` naming the path otherwise.
// A dead predecessor's files are quarantined and its crash record kept in the guard.
tavro_optimizer_platform::Result<ServiceOwnershipGuard> acquire_service_ownership_in(
    const std::filesystem::path& home, const GepaServiceConfig& config);

// Rewrites the heartbeat with the bound URL and start time (later thread writes carry the URL);
// changes nothing while the heartbeat names another process.
tavro_optimizer_platform::Result<void> refresh_owned_heartbeat(ServiceOwnershipGuard& guard,
                                                               const GepaServiceConfig& config,
                                                               std::string_view service_url,
                                                               std::string_view started_at);

// Fails the run requests a crashed predecessor left leased or running with its crash record,
// then runs `recover_service_state`. Runs before the listener is bound.
tavro_optimizer_platform::Result<void> recover_service_at_startup(
    const ServiceOwnershipGuard& guard, const GepaServiceConfig& config);

// The whoami document ("last_seen" only when given).
tavro_optimizer_platform::Json owned_heartbeat_payload(const GepaServiceConfig& config,
                                                       std::string_view service_url,
                                                       std::string_view started_at,
                                                       std::optional<std::string_view> last_seen);
// pid, start identity, executable digest, protocol and (when the settings hold one) instance id.
tavro_optimizer_platform::Json process_identity_payload(const GepaServiceConfig& config);

// The heartbeat file's JSON value of any type; none when missing, empty or not JSON. Any other
// read failure (a symbolic link included) is an `Io` error.
tavro_optimizer_platform::Result<std::optional<tavro_optimizer_platform::Json>> read_heartbeat(
    const std::filesystem::path& path);
bool heartbeat_pid_matches(const std::filesystem::path& path, std::uint32_t pid);

}  // namespace tavro_gepa_service
