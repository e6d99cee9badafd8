/*
 * Checks how candidates are picked for the held-out stage and how the final winner is chosen from
 * the results. The list tests go from the anchors and their ties, through narrowing the list, to
 * cutting it down to what a rollout capacity can pay for. The final selection tests then compare
 * candidates through their sensor frames, held-out split first and train split second. Every
 * function under test works on positions in one candidate vector, so the expected values are
 * indices, not ids.
 */
#include "tavro_gepa/generation/heldout_selection.hpp"

#include <gtest/gtest.h>

#include "../gepa_scoring/scoring_fixtures.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::Json;
using scoring_test::frame;

// A score row is added only together with a reward, so passing nullopt gives a candidate with
// neither, which stands for one that was not trained.
CandidateRecord trained(std::string id, std::optional<double> train, std::string source = "reflector:x",
                        std::string status = "accepted") {
  CandidateRecord c;
  c.candidate_id = std::move(id);
  c.source = std::move(source);
  c.status = std::move(status);
  c.train_reward = train;
  if (train) c.train_scores = {{"e1", "t1", *train}};
  return c;
}

TEST(HeldoutList, AnchorsAndTies) {
  // Between 0.5 and 1 neighbouring doubles are 2^-53 apart, so gepa_tie sits one step below 0.8.
  // It still counts as a tie with the best, even with a rejected status, while 0.7 does not.
  std::vector<CandidateRecord> c = {
      trained("gepa_seed", 0.5, "seed"), trained("gepa_best", 0.8),
      trained("gepa_tie", 0.8 - 0x1p-53, "reflector:x", "rejected_full_train"),
      trained("gepa_low", 0.7, "reflector:x", "rejected_full_train"),
      trained("gepa_untrained", std::nullopt)};
  EXPECT_EQ(heldout_candidate_indices(c, 1), (std::vector<std::size_t>{0, 1, 2}));
  // With no best index only position 0, the seed, is left as an anchor.
  EXPECT_EQ(heldout_candidate_indices(c, std::nullopt), (std::vector<std::size_t>{0}));
  // A best candidate without train scores is still listed alone.
  std::vector<CandidateRecord> bare = {trained("gepa_a", std::nullopt)};
  EXPECT_EQ(heldout_candidate_indices(bare, 0), (std::vector<std::size_t>{0}));
  // Once a listed candidate has a held-out reward, the working list narrows to the scored ones. In
  // a list where none has one, such as {0, 1}, everything stays.
  c[2].heldout_reward = 0.4;
  EXPECT_EQ(heldout_working_list(c, {0, 1, 2}), (std::vector<std::size_t>{2}));
  EXPECT_EQ(heldout_working_list(c, {0, 1}), (std::vector<std::size_t>{0, 1}));
}

TEST(HeldoutBudget, Table) {
  std::vector<CandidateRecord> c = {trained("gepa_0", 0.1), trained("gepa_1", 0.9),
                                    trained("gepa_2", 0.5), trained("gepa_3", 0.7),
                                    trained("gepa_4", std::nullopt), trained("gepa_5", 0.7)};
  const std::vector<std::size_t> five{0, 1, 2, 3, 4};
  struct Case {
    std::vector<std::size_t> positions;
    std::optional<std::size_t> preferred;
    std::uint64_t capacity, per;
    std::vector<std::size_t> expected;
  };
  // The number that fits is capacity divided by cost per candidate, rounded down: 100 / 30 gives
  // 3. A cut list comes back in order of priority, not of position, so the preferred index 2
  // precedes 0, and 1 follows with its 0.9. When everything fits, the given order is kept.
  const Case cases[] = {
      {five, 2, 100, 30, {2, 0, 1}},          // fit 3: preferred, position 0, best train
      {five, 2, 50, 30, {}},                  // fit 1 below the minimum 2
      {five, 2, 150, 30, five},               // everything fits
      {five, std::nullopt, 40, 30, {0}},      // minimum 1
      {five, 0, 10, 30, {}},                  // one candidate costs more than the capacity
      {{1, 3, 5, 4}, std::nullopt, 60, 30, {1, 3}},  // equal rewards by id: gepa_3 before gepa_5
      {{4, 2}, std::nullopt, 30, 30, {2}},    // no train reward ranks last
      {{}, 1, 0, 30, {}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(budgeted_heldout_candidate_indices(c, k.positions, k.preferred, k.capacity, k.per),
              k.expected)
        << k.capacity << "/" << k.per;
  }
  // Position 0 and a different preferred candidate each need a place, which makes 2. Without
  // position 0 in the list one is enough, and an empty list needs none.
  EXPECT_EQ(minimum_terminal_heldout_candidate_count(five, 3), 2u);
  EXPECT_EQ(minimum_terminal_heldout_candidate_count(std::vector<std::size_t>{1, 3}, 3), 1u);
  EXPECT_EQ(minimum_terminal_heldout_candidate_count({}, 3), 0u);
}

class FinalSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.taskset.train_split = "train";
    config_.taskset.heldout_split = "test";
  }
  // The held-out frame must stay first and the train frame second, because a test below replaces
  // the train frame by its index. Task ids and splits match the rows and the taskset set up in
  // this fixture.
  CandidateRecord evaluated(std::string id, double heldout, double train) {
    CandidateRecord c = trained(std::move(id), train);
    c.heldout_reward = heldout;
    c.sensor_frames = {frame("h1", "heldout", {{"quality", heldout}}, heldout, "test"),
                       frame("t1", "candidate_full_train", {{"quality", train}}, train, "train")};
    return c;
  }
  platform::TavroOptimizerConfig config_ = platform::TavroOptimizerConfig::defaults();
  platform::ObjectiveSetRecord objectives_ = scoring_test::objective_set({{"quality"}});
  std::vector<Json> heldout_rows_ = {Json{{"task_id", "h1"}}};
  std::vector<Json> train_rows_ = {Json{{"task_id", "t1"}}};
};

TEST_F(FinalSelection, HeldoutFirstTrainBreaksTies) {
  std::vector<CandidateRecord> c = {evaluated("gepa_a", 0.6, 0.5), evaluated("gepa_b", 0.6, 0.9),
                                    evaluated("gepa_c", 0.4, 1.0)};
  const std::vector<std::size_t> all{0, 1, 2};
  auto chosen = select_heldout_best_candidate(config_, objectives_, c, all, std::nullopt,
                                              heldout_rows_, train_rows_);
  ASSERT_TRUE(chosen) << chosen.error().to_string();
  EXPECT_EQ(*chosen, 1u);  // tie with gepa_a on heldout, better on train; gepa_c worse on heldout

  // The incumbent stays unless a challenger is preferred to it.
  chosen = select_heldout_best_candidate(config_, objectives_, c, all, 1, heldout_rows_, train_rows_);
  EXPECT_EQ(*chosen, 1u);
  // Only the frame changes; train_reward of gepa_b stays 0.9. The full tie that follows therefore
  // shows that the train comparison reads the frames and not the stored reward.
  c[1].sensor_frames[1] = frame("t1", "candidate_full_train", {{"quality", 0.5}}, 0.5, "train");
  chosen = select_heldout_best_candidate(config_, objectives_, c, all, std::nullopt, heldout_rows_,
                                         train_rows_);
  EXPECT_EQ(*chosen, 0u);  // a full tie keeps the candidate met first

  // The held-out frames are still there, but without a held-out reward no candidate qualifies.
  // Even the incumbent 0 is not returned.
  c[0].heldout_reward.reset();
  c[1].heldout_reward.reset();
  c[2].heldout_reward.reset();
  chosen = select_heldout_best_candidate(config_, objectives_, c, all, 0, heldout_rows_, train_rows_);
  EXPECT_EQ(*chosen, std::nullopt);

  // Index 7 lies beyond the three candidates. The call fails as a whole instead of skipping it,
  // although index 0 has its reward back and could have been chosen.
  const std::vector<std::size_t> outside{0, 7};
  c[0].heldout_reward = 0.6;
  auto failed = select_heldout_best_candidate(config_, objectives_, c, outside, std::nullopt,
                                              heldout_rows_, train_rows_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().get_if<platform::OptimizerError::Invariant>()->text,
            "heldout candidate index 7 is outside candidate registry");
}

}  // namespace
}  // namespace tavro_gepa
