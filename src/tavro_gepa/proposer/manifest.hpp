// Reading back the proposal manifest an agent left at "proposal/manifest.json": repair of the
// two malformations agents commonly produce, completion of a bare manifest, and the contract
// every manifest must meet before its proposals reach the engine.
//
// The manifest file is the only state. `read_manifest` may rewrite it twice (repair, then
// completion), each time whole (temporary file and rename), so after a successful read-back it
// holds exactly the manifest the engine was given.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_gepa/proposer_workspace/workspace_files.hpp"

namespace tavro_gepa::codex_app_server {

using tavro_optimizer_platform::Json;
template <typename T>
using Result = tavro_optimizer_platform::Result<T>;

inline constexpr std::string_view kManifestSchemaVersion = "gepa_workspace_proposal_v3";

std::filesystem::path manifest_path(const std::filesystem::path& workspace);

// Reads, repairs and completes the workspace's manifest. `Io` when it cannot be read, `Proposer`
// when blank, `Json` with the parse error of the text as read when no repair helps.
Result<Json> read_manifest(const std::filesystem::path& workspace);

// Adds the schema version to an object that lacks one but has proposals, rewriting the
// workspace's manifest.
Result<Json> normalize_manifest_contract(Json manifest, const std::filesystem::path& workspace);

// Checks the contract (schema version, evidence block, proposals) and copies the proposals.
Result<Json> proposals_from_manifest(const Json& manifest);

// Joins string literals written as adjacent pieces (`"ab" "cd"` to `"abcd"`); text outside
// literals is unchanged.
std::string merge_adjacent_string_literals(std::string_view text);

using tavro_gepa::write_json;

}  // namespace tavro_gepa::codex_app_server
