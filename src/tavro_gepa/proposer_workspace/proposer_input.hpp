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

namespace tavro_gepa {
class ProposerEvidenceKeep;
}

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
  // When the round comes with both, the evidence rows of a candidate whose stamp (its registry
  // item's stamp at its last change, index for index with `candidates`) is the one its rows were
  // made from are taken from the keep (see kept_evidence.hpp). The keep is borrowed.
  std::span<const std::uint64_t> candidate_stamps{};
  ProposerEvidenceKeep* evidence_keep = nullptr;
};

}  // namespace tavro_gepa::codex_app_server
