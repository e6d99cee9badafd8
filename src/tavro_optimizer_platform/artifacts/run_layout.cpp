/*
 * Derives the paths of a run from its root and id, and routes each write by where its target lies.
 * A target below the run directory is turned into a "/"-joined key and goes to the artifact store.
 * Any other target has to match a fixed path of the layout and is then replaced as a whole file,
 * in a directory that already exists. The JSON, text and chunk writers share this routing, and
 * `write_json_ref` adds a reference to what was written. `create` has to succeed before direct
 * writes into a new run directory can.
 */
#include "tavro_optimizer_platform/artifacts/run_layout.hpp"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "tavro_optimizer_platform/artifacts/artifact_refs.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/config/config_validation.hpp"

namespace tavro_optimizer_platform::artifacts {

namespace {

namespace fs = std::filesystem;

// Components as the layout compares them: repeated "/" and "." after the first position do
// not count.
std::vector<fs::path> counted_components(const fs::path& path) {
  std::vector<fs::path> out;
  bool first = true;
  for (const fs::path& component : path) {
    // A trailing "/" gives an empty component, which is dropped too, so "runs/r1/" equals
    // "runs/r1". A leading "." is kept: "./a//b/./c" becomes ".", "a", "b", "c" and does not match
    // "a/b/c".
    const bool skip = component.empty() || (!first && component == ".");
    first = false;
    if (!skip) out.push_back(component);
  }
  return out;
}

// Makes an `Io` error name the path the caller asked for, whatever path the lower layer put in it,
// and keeps the system error code. Errors of other kinds pass through as they are.
OptimizerError io_at(const fs::path& path, OptimizerError error) {
  if (const auto* io = error.get_if<OptimizerError::Io>()) return OptimizerError::io(path, io->source);
  return error;
}

ArtifactPaths layout(const fs::path& root, std::string_view run_id) {
  ArtifactPaths paths;
  // The join checks nothing; the id is validated in `create`, before any directory is made.
  paths.run_dir = root / std::string(run_id);
  const fs::path& dir = paths.run_dir;
  paths.manifest_path = dir / "result_manifest.json";
  paths.event_feed_path = dir / "events.jsonl";
  paths.normalized_event_feed_path = dir / "events.normalized.jsonl";
  paths.optimizer_event_feed_path = dir / "events.optimizer.jsonl";
  paths.cache_profile_path = dir / "cache_profile.json";
  paths.best_candidate_path = dir / "best_candidate.json";
  paths.candidate_registry_path = dir / "candidate_registry.json";
  paths.frontier_path = dir / "frontier.json";
  paths.score_chart_path = dir / "score_chart.svg";
  paths.storage_report_path = dir / "storage_report.json";
  // Directly under the root, beside the run directories, so `path_key_for_path` gives no key for
  // it and a write takes the direct route.
  paths.run_registry_path = root / std::string(kRunRegistryFileName);
  paths.workspace_db_path = dir / "workspace.sqlite";
  return paths;
}

}  // namespace

ArtifactPaths ArtifactPaths::make(const fs::path& root, std::string_view run_id) {
  // Keys are cut relative to `run_dir`, so the default store is rooted at that same directory.
  return with_artifact_store(root, run_id,
                             std::make_shared<artifact_store::LocalDevStore>(
                                 root / std::string(run_id)));
}

ArtifactPaths ArtifactPaths::with_artifact_store(const fs::path& root, std::string_view run_id,
                                                 std::shared_ptr<const RunArtifactStore> store) {
  ArtifactPaths paths = layout(root, run_id);
  paths.artifact_store = std::move(store);
  paths.root_ = root;
  paths.run_id_ = std::string(run_id);
  return paths;
}

Result<void> ArtifactPaths::create() const {
  // The order matters: a refused id must not leave a directory behind, and `canonical` below needs
  // the directory to exist.
  TAVRO_TRY_VOID(validate_run_id(run_id_));
  TAVRO_TRY_VOID(make_directories(run_dir));
  // The id is one plain name, so only a link standing in the run directory's place can carry
  // it elsewhere; resolve both and compare.
  std::error_code ec;
  const fs::path resolved_dir = fs::canonical(run_dir, ec);
  if (ec) return fail(OptimizerError::io(run_dir, ec));
  // An empty root means the current directory, which has to be spelled "." because `canonical`
  // fails on an empty path.
  const fs::path resolved_root = fs::canonical(root_.empty() ? fs::path(".") : root_, ec);
  if (ec) return fail(OptimizerError::io(root_, ec));
  // With root "/data/runs", a link "r1" to "/other/r1" resolves to a directory whose parent is
  // "/other", so it is refused.
  if (resolved_dir.parent_path() != resolved_root) {
    return fail(OptimizerError::config(fmt::format(
        "run directory {} resolves outside the artifact root", display_path(run_dir))));
  }
  return {};
}

// Compares whole components without touching the file system. With run directory "runs/r1", the
// path "runs/r1/rollout_traces/f.json" gives "rollout_traces/f.json", while "runs/r10/f.json"
// gives nothing because "r10" is not "r1".
std::optional<std::string> ArtifactPaths::path_key_for_path(const fs::path& path) const {
  const std::vector<fs::path> dir = counted_components(run_dir);
  const std::vector<fs::path> target = counted_components(path);
  // Covers the run directory itself, which has no key, and keeps the indexing of `target` below in
  // range.
  if (target.size() <= dir.size()) return std::nullopt;
  for (std::size_t i = 0; i < dir.size(); ++i)
    if (dir[i] != target[i]) return std::nullopt;
  std::string key;
  for (std::size_t i = dir.size(); i < target.size(); ++i) {
    if (!key.empty()) key.push_back('/');
    key += display_path(target[i]);
  }
  return key;
}

Result<void> ArtifactPaths::check_direct_path(const fs::path& path) const {
  const std::vector<fs::path> target = counted_components(path);
  for (const fs::path* fixed :
       {&run_dir, &manifest_path, &event_feed_path, &normalized_event_feed_path,
        &optimizer_event_feed_path, &cache_profile_path, &best_candidate_path,
        &candidate_registry_path, &frontier_path, &score_chart_path, &storage_report_path,
        &run_registry_path, &workspace_db_path}) {
    // Compared by components rather than text, so a doubled "/" in the caller's spelling still
    // matches.
    if (counted_components(*fixed) == target) return {};
  }
  return fail(OptimizerError::config(fmt::format(
      "run artifact path {} is outside the run directory and not a path of the run layout",
      display_path(path))));
}

Result<void> ArtifactPaths::write_direct(const fs::path& path, std::string_view bytes) const {
  TAVRO_TRY_VOID(check_direct_path(path));
  if (path.has_parent_path()) {
    std::error_code ec;
    // A missing parent is reported as ENOENT instead of being created. With `ec` passed, a failed
    // lookup does not throw; it reads as "not a directory" and gives the same error.
    if (!fs::is_directory(path.parent_path(), ec))
      return fail(OptimizerError::io(path, std::error_code(ENOENT, std::generic_category())));
  }
  if (auto written = write_file_atomic(path, bytes); !written)
    return fail(io_at(path, std::move(written.error())));
  return {};
}

Result<void> ArtifactPaths::write_direct_json(const fs::path& path, const Json& value) const {
  // The serializer has no failure of its own to report, so the producer returns success; write
  // errors come back from `write_direct_chunks`.
  return write_direct_chunks(path, [&](const std::function<void(std::string_view)>& write) {
    write_pretty_chunks(value, write);
    return Result<void>{};
  });
}

Result<void> ArtifactPaths::write_direct_chunks(const fs::path& path,
                                                const artifact_store::ChunkProducer& produce) const {
  TAVRO_TRY_VOID(check_direct_path(path));
  if (path.has_parent_path()) {
    std::error_code ec;
    if (!fs::is_directory(path.parent_path(), ec))
      return fail(OptimizerError::io(path, std::error_code(ENOENT, std::generic_category())));
  }
  // The pieces do not go straight into the target, so a producer that fails halfway leaves the
  // earlier file in place.
  auto written = write_file_atomic_chunks(path, produce);
  if (!written) return fail(io_at(path, std::move(written.error())));
  return {};
}

Result<void> ArtifactPaths::write_chunks(const fs::path& path,
                                         const artifact_store::ChunkProducer& produce) const {
  if (auto key = path_key_for_path(path)) {
    TAVRO_TRY_VOID(artifact_store->write_chunks(*key, produce));
    return {};
  }
  return write_direct_chunks(path, produce);
}

Result<void> ArtifactPaths::write_json(const fs::path& path, const Json& value) const {
  if (auto key = path_key_for_path(path)) {
    // Only success or failure is passed on here; `write_json_ref` is the variant that uses the
    // store's description of the artifact.
    TAVRO_TRY_VOID(artifact_store->write_json(*key, value));
    return {};
  }
  return write_direct_json(path, value);
}

Result<void> ArtifactPaths::write_text(const fs::path& path, std::string_view text) const {
  if (auto key = path_key_for_path(path)) {
    TAVRO_TRY_VOID(artifact_store->write_bytes(*key, text));
    return {};
  }
  return write_direct(path, text);
}

Result<ArtifactRef> ArtifactPaths::write_json_ref(const fs::path& path, const Json& value,
                                                  std::string_view kind,
                                                  std::string_view retention) const {
  if (auto key = path_key_for_path(path)) {
    artifact_store::StoredRunArtifact stored = TAVRO_TRY(artifact_store->write_json(*key, value));
    std::string shown = display_path(path);
    // The hash and size from the store are used only when it names exactly this local file. The
    // test compares text, so another spelling of the same path fails it and merely costs reading
    // the file below; the reference is still right.
    if (stored.local_path == shown)
      return ArtifactRef{std::move(shown), std::string(kind), std::move(stored.sha256),
                         stored.bytes, std::string(retention)};
  } else {
    TAVRO_TRY_VOID(write_direct_json(path, value));
  }
  return artifact_ref(path, kind, retention);
}

Result<ArtifactRef> ArtifactPaths::artifact_ref(const fs::path& path, std::string_view kind,
                                                std::string_view retention) const {
  // The qualifier is needed: a plain `artifact_ref` would find this member first and call itself
  // without end.
  return artifacts::artifact_ref(path, kind, retention);
}

}  // namespace tavro_optimizer_platform::artifacts
