/*
 * Turns a target path into one relative to the workspace, opens its parent directory beneath the
 * workspace, and has the platform's atomic writer replace the file through that directory's
 * descriptor and a bare name. The text writers share these steps, and `write_json` goes through
 * `write_text`. The walk stands apart: it recurses and appends to the caller's list as it goes, so
 * a failure leaves the entries found before it in the list.
 */
#include "tavro_gepa/proposer_workspace/workspace_files.hpp"

#include <system_error>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;

namespace {

bool is_agent_home(const fs::path& relative) {
  // Whole components are compared, at any depth: "a/.codex_home/x" matches, ".codex_home2" does
  // not.
  for (const fs::path& part : relative)
    if (part == ".codex_home" || part == ".codex_api_key_home") return true;
  return false;
}

// Workspaces are shallow; the bound only stops a pathological tree.
constexpr int kMaxDepth = 64;

Result<void> collect(const fs::path& root, const fs::path& directory, std::vector<Json>& files,
                     int depth) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return std::unexpected(platform::OptimizerError::io(directory, ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path full = it->path();
    fs::path relative = full.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") relative = full;
    if (is_agent_home(relative)) continue;
    // This is the status of the entry itself, not of a link's target: a link is then neither file
    // nor directory, so it cannot lead the walk out of the tree or into a loop.
    const fs::file_status status = fs::symlink_status(full, ec);
    if (ec) return std::unexpected(platform::OptimizerError::io(full, ec));
    if (fs::is_regular_file(status)) {
      const std::uintmax_t size = fs::file_size(full, ec);
      if (ec) return std::unexpected(platform::OptimizerError::io(full, ec));
      files.push_back({{"path", platform::to_valid_utf8(relative.generic_string())},
                       {"bytes", static_cast<std::uint64_t>(size)}});
    } else if (fs::is_directory(status) && depth < kMaxDepth) {
      TAVRO_TRY_VOID(collect(root, full, files, depth + 1));
    }
  }
  // A failed increment makes the iterator equal to the end, so without this check a partial
  // listing would pass for a whole one.
  if (ec) return std::unexpected(platform::OptimizerError::io(directory, ec));
  return {};
}

// `path` below `workspace`; a path that leaves it is refused.
Result<fs::path> relative_to(const fs::path& workspace, const fs::path& path) {
  // The comparison is purely lexical. With workspace "/w", the path "/w" gives "." and "/x/f"
  // gives "../x/f", both refused; an empty result means no relative form exists, as for an
  // absolute path against a relative workspace.
  fs::path relative = path.lexically_relative(workspace);
  if (relative.empty() || relative == "." || *relative.begin() == "..")
    return std::unexpected(
        platform::OptimizerError::io(path, std::make_error_code(std::errc::cross_device_link)));
  return relative;
}

}  // namespace

Result<void> write_json(const fs::path& workspace, const fs::path& path, const Json& value) {
  return write_text(workspace, path, platform::write_pretty(value));
}

Result<void> write_text(const fs::path& workspace, const fs::path& path, std::string_view text) {
  const fs::path relative = TAVRO_TRY(relative_to(workspace, path));
  const platform::UniqueFd dir =
      TAVRO_TRY(platform::open_directory_beneath(workspace, relative.parent_path(), false, path));
  return platform::write_file_atomic_at(dir.get(), relative.filename(), text, path);
}

Result<void> write_text_chunks(
    const fs::path& workspace, const fs::path& path,
    const std::function<Result<void>(const std::function<void(std::string_view)>&)>& produce) {
  const fs::path relative = TAVRO_TRY(relative_to(workspace, path));
  const platform::UniqueFd dir =
      TAVRO_TRY(platform::open_directory_beneath(workspace, relative.parent_path(), false, path));
  return platform::write_file_atomic_chunks_at(dir.get(), relative.filename(), produce, path);
}

Result<void> make_workspace_directories(const fs::path& workspace, const fs::path& path) {
  const fs::path relative = TAVRO_TRY(relative_to(workspace, path));
  // The descriptor is dropped at once; the call is made for the directories that `true` lets it
  // create.
  TAVRO_TRY_VOID(platform::open_directory_beneath(workspace, relative, true, path));
  return {};
}

Result<void> collect_workspace_files(const fs::path& root, const fs::path& directory,
                                     std::vector<Json>& files) {
  return collect(root, directory, files, 0);
}

}  // namespace tavro_gepa
