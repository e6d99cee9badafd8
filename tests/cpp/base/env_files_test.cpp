/*
 * Checks clocks, environment, ids and, above all, file writes, with real files under a temporary
 * directory. The syncs are watched by standing in for three libc calls: each notes what it was
 * asked to sync in a shared list, may wait or fail on request, and otherwise hands on to the next
 * definition. The tests of deferred syncs open a scope, write files, call its sync and compare the
 * noted list with the one they expect. The switches and the list are globals, so a test sets them
 * just before the part it measures and puts them back after it.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/time.hpp"
#include "test_support.hpp"

// This test binary's own fsync, fdatasync and syncfs: while `g_note_syncs` is set, each call is
// noted as its kind and the path of what it synced; an fsync or fdatasync then takes at least
// `g_sync_delay_us` (a busy disk), and one of a file whose name holds `g_failing_name` (when
// not empty) fails with EIO.
std::atomic<bool> g_note_syncs{false};
// Read with no lock held, so the wait itself can overlap between threads. Zero means no added
// wait.
std::atomic<int> g_sync_delay_us{0};
// Guarded by g_syncs_mutex like the list below, since syncs may run on several threads and a
// string cannot be read while another thread assigns it.
std::string g_failing_name;
std::mutex g_syncs_mutex;
// Entries look like "fdatasync /tmp/x/doc.json", in the order the calls reached the lock. With
// several threads syncing at once, that order among them can vary from run to run.
std::vector<std::string> g_syncs;

namespace {
// False when the sync is to fail.
bool note_sync(const char* kind, int fd) {
  // With noting off the call passes straight through, so neither the delay nor the failing name
  // touches the setup a test does beforehand.
  if (!g_note_syncs.load()) return true;
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // The kernel's link for an open descriptor gives the file's path, which is all that can be
  // learnt from a bare number. readlink writes no terminating zero, so the string is built from
  // the returned length.
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
  std::string path = n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string("?");
  // The wait comes before the lock is taken. Sleeping under the lock would make parallel syncs
  // queue up one behind another, and the disk would look serial however many threads the code
  // used.
  if (const int delay = g_sync_delay_us.load(); delay > 0 && std::string_view(kind) != "syncfs")
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
  std::lock_guard lock(g_syncs_mutex);
  // Noted before the verdict below, so a sync that is about to fail is still in the list and the
  // tests can see that it was tried.
  g_syncs.push_back(std::string(kind) + " " + path);
  // The name is looked for anywhere in the path, directories included, so a failing name must not
  // occur in the temporary directory's own path or every sync there would fail.
  return g_failing_name.empty() || std::string_view(kind) == "syncfs" ||
         path.find(g_failing_name) == std::string::npos;
}
}  // namespace

// C linkage keeps the plain name, so calls to fsync from the code under test bind here instead of
// to libc.
extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  // RTLD_NEXT looks for the definition after this one in search order, which is libc's. A plain
  // call to fsync here would call itself without end. The static is set up once, on the first
  // call, and that is thread-safe.
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  if (!note_sync("fsync", fd)) {
    // Callers see what a real failed sync gives, -1 with errno set, and the real sync is not made.
    errno = EIO;
    return -1;
  }
  return next(fd);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  // Interposed apart from fsync because the tests tell the two apart: a file's data is expected as
  // fdatasync, a directory as fsync.
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  if (!note_sync("fdatasync", fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd);
}

extern "C" __attribute__((visibility("default"))) int syncfs(int fd) {
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "syncfs"));
  // The result can be dropped because note_sync never asks for a syncfs to fail. The note still
  // matters: an unexpected "syncfs" entry makes the exact comparisons below fail.
  note_sync("syncfs", fd);
  return next(fd);
}

namespace tavro_optimizer_platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The fraction is as long as it needs to be: 120 ms prints as .12, one nanosecond takes all nine
// digits, and whole seconds have no point at all. One second before the epoch must borrow from the
// day and year and give 1969-12-31T23:59:59Z.
TEST(TimeTest, Rfc3339DropsTrailingZerosAndFallsBackOutsideItsYears) {
  const struct {
    Env::WallTime at;
    const char* want;
  } cases[] = {
      {Env::WallTime(seconds(0)), "1970-01-01T00:00:00Z"},
      {Env::WallTime(seconds(1'700'000'000) + milliseconds(120)), "2023-11-14T22:13:20.12Z"},
      {Env::WallTime(seconds(1'700'000'000) + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z"},
      {Env::WallTime(seconds(-1)), "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.at), c.want);
}

TEST(TimeTest, NowSeconds) {
  // A time before the epoch is clamped to zero instead of coming out as -5.
  EXPECT_EQ(seconds_since_epoch(system_clock::time_point(-seconds(5))), 0.0);
  EXPECT_DOUBLE_EQ(seconds_since_epoch(system_clock::time_point(milliseconds(1500))), 1.5);
  // Reads the real clock, so it holds only on a machine whose clock is past November 2023.
  EXPECT_GT(now_seconds(), 1.7e9);
  FakeEnv env;
  env.set_wall(Env::WallTime(milliseconds(2500)));
  EXPECT_DOUBLE_EQ(now_seconds(env), 2.5);
}

TEST(EnvTest, FakeEnvControlsTimeVariablesAndRandomness) {
  FakeEnv env;
  env.set_wall(Env::WallTime(seconds(0)));
  const auto start = env.monotonic_now();
  // The fake sleep moves both clocks. The monotonic one is compared with its start, as its origin
  // is not fixed here, while the wall clock was set to zero and so reads 1.5 seconds.
  env.sleep_for(milliseconds(1500));
  EXPECT_EQ(env.monotonic_now() - start, milliseconds(1500));
  EXPECT_EQ(now_rfc3339(env), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(env.slept(), milliseconds(1500));
  EXPECT_FALSE(env.get_env("HOME"));
  // A variable set to the empty string is present: the lookup gives an empty text, where the unset
  // one above gave no value.
  env.set_env("HOME", "");
  EXPECT_EQ(env.get_env("HOME"), "");
  std::uint8_t bytes[3];
  // The fake's bytes are predictable, the third one being 2, so code that draws random names can
  // be tested for exact results.
  env.random_bytes(bytes);
  EXPECT_EQ(bytes[2], 2);
}

TEST(HashingTest, PrefixedHashIdIgnoresTheRunId) {
  const Json a = {{"kind", "rollout"}, {"run_id", "one"}};
  const Json b = {{"kind", "rollout"}, {"run_id", "two"}};
  EXPECT_EQ(prefixed_hash_id("effect", a), prefixed_hash_id("effect", b));
  // The id is the prefix, an underscore and the first 16 hex digits of the value's hash, so ids
  // agree whenever the value hashes do.
  EXPECT_EQ(prefixed_hash_id("effect", a), "effect_" + stable_value_hash(a).substr(0, 16));
}

using FilesTest = test_support::TempDirTest;

TEST_F(FilesTest, AtomicWriteReplacesWholeFilesAndLeavesNoTemporary) {
  const fs::path file = dir_ / "nested" / "doc.json";
  // The directory "nested" does not exist yet, so this first write also has to make it.
  ASSERT_TRUE(write_file_atomic(file, "first"));
  ASSERT_TRUE(write_file_atomic(file, "second", 0600));
  EXPECT_EQ(*read_file(file), "second");
  // One entry in the directory means the temporary was renamed over the target or removed, not
  // left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
            1);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. The mode is that of the second write, so
  // replacing a file takes the new mode and does not keep the old one.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A file written beneath an open directory from pieces holds them in order whatever their sizes
// (small ones gathered, large ones written as they come, across the gathering bound), and a
// produce that fails leaves the old file whole and no temporary behind.
TEST_F(FilesTest, ChunkedWriteBeneathADirectoryHoldsItsPiecesOrLeavesTheOldFile) {
  fs::create_directories(dir_ / "ws");
  // The directory already exists, so false is enough; a later test passes true to have a missing
  // one made.
  auto ws = open_directory_beneath(dir_, "ws", false, dir_ / "ws");
  ASSERT_TRUE(ws) << ws.error().to_string();
  const std::size_t bound = kChunkedWriteBytes;
  struct Case {
    const char* name;
    // The sizes sit on the edges of the gathering: 3000 pieces of 50 bytes are 150,000 in all, and
    // bound - 1 followed by 1 fills it exactly before a piece more than twice as large arrives.
    // The empty piece after that must add nothing and upset nothing.
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"nothing", {}},
      {"one small piece", {3}},
      {"many small pieces past the bound", std::vector<std::size_t>(3000, 50)},
      {"a piece of the bound between small ones", {7, bound, 9}},
      {"small ones filling the bound, then a large one", {bound - 1, 1, 2 * bound + 5, 0, 4}},
  };
  // Each piece is one repeated letter and the next piece takes the next letter, z going back to a.
  // Pieces swapped or dropped therefore change the text and not only its length. The letter
  // carries on from case to case.
  char next = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pieces are handed over as views, so this vector must outlive the write call that reads
    // them.
    std::vector<std::string> pieces;
    std::string whole;
    for (std::size_t size : c.sizes) {
      pieces.emplace_back(size, next);
      next = next == 'z' ? 'a' : static_cast<char>(next + 1);
      whole += pieces.back();
    }
    ASSERT_TRUE(write_file_atomic_chunks_at(
        ws->get(), "doc.json",
        [&](const std::function<void(std::string_view)>& put) -> Result<void> {
          for (const std::string& piece : pieces) put(piece);
          return {};
        },
        dir_ / "ws/doc.json"));
    EXPECT_EQ(*read_file(dir_ / "ws/doc.json"), whole);
  }
  // This is the last case's text, 3 * bound + 9 bytes, so a file cut short or partly overwritten
  // would show.
  const std::string before = *read_file(dir_ / "ws/doc.json");
  auto failed = write_file_atomic_chunks_at(
      ws->get(), "doc.json",
      [&](const std::function<void(std::string_view)>& put) -> Result<void> {
        // More than the gathering bound is handed over before the error, so the failure has to
        // undo a write with data behind it and not just an empty one.
        put(std::string(2 * bound, 'x'));
        return fail(OptimizerError::io(dir_ / "ws/doc.json", std::make_error_code(std::errc::io_error)));
      },
      dir_ / "ws/doc.json");
  EXPECT_FALSE(failed);
  EXPECT_EQ(*read_file(dir_ / "ws/doc.json"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "ws"), fs::directory_iterator()), 1);
}

// The directory is made only when the write finds it missing: whatever stands in the parent's
// place, the outcome is the one making it first gave.
TEST_F(FilesTest, AtomicWriteMakesTheParentOnlyWhenItIsMissing) {
  struct Case {
    const char* name;
    fs::path file;
    // Sets the scene for one case and is run right before that case's write, so later scenes do
    // not exist yet when earlier cases run.
    std::function<void()> before;
    bool written;
  };
  const fs::path plain = dir_ / "plain.txt";
  const Case cases[] = {
      {"missing two levels", dir_ / "m" / "n" / "doc.json", [] {}, true},
      {"present", dir_ / "p" / "doc.json", [&] { fs::create_directories(dir_ / "p"); }, true},
      {"removed after a first write", dir_ / "r" / "doc.json",
       [&] {
         // An ASSERT inside a lambda leaves only the lambda, not the test. This case writes first
         // and then removes the directory, which would catch code that remembers having made it
         // and skips making it again.
         ASSERT_TRUE(write_file_atomic(dir_ / "r" / "doc.json", "old"));
         fs::remove_all(dir_ / "r");
       },
       true},
      {"a file in its place", plain / "doc.json",
       [&] { ASSERT_TRUE(write_file_atomic(plain, "plain")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto written = write_file_atomic(c.file, "new");
    // When the parent path is a regular file, no directory can be made there, so that write must
    // fail and the file in the way must keep its text.
    if (c.written) {
      ASSERT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(*read_file(c.file), "new");
      EXPECT_EQ(std::distance(fs::directory_iterator(c.file.parent_path()),
                              fs::directory_iterator()),
                1);
    } else {
      ASSERT_FALSE(written);
      const auto* io = written.error().get_if<OptimizerError::Io>();
      ASSERT_NE(io, nullptr) << written.error().to_string();
      // The path in the error shows which step failed: the parent for the directory, some other
      // name if opening the temporary had been reported instead.
      EXPECT_EQ(io->path, c.file.parent_path()) << "the directory's error, not the temporary's";
      EXPECT_EQ(*read_file(plain), "plain");
    }
  }
}

TEST_F(FilesTest, DeferredSyncsStillWriteWholeFilesAtOnce) {
  const fs::path kept = dir_ / "a" / "kept.json";
  const fs::path removed = dir_ / "b" / "removed.json";
  DeferredFileSyncs syncs;
  ASSERT_TRUE(syncs.active());
  {
    // Opened while the outer scope is live, so it does not become active. Its end must also leave
    // the outer scope working, which the writes and the sync that follow rely on.
    DeferredFileSyncs inner;
    EXPECT_FALSE(inner.active()) << "scopes do not nest";
  }
  ASSERT_TRUE(write_file_atomic(kept, "one"));
  // The second write replaces the file the first one left pending, so the sync must deal with a
  // name that was queued and then renamed over.
  ASSERT_TRUE(write_file_atomic(kept, "two"));
  ASSERT_TRUE(write_file_atomic(removed, "gone"));
  // Written, renamed and readable before any sync, so a killed process loses nothing.
  EXPECT_EQ(*read_file(kept), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(kept.parent_path()), fs::directory_iterator()),
            1);
  fs::remove(removed);
  auto synced = syncs.sync();
  EXPECT_TRUE(synced) << synced.error().to_string();  // a file gone since is not an error
  // A successful sync empties the scope, so a repeat succeeds with no work to do.
  EXPECT_TRUE(syncs.sync()) << "nothing left to sync";
}

TEST_F(FilesTest, DeferredSyncsHoldWhatIsWrittenBeneathAnOpenDirectory) {
  fs::create_directories(dir_ / "ws" / "state");
  // The writes below go through this open descriptor instead of looking the directory up by path,
  // which is a separate way into the pending syncs.
  auto state = open_directory_beneath(dir_, "ws/state", false, dir_ / "ws" / "state");
  ASSERT_TRUE(state) << state.error().to_string();
  DeferredFileSyncs syncs;
  ASSERT_TRUE(syncs.active());
  ASSERT_TRUE(write_file_atomic_at(state->get(), "a.json", "one", dir_ / "ws/state/a.json"));
  ASSERT_TRUE(write_file_atomic_at(state->get(), "a.json", "two", dir_ / "ws/state/a.json"));
  ASSERT_TRUE(write_file_atomic_at(state->get(), "b.json", "three", dir_ / "ws/state/b.json"));
  // Whole and in place before the sync; a name replaced since is not an error at the sync.
  EXPECT_EQ(*read_file(dir_ / "ws/state/a.json"), "two");
  // Three writes to two names leave exactly two entries, so no temporary is left for the sync to
  // clean up.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "ws/state"), fs::directory_iterator()),
            2);
  fs::remove(dir_ / "ws/state/b.json");
  auto synced = syncs.sync();
  EXPECT_TRUE(synced) << synced.error().to_string();
  EXPECT_TRUE(syncs.sync()) << "nothing left to sync";
}

// The sync of what is still there goes on past what was removed since: a named file, or one
// held open.
TEST_F(FilesTest, DeferredSyncsReachTheFilesystemThroughWhatIsLeft) {
  fs::create_directories(dir_ / "ws" / "state");
  auto state = open_directory_beneath(dir_, "ws/state", false, dir_ / "ws" / "state");
  ASSERT_TRUE(state) << state.error().to_string();
  // In the first pass only "gone" disappears before the sync and kept/b.json is left. In the
  // second both named files are gone, and only c.json, written through the open directory,
  // remains.
  for (const bool named_left : {true, false}) {
    SCOPED_TRACE(named_left ? "a named file left" : "only held files left");
    // Declared inside the loop so that it closes at the end of each pass; a scope still open from
    // the first pass would leave the second one inactive.
    DeferredFileSyncs syncs;
    ASSERT_TRUE(syncs.active());
    ASSERT_TRUE(write_file_atomic(dir_ / "gone" / "a.json", "one"));
    ASSERT_TRUE(write_file_atomic(dir_ / "kept" / "b.json", "two"));
    ASSERT_TRUE(write_file_atomic_at(state->get(), "c.json", "three", dir_ / "ws/state/c.json"));
    fs::remove_all(dir_ / "gone");
    if (!named_left) fs::remove_all(dir_ / "kept");
    auto synced = syncs.sync();
    EXPECT_TRUE(synced) << synced.error().to_string();
    EXPECT_TRUE(syncs.sync()) << "nothing left to sync";
  }
}

// The syncs `sync` makes, sorted: each one's kind and path.
std::vector<std::string> noted_syncs(const std::function<void()>& run) {
  {
    // The lock is let go before run is called. note_sync takes the same mutex, which is not
    // recursive, so holding it across the run would deadlock on the first sync.
    std::lock_guard lock(g_syncs_mutex);
    g_syncs.clear();
  }
  g_note_syncs = true;
  run();
  g_note_syncs = false;
  std::lock_guard lock(g_syncs_mutex);
  std::vector<std::string> syncs = g_syncs;
  // Syncs made in parallel may be noted in any order, so callers compare sorted lists and sort
  // their own expectation too. A test that cares about order has to read g_syncs itself.
  std::sort(syncs.begin(), syncs.end());
  return syncs;
}

// A step's sync makes durable exactly what it wrote: each file's data once however often it
// was written, each directory that got a new name once (a file appended to where it already
// was gives its directory none), and never a whole filesystem.
TEST_F(FilesTest, DeferredSyncsSyncEachFileAndEachNewNamedDirectoryOnce) {
  // The kernel reports resolved paths for open descriptors, so the expected paths are made
  // canonical first. A symlink in the temporary directory's path would otherwise make equal files
  // compare unequal.
  const fs::path docs = fs::canonical(dir_) / "docs";
  const fs::path feeds = fs::canonical(dir_) / "feeds";
  const fs::path logs = fs::canonical(dir_) / "logs";
  fs::create_directories(docs / "state");
  fs::create_directories(logs);
  fs::create_directories(feeds);
  // These files are made before noting starts and outside the scope, so their own syncs are not
  // counted and the scope meets them as files already there.
  ASSERT_TRUE(append_synced(feeds / "old.jsonl", "a\n"));
  ASSERT_TRUE(write_file_atomic(logs / "kept-wal", "frames"));
  ASSERT_TRUE(write_file_atomic(logs / "made-wal", "frames"));
  auto state = open_directory_beneath(docs, "state", false, docs / "state");
  ASSERT_TRUE(state) << state.error().to_string();
  const auto syncs = noted_syncs([&] {
    DeferredFileSyncs scope;
    ASSERT_TRUE(scope.active());
    ASSERT_TRUE(write_file_atomic(docs / "one.json", "1"));
    ASSERT_TRUE(write_file_atomic(docs / "one.json", "2"));
    ASSERT_TRUE(write_file_atomic(docs / "two.json", "3"));
    ASSERT_TRUE(write_file_atomic_at(state->get(), "held.json", "4", docs / "state/held.json"));
    // Written twice through the held directory: only the file that ends up under the name may be
    // synced, and its noted path is the same as if it had been written by path.
    ASSERT_TRUE(write_file_atomic_at(state->get(), "held.json", "5", docs / "state/held.json"));
    ASSERT_TRUE(append_synced(feeds / "old.jsonl", "b\n"));
    ASSERT_TRUE(append_synced(feeds / "old.jsonl", "c\n"));
    ASSERT_TRUE(append_synced(feeds / "new.jsonl", "d\n"));
    // Directories the writes make are new names in their parents.
    ASSERT_TRUE(write_file_atomic(docs / "made" / "deep" / "x.json", "6"));
    auto fresh = open_directory_beneath(docs, "fresh", true, docs / "fresh");
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    ASSERT_TRUE(write_file_atomic_at(fresh->get(), "y.json", "7", docs / "fresh/y.json"));
    const std::vector<fs::path> also{logs / "kept-wal", feeds / "old.jsonl"};
    const std::vector<fs::path> named{logs / "made-wal"};
    // Files the scope did not write can be added to its sync. feeds/old.jsonl is both pending from
    // the appends and in the first list, yet it may be synced only once.
    auto synced = scope.sync(also, named);
    ASSERT_TRUE(synced) << synced.error().to_string();
  });
  // Nine files and seven directories. Writing made/deep/x.json accounts for three of the
  // directories: docs gains "made", made gains "deep", and deep gains the file. The feeds
  // directory is here because of new.jsonl, not because of the appends to old.jsonl.
  std::vector<std::string> want{
      "fdatasync " + (docs / "one.json").string(),
      "fdatasync " + (docs / "state/held.json").string(),
      "fdatasync " + (docs / "two.json").string(),
      "fdatasync " + (docs / "made/deep/x.json").string(),
      "fdatasync " + (docs / "fresh/y.json").string(),
      "fsync " + (docs / "made").string(),
      "fsync " + (docs / "made/deep").string(),
      "fsync " + (docs / "fresh").string(),
      "fdatasync " + (feeds / "new.jsonl").string(),
      "fdatasync " + (feeds / "old.jsonl").string(),
      "fdatasync " + (logs / "kept-wal").string(),
      "fdatasync " + (logs / "made-wal").string(),
      "fsync " + docs.string(),
      "fsync " + (docs / "state").string(),
      "fsync " + feeds.string(),
      "fsync " + logs.string(),
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(syncs, want);
}

// On a busy disk the step's files are synced several at once, on an idle one one after another;
// either way each file once, every file before any directory, and a failed sync leaves no other
// file unsynced, fails the sync with the first failed file in order, and syncs no directory (no
// name made durable before what it names).
TEST_F(FilesTest, DeferredSyncsOfABusyDiskStillSyncEachFileOnceAndReportTheFirstFailure) {
  const fs::path root = fs::canonical(dir_);
  const struct {
    const char* name;
    // Only the added wait separates the cases; 3000 microseconds per sync is meant to be long
    // enough to count as busy.
    int delay_us;
    const char* failing;
  } cases[] = {
      {"idle disk", 0, ""},
      {"busy disk", 3000, ""},
      {"busy disk, two files failing", 3000, "bad-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own new directory named after it, so root gains a name every time and its
    // sync is expected along with that of docs.
    const fs::path docs = root / c.name;
    std::vector<fs::path> files;
    // Counting from 10 keeps every number at two digits, f10 to f21, so the order by name is the
    // order by number.
    for (int i = 0; i < 12; ++i) files.push_back(docs / ("f" + std::to_string(10 + i) + ".json"));
    if (*c.failing != '\0') {
      // Queued with bad-2 before bad-1 while the error must name bad-1, so the first failure is
      // judged by path order and not by the order of the writes or of the failures.
      files.push_back(docs / "bad-2.json");
      files.push_back(docs / "bad-1.json");
    }
    Result<void> synced;
    {
      std::lock_guard lock(g_syncs_mutex);
      g_syncs.clear();
      g_failing_name = c.failing;
    }
    g_sync_delay_us = c.delay_us;
    {
      DeferredFileSyncs scope;
      ASSERT_TRUE(scope.active());
      for (const fs::path& file : files) ASSERT_TRUE(write_file_atomic(file, "x"));
      // Noting starts after the writes and covers the sync alone. noted_syncs is not used here
      // because it sorts, and this test needs the order in which the calls were made.
      g_note_syncs = true;
      synced = scope.sync();
      g_note_syncs = false;
    }
    // Put back before the assertions below, since a failed ASSERT leaves the test at once and
    // would slow later tests that note syncs.
    g_sync_delay_us = 0;
    std::vector<std::string> made;
    {
      std::lock_guard lock(g_syncs_mutex);
      made = g_syncs;
      g_failing_name.clear();
    }
    // The space after the word matters little for "fdatasync", which starts differently, but it
    // ties the match to the whole call name. With no directory synced this is the end, so the
    // check below holds trivially and every entry counts as a file.
    const auto first_directory = std::find_if(made.begin(), made.end(), [](const std::string& s) {
      return s.starts_with("fsync ");
    });
    EXPECT_TRUE(std::all_of(first_directory, made.end(),
                            [](const std::string& s) { return s.starts_with("fsync "); }))
        << "a directory synced before a file";
    std::vector<std::string> data(made.begin(), first_directory);
    std::sort(data.begin(), data.end());
    std::vector<std::string> want;
    for (const fs::path& file : files) want.push_back("fdatasync " + file.string());
    std::sort(want.begin(), want.end());
    // Holds in the failing case too: all 14 files appear, the two bad ones included, as each
    // attempt is noted before it fails.
    EXPECT_EQ(data, want);
    if (*c.failing == '\0') {
      ASSERT_TRUE(synced) << synced.error().to_string();
      std::vector<std::string> directories(first_directory, made.end());
      std::sort(directories.begin(), directories.end());
      EXPECT_EQ(directories,
                (std::vector<std::string>{"fsync " + root.string(), "fsync " + docs.string()}));
    } else {
      ASSERT_FALSE(synced);
      const auto* io = synced.error().get_if<OptimizerError::Io>();
      ASSERT_NE(io, nullptr) << synced.error().to_string();
      EXPECT_EQ(io->path, docs / "bad-1.json");
      // With the files already matched, nothing may follow them once one has failed.
      EXPECT_EQ(first_directory, made.end()) << "no directory synced after a failed file";
    }
  }
}

// Files a thread beside the steps wrote under its own scope are synced by the step's sync that
// takes them, once with the step's own, and not by the thread.
TEST_F(FilesTest, PendingSyncsOfAnotherThreadJoinTheStepsSync) {
  const fs::path root = fs::canonical(dir_);
  fs::create_directories(root / "ws");
  DeferredFileSyncs::Pending pending;
  const auto on_thread = noted_syncs([&] {
    // The scope belongs to the thread that opens it. The join comes before noting ends, so all the
    // thread does is covered, and it makes pending fit to read here afterwards.
    std::thread([&] {
      DeferredFileSyncs scope;
      ASSERT_TRUE(write_file_atomic(root / "ws" / "round.json", "r"));
      ASSERT_TRUE(write_file_atomic(root / "shared.json", "t"));
      // Taking the pending work out leaves the thread's scope with nothing to do when it closes,
      // which is why no sync at all is expected from the thread.
      pending = scope.take_pending();
    }).join();
  });
  EXPECT_EQ(on_thread, std::vector<std::string>{});
  ASSERT_FALSE(pending.empty());
  const auto in_step = noted_syncs([&] {
    DeferredFileSyncs step;
    // The same name the thread wrote, so two pending entries for shared.json have to be merged
    // into one sync.
    ASSERT_TRUE(write_file_atomic(root / "shared.json", "s"));
    ASSERT_TRUE(DeferredFileSyncs::sync_with_this_thread(std::move(pending)));
    ASSERT_TRUE(step.sync());
  });
  std::vector<std::string> want{
      "fdatasync " + (root / "shared.json").string(),
      "fdatasync " + (root / "ws" / "round.json").string(),
      "fsync " + root.string(),
      "fsync " + (root / "ws").string(),
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(in_step, want);
  // With no scope open, what is handed over is synced at once.
  DeferredFileSyncs::Pending alone;
  std::thread([&] {
    DeferredFileSyncs scope;
    ASSERT_TRUE(write_file_atomic(root / "ws" / "late.json", "l"));
    alone = scope.take_pending();
  }).join();
  const auto at_once = noted_syncs(
      [&] { ASSERT_TRUE(DeferredFileSyncs::sync_with_this_thread(std::move(alone))); });
  // The "ws" directory was there before the write, so only ws itself gained a name and root is not
  // synced this time.
  want = {"fdatasync " + (root / "ws" / "late.json").string(), "fsync " + (root / "ws").string()};
  EXPECT_EQ(at_once, want);
}

TEST_F(FilesTest, AppendReadAndRefusals) {
  const fs::path file = dir_ / "feed.jsonl";
  ASSERT_TRUE(append_synced(file, "a\n"));
  ASSERT_TRUE(append_synced(file, "b\n"));
  EXPECT_EQ(*read_file(file), "a\nb\n");
  // The file holds 4 bytes, so a limit of 3 is refused with an error instead of returning a
  // shortened text.
  auto too_big = read_file(file, 3);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().is<OptimizerError::Io>());

  auto missing = read_file(dir_ / "absent");
  ASSERT_FALSE(missing);
  // A missing file can be told apart from other I/O errors, so callers can treat absence as an
  // ordinary case.
  EXPECT_TRUE(is_not_found(missing.error()));

  fs::create_symlink(file, dir_ / "link");
  // The link leads to a readable regular file, so the refusal is about the link itself and not its
  // target.
  EXPECT_FALSE(open_file(dir_ / "link", OpenMode::Read));
  EXPECT_FALSE(ensure_private_directory(dir_ / "link"));
  ASSERT_TRUE(ensure_private_directory(dir_ / "private"));
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "private").c_str(), &info), 0);
  // The directory must end up open to its owner alone, with no bits left for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tavro_optimizer_platform
