/*
 * Copies directory trees and writes single files for staged workspaces without following links at
 * the destination. `copy_dir_contents` recurses, preparing each destination directory before
 * anything is put in it and passing regular files to `copy_regular_file`. The first error ends the
 * whole copy, and what was copied until then stays in place.
 */
#include "tavro_optimizer_platform/agent_runtime/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFragmentLimit = 48;

// Copies one regular file; neither end is followed when it is a link.
Result<void> copy_regular_file(const fs::path& from, const fs::path& to) {
  UniqueFd in = TAVRO_TRY(open_file(from, OpenMode::Read));
  // Asked of the open descriptor, not the path, so the mode belongs to the file actually being
  // read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(errno_io(from));
  // Set-id bits are not carried over: the copy is ours, whatever the other side made.
  const mode_t mode = st.st_mode & 0777;
  // `O_NOFOLLOW` guards only the last path component; links among the destination directories are
  // refused by `make_destination_directory`.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return fail(errno_io(to));
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_io(from));
    }
    if (n == 0) break;
    TAVRO_TRY_VOID(
        write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), to));
  }
  // The mode given to `open` is reduced by the umask and ignored for an existing file, so it is
  // set again here: 0775 under a umask of 022 would otherwise end as 0755.
  if (::fchmod(out.get(), mode) != 0) return fail(errno_io(to));
  return {};
}

// Creates `dir` and its parents; an existing link there is refused rather than followed.
Result<void> make_destination_directory(const fs::path& dir) {
  std::error_code ec;
  // A lookup error is not returned at this point: a missing path is the normal case, and
  // `create_directories` below sets `ec` anew.
  const auto status = fs::symlink_status(dir, ec);
  if (fs::is_symlink(status)) return fail(errno_io(dir, ELOOP));
  if (fs::is_directory(status)) return {};
  fs::create_directories(dir, ec);
  if (ec) return fail(OptimizerError::io(dir, ec));
  return {};
}

}  // namespace

Result<void> write_staged_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  TAVRO_TRY_VOID(make_directories(path.parent_path()));
  // Without a later `fchmod`, `mode` counts only when the file is created, and then less the
  // umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(errno_io(path));
  return write_all(fd.get(), bytes, path);
}

// `My Run_01` gives `myrun-01`: the space is dropped and uses up none of the limit. Different
// texts can give the same fragment, as `a_b` and `a-b` do, so it is no unique key.
std::string safe_fragment(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() == kFragmentLimit) break;
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(c);
    else if (c == '-' || c == '_')
      out.push_back('-');
  }
  return out.empty() ? std::string("run") : out;
}

Result<void> copy_dir_contents(const fs::path& source, const fs::path& destination,
                               std::span<const std::string_view> skipped) {
  TAVRO_TRY_VOID(make_destination_directory(destination));
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(OptimizerError::io(source, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    // The cleaned name serves only the comparison with `skipped`; the target keeps the raw file
    // name, so unusual bytes survive the copy.
    const std::string name = to_valid_utf8(entry.filename().string());
    if (std::find(skipped.begin(), skipped.end(), name) != skipped.end()) continue;
    // Does not follow links, so a link is neither a regular file nor a directory below and is
    // passed over.
    const auto status = it->symlink_status(ec);
    if (ec) return fail(OptimizerError::io(entry, ec));
    const fs::path target = destination / entry.filename();
    if (fs::is_regular_file(status)) {
      TAVRO_TRY_VOID(copy_regular_file(entry, target));
    } else if (fs::is_directory(status)) {
      TAVRO_TRY_VOID(copy_dir_contents(entry, target, skipped));
    }
  }
  // A failed `increment` turns the iterator into the end iterator and so leaves the loop like a
  // normal end; only `ec` tells the two apart.
  if (ec) return fail(OptimizerError::io(source, ec));
  return {};
}

}  // namespace tavro_optimizer_platform::agent_runtime
