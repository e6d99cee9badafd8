/*
 * Lets one process at a time own a service identity by holding a lock on a file named after a hash
 * of the instance id and database path. Start-up takes the lock first, repairs the run queue under
 * it, and writes the heartbeat once the listener has an address to publish. The lock alone decides
 * ownership; the heartbeat only tells a refused second starter who the owner is.
 */
#include "tavro_gepa_service/service_ownership.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "tavro_gepa/state/ids.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace tavro_gepa_service {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using platform::Json;
using platform::OptimizerError;
using platform::Result;

namespace {

constexpr std::string_view kServiceVersion = "0.2.22";
// How long a lock held by a holder that has not written its heartbeat yet is waited for.
constexpr auto kStartingPeerWait = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

std::string absolute_db_path(const GepaServiceConfig& config) {
  return tavro_gepa::absolute_path(config.db_path).string();
}

// The heartbeat document, or none when it is missing or does not read as a JSON object.
std::optional<Json> read_heartbeat(const fs::path& path) {
  // Unreadable, malformed and non-object files all end as none, so the lock loop treats them like
  // a holder still starting, and the guard's destructor leaves them in place.
  auto text = platform::read_file(path, 1 << 20, platform::FinalLink::Refuse);
  if (!text) return std::nullopt;
  auto value = platform::parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

Json member_or(const Json& object, const char* key, Json fallback) {
  auto found = object.find(key);
  return found == object.end() ? fallback : *found;
}

// The heartbeat is an empty object when the wait ran out before one was written; the error then
// carries pid 0 and an empty URL. Outside the peer document, the database path and instance id are
// this process's own.
OptimizerError already_running(const Json& heartbeat, const GepaServiceConfig& config) {
  const Json pid_value = member_or(heartbeat, "pid", Json());
  // A pid that is negative or not a number, such as -5 or "12", becomes 0.
  const std::uint32_t pid = pid_value.is_number_unsigned()
                                ? static_cast<std::uint32_t>(pid_value.get<std::uint64_t>())
                                : 0;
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

bool heartbeat_names(const fs::path& path, pid_t pid) {
  const auto heartbeat = read_heartbeat(path);
  if (!heartbeat) return false;
  const Json value = member_or(*heartbeat, "pid", Json());
  return value.is_number_unsigned() &&
         value.get<std::uint64_t>() == static_cast<std::uint64_t>(pid);
}

}  // namespace

ServiceOwnershipGuard::~ServiceOwnershipGuard() {
  // The guard that a failed acquire leaves behind holds no lock and must not touch the real
  // owner's heartbeat.
  if (!lock_file_) return;
  // Removal comes before the unlock: once the lock is free, a successor could write its own
  // heartbeat between this check and the removal, and lose it.
  if (heartbeat_names(heartbeat_path_, pid_)) {
    std::error_code ignored;
    fs::remove(heartbeat_path_, ignored);
  }
  ::flock(lock_file_.get(), LOCK_UN);
  // The lock file itself stays on disk. If it were deleted, a newcomer could lock a fresh file of
  // the same name while another process still held the old one.
  lock_file_.reset();
}

std::string service_id_for(const GepaServiceConfig& config) {
  std::string bytes;
  if (config.instance_id && !config.instance_id->empty()) {
    bytes += *config.instance_id;
    // Without the zero byte, id "/a" with database "/b" would hash the same bytes as no id with
    // database "/a/b".
    bytes.push_back('\0');
  }
  bytes += absolute_db_path(config);
  return platform::sha256_text(bytes);
}

Result<ServiceOwnershipGuard> acquire_service_ownership_in(const fs::path& home,
                                                           const GepaServiceConfig& config) {
  const fs::path services = home / "services";
  std::error_code made;
  fs::create_directories(services, made);
  if (made) return platform::fail(OptimizerError::io(services, made));
  const std::string id = service_id_for(config);
  ServiceOwnershipGuard guard;
  guard.lock_path_ = services / (id + ".lock");
  guard.heartbeat_path_ = services / (id + ".json");
  guard.pid_ = ::getpid();

  const auto deadline = std::chrono::steady_clock::now() + kStartingPeerWait;
  while (true) {
    auto file =
        TAVRO_TRY(platform::open_file(guard.lock_path_, platform::OpenMode::ReadWrite, 0666));
    // LOCK_NB makes a held lock answer at once instead of blocking. The lock belongs to the open
    // file, not the process, so a second acquire within one process is refused too.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
      guard.lock_file_ = std::move(file);
      return guard;
    }
    if (errno != EWOULDBLOCK)
      return platform::fail(
          OptimizerError::io(guard.lock_path_, std::error_code(errno, std::generic_category())));
    // A holder that is still starting has no heartbeat yet: give it a moment to write one.
    const auto heartbeat = read_heartbeat(guard.heartbeat_path_);
    // A readable heartbeat ends the wait on the first try. Without one, the loop tries again every
    // 50 ms until the two seconds, counted from before the first try, have passed.
    if (heartbeat || std::chrono::steady_clock::now() > deadline)
      return platform::fail(already_running(heartbeat.value_or(Json::object()), config));
    file.reset();
    std::this_thread::sleep_for(kRetryPause);
  }
}

// Needs the listener bound, since the URL and bind address it publishes come from there. Each call
// stamps a new last_seen and keeps the caller's started_at.
Result<void> refresh_owned_heartbeat(ServiceOwnershipGuard& guard, const GepaServiceConfig& config,
                                     std::string_view service_url, std::string_view started_at) {
  std::string text = platform::write_pretty(
      owned_heartbeat_payload(config, service_url, started_at, tavro_gepa::rfc3339_now()));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return platform::write_file_atomic(guard.heartbeat_path(), text);
}

// Needs the guard because it changes requests that a live owner could still be working on. Orphans
// are failed before expired leases are requeued, so that a crashed owner's expired request is not
// queued again first. An error from any step ends start-up.
Result<void> recover_service_at_startup(const ServiceOwnershipGuard& guard,
                                        const GepaServiceConfig& config) {
  auto store = TAVRO_TRY(platform::workspace::WorkspaceStore::open(config.db_path));
  platform::workspace::RunRequestQueue queue(store);
  if (guard.crash_record()) TAVRO_TRY(queue.fail_orphaned_run_requests(*guard.crash_record()));
  TAVRO_TRY(queue.recover_expired_run_requests());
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
  for (const auto& [key, value] : identity.items()) document[key] = value;
  if (last_seen) document["last_seen"] = *last_seen;
  return document;
}

Json process_identity_payload(const GepaServiceConfig& config) {
  Json identity = {
      {"pid", static_cast<std::uint64_t>(::getpid())},
      // Filled in once a process's start identity and executable digest are read.
      {"start_identity", nullptr},
      {"exe_digest", nullptr},
      {"ownership_protocol", kOwnershipProtocol},
  };
  // The key is left out when there is no id, whereas the heartbeat's brevanta_instance_id is then
  // an empty string.
  if (config.instance_id) identity["instance_id"] = *config.instance_id;
  return identity;
}

}  // namespace tavro_gepa_service
