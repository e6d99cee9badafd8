/*
 * Decides which candidates stay on the training-reward frontier and which candidate holds each
 * cell of the Pareto front. Both paths admit candidates through `is_frontier_eligible`.
 * `frontier_members` compares whole reward lists and drops the dominated candidates, while
 * `candidate_pareto_front` picks one cell builder by frontier type. The builders read frames
 * through `train_sensor_frames`, multiply scores by a direction factor so that higher wins, and
 * let `upsert_pareto_cell` settle each contest. Cells refer to candidates by index, so the same
 * candidate span must be used from building the cells to reporting them.
 */
#include "tavro_gepa/scoring/frontier.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tavro_gepa/scoring/objective_names.hpp"
#include "tavro_gepa/scoring/score_comparison.hpp"
#include "tavro_gepa/scoring/score_vectors.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;

// Per-example training rewards with the example ids interned, ascending by interned id, so a
// dominance test is one merge of two integer-keyed lists.
using RewardList = std::vector<std::pair<std::uint32_t, double>>;

// Whether `o` has every example of `c`, is nowhere worse by more than the epsilon, and is ahead
// somewhere or covers more. Both lists must ascend by interned id, because the position in `o`
// moves only forward.
bool dominates(const RewardList& o, const RewardList& c) {
  // An empty list is never dominated; without this test any longer list would beat it on coverage
  // alone. A shorter `o` cannot hold all the examples of `c`, so the merge is skipped.
  if (c.empty() || o.size() < c.size()) return false;
  bool better = false;
  auto it = o.begin();
  for (const auto& [example, reward] : c) {
    while (it != o.end() && it->first < example) ++it;
    if (it == o.end() || it->first != example) return false;
    if (it->second + kScoreEpsilon < reward) return false;
    if (it->second > reward + kScoreEpsilon) better = true;
  }
  // Wider coverage is enough when the shared rewards tie: {0: 1.0, 1: 0.5} dominates {0: 1.0},
  // although `better` stays false. With equal sizes and ties throughout, neither list dominates
  // the other.
  return better || o.size() > c.size();
}

// Frames of other stages are passed over by `train_sensor_frames`, even when they concern the same
// example.
bool is_training_stage(std::string_view stage) {
  return stage == "seed_full_train" || stage == "candidate_full_train";
}

// When a frame scores an objective twice, the earlier score counts. The pointer leads into the
// frame and is good only as long as the frame's scores stay in place.
const platform::ObjectiveScore* first_score(const SensorFrame& frame, std::string_view name) {
  for (const auto& score : frame.objective_scores) {
    if (score.objective == name) return &score;
  }
  return nullptr;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The factor of the first spec of each name.
Result<std::map<std::string, double>> first_spec_factors(const ObjectiveSetRecord& set) {
  std::map<std::string, double> out;
  for (const auto& spec : set.objectives) {
    const double factor = TAVRO_TRY(objective_direction_factor(spec));
    // `emplace` leaves an existing entry alone, which is what makes the first spec of a repeated
    // name win.
    out.emplace(spec.name, factor);
  }
  return out;
}

// Each objective's cell goes to the candidate with the best mean over its training frames. A frame
// that lacks the objective adds nothing to the sum or the count, so it does not pull the mean
// towards zero.
Result<std::vector<CandidateParetoCell>> per_objective_cells(
    std::span<const CandidateRecord> candidates, const std::set<std::string>& training_ids,
    const ObjectiveSetRecord& set) {
  const auto factors = TAVRO_TRY(first_spec_factors(set));
  ParetoCellMap cells;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (!is_frontier_eligible(candidates[index])) continue;
    std::map<std::string, std::pair<double, std::uint64_t>> sums;
    for (const SensorFrame* frame : train_sensor_frames(candidates[index], training_ids)) {
      if (frame->objective_scores.empty()) continue;
      for (const auto& spec : set.objectives) {
        if (const auto* score = first_score(*frame, spec.name)) {
          // A new entry starts at zero for both parts. If the set lists a name twice, each score
          // is added twice and counted twice, which leaves the mean as it was.
          auto& [sum, count] = sums[spec.name];
          sum += score->value;
          ++count;
        }
      }
    }
    for (const auto& [name, total] : sums) {
      // The count is at least 1, since an entry exists only once a score has been added to it.
      const double mean = total.first / static_cast<double>(total.second);
      // The factor is applied after averaging: scores 2 and 4 with a factor of -1 give a mean of 3
      // and a cell score of -3. `at` finds each name because the sums and the factors come from
      // the same set.
      upsert_pareto_cell(cells, name,
                         {"objective:" + name, std::nullopt, name, index, mean * factors.at(name)},
                         candidates);
    }
  }
  std::vector<CandidateParetoCell> out;
  for (auto& [key, cell] : cells) out.push_back(std::move(cell));
  return out;
}

Result<std::vector<CandidateParetoCell>> per_example_objective_cells(
    std::span<const CandidateRecord> candidates, const std::set<std::string>& training_ids,
    const ObjectiveSetRecord& set) {
  // Kept parallel to `set.objectives`, so position `s` below serves both.
  std::vector<double> factors;
  for (const auto& spec : set.objectives) factors.push_back(TAVRO_TRY(objective_direction_factor(spec)));
  ParetoCellMap cells;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (!is_frontier_eligible(candidates[index])) continue;
    for (const SensorFrame* frame : train_sensor_frames(candidates[index], training_ids)) {
      if (frame->objective_scores.empty()) continue;
      for (std::size_t s = 0; s < set.objectives.size(); ++s) {
        const std::string& name = set.objectives[s].name;
        const auto* score = first_score(*frame, name);
        if (!score) continue;
        // One contest per pair of example and objective: example "e1" and objective "cost" meet
        // under "e1|cost".
        std::string key = frame->example_id + "|" + name;
        CandidateParetoCell cell{"example_objective:" + key, frame->example_id, name, index,
                                 score->value * factors[s]};
        upsert_pareto_cell(cells, key, std::move(cell), candidates);
      }
    }
  }
  std::vector<CandidateParetoCell> out;
  for (auto& [key, cell] : cells) out.push_back(std::move(cell));
  return out;
}

}  // namespace

// `frontier_members` dereferences `train_reward` without a further test, relying on the check made
// here. A seed qualifies whatever its status; other candidates need one of the two statuses.
bool is_frontier_eligible(const CandidateRecord& candidate) {
  return candidate.train_reward.has_value() && !candidate.train_scores.empty() &&
         (candidate.source == "seed" || candidate.status == "full_train_evaluated" ||
          candidate.status == "accepted");
}

std::vector<FrontierMember> frontier_members(std::span<const CandidateRecord> candidates) {
  std::vector<std::size_t> eligible;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (is_frontier_eligible(candidates[i])) eligible.push_back(i);
  }

  // Candidates with the same rewards bit for bit dominate, and are dominated by, the same
  // others, so dominance is tested between groups of them: ties are common (a reward is often
  // 0 or 1), and a run of equal candidates no longer costs a test per pair.
  struct Group {
    RewardList rewards;
    double total = 0;
    std::string_view only_id;  // the one candidate id of its members, when they share one
    bool several_ids = false;
    std::vector<std::size_t> members;  // indexes into `eligible`
  };
  std::unordered_map<std::string, std::uint32_t> interned;
  std::unordered_map<std::string, std::size_t> group_of_bits;
  std::vector<Group> groups;
  std::string bits;
  for (std::size_t e = 0; e < eligible.size(); ++e) {
    const CandidateRecord& candidate = candidates[eligible[e]];
    RewardList rewards;
    for (const auto& [example, reward] : scores_by_example(candidate.train_scores)) {
      // The size is read before the insertion, so new examples are numbered 0, 1, 2 and so on
      // across all candidates. An example seen before keeps its number.
      auto [it, added] = interned.emplace(example, static_cast<std::uint32_t>(interned.size()));
      rewards.emplace_back(it->second, reward);
    }
    // Numbers follow first sight, so a later candidate can meet them out of order. Sorting gives
    // the order `dominates` needs and makes equal rewards produce equal bytes.
    std::sort(rewards.begin(), rewards.end());
    bits.clear();
    for (const auto& [example, reward] : rewards) {
      // Each entry has a fixed width, so the bytes of two different lists cannot run together into
      // the same key.
      bits.append(reinterpret_cast<const char*>(&example), sizeof example);
      bits.append(reinterpret_cast<const char*>(&reward), sizeof reward);
    }
    // `groups.size()` is the index the group takes if it is new; otherwise `found` already holds
    // the index of the earlier one.
    auto [found, added] = group_of_bits.emplace(bits, groups.size());
    if (added) {
      Group group{.rewards = std::move(rewards), .only_id = candidate.candidate_id, .members = {}};
      // A NaN reward counts as 0 here, because a NaN total could not be ordered consistently by
      // the sort below. The rewards themselves are left unchanged.
      for (const auto& entry : group.rewards)
        group.total += std::isnan(entry.second) ? 0.0 : entry.second;
      groups.push_back(std::move(group));
    }
    // Taken after the push above, which may move the groups in memory.
    Group& group = groups[found->second];
    if (group.only_id != candidate.candidate_id) group.several_ids = true;
    group.members.push_back(e);
  }

  // Likely dominators first (wide coverage, high total), so a dominated group is usually found
  // after a few merges; the outcome does not depend on this order.
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (groups[a].rewards.size() != groups[b].rewards.size())
      return groups[a].rewards.size() > groups[b].rewards.size();
    return groups[a].total > groups[b].total;
  });

  // A candidate is dominated by a dominating group's member with another candidate id: by any
  // such group with several ids, else by the single-id groups whose id is not its own.
  std::vector<bool> dominated(eligible.size(), false);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::optional<std::string_view> spared;  // the one id a dominating group shares, if any
    bool all = false;
    for (std::size_t o : order) {
      if (o == g || !dominates(groups[o].rewards, groups[g].rewards)) continue;
      if (groups[o].several_ids || (spared && *spared != groups[o].only_id)) {
        all = true;
        break;
      }
      spared = groups[o].only_id;
    }
    if (!all && !spared) continue;
    // Suppose this group holds ids "a" and "b". If its dominators all have the id "a", then "a" is
    // spared and "b" falls; a further dominator with the id "b" sets `all`, and both fall.
    for (std::size_t e : groups[g].members)
      dominated[e] = all || candidates[eligible[e]].candidate_id != *spared;
  }

  std::vector<FrontierMember> members;
  for (std::size_t e = 0; e < eligible.size(); ++e) {
    if (dominated[e]) continue;
    const CandidateRecord& candidate = candidates[eligible[e]];
    members.push_back({candidate.candidate_id, candidate.parent_id, candidate.source,
                       *candidate.train_reward, candidate.heldout_reward});
  }
  // Members sharing an id keep the order of their candidates, as the sort is stable.
  std::stable_sort(members.begin(), members.end(),
                   [](const FrontierMember& a, const FrontierMember& b) {
                     return a.candidate_id < b.candidate_id;
                   });
  return members;
}

std::set<std::string> frontier_member_ids(std::span<const FrontierMember> members) {
  std::set<std::string> out;
  for (const FrontierMember& member : members) out.insert(member.candidate_id);
  return out;
}

// The result follows the order of `train_scores`, and a score without a training frame is skipped.
// An empty id set means no filter, not an empty result. The pointers lead into the candidate's own
// frames, so the candidate must outlive them.
std::vector<const SensorFrame*> train_sensor_frames(
    const CandidateRecord& candidate, const std::set<std::string>& training_example_ids) {
  std::unordered_map<std::string_view, const SensorFrame*> first_frame;
  for (const SensorFrame& frame : candidate.sensor_frames) {
    // `emplace` keeps the first training frame of an example; later ones are ignored.
    if (is_training_stage(frame.evaluation_stage)) first_frame.emplace(frame.example_id, &frame);
  }
  std::vector<const SensorFrame*> out;
  for (const RolloutScore& score : candidate.train_scores) {
    if (!training_example_ids.empty() && !training_example_ids.contains(score.example_id)) continue;
    auto found = first_frame.find(score.example_id);
    if (found != first_frame.end()) out.push_back(found->second);
  }
  return out;
}

// Keeps the better of the held and the offered cell under `key`. Scores within the epsilon count
// as a tie, which the smaller candidate id wins; with equal ids the held cell stays.
void upsert_pareto_cell(ParetoCellMap& cells, const std::string& key, CandidateParetoCell cell,
                        std::span<const CandidateRecord> candidates) {
  // `cell` is copied here, not moved, as the comparison below still needs it when the key is
  // taken.
  auto [it, added] = cells.try_emplace(key, cell);
  if (added) return;
  CandidateParetoCell& held = it->second;
  if (cell.score > held.score + kScoreEpsilon) {
    held = std::move(cell);
  } else if (std::abs(cell.score - held.score) <= kScoreEpsilon &&
             candidates[cell.candidate_index].candidate_id <
                 candidates[held.candidate_index].candidate_id) {
    held = std::move(cell);
  }
}

Result<std::vector<CandidateParetoCell>> pareto_example_cells(
    std::span<const CandidateRecord> candidates, const std::set<std::string>& training_example_ids,
    const ObjectiveSetRecord& objective_set) {
  const double direction = TAVRO_TRY(selection_objective_direction(objective_set));
  ParetoCellMap cells;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (!is_frontier_eligible(candidates[index])) continue;
    for (const SensorFrame* frame : train_sensor_frames(candidates[index], training_example_ids)) {
      const auto* score = first_score(*frame, objective_set.selection_objective);
      // A frame without a score for the selection objective competes with its plain reward, and
      // the direction is applied to either value.
      const double value = score ? score->value : frame->reward;
      upsert_pareto_cell(cells, frame->example_id,
                         {"example:" + frame->example_id, frame->example_id, std::nullopt, index,
                          value * direction},
                         candidates);
    }
  }
  std::vector<CandidateParetoCell> out;
  out.reserve(cells.size());
  for (auto& [key, cell] : cells) out.push_back(std::move(cell));
  return out;
}

Result<CandidateParetoFront> candidate_pareto_front(
    std::span<const CandidateRecord> candidates, const std::set<std::string>& training_example_ids,
    const ObjectiveSetRecord& objective_set) {
  CandidateParetoFront front;
  front.frontier_type = normalize_gepa_frontier_type(objective_set.frontier_type);
  std::vector<CandidateParetoCell> cells;
  if (front.frontier_type == "per_example_objective") {
    cells = TAVRO_TRY(per_example_objective_cells(candidates, training_example_ids, objective_set));
  } else if (front.frontier_type == "per_objective") {
    cells = TAVRO_TRY(per_objective_cells(candidates, training_example_ids, objective_set));
  }
  // Serves the remaining frontier types, and also the two above when no eligible candidate's frame
  // gave a score for the set's objectives. `frontier_type` keeps its normalized name in that case.
  if (cells.empty()) {
    cells = TAVRO_TRY(pareto_example_cells(candidates, training_example_ids, objective_set));
  }
  for (const CandidateParetoCell& cell : cells) {
    // A candidate that holds three cells ends with a count of 3.
    ++front.win_counts[cell.candidate_index];
    Json entry = Json::object();
    entry["frontier_key"] = cell.frontier_key;
    entry["candidate_id"] = candidates[cell.candidate_index].candidate_id;
    // The score is the one compared, with its direction factor applied, so a raw 3 under a factor
    // of -1 is reported as -3. JSON has no number for NaN or infinity, hence the null.
    entry["score"] = platform::finite_or_null(cell.score);
    entry["example_id"] = optional_text(cell.example_id);
    entry["objective_id"] = optional_text(cell.objective_id);
    front.cells.push_back(std::move(entry));
  }
  return front;
}

TAVRO_RECORD_TABLE(FrontierMember)

}  // namespace tavro_gepa
