/*
 * Runs maybe_start and the container run lock against real processes: the Python fake container,
 * small shell commands and lock holders spawned for the purpose. A start first looks for a healthy
 * container at the URL, then takes the lock file for that URL, spawns the command and waits for
 * health; dropping the handle stops the child and frees the lock. The result has two layers: an
 * error outside, and inside it an optional that is empty when no command is configured. Lock files
 * and stderr logs land in the fixture's temporary directory, and process states are read from
 * /proc, so the tests need Linux.
 */
#include "tavro_optimizer_platform/container/managed_container.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "tavro_optimizer_platform/container/container_client.hpp"
#include "test_env.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

using namespace std::chrono_literals;
using test_support::kFakeScript;
using test_support::TestEnv;

// The state letter sits two characters after the last ')', because the command name before it may
// itself contain spaces or parentheses: in "7 (a) b) S 1" the search from the right still finds S.
// A zombie counts as dead, since it has exited and only waits to be reaped.
bool process_alive(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

char process_state(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // '?' matches no state a test waits for, so a process that has gone makes the wait run to its
  // limit.
  if (!stat) return '?';
  const auto close = stat->rfind(')');
  return close + 2 < stat->size() ? (*stat)[close + 2] : '?';
}

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the last sleep before the wait is given up.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Nothing is expected to listen on this port, so a health check fails and maybe_start has to go on
// to the lock and the command.
std::string refused_url() {
  return "http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port());
}

// Reads one line from a child's stdout, waiting at most 10 s.
std::string read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout, a read error or end of file returns what has arrived so far, so a child that dies
    // early shows up as a wrong line instead of a hang.
    if (::poll(&p, 1, 10000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') return line;
    line.push_back(c);
  }
}

class ManagedContainerTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // TMPDIR must be set before the lock directory is derived from it; otherwise the tests would
    // share lock files with real runs of the same user.
    env_.set("TMPDIR", dir_.string());
    lock_dir_ = container_lock_directory(env_);
  }

  // No URL means a child that is started without a lock or a health check. A startup timeout of 0
  // makes the deadline tests fail quickly.
  ContainerConfig config(std::optional<std::string> url, std::vector<std::string> command,
                         std::uint64_t startup_timeout = 60) {
    ContainerConfig c;
    c.url = std::move(url);
    c.command = std::move(command);
    c.startup_timeout_seconds = startup_timeout;
    return c;
  }

  // A python process that opens the lock file of `url`, takes the lock when `take` is set,
  // prints "ready" and sleeps.
  ChildProcess lock_file_user(const std::string& url, bool take) {
    EXPECT_TRUE(ensure_private_directory(lock_dir_).has_value());
    const std::string script =
        "import fcntl, os, sys, time\n"
        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
        "if sys.argv[2] == '1': fcntl.flock(fd, fcntl.LOCK_EX)\n"
        "print('ready', flush=True)\n"
        "time.sleep(60)\n";
    ChildSpec spec;
    // With -c, Python sees the lock path as sys.argv[1] and the take flag as sys.argv[2].
    spec.argv = {"python3", "-c", script, container_lock_path(lock_dir_, url).string(),
                 take ? "1" : "0"};
    spec.stdout_mode = ChildStdio::Pipe;
    auto child = ChildProcess::spawn(spec);
    EXPECT_TRUE(child.has_value());
    UniqueFd out = child->take_stdout();
    // Waiting for the line guarantees that the file is open, and locked if asked, before the
    // caller goes on. The script flushes because Python buffers output to a pipe, and it keeps its
    // descriptor open while it sleeps, which keeps the lock.
    EXPECT_EQ(read_line(out.get()), "ready");
    return std::move(*child);
  }

  // Sleeps really pass here, since these tests wait on other processes and on real deadlines.
  TestEnv env_{true};
  std::filesystem::path lock_dir_;
  std::vector<std::string> progress_;
  ProgressSink sink_ = [this](std::string_view line) { progress_.emplace_back(line); };
};

TEST(LockHolders, PsLinesAndTheirText) {
  // Leading blanks are skipped and a pid alone is no holder. One blank ends the pid, so the second
  // blank in "4242  sleep 30" stands for an empty stat column, and "sleep" is not mistaken for a
  // state.
  const std::pair<std::string, std::optional<LockHolder>> cases[] = {
      {"  4242 Ss   python3 -m fake --port 1", LockHolder{"4242", "Ss", "python3 -m fake --port 1"}},
      {"4242", std::nullopt},
      {"4242  sleep 30", LockHolder{"4242", "", "sleep 30"}},
      {"7 T", LockHolder{"7", "T", ""}},
      {"   ", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(parse_lock_holder_ps_line(line), expected) << line;
  const std::vector<LockHolder> holders = {{"1", "S", "a b"}, {"2", "T", "c"}};
  EXPECT_EQ(format_lock_holders(holders), "pid=1 stat=S command=a b; pid=2 stat=T command=c");
  EXPECT_EQ(format_lock_holders({}), "unknown");
}

TEST_F(ManagedContainerTest, LockFilesArePerUserAndNamedAfterTheUrlAsWritten) {
  EXPECT_EQ(lock_dir_, dir_ / ("tavro-optimizers-container-locks-" + std::to_string(::geteuid())));
  // The trailing slash alone gives another file name, so two spellings of one address do not
  // exclude each other.
  EXPECT_EQ(container_lock_path(lock_dir_, "http://127.0.0.1:9/").filename(),
            "0aaac99222ebe069f2a94075.lock");
  EXPECT_EQ(container_lock_path(lock_dir_, "http://127.0.0.1:9").filename(),
            "59b7003c27a8fce5a678e30d.lock");
}

TEST_F(ManagedContainerTest, NoCommandMeansNoHandle) {
  auto handle = ManagedContainerProcess::maybe_start(config(refused_url(), {}), env_, sink_);
  ASSERT_TRUE(handle.has_value());
  EXPECT_FALSE(handle->has_value());
}

TEST_F(ManagedContainerTest, AHealthyContainerIsNotStartedAndNoLockIsTaken) {
  auto fake = test_support::start_fake();
  ASSERT_TRUE(fake);
  // The command would exit at once with a failure, so a handle without a child shows that the
  // running container was used as it is.
  auto handle = ManagedContainerProcess::maybe_start(config(fake->url(), {"false"}), env_, sink_);
  ASSERT_TRUE(handle.has_value() && handle->has_value());
  EXPECT_FALSE((*handle)->lock().has_value());
  EXPECT_FALSE((*handle)->child_pid().has_value());
  EXPECT_FALSE(std::filesystem::exists(lock_dir_));
}

TEST_F(ManagedContainerTest, StartsTheCommandUnderTheLockUntilHealthyAndStopsItOnDrop) {
  const int port = fakes::unused_loopback_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const auto cfg = config(url, {"python3", kFakeScript, "--port", std::to_string(port)});
  pid_t pid = 0;
  std::filesystem::path lock_path;
  {
    auto handle = ManagedContainerProcess::maybe_start(cfg, env_, sink_);
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    ASSERT_TRUE(handle->has_value());
    const ManagedContainerProcess& managed = **handle;
    ASSERT_TRUE(managed.lock().has_value() && managed.child_pid().has_value());
    pid = *managed.child_pid();
    lock_path = managed.lock()->path();
    EXPECT_EQ(lock_path, container_lock_path(lock_dir_, url));
    EXPECT_EQ(managed.stderr_log(),
              lock_dir_ / (lock_path.stem().string() + "." + std::to_string(pid) + ".stderr"));
    // Health is asked once, without a retry: maybe_start may return only when the container
    // already answers.
    EXPECT_TRUE(ContainerClient::for_url(url, env_)->get("/health").has_value());

    // The pid and group recorded are those of this process, which owns the lock, not those of the
    // child.
    const std::string contents = read_file(lock_path).value();
    EXPECT_TRUE(contents.starts_with("pid=" + std::to_string(::getpid()) + "\npgid=" +
                                     std::to_string(::getpgrp()) + "\nurl=" + url +
                                     "\nacquired_at_unix_seconds="))
        << contents;
    EXPECT_TRUE(contents.ends_with("\n\n"));
    struct stat info {};
    ASSERT_EQ(::stat(lock_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(lock_dir_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // An uncontended lock is taken silently; progress lines are for waiting.
    EXPECT_TRUE(progress_.empty());
  }
  // There is no polling here, so the drop itself must have waited for the child's end.
  EXPECT_FALSE(process_alive(pid));
  // The lock is free again, and its file stays.
  ASSERT_TRUE(std::filesystem::exists(lock_path));
  // A flock belongs to the open file description, so this fresh open would be refused even within
  // the same process if the handle's lock were still held.
  UniqueFd fd = open_file(lock_path, OpenMode::ReadWrite, 0600).value();
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(ManagedContainerTest, ASecondStarterWaitsWithProgressThenStartsItsOwnChild) {
  const int port = fakes::unused_loopback_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::optional<ContainerLock> first = acquire_container_lock(url, 5s, env_, sink_).value();
  // The first lock goes once the second starter has said it waits, however late that is.
  std::promise<void> waiting;
  // The thread joins when it is destroyed, which happens before the promise and the lock it refers
  // to go away. The 60 s bound frees the lock even if no progress line comes.
  std::jthread release([&, said = waiting.get_future()] {
    said.wait_for(60s);
    first.reset();
  });
  std::vector<std::string> second_progress;
  auto handle = ManagedContainerProcess::maybe_start(
      config(url, {"python3", kFakeScript, "--port", std::to_string(port)}), env_,
      [&](std::string_view line) {
        // A promise can be set only once and throws the second time, so only the first line sets
        // it; the check must come before the line is stored.
        if (second_progress.empty()) waiting.set_value();
        second_progress.emplace_back(line);
      });
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  ASSERT_TRUE(handle->has_value() && (*handle)->child_pid().has_value());
  ASSERT_FALSE(second_progress.empty());
  const std::string prefix = "waiting for container run lock url=" + url +
                             " lock=" + container_lock_path(lock_dir_, url).string() + " holders=";
  EXPECT_TRUE(second_progress[0].starts_with(prefix)) << second_progress[0];
  EXPECT_NE(second_progress[0].find("pid=" + std::to_string(::getpid()) + " stat="),
            std::string::npos)
      << second_progress[0];
}

TEST_F(ManagedContainerTest, DeadlinesNameTheConfiguredTime) {
  const std::string url = refused_url();
  {
    // This scope holds the lock for the first case only; the second case needs it free to reach
    // the health deadline.
    auto held = acquire_container_lock(url, 1s, env_, sink_);
    ASSERT_TRUE(held.has_value());
    auto waited = ManagedContainerProcess::maybe_start(config(url, {"true"}, 0), env_, sink_);
    ASSERT_FALSE(waited.has_value());
    // A configured 0 s still gives the lock wait one second, while the health message further down
    // reports the 0 s as configured.
    EXPECT_TRUE(waited.error().to_string().starts_with(
        "container error: timed out after 1s waiting for container run lock. url=" + url +
        " lock=" + held->path().string() + " holders=pid="))
        << waited.error().to_string();
  }
  const auto pid_file = dir_ / "child.pid";
  // The shell writes its own pid and then becomes sleep through exec, so the number in the file is
  // that of the process that must be gone after the failure.
  auto unhealthy = ManagedContainerProcess::maybe_start(
      config(url, {"sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 30"}, 0), env_,
      sink_);
  ASSERT_FALSE(unhealthy.has_value());
  EXPECT_EQ(unhealthy.error().to_string(),
            "container error: container did not become healthy within 0s at " + url);
  const pid_t child = std::stoi(read_file(pid_file).value());
  EXPECT_FALSE(process_alive(child));
}

TEST_F(ManagedContainerTest, AStoppedHolderFailsAtOnce) {
  const std::string url = refused_url();
  ChildProcess holder = lock_file_user(url, true);
  ::kill(holder.pid(), SIGSTOP);
  // A stop signal takes effect asynchronously; asking for the lock earlier could still find the
  // holder running.
  ASSERT_TRUE(eventually([&] { return process_state(holder.pid()) == 'T'; }));
  auto lock = acquire_container_lock(url, 30s, env_, sink_);
  ASSERT_FALSE(lock.has_value());
  const std::string text = lock.error().to_string();
  EXPECT_TRUE(text.starts_with("container error: container run lock is held by stopped "
                               "process(es); refusing to wait silently. url=" + url))
      << text;
  EXPECT_NE(text.find("holders=pid=" + std::to_string(holder.pid()) + " stat=T"),
            std::string::npos)
      << text;
  // The asking process must not list itself. The blank after the pid keeps 12 from matching
  // "pid=123".
  EXPECT_EQ(text.find("pid=" + std::to_string(::getpid()) + " "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Resume or terminate the stale optimizer job and retry."));
}

TEST_F(ManagedContainerTest, AStoppedWaiterIsNotTakenForTheHolder) {
  const std::string url = refused_url();
  auto held = acquire_container_lock(url, 1s, env_, sink_);
  ASSERT_TRUE(held.has_value());
  // This process opens the lock file but never locks it, so it appears among the listed holders
  // although the test process has the lock. Its stopped state must lead to the ordinary timeout,
  // not to the refusal.
  ChildProcess waiter = lock_file_user(url, false);
  ::kill(waiter.pid(), SIGSTOP);
  ASSERT_TRUE(eventually([&] { return process_state(waiter.pid()) == 'T'; }));
  auto lock = acquire_container_lock(url, 1s, env_, sink_);
  ASSERT_FALSE(lock.has_value());
  const std::string text = lock.error().to_string();
  EXPECT_TRUE(text.starts_with("container error: timed out after 1s waiting")) << text;
  EXPECT_NE(text.find("pid=" + std::to_string(waiter.pid()) + " stat=T"), std::string::npos)
      << text;
}

TEST_F(ManagedContainerTest, AChildThatIgnoresSigtermDiesWithItsGroup) {
  // An ignored signal stays ignored in programs the shell starts, so sleep is deaf to SIGTERM as
  // well, and both end only by a stronger signal to the whole group.
  auto handle = ManagedContainerProcess::maybe_start(
      config(std::nullopt, {"sh", "-c", "trap '' TERM; sleep 30 & echo child=$! >&2; wait"}),
      env_, sink_);
  ASSERT_TRUE(handle.has_value() && handle->has_value());
  const pid_t pid = (*handle)->child_pid().value();
  const auto log = (*handle)->stderr_log().value();
  EXPECT_EQ(log, lock_dir_ / ("tavro-optimizers-child-" + std::to_string(pid) + ".stderr"));
  std::string text;
  // The final newline shows that the number is complete; a read halfway through could take
  // "child=43" for pid 43 when 4321 is being written.
  ASSERT_TRUE(eventually([&] {
    text = read_file(log).value_or("");
    return text.ends_with("\n");
  }));
  ASSERT_TRUE(text.starts_with("child="));
  // The prefix "child=" is six characters long, and stoi stops at the newline.
  const pid_t grandchild = std::stoi(text.substr(6));
  EXPECT_TRUE(process_alive(grandchild));
  handle->reset();
  EXPECT_FALSE(process_alive(pid));
  // The grandchild is not this process's to reap, so its end may show a little after the drop
  // returns, hence the polling.
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }, 30s));
}

TEST_F(ManagedContainerTest, APlantedSymlinkIsRefused) {
  const std::string url = refused_url();
  ASSERT_TRUE(ensure_private_directory(lock_dir_).has_value());
  const auto lock_path = container_lock_path(lock_dir_, url);
  // The link's target does not exist, so an open that followed the link could create it; ELOOP and
  // the target's continued absence show that the link was not followed.
  std::filesystem::create_symlink(dir_ / "elsewhere", lock_path);
  auto handle = ManagedContainerProcess::maybe_start(config(url, {"true"}, 0), env_, sink_);
  ASSERT_FALSE(handle.has_value());
  const auto* io = handle.error().get_if<OptimizerError::Io>();
  ASSERT_NE(io, nullptr) << handle.error().to_string();
  EXPECT_EQ(io->path, lock_path);
  EXPECT_EQ(io->source.value(), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

TEST_F(ManagedContainerTest, ACommandThatCannotStartNamesItsDirectory) {
  auto no_program =
      ManagedContainerProcess::maybe_start(config(std::nullopt, {"/nonexistent/x"}), env_, sink_);
  ASSERT_FALSE(no_program.has_value());
  // A failed start reports the working directory, "." when none is configured, and not the
  // program's path.
  EXPECT_EQ(no_program.error().get_if<OptimizerError::Io>()->path, ".");
  auto cfg = config(std::nullopt, {"true"});
  cfg.cwd = dir_ / "missing";
  auto no_dir = ManagedContainerProcess::maybe_start(cfg, env_, sink_);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().get_if<OptimizerError::Io>()->path, dir_ / "missing");
}

}  // namespace
}  // namespace tavro_optimizer_platform
