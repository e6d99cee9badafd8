/*
 * Starts real programs through ChildProcess::spawn and checks their pipes, environment, exit
 * status and how they are stopped. A test fills a ChildSpec, spawns it, takes the pipe ends it
 * needs, then waits or kills. Where a whole process group must die, the shell prints the pid of a
 * background sleep and the test looks it up in /proc.
 */
#include "tavro_optimizer_platform/net/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

using namespace std::chrono_literals;

// Reads until end of file, an error or ten seconds of silence. End of file comes only when the
// last writer closes its end, so the time limit turns a stuck child into a failed comparison
// instead of a hang.
std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Alive and not a zombie (a reparented zombie may linger where nothing reaps it).
bool process_alive(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The program name sits in parentheses and may itself hold spaces or brackets, so the search is
  // for the last one. The state letter is two places on: in "42 (sh) S" the bracket is at index 6
  // and the S at 8.
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

class ChildProcessTest : public test_support::TempDirTest {};

TEST_F(ChildProcessTest, RunsInItsOwnGroupWithPipesCwdAndFilteredEnvironment) {
  ::setenv("TAVRO_CHILD_TEST_DROPPED", "1", 1);
  ::setenv("TAVRO_CHILD_TEST_KEPT", "kept", 1);
  ChildSpec spec;
  // $$ is the shell's own pid, and the group id printed for it must equal child->pid(), which
  // shows that the child leads its own group. A removed variable prints as unset.
  spec.argv = {"sh", "-c",
               "read line; echo \"$line $(pwd) $(ps -o pgid= -p $$ | tr -d ' ') "
               "${TAVRO_CHILD_TEST_DROPPED:-unset} $TAVRO_CHILD_TEST_KEPT\"; echo oops >&2; exit 3"};
  spec.cwd = dir_;
  spec.removed_env = {"TAVRO_CHILD_TEST_DROPPED"};
  spec.stdin_mode = ChildStdio::Pipe;
  spec.stdout_mode = ChildStdio::Pipe;
  spec.stderr_mode = ChildStdio::Pipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  ASSERT_TRUE(write_all(in.get(), "hello\n", "stdin").has_value());
  in.reset();
  EXPECT_EQ(read_all(out.get()), "hello " + dir_.string() + " " + std::to_string(child->pid()) +
                                     " unset kept\n");
  EXPECT_EQ(read_all(err.get()), "oops\n");
  ASSERT_TRUE(child->wait_for(10s));
  ASSERT_TRUE(child->wait_status().has_value());
  EXPECT_EQ(WEXITSTATUS(*child->wait_status()), 3);
}

TEST_F(ChildProcessTest, StartFailuresNameTheProgramOrDirectory) {
  auto missing = ChildProcess::spawn({.argv = {"/nonexistent/tavro-program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().get_if<OptimizerError::Io>()->path, "/nonexistent/tavro-program");
  EXPECT_EQ(missing.error().get_if<OptimizerError::Io>()->source, std::errc::no_such_file_or_directory);

  auto bad_dir = ChildProcess::spawn({.argv = {"true"}, .cwd = dir_ / "missing"});
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().get_if<OptimizerError::Io>()->path, dir_ / "missing");
}

TEST_F(ChildProcessTest, TerminateGroupKillsAGroupThatIgnoresSigterm) {
  ChildSpec spec;
  // An ignored signal stays ignored across exec, so neither the shell nor the sleep dies from
  // SIGTERM. The trap runs before the echo, so it is in force once the pid has been read.
  spec.argv = {"sh", "-c", "trap '' TERM; sleep 30 & echo $!; wait"};
  spec.stdout_mode = ChildStdio::Pipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  UniqueFd out = child->take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(process_alive(grandchild));
  EXPECT_TRUE(child->terminate_group(200ms, 30s));
  EXPECT_TRUE(child->try_wait());
  // Waits for the kill to land, however loaded the machine; only a failing test waits it out.
  for (int i = 0; i < 1500 && process_alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(grandchild));
  const int status = *child->wait_status();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(ChildProcessTest, DroppingARunningChildKillsIt) {
  pid_t pid = 0;
  {
    auto child = ChildProcess::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    EXPECT_FALSE(child->try_wait());
  }
  // There is no polling here: the child must already be dead, or at most a zombie, when its
  // destructor returns.
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(ChildProcessTest, ExactEnvironmentIsAllTheChildGetsAndItsPathFindsTheProgram) {
  // The name hello has no slash, so it must be found through the PATH in exact_env. That PATH also
  // lists /usr/bin and /bin because the script runs env and sort.
  ASSERT_TRUE(write_file_atomic(dir_ / "bin" / "hello", "#!/bin/sh\nenv | sort\n", 0755).has_value());
  ::setenv("TAVRO_CHILD_TEST_INHERITED", "1", 1);
  ChildSpec spec;
  spec.argv = {"hello"};
  spec.exact_env = std::map<std::string, std::string>{{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
                                                      {"ONLY", "me"}};
  spec.stdout_mode = ChildStdio::Pipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  UniqueFd out = child->take_stdout();
  const std::string text = read_all(out.get());
  // The shell may add variables of its own, such as PWD, so the text is searched and not compared
  // whole.
  EXPECT_NE(text.find("ONLY=me\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("TAVRO_CHILD_TEST_INHERITED"), std::string::npos) << text;
  EXPECT_TRUE(child->wait_for(10s));

  spec.exact_env = std::map<std::string, std::string>{{"PATH", (dir_ / "nothing").string()}};
  auto missing = ChildProcess::spawn(spec);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("hello"), std::string::npos);
}

TEST_F(ChildProcessTest, SignallerReachesTheGroupUntilTheChildIsReaped) {
  ChildSpec spec;
  spec.argv = {"sh", "-c", "sleep 30 & echo $!; wait"};
  spec.stdout_mode = ChildStdio::Pipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  UniqueFd out = child->take_stdout();
  std::string line;
  char c = 0;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t grandchild = static_cast<pid_t>(std::stol(line));
  auto signaller = child->signaller();
  std::thread other([&] { EXPECT_TRUE(signaller->signal_group_and_child(SIGKILL)); });
  // Joined before wait_for so that the signal goes out while the child is still unreaped; after
  // that the signaller returns false, as the last check expects.
  other.join();
  EXPECT_TRUE(child->wait_for(30s));
  // The sleep is the shell's child, not ours, so wait_for says nothing about it. The loop gives it
  // about 30 seconds to go, 1500 turns of 20 ms.
  for (int i = 0; i < 1500 && process_alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(grandchild));
  EXPECT_FALSE(signaller->signal_group_and_child(SIGKILL));  // reaped: the id is not ours
}

}  // namespace
}  // namespace tavro_optimizer_platform
