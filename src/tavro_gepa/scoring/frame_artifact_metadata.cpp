#include "tavro_gepa/scoring/frame_artifact_metadata.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/artifacts/run_layout.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_gepa {

namespace {

using tavro_optimizer_platform::Json;

using Keys = std::span<const std::string_view>;

// The kind of a frame's reference to its rollout trace's file.
constexpr std::string_view kTraceFileKind = "rollout_trace_payload";

Json project(const Json& value, Keys keys) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (std::string_view key : keys) {
    auto found = value.find(key);
    if (found != value.end()) out[std::string(key)] = *found;
  }
  return out;
}

// A member of an object; none for a value that is not one.
using tavro_optimizer_platform::json_member;

using tavro_optimizer_platform::TopLevelMember;

// `project` of the value a text holds, each member read from its own text, `found` being what
// the scan of the text found of `keys`: a projection keeps a few small members of a large object
// (a rollout trace beside its whole payload). None when the text does not read (an object
// nesting deeper than the reader takes, whose tree the caller has).
std::optional<Json> project_found(std::string_view text, Keys keys,
                                  std::span<const TopLevelMember> found) {
  using Kind = TopLevelMember::Kind;
  Json out = Json::object();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (found[i].kind == Kind::Absent) continue;
    if (found[i].kind == Kind::Found) {
      if (auto member = tavro_optimizer_platform::parse_json_text(found[i].value)) {
        out[std::string(keys[i])] = std::move(*member);
        continue;
      }
    }
    auto whole = tavro_optimizer_platform::parse_json_text(text);
    if (!whole) return std::nullopt;
    return project(*whole, keys);
  }
  return out;
}

// `project_found` of the members that one scan of the text finds.
std::optional<Json> project_text(std::string_view text, Keys keys) {
  std::vector<TopLevelMember> found(keys.size());
  tavro_optimizer_platform::top_level_members(text, keys, found);
  return project_found(text, keys, found);
}

// What a rollout trace's reference keeps of it: these members, and projections of its summary
// and outcome.
constexpr std::array<std::string_view, 4> kTraceMembers = {
    "schema_version", "rollout_id", "trace_correlation_id", "task_id"};
const std::initializer_list<std::string_view> kTraceSummaryMembers = {
    "outcome_reward", "reward",          "achievement_score", "achievement_deltas",
    "objective_scores", "objective_counts", "termination",     "turn_count"};
const std::initializer_list<std::string_view> kTraceOutcomeMembers = {
    "status", "success_status", "status_detail", "reward"};

}  // namespace

Json rollout_trace_reference_inputs(const Json& trace) {
  Json out = project(trace, kTraceMembers);
  if (const Json* summary = json_member(trace, "summary"))
    out["summary"] = project(*summary, kTraceSummaryMembers);
  if (const Json* outcome = json_member(trace, "outcome"))
    out["outcome"] = project(*outcome, kTraceOutcomeMembers);
  return out;
}

namespace {

const std::initializer_list<std::string_view> kSummaryMembers = {
    "outcome_reward", "reward", "achievement_score", "achievement_deltas", "final_achievements",
    "final_inventory", "objective_scores", "objective_counts", "termination", "turn_count",
    "unique_actions", "invalid_action_count", "malformed_tool_call_count",
    "missing_tool_call_count"};
const std::initializer_list<std::string_view> kRewardDetailsMembers = {
    "achievement_count", "achievement_score", "achievement_universe_count", "achievements",
    "backend", "env_reward", "objective_achievements", "objective_counts", "objective_scores"};

// `rollout_trace_reference_inputs` of a trace given as its text; none when it does not read.
std::optional<Json> trace_reference_inputs_text(std::string_view trace) {
  using Kind = TopLevelMember::Kind;
  // The trace's members, then its summary and outcome: one scan of the trace finds them all.
  constexpr std::size_t kMembers = kTraceMembers.size();
  constexpr auto kKeys = [] {
    std::array<std::string_view, kMembers + 2> keys{};
    std::ranges::copy(kTraceMembers, keys.begin());
    keys[kMembers] = "summary";
    keys[kMembers + 1] = "outcome";
    return keys;
  }();
  std::array<TopLevelMember, kKeys.size()> found;
  tavro_optimizer_platform::top_level_members(trace, kKeys, found);
  const TopLevelMember& summary = found[kMembers];
  const TopLevelMember& outcome = found[kMembers + 1];
  if (summary.kind == Kind::Unsure || outcome.kind == Kind::Unsure) {
    auto whole = tavro_optimizer_platform::parse_json_text(trace);
    if (!whole) return std::nullopt;
    return rollout_trace_reference_inputs(*whole);
  }
  std::optional<Json> out =
      project_found(trace, kTraceMembers, std::span(found).first(kMembers));
  if (!out) return std::nullopt;
  if (summary.kind == Kind::Found) {
    auto projected = project_text(summary.value, kTraceSummaryMembers);
    if (!projected) return std::nullopt;
    (*out)["summary"] = std::move(*projected);
  }
  if (outcome.kind == Kind::Found) {
    auto projected = project_text(outcome.value, kTraceOutcomeMembers);
    if (!projected) return std::nullopt;
    (*out)["outcome"] = std::move(*projected);
  }
  return out;
}

Json trace_reference(Json inputs) {
  inputs["schema"] = "tavro_gepa.rollout_trace_summary_ref.v1";
  inputs["storage_compacted"] = true;
  return inputs;
}

void put_trace_artifact_refs(const tavro_optimizer_platform::SensorFrame& frame, Json& out) {
  Json refs = Json::array();
  for (const auto& ref : frame.artifact_refs) {
    if (ref.kind == kTraceFileKind) refs.push_back(tavro_optimizer_platform::record::write(ref));
  }
  if (!refs.empty()) out["rollout_trace_artifact_refs"] = std::move(refs);
}

// The projections of the frame's metadata read as a value.
void put_projections(const tavro_optimizer_platform::SensorFrame& frame,
                     const tavro_optimizer_platform::JsonObject& metadata, Json& out) {
  if (auto it = metadata.find("summary"); it != metadata.end())
    out["summary"] = project(it->second, kSummaryMembers);
  if (auto it = metadata.find("reward_details"); it != metadata.end())
    out["reward_details"] = project(it->second, kRewardDetailsMembers);
  if (auto it = metadata.find("rollout_trace"); it != metadata.end())
    out["rollout_trace"] = trace_reference(rollout_trace_reference_inputs(it->second));
  put_trace_artifact_refs(frame, out);
}

// The projections from the metadata's text, each from its own member's text; false, with `out`
// as it was, when a member does not read plainly so (the caller reads the object then).
bool put_text_projections(const tavro_optimizer_platform::SensorFrame& frame, Json& out) {
  using Kind = TopLevelMember::Kind;
  constexpr std::string_view kParts[] = {"summary", "reward_details", "rollout_trace"};
  TopLevelMember parts[3];
  const std::shared_ptr<const std::string> text = frame.metadata.text();
  tavro_optimizer_platform::top_level_members(*text, kParts, parts);
  const TopLevelMember& summary = parts[0];
  const TopLevelMember& details = parts[1];
  const TopLevelMember& trace = parts[2];
  if (summary.kind == Kind::Unsure || details.kind == Kind::Unsure || trace.kind == Kind::Unsure)
    return false;
  std::optional<Json> summary_projection;
  std::optional<Json> details_projection;
  std::optional<Json> trace_inputs;
  if (summary.kind == Kind::Found) {
    summary_projection = project_text(summary.value, kSummaryMembers);
    if (!summary_projection) return false;
  }
  if (details.kind == Kind::Found) {
    details_projection = project_text(details.value, kRewardDetailsMembers);
    if (!details_projection) return false;
  }
  if (trace.kind == Kind::Found) {
    trace_inputs = trace_reference_inputs_text(trace.value);
    if (!trace_inputs) return false;
  }
  if (summary_projection) out["summary"] = std::move(*summary_projection);
  if (details_projection) out["reward_details"] = std::move(*details_projection);
  if (trace_inputs) out["rollout_trace"] = trace_reference(std::move(*trace_inputs));
  put_trace_artifact_refs(frame, out);
  return true;
}

// Whether a text's keys are those of the object it holds in that object's order: each after the
// one before it in byte order, as the canonical writer puts them.
bool keys_in_object_order(std::span<const std::string_view> keys) {
  return std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end();
}

}  // namespace

// The projections take a few small members of the metadata, whose text is mostly the trace's
// whole payload: each is read from its own text, not the metadata from all of it.
void put_artifact_metadata_projections(const tavro_optimizer_platform::SensorFrame& frame,
                                       Json& out) {
  // A frame whose whole metadata was let go of kept its compacted form, which holds the
  // projections beside the form's own members.
  if (const FrameTraceMetadata* let_go = let_go_metadata(frame)) {
    for (auto& [key, value] : let_go->compacted().value())
      if (key != "schema" && key != "storage_compacted" && key != "original_metadata_keys")
        out[key] = std::move(value);
    return;
  }
  if (!put_text_projections(frame, out)) put_projections(frame, frame.metadata.value(), out);
}

namespace {
constexpr std::string_view kArtifactSummarySchema = "tavro_gepa.sensor_frame_artifact_summary.v1";
}  // namespace

const tavro_optimizer_platform::ArtifactRef* rollout_trace_artifact_ref(
    const tavro_optimizer_platform::SensorFrame& frame) {
  for (const auto& ref : frame.artifact_refs)
    if (ref.kind == kTraceFileKind) return &ref;
  return nullptr;
}

bool has_artifact_sensor_frame_metadata(const tavro_optimizer_platform::SensorFrame& frame) {
  if (let_go_metadata(frame) != nullptr) return false;
  // "original_metadata_keys" sorts first of the form's members, which it always has.
  const std::shared_ptr<const std::string> held = frame.metadata.text();
  const std::string& text = *held;
  if (!text.starts_with(R"({"original_metadata_keys":)")) return false;
  const TopLevelMember schema = tavro_optimizer_platform::top_level_member(text, "schema");
  return schema.kind == TopLevelMember::Kind::Found &&
         schema.value == "\"" + std::string(kArtifactSummarySchema) + "\"";
}

// The keys and the projections are read from the metadata's text as well.
Json artifact_sensor_frame_metadata(const tavro_optimizer_platform::SensorFrame& frame) {
  if (const FrameTraceMetadata* let_go = let_go_metadata(frame))
    return Json(let_go->compacted().value());
  if (has_artifact_sensor_frame_metadata(frame)) return Json(frame.metadata.value());
  Json out = Json::object();
  out["schema"] = kArtifactSummarySchema;
  out["storage_compacted"] = true;
  const std::shared_ptr<const std::string> text = frame.metadata.text();
  if (const auto keys = tavro_optimizer_platform::top_level_keys(*text);
      keys && keys_in_object_order(*keys)) {
    Json names = Json::array();
    for (std::string_view key : *keys) names.push_back(std::string(key));
    out["original_metadata_keys"] = std::move(names);
    if (put_text_projections(frame, out)) return out;
  }
  const tavro_optimizer_platform::JsonObject metadata = frame.metadata.value();
  Json keys = Json::array();
  for (const auto& [key, value] : metadata) keys.push_back(key);
  out["original_metadata_keys"] = std::move(keys);
  put_projections(frame, metadata, out);
  return out;
}

namespace {

// The details of the reward information in a trace's outcome, when it has them.
const Json* trace_reward_details(const Json& outcome) {
  const Json* info = json_member(outcome, "reward_info");
  const Json* details = info != nullptr ? json_member(*info, "details") : nullptr;
  return details != nullptr && !details->is_null() ? details : nullptr;
}

}  // namespace

Json frame_metadata_from_trace(Json trace) {
  Json out = Json::object();
  if (const Json* summary = json_member(trace, "summary");
      summary != nullptr && summary->is_object() && !summary->empty())
    out["summary"] = *summary;
  if (const Json* outcome = json_member(trace, "outcome"))
    if (const Json* details = trace_reward_details(*outcome)) out["reward_details"] = *details;
  out["rollout_trace"] = std::move(trace);
  return out;
}

bool metadata_made_from_trace(const tavro_optimizer_platform::SensorFrame& frame) {
  using Kind = TopLevelMember::Kind;
  const auto refers_to_trace = [](const tavro_optimizer_platform::ArtifactRef& ref) {
    return ref.kind == kTraceFileKind;
  };
  if (std::ranges::count_if(frame.artifact_refs, refers_to_trace) != 1) return false;
  if (let_go_metadata(frame) != nullptr) return true;
  const std::shared_ptr<const std::string> held = frame.metadata.text();
  const std::string& text = *held;
  const auto keys = tavro_optimizer_platform::top_level_keys(text);
  if (!keys) return false;
  for (std::string_view key : *keys)
    if (key != "reward_details" && key != "rollout_trace" && key != "summary") return false;
  constexpr std::string_view kParts[] = {"reward_details", "rollout_trace", "summary"};
  TopLevelMember parts[3];
  tavro_optimizer_platform::top_level_members(text, kParts, parts);
  const TopLevelMember& details = parts[0];
  const TopLevelMember& trace = parts[1];
  const TopLevelMember& summary = parts[2];
  if (trace.kind != Kind::Found || details.kind == Kind::Unsure || summary.kind == Kind::Unsure)
    return false;
  constexpr std::string_view kTraceParts[] = {"outcome", "summary"};
  TopLevelMember trace_parts[2];
  tavro_optimizer_platform::top_level_members(trace.value, kTraceParts, trace_parts);
  const TopLevelMember& outcome = trace_parts[0];
  const TopLevelMember& trace_summary = trace_parts[1];
  if (outcome.kind == Kind::Unsure || trace_summary.kind == Kind::Unsure) return false;
  // The summary is copied when it is an object with a member: the texts are then equal.
  const bool summary_copied = trace_summary.kind == Kind::Found &&
                              trace_summary.value.starts_with('{') && trace_summary.value != "{}";
  if (summary_copied != (summary.kind == Kind::Found)) return false;
  if (summary_copied && summary.value != trace_summary.value) return false;
  const Json* given = nullptr;
  std::optional<Json> outcome_value;
  if (outcome.kind == Kind::Found) {
    auto parsed = tavro_optimizer_platform::parse_json_text(outcome.value);
    if (!parsed) return false;
    outcome_value = std::move(*parsed);
    given = trace_reward_details(*outcome_value);
  }
  if ((given != nullptr) != (details.kind == Kind::Found)) return false;
  return given == nullptr || tavro_optimizer_platform::write_canonical(*given) == details.value;
}

FrameTraceMetadata::FrameTraceMetadata(std::filesystem::path file,
                                       const tavro_optimizer_platform::ArtifactRef& ref,
                                       tavro_optimizer_platform::Sha256Digest whole,
                                       tavro_optimizer_platform::JsonObjectText compacted)
    : file_(std::move(file)),
      bytes_(ref.bytes),
      sha256_(ref.sha256),
      whole_(whole),
      compacted_(std::move(compacted)) {}

std::string FrameTraceMetadata::make() const {
  namespace tp = tavro_optimizer_platform;
  auto read = tp::read_file(file_, bytes_ + 1);
  if (read && read->size() == bytes_ && tp::Sha256().update(*read).hex_digest() == sha256_) {
    if (auto trace = tp::parse_json_text(*read)) {
      std::string text;
      tp::write_canonical(frame_metadata_from_trace(std::move(*trace)), text);
      if (tp::sha256_digest(text) == whole_) return text;
    }
  }
  return *compacted_.text();
}

const FrameTraceMetadata* let_go_metadata(const tavro_optimizer_platform::SensorFrame& frame) {
  return dynamic_cast<const FrameTraceMetadata*>(frame.metadata.source());
}

bool let_go_of_whole_metadata(tavro_optimizer_platform::SensorFrame& frame,
                              const std::filesystem::path& run_dir) {
  namespace tp = tavro_optimizer_platform;
  if (frame.metadata.source() != nullptr || !metadata_made_from_trace(frame)) return false;
  const tp::ArtifactRef* ref = rollout_trace_artifact_ref(frame);
  if (ref == nullptr) return false;
  const std::shared_ptr<const std::string> whole = frame.metadata.text();
  auto source = std::make_shared<const FrameTraceMetadata>(
      run_dir / tp::artifacts::kRolloutTraceDirectory / std::filesystem::path(ref->path).filename(),
      *ref, tp::sha256_digest(*whole),
      tp::JsonObjectText(artifact_sensor_frame_metadata(frame).get_ref<const tp::JsonObject&>()));
  tp::JsonObjectText let_go = frame.metadata.let_go_to(std::move(source));
  if (let_go.source() == nullptr) return false;
  frame.metadata = std::move(let_go);
  return true;
}

}  // namespace tavro_gepa
