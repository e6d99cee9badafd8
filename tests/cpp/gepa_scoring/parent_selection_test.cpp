/*
 * Checks how a proposer parent is picked from a candidate registry. One small registry, in which
 * c_a holds two frontier cells and c_b one, is shared by the draw, selector and metadata tests.
 * The draw tests pin the exact bytes hashed for a choice, the selector tests run named strategies
 * through the public entry point, and the last test covers the best-candidate ranking that
 * compares score vectors. Expected parents depend on the run id, generation, candidate ids and
 * registry order, so changing a fixture value can move several draws.
 */
#include "tavro_gepa/scoring/parent_selection.hpp"

#include <gtest/gtest.h>

#include "scoring_fixtures.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace scoring_test;
using platform::test_support::parse;

// Seed (index 0), B (1, holds e1), A (2, holds e2 and e3) and a rejected candidate (3).
std::vector<CandidateRecord> registry() {
  // On e2 the seed and c_a tie at 0.5, and the tests expect c_a to hold that cell. With e3 that
  // makes two wins for c_a against one for c_b.
  std::vector<CandidateRecord> out = {
      trained("c_seed", {{"e1", 0.5}, {"e2", 0.5}}),
      trained("c_b", {{"e1", 1.0}, {"e2", 0.0}}, "reflector:mutation"),
      trained("c_a", {{"e1", 0.5}, {"e2", 0.5}, {"e3", 0.5}}, "reflector:mutation"),
      trained("c_rej", {{"e1", 9.0}}, "reflector:mutation")};
  // Without this status the 9.0 would beat c_b's 1.0 on e1 and change the frontier. The uniform
  // pool leaves this candidate out too.
  out[3].status = "rejected_minibatch";
  return out;
}

// An epsilon or k left out stays unset, which the selection metadata reports as null.
GepaCandidateSelectorConfig selector(std::string name, std::optional<double> epsilon = {},
                                     std::optional<std::uint64_t> k = {}) {
  GepaCandidateSelectorConfig config;
  config.name = std::move(name);
  config.epsilon = epsilon;
  config.k = k;
  return config;
}

// The first 8 digest bytes, little-endian, of a literal input.
std::uint64_t digest_prefix(std::string_view input) {
  const std::string hex = platform::sha256_text(input);
  std::uint64_t value = 0;
  // Going from byte 7 down to byte 0 leaves the first digest byte lowest, so a digest starting 01
  // 00 00 00 00 00 00 00 gives 1.
  for (int i = 7; i >= 0; --i) value = (value << 8) | std::stoul(hex.substr(2 * i, 2), nullptr, 16);
  return value;
}

using namespace std::string_view_literals;

TEST(ParentDraws, DigestInputsByteForByte) {
  const auto candidates = registry();
  // The sv suffix keeps the literal's full length; read as a C string it would end at the first
  // zero byte. The generation and each weight are eight little-endian bytes, and entries follow
  // pool order.
  const auto weighted_input =
      "run_fixed:parent:\x07\0\0\0\0\0\0\0c_a=\x02\0\0\0\0\0\0\0;c_b=\x01\0\0\0\0\0\0\0;"sv;
  EXPECT_EQ(digest_prefix(weighted_input), 0x43f2be2ac3ec8f53u);  // 1 modulo 3: c_a
  const std::vector<SelectionPoolEntry> weighted = {{2, 2}, {1, 1}};
  // Draw 1 of a total weight of 3 falls in the first entry's slots 0 and 1, giving index 2. The
  // fallback 99 is no real index, so an unwanted fallback would show.
  EXPECT_EQ(select_weighted_parent("run_fixed", 7, candidates, weighted, 99), 2u);

  const auto uniform_input =
      "run_fixed:parent:\x08\0\0\0\0\0\0\0c_seed=\x01\0\0\0\0\0\0\0;c_b=\x01\0\0\0\0\0\0\0;"
      "c_a=\x01\0\0\0\0\0\0\0;"sv;
  EXPECT_EQ(digest_prefix(uniform_input), 0x9e9de623d2e3cb26u);  // 1 modulo 3: c_b
  const std::vector<SelectionPoolEntry> all = {{0, 1}, {1, 1}, {2, 1}};
  // With weights of 1 each, draw 1 passes c_seed's slot 0 and lands on c_b.
  EXPECT_EQ(select_weighted_parent("run_fixed", 8, candidates, all, 99), 1u);

  // The selector fraction hashes the ids of the whole registry, the rejected one included, and
  // carries no weights.
  const auto fraction_input =
      "run_fixed:selector:epsilon_greedy:\x07\0\0\0\0\0\0\0c_seed;c_b;c_a;c_rej;"sv;
  EXPECT_EQ(digest_prefix(fraction_input), 0x90db532af757fd9fu);
  // Multiplying by 2 to the power -64 scales the 64-bit prefix to a fraction, here about 0.566.
  EXPECT_DOUBLE_EQ(deterministic_selector_fraction("run_fixed", 7, candidates, "epsilon_greedy"),
                   0x90db532af757fd9fu * 0x1p-64);

  // An empty pool, or one whose weights sum to 0, leaves nothing to draw from, so the fallback
  // index comes back.
  EXPECT_EQ(select_weighted_parent("run_fixed", 7, candidates, {}, 3), 3u);
  const std::vector<SelectionPoolEntry> weightless = {{1, 0}};
  EXPECT_EQ(select_weighted_parent("run_fixed", 7, candidates, weightless, 3), 3u);
}

TEST(ParentSelection, FixedDrawPerSelector) {
  struct Case {
    GepaCandidateSelectorConfig config;
    std::uint64_t generation;
    std::string parent;
    std::string reason;
  };
  // Names are matched after trimming, lowercasing and turning hyphens into underscores, and an
  // unknown name acts as pareto_weighted. An unset k means 3. The epsilon_greedy rows bracket the
  // default epsilon: 0.021 explores and 0.566 exploits, while epsilon 0.0 exploits even at 0.021.
  const Case cases[] = {
      {selector("pareto_weighted"), 7, "c_a", "pareto_weighted_frontier"},
      {selector(" Pareto "), 7, "c_a", "pareto_weighted_frontier"},
      {selector("random"), 7, "c_seed", "uniform_all_candidates"},
      {selector("Current-Best"), 7, "c_a", "current_best"},
      {selector("top_k_pareto"), 7, "c_a", "top_3_pareto"},
      {selector("top_k_pareto", {}, 1), 7, "c_a", "top_1_pareto"},
      {selector("uniform_pareto"), 7, "c_a", "uniform_pareto"},
      {selector("epsilon_greedy"), 7, "c_a", "epsilon_exploit"},   // fraction 0.566
      {selector("epsilon_greedy"), 8, "c_b", "epsilon_explore"},   // fraction 0.021
      {selector("epsilon_greedy", 0.0), 8, "c_a", "epsilon_exploit"},
      {selector("nonsense"), 7, "c_a", "pareto_weighted_frontier"},
  };
  const auto candidates = registry();
  const auto train = rows({"e1", "e2", "e3"});
  for (const Case& c : cases) {
    for (int run = 0; run < 2; ++run) {  // the same inputs choose the same parent every time
      // The last argument offers the seed, index 0, as current best, yet the current_best row
      // expects c_a, so that argument alone does not decide the parent.
      auto chosen = select_proposer_parent_candidate(candidates, train, objective_set({{"quality"}}),
                                                     c.config, c.generation, "run_fixed", 0);
      ASSERT_TRUE(chosen) << chosen.error().to_string();
      EXPECT_EQ(candidates[chosen->candidate_index].candidate_id, c.parent) << c.config.name;
      EXPECT_EQ(chosen->metadata["reason"], c.reason) << c.config.name;
      EXPECT_EQ(chosen->metadata["candidate_id"], c.parent);
    }
  }
}

TEST(ParentSelection, PoolMetadata) {
  const auto candidates = registry();
  const auto train = rows({"e1", "e2", "e3"});
  const auto set = objective_set({{"quality"}});
  auto weighted = select_proposer_parent_candidate(candidates, train, set, selector("pareto"), 7,
                                                   "run_fixed", std::nullopt);
  ASSERT_TRUE(weighted);
  Json metadata = weighted->metadata;
  EXPECT_EQ(metadata["cells"].size(), 3u);
  // The cells are counted, one per train row, and then removed so that the remaining metadata can
  // be compared as a whole.
  metadata.erase("cells");
  // The weight is raw over total, 2 / 3. The configured_name keeps the spelling given, while name
  // holds the strategy it resolved to.
  EXPECT_EQ(metadata, parse(R"({
    "strategy": "pareto_weighted", "reason": "pareto_weighted_frontier",
    "selector": {"name": "pareto_weighted", "configured_name": "pareto", "epsilon": null, "k": null},
    "frontier_type": "per_example", "candidate_id": "c_a", "win_count": 2,
    "weight": 0.6666666666666666, "raw_weight": 2, "total_weight": 3, "frontier_size": 2,
    "frontier": [{"candidate_id": "c_a", "win_count": 2, "selection_weight": 2},
                 {"candidate_id": "c_b", "win_count": 1, "selection_weight": 1}]})"));

  auto best = select_proposer_parent_candidate(candidates, train, set, selector("current_best"), 7,
                                               "run_fixed", std::nullopt);
  ASSERT_TRUE(best);
  // This strategy puts the total weight on the chosen parent, so c_b stays listed on the frontier
  // with weight 0.
  EXPECT_EQ(best->metadata["raw_weight"], best->metadata["total_weight"]);
  EXPECT_EQ(best->metadata["weight"], 1.0);
  EXPECT_EQ(best->metadata["frontier"][1]["selection_weight"], 0);
}

TEST(ParentSelection, FallbacksAndRefusals) {
  const auto set = objective_set({{"quality"}});
  EXPECT_EQ(error_of(select_proposer_parent_candidate({}, {}, set, selector("random"), 0, "r", {})),
            "GEPA has no candidate to select as proposer parent");

  std::vector<CandidateRecord> unevaluated = {candidate("c0", "seed", "registered"),
                                              candidate("c1", "reflector:x", "registered")};
  auto fallback = select_proposer_parent_candidate(unevaluated, {}, set, selector("top_k_pareto"),
                                                   0, "r", 1);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->candidate_index, 0u);  // an ineligible current best is ignored
  EXPECT_EQ(fallback->metadata, parse(R"({"strategy": "top_k_pareto",
    "selector": {"name": "top_k_pareto", "configured_name": "top_k_pareto", "epsilon": null, "k": null},
    "reason": "fallback_no_train_frontier_cells", "frontier_type": "per_example",
    "candidate_id": "c0", "win_count": 0, "weight": 1.0})"));
  // The random strategy needs no frontier cells, so it keeps its own reason here instead of the
  // fallback's.
  auto random = select_proposer_parent_candidate(unevaluated, {}, set, selector("random"), 0, "r", {});
  ASSERT_TRUE(random);
  EXPECT_EQ(random->candidate_index, 0u);
  EXPECT_EQ(random->metadata["reason"], "uniform_all_candidates");

  // The only evaluated candidate is chosen under every selector.
  std::vector<CandidateRecord> seed_only = {trained("c_seed", {{"e1", 1.0}})};
  for (const char* name : {"pareto_weighted", "random", "current_best", "top_k_pareto",
                           "uniform_pareto", "epsilon_greedy"}) {
    auto chosen = select_proposer_parent_candidate(seed_only, rows({"e1"}), set, selector(name, 1.0),
                                                   3, "r", {});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->candidate_index, 0u) << name;
  }
  // A malformed train row is refused even under random, whose draw does not use the frontier.
  const std::vector<Json> bad_rows = {Json(5)};
  EXPECT_EQ(error_of(select_proposer_parent_candidate(seed_only, bad_rows, set,
                                                      selector("random"), 0, "r", {})),
            "not an invariant error: container error: task must be an object");
}

TEST(BestTrainCandidate, ComparesScoreVectorsAndTiesGoToTheLater) {
  const auto set = objective_set({{"quality"}});
  const auto train = rows({"e1", "e2"});
  std::vector<CandidateRecord> candidates = {trained("c0", {{"e1", 0.5}, {"e2", 0.5}}),
                                             trained("c1", {{"e1", 1.0}, {"e2", 0.5}}),
                                             trained("c2", {{"e1", 0.0}, {"e2", 0.5}}),
                                             trained("c3", {{"e1", 1.0}, {"e2", 0.5}})};
  auto best = select_best_train_candidate(candidates, set, "train", train);
  ASSERT_TRUE(best);
  EXPECT_EQ(*best, 3u);  // c3 ties c1 and comes later
  // An empty registry is a success holding no index, not an error.
  EXPECT_EQ(*select_best_train_candidate({}, set, "train", train), std::nullopt);

  // A given-up row of the best candidate compares on the remaining row instead of failing.
  candidates[3].sensor_frames.erase(candidates[3].sensor_frames.begin());
  best = select_best_train_candidate(candidates, set, "train", train);
  ASSERT_TRUE(best) << best.error().to_string();
  EXPECT_EQ(*best, 3u);  // on e2 alone c3 ties c1
}

}  // namespace
}  // namespace tavro_gepa
