/*
 * Builds one campaign's usage summary as JSON in a single pass over its finished requests,
 * gathering run entries, status counts and total cost together; a failed read ends it with no
 * partial result.
 */
#include "tavro_optimizer_platform/workspace/read_models/campaign_usage.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "tavro_optimizer_platform/run_state/usage_ledger.hpp"
#include "tavro_optimizer_platform/workspace/read_models/stored_rows.hpp"

namespace tavro_optimizer_platform::workspace {

Result<Json> campaign_usage(WorkspaceStore& store, std::string_view campaign_id) {
  // Requests in any other status stay out of the list, the counts and the cost; `request_id`
  // breaks ties in `submitted_at`.
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT request_id, run_id, status, cost_usd, usage_json, result_json FROM run_requests "
      "WHERE campaign_id = ?1 AND status IN ('completed', 'failed', 'cancelled') "
      "ORDER BY submitted_at ASC, request_id ASC"));
  TAVRO_TRY_VOID(select.bind(1, campaign_id));
  std::uint64_t terminal = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;
  usage::ReportedCostFold cost;
  Json runs = Json::array();
  while (TAVRO_TRY(select.step())) {
    Json run = Json::object();
    run["request_id"] = std::string(TAVRO_TRY(select.column_text(0)));
    run["run_id"] = std::string(TAVRO_TRY(select.column_text(1)));
    const std::string status(TAVRO_TRY(select.column_text(2)));
    const std::optional<double> request_cost = TAVRO_TRY(stored_rows::optional_double(select, 3));
    // JSON has no NaN or infinity, so a non-finite cost becomes null like a missing one, while a
    // stored 0 stays 0.
    run["cost_usd"] = request_cost && std::isfinite(*request_cost) ? Json(*request_cost) : Json();
    const auto usage = TAVRO_TRY(stored_rows::optional_text(select, 4));
    run["usage"] = parse_json_or_null(usage);
    const auto result = TAVRO_TRY(stored_rows::optional_text(select, 5));
    run["result"] = parse_json_or_null(result);
    ++terminal;
    // Completed runs are the remainder: 5 rows with 1 failed and 1 cancelled mean 3 completed.
    if (status == "failed") ++failed;
    if (status == "cancelled") ++cancelled;
    run["status"] = status;
    // The fold receives the raw optional, so missing and non-finite costs reach it too.
    cost.add(request_cost);
    runs.push_back(std::move(run));
  }
  const std::optional<double> total = cost.total();
  // A campaign without matching rows still succeeds, with zero counts and an empty `runs` array.
  Json out = Json::object();
  out["campaign_id"] = campaign_id;
  out["terminal_run_count"] = terminal;
  out["failed_run_count"] = failed;
  out["cancelled_run_count"] = cancelled;
  out["cost_usd"] = total ? Json(*total) : Json();
  out["runs"] = std::move(runs);
  return out;
}

}  // namespace tavro_optimizer_platform::workspace
