#include "tavro_gepa/scoring/seed_rewards.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tavro_gepa/scoring/frame_artifact_metadata.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
using platform::finite_or_null;

std::string_view label_of(std::string_view stage) {
  if (stage == "seed_full_train" || stage == "candidate_full_train") return "train";
  if (stage == "candidate_minibatch") return "minibatch";
  return stage;  // "heldout", "parent_minibatch_reference" and any other stage as they are
}

Json frame_row(const SensorFrame& frame) {
  Json row = Json::object();
  row["seed_id"] = frame.task_id;
  row["task_id"] = frame.task_id;
  row["example_id"] = frame.example_id;
  row["split"] = frame.split;
  row["evaluation_stage"] = frame.evaluation_stage;
  row["reward"] = finite_or_null(frame.reward);
  row["status"] = frame.status;
  if (frame.success_status) row["success_status"] = *frame.success_status;

  Json metadata = Json::object();
  if (frame.actionable_side_info) metadata["actionable_side_info"] = *frame.actionable_side_info;
  if (!frame.objective_scores.empty()) {
    metadata["objective_scores"] = platform::record::write(frame.objective_scores);
  }
  if (!frame.usage.is_null()) metadata["usage"] = frame.usage;
  if (frame.trace_digest) metadata["trace_digest"] = platform::record::write(*frame.trace_digest);
  if (!frame.artifact_refs.empty()) {
    metadata["artifact_refs"] = platform::record::write(frame.artifact_refs);
  }
  put_artifact_metadata_projections(frame, metadata);
  if (!metadata.empty()) row["metadata"] = std::move(metadata);
  return row;
}

Json score_row(const RolloutScore& score, std::string_view label) {
  Json row = Json::object();
  row["seed_id"] = score.task_id;
  row["task_id"] = score.task_id;
  row["example_id"] = score.example_id;
  row["evaluation_stage"] = label;
  row["reward"] = finite_or_null(score.reward);
  return row;
}

std::string_view text_of(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto found = row.find(key);
  if (found == row.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

}  // namespace

std::weak_ordering seed_reward_row_cmp(const Json& a, const Json& b) {
  for (const char* key : {"task_id", "example_id", "evaluation_stage"}) {
    const auto order = text_of(a, key) <=> text_of(b, key);
    if (order != 0) return order;
  }
  return std::weak_ordering::equivalent;
}

namespace {

// A row's source (a frame, or a score under a label) with the texts the rows sort by, the ones
// `seed_reward_row_cmp` reads off a row (every row has all three as texts), taken from the
// candidate rather than found in the row at each comparison. The views are into the candidate,
// which outlives the rows.
struct SeedRowSource {
  std::string_view task_id;
  std::string_view example_id;
  std::string_view stage;
  const SensorFrame* frame = nullptr;
  const RolloutScore* score = nullptr;
};

// Each label's rows in their order.
std::map<std::string_view, std::vector<SeedRowSource>> seed_row_groups(
    const CandidateRecord& candidate) {
  std::map<std::string_view, std::vector<SeedRowSource>> groups;
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (const SensorFrame& frame : candidate.sensor_frames) {
    const std::string_view label = label_of(frame.evaluation_stage);
    if (!seen.emplace(label, frame.task_id, frame.example_id).second) continue;
    groups[label].push_back({.task_id = frame.task_id,
                             .example_id = frame.example_id,
                             .stage = frame.evaluation_stage,
                             .frame = &frame});
  }
  auto from_scores = [&](const std::vector<RolloutScore>& scores, std::string_view label) {
    if (groups.contains(label) || scores.empty()) return;
    auto& rows = groups[label];
    for (const RolloutScore& score : scores)
      rows.push_back({.task_id = score.task_id,
                      .example_id = score.example_id,
                      .stage = label,
                      .score = &score});
  };
  from_scores(candidate.minibatch_scores, "minibatch");
  from_scores(candidate.train_scores, "train");
  for (auto& [label, rows] : groups)
    std::stable_sort(rows.begin(), rows.end(), [](const SeedRowSource& a, const SeedRowSource& b) {
      return std::tie(a.task_id, a.example_id, a.stage) <
             std::tie(b.task_id, b.example_id, b.stage);
    });
  return groups;
}

void append_member(std::string_view key, std::string& out) {
  platform::write_string(key, out);
  out.push_back(':');
}

// `frame_row`'s canonical text, written from the frame: its members from the frame's fields and
// records, only the metadata's projections (a few small members) made as a tree.
void write_frame_row(const SensorFrame& frame, std::string& out) {
  std::vector<std::pair<std::string, std::string>> metadata;
  if (frame.actionable_side_info)
    metadata.emplace_back("actionable_side_info",
                          platform::write_canonical(*frame.actionable_side_info));
  if (!frame.objective_scores.empty())
    metadata.emplace_back("objective_scores",
                          platform::record::canonical_text(frame.objective_scores));
  if (!frame.usage.is_null())
    metadata.emplace_back("usage", platform::write_canonical(frame.usage));
  if (frame.trace_digest)
    metadata.emplace_back("trace_digest", platform::record::canonical_text(*frame.trace_digest));
  if (!frame.artifact_refs.empty())
    metadata.emplace_back("artifact_refs", platform::record::canonical_text(frame.artifact_refs));
  Json projections = Json::object();
  put_artifact_metadata_projections(frame, projections);
  for (const auto& [key, value] : projections.items()) {
    // A projection takes the place of a member of the same name, as its assignment does.
    std::erase_if(metadata, [&](const auto& member) { return member.first == key; });
    metadata.emplace_back(key, platform::write_canonical(value));
  }
  std::sort(metadata.begin(), metadata.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  out.push_back('{');
  append_member("evaluation_stage", out);
  platform::write_string(frame.evaluation_stage, out);
  out.push_back(',');
  append_member("example_id", out);
  platform::write_string(frame.example_id, out);
  if (!metadata.empty()) {
    out.push_back(',');
    append_member("metadata", out);
    out.push_back('{');
    for (std::size_t i = 0; i < metadata.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_member(metadata[i].first, out);
      out.append(metadata[i].second);
    }
    out.push_back('}');
  }
  out.push_back(',');
  append_member("reward", out);
  platform::write_canonical(finite_or_null(frame.reward), out);
  out.push_back(',');
  append_member("seed_id", out);
  platform::write_string(frame.task_id, out);
  out.push_back(',');
  append_member("split", out);
  platform::write_string(frame.split, out);
  out.push_back(',');
  append_member("status", out);
  platform::write_string(frame.status, out);
  if (frame.success_status) {
    out.push_back(',');
    append_member("success_status", out);
    platform::write_string(*frame.success_status, out);
  }
  out.push_back(',');
  append_member("task_id", out);
  platform::write_string(frame.task_id, out);
  out.push_back('}');
}

// `score_row`'s canonical text.
void write_score_row(const RolloutScore& score, std::string_view label, std::string& out) {
  out.push_back('{');
  append_member("evaluation_stage", out);
  platform::write_string(label, out);
  out.push_back(',');
  append_member("example_id", out);
  platform::write_string(score.example_id, out);
  out.push_back(',');
  append_member("reward", out);
  platform::write_canonical(finite_or_null(score.reward), out);
  out.push_back(',');
  append_member("seed_id", out);
  platform::write_string(score.task_id, out);
  out.push_back(',');
  append_member("task_id", out);
  platform::write_string(score.task_id, out);
  out.push_back('}');
}

}  // namespace

Json candidate_seed_rewards(const CandidateRecord& candidate) {
  Json out = Json::object();
  for (const auto& [label, rows] : seed_row_groups(candidate)) {
    Json group = Json::array();
    group.get_ref<Json::array_t&>().reserve(rows.size());
    for (const SeedRowSource& row : rows)
      group.push_back(row.frame != nullptr ? frame_row(*row.frame) : score_row(*row.score, label));
    out[std::string(label)] = std::move(group);
  }
  return out;
}

SeedSummaryTexts candidate_seed_summary_texts(const CandidateRecord& candidate) {
  SeedSummaryTexts out;
  out.rewards.push_back('{');
  out.counts.push_back('{');
  bool first = true;
  for (const auto& [label, rows] : seed_row_groups(candidate)) {
    if (!first) {
      out.rewards.push_back(',');
      out.counts.push_back(',');
    }
    first = false;
    append_member(label, out.rewards);
    append_member(label, out.counts);
    out.counts.append(std::to_string(rows.size()));
    out.rewards.push_back('[');
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out.rewards.push_back(',');
      if (rows[i].frame != nullptr) write_frame_row(*rows[i].frame, out.rewards);
      else write_score_row(*rows[i].score, label, out.rewards);
    }
    out.rewards.push_back(']');
  }
  out.rewards.push_back('}');
  out.counts.push_back('}');
  return out;
}

Json seed_counts_from_rewards(const Json& seed_rewards) {
  Json out = Json::object();
  if (!seed_rewards.is_object()) return out;
  for (const auto& [label, rows] : seed_rewards.items()) {
    out[label] = rows.is_array() ? rows.size() : 0;
  }
  return out;
}

void enrich_candidate_value_with_seed_summaries(Json& value, const CandidateRecord& candidate) {
  if (!value.is_object()) return;
  Json rewards = candidate_seed_rewards(candidate);
  value["seed_counts"] = seed_counts_from_rewards(rewards);
  value["seed_rewards"] = std::move(rewards);
}

}  // namespace tavro_gepa
