/*
 * Hands out the lock of a run directory from a process-wide table with one slot per lock file
 * path. A slot whose lock is still alive is shared with the new caller. An empty or expired slot
 * leads to an attempt on the file itself, and success refills the slot.
 */
#include "tavro_optimizer_platform/artifacts/run_directory_lock.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace tavro_optimizer_platform::artifacts {

namespace {

// The locks this process holds, by lock file path, so that its own holders share one.
struct HeldRunLocks {
  std::mutex mutex;
  // Weak pointers, so the table alone never keeps a run directory locked.
  std::map<std::filesystem::path, std::weak_ptr<const ExclusiveFileLock>> by_path;
};

HeldRunLocks& held_run_locks() {
  static HeldRunLocks* held = new HeldRunLocks();  // never destroyed: holders may outlive exit
  return *held;
}

}  // namespace

Result<RunDirectoryLock> RunDirectoryLock::acquire(const std::filesystem::path& run_dir) {
  const std::filesystem::path path = run_dir / kRunLockFileName;
  std::error_code ignored;
  // One absolute, normalized spelling, so "runs/a" and "./runs/a" meet in one slot.
  std::filesystem::path key = std::filesystem::absolute(path, ignored).lexically_normal();
  if (key.empty()) key = path;
  HeldRunLocks& held = held_run_locks();
  // Held over lookup, file lock and store: two threads cannot both miss the slot and then compete
  // for the file.
  std::lock_guard guard(held.mutex);
  if (auto shared = held.by_path[key].lock()) return RunDirectoryLock(std::move(shared));
  ExclusiveFileLock::Taken taken;
  auto lock = TAVRO_TRY(ExclusiveFileLock::try_acquire(path, &taken));
  if (!lock) {
    const std::string holder =
        taken.holder_pid ? fmt::format("process {}", *taken.holder_pid) : "another process";
    return fail(OptimizerError::config(fmt::format(
        "run directory {} is in use by {} (lock file {}); a run directory has one writer at "
        "a time: wait for that run to end or use another run.run_id",
        display_path(run_dir), holder, display_path(path))));
  }
  auto shared = std::make_shared<const ExclusiveFileLock>(std::move(*lock));
  held.by_path[key] = shared;
  return RunDirectoryLock(std::move(shared));
}

}  // namespace tavro_optimizer_platform::artifacts
