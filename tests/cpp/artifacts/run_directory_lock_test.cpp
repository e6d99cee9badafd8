#include "tavro_optimizer_platform/artifacts/run_directory_lock.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tavro_optimizer_platform/base/files.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform::artifacts {
namespace {

namespace fs = std::filesystem;

class RunDirectoryLockTest : public test_support::TempDirTest {};

// The text of the refusal `acquire` answers while another process holds the lock.
std::string refusal_text(const fs::path& run_dir) {
  auto second = RunDirectoryLock::acquire(run_dir);
  if (second) return "acquired";
  EXPECT_TRUE(second.error().is<OptimizerError::Config>()) << second.error().to_string();
  return second.error().to_string();
}

// Whether a forked child can lock the lock file of `run_dir` through an open file of its own
// (the child shares this process's table of held locks, so it asks the file itself).
bool another_process_can_lock(const fs::path& run_dir) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto lock = ExclusiveFileLock::try_acquire(run_dir / "run.lock");
    ::_exit(lock && *lock ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(RunDirectoryLockTest, HoldersInOneProcessShareItAndTheLastOneFreesIt) {
  auto first = RunDirectoryLock::acquire(dir_);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->path(), dir_ / "run.lock");
  struct stat info {};
  ASSERT_EQ(::lstat(first->path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(first->path()).value_or(""), std::to_string(::getpid()) + "\n");

  // A context reopened while another is open shares the lock of this process.
  auto second = RunDirectoryLock::acquire(dir_ / "." / "");
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_FALSE(another_process_can_lock(dir_));
  { auto gone = std::move(*first); }
  EXPECT_FALSE(another_process_can_lock(dir_));
  { auto gone = std::move(*second); }
  // Released, the file stays and another process takes it.
  EXPECT_TRUE(fs::exists(dir_ / "run.lock"));
  EXPECT_TRUE(another_process_can_lock(dir_));
}

TEST_F(RunDirectoryLockTest, AnotherProcessHoldingTheLockIsNamedAndAKilledOneFreesIt) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto held = RunDirectoryLock::acquire(dir_);
    const char byte = held ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, '1');
  const std::string refused = refusal_text(dir_);
  EXPECT_NE(refused.find("in use by process " + std::to_string(child)), std::string::npos)
      << refused;
  // The refused process wrote nothing into the holder's file.
  EXPECT_EQ(read_file(dir_ / "run.lock").value_or(""), std::to_string(child) + "\n");

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(RunDirectoryLock::acquire(dir_));
}

TEST_F(RunDirectoryLockTest, ALinkInPlaceOfTheLockFileIsRefused) {
  const fs::path elsewhere = dir_ / "elsewhere";
  ASSERT_TRUE(write_file_atomic(elsewhere, "x"));
  const fs::path run_dir = dir_ / "run";
  fs::create_directory(run_dir);
  fs::create_symlink(elsewhere, run_dir / "run.lock");
  auto lock = RunDirectoryLock::acquire(run_dir);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is<OptimizerError::Io>()) << lock.error().to_string();
  EXPECT_EQ(read_file(elsewhere).value_or(""), "x");
}

}  // namespace
}  // namespace tavro_optimizer_platform::artifacts
