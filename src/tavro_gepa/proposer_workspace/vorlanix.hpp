// The trace-annotation side of a proposer workspace: finding the round's run manifest (the
// workspace's own file, else a reference inside the evidence), turning it into the workspace
// read model and writing that read model into "state". The external annotation tool itself is
// not part of this build: an enabled workflow is refused with a clear message.
//
// Manifest references come from the container and from rollout answers, so a referenced file is
// used only when it resolves (links followed) to a regular file inside the run directory, at
// most `kMaxVorlanixManifestBytes` long; any other reference is skipped with a warning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"
#include "tavro_gepa/proposer_workspace/workspace_files.hpp"

namespace tavro_gepa {

inline constexpr std::string_view kVorlanixWorkspaceManifest =
    "vorlanix_gepa_annotate.manifest.json";
inline constexpr std::uint64_t kMaxVorlanixManifestBytes = 8u << 20;

using VorlanixWarnings = std::vector<std::string>;

// Removes the trace-annotation files of an earlier attempt from "state" and the workspace's
// manifest file; refuses an enabled workflow (`Config`), since the tool is not available.
Result<void> prepare_vorlanix_workflow_for_generation(
    const tavro_optimizer_platform::TavroOptimizerConfig& config, const Json& rollout_rows,
    const std::filesystem::path& workspace_dir, std::uint64_t generation);

// The whole file parsed as JSON (`Io` naming the path, `Json` for bad text); at most the cap.
Result<Json> read_vorlanix_manifest(const std::filesystem::path& path);
bool looks_like_vorlanix_manifest(const Json& value);
// The workspace read model of a run manifest (a stand-in for the annotation tool's adapter:
// "summary", "trace_rows", "optimizer_triples", "evidence_refs", and no schema id), or `Config`
// for a value of another shape.
Result<Json> vorlanix_workspace_read_model(const Json& manifest);

// Resolves one reference (see the header note); none when it is skipped.
Result<std::optional<Json>> read_vorlanix_manifest_from_string(
    const Json& reference, const std::filesystem::path& workspace_dir, VorlanixWarnings* warnings);
// Depth-first search for a manifest or a manifest reference (bounded depth).
Result<std::optional<Json>> find_vorlanix_manifest_in_value(
    const Json& value, const std::filesystem::path& workspace_dir, VorlanixWarnings* warnings);
// The round's read model, none when no manifest exists anywhere.
Result<std::optional<Json>> vorlanix_workspace_read_model_for_proposer(
    const CodexProposerInput& input, VorlanixWarnings* warnings = nullptr);
// Writes the sanitized read model and each of its present sections into the workspace's "state".
Result<void> write_vorlanix_workspace_read_model(const std::filesystem::path& workspace_dir,
                                                 const Json& read_model);

}  // namespace tavro_gepa
