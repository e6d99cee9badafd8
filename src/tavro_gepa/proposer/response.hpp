// The proposer response object of an app-server round and the four agent artifact files under
// the workspace's ".agent_artifacts".
//
// Invariants:
//  1. Every artifact file is replaced whole (temporary file and rename): a crash leaves either
//     the previous version or the new one, never a torn file.
//  2. "opencode_response.json" holds the pending response (with "manifest_validation":
//     "pending") from the moment the turn's outcome arrives until the read-back succeeds; only
//     then is it replaced by the final response. A failed read-back leaves the pending one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/proposer_workspace/proposer_input.hpp"
#include "tavro_optimizer_platform/agent_runtime/session.hpp"
#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_gepa::codex_app_server {

template <typename T>
using Result = tavro_optimizer_platform::Result<T>;
using tavro_optimizer_platform::agent_runtime::AgentTurnOutcome;

inline constexpr std::string_view kMissingUsageWarning =
    "proposer usage missing from codex turn payload; token counts may be incomplete";

// Records the turn, reads back and checks the manifest, adds the warnings (`round_warnings`,
// those of the workspace's preparation, last) and the normalised usage, refreshes the workspace
// pack manifest, and returns the final response, the document stored as its response file. The
// read-back's error is returned as it is. A pooled turn names its receipt, which gets the
// manifest validation time and is embedded as "nano_codex".
Result<Json> build_response_from_outcome(
    const CodexProposerInput& input, std::string_view model, AgentTurnOutcome outcome,
    std::vector<std::string> round_warnings = {},
    const std::optional<std::filesystem::path>& nano_receipt_path = std::nullopt);

// Rewrites the four artifact files with `response`.
Result<void> write_agent_artifacts(const CodexProposerInput& input, std::string_view model,
                                   const AgentTurnOutcome& outcome, const Json& response);

// One {"channel", "text"} record per streamed piece of proposer output, in message order.
Json proposer_stream_chunks_from_messages(const std::vector<Json>& received);

}  // namespace tavro_gepa::codex_app_server
