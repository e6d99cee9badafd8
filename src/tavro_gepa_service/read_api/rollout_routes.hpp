// Rollouts of a run as clients see them, and their listing per candidate.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "tavro_gepa_service/http/http_request.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/ledger/rollout_records.hpp"

namespace tavro_gepa_service {

// The seven-key rollout object; `trajectory` null unless given. Never fails.
tavro_optimizer_platform::Json project_rollout(
    const tavro_optimizer_platform::rollouts::RolloutRecord& record,
    std::optional<tavro_optimizer_platform::Json> trajectory);

// The candidate's rollouts by task id (stored order among equals), one page.
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> list_rollouts(
    const std::filesystem::path& db_path, std::string_view run_id, std::string_view candidate_id,
    const QueryMap& query);

}  // namespace tavro_gepa_service
