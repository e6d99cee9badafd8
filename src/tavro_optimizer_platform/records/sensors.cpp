#include "tavro_optimizer_platform/records/sensors.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

namespace {

// A count as the JSON reader reads its text back (one that is not negative is unsigned), so that
// a frame made here and the frame its stored text gives hold the same value, type for type.
Json count_value(std::int64_t n) {
  return n >= 0 ? Json(static_cast<std::uint64_t>(n)) : Json(n);
}

// ---------------------------------------------------------------------------------------------
// Walkers; their values are within the depth limit, checked where they enter.
//
// A found record is known by where it stands in the response, as a JSON pointer: two walks that
// reach one object (the body's "trace" and the decoded trace, an element of a "tool_calls" array
// and the walk into that array) see one position, while two equal objects at two places are two
// records.

// The way from the walked value down to the current one: member keys and element indices.
class WalkPath {
 public:
  explicit WalkPath(std::string_view root) : root_(root) {}

  void push_key(const std::string& key) { steps_.push_back({&key, 0}); }
  void push_index(std::size_t index) { steps_.push_back({nullptr, index}); }
  void pop() { steps_.pop_back(); }

  // The JSON pointer of the current value.
  std::string pointer() const {
    std::string out(root_);
    for (const Step& step : steps_) append(out, step);
    return out;
  }
  // The pointer of element `index` of the current value's member `key`.
  std::string pointer_of_element(const std::string& key, std::size_t index) const {
    std::string out = pointer();
    append(out, {&key, 0});
    append(out, {nullptr, index});
    return out;
  }

 private:
  struct Step {
    const std::string* key;
    std::size_t index;
  };
  static void append(std::string& out, const Step& step) {
    out.push_back('/');
    if (!step.key) {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, step.index).ptr);
      return;
    }
    for (char c : *step.key) {
      if (c == '~') {
        out.append("~0");
      } else if (c == '/') {
        out.append("~1");
      } else {
        out.push_back(c);
      }
    }
  }

  std::string_view root_;
  std::vector<Step> steps_;
};

bool has_string(const Json& object, const char* key, std::string_view text) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

bool is_text(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The members a walk looks at in each object, found in one pass over its members (most objects
// have a few; one pass beats a lookup per name).
struct WalkedMembers {
  const std::pair<const std::string, Json>* tool_calls = nullptr;
  const std::pair<const std::string, Json>* tools = nullptr;
  const Json* type = nullptr;
  const Json* kind = nullptr;
  bool tool_call = false;
  bool substitution = false;  // a "substitution" or "substitutions" member

  explicit WalkedMembers(const JsonObject& members) {
    for (const auto& member : members) {
      const std::string& key = member.first;
      switch (key.size()) {
        case 4:
          if (key == "type") type = &member.second;
          else if (key == "kind") kind = &member.second;
          break;
        case 5:
          if (key == "tools") tools = &member;
          break;
        case 9:
          if (key == "tool_call") tool_call = true;
          break;
        case 10:
          if (key == "tool_calls") tool_calls = &member;
          break;
        case 12:
          if (key == "substitution") substitution = true;
          break;
        case 13:
          if (key == "substitutions") substitution = true;
          break;
        default: break;
      }
    }
  }
};

void add_tool_call(const Json& object, std::string position, ToolCallFinds& finds) {
  if (finds.calls.size() >= finds.limit) return;
  if (finds.seen.insert(std::move(position)).second) finds.calls.push_back(object);
}

// Whether a text holds "substitution" in any ASCII case.
bool mentions_substitution(const Json* value) {
  if (!value || !value->is_string()) return false;
  return contains_ascii_folded(value->get_ref<const std::string&>(), "substitution");
}

bool is_substitution_record(const WalkedMembers& m) {
  if (m.kind) {
    if (mentions_substitution(m.kind)) return true;
  } else if (mentions_substitution(m.type)) {
    return true;
  }
  return m.substitution;
}

// A JSON integer within the signed 64-bit range; 0 for anything else.
std::int64_t integer_value(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
    return 0;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return 0;
}

std::int64_t member_integer(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? 0 : integer_value(*it);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  using Limits = std::numeric_limits<std::int64_t>;
  return b > 0 ? Limits::max() : Limits::min();
}

void count_substitution(const Json& object, std::string position, SubstitutionStats& stats) {
  if (!stats.seen.insert(std::move(position)).second) return;
  std::int64_t attempted = object.contains("attempted") ? member_integer(object, "attempted")
                                                        : member_integer(object, "attempts");
  stats.attempted = saturating_add(stats.attempted, attempted);
  stats.applied = saturating_add(stats.applied, member_integer(object, "applied"));
  auto warnings = object.find("warnings");
  if (warnings == object.end() || !warnings->is_array()) return;
  for (const Json& warning : *warnings) {
    if (stats.warnings.size() >= stats.warning_limit) return;
    if (!warning.is_string()) continue;
    const auto& text = warning.get_ref<const std::string&>();
    if (!is_blank(text)) stats.warnings.push_back(text);
  }
}

// One walk gathering tool calls and (when `stats` is given) substitution records: each object
// adds its listed calls, then itself, then counts itself, then its members are walked in order,
// so each gathering sees what a walk of its own would see. A walk of tool calls alone stops at
// the limit.
void walk(const Json& value, WalkPath& path, ToolCallFinds& finds, SubstitutionStats* stats) {
  if (!stats && finds.calls.size() >= finds.limit) return;
  if (value.is_array()) {
    const auto& items = value.get_ref<const Json::array_t&>();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_structured()) continue;
      path.push_index(i);
      walk(items[i], path, finds, stats);
      path.pop();
    }
    return;
  }
  if (!value.is_object()) return;
  const auto& members = value.get_ref<const JsonObject&>();
  const WalkedMembers found(members);
  if (finds.calls.size() < finds.limit) {
    for (const auto* list : {found.tool_calls, found.tools}) {
      if (!list || !list->second.is_array()) continue;
      const auto& items = list->second.get_ref<const Json::array_t&>();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_object()) {
          add_tool_call(items[i], path.pointer_of_element(list->first, i), finds);
        }
      }
    }
    if (found.tool_call || is_text(found.type, "tool_call")) {
      add_tool_call(value, path.pointer(), finds);
    }
  }
  if (stats && is_substitution_record(found)) count_substitution(value, path.pointer(), *stats);
  for (const auto& [key, member] : members) {
    if (!member.is_structured()) continue;
    path.push_key(key);
    walk(member, path, finds, stats);
    path.pop();
  }
}

// ---------------------------------------------------------------------------------------------
// Frame pieces

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

const Json* member_of(const JsonObject& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

std::string row_split(const Json& row) {
  const Json* found = nullptr;
  if (auto it = row.find("split"); it != row.end()) {
    found = &*it;
  } else {
    for (const char* parent : {"example", "task"}) {
      auto holder = row.find(parent);
      if (holder == row.end() || !holder->is_object()) continue;
      if (auto it = holder->find("split"); it != holder->end()) {
        found = &*it;
        break;
      }
    }
  }
  if (found && found->is_string()) return found->get<std::string>();
  return "unknown";
}

std::string frame_id(std::string_view candidate_id, std::string_view stage,
                     std::string_view identity) {
  Sha256 sha;
  sha.update(candidate_id).update(stage).update(identity);
  return "sensor_" + sha.hex_digest().substr(0, 12);
}

const Json* reward_details(const RolloutResponse& record) {
  if (!record.reward_info) return nullptr;
  return member_of(record.reward_info->extra, "details");
}

Result<std::optional<FailurePayload>> response_failure(const RolloutResponse& record) {
  const Json* failure = member_of(record.metadata, "failure");
  if (!failure) return std::optional<FailurePayload>();
  auto payload = read_container_record<FailurePayload>(*failure);
  if (!payload) {
    return fail(OptimizerError::container(
        "rollout response metadata.failure must be a failure payload: " +
        payload.error().get_if<OptimizerError::Json>()->source.to_string()));
  }
  return std::optional<FailurePayload>(std::move(*payload));
}

std::optional<FailurePayload> status_failure(const std::string& status) {
  if (status == "completed" || status == "succeeded") return std::nullopt;
  return FailurePayload::make(OptimizerFailureType::Container, "rollout_not_completed",
                              "rollout returned status " + status, false)
      .with_detail("status", status);
}

OptimizerError bad_objective_scores(std::string_view detail) {
  return OptimizerError::container(fmt::format(
      "rollout response objective_scores must be a list of objective score objects: {}", detail));
}

// The body's own scores, each read on its own so the message can name the element at fault.
Result<std::vector<ObjectiveScore>> body_objective_scores(const Json& value) {
  if (!value.is_array()) {
    return fail(bad_objective_scores(record::invalid_type(describe_found(value), "a sequence")));
  }
  std::vector<ObjectiveScore> scores;
  scores.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto score = record::decode_json<ObjectiveScore>(value[i]);
    if (!score) {
      const auto& e = score.error();
      std::string where = e.path.empty() ? "" : "." + e.dotted_path();
      return fail(bad_objective_scores(fmt::format("[{}]{}: {}", i, where, e.message)));
    }
    if (!std::isfinite(score->value)) {
      return fail(OptimizerError::container(
          fmt::format("rollout response objective_scores[{}].value must be a finite number", i)));
    }
    scores.push_back(std::move(*score));
  }
  return scores;
}

ObjectiveScore reward_score(const Json& row, const RolloutResponse& record, double reward) {
  ObjectiveScore score;
  auto objective = row.find("objective");
  score.objective = objective != row.end() && objective->is_string() ? objective->get<std::string>()
                                                                     : "outcome_reward";
  score.value = reward;
  score.source = "container.reward_info";
  if (const Json* details = reward_details(record); details && details->is_object()) {
    auto rationale = details->find("objective");
    if (rationale != details->end() && rationale->is_string()) {
      score.rationale = rationale->get<std::string>();
    }
  }
  return score;
}

Json payload_outcome(const RolloutResponse& record, Json reward_info, double reward) {
  Json outcome = Json::object();
  outcome["status"] = record.status;
  outcome["success_status"] = optional_text(record.success_status);
  outcome["status_detail"] = optional_text(record.status_detail);
  outcome["reward"] = finite_or_null(reward);
  outcome["reward_info"] = std::move(reward_info);
  return outcome;
}

Json payload_request(RolloutResponse& record) {
  Json request = Json::object();
  const Json* candidate = member_of(record.metadata, "candidate");
  request["candidate"] = candidate ? *candidate : Json(nullptr);
  request["source"] = std::move(record.source);
  request["metadata"] = std::move(record.metadata);
  return request;
}

// The list takes the vector's buffer as it is.
Json list_of(std::vector<Json>&& items) { return Json(std::move(items)); }

// Whether a value stored `depth` containers down still reads back.
bool fits_at(const Json& value, int depth) {
  return json_nesting_within(value, kJsonMaxDepth - depth);
}

// Where the pieces of a payload stand when the payload itself is stored `stored_at` containers
// down: the body one level below the payload, the row, tool calls and the record's pieces at
// most two (a record's metadata under "request", the body itself as a found tool call).
struct PayloadRoom {
  int stored_at = 0;
  constexpr int body() const { return stored_at + 1 + 1; }
  constexpr int row() const { return stored_at + 2; }
  constexpr int record_member() const { return stored_at + 1 + 1; }
};

// Whether every piece the payload takes from the record reads back where it is stored.
bool record_fits(const RolloutResponse& record, const Json& reward_info, PayloadRoom room) {
  const int at = room.record_member();
  auto fits = [at](const Json& v) { return fits_at(v, at); };
  auto list_fits = [at](const std::vector<Json>& items) {
    // Elements stand one level below the list, as they do in the record.
    return std::all_of(items.begin(), items.end(),
                       [at](const Json& v) { return fits_at(v, at); });
  };
  auto object_fits = [at](const JsonObject& object) {
    return std::all_of(object.begin(), object.end(),
                       [at](const auto& member) { return fits_at(member.second, at + 1); });
  };
  return (!record.trace || fits(*record.trace)) && list_fits(record.turns) &&
         list_fits(record.events) && object_fits(record.summary) && object_fits(record.usage) &&
         object_fits(record.metadata) && object_fits(record.source) && fits(reward_info);
}

// The record's texts alone, standing in for a record whose values nest too deep to keep.
RolloutResponse texts_of(const RolloutResponse& record) {
  RolloutResponse out;
  out.trace_correlation_id = record.trace_correlation_id;
  out.rollout_id = record.rollout_id;
  out.task_id = record.task_id;
  out.status = record.status;
  out.success_status = record.success_status;
  out.status_detail = record.status_detail;
  return out;
}

// The payload, taking what it keeps from `record`. `body_kept` and `row_kept` say whether the
// body and the row fit where the payload stores them (a body that does not is not walked);
// `record_is_body` that the record's trace, events and turns are the kept body's members with no
// member cleaned away (the body's walk then covers them).
Json build_payload(const Json& row, bool row_kept, const Json& body, bool body_kept,
                   RolloutResponse&& record, bool record_is_body, Json reward_info,
                   double reward) {
  Json payload = Json::object();
  payload["schema_version"] = kRolloutTracePayloadSchema;
  payload["rollout_id"] = optional_text(record.rollout_id);
  payload["trace_correlation_id"] = optional_text(record.trace_correlation_id);
  payload["task_id"] = optional_text(record.task_id);
  payload["outcome"] = payload_outcome(record, std::move(reward_info), reward);
  payload["task_payload"] = Json{{"example", row_kept ? row : Json(nullptr)}};

  // Every value walked here is within the depth limit already (the body and the record were
  // checked where they entered), so the walks start without checking again.
  ToolCallFinds tools;
  SubstitutionStats substitutions;
  auto walk_at = [&](const Json& value, std::string_view at, bool substitutions_too) {
    WalkPath path(at);
    walk(value, path, tools, substitutions_too ? &substitutions : nullptr);
  };
  if (body_kept) walk_at(body, "", true);
  // The record's pieces stand where the body has them; when no member was cleaned away they
  // differ from the body's at most by times written as text, which no walk looks at, so the
  // body's walk has found all they hold.
  if (!record_is_body) {
    if (record.trace) walk_at(*record.trace, "/trace", true);
    for (std::size_t i = 0; i < record.events.size(); ++i) {
      walk_at(record.events[i], "/events/" + std::to_string(i), true);
    }
    for (std::size_t i = 0; i < record.turns.size(); ++i) {
      walk_at(record.turns[i], "/turns/" + std::to_string(i), false);
    }
  }
  payload["tool_calls"] = list_of(std::move(tools.calls));
  Json stats = Json::object();
  stats["attempted"] = count_value(substitutions.attempted);
  stats["applied"] = count_value(substitutions.applied);
  stats["warnings"] = std::move(substitutions.warnings);
  payload["substitution_stats"] = std::move(stats);

  Json trace = record.trace ? std::move(*record.trace) : Json::object();
  auto history = trace.is_object() ? trace.find("event_history") : trace.end();
  payload["event_history"] =
      history != trace.end() && history->is_array() ? *history : Json::array();
  payload["trace"] = std::move(trace);
  payload["request"] = payload_request(record);
  payload["summary"] = std::move(record.summary);
  payload["turns"] = list_of(std::move(record.turns));
  payload["events"] = list_of(std::move(record.events));
  payload["usage"] = std::move(record.usage);
  payload["raw_response"] = body_kept ? body : Json(nullptr);
  return payload;
}

Json written_reward_info(const RolloutResponse& record) {
  return record.reward_info ? record::write(*record.reward_info) : Json(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TraceDigest trace_digest(const Json& trace) {
  TraceDigest digest;
  digest.sha256 = stable_json_hash(trace);
  if (!trace.is_object()) return digest;
  auto history = trace.find("event_history");
  if (history == trace.end() || !history->is_array()) return digest;
  std::set<std::string> call_sites;
  for (const Json& event : *history) {
    ++digest.event_count;
    if (!event.is_object()) continue;
    if (event.contains("llm_request") || has_string(event, "type", "llm_request")) {
      ++digest.llm_request_count;
    }
    if (event.contains("tool_call") || has_string(event, "type", "tool_call")) {
      ++digest.tool_call_count;
    }
    if (auto site = event.find("call_site_id"); site != event.end() && site->is_string()) {
      call_sites.insert(site->get<std::string>());
    }
  }
  digest.call_site_ids.assign(call_sites.begin(), call_sites.end());
  return digest;
}

void collect_tool_calls(const Json& value, ToolCallFinds& finds, std::string_view at) {
  if (!json_nesting_within(value, kJsonMaxDepth)) return;
  WalkPath path(at);
  walk(value, path, finds, nullptr);
}

void collect_substitution_stats(const Json& value, SubstitutionStats& stats, std::string_view at) {
  if (!json_nesting_within(value, kJsonMaxDepth)) return;
  WalkPath path(at);
  // Finds nothing: with no room for calls, only substitutions are gathered.
  ToolCallFinds none;
  none.limit = 0;
  walk(value, path, none, &stats);
}

Json rollout_trace_payload(const Json& row, const Json& body, const RolloutResponse& record,
                           double reward) {
  constexpr PayloadRoom kRoom{0};
  Json reward_info = written_reward_info(record);
  const bool record_kept = record_fits(record, reward_info, kRoom);
  return build_payload(row, fits_at(row, kRoom.row()), body, fits_at(body, kRoom.body()),
                       record_kept ? RolloutResponse(record) : texts_of(record), false,
                       record_kept ? std::move(reward_info) : Json(nullptr), reward);
}

// ---------------------------------------------------------------------------------------------

namespace {

// The payload sits under metadata.rollout_trace; the body and the row, two levels further down
// at most, must still read back from the frame's text.
constexpr PayloadRoom kFrameRoom{2};

Result<void> refuse_deep_body(const Json& response) {
  constexpr int kBodyDepth = kJsonMaxDepth - kFrameRoom.body();
  if (json_nesting_within(response, kBodyDepth)) return {};
  if (!json_nesting_within(response, kJsonMaxDepth))
    return fail(OptimizerError::json(JsonError{"recursion limit exceeded", std::nullopt, 0}));
  return fail(OptimizerError::container(
      fmt::format("rollout response must nest at most {} arrays and objects", kBodyDepth)));
}

Result<SensorFrame> frame_from_record(std::string_view candidate_id, const Json& row,
                                      std::string_view evaluation_stage, const Json& response,
                                      RolloutResponse record, bool members_removed,
                                      Json* trace_payload);

}  // namespace

Result<SensorFrame> SensorFrame::from_rollout_response(std::string_view candidate_id,
                                                       const Json& row,
                                                       std::string_view evaluation_stage,
                                                       const Json& response,
                                                       Json* trace_payload) {
  // Checked before the body is copied: copying is recursive.
  TAVRO_TRY_VOID(refuse_deep_body(response));
  // As `RolloutResponse::from_value`, with the cleaned copy's members moved into the record;
  // the depth was checked above.
  Json cleaned = response;
  const bool members_removed = drop_explicit_null_object_fields(cleaned);
  RolloutResponse record = TAVRO_TRY(read_container_record<RolloutResponse>(std::move(cleaned)));
  return frame_from_record(candidate_id, row, evaluation_stage, response, std::move(record),
                           members_removed, trace_payload);
}

Result<SensorFrame> SensorFrame::from_rollout_response(std::string_view candidate_id,
                                                       const Json& row,
                                                       std::string_view evaluation_stage,
                                                       const Json& response,
                                                       RolloutResponse record,
                                                       bool members_removed,
                                                       Json* trace_payload) {
  TAVRO_TRY_VOID(refuse_deep_body(response));
  return frame_from_record(candidate_id, row, evaluation_stage, response, std::move(record),
                           members_removed, trace_payload);
}

namespace {

Result<SensorFrame> frame_from_record(std::string_view candidate_id, const Json& row,
                                      std::string_view evaluation_stage, const Json& response,
                                      RolloutResponse record, bool members_removed,
                                      Json* trace_payload) {
  constexpr int kRowDepth = kJsonMaxDepth - kFrameRoom.row();
  if (!record.rollout_id || is_blank(*record.rollout_id)) {
    return fail(OptimizerError::container("rollout response must include rollout_id"));
  }
  const double reward = TAVRO_TRY(record.outcome_reward());
  std::string identity = TAVRO_TRY(task_identity(row));
  if (!json_nesting_within(row, kRowDepth)) {
    return fail(OptimizerError::container(
        fmt::format("task must nest at most {} arrays and objects", kRowDepth)));
  }

  SensorFrame frame;
  frame.schema_version = kSensorFrameSchema;
  frame.sensor_frame_id = frame_id(candidate_id, evaluation_stage, identity);
  frame.candidate_id = candidate_id;
  frame.rollout_id = record.rollout_id;
  frame.split = row_split(row);
  frame.evaluation_stage = evaluation_stage;
  frame.reward = reward;
  frame.status = record.status;
  frame.success_status = record.success_status;

  auto failure = TAVRO_TRY(response_failure(record));
  frame.failure = failure ? std::move(failure) : status_failure(record.status);

  if (auto scores = response.find("objective_scores"); scores != response.end()) {
    frame.objective_scores = TAVRO_TRY(body_objective_scores(*scores));
  } else {
    frame.objective_scores.push_back(reward_score(row, record, reward));
  }

  JsonObject metadata;
  if (const Json* details = reward_details(record)) metadata["reward_details"] = *details;
  if (!record.summary.empty()) metadata["summary"] = record.summary;
  frame.usage = record.usage;
  if (record.trace) frame.trace_digest = tavro_optimizer_platform::trace_digest(*record.trace);
  // A null side-information member is left out, as the frame's reader would read it back.
  if (auto side = response.find("actionable_side_info");
      side != response.end() && !side->is_null()) {
    frame.actionable_side_info = *side;
  }
  // Everything the frame reads from the record is taken: the payload keeps the rest. Every
  // piece fits, since the body and the row do.
  Json reward_info = written_reward_info(record);
  metadata["rollout_trace"] =
      build_payload(row, true, response, true, std::move(record), !members_removed,
                    std::move(reward_info), reward);
  frame.metadata = JsonObjectText(metadata);
  // The text is written: the value it was written from is not needed again here.
  if (trace_payload) *trace_payload = std::move(metadata["rollout_trace"]);
  frame.example_id = identity;
  frame.task_id = std::move(identity);
  return frame;
}

}  // namespace

TAVRO_RECORD_TABLE(ArtifactRef)
TAVRO_RECORD_TABLE(ObjectiveScore)
TAVRO_RECORD_TABLE(TraceDigest)
TAVRO_RECORD_TABLE(SensorFrame)

}  // namespace tavro_optimizer_platform
