// A task container started by the optimizer itself, as a child leading its own process group.
//
// Invariants:
//  1. At most one optimizer process of this user starts a container for one configured URL at
//     a time: starting is guarded by an exclusive advisory lock (flock) on a lock file named
//     after the URL, held from before the first start attempt until the handle is dropped. The
//     kernel drops the lock when the holding process ends, whatever state the file is in.
//  2. The lock file is never removed, so every process that waits on it waits on the same file:
//     removing it would let a waiter lock the old file while a newcomer locks a new one.
//  3. The lock directory is this user's own (uid in its name, mode 0700, ownership checked);
//     lock and log files are opened without following links, close-on-exec, mode 0600.
//  4. A handle that holds a child stops its whole process group when dropped (SIGTERM, up to
//     2 s, SIGKILL, up to 3 s more) and joins the thread that copies the child's stderr.
//
// `maybe_start` takes the lock (`acquire_container_lock`) and spawns the child; dropping the
// handle releases both.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/config/config_sections.hpp"
#include "tavro_optimizer_platform/net/child_process.hpp"

namespace tavro_optimizer_platform {

// One process found with a lock file open: its id, state letters and command line as `ps`
// prints them.
struct LockHolder {
  std::string pid;
  std::string stat;
  std::string command;
  bool operator==(const LockHolder&) const = default;
};

// A `ps -o pid= -o stat= -o command=` line as a holder; none without a process id or state.
std::optional<LockHolder> parse_lock_holder_ps_line(std::string_view line);
// "pid={pid} stat={stat} command={command}" joined by "; ", or "unknown" for none.
std::string format_lock_holders(std::span<const LockHolder> holders);
// The processes that have `lock_path` open, by `lsof -t` and then `ps`; missing or failing
// programs give a shorter list, never an error.
std::vector<LockHolder> container_lock_holders(const std::filesystem::path& lock_path);

// "<temp>/tavro-optimizers-container-locks-<uid>", <temp> being TMPDIR or "/tmp".
std::filesystem::path container_lock_directory(const Env& env);
// The lock file of `url` (exactly as configured) in `directory`: the first 24 hex digits of the
// URL's SHA-256 and ".lock".
std::filesystem::path container_lock_path(const std::filesystem::path& directory,
                                          std::string_view url);

// Where the progress message of a waiting start goes (standard error by default).
using ProgressSink = std::function<void(std::string_view line)>;
void write_progress_to_stderr(std::string_view line);

// The container run lock of one URL, held while the value lives. Move-only.
class ContainerLock {
 public:
  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<ContainerLock> acquire_container_lock(std::string_view, std::chrono::seconds,
                                                      const Env&, const ProgressSink&);
  ContainerLock(std::filesystem::path path, UniqueFd file)
      : path_(std::move(path)), file_(std::move(file)) {}
  std::filesystem::path path_;
  UniqueFd file_;  // closing it releases the lock
};

// Takes the lock of `url`, trying four times a second until `limit` has passed. Fails at once
// when a process that actually holds the lock is stopped (state "T"); a stopped process that
// merely has the file open does not count. Prints the waiting message through `progress` at
// the first refusal and then every 5 seconds. Failures: `Io` for the directory or file (a
// symbolic link in place of the file is refused), `Container` for a stopped holder or the
// deadline.
Result<ContainerLock> acquire_container_lock(std::string_view url, std::chrono::seconds limit,
                                             const Env& env, const ProgressSink& progress);

// One GET /health without retry, bounded by `timeout`; false when it fails in any way.
bool is_healthy(std::string_view url, std::chrono::nanoseconds timeout, const Env& env);

// A started (or found) task container. Owned by one run context; not shared between threads.
class ManagedContainerProcess {
 public:
  // None when no command is configured; an empty handle when the container already answers;
  // a handle with the lock alone when it started answering while the lock was taken; else the
  // lock (with a URL), the child and its stderr log, once GET /health answers.
  static Result<std::optional<ManagedContainerProcess>> maybe_start(
      const ContainerConfig& config, const Env& env = Env::process(),
      const ProgressSink& progress = write_progress_to_stderr);

  ManagedContainerProcess(ManagedContainerProcess&&) noexcept;
  ManagedContainerProcess& operator=(ManagedContainerProcess&&) noexcept;
  ManagedContainerProcess(const ManagedContainerProcess&) = delete;
  ManagedContainerProcess& operator=(const ManagedContainerProcess&) = delete;
  // Stops the child's group, joins the copying thread and releases the lock; cannot fail.
  ~ManagedContainerProcess();

  const std::optional<ContainerLock>& lock() const { return lock_; }
  const std::optional<std::filesystem::path>& stderr_log() const { return stderr_log_; }
  std::optional<pid_t> child_pid() const;

 private:
  class StderrCopy;
  ManagedContainerProcess();
  void stop();

  std::optional<ContainerLock> lock_;
  std::optional<std::filesystem::path> stderr_log_;
  std::optional<ChildProcess> child_;
  std::unique_ptr<StderrCopy> stderr_copy_;
};

}  // namespace tavro_optimizer_platform
