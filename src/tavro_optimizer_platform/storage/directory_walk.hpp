// The file-system steps that storage maintenance shares: listing a directory without following
// a final symbolic link, reading an entry's own status, and removing a tree through directory
// descriptors so that no symbolic link is ever followed on the way down.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::storage {

// Walks deeper than this are refused with an `Io` error (ELOOP) instead of exhausting memory
// descriptors or the stack on a hostile tree; no run directory nests this deep.
inline constexpr std::size_t kMaxWalkDepth = 256;

// An open directory being listed; closed when dropped. Movable, not copyable.
class DirectoryListing {
 public:
  DirectoryListing(DirectoryListing&& other) noexcept;
  DirectoryListing& operator=(DirectoryListing&& other) noexcept;
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  ~DirectoryListing();

  // Opens `path` as a directory. With `follow_final_link` false a symbolic link there is not a
  // directory (ELOOP). None when the path does not exist; `Io` naming it otherwise.
  static Result<std::optional<DirectoryListing>> open(const std::filesystem::path& path,
                                                      bool follow_final_link);

  // The next entry name ("." and ".." skipped), none at the end; `Io` naming the directory.
  Result<std::optional<std::string>> next();
  // The entry's own status (a link is not followed); none when it has vanished, `Io` naming
  // the entry otherwise.
  Result<std::optional<struct stat>> entry_status(const std::string& name) const;
  // Opens the entry as a subdirectory without following a link; none when gone.
  Result<std::optional<DirectoryListing>> open_child(const std::string& name) const;

  const std::filesystem::path& path() const { return path_; }
  int fd() const;

 private:
  DirectoryListing(DIR* stream, std::filesystem::path path)
      : stream_(stream), path_(std::move(path)) {}
  static Result<std::optional<DirectoryListing>> from_fd(int fd, std::filesystem::path path);
  DIR* stream_ = nullptr;
  std::filesystem::path path_;
};

// The status of `path` itself (a final link not followed); none when it does not exist.
Result<std::optional<struct stat>> own_status(const std::filesystem::path& path);
// Whether `path` is a directory, following links; false for any failure.
bool is_directory_following_links(const std::filesystem::path& path);
// Whether `path` is a regular file, following links; false for any failure.
bool is_regular_file_following_links(const std::filesystem::path& path);

// Removes `path`: a directory with everything below it, anything else (a symbolic link
// included) by unlinking the entry itself. No link is followed at any depth, so nothing outside
// `path` is touched. A path that is already gone is no error; any other failure is `Io` naming
// the entry that could not be removed.
Result<void> remove_tree(const std::filesystem::path& path);
// The same for `root`/`relative`, every component below `root` opened without following a link.
Result<void> remove_tree_below(const std::filesystem::path& root,
                               const std::filesystem::path& relative);

// The last name component of a run directory ("runs/r1/" gives "r1"), none when there is none
// (a root, a path ending in "..") or it is not valid UTF-8.
std::optional<std::string> run_dir_name(const std::filesystem::path& run_dir);

// Replaces the file at `path` with `document` written pretty (final line feed) through a
// synced temporary file and a rename. The directory it goes into must exist: a report must not
// recreate a run directory that is gone (`Io` ENOENT naming `path`).
Result<void> write_report_file(const std::filesystem::path& path, const Json& document);

}  // namespace tavro_optimizer_platform::storage
