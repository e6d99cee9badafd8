/*
 * Builds the flat JSON rows a proposer round reads as evidence, from the sensor frames and scores
 * of the candidate records. A frame first passes the visibility rule, then its trace is looked up,
 * the values both row kinds share are picked out of trace and frame, and a builder lays them out
 * as a rollout row or an example row. A record with no visible frame gets rows made from its bare
 * scores instead. The shared read models hand out the round's kept rows when there are some and
 * build them otherwise; their handles keep the storage behind them alive.
 */
#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "tavro_gepa/proposer_workspace/kept_evidence.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;

namespace workspace_json {

const Json* member(const Json& value, std::string_view key) {
  return tavro_optimizer_platform::json_member(value, key);
}

// Walks one key per step and stops at the first missing one, so a caller can ask for a nested
// value without testing each level. An empty key list gives back `value` itself. The result points
// into `value` and lives no longer than it.
const Json* member_at(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* at = &value;
  for (std::string_view key : keys) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string text_or(const Json* value, std::string_view fallback) {
  if (value != nullptr && value->is_string()) return value->get<std::string>();
  return std::string(fallback);
}

std::int64_t seed_of(const Json* value) {
  if (value == nullptr) return 0;
  // The unsigned case has to come first: the JSON library also reports an unsigned number as an
  // integer, and reading 9223372036854775808 as signed would not keep its value. Here it becomes
  // 0. Floating-point numbers such as 3.0 match neither case and give 0 too.
  if (value->is_number_unsigned()) {
    const auto seed = value->get<std::uint64_t>();
    return seed <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(seed)
               : 0;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

std::optional<double> number_of(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path p = path;
  // A trailing separator leaves an empty file name, and parent_path would then only drop the
  // separator. For "/runs/r1/" this step gives "/runs/r1", so the result is "/runs" as it is for
  // the path without the slash.
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  if (p.empty() || !p.has_relative_path()) return std::nullopt;
  // A single relative component such as "ws" gives an empty path here, not none; asking for the
  // parent of that empty path is what gives none.
  return p.parent_path();
}

}  // namespace workspace_json

using namespace workspace_json;

namespace {

// Engine-written trace files are small; the cap only stops a hostile one.
constexpr std::uint64_t kMaxTraceFileBytes = 16u << 20;

constexpr std::string_view kVisibleStages[] = {"reflection", "seed_full_train",
                                               "candidate_minibatch", "parent_minibatch_reference"};

constexpr std::string_view kScoreOnlyRationale =
    "Score-only fallback row: rollout score was present but no sensor frame was materialized for "
    "this example.";

// The text entries of "reflection"/"task_ids"; none when that is not an array.
std::optional<std::set<std::string>> reflection_filter(const Json& task_pools) {
  const Json* ids = member_at(task_pools, {"reflection", "task_ids"});
  if (ids == nullptr || !ids->is_array()) return std::nullopt;
  // Entries that are not text are dropped, so an array without any text gives an empty set. Both
  // users of the filter read an empty set as no restriction, not as a ban on every task.
  std::set<std::string> out;
  for (const Json& id : *ids)
    if (id.is_string()) out.insert(id.get<std::string>());
  return out;
}

// A sensor frame id names a file of the run's trace directory only as one plain component.
bool plain_file_name(std::string_view name) {
  // A slash would lead out of the trace directory or into a subdirectory, and a NUL would end the
  // name early once the path is handed to the system as a C string.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Json artifact_refs_of(const SensorFrame& frame) {
  Json out = Json::array();
  for (const auto& ref : frame.artifact_refs) {
    // References that serialize to null are left out, so the array can be shorter than the frame's
    // list.
    Json value = platform::record::to_json(ref);
    if (!value.is_null()) out.push_back(std::move(value));
  }
  return out;
}

Json trace_refs_of(const SensorFrame& frame) {
  Json out = Json::array();
  if (frame.trace_digest) out.push_back("trace_sha256:" + frame.trace_digest->sha256);
  return out;
}

// Takes the scores in their stored order and skips missing and blank rationales; the result is
// empty text, not null, when none is left.
std::string first_rationale(const SensorFrame& frame) {
  for (const auto& score : frame.objective_scores)
    if (score.rationale && !platform::is_blank(*score.rationale)) return *score.rationale;
  return "";
}

Json failure_of(const SensorFrame& frame) {
  return frame.failure ? platform::record::to_json(*frame.failure) : Json(nullptr);
}

// The values derived from a frame's trace that both row kinds share.
struct FrameView {
  Json summary;
  Json outcome;
  Json example;
  Json reward_details;
  std::string expected;
  std::string prediction;
  std::string text;
  std::string policy_model;
};

// Reads the trace first and falls back on the frame's own fields. The steps build on each other:
// the reward details are looked up in the outcome chosen here, and the texts in the summary,
// details and example chosen here, so keep the order when adding a value.
FrameView frame_view(const SensorFrame& frame, const Json& trace) {
  FrameView view;
  const Json* summary = member(trace, "summary");
  view.summary = summary ? *summary : Json(nullptr);
  if (const Json* outcome = member(trace, "outcome")) {
    view.outcome = *outcome;
  } else {
    // This substitute carries no "reward_info", so the details below then come from the frame's
    // metadata or end up as an empty object.
    view.outcome = Json{{"status", frame.status},
                        {"success_status", frame.success_status ? Json(*frame.success_status)
                                                                : Json(nullptr)},
                        {"reward", platform::finite_or_null(frame.reward)}};
  }
  if (const Json* example = member_at(trace, {"task_payload", "example"})) {
    view.example = *example;
  } else {
    // This substitute has neither "label" nor "text", so without an example in the trace `text`
    // stays empty and `expected` can only come from the summary or the reward details.
    view.example = Json{{"example_id", frame.example_id}, {"task_id", frame.task_id}};
  }
  if (const Json* details = member_at(view.outcome, {"reward_info", "details"})) {
    view.reward_details = *details;
  } else if (auto details = frame.metadata.member("reward_details")) {
    view.reward_details = std::move(*details);
  } else {
    view.reward_details = Json::object();
  }
  // The first source that is a string wins, even an empty one: a summary with "expected" set to ""
  // hides a label in the example. Values of another type are passed over, and empty text is the
  // last resort.
  auto first_text = [](std::initializer_list<const Json*> sources) {
    for (const Json* source : sources)
      if (source != nullptr && source->is_string()) return source->get<std::string>();
    return std::string();
  };
  view.expected = first_text({member(view.summary, "expected"),
                              member(view.reward_details, "expected"),
                              member(view.example, "label")});
  view.prediction =
      first_text({member(view.summary, "prediction"), member(view.reward_details, "prediction")});
  view.text = first_text({member(view.example, "text")});
  view.policy_model =
      first_text({member(view.reward_details, "policy_model"), member(frame.usage, "model")});
  return view;
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

bool is_parent(const CodexProposerInput& input, const CandidateRecord& record) {
  return record.candidate_id == input.parent_candidate_id;
}

}  // namespace

bool proposer_visible_frame(const CodexProposerInput& input, const SensorFrame& frame) {
  if (frame.evaluation_stage == "heldout") return false;
  // The split is tested apart from the stage, because a frame can carry one of the visible stages
  // and still belong to the heldout split.
  if (frame.split == input.config.taskset.heldout_split) return false;
  if (std::find(std::begin(kVisibleStages), std::end(kVisibleStages), frame.evaluation_stage) ==
      std::end(kVisibleStages))
    return false;
  const auto filter = reflection_filter(input.task_pool_rows);
  // Only the task id counts here, whereas the score-only rows also accept a score whose example id
  // is in the filter.
  if (filter && !filter->empty()) return filter->contains(frame.task_id);
  return true;
}

Json frame_rollout_trace(const fs::path& workspace_dir, const SensorFrame& frame) {
  Json stored = frame.metadata.member("rollout_trace").value_or(Json());
  const Json* example = member_at(stored, {"task_payload", "example"});
  const Json* expected = member_at(stored, {"summary", "expected"});
  const Json* prediction = member_at(stored, {"summary", "prediction"});
  // One usable value is enough to keep the stored trace and avoid the file read. The types are
  // tested as well, so an "expected" that is present but null does not count.
  if ((example && example->is_object()) || (expected && expected->is_string()) ||
      (prediction && prediction->is_string()))
    return stored;
  const std::string id(platform::trim_white_space(frame.sensor_frame_id));
  if (!plain_file_name(id)) return stored;
  const auto parent = parent_of(workspace_dir);
  if (!parent) return stored;
  const auto grandparent = parent_of(*parent);
  if (!grandparent) return stored;
  // For the workspace "/runs/r1/proposals/ws" and the frame id "f7" this is
  // "/runs/r1/rollout_traces/f7.json". The id was trimmed above, so white space around it does not
  // reach the file name.
  const fs::path file = *grandparent / "rollout_traces" / (id + ".json");
  auto text = platform::read_file(file, kMaxTraceFileBytes);
  if (!text) return stored;
  auto parsed = platform::parse_json(*text);
  if (!parsed) return stored;
  // The parsed file replaces the stored trace as a whole; the two are not merged, so members found
  // only in the stored one are gone from the result.
  return std::move(*parsed);
}

Json proposer_score_only_row(const CodexProposerInput& input, const CandidateRecord& record,
                             const RolloutScore& score, std::string_view stage) {
  // Has the same keys as the rows of proposer_example_row, so readers need no special case; a key
  // added to one belongs in the other. With no frame to read, the texts are empty, the model is
  // the configured one and success follows from the reward alone: 1.0 is a success, 0.99 a
  // failure.
  return Json{{"schema_version", "gepa_proposer_example.v1"},
              {"candidate_id", record.candidate_id},
              {"parent_candidate_id", optional_text(record.parent_id)},
              {"candidate_status", record.status},
              {"is_parent", is_parent(input, record)},
              {"evaluation_stage", std::string(stage)},
              {"example_id", score.example_id},
              {"task_id", score.task_id},
              {"reward", platform::finite_or_null(score.reward)},
              {"status", "score_only"},
              {"success_status", score.reward >= 1.0 ? "success" : "failure"},
              {"expected", ""},
              {"prediction", ""},
              {"text", ""},
              {"policy_model", input.config.policy.model},
              {"objective_rationale", std::string(kScoreOnlyRationale)},
              {"failure", nullptr},
              {"usage", nullptr},
              {"artifact_refs", Json::array()},
              {"trace_refs", Json::array()}};
}

Json proposer_score_only_rows(const CodexProposerInput& input, const CandidateRecord& record) {
  const std::set<std::string> filter =
      reflection_filter(input.task_pool_rows).value_or(std::set<std::string>{});
  // The choice between the two score lists is made before filtering. When the filter drops all
  // train scores the result is empty, and the minibatch scores are not tried instead.
  const bool train = !record.train_scores.empty();
  const auto& scores = train ? record.train_scores : record.minibatch_scores;
  const std::string_view stage = train ? "train_score" : "minibatch_score";
  Json rows = Json::array();
  for (const RolloutScore& score : scores) {
    if (!filter.empty() && !filter.contains(score.task_id) && !filter.contains(score.example_id))
      continue;
    rows.push_back(proposer_score_only_row(input, record, score, stage));
  }
  return rows;
}

namespace {

// Takes the candidate id from the frame, while the example row takes it from the record. Each
// member of the view is moved out once, so a second key fed from the same member would need a
// copy.
Json rollout_row(const CandidateRecord& record, const SensorFrame& frame, const Json& trace) {
  FrameView view = frame_view(frame, trace);
  return Json{{"actionable_side_info",
               frame.actionable_side_info ? *frame.actionable_side_info : Json(nullptr)},
              {"artifact_refs", artifact_refs_of(frame)},
              {"candidate_id", frame.candidate_id},
              {"candidate_status", record.status},
              {"evaluation_stage", frame.evaluation_stage},
              {"example_id", frame.example_id},
              {"expected", std::move(view.expected)},
              {"failure", failure_of(frame)},
              {"outcome", std::move(view.outcome)},
              {"policy_model", std::move(view.policy_model)},
              {"prediction", std::move(view.prediction)},
              {"rationale_text", first_rationale(frame)},
              {"reward", platform::finite_or_null(frame.reward)},
              {"status", frame.status},
              {"success_status", optional_text(frame.success_status)},
              {"summary", std::move(view.summary)},
              {"task_id", frame.task_id},
              {"text", std::move(view.text)},
              {"trace_refs", trace_refs_of(frame)},
              {"usage", frame.usage}};
}

Json rollout_row_of(const CodexProposerInput& input, const CandidateRecord& record,
                    const SensorFrame& frame) {
  return rollout_row(record, frame, frame_rollout_trace(input.workspace_dir, frame));
}

// Walks records and their frames in stored order and lets `row` shape each visible frame. Rollout
// and example rows share this walk, so both documents cover the same frames in the same order
// before any sorting.
template <typename RowFn>
Json visible_rows(const CodexProposerInput& input, RowFn&& row) {
  Json rows = Json::array();
  for (const CandidateRecord& record : input.candidates) {
    bool any = false;
    for (const SensorFrame& frame : record.sensor_frames) {
      if (!proposer_visible_frame(input, frame)) continue;
      any = true;
      rows.push_back(row(input, record, frame));
    }
    // The fallback is decided per record: a single visible frame suppresses its score-only rows,
    // so one record does not contribute both kinds. These rows have the example shape even when
    // `row` makes rollout rows.
    if (!any)
      for (Json& score_row : proposer_score_only_rows(input, record))
        rows.push_back(std::move(score_row));
  }
  return rows;
}

}  // namespace

std::shared_ptr<const Json> shared_rollouts_read_model(const CodexProposerInput& input) {
  // The returned pointer aims at the rows but shares ownership of the whole kept round, so the
  // rows live as long as the caller holds it.
  if (auto kept = kept_round_rows(input)) return {kept, &kept->rollout_rows()};
  return std::make_shared<const Json>(visible_rows(input, rollout_row_of));
}

std::uint64_t rollout_row_count(const CodexProposerInput& input) {
  if (auto kept = kept_round_rows(input)) return kept->rollout_row_count;
  // Without kept rows the count comes from building them, trace file reads included.
  return visible_rows(input, rollout_row_of).size();
}

Json rollouts_read_model(const CodexProposerInput& input) {
  return *shared_rollouts_read_model(input);
}

Json proposer_rollout_row(const CodexProposerInput& input, const CandidateRecord& record,
                          const SensorFrame& frame) {
  return rollout_row_of(input, record, frame);
}

Json proposer_rollout_row(const CandidateRecord& record, const SensorFrame& frame,
                          const Json& trace) {
  return rollout_row(record, frame, trace);
}

Json proposer_example_row(const CodexProposerInput& input, const CandidateRecord& record,
                          const SensorFrame& frame) {
  return proposer_example_row(input, record, frame,
                              frame_rollout_trace(input.workspace_dir, frame));
}

Json proposer_example_row(const CodexProposerInput& input, const CandidateRecord& record,
                          const SensorFrame& frame, const Json& trace) {
  FrameView view = frame_view(frame, trace);
  return Json{{"schema_version", "gepa_proposer_example.v1"},
              {"candidate_id", record.candidate_id},
              {"parent_candidate_id", optional_text(record.parent_id)},
              {"candidate_status", record.status},
              {"is_parent", is_parent(input, record)},
              {"evaluation_stage", frame.evaluation_stage},
              {"example_id", frame.example_id},
              {"task_id", frame.task_id},
              {"reward", platform::finite_or_null(frame.reward)},
              {"status", frame.status},
              {"success_status", optional_text(frame.success_status)},
              {"expected", std::move(view.expected)},
              {"prediction", std::move(view.prediction)},
              {"text", std::move(view.text)},
              {"policy_model", std::move(view.policy_model)},
              {"objective_rationale", first_rationale(frame)},
              {"failure", failure_of(frame)},
              {"usage", frame.usage},
              {"artifact_refs", artifact_refs_of(frame)},
              {"trace_refs", trace_refs_of(frame)}};
}

Json proposer_example_compact(const Json& row) {
  static constexpr std::string_view kKeys[] = {
      "candidate_id", "candidate_status", "is_parent",    "evaluation_stage", "example_id",
      "seed",         "reward",           "expected",     "prediction",       "text",
      "policy_model", "artifact_refs",    "trace_refs"};
  Json out = Json::object();
  for (std::string_view key : kKeys) {
    const Json* value = member(row, key);
    // Absent keys become null, so a compact row has the same keys whatever its source. The
    // builders above write no "seed", hence it is null for their rows, and their sort keys hold
    // seed 0.
    out[std::string(key)] = value ? *value : Json(nullptr);
  }
  return out;
}

ProposerExampleSortKey proposer_example_sort_key(const Json& row) {
  return {text_or(member(row, "candidate_id"), ""), text_or(member(row, "evaluation_stage"), ""),
          seed_of(member(row, "seed")), text_or(member(row, "example_id"), "")};
}

ExampleRows::ExampleRows(const Json& rows) {
  if (!rows.is_array()) return;
  rows_.reserve(rows.size());
  for (const Json& row : rows) rows_.push_back(&row);
}

Json ExampleRows::to_json() const {
  Json out = Json::array();
  // The JSON value offers no reserve of its own, so the room is set aside in the array behind it.
  out.get_ref<Json::array_t&>().reserve(rows_.size());
  for (const Json* row : rows_) out.push_back(*row);
  return out;
}

std::shared_ptr<const ExampleRows> shared_examples_read_model(const CodexProposerInput& input) {
  if (auto kept = kept_round_rows(input)) return {kept, &kept->example_rows};
  // The rows stay where they were made, in the holder, which never changes them.
  struct Held {
    Json rows;
    ExampleRows list;
  };
  auto held = std::make_shared<Held>();
  held->rows = visible_rows(input, [](const CodexProposerInput& in, const CandidateRecord& record,
                                       const SensorFrame& frame) {
    return proposer_example_row(in, record, frame);
  });
  // Keys are computed once per row here instead of in every comparison, and the sort moves only
  // key and pointer pairs. The row array must be complete by now: adding to it later could move
  // the rows and leave these pointers dangling.
  std::vector<std::pair<ProposerExampleSortKey, const Json*>> keyed;
  keyed.reserve(held->rows.size());
  for (const Json& row : held->rows) keyed.emplace_back(proposer_example_sort_key(row), &row);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  held->list.reserve(keyed.size());
  for (const auto& [key, row] : keyed) held->list.push_back(*row);
  // The handle points at the list but owns the whole holder, so the rows the list refers to stay
  // alive with it.
  return {held, &held->list};
}

Json proposer_examples_read_model(const CodexProposerInput& input) {
  return shared_examples_read_model(input)->to_json();
}

}  // namespace tavro_gepa
