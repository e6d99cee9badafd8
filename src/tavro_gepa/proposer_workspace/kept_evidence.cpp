#include "tavro_gepa/proposer_workspace/kept_evidence.hpp"

#include <algorithm>
#include <span>

#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"
#include "tavro_gepa/proposer_workspace/reflective.hpp"
#include "tavro_gepa/proposer_workspace/vorlanix.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
using namespace workspace_json;

namespace {

// Everything of the round but the candidate that a row reads (see the header's staleness rule).
std::string round_key(const CodexProposerInput& input) {
  std::string run_dir;
  if (const auto parent = parent_of(input.workspace_dir))
    if (const auto grandparent = parent_of(*parent)) run_dir = grandparent->string();
  const Json* reflection = member(input.task_pool_rows, "reflection");
  const auto& config = input.config;
  return platform::write_canonical(Json::array(
      {run_dir, config.taskset.heldout_split, reflection ? *reflection : Json(nullptr),
       config.policy.model, Json(config.candidate.target_modules)}));
}

void render_example_texts(KeptCandidateEvidence& evidence) {
  evidence.example_texts.reserve(evidence.example_rows.size());
  evidence.example_texts_pass = true;
  for (const Json& row : evidence.example_rows) {
    std::string text = platform::write_pretty(row);
    text.pop_back();
    evidence.example_texts_pass = evidence.example_texts_pass && passes_leak_guard(text);
    evidence.example_texts.push_back(std::move(text));
  }
}

std::shared_ptr<const KeptCandidateEvidence> make_evidence(const CodexProposerInput& input,
                                                       const CandidateRecord& record,
                                                       std::uint64_t stamp, bool is_parent) {
  auto evidence = std::make_shared<KeptCandidateEvidence>();
  evidence->stamp = stamp;
  evidence->is_parent = is_parent;
  for (const SensorFrame& frame : record.sensor_frames) {
    if (!proposer_visible_frame(input, frame)) continue;
    evidence->rollout_rows.push_back(proposer_rollout_row(input, record, frame));
    evidence->example_rows.push_back(proposer_example_row(input, record, frame));
    Json value = reflective_frame_value(input, record, frame);
    std::string id = text_or(member(value, "frame_id"), "");
    evidence->reflective_frames.emplace_back(std::move(id), std::move(value));
  }
  bool free = !may_hold_vorlanix_manifest(record.acceptance_metadata);
  for (const SensorFrame& frame : record.sensor_frames) {
    if (!free) break;
    free = !may_hold_vorlanix_manifest(frame.metadata.value()) &&
           !(frame.actionable_side_info && may_hold_vorlanix_manifest(*frame.actionable_side_info));
  }
  evidence->manifest_free = free;
  if (evidence->rollout_rows.empty()) {
    evidence->rollout_rows = proposer_score_only_rows(input, record);
    evidence->example_rows = evidence->rollout_rows;
  }
  render_example_texts(*evidence);
  return evidence;
}

// The rows of a candidate kept with the same stamp that became or stopped being the parent:
// only its rows' "is_parent" depend on that, so they are its kept rows with that member set
// (and the example texts written again), its frames' traces not read again and its reflective
// frames and their texts shared.
std::shared_ptr<const KeptCandidateEvidence> with_parent_flag(const KeptCandidateEvidence& kept,
                                                              bool is_parent) {
  auto evidence = std::make_shared<KeptCandidateEvidence>();
  evidence->stamp = kept.stamp;
  evidence->is_parent = is_parent;
  evidence->rollout_rows = kept.rollout_rows;
  evidence->example_rows = kept.example_rows;
  evidence->reflective_frames = kept.reflective_frames;
  evidence->manifest_free = kept.manifest_free;
  evidence->share_frame_texts(kept);
  for (Json* rows : {&evidence->rollout_rows, &evidence->example_rows})
    for (Json& row : *rows)
      if (const auto at = row.find("is_parent"); at != row.end()) *at = is_parent;
  render_example_texts(*evidence);
  return evidence;
}

void put_together(std::vector<std::shared_ptr<const KeptCandidateEvidence>> evidence,
                  RoundRows& rows) {
  struct Keyed {
    ProposerExampleSortKey key;
    const Json* row;
    std::string_view text;
  };
  std::vector<Keyed> keyed;
  for (const auto& candidate : evidence) {
    rows.rollout_row_count += candidate->rollout_rows.size();
    for (std::size_t i = 0; i < candidate->example_rows.size(); ++i) {
      const Json& row = candidate->example_rows[i];
      keyed.push_back({proposer_example_sort_key(row), &row, candidate->example_texts[i]});
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  rows.example_rows.reserve(keyed.size());
  rows.example_texts.reserve(keyed.size());
  for (const Keyed& entry : keyed) {
    rows.example_rows.push_back(*entry.row);
    rows.example_texts.push_back(entry.text);
  }
  rows.evidence = std::move(evidence);
}

}  // namespace

std::shared_ptr<const RoundRows> ProposerEvidenceKeep::round_rows(
    const CodexProposerInput& input) {
  std::vector<std::shared_ptr<const KeptCandidateEvidence>> evidence = round(input);
  std::lock_guard lock(mutex_);
  if (auto held = rows_.lock(); held && evidence == rows_made_from_) return held;
  auto made = std::make_shared<RoundRows>();
  put_together(evidence, *made);
  std::shared_ptr<const RoundRows> rows = std::move(made);
  rows_made_from_ = std::move(evidence);
  rows_ = rows;
  ++rows_made_;
  return rows;
}

std::shared_ptr<const GuardedText> KeptCandidateEvidence::reflective_frame_text(
    std::size_t i) const {
  std::lock_guard lock(frame_texts_mutex_);
  if (frame_texts_.size() != reflective_frames.size()) frame_texts_.resize(reflective_frames.size());
  auto& text = frame_texts_.at(i);
  if (!text) {
    GuardedText made{platform::write_pretty(reflective_frames[i].second)};
    made.text.pop_back();
    made.passes = passes_leak_guard(made.text);
    text = std::make_shared<const GuardedText>(std::move(made));
  }
  return text;
}

void KeptCandidateEvidence::share_frame_texts(const KeptCandidateEvidence& other) {
  std::scoped_lock lock(frame_texts_mutex_, other.frame_texts_mutex_);
  frame_texts_ = other.frame_texts_;
}

GuardedText RoundRows::example_rows_text() const {
  Json slots = Json::array();
  slots.get_ref<Json::array_t&>().resize(example_texts.size());
  std::vector<platform::PrettyText> texts;
  texts.reserve(example_texts.size());
  for (std::size_t i = 0; i < example_texts.size(); ++i)
    texts.push_back({&slots[i], example_texts[i]});
  GuardedText out{platform::write_pretty(slots, texts)};
  out.passes =
      std::ranges::all_of(evidence, [](const auto& e) { return e->example_texts_pass; }) &&
      placed_parts_pass_leak_guard(platform::write_pretty(slots), example_texts);
  return out;
}

const Json& RoundRows::rollout_rows() const {
  std::call_once(rollout_rows_once_, [this] {
    for (const auto& candidate : evidence)
      for (const Json& row : candidate->rollout_rows) rollout_rows_.push_back(row);
  });
  return rollout_rows_;
}

std::shared_ptr<const Json> RoundRows::derived(const std::string& key,
                                               const std::function<Json()>& make) const {
  std::lock_guard lock(derived_mutex_);
  auto& value = derived_[key];
  if (!value) value = std::make_shared<const Json>(make());
  return value;
}

std::size_t ProposerEvidenceKeep::rows_made() const {
  std::lock_guard lock(mutex_);
  return rows_made_;
}

std::vector<std::shared_ptr<const KeptCandidateEvidence>> ProposerEvidenceKeep::round(
    const CodexProposerInput& input) {
  std::lock_guard lock(mutex_);
  std::string key = round_key(input);
  if (key != round_key_) {
    by_candidate_.clear();
    round_key_ = std::move(key);
  }
  std::vector<std::shared_ptr<const KeptCandidateEvidence>> out;
  out.reserve(input.candidates.size());
  for (std::size_t i = 0; i < input.candidates.size(); ++i) {
    const CandidateRecord& record = input.candidates[i];
    const std::uint64_t stamp = input.candidate_stamps[i];
    const bool is_parent = record.candidate_id == input.parent_candidate_id;
    auto& kept = by_candidate_[record.candidate_id];
    if (kept && kept->stamp == stamp && kept->is_parent != is_parent) {
      kept = with_parent_flag(*kept, is_parent);
      ++made_;
    } else if (!kept || kept->stamp != stamp) {
      kept = make_evidence(input, record, stamp, is_parent);
      ++made_;
    }
    out.push_back(kept);
  }
  return out;
}

std::size_t ProposerEvidenceKeep::made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

std::optional<std::vector<std::shared_ptr<const KeptCandidateEvidence>>> kept_round_evidence(
    const CodexProposerInput& input) {
  if (input.evidence_keep == nullptr || input.candidate_stamps.size() != input.candidates.size())
    return std::nullopt;
  return input.evidence_keep->round(input);
}

std::shared_ptr<const RoundRows> kept_round_rows(const CodexProposerInput& input) {
  if (input.evidence_keep == nullptr || input.candidate_stamps.size() != input.candidates.size())
    return nullptr;
  return input.evidence_keep->round_rows(input);
}

}  // namespace tavro_gepa
