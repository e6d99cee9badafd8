// Soft findings on a manifest that passed its contract: evidence files not read, no losing or
// winning example cited, the dominant failure ignored, training data quoted. Never fails and
// never changes the manifest.
#pragma once

#include <string>
#include <vector>

#include "tavro_gepa/proposer_workspace/proposer_input.hpp"

namespace tavro_gepa::codex_app_server {

// The warnings in the order of the checks; empty when nothing is found.
std::vector<std::string> manifest_evidence_warnings(const CodexProposerInput& input,
                                                    const Json& manifest, const Json& proposals);

}  // namespace tavro_gepa::codex_app_server
