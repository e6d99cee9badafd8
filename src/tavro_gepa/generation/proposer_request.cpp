#include "tavro_gepa/generation/proposer_request.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "tavro_gepa/executor/runtime_jobs.hpp"
#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/scoring/frontier_report.hpp"
#include "tavro_optimizer_platform/artifacts/artifact_refs.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/normalization.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"
#include "tavro_optimizer_platform/records/levers.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
using platform::Result;

constexpr std::string_view kLiveEvidenceKinds[] = {"events_normalized_jsonl", "workspace_sqlite"};

Result<std::string> path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!platform::is_valid_utf8(text)) {
    return platform::fail(platform::OptimizerError::Io{
        path, std::make_error_code(std::errc::illegal_byte_sequence)});
  }
  return text;
}

std::string row_task_id(const Json& row) {
  auto identity = platform::task_identity(row);
  return identity ? *identity : std::string("unknown");
}

Json pool_document(std::span<const Json> rows) {
  Json task_ids = Json::array();
  for (const Json& row : rows) task_ids.push_back(row_task_id(row));
  return Json{{"row_count", rows.size()},
              {"task_ids", std::move(task_ids)},
              {"rows", Json(std::vector<Json>(rows.begin(), rows.end()))}};
}

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

bool is_heldout_frame(const SensorFrame& frame, std::string_view heldout_split) {
  return frame.evaluation_stage == "heldout" || frame.split == heldout_split;
}

// The record without its heldout frames, which the proposer must never see.
Json proposer_candidate_json(const CandidateRecord& candidate, std::string_view heldout_split) {
  Json value = platform::record::to_json(candidate);
  auto frames = value.find("sensor_frames");
  if (frames == value.end() || !frames->is_array()) return value;
  Json kept = Json::array();
  for (std::size_t i = 0; i < candidate.sensor_frames.size() && i < frames->size(); ++i) {
    if (!is_heldout_frame(candidate.sensor_frames[i], heldout_split))
      kept.push_back(std::move((*frames)[i]));
  }
  *frames = std::move(kept);
  return value;
}

Json candidate_records_json(std::span<const CandidateRecord> candidates,
                            std::string_view heldout_split) {
  Json out = Json::array();
  for (const CandidateRecord& candidate : candidates) {
    out.push_back(proposer_candidate_json(candidate, heldout_split));
  }
  return out;
}

}  // namespace

std::string generation_label(std::uint64_t generation) {
  return fmt::format("generation_{:03}", generation);
}

std::filesystem::path proposer_workspace_dir(const std::filesystem::path& run_dir,
                                             std::uint64_t generation) {
  return run_dir / "proposer_workspaces" / generation_label(generation);
}

Json proposer_task_pools_document(const GepaStepResources& resources) {
  return Json{{"schema_version", "gepa_task_pools.v1"},
              {"pareto", pool_document(resources.train_rows)},
              {"minibatch", pool_document(resources.minibatch_rows)},
              {"reflection", pool_document(resources.reflection_rows)},
              // Heldout rows never reach the proposer: the pool keeps its shape, not its rows.
              {"heldout", pool_document({})}};
}

Result<Json> proposer_frontier_summary(std::span<const CandidateRecord> candidates,
                                       std::span<const Json> train_rows,
                                       std::optional<std::size_t> best_index) {
  Json frontier = Json::array();
  for (const FrontierMember& member : frontier_members(candidates)) {
    frontier.push_back(platform::record::to_json(member));
  }
  Json snapshot = TAVRO_TRY(frontier_snapshot_value(FrontierSnapshotRequest{
      .candidates = candidates,
      .train_rows = train_rows,
      .best_index = best_index,
      .generation = std::nullopt,
      .reason = "proposer_request",
      .changed_candidate_id = std::nullopt,
      .previous_frontier = std::nullopt}));
  return Json{{"schema_version", "gepa_frontier_summary.v1"},
              {"frontier", std::move(frontier)},
              {"snapshot", std::move(snapshot)}};
}

Json proposer_minibatch_failures(std::span<const CandidateRecord> candidates) {
  Json out = Json::array();
  for (const CandidateRecord& candidate : candidates) {
    if (!candidate.minibatch_reward || candidate.train_reward) continue;
    if (candidate.status == "full_train_evaluated" || candidate.status == "candidate_full_train" ||
        candidate.status == "accepted") {
      continue;
    }
    out.push_back(Json{{"candidate_id", candidate.candidate_id},
                       {"parent_id", candidate.parent_id ? Json(*candidate.parent_id) : Json()},
                       {"status", candidate.status},
                       {"minibatch_reward", finite_or_null(*candidate.minibatch_reward)},
                       {"acceptance", Json(candidate.acceptance_metadata)}});
  }
  return out;
}

Json proposer_rollout_trace_artifact_refs(std::span<const CandidateRecord> candidates) {
  Json out = Json::array();
  for (const CandidateRecord& candidate : candidates) {
    for (const SensorFrame& frame : candidate.sensor_frames) {
      for (const platform::ArtifactRef& ref : frame.artifact_refs) {
        if (ref.kind == "rollout_trace_payload") out.push_back(platform::record::to_json(ref));
      }
    }
  }
  return out;
}

Result<Json> proposer_merge_evidence_artifacts(const platform::artifacts::ArtifactPaths& paths,
                                               std::uint64_t state_sequence) {
  platform::artifacts::ArtifactPaths files = paths;
  files.workspace_db_path.clear();  // the others are read and digested whole
  Json out = Json::array();
  for (const platform::ArtifactRef& ref :
       TAVRO_TRY(platform::artifacts::proposer_planning_artifact_refs(files)))
    out.push_back(platform::record::to_json(ref));
  std::error_code ec;
  const std::uint64_t bytes = std::filesystem::file_size(paths.workspace_db_path, ec);
  if (ec) return out;  // a database that is not there is left out, as any evidence file
  const std::uint64_t log_bytes =
      std::filesystem::file_size(paths.workspace_db_path.string() + "-wal", ec);
  const std::string state = fmt::format("workspace_sqlite state {} {} {}", state_sequence, bytes,
                                        ec ? 0 : log_bytes);
  out.push_back(platform::record::to_json(platform::ArtifactRef{
      platform::display_path(paths.workspace_db_path), "workspace_sqlite",
      platform::sha256_text(state), bytes, "run_evidence"}));
  return out;
}

namespace {

// The request; with `parts` false its "parent" and "rollout_trace_artifact_refs" are null and
// its "candidates" empty, for a caller that writes the three from the parts it keeps for each
// candidate.
Result<Json> build_request(const GepaRunContext& context, const GepaStepResources& resources,
                           std::size_t parent_index, const GepaRunState& state, bool parts) {
  if (parent_index >= state.candidates.size()) {
    return platform::fail(platform::OptimizerError::Invariant{
        fmt::format("parent index {} is outside candidate registry", parent_index)});
  }
  const auto& config = context.config;
  const std::uint64_t generation = state.cursor.generation;
  const std::filesystem::path& run_dir = context.artifact_paths.run_dir;
  const std::string run_dir_text = TAVRO_TRY(path_text(run_dir));
  const std::string workspace_text =
      TAVRO_TRY(path_text(proposer_workspace_dir(run_dir, generation)));

  Json request = Json::object();
  request["backend"] = config.proposer.backend;
  request["execution_mode"] = config.proposer.execution_mode;
  request["runtime_substrate"] =
      std::string(platform::execution_substrate_name(config.proposer.runtime_substrate));
  request["model"] = config.proposer.model ? Json(*config.proposer.model) : Json();
  request["generation"] = generation;
  const std::string& heldout_split = config.taskset.heldout_split;
  request["parent"] =
      parts ? proposer_candidate_json(state.candidates[parent_index], heldout_split) : Json();
  request["candidates"] =
      parts ? candidate_records_json(state.candidates, heldout_split) : Json::array();
  request["program"] = platform::record::to_json(resources.prompt_program);
  request["task_pool_rows"] = proposer_task_pools_document(resources);
  request["workspace_root"] = run_dir_text;
  request["run_artifact_dir"] = run_dir_text;
  request["proposal_artifact_dir"] = workspace_text;
  request["lever_manifest"] = platform::record::to_json(
      platform::LeverManifest::from_prompt_program(resources.prompt_program));
  request["frontier_summary"] = TAVRO_TRY(proposer_frontier_summary(
      state.candidates, resources.train_rows, state.best_candidate_index));
  request["minibatch_failures"] = proposer_minibatch_failures(state.candidates);
  request["rollout_trace_artifact_refs"] =
      parts ? proposer_rollout_trace_artifact_refs(state.candidates) : Json();
  request["merge_evidence_artifacts"] =
      TAVRO_TRY(proposer_merge_evidence_artifacts(context.artifact_paths, state.checkpoint_sequence));
  request["target_modules"] = config.candidate.target_modules;
  request["proposal_count"] = config.gepa.proposals_per_generation;
  return request;
}

}  // namespace

Result<Json> build_proposer_request(const GepaRunContext& context,
                                    const GepaStepResources& resources, std::size_t parent_index,
                                    const GepaRunState& state) {
  return build_request(context, resources, parent_index, state, true);
}

namespace {

// The evidence references the identity keeps: all but the live ones.
Json identity_evidence(const Json& refs) {
  Json kept = Json::array();
  for (const Json& ref : refs) {
    const bool live = ref.is_object() && ref.contains("kind") &&
                      std::find(std::begin(kLiveEvidenceKinds), std::end(kLiveEvidenceKinds),
                                ref.at("kind")) != std::end(kLiveEvidenceKinds);
    if (!live) kept.push_back(ref);
  }
  return kept;
}

// The key of `proposer_request_identity(request)` without a copy of the whole request: the
// evidence list, the only member the identity changes, is swapped for the identity's while the
// key is taken, then put back.
std::string proposer_identity_key(std::string_view cache_namespace, Json& request) {
  auto refs = request.find("merge_evidence_artifacts");
  if (refs == request.end() || !refs->is_array()) {
    return platform::RequestCache::cache_key_with_profile(cache_namespace, request,
                                                          kProposerCacheProfile);
  }
  Json all = std::exchange(*refs, identity_evidence(*refs));
  std::string key = platform::RequestCache::cache_key_with_profile(cache_namespace, request,
                                                                   kProposerCacheProfile);
  *refs = std::move(all);
  return key;
}

// The plan of `request`, which moves into the dispatch payload (`plan.request` stays null):
// the runtime job needs the request once, not twice.
Result<ProposerJobPlan> plan_for_request(const GepaRunContext& context, std::size_t parent_index,
                                         const GepaRunState& state, Json request,
                                         std::optional<std::string> cache_key = std::nullopt) {
  ProposerJobPlan plan;
  const auto& config = context.config;
  const std::uint64_t generation = state.cursor.generation;
  const std::string& parent_id = state.candidates[parent_index].candidate_id;
  const std::string substrate(
      platform::execution_substrate_name(config.proposer.runtime_substrate));

  plan.run_id = context.run_id();
  plan.parent_candidate_id = parent_id;
  plan.subject_id = generation_label(generation);
  plan.cache_metadata = Json{{"backend", config.proposer.backend},
                             {"runtime_substrate", substrate},
                             {"generation", generation},
                             {"parent_candidate_id", parent_id},
                             {"proposal_count", config.gepa.proposals_per_generation}};
  plan.cache_namespace = context.cache_namespace + std::string(kProposerCacheNamespaceSuffix);
  plan.cache_key = cache_key ? std::move(*cache_key)
                             : proposer_identity_key(plan.cache_namespace, request);
  plan.dispatch_payload = Json{{"schema_version", kGepaRuntimeJobSchema},
                               {"dispatch_kind", "proposer"},
                               {"cache_namespace", plan.cache_namespace},
                               {"cache_profile", kProposerCacheProfile},
                               {"cache_metadata", plan.cache_metadata},
                               {"generation", generation},
                               {"parent_candidate_id", parent_id},
                               {"proposer_workspace_dir", request.at("proposal_artifact_dir")}};
  plan.dispatch_payload["request"] = std::move(request);
  plan.effect_payload = Json{{"backend", config.proposer.backend},
                             {"generation", generation},
                             {"parent_candidate_id", parent_id},
                             {"runtime_substrate", substrate}};
  plan.effect_metadata = plan.cache_metadata;
  plan.effect_metadata["algorithm_id"] = kGepaAlgorithmId;
  plan.budget_estimate = platform::RuntimeEffectBudgetEstimate{
      .max_cost_usd = config.gepa.proposer_estimated_cost_usd,
      .max_prompt_tokens = config.gepa.proposer_estimated_prompt_tokens,
      .max_completion_tokens = config.gepa.proposer_estimated_completion_tokens,
      .max_total_tokens = config.gepa.proposer_estimated_total_tokens,
      .max_rollouts = std::nullopt,
      .max_wall_seconds = config.proposer.timeout_seconds};
  return plan;
}

// `text`, a canonical object's, with the values of the named top-level members replaced.
Result<std::string> with_members(std::string text,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>>
                                     members) {
  std::vector<std::pair<std::size_t, std::pair<std::size_t, std::string_view>>> spans;
  for (const auto& [key, value] : members) {
    const platform::TopLevelMember found = platform::top_level_member(text, key);
    if (found.kind != platform::TopLevelMember::Kind::Found)
      return platform::fail(platform::OptimizerError::Invariant{
          fmt::format("proposer request text has no member {}", key)});
    spans.push_back({static_cast<std::size_t>(found.value.data() - text.data()),
                     {found.value.size(), value}});
  }
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [at, replacement] : spans) text.replace(at, replacement.first, replacement.second);
  return text;
}

// `text` read back as the proposer road reads it `depth` levels down the request: false when
// it would not decode there.
template <typename T>
bool decoded_part(std::string_view text, int depth, T& out) {
  auto value = platform::parse_json(text);
  if (!value || !platform::json_nesting_within(*value, platform::kJsonMaxDepth - depth))
    return false;
  auto decoded = platform::record::decode_json_taking<T>(std::move(*value));
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

bool has_heldout_frame(const CandidateRecord& candidate, std::string_view heldout_split) {
  return std::any_of(candidate.sensor_frames.begin(), candidate.sensor_frames.end(),
                     [&](const SensorFrame& f) { return is_heldout_frame(f, heldout_split); });
}

// Equal as the proposer road's reader sees them: the same number types and values, keys in the
// same order; false past the reader's depth.
bool exactly_equal(const Json& a, const Json& b, int depth) {
  if (a.type() != b.type() || depth > platform::kJsonMaxDepth) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !exactly_equal(*x, *y, depth + 1)) return false;
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!exactly_equal(a[i], b[i], depth + 1)) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default: return a == b;
  }
}

// The items of the list that `text`, an object written with one member `key`, holds there.
std::string list_items_text(std::string_view text, std::string_view key) {
  const std::string_view list = platform::top_level_member(text, key).value;
  return list.size() < 2 ? std::string() : std::string(list.substr(1, list.size() - 2));
}

// The candidate's items of the request's trace reference list, as `ProposerCandidateText`
// keeps them. A reference's normalised form depends on where it lies, so each is written as
// an item of that list in an object of the request's shape.
void keep_trace_refs(const CandidateRecord& candidate, ProposerCandidateText& kept) {
  constexpr std::string_view key = "rollout_trace_artifact_refs";
  Json in_request = Json::object();
  Json& list = in_request[std::string(key)] =
      proposer_rollout_trace_artifact_refs(std::span(&candidate, 1));
  kept.trace_ref_count = list.size();
  kept.trace_refs.clear();
  platform::write_canonical(list, kept.trace_refs);
  kept.trace_refs = kept.trace_refs.substr(1, kept.trace_refs.size() - 2);
  std::string text;
  platform::write_normalized_canonical(in_request, kProposerCacheProfile, text);
  kept.trace_refs_normalized = list_items_text(text, key);
  kept.trace_refs_hashed = platform::digest_is_text_hash(kept.trace_refs_normalized, 2);
  text.clear();
  platform::write_normalized_canonical(in_request, "generic", text);
  std::string generic = list_items_text(text, key);
  kept.trace_refs_generic_differs = generic != kept.trace_refs;
  kept.trace_refs_generic = kept.trace_refs_generic_differs ? std::move(generic) : std::string();
}

// The types of `value`'s numbers in canonical order, a letter each: what two values of one
// canonical text may still differ in. Nothing past the reader's depth.
void put_number_types(const Json& value, int depth, std::string& out) {
  if (depth > platform::kJsonMaxDepth) return;
  switch (value.type()) {
    case Json::value_t::object:
      for (const auto& [key, item] : value.get_ref<const platform::JsonObject&>())
        put_number_types(item, depth + 1, out);
      return;
    case Json::value_t::array:
      for (const Json& item : value.get_ref<const Json::array_t&>())
        put_number_types(item, depth + 1, out);
      return;
    case Json::value_t::number_unsigned: out.push_back('u'); return;
    case Json::value_t::number_integer: out.push_back('i'); return;
    case Json::value_t::number_float:
      out.push_back(std::signbit(value.get<double>()) ? '-' : 'f');
      return;
    default: return;
  }
}

// The number types a frame's text leaves open (`put_number_types`): those of its members held
// as JSON values (usage, side information, failure details, scores' metadata); the others are
// fixed by their types. Its metadata is left out: it is compared by its text.
void put_open_number_types(const SensorFrame& frame, std::string& out) {
  put_number_types(frame.usage, 1, out);
  out.push_back('|');
  if (frame.actionable_side_info) put_number_types(*frame.actionable_side_info, 1, out);
  out.push_back('|');
  if (frame.failure)
    for (const auto& [key, item] : frame.failure->details) put_number_types(item, 3, out);
  for (const platform::ObjectiveScore& score : frame.objective_scores) {
    out.push_back('|');
    if (!score.metadata.empty())
      for (const auto& [key, item] : score.metadata.value()) put_number_types(item, 4, out);
  }
}

// `text`, a canonical object's written with an empty list as the value of its member `key`,
// cut around that list; none when the scan does not find it so.
std::optional<std::pair<std::string_view, std::string_view>> around_empty_list(
    std::string_view text, std::string_view key) {
  const platform::TopLevelMember found = platform::top_level_member(text, key);
  if (found.kind != platform::TopLevelMember::Kind::Found || found.value != "[]")
    return std::nullopt;
  const auto at = static_cast<std::size_t>(found.value.data() - text.data());
  return std::pair{text.substr(0, at), text.substr(at + 2)};
}

// A frame's three texts: its canonical text, that text normalised under the generic rules and
// its compact summary's canonical text.
struct FrameTexts {
  std::string_view text, normalized, summary;
};

// Where a frame's text written with an empty object as its metadata holds that object: the
// whole text is the part before it, the metadata's own text and the part after it.
struct MetadataPlace {
  std::string_view before, after;

  // Whether `whole` is the frame's whole text with a metadata text of `metadata_size` bytes in
  // that place.
  bool around(std::string_view whole, std::size_t metadata_size) const {
    return whole.size() == before.size() + metadata_size + after.size() &&
           whole.starts_with(before) && whole.ends_with(after);
  }
  // Whether `whole` is the frame's whole text with `metadata` in that place.
  bool same_as(std::string_view whole, std::string_view metadata) const {
    return whole.size() == before.size() + metadata.size() + after.size() &&
           whole.starts_with(before) && whole.ends_with(after) &&
           whole.substr(before.size(), metadata.size()) == metadata;
  }
  void write_whole(std::string_view metadata, std::string& out) const {
    out.reserve(before.size() + metadata.size() + after.size());
    out.append(before).append(metadata).append(after);
  }
};

// None when the scan does not find the empty object as the top-level "metadata" member.
std::optional<MetadataPlace> metadata_place(std::string_view lean) {
  const platform::TopLevelMember found = platform::top_level_member(lean, "metadata");
  if (found.kind != platform::TopLevelMember::Kind::Found || found.value != "{}")
    return std::nullopt;
  const auto at = static_cast<std::size_t>(found.value.data() - lean.data());
  return MetadataPlace{lean.substr(0, at), lean.substr(at + 2)};
}

// A candidate's texts as they are made, before their digests make them immutable.
struct MadeCandidateTexts {
  std::shared_ptr<platform::KeptCandidateObject> object;
  std::shared_ptr<platform::KeptCandidateObject> normalized;
  std::shared_ptr<platform::workspace::KeptCandidateObject> summary;
  std::vector<ProposerFrameText> frames;
  bool same_as_run = false;  // true only where every part was found to read back exactly
};

// The candidate's texts put together frame by frame, a frame `old` holds at its place with the
// same canonical text and number types taken from there. None when a text does not cut around
// its frame list; the caller then makes the texts whole. `same_as_run` is found here only where
// every part reads back exactly; else the caller reads the whole text back.
std::optional<MadeCandidateTexts> candidate_texts_by_frames(const CandidateRecord& candidate,
                                                            std::string_view heldout_split,
                                                            const ProposerCandidateText& old) {
  Json head = platform::record::to_json_without(candidate, "sensor_frames");
  head["sensor_frames"] = Json::array();
  std::string head_text;
  platform::write_canonical(head, head_text);
  std::string head_normalized;
  platform::write_normalized_canonical(head, "generic", head_normalized);
  std::vector<const SensorFrame*> frames;
  frames.reserve(candidate.sensor_frames.size());
  for (const SensorFrame& frame : candidate.sensor_frames)
    if (!is_heldout_frame(frame, heldout_split)) frames.push_back(&frame);
  Json head_summary = compact_candidate_value_summary(head);
  head_summary["sensor_frame_count"] = frames.size();
  std::string summary_text;
  platform::write_canonical(head_summary, summary_text);
  const auto text_cut = around_empty_list(head_text, "sensor_frames");
  const auto normalized_cut = around_empty_list(head_normalized, "sensor_frames");
  const auto summary_cut = around_empty_list(summary_text, "sensor_frames");
  if (!text_cut || !normalized_cut || !summary_cut) return std::nullopt;

  const bool old_usable = old.object && old.normalized && old.summary;
  std::vector<ProposerFrameText> entries(frames.size());
  // The texts of the frames converted here; the others are read from `old`'s.
  std::vector<std::string> made(3 * frames.size());
  std::vector<FrameTexts> parts(frames.size());
  bool exact = true;
  for (std::size_t j = 0; j < frames.size(); ++j) {
    const SensorFrame& frame = *frames[j];
    ProposerFrameText& entry = entries[j];
    std::string& text = made[3 * j];
    // The frame's text with its metadata, most of its bytes, as an empty object: the whole
    // text is that with the metadata's own text in its place, so a kept frame is compared
    // around its metadata and only a frame converted here has its whole text written.
    const std::string lean = platform::record::canonical_text_with(frame, {{"metadata", "{}"}});
    const std::optional<MetadataPlace> place = metadata_place(lean);
    if (!place) platform::record::write_canonical_text(frame, text);
    put_open_number_types(frame, entry.number_types);
    const ProposerFrameText* was = old_usable && j < old.frames.size() ? &old.frames[j] : nullptr;
    const std::string_view kept_text =
        was != nullptr ? std::string_view(old.object->text).substr(was->at, was->size)
                       : std::string_view();
    // A kept frame whose metadata is the text the kept one was made with is compared around its
    // metadata alone: its text is not read (a frame's metadata let go of is not made again).
    entry.metadata = frame.metadata.identity();
    std::shared_ptr<const std::string> metadata_text;
    bool same_text = false;
    if (was != nullptr && place && was->metadata == entry.metadata) {
      same_text = place->around(kept_text, was->metadata_size);
      entry.metadata_size = was->metadata_size;
    } else if (was != nullptr) {
      if (place) {
        metadata_text = frame.metadata.text();
        same_text = place->same_as(kept_text, *metadata_text);
        entry.metadata_size = metadata_text->size();
      } else {
        same_text = kept_text == text;
      }
    }
    if (same_text && was->number_types == entry.number_types) {
      text.clear();
      parts[j] = {kept_text,
                  std::string_view(old.normalized->text)
                      .substr(was->normalized_at, was->normalized_size),
                  std::string_view(old.summary->text).substr(was->summary_at, was->summary_size)};
      entry.decodes_exactly = was->decodes_exactly;
    } else {
      if (!metadata_text) metadata_text = frame.metadata.text();
      entry.metadata_size = metadata_text->size();
      if (place) place->write_whole(*metadata_text, text);
      Json value = platform::record::to_json(frame);
      platform::write_normalized_canonical(value, "generic", made[3 * j + 1]);
      platform::write_canonical(compact_sensor_frame_value_summary(value), made[3 * j + 2]);
      // A frame lies four levels inside the request: it reads back exactly when the rest of it
      // does and its metadata reads back to the same text, so its whole text is not read again.
      const Json& metadata = value.at("metadata");
      const bool metadata_exact =
          platform::json_nesting_within(metadata, platform::kJsonMaxDepth - 5) &&
          platform::write_canonical(metadata) == *metadata_text;
      value.erase("metadata");
      SensorFrame read;
      entry.decodes_exactly = metadata_exact && decoded_part(lean, 4, read) &&
                              exactly_equal(platform::record::to_json_without(read, "metadata"),
                                            value, 2);
      parts[j] = {text, made[3 * j + 1], made[3 * j + 2]};
    }
    exact = exact && entry.decodes_exactly;
  }

  // Each text written once, at its size: the texts are kept for the rest of the run.
  auto put_together = [&](const std::pair<std::string_view, std::string_view>& cut,
                          std::string_view FrameTexts::*part, std::size_t ProposerFrameText::*at,
                          std::size_t ProposerFrameText::*size) {
    std::size_t total = cut.first.size() + cut.second.size() + 2 + frames.size();
    for (const FrameTexts& p : parts) total += (p.*part).size();
    std::string out;
    out.reserve(total);
    out += cut.first;
    out.push_back('[');
    for (std::size_t j = 0; j < parts.size(); ++j) {
      if (j > 0) out.push_back(',');
      entries[j].*at = out.size();
      entries[j].*size = (parts[j].*part).size();
      out += parts[j].*part;
    }
    out.push_back(']');
    out += cut.second;
    return out;
  };
  MadeCandidateTexts out;
  out.object = std::make_shared<platform::KeptCandidateObject>();
  out.object->text = put_together(*text_cut, &FrameTexts::text, &ProposerFrameText::at,
                                  &ProposerFrameText::size);
  out.normalized = std::make_shared<platform::KeptCandidateObject>();
  out.normalized->text =
      put_together(*normalized_cut, &FrameTexts::normalized, &ProposerFrameText::normalized_at,
                   &ProposerFrameText::normalized_size);
  out.summary = std::make_shared<platform::workspace::KeptCandidateObject>();
  out.summary->text =
      put_together(*summary_cut, &FrameTexts::summary, &ProposerFrameText::summary_at,
                   &ProposerFrameText::summary_size);
  out.frames = std::move(entries);
  if (exact && !has_heldout_frame(candidate, heldout_split)) {
    CandidateRecord read;
    out.same_as_run = decoded_part(head_text, 2, read) &&
                      exactly_equal(platform::record::to_json(read), head, 0);
  }
  return out;
}

// The object, normalised and summary texts of the candidate made whole, from its JSON value.
MadeCandidateTexts candidate_texts_whole(const Json& value) {
  auto object = std::make_shared<platform::KeptCandidateObject>();
  platform::write_canonical(value, object->text);
  // The texts are kept for the rest of the run, a set for each candidate: at their size, not
  // at the capacity their writing grew them to.
  object->text.shrink_to_fit();
  // Inside "candidates" and "parent" the proposer profile applies the generic rules.
  auto normalized = std::make_shared<platform::KeptCandidateObject>();
  platform::write_normalized_canonical(value, "generic", normalized->text);
  normalized->text.shrink_to_fit();
  auto summary = std::make_shared<platform::workspace::KeptCandidateObject>();
  platform::write_canonical(compact_candidate_value_summary(value), summary->text);
  summary->text.shrink_to_fit();
  return {.object = std::move(object),
          .normalized = std::move(normalized),
          .summary = std::move(summary),
          .frames = {},
          .same_as_run = false};
}

// The object `reference` names, read back from the workspace where the plan that let go of it
// found it; null when `reference` names none or the workspace does not hold it.
Result<std::shared_ptr<const platform::KeptCandidateObject>> stored_text(
    GepaRunContext& context, std::string_view reference) {
  const std::optional<std::string_view> digest = platform::referenced_object_digest(reference);
  if (!digest) return std::shared_ptr<const platform::KeptCandidateObject>();
  std::optional<std::string> text = TAVRO_TRY(context.workspace.stored_candidate_object(
      context.run_id(), *digest, "the proposer planner's candidate texts"));
  if (!text) return std::shared_ptr<const platform::KeptCandidateObject>();
  auto object = std::make_shared<platform::KeptCandidateObject>();
  object->digest = std::string(*digest);
  object->text = std::move(*text);
  return std::shared_ptr<const platform::KeptCandidateObject>(std::move(object));
}

// A text of a candidate's held again where the bound let go of it, `reference` naming it. With
// `required`, one the workspace does not give back is an invariant error; without, it stays
// null.
Result<void> hold_text(GepaRunContext& context,
                       std::shared_ptr<const platform::KeptCandidateObject>& text,
                       std::string_view reference, bool required) {
  if (!text) text = TAVRO_TRY(stored_text(context, reference));
  if (required && !text)
    return platform::fail(platform::OptimizerError::Invariant{fmt::format(
        "the proposer planner let go of a candidate text the workspace does not hold: {}",
        reference)});
  return {};
}

// Every candidate's objects (`objects`) or summaries held again, for a text put together whole
// from them.
Result<void> hold_all_texts(GepaRunContext& context, bool objects) {
  for (ProposerCandidateText& kept : context.proposer_candidate_texts)
    TAVRO_TRY_VOID(objects ? hold_text(context, kept.object, kept.reference, true)
                           : hold_text(context, kept.summary, kept.summary_reference, true));
  return {};
}

// The normalised text of `kept` read back from the request cache; none when it names no object.
Result<std::optional<std::string>> stored_normalized_text(GepaRunContext& context,
                                                          const ProposerCandidateText& kept) {
  const std::optional<std::string_view> digest =
      platform::referenced_object_digest(kept.normalized_reference);
  if (!digest) return std::optional<std::string>();
  return context.request_cache.stored_object(*digest);
}

// The normalised text of `kept` held again where the bound let go of it. With `required`, one
// the request cache does not give back is an invariant error; without, it stays null.
Result<void> hold_normalized(GepaRunContext& context, ProposerCandidateText& kept,
                             bool required) {
  if (kept.normalized) return {};
  if (std::optional<std::string> text = TAVRO_TRY(stored_normalized_text(context, kept))) {
    auto object = std::make_shared<platform::KeptCandidateObject>();
    object->digest = std::string(*platform::referenced_object_digest(kept.normalized_reference));
    object->text = std::move(*text);
    kept.normalized = std::move(object);
  }
  if (required && !kept.normalized)
    return platform::fail(platform::OptimizerError::Invariant{fmt::format(
        "the proposer planner let go of a normalised candidate text the request cache does "
        "not hold: {}",
        kept.normalized_reference)});
  return {};
}

Result<void> hold_all_normalized(GepaRunContext& context) {
  for (ProposerCandidateText& kept : context.proposer_candidate_texts)
    TAVRO_TRY_VOID(hold_normalized(context, kept, true));
  return {};
}

// Lets go of the texts past the bound, candidates in registry order, that the workspace or the
// request cache holds already; the others stay held until it does.
Result<void> let_go_past_bound(GepaRunContext& context) {
  const std::size_t bound = proposer_text_keep_bytes();
  std::size_t bytes = 0;
  for (ProposerCandidateText& kept : context.proposer_candidate_texts) {
    bytes += kept.object_bytes + kept.summary_bytes + kept.normalized_bytes;
    if (bytes <= bound) continue;
    for (auto* text : {&kept.object, &kept.summary})
      if (*text && TAVRO_TRY(context.workspace.has_candidate_object(context.run_id(),
                                                                    (*text)->digest)))
        text->reset();
    if (kept.normalized && kept.normalized->text.starts_with('{') &&
        TAVRO_TRY(context.request_cache.holds_object(kept.normalized->digest)))
      kept.normalized.reset();
  }
  return {};
}

// The candidates' parts of the request, each made again only when its item changed, and then
// frame by frame where it can be.
Result<const std::vector<ProposerCandidateText>*> candidate_texts(GepaRunContext& context,
                                                                  const GepaRunState& state) {
  auto& kept = context.proposer_candidate_texts;
  kept.resize(state.candidates.size());
  auto& records = context.proposer_candidate_records;
  records.resize(kept.size());
  const std::string& heldout_split = context.config.taskset.heldout_split;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::uint64_t stamp = state.candidates.stamp(i);
    // The normalised text's reference, never let go of, marks texts made.
    const bool made_before = !kept[i].normalized_reference.empty();
    if (kept[i].stamp == stamp && made_before) continue;
    const CandidateRecord& candidate = state.candidates[i];
    // The frames kept at this index are compared with the candidate's from their texts.
    if (made_before) {
      TAVRO_TRY_VOID(hold_text(context, kept[i].object, kept[i].reference, false));
      TAVRO_TRY_VOID(hold_text(context, kept[i].summary, kept[i].summary_reference, false));
      TAVRO_TRY_VOID(hold_normalized(context, kept[i], false));
    }
    std::optional<Json> value;
    std::optional<MadeCandidateTexts> texts =
        candidate_texts_by_frames(candidate, heldout_split, kept[i]);
    if (!texts) {
      value = proposer_candidate_json(candidate, heldout_split);
      texts = candidate_texts_whole(*value);
    }
    ProposerCandidateText& made = kept[i];
    // As the request cache and the store keep them apart: an item that is not an object stays
    // as it is.
    auto& [object, normalized, summary, frames, exact] = *texts;
    made.normalized_text_hashed = platform::digest_is_text_hash(normalized->text, 2);
    normalized->digest = platform::object_digest(normalized->text);
    made.normalized_reference = normalized->text.starts_with('{')
                                    ? platform::object_reference(normalized->digest)
                                    : normalized->text;
    summary->digest = platform::object_digest(summary->text);
    object->digest = platform::object_digest(object->text);
    made.reference =
        object->text.starts_with('{') ? platform::object_reference(object->digest) : object->text;
    made.summary_reference = summary->text.starts_with('{')
                                 ? platform::object_reference(summary->digest)
                                 : summary->text;
    made.same_as_run = exact;
    made.decoded = exact;
    if (!exact) {
      // The request holds a candidate two levels down, in its "candidates" array.
      made.decoded = decoded_part(object->text, 2, records[i]);
      if (!value) value = proposer_candidate_json(candidate, heldout_split);
      made.same_as_run = made.decoded && !has_heldout_frame(candidate, heldout_split) &&
                         exactly_equal(platform::record::to_json(records[i]), *value, 0);
    }
    if (made.same_as_run) records[i] = CandidateRecord{};
    made.object_bytes = object->text.size();
    made.summary_bytes = summary->text.size();
    made.normalized_bytes = normalized->text.size();
    made.object = std::move(object);
    made.normalized = std::move(normalized);
    made.summary = std::move(summary);
    made.frames = std::move(frames);
    keep_trace_refs(candidate, made);
    made.stamp = stamp;
  }
  TAVRO_TRY_VOID(let_go_past_bound(context));
  return &kept;
}

// What a document of this plan that names the objects the planner let go of reads them back
// by: the context's workspace, which holds them (see `ProposerCandidateText`). The document is
// held by the context's kept request and the jobs its executor holds, never past the context.
std::function<Result<std::string>(std::string_view)> stored_object_reader(
    GepaRunContext& context) {
  return [store = &context.workspace,
          run_id = context.run_id()](std::string_view digest) -> Result<std::string> {
    std::optional<std::string> text = TAVRO_TRY(
        store->stored_candidate_object(run_id, digest, "a proposer request this process planned"));
    if (!text)
      return platform::fail(platform::OptimizerError::Invariant{fmt::format(
          "a proposer request this process planned names object {} the workspace does not hold",
          digest)});
    return std::move(*text);
  };
}

// A candidate's part of one of the request's texts.
using CandidateTextMember = const std::string& (*)(const ProposerCandidateText&);
const std::string& text_of(const ProposerCandidateText& t) { return t.object->text; }
const std::string& normalized_of(const ProposerCandidateText& t) { return t.normalized->text; }
const std::string& reference_of(const ProposerCandidateText& t) { return t.reference; }
const std::string& normalized_reference_of(const ProposerCandidateText& t) {
  return t.normalized_reference;
}
const std::string& summary_text_of(const ProposerCandidateText& t) { return t.summary->text; }
const std::string& trace_refs_of(const ProposerCandidateText& t) { return t.trace_refs; }
const std::string& trace_refs_normalized_of(const ProposerCandidateText& t) {
  return t.trace_refs_normalized;
}
const std::string& trace_refs_generic_of(const ProposerCandidateText& t) {
  return t.trace_refs_generic_differs ? t.trace_refs_generic : t.trace_refs;
}

// One of the request's texts as the candidates' parts make it: what stands in a candidate's
// place in "candidates" and "parent", and its items of "rollout_trace_artifact_refs".
struct TextForm {
  CandidateTextMember part;
  CandidateTextMember trace_refs;
};
constexpr TextForm kWritten{text_of, trace_refs_of};
constexpr TextForm kStored{reference_of, trace_refs_of};
constexpr TextForm kNormalized{normalized_of, trace_refs_normalized_of};
constexpr TextForm kStoredNormalized{normalized_reference_of, trace_refs_normalized_of};
// Under the generic rules the candidates' parts are their kept normalised texts as they are.
constexpr TextForm kGeneric{normalized_of, trace_refs_generic_of};

std::string joined_array(const std::vector<ProposerCandidateText>& texts,
                         CandidateTextMember member) {
  std::size_t size = 2;
  for (const auto& t : texts) size += member(t).size() + 1;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += member(texts[i]);
  }
  out.push_back(']');
  return out;
}

// The trace reference list of the candidates' items, brackets included.
std::string joined_trace_refs(const std::vector<ProposerCandidateText>& texts,
                              CandidateTextMember member) {
  std::string out = "[";
  for (const auto& t : texts) {
    if (member(t).empty()) continue;
    if (out.size() > 1) out.push_back(',');
    out += member(t);
  }
  out.push_back(']');
  return out;
}

// A request text written with placeholders for "candidates", "parent" and
// "rollout_trace_artifact_refs", as the four texts around those three values; none when the
// scan does not find all three in that order.
struct RequestPieces {
  std::string_view head, middle, between, tail;
};

// `text`, a canonical object's, cut around the values of its top-level members `keys`: the
// texts before, between and after them; none when the scan does not find them all, in order.
template <std::size_t N>
std::optional<std::array<std::string_view, N + 1>> member_pieces(
    std::string_view text, const std::array<std::string_view, N>& keys) {
  std::array<std::string_view, N + 1> pieces;
  std::size_t from = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const platform::TopLevelMember found = platform::top_level_member(text, keys[i]);
    if (found.kind != platform::TopLevelMember::Kind::Found) return std::nullopt;
    const std::size_t at = static_cast<std::size_t>(found.value.data() - text.data());
    if (at < from) return std::nullopt;
    pieces[i] = text.substr(from, at - from);
    from = at + found.value.size();
  }
  pieces[N] = text.substr(from);
  return pieces;
}

std::optional<RequestPieces> request_pieces(std::string_view text) {
  constexpr std::array<std::string_view, 3> keys = {"candidates", "parent",
                                                    "rollout_trace_artifact_refs"};
  const auto pieces = member_pieces(text, keys);
  if (!pieces) return std::nullopt;
  return RequestPieces{(*pieces)[0], (*pieces)[1], (*pieces)[2], (*pieces)[3]};
}

// Feeds `out` (a string or a hash) the request's text after the candidates' list: the pieces
// between the placeholders, the parent's part and the trace reference list.
template <typename Out>
void put_after_candidates(Out& out, const RequestPieces& pieces,
                          const std::vector<ProposerCandidateText>& texts, const TextForm& form,
                          std::size_t parent_index) {
  auto put = [&](std::string_view piece) {
    if constexpr (std::is_same_v<Out, std::string>) out += piece;
    else out.update(piece);
  };
  put("]");
  put(pieces.middle);
  put(form.part(texts[parent_index]));
  put(pieces.between);
  put("[");
  bool first = true;
  for (const auto& t : texts) {
    const std::string& refs = form.trace_refs(t);
    if (refs.empty()) continue;
    if (!std::exchange(first, false)) put(",");
    put(refs);
  }
  put("]");
  put(pieces.tail);
}

// The request's text with the candidates' parts, the parent's and the trace references put
// in, written once.
std::string spliced_text(const RequestPieces& pieces,
                         const std::vector<ProposerCandidateText>& texts, const TextForm& form,
                         std::size_t parent_index) {
  std::size_t size = pieces.head.size() + pieces.middle.size() + pieces.between.size() +
                     pieces.tail.size() + 4 + form.part(texts[parent_index]).size();
  for (const auto& t : texts) size += form.part(t).size() + form.trace_refs(t).size() + 2;
  std::string out;
  out.reserve(size);
  out += pieces.head;
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += form.part(texts[i]);
  }
  put_after_candidates(out, pieces, texts, form, parent_index);
  return out;
}

}  // namespace

// The SHA-256 state after a hashed text's head and the candidates' parts up to one of them,
// with that candidate's stamp; immutable once made.
struct ProposerDigestLink {
  std::uint64_t stamp = 0;
  platform::Sha256 state;
};

// One hashed text's links, candidate by candidate, under the head they follow. Staleness: link
// i serves a plan whose head is the same text and whose candidates 0 to i have the stamps of
// links 0 to i (equal stamps of an index are the same part, see `candidate_texts`).
struct ProposerDigestChain {
  std::string head;
  std::vector<std::shared_ptr<const ProposerDigestLink>> links;
};

struct ProposerDigestChains {
  std::shared_ptr<const ProposerDigestChain> key;           // the identity's cache key
  std::shared_ptr<const ProposerDigestChain> request_hash;  // under the generic rules
  std::shared_ptr<const ProposerDigestChain> stored_key;    // the stored normalised text's key
  std::shared_ptr<const ProposerDigestChain> stored_text;   // and its own digest
};

namespace {

// One of the plan's hashed texts: the SHA-256 of `prefix`, the request's text spliced as
// `spliced_text` writes it under `form` (whose candidates' parts are their normalised texts)
// and `suffix`; `kept` is its chain.
struct ChainedText {
  std::shared_ptr<const ProposerDigestChain>* kept;
  std::string_view prefix;
  const RequestPieces* pieces;
  const TextForm* form;
  std::string_view suffix;
  std::string digest;  // made by `chained_digests`
};

// The digests of `hashed`, fed in pieces: parts a kept chain hashed under the same head are not
// hashed again, and a part let go of is read back once for all of them. Texts whose heads are
// the same text (the cache keys of the stored request and of its identity differ only after
// the candidates) hash the candidates' parts once and share the links. Each kept chain becomes
// its text's.
Result<void> chained_digests(GepaRunContext& context, std::span<ChainedText> hashed,
                             std::size_t parent_index) {
  const std::vector<ProposerCandidateText>& texts = context.proposer_candidate_texts;
  struct Open {
    std::shared_ptr<ProposerDigestChain> chain;
    platform::Sha256 hash;
    std::size_t reused = 0;
    // The earlier text whose hash of the same head and parts this one's links share; its own
    // index when it hashes them itself.
    std::size_t leader = 0;
  };
  std::vector<Open> open;
  open.reserve(hashed.size());
  std::size_t first = texts.size();
  for (const ChainedText& text : hashed) {
    const std::shared_ptr<const ProposerDigestChain>& kept = *text.kept;
    auto chain = std::make_shared<ProposerDigestChain>();
    chain->head.reserve(text.prefix.size() + text.pieces->head.size() + 1);
    chain->head += text.prefix;
    chain->head += text.pieces->head;
    chain->head.push_back('[');
    std::size_t reused = 0;
    if (kept && kept->head == chain->head)
      while (reused < kept->links.size() && reused < texts.size() &&
             kept->links[reused]->stamp == texts[reused].stamp)
        ++reused;
    chain->links.reserve(texts.size());
    if (reused > 0) chain->links.assign(kept->links.begin(), kept->links.begin() + reused);
    platform::Sha256 hash =
        reused > 0 ? chain->links.back()->state.clone() : platform::Sha256();
    if (reused == 0) hash.update(chain->head);
    first = std::min(first, reused);
    std::size_t leader = open.size();
    for (std::size_t k = 0; k < open.size() && leader == open.size(); ++k)
      if (open[k].leader == k && open[k].reused == reused && open[k].chain->head == chain->head)
        leader = k;
    open.push_back(Open{std::move(chain), std::move(hash), reused, leader});
  }
  for (std::size_t i = first; i < texts.size(); ++i) {
    std::optional<std::string> read;
    if (!texts[i].normalized) {
      read = TAVRO_TRY(stored_normalized_text(context, texts[i]));
      if (!read)
        return platform::fail(platform::OptimizerError::Invariant{fmt::format(
            "the proposer planner let go of a normalised candidate text the request cache "
            "does not hold: {}",
            texts[i].normalized_reference)});
    }
    const std::string& part = read ? *read : texts[i].normalized->text;
    for (std::size_t k = 0; k < open.size(); ++k) {
      Open& o = open[k];
      if (i < o.reused) continue;
      if (o.leader != k) {
        o.chain->links.push_back(open[o.leader].chain->links.back());
        continue;
      }
      if (i > 0) o.hash.update(",");
      o.hash.update(part);
      o.chain->links.push_back(std::make_shared<const ProposerDigestLink>(
          ProposerDigestLink{.stamp = texts[i].stamp, .state = o.hash.clone()}));
    }
  }
  // A text that shared its leader's parts goes on from the leader's state after them.
  std::vector<std::optional<platform::Sha256>> after_shared(open.size());
  for (std::size_t k = 0; k < open.size(); ++k)
    if (open[k].leader != k && open[k].reused < texts.size())
      after_shared[k].emplace(open[open[k].leader].hash.clone());
  TAVRO_TRY_VOID(hold_normalized(context, context.proposer_candidate_texts[parent_index], true));
  for (std::size_t k = 0; k < hashed.size(); ++k) {
    platform::Sha256& hash = after_shared[k] ? *after_shared[k] : open[k].hash;
    put_after_candidates(hash, *hashed[k].pieces, texts, *hashed[k].form, parent_index);
    hash.update(hashed[k].suffix);
    *hashed[k].kept = std::move(open[k].chain);
    hashed[k].digest = hash.hex_digest();
  }
  return {};
}

struct RequestTexts {
  ProposerJobPlan plan;
  // The stored request in its stored form with the objects it names, whole when the parts
  // could not be put in by place.
  platform::DocumentWithObjects request;
  std::string normalized;  // the stored request as the executor's cache key normalises it
  // And with its candidate objects as the request cache's references, and those objects;
  // empty when the parts could not be put in by place.
  std::string stored_normalized;
  std::vector<std::shared_ptr<const platform::KeptCandidateObject>> normalized_objects;
  // The whole normalised text's size, counted from its parts' sizes (those let go of too).
  std::size_t normalized_size = 0;
  std::string request_hash;  // `stable_value_hash` of the stored request
  std::string normalized_key;  // the cache's key of `normalized`
  std::string normalized_digest;  // its SHA-256 when that is the cache's digest; else empty
  // The stored request as its completed job summarises it, in the same way.
  platform::DocumentWithObjects summary;
  std::optional<KeptProposerInput> input;  // the stored request as the proposer road decodes it
};

// What the proposer road decodes from the request whose parent and candidates are `texts`;
// none when any part would not decode.
std::optional<KeptProposerInput> kept_input(const Json& request,
                                            const std::vector<ProposerCandidateText>& texts,
                                            std::size_t parent_index) {
  if (!platform::json_nesting_within(request, platform::kJsonMaxDepth)) return std::nullopt;
  for (const ProposerCandidateText& text : texts)
    if (!text.decoded) return std::nullopt;
  KeptProposerInput input{.program = {}, .parent_index = parent_index, .task_pool_rows = {}};
  if (!decoded_part(platform::write_canonical(request.at("program")), 1, input.program))
    return std::nullopt;
  auto rows = platform::parse_json(platform::write_canonical(request.at("task_pool_rows")));
  if (!rows) return std::nullopt;
  input.task_pool_rows = std::move(*rows);
  return input;
}

// `runtime_request_summary` of the request, from its parent's and candidates' summary texts,
// in its stored form (the candidates' summaries as references, with those objects); whole when
// `by_place` is false or the scan does not find the two places in order.
Result<platform::DocumentWithObjects> request_summary_text(GepaRunContext& context,
                                                           const Json& request,
                                                           std::size_t parent_index,
                                                           bool by_place) {
  const std::vector<ProposerCandidateText>& texts = context.proposer_candidate_texts;
  Json summary = runtime_request_summary(request);
  summary["parent"] = Json();
  summary["candidates"] = Json();
  summary["candidate_count"] = texts.size();
  std::size_t trace_refs = 0;
  for (const ProposerCandidateText& t : texts) trace_refs += t.trace_ref_count;
  summary["rollout_trace_artifact_ref_count"] = trace_refs;
  std::string text;
  platform::write_canonical(summary, text);
  constexpr std::array<std::string_view, 2> keys = {"candidates", "parent"};
  const auto pieces = member_pieces(text, keys);
  if (!pieces || !by_place) TAVRO_TRY_VOID(hold_all_texts(context, false));
  ProposerCandidateText& parent_texts = context.proposer_candidate_texts[parent_index];
  TAVRO_TRY_VOID(
      hold_text(context, parent_texts.summary, parent_texts.summary_reference, true));
  const std::string& parent = texts[parent_index].summary->text;
  if (!pieces || !by_place) {
    const std::string candidates = joined_array(texts, summary_text_of);
    return platform::DocumentWithObjects{
        TAVRO_TRY(with_members(std::move(text), {{"candidates", candidates}, {"parent", parent}})),
        {}};
  }
  // Written once, at its size.
  std::size_t size = text.size() + parent.size() + 2;
  for (const ProposerCandidateText& t : texts) size += t.summary_reference.size() + 1;
  platform::DocumentWithObjects out;
  out.text.reserve(size);
  out.text += (*pieces)[0];
  out.text.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.text.push_back(',');
    out.text += texts[i].summary_reference;
  }
  out.text.push_back(']');
  out.text += (*pieces)[1];
  out.text += parent;
  out.text += (*pieces)[2];
  // Those let go of are stored already.
  out.objects.reserve(texts.size());
  for (const ProposerCandidateText& t : texts)
    if (t.summary && t.summary->text.starts_with('{')) out.objects.push_back(t.summary);
  out.stored_object = stored_object_reader(context);
  return out;
}

// The plan with the request as text: the candidates' parts and their trace references come
// from the kept texts, the rest of the request is built and written as usual. Stored payload
// and key are those of `build_proposer_job_plan`, byte for byte.
Result<RequestTexts> plan_with_request_text(GepaRunContext& context,
                                            const GepaStepResources& resources,
                                            std::size_t parent_index, const GepaRunState& state) {
  Json request = TAVRO_TRY(build_request(context, resources, parent_index, state, false));
  const auto& texts = *TAVRO_TRY(candidate_texts(context, state));
  const std::string cache_namespace =
      context.cache_namespace + std::string(kProposerCacheNamespaceSuffix);
  if (!context.proposer_digest_chains)
    context.proposer_digest_chains = std::make_shared<ProposerDigestChains>();
  ProposerDigestChains& chains = *context.proposer_digest_chains;
  const std::string key_head =
      platform::RequestCache::cache_key_text_head(cache_namespace, kProposerCacheProfile);
  const std::string key_tail = platform::RequestCache::cache_key_text_tail();
  // A text written with the parts' places left null, made whole from the kept parts, and its
  // digest between `prefix` and `suffix` from the kept links; `pieces` are the written text's.
  using Pieces = std::optional<RequestPieces>;
  auto whole_text = [&](const std::string& written, const Pieces& pieces,
                        const TextForm& form) -> Result<std::string> {
    if (pieces) return spliced_text(*pieces, texts, form, parent_index);
    const std::string candidates = joined_array(texts, form.part);
    const std::string refs = joined_trace_refs(texts, form.trace_refs);
    return with_members(written, {{"candidates", candidates},
                                  {"parent", form.part(texts[parent_index])},
                                  {"rollout_trace_artifact_refs", refs}});
  };

  // The three texts hashed, each written with the parts' places left null: the stored
  // request normalised as the executor's cache key reads it, the identity's (the evidence list
  // swapped for the identity's while it is written) and the request under the generic rules.
  std::string written, identity_written, generic_written;
  platform::write_normalized_canonical(request, kProposerCacheProfile, written);
  {
    Json& refs = request.at("merge_evidence_artifacts");
    Json all = std::exchange(refs, identity_evidence(refs));
    platform::write_normalized_canonical(request, kProposerCacheProfile, identity_written);
    refs = std::move(all);
  }
  platform::write_normalized_canonical(request, "generic", generic_written);
  const Pieces pieces = request_pieces(written);
  const Pieces identity_pieces = request_pieces(identity_written);
  const Pieces generic_pieces = request_pieces(generic_written);
  // The cache's digest of the stored normalised text is its SHA-256 when every piece of it
  // passes the cache's rule where it lies in the text.
  const bool digest_is_hash =
      pieces && platform::digest_is_text_hash(pieces->head, 0) &&
      platform::digest_is_text_hash(pieces->middle, 1) &&
      platform::digest_is_text_hash(pieces->between, 1) &&
      platform::digest_is_text_hash(pieces->tail, 1) &&
      texts[parent_index].normalized_text_hashed &&
      std::all_of(texts.begin(), texts.end(), [](const ProposerCandidateText& t) {
        return t.normalized_text_hashed && t.trace_refs_hashed;
      });
  // A text put together whole, or a request whose cache reads its whole normalised text,
  // needs every candidate's normalised text held.
  if (!pieces || !identity_pieces || !generic_pieces || !digest_is_hash)
    TAVRO_TRY_VOID(hold_all_normalized(context));

  std::vector<ChainedText> hashed;
  std::string normalized_key, key, request_hash, normalized_digest;
  auto hash = [&](std::shared_ptr<const ProposerDigestChain>& chain, const std::string& text,
                  const Pieces& text_pieces, const TextForm& form, std::string_view prefix,
                  std::string_view suffix, std::string& out) -> Result<void> {
    if (text_pieces) {
      hashed.push_back(ChainedText{&chain, prefix, &*text_pieces, &form, suffix, {}});
      return {};
    }
    chain.reset();
    const std::string whole = TAVRO_TRY(whole_text(text, text_pieces, form));
    out = platform::Sha256().update(prefix).update(whole).update(suffix).hex_digest();
    return {};
  };
  TAVRO_TRY_VOID(hash(chains.stored_key, written, pieces, kNormalized, key_head, key_tail,
                      normalized_key));
  TAVRO_TRY_VOID(hash(chains.key, identity_written, identity_pieces, kNormalized, key_head,
                      key_tail, key));
  TAVRO_TRY_VOID(
      hash(chains.request_hash, generic_written, generic_pieces, kGeneric, "", "", request_hash));
  if (digest_is_hash)
    hashed.push_back(ChainedText{&chains.stored_text, "", &*pieces, &kNormalized, "", {}});
  TAVRO_TRY_VOID(chained_digests(context, hashed, parent_index));
  // In the order pushed above.
  std::size_t next = 0;
  for (std::string* out : {&normalized_key, &key, &request_hash})
    if (out->empty()) *out = std::move(hashed[next++].digest);
  if (digest_is_hash) normalized_digest = std::move(hashed[next++].digest);

  // Held in its stored form when the parts go in by place: the cache puts the whole text
  // together only for a reader that needs it. Only the objects held go with it; the cache
  // holds the others already, and the whole text's size is counted from their sizes.
  std::string whole;
  std::string stored_normalized;
  std::size_t normalized_size = 0;
  std::vector<std::shared_ptr<const platform::KeptCandidateObject>> normalized_objects;
  if (pieces) {
    stored_normalized = spliced_text(*pieces, texts, kStoredNormalized, parent_index);
    normalized_size = stored_normalized.size();
    auto count = [&](const ProposerCandidateText& t) {
      if (t.normalized_reference.starts_with(platform::kObjectReferencePrefix))
        normalized_size += t.normalized_bytes - t.normalized_reference.size();
    };
    // The parent's object is its candidate's.
    normalized_objects.reserve(texts.size());
    for (const ProposerCandidateText& t : texts) {
      count(t);
      if (t.normalized && t.normalized->text.starts_with('{'))
        normalized_objects.push_back(t.normalized);
    }
    count(texts[parent_index]);
  } else {
    whole = TAVRO_TRY(whole_text(written, pieces, kNormalized));
  }

  std::optional<KeptProposerInput> input = kept_input(request, texts, parent_index);
  const std::string canonical = platform::write_canonical(request);
  const Pieces stored_pieces = request_pieces(canonical);
  // Held in its stored form where the parts go in by place as the store's scan finds them:
  // the whole text, megabytes, is put together only for a reader that needs it.
  platform::DocumentWithObjects stored;
  if (stored_pieces) {
    stored.text = spliced_text(*stored_pieces, texts, kStored, parent_index);
    // The parent's object is its candidate's; those let go of are stored already.
    stored.objects.reserve(texts.size());
    for (const ProposerCandidateText& t : texts)
      if (t.object && t.object->text.starts_with('{')) stored.objects.push_back(t.object);
    stored.stored_object = stored_object_reader(context);
  } else {
    TAVRO_TRY_VOID(hold_all_texts(context, true));
    stored.text = TAVRO_TRY(whole_text(canonical, stored_pieces, kWritten));
  }
  platform::DocumentWithObjects summary =
      TAVRO_TRY(request_summary_text(context, request, parent_index, stored_pieces.has_value()));
  ProposerJobPlan plan = TAVRO_TRY(
      plan_for_request(context, parent_index, state, std::move(request), std::move(key)));
  plan.dispatch_payload["request"] = Json();
  return RequestTexts{std::move(plan),
                      std::move(stored),
                      std::move(whole),
                      std::move(stored_normalized),
                      std::move(normalized_objects),
                      normalized_size,
                      std::move(request_hash),
                      std::move(normalized_key),
                      std::move(normalized_digest),
                      std::move(summary),
                      std::move(input)};
}

}  // namespace

Json proposer_request_identity(const Json& request) {
  Json identity = request;
  auto refs = identity.find("merge_evidence_artifacts");
  if (refs == identity.end() || !refs->is_array()) return identity;
  *refs = identity_evidence(*refs);
  return identity;
}

Result<ProposerJobPlan> build_proposer_job_plan(const GepaRunContext& context,
                                                const GepaStepResources& resources,
                                                std::size_t parent_index,
                                                const GepaRunState& state) {
  Json request = TAVRO_TRY(build_proposer_request(context, resources, parent_index, state));
  ProposerJobPlan plan =
      TAVRO_TRY(plan_for_request(context, parent_index, state, std::move(request)));
  plan.request = plan.dispatch_payload.at("request");
  return plan;
}

Result<QueuedRuntimeEffect> plan_proposer_runtime_job(GepaRunContext& context,
                                                      const GepaStepResources& resources,
                                                      std::size_t parent_index,
                                                      const GepaRunState& state,
                                                      const platform::Env& env) {
  context.kept_proposer_request.reset();
  auto [plan, request, normalized, stored_normalized, normalized_objects, normalized_size,
        request_hash, normalized_key, normalized_digest, summary, input] =
      TAVRO_TRY(plan_with_request_text(context, resources, parent_index, state));
  // The objects the stored request refers to, lent from it for the write.
  std::vector<platform::workspace::CandidateObjectText> objects;
  objects.reserve(request.objects.size());
  for (const auto& object : request.objects) objects.push_back({object->digest, object->text});
  const bool stored_form = !request.whole();
  RuntimeEffectPlan effect{.budget_estimate = plan.budget_estimate,
                           .dispatch_payload = std::move(plan.dispatch_payload),
                           .dispatch_request_text = request.text,
                           .dispatch_request_stored_text =
                               stored_form ? std::optional<std::string_view>(request.text)
                                           : std::nullopt,
                           .request_objects = objects,
                           .cache_key = plan.cache_key,
                           .effect_payload = std::move(plan.effect_payload),
                           .run_id = plan.run_id,
                           .effect_kind = plan.effect_kind,
                           .lane = plan.lane,
                           .subject_type = plan.subject_type,
                           .subject_id = plan.subject_id,
                           .idempotency_key = plan.cache_key,
                           .candidate_id = std::nullopt,
                           .metadata = plan.effect_metadata.get<platform::JsonObject>(),
                           .job_kind = platform::jobs::OptimizerJobKind::Proposer};
  auto queued = TAVRO_TRY(record_runtime_effect_planned(context.workspace, std::move(effect), env));
  objects.clear();
  // A job already stored under this id (a step planned again) was read back with its own
  // request, which these texts need not match.
  if (auto stored = queued.job.payload.find("request");
      stored != queued.job.payload.end() && stored->second.is_null())
    context.kept_proposer_request = KeptProposerRequest{
        .job_id = queued.job.job_id,
        .runtime_effect_id = queued.effect.runtime_effect_id,
        .budget_reservation_id = queued.reservation.budget_reservation_id,
        .payload_text = {},
        .request = std::move(request),
        .cache_profile = std::string(kProposerCacheProfile),
        .normalized = std::move(normalized),
        .request_hash = std::move(request_hash),
        .normalized_key = std::move(normalized_key),
        .normalized_digest = std::move(normalized_digest),
        .summary = std::move(summary),
        .stored_normalized = std::move(stored_normalized),
        .normalized_objects = std::move(normalized_objects),
        .normalized_size = normalized_size,
        .input = std::move(input)};
  if (context.kept_proposer_request)
    platform::write_canonical(queued.job.payload, context.kept_proposer_request->payload_text);
  return queued;
}

Json proposer_started_details(const GepaRunContext& context,
                              std::span<const CandidateRecord> candidates,
                              std::uint64_t generation, std::string_view parent_candidate_id,
                              const Json& parent_selection, const std::filesystem::path& run_dir) {
  std::uint64_t rollout_rows = 0, losses = 0, wins = 0;
  for (const CandidateRecord& candidate : candidates) {
    rollout_rows += candidate.minibatch_scores.size() + candidate.train_scores.size() +
                    candidate.sensor_frames.size();
    for (const SensorFrame& frame : candidate.sensor_frames) {
      if (frame.reward < 1.0) ++losses;
      if (frame.reward >= 1.0) ++wins;
    }
  }
  const auto& config = context.config;
  return Json{{"generation", generation},
              {"backend", config.proposer.backend},
              {"model", config.proposer.model ? Json(*config.proposer.model) : Json()},
              {"proposal_count", config.gepa.proposals_per_generation},
              {"parent_candidate_id", parent_candidate_id},
              {"frontier_size", frontier_members(candidates).size()},
              {"candidate_count", candidates.size()},
              {"rollout_row_count", rollout_rows},
              {"loss_count", losses},
              {"win_count", wins},
              {"workspace", proposer_workspace_dir(run_dir, generation).string()},
              {"parent_selection", parent_selection}};
}

}  // namespace tavro_gepa
