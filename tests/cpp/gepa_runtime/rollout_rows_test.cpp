/*
 * Checks how rollout rows are drawn, cut into chunks and matched to their outcomes, using rows
 * built in memory. The sampling tests pin exact draws, because a step has to give the same rows
 * each time it is repeated. The stage test then sends the same draw through the config and the
 * step resources. The later tests cover what follows a draw: which rows still lack a score or a
 * failure, and when an evaluation counts as complete.
 */
#include "tavro_gepa/runtime/rollout_rows.hpp"

#include <gtest/gtest.h>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;

std::vector<Json> pool_of(std::initializer_list<const char*> ids) {
  std::vector<Json> rows;
  for (const char* id : ids) rows.push_back(Json{{"task_id", id}});
  return rows;
}

// The digit in each id equals the row's index, so an expected draw such as r8, r9, r0 reads
// directly as positions 8 and 9 and a wrap to 0.
std::vector<Json> ten_rows() {
  return pool_of({"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"});
}

std::vector<std::string> ids_of(const std::vector<Json>& rows) {
  std::vector<std::string> ids;
  for (const Json& row : rows) ids.push_back(row.value("task_id", std::string("?")));
  return ids;
}

std::string hex_of(const RowShuffleKey& key) { return hex_lower(key); }

// Leaving out the width keeps it unset, which differs from passing 0: unset makes the epoch width
// equal the draw size, while 0 is raised to 1.
GepaBatchSamplerConfig sampler(std::string name, std::optional<std::uint64_t> width = {},
                               std::optional<std::string> field = {}) {
  return {.name = std::move(name), .epoch_width = width, .field = std::move(field)};
}

// Digests computed independently from the documented byte layout.
TEST(RolloutRowsTest, ShuffleKeysFollowTheByteLayout) {
  EXPECT_EQ(hex_of(deterministic_row_shuffle_key(Json{{"task_id", "t1"}}, 0, 1, 2,
                                                 kSamplerSeededShuffle)),
            "49bb6083c71b033fdd6ce157c22f5eecaf0c3c62e63900a310d8abdb3c5e7c50");
  // No identity: keyed by the position; the generation's bytes are little-endian.
  EXPECT_EQ(hex_of(deterministic_row_shuffle_key(Json{{"task_id", "  "}}, 3, 0x0102030405060708,
                                                 5, kSamplerEpochShuffled)),
            "9bfb8998427fab2c3326e5c5fd25c5d8c9eefdb9730baae3714418709fea35c8");
  // A row that isn't an object and a row with a blank task_id get the same key, since both fall
  // back to position 3 and their content doesn't enter the hash.
  EXPECT_EQ(deterministic_row_shuffle_key(Json("text"), 3, 0x0102030405060708, 5,
                                          kSamplerEpochShuffled),
            deterministic_row_shuffle_key(Json{{"task_id", "  "}}, 3, 0x0102030405060708, 5,
                                          kSamplerEpochShuffled));
}

TEST(RolloutRowsTest, SamplerNamesResolve) {
  // Names match after trimming, lowercasing and turning hyphens into underscores, so "
  // Epoch-Shuffled " becomes epoch_shuffled. Unknown and empty names don't fail; they select the
  // seeded shuffle.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"seeded_shuffle", kSamplerSeededShuffle},  {" Epoch-Shuffled ", kSamplerEpochShuffled},
      {"ordered_epoch", kSamplerOrderedEpoch},    {"sequential-epoch", kSamplerOrderedEpoch},
      {"STRATIFIED", kSamplerStratified},         {"stratified-by-field", kSamplerStratified},
      {"something_else", kSamplerSeededShuffle},  {"", kSamplerSeededShuffle}};
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(canonical_batch_sampler_name(name), expected) << name;
  }
}

struct DrawCase {
  std::string label;
  GepaBatchSamplerConfig sampler;
  // For ordered_epoch the step is generation * per + proposal, and the draw starts at step * width
  // modulo the pool size. With generation 1, proposal 2, per 3 and size 4 the step is 5, the start
  // is 20, and 20 mod 10 gives r0.
  std::uint64_t size, generation, proposal, per;
  std::vector<std::string> expected;
};

TEST(RolloutRowsTest, MinibatchDrawsForFixedSteps) {
  // The width isn't cut down to the pool: width 25 at step 1 starts at 25 mod 10, so at r5. Size 0
  // is raised to 1 and yields the first row of the "seeded g1 p0" draw. At generation 0, proposal
  // 0, stratified and seeded pick the same four rows in opposite order, so order matters along
  // with membership. A size of ten or more returns the pool as it stands.
  const std::vector<DrawCase> cases = {
      {"seeded g1 p0", sampler("seeded_shuffle"), 4, 1, 0, 1, {"r5", "r2", "r7", "r8"}},
      {"seeded g1 p1", sampler("seeded_shuffle"), 4, 1, 1, 1, {"r1", "r6", "r0", "r2"}},
      {"seeded g2 p0", sampler("seeded_shuffle"), 4, 2, 0, 1, {"r7", "r9", "r3", "r4"}},
      {"ordered g1 p2", sampler("ordered_epoch"), 4, 1, 2, 3, {"r0", "r1", "r2", "r3"}},
      {"ordered g0 p2 wraps", sampler("ordered_epoch"), 4, 0, 2, 3, {"r8", "r9", "r0", "r1"}},
      {"sequential alias", sampler("sequential_epoch"), 4, 0, 2, 3, {"r8", "r9", "r0", "r1"}},
      {"ordered width 0 is 1", sampler("ordered_epoch", 0), 3, 0, 2, 3, {"r2", "r3", "r4"}},
      {"ordered width above pool", sampler("ordered_epoch", 25), 3, 0, 1, 1, {"r5", "r6", "r7"}},
      {"epoch shuffled g0 p2", sampler("epoch_shuffled"), 4, 0, 2, 3, {"r7", "r9", "r2", "r5"}},
      {"epoch shuffled width 3", sampler("epoch_shuffled", 3), 4, 1, 0, 3, {"r0", "r1", "r9", "r4"}},
      {"stratified without field", sampler("stratified"), 4, 0, 0, 1, {"r6", "r9", "r0", "r1"}},
      {"seeded same step", sampler("seeded_shuffle"), 4, 0, 0, 1, {"r1", "r0", "r9", "r6"}},
      {"size 0 draws one", sampler("seeded_shuffle"), 0, 1, 0, 1, {"r5"}},
      {"size at pool keeps order", sampler("stratified"), 10, 7, 3, 1,
       {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"}},
      {"size above pool keeps order", sampler("epoch_shuffled"), 99, 7, 3, 1,
       {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"}},
  };
  const auto pool = ten_rows();
  for (const DrawCase& c : cases) {
    auto drawn = minibatch_rows(pool, c.sampler, c.size, c.generation, c.proposal, c.per);
    EXPECT_EQ(ids_of(drawn), c.expected) << c.label;
    // The same step draws the same rows every time.
    EXPECT_EQ(minibatch_rows(pool, c.sampler, c.size, c.generation, c.proposal, c.per), drawn)
        << c.label;
  }
  // An empty pool yields an empty draw, not the minimum of one row. Start positions are taken
  // modulo the pool size, so zero rows must be handled before that.
  EXPECT_TRUE(minibatch_rows({}, sampler("stratified"), 4, 0, 0, 1).empty());
}

TEST(RolloutRowsTest, SaturatingEpochStepsStayInsideThePool) {
  const auto pool = ten_rows();
  // Plain wraparound would turn max * max + max into 0 and start the draw at r0. With saturation
  // it starts at r5, and three rows end at r7, before the end of the pool.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // step and step x width both saturate at the maximum, whose remainder mod 10 is 5.
  auto drawn = minibatch_rows(pool, sampler("ordered_epoch"), 3, max, max, max);
  EXPECT_EQ(ids_of(drawn), (std::vector<std::string>{"r5", "r6", "r7"}));
}

TEST(RolloutRowsTest, StratifiedTakesRowsRoundRobinByLabel) {
  std::vector<Json> pool;
  for (const char* id : {"e0", "e1", "e2", "e3", "e4"}) {
    pool.push_back(Json{{"task_id", id}, {"metadata", {{"difficulty", "easy"}}}});
  }
  pool.push_back(Json{{"task_id", "h0"}, {"metadata", {{"difficulty", " hard "}}}});
  // No field is given, so the rows are grouped by metadata.difficulty. The strata take turns, e3
  // then h0, and once the single hard row is used up the remaining places go to easy rows.
  auto drawn = minibatch_rows(pool, sampler("stratified"), 4, 0, 0, 1);
  EXPECT_EQ(ids_of(drawn), (std::vector<std::string>{"e3", "h0", "e2", "e0"}));

  // A custom field path; the number 2 and the string "2" share a stratum, so with a second
  // stratum "x" every draw of two holds one of each.
  std::vector<Json> mixed = {Json{{"task_id", "a"}, {"k", {{"level", 2}}}},
                             Json{{"task_id", "b"}, {"k", {{"level", "2"}}}},
                             Json{{"task_id", "c"}, {"k", {{"level", "x"}}}}};
  // The path " .k..level " works as k.level, with blanks and empty parts ignored. Row c comes
  // second for each proposal, so the strata are visited in a fixed order.
  for (std::uint64_t proposal = 0; proposal < 6; ++proposal) {
    auto two = ids_of(minibatch_rows(mixed, sampler("stratified", {}, " .k..level "), 2, 0,
                                     proposal, 1));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1], "c") << proposal;
  }
}

TEST(RolloutRowsTest, RowsForStages) {
  auto config = TavroOptimizerConfig::defaults();
  config.gepa.minibatch_size = 3;
  auto client = ContainerClient::for_url("http://127.0.0.1:1");
  ASSERT_TRUE(client);
  GepaStepResources resources{.container_client = std::move(*client),
                              .prompt_program = {},
                              .objective_set = {},
                              .train_rows = pool_of({"t0", "t1"}),
                              .minibatch_rows = ten_rows(),
                              .reflection_rows = {},
                              .heldout_rows = pool_of({"h0"}),
                              .rollout_task_id = "task"};
  EXPECT_EQ(rows_for_rollout_stage(config, resources, "seed_full_train", 0, 0),
            resources.train_rows);
  EXPECT_EQ(rows_for_rollout_stage(config, resources, "candidate_full_train", 4, 1),
            resources.train_rows);
  EXPECT_EQ(rows_for_rollout_stage(config, resources, "heldout", 0, 0), resources.heldout_rows);
  auto minibatch = rows_for_rollout_stage(config, resources, "candidate_minibatch", 2, 0);
  // These are the first three rows of the "seeded g2 p0" draw above: the size comes from the
  // config, the generation and proposal from the call.
  EXPECT_EQ(ids_of(minibatch), (std::vector<std::string>{"r7", "r9", "r3"}));
  EXPECT_EQ(rows_for_rollout_stage(config, resources, "parent_minibatch_reference", 2, 0),
            minibatch);
  // Stage names are case-sensitive, and an unknown one gives no rows instead of an error.
  EXPECT_TRUE(rows_for_rollout_stage(config, resources, "Heldout", 0, 0).empty());

  // The view: the resources' own rows, or the draw it was handed.
  std::vector<Json> drawn;
  EXPECT_EQ(rollout_stage_rows(config, resources, "candidate_full_train", 4, 1, drawn).data(),
            resources.train_rows.data());
  EXPECT_EQ(rollout_stage_rows(config, resources, "heldout", 0, 0, drawn).data(),
            resources.heldout_rows.data());
  // The returned view points into drawn, so drawn must outlive it and stay unchanged while the
  // view is in use.
  const auto view = rollout_stage_rows(config, resources, "candidate_minibatch", 2, 0, drawn);
  EXPECT_EQ(view.data(), drawn.data());
  EXPECT_EQ(std::vector<Json>(view.begin(), view.end()), minibatch);
}

TEST(RolloutRowsTest, ChunkSizes) {
  std::vector<Json> rows(600, Json{{"task_id", "x"}});
  auto config = TavroOptimizerConfig::defaults();
  config.gepa.rollout_chunk_size = 500;
  EXPECT_EQ(rollout_rows_for_chunk(config, rows).size(), 500u);
  EXPECT_EQ(rollout_rows_for_chunk(config, std::span(rows).first(20)).size(), 20u);
  config.gepa.rollout_chunk_size = 0;  // unset
  config.gepa.pipeline.adaptive_rollout_concurrency.enabled = false;
  // With no explicit size and adaptive concurrency off, the worker count decides: 300 is cut to
  // 128, and 0 is raised to 1. The explicit 500 above isn't subject to that cap.
  config.gepa.pipeline.workers.rollout = 300;
  EXPECT_EQ(rollout_rows_for_chunk(config, rows).size(), 128u);
  config.gepa.pipeline.workers.rollout = 0;
  EXPECT_EQ(rollout_chunk_size(config), 1u);
  config.gepa.pipeline.adaptive_rollout_concurrency.enabled = true;
  config.gepa.pipeline.adaptive_rollout_concurrency.initial = 50;
  EXPECT_EQ(rollout_chunk_size(config), 50u);
  EXPECT_EQ(rollout_rows_for_chunk(config, rows).data(), rows.data());  // a view, no copy
}

RolloutScore score(std::string id) { return {.example_id = id, .task_id = id, .reward = 1.0}; }
FailedRolloutAttempt failure(std::string id) {
  FailedRolloutAttempt attempt;
  attempt.example_id = std::move(id);
  return attempt;
}

TEST(RolloutRowsTest, CompletionQueries) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  EXPECT_EQ(next_unscored_row_index(ids, {}, {}), 0u);
  const std::vector<RolloutScore> scores = {score("a"), score("a"), score("c")};
  const std::vector<FailedRolloutAttempt> failures = {failure("c"), failure("b")};
  // The result is the first gap, not a count of finished rows: "c" is scored already, but "b" at
  // index 1 comes first.
  EXPECT_EQ(next_unscored_row_index(ids, scores, {}), 1u);
  // An index equal to the number of ids means that no row is left, since a failure closes a row
  // just as a score does.
  EXPECT_EQ(next_unscored_row_index(ids, scores, failures), 3u);
  EXPECT_EQ(next_unscored_row_index({}, {}, {}), 0u);
  EXPECT_EQ(completed_example_count(scores, failures), 3u);  // "c" has both, counted once
  EXPECT_EQ(completed_score_example_count(scores), 2u);
  EXPECT_TRUE(rollout_scores_contain_example(scores, "c"));
  EXPECT_FALSE(rollout_scores_contain_example(scores, "b"));

  auto rows = pool_of({"a", "b", "c"});
  auto unscored = unscored_rollout_rows(rows, scores, {});
  ASSERT_TRUE(unscored);
  EXPECT_EQ(ids_of(*unscored), (std::vector<std::string>{"b"}));
  auto index = rollout_row_index_by_example_id(rows, "heldout", "c");
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, 2u);
}

TEST(RolloutRowsTest, RowsWithoutIdentityOrOutsideTheEvaluationFail) {
  auto missing = rollout_row_index_by_example_id(pool_of({"a"}), "heldout", "zz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<OptimizerError::Invariant>());
  EXPECT_EQ(missing.error().to_string(),
            "optimizer invariant violated: rollout outcome example_id zz is not part of active "
            "heldout rows");
  // One usable row, one object without a task_id and one value that isn't an object. The first row
  // without an identity ends the call, so the object error is reached below only by starting the
  // span at the third row.
  const std::vector<Json> bad = {Json{{"task_id", "a"}}, Json{{"name", "b"}}, Json("c")};
  auto unscored = unscored_rollout_rows(bad, {}, {});
  ASSERT_FALSE(unscored);
  EXPECT_EQ(unscored.error().to_string(), "container error: task must include stable task_id");
  auto index = rollout_row_index_by_example_id(std::span(bad).subspan(2), "heldout", "c");
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().to_string(), "container error: task must be an object");
}

TEST(RolloutRowsTest, ActiveEvaluationProgress) {
  GepaActiveEvaluation single;
  single.candidate_id = "gepa_1";
  single.row_ids = {"a", "b"};
  // The count goes by distinct example ids and doesn't look them up in row_ids: three ids against
  // two rows give 2.
  single.scores = {score("a"), score("zz"), score("yy")};
  EXPECT_EQ(active_rollout_completed_rows(single), 2u);  // capped at its rows
  EXPECT_TRUE(active_rollout_evaluation_complete(single));
  EXPECT_EQ(candidate_ids_for_active(single), (std::vector<std::string>{"gepa_1"}));
  single.scores = {score("a")};
  EXPECT_FALSE(active_rollout_evaluation_complete(single));
  single.failed_attempts = {failure("b")};
  EXPECT_TRUE(active_rollout_evaluation_complete(single));

  // Zero completed out of zero rows doesn't count as complete, so an evaluation that has no rows
  // yet isn't taken for a finished one.
  GepaActiveEvaluation none;
  EXPECT_FALSE(active_rollout_evaluation_complete(none));
  EXPECT_TRUE(candidate_ids_for_active(none).empty());

  GepaActiveEvaluation group;
  GepaActiveCandidateEvaluation done;
  done.candidate_id = "m1";
  done.row_ids = {"a"};
  done.scores = {score("a")};
  GepaActiveCandidateEvaluation empty;
  empty.candidate_id = "m2";
  group.candidate_evaluations = {done, empty};
  EXPECT_EQ(active_rollout_completed_rows(group), 1u);
  EXPECT_FALSE(active_rollout_evaluation_complete(group));  // a member without rows
  EXPECT_EQ(candidate_ids_for_active(group), (std::vector<std::string>{"m1", "m2"}));
  // Each member needs rows and an outcome for each of them. Once m2 has row "b" and a failure for
  // it, the whole group is complete.
  group.candidate_evaluations.mutable_at(1).row_ids = {"b"};
  group.candidate_evaluations.mutable_at(1).failed_attempts = {failure("b")};
  EXPECT_TRUE(active_rollout_evaluation_complete(group));
}

}  // namespace
}  // namespace tavro_gepa
