// Parking an evaluation in its candidate partial, the lane work made from it, the early
// release of finished group members and the lane queries.
#include <gtest/gtest.h>

#include "tavro_gepa/pipeline/candidate_partials.hpp"
#include "tavro_gepa/pipeline/lane_queries.hpp"
#include "tavro_gepa/pipeline/speculative_release.hpp"

namespace tavro_gepa {
namespace {

RolloutScore score(const std::string& example) {
  RolloutScore s;
  s.example_id = example;
  s.reward = 1.0;
  return s;
}

// A member with `planned` rows of which the first `done` are scored.
GepaActiveCandidateEvaluation member(const std::string& id, int planned, int done) {
  // Scores cover a prefix of the rows: member("b", 10, 6) plans row-0 to row-9 and scores row-0 to
  // row-5. Each score has reward 1.0, so the rollout count and the reward sum both equal `done`.
  // Keep `done` at or below `planned`, or scores will name rows that were not planned.
  GepaActiveCandidateEvaluation m;
  m.candidate_id = id;
  for (int i = 0; i < planned; ++i) m.row_ids.push_back("row-" + std::to_string(i));
  for (int i = 0; i < done; ++i) m.scores.push_back(score("row-" + std::to_string(i)));
  m.rollout_count = static_cast<std::uint64_t>(done);
  m.reward_sum = done;
  return m;
}

GepaActiveEvaluation group(std::vector<GepaActiveCandidateEvaluation> members) {
  GepaActiveEvaluation evaluation;
  evaluation.stage = "candidate_minibatch";
  evaluation.generation = 4;
  // Members reuse the same row names, so the group list prefixes each row with its candidate, as
  // in "a:row-0". This loop has to run before the members are moved into the evaluation below.
  for (const auto& m : members)
    for (const auto& row : m.row_ids) evaluation.row_ids.push_back(m.candidate_id + ":" + row);
  evaluation.candidate_evaluations = std::move(members);
  return evaluation;
}

TEST(CandidatePartials, UpsertKeepsChunksAndMergesMetadata) {
  GepaRunState state;
  GepaActiveEvaluation evaluation = group({member("a", 2, 0)});
  state.active_evaluation = evaluation;
  // The key comes from the stage and the generation padded to three digits, so generation 4 ends
  // in "004".
  const std::string id = async_partial_key(evaluation);
  EXPECT_EQ(id, "async:candidate_minibatch:generation_004");
  ASSERT_TRUE(upsert_async_partial_from_active(state, id, "rollout", 3));
  auto& partial = state.cursor.pipeline_state.candidate_partials.at(id);
  // The flag and the chunk are written straight into the partial and are absent from the
  // evaluation. They can only survive the second upsert if it updates the existing entry instead
  // of replacing it.
  partial.metadata["speculative_tail"] = true;
  partial.rollout_chunks["c1"].chunk_id = "c1";
  // Zero is a real proposal index, so it has to reach the metadata and not be treated as unset.
  state.active_evaluation->proposal_index = 0;
  ASSERT_TRUE(upsert_async_partial_from_active(state, id, "evaluate", 5));
  const auto& again = state.cursor.pipeline_state.candidate_partials.at(id);
  // The lane and the pool version take the values of the latest call, while chunks are kept and
  // metadata keys are merged.
  EXPECT_EQ(again.lane, "evaluate");
  EXPECT_EQ(again.parent_pool_version, 5u);
  EXPECT_TRUE(again.rollout_chunks.contains("c1"));
  EXPECT_EQ(again.metadata, (Json{{"speculative_tail", true}, {"proposal_index", 0}, {"is_group", true}}));
  EXPECT_EQ(again.candidate_ids, std::vector<std::string>{"a"});
  // Upserting stores the evaluation without taking it away. Clearing the active slot is a separate
  // step.
  ASSERT_TRUE(state.active_evaluation);

  GepaRunState empty;
  // With nothing active there is nothing to park, and the call reports an error instead of storing
  // an empty partial.
  auto refused = upsert_async_partial_from_active(empty, id, "rollout", 0);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("without active evaluation"), std::string::npos);
}

TEST(CandidatePartials, RestoreByIdLeavesOrReplacesTheEvaluation) {
  GepaRunState state;
  GepaActiveEvaluation kept = group({member("kept", 1, 0)});
  state.active_evaluation = kept;
  auto& partials = state.cursor.pipeline_state.candidate_partials;
  // This partial exists but holds no evaluation. The next one holds a number where the stage needs
  // a string, so it cannot be decoded.
  partials["empty"].partial_id = "empty";
  partials["bad"].active_evaluation = Json{{"stage", 7}};
  partials["good"].active_evaluation = record::to_json(group({member("good", 1, 1)}));

  // No id and an unknown id both count as success and leave the active evaluation as it was.
  ASSERT_TRUE(restore_async_partial_as_active(state, std::nullopt));
  ASSERT_TRUE(restore_async_partial_as_active(state, "missing"));
  EXPECT_EQ(state.active_evaluation, kept);
  // A failed decode must not disturb the current evaluation, so the slot may only be assigned once
  // decoding has succeeded.
  EXPECT_FALSE(restore_async_partial_as_active(state, "bad"));
  EXPECT_EQ(state.active_evaluation, kept);
  ASSERT_TRUE(restore_async_partial_as_active(state, "good"));
  EXPECT_EQ(state.active_evaluation->candidate_evaluations.at(0).candidate_id, "good");
  // Unlike an unknown id, a known partial without a stored evaluation clears the active slot.
  ASSERT_TRUE(restore_async_partial_as_active(state, "empty"));
  EXPECT_FALSE(state.active_evaluation);
}

TEST(CandidatePartials, WorkItemsAndContinuations) {
  // This evaluation has no member list: the candidate, its parent and the rows sit directly on it.
  GepaActiveEvaluation single;
  single.stage = "candidate_full_train";
  single.generation = 2;
  single.candidate_id = "cand";
  single.parent_id = "parent";
  single.row_ids = {"r1", "r2"};
  single.reservation_id = "res";
  const auto item = async_work_item_from_active(single, "rollout", 3, std::nullopt);
  EXPECT_EQ(item.item_id, "async:candidate_full_train:generation_002");
  // Without a partial to point to, the item leaves partial_id empty but still gets an id from the
  // stage and generation.
  EXPECT_FALSE(item.partial_id);
  EXPECT_EQ(item.parent_candidate_id, "parent");
  EXPECT_EQ(item.reservation_ids, std::vector<std::string>{"res"});
  EXPECT_EQ(item.metadata["row_count"], 2);

  struct Case {
    const char* name;
    GepaActiveEvaluation evaluation;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"rows left", group({member("a", 2, 2), member("b", 2, 1)}), true},
      {"all done", group({member("a", 2, 2), member("b", 1, 1)}), false},
      // A member without planned rows is done: the group does not wait on it.
      {"member without rows", group({member("a", 2, 2), member("b", 0, 0)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GepaRunState state;
    state.active_evaluation = c.evaluation;
    auto queued = queue_async_active_rollout_continuation(state, 7);
    // The result has two layers: this checks that the call did not fail, and the value inside
    // tells whether work was queued.
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, c.queued);
    // The active slot is emptied either way. With b at 1 of 2 rows the group moves into one
    // partial and one queue item; when all is done, neither is created.
    EXPECT_FALSE(state.active_evaluation);
    EXPECT_EQ(state.cursor.pipeline_state.rollout_queue.size(), c.queued ? 1u : 0u);
    EXPECT_EQ(state.cursor.pipeline_state.candidate_partials.size(), c.queued ? 1u : 0u);
  }
}

// Speculative completion can put two full-train groups of one generation in flight at once.
TEST(CandidatePartials, TwoGroupsOfOneStageAndGenerationParkUnderTheirOwnIds) {
  GepaRunState state;
  const std::string key = "async:candidate_minibatch:generation_004";
  state.active_evaluation = group({member("a", 2, 1), member("b", 2, 0)});
  ASSERT_TRUE(queue_async_active_rollout_continuation(state, 1));
  // This group has the same stage and generation as the first, so both derive the same key.
  // Without a separate id it would overwrite the parked work of a and b.
  state.active_evaluation = group({member("c", 2, 0)});
  ASSERT_TRUE(queue_async_active_rollout_continuation(state, 1));
  const auto& partials = state.cursor.pipeline_state.candidate_partials;
  ASSERT_EQ(partials.size(), 2u);
  EXPECT_EQ(partials.at(key).candidate_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(partials.at(key + ":group_2").candidate_ids, std::vector<std::string>{"c"});
  const auto& queue = state.cursor.pipeline_state.rollout_queue;
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].partial_id, key);
  EXPECT_EQ(queue[1].partial_id, key + ":group_2");

  // The same group parked again keeps its id, and so does the later one once the key is free.
  state.active_evaluation = group({member("a", 2, 2), member("b", 2, 0)});
  // Here a has 2 scored rows where the parked copy had 1, so the match cannot depend on progress.
  EXPECT_EQ(async_partial_key_in(state.cursor.pipeline_state, *state.active_evaluation), key);
  state.cursor.pipeline_state.candidate_partials.erase(key);
  state.active_evaluation = group({member("c", 2, 1)});
  // The id the group already holds is passed in and wins over the free key. The call below omits
  // it and gets the bare key, so a caller that needs a stable id must pass it.
  EXPECT_EQ(async_partial_key_in(state.cursor.pipeline_state, *state.active_evaluation,
                                 key + ":group_2"),
            key + ":group_2");
  EXPECT_EQ(async_partial_key_in(state.cursor.pipeline_state, *state.active_evaluation), key);
}

TEST(CandidatePartials, ChunksAreRecordedUnderStableIds) {
  std::map<std::string, GepaAsyncCandidatePartial> partials;
  GepaActiveEvaluation evaluation = group({member("a", 2, 1)});
  const std::vector<Json> rows = {Json{{"task_id", "row-1"}}};
  // Recording needs an existing partial and fails without one; it does not create the entry.
  auto missing = record_async_rollout_chunk(partials, "p", evaluation, rows, "job", std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("async rollout partial p missing"), std::string::npos);
  partials["p"].partial_id = "p";
  auto first = record_async_rollout_chunk(partials, "p", evaluation, rows, "job", "effect", {"r"});
  ASSERT_TRUE(first) << first.error().to_string();
  // The id is computed again from the evaluation and the rows alone, so the job, effect and
  // reservation values given above do not affect it.
  auto second = async_rollout_chunk_id(evaluation, rows);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  const auto& chunk = partials["p"].rollout_chunks.at(*first);
  EXPECT_EQ(chunk.status, "leased");
  // row-1 is the second planned row, so the index is 1 although it comes first in the list passed
  // in.
  EXPECT_EQ(chunk.first_row_index, 1u);
  EXPECT_EQ(chunk.row_ids, std::vector<std::string>{"row-1"});
}


TEST(SpeculativeRelease, OnlyFinishedMembersAreReleased) {
  const GepaActiveEvaluation evaluation =
      group({member("a", 10, 10), member("b", 10, 6), member("c", 10, 0)});
  // Only a, with 10 of 10, qualifies. The 6 scored rows of b stay behind with b, because members
  // are released whole.
  auto released = speculative_release_active(evaluation);
  ASSERT_TRUE(released);
  ASSERT_EQ(released->candidate_evaluations.size(), 1u);
  EXPECT_EQ(released->candidate_evaluations[0].candidate_id, "a");
  EXPECT_EQ(released->row_ids.size(), 10u);
  EXPECT_EQ(released->row_ids.front(), "a:row-0");
  // The index equals the number of released rows, so the released group has no row left to run.
  EXPECT_EQ(released->next_row_index, 10u);
  // a is one row short and b has no rows. A member without rows does not hold a group up, but it
  // is not enough to make a release either.
  EXPECT_FALSE(speculative_release_active(group({member("a", 10, 9), member("b", 0, 0)})));
}

TEST(LaneQueries, CountsIdlenessAndPendingStages) {
  GepaRunState state;
  auto& pipeline = state.cursor.pipeline_state;
  EXPECT_TRUE(async_pipeline_idle(state));
  // This queue sits on the run state and not in the pipeline state, yet it still keeps the
  // pipeline from being idle.
  state.proposal_queue.emplace_back();
  EXPECT_FALSE(async_pipeline_idle(state));
  state.proposal_queue.clear();

  pipeline.lane_leases["p"].lane = "propose";
  pipeline.lane_leases["p"].job_id = "p";
  pipeline.lane_leases["r"].lane = "rollout";
  pipeline.lane_leases["r"].stage = "candidate_full_train";
  // Two leases are held and each count is 1, so neither count is the total of both lanes.
  EXPECT_EQ(async_lane_lease_count(state), 1u);
  EXPECT_EQ(async_propose_lease_count(state), 1u);
  EXPECT_TRUE(async_job_has_lane_lease(state, "p"));
  // The lease stored under "r" has no job_id, so the lookup goes by that field and not by the map
  // key.
  EXPECT_FALSE(async_job_has_lane_lease(state, "r"));
  // The stage is found on the rollout lease alone, while both lane queues are still empty.
  EXPECT_TRUE(async_stage_work_pending(state, {"candidate_full_train"}));
  GepaAsyncLaneWorkItem proposed;
  proposed.stage = "seed_full_train";
  pipeline.propose_queue.push_back(proposed);
  // The propose queue is not searched.
  EXPECT_FALSE(async_stage_work_pending(state, {"seed_full_train"}));
  pipeline.rollout_queue.push_back(proposed);
  // The same item counts once it is in the rollout queue. One matching stage is enough; nothing
  // here has the stage "heldout".
  EXPECT_TRUE(async_stage_work_pending(state, {"seed_full_train", "heldout"}));
}

}  // namespace
}  // namespace tavro_gepa
