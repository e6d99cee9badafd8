/*
 * Builds a candidate's reward rows, grouped by split label, in two forms: as JSON values and as
 * finished canonical text. Both take the first frame per label, task and example, fall back to the
 * rollout scores for a label without frames, and sort each group by the same three texts. Nothing
 * but this parallel structure keeps the two forms equal, so a change to a row's members, the
 * choice of rows or the sort order has to be made in both. The counts come from the finished
 * groups, and the enrich function puts counts and rows on a candidate's JSON.
 */
#include "tavro_gepa/scoring/seed_rewards.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tavro_gepa/scoring/frame_artifact_metadata.hpp"
#include "tavro_optimizer_platform/codec/object_writer.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
using platform::finite_or_null;

// Folds both full-train stages into one label, so their frames share a group and its duplicate
// check. The result views either a literal or `stage` itself, so `stage` must outlive it.
std::string_view label_view(const std::string& stage) {
  if (stage == "seed_full_train" || stage == "candidate_full_train") return "train";
  if (stage == "candidate_minibatch") return "minibatch";
  return stage;  // "heldout", "parent_minibatch_reference" and any other stage as they are
}

std::string label_of(const std::string& stage) { return std::string(label_view(stage)); }

// Here "evaluation_stage" is the frame's own stage, such as "seed_full_train", while the group it
// lands in is named by the label. Optional members are left out when absent instead of being
// written as null. `frame_row_text` has to write the same members.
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
  // Runs before the emptiness test, so a frame with nothing but projections still gets a
  // "metadata" member.
  put_artifact_metadata_projections(frame, metadata);
  if (!metadata.empty()) row["metadata"] = std::move(metadata);
  return row;
}

// With no frame behind it, the row has no split, status or metadata, and its "evaluation_stage" is
// the label, for instance "train".
Json score_row(const RolloutScore& score, std::string_view label) {
  Json row = Json::object();
  row["seed_id"] = score.task_id;
  row["task_id"] = score.task_id;
  row["example_id"] = score.example_id;
  row["evaluation_stage"] = label;
  row["reward"] = finite_or_null(score.reward);
  return row;
}

// The view points into `row`, which has to stay alive and unchanged while the result is used. The
// empty text for a missing key sorts before any other text.
std::string_view text_of(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto found = row.find(key);
  if (found == row.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

}  // namespace

std::weak_ordering seed_reward_row_cmp(const Json& a, const Json& b) {
  // The first key that differs decides. The order is by bytes, not by number, so example "e10"
  // comes before "e2" within a task.
  for (const char* key : {"task_id", "example_id", "evaluation_stage"}) {
    const auto order = text_of(a, key) <=> text_of(b, key);
    if (order != 0) return order;
  }
  return std::weak_ordering::equivalent;
}

Json candidate_seed_rewards(const CandidateRecord& candidate) {
  std::map<std::string, std::vector<Json>> groups;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const SensorFrame& frame : candidate.sensor_frames) {
    std::string label = label_of(frame.evaluation_stage);
    // The key holds the label, not the stage: a task and example seen under "seed_full_train" and
    // again under "candidate_full_train" gives one "train" row, from whichever frame was recorded
    // first.
    if (!seen.emplace(label, frame.task_id, frame.example_id).second) continue;
    groups[label].push_back(frame_row(frame));
  }
  // Has to run after the frame loop, since a group that exists is taken as filled by frames.
  // Scores never top up such a group, even if it covers fewer examples. The test for empty scores
  // keeps `groups[label]` from creating a group without rows. Repeated scores are not dropped, so
  // each gives a row.
  auto from_scores = [&](const std::vector<RolloutScore>& scores, const std::string& label) {
    if (groups.contains(label) || scores.empty()) return;
    auto& rows = groups[label];
    for (const RolloutScore& score : scores) rows.push_back(score_row(score, label));
  };
  from_scores(candidate.minibatch_scores, "minibatch");
  from_scores(candidate.train_scores, "train");

  Json out = Json::object();
  for (auto& [label, rows] : groups) {
    // Stability matters for rows made from scores, where the same task and example can repeat;
    // these keep their recorded order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Json& a, const Json& b) { return seed_reward_row_cmp(a, b) < 0; });
    out[label] = std::move(rows);
  }
  return out;
}

namespace {

// A row's text with what it is sorted by; the views are into the candidate's record.
struct RowText {
  std::string_view task_id;
  std::string_view example_id;
  // The same text the row carries as "evaluation_stage": the frame's own stage, or the label for a
  // row made from a score. Sorting by it therefore matches the JSON form.
  std::string_view stage;
  std::string text;
};

// The members are written in their keys' byte order, as the canonical writer puts them.
void put_key(std::string_view key, std::string& out, bool first = false) {
  if (!first) out.push_back(',');
  platform::write_string(key, out);
  out.push_back(':');
}

// `frame_row`'s text.
std::string frame_row_text(const SensorFrame& frame) {
  using platform::record::write_canonical_text;
  std::string metadata;
  // Set with every member written, so that a frame without metadata leaves the key out altogether,
  // as `frame_row` does for an empty object.
  bool has_metadata = false;
  // The projections' members sort among the others'; the object writer puts them in place.
  Json projections = Json::object();
  put_artifact_metadata_projections(frame, projections);
  {
    platform::record::ObjectWriter members(metadata);
    if (frame.actionable_side_info) {
      members.member("actionable_side_info", *frame.actionable_side_info);
      has_metadata = true;
    }
    if (!frame.objective_scores.empty()) {
      members.member("objective_scores", frame.objective_scores);
      has_metadata = true;
    }
    if (!frame.usage.is_null()) {
      members.member("usage", frame.usage);
      has_metadata = true;
    }
    if (frame.trace_digest) {
      members.member("trace_digest", *frame.trace_digest);
      has_metadata = true;
    }
    if (!frame.artifact_refs.empty()) {
      members.member("artifact_refs", frame.artifact_refs);
      has_metadata = true;
    }
    for (const auto& [key, value] : projections.get_ref<const Json::object_t&>()) {
      members.member(key, value);
      has_metadata = true;
    }
    // Comes after the last member and before `metadata` is read below.
    members.finish();
  }
  std::string out;
  // The 256 is just a starting allowance for the members outside the metadata; the text grows when
  // it needs more.
  out.reserve(metadata.size() + 256);
  out.push_back('{');
  // From here on the order of the statements is the order in the text. A new member belongs at its
  // key's sorted place, as "metadata" stands between "example_id" and "reward", and in `frame_row`
  // too.
  put_key("evaluation_stage", out, true);
  platform::write_string(frame.evaluation_stage, out);
  put_key("example_id", out);
  platform::write_string(frame.example_id, out);
  if (has_metadata) {
    put_key("metadata", out);
    out.append(metadata);
  }
  put_key("reward", out);
  write_canonical_text(frame.reward, out);
  put_key("seed_id", out);
  platform::write_string(frame.task_id, out);
  put_key("split", out);
  platform::write_string(frame.split, out);
  put_key("status", out);
  platform::write_string(frame.status, out);
  if (frame.success_status) {
    put_key("success_status", out);
    platform::write_string(*frame.success_status, out);
  }
  put_key("task_id", out);
  platform::write_string(frame.task_id, out);
  out.push_back('}');
  return out;
}

// `score_row`'s text.
std::string score_row_text(const RolloutScore& score, std::string_view label) {
  // The same five members as `score_row`, by hand in key order; the label again serves as the
  // stage.
  std::string out;
  out.push_back('{');
  put_key("evaluation_stage", out, true);
  platform::write_string(label, out);
  put_key("example_id", out);
  platform::write_string(score.example_id, out);
  put_key("reward", out);
  platform::record::write_canonical_text(score.reward, out);
  put_key("seed_id", out);
  platform::write_string(score.task_id, out);
  put_key("task_id", out);
  platform::write_string(score.task_id, out);
  out.push_back('}');
  return out;
}

}  // namespace

SeedRewardTexts candidate_seed_reward_texts(const CandidateRecord& candidate) {
  // The keys view literals or the candidate's own strings, so nothing is copied for grouping.
  // Views order by bytes just as the strings of the JSON form do, which gives the labels the same
  // sequence.
  std::map<std::string_view, std::vector<RowText>> groups;
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (const SensorFrame& frame : candidate.sensor_frames) {
    const std::string_view label = label_view(frame.evaluation_stage);
    // The duplicate check comes before `frame_row_text`, so a repeated frame costs no text.
    if (!seen.emplace(label, frame.task_id, frame.example_id).second) continue;
    groups[label].push_back(
        {frame.task_id, frame.example_id, frame.evaluation_stage, frame_row_text(frame)});
  }
  // The same fallback rule as in `candidate_seed_rewards`: a label with at least one frame takes
  // no rows from scores.
  auto from_scores = [&](const std::vector<RolloutScore>& scores, std::string_view label) {
    if (groups.contains(label) || scores.empty()) return;
    auto& rows = groups[label];
    for (const RolloutScore& score : scores)
      rows.push_back({score.task_id, score.example_id, label, score_row_text(score, label)});
  };
  from_scores(candidate.minibatch_scores, "minibatch");
  from_scores(candidate.train_scores, "train");

  SeedRewardTexts out;
  out.counts.push_back('{');
  out.rewards.push_back('{');
  bool first = true;
  for (auto& [label, rows] : groups) {
    // Must order as `seed_reward_row_cmp` does, by task, example and stage, and must stay stable
    // for repeated scores.
    std::stable_sort(rows.begin(), rows.end(), [](const RowText& a, const RowText& b) {
      return std::tie(a.task_id, a.example_id, a.stage) <
             std::tie(b.task_id, b.example_id, b.stage);
    });
    put_key(label, out.counts, first);
    platform::record::write_canonical_text(rows.size(), out.counts);
    put_key(label, out.rewards, first);
    // Both texts share this flag, so it is cleared after each has written its first label;
    // clearing it earlier would put a comma right after the opening brace of `rewards`.
    first = false;
    out.rewards.push_back('[');
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out.rewards.push_back(',');
      out.rewards.append(rows[i].text);
    }
    out.rewards.push_back(']');
  }
  out.counts.push_back('}');
  out.rewards.push_back('}');
  return out;
}

Json seed_counts_from_rewards(const Json& seed_rewards) {
  Json out = Json::object();
  if (!seed_rewards.is_object()) return out;
  for (const auto& [label, rows] : seed_rewards.items()) {
    // For example, {"heldout": null, "train": [r1, r2]} gives {"heldout": 0, "train": 2}.
    out[label] = rows.is_array() ? rows.size() : 0;
  }
  return out;
}

void enrich_candidate_value_with_seed_summaries(Json& value, const CandidateRecord& candidate) {
  if (!value.is_object()) return;
  Json rewards = candidate_seed_rewards(candidate);
  // The counts must be taken before the next line moves `rewards` away.
  value["seed_counts"] = seed_counts_from_rewards(rewards);
  value["seed_rewards"] = std::move(rewards);
}

}  // namespace tavro_gepa
