/*
 * Lists and deletes directories through open descriptors, so that steps below the starting
 * directory are taken relative to one already held open instead of resolving a full path again.
 * Both ways of opening a listing end in from_fd, which ties the descriptor to a stream the listing
 * then owns. Removal goes down with open_child, empties a directory depth first and unlinks it
 * through its parent. An entry found missing during removal counts as done, while other failures
 * come back as errors naming a path. The remaining functions read file status, derive a run's name
 * from its path and write a report.
 */
#include "tavro_optimizer_platform/storage/directory_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform::storage {

namespace fs = std::filesystem;

namespace {

// The default argument is evaluated at each call, so this must be called before anything else can
// change errno; where cleanup comes first, the saved number is passed in.
OptimizerError io_error(const fs::path& path, int error = errno) {
  return OptimizerError::io(path, std::error_code(error, std::generic_category()));
}

}  // namespace

DirectoryListing::DirectoryListing(DirectoryListing&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), path_(std::move(other.path_)) {}

// Swapping hands the old stream to `other`, whose destructor closes it, so no descriptor leaks and
// self-assignment changes nothing.
DirectoryListing& DirectoryListing::operator=(DirectoryListing&& other) noexcept {
  std::swap(stream_, other.stream_);
  std::swap(path_, other.path_);
  return *this;
}

DirectoryListing::~DirectoryListing() {
  if (stream_ != nullptr) ::closedir(stream_);
}

// The descriptor still belongs to the stream: callers must not close it or use it after the
// listing is gone.
int DirectoryListing::fd() const { return ::dirfd(stream_); }

Result<std::optional<DirectoryListing>> DirectoryListing::open(const fs::path& path,
                                                               bool follow_final_link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_final_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<DirectoryListing>();
    return fail(io_error(path));
  }
  return from_fd(fd, path);
}

Result<std::optional<DirectoryListing>> DirectoryListing::open_child(
    const std::string& name) const {
  const int child = ::openat(fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (child < 0) {
    if (errno == ENOENT) return std::optional<DirectoryListing>();
    return fail(io_error(path_ / name));
  }
  return from_fd(child, path_ / name);
}

Result<std::optional<std::string>> DirectoryListing::next() {
  for (;;) {
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so
    // only a zero set beforehand tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream_);
    if (entry == nullptr) {
      if (errno != 0) return fail(io_error(path_));
      return std::optional<std::string>();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the entry it points into.
    return std::optional<std::string>(std::string(name));
  }
}

Result<std::optional<struct stat>> DirectoryListing::entry_status(const std::string& name) const {
  struct stat info {};
  if (::fstatat(fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return fail(io_error(path_ / name));
  }
  return std::optional<struct stat>(info);
}

// Takes ownership of `fd`: on success the stream closes it, on failure it is closed here.
Result<std::optional<DirectoryListing>> DirectoryListing::from_fd(int fd, fs::path path) {
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    // close may overwrite errno, so the cause of the failure is saved first.
    const int error = errno;
    ::close(fd);
    return fail(io_error(path, error));
  }
  return std::optional<DirectoryListing>(DirectoryListing(stream, std::move(path)));
}

Result<std::optional<struct stat>> own_status(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return fail(io_error(path));
  }
  return std::optional<struct stat>(info);
}

bool is_directory_following_links(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_regular_file_following_links(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

namespace {

// Empties the directory behind `listing`; each subdirectory is opened through its parent's
// descriptor without following links, so a link swapped in mid-walk is unlinked, not entered.
Result<void> remove_contents(DirectoryListing& listing, std::size_t depth) {
  // The caller starts at depth 1 and each level keeps one descriptor open, so 256 nested
  // directories are accepted, counting the one being removed, and the 257th is refused.
  if (depth > kMaxWalkDepth) return fail(io_error(listing.path(), ELOOP));
  for (;;) {
    const auto name = TAVRO_TRY(listing.next());
    if (!name) return {};
    const auto info = TAVRO_TRY(listing.entry_status(*name));
    if (!info) continue;
    if (S_ISDIR(info->st_mode)) {
      auto child = TAVRO_TRY(listing.open_child(*name));
      if (!child) continue;
      TAVRO_TRY_VOID(remove_contents(*child, depth + 1));
    }
    // A directory can only be removed once empty, hence the recursion above. ENOENT means that
    // something else removed the entry first, which is the wanted result.
    if (::unlinkat(listing.fd(), name->c_str(), S_ISDIR(info->st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT)
      return fail(io_error(listing.path() / *name));
  }
}

}  // namespace

Result<void> remove_tree(const fs::path& path) {
  fs::path target = path;
  // A trailing slash leaves no file name: "runs/r1/" becomes "runs/r1", giving parent "runs" and
  // name "r1". The root directory has no relative path, keeps an empty name and so removes
  // nothing.
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  return remove_tree_below(parent, target.filename());
}

Result<void> remove_tree_below(const fs::path& root, const fs::path& relative) {
  auto current = TAVRO_TRY(DirectoryListing::open(root, /*follow_final_link=*/true));
  if (!current) return {};
  std::vector<std::string> parts;
  for (const fs::path& part : relative) parts.push_back(part.string());
  if (parts.empty()) return {};
  // Every step below `root` is opened through its parent without following a link, so a
  // directory swapped for a link while we work cannot lead outside.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = TAVRO_TRY(current->open_child(parts[i]));
    if (!next) return {};
    // The assignment swaps, so the parent's stream moves into `next` and closes at the end of this
    // pass; only one level stays open on the way down.
    current = std::move(next);
  }
  const std::string& name = parts.back();
  const auto info = TAVRO_TRY(current->entry_status(name));
  if (!info) return {};
  if (S_ISDIR(info->st_mode)) {
    auto child = TAVRO_TRY(current->open_child(name));
    if (!child) return {};
    TAVRO_TRY_VOID(remove_contents(*child, 1));
  }
  if (::unlinkat(current->fd(), name.c_str(), S_ISDIR(info->st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT)
    return fail(io_error(current->path() / name));
  return {};
}

std::optional<std::string> run_dir_name(const std::filesystem::path& run_dir) {
  std::optional<std::string> last;
  for (const std::filesystem::path& part : run_dir.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    last = name;
  }
  // Only the last kept component decides: "runs/r1/." gives "r1" and "runs/.." gives none, because
  // ".." does not name the directory it leads to.
  if (!last || *last == ".." || !is_valid_utf8(*last)) return std::nullopt;
  return last;
}

Result<void> write_report_file(const std::filesystem::path& path, const Json& document) {
  // A bare file name has an empty parent path, which stands for the current directory.
  if (!is_directory_following_links(path.parent_path().empty() ? "." : path.parent_path()))
    return fail(
        OptimizerError::io(path, std::make_error_code(std::errc::no_such_file_or_directory)));
  return write_file_atomic(path, write_pretty(document));
}

}  // namespace tavro_optimizer_platform::storage
