/*
 * Reports on one campaign from its run requests that have ended. The route opens the store through
 * campaign_usage_document, and campaign_usage then walks the rows once, building the per-run
 * entries and the totals together. The running sum is published only if no row has spoiled it, so
 * a single run without a usable cost makes the campaign's cost unknown rather than too low.
 */
#include "tavro_gepa_service/read_api/campaign_usage.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "tavro_gepa_service/read_api/event_routes.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"

namespace tavro_gepa_service {

namespace ws = platform::workspace;
using platform::Result;
using platform::SqliteType;

namespace {

// The type is tested before the text is read, so a NULL or numeric column gives no value. Callers
// copy or parse the view before the next step() moves the statement on.
std::optional<std::string_view> text_column(const platform::SqliteStatement& row, int column) {
  if (row.column_type(column) != SqliteType::Text) return std::nullopt;
  auto text = row.column_text(column);
  return text ? std::optional(*text) : std::nullopt;
}

}  // namespace

Result<Json> campaign_usage(ws::WorkspaceStore& store, std::string_view campaign_id) {
  auto select = TAVRO_TRY(store.connection().prepare(
      "SELECT request_id, run_id, status, cost_usd, usage_json, result_json FROM run_requests "
      "WHERE campaign_id = ?1 AND status IN ('completed', 'failed', 'cancelled') "
      "ORDER BY submitted_at, request_id"));
  TAVRO_TRY_VOID(select.bind(1, campaign_id));
  Json runs = Json::array();
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;
  double total = 0.0;
  bool all_costed = true;
  while (TAVRO_TRY(select.step())) {
    const std::string status(text_column(select, 2).value_or(""));
    if (status == "failed") ++failed;
    if (status == "cancelled") ++cancelled;
    Json cost = nullptr;
    const SqliteType cost_type = select.column_type(3);
    if (cost_type == SqliteType::Integer || cost_type == SqliteType::Float) {
      // A finite negative cost is still shown on its own run but voids the total: costs 0.5 and -1
      // appear as they are, and the campaign's "cost_usd" is null. A non-finite cost is null in
      // both places.
      const double value = TAVRO_TRY(select.column_double(3));
      if (std::isfinite(value)) cost = value;
      if (std::isfinite(value) && value >= 0)
        total += value;
      else
        all_costed = false;
    } else {
      all_costed = false;
    }
    runs.push_back(Json{{"cost_usd", std::move(cost)},
                        {"request_id", std::string(text_column(select, 0).value_or(""))},
                        {"result", ws::parse_json_or_null(text_column(select, 5))},
                        {"run_id", std::string(text_column(select, 1).value_or(""))},
                        {"status", status},
                        {"usage", ws::parse_json_or_null(text_column(select, 4))}});
  }
  // With no rows all_costed is still true, so the emptiness test is what turns the cost into null
  // instead of 0.
  const bool costed = !runs.empty() && all_costed;
  // Taken before runs is moved into the result, where it would be read too late.
  const std::size_t count = runs.size();
  return Json{{"campaign_id", campaign_id},
              {"cancelled_run_count", cancelled},
              {"cost_usd", costed ? Json(total) : Json(nullptr)},
              {"failed_run_count", failed},
              {"runs", std::move(runs)},
              {"terminal_run_count", count}};
}

Result<Json> campaign_usage_document(const std::filesystem::path& db_path,
                                     std::string_view campaign_id) {
  ws::WorkspaceStore store = TAVRO_TRY(ws::WorkspaceStore::open(db_path));
  return campaign_usage(store, campaign_id);
}

HttpResponse campaign_usage_route(const RequestContext& context) {
  return client_result_response(campaign_usage_document(context.db_path(), context.params[0]));
}

}  // namespace tavro_gepa_service
