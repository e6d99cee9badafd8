#include "tavro_optimizer_platform/artifacts/artifact_store.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform::artifact_store {

namespace {

// The key with surrounding white space and every leading "/" removed.
std::string_view trimmed_key(std::string_view key) {
  std::string_view text = trim_white_space(key);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text;
}

// Calls fn(piece, is_first) for every component that counts: empty pieces and "." after the
// first piece are skipped.
template <typename Fn>
void for_each_component(std::string_view text, Fn&& fn) {
  bool first = true;
  while (true) {
    const std::size_t slash = text.find('/');
    const std::string_view piece = text.substr(0, slash);
    if (!piece.empty() && (first || piece != ".")) fn(piece, first);
    first = false;
    if (slash == std::string_view::npos) return;
    text.remove_prefix(slash + 1);
  }
}

OptimizerError invalid_component(std::string_view key) {
  return OptimizerError::config(
      fmt::format("run artifact path_key contains invalid component: {}", key));
}

// A directory below the root that is a symbolic link would carry the write elsewhere. True
// when the key has directories and every one is there already (the root is not looked at).
Result<bool> refuse_linked_parents(const std::filesystem::path& root, std::string_view key) {
  std::vector<std::string_view> dirs;
  for_each_component(key, [&](std::string_view piece, bool) { dirs.push_back(piece); });
  if (!dirs.empty()) dirs.pop_back();
  if (dirs.empty()) return false;
  std::filesystem::path current = root;
  for (std::string_view dir : dirs) {
    current /= std::string(dir);
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) return false;  // made fresh below
    if (S_ISLNK(info.st_mode)) {
      return fail(OptimizerError::config(
          fmt::format("run artifact path_key passes through a symbolic link: {}", key)));
    }
    if (!S_ISDIR(info.st_mode)) return false;
  }
  return true;
}

}  // namespace

std::string LocalDevStore::debug_description() const {
  std::string out = "LocalDevStore { root_dir: ";
  out += quoted_path(root_dir_);
  out += " }";
  return out;
}

Result<std::filesystem::path> LocalDevStore::resolve_path_key(std::string_view path_key) const {
  const std::string_view text = trimmed_key(path_key);
  if (text.empty()) return fail(OptimizerError::config("run artifact path_key must not be empty"));
  bool plain = true;
  for_each_component(text, [&](std::string_view piece, bool first) {
    if ((first && piece == ".") || piece == ".." || piece.find('\0') != std::string_view::npos)
      plain = false;
  });
  if (!plain) return fail(invalid_component(path_key));
  return root_dir_ / std::string(text);
}

Result<LocalDevStore::Target> LocalDevStore::prepare(std::string_view path_key) const {
  std::filesystem::path path = TAVRO_TRY(resolve_path_key(path_key));
  const std::string key(trimmed_key(path_key));
  const bool present = TAVRO_TRY(refuse_linked_parents(root_dir_, key));
  if (!present && path.has_parent_path()) TAVRO_TRY_VOID(make_directories(path.parent_path()));
  return Target{key, std::move(path)};
}

Result<StoredRunArtifact> LocalDevStore::write_bytes(std::string_view path_key,
                                                     std::string_view bytes) const {
  Target target = TAVRO_TRY(prepare(path_key));
  if (auto written = write_file_atomic(target.path, bytes); !written) {
    // The temporary file's name is an implementation detail; the caller asked for this path.
    if (const auto* io = written.error().get_if<OptimizerError::Io>())
      return fail(OptimizerError::io(target.path, io->source));
    return fail(std::move(written.error()));
  }
  const std::string local = display_path(target.path);
  return StoredRunArtifact{std::move(target.key), "file://" + local, sha256_text(bytes), local,
                           bytes.size()};
}

Result<StoredRunArtifact> RunArtifactStore::write_chunks(std::string_view path_key,
                                                         const ChunkProducer& produce) const {
  std::string bytes;
  TAVRO_TRY_VOID(produce([&](std::string_view piece) { bytes.append(piece); }));
  return write_bytes(path_key, bytes);
}

// The text goes to the file as it is written, hashed and counted on the way, so a document that
// grows with the run is never held as text beside its tree.
Result<StoredRunArtifact> LocalDevStore::write_json(std::string_view path_key,
                                                    const Json& value) const {
  return write_chunks(path_key, [&](const std::function<void(std::string_view)>& write) {
    write_pretty_chunks(value, write);
    return Result<void>{};
  });
}

Result<StoredRunArtifact> LocalDevStore::write_chunks(std::string_view path_key,
                                                      const ChunkProducer& produce) const {
  Target target = TAVRO_TRY(prepare(path_key));
  Sha256 digest;
  std::uint64_t size = 0;
  auto written = write_file_atomic_chunks(
      target.path, [&](const std::function<void(std::string_view)>& write) -> Result<void> {
        return produce([&](std::string_view piece) {
          digest.update(piece);
          size += piece.size();
          write(piece);
        });
      });
  if (!written) {
    if (const auto* io = written.error().get_if<OptimizerError::Io>())
      return fail(OptimizerError::io(target.path, io->source));
    return fail(std::move(written.error()));
  }
  const std::string local = display_path(target.path);
  return StoredRunArtifact{std::move(target.key), "file://" + local, digest.hex_digest(), local,
                           size};
}

Result<std::filesystem::path> LocalDevStore::open_sqlite_staging(std::string_view path_key) const {
  Target target = TAVRO_TRY(prepare(path_key));
  return std::move(target.path);
}

}  // namespace tavro_optimizer_platform::artifact_store
