// The input of one app-server proposer round.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_gepa/run/run_records.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"

namespace tavro_gepa::codex_app_server {

using tavro_optimizer_platform::Json;

// The evidence read models of the round's workspace, computed once by whoever wrote the
// workspace and read again here for the prompt and the warnings.
struct ProposerEvidence {
  Json examples = Json::array();         // rows with "example_id", "reward", "text", ...
  Json failure_summary = Json::object();  // "label_confusions", most frequent first
  Json metadata = Json::object();         // "/policy/model", "candidate_count", "top_failures"...
  std::string literal_target_policy;      // "forbid" turns on the target-literal warning
  std::string policy_text;                // the task policy paragraph of the prompt
  std::string best_practices;             // the prompting best-practices Markdown
};

// `config`, `program`, `parent` and `candidates` are borrowed and must outlive the round.
struct CodexProposerInput {
  std::filesystem::path workspace_dir;
  const tavro_optimizer_platform::TavroOptimizerConfig& config;
  const tavro_optimizer_platform::PromptProgram& program;
  std::string parent_candidate_id;
  std::uint64_t generation = 0;
  ProposerEvidence evidence;
  // The request's "gepa_task_pools.v1" document, an empty object when it had none.
  Json task_pool_rows = Json::object();
  const CandidateRecord* parent = nullptr;
  std::span<const CandidateRecord> candidates;  // registry order
};

}  // namespace tavro_gepa::codex_app_server
