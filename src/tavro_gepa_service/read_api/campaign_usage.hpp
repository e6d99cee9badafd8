// GET /campaigns/{campaign_id}/usage: what the finished runs of one campaign used and cost,
// read from the service database's run requests in one query over that campaign's rows.
#pragma once

#include <filesystem>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

// {"campaign_id", "cancelled_run_count", "cost_usd", "failed_run_count", "runs",
// "terminal_run_count"} over the campaign's completed, failed and cancelled requests in
// submission order. "cost_usd" is null unless every counted run has a finite, non-negative
// cost. An id no request carries gives zero counts and no runs.
tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> campaign_usage(
    tavro_optimizer_platform::workspace::WorkspaceStore& store, std::string_view campaign_id);

tavro_optimizer_platform::Result<tavro_optimizer_platform::Json> campaign_usage_document(
    const std::filesystem::path& db_path, std::string_view campaign_id);

}  // namespace tavro_gepa_service
