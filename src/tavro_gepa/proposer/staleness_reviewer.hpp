// One review turn of the staleness reviewer agent: a private workspace holding instructions,
// the verdict schema, a skeleton verdict and the review request; one agent turn on it; then the
// verdict the agent wrote to review/verdict.json, checked, with the turn's artifacts.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/agent_runtime/session.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"

namespace tavro_gepa::codex_app_server {

using tavro_optimizer_platform::Json;

// `config` and `program` are borrowed and must outlive the call.
struct CodexStalenessReviewerInput {
  const tavro_optimizer_platform::TavroOptimizerConfig& config;
  const tavro_optimizer_platform::PromptProgram& program;
  std::optional<CandidateRecord> current_best;
  std::vector<CandidateRecord> stale_candidates;
  Json item;
  Json pool_summary;
  std::filesystem::path workspace_dir;
};

inline constexpr std::string_view kReviewerThreadInstructions =
    "You are the GEPA Quorvane staleness reviewer. Work only inside this workspace.";

// Prepares the workspace, runs the turn and returns the response object {"backend",
// "runtime_substrate", "workspace", "model", "usage", "verdict", ...}. Config errors for another
// backend or pooled turns (nothing written then); the turn's errors unchanged; a verdict the
// agent left as the skeleton, or one without a known word, is a proposer error.
tavro_optimizer_platform::Result<Json> run_codex_staleness_reviewer(
    const CodexStalenessReviewerInput& input);

// Reads, checks and rewrites the verdict, writes the artifacts and returns the response.
tavro_optimizer_platform::Result<Json> build_staleness_review_response(
    const CodexStalenessReviewerInput& input, std::string_view model,
    tavro_optimizer_platform::agent_runtime::AgentTurnOutcome outcome);

}  // namespace tavro_gepa::codex_app_server
