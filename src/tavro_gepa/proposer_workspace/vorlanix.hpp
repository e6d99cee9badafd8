// The trace-annotation read side of a proposer workspace: finding the round's run manifest (the
// workspace's own file, which the annotation tool writes, else a reference inside the evidence),
// turning its process tree into the workspace read model (rows, triples, references, summary;
// values are copied, no score is ever computed) and writing that read model into "state".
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

// Trees deeper than this are refused rather than walked.
inline constexpr std::size_t kMaxTraceDepth = 128;

// One node's row object with its address text and the two flags the triples are chosen by.
struct TraceRow {
  std::string addr;
  Json row;
  bool has_children = false;
  bool has_score = false;
};

// The whole file parsed as JSON (`Io` naming the path, `Json` for bad text); at most the cap.
Result<Json> read_vorlanix_manifest(const std::filesystem::path& path);
bool looks_like_vorlanix_manifest(const Json& value);
// The string as written when its trimmed form is not empty.
std::optional<std::string> string_field(const Json& object, std::string_view key);
// A node's address text; none for a blank string or a value of another kind.
std::optional<std::string> addr_value_as_string(const Json& addr);
// Appends the rows of `node` and its descendants in pre-order; the first bad node is `Config`.
Result<void> collect_trace_rows(const Json& node, std::size_t depth, std::vector<TraceRow>& rows);
Json optimizer_triple_row(const Json& row);
// The workspace read model of a run manifest, or `Config` for a value of another shape or a
// bad node.
Result<Json> vorlanix_workspace_read_model(const Json& manifest);

// Resolves one reference (see the header note); none when it is skipped.
Result<std::optional<Json>> read_vorlanix_manifest_from_string(
    const Json& reference, const std::filesystem::path& workspace_dir, VorlanixWarnings* warnings);
// Depth-first search for a manifest or a manifest reference (bounded depth).
Result<std::optional<Json>> find_vorlanix_manifest_in_value(
    const Json& value, const std::filesystem::path& workspace_dir, VorlanixWarnings* warnings);
// Whether the search above could find anything in `value` or read a file for it: a value that
// looks like a manifest or a reference key with a string, where the search would look.
bool may_hold_vorlanix_manifest(const Json& value);
// The same of an object's members, without making the object a value.
bool may_hold_vorlanix_manifest(const tavro_optimizer_platform::JsonObject& members);
// The same of an object held as its text, read only when the text names a manifest's
// "workflow_name" or a reference key's "vorlanix" (the canonical writer never escapes a letter,
// so a key holds them as they stand): a frame's metadata, whose rollout trace may well hold
// "events" and "trace" but nearly never those, is not parsed to be asked.
bool may_hold_vorlanix_manifest(const tavro_optimizer_platform::JsonObjectText& members);
// The round's read model, none when no manifest exists anywhere. With the round's kept
// evidence, a candidate kept as free of manifests is not searched again.
Result<std::optional<Json>> vorlanix_workspace_read_model_for_proposer(
    const CodexProposerInput& input, VorlanixWarnings* warnings = nullptr);
// Writes the sanitized read model and each of its present sections into the workspace's "state".
Result<void> write_vorlanix_workspace_read_model(const std::filesystem::path& workspace_dir,
                                                 const Json& read_model);

}  // namespace tavro_gepa
