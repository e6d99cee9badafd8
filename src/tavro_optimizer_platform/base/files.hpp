// The one file layer: descriptors that close themselves, whole-file reads, whole-file writes
// that never leave a half-written file (temporary file, sync, rename, directory sync), appended
// lines that are synced, and per-user private creation that follows no symbolic link.
//
// Every failure is `OptimizerError::Io` naming the path at fault. No function here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_optimizer_platform {

// An owned file descriptor, closed when it goes out of scope. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class OpenMode {
  Read,          // O_RDONLY
  Append,        // O_WRONLY | O_APPEND | O_CREAT
  ReadWrite,     // O_RDWR | O_CREAT
  CreateNew,     // O_WRONLY | O_CREAT | O_EXCL
  Truncate,      // O_WRONLY | O_CREAT | O_TRUNC
};

// A symbolic link as the last component: refused for files of our own (O_NOFOLLOW), followed
// for a file the user names, such as a configuration file.
enum class FinalLink { Refuse, Follow };

// Opens with O_CLOEXEC (and O_NOFOLLOW unless `link` is Follow); `mode` applies when the file
// is created.
Result<UniqueFd> open_file(const std::filesystem::path& path, OpenMode how,
                           mode_t mode = 0644, FinalLink link = FinalLink::Refuse);

// Writes every byte, resuming after short writes and EINTR.
Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path);
Result<void> sync_fd(int fd, const std::filesystem::path& path);
// `sync_fd` of the data and of what reading it back needs (the length, the blocks), not the
// times, as SQLite syncs its own files: a file written over in place needs no inode write.
Result<void> sync_fd_data(int fd, const std::filesystem::path& path);
// `sync_fd` of an appended-to file, or, while a `DeferredFileSyncs` scope is open on this
// thread, the file left to that scope's sync, with its directory when `new_name` (the append
// may have made the file).
Result<void> sync_appended(int fd, const std::filesystem::path& path, bool new_name = true);

// What `fd` holds from its offset to its end, refused with an `Io` error (EFBIG) past
// `max_bytes`; `expected_size` is only a hint for the buffer. Errors name `path`.
Result<std::string> read_to_end(int fd, const std::filesystem::path& path,
                                std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max(),
                                std::size_t expected_size = 0);
// The whole file. A missing file is an `Io` error with ENOENT (see `is_not_found`).
Result<std::string> read_file(const std::filesystem::path& path);
// Refuses files longer than `max_bytes` with an `Io` error (EFBIG) before reading them.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                              FinalLink link = FinalLink::Refuse);
Result<std::string> read_file(const std::filesystem::path& path, FinalLink link);

// Replaces `path` with `bytes` so that a reader sees the old file or the new one, never a mix:
// a temporary file beside it, written and synced, renamed over it, then the directory synced.
// Missing parent directories are created.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = 0644);
// The same with the bytes handed by `produce` to the writer it is given, piece by piece, so that
// a large file is never held whole. The first failed write is the result (later pieces are
// dropped), else a failure of `produce`; either way the file keeps its previous content.
Result<void> write_file_atomic_chunks(
    const std::filesystem::path& path,
    const std::function<Result<void>(const std::function<void(std::string_view)>&)>& produce,
    mode_t mode = 0644);

namespace files_detail {
// The whole-file replacement `write_file_atomic` makes, with the bytes written by `write`.
Result<void> replace_file_atomic(
    const std::filesystem::path& path, mode_t mode,
    const std::function<Result<void>(int, const std::filesystem::path&)>& write);
}  // namespace files_detail

// The group commit of whole-file writes: while one is open on a thread, `write_file_atomic` on
// that thread still writes, renames and so never leaves a half-written file behind a killed
// process, and appends (`append_synced`, `sync_appended`) still reach their files, but the
// syncs are left to `sync`, which the owner calls once before it commits anything that refers
// to the files. A power loss before that sync can tear only files that
// the commit after it would have referred to. Scopes do not nest (an inner one is refused).
class DeferredFileSyncs {
 public:
  DeferredFileSyncs();
  DeferredFileSyncs(const DeferredFileSyncs&) = delete;
  DeferredFileSyncs& operator=(const DeferredFileSyncs&) = delete;
  // Leaves what is still unsynced to the page cache (a failed step's files are repeated).
  ~DeferredFileSyncs();

  // False when another scope was already open on this thread: this one defers nothing.
  bool active() const { return active_; }

  struct NotedFile {
    std::filesystem::path path;
    bool new_name = false;  // its directory is synced too
  };
  // A file written beneath an open directory, or that directory (once), held open until the
  // sync: its name is not looked up again. `device` and `inode` are the directory's.
  struct KeptFile {
    UniqueFd fd;
    std::filesystem::path display;
    bool directory = false;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // What a scope has written and not yet synced, taken out of it for another scope's sync:
  // the writes of a thread beside the steps, made durable by the step that takes their
  // results. Dropped, it leaves them to the page cache, as a scope does.
  class Pending {
   public:
    bool empty() const { return files_.empty() && kept_.empty(); }

   private:
    friend class DeferredFileSyncs;
    std::vector<NotedFile> files_;
    std::vector<KeptFile> kept_;
  };
  Pending take_pending();
  // Adds `pending` to the next sync of the scope open on this thread; with none open, syncs it
  // at once.
  static Result<void> sync_with_this_thread(Pending pending);
  // Makes every file written under the scope since the last call durable, with the files in
  // `also` and `also_named`: each file's data once (`fdatasync`, which covers its length), then
  // once each directory where one of them got a new name (a renamed-in document, a created
  // file, an entry of `also_named`), never a whole filesystem. A file removed or replaced since
  // is left out; a directory among the files is synced as one. A failed sync leaves no other
  // file unsynced and no directory synced; the error is the first failed file's, in path order.
  Result<void> sync(std::span<const std::filesystem::path> also = {},
                    std::span<const std::filesystem::path> also_named = {});

 private:
  friend Result<void> files_detail::replace_file_atomic(
      const std::filesystem::path&, mode_t,
      const std::function<Result<void>(int, const std::filesystem::path&)>&);
  friend Result<void> sync_appended(int, const std::filesystem::path&, bool);
  friend Result<bool> publish_new_file(const std::filesystem::path&, const std::filesystem::path&);
  friend Result<void> write_file_atomic_chunks_at(
      int, const std::filesystem::path&,
      const std::function<Result<void>(const std::function<void(std::string_view)>&)>&,
      const std::filesystem::path&, mode_t);
  static constexpr std::size_t kMaxKeptFiles = 256;
  Result<void> keep_open(UniqueFd file, int dir_fd, const std::filesystem::path& display);
  // Holds the directory `dir_fd` (its `stat` put in `info`) for the sync, once.
  Result<void> keep_directory(int dir_fd, const std::filesystem::path& display,
                              struct stat& info);
  friend Result<void> make_directories(const std::filesystem::path&);
  friend Result<UniqueFd> open_directory_beneath(const std::filesystem::path&,
                                                 const std::filesystem::path&, bool,
                                                 const std::filesystem::path&);
  // Adds `path` to the files the next sync covers, once.
  void note_file(const std::filesystem::path& path, bool new_name);
  bool active_ = false;
  std::vector<NotedFile> files_;
  std::vector<KeptFile> kept_;
};

// Gives the synced file `temp` the name `path` when no entry has that name (never replacing
// one), then makes the new name durable: the directory is synced, or, while a
// `DeferredFileSyncs` scope is open on this thread, left to that scope's sync. False when `path`
// was taken; `temp` is removed then, as after a failure.
Result<bool> publish_new_file(const std::filesystem::path& temp, const std::filesystem::path& path);

// Appends `bytes` (normally one whole line) in one write and syncs it, creating the file with
// `mode` when missing.
Result<void> append_synced(const std::filesystem::path& path, std::string_view bytes,
                           mode_t mode = 0644);

// Creates `path` and missing parents (mode 0755 for those). While a `DeferredFileSyncs` scope is
// open on this thread, each directory made is a new name that scope's sync makes durable.
Result<void> make_directories(const std::filesystem::path& path);
// A directory of this user's only: created with mode 0700 when missing; an existing one must be
// a real directory (not a link) owned by this user, and is narrowed to 0700.
Result<void> ensure_private_directory(const std::filesystem::path& path);

// The directory `root`/`relative`, opened so that no component of `relative` is followed when it
// is a link (each is opened O_NOFOLLOW beneath the one before; ".." is refused): for trees
// another party can change, such as an agent's workspace. `root` itself is trusted. With
// `create`, missing components are made (0777 before the umask). Errors name `display`.
Result<UniqueFd> open_directory_beneath(const std::filesystem::path& root,
                                        const std::filesystem::path& relative, bool create,
                                        const std::filesystem::path& display);
// `write_file_atomic` of the entry `name` of the open directory `dir_fd`: a link at `name` is
// replaced, never followed; nothing is created above it. Errors name `display`. While a
// `DeferredFileSyncs` scope is open on this thread, the file and its directory are held open
// and synced by that scope's sync instead.
Result<void> write_file_atomic_at(int dir_fd, const std::filesystem::path& name,
                                  std::string_view bytes, const std::filesystem::path& display,
                                  mode_t mode = 0644);
// The same with the bytes handed by `produce` to the writer it is given, piece by piece: small
// pieces are gathered into writes of `kChunkedWriteBytes`, so a large file put together from
// many small texts is never held whole. The first failed write is the result (later pieces are
// dropped), else a failure of `produce`; either way the file keeps its previous content.
inline constexpr std::size_t kChunkedWriteBytes = std::size_t{64} << 10;
Result<void> write_file_atomic_chunks_at(
    int dir_fd, const std::filesystem::path& name,
    const std::function<Result<void>(const std::function<void(std::string_view)>&)>& produce,
    const std::filesystem::path& display, mode_t mode = 0644);

// The whole regular file `name` of the open directory `dir_fd`, read without following a link at
// `name`. Errors name `display`.
Result<std::string> read_file_at(int dir_fd, const std::filesystem::path& name,
                                 const std::filesystem::path& display);

// Counts the bytes the file layer adds to or takes from the files beneath one directory, for a
// running total of that directory kept without walking it again: a whole-file replacement counts
// the new length less the old, an append and a published file their bytes. Paths are compared
// made absolute and lexically normal, links unresolved, so the root must be named as the writers
// name it. The count is called on the writing thread while the watch is registered; a watch is
// not copied or moved, and stops counting when it goes.
class WrittenBytesWatch {
 public:
  // `on_change` gets the written file's path, as `key_of` makes it, and the change.
  WrittenBytesWatch(const std::filesystem::path& root,
                    std::function<void(const std::string&, std::int64_t)> on_change);
  WrittenBytesWatch(const WrittenBytesWatch&) = delete;
  WrittenBytesWatch& operator=(const WrittenBytesWatch&) = delete;
  ~WrittenBytesWatch();

  const std::string& root() const { return root_; }
  // `path` made absolute and lexically normal, without a final separator.
  static std::string key_of(const std::filesystem::path& path);
  // Whether the path `key` (from `key_of`) lies beneath this watch's root.
  bool holds(const std::string& key) const { return key_holds(root_, key); }
  // Whether the path `key` lies beneath the path `root`, both from `key_of`.
  static bool key_holds(const std::string& root, const std::string& key);

 private:
  friend void count_written_bytes(const std::filesystem::path&, std::int64_t);
  std::string root_;
  std::function<void(const std::string&, std::int64_t)> on_change_;
};

// Reports `delta` bytes written to (negative: taken from) the file `path` to every watch whose
// root holds it. The file layer calls it itself; a writer that appends through a descriptor of
// its own (`write_all`, then `sync_appended`) calls it with the bytes appended.
void count_written_bytes(const std::filesystem::path& path, std::int64_t delta);
// Whether a watch's root holds `path`, so that what is written there is counted.
bool is_watched(const std::filesystem::path& path);

// True for the `Io` error of a path that does not exist.
bool is_not_found(const OptimizerError& error);

// The ids of the processes holding a flock on the file open as `fd`, from /proc/locks; none
// when that table cannot be read.
std::set<std::string> flock_owner_pids(int fd);

// An exclusive advisory lock (flock) on a lock file, held until the object goes; the kernel
// drops it when the process dies, so a killed holder never leaves it taken. The file is opened
// without following a link, created 0600, must be a regular file of this user's, and is never
// unlinked: a new inode in its place would let a second holder in beside the first. The lock
// conflicts with every other open of the file, in this process too. Movable, not copyable.
class ExclusiveFileLock {
 public:
  // Whoever holds the lock on a file when `try_acquire` finds it taken: the pid from the
  // kernel's lock table, else the one the holder wrote into the file; none when neither says.
  struct Taken {
    std::optional<long> holder_pid;
  };

  // The lock with this process's pid written into the file, or who holds it. A refusal writes
  // nothing (the file is created when missing, empty).
  static Result<std::optional<ExclusiveFileLock>> try_acquire(const std::filesystem::path& path,
                                                              Taken* taken = nullptr);
  const std::filesystem::path& path() const { return path_; }

 private:
  ExclusiveFileLock(std::filesystem::path path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace tavro_optimizer_platform
