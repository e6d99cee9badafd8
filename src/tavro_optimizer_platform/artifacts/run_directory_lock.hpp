// The one writing process of a run directory.
//
// Design note.
//  1. A process writes a run directory only while it holds the exclusive lock on its
//     "run.lock" (an `ExclusiveFileLock`): the in-process run from its opening to its end, the
//     service for each tick of the run. The kernel drops the lock with a killed holder, so a
//     resume never finds the directory taken by a dead process.
//  2. The lock keeps processes apart, not the holders inside one: a second `acquire` in the
//     holding process shares the lock it holds (a context reopened while another is still
//     open), and the file is unlocked when the last holder goes.
//  3. `acquire` comes before anything of the run directory is opened for writing, and a
//     refusal writes nothing but the empty lock file when it was missing, so a second
//     process changes nothing stored.
//  4. The lock file stays: removing it would let the next process lock a new inode beside a
//     holder of the old one.
#pragma once

#include <filesystem>
#include <memory>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_optimizer_platform::artifacts {

inline constexpr std::string_view kRunLockFileName = "run.lock";

// Held for as long as its owner writes the run directory. Copies share the lock; safe to
// acquire and release from several threads.
class RunDirectoryLock {
 public:
  // The lock on the existing directory `run_dir`. Held by another process: the `Config` error
  // "run directory {dir} is in use by process {pid} (lock file {path}); ..." naming the
  // holder's pid when it can be found.
  static Result<RunDirectoryLock> acquire(const std::filesystem::path& run_dir);
  const std::filesystem::path& path() const { return lock_->path(); }

 private:
  explicit RunDirectoryLock(std::shared_ptr<const ExclusiveFileLock> lock)
      : lock_(std::move(lock)) {}
  std::shared_ptr<const ExclusiveFileLock> lock_;
};

}  // namespace tavro_optimizer_platform::artifacts
