/*
 * Lists runs from the service store's request rows, and tells from a run directory's manifest
 * whether that run has ended. Both listings go through `listed_rows`, which filters, sorts and
 * sets the window but hands back all matching rows, so callers must index them with the window and
 * project only those. `list_runs_route` uses the kept stores when the runtime has them and
 * otherwise lets `list_runs` open the store for the one request.
 */
#include "tavro_gepa_service/read_api/run_list.hpp"

#include <algorithm>
#include <utility>

#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_gepa_service/read_api/public_status.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"
#include "tavro_gepa_service/read_api/run_projection.hpp"
#include "tavro_gepa_service/settings/read_stores.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"

namespace tavro_gepa_service {

namespace ws = tavro_optimizer_platform::workspace;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::normalize_key;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::Result;

namespace {

// The status filter takes public words: "running" also matches a leased row, and "completed"
// matches none. Both time bounds are inclusive and compared as text, which follows time only while
// bounds and rows share one form.
bool passes(const ws::WorkspaceRunRequestStatus& row, const std::optional<std::string>& status,
            const std::optional<std::string>& since, const std::optional<std::string>& until) {
  if (status && project_request_status(row.status) != *status) return false;
  if (since && row.submitted_at < *since) return false;
  if (until && row.submitted_at > *until) return false;
  return true;
}

std::optional<std::string> query_value(const QueryMap& query, const char* name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// The listed rows in the Run object's order, the page's window of them.
Result<std::vector<ws::WorkspaceRunRequestStatus>> listed_rows(ws::WorkspaceStore& store,
                                                               const QueryMap& query,
                                                               PageWindow& window) {
  ws::RunRequestQueue queue(store);
  // Runs before the rows are read, so that they show what it changed; if it fails, no list is
  // given.
  TAVRO_TRY(queue.recover_expired_run_requests());
  std::vector<ws::WorkspaceRunRequestStatus> rows = TAVRO_TRY(queue.run_requests());

  const auto status = query_value(query, "status");
  auto since = query_value(query, "since");
  auto until = query_value(query, "until");
  if (since) since = submission_bound(*since, true);
  if (until) until = submission_bound(*until, false);
  // Paging follows the filters, so a cursor only fits a request with the same filters.
  std::erase_if(rows, [&](const auto& row) { return !passes(row, status, since, until); });
  // The Run object's sort keys are the row's texts, so the order is known before projecting.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.submitted_at != b.submitted_at) return a.submitted_at < b.submitted_at;
    // The run id breaks ties, so runs with equal submission texts keep their order from page to
    // page.
    return a.run_id < b.run_id;
  });
  window = page_window(rows.size(), query);
  return rows;
}

// The page through the kept stores, its limit events written from their kept texts.
HttpResponse list_runs_answer(ws::WorkspaceStore& store, const QueryMap& query,
                              ReadStores& stores) {
  PageWindow window;
  auto rows = listed_rows(store, query, window);
  if (!rows) return result_response(tavro_optimizer_platform::fail(std::move(rows).error()));
  std::vector<RunAnswer> answers;
  Json items = Json::array();
  for (std::size_t i = window.begin; i < window.end; ++i) {
    auto answer = project_run_answer(stores, store, (*rows)[i]);
    if (!answer) return result_response(tavro_optimizer_platform::fail(std::move(answer).error()));
    // Only `run` is moved out here; the rest of the answer is still needed for `add_texts`. Both
    // lists grow together, so item i belongs to answer i, though for window [50, 100) item 0 comes
    // from row 50.
    items.push_back(std::move(answer->run));
    answers.push_back(std::move(*answer));
  }
  const Json page = page_object(std::move(items), window.next_cursor);
  std::vector<tavro_optimizer_platform::PrettyText> texts;
  const Json& placed = page.at("items");
  // Done after the items have moved into `page`, so that `add_texts` gets the same nodes that
  // `json_response` is given.
  for (std::size_t i = 0; i < answers.size(); ++i) answers[i].add_texts(placed[i], texts);
  return json_response(200, page, texts);
}

}  // namespace

Result<Json> list_runs(const std::filesystem::path& db_path, const QueryMap& query) {
  ws::WorkspaceStore store = TAVRO_TRY(ws::WorkspaceStore::open(db_path));
  PageWindow window;
  const auto rows = TAVRO_TRY(listed_rows(store, query, window));
  Json items = Json::array();
  for (std::size_t i = window.begin; i < window.end; ++i)
    items.push_back(TAVRO_TRY(project_run(store, rows[i])));
  return page_object(std::move(items), window.next_cursor);
}

Result<bool> indexed_run_is_terminal(const std::filesystem::path& run_dir) {
  const std::filesystem::path manifest = run_dir / "result_manifest.json";
  std::error_code error;
  // This overload does not throw, so a path that cannot be examined counts as having no manifest.
  // A manifest that is there but cannot be read or parsed is an error instead.
  if (!std::filesystem::is_regular_file(manifest, error)) return false;
  const std::string text = TAVRO_TRY(tavro_optimizer_platform::read_file(manifest));
  const Json document = TAVRO_TRY(tavro_optimizer_platform::parse_json(text));
  // The default stands for a manifest without a status text, whose presence alone counts as the
  // end.
  std::string status = "terminal";
  if (document.is_object()) {
    for (const char* key : {"status", "final_status", "run_status"}) {
      auto it = document.find(key);
      if (it == document.end()) continue;
      if (it->is_string()) status = it->get<std::string>();
      // The first key present decides, even when its value is no string: a null "status" beside a
      // "final_status" of "running" leaves "terminal".
      break;
    }
  }
  const std::string normalized = normalize_key(status);
  return normalized == "failed" || normalized == "completed" || normalized == "succeeded" ||
         normalized == "cancelled" || normalized == "terminal";
}

HttpResponse list_runs_route(const RequestContext& context) {
  if (ReadStores* stores = context.runtime.read_stores.get()) {
    auto store = stores->service_store();
    if (!store) return optimizer_error_response(store.error());
    return list_runs_answer(**store, context.query, *stores);
  }
  return result_response(list_runs(context.db_path(), context.query));
}

}  // namespace tavro_gepa_service
