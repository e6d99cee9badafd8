/*
 * Describes files of a run as ArtifactRef values holding path, kind, SHA-256 digest, byte count
 * and retention label. digest_fd makes each of them by reading an open descriptor to its end, so a
 * file should be fully written before it is referred to. The functions differ in how they treat a
 * missing file: artifact_ref reports an error, the planning and outcome lists leave the file out,
 * and the run result list forgives only the storage report. attach_rollout_trace also writes the
 * file it refers to and records the reference in the frame.
 */
#include "tavro_optimizer_platform/artifacts/artifact_refs.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_optimizer_platform::artifacts {

namespace {

namespace fs = std::filesystem;

// Files digested whole run to hundreds of megabytes (the workspace database).
constexpr std::size_t kReadBuffer = 256 * 1024;
// Bounds the search for an unused trace name, so a directory full of taken names ends in an error;
// the last name tried ends in "-10000.json".
constexpr int kMaxTraceNameAttempts = 10000;

// The digest and size of everything readable from `fd`.
Result<ArtifactRef> digest_fd(int fd, const fs::path& path, std::string_view kind,
                              std::string_view retention) {
  // Digest and size come from the same reads, so they agree with each other even if the file grows
  // meanwhile. An empty file gives size 0 and the digest of no bytes.
  Sha256 digest;
  std::uint64_t count = 0;
  std::vector<char> buffer(kReadBuffer);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return fail(errno_io(path));
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    count += static_cast<std::uint64_t>(n);
  }
  return ArtifactRef{display_path(path), std::string(kind), digest.hex_digest(), count,
                     std::string(retention)};
}

// Refers to `path` only when it is a regular file reached without a symbolic link below `base`.
Result<std::optional<ArtifactRef>> regular_file_ref(const fs::path& base, const fs::path& relative,
                                                    std::string_view kind,
                                                    std::string_view retention) {
  // Checks the path one component at a time: for "proposal/manifest.json" first base/proposal,
  // then base/proposal/manifest.json. Testing only the last one would miss a linked directory on
  // the way. `base` itself is not checked, and a component that cannot be examined gives no
  // reference instead of an error.
  fs::path current = base;
  for (const fs::path& component : relative) {
    current /= component;
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;
  }
  auto fd = open_file(current, OpenMode::Read);
  if (!fd) {
    const auto* io = fd.error().get_if<OptimizerError::Io>();
    // Replaced by a link or removed since the check: skipped like any other.
    if (io && (io->source.value() == ELOOP || io->source.value() == ENOENT)) return std::nullopt;
    return fail(std::move(fd.error()));
  }
  // Asks the open descriptor and not the path, so the type checked belongs to the very file that
  // is then digested, even if the name was replaced in between. A directory, for example, is
  // skipped.
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return fail(errno_io(current));
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return TAVRO_TRY(digest_fd(fd->get(), current, kind, retention));
}

// One path segment a file can be named after.
bool names_a_file(std::string_view id) {
  // A slash would lead into another directory, "." and ".." name directories, and a NUL byte would
  // cut the path short when it reaches the system as a C string. "frame-7" passes, "a/b" does not.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

Result<ArtifactRef> artifact_ref(const fs::path& path, std::string_view kind,
                                 std::string_view retention) {
  UniqueFd fd = TAVRO_TRY(open_file(path, OpenMode::Read));
  return digest_fd(fd.get(), path, kind, retention);
}

Result<std::vector<ArtifactRef>> run_result_artifact_refs(const ArtifactPaths& paths) {
  // Points at the members of `paths` without copying them; the order here is the order of the
  // returned references.
  const std::pair<const fs::path*, std::string_view> files[] = {
      {&paths.best_candidate_path, "best_candidate"},
      {&paths.candidate_registry_path, "candidate_registry"},
      {&paths.frontier_path, "frontier"},
      {&paths.score_chart_path, "score_chart_svg"},
      {&paths.event_feed_path, "events_jsonl"},
      {&paths.normalized_event_feed_path, "events_normalized_jsonl"},
      {&paths.cache_profile_path, "cache_profile"},
      {&paths.storage_report_path, "storage_report"},
      {&paths.run_registry_path, "run_registry_jsonl"},
  };
  std::vector<ArtifactRef> refs;
  for (const auto& [path, kind] : files) {
    // Recognised by the address of the member and not by its text, so the exception below holds
    // for this entry alone, even if another path were spelled the same.
    const bool storage_report = path == &paths.storage_report_path;
    auto ref = artifact_ref(*path, kind, storage_report ? "local_ops" : "release_evidence");
    // The storage report is housekeeping that may have failed without failing the run.
    if (!ref && storage_report && is_not_found(ref.error())) continue;
    if (!ref) return fail(std::move(ref.error()));
    refs.push_back(std::move(*ref));
  }
  return refs;
}

Result<std::vector<ArtifactRef>> proposer_planning_artifact_refs(const ArtifactPaths& paths) {
  const std::pair<const fs::path*, std::string_view> files[] = {
      {&paths.frontier_path, "frontier"},
      {&paths.candidate_registry_path, "candidate_registry"},
      {&paths.normalized_event_feed_path, "events_normalized_jsonl"},
      {&paths.workspace_db_path, "workspace_sqlite"},
  };
  std::vector<ArtifactRef> refs;
  for (const auto& [path, kind] : files) {
    // The error_code overload keeps a failed lookup from throwing. A file that is missing or
    // cannot be looked up is left out, but one that exists and then fails to open or read fails
    // the whole list.
    std::error_code ec;
    const fs::file_status status = fs::status(*path, ec);
    if (ec || !fs::exists(status)) continue;
    refs.push_back(TAVRO_TRY(artifact_ref(*path, kind, "run_evidence")));
  }
  return refs;
}

Result<std::vector<ArtifactRef>> proposer_outcome_artifact_refs(const fs::path& workspace_dir) {
  static constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
      {"proposal/manifest.json", "proposal_manifest"},
      {"state/workspace_pack_manifest.json", "workspace_pack_manifest"},
      {".agent_artifacts/opencode_session.json", "agent_session"},
      {".agent_artifacts/opencode_messages.json", "agent_messages"},
      {".agent_artifacts/opencode_response.json", "agent_response"},
      {".agent_artifacts/opencode_sse_events.jsonl", "agent_events"},
  };
  std::vector<ArtifactRef> refs;
  for (const auto& [relative, kind] : kFiles) {
    // Goes through regular_file_ref because these names lie inside the workspace directory: an
    // entry that is absent, linked or not a regular file is skipped, while a real read error ends
    // the call.
    auto ref = TAVRO_TRY(regular_file_ref(workspace_dir, fs::path(relative), kind, "run_evidence"));
    if (ref) refs.push_back(std::move(*ref));
  }
  return refs;
}

Result<ArtifactRef> attach_rollout_trace(const ArtifactPaths& paths, SensorFrame& frame,
                                         const Json& payload) {
  // The id becomes a file name, so it is checked before any directory or file is made.
  const std::string& id = frame.sensor_frame_id;
  if (!names_a_file(id)) {
    return fail(OptimizerError::config(
        fmt::format("sensor frame id cannot name a rollout trace file: {}", to_valid_utf8(id))));
  }
  const fs::path dir = paths.run_dir / "rollout_traces";
  TAVRO_TRY_VOID(make_directories(dir));
  // The empty file made with O_EXCL reserves the name; the write then replaces it whole.
  fs::path target;
  // For the id "f1" the names tried are "f1.json", "f1-2.json", "f1-3.json" and so on, so an
  // earlier trace is never overwritten. The loop stops once `target` is set.
  for (int attempt = 1; attempt <= kMaxTraceNameAttempts && target.empty(); ++attempt) {
    fs::path candidate =
        dir / (attempt == 1 ? id + ".json" : fmt::format("{}-{}.json", id, attempt));
    auto reserved = open_file(candidate, OpenMode::CreateNew);
    if (reserved) {
      target = std::move(candidate);
    } else {
      const auto* io = reserved.error().get_if<OptimizerError::Io>();
      // Only "already exists" moves on to the next name; any other failure, such as a full disk,
      // would meet the next name as well and is returned at once.
      if (!io || io->source.value() != EEXIST) return fail(std::move(reserved.error()));
    }
  }
  if (target.empty()) return fail(errno_io(dir / (id + ".json"), EEXIST));
  TAVRO_TRY_VOID(paths.write_json(target, payload));
  // Must follow the write: the digest has to cover the payload and not the empty file that
  // reserved the name. The frame is changed only after this succeeds, so a failed call leaves its
  // references as they were.
  ArtifactRef ref = TAVRO_TRY(artifact_ref(target, "rollout_trace_payload", "debug"));
  frame.artifact_refs.push_back(ref);
  return ref;
}

}  // namespace tavro_optimizer_platform::artifacts
