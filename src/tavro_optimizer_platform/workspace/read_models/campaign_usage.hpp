// What a campaign has cost: the roll-up of its terminal run requests in the service database.
#pragma once

#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

// The object {campaign_id, terminal_run_count, failed_run_count, cancelled_run_count,
// cost_usd, runs} over the campaign's completed, failed and cancelled requests in submission
// order (then request id). `cost_usd` is the sum only when there is at least one request and
// every one has a known cost, else null; each element of `runs` shows its own cost, usage and
// result (null where missing or not valid JSON). An unknown campaign gives zero counts and no
// runs. Reads only.
Result<Json> campaign_usage(WorkspaceStore& store, std::string_view campaign_id);

}  // namespace tavro_optimizer_platform::workspace
