#include "tavro_optimizer_platform/base/files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tavro_optimizer_platform {

namespace {

int open_flags(OpenMode how) {
  switch (how) {
    case OpenMode::Read: return O_RDONLY;
    case OpenMode::Append: return O_WRONLY | O_APPEND | O_CREAT;
    case OpenMode::ReadWrite: return O_RDWR | O_CREAT;
    case OpenMode::CreateNew: return O_WRONLY | O_CREAT | O_EXCL;
    case OpenMode::Truncate: return O_WRONLY | O_CREAT | O_TRUNC;
  }
  return O_RDONLY;
}

Result<void> sync_directory_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_io(dir));
  UniqueFd owned(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return fail(errno_io(dir));
  return {};
}

// The watches of `count_written_bytes`. The count of watches is read without the lock, so a
// process that watches nothing pays no lookup for its writes.
struct WatchRegistry {
  std::mutex mutex;
  std::vector<WrittenBytesWatch*> watches;
  std::atomic<std::size_t> count{0};
};

WatchRegistry& watch_registry() {
  static WatchRegistry registry;
  return registry;
}

bool watching() { return watch_registry().count.load(std::memory_order_acquire) != 0; }

std::string watch_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::string key = absolute.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// The length of the regular file `name` of `dir_fd` (AT_FDCWD: a path), without following a
// link; 0 for anything else or nothing.
std::int64_t regular_length_at(int dir_fd, const char* name) {
  struct stat info {};
  if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
    return 0;
  return static_cast<std::int64_t>(info.st_size);
}

std::int64_t fd_length(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> open_file(const std::filesystem::path& path, OpenMode how, mode_t mode,
                           FinalLink link) {
  const int flags = open_flags(how) | O_CLOEXEC | (link == FinalLink::Refuse ? O_NOFOLLOW : 0);
  for (;;) {
    int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(errno_io(path));
  }
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_io(path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> sync_fd(int fd, const std::filesystem::path& path) {
  if (::fsync(fd) != 0) return fail(errno_io(path));
  return {};
}

Result<void> sync_fd_data(int fd, const std::filesystem::path& path) {
  if (::fdatasync(fd) != 0) return fail(errno_io(path));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                              FinalLink link) {
  UniqueFd fd = TAVRO_TRY(open_file(path, OpenMode::Read, 0, link));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errno_io(path));
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return fail(errno_io(path, EFBIG));
  return read_to_end(fd.get(), path, max_bytes, static_cast<std::size_t>(info.st_size));
}

Result<std::string> read_to_end(int fd, const std::filesystem::path& path,
                                std::uint64_t max_bytes, std::size_t expected_size) {
  std::string out;
  out.reserve(expected_size);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_io(path));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(errno_io(path, EFBIG));
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return read_file(path, std::numeric_limits<std::uint64_t>::max());
}

Result<std::string> read_file(const std::filesystem::path& path, FinalLink link) {
  return read_file(path, std::numeric_limits<std::uint64_t>::max(), link);
}

namespace {
thread_local DeferredFileSyncs* deferred_syncs = nullptr;
}  // namespace

DeferredFileSyncs::DeferredFileSyncs() {
  if (deferred_syncs != nullptr) return;
  deferred_syncs = this;
  active_ = true;
}

DeferredFileSyncs::~DeferredFileSyncs() {
  if (active_) deferred_syncs = nullptr;
}

namespace {

// A directory of the sync, held open and known by its inode, so that one reached by two names
// (a path and a descriptor held since its write) is synced once.
struct SyncedDirectory {
  UniqueFd fd;
  std::filesystem::path display;
  dev_t device = 0;
  ino_t inode = 0;
};

// Adds the directory `fd` shows (`display` in errors) unless it is there already.
Result<void> add_directory(std::vector<SyncedDirectory>& directories, UniqueFd fd,
                           const std::filesystem::path& display) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errno_io(display));
  for (const SyncedDirectory& directory : directories)
    if (directory.device == info.st_dev && directory.inode == info.st_ino) return {};
  directories.push_back({std::move(fd), display, info.st_dev, info.st_ino});
  return {};
}

// A descriptor to sync, with the name its failure reports.
struct SyncTarget {
  int fd = -1;
  const std::filesystem::path* display = nullptr;
};

// Threads that make syncs beside a thread that has several to make, started on first use and
// kept for the process (threads started for each group of syncs cost more CPU than the syncs
// they share; docs/performance.md). A caller hands out tickets
// to its work, does the work itself as well, and takes back the tickets no helper took, so that
// its syncs never wait on a helper busy elsewhere, or on one that does not exist (one that could
// not be started, or the process is a fork's child, which has none of its parent's threads).
class SyncHelpers {
 public:
  static constexpr std::size_t kThreads = 7;

  // The process's helpers; a fork's child starts with none of its own.
  static SyncHelpers& get() {
    static const bool registered = [] {
      // The parent's helpers stay reachable from the child, which never uses them.
      ::pthread_atfork(nullptr, nullptr, [] { abandoned.store(current.exchange(nullptr)); });
      return true;
    }();
    (void)registered;
    SyncHelpers* helpers = current.load(std::memory_order_acquire);
    if (helpers != nullptr) return *helpers;
    // Never freed: its threads serve until the process ends.
    auto* made = new SyncHelpers();
    if (current.compare_exchange_strong(helpers, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *helpers;
  }

  // Runs `work` on this thread and on up to `count` helpers at once; returns when every run of
  // it has ended. `work` must end by itself once its share of work is gone.
  void run(std::size_t count, const std::function<void()>& work) {
    count = std::min(count, kThreads);
    Batch batch;
    batch.work = &work;
    {
      std::lock_guard lock(mutex_);
      start_threads(count);
      for (std::size_t i = 0; i < count; ++i) tickets_.push_back(&batch);
    }
    for (std::size_t i = 0; i < count; ++i) ready_.notify_one();
    work();
    std::unique_lock lock(mutex_);
    std::erase(tickets_, &batch);
    batch.ended.wait(lock, [&] { return batch.running == 0; });
  }

 private:
  struct Batch {
    const std::function<void()>* work = nullptr;
    std::size_t running = 0;  // helpers inside `work`, under the helpers' mutex
    std::condition_variable ended;
  };

  // Under `mutex_`.
  void start_threads(std::size_t wanted) {
    while (started_ < wanted) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        return;
      }
      ++started_;
    }
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !tickets_.empty(); });
      Batch* batch = tickets_.front();
      tickets_.pop_front();
      ++batch->running;
      lock.unlock();
      (*batch->work)();
      lock.lock();
      if (--batch->running == 0) batch->ended.notify_all();
    }
  }

  static inline std::atomic<SyncHelpers*> current{nullptr};
  static inline std::atomic<SyncHelpers*> abandoned{nullptr};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Batch*> tickets_;
  std::size_t started_ = 0;
};

// Syncs every target (`data_only`: `fdatasync`, else `fsync`), one after another while that
// is quick, the rest several at once once the syncs so far have taken `kAloneFor`: each sync
// waits on the journal's commit and the disk's flush, which the syncs in flight together share,
// so that on a disk other writers keep busy a group of files costs about one sync's wait
// instead of one each. On an idle disk a step's syncs are quick and go one after another,
// where helpers would cost more CPU than they save (the threshold's figures are in
// docs/performance.md). Every target is synced, whatever fails; the result is the failure of
// the first in order (EINVAL, a descriptor that cannot be synced, is none).
constexpr std::chrono::microseconds kAloneFor{5000};

Result<void> sync_together(std::span<const SyncTarget> targets, bool data_only) {
  std::vector<int> failures(targets.size(), 0);
  std::atomic<std::size_t> next{0};
  auto sync_one = [&](std::size_t i) {
    const int rc = data_only ? ::fdatasync(targets[i].fd) : ::fsync(targets[i].fd);
    if (rc != 0 && errno != EINVAL) failures[i] = errno;
  };
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t i = next.fetch_add(1); i < targets.size(); i = next.fetch_add(1)) {
    sync_one(i);
    const std::size_t left = targets.size() - std::min(targets.size(), i + 1);
    if (left > 1 && std::chrono::steady_clock::now() - began >= kAloneFor) {
      const std::function<void()> work = [&] {
        for (std::size_t j = next.fetch_add(1); j < targets.size(); j = next.fetch_add(1))
          sync_one(j);
      };
      SyncHelpers::get().run(left - 1, work);
      break;
    }
  }
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (failures[i] != 0) return fail(errno_io(*targets[i].display, failures[i]));
  return {};
}

}  // namespace

Result<void> DeferredFileSyncs::sync(std::span<const std::filesystem::path> also,
                                     std::span<const std::filesystem::path> also_named) {
  std::vector<NotedFile> targets = std::exchange(files_, {});
  for (const auto& path : also) targets.push_back({path, false});
  for (const auto& path : also_named) targets.push_back({path, true});
  std::sort(targets.begin(), targets.end(), [](const NotedFile& a, const NotedFile& b) {
    return a.path < b.path;
  });
  // One entry a path, new-named when any of its notes was.
  std::vector<NotedFile> files;
  for (auto& target : targets) {
    if (!files.empty() && files.back().path == target.path)
      files.back().new_name = files.back().new_name || target.new_name;
    else
      files.push_back(std::move(target));
  }
  std::vector<KeptFile> kept = std::exchange(kept_, {});
  // Each file's data (and the length and blocks reading it back needs, not its times), then
  // each directory that got a new name once, so that no name is made durable before what it
  // names. A file replaced or removed since is no longer this scope's to vouch for; its
  // directory still is.
  std::vector<SyncedDirectory> directories;
  struct Opened {
    UniqueFd fd;
    const std::filesystem::path* display;
  };
  std::vector<Opened> opened;
  // Every file's writing is started before the first sync waits, so that the syncs, made
  // together, find their pages on the way and their blocks in the journal's same commit. Only
  // a hint: it makes nothing durable, and a failure leaves the writing to the sync. In runs of
  // a bounded count of descriptors; every file's sync ends before the first directory's.
  std::vector<SyncTarget> syncs;
  auto sync_opened = [&]() -> Result<void> {
    if (opened.size() > 1)
      for (const Opened& file : opened)
        (void)::sync_file_range(file.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    syncs.clear();
    for (const Opened& file : opened) syncs.push_back({file.fd.get(), file.display});
    TAVRO_TRY_VOID(sync_together(syncs, /*data_only=*/true));
    opened.clear();
    return {};
  };
  for (const NotedFile& file : files) {
    if (opened.size() >= kMaxKeptFiles) TAVRO_TRY_VOID(sync_opened());
    if (file.new_name) {
      auto directory = file.path.parent_path();
      if (directory.empty()) directory = ".";
      const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 && errno != ENOENT) return fail(errno_io(directory));
      if (fd >= 0) TAVRO_TRY_VOID(add_directory(directories, UniqueFd(fd), directory));
    }
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return fail(errno_io(file.path));
    }
    UniqueFd owned(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(errno_io(file.path));
    // A directory named for its own sake (its entries changed) is one of the directories.
    if (S_ISDIR(info.st_mode)) {
      TAVRO_TRY_VOID(add_directory(directories, std::move(owned), file.path));
      continue;
    }
    opened.push_back({std::move(owned), &file.path});
  }
  // The files written beneath an open directory, each with that directory, as they were
  // written (not found again by name: a name there may be another party's by now).
  for (KeptFile& file : kept) {
    if (opened.size() >= kMaxKeptFiles) TAVRO_TRY_VOID(sync_opened());
    if (file.directory) {
      TAVRO_TRY_VOID(add_directory(directories, std::move(file.fd), file.display));
      continue;
    }
    opened.push_back({std::move(file.fd), &file.display});
  }
  TAVRO_TRY_VOID(sync_opened());
  syncs.clear();
  for (const SyncedDirectory& directory : directories)
    syncs.push_back({directory.fd.get(), &directory.display});
  return sync_together(syncs, /*data_only=*/false);
}

void DeferredFileSyncs::note_file(const std::filesystem::path& path, bool new_name) {
  // Compared as texts, not component by component: a step writes many files and each is
  // compared with every one before it. Two spellings of one name are both kept; the sync's own
  // sort takes them as one.
  const std::string& text = path.native();
  for (NotedFile& file : files_) {
    if (file.path.native() != text) continue;
    file.new_name = file.new_name || new_name;
    return;
  }
  files_.push_back({path, new_name});
}

DeferredFileSyncs::Pending DeferredFileSyncs::take_pending() {
  Pending pending;
  pending.files_ = std::exchange(files_, {});
  pending.kept_ = std::exchange(kept_, {});
  return pending;
}

Result<void> DeferredFileSyncs::sync_with_this_thread(Pending pending) {
  DeferredFileSyncs* open = deferred_syncs;
  std::optional<DeferredFileSyncs> own;
  if (open == nullptr) open = &own.emplace();
  for (NotedFile& file : pending.files_) open->note_file(file.path, file.new_name);
  for (KeptFile& file : pending.kept_) open->kept_.push_back(std::move(file));
  if (own) return own->sync();
  return {};
}

Result<void> DeferredFileSyncs::keep_directory(int dir_fd, const std::filesystem::path& display,
                                               struct stat& info) {
  if (::fstat(dir_fd, &info) != 0) return fail(errno_io(display));
  const bool directory_kept =
      std::any_of(kept_.begin(), kept_.end(), [&](const KeptFile& kept) {
        return kept.directory && kept.device == info.st_dev && kept.inode == info.st_ino;
      });
  if (directory_kept) return {};
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(errno_io(display));
  kept_.push_back({UniqueFd(copy), display, true, info.st_dev, info.st_ino});
  return {};
}

Result<void> DeferredFileSyncs::keep_open(UniqueFd file, int dir_fd,
                                          const std::filesystem::path& display) {
  struct stat info {};
  TAVRO_TRY_VOID(keep_directory(dir_fd, display.parent_path(), info));
  // A name written again in the scope: only what it names now is the scope's to make durable.
  for (KeptFile& kept : kept_) {
    if (kept.directory || kept.device != info.st_dev || kept.inode != info.st_ino ||
        kept.display.native() != display.native())
      continue;
    kept.fd = std::move(file);
    return {};
  }
  kept_.push_back({std::move(file), display, false, info.st_dev, info.st_ino});
  return {};
}

namespace files_detail {

Result<void> replace_file_atomic(
    const std::filesystem::path& path, mode_t mode,
    const std::function<Result<void>(int, const std::filesystem::path&)>& write) {
  DeferredFileSyncs* deferred = deferred_syncs;
  // Unique per process and call, so concurrent writers of one path never share a temporary.
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path temp = path;
  temp += fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));
  std::int64_t growth = 0;
  {
    // Most writes go to a directory that is there already: it is made only when the
    // temporary's name shows it is not, and then the open's error is the one it gives after.
    auto opened = open_file(temp, OpenMode::CreateNew, mode);
    if (!opened && path.has_parent_path()) {
      const auto* io = opened.error().get_if<OptimizerError::Io>();
      if (io != nullptr && (io->source == std::errc::no_such_file_or_directory ||
                            io->source == std::errc::not_a_directory)) {
        TAVRO_TRY_VOID(make_directories(path.parent_path()));
        opened = open_file(temp, OpenMode::CreateNew, mode);
      }
    }
    UniqueFd fd = TAVRO_TRY(std::move(opened));
    auto written = write(fd.get(), temp);
    if (written && deferred == nullptr) written = sync_fd(fd.get(), temp);
    if (!written) {
      ::unlink(temp.c_str());
      return written;
    }
    if (watching()) growth = fd_length(fd.get()) - regular_length_at(AT_FDCWD, path.c_str());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(errno_io(path, error));
  }
  count_written_bytes(path, growth);
  if (deferred != nullptr) {
    deferred->note_file(path, true);
    return {};
  }
  return sync_directory_of(path);
}

}  // namespace files_detail

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode) {
  return files_detail::replace_file_atomic(path, mode, [&](int fd, const std::filesystem::path& temp) {
    return write_all(fd, bytes, temp);
  });
}

Result<void> write_file_atomic_chunks(
    const std::filesystem::path& path,
    const std::function<Result<void>(const std::function<void(std::string_view)>&)>& produce,
    mode_t mode) {
  return files_detail::replace_file_atomic(path, mode, [&](int fd, const std::filesystem::path& temp) {
    Result<void> written;
    Result<void> produced = produce([&](std::string_view piece) {
      if (written) written = write_all(fd, piece, temp);
    });
    if (!written) return written;
    return produced;
  });
}

Result<bool> publish_new_file(const std::filesystem::path& temp,
                              const std::filesystem::path& path) {
  const std::int64_t length = watching() ? regular_length_at(AT_FDCWD, temp.c_str()) : 0;
  int result = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  // A filesystem without the flag: a hard link fails the same way on a taken name.
  if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
    result = ::link(temp.c_str(), path.c_str());
    if (result == 0) ::unlink(temp.c_str());
  }
  if (result != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    if (error == EEXIST) return false;
    return fail(errno_io(path, error));
  }
  // The temporary's bytes were written beside the name, not through this layer.
  count_written_bytes(path, length);
  DeferredFileSyncs* deferred = deferred_syncs;
  if (deferred == nullptr) {
    TAVRO_TRY_VOID(sync_directory_of(path));
    return true;
  }
  deferred->note_file(path, true);
  return true;
}

Result<void> sync_appended(int fd, const std::filesystem::path& path, bool new_name) {
  DeferredFileSyncs* deferred = deferred_syncs;
  if (deferred == nullptr) return sync_fd(fd, path);
  deferred->note_file(path, new_name);
  return {};
}

Result<void> append_synced(const std::filesystem::path& path, std::string_view bytes,
                           mode_t mode) {
  UniqueFd fd = TAVRO_TRY(open_file(path, OpenMode::Append, mode));
  // An empty file may be one this call made: its name is then the sync's to make durable too.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errno_io(path));
  TAVRO_TRY_VOID(write_all(fd.get(), bytes, path));
  count_written_bytes(path, static_cast<std::int64_t>(bytes.size()));
  return sync_appended(fd.get(), path, info.st_size == 0);
}

Result<void> make_directories(const std::filesystem::path& path) {
  DeferredFileSyncs* deferred = deferred_syncs;
  // Under an open scope, the directories made here are new names in their parents, for its
  // sync to make durable.
  std::vector<std::filesystem::path> made;
  if (deferred != nullptr) {
    std::error_code missing;
    for (auto dir = path; !dir.empty() && !std::filesystem::exists(dir, missing);
         dir = dir.parent_path()) {
      made.push_back(dir);
      if (dir == dir.parent_path()) break;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(OptimizerError::io(path, ec));
  for (const auto& dir : made) deferred->note_file(dir, true);
  return {};
}

Result<void> ensure_private_directory(const std::filesystem::path& path) {
  if (path.has_parent_path()) TAVRO_TRY_VOID(make_directories(path.parent_path()));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_io(path));
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(errno_io(path));
  if (!S_ISDIR(info.st_mode)) return fail(errno_io(path, ENOTDIR));
  if (info.st_uid != ::geteuid()) return fail(errno_io(path, EPERM));
  if ((info.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return fail(errno_io(path));
  return {};
}

Result<UniqueFd> open_directory_beneath(const std::filesystem::path& root,
                                        const std::filesystem::path& relative, bool create,
                                        const std::filesystem::path& display) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_io(display));
  UniqueFd dir(fd);
  for (const std::filesystem::path& part : relative) {
    if (part.empty() || part == ".") continue;
    // ".." could climb out of `root` without passing a link.
    if (part == ".." || part == "/") return fail(errno_io(display, EXDEV));
    if (create) {
      if (::mkdirat(dir.get(), part.c_str(), 0777) == 0) {
        // A directory made under an open scope is a new name its parent's sync makes durable.
        if (DeferredFileSyncs* deferred = deferred_syncs) {
          struct stat info {};
          TAVRO_TRY_VOID(deferred->keep_directory(dir.get(), display, info));
        }
      } else if (errno != EEXIST) {
        return fail(errno_io(display));
      }
    }
    fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno_io(display));
    dir.reset(fd);
  }
  return dir;
}

Result<void> write_file_atomic_at(int dir_fd, const std::filesystem::path& name,
                                  std::string_view bytes, const std::filesystem::path& display,
                                  mode_t mode) {
  return write_file_atomic_chunks_at(
      dir_fd, name,
      [&](const std::function<void(std::string_view)>& put) -> Result<void> {
        put(bytes);
        return {};
      },
      display, mode);
}

Result<void> write_file_atomic_chunks_at(
    int dir_fd, const std::filesystem::path& name,
    const std::function<Result<void>(const std::function<void(std::string_view)>&)>& produce,
    const std::filesystem::path& display, mode_t mode) {
  DeferredFileSyncs* deferred = deferred_syncs;
  // Each file held costs a descriptor until the scope's sync: past a bound it syncs at once.
  if (deferred != nullptr && deferred->kept_.size() >= DeferredFileSyncs::kMaxKeptFiles)
    deferred = nullptr;
  static std::atomic<std::uint64_t> counter{0};
  const std::string temp =
      fmt::format("{}.tmp.{}.{}", name.string(), ::getpid(), counter.fetch_add(1));
  UniqueFd file;
  {
    const int fd =
        ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(errno_io(display));
    UniqueFd owned(fd);
    Result<void> written;
    std::string gathered;
    auto flush = [&] {
      if (written && !gathered.empty()) written = write_all(fd, gathered, display);
      gathered.clear();
    };
    const Result<void> produced = produce([&](std::string_view piece) {
      if (!written) return;
      if (gathered.size() + piece.size() > kChunkedWriteBytes) flush();
      if (piece.size() >= kChunkedWriteBytes) {
        if (written) written = write_all(fd, piece, display);
        return;
      }
      if (gathered.capacity() == 0) gathered.reserve(kChunkedWriteBytes);
      gathered.append(piece);
    });
    flush();
    if (written && !produced) written = produced;
    if (written && deferred == nullptr) written = sync_fd(fd, display);
    if (!written) {
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return written;
    }
    file = std::move(owned);
  }
  const std::int64_t growth =
      watching() ? fd_length(file.get()) - regular_length_at(dir_fd, name.c_str()) : 0;
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return fail(errno_io(display, error));
  }
  count_written_bytes(display, growth);
  if (deferred != nullptr) return deferred->keep_open(std::move(file), dir_fd, display);
  if (::fsync(dir_fd) != 0 && errno != EINVAL) return fail(errno_io(display));
  return {};
}

Result<std::string> read_file_at(int dir_fd, const std::filesystem::path& name,
                                 const std::filesystem::path& display) {
  int raw = -1;
  do {
    raw = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(errno_io(display));
  UniqueFd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errno_io(display));
  if (!S_ISREG(info.st_mode)) return fail(errno_io(display, EINVAL));
  return read_to_end(fd.get(), display, std::numeric_limits<std::uint64_t>::max(),
                     static_cast<std::size_t>(info.st_size));
}

WrittenBytesWatch::WrittenBytesWatch(
    const std::filesystem::path& root,
    std::function<void(const std::string&, std::int64_t)> on_change)
    : root_(watch_key(root)), on_change_(std::move(on_change)) {
  WatchRegistry& registry = watch_registry();
  std::lock_guard lock(registry.mutex);
  registry.watches.push_back(this);
  registry.count.store(registry.watches.size(), std::memory_order_release);
}

WrittenBytesWatch::~WrittenBytesWatch() {
  WatchRegistry& registry = watch_registry();
  std::lock_guard lock(registry.mutex);
  std::erase(registry.watches, this);
  registry.count.store(registry.watches.size(), std::memory_order_release);
}

void count_written_bytes(const std::filesystem::path& path, std::int64_t delta) {
  if (delta == 0 || !watching()) return;
  const std::string key = watch_key(path);
  WatchRegistry& registry = watch_registry();
  std::lock_guard lock(registry.mutex);
  for (WrittenBytesWatch* watch : registry.watches)
    if (watch->holds(key)) watch->on_change_(key, delta);
}

std::string WrittenBytesWatch::key_of(const std::filesystem::path& path) { return watch_key(path); }

bool WrittenBytesWatch::key_holds(const std::string& root, const std::string& key) {
  return key.size() > root.size() && key.starts_with(root) &&
         (root == "/" || key[root.size()] == '/');
}

bool is_watched(const std::filesystem::path& path) {
  if (!watching()) return false;
  const std::string key = watch_key(path);
  WatchRegistry& registry = watch_registry();
  std::lock_guard lock(registry.mutex);
  return std::any_of(registry.watches.begin(), registry.watches.end(),
                     [&](const WrittenBytesWatch* watch) { return watch->holds(key); });
}

bool is_not_found(const OptimizerError& error) {
  const auto* io = error.get_if<OptimizerError::Io>();
  return io != nullptr && io->source == std::errc::no_such_file_or_directory;
}

std::set<std::string> flock_owner_pids(int fd) {
  std::set<std::string> owners;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return owners;
  auto table = read_file("/proc/locks", 16u << 20);
  if (!table) return owners;
  const std::string wanted = fmt::format("{:02x}:{:02x}:{}", major(info.st_dev),
                                         minor(info.st_dev), static_cast<unsigned long>(info.st_ino));
  std::istringstream in(*table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    // "N: FLOCK ADVISORY WRITE <pid> <maj:min:inode> <start> <end>"; blocked waiters carry "->".
    if (parts.size() < 6 || parts[1] != "FLOCK") continue;
    if (parts[5] == wanted) owners.insert(parts[4]);
  }
  return owners;
}

namespace {

std::optional<long> pid_from_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<long> lock_holder_pid(int fd, const std::filesystem::path& path) {
  for (const std::string& owner : flock_owner_pids(fd))
    if (auto pid = pid_from_text(owner)) return pid;
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  auto text = read_to_end(fd, path, 64);
  return text ? pid_from_text(*text) : std::nullopt;
}

}  // namespace

Result<std::optional<ExclusiveFileLock>> ExclusiveFileLock::try_acquire(
    const std::filesystem::path& path, Taken* taken) {
  UniqueFd fd = TAVRO_TRY(open_file(path, OpenMode::ReadWrite, 0600));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errno_io(path));
  if (!S_ISREG(info.st_mode)) return fail(errno_io(path, EINVAL));
  if (info.st_uid != ::geteuid()) return fail(errno_io(path, EPERM));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(errno_io(path));
    if (taken) taken->holder_pid = lock_holder_pid(fd.get(), path);
    return std::optional<ExclusiveFileLock>();
  }
  // The pid only names the holder to a refused process; the lock itself is the proof.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0) return fail(errno_io(path));
  TAVRO_TRY_VOID(write_all(fd.get(), pid, path));
  count_written_bytes(path, static_cast<std::int64_t>(pid.size()) -
                                static_cast<std::int64_t>(info.st_size));
  return std::optional<ExclusiveFileLock>(ExclusiveFileLock(path, std::move(fd)));
}

}  // namespace tavro_optimizer_platform
