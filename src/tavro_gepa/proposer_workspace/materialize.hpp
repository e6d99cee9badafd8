// Engine layer `proposer_workspace`, above `run`: the files of one proposer round, written from
// its proposer input; of the engine it uses only `state`.
//
// Writes the proposer workspace of one round: the contract texts, the skeleton manifest, the
// evidence read models under "state/", the optional trace-annotation documents and the pack
// manifest, then runs the leak guard.
//
// Invariants:
//  1. Every file is replaced through a temporary file and a rename, and "state" and "proposal"
//     are real directories before anything is written into them, so a link left by an agent of
//     an earlier attempt is replaced, never followed out of the workspace.
//  2. A retried round starts from a workspace holding nothing but the agent's private homes
//     (".codex_home", ".codex_api_key_home"): leftovers of the failed attempt are removed first.
//  3. No "state/" file is written before every read model was computed; after a failure what was
//     written so far stays on disk and the error names the failing path.
//  4. `materialize_workspace` returns success only after the leak guard passed over the
//     finished workspace, so nothing the agent sees holds heldout or selection data.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tavro_gepa/proposer_workspace/proposer_input.hpp"
#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_gepa {

// Fills `input.workspace_dir`. Skipped trace-annotation references are appended to `warnings`
// when given.
tavro_optimizer_platform::Result<void> materialize_workspace(
    const codex_app_server::CodexProposerInput& input, std::vector<std::string>* warnings = nullptr);

// Walks the workspace and writes "state/workspace_pack_manifest.json" (entries by path).
tavro_optimizer_platform::Result<void> write_workspace_pack_manifest(
    const std::filesystem::path& workspace_dir);

// The skeleton "proposal/manifest.json".
tavro_optimizer_platform::Json skeleton_proposal_manifest();

}  // namespace tavro_gepa
