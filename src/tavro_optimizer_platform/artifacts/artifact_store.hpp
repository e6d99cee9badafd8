// The run artifact store: JSON documents and raw bytes stored under run-relative path keys.
// `LocalDevStore` keeps them as files under one directory.
//
// A path key is the text after the run directory, components joined by "/". Keys come from
// code, but a component of one may come from outside (a sensor frame id), so a key is checked
// before anything touches the disk: no "..", no "." in first position, no NUL, and no symbolic
// link among the directories below the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::artifact_store {

// What a write stored. `path_key` is the key as used (surrounding white space and leading "/"
// removed); `uri` is "file://" and the local path's text, not made absolute.
struct StoredRunArtifact {
  std::string path_key;
  std::string uri;
  std::string sha256;
  std::optional<std::string> local_path;
  std::uint64_t bytes = 0;
};

// Hands a document's text in consecutive pieces to the writer it is given.
using ChunkProducer =
    std::function<Result<void>(const std::function<void(std::string_view)>& write)>;

// Stores a run's artifacts. Implementations hold no mutable state: every method is safe from
// several threads, and two writes of one key end with the last complete one.
class RunArtifactStore {
 public:
  virtual ~RunArtifactStore() = default;

  virtual std::string debug_description() const = 0;
  // Pretty JSON (sorted keys, two spaces, one final "\n"), stored under the key.
  virtual Result<StoredRunArtifact> write_json(std::string_view path_key,
                                               const Json& value) const = 0;
  virtual Result<StoredRunArtifact> write_bytes(std::string_view path_key,
                                                std::string_view bytes) const = 0;
  // The bytes `produce` hands, piece by piece, to the writer it is given, stored as by
  // `write_bytes`; a failure of `produce` stores nothing. This default gathers the pieces and
  // calls `write_bytes`; a store that can take them as they come overrides it.
  virtual Result<StoredRunArtifact> write_chunks(std::string_view path_key,
                                                 const ChunkProducer& produce) const;
  // Where a SQLite database for the key is to be placed; its directory exists afterwards.
  virtual Result<std::filesystem::path> open_sqlite_staging(std::string_view path_key) const = 0;
};

// Files under `root_dir`. A write replaces the whole file (temporary file, sync, rename), so a
// failed write leaves the previous file as it was.
class LocalDevStore final : public RunArtifactStore {
 public:
  explicit LocalDevStore(std::filesystem::path root_dir) : root_dir_(std::move(root_dir)) {}

  const std::filesystem::path& root_dir() const { return root_dir_; }

  // `LocalDevStore { root_dir: "<dir>" }`.
  std::string debug_description() const override;
  Result<StoredRunArtifact> write_json(std::string_view path_key,
                                       const Json& value) const override;
  Result<StoredRunArtifact> write_bytes(std::string_view path_key,
                                        std::string_view bytes) const override;
  // Straight to the temporary file, hashed and counted on the way.
  Result<StoredRunArtifact> write_chunks(std::string_view path_key,
                                         const ChunkProducer& produce) const override;
  Result<std::filesystem::path> open_sqlite_staging(std::string_view path_key) const override;

  // `root_dir` joined with the trimmed key, as written. `Config` errors: "run artifact
  // path_key must not be empty" and "run artifact path_key contains invalid component: {key}".
  // Touches nothing on disk.
  Result<std::filesystem::path> resolve_path_key(std::string_view path_key) const;

 private:
  // The key as used and its local path, after the key checks and the parent directory made.
  struct Target {
    std::string key;
    std::filesystem::path path;
  };
  Result<Target> prepare(std::string_view path_key) const;

  std::filesystem::path root_dir_;
};

}  // namespace tavro_optimizer_platform::artifact_store
