/*
 * Builds the state snapshot of a run and computes duration statistics from transition rows. The
 * snapshot joins the projected run with the run's saved cursor; when the cursor cannot be loaded,
 * it falls back to the request row and fixed empty values. Separately, state_spans turns ordered
 * transitions into seconds, and duration_summary reduces such a list to totals, extremes and
 * percentiles. Numbers that are not finite leave both paths as JSON null.
 */
#include "tavro_gepa_service/read_api/state_projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "tavro_gepa/state/cursor.hpp"
#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_gepa_service/read_api/public_status.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"
#include "tavro_gepa_service/read_api/run_projection.hpp"

namespace tavro_gepa_service {

namespace ws = tavro_optimizer_platform::workspace;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::Result;

namespace {

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json optional_number(const std::optional<double>& value) {
  return value ? finite_or_null(*value) : Json(nullptr);
}

// Returns a reference into `object`, or to one shared static null, so `object` must outlive the
// result. A non-object gives null too, which lets lookups be chained without checks.
const Json& at_or_null(const Json& object, const char* key) {
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// Null items become an empty array. Other values that are not arrays pass through unchanged with a
// count of 0.
Json queue_of(const Json& items) {
  return Json{{"count", items.is_array() ? items.size() : std::size_t{0}},
              {"items", items.is_null() ? Json::array() : items}};
}

Json empty_queue() { return Json{{"count", 0}, {"items", Json::array()}}; }

// Failure to open the workspace, no workspace, and failure to load the cursor all end as nullopt,
// so the caller cannot tell them apart.
std::optional<tavro_gepa::GepaCursor> readable_cursor(const ws::WorkspaceRunRequestStatus& row) {
  auto workspace = open_run_workspace_read_only(row);
  if (!workspace || !*workspace) return std::nullopt;
  auto cursor = tavro_gepa::load_gepa_cursor(**workspace, row.run_id);
  if (!cursor) return std::nullopt;
  return std::move(*cursor);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Subtraction overflows only when the signs differ, so the sign of b alone tells which limit was
  // crossed.
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

Result<Json> project_run_state(ws::WorkspaceStore& store, const ws::WorkspaceRunRequestStatus& row) {
  // An error here fails the whole snapshot, whereas a cursor that cannot be read only selects the
  // empty form below.
  Json run = TAVRO_TRY(project_run(store, row));
  const std::string status(project_request_status(row.status));
  const auto cursor = readable_cursor(row);
  if (!cursor) {
    // Best candidate, cost and usage come from the request row here; with a cursor they come from
    // the cursor instead. The `pending` object of this form has no `rollout_task_id`.
    return Json{{"run_id", row.run_id},
                {"status", status},
                {"run", std::move(run)},
                {"cursor", nullptr},
                {"phase", nullptr},
                {"generation", 0},
                {"proposal_index", 0},
                {"heldout_candidate_index", 0},
                {"best_candidate_id", row.best_candidate_id ? Json(*row.best_candidate_id) : Json()},
                {"candidate_count", 0},
                {"rollout_count", 0},
                {"cost_usd", optional_number(row.cost_usd)},
                {"usage", row.usage},
                {"pending", {{"job_id", nullptr}, {"effect_id", nullptr},
                             {"reservation_ids", Json::array()}}},
                {"queues", {{"proposal", empty_queue()}, {"propose", empty_queue()},
                            {"rollout", empty_queue()}, {"evaluate", empty_queue()}}},
                {"pipeline", nullptr},
                {"state_history", Json::array()},
                {"metadata", nullptr},
                {"terminal_summary", nullptr},
                {"error_summary", nullptr}};
  }
  const tavro_gepa::GepaCursor& c = *cursor;
  Json cursor_json = c.to_json();
  // Refers into cursor_json, which must therefore stay in place until the snapshot has taken its
  // copies.
  const Json& pipeline = at_or_null(cursor_json, "pipeline_state");
  // The proposal queue's items are passed as stored, so a null stays null, while the three lane
  // queues go through queue_of and show an empty array instead.
  Json snapshot{
      {"run_id", row.run_id},
      {"status", status},
      {"run", std::move(run)},
      {"phase", std::string(tavro_gepa::as_str(c.phase))},
      {"generation", c.generation},
      {"proposal_index", c.proposal_index},
      {"heldout_candidate_index", c.heldout_candidate_index},
      {"best_candidate_id", c.best_candidate_id ? Json(*c.best_candidate_id) : Json()},
      {"candidate_count", c.candidates.is_array() ? c.candidates.size() : std::size_t{0}},
      {"rollout_count", c.rollout_count},
      {"cost_usd", finite_or_null(c.cost_usd)},
      {"usage", c.usage},
      {"usage_ledger", c.usage_ledger},
      {"pending",
       {{"job_id", c.pending_job_id ? Json(*c.pending_job_id) : Json()},
        {"effect_id", c.pending_effect_id ? Json(*c.pending_effect_id) : Json()},
        {"reservation_ids", c.pending_reservation_ids},
        {"rollout_task_id", c.rollout_task_id ? Json(*c.rollout_task_id) : Json()}}},
      {"active_evaluation", c.active_evaluation ? *c.active_evaluation : Json()},
      {"queues",
       {{"proposal", {{"count", c.proposal_queue.is_array() ? c.proposal_queue.size() : std::size_t{0}},
                      {"items", c.proposal_queue}}},
        {"propose", queue_of(at_or_null(pipeline, "propose_queue"))},
        {"rollout", queue_of(at_or_null(pipeline, "rollout_queue"))},
        {"evaluate", queue_of(at_or_null(pipeline, "evaluate_queue"))}}},
      {"pipeline", pipeline},
      {"checkpoint_sequence", c.checkpoint_sequence},
      {"state_history", c.state_history},
      {"metadata", c.metadata},
      {"terminal_summary", c.terminal_summary ? *c.terminal_summary : Json()},
      {"error_summary", c.error_summary ? *c.error_summary : Json()}};
  // Done last because `pipeline` points into cursor_json; moving it earlier would empty the lane
  // queues and the pipeline entry.
  snapshot["cursor"] = std::move(cursor_json);
  return snapshot;
}

std::vector<double> state_spans(std::span<const TransitionRow> rows, std::string_view entity_type,
                                std::string_view start_state,
                                std::span<const std::string> end_states, bool parented_only) {
  // Keys and pointers refer into `rows`, so nothing is copied. The map gives the ascending id
  // order, while rows within a group keep their input order: they are not sorted by time, so the
  // caller must pass them in log order.
  std::map<std::string_view, std::vector<const TransitionRow*>> groups;
  for (const TransitionRow& row : rows)
    if (row.entity_type == entity_type) groups[row.entity_id].push_back(&row);
  std::vector<double> durations;
  for (const auto& [id, group] : groups) {
    bool open = false;
    std::int64_t started = 0;
    // For example, starts at 1000 and 4000 ms followed by an end at 6500 ms give one span of 2.5
    // s. A second end without a new start adds nothing, and a span still open after the last row
    // is dropped.
    for (const TransitionRow* row : group) {
      if (parented_only && !row->parent_id) continue;
      // Tested before the end states, so a state that is both start and end restarts the span and
      // does not close it.
      if (row->to_state == start_state) {
        open = true;
        started = row->ts_unix_ms;
      } else if (open && std::find(end_states.begin(), end_states.end(), row->to_state) !=
                             end_states.end()) {
        // Timestamps that run backwards count as 0, and the subtraction clamps where plain
        // subtraction could overflow.
        const std::int64_t elapsed = std::max<std::int64_t>(0, saturating_sub(row->ts_unix_ms, started));
        durations.push_back(static_cast<double>(elapsed) / 1000.0);
        open = false;
      }
    }
  }
  return durations;
}

std::optional<double> percentile(std::span<const double> values, double p) {
  if (values.empty()) return std::nullopt;
  std::vector<double> sorted(values.begin(), values.end());
  // strong_order places NaN and signed zeros in a total order. Plain < would break the ordering
  // that the sort requires once a NaN is present.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](double a, double b) { return std::strong_order(a, b) < 0; });
  const std::size_t n = sorted.size();
  // An even count averages the two middle values: 1, 2, 3, 10 gives 2.5.
  if (std::fabs(p - 0.5) < std::numeric_limits<double>::epsilon())
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  // With 20 values and p = 0.95, 19 * 0.95 = 18.05 rounds to index 18, the second largest. The
  // clamps below keep a p under 0 or over 1 within the list.
  const double rank = std::round(static_cast<double>(n - 1) * p);
  const std::size_t index =
      rank <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(rank), n - 1);
  return sorted[index];
}

Json duration_summary(std::span<const double> durations) {
  // Negative zero is the exact identity of floating-point addition, so a list of only -0.0 keeps
  // its sign. An empty list reports this zero as its total, while min, max and the percentiles are
  // null.
  double total = -0.0;
  std::optional<double> low;
  std::optional<double> high;
  for (double value : durations) {
    total += value;
    // A NaN is left out of min and max but still counts and spoils the total: 1, NaN, 3 gives
    // count 3, total null, min 1, max 3.
    if (std::isnan(value)) continue;
    if (!low || value < *low) low = value;
    if (!high || value > *high) high = value;
  }
  return Json{{"count", durations.size()},
              {"total", finite_or_null(total)},
              {"min", optional_number(low)},
              {"max", optional_number(high)},
              {"p50", optional_number(percentile(durations, 0.5))},
              {"p95", optional_number(percentile(durations, 0.95))}};
}

HttpResponse run_state_response(const RequestContext& context) {
  return with_run_request(context, [](ws::WorkspaceStore& store,
                                      const ws::WorkspaceRunRequestStatus& row) {
    auto projected = project_run_state(store, row);
    if (!projected) return optimizer_error_response(projected.error());
    return json_response(200, *projected);
  });
}

}  // namespace tavro_gepa_service
