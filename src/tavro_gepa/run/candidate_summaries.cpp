#include "tavro_gepa/run/candidate_summaries.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <string_view>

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
  const Json seed_rewards = candidate_seed_rewards(candidate);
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
  out["seed_rewards"] = seed_rewards;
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
  write_members(candidate_summary(candidates[index]), object->text,
                [&](const std::string& key, const Json& value, std::string& out) {
                  const std::size_t at = out.size();
                  tp::write_canonical(value, out);
                  if (key == kSeedCounts) {
                    seeds.counts_at = at;
                    seeds.counts_size = out.size() - at;
                  } else if (key == kSeedRewards) {
                    seeds.rewards_at = at;
                    seeds.rewards_size = out.size() - at;
                  }
                });
  // Kept until the candidate changes, for every candidate of the run: at its size, not at the
  // capacity its writing grew it to.
  object->text.shrink_to_fit();
  object->digest = tp::object_digest(object->text);
  kept.objects[index] = std::move(object);
  kept.stamps[index] = candidates.stamp(index);
  kept.seeds[index] = seeds;
  return kept.objects[index];
}

CheckpointItemText checkpoint_candidate_text(GepaRunState& state, std::size_t index) {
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

}  // namespace tavro_gepa
