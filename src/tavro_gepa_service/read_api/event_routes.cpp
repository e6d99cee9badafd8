/*
 * Answers the two event routes of a run. Both look the run up in the service database;
 * `run_events_document` then projects the whole feed, while `optimizer_event_page` cuts one page
 * from the optimizer log and can also find runs through the global index. Both return a `Result`,
 * which the route functions pass through `client_result_response`, so directories are cut from I/O
 * errors in one place.
 */
#include "tavro_gepa_service/read_api/event_routes.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "tavro_gepa/run/run_index.hpp"
#include "tavro_gepa_service/read_api/event_projection.hpp"
#include "tavro_gepa_service/read_api/optimizer_log_cache.hpp"
#include "tavro_gepa_service/read_api/read_query.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"
#include "tavro_gepa_service/read_api/run_list.hpp"
#include "tavro_gepa_service/read_api/run_projection.hpp"
#include "tavro_gepa_service/read_api/storage_routes.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/run_state/event_writer.hpp"
#include "tavro_optimizer_platform/run_state/optimizer_events.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

namespace fs = std::filesystem;
using platform::fail;
using platform::OptimizerError;
using platform::OptimizerEvent;
using platform::Result;
using platform::workspace::WorkspaceRunRequestStatus;
using platform::workspace::WorkspaceStore;

namespace {

// Files are named by their file name: the directories are the service host's business.
std::string file_label(const fs::path& path) { return platform::display_path(path.filename()); }

// The service database as it stands; a missing one is not created by these read-only routes.
Result<WorkspaceStore> open_service_db(const fs::path& db_path) {
  // With the error code the check does not throw; a path that cannot be examined gets the same
  // answer as a missing database.
  std::error_code ec;
  if (!fs::exists(db_path, ec))
    return fail(
        OptimizerError::config("workspace database does not exist: " + file_label(db_path)));
  return WorkspaceStore::open_existing(db_path);
}

OptimizerError run_not_found(std::string_view run_id) {
  return OptimizerError::config("run not found: " + std::string(run_id));
}

// Terminal and quiescent: a cancelled run may still be finishing its last step until its
// cursor says otherwise.
Result<bool> run_has_ended(const WorkspaceRunRequestStatus& request) {
  if (!is_terminal_request(request)) return false;
  if (request.status != "cancelled") return true;
  return is_quiescent_request(request);
}

struct PageCut {
  std::uint64_t after = 0;
  std::uint64_t limit = kOptimizerPageDefault;
};

}  // namespace

// Only I/O errors carry a path that can be cut here. Errors made from plain text must be worded
// with file names from the start, as `open_service_db` does through `file_label`.
OptimizerError without_host_paths(OptimizerError error) {
  if (const auto* io = error.get_if<OptimizerError::Io>())
    return OptimizerError::io(io->path.filename(), io->source);
  return error;
}

Result<Json> run_events_document(const fs::path& db_path, std::string_view run_id,
                                 const QueryMap& query) {
  WorkspaceStore store = TAVRO_TRY(open_service_db(db_path));
  const auto request = TAVRO_TRY(find_run_request(store, run_id));
  if (!request) return fail(run_not_found(run_id));
  const auto projected = TAVRO_TRY(project_run_events(*request));
  const auto lane = query.find("lane");
  Json events = Json::array();
  for (const ProjectedRunEvent& event : projected) {
    // The lane is filtered after the projection has kept its newest `kRunEventCap` events of all
    // lanes. Of 60,000 events the oldest 10,000 are gone before this test, whatever their lane.
    // Without a "lane" parameter every kept event passes.
    if (lane != query.end() && event.lane != lane->second) continue;
    events.push_back(projected_event_json(event));
  }
  return Json{{"events", std::move(events)}, {"run_id", run_id}};
}

Result<Json> optimizer_event_page(const fs::path& db_path, std::string_view run_id,
                                  const QueryMap& query, const platform::Env& env,
                                  OptimizerLogCache* logs) {
  WorkspaceStore store = TAVRO_TRY(open_service_db(db_path));
  const auto request = TAVRO_TRY(find_run_request(store, run_id));
  PageCut cut;
  cut.after = TAVRO_TRY(strict_query_u64(query, "after_sequence", 0));
  // A limit of 0 becomes 1, 5000 becomes 2000, and a missing one is 500. A value the strict parser
  // refuses is an error and is not clamped.
  cut.limit = std::clamp<std::uint64_t>(
      TAVRO_TRY(strict_query_u64(query, "limit", kOptimizerPageDefault)), 1, kOptimizerPageMax);

  fs::path log;
  bool terminal = false;
  if (request) {
    log = platform::optimizer_event_feed_path_for(event_feed_path_for_request(*request));
    // Read before the log, and the order matters: if the run has ended here, the later read sees
    // its last events. The other way round, a run could write and end in between, and a client
    // would stop too early. The flag speaks of the run, not of the page, so a full page may have
    // more events after it even when it is true.
    terminal = TAVRO_TRY(run_has_ended(*request));
  } else {
    const fs::path home = tavro_gepa::gepa_home_dir(env);
    // Only a file can list runs; anything else under the index's name knows none.
    std::error_code ec;
    if (!fs::is_regular_file(home / tavro_gepa::kGepaRunIndexFileName, ec))
      return fail(run_not_found(run_id));
    // A failed index lookup is passed on as its own error; only a lookup that finds nothing
    // becomes "run not found".
    const auto entry = TAVRO_TRY(tavro_gepa::find_global_gepa_run_index_entry(home, run_id));
    if (!entry) return fail(run_not_found(run_id));
    log = platform::optimizer_event_feed_path_for(entry->event_feed_path);
    terminal = TAVRO_TRY(indexed_run_is_terminal(entry->run_dir));
  }

  // The label goes into messages about damaged logs, which `without_host_paths` does not rewrite,
  // so it is the file name only.
  OptimizerLogPage page =
      TAVRO_TRY(read_optimizer_log_page(log, file_label(log), run_id, cut.after, cut.limit, logs));
  const std::uint64_t next_sequence = page.next_sequence;
  return Json{{"after_sequence", cut.after},
              {"events", std::move(page.events)},
              {"log_id", "optimizer_event.v1:" + std::string(run_id)},
              {"next_sequence", next_sequence},
              {"run_id", run_id},
              {"schema_version", "optimizer_event_page.v1"},
              {"terminal", terminal}};
}

// Both branches end in `result_response`, so the form of an answer is decided there and only the
// error differs here.
HttpResponse client_result_response(Result<Json> result) {
  if (!result) return result_response(fail(without_host_paths(std::move(result).error())));
  return result_response(result);
}

HttpResponse run_events_route(const RequestContext& context) {
  return client_result_response(
      run_events_document(context.db_path(), context.params[0], context.query));
}

// The log cache comes from the service's runtime and outlives the request. A null pointer is
// allowed and makes the page check the whole log.
HttpResponse optimizer_events_route(const RequestContext& context) {
  return client_result_response(
      optimizer_event_page(context.db_path(), context.params[0], context.query,
                           platform::Env::process(), context.runtime.optimizer_logs.get()));
}

}  // namespace tavro_gepa_service
