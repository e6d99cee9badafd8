// The one seam between the service main and the ownership of the service home: taking it,
// publishing the bound URL, and repairing what a predecessor left before the listener opens.
//
// What is here: an exclusive flock on "services/{service id}.lock" in the home, held through a
// close-on-exec descriptor for the guard's life, so two services of one identity refuse each
// other; the heartbeat file "services/{service id}.json" written once with the whoami document
// when the URL is published and removed on release; and start-up recovery that returns expired
// run-request leases to the queue. Judging a stale or hung peer, the periodic heartbeat thread
// and crash records belong behind these same functions.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_gepa_service/service_config.hpp"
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
  ServiceOwnershipGuard& operator=(ServiceOwnershipGuard&&) noexcept = default;
  ~ServiceOwnershipGuard();

  const std::filesystem::path& lock_path() const { return lock_path_; }
  const std::filesystem::path& heartbeat_path() const { return heartbeat_path_; }
  // The crash record of a predecessor that died owning the service, when one was found.
  const std::optional<tavro_optimizer_platform::Json>& crash_record() const {
    return crash_record_;
  }

 private:
  friend tavro_optimizer_platform::Result<ServiceOwnershipGuard> acquire_service_ownership_in(
      const std::filesystem::path& home, const GepaServiceConfig& config);
  ServiceOwnershipGuard() = default;

  std::filesystem::path lock_path_;
  std::filesystem::path heartbeat_path_;
  std::optional<tavro_optimizer_platform::Json> crash_record_;
  tavro_optimizer_platform::UniqueFd lock_file_;
  pid_t pid_ = 0;
};

// SHA-256 (hex) over the instance id and a zero byte (when there is a non-empty id), then the
// absolute database path.
std::string service_id_for(const GepaServiceConfig& config);

// Takes ownership of the service in `home`: `AlreadyRunning` when another live holder keeps the
// lock, `Io` naming the directory or lock file otherwise.
tavro_optimizer_platform::Result<ServiceOwnershipGuard> acquire_service_ownership_in(
    const std::filesystem::path& home, const GepaServiceConfig& config);

// Rewrites the heartbeat with the bound URL and start time.
tavro_optimizer_platform::Result<void> refresh_owned_heartbeat(ServiceOwnershipGuard& guard,
                                                               const GepaServiceConfig& config,
                                                               std::string_view service_url,
                                                               std::string_view started_at);

// Fails the run requests a crashed predecessor left leased or running, then returns expired
// leases to the queue. Runs before the listener is bound.
tavro_optimizer_platform::Result<void> recover_service_at_startup(
    const ServiceOwnershipGuard& guard, const GepaServiceConfig& config);

// The whoami document ("last_seen" only when given).
tavro_optimizer_platform::Json owned_heartbeat_payload(const GepaServiceConfig& config,
                                                       std::string_view service_url,
                                                       std::string_view started_at,
                                                       std::optional<std::string_view> last_seen);
// pid, start identity, executable digest, protocol and (when the settings hold one) instance id.
tavro_optimizer_platform::Json process_identity_payload(const GepaServiceConfig& config);

}  // namespace tavro_gepa_service
