/*
 * Brings up a task container as a child process and tears it down again. `maybe_start` probes
 * /health, takes the URL's lock, probes once more, spawns the child, hands its stderr pipe to a
 * `StderrCopy` thread and polls /health until a deadline. While the lock is busy,
 * `acquire_container_lock` combines what `lsof` and `ps` print with the pids that own the flock,
 * to tell a stopped owner from a mere waiter. The handle gathers lock, child and copy thread as
 * they come into being, so an early return undoes just what was done. `stop` ends the child first
 * and frees the lock last.
 */
#include "tavro_optimizer_platform/container/managed_container.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/container/container_client.hpp"

namespace tavro_optimizer_platform {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Shared by the lock wait and the health wait; it is the pause between two attempts, so the time
// an attempt itself takes comes on top.
constexpr milliseconds kPollInterval{250};
constexpr seconds kProgressEvery{5};
constexpr seconds kTermGrace{2};
constexpr seconds kKillWait{3};
// Applied twice in `run_capture`, once to reading the output and once to waiting for the exit, so
// a hanging helper can cost about 5 + 5 s plus the 1 s kill wait.
constexpr seconds kToolTimeout{5};
// Floor for a probe's time limit: near a deadline the time left may be zero or negative, which the
// client rejects as a configuration error.
constexpr nanoseconds kMinProbeTimeout = milliseconds(50);

// A configured 0 becomes 1 s, so the lock wait, the probes and the health wait get a positive
// limit.
seconds effective_limit(const ContainerConfig& config) {
  return seconds(std::max<std::uint64_t>(config.startup_timeout_seconds, 1));
}

// Runs a program to its end with standard output captured; none when it cannot be started. The
// exit status is -1 when it did not exit normally.
std::optional<std::pair<int, std::string>> run_capture(std::vector<std::string> argv) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_mode = ChildStdio::Null;
  spec.stdout_mode = ChildStdio::Pipe;
  spec.stderr_mode = ChildStdio::Null;
  auto child = ChildProcess::spawn(spec);
  if (!child) return std::nullopt;
  UniqueFd out = child->take_stdout();
  std::string text;
  // One absolute deadline for the whole output: a program that trickles out bytes cannot extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
  char buffer[4096];
  for (;;) {
    // Rounded up, so that 0.3 ms left becomes a 1 ms poll; truncation would give 0 and end the
    // loop early.
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // Zero is the timeout and a negative value a poll error; either way the text read so far is
    // kept.
    if (r <= 0) break;
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Closed before the wait, so a program that is still writing gets a broken pipe instead of
  // blocking on a full one until the timeout.
  out.reset();
  if (!child->wait_for(kToolTimeout)) child->terminate_group(milliseconds(0), seconds(1));
  // A missing status or death by signal gives -1, which callers treat like any other non-zero
  // exit.
  const std::optional<int> status = child->wait_status();
  const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return std::make_pair(code, std::move(text));
}

// Clamping npos to the text's size lets a last line without a newline count, and `start = end + 1`
// then passes the size and ends the loop. "12\n\n34\n" gives "12" and "34".
std::vector<std::string> nonblank_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trim_white_space(text.substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// Text for a person who inspects the lock file; who owns the lock is decided by the flock, not by
// these lines.
std::string lock_contents(std::string_view url, const Env& env) {
  const auto since_epoch = env.wall_now().time_since_epoch();
  // A wall clock set before 1970 is written as 0 rather than as a negative number.
  const long long unix_seconds =
      std::max<long long>(0, std::chrono::duration_cast<seconds>(since_epoch).count());
  return fmt::format("pid={}\npgid={}\nurl={}\nacquired_at_unix_seconds={}\n\n", ::getpid(),
                     ::getpgrp(), url, unix_seconds);
}

// Call only while holding the flock, or two processes could mix their text. Truncating first keeps
// the tail of a longer old text from surviving, and the seek is needed because ftruncate leaves
// the file offset where it was.
Result<void> write_lock_contents(int fd, const std::filesystem::path& path, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) return fail(errno_io(path, errno));
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(errno_io(path, errno));
  return write_all(fd, text, path);
}

// Opens the lock file, refusing links (O_NOFOLLOW) and anything that is not a regular file of
// this user's.
Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  UniqueFd fd = TAVRO_TRY(open_file(path, OpenMode::ReadWrite, 0600));
  struct stat info {};
  // Checks the open descriptor, not the path, so the file examined is the very one that gets
  // locked even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return fail(errno_io(path, errno));
  if (!S_ISREG(info.st_mode)) return fail(errno_io(path, EINVAL));
  if (info.st_uid != ::geteuid()) return fail(errno_io(path, EPERM));
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lock holders

std::optional<LockHolder> parse_lock_holder_ps_line(std::string_view line) {
  // Splits at the first two white-space characters only, so the command keeps its own spaces:
  // "4321 S+ python serve.py" gives pid "4321", state "S+" and command "python serve.py".
  line = trim_white_space(line);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (pieces.size() < 2) {
    std::size_t at = start;
    while (at < line.size() && !is_white_space(static_cast<unsigned char>(line[at]))) ++at;
    if (at >= line.size()) break;
    pieces.push_back(line.substr(start, at - start));
    start = at + 1;
  }
  // The rest of the line is the last piece, whatever ended the loop. "4321 S" thus yields two
  // pieces and an empty command, while "4321" yields one piece and no holder.
  pieces.push_back(line.substr(std::min(start, line.size())));
  if (pieces.size() < 2) return std::nullopt;
  LockHolder holder;
  holder.pid = std::string(trim_white_space(pieces[0]));
  if (holder.pid.empty()) return std::nullopt;
  holder.stat = std::string(trim_white_space(pieces[1]));
  if (pieces.size() > 2) holder.command = std::string(trim_white_space(pieces[2]));
  return holder;
}

std::string format_lock_holders(std::span<const LockHolder> holders) {
  if (holders.empty()) return "unknown";
  std::string out;
  for (const auto& h : holders) {
    if (!out.empty()) out += "; ";
    out += fmt::format("pid={} stat={} command={}", h.pid, h.stat, h.command);
  }
  return out;
}

std::vector<LockHolder> container_lock_holders(const std::filesystem::path& lock_path) {
  const auto lsof = run_capture({"lsof", "-t", lock_path.string()});
  if (!lsof || lsof->first != 0) return {};
  const std::vector<std::string> ids = nonblank_lines(lsof->second);
  if (ids.empty()) return {};
  std::string joined;
  // Joined as "12,34" so that a single `ps` run covers all the ids.
  for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
  const auto ps = run_capture({"ps", "-o", "pid=", "-o", "stat=", "-o", "command=", "-p", joined});
  std::vector<LockHolder> holders;
  // Without `ps` the ids are still worth reporting. The "?" state contains no "T", so such a
  // holder is not taken for a stopped one.
  if (!ps) {
    for (const auto& id : ids) holders.push_back(LockHolder{id, "?", "?"});
    return holders;
  }
  if (ps->first != 0) return {};
  std::size_t start = 0;
  const std::string_view text = ps->second;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (auto holder = parse_lock_holder_ps_line(text.substr(start, end - start)))
      holders.push_back(std::move(*holder));
    start = end + 1;
  }
  return holders;
}

// ---------------------------------------------------------------------------------------------
// The lock

std::filesystem::path container_lock_directory(const Env& env) {
  // An empty TMPDIR counts as unset. Two processes exclude each other only when they arrive at the
  // same directory, so their TMPDIR must agree.
  std::filesystem::path temp = "/tmp";
  if (auto dir = env.get_env("TMPDIR"); dir && !dir->empty()) temp = *dir;
  return temp / fmt::format("tavro-optimizers-container-locks-{}", ::geteuid());
}

// Hashing turns a URL of whatever length, slashes included, into a fixed-length file name; 24 hex
// digits keep 96 bits of the digest.
std::filesystem::path container_lock_path(const std::filesystem::path& directory,
                                          std::string_view url) {
  return directory / (sha256_text(url).substr(0, 24) + ".lock");
}

void write_progress_to_stderr(std::string_view line) {
  // The newline is joined to the text first so that both go out in one fwrite call.
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Polls with a non-blocking flock, because a blocking one could neither watch the deadline nor
// notice a stopped owner. The first attempt comes before the deadline check, so a free lock is
// taken even with a limit of zero.
Result<ContainerLock> acquire_container_lock(std::string_view url, std::chrono::seconds limit,
                                             const Env& env, const ProgressSink& progress) {
  const std::filesystem::path directory = container_lock_directory(env);
  TAVRO_TRY_VOID(ensure_private_directory(directory));
  const std::filesystem::path path = container_lock_path(directory, url);
  UniqueFd file = TAVRO_TRY(open_lock_file(path));
  const std::string where = fmt::format("url={} lock={}", url, display_path(path));

  const auto deadline = env.monotonic_now() + limit;
  // Set one interval into the past so that the first refusal already prints a message.
  auto last_progress = env.monotonic_now() - kProgressEvery;
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
      // Written only once the lock is won, so a waiter never overwrites the holder's details. If
      // writing fails, `file` closes on return and the lock is free again.
      TAVRO_TRY_VOID(write_lock_contents(file.get(), path, lock_contents(url, env)));
      return ContainerLock(path, std::move(file));
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(errno_io(path, errno));

    const std::vector<LockHolder> holders = container_lock_holders(path);
    // Only the process that holds the lock matters: a stopped waiter has the file open too.
    const std::set<std::string> owners = flock_owner_pids(file.get());
    // A state may carry more letters, so "T" is searched for within it: "Tl" counts as stopped,
    // "Ss+" does not.
    std::vector<LockHolder> stopped;
    for (const auto& h : holders)
      if (owners.contains(h.pid) && h.stat.find('T') != std::string::npos) stopped.push_back(h);
    if (!stopped.empty())
      return fail(OptimizerError::container(fmt::format(
          "container run lock is held by stopped process(es); refusing to wait silently. {} "
          "holders={}. Resume or terminate the stale optimizer job and retry.",
          where, format_lock_holders(stopped))));
    // Read once, after the holders were listed, since `lsof` and `ps` can take seconds; the
    // deadline and the progress interval are then judged by the same instant.
    const auto now = env.monotonic_now();
    if (now >= deadline)
      return fail(OptimizerError::container(
          fmt::format("timed out after {}s waiting for container run lock. {} holders={}",
                      limit.count(), where, format_lock_holders(holders))));
    if (now - last_progress >= kProgressEvery) {
      progress(fmt::format("waiting for container run lock {} holders={}", where,
                           format_lock_holders(holders)));
      last_progress = now;
    }
    env.sleep_for(kPollInterval);
  }
}

// Builds a new client for each probe, without extra headers or a bearer token. A client that
// cannot be built, for instance because of a bad URL, also reads as unhealthy, so callers cannot
// tell a configuration error from a container that is still starting.
bool is_healthy(std::string_view url, std::chrono::nanoseconds timeout, const Env& env) {
  const double limit = std::chrono::duration<double>(std::max(timeout, kMinProbeTimeout)).count();
  auto client =
      ContainerClient::with_headers_bearer_env_and_timeout(url, {}, std::nullopt, limit, env);
  return client && client->get_once("/health").has_value();
}

// ---------------------------------------------------------------------------------------------
// The copy of the child's standard error

// Copies the pipe into the log until the pipe ends or the owner asks it to stop; the owner
// joins it. Write failures are ignored: the child's output is only a diagnostic.
class ManagedContainerProcess::StderrCopy {
 public:
  // Both ends of the stop pipe are stored before the thread starts, because `run` polls
  // `stop_read_`. The thread keeps a raw pointer, which stays valid since the object lives on the
  // heap and its destructor joins.
  static Result<std::unique_ptr<StderrCopy>> start(UniqueFd pipe, std::filesystem::path log) {
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return fail(errno_io(log, errno));
    auto copy = std::unique_ptr<StderrCopy>(new StderrCopy(std::move(pipe), std::move(log)));
    copy->stop_read_.reset(stop[0]);
    copy->stop_write_.reset(stop[1]);
    try {
      copy->thread_ = std::jthread([raw = copy.get()] { raw->run(); });
    } catch (const std::system_error& e) {
      // `log` was moved into the object, so the path is taken from there. The thread is not
      // joinable here, and the destructor skips the stop byte and the join.
      return fail(OptimizerError::io(copy->log_, e.code()));
    }
    return copy;
  }

  // The byte wakes the poll in `run`. Without it the join would last until the pipe ends, which
  // may be long when a descendant of the child still holds the write end open.
  ~StderrCopy() {
    if (thread_.joinable()) {
      const char byte = 1;
      while (::write(stop_write_.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
  }

 private:
  StderrCopy(UniqueFd pipe, std::filesystem::path log)
      : pipe_(std::move(pipe)), log_(std::move(log)) {}

  void run() {
    auto out = open_file(log_, OpenMode::Truncate, 0600);
    if (!out) {
      // With no log to fill, closing the read end makes the child's later writes fail instead of
      // blocking once the pipe is full.
      pipe_.reset();
      return;
    }
    char buffer[4096];
    bool stopping = false;
    for (;;) {
      pollfd fds[2] = {{pipe_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      // Once stopping, the poll is skipped: the pipe is non-blocking by then, so the reads drain
      // it and an empty pipe ends the loop with EAGAIN.
      if (!stopping) {
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (fds[1].revents != 0) {
          // Asked to stop: take what is already in the pipe without waiting for more.
          stopping = true;
          ::fcntl(pipe_.get(), F_SETFL, ::fcntl(pipe_.get(), F_GETFL) | O_NONBLOCK);
        }
      }
      const ssize_t n = ::read(pipe_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that the last write end was closed; a negative value is an error or, while
      // stopping, an empty pipe.
      if (n <= 0) break;
      (void)write_all(out->get(), std::string_view(buffer, static_cast<std::size_t>(n)), log_);
    }
    pipe_.reset();
  }

  UniqueFd pipe_;
  std::filesystem::path log_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  // Declared after the descriptors and therefore destroyed before them.
  std::jthread thread_;
};

// ---------------------------------------------------------------------------------------------
// The handle

ManagedContainerProcess::ManagedContainerProcess() = default;
// A moved-from std::optional stays engaged, so `stop` still runs on the old handle's child and
// lock; their own moves must leave them owning nothing.
ManagedContainerProcess::ManagedContainerProcess(ManagedContainerProcess&&) noexcept = default;

// Stops what this handle already runs before taking over the other's members. The self-check
// matters, since assigning a handle to itself would otherwise kill its own child.
ManagedContainerProcess& ManagedContainerProcess::operator=(
    ManagedContainerProcess&& other) noexcept {
  if (this != &other) {
    stop();
    lock_ = std::move(other.lock_);
    stderr_log_ = std::move(other.stderr_log_);
    child_ = std::move(other.child_);
    stderr_copy_ = std::move(other.stderr_copy_);
  }
  return *this;
}

ManagedContainerProcess::~ManagedContainerProcess() { stop(); }

// The order matters: ending the child closes its end of the stderr pipe, the copy thread then
// drains the rest and is joined, and the lock goes last so that no other optimizer starts a
// container while this one is still shutting down. A second call finds the members empty and does
// nothing.
void ManagedContainerProcess::stop() {
  if (child_) child_->terminate_group(kTermGrace, kKillWait);
  stderr_copy_.reset();
  child_.reset();
  lock_.reset();  // closing the file releases the lock; the file stays
}

std::optional<pid_t> ManagedContainerProcess::child_pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

Result<std::optional<ManagedContainerProcess>> ManagedContainerProcess::maybe_start(
    const ContainerConfig& config, const Env& env, const ProgressSink& progress) {
  if (config.command.empty()) return std::nullopt;
  const seconds limit = effective_limit(config);
  ManagedContainerProcess handle;
  if (config.url) {
    // This first probe takes no lock, so a container that already answers is used without waiting
    // for whoever holds it.
    if (is_healthy(*config.url, limit, env)) return std::optional(std::move(handle));
    handle.lock_ = TAVRO_TRY(acquire_container_lock(*config.url, limit, env, progress));
    // Asked again because the previous lock holder may have brought the container up while this
    // process waited.
    if (is_healthy(*config.url, limit, env)) return std::optional(std::move(handle));
  }

  ChildSpec spec;
  spec.argv = config.command;
  spec.cwd = config.cwd;
  // Keeps a Python virtual environment active around the optimizer from being passed on to the
  // container's command.
  spec.removed_env = {"VIRTUAL_ENV"};
  spec.stdin_mode = ChildStdio::Inherit;
  spec.stdout_mode = ChildStdio::Null;
  spec.stderr_mode = ChildStdio::Pipe;
  auto child = ChildProcess::spawn(spec);
  if (!child) {
    // Reported against the working directory; an error that is not `Io` carries no system code and
    // becomes a generic io_error.
    const auto* io = child.error().get_if<OptimizerError::Io>();
    return fail(OptimizerError::io(config.cwd.value_or("."),
                                   io ? io->source : std::make_error_code(std::errc::io_error)));
  }
  UniqueFd stderr_pipe = child->take_stderr();
  // From here on the handle owns the child, so each early return below stops it.
  handle.child_ = std::move(*child);
  const pid_t pid = handle.child_->pid();

  const std::filesystem::path directory = container_lock_directory(env);
  std::filesystem::path log;
  // The pid keeps the logs of successive children apart: beside a lock file "<hash>.lock", child
  // 4321 logs to "<hash>.4321.stderr". Without a lock the directory may not exist yet, and failing
  // to create it is ignored because the log is only a diagnostic.
  if (handle.lock_) {
    log = handle.lock_->path();
    log.replace_extension(fmt::format(".{}.stderr", pid));
  } else {
    (void)ensure_private_directory(directory);
    log = directory / fmt::format("tavro-optimizers-child-{}.stderr", pid);
  }
  handle.stderr_log_ = log;
  // On failure the handle is dropped, which stops the child and releases the lock.
  handle.stderr_copy_ = TAVRO_TRY(StderrCopy::start(std::move(stderr_pipe), log));
  // Without a URL there is nothing to probe, so the child counts as started once it is spawned.
  if (!config.url) return std::optional(std::move(handle));

  // Surfaces a malformed URL at once; `is_healthy` would turn it into false and the loop would use
  // up the whole limit.
  TAVRO_TRY_VOID(ContainerClient::for_url(*config.url, env));
  // Counted from after the spawn, so time spent waiting for the lock does not shorten the
  // container's startup.
  const auto deadline = env.monotonic_now() + limit;
  for (;;) {
    // One probe gets the time left but at most 120 s: with a limit of 300 s the first may take 120
    // s, and one begun 10 s before the end gets 10 s.
    const nanoseconds left = std::min<nanoseconds>(
        deadline - env.monotonic_now(),
        std::chrono::duration_cast<nanoseconds>(
            std::chrono::duration<double>(kContainerDefaultTimeoutSeconds)));
    if (is_healthy(*config.url, left, env)) return std::optional(std::move(handle));
    // Checked after the probe, so at least one probe is made and an answer that arrives right at
    // the deadline still counts.
    if (env.monotonic_now() >= deadline)
      return fail(OptimizerError::container(
          fmt::format("container did not become healthy within {}s at {}",
                      config.startup_timeout_seconds, *config.url)));
    env.sleep_for(kPollInterval);
  }
}

}  // namespace tavro_optimizer_platform
