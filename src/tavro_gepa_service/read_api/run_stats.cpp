/*
 * Turns the state-transition log of one run into a JSON document of counts, durations, rates and
 * usage. A request flows from run_stats_route through run_stats_document, which finds the run in
 * the workspace store, to project_run_transition_stats, which reads the log, and on to
 * transition_stats_document, which works on rows already in memory. One pass over the rows gathers
 * totals and a slimmer copy for the span calculations; other figures come from helpers that scan
 * the same rows. Ratios without a positive denominator, and costs that are not fully known, come
 * out as null instead of zero.
 */
#include "tavro_gepa_service/read_api/run_stats.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavro_gepa_service/read_api/event_routes.hpp"
#include "tavro_gepa_service/read_api/public_status.hpp"
#include "tavro_gepa_service/read_api/read_query.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"
#include "tavro_gepa_service/read_api/run_projection.hpp"
#include "tavro_gepa_service/read_api/state_projection.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_gepa_service {

namespace fs = std::filesystem;
namespace fsm = platform::fsm;
namespace ws = platform::workspace;
using platform::fail;
using platform::OptimizerError;
using platform::Result;

namespace {

// A candidate that has got no further than "accepted_minibatch" is not finished by this list,
// while "rejected_minibatch" is both a minibatch decision and an end.
constexpr std::string_view kCandidateTerminal[] = {
    "accepted",        "rejected_minibatch", "rejected_full_train",
    "deferred_budget", "heldout_scored",     "archived"};
// Decides which rollouts are counted, which rollout rows can add usage or a 429, and where a
// rollout span ends.
constexpr std::string_view kRolloutTerminal[] = {"completed", "failed", "cached", "cancelled"};
// Leaves out "cached", unlike kRolloutTerminal, so a cached row does not take one off the running
// count in max_concurrent_rollouts.
constexpr std::string_view kRolloutEnd[] = {"completed", "cancelled", "failed"};

bool member_of(std::span<const std::string_view> set, std::string_view state) {
  return std::find(set.begin(), set.end(), state) != set.end();
}

std::vector<std::string> texts(std::span<const std::string_view> states) {
  return {states.begin(), states.end()};
}

// A count of 3 over 4 gives 0.75. A zero denominator gives null, since the division would yield
// infinity or NaN, which JSON cannot express.
Json rate(double count, double denominator) {
  return denominator > 0 ? Json(count / denominator) : Json(nullptr);
}

double sum(std::span<const double> values) {
  double total = 0.0;
  for (double value : values) total += value;
  return total;
}

using tavro_optimizer_platform::json_member;

// The JSON string "429" or the non-negative integer 429, nothing looser.
bool is_429(const Json* value) {
  if (value == nullptr) return false;
  if (value->is_string()) return value->get_ref<const std::string&>() == "429";
  // is_number_integer is also true for unsigned values, so the unsigned case is taken first and
  // the signed read below sees only values stored as signed. A floating 429.0 matches neither.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == 429;
  if (value->is_number_integer()) return value->get<std::int64_t>() == 429;
  return false;
}

bool reports_429(const Json& metadata) {
  if (is_429(json_member(metadata, "status_code")) || is_429(json_member(metadata, "http_status")))
    return true;
  // The status may also sit one level down, in a "failure" object; a "failure" of another type,
  // such as a plain message, is ignored.
  const Json* failure = json_member(metadata, "failure");
  return failure != nullptr && failure->is_object() &&
         (is_429(json_member(*failure, "status_code")) ||
          is_429(json_member(*failure, "http_status")));
}

// Accepts a JSON number or a string that is a number from first to last character. The result may
// still be negative, infinite or NaN, so the caller has to check it before adding.
std::optional<double> usage_cost(const Json& metadata) {
  const Json* cost = json_member(metadata, "cost_usd");
  if (cost == nullptr) return std::nullopt;
  if (cost->is_number()) return cost->get<double>();
  if (!cost->is_string()) return std::nullopt;
  const std::string& text = cost->get_ref<const std::string&>();
  double value = 0;
  // from_chars stops at the first character it cannot use, hence the test on `end`: "0.12" gives
  // 0.12, but "0.12 USD" gives none. It also accepts "inf" and "nan" without an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// None means there is no usable count, which differs from a real 0. Negative integers, floating
// numbers and other JSON types give none.
std::optional<std::uint64_t> token_count(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    return std::nullopt;
  }
  if (value->is_string()) return parse_query_u64(value->get_ref<const std::string&>());
  return std::nullopt;
}

// Stops at the largest 64-bit value, because a wrapped sum would show a huge token total as a
// small one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Proposer usage is taken only from the "closed" row, so a round that ends in "parse_failed" adds
// no tokens and does not affect whether the cost is known.
bool is_usage_row(const fsm::TransitionRow& row) {
  if (row.entity_type == "rollout") return member_of(kRolloutTerminal, row.to_state);
  return row.entity_type == "proposer_round" && row.to_state == "closed";
}

}  // namespace

std::uint64_t max_concurrent_rollouts(std::span<const fsm::TransitionRow> rows) {
  // Each start becomes +1 and each end -1 at its timestamp, and the peak of the running sum is the
  // answer. Rows are not matched by entity id, so repeated "running" rows each add one.
  std::vector<std::pair<std::int64_t, int>> steps;
  for (const fsm::TransitionRow& row : rows) {
    if (row.entity_type != "rollout") continue;
    if (row.to_state == "running")
      steps.emplace_back(row.ts_unix_ms, 1);
    else if (member_of(kRolloutEnd, row.to_state))
      steps.emplace_back(row.ts_unix_ms, -1);
  }
  // Log order need not be time order, so the steps are sorted. At equal times +1 goes before -1:
  // if one rollout ends at 1000 and another starts at 1000, the sum goes 1, 2, 1 and the peak is
  // 2.
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return -a.second < -b.second;
  });
  std::int64_t running = 0;
  std::int64_t peak = 0;
  for (const auto& [time, step] : steps) {
    if (__builtin_add_overflow(running, step, &running))
      running = step > 0 ? std::numeric_limits<std::int64_t>::max() : running;
    peak = std::max(peak, running);
  }
  // The peak starts at 0 and only grows, so the cast never meets a negative value.
  return static_cast<std::uint64_t>(peak);
}

Json transition_stats_document(const ws::WorkspaceRunRequestStatus& request,
                               std::span<const fsm::TransitionRow> rows, bool log_exists) {
  std::map<std::string, std::uint64_t> entity_counts;
  // The keys and states are views into `rows`, so nothing built from this map may outlive them;
  // the JSON built below copies the text.
  std::map<std::string_view, std::unordered_map<std::string_view, std::string_view>> latest;
  std::optional<std::int64_t> earliest;
  std::optional<std::int64_t> newest;
  bool has_run_rows = false;
  std::uint64_t upstream_429 = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t usage_rows = 0;
  bool all_costed = true;
  double cost = 0.0;
  std::vector<TransitionRow> span_rows;
  span_rows.reserve(rows.size());
  for (const fsm::TransitionRow& row : rows) {
    ++entity_counts[row.entity_type];
    // A later row overwrites an earlier one for the same entity, so "latest" means last in the
    // order of `rows`, not the highest timestamp.
    latest[row.entity_type][row.entity_id] = row.to_state;
    // Taking the minimum and maximum avoids relying on rows sorted by time. Both optionals are set
    // by the first row, so testing `earliest` later also covers `newest`.
    earliest = std::min(earliest.value_or(row.ts_unix_ms), row.ts_unix_ms);
    newest = std::max(newest.value_or(row.ts_unix_ms), row.ts_unix_ms);
    has_run_rows = has_run_rows || row.entity_type == "run";
    if (row.entity_type == "rollout" && member_of(kRolloutTerminal, row.to_state) &&
        reports_429(row.metadata))
      ++upstream_429;
    if (is_usage_row(row)) {
      ++usage_rows;
      const auto row_cost = usage_cost(row.metadata);
      // One usage row without a finite, non-negative cost makes the whole cost null, since a
      // partial sum would understate it. Costs of 0.10 and 0.20 give about 0.30; a third row
      // without a cost gives null.
      if (row_cost && std::isfinite(*row_cost) && *row_cost >= 0)
        cost += *row_cost;
      else
        all_costed = false;
      if (const Json* usage = json_member(row.metadata, "usage"); usage && usage->is_object()) {
        auto tokens = token_count(json_member(*usage, "total_tokens"));
        // The camel-case key is tried when the first one is missing or unusable. Unlike the cost,
        // a row without a token count simply adds nothing to the total.
        if (!tokens) tokens = token_count(json_member(*usage, "totalTokens"));
        if (tokens) total_tokens = saturating_add(total_tokens, *tokens);
      }
    }
    // Only the entity types asked about in the state_spans calls below are copied, into a row type
    // without metadata.
    if (row.entity_type == "rollout" || row.entity_type == "proposer_round" ||
        row.entity_type == "candidate")
      span_rows.push_back(
          {row.entity_type, row.entity_id, row.to_state, row.parent_id, row.ts_unix_ms});
  }

  Json latest_counts = Json::object();
  for (const auto& [type, entities] : latest) {
    std::map<std::string_view, std::uint64_t> by_state;
    // Counts each entity once, under its last state. Two rollouts now "completed" and one "failed"
    // give 2 and 1, however many rows led there.
    for (const auto& [id, state] : entities) ++by_state[state];
    Json counts = Json::object();
    for (const auto& [state, count] : by_state) counts[std::string(state)] = count;
    latest_counts[std::string(type)] = std::move(counts);
  }

  const std::vector<std::string> rollout_terminal = texts(kRolloutTerminal);
  const std::vector<std::string> candidate_terminal = texts(kCandidateTerminal);
  const std::vector<std::string> returned = {"returned"};
  const std::vector<std::string> closed = {"closed", "parse_failed"};
  const std::vector<std::string> decided = {"accepted_minibatch", "rejected_minibatch"};
  const auto rollout_spans = state_spans(span_rows, "rollout", "running", rollout_terminal, false);
  // Covers just the model's part of a round, and its sum is the divisor of the proposer throughput
  // rates. The lifecycle spans start at "requested" and are only summarised.
  const auto llm_spans = state_spans(span_rows, "proposer_round", "generating", returned, false);
  const auto lifecycle_spans = state_spans(span_rows, "proposer_round", "requested", closed, false);
  const auto candidate_spans =
      state_spans(span_rows, "candidate", "registered", candidate_terminal, true);
  const auto decision_spans =
      state_spans(span_rows, "candidate", "minibatch_evaluating", decided, true);

  const auto candidates = fsm::distinct_generated_candidate_count(rows);
  const auto candidate_terminal_count =
      fsm::distinct_entity_count_any(rows, "candidate", kCandidateTerminal, true);
  const auto passed = fsm::distinct_generated_entity_count(rows, "candidate", "accepted_minibatch");
  const auto rejected =
      fsm::distinct_generated_entity_count(rows, "candidate", "rejected_minibatch");
  const auto accepted = fsm::distinct_generated_entity_count(rows, "candidate", "accepted");
  const auto rollouts = fsm::distinct_entity_count_any(rows, "rollout", kRolloutTerminal, false);

  // Json rather than optionals: GCC 12 sees a false "maybe uninitialized" in the latter.
  Json wall_seconds = nullptr;
  double wall_minutes = 0.0;
  // With no rows the wall time stays null. Rows from 1000 to 91000 ms give 90 seconds, or 1.5
  // minutes, so 3 rollouts make 2 per wall minute. A single row gives 0 seconds and a null rate.
  if (earliest) {
    const double seconds =
        static_cast<double>(std::max<std::int64_t>(0, *newest - *earliest)) / 1000.0;
    wall_seconds = seconds;
    wall_minutes = seconds / 60.0;
  }
  // Null when the log has no "run" row, even if other rows give a wall time.
  const Json duration = has_run_rows ? Json(fsm::run_duration_seconds(rows)) : Json(nullptr);
  // Sums the span lengths, so rounds that overlap each count in full: two parallel rounds of 60
  // seconds make 2 proposer minutes, not 1.
  const double proposer_minutes = sum(llm_spans) / 60.0;
  const double runtime_minutes = sum(rollout_spans) / 60.0;
  const auto as_double = [](std::size_t n) { return static_cast<double>(n); };

  Json counts = Json::object();
  for (const auto& [type, count] : entity_counts) counts[type] = count;
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  // "active_count" is compared before subtracting, because the counts are unsigned and come from
  // different helpers: more terminal than generated candidates must give 0, not a huge number.
  // "cost_usd" also needs at least one usage row, so that no usage reads as null and not as a cost
  // of 0.
  return Json{
      {"candidate",
       {{"active_count",
         candidates > candidate_terminal_count ? candidates - candidate_terminal_count : 0},
        {"count", candidates},
        {"duration_seconds", duration_summary(candidate_spans)},
        {"minibatch_decision_seconds", duration_summary(decision_spans)},
        {"terminal_count", candidate_terminal_count}}},
      {"entity_counts", std::move(counts)},
      {"latest_state_counts", std::move(latest_counts)},
      {"minibatch",
       {{"pass_rate", rate(as_double(passed), as_double(passed + rejected))},
        {"passed", passed},
        {"rejected", rejected}}},
      {"proposer",
       {{"lifecycle_seconds", duration_summary(lifecycle_spans)},
        {"llm_duration_seconds", duration_summary(llm_spans)},
        {"round_count", fsm::distinct_entity_type_count(rows, "proposer_round")}}},
      {"rollout",
       {{"count", rollouts},
        {"duration_seconds", duration_summary(rollout_spans)},
        {"max_concurrent", max_concurrent_rollouts(rows)},
        {"upstream_429_count", upstream_429},
        {"upstream_429_rate", rate(static_cast<double>(upstream_429), as_double(rollouts))}}},
      {"run",
       {{"duration_seconds", duration},
        {"finished_at", text_or_null(request.finished_at)},
        {"started_at", text_or_null(request.started_at)},
        {"status", project_request_status(request.status)},
        {"wall_seconds", std::move(wall_seconds)}}},
      {"run_id", request.run_id},
      {"schema_version", "gepa_run_transition_stats.v1"},
      {"source",
       {{"exists", log_exists},
        {"kind", "transitions.sqlite"},
        {"path", std::string(fsm::kTransitionLogFileName)}}},
      {"throughput",
       {{"candidates_per_proposer_minute", rate(as_double(candidates), proposer_minutes)},
        {"passing_candidates_per_proposer_minute", rate(as_double(passed), proposer_minutes)},
        {"pareto_delta_per_proposer_minute", rate(as_double(accepted), proposer_minutes)},
        {"rollouts_per_rollout_runtime_minute", rate(as_double(rollouts), runtime_minutes)},
        {"rollouts_per_wall_minute", rate(as_double(rollouts), wall_minutes)}}},
      {"transition_count", rows.size()},
      {"usage",
       {{"cost_usd", usage_rows > 0 && all_costed ? Json(cost) : Json(nullptr)},
        {"total_tokens", total_tokens}}}};
}

Result<Json> project_run_transition_stats(const ws::WorkspaceRunRequestStatus& request) {
  const fs::path log = fs::path(request.run_dir) / fsm::kTransitionLogFileName;
  std::error_code ec;
  // The error_code overload reports a failed check as false instead of throwing. The flag lets
  // clients tell a missing log from one without rows.
  const bool exists = fs::exists(log, ec);
  const auto rows = TAVRO_TRY(fsm::TransitionLog::read_run_dir(request.run_dir));
  return transition_stats_document(request, rows, exists);
}

Result<Json> run_stats_document(const fs::path& db_path, std::string_view run_id) {
  ws::WorkspaceStore store = TAVRO_TRY(ws::WorkspaceStore::open(db_path));
  const auto request = TAVRO_TRY(find_run_request(store, run_id));
  // A lookup that finds nothing succeeds with an empty optional, so it needs its own error here;
  // store failures have already returned through TAVRO_TRY.
  if (!request) return fail(OptimizerError::config("run not found: " + std::string(run_id)));
  return project_run_transition_stats(*request);
}

HttpResponse run_stats_route(const RequestContext& context) {
  // The route must capture the run id as its first path parameter, since the index is not checked
  // here.
  return client_result_response(run_stats_document(context.db_path(), context.params[0]));
}

}  // namespace tavro_gepa_service
