/*
 * Checks the step that starts a run, and the checkpoint snapshots that it and later phases write.
 * A test edits config_, calls open(), then runs advance_initializing on the shared context_ and
 * state_ and reads back events, log rows and checkpoints. The step either registers a seed or,
 * when the state already holds candidates, only resets and saves again. The later tests compare
 * the snapshot built as a JSON value with the text and stored form built from summaries kept per
 * candidate. Those summaries rely on the change stamps of the candidate list, so changes have to
 * go through its mutable accessors.
 */
#include "tavro_gepa/generation/initialization.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "phase_machine_test_support.hpp"
#include "tavro_optimizer_platform/base/object_references.hpp"

namespace tavro_gepa {
namespace {

using namespace testing_support;
using P = GepaCursorPhase;

class InitializationTest : public GenerationTest {};

TEST(SnapshotRolloutLimitTest, TotalAloneOrSaturatingSumOfSplitLimits) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // A split without a limit counts as the whole total, and the two are added: 100 + 256 = 356, or
  // 256 + 10 = 266. With both limits set the total drops out, 100 + 10 = 110. With neither, the
  // total stands alone and is not doubled. The last case would overflow and stays at the maximum.
  struct Case {
    std::uint64_t total;
    std::optional<std::uint64_t> train, heldout;
    std::uint64_t limit;
  } cases[] = {
      {256, std::nullopt, std::nullopt, 256},
      {256, 100, std::nullopt, 356},
      {256, std::nullopt, 10, 266},
      {256, 100, 10, 110},
      {5, kMax, 6, kMax},
  };
  for (const auto& c : cases) {
    GepaConfig gepa;
    gepa.max_total_rollouts = c.total;
    gepa.max_train_rollouts = c.train;
    gepa.max_heldout_rollouts = c.heldout;
    EXPECT_EQ(snapshot_rollout_limit(gepa), c.limit) << c.total;
  }
}

TEST_F(InitializationTest, SeedRegistrationWritesEventRegistryMachineStopperAndCheckpoints) {
  // The program has a seed of its own, so finding this text in the registered payload shows that
  // the configured seed takes precedence.
  config_.seed_candidate = {{"prompt", "from the config"}};
  config_.gepa.max_train_rollouts = 100;
  open();
  auto outcome = advance_initializing(*context_, *state_, resources(), services_);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->action, GepaTickAction::seed_registered("run-g"));
  EXPECT_EQ(outcome->message, "seed candidate registered");
  ASSERT_EQ(state_->candidates.size(), 1u);
  const CandidateRecord& seed = state_->candidates[0];
  EXPECT_EQ(seed.payload.fields.at("prompt"), "from the config");
  // The id is derived from the payload, and the lever bundle carries the same id. A test below
  // depends on this to know the seed's id before the step has run.
  EXPECT_EQ(seed.candidate_id, candidate_id(seed.payload));
  EXPECT_EQ(seed.source, "seed");
  EXPECT_EQ(seed.status, "registered");
  EXPECT_EQ(seed.lever_bundle.bundle_id, seed.candidate_id);
  EXPECT_EQ(persisted_, std::vector<std::string>{seed.candidate_id});
  auto types = event_types();
  EXPECT_NE(std::find(types.begin(), types.end(), "candidate.registered"), types.end());
  auto rows = log_rows("candidate");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].to_state, "registered");
  EXPECT_EQ(rows[0].metadata, (Json{{"source", "seed"}, {"stage", "run_start"}}));
  ASSERT_EQ(state_->stopper_states.size(), 1u);
  const Json stopper = state_->stopper_states[0].serialize();
  EXPECT_EQ(stopper["status"], "within_budget");
  EXPECT_EQ(stopper["sequence_number"], 1);
  // Only the train limit is set, so the held-out side counts as the total of 256, and 100 + 256 =
  // 356.
  EXPECT_EQ(stopper["max_total_rollouts"], 356);
  EXPECT_EQ(stopper["metadata"]["max_generations"], 2);
  EXPECT_EQ(state_->stopper_sequence, 1u);
  // The registry checkpoint comes first and the cursor second, both numbered from one sequence. A
  // change in the order of the writes shows up here.
  EXPECT_EQ(checkpoints(),
            (std::vector<CheckpointRow>{{1, "candidate_registry", "completed", seed.candidate_id, {}},
                                        {2, "gepa_cursor", "completed", {}, 0}}));
  auto registry = context_->workspace.latest_checkpoint("run-g", "candidate_registry");
  ASSERT_TRUE(registry && registry->has_value());
  const Json& snapshot = (*registry)->snapshot;
  // The seed is registered but not yet scored, so there is no best candidate and no frontier. The
  // registry snapshot still says initializing, since it is written before the cursor moves on.
  EXPECT_EQ(snapshot["best_idx"], nullptr);
  EXPECT_EQ(snapshot["candidate_count"], 1);
  EXPECT_EQ(snapshot["frontier"], Json::array());
  EXPECT_EQ(snapshot["state"], "initializing");
  EXPECT_EQ((*registry)->evaluation_stage, "seed_registered");
  // Reading the state back from the store, rather than looking at state_, proves that the next
  // phase was saved. A resumed run would go on with the seed's full train evaluation.
  auto stored = restore_gepa_run_state(*context_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cursor.phase, P::SeedFullTrain);
  EXPECT_EQ(stored->cursor.generation, 0u);
}

TEST_F(InitializationTest, UncheckableCostLimitIsAnnouncedOnce) {
  config_.gepa.max_cost_usd = 1.0;
  open();
  ASSERT_TRUE(advance_initializing(*context_, *state_, resources(), services_));
  // The second call finds the seed in place and takes the restored path, which must not repeat the
  // warning.
  ASSERT_TRUE(advance_initializing(*context_, *state_, resources(), services_));
  auto types = event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "gepa.config.warning"), 1);

  // With an estimated proposer cost the limit can be checked, so no further warning is due. The
  // run id is reused and earlier events may still be in the log, which is why the counts before
  // and after are compared instead of expecting zero.
  config_.gepa.proposer_estimated_cost_usd = 0.05;
  config_.run.run_id = "run-g";
  open();
  // The step registers a seed only when the list is empty. Without this the restored path could be
  // taken, and the absence of a warning would prove nothing.
  state_->candidates.mutable_all().clear();
  const auto before = event_types();
  ASSERT_TRUE(advance_initializing(*context_, *state_, resources(), services_));
  types = event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "gepa.config.warning"),
            std::count(before.begin(), before.end(), "gepa.config.warning"));
}

TEST_F(InitializationTest, AHeldoutStageTheCapsCannotCoverIsAnnouncedBeforeAnyRollout) {
  // Scoring two candidates on three held-out tasks takes 6 rollouts, one more than the cap of 5.
  config_.gepa.task_pools.heldout = {"h1", "h2", "h3"};
  config_.gepa.max_heldout_rollouts = 5;
  open();
  ASSERT_TRUE(advance_initializing(*context_, *state_, resources(), services_));
  const auto types = event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "gepa.config.warning"), 1);
  // The warning comes out of the configuration alone, before a rollout has been spent.
  EXPECT_EQ(state_->rollout_count, 0u);
}

TEST_F(InitializationTest, SeedPayloadFallsBackToTheProgramAndFailsWithoutEither) {
  open();
  ASSERT_TRUE(advance_initializing(*context_, *state_, resources(), services_));
  EXPECT_EQ(state_->candidates[0].payload.fields.at("prompt"), "from the program");

  open();
  // The configuration has no seed here, so emptying the program's fields in this copy removes the
  // last source. Clearing the candidates as well forces the step to look for a payload.
  auto empty = resources();
  empty.prompt_program.seed_candidate.fields.clear();
  state_->candidates.mutable_all().clear();
  const auto before = checkpoints();
  auto refused = advance_initializing(*context_, *state_, empty, services_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            OptimizerError::config(
                "seed candidate must be provided by [seed_candidate] or /program.seed_candidate")
                .to_string());
  // A refused start must leave the stored checkpoints as they were, with no half-written
  // registration.
  EXPECT_EQ(checkpoints(), before);
}

TEST_F(InitializationTest, RestoredSeedOnlyRewritesTheRegistryCheckpoint) {
  open();
  state_->candidates = {candidate_with("kept")};
  // The best index and generation 3 are leftovers that the step has to reset. Registration side
  // effects, meaning events, persisted candidates, log rows and stopper records, must not happen a
  // second time for a seed that is already there.
  state_->best_candidate_index = 0;
  state_->cursor.generation = 3;
  const auto events = event_types().size();
  ASSERT_TRUE(advance_initializing(*context_, *state_, resources(), services_));
  EXPECT_EQ(event_types().size(), events);
  EXPECT_TRUE(persisted_.empty());
  EXPECT_TRUE(log_rows("candidate").empty());
  EXPECT_EQ(state_->stopper_sequence, 0u);
  EXPECT_FALSE(state_->best_candidate_index.has_value());
  EXPECT_EQ(state_->cursor.generation, 0u);
  EXPECT_EQ(checkpoints().front().kind, "candidate_registry");
}

TEST_F(InitializationTest, SeedLoggedInAnotherStateFailsTheStep) {
  open();
  auto sink = context_->transition_log.sink();
  // Ids follow from the payload, so a candidate built from the program's text has the id that the
  // step is about to register.
  const auto seed_id = candidate_with("from the program").candidate_id;
  ASSERT_TRUE(sink.record({.entity_type = "candidate", .entity_id = seed_id,
                           .to_state = "archived", .trigger = "archived"}));
  // The log already has this id as archived, and a move from there to registered is refused. The
  // error surfaces before the first checkpoint is written, so the list of checkpoints stays empty.
  auto refused = advance_initializing(*context_, *state_, resources(), services_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OptimizerError::StateTransition>());
  EXPECT_TRUE(checkpoints().empty());
}

TEST_F(InitializationTest, SnapshotValueSummarisesCandidatesAndKeepsAnOutOfRangeIndex) {
  open();
  CandidateRecord seed = candidate_with("s");
  seed.train_reward = 0.5;
  seed.train_scores = {{"e1", "t1", 0.5}};
  CandidateRecord child = candidate_with("c", seed.candidate_id);
  std::vector<CandidateRecord> candidates{seed, child};
  std::vector<FrontierMember> frontier{{seed.candidate_id, std::nullopt, "seed", 0.5, std::nullopt}};
  UsageTotals usage;
  usage.rollout_calls = 4;
  // Index 7 is out of range for two candidates: the number is written as given, while the id that
  // cannot be looked up becomes null. JSON has no infinity, so the cost becomes null too.
  Json value = checkpoint_snapshot_value({.best_index = 7,
                                          .frontier = frontier,
                                          .candidates = candidates,
                                          .context = &*context_,
                                          .usage = usage,
                                          .rollout_count = 4,
                                          .cost_usd = std::numeric_limits<double>::infinity()});
  EXPECT_EQ(value["best_idx"], 7);
  EXPECT_EQ(value["best_candidate_id"], nullptr);
  EXPECT_EQ(value["cost_usd"], nullptr);
  EXPECT_EQ(value["run_id"], "run-g");
  EXPECT_EQ(value["max_total_rollouts"], 256);
  EXPECT_EQ(value["usage"]["rollout_calls"], 4);
  EXPECT_EQ(value["state_history_count"], 1);
  ASSERT_EQ(value["candidates"].size(), 2u);
  const Json& first = value["candidates"][0];
  EXPECT_EQ(first["train_reward"], 0.5);
  EXPECT_EQ(first["train_score_count"], 1);
  EXPECT_TRUE(first.contains("seed_rewards"));
  EXPECT_TRUE(first.contains("seed_counts"));
  const Json& second = value["candidates"][1];
  // Missing rewards are written as null rather than left out, so readers find the same keys for
  // every candidate. The optional fields of a frontier member follow the same rule.
  for (const char* key : {"minibatch_reward", "train_reward", "heldout_reward"})
    EXPECT_EQ(second[key], nullptr) << key;
  EXPECT_EQ(second["parent_id"], seed.candidate_id);
  EXPECT_EQ(value["frontier"][0],
            (Json{{"candidate_id", seed.candidate_id}, {"parent_id", nullptr}, {"source", "seed"},
                  {"train_reward", 0.5}, {"heldout_reward", nullptr}}));
}

// The snapshot text keeps each candidate's summary between snapshots; after every kind of
// change to the candidates it must be the text of the value made from scratch, byte for byte.
TEST_F(InitializationTest, SnapshotTextEqualsTheValuesTextAfterEveryKindOfChange) {
  // A fatal assertion inside a helper only returns from that helper. The wrapper makes the test
  // stop as well, before it uses a state that was not opened.
  ASSERT_NO_FATAL_FAILURE(open());
  CandidateRecord seed = candidate_with("s");
  seed.train_reward = 0.5;
  seed.train_scores = {{"e1", "t1", 0.5}};
  state_->candidates = {seed, candidate_with("c", seed.candidate_id)};
  std::vector<FrontierMember> frontier{{seed.candidate_id, std::nullopt, "seed", 0.5, std::nullopt}};
  // Only the value function reads the candidates from this input. The text and stored forms are
  // called with an empty span below and take them from the state, where the kept summaries can be
  // matched to them.
  auto input = [&](std::span<const CandidateRecord> candidates) {
    return CheckpointSnapshotValueInput{.best_index = 1,
                                        .frontier = frontier,
                                        .candidates = candidates,
                                        .context = &*context_,
                                        .usage = {},
                                        .rollout_count = 3,
                                        .cost_usd = 0.25};
  };
  struct Change {
    const char* what;
    std::function<void(CandidateList&)> apply;
  };
  // The changes add up, each working on the list and summaries left by the one before, so their
  // order matters. The size goes from 2 to 3 with the new candidate and back to 2 with the
  // removal, which keeps best_index 1 and mutable_at(1) in range throughout.
  const Change changes[] = {
      {"none", [](CandidateList&) {}},
      {"a reward", [](CandidateList& c) { c.mutable_at(0).train_reward = 0.9; }},
      {"a score, which moves the seed rewards",
       [](CandidateList& c) { c.mutable_at(1).train_scores.push_back({"e2", "t1", 0.25}); }},
      {"a new candidate", [](CandidateList& c) { c.push_back(candidate_with("n")); }},
      {"the last through mutable_back", [](CandidateList& c) { c.mutable_back().status = "x"; }},
      {"nothing again", [](CandidateList&) {}},
      {"an order changed anywhere",
       [](CandidateList& c) { std::reverse(c.mutable_all().begin(), c.mutable_all().end()); }},
      {"an item removed anywhere",
       [](CandidateList& c) { c.mutable_all().erase(c.mutable_all().begin()); }},
      {"a change after a change of the whole list",
       [](CandidateList& c) { c.mutable_at(0).acceptance_score = 2.0; }},
      {"a whole new list",
       [&](CandidateList& c) { c = std::vector<CandidateRecord>{seed, candidate_with("w")}; }},
      {"a copy of a list changed elsewhere",
       [](CandidateList& c) {
         // The copy starts out equal to the list and then differs in one item. Assigning it back
         // must not let the summary kept for the old item pass for the new one.
         CandidateList other = c;
         other.mutable_at(1).status = "copied";
         c = other;
       }},
      {"a list moved in",
       [](CandidateList& c) {
         CandidateList other = c;
         other.mutable_at(0).source = "moved";
         c = std::move(other);
       }},
  };
  // The stored form must be what the store's scan of the whole text keeps and stores.
  auto expect_stored = [&](GepaRunState& state, const std::string& expected, const char* what) {
    std::vector<std::pair<std::string, std::string>> scanned_objects;
    const std::string scanned =
        tavro_optimizer_platform::keep_object_items(
            expected, tavro_optimizer_platform::workspace::kSnapshotObjectsPath,
            [&](std::string_view digest, std::string_view object) -> Result<void> {
              scanned_objects.emplace_back(digest, object);
              return {};
            })
            .value();
    // The whole size refers to the full canonical text, not to the stored text. The objects are
    // compared as a sequence of digest and text, so their order and any repeats must agree with
    // the scan too.
    const StoredCheckpointSnapshot stored = checkpoint_snapshot_stored(input({}), state);
    EXPECT_EQ(stored.text, scanned) << what;
    EXPECT_EQ(stored.whole_bytes, expected.size()) << what;
    std::vector<std::pair<std::string, std::string>> objects;
    for (const auto& object : stored.object_texts()) objects.emplace_back(object.digest, object.text);
    EXPECT_EQ(objects, scanned_objects) << what;
  };
  for (const Change& change : changes) {
    change.apply(state_->candidates);
    const std::string expected = tavro_optimizer_platform::write_canonical(
        checkpoint_snapshot_value(input(state_->candidates)));
    EXPECT_EQ(checkpoint_snapshot_text(input({}), *state_), expected) << change.what;
    expect_stored(*state_, expected, change.what);
    // A state that kept nothing, as a resumed process has.
    GepaRunState fresh;
    fresh.candidates = state_->candidates.all();
    // Here the stored form is asked for first and the text second, the reverse of the calls on
    // state_ above. Each function is thus also run before the other has seen the change.
    expect_stored(fresh, expected, change.what);
    EXPECT_EQ(checkpoint_snapshot_text(input({}), fresh), expected) << change.what;
  }
}

// A cursor save reads every candidate but changes none: the next snapshot converts none again.
TEST_F(InitializationTest, ACursorSaveLeavesTheCandidatesUnchangedForTheNextSnapshot) {
  ASSERT_NO_FATAL_FAILURE(open());
  CandidateRecord seed = candidate_with("s");
  state_->candidates = {seed, candidate_with("c", seed.candidate_id)};
  // A stamp identifies the content a summary was made from. Mutable access during a save would
  // move it even without a real change, and the next snapshot would convert the candidate again
  // for nothing.
  const std::vector<std::uint64_t> before = {state_->candidates.stamp(0),
                                             state_->candidates.stamp(1)};
  ASSERT_TRUE(persist_gepa_run_state(*context_, *state_, resources(),
                                     GepaCursorPhase::GenerationStart, "completed",
                                     std::string("saved"), {}));
  ASSERT_TRUE(persist_gepa_run_state(*context_, *state_, resources(),
                                     GepaCursorPhase::GenerationStart, "completed",
                                     std::string("saved again"), {}));
  for (std::size_t i = 0; i < state_->candidates.size(); ++i)
    EXPECT_EQ(state_->candidates.stamp(i), before[i]) << i;
  // Changing one item moves its own stamp only, so the next snapshot has one candidate to convert
  // and can keep the other.
  state_->candidates.mutable_at(1).status = "changed";
  EXPECT_EQ(state_->candidates.stamp(0), before[0]);
  EXPECT_NE(state_->candidates.stamp(1), before[1]);
}

TEST_F(InitializationTest, CheckpointCounterIsSharedWithTheCursorAndStaysOnFailure) {
  open();
  // This is a local copy of the state's counter, passed by reference, so the calls below advance
  // it and leave the state's own counter alone.
  std::uint64_t sequence = state_->checkpoint_sequence;
  CheckpointSnapshotInput input;
  input.checkpoint_kind = "generation_boundary";
  input.status = "completed";
  input.reason = "r";
  ASSERT_TRUE(record_checkpoint_snapshot(context_->workspace, "run-g", sequence,
                                         sm::OptimizerRunState::Ready, input));
  EXPECT_EQ(sequence, 1u);
  // A cost that is not a number makes the call fail, yet the counter has already gone from 1 to 2.
  // Number 2 is used up without a stored checkpoint, so callers must accept gaps in the sequence.
  input.cost_usd = std::numeric_limits<double>::quiet_NaN();
  auto refused = record_checkpoint_snapshot(context_->workspace, "run-g", sequence,
                                            sm::OptimizerRunState::Ready, input);
  EXPECT_FALSE(refused);
  EXPECT_EQ(sequence, 2u);
  EXPECT_EQ(checkpoints().size(), 1u);
}

}  // namespace
}  // namespace tavro_gepa
