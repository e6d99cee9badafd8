/*
 * Frees space in a run directory: compaction removes the paths a profile selects and, depending on
 * the profile, shrinks the workspace database, while deletion removes the directory as a whole.
 * Both return a JSON report of the sizes, and with dry_run they report without changing anything.
 * A real compaction leaves its report in the run directory as a manifest, from which
 * compaction_manifest_report later reads back a few members for the inspection reports. Failures
 * are returned at once, and what was removed before a failure is not restored.
 */
#include "tavro_optimizer_platform/storage/maintenance.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "tavro_optimizer_platform/artifacts/run_directory_lock.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"
#include "tavro_optimizer_platform/cache/disk_budget.hpp"
#include "tavro_optimizer_platform/limits/run_limits.hpp"
#include "tavro_optimizer_platform/storage/checkpoint_compaction.hpp"
#include "tavro_optimizer_platform/storage/directory_walk.hpp"
#include "tavro_optimizer_platform/storage/sizes.hpp"

namespace tavro_optimizer_platform::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCompactionSchema = "tavro.optimizer.storage_compaction.v1";
constexpr std::string_view kDeleteSchema = "tavro.optimizer.storage_delete.v1";

// Generated runtime directories are candidates under every profile; only "minimal" adds the traces
// and the request cache.
std::vector<fs::path> compaction_candidates(const fs::path& run_dir,
                                            StorageMaintenanceProfile profile,
                                            std::vector<fs::path> generated) {
  std::vector<fs::path> candidates = std::move(generated);
  if (profile.value() == StorageMaintenanceProfile::Value::Minimal) {
    candidates.push_back(run_dir / "rollout_traces");
    // The cache's write-ahead log and index go with it: left behind they would be a stale
    // journal for a database that no longer exists.
    for (const char* name :
         {"request_cache.sqlite", "request_cache.sqlite-wal", "request_cache.sqlite-shm"})
      candidates.push_back(run_dir / name);
  }
  // std::unique drops only neighbouring duplicates, so the paths are sorted first; a path kept
  // twice would be counted twice in a dry run's estimate. The order also becomes that of
  // "removed_paths".
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

// The part of `joined` (built as `run_dir` / ...) below the run directory.
fs::path below_run_dir(const fs::path& run_dir, const fs::path& joined) {
  // Counts path components instead of comparing text: "/runs/a" / "x" has "/", "runs", "a" and
  // "x", so 3 are skipped and "/runs/a/rollout_traces" gives "rollout_traces". The probe also
  // copes with a trailing separator, since "/runs/a/" alone would count an extra empty component.
  const fs::path probe = run_dir / "x";
  const auto prefix = std::distance(probe.begin(), probe.end()) - 1;
  fs::path relative;
  std::ptrdiff_t index = 0;
  for (const fs::path& part : joined)
    if (index++ >= prefix) relative /= part;
  return relative;
}

// Any stat failure counts as absent, a dangling link or a denied directory included.
bool exists_following_links(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Json copy_or_null(const Json& document, const char* key) {
  if (!document.is_object()) return nullptr;
  const auto found = document.find(key);
  return found == document.end() ? Json() : *found;
}

// Resolves links and ".." even when the end of the path does not exist; if that fails, the path is
// used as given.
fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

// Compares resolved paths, so a link to the home directory or a spelling with ".." is refused like
// the directory itself. An unset or empty HOME skips that comparison only. Either of the two
// marker files is enough to count as a run directory.
Result<void> check_deletable(const fs::path& run_dir, const Env& env) {
  const fs::path resolved = canonical_or_self(run_dir);
  const std::optional<std::string> home = env.get_env("HOME");
  const bool is_home = home && !home->empty() && resolved == canonical_or_self(*home);
  if (resolved == resolved.root_path() || is_home)
    return fail(OptimizerError::config("refusing to delete " + quoted_path(run_dir) +
                                       ": the root or home directory is never a run directory"));
  if (!exists_following_links(run_dir / "workspace.sqlite") &&
      !exists_following_links(run_dir / "result_manifest.json"))
    return fail(OptimizerError::config(
        "refusing to delete " + quoted_path(run_dir) +
        ": not a run directory (no workspace.sqlite or result_manifest.json)"));
  return {};
}

}  // namespace

// Matches exactly: "Compact" is an error, not a fallback to a default.
Result<StorageMaintenanceProfile> StorageMaintenanceProfile::parse(std::string_view text) {
  if (text == "debug") return StorageMaintenanceProfile(Value::Debug);
  if (text == "compact") return StorageMaintenanceProfile(Value::Compact);
  if (text == "minimal") return StorageMaintenanceProfile(Value::Minimal);
  return fail(OptimizerError::config("unknown storage maintenance profile " + quoted_value(text)));
}

std::string_view StorageMaintenanceProfile::name() const {
  switch (value_) {
    case Value::Debug:
      return "debug";
    case Value::Compact:
      return "compact";
    case Value::Minimal:
      return "minimal";
  }
  return "compact";
}

Result<Json> compact_run_storage(const fs::path& run_dir, const std::optional<std::string>& run_id,
                                 StorageMaintenanceProfile profile, bool dry_run) {
  // Removing files and rewriting the workspace under a running run would break it: a real
  // compaction holds the run's own lock for its whole length, and a run another process writes
  // is refused, naming that process. A dry run changes nothing and takes no lock.
  std::optional<artifacts::RunDirectoryLock> lock;
  std::error_code ec;
  if (!dry_run && fs::is_directory(run_dir, ec))
    lock = TAVRO_TRY(artifacts::RunDirectoryLock::acquire(run_dir));
  const std::uint64_t before = TAVRO_TRY(directory_size_bytes(run_dir));
  const std::vector<fs::path> candidates =
      compaction_candidates(run_dir, profile, TAVRO_TRY(generated_runtime_dirs(run_dir)));
  std::uint64_t estimate = 0;
  Json removed = Json::array();
  for (const fs::path& candidate : candidates) {
    if (!exists_following_links(candidate)) continue;
    // Each path is measured before it is removed, as its size is gone afterwards. A failed removal
    // returns at once: earlier removals stay and no manifest is written.
    const std::uint64_t bytes = TAVRO_TRY(path_size_bytes(candidate));
    estimate = saturating_add(estimate, bytes);
    removed.push_back(Json{{"bytes", bytes}, {"path", display_path(candidate)}});
    if (!dry_run) TAVRO_TRY_VOID(remove_tree_below(run_dir, below_run_dir(run_dir, candidate)));
  }
  // The database's own shrinking (rewrites and vacuum) counts in the estimate, so that a dry
  // run foretells what the real compaction then reclaims.
  Json checkpoint = Json{{"dry_run", dry_run}, {"enabled", false}};
  // The debug profile leaves the database alone, and its report keeps "enabled" false.
  if (profile.value() != StorageMaintenanceProfile::Value::Debug) {
    auto compaction = TAVRO_TRY(
        run_workspace_checkpoint_compaction(run_dir, run_id, dry_run, /*measure_files=*/true));
    checkpoint = std::move(compaction.report);
    estimate = saturating_add(estimate, compaction.reclaimed_file_bytes);
  }
  // Measured before the manifest is written, so after_bytes leaves out the new manifest. With 1000
  // bytes before and 400 after, 600 were reclaimed; should the directory have grown, the
  // saturating subtraction gives 0.
  const std::uint64_t after = dry_run ? before : TAVRO_TRY(directory_size_bytes(run_dir));
  Json report{{"actual_reclaim_bytes", dry_run ? std::uint64_t{0} : saturating_sub(before, after)},
              {"after_bytes", after},
              {"before_bytes", before},
              {"checkpoint_compaction", std::move(checkpoint)},
              {"dry_run", dry_run},
              {"estimated_reclaim_bytes", estimate},
              {"profile", std::string(profile.name())},
              {"removed_paths", std::move(removed)},
              {"run_dir", display_path(run_dir)},
              {"run_id", run_id ? Json(*run_id) : Json()},
              {"schema", std::string(kCompactionSchema)}};
  if (!dry_run) TAVRO_TRY_VOID(write_report_file(run_dir / kCompactionManifestName, report));
  return report;
}

Result<Json> delete_run_storage(const fs::path& run_dir, bool dry_run, const Env& env) {
  // Refused before anything is measured: measuring "/" alone would walk the whole machine.
  const bool exists = TAVRO_TRY(own_status(run_dir)).has_value();
  // Applies to a dry run as well, so a path that would be refused gets no size report either; a
  // path that does not exist skips the check.
  if (exists) TAVRO_TRY_VOID(check_deletable(run_dir, env));
  const std::uint64_t bytes = TAVRO_TRY(directory_size_bytes(run_dir));
  if (exists && !dry_run) TAVRO_TRY_VOID(remove_tree(run_dir));
  return Json{{"bytes", bytes},
              {"deleted", !dry_run},
              {"dry_run", dry_run},
              {"run_dir", display_path(run_dir)},
              {"schema", std::string(kDeleteSchema)}};
}

Result<Json> compaction_manifest_report(const fs::path& run_dir) {
  const fs::path path = run_dir / kCompactionManifestName;
  if (!is_regular_file_following_links(path))
    return Json{{"exists", false}, {"path", display_path(path)}};
  const std::string text = TAVRO_TRY(read_file(path, FinalLink::Follow));
  // Text that is not UTF-8 fails the report that asked for it, while valid text that is not JSON
  // is returned with an "error" member, so an inspection can still finish.
  if (!is_valid_utf8(text))
    return fail(OptimizerError::io(path, std::make_error_code(std::errc::illegal_byte_sequence)));
  const std::uint64_t bytes = TAVRO_TRY(path_size_bytes(path));
  auto parsed = parse_json_text(text);
  if (!parsed)
    return Json{{"bytes", bytes},
                {"error", parsed.error().to_string()},
                {"exists", true},
                {"path", display_path(path)}};
  // A member the manifest lacks, or a manifest that is not an object, comes out as null instead of
  // failing.
  return Json{{"actual_reclaim_bytes", copy_or_null(*parsed, "actual_reclaim_bytes")},
              {"applied_at", copy_or_null(*parsed, "applied_at")},
              {"bytes", bytes},
              {"exists", true},
              {"path", display_path(path)},
              {"profile", copy_or_null(*parsed, "profile")}};
}

}  // namespace tavro_optimizer_platform::storage
