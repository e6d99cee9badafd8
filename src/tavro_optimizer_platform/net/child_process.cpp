/*
 * Starts commands with posix_spawn in process groups of their own, and waits for, signals and
 * reaps them. `spawn` prepares the descriptors, signal state and environment, and yields a handle
 * whose process id drives the rest. Every reap goes through `try_wait`, which marks both the
 * handle and the shared `ChildSignaller` under the signaller's mutex; signals are sent only while
 * that mark is unset, since a reaped id can be given to another process. `run_short_command` puts
 * the pieces together under a single deadline for reading and waiting.
 */
#include "tavro_optimizer_platform/net/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

extern char** environ;

namespace tavro_optimizer_platform {

namespace {

// The error number is a parameter because the posix_spawn family returns it, while pipe2 leaves it
// in errno.
OptimizerError spawn_error(const std::filesystem::path& path, int error) {
  return OptimizerError::io(path, std::error_code(error, std::generic_category()));
}

// Owns the spawn attributes and file actions for the length of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  // Each flag is set only after its init call succeeded, so an early return from `spawn` does not
  // destroy an object that was never initialised.
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

// Compares the whole name before the first '=': "PATH=/bin" is removed by "PATH" but not by "PAT".
// For an entry without '=', `substr` takes all of it as the name.
bool is_removed(std::string_view entry, const std::vector<std::string>& removed) {
  const auto eq = entry.find('=');
  const std::string_view name = entry.substr(0, eq);
  return std::find(removed.begin(), removed.end(), name) != removed.end();
}

}  // namespace

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_value) {
  std::size_t start = 0;
  // The `<=` lets an empty last entry count: "/bin:" yields "/bin" and then, with `start` equal to
  // the size, the working directory. An empty value yields the working directory alone.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view dir = path_value.substr(start, end - start);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.push_back('/');
    candidate.append(name);
    std::error_code ec;
    // The error code overload makes a directory that cannot be examined a plain miss instead of an
    // exception.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

bool ChildSignaller::signal_group_and_child(int signal) {
  // `try_wait` holds the same mutex across waitpid, so the id cannot be released between the check
  // and the two kills.
  std::lock_guard lock(mutex_);
  // An id of 0 or below must never reach kill, where 0 means our own group and -1 every process we
  // may signal.
  if (reaped_ || pid_ <= 0) return false;
  ::kill(-pid_, signal);
  ::kill(pid_, signal);
  return true;
}

// Until posix_spawn succeeds `child.pid_` stays -1, so each early return drops a handle that has
// nothing to kill or reap.
Result<ChildProcess> ChildProcess::spawn(const ChildSpec& spec) {
  // There is no program to name here, so the error carries "." as its path.
  if (spec.argv.empty()) return fail(spawn_error(".", EINVAL));
  const std::filesystem::path program = spec.argv.front();
  SpawnSetup setup;
  if (int e = posix_spawn_file_actions_init(&setup.actions); e != 0)
    return fail(spawn_error(program, e));
  setup.actions_ready = true;
  if (int e = posix_spawnattr_init(&setup.attributes); e != 0) return fail(spawn_error(program, e));
  setup.attributes_ready = true;

  ChildProcess child;
  // The child's ends are kept out of the handle: a write end still open in the parent would keep
  // its reader from ever seeing end of file.
  UniqueFd child_ends[3];
  const ChildStdio modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int fd = 0; fd < 3; ++fd) {
    int e = 0;
    if (modes[fd] == ChildStdio::Pipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return fail(spawn_error(program, errno));
      // The child reads its stdin from ends[0]; it writes stdout and stderr into ends[1].
      const int child_end = fd == 0 ? ends[0] : ends[1];
      const int parent_end = fd == 0 ? ends[1] : ends[0];
      child_ends[fd].reset(child_end);
      parent_ends[fd]->reset(parent_end);
      // The copy made by dup2 does not carry close-on-exec, so it survives the exec that closes
      // both original ends. `Inherit` adds no action and leaves the descriptor as it is.
      e = posix_spawn_file_actions_adddup2(&setup.actions, child_end, fd);
    } else if (modes[fd] == ChildStdio::Null) {
      e = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                           fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (e != 0) return fail(spawn_error(program, e));
  }
  if (spec.cwd) {
    // The directory changes in the child only; the parent's is shared by all its threads and stays
    // untouched.
    if (int e = posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd->c_str()); e != 0)
      return fail(spawn_error(*spec.cwd, e));
  }

  // Blocked and ignored signals are both inherited across exec, so without this a child could
  // start deaf to SIGTERM. SIGKILL and SIGSTOP are left out because their disposition cannot be
  // changed.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  // Group 0 means a new group numbered like the child's own id, which is what makes `kill(-pid_,
  // ...)` reach it and its descendants in that group.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  // Without its flag, an attribute set above is ignored.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> exact_entries;
  std::vector<char*> envp;
  std::string resolved = program.string();
  bool search_path = true;
  if (spec.exact_env) {
    // All entries are built before any pointer is taken, since growth of the vector would move the
    // strings and leave `envp` dangling.
    for (const auto& [name, value] : *spec.exact_env) exact_entries.push_back(name + "=" + value);
    for (auto& entry : exact_entries) envp.push_back(entry.data());
    const auto path_it = spec.exact_env->find("PATH");
    // posix_spawnp searches the caller's PATH, so a bare name is looked up here on the child's
    // PATH and then started by its full path. A name with a slash needs no search.
    if (resolved.find('/') == std::string::npos && path_it != spec.exact_env->end()) {
      auto found = find_on_path(resolved, path_it->second);
      if (!found) return fail(spawn_error(program, ENOENT));
      resolved = *found;
      search_path = false;
    }
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      if (!is_removed(*entry, spec.removed_env)) envp.push_back(*entry);
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  // Only the file to execute is resolved; the child still sees the program as the caller wrote it
  // in `argv[0]`.
  const int e = search_path ? posix_spawnp(&pid, resolved.c_str(), &setup.actions,
                                           &setup.attributes, args.data(), envp.data())
                            : posix_spawn(&pid, resolved.c_str(), &setup.actions,
                                          &setup.attributes, args.data(), envp.data());
  if (e != 0) {
    // glibc reports a failed chdir like a failed exec; name the directory when it is the cause.
    if (spec.cwd && !std::filesystem::is_directory(*spec.cwd))
      return fail(spawn_error(*spec.cwd, e));
    return fail(spawn_error(program, e));
  }
  child.pid_ = pid;
  // `make_shared` cannot be used, as the constructor is private and open only to this class.
  child.signaller_ = std::shared_ptr<ChildSignaller>(new ChildSignaller(pid));
  return child;
}

// The source is left with the id -1, so its destructor neither kills nor reaps the child that
// moved here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      signaller_(std::move(other.signaller_)),
      reaped_(other.reaped_),
      wait_status_(other.wait_status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its id is overwritten. This can block for
    // up to a second, and the self-assignment test above keeps a handle from killing its own
    // child.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    signaller_ = std::move(other.signaller_);
    reaped_ = other.reaped_;
    wait_status_ = other.wait_status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0 || reaped_) return;
  signal_group(SIGKILL);
  signal_child(SIGKILL);
  // A process stuck in the kernel may not die at once; it is not waited for without end.
  wait_for(std::chrono::seconds(1));
}

bool ChildProcess::try_wait() {
  if (pid_ <= 0 || reaped_) return true;
  // Held across the reap so that no other thread signals the id after it is released.
  std::unique_lock<std::mutex> lock;
  if (signaller_) lock = std::unique_lock(signaller_->mutex_);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) continue;
    // Also reached when waitpid fails, for example because the child was already collected
    // elsewhere. The id is then no longer ours to signal, and `wait_status_` stays empty.
    reaped_ = true;
    if (signaller_) signaller_->reaped_ = true;
    if (r > 0) wait_status_ = status;
    return true;
  }
}

// The child is asked before the clock is read, so a zero time-out still checks once. With 120 ms
// the sleeps are about 50, 50 and 20 ms, followed by a last check.
bool ChildProcess::wait_for(std::chrono::nanoseconds timeout, const Env& env) {
  const auto deadline = env.monotonic_now() + timeout;
  while (!try_wait()) {
    const auto now = env.monotonic_now();
    if (now >= deadline) return false;
    env.sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(50), deadline - now));
  }
  return true;
}

void ChildProcess::signal_group(int signal) const {
  // Once reaped, the id may belong to someone else.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, signal);
}

void ChildProcess::signal_child(int signal) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

bool ChildProcess::terminate_group(std::chrono::nanoseconds grace,
                                   std::chrono::nanoseconds kill_wait, const Env& env) {
  if (pid_ <= 0 || reaped_) return true;
  signal_group(SIGTERM);
  // A successful wait has reaped the child, so no further signal may follow it.
  if (wait_for(grace, env)) return true;
  signal_child(SIGKILL);
  signal_group(SIGKILL);
  return wait_for(kill_wait, env);
}

// The raw status is encoded, not a plain exit code: on Linux 256 reads as "exit status: 1" and 9
// as "signal: 9".
std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

Result<ShortCommandRun> run_short_command(std::vector<std::string> argv,
                                          const std::map<std::string, std::string>& env,
                                          std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kStderrLimit = 16 * 1024;
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.exact_env = env;
  spec.stdin_mode = ChildStdio::Null;
  spec.stdout_mode = ChildStdio::Null;
  spec.stderr_mode = ChildStdio::Pipe;
  ChildProcess child = TAVRO_TRY(ChildProcess::spawn(spec));
  UniqueFd err = child.take_stderr();
  const auto deadline = Clock::now() + timeout;
  ShortCommandRun run;
  // Ends at end of file, which comes when every holder of the write end has closed it, or at the
  // deadline or a read error. The child's exit is dealt with afterwards.
  while (err) {
    // Rounded up, so that a last fraction of a millisecond is still waited for and not taken as
    // expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fd{.fd = err.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(err.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With 16000 bytes kept, 384 more fit and the rest of the piece is dropped. Reading goes on at
    // a room of 0, because a child writing into a full pipe would block and never exit.
    const std::size_t room = kStderrLimit - std::min(kStderrLimit, run.stderr_text.size());
    run.stderr_text.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
  }
  const auto left = std::max<std::chrono::nanoseconds>(deadline - Clock::now(), {});
  if (child.wait_for(left)) {
    run.wait_status = child.wait_status();
  } else {
    // The status collected here is not copied into `run`, so the caller sees the time-out as an
    // empty `wait_status`.
    child.terminate_group(std::chrono::milliseconds(500), std::chrono::seconds(2));
  }
  return run;
}

}  // namespace tavro_optimizer_platform
