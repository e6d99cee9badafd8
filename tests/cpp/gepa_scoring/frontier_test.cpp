/*
 * Tests which candidates stay on the frontier and which of them holds each cell of the Pareto
 * front. A shared four-candidate registry feeds the golden tests: frontier_members removes
 * dominated records, and candidate_pareto_front assigns cells by example, by objective or by both.
 * Smaller hand-made sets cover ties, duplicates, NaN and filters, and a randomised test compares
 * frontier_members with a plain check of every pair. The golden win counts are keyed by position
 * in the registry, so its order is part of the expected results.
 */
#include "tavro_gepa/scoring/frontier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "scoring_fixtures.hpp"
#include "tavro_gepa/scoring/score_comparison.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace scoring_test;
using platform::test_support::parse;

// Registry: the seed, B (better on e1, worse on e2), A (the seed's rewards plus e3, so it
// dominates the seed) and a rejected candidate that would dominate everyone.
std::vector<CandidateRecord> registry() {
  auto make = [](std::string id, std::string source, std::string status,
                 std::vector<std::pair<std::string, double>> rewards, double cost) {
    CandidateRecord c = trained(id, rewards, source);
    c.status = status;
    // Only frames present at this point get a cost; the minibatch frame appended later has none.
    for (SensorFrame& f : c.sensor_frames) f.objective_scores.push_back({"cost", cost, "container", std::nullopt, {}});
    return c;
  };
  // Positions are 0 c_seed, 1 c_b, 2 c_a and 3 c_rej; the win counts below use them as keys, so
  // moving an entry changes those expectations.
  std::vector<CandidateRecord> out = {
      make("c_seed", "seed", "seed_evaluated", {{"e1", 0.5}, {"e2", 0.5}}, 2.0),
      make("c_b", "reflector:mutation", "accepted", {{"e1", 1.0}, {"e2", 0.0}}, 1.0),
      make("c_a", "reflector:mutation", "full_train_evaluated",
           {{"e1", 0.5}, {"e2", 0.5}, {"e3", 0.5}}, 3.0),
      make("c_rej", "reflector:mutation", "rejected_minibatch", {{"e1", 9}, {"e2", 9}, {"e3", 9}}, 0.0),
  };
  out[1].parent_id = "c_seed";
  out[2].parent_id = "c_seed";
  // Set on c_a alone, so the golden members show one number and one null.
  out[2].heldout_reward = 0.25;
  // Minibatch frames never produce cells.
  out[0].sensor_frames.push_back(frame("e1", "candidate_minibatch", {{"quality", 99.0}}, 99.0));
  return out;
}

// Quality is maximised by default and cost is minimised, so costs appear negated in the cells.
const ObjectiveSetRecord kSet = objective_set({{"quality"}, {"cost", "minimize"}});

// The same objectives as kSet with the frontier type passed as raw text, so that tests can vary
// its spelling.
ObjectiveSetRecord with_type(std::string type) {
  return objective_set({{"quality"}, {"cost", "minimize"}}, "quality", type);
}

TEST(FrontierEligibility, RewardScoresAndStatus) {
  // The same record is changed step by step, so each check builds on the ones before it.
  CandidateRecord c = trained("c", {{"e1", 1.0}}, "reflector:x");
  for (const char* status : {"full_train_evaluated", "accepted"}) {
    c.status = status;
    EXPECT_TRUE(is_frontier_eligible(c)) << status;
  }
  c.status = "rejected_minibatch";
  EXPECT_FALSE(is_frontier_eligible(c));
  // A seed is eligible whatever its status: this record is still "rejected_minibatch".
  c.source = "seed";
  EXPECT_TRUE(is_frontier_eligible(c));
  // Without training scores even a seed is not eligible.
  c.train_scores.clear();
  EXPECT_FALSE(is_frontier_eligible(c));
  CandidateRecord no_reward = trained("d", {{"e1", 1.0}});
  // The scores remain, so the missing train_reward alone rules this record out.
  no_reward.train_reward.reset();
  EXPECT_FALSE(is_frontier_eligible(no_reward));
}

TEST(FrontierMembers, GoldenMembers) {
  const auto members = frontier_members(registry());
  // c_seed is dropped because c_a equals it on e1 and e2 and also covers e3; c_rej is not
  // eligible, so its rewards of 9 remove nobody. c_b stays because it wins e1 and loses e2. The
  // result is in id order, although c_b is registered before c_a.
  EXPECT_EQ(platform::record::write(members), parse(R"([
    {"candidate_id": "c_a", "parent_id": "c_seed", "source": "reflector:mutation",
     "train_reward": 0.5, "heldout_reward": 0.25},
    {"candidate_id": "c_b", "parent_id": "c_seed", "source": "reflector:mutation",
     "train_reward": 0.5, "heldout_reward": null}])"));
  EXPECT_EQ(frontier_member_ids(members), (std::set<std::string>{"c_a", "c_b"}));
  EXPECT_TRUE(frontier_members({}).empty());
}

TEST(FrontierMembers, DominanceEdges) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> x, y;
    std::vector<std::string> members;
  };
  const double tiny = 1e-17;
  // Each case lists the ids that survive. For duplicates, x ends with 1.0 on e1 and so beats 0.5.
  // For NaN, comparisons on e1 are false both ways, which leaves e2 to decide: 1.0 beats 0.5 and y
  // is dropped.
  const Case cases[] = {
      {"identical rewards", {{"e1", 0.5}}, {{"e1", 0.5}}, {"x", "y"}},
      {"within epsilon", {{"e1", 0.5}, {"e2", tiny}}, {{"e1", 0.5}, {"e2", 0.0}}, {"x", "y"}},
      {"more examples dominate", {{"e1", 0.5}, {"e2", 0.0}}, {{"e1", 0.5}}, {"x"}},
      {"missing an example never dominates", {{"e1", 1.0}}, {{"e1", 0.5}, {"e2", 0.0}}, {"x", "y"}},
      {"better and worse", {{"e1", 1.0}, {"e2", 0.0}}, {{"e1", 0.0}, {"e2", 1.0}}, {"x", "y"}},
      {"strictly better", {{"e1", 1.0}, {"e2", 1.0}}, {{"e1", 0.0}, {"e2", 1.0}}, {"x"}},
      {"last duplicate counts", {{"e1", 0.0}, {"e1", 1.0}}, {{"e1", 0.5}}, {"x"}},
      {"NaN is neither worse nor better", {{"e1", std::nan("")}, {"e2", 1.0}},
       {{"e1", 0.5}, {"e2", 0.5}}, {"x"}},
  };
  for (const Case& c : cases) {
    // Registry order must not matter, so "y" is registered first.
    std::vector<CandidateRecord> candidates = {trained("y", c.y), trained("x", c.x)};
    std::vector<std::string> ids;
    for (const auto& m : frontier_members(candidates)) ids.push_back(m.candidate_id);
    EXPECT_EQ(ids, c.members) << c.name;
  }
  // Records sharing an id never dominate each other.
  std::vector<CandidateRecord> same = {trained("x", {{"e1", 1.0}}), trained("x", {{"e1", 0.0}})};
  // With different ids the record with 1.0 would remove the one with 0.0; here both remain.
  EXPECT_EQ(frontier_members(same).size(), 2u);
}

TEST(ParetoCells, GoldenPerExampleFront) {
  auto front = candidate_pareto_front(registry(), {}, kSet);
  ASSERT_TRUE(front);
  EXPECT_EQ(front->frontier_type, "per_example");
  // c_b takes e1 with 1.0. On e2 c_seed and c_a both have 0.5 and the cell goes to c_a, which is
  // also alone among eligible records on e3. Neither the rejected 9s nor the minibatch 99 appear.
  EXPECT_EQ(Json(front->cells), parse(R"([
    {"frontier_key": "example:e1", "candidate_id": "c_b", "score": 1.0, "example_id": "e1", "objective_id": null},
    {"frontier_key": "example:e2", "candidate_id": "c_a", "score": 0.5, "example_id": "e2", "objective_id": null},
    {"frontier_key": "example:e3", "candidate_id": "c_a", "score": 0.5, "example_id": "e3", "objective_id": null}])"));
  // Candidates without a cell have no entry at all, rather than a count of zero.
  EXPECT_EQ(front->win_counts, (std::map<std::size_t, std::uint64_t>{{1, 1}, {2, 2}}));
}

TEST(ParetoCells, GoldenPerObjectiveFront) {
  // Spaces, capitals and the hyphen are normalised, as the type checked below shows.
  auto front = candidate_pareto_front(registry(), {}, with_type(" Per-Objective "));
  ASSERT_TRUE(front);
  EXPECT_EQ(front->frontier_type, "per_objective");
  // Cost is negated so that the highest score wins for either direction: -1.0 for c_b beats -2.0
  // and -3.0. For quality, c_a scores 0.5 from three frames of 0.5, so frames are not simply
  // summed.
  EXPECT_EQ(Json(front->cells), parse(R"([
    {"frontier_key": "objective:cost", "candidate_id": "c_b", "score": -1.0, "example_id": null, "objective_id": "cost"},
    {"frontier_key": "objective:quality", "candidate_id": "c_a", "score": 0.5, "example_id": null, "objective_id": "quality"}])"));
  EXPECT_EQ(front->win_counts, (std::map<std::size_t, std::uint64_t>{{1, 1}, {2, 1}}));
}

TEST(ParetoCells, GoldenPerExampleObjectiveFront) {
  auto front = candidate_pareto_front(registry(), {}, with_type("PER_EXAMPLE_OBJECTIVE"));
  ASSERT_TRUE(front);
  EXPECT_EQ(front->frontier_type, "per_example_objective");
  std::vector<std::string> labels, holders;
  // Keys and holders are compared for all six cells, and the full content for just one.
  for (const Json& cell : front->cells) {
    labels.push_back(cell["frontier_key"]);
    holders.push_back(cell["candidate_id"]);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "example_objective:e1|cost", "example_objective:e1|quality",
                        "example_objective:e2|cost", "example_objective:e2|quality",
                        "example_objective:e3|cost", "example_objective:e3|quality"}));
  // c_b has the lowest cost on e1 and e2 and the best quality on e1. No other eligible record
  // covers e3, so c_a holds its cost cell in spite of having the highest cost.
  EXPECT_EQ(holders, (std::vector<std::string>{"c_b", "c_b", "c_b", "c_a", "c_a", "c_a"}));
  EXPECT_EQ(front->cells[4], parse(R"({"frontier_key": "example_objective:e3|cost",
    "candidate_id": "c_a", "score": -3.0, "example_id": "e3", "objective_id": "cost"})"));
  EXPECT_EQ(front->win_counts, (std::map<std::size_t, std::uint64_t>{{1, 3}, {2, 3}}));
}

TEST(ParetoCells, FallBackToPerExampleWithoutObjectiveScores) {
  std::vector<CandidateRecord> candidates = registry();
  for (auto& c : candidates) {
    for (auto& f : c.sensor_frames) f.objective_scores.clear();  // cells now scored by reward
  }
  auto front = candidate_pareto_front(candidates, {}, with_type("per_objective"));
  ASSERT_TRUE(front);
  // The type still reports what was asked for even though the cells are per example; the
  // frontier_key shows which kind of cell was really made.
  EXPECT_EQ(front->frontier_type, "per_objective");
  EXPECT_EQ(front->cells.size(), 3u);
  EXPECT_EQ(front->cells[0]["frontier_key"], "example:e1");
}

TEST(ParetoCells, MinimisedSelectionTrainingFilterAndTies) {
  const auto minimised = objective_set({{"quality", "minimize"}});
  std::vector<CandidateRecord> candidates = {trained("z", {{"e1", 0.5}, {"e2", 0.25}}),
                                             trained("m", {{"e1", 0.5}, {"e2", 0.75}})};
  auto cells = pareto_example_cells(candidates, {"e1", "e2"}, minimised);
  ASSERT_TRUE(cells);
  ASSERT_EQ(cells->size(), 2u);
  EXPECT_EQ((*cells)[0].candidate_index, 1u);  // tie on e1 goes to "m", offered second
  EXPECT_EQ((*cells)[1].candidate_index, 0u);  // the lowest value holds e2
  // Scores of a minimised objective stay negated in the cell: 0.25 becomes -0.25, which beats
  // -0.75 from "m".
  EXPECT_EQ((*cells)[1].score, -0.25);
  // Restricting the examples removes the e1 cell altogether.
  cells = pareto_example_cells(candidates, {"e2"}, minimised);
  ASSERT_EQ(cells->size(), 1u);
  EXPECT_EQ((*cells)[0].example_id, "e2");
  // A direction that is not recognised makes the whole front an error that names the objective.
  EXPECT_EQ(error_of(candidate_pareto_front(candidates, {}, objective_set({{"quality", "?"}}))),
            "unknown objective direction \"?\"; expected maximize/higher_is_better or "
            "minimize/lower_is_better for objective \"quality\"");
}

TEST(ParetoCells, TrainFramesFollowScoresAndTakeTheFirstFrame) {
  CandidateRecord c = trained("c", {{"e1", 0.5}, {"e2", 1.0}});
  // Goes in front of the frames already there, so it is the first one for e2.
  c.sensor_frames.insert(c.sensor_frames.begin(), frame("e2", "seed_full_train", {}, 0.25));
  c.sensor_frames.push_back(frame("e3", "candidate_full_train", {}, 0.0));  // no score for e3
  auto frames = train_sensor_frames(c, {});
  ASSERT_EQ(frames.size(), 2u);
  // The result follows the order of the scores, e1 then e2, although an e2 frame comes first in
  // the record.
  EXPECT_EQ(frames[0]->example_id, "e1");
  // 0.25 comes from the inserted frame; the score for e2 is 1.0.
  EXPECT_EQ(frames[1]->reward, 0.25);
  EXPECT_EQ(train_sensor_frames(c, {"e1"}).size(), 1u);
}

TEST(FrontierMembers, TiesAndSharedIdsAgreeWithTestingEveryPair) {
  // Registries with few distinct rewards (many exact ties), missing examples and ids shared by
  // several records, against the definition: a record is out when another record with another
  // id is no worse on each of its examples (within the epsilon) and better on one or covers more.
  auto dominates = [](const CandidateRecord& o, const CandidateRecord& c) {
    // Assigning through the map lets the last of several scores for one example win, as the
    // duplicate case above expects.
    std::map<std::string, double> theirs, ours;
    for (const auto& s : o.train_scores) theirs[s.example_id] = s.reward;
    for (const auto& s : c.train_scores) ours[s.example_id] = s.reward;
    // A record without scores is never dominated, and one with fewer examples cannot cover all of
    // the other's.
    if (ours.empty() || theirs.size() < ours.size()) return false;
    bool better = false;
    for (const auto& [example, reward] : ours) {
      auto it = theirs.find(example);
      if (it == theirs.end() || it->second + kScoreEpsilon < reward) return false;
      if (it->second > reward + kScoreEpsilon) better = true;
    }
    // Equal on every example and equal in coverage is a tie, and both records stay.
    return better || theirs.size() > ours.size();
  };
  // The fixed seed gives the same registries on each run, so a failing round can be reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<CandidateRecord> candidates;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
      std::vector<std::pair<std::string, double>> rewards;
      for (const char* example : {"e1", "e2", "e3"})
        if (random() % 4 != 0) rewards.emplace_back(example, 0.5 * double(random() % 3));
      // Up to twelve records share five ids, which makes repeated ids common.
      candidates.push_back(trained("c" + std::to_string(random() % 5), rewards));
    }
    std::vector<std::string> expected;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (!is_frontier_eligible(candidates[c])) continue;
      bool out = false;
      // Records that are not eligible neither stay nor remove others, and the search ends at the
      // first one that dominates.
      for (std::size_t o = 0; o < candidates.size() && !out; ++o)
        out = o != c && is_frontier_eligible(candidates[o]) &&
              candidates[o].candidate_id != candidates[c].candidate_id &&
              dominates(candidates[o], candidates[c]);
      if (!out) expected.push_back(candidates[c].candidate_id);
    }
    // frontier_members returns its records in id order, so the expected ids are sorted to match;
    // records sharing an id are checked by how often it occurs.
    std::stable_sort(expected.begin(), expected.end());
    std::vector<std::string> ids;
    for (const auto& m : frontier_members(candidates)) ids.push_back(m.candidate_id);
    ASSERT_EQ(ids, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace tavro_gepa
