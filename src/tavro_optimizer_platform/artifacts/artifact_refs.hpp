// Artifact references: a file's path, kind, SHA-256 digest and size as read at the time of
// reference, with a retention label. The record itself is `ArtifactRef` of records/sensors.hpp
// (sensor frames carry them); this module makes them.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/artifacts/run_layout.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tavro_optimizer_platform::artifacts {

using ::tavro_optimizer_platform::ArtifactRef;

// Reads the file at `path` through a fixed 8192-byte buffer. `Io` naming `path` when it cannot
// be opened (missing, no permission, a symbolic link) or a read fails (a directory fails here).
Result<ArtifactRef> artifact_ref(const std::filesystem::path& path, std::string_view kind,
                                 std::string_view retention);

// The nine references of a completed run, in the run result's order: best candidate, candidate
// registry, frontier, score chart, both event feeds, cache profile, storage report ("local_ops")
// and the run registry ("release_evidence" for the others). A missing file fails, except the
// storage report, which is left out: writing it never blocks the end of a run.
Result<std::vector<ArtifactRef>> run_result_artifact_refs(const ArtifactPaths& paths);

// The evidence of proposer job planning: frontier, candidate registry, normalized event feed
// and workspace database ("run_evidence"), each only when its metadata can be read.
Result<std::vector<ArtifactRef>> proposer_planning_artifact_refs(const ArtifactPaths& paths);

// The evidence files of a proposer outcome in `workspace_dir` ("run_evidence"). Only regular
// files are referenced: a missing file, a symbolic link or a path through a linked directory is
// skipped, never followed.
Result<std::vector<ArtifactRef>> proposer_outcome_artifact_refs(
    const std::filesystem::path& workspace_dir);

// Writes a rollout trace payload as "rollout_traces/<sensor frame id>.json" in the run
// directory and appends its reference ("rollout_trace_payload", "debug") to the frame. A name
// already taken is never overwritten: the next free "<id>-N.json" is used instead. `Config`
// for a frame id that cannot name a file. Returns the reference appended.
Result<ArtifactRef> attach_rollout_trace(const ArtifactPaths& paths, SensorFrame& frame,
                                         const Json& payload);

}  // namespace tavro_optimizer_platform::artifacts
