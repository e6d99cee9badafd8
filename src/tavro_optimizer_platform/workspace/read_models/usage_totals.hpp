// The cost and token usage of one run as its workspace database holds them.
#pragma once

#include <optional>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

struct UsageTotals {
  std::optional<double> cost_usd;  // none: unknown
  Json usage;                      // null when nothing is known
};

// The run row's cost and usage when either is recorded (a usage text that does not parse counts
// as none); otherwise the sums over the run's usage ledger: {"completion_tokens",
// "prompt_tokens", "total_tokens"} (a negative count adds 0) and the cost folded all or nothing.
// Without ledger rows: no cost and a null usage. An unknown run is no error. Reads only.
Result<UsageTotals> usage_totals_for_run(WorkspaceStore& store, std::string_view run_id);

}  // namespace tavro_optimizer_platform::workspace
