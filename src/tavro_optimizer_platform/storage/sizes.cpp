/*
 * Measures paths without following links and finds the tool home directories with an explicit
 * stack instead of recursion. The report runs the whole search first and then sizes each hit
 * through path_size_bytes, so a directory removed in between counts as 0. An error from a listing
 * or status call leaves through TAVRO_TRY and discards the partial result.
 */
#include "tavro_optimizer_platform/storage/sizes.hpp"

#include "tavro_optimizer_platform/cache/disk_budget.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/storage/directory_walk.hpp"

namespace tavro_optimizer_platform::storage {

namespace fs = std::filesystem;

Result<std::uint64_t> path_size_bytes(const fs::path& path) {
  const auto info = TAVRO_TRY(own_status(path));
  if (!info) return 0;
  if (S_ISREG(info->st_mode)) return static_cast<std::uint64_t>(info->st_size);
  if (S_ISDIR(info->st_mode)) return directory_size_bytes(path);
  return 0;
}

Result<std::vector<fs::path>> generated_runtime_dirs(const fs::path& run_dir,
                                                     std::vector<fs::path>* unwalked) {
  std::vector<fs::path> found;
  const fs::path root = run_dir / "proposer_workspaces";
  struct stat root_info {};
  // stat follows links, so a missing root, a dangling link or another stat failure gives the empty
  // list; lstat then turns away a link that does resolve.
  if (::stat(root.c_str(), &root_info) != 0) return found;
  if (::lstat(root.c_str(), &root_info) == 0 && S_ISLNK(root_info.st_mode)) return found;
  std::vector<std::pair<fs::path, std::size_t>> work{{root, 0}};
  while (!work.empty()) {
    auto [dir, depth] = std::move(work.back());
    work.pop_back();
    // The root has depth 0, so a directory at exactly kMaxWalkDepth is still listed and the first
    // one refused lies one level deeper.
    if (depth > kMaxWalkDepth) {
      if (unwalked) {
        unwalked->push_back(dir);
        continue;
      }
      return fail(
          OptimizerError::io(dir, std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    }
    auto listing = TAVRO_TRY(DirectoryListing::open(dir, /*follow_final_link=*/false));
    if (!listing) continue;
    for (;;) {
      const auto name = TAVRO_TRY(listing->next());
      if (!name) break;
      const auto info = TAVRO_TRY(listing->entry_status(*name));
      if (!info || !S_ISDIR(info->st_mode)) continue;
      // A match is recorded but not pushed, so one nested inside another is not counted twice.
      if (*name == ".codex_home" || *name == ".codex_api_key_home")
        found.push_back(dir / *name);
      else
        work.emplace_back(dir / *name, depth + 1);
    }
  }
  return found;
}

Result<Json> generated_runtime_report(const fs::path& run_dir, std::vector<fs::path>* unwalked) {
  const std::vector<fs::path> dirs = TAVRO_TRY(generated_runtime_dirs(run_dir, unwalked));
  std::uint64_t total = 0;
  Json paths = Json::array();
  for (const fs::path& dir : dirs) {
    const std::uint64_t bytes = TAVRO_TRY(path_size_bytes(dir));
    total = saturating_add(total, bytes);
    paths.push_back(Json{{"bytes", bytes}, {"path", display_path(dir)}});
  }
  return Json{{"bytes", total}, {"paths", std::move(paths)}};
}

std::uint64_t unsigned_member(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto found = object.find(key);
  // A parsed 5 passes, while -1, 5.0 and "5" all give 0.
  if (found == object.end() || !found->is_number_unsigned()) return 0;
  return found->get<std::uint64_t>();
}

}  // namespace tavro_optimizer_platform::storage
