// The file layout of one optimizer run: the run directory under an artifact root, the fixed
// paths of the run's files, and the store through which files inside the run directory are
// written.
//
// The run id names one directory: `create` refuses an id that is not one safe path segment,
// and refuses a run directory that resolves outside the root (a symbolic link in its place).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/artifacts/artifact_store.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tavro_optimizer_platform::artifacts {

using artifact_store::RunArtifactStore;

inline constexpr std::string_view kRunRegistryFileName = "run_registry.jsonl";
// The folder of the run directory that holds one file per sensor frame with its rollout trace.
inline constexpr std::string_view kRolloutTraceDirectory = "rollout_traces";

// A value: building one only joins paths. Copies share the store, which lives as long as its
// longest holder. No mutable state; the methods may be called from several threads.
struct ArtifactPaths {
  std::filesystem::path run_dir;
  std::filesystem::path manifest_path;               // result_manifest.json
  std::filesystem::path event_feed_path;             // events.jsonl
  std::filesystem::path normalized_event_feed_path;  // events.normalized.jsonl
  std::filesystem::path optimizer_event_feed_path;   // events.optimizer.jsonl
  std::filesystem::path cache_profile_path;          // cache_profile.json
  std::filesystem::path best_candidate_path;         // best_candidate.json
  std::filesystem::path candidate_registry_path;     // candidate_registry.json
  std::filesystem::path frontier_path;               // frontier.json
  std::filesystem::path score_chart_path;            // score_chart.svg
  std::filesystem::path storage_report_path;         // storage_report.json
  std::filesystem::path run_registry_path;           // <root>/run_registry.jsonl, shared
  std::filesystem::path workspace_db_path;           // workspace.sqlite
  std::shared_ptr<const RunArtifactStore> artifact_store;

  // The layout with a new `LocalDevStore` rooted at the run directory.
  static ArtifactPaths make(const std::filesystem::path& root, std::string_view run_id);
  // The same layout writing through `store`.
  static ArtifactPaths with_artifact_store(const std::filesystem::path& root,
                                           std::string_view run_id,
                                           std::shared_ptr<const RunArtifactStore> store);

  // Creates the run directory and missing parents; an existing one is success. `Config` for a
  // run id that is not one safe segment or a run directory that resolves outside the root;
  // `Io` naming the run directory when it cannot be made.
  Result<void> create() const;

  // The components of `path` after the run directory joined by "/" (lexical; repeated "/" and
  // inner "." do not count; invalid UTF-8 becomes U+FFFD; ".." is kept). None when `path` does
  // not start with the run directory or is the run directory itself.
  std::optional<std::string> path_key_for_path(const std::filesystem::path& path) const;

  // Writes pretty JSON (or the text unchanged) to `path`. Inside the run directory through the
  // store, its errors unchanged. Outside it only the layout's own paths are written, replacing
  // the file whole and creating no directory; any other path is a `Config` error.
  Result<void> write_json(const std::filesystem::path& path, const Json& value) const;
  Result<void> write_text(const std::filesystem::path& path, std::string_view text) const;
  // `write_text` of the text `produce` hands in pieces (the store's `write_chunks`), for a
  // document too large to hold whole; a failure of `produce` leaves the file as it was.
  Result<void> write_chunks(const std::filesystem::path& path,
                            const artifact_store::ChunkProducer& produce) const;

  // `write_json`, then the reference `artifact_ref` gives of the file: made from the bytes
  // written when the store wrote them to that local file (the file is not read back), else by
  // reading the file.
  Result<ArtifactRef> write_json_ref(const std::filesystem::path& path, const Json& value,
                                     std::string_view kind, std::string_view retention) const;

  // `artifacts::artifact_ref` of the local file at `path`; the store is not involved.
  Result<ArtifactRef> artifact_ref(const std::filesystem::path& path, std::string_view kind,
                                   std::string_view retention) const;

  const std::filesystem::path& root() const { return root_; }
  const std::string& run_id() const { return run_id_; }

 private:
  // Outside the run directory: one of the layout's fixed paths, else a `Config` error.
  Result<void> check_direct_path(const std::filesystem::path& path) const;
  Result<void> write_direct(const std::filesystem::path& path, std::string_view bytes) const;
  // `write_direct` of the value's pretty text, written as it is made.
  Result<void> write_direct_json(const std::filesystem::path& path, const Json& value) const;
  Result<void> write_direct_chunks(const std::filesystem::path& path,
                                   const artifact_store::ChunkProducer& produce) const;

  std::filesystem::path root_;
  std::string run_id_;
};

}  // namespace tavro_optimizer_platform::artifacts
