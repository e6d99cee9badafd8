#include "tavro_gepa/run/candidate_summaries.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "tavro_gepa/scoring/seed_rewards.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"

namespace tavro_gepa {

namespace {

namespace tp = tavro_optimizer_platform;
using SeedParts = GepaRunState::SnapshotSummaryTexts::SeedParts;

constexpr std::string_view kSeedCounts = "seed_counts";
constexpr std::string_view kSeedRewards = "seed_rewards";

// Appends the canonical text of `object` member by member, as `write_canonical` writes it,
// handing each member's key and value to `put`, which appends the value's text.
template <typename Put>
void write_members(const Json& object, std::string& out, Put put) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) out.push_back(',');
    first = false;
    tp::write_string(key, out);
    out.push_back(':');
    put(key, value, out);
  }
  out.push_back('}');
}

}  // namespace

Json finite_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

Json candidate_summary(const CandidateRecord& candidate) {
  Json seed_rewards = candidate_seed_rewards(candidate);
  Json out = Json::object();
  out["candidate_id"] = candidate.candidate_id;
  out["parent_id"] = candidate.parent_id ? Json(*candidate.parent_id) : Json(nullptr);
  out["source"] = candidate.source;
  out["status"] = candidate.status;
  out["minibatch_reward"] = finite_or_null(candidate.minibatch_reward);
  out["train_reward"] = finite_or_null(candidate.train_reward);
  out["heldout_reward"] = finite_or_null(candidate.heldout_reward);
  out["minibatch_score_count"] = candidate.minibatch_scores.size();
  out["train_score_count"] = candidate.train_scores.size();
  out["sensor_frame_count"] = candidate.sensor_frames.size();
  out["seed_counts"] = seed_counts_from_rewards(seed_rewards);
  out["seed_rewards"] = std::move(seed_rewards);
  out["acceptance_score"] = candidate.acceptance_score;
  return out;
}

const std::shared_ptr<const tp::KeptCandidateObject>& kept_candidate_summary(GepaRunState& state,
                                                                             std::size_t index) {
  const CandidateList& candidates = state.candidates;
  auto& kept = state.snapshot_summaries;
  if (kept.objects.size() < candidates.size()) {
    kept.objects.resize(candidates.size());
    kept.stamps.resize(candidates.size());
    kept.seeds.resize(candidates.size());
  }
  if (kept.objects[index] && kept.stamps[index] == candidates.stamp(index))
    return kept.objects[index];
  auto object = std::make_shared<tp::KeptCandidateObject>();
  SeedParts seeds;
  // `candidate_summary`'s canonical text, written from the record: its members in their keys'
  // byte order, the seed texts where their keys put them.
  const CandidateRecord& candidate = candidates[index];
  const SeedRewardTexts seed_texts = candidate_seed_reward_texts(candidate);
  std::string& out = object->text;
  out.reserve(seed_texts.counts.size() + seed_texts.rewards.size() + 512);
  bool first = true;
  auto key = [&](std::string_view name) {
    out.push_back(first ? '{' : ',');
    first = false;
    tp::write_string(name, out);
    out.push_back(':');
  };
  using tp::record::write_canonical_text;
  key("acceptance_score");
  tp::write_canonical(candidate.acceptance_score, out);
  key("candidate_id");
  tp::write_string(candidate.candidate_id, out);
  key("heldout_reward");
  write_canonical_text(candidate.heldout_reward, out);
  key("minibatch_reward");
  write_canonical_text(candidate.minibatch_reward, out);
  key("minibatch_score_count");
  write_canonical_text(candidate.minibatch_scores.size(), out);
  key("parent_id");
  write_canonical_text(candidate.parent_id, out);
  key(kSeedCounts);
  seeds.counts_at = out.size();
  seeds.counts_size = seed_texts.counts.size();
  out.append(seed_texts.counts);
  key(kSeedRewards);
  seeds.rewards_at = out.size();
  seeds.rewards_size = seed_texts.rewards.size();
  out.append(seed_texts.rewards);
  key("sensor_frame_count");
  write_canonical_text(candidate.sensor_frames.size(), out);
  key("source");
  tp::write_string(candidate.source, out);
  key("status");
  tp::write_string(candidate.status, out);
  key("train_reward");
  write_canonical_text(candidate.train_reward, out);
  key("train_score_count");
  write_canonical_text(candidate.train_scores.size(), out);
  out.push_back('}');
  // Kept until the candidate changes, for every candidate of the run: at its size, not at the
  // capacity its writing grew it to.
  object->text.shrink_to_fit();
  object->digest = tp::object_digest(object->text);
  kept.objects[index] = std::move(object);
  kept.stamps[index] = candidates.stamp(index);
  kept.seeds[index] = seeds;
  return kept.objects[index];
}

namespace {

// Stands for the frames' list in a candidate's text written from its record: canonical text
// escapes every control character inside a string and has none outside, so the one found is
// this one.
constexpr char kFramesMark = '\x01';
constexpr std::string_view kFramesKey = "\"sensor_frames\":";

// The item written from the candidate's JSON value, for a record its codec cannot write so.
CheckpointItemText item_from_value(GepaRunState& state, std::size_t index) {
  const CandidateRecord& candidate = state.candidates[index];
  Json value;
  try {
    // The frames are left out rather than converted only to be dropped.
    value = tp::record::to_json_without(candidate, "sensor_frames");
  } catch (const std::exception&) {
    value = nullptr;
  }
  CheckpointItemText out;
  if (!value.is_object()) {
    tp::write_canonical(value, out.own);
    return out;
  }
  const std::shared_ptr<const tp::KeptCandidateObject>& summary =
      kept_candidate_summary(state, index);
  const SeedParts& seeds = state.snapshot_summaries.seeds[index];
  // Placeholders that put the two members in their place among the keys; their values are
  // the summary's texts.
  value[kSeedCounts] = nullptr;
  value[kSeedRewards] = nullptr;
  value["sensor_frames"] = Json::array();
  write_members(value, out.own, [&](const std::string& key, const Json& member, std::string& own) {
    if (key == kSeedCounts) {
      own.append(summary->text, seeds.counts_at, seeds.counts_size);
    } else if (key == kSeedRewards) {
      out.at = own.size();
    } else {
      tp::write_canonical(member, own);
    }
  });
  out.shared = std::shared_ptr<const std::string>(summary, &summary->text);
  out.from = seeds.rewards_at;
  out.length = seeds.rewards_size;
  return out;
}

}  // namespace

CandidateItemText candidate_item_text(GepaRunState& state, std::size_t index) {
  // Written straight from the record, not through its JSON tree: the record's members come in
  // their canonical order, and the two seed members, which the record does not have, go just
  // before its frames, the key that follows theirs (no member of the record sorts between).
  std::string text;
  try {
    const char mark[] = {kFramesMark, '\0'};
    text = tp::record::canonical_text_with(state.candidates[index], {{"sensor_frames", mark}});
  } catch (const std::exception&) {
    text.clear();
  }
  const std::size_t mark = text.find(kFramesMark);
  if (mark == std::string::npos || mark < kFramesKey.size() ||
      std::string_view(text).substr(mark - kFramesKey.size(), kFramesKey.size()) != kFramesKey) {
    // The frames' member follows the seed rewards.
    CandidateItemText out{item_from_value(state, index), std::string::npos};
    const std::string_view own = out.item.own;
    if (out.item.shared && own.substr(out.item.at, kFramesKey.size() + 1) ==
                               "," + std::string(kFramesKey))
      out.frames_at = out.item.at + 1 + kFramesKey.size();
    return out;
  }
  const std::shared_ptr<const tp::KeptCandidateObject>& summary =
      kept_candidate_summary(state, index);
  const SeedParts& seeds = state.snapshot_summaries.seeds[index];
  const std::size_t key = mark - kFramesKey.size();
  CandidateItemText out;
  std::string& own = out.item.own;
  own.reserve(text.size() + seeds.counts_size + 40);
  own.append(text, 0, key);
  own.append("\"seed_counts\":");
  own.append(summary->text, seeds.counts_at, seeds.counts_size);
  own.append(",\"seed_rewards\":");
  out.item.at = own.size();
  own.push_back(',');
  own.append(text, key, mark - key);
  out.frames_at = own.size();
  own.append("[]");
  own.append(text, mark + 1);
  out.item.shared = std::shared_ptr<const std::string>(summary, &summary->text);
  out.item.from = seeds.rewards_at;
  out.item.length = seeds.rewards_size;
  return out;
}

CheckpointItemText checkpoint_candidate_text(GepaRunState& state, std::size_t index) {
  return candidate_item_text(state, index).item;
}

}  // namespace tavro_gepa
