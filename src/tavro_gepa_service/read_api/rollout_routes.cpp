// One rollout's event transcript is read only when asked for with include=trajectory, and then
// only that rollout's events.
#include "tavro_gepa_service/read_api/rollout_routes.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"
#include "tavro_gepa_service/read_api/run_list.hpp"
#include "tavro_gepa_service/read_api/run_projection.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"

namespace tavro_gepa_service {

namespace ws = tavro_optimizer_platform::workspace;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::Result;
using tavro_optimizer_platform::rollouts::RolloutRecord;

namespace {

// A signed value passes when it is not negative; fractions (even 12.0), texts and null give none,
// so the caller can go on to another key or its default.
std::optional<std::uint64_t> non_negative_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

Json project_rollout(const RolloutRecord& record, std::optional<Json> trajectory) {
  std::uint64_t tokens = 0;
  // The first key with a usable count wins and nothing is summed: a null "total_tokens" beside
  // "input_tokens" 12 gives 12, but a "total_tokens" of 0 gives 0. With none usable the count is
  // 0, while a missing latency stays null.
  for (const char* key : {"total_tokens", "tokens", "input_tokens", "prompt_tokens"})
    if (auto value = non_negative_member(record.usage, key)) {
      tokens = *value;
      break;
    }
  Json latency = nullptr;
  // The value is wrapped in a one-key object so that `non_negative_member` can apply the same test
  // to it.
  if (auto it = record.metadata.find("latency_ms"); it != record.metadata.end())
    if (auto value = non_negative_member(Json{{"latency_ms", it->second}}, "latency_ms"))
      latency = *value;
  // JSON has no form for infinity or NaN, so a reward that is not finite goes out as null.
  return Json{{"candidate_id", record.candidate_id},
              {"latency_ms", std::move(latency)},
              {"rollout_id", record.rollout_id.value_or(record.rollout_record_id)},
              {"score", std::isfinite(record.reward) ? Json(record.reward) : Json(nullptr)},
              {"task_id", record.task_id},
              {"tokens", tokens},
              {"trajectory", trajectory ? std::move(*trajectory) : Json(nullptr)}};
}

// Resolves the run in the service store, reads the run's records from its own workspace, then
// filters, sorts and pages them in memory. An unknown run is an error; a run without a workspace,
// or a candidate without rollouts, gives an empty page.
Result<Json> list_rollouts(const std::filesystem::path& db_path, std::string_view run_id,
                           std::string_view candidate_id, const QueryMap& query) {
  ws::WorkspaceStore store = TAVRO_TRY(ws::WorkspaceStore::open(db_path));
  auto row = TAVRO_TRY(find_run_request(store, run_id));
  if (!row)
    return tavro_optimizer_platform::fail(
        OptimizerError::config("run not found: " + std::string(run_id)));
  auto workspace = TAVRO_TRY(open_run_workspace_read_only(*row));
  std::vector<RolloutRecord> records;
  if (workspace) records = TAVRO_TRY(ws::WorkspaceView(*workspace).rollout_records(run_id));
  // Filtering comes before paging because the cursor is a position in this candidate's list, not
  // in the run's.
  std::erase_if(records, [&](const RolloutRecord& r) { return r.candidate_id != candidate_id; });
  // Every kept record has the path's candidate id, so the order is by task alone.
  std::stable_sort(records.begin(), records.end(),
                   [](const RolloutRecord& a, const RolloutRecord& b) { return a.task_id < b.task_id; });
  const PageWindow window = page_window(records.size(), query);
  Json items = Json::array();
  // Only the entries in the window are projected, without trajectories, so the listing asks for no
  // event records.
  for (std::size_t i = window.begin; i < window.end; ++i)
    items.push_back(project_rollout(records[i], std::nullopt));
  return page_object(std::move(items), window.next_cursor);
}

HttpResponse list_rollouts_route(const RequestContext& context) {
  return result_response(
      list_rollouts(context.db_path(), context.params[0], context.params[1], context.query));
}

// Answers with an error at the first step that fails. A run without a workspace is not found here,
// unlike in `list_rollouts`, since there is no record to show.
HttpResponse rollout_response(const RequestContext& context) {
  const std::string& run_id = context.params[0];
  const std::string& rollout_id = context.params[1];
  auto store = ws::WorkspaceStore::open(context.db_path());
  if (!store) return optimizer_error_response(store.error());
  auto row = find_run_request(*store, run_id);
  if (!row) return optimizer_error_response(row.error());
  if (!*row) return run_not_found_response(run_id);
  auto include = context.query.find("include");
  const bool with_trajectory = include != context.query.end() && include->second == "trajectory";
  auto workspace = open_run_workspace_read_only(**row);
  if (!workspace) return optimizer_error_response(workspace.error());
  if (!*workspace) return run_not_found_response(run_id);
  const ws::WorkspaceView view(**workspace);
  auto records = view.rollout_records(run_id);
  if (!records) return optimizer_error_response(records.error());
  // Either id matches, because `project_rollout` shows the record id when a rollout has no
  // `rollout_id`, and the shown id must work in the path.
  auto found = std::find_if(records->begin(), records->end(), [&](const RolloutRecord& r) {
    return r.rollout_record_id == rollout_id || (r.rollout_id && *r.rollout_id == rollout_id);
  });
  if (found == records->end()) return run_not_found_response(run_id);
  std::optional<Json> trajectory;
  if (with_trajectory) {
    auto events = view.rollout_event_records_for_rollout(run_id, rollout_id);
    if (!events) return optimizer_error_response(events.error());
    // Set before the loop so that a rollout without events shows an empty array, while null means
    // the trajectory was not asked for.
    trajectory = Json::array();
    for (const auto& event : *events) trajectory->push_back(event.serialize());
  }
  return json_response(200, project_rollout(*found, std::move(trajectory)));
}

}  // namespace tavro_gepa_service
