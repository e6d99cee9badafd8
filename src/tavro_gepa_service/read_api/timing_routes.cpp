/*
 * Answers two read requests about one run. Both first look the run up in the service database,
 * then open that run's own workspace read-only and turn what it holds into JSON. They part ways
 * when there is no workspace yet: timings are reported as an empty list, while limits fail as if
 * the run were unknown. The route handlers pass the first path parameter on as the run id and hand
 * the result to the shared response helper.
 */
#include "tavro_gepa_service/read_api/timing_routes.hpp"

#include <optional>
#include <string>
#include <vector>

#include "tavro_gepa/run/limit_update.hpp"
#include "tavro_gepa_service/read_api/event_routes.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"
#include "tavro_gepa_service/read_api/run_projection.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

namespace fs = std::filesystem;
namespace ws = platform::workspace;
using platform::fail;
using platform::OptimizerError;
using platform::Result;
using platform::runtime_records::RunPhaseTimingRecord;

namespace {

OptimizerError run_not_found(std::string_view run_id) {
  return OptimizerError::config("run not found: " + std::string(run_id));
}

// A failure to open the database passes through as it is; run-not-found is kept for a lookup that
// succeeds and finds nothing.
Result<ws::WorkspaceRunRequestStatus> known_request(const fs::path& db_path,
                                                    std::string_view run_id) {
  ws::WorkspaceStore store = TAVRO_TRY(ws::WorkspaceStore::open(db_path));
  auto request = TAVRO_TRY(find_run_request(store, run_id));
  if (!request) return fail(run_not_found(run_id));
  return std::move(*request);
}

}  // namespace

Json project_timing_record(const RunPhaseTimingRecord& record) { return record.serialize(); }

Result<Json> run_timings_document(const fs::path& db_path, std::string_view run_id) {
  const auto request = TAVRO_TRY(known_request(db_path, run_id));
  // Stays empty when the run has no workspace, so the summary is then taken over zero records and
  // timings is [] instead of an error.
  std::vector<RunPhaseTimingRecord> records;
  auto workspace = TAVRO_TRY(open_run_workspace_read_only(request));
  if (workspace)
    records = TAVRO_TRY(ws::WorkspaceView(*workspace).run_phase_timing_records(request.run_id));
  Json timings = Json::array();
  for (const RunPhaseTimingRecord& record : records)
    timings.push_back(project_timing_record(record));
  return Json{{"run_id", run_id},
              {"summary", timing_summary_from_records(records)},
              {"timings", std::move(timings)}};
}

Result<Json> run_limits_document(const fs::path& db_path, std::string_view run_id) {
  const auto request = TAVRO_TRY(known_request(db_path, run_id));
  // The limits depend on the config stored with the request in the service database. The lambda
  // gives the store and its queue a scope that ends before the run's workspace is opened, so these
  // two are not held open together.
  platform::TavroOptimizerConfig config =
      TAVRO_TRY([&]() -> Result<platform::TavroOptimizerConfig> {
        ws::WorkspaceStore store = TAVRO_TRY(ws::WorkspaceStore::open(db_path));
        ws::RunRequestQueue queue(store);
        return queue.run_request_config(request.request_id);
      }());
  auto workspace = TAVRO_TRY(open_run_workspace_read_only(request));
  if (!workspace) return fail(run_not_found(run_id));
  const auto snapshot = TAVRO_TRY(tavro_gepa::project_gepa_run_limits(*workspace, config));
  return limit_snapshot_json(snapshot);
}

HttpResponse run_timings_route(const RequestContext& context) {
  return client_result_response(run_timings_document(context.db_path(), context.params[0]));
}

HttpResponse run_limits_route(const RequestContext& context) {
  return client_result_response(run_limits_document(context.db_path(), context.params[0]));
}

}  // namespace tavro_gepa_service
