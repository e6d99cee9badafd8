/*
 * Answers the candidate and seed-reward reads of a run. Both kinds go through read_run_records,
 * which finds the run, opens its workspace read-only and hands a view to the caller's reader. For
 * candidates, small sort and filter keys point back into the loaded records, and project_candidate
 * builds the client object at the end, deriving seed rewards, counts and program text where the
 * record has none stored in that form. Seed-reward rows are filtered and sorted as they were
 * stored. Records are treated as loosely typed throughout: a missing or mistyped member becomes
 * null, empty text or zero, not an error.
 */
#include "tavro_gepa_service/read_api/candidate_routes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "tavro_gepa/scoring/seed_rewards.hpp"
#include "tavro_gepa_service/http/http_response.hpp"
#include "tavro_gepa_service/read_api/read_routes.hpp"
#include "tavro_gepa_service/read_api/run_list.hpp"
#include "tavro_gepa_service/read_api/run_projection.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/workspace/read_models/workspace_view.hpp"

namespace tavro_gepa_service {

namespace ws = tavro_optimizer_platform::workspace;
using tavro_optimizer_platform::Json;
using tavro_optimizer_platform::normalize_key;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::Result;

namespace {

// The pointer leads into the object, so it is good only while that object lives unchanged. A
// member that is present but null gives a non-null pointer, and callers that care must test
// is_null themselves.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or_empty(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Borrows the text from the object instead of copying it, so it must not be called on a temporary.
// Missing and non-string members look the same as empty text.
std::string_view text_view(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return {};
  return value->get_ref<const std::string&>();
}

// The unsigned test comes first because values above INT64_MAX would not survive the signed read
// below it. Negative numbers and floats, even 3.0, give no value.
std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return value->get<std::uint64_t>();
  return std::nullopt;
}

// NaN and infinity become null because JSON has no way to write them, and because a NaN would
// break the ordering the sorts depend on.
Json score_or_null(const Json* value) {
  if (!value || !value->is_number()) return nullptr;
  const double score = value->get<double>();
  return std::isfinite(score) ? Json(score) : Json(nullptr);
}

// The record's own generation wins over the one in its acceptance metadata. A record with neither
// counts as generation 0, so the filter generation=0 finds it too.
std::uint64_t record_generation(const Json& record) {
  if (auto own = non_negative_integer(member(record, "generation"))) return *own;
  if (const Json* acceptance = member(record, "acceptance_metadata"))
    if (auto nested = non_negative_integer(member(*acceptance, "generation"))) return *nested;
  return 0;
}

bool record_accepted(const Json& record) {
  const std::string_view status = text_view(record, "status");
  return status == "best" || status == "accepted" || status == "frontier";
}

// Compact, keys sorted; a payload that cannot be written (invalid UTF-8) gives "".
std::string compact_text(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return {};
  }
}

// The first key present decides, even if its value is unusable: {"prompt": ["a"], "system": "b"}
// stops at "prompt" and gives the whole payload as JSON text, not "b". A payload that is itself a
// string is also written as JSON, so it keeps its quotes. A missing or null payload gives empty
// text.
std::string program_text(const Json& record) {
  const Json* payload = member(record, "payload");
  if (!payload || payload->is_null()) return {};
  if (payload->is_object() && !payload->empty()) {
    for (const char* key : {"instructions", "prompt", "system"}) {
      const Json* found = member(*payload, key);
      if (!found) continue;
      if (found->is_string()) return found->get<std::string>();
      break;
    }
  }
  return compact_text(*payload);
}

// Seed and candidate full-train stages share the group "train", so their rows are merged and
// sorted together. Other stage names pass through as their own group, and a frame without a text
// stage goes to "unknown".
std::string group_of(const Json& frame) {
  const Json* stage = member(frame, "evaluation_stage");
  if (!stage || !stage->is_string()) return "unknown";
  const std::string& text = stage->get_ref<const std::string&>();
  if (text == "seed_full_train" || text == "candidate_full_train") return "train";
  if (text == "candidate_minibatch") return "minibatch";
  return text;
}

// Top-level members are copied as they stand, null included, and absent ones are left out of the
// row. Metadata is gathered from the frame first, skipping nulls, then from its nested metadata;
// the two key lists do not overlap, so neither overwrites the other. "seed_id" repeats the task
// id, or is empty when that is not a string.
Json frame_row(const Json& frame) {
  Json row = Json::object();
  row["seed_id"] = text_or_empty(member(frame, "task_id"));
  for (const char* key : {"task_id", "example_id", "split", "evaluation_stage", "reward", "status",
                          "success_status", "sensor_frame_id", "rollout_id"})
    if (const Json* value = member(frame, key)) row[key] = *value;
  Json metadata = Json::object();
  for (const char* key :
       {"actionable_side_info", "objective_scores", "usage", "trace_digest", "artifact_refs"})
    if (const Json* value = member(frame, key); value && !value->is_null()) metadata[key] = *value;
  if (const Json* nested = member(frame, "metadata"); nested && nested->is_object() && !nested->empty())
    for (const char* key : {"summary", "reward_details", "rollout_trace", "rollout_trace_artifact_refs"})
      if (const Json* value = member(*nested, key)) metadata[key] = *value;
  if (!metadata.empty()) row["metadata"] = std::move(metadata);
  return row;
}

// Builds rows from the plain score lists, which carry less than sensor frames. Unlike frame_row, a
// missing example or reward is written as null, so these rows have the same five keys whatever the
// input holds.
std::vector<Json> score_rows(const Json& scores, std::string_view stage) {
  std::vector<Json> rows;
  for (const Json& score : scores) {
    const std::string task = text_or_empty(member(score, "task_id"));
    const Json* example = member(score, "example_id");
    const Json* reward = member(score, "reward");
    rows.push_back(Json{{"seed_id", task},
                        {"task_id", task},
                        {"example_id", example ? *example : Json(nullptr)},
                        {"reward", reward ? *reward : Json(nullptr)},
                        {"evaluation_stage", stage}});
  }
  return rows;
}

// Rebuilds the stage-to-rows object from sensor frames, filling gaps from the score lists. The map
// keeps the stages in name order.
Json derived_seed_rewards(const Json& record) {
  std::map<std::string, std::vector<Json>> groups;
  if (const Json* frames = member(record, "sensor_frames"); frames && frames->is_array())
    for (const Json& frame : *frames) groups[group_of(frame)].push_back(frame_row(frame));
  for (const auto& [stage, key] : {std::pair{"minibatch", "minibatch_scores"},
                                   std::pair{"train", "train_scores"}}) {
    // Frames take precedence over the score lists, stage by stage. A record with frames for
    // "candidate_minibatch" only, but with both lists, takes "minibatch" from the frames and
    // "train" from "train_scores"; adding both sources for one stage would count its seeds twice.
    if (groups.contains(stage)) continue;
    const Json* scores = member(record, key);
    if (!scores || !scores->is_array()) continue;
    auto rows = score_rows(*scores, stage);
    // An empty list adds no group, so a stage without rows is absent from the result rather than
    // an empty array.
    if (!rows.empty()) groups[stage] = std::move(rows);
  }
  Json out = Json::object();
  for (auto& [stage, rows] : groups) {
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
      return tavro_gepa::seed_reward_row_cmp(a, b) < 0;
    });
    out[stage] = std::move(rows);
  }
  return out;
}

// The keys the filters and the sort read, taken from a record without projecting it.
struct CandidateKeys {
  // Borrowed from the vector of records the keys were made from. That vector must outlive the keys
  // and must not grow or be reordered while they are in use.
  const Json* record = nullptr;
  std::string candidate_id;
  bool accepted = false;
  // Keeps the full unsigned value, which the generation filter compares exactly.
  std::uint64_t generation = 0;
  // The sort's view: a generation past the signed range sorts as 0.
  std::int64_t sort_generation = 0;
  Json train_score;
  Json heldout_score;
};

CandidateKeys keys_of(const Json& record) {
  const std::uint64_t generation = record_generation(record);
  return {&record,
          text_or_empty(member(record, "candidate_id")),
          record_accepted(record),
          generation,
          generation > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(generation),
          score_or_null(member(record, "train_reward")),
          score_or_null(member(record, "heldout_reward"))};
}

enum class SortKey { CandidateId, Generation, TrainScore, HeldoutScore };

// Names match exactly, without the leading '-' that list_candidates strips first. What an unknown
// name means is left to the caller: list_candidates reports an error, while sort_candidates falls
// back to the candidate id.
std::optional<SortKey> sort_key_named(std::string_view name) {
  if (name == "candidate_id") return SortKey::CandidateId;
  if (name == "generation") return SortKey::Generation;
  if (name == "train_score") return SortKey::TrainScore;
  if (name == "heldout_score") return SortKey::HeldoutScore;
  return std::nullopt;
}

// A candidate without a score sorts below every real score: first when ascending, last when
// descending.
double float_key(const Json& value) {
  return value.is_number() ? value.get<double>() : -std::numeric_limits<double>::infinity();
}

// The JSON library's is_number_integer is also true for unsigned values, so those are excluded
// here and range-checked below. Values past INT64_MAX give 0, matching sort_generation in keys_of,
// so both sorts place such a candidate alike.
std::int64_t signed_generation(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return 0;
}

// -1, 0, 1 for the key of two candidates given as (id, generation, train, heldout) views.
template <typename Id, typename Gen, typename Train, typename Held>
int compare_keys(SortKey key, const Id& a_id, const Id& b_id, Gen a_gen, Gen b_gen,
                 const Train& a_train, const Train& b_train, const Held& a_held,
                 const Held& b_held) {
  // Uses only '<', so one lambda serves text, integers and doubles. Values where neither is less
  // are equal, which leaves their order to the stable sort.
  auto three_way = [](const auto& a, const auto& b) { return a < b ? -1 : (b < a ? 1 : 0); };
  switch (key) {
    case SortKey::CandidateId:
      return three_way(a_id, b_id);
    case SortKey::Generation:
      return three_way(a_gen, b_gen);
    case SortKey::TrainScore:
      return three_way(float_key(a_train), float_key(b_train));
    case SortKey::HeldoutScore:
      return three_way(float_key(a_held), float_key(b_held));
  }
  return 0;
}

OptimizerError bad_sort(std::string_view text) {
  return OptimizerError::config(
      "candidate sort must be candidate_id, generation, train_score, or heldout_score; got " +
      tavro_optimizer_platform::quoted_value(text));
}

// Text that is neither form of yes or no gives no value, and the "accepted" filter is then skipped
// rather than refused.
std::optional<bool> truth_value(std::string_view text) {
  const std::string key = normalize_key(text);
  if (key == "true" || key == "yes" || key == "1") return true;
  if (key == "false" || key == "no" || key == "0") return false;
  return std::nullopt;
}

OptimizerError run_not_found(std::string_view run_id) {
  return OptimizerError::config("run not found: " + std::string(run_id));
}

// The run's records of one kind: a configuration error for an unknown run, none without a
// workspace yet.
template <typename Read>
auto read_run_records(const std::filesystem::path& db_path, std::string_view run_id, Read read)
    -> decltype(read(std::declval<ws::WorkspaceView&>())) {
  using Records = typename decltype(read(std::declval<ws::WorkspaceView&>()))::value_type;
  ws::WorkspaceStore store = TAVRO_TRY(ws::WorkspaceStore::open(db_path));
  auto row = TAVRO_TRY(find_run_request(store, run_id));
  if (!row) return tavro_optimizer_platform::fail(run_not_found(run_id));
  auto workspace = TAVRO_TRY(open_run_workspace_read_only(*row));
  if (!workspace) return Records{};
  // The store, the workspace and this view all end when the function returns, so read must return
  // records that own their data, not references into the view.
  ws::WorkspaceView view(*workspace);
  return read(view);
}

Result<std::vector<Json>> candidate_records(const std::filesystem::path& db_path,
                                            std::string_view run_id) {
  return read_run_records(db_path, run_id, [&](ws::WorkspaceView& view) {
    return view.candidate_records(run_id);
  });
}

}  // namespace

// Prefers what the record stores and derives only what is missing. A stored "seed_rewards" that is
// empty or not an object counts as missing.
Json project_candidate(std::string_view run_id, const Json& record) {
  Json seed_rewards;
  if (const Json* stored = member(record, "seed_rewards"); stored && stored->is_object() && !stored->empty())
    seed_rewards = *stored;
  else
    seed_rewards = derived_seed_rewards(record);
  // Must follow the choice of seed_rewards, since counts that are not stored are worked out from
  // whichever rewards were settled on above.
  Json seed_counts;
  if (const Json* stored = member(record, "seed_counts"); stored && stored->is_object() && !stored->empty())
    seed_counts = *stored;
  else
    seed_counts = tavro_gepa::seed_counts_from_rewards(seed_rewards);
  const Json* run = member(record, "run_id");
  const Json* parent = member(record, "parent_id");
  const Json* rejection = member(record, "rejection_reason");
  return Json{{"accepted", record_accepted(record)},
              {"candidate_id", text_or_empty(member(record, "candidate_id"))},
              {"generation", record_generation(record)},
              {"heldout_score", score_or_null(member(record, "heldout_reward"))},
              {"parent_id", parent ? *parent : Json(nullptr)},
              {"program", program_text(record)},
              {"rejection_reason", rejection ? *rejection : Json(nullptr)},
              {"run_id", run && run->is_string() ? *run : Json(std::string(run_id))},
              {"seed_counts", std::move(seed_counts)},
              {"seed_rewards", std::move(seed_rewards)},
              {"train_score", score_or_null(member(record, "train_reward"))}};
}

// Works on projected candidates but compares through the same compare_keys as list_candidates. A
// missing field is read as null, which means empty text for the id, 0 for the generation and minus
// infinity for a score.
void sort_candidates(std::vector<Json>& candidates, std::string_view key, bool descending) {
  const SortKey which = sort_key_named(key).value_or(SortKey::CandidateId);
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Json& a, const Json& b) {
    // Declared outside the lambda because field returns a reference to it, which has to stay valid
    // through the compare_keys call.
    const Json null;
    auto field = [&null](const Json& c, const char* name) -> const Json& {
      const Json* value = member(c, name);
      return value ? *value : null;
    };
    const int order = compare_keys(which, text_view(a, "candidate_id"), text_view(b, "candidate_id"),
                                   signed_generation(field(a, "generation")),
                                   signed_generation(field(b, "generation")), field(a, "train_score"),
                                   field(b, "train_score"), field(a, "heldout_score"),
                                   field(b, "heldout_score"));
    return descending ? order > 0 : order < 0;
  });
}

Result<Json> list_candidates(const std::filesystem::path& db_path, std::string_view run_id,
                             const QueryMap& query) {
  // The keys below point into this vector, so it stays const and alive until the page has been
  // projected.
  const std::vector<Json> records = TAVRO_TRY(candidate_records(db_path, run_id));
  std::vector<CandidateKeys> keys;
  keys.reserve(records.size());
  for (const Json& record : records) keys.push_back(keys_of(record));

  // Filters run before sorting and paging, so the page window counts only matching candidates. A
  // value that cannot be understood leaves its filter off.
  if (auto it = query.find("accepted"); it != query.end())
    if (auto wanted = truth_value(it->second))
      std::erase_if(keys, [&](const CandidateKeys& c) { return c.accepted != *wanted; });
  if (auto it = query.find("generation"); it != query.end())
    if (auto wanted = parse_query_u64(it->second))
      std::erase_if(keys, [&](const CandidateKeys& c) { return c.generation != *wanted; });

  std::string_view sort = "candidate_id";
  if (auto it = query.find("sort"); it != query.end()) sort = it->second;
  // A leading '-' asks for descending order. The empty test guards front(); an empty "sort"
  // parameter does not mean the default but fails below as an unknown key.
  const bool descending = !sort.empty() && sort.front() == '-';
  const auto key = sort_key_named(descending ? sort.substr(1) : sort);
  if (!key) return tavro_optimizer_platform::fail(bad_sort(sort));
  std::stable_sort(keys.begin(), keys.end(), [&](const CandidateKeys& a, const CandidateKeys& b) {
    const int order = compare_keys(*key, a.candidate_id, b.candidate_id, a.sort_generation, b.sort_generation,
                                   a.train_score, b.train_score, a.heldout_score, b.heldout_score);
    // Equal keys answer false in both directions, so ties keep record order. Records a, b, c with
    // generations 1, 1, 2 come out as c, a, b for "-generation", not c, b, a.
    return descending ? order > 0 : order < 0;
  });

  const PageWindow window = page_window(keys.size(), query);
  Json items = Json::array();
  for (std::size_t i = window.begin; i < window.end; ++i)
    items.push_back(project_candidate(run_id, *keys[i].record));
  return page_object(std::move(items), window.next_cursor);
}

Result<Json> list_candidate_seed_rewards(const std::filesystem::path& db_path,
                                         std::string_view run_id,
                                         const std::optional<std::string_view>& candidate_id,
                                         const QueryMap& query) {
  std::vector<Json> rows = TAVRO_TRY(read_run_records(
      db_path, run_id,
      [&](ws::WorkspaceView& view) { return view.candidate_seed_reward_records(run_id); }));
  // Keeps a row if at least one of the named fields is a string equal to the wanted text. Rows
  // where the fields are missing or of another type are dropped.
  auto keep_equal = [&rows](std::initializer_list<const char*> fields, std::string_view wanted) {
    std::erase_if(rows, [&](const Json& row) {
      for (const char* field : fields) {
        const Json* value = member(row, field);
        if (value && value->is_string() && value->get_ref<const std::string&>() == wanted)
          return false;
      }
      return true;
    });
  };
  auto present = [&query](const char* name) -> std::optional<std::string_view> {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  if (candidate_id) keep_equal({"candidate_id"}, *candidate_id);
  if (auto split = present("split")) keep_equal({"split"}, *split);
  // "stage" is looked at only when "evaluation_stage" is absent. The text is compared with the
  // stored stage name without the grouping of group_of, so "train" does not match a row stored as
  // "candidate_full_train".
  if (auto stage = present("evaluation_stage")) keep_equal({"evaluation_stage"}, *stage);
  else if (auto alias = present("stage")) keep_equal({"evaluation_stage"}, *alias);
  // Either parameter name searches both fields, so a row that carries only one of them is still
  // found. When both parameters are sent, "seed_id" wins and "task_id" is ignored.
  if (auto seed = present("seed_id")) keep_equal({"seed_id", "task_id"}, *seed);
  else if (auto task = present("task_id")) keep_equal({"seed_id", "task_id"}, *task);
  // The first differing key decides, and a missing key reads as empty text, so it sorts first. The
  // comparison is by character, not by number: "seed_10" comes before "seed_9". Sorting must
  // precede paginate, or pages would not follow this order.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    for (const char* key : {"candidate_id", "split", "evaluation_stage", "seed_id"}) {
      const auto x = text_view(a, key);
      const auto y = text_view(b, key);
      if (x != y) return x < y;
    }
    return false;
  });
  return paginate(std::move(rows), query);
}

HttpResponse list_candidates_route(const RequestContext& context) {
  return result_response(list_candidates(context.db_path(), context.params[0], context.query));
}

HttpResponse candidate_response(const RequestContext& context) {
  const std::string& run_id = context.params[0];
  const std::string& candidate_id = context.params[1];
  auto records = candidate_records(context.db_path(), run_id);
  if (!records) return result_response(tavro_optimizer_platform::fail(records.error()));
  // Scans in record order and projects only the first match, so a later record with the same id
  // would not be seen.
  for (const Json& record : *records) {
    const Json* id = member(record, "candidate_id");
    if (id && id->is_string() && id->get_ref<const std::string&>() == candidate_id)
      return json_response(200, project_candidate(run_id, record));
  }
  return run_not_found_response(run_id);
}

HttpResponse run_seed_rewards_route(const RequestContext& context) {
  return result_response(
      list_candidate_seed_rewards(context.db_path(), context.params[0], std::nullopt, context.query));
}

HttpResponse candidate_seed_rewards_route(const RequestContext& context) {
  return result_response(list_candidate_seed_rewards(context.db_path(), context.params[0],
                                                     std::string_view(context.params[1]),
                                                     context.query));
}

}  // namespace tavro_gepa_service
