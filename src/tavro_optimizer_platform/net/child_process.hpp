// Child processes started as leaders of their own process group, so that the whole tree a
// command starts can be stopped with one signal to the group.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_optimizer_platform {

enum class ChildStdio { Inherit, Null, Pipe };

// The first executable regular file named `name` in the colon-separated `path_value` (an empty
// entry is the working directory), as `spawn` looks a bare program name up.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_value);

struct ChildSpec {
  std::vector<std::string> argv{};  // the program (looked up on PATH) and its arguments
  std::optional<std::filesystem::path> cwd{};
  std::vector<std::string> removed_env{};  // variables the child does not inherit
  // When set, the child's whole environment (nothing inherited, `removed_env` unused), and a
  // bare program name is looked up on its "PATH" rather than ours.
  std::optional<std::map<std::string, std::string>> exact_env{};
  ChildStdio stdin_mode = ChildStdio::Inherit;
  ChildStdio stdout_mode = ChildStdio::Inherit;
  ChildStdio stderr_mode = ChildStdio::Inherit;
};

// Signals a child's process group from any thread without racing the owner's reap: once the
// owner has reaped the child its id may name another process, so signals then go nowhere.
// Shared with the child's handle; every method is thread-safe.
class ChildSignaller {
 public:
  pid_t pid() const { return pid_; }
  // SIGNAL to the group and to the child itself, unless it was reaped. True when it was sent.
  bool signal_group_and_child(int signal);

 private:
  friend class ChildProcess;
  explicit ChildSignaller(pid_t pid) : pid_(pid) {}
  std::mutex mutex_;
  pid_t pid_;
  bool reaped_ = false;
};

// One started child. The child gets default signal dispositions, an empty signal mask and only
// the descriptors 0 to 2 of ours (everything of ours is opened close-on-exec).
//
// Owned by one thread at a time. Dropping a child that has not been reaped kills its process
// group with SIGKILL and reaps it (waiting at most a second), so no child outlives its handle by
// accident; call `terminate_group` first for a graceful stop.
class ChildProcess {
 public:
  // Starts the command. Fails with `OptimizerError::Io` naming the program (or the working
  // directory when it cannot be entered) with the system's error.
  static Result<ChildProcess> spawn(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Also the id of its process group.
  pid_t pid() const { return pid_; }
  // A handle for signalling the group from another thread (see ChildSignaller).
  std::shared_ptr<ChildSignaller> signaller() const { return signaller_; }
  // The parent's ends of the pipes asked for (invalid descriptors otherwise); each once.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Whether the child has exited, without blocking; an exited child is reaped. A failure of the
  // question counts as exited.
  bool try_wait();
  // Asks every 50 ms until the child has exited (true) or `timeout` has passed (false).
  bool wait_for(std::chrono::nanoseconds timeout, const Env& env = Env::process());
  // The wait status (as waitpid gives it) once reaped.
  std::optional<int> wait_status() const { return wait_status_; }

  // Signals the child's process group (or the child alone). Failures are ignored.
  void signal_group(int signal) const;
  void signal_child(int signal) const;
  // SIGTERM to the group, then up to `grace` for the child to exit; if it has not, SIGKILL to
  // the child and the group and up to `kill_wait` more. True when the child was reaped.
  bool terminate_group(std::chrono::nanoseconds grace, std::chrono::nanoseconds kill_wait,
                       const Env& env = Env::process());

 private:
  ChildProcess() = default;
  void kill_and_reap();

  pid_t pid_ = -1;
  std::shared_ptr<ChildSignaller> signaller_;
  bool reaped_ = false;
  std::optional<int> wait_status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// What a short command left: its wait status (none when it did not exit in time) and the
// first 16 KiB of its standard error.
struct ShortCommandRun {
  std::optional<int> wait_status;
  std::string stderr_text;
};

// A wait status as a person reads it: "exit status: N", "signal: N" or "wait status N".
std::string wait_status_text(int status);

// Runs a short command with no input and its standard output discarded, in exactly the
// environment `env`, keeping its standard error; a command still running at the time-out is
// killed with its group. Fails as `ChildProcess::spawn` does.
Result<ShortCommandRun> run_short_command(std::vector<std::string> argv,
                                          const std::map<std::string, std::string>& env,
                                          std::chrono::nanoseconds timeout);

}  // namespace tavro_optimizer_platform
