// The input of one proposer round; the evidence read models are computed from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_gepa/state/run_records.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"

namespace tavro_gepa::codex_app_server {

using tavro_optimizer_platform::Json;

// `config`, `program`, `parent` and `candidates` are borrowed and must outlive the round.
struct CodexProposerInput {
  std::filesystem::path workspace_dir;
  const tavro_optimizer_platform::TavroOptimizerConfig& config;
  const tavro_optimizer_platform::PromptProgram& program;
  std::string parent_candidate_id;
  std::uint64_t generation = 0;
  // The request's "gepa_task_pools.v1" document, an empty object when it had none.
  Json task_pool_rows = Json::object();
  const CandidateRecord* parent = nullptr;
  std::span<const CandidateRecord> candidates;  // registry order
};

}  // namespace tavro_gepa::codex_app_server
