// Candidates of a run as clients see them: GET /runs/{run_id}/candidates (filters, one sort key,
// pages), one candidate, and the two seed-reward lists. Records are filtered, sorted and paged
// on keys read straight from them; only the candidates of the page are projected in full.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa_service {

// The eleven-key Candidate object of a stored candidate record. Never fails.
tavro_optimizer_platform::Json project_candidate(std::string_view run_id,
                                                 const tavro_optimizer_platform::Json& record);

// Stable sort of Candidate objects by "candidate_id", "generation", "train_score" or
// "heldout_score"; descending reverses the key comparison only, so ties keep their order.
void sort_candidates(std::vector<tavro_optimizer_platform::Json>& candidates,
                     std::string_view key, bool descending);

tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> list_candidates(
    const std::filesystem::path& db_path, std::string_view run_id, const QueryMap& query);

// Every seed-reward row of the run (or of one candidate) through the split, stage and seed
// filters, in candidate, split, stage, seed order, one page.
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> list_candidate_seed_rewards(
    const std::filesystem::path& db_path, std::string_view run_id,
    const std::optional<std::string_view>& candidate_id, const QueryMap& query);

}  // namespace tavro_gepa_service
